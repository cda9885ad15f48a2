"""A canopy-reflectance user's slips that the runs accept but almost surely did not mean: a sun below the horizon
in a backward image or BRF run, SIF given without SIF-only mode where nothing else lights the scene, a table of
many bands without set_num_bands, prob_sun 0 without a sky, a BRF
depth limit that leaves light out, a turbid leaf longer than its crown, a plant under the ground, a thermal
set-up without set_thermal_mode and a field of view in radians. Each warns, with its id, on every backend that
runs the workflow (OptiX's BRF is its forward photons', which warn by the forward rules), and the right set-up
next to it raises nothing: warnings are errors there. Fewer thermal wavelengths than bands are refused."""
import math
import re
import warnings

import numpy as np
import pytest

from warning_checks import warns

F32 = np.float32
I32 = np.int32
QUAD = I32([[0, 1, 2], [0, 2, 3]])
SUN = F32([0.5, 0.0, 0.866])
NADIR = F32([0.0, 0.0, 1.0])
LEAVES = F32([[0.2, 0.2, 0.5], [0.8, 0.2, 0.6], [0.5, 0.8, 0.5], [0.1, 0.6, 0.9], [0.9, 0.7, 0.8], [0.4, 0.1, 0.9]])


def silent(run):
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        return run()


def up(n):
    return np.tile(F32([0, 0, 1]), (n, 1))


def quad(x0, y0, x1, y1, z=0.0):
    return F32([[x0, y0, z], [x1, y0, z], [x1, y1, z], [x0, y1, z]])


def camera_at(x, y, z):
    """A camera at (x, y, z) looking down."""
    matrix = np.eye(4, dtype=F32)
    matrix[:3, 3] = (x, y, z)
    return matrix.ravel()


def box(lo, hi):
    """A closed box, faces outward, corner normals outward (the Vulkan programs read vertex normals)."""
    (x0, y0, z0), (x1, y1, z1) = lo, hi
    corners = F32([[x0, y0, z0], [x1, y0, z0], [x1, y1, z0], [x0, y1, z0], [x0, y0, z1], [x1, y0, z1], [x1, y1, z1],
                   [x0, y1, z1]])
    faces = I32([[0, 2, 1], [0, 3, 2], [4, 5, 6], [4, 6, 7], [0, 1, 5], [0, 5, 4], [1, 2, 6], [1, 6, 5], [2, 3, 7],
                 [2, 7, 6], [3, 0, 4], [3, 4, 7]])
    return corners, corners - corners.mean(axis=0), faces


def canopy(manager, table, bands=1, layout=1, sun=SUN, sky=None, soil=(), leaf=None, tiled=True, camera=3.0,
           turbid_length=None, crown_width=1.0, build=True):
    """A soil (instance 0, material 0 at table[0], `soil` its scalar_params) under two leaf triangles (instance
    1) or, with a `turbid_length`, under a box of leaf medium 0.35 m wide, `crown_width` deep and 0.8 m tall.
    The table is laid out for `layout` bands: soil, leaf front, back, transmittance (material 1, `leaf` its type
    and scalar_params, else a two-sided leaf), sun (`sun` None: never set), each `layout` values; a sky at
    offset `sky`.
    set_num_bands(`bands`), unless None. A 1 x 1 m tile under an orthographic camera `camera` m up."""
    if bands is not None:
        manager.set_num_bands(bands)
    manager.upload_spectral_params(F32(table))
    soil_material = manager.add_material(0, 0, list(soil))
    leaf_type, leaf_params = leaf or (13, [0.5, 0.5])
    leaf_material = manager.add_material(leaf_type, layout, leaf_params)
    manager.add_instance(manager.add_mesh(quad(0, 0, 1, 1), up(4), QUAD, soil_material))
    if turbid_length is None:
        manager.add_instance(manager.add_mesh(LEAVES, up(6), I32([[0, 1, 2], [3, 4, 5]]), leaf_material))
    else:
        manager.add_instance(manager.add_mesh(*box((0.3, 0.0, 0.1), (0.65, crown_width, 0.9)), leaf_material))
        manager.set_optical_turbid_media(leaf_area_density=[4.0], leaf_angle_types=[0], orientations=[1],
                                         leaf_characteristic_lengths=[turbid_length], material_medium_ids=[-1, 0])
    if sun is not None:
        manager.set_emitter(0, F32(sun), 4 * layout)
    if sky is not None:
        manager.set_sky(sky)
    if tiled:
        manager.set_repetitive(30, 1.0, 1.0)
    manager.set_sensor(0, 2, 2, 1.0, 1.0, camera_at(0.5, 0.5, camera))
    if build:
        manager.build()
        manager.set_measurement_plane(manager.max_height())
    return manager


