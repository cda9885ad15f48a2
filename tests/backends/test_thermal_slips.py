"""A thermal-infrared user's slips on every backend: a value that cannot be meant is refused with a ValueError
naming it, a value that is possible but almost surely a unit slip runs with a UserWarning naming it, and correct
use stays silent. Also which surfaces and leaves a thermal image counts as sunlit: none under a sun at or below
the horizon; above it a thin surface (a transmitting leaf, an open sheet of any material, a solid seen on its back)
whose side facing the sun sees it, and the outside of a solid (a closed mesh, the ground) seen on its front only
where that face turns to the sun and sees it."""
import pathlib
import sys
import warnings

import numpy as np
import pytest

import vorn_gpu

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import process_requests  # noqa: E402
from warning_checks import warns  # noqa: E402

F32 = np.float32
WL = 10500.0  # nm
SIGMA = 5.670374419e-8


def planck(wavelength_nm, kelvin):
    """Black-body spectral radiance, W m-2 sr-1 nm-1."""
    h, c, k = 6.62607015e-34, 2.99792458e8, 1.380649e-23
    lam = wavelength_nm * 1e-9
    return 2 * h * c**2 / lam**5 / np.expm1(h * c / (lam * k * kelvin)) * 1e-9


def plane(manager, params=(0.0, 0.0, 300.0), emissivity=0.95, sky=planck(WL, 250.0), wavelengths=(WL,),
          sun=(0.5, 0.0, 0.866), from_below=False, medium=False):
    """A 2 x 2 m horizontal plane (material 0, type 0, `params`) under an isotropic sky, in thermal mode with one
    band, seen by a 4 x 4 orthographic camera from above (or from below); with `medium`, under a 1 m box of
    turbid leaves of the same material (the box's material 1 maps to the medium)."""
    manager.set_num_bands(1)
    manager.upload_spectral_params(F32([emissivity, sky, 1.0]))  # emissivity | sky | sun
    material = manager.add_material(0, 0, list(params))
    ground = vorn_gpu.make_ground_plane(half_w=1.0, half_h=1.0)
    manager.add_instance(manager.add_mesh(ground["vertices"], ground["normals"], ground["indices"], material))
    if medium:
        manager.add_material(0, 0, list(params))
        corners = F32([[x, y, z] for z in (0.2, 1.2) for x, y in ((-1, -1), (1, -1), (1, 1), (-1, 1))])
        faces = [[0, 3, 2, 1], [4, 5, 6, 7], [0, 1, 5, 4], [1, 2, 6, 5], [2, 3, 7, 6], [3, 0, 4, 7]]
        triangles = np.int32([[a, b, c] for a, b, c, _ in faces] + [[a, c, d] for a, _, c, d in faces])
        manager.add_instance(manager.add_mesh(corners, corners - F32([0, 0, 0.7]), triangles, 1))
        manager.set_optical_turbid_media(leaf_area_density=[3.0], leaf_angle_types=[0], orientations=[1],
                                         leaf_characteristic_lengths=[0.05], material_medium_ids=[-1, 0])
    manager.set_emitter(0, F32(sun), 2)
    manager.set_sky(1)
    manager.set_thermal_mode(True, list(wavelengths))
    camera = np.diag(F32([1, -1, -1, 1])) if from_below else np.eye(4, dtype=F32)  # looking up or down
    camera[:3, 3] = (0.0, 0.0, -10.0 if from_below else 10.0)
    manager.set_sensor(0, 4, 4, 1.0, 1.0, camera.ravel())
    manager.build()
    return manager


def image(backend, scene):
    return backend.backward(scene, 2, 2, outputs=("radiance",))["payload"]


def energy_balance(backend, scene, **changes):
    """The worked energy balance of process_requests on the plane's primitives, with `changes`."""
    request = process_requests.energy_request_for(scene.n_primitives())
    request.update(changes)
    return backend.process("execute_energy_balance_process", scene, request)