# soil | leaf front, back, transmittance | sun | sky radiance, one band
TABLE = [0.1, 0.1, 0.1, 0.05, 1.0, 0.2]
# the same laid out for two bands: soil | front | back | transmittance | sun, two values each
TWO_BANDS = [0.1, 0.3, 0.1, 0.45, 0.1, 0.45, 0.05, 0.45, 1.0, 0.8]
# thermal infrared, 1 band: soil emissivity | leaf emissivity | 0 | 0 | sun | a 250 K sky at 10.5 µm
THERMAL = [0.95, 0.98, 0.0, 0.0, 1.0, 0.0026]
WARM = dict(soil=[0.0, 0.0, 300.0], leaf=(0, [0.0, 0.0, 295.0]))  # soil and leaves at 300 and 295 K


def image(backend, scene):
    return backend.backward(scene, 2, 4)


def brf(backend, scene, **kw):
    return backend.brf(scene, NADIR, 16384, **kw)


def forward(backend, scene, **kw):
    return backend.forward_field(scene, 1, 1, F32([0.0, 1.0]), 2048, 1, **kw)


SUN_BELOW = [
    pytest.param(dict(sun=(math.sin(35.0), 0.0, math.cos(35.0))), image, id="degrees fed to sin and cos, image"),
    pytest.param(dict(sun=-SUN), image, id="direction of travel, image"),
    pytest.param(dict(sun=-SUN), brf, id="direction of travel, BRF"),
]


@pytest.mark.parametrize("changes, run", SUN_BELOW)
def test_a_sun_below_the_horizon_is_named_in_images_and_brf_runs(each_backend, changes, run):
    scene = canopy(each_backend.new_scene(), TABLE, **changes)
    with warns("sun-below-horizon", r"^set_emitter direction: the sun \(.*\) lies at or below the horizon, so "):
        run(each_backend, scene)


@pytest.mark.parametrize("changes, run", [
    pytest.param(dict(sun=None, sky=5), image, id="sky alone, set_emitter left out"),
    pytest.param(dict(sun=-SUN, sky=5, table=THERMAL, **WARM),
                 lambda b, s: (s.set_thermal_mode(True, [10500.0]), image(b, s)), id="thermal image at night"),
    pytest.param(dict(), brf, id="sun above the horizon"),
])
def test_a_scene_lit_without_the_sun_on_purpose_runs_silent(each_backend, changes, run):
    changes = dict(changes)
    scene = canopy(each_backend.new_scene(), changes.pop("table", TABLE), **changes)
    silent(lambda: run(each_backend, scene))


# soil | leaf front, back, transmittance | a sun and a sky of 0
DARK = [0.1, 0.1, 0.1, 0.05, 0.0, 0.0]


def primitive_sif(scene):
    scene.set_primitive_sif_spectra(np.full(scene.n_primitives(), 0.005, F32), 1)


def instance_sif(scene):
    scene.set_instance_sif_spectra(F32([0.0, 0.005]), 1)


@pytest.mark.parametrize("changes, sif, run, named", [
    pytest.param(dict(sun=None), primitive_sif, image,
                 ("set_primitive_sif_spectra", "with no sun \\(set_emitter never called\\) and no sky nothing lights "
                  "the scene, so every pixel is 0"), id="image at night"),
    pytest.param(dict(table=DARK, sky=5), instance_sif, brf,
                 ("set_instance_sif_spectra", "with a sun whose irradiance is 0 in every band and a sky of radiance 0 "
                  "nothing lights the scene, so the BRF is 0; call set_sif_only_mode\\(True\\) before a SIF run$"),
                 id="BRF under a dark sun and sky"),
    pytest.param(dict(), primitive_sif, image, None, id="reflectance image under the sun"),
    pytest.param(dict(sun=None, sky=5), instance_sif, brf, None, id="reflectance BRF under the sky"),
    pytest.param(dict(sun=None), lambda s: (primitive_sif(s), s.set_sif_only_mode(True)), image, None,
                 id="SIF image"),
    pytest.param(dict(sun=None, table=THERMAL, **WARM), lambda s: (primitive_sif(s), s.set_thermal_mode(True, [10500.0])),
                 image, None, id="thermal image at night"),
])
def test_sif_without_sif_only_mode_is_named_where_nothing_else_lights_the_scene(each_backend, changes, sif, run,
                                                                                named):
    """Outside SIF-only mode no SIF is emitted: with no sun or a dark one and no sky light the image or BRF is 0
    for certain. A scene that also gives SIF renders its reflectance or thermal image in silence."""
    if run is brf and each_backend.brf_from_photons:
        pytest.skip(f"{each_backend.label}'s BRF is its forward photons', which warn by the forward rules")
    changes = dict(changes)
    scene = canopy(each_backend.new_scene(), changes.pop("table", TABLE), **changes)
    sif(scene)
    if named is None:
        result = silent(lambda: run(each_backend, scene))
        assert np.asarray(result["payload" if run is image else "brf"]).max() > 0.0
        return
    source, consequence = named
    with warns("sif-only-mode-off", rf"^simulate\w*: the scene gives SIF \({source}\) but SIF-only mode is off, and "
                                    rf"SIF is emitted only in it \(set_sif_only_mode\); {consequence}"):
        result = run(each_backend, scene)
    assert not np.asarray(result["payload" if run is image else "brf"]).any()


def test_a_table_of_two_bands_without_set_num_bands_is_named(each_backend):
    scene = canopy(each_backend.new_scene(), TWO_BANDS, bands=None, layout=2)
    if each_backend.name == "optix":
        # an OptiX scene has no band before set_num_bands, and every run refuses it
        with pytest.raises(ValueError, match="call set_num_bands"):
            image(each_backend, scene)
        return
    with warns("bands-never-set", r"^simulate_(cpu|backward): set_num_bands was never called, so the scene has 1 band "
                                  r"\(the default\) and its spectra read 5 of the 10 values of the spectral table "
                                  r"\(upload_spectral_params\); laid out for 2 bands they read the table through"):
        image(each_backend, scene)


@pytest.mark.parametrize("table, bands, layout", [(TWO_BANDS, 1, 2), (TABLE[:5], None, 1)],
                         ids=["one band of the table stated", "a table of one band, the default kept"])
def test_a_band_count_stated_or_a_table_of_one_band_runs_silent(each_backend, table, bands, layout):
    if bands is None and each_backend.name == "optix":
        pytest.skip("an OptiX scene has no band before set_num_bands")
    scene = canopy(each_backend.new_scene(), table, bands=bands, layout=layout)
    silent(lambda: image(each_backend, scene))