def sif_of_two_bands(backend, scene):
    scene.set_sif_only_mode(True)
    scene.set_primitive_sif_spectra(np.ones(2 * scene.n_primitives(), F32), 2)
    return image(backend, scene)


TRACED_SUN = dict(precomputed_shortwave=False, absorbed_shortwave_top=np.zeros(0, F32),
                  absorbed_shortwave_bottom=np.zeros(0, F32), sw_direct=500.0)

# (plane changes, the call on the built plane, exception, message pattern); Vulkan checks the image's bands with
# messages of its own
ERRORS = [
    pytest.param(dict(wavelengths=(10500.0, 11500.0)), image, ValueError,
                 r"^wavelengths: 2 thermal wavelengths \(set_thermal_mode\) for an image of 1 bands \(set_num_bands\)"
                 "|^Vulkan: thermal mode requires one wavelength per band$", id="more wavelengths than bands"),
    pytest.param({}, sif_of_two_bands, ValueError,
                 r"^n_sif_bands: the primitive SIF spectra \(set_primitive_sif_spectra\) hold 2 bands, the image 1"
                 "|^Vulkan: primitive SIF band count must match the simulation bands$", id="SIF of 2 bands, image of 1"),
    pytest.param({}, lambda b, s: s.set_thermal_mode(True, []), ValueError,
                 r"^set_thermal_mode: wavelengths is empty, so no band would emit", id="thermal mode without wavelengths"),
    pytest.param({}, lambda b, s: s.set_thermal_mode(True, [0.0]), ValueError,
                 r"^set_thermal_mode: wavelengths\[0\] = 0 nm is no wavelength", id="wavelength 0 nm"),
    pytest.param({}, lambda b, s: s.set_thermal_mode(True, [10500.0, -1.0]), ValueError,
                 r"^set_thermal_mode: wavelengths\[1\] = -1 nm is no wavelength", id="wavelength -1 nm"),
    pytest.param(dict(params=(0.0, 0.0, -1.0)), image, ValueError,
                 r"^material 0: scalar_params\[2\] = -1 is below 0 K, which no temperature is", id="temperature -1 K"),
    pytest.param(dict(params=(0.0, 0.0, 300.0, 310.0, -290.0)), image, ValueError,
                 r"^material 0: scalar_params\[4\] = -290 is below 0 K", id="shaded temperature -290 K"),
]


@pytest.mark.parametrize("changes, call, error, message", ERRORS)
def test_a_thermal_slip_that_cannot_be_meant_is_refused(each_backend, changes, call, error, message):
    scene = plane(each_backend.new_scene(), **changes)
    with pytest.raises(error, match=message):
        call(each_backend, scene)


WARNINGS = [
    pytest.param("temperature-in-celsius", dict(params=(0.0, 0.0, 27.0)), image,
                 r"^material 0 scalar_params\[2\] \(add_material\): 27 K lies below 150 K; temperatures are in kelvin "
                 r"\(27 °C is 300.15 K\)$", id="material temperature in Celsius"),
    pytest.param("temperature-in-celsius", dict(params=(0.0, 0.0, 300.0, 30.0, 24.0)), image,
                 r"^material 0 scalar_params\[3\] \(add_material\): 30 K lies below 150 K", id="sunlit and shaded in C"),
    pytest.param("surface-without-temperature", dict(params=(0.0, 0.0, 0.0)), image,
                 r"^material 0 scalar_params\[2\.\.4\] \(add_material\): \[0, 0, 0\] give no temperature \(0 K is none "
                 r"given\), so the surfaces of instance 0 emit nothing", id="material temperature not given"),
    pytest.param("surface-without-temperature",
                 dict(params=(0.0, 0.0, 0.0, 310.0)), image, r"^material 0 scalar_params\[2\.\.4\] \(add_material\): "
                 r"\[0, 310, 0\] give no temperature", id="sunlit temperature without a shaded one"),
    pytest.param("sky-brighter-than-blackbody", dict(sky=250.0), image,
                 r"^set_sky: the sky radiance 250 W m-2 sr-1 nm-1 of band 0 lies above the 0.0\d+ a blackbody at 350 K "
                 "emits at 10500 nm", id="sky as a temperature"),
    pytest.param("sky-brighter-than-blackbody",
                 dict(sky=SIGMA * 250.0**4 / np.pi), image, r"^set_sky: the sky radiance 70.5\d* W m-2 sr-1 nm-1",
                 id="sky as a broadband radiance"),
    pytest.param("sky-longwave-too-bright", {}, lambda b, s: energy_balance(b, s, sky_lw_radiance=SIGMA * 250.0**4),
                 r"^sky_lw_radiance: 221.4\d* W m-2 sr-1 lies above the 152.4\d* a blackbody sky 10 K warmer than the "
                 r"air \(293.15 K\) sends down", id="sky longwave as an irradiance"),
    pytest.param("sky-longwave-zero", {}, lambda b, s: energy_balance(b, s, sky_lw_radiance=0.0),
                 "^sky_lw_radiance is 0: the surfaces get no longwave from the sky", id="no sky longwave"),
    pytest.param("air-too-dry", {}, lambda b, s: energy_balance(b, s, vapor_pressure=1.8),
                 r"^vapor_pressure: 1.8 Pa is 0.07\d* % relative humidity at air_temperature 293.15 K.*"
                 r"\(1.8 hPa is 180 Pa, 1.8 kPa is 1800 Pa\)$",
                 id="vapour pressure in kPa"),
    pytest.param("process-sun-below-horizon",
                 {}, lambda b, s: energy_balance(b, s, sun_dir_x=-0.5, sun_dir_z=-0.866, **TRACED_SUN),
                 r"^sun_dir_z: the sun \(-0.5, 0, -0.866\) lies at or below the horizon while sw_direct is 500 W m-2",
                 id="sun as its direction of travel"),
    pytest.param("air-too-hot", {}, lambda b, s: energy_balance(b, s, air_temperature=400.0),
                 r"^air_temperature: 400 K lies above 333.15 K \(60 °C\)", id="air at 400 K"),
]


@pytest.mark.parametrize("warning_id, changes, call, message", WARNINGS)
def test_a_likely_thermal_slip_runs_with_a_warning_that_names_it(each_backend, warning_id, changes, call, message):
    scene = plane(each_backend.new_scene(), **changes)
    with warns(warning_id, message):
        call(each_backend, scene)


def test_correct_thermal_use_is_silent(each_backend):
    """An ordinary image (sunlit and shaded temperatures, a 250 K sky), energy balance (the worked example, and
    a traced sun with dry air and a cold clear sky), SIF image, and an image of per-primitive temperatures over
    a material that gives none raise no warning."""
    scene = plane(each_backend.new_scene(), params=(0.0, 0.0, 300.0, 310.0, 290.0))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        image(each_backend, scene)
        energy_balance(each_backend, scene)
        energy_balance(each_backend, scene, vapor_pressure=600.0, sky_lw_radiance=SIGMA * 230.0**4 / np.pi,
                       **TRACED_SUN)
        scene.set_sif_only_mode(True)
        scene.set_primitive_sif_spectra(np.ones(scene.n_primitives(), F32), 1)
        image(each_backend, scene)
        # a material without temperatures whose primitives all have their own
        covered = plane(each_backend.new_scene(), params=(0.0, 0.0, 0.0))
        covered.set_primitive_temperatures(np.full(covered.n_primitives(), 300.0, F32))
        image(each_backend, covered)