@pytest.mark.parametrize("sky, prob_sun, warning", [
    (None, 0.0, "the scene has no sky"),
    (6, 0.0, "the scene's sky sends no light"),  # a sky slot past the sun's, of radiance 0
    (5, 0.0, None),
    (None, 1.0, None),
], ids=["no sky", "a dark sky", "the sky alone", "the sun alone"])
def test_prob_sun_0_without_a_sky_is_named(each_backend, sky, prob_sun, warning):
    scene = canopy(each_backend.new_scene(), TABLE + [0.0], sky=sky)
    if warning is None:
        assert silent(lambda: forward(each_backend, scene, prob_sun=prob_sun))["grid"].sum() > 0
        return
    with warns("prob-sun-zero-without-sky", rf"^prob_sun: 0 draws every photon from the sky, but {warning}"):
        forward(each_backend, scene, prob_sun=prob_sun)
    with warns("prob-sun-zero-without-sky", "^prob_sun: 0 draws every photon from the sky"):
        each_backend.flux(scene, 1, 1, 2048, 1, prob_sun=prob_sun)


def plates(backend, optics, count=3):
    """`count` horizontal leaf plates over a soil, tiled; table soil | front | back | transmittance | sun."""
    scene = backend.new_scene()
    scene.set_num_bands(1)
    scene.upload_spectral_params(F32([*optics, 1.0]))
    scene.add_material(0, 0)
    scene.add_material(13, 1, [0.5, 0.5])
    scene.add_instance(scene.add_mesh(quad(0, 0, 1, 1), up(4), QUAD, 0))
    leaf = scene.add_mesh(quad(0, 0, 1, 1), up(4), QUAD, 1)
    for k in range(count):
        scene.add_instance(leaf, 0.0, 0.0, 0.1 + 0.25 * k)
    scene.set_emitter(0, SUN, 4)
    scene.set_repetitive(200, 1.0, 1.0)
    scene.build()
    scene.set_measurement_plane(scene.max_height() + 0.05)
    return scene


@pytest.mark.parametrize("optics, max_depth, warned", [
    ((0.25, 0.45, 0.45, 0.45), 4, True),  # near infrared: each plate scatters 90 %
    ((0.25, 0.45, 0.45, 0.45), 120, False),
    ((0.005, 0.004, 0.004, 0.002), 4, False),  # an almost black band: the light is gone long before
], ids=["NIR at max_depth 4", "NIR at max_depth 120", "dark band at max_depth 4"])
def test_a_brf_depth_limit_that_leaves_light_out_is_named(each_backend, optics, max_depth, warned):
    scene = plates(each_backend, optics)
    if not warned:
        silent(lambda: brf(each_backend, scene, max_depth=max_depth))
        return
    what = "of the incident power" if each_backend.brf_from_photons else r"of the BRF in band 0 \(as a few paths"
    with warns("depth-limit-ends-power", rf"max_depth 4 ended paths that still carried (about )?[\d.]+ % {what}"):
        brf(each_backend, scene, max_depth=max_depth)


NIR = (0.25, 0.45, 0.45, 0.45)  # each plate scatters 90 %


@pytest.mark.parametrize("count, depths", [
    (3, (4, 7, 8, 11)),  # every second order is 0: 7 and 8 leave out as much; 11 leaves out about 0.6 %
    (1, (4, 5)),         # a fade that holds from the first order: about 1.2 % and 0.1 %
], ids=["three stacked plates", "one plate"])
def test_the_brf_depth_limit_names_what_a_deeper_run_adds_whatever_its_parity(each_backend, count, depths):
    """The share named is the one a run 80 orders deep adds to the BRF, within a factor of 1.5, and nothing is
    named below 1 %: the runs share their pixels' random streams, so the deep run holds each shorter one."""
    if each_backend.brf_from_photons:
        pytest.skip(f"{each_backend.label}'s BRF is its forward photons', which warn by the forward rules")
    scene = plates(each_backend, NIR, count)
    deep = float(np.ravel(brf(each_backend, scene, max_depth=80)["brf"])[0])
    for max_depth in depths:
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            got = float(np.ravel(brf(each_backend, scene, max_depth=max_depth)["brf"])[0])
        left = 100.0 * (deep - got) / deep
        named = [float(m.group(1)) for w in seen if getattr(w.message, "id", None) == "depth-limit-ends-power"
                 for m in [re.search(r"about ([\d.]+) % of the BRF", str(w.message))] if m]
        if left < 1.0:
            assert named == [], f"max_depth {max_depth} leaves out {left:.2f} % and names {named}"
        else:
            assert len(named) == 1 and left / 1.5 <= named[0] <= 1.5 * left, \
                f"max_depth {max_depth} leaves out {left:.2f} % and names {named}"