# (sun direction, camera below the plane, leaves above it, temperature seen)
SUNS = [
    pytest.param((0.0, 0.0, 1.0), False, False, 310.0, id="zenith sun"),
    pytest.param((0.5, 0.0, 0.866), False, False, 310.0, id="oblique sun"),
    pytest.param((0.0, 0.0, -1.0), False, False, 290.0, id="sun below"),
    pytest.param((0.9, 0.0, -0.436), False, False, 290.0, id="sun low below"),
    # a thin surface seen from its unlit side: the sun reaches it, or not, on the other side
    pytest.param((0.0, 0.0, 1.0), True, False, 310.0, id="zenith sun, underside"),
    pytest.param((0.0, 0.0, -1.0), True, False, 290.0, id="sun below, underside"),
    pytest.param((0.9, 0.0, -0.436), False, True, 290.0, id="sun low below, turbid leaves"),
]


@pytest.mark.parametrize("sun, from_below, medium, kelvin", SUNS)
def test_no_surface_is_sunlit_under_a_sun_below_the_horizon(each_backend, sun, from_below, medium, kelvin):
    """A black plane (nothing reflected, so every sample equals the emission) with sunlit 310 K and shaded 290 K,
    nothing between it and the sun, or black leaves of the same temperatures above it: every sample emits at
    the one temperature the sun decides. The tolerance covers single-precision Planck radiance (float ulps
    times the exponent h c / (lambda k T) ~ 5)."""
    scene = plane(each_backend.new_scene(), params=(0.0, 0.0, 300.0, 310.0, 290.0), emissivity=1.0, sun=sun,
                  from_below=from_below, medium=medium)
    np.testing.assert_allclose(image(each_backend, scene), planck(WL, kelvin), rtol=1e-5)


S40, C40 = np.sin(np.radians(40.0)), np.cos(np.radians(40.0))
SLOPE_NORMAL = np.array([S40, 0.0, C40])  # a 40 degree slope whose front faces +x


def sun_at(azimuth_sign, elevation=20.0):
    """The sun `elevation` degrees above the horizon (below it when negative), towards +x or -x."""
    e = np.radians(elevation)
    return (azimuth_sign * np.cos(e), 0.0, np.sin(e))


def slope(centre=(0.0, 0.0, 1.0)):
    """A 1 x 1 m plane tilted 40 degrees, its front (normal and winding) towards +x and up."""
    u, w, c = np.array([C40, 0.0, -S40]), np.array([0.0, 1.0, 0.0]), np.array(centre)
    v = np.array([c - 0.5 * u - 0.5 * w, c + 0.5 * u - 0.5 * w, c + 0.5 * u + 0.5 * w, c - 0.5 * u + 0.5 * w], F32)
    return v, np.tile(F32(SLOPE_NORMAL), (4, 1)), np.int32([[0, 1, 2], [0, 2, 3]]), c


def ridge():
    """One mesh of two 40 degree slopes meeting at a ridge along y at z 1: the windward one faces -x, the lee
    one +x; returns the lee slope's centre."""
    h = 1.0 - np.tan(np.radians(40.0))
    v = F32([[-1, -0.5, h], [0, -0.5, 1], [0, 0.5, 1], [-1, 0.5, h], [1, -0.5, h], [1, 0.5, h]])
    windward, crest = [-S40, 0.0, C40], [0.0, 0.0, 1.0]
    normals = F32([windward, crest, crest, windward, SLOPE_NORMAL, SLOPE_NORMAL])
    triangles = np.int32([[0, 1, 2], [0, 2, 3], [1, 4, 5], [1, 5, 2]])
    return v, normals, triangles, np.array([0.5, 0.0, 0.5 * (1.0 + h)])


def wedge():
    """A closed prism (a building's roof and walls) whose one sloped face is slope()'s 1 x 1 m face: a vertical wall
    below its upper edge and a floor below the face, each face wound outwards with its own normals."""
    v, _, _, c = slope()
    low = v[1, 2]
    a, b = [v[0], v[3]], [v[1], v[2]]  # the upper and lower edges, y -0.5 then +0.5
    d = [F32([a[0][0], a[0][1], low]), F32([a[1][0], a[1][1], low])]  # the foot of the wall
    faces = [([a[0], b[0], b[1], a[1]], SLOPE_NORMAL), ([d[0], a[0], a[1], d[1]], [-1.0, 0.0, 0.0]),
             ([d[0], d[1], b[1], b[0]], [0.0, 0.0, -1.0]), ([d[0], b[0], a[0]], [0.0, -1.0, 0.0]),
             ([d[1], a[1], b[1]], [0.0, 1.0, 0.0])]
    vertices, normals, triangles = [], [], []
    for corners, normal in faces:
        first = len(vertices)
        vertices += corners
        normals += [normal] * len(corners)
        triangles += [[first, first + k, first + k + 1] for k in range(1, len(corners) - 1)]
    return F32(vertices), F32(normals), np.int32(triangles), c


def seen_slope(manager, kind, sun, leaf=False):
    """A surface with sunlit 310 K and shaded 290 K (black, or a two-sided leaf of emissivity 0.5 that reflects
    and transmits nothing) under a black sky, imaged by a small orthographic camera 5 m off it along the slope's
    normal, looking at its front. Alone, a `slope` or a `ridge` (showing its lee slope) is the scene's ground; a
    `panel` (an open sheet) and a `building` (the closed wedge()) stand over a black ground."""
    manager.set_num_bands(1)
    manager.upload_spectral_params(F32([1.0, 0.0, 1.0, 0.5, 0.0, 0.0]))  # emissivity 1 | sky | sun | leaf
    temperatures = [300.0, 310.0, 290.0]
    material = (manager.add_material(13, 3, [1.0, 1.0] + temperatures) if leaf
                else manager.add_material(0, 0, [0.0, 0.0] + temperatures))
    vertices, normals, triangles, centre = {"ridge": ridge, "building": wedge}.get(kind, slope)()
    manager.add_instance(manager.add_mesh(vertices, normals, triangles, material), 0.0, 0.0, 0.0)
    if kind in ("panel", "building"):
        ground = vorn_gpu.make_ground_plane(half_w=5.0, half_h=5.0)
        manager.add_instance(manager.add_mesh(ground["vertices"], ground["normals"], ground["indices"],
                                              manager.add_material(0, 0, [0.0, 0.0, 280.0])))
    manager.set_emitter(0, F32(sun), 2)
    manager.set_sky(1)
    manager.set_thermal_mode(True, [WL])
    camera = np.eye(4)
    x_axis = np.array([0.0, 1.0, 0.0])
    camera[:3, 0], camera[:3, 1], camera[:3, 2] = x_axis, np.cross(SLOPE_NORMAL, x_axis), SLOPE_NORMAL
    camera[:3, 3] = centre + 5.0 * SLOPE_NORMAL
    manager.set_sensor(0, 4, 4, 0.2, 0.2, camera.astype(F32).ravel())
    manager.build()
    return manager


# (surface, sun, two-sided leaf, temperature seen): the ground and a closed mesh seen on their front are the
# outside of a solid, lit only where that face turns to the sun; an open sheet of any material and a transmitting
# leaf are thin, lit from either side
FACES = [
    pytest.param("slope", sun_at(-1), False, 290.0, id="ground slope facing away from the sun"),
    pytest.param("building", sun_at(-1), False, 290.0, id="closed building over a ground facing away from the sun"),
    pytest.param("building", sun_at(+1), False, 310.0, id="closed building over a ground facing the sun"),
    pytest.param("panel", sun_at(-1), False, 310.0, id="open opaque panel over a ground lit from behind"),
    pytest.param("slope", sun_at(+1), False, 310.0, id="slope facing the sun"),
    pytest.param("ridge", sun_at(-1), False, 290.0, id="lee slope of a one-mesh ridge"),
    pytest.param("slope", sun_at(-1), True, 310.0, id="two-sided leaf lit from behind"),
    pytest.param("slope", sun_at(+1), True, 310.0, id="two-sided leaf lit from the front"),
    pytest.param("slope", sun_at(+1, -20.0), False, 290.0, id="slope under a sun below the horizon"),
]