@pytest.mark.parametrize("length, crown_width", [(7.6, 1.0), (0.076, 1.0), (0.5, 0.35)],
                         ids=["cm", "m", "0.5 m leaves of a crown 0.35 m across and 0.8 m tall"])
def test_a_turbid_leaf_longer_than_its_crown_is_named(each_backend, length, crown_width):
    scene = canopy(each_backend.new_scene(), TABLE, turbid_length=length, crown_width=crown_width)
    if length < 1.0:
        silent(lambda: (forward(each_backend, scene), image(each_backend, scene)))
        return
    for run in (forward, image):
        with warns("leaf-length-in-cm", r"leaf_characteristic_lengths\[0\] \(set_optical_turbid_media\) = 7.6 is longer "
                                        r"than the 1 of the largest side of the volume that holds the medium \(instance "
                                        r"1\), .*\(7.6 cm is 0.076 m\)$"):
            run(each_backend, scene)


def slope(x, y):
    return 0.5 * x


def dem_scene(backend, plant_z, dropped=None):
    """An untiled 4 x 4 m slope rising along x (1 m posts, instance 0) with a plant of leaves 0.3 m tall
    (instance 1) at x = 3, y = 1, its base at `plant_z`; `dropped` (column, row): a cell left out of the slope,
    as a DEM exporter leaves out a cell of no data."""
    scene = backend.new_scene()
    scene.set_num_bands(1)
    scene.upload_spectral_params(F32([0.2, 0.1, 0.1, 0.05, 1.0]))
    scene.add_material(0, 0)
    scene.add_material(13, 1, [0.5, 0.5])
    rows, cols = np.mgrid[0:5, 0:5]
    vertices = np.column_stack([cols.ravel(), rows.ravel(), slope(cols, rows).ravel()]).astype(F32)
    a = (np.arange(4)[:, None] * 5 + np.arange(4)).ravel()
    triangles = np.vstack([np.column_stack([a, a + 1, a + 6]), np.column_stack([a, a + 6, a + 5])]).astype(I32)
    if dropped is not None:
        triangles = np.delete(triangles, [dropped[1] * 4 + dropped[0], 16 + dropped[1] * 4 + dropped[0]], axis=0)
    scene.add_instance(scene.add_mesh(vertices, up(len(vertices)), triangles, 0), 0.0, 0.0, 0.0)
    plant = F32([[-0.2, -0.2, 0.0], [0.2, -0.2, 0.1], [0.0, 0.2, 0.3], [-0.2, 0.2, 0.2], [0.2, 0.1, 0.3],
                 [0.0, -0.2, 0.3]])
    scene.add_instance(scene.add_mesh(plant, up(6), I32([[0, 1, 2], [3, 4, 5]]), 1), 3.0, 1.0, plant_z)
    scene.set_emitter(0, SUN, 4)
    scene.set_sensor(0, 2, 2, 4.0, 4.0, camera_at(2.0, 2.0, 10.0))
    scene.build()
    return scene


def pulse(backend, scene):
    return backend.lidar(scene, F32([3.0, 1.0, 50.0]), F32([0, 0, -1]), 1, min_range=10.0, max_range=60.0,
                         direct_mode=True)