@pytest.mark.parametrize("kind, sun, leaf, kelvin", FACES)
def test_an_opaque_face_turned_away_from_the_sun_is_shaded_and_a_thin_leaf_is_not(each_backend, kind, sun, leaf,
                                                                                   kelvin):
    """Every sample sees the surface's emission alone (black sky, black surfaces, a leaf that reflects nothing),
    so the image is the Planck radiance of the one temperature the sun decides; the leaf emits at emissivity
    0.5."""
    scene = seen_slope(each_backend.new_scene(), kind, sun, leaf=leaf)
    emissivity = 0.5 if leaf else 1.0
    np.testing.assert_allclose(image(each_backend, scene), emissivity * planck(WL, kelvin), rtol=1e-5)


def canopy(manager, towards_sun, seed=79):
    """120 black opaque (type 0) leaves, triangles about 0.3 m across at random orientations in one open mesh, of
    sunlit 310 K and shaded 290 K over a black 280 K ground, under a black sky and a sun 30 degrees from the zenith
    towards +x, seen by a 24 x 24 orthographic camera 45 degrees from the zenith on the side away from the sun.
    The leaves are wound at random, or each `towards_sun`: its front (normal and winding) turned to the sun, so
    that every face seen turned from the sun is a back, thin by any rule: the thin-leaf answer."""
    rng = np.random.default_rng(seed)
    sun = np.array([0.5, 0.0, 0.866])
    manager.set_num_bands(1)
    manager.upload_spectral_params(F32([1.0, 0.0, 1.0]))  # emissivity 1 | sky | sun
    leaf = manager.add_material(0, 0, [0.0, 0.0, 300.0, 310.0, 290.0])
    corners = rng.uniform([0.2, 0.2, 0.4], [1.8, 1.8, 1.4], (120, 1, 3)) + rng.normal(0.0, 0.15, (120, 3, 3))
    edges = np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
    if towards_sun:
        away = edges @ sun < 0.0
        corners[away] = corners[away][:, ::-1]
        edges[away] = -edges[away]
    normals = F32(np.repeat(edges / np.linalg.norm(edges, axis=1)[:, None], 3, axis=0))
    triangles = np.arange(360, dtype=np.int32).reshape(-1, 3)
    manager.add_instance(manager.add_mesh(F32(corners.reshape(-1, 3)), normals, triangles, leaf))
    ground = vorn_gpu.make_ground_plane(half_w=2.0, half_h=2.0)
    manager.add_instance(manager.add_mesh(ground["vertices"], ground["normals"], ground["indices"],
                                          manager.add_material(0, 0, [0.0, 0.0, 280.0])), 1.0, 1.0, 0.0)
    manager.set_emitter(0, F32(sun), 2)
    manager.set_sky(1)
    manager.set_thermal_mode(True, [WL])
    view = np.array([-1.0, 0.0, 1.0]) / np.sqrt(2.0)  # towards the camera
    camera = np.eye(4)
    camera[:3, 0], camera[:3, 1], camera[:3, 2] = (0.0, 1.0, 0.0), np.cross(view, (0.0, 1.0, 0.0)), view
    camera[:3, 3] = np.array([1.0, 1.0, 0.9]) + 6.0 * view
    manager.set_sensor(0, 24, 24, 1.6, 1.6, camera.astype(F32).ravel())
    manager.build()
    return manager


def test_a_canopy_of_opaque_leaves_is_imaged_as_thin_leaves(each_backend):
    """Every sample sees one black surface's emission, which the sun ray alone decides, so the image of opaque
    leaves wound at random equals, to single-precision Planck rounding, that of the same leaves turned with their
    fronts to the sun; leaves at both temperatures are seen."""
    random = image(each_backend, canopy(each_backend.new_scene(), towards_sun=False))
    thin = image(each_backend, canopy(each_backend.new_scene(), towards_sun=True))
    np.testing.assert_allclose(random, thin, rtol=1e-5)
    for kelvin in (310.0, 290.0):
        assert np.isclose(random, planck(WL, kelvin), rtol=1e-5).sum() > 20