@pytest.mark.parametrize("plant_z, dropped, warned", [
    (slope(1.0, 3.0), None, True),   # its base height read from the DEM with row and column swapped: 1 m under
    (-1.0, None, True),              # placed under the soil
    (slope(3.0, 1.0), None, False),  # on the ground
    (slope(3.0, 1.0) - 0.15, None, False),  # sunk by half its height, as a stem is set into a slope
    (slope(3.0, 1.0) + 2.0, None, False),   # a crown without a stem, 2 m up
    (-1.0, (3, 1), False),  # under the soil, but a quarter of it under a cell the DEM leaves out: light reaches it
], ids=["DEM row and column swapped", "under the soil", "on the ground", "sunk in part", "floating",
        "under a cell left out"])
def test_a_plant_wholly_under_the_ground_is_named(each_backend, plant_z, dropped, warned):
    scene = dem_scene(each_backend, plant_z, dropped)
    runs = (image, lambda b, s: b.forward_field(s, 1, 1, F32([-1.0, 5.0]), 2048, 1), pulse,
            lambda b, s: b.element_irradiance(s, 0, 16, sun_irradiance=1.0, sun_dir=tuple(SUN)))
    if not warned:
        for run in runs:
            silent(lambda: run(each_backend, scene))
        return
    for run in runs:
        with warns("instance-under-ground", r"^(simulate|run_energy_balance)\w*: instance 1 lies wholly below the ground \(instance 0\): "
                                            r"its top at z [-\d.]+ lies under the ground's surface all over it"):
            run(each_backend, scene)


@pytest.mark.parametrize("mode, named", [
    (None, "warned"),
    ((False, []), None),
    ((True, [10500.0]), "refused"),
    ((True, [10500.0, 11500.0]), None),
], ids=["set_thermal_mode never called", "optical image stated", "one wavelength for two bands", "two wavelengths"])
def test_a_thermal_setup_without_its_mode_or_wavelengths_is_named(each_backend, mode, named):
    # the thermal table for two bands: each value twice
    scene = canopy(each_backend.new_scene(), np.repeat(THERMAL, 2), bands=2, layout=2, sky=10, **WARM)
    if mode is not None:
        scene.set_thermal_mode(*mode)
    if named is None:
        silent(lambda: image(each_backend, scene))
    elif named == "refused":
        # a band without a wavelength would emit nothing
        with pytest.raises(ValueError, match=r"^wavelengths: 1 thermal wavelengths \(set_thermal_mode\) for an image of 2 "
                                             r"bands \(set_num_bands\); give one wavelength per band$"):
            image(each_backend, scene)
    else:
        with warns("thermal-mode-never-set", r"^simulate\w*: the scene gives temperatures \(material 0 "
                                             r"scalar_params\[2\] = 300 K\) but set_thermal_mode was never called"):
            image(each_backend, scene)


@pytest.mark.parametrize("height, fov, tiled, warned", [
    (3.0, 0.8, True, True),     # 0.8 rad meant: 46 degrees over the tile
    (60.0, 1.0, False, False),  # a telephoto 60 m up framing the 1 m plot
    (3.0, 45.0, True, False),
], ids=["radians", "1 degree from 60 m on a 1 m plot", "45 degrees"])
def test_a_field_of_view_in_radians_is_named_and_a_telephoto_is_not(each_backend, height, fov, tiled, warned):
    scene = canopy(each_backend.new_scene(), TABLE, tiled=tiled)
    scene.set_sensor(1, 4, 4, 1.0, 1.0, camera_at(0.5, 0.5, height), fov)
    if not warned:
        silent(lambda: image(each_backend, scene))
        return
    with warns("fov-in-radians", r"^set_sensor fov: 0.8° is a field of view narrower than 3°, a telescope's, and from "
                                 r"[\d.]+ m it sees 0.0[\d]+ m of the 1 m tile; fov is in degrees \(0.8 rad is "
                                 r"45.8\d*°\); for a field this narrow on purpose, state it once"):
        image(each_backend, scene)
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        warnings.filterwarnings("ignore", message="set_sensor fov")  # the intent, stated as the warning says
        image(each_backend, scene)
