"""The horizon, on every backend: the sun lights a scene from above it, right down to it, and the sky whatever
the sun (never set, parked below the horizon, grazing it); a forward run whose sun photons can come from no
sun says why. A sky lights a scene from above the horizon only, forward, backward and in the element
irradiance alike, tiled or not: nothing comes up from below the scene."""
import math
import re
import warnings

import numpy as np
import pytest

from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import backend_scenes as scenes
import random_scenes as ss
from agreement import assert_agree, from_replicates
from conftest import PROFILE
from photon_scenes import box
from random_scenes import Leaf, Spec
from ground_scenes import closed_box, winding_normals
from workflows import replicates

F32 = np.float32
RHO, E_SUN, L_SKY = 0.3, 2.0, 0.25
TILE = 2.0
ONE_LAYER = F32([-1.0, 1.0])
GRAZING = 89.5  # sun zenith, degrees
# float32 tallies summed on the devices
ROUNDING = 1e-5


def sky_tile(manager, sun, repetitions=100, plane=0.0):
    """A grey ground filling a 2 m periodic tile (`repetitions` crossings) under a uniform sky and the sun along
    `sun` (None: set_emitter is never called), the measurement plane at `plane`. Table: ground | sun | sky."""
    manager.set_num_bands(1)
    manager.upload_spectral_params(F32([RHO, E_SUN, L_SKY]))
    manager.add_instance(manager.add_mesh(*scenes.quad(0.0, 0.0, TILE, TILE), manager.add_material(0, 0)),
                         0.0, 0.0, 0.0)
    if sun is not None:
        manager.set_emitter(0, F32(sun), 1)
    manager.set_sky(2)
    manager.set_repetitive(repetitions, TILE, TILE)
    manager.build()
    manager.set_measurement_plane(plane)
    return manager


def run_recording(call):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        result = call()
    return result, [(getattr(w.message, "id", None), str(w.message)) for w in seen
                    if issubclass(w.category, UserWarning)]


# (id, a piece of the message)
NOT_SET = ("sun-never-set", "set_emitter was never called, so the scene has no sun")
BELOW = ("sun-below-horizon", "lies at or below the horizon, so no sun photon enters the scene")


# (sun direction or None, prob_sun, the warning a run gives or None). A sun that does not light the scene leaves
# the sky's photons as they are; only where sun photons are traced is its absence a slip.
@pytest.mark.parametrize("sun, prob_sun, warning", [
    pytest.param(None, 0.0, None, id="sky alone, sun never set"),
    pytest.param(None, 0.5, NOT_SET, id="sun never set, sun photons traced"),
    pytest.param((0.866, 0.0, -0.5), 0.0, None, id="sky alone, sun parked below the horizon"),
    pytest.param((0.866, 0.0, -0.5), 0.5, BELOW, id="sun below the horizon, sun photons traced"),
    pytest.param((1.0, 0.0, 0.0), 0.5, BELOW, id="sun on the horizon"),
    # z 6e-17 (cos 90 degrees in double): the horizon within a float unit vector's rounding
    pytest.param(tuple(scenes.sun_at(90.0, 30.0)), 0.5, BELOW, id="sun at a zenith of 90 degrees"),
    pytest.param((1.0, 0.0, 0.005), 0.0, None, id="sky alone, sun 0.005 above the horizon"),
    pytest.param(tuple(scenes.sun_at(GRAZING, 30.0)), 0.5, None, id="grazing sun and the sky"),
])
@pytest.mark.parametrize("workflow", ["forward", "flux"])
def test_the_sky_lights_a_tile_whatever_the_sun(each_backend, sun, prob_sun, warning, workflow):
    """The ground keeps 1 - rho of pi L per m2 of the sky (the flux counts all of it as downwelling) and of the
    |z| E of a sun above the horizon. With both sources each one's share of the photons is binomial: the sum's
    standard error is |sun - sky| / sqrt(n) times the power."""
    n = 40_000
    keep = 1 - RHO if workflow == "forward" else 1.0
    scene = sky_tile(each_backend.new_scene(), sun)
    if workflow == "flux":
        r, seen = run_recording(lambda: each_backend.flux(scene, 2, 2, n, 1, prob_sun=prob_sun))
        got = float(np.asarray(r["downwelling"], np.float64).sum())
    else:
        r, seen = run_recording(lambda: each_backend.forward_field(scene, 2, 2, ONE_LAYER, n, 1, prob_sun=prob_sun))
        got = float(np.asarray(r["grid"], np.float64).sum())
    lit = sun is not None and sun[2] > 2.0**-24
    sun_part = keep * E_SUN * (sun[2] if lit else 0.0) * TILE * TILE * (prob_sun > 0)
    sky_part = keep * math.pi * L_SKY * TILE * TILE
    binomial = 4 / math.sqrt(n) if 0 < prob_sun < 1 else 0.0
    expected = sun_part + sky_part
    assert abs(got - expected) <= binomial * abs(sun_part - sky_part) + ROUNDING * expected, (got, expected)
    if warning is None:
        assert seen == []
    else:
        assert len(seen) == 1 and seen[0][0] == warning[0] and warning[1] in seen[0][1], seen


TOO_CLOSE = (r"^the sun lies too close to the horizon for a tiled run: sun photons would cross more than 1000000 "
             r"tile walls on their way down to the ground; trace the sky alone \(prob_sun=0\), raise the sun, or "
             r"leave the tiling off$")


# (zenith, measurement plane): a grazing sun 0.1 m over the ground crosses a few tens of walls of the 2 m tile;
# one a hair over the horizon, 10 m over it, more than a run can follow
@pytest.mark.parametrize("zenith, plane", [(89.9, 0.0), (89.9999, 10.0)], ids=["89.9", "89.9999"])
def test_a_grazing_sun_over_tiles_is_refused_with_a_count_to_give_or_what_to_do(each_backend, zenith, plane):
    """Too few tile crossings for a grazing sun's photons: the refusal names the count they need, and with it
    the run gives the ground |z| E and the sky; a sun that needs more crossings than a run follows is refused as
    too close to the horizon, and the sky alone runs."""
    n = 4_000
    sun = scenes.sun_at(zenith, 30.0)
    scene = sky_tile(each_backend.new_scene(), tuple(sun), repetitions=2, plane=plane)
    with pytest.raises(ValueError) as refusal:
        each_backend.forward_field(scene, 2, 2, ONE_LAYER, n, 1, prob_sun=0.5)
    message = str(refusal.value)
    sky_part = (1 - RHO) * math.pi * L_SKY * TILE * TILE
    if plane == 0.0:
        needed = int(re.match(r"^num_repetitions \(2\) must be at least (\d+): sun photons cross up to \1 tile "
                              r"walls on their way down to the ground$", message).group(1))
        assert needed < 100, message
        scene = sky_tile(each_backend.new_scene(), tuple(sun), repetitions=needed, plane=plane)
        r = each_backend.forward_field(scene, 2, 2, ONE_LAYER, n, 1, prob_sun=0.5)
        sun_part = (1 - RHO) * E_SUN * float(sun[2]) * TILE * TILE
        got = float(np.asarray(r["grid"], np.float64).sum())
        assert abs(got - sun_part - sky_part) <= 4 / math.sqrt(n) * abs(sun_part - sky_part), (got, sun_part)
    else:
        assert re.match(TOO_CLOSE, message), message
        # sky photons are held to no count (those that run out of crossings leave)
        r = each_backend.forward_field(scene, 2, 2, ONE_LAYER, n, 1, prob_sun=0.0)
        assert 0.0 < float(np.asarray(r["grid"], np.float64).sum()) <= sky_part * (1 + ROUNDING)


def black_box(manager, sun=None, sky=False):
    """A black 1 x 1 x 0.5 m box that is the whole scene, under a unit sun along `sun` or, with `sky`, a uniform
    sky of radiance 1 / pi (and a sun at the zenith), seen by a nadir camera over its footprint. Table:
    black | sun | sky."""
    manager.set_num_bands(1)
    manager.upload_spectral_params(F32([0.0, 1.0, 1.0 / math.pi]))
    manager.add_instance(manager.add_mesh(*box((0, 0, 0), (1, 1, 0.5)), manager.add_material(0, 0)), 0.0, 0.0, 0.0)
    manager.set_emitter(0, F32(sun if sun is not None else (0.0, 0.0, 1.0)), 1)
    if sky:
        manager.set_sky(2)
    manager.set_sensor(0, 8, 8, 1.0, 1.0, scenes.nadir_camera(0.5, 0.5, 20.0))
    manager.build()
    manager.set_measurement_plane(0.0)
    return manager


@pytest.mark.parametrize("zenith", [89.5, 89.7, 89.99, 90.0])
def test_a_grazing_sun_enters_an_untiled_box_through_its_sides(each_backend, zenith):
    """Sunrise and sunset: every photon enters the black box where it was drawn and ends there, so it absorbs
    E (|d_z| X Y + |d_x| Y H + |d_y| X H), almost all of it through the sides; on the horizon the sun lights
    nothing and the run says so."""
    photons = 20_000
    d = scenes.sun_at(zenith, 30.0).astype(np.float64)
    if zenith == 90.0:
        d[2] = 0.0
    scene = black_box(each_backend.new_scene(), sun=d)
    r, seen = run_recording(lambda: each_backend.forward_field(scene, 1, 1, F32([-1.0, 2.0]), photons, 1))
    entering = abs(d[2]) * 1.0 + abs(d[0]) * 0.5 + abs(d[1]) * 0.5 if d[2] > 0 else 0.0
    absorbed = float(np.asarray(r["grid"], np.float64).sum())
    # photons of equal power that all end in the box: only rounding
    assert absorbed == pytest.approx(entering, rel=ROUNDING, abs=1e-12)
    if "incident" in r:
        assert float(r["incident"][0]) == pytest.approx(entering, rel=ROUNDING, abs=1e-12)
    assert (seen == []) == (d[2] > 0), seen
    if d[2] <= 0:
        assert seen[0][0] == BELOW[0] and BELOW[1] in seen[0][1], seen


def test_an_untiled_sky_lights_the_box_from_above_the_horizon_only(each_backend):
    """A black box under a uniform sky of radiance L takes pi L through its top and pi L / 2 through each side
    (the upper half of the side's view): pi L (X Y + Y H + X H), not the pi L (X Y + 2 Y H + 2 X H) of a sky below
    the horizon too."""
    photons = 20_000
    scene = black_box(each_backend.new_scene(), sky=True)
    r = each_backend.forward_field(scene, 1, 1, F32([-1.0, 2.0]), photons, 1, prob_sun=0.0)
    want = 1.0 * 1.0 + 1.0 * 0.5 + 1.0 * 0.5
    absorbed = float(np.asarray(r["grid"], np.float64).sum())
    # photons of equal power (a uniform sky) that all end in the box
    assert absorbed == pytest.approx(want, rel=ROUNDING)
    if "incident" in r:
        assert float(r["incident"][0]) == pytest.approx(want, rel=ROUNDING)


# (tiled, depression of the camera's axis below the horizon in degrees, radiance every pixel sees)
@pytest.mark.parametrize("tiled, depression, seen", [
    pytest.param(False, 30.0, 0.0, id="untiled, below the horizon: ground, not sky"),
    pytest.param(False, -30.0, 1.0, id="untiled, above the horizon: the sky"),
    pytest.param(True, 30.0, 0.0, id="tiled, below the horizon: nothing"),
    pytest.param(True, -30.0, 1.0, id="tiled, above the horizon: the sky"),
])
def test_a_backward_path_sees_the_sky_above_the_horizon_only(each_backend, tiled, depression, seen):
    """A perspective camera (45 degrees across) whose rays all miss a small plate 10 m down, which their tile
    crossings cannot reach: below the horizon they see nothing, tiled or not (a tiled scene without a ground
    once its rays run out of tile crossings), above it the uniform sky's radiance."""
    manager = each_backend.new_scene()
    manager.set_num_bands(1)
    manager.upload_spectral_params(F32([0.5, 0.0, 1.0]))
    manager.add_instance(manager.add_mesh(*scenes.quad(0.0, 0.0, 0.1, 0.1, -10.0), manager.add_material(0, 0)),
                         0.0, 0.0, 0.0)
    manager.set_emitter(0, F32([0.0, 0.0, 1.0]), 1)
    manager.set_sky(2)
    if tiled:
        manager.set_repetitive(2, 1.0, 1.0)
    manager.set_sensor(1, 6, 4, 0.0, 0.0, scenes.tilted_camera((-50.0, 0.05, 0.5), depression), 45.0)
    manager.build()
    image = each_backend.backward(manager, 2, 4)["payload"]
    np.testing.assert_allclose(image, seen, rtol=ROUNDING)


@pytest.mark.parametrize("tiled", [False, True], ids=["untiled", "tiled"])
def test_a_sun_below_the_horizon_lights_no_surface_an_image_sees(each_backend, tiled):
    """A plate 1 m up whose front faces down, seen from below, with the sun straight below it: a sun under
    the horizon lights nothing in an image, as the forward source sends nothing from it, so the plate is
    black (it was lit from underneath, rho E / pi)."""
    manager = each_backend.new_scene()
    manager.set_num_bands(1)
    manager.upload_spectral_params(F32([0.5, 1.0]))
    vertices, normals, indices = scenes.quad(0.0, 0.0, 1.0, 1.0, 1.0)
    manager.add_instance(manager.add_mesh(vertices, -normals, indices[:, ::-1].copy(), manager.add_material(0, 0)))
    manager.set_emitter(0, F32([0.0, 0.0, -1.0]), 1)
    if tiled:
        manager.set_repetitive(4, 1.0, 1.0)
    camera = np.diag(F32([1.0, -1.0, -1.0, 1.0]))  # looks up, along +z
    camera[:3, 3] = (0.5, 0.5, 0.0)
    manager.set_sensor(0, 4, 4, 0.5, 0.5, camera.ravel())
    manager.build()
    np.testing.assert_array_equal(each_backend.backward(manager, 4, 4)["payload"], 0.0)


def lone_leaf(manager, tiled):
    """A horizontal two-sided 10 x 10 cm leaf 0.5 m up, alone (no ground), under a uniform sky of radiance
    L_SKY; tiled: repeated over a 1 m tile (two crossings)."""
    manager.set_num_bands(1)
    manager.upload_spectral_params(F32([0.1, 0.1, 0.05, L_SKY]))
    manager.add_instance(manager.add_mesh(*scenes.quad(0.45, 0.45, 0.55, 0.55, 0.5),
                                          manager.add_material(13, 0, [0.5, 0.5])), 0.0, 0.0, 0.0)
    manager.set_sky(3)
    if tiled:
        manager.set_repetitive(2, 1.0, 1.0)
    manager.build()
    return manager


@pytest.mark.parametrize("tiled", [False, True], ids=["untiled", "tiled"])
def test_the_element_irradiance_of_a_lone_leaf_takes_the_sky_from_above_the_horizon(each_backend, tiled):
    """Every ray of the leaf's top escapes upwards and brings the sky, pi L; every ray of its bottom escapes
    downwards, where nothing emits, tiled or not (a tiled scene without a ground once its rays run out of tile
    crossings; they brought the sky, pi L). So in the shortwave of both engines and in the longwave."""
    scene = lone_leaf(each_backend.new_scene(), tiled)
    bottom_sky = 0.0
    for band_type, sky in ((0, {"sky_diffuse_radiance": L_SKY}), (1, {"sky_lw_radiance": L_SKY})):
        top, bottom = each_backend.element_irradiance(scene, band_type, 64, **sky)
        np.testing.assert_allclose(top, math.pi * L_SKY, rtol=ROUNDING)
        np.testing.assert_allclose(bottom, bottom_sky, rtol=ROUNDING, atol=0.0)
    optics = {"sw_reflectance": F32([[0.1, 0.1]]), "sw_back_reflectance": F32([[0.1, 0.1]]),
              "sw_transmittance": F32([[0.05, 0.05]])}
    top, bottom, _ = each_backend.element_irradiance_multiband(scene, 1, 64, F32([0.0]), F32([L_SKY]), max_depth=4,
                                                               **optics)
    np.testing.assert_allclose(top, math.pi * L_SKY, rtol=ROUNDING)
    np.testing.assert_allclose(bottom, bottom_sky, rtol=ROUNDING, atol=0.0)


ELEMENT_DEPTH = 12
# a leaf a plant holds twice at one place (two meshes of one leaf), over the ground
TWIN_LEAF = Leaf(x=0.5, y=0.45, z=0.4, size=0.2, tilt=0.6, azimuth=1.0, two_sided=True)
ELEMENT_SAMPLES = 48  # per replicate
SKY_PHOTONS = 20_000  # per replicate
SKY_REPLICATES = 6


@st.composite
def untiled_plants(draw):
    """One to three two-sided leaves over a reflecting ground, alone in space under a sky and no sun, seen
    by a camera over the ground."""
    spec = draw(ss.specs(thermal=False))
    sky = tuple(draw(st.lists(ss.floats(0.05, 0.3), min_size=spec.bands, max_size=spec.bands)))
    leaves = tuple(draw(st.lists(ss.leaves(two_sided_only=True), min_size=1, max_size=3)))
    return Spec(bands=spec.bands, tiled=False, size=spec.size, ground_pieces=spec.ground_pieces,
                ground_rho=spec.ground_rho, leaves=leaves, leaf_optics=spec.leaf_optics, sun=None,
                sun_irradiance=spec.sun_irradiance, sky=sky,
                prob_sun=0.0, camera=1.0)


def element_optics(spec, scene):
    """Per-primitive (bands, n) reflectance, back reflectance and transmittance of the scene's materials:
    the ground Lambertian, the leaves two-sided."""
    leaf = np.asarray(scene.get_primitive_mat_ids()) == ss.TWO_SIDED
    ground = np.asarray(spec.ground_rho, np.float64)[:, None]
    front, back, transmittance = (np.asarray(v, np.float64)[:, None] for v in spec.leaf_optics)
    return tuple(np.where(leaf, v, g).astype(F32) for v, g in ((front, ground), (back, ground),
                                                                 (transmittance, 0.0 * ground)))


def leaf_sums(values, scene, spec):
    """The rows of `values` (primitives, bands) added up over each leaf's two triangles; a leaf drawn twice at
    one place adds into its first (which of two coincident leaves a photon meets is the ray tracer's tie)."""
    leaves = np.asarray(scene.get_primitive_mat_ids()) == ss.TWO_SIDED
    rows = values[leaves].reshape(-1, 2, values.shape[-1]).sum(axis=1)
    for k, leaf in enumerate(spec.leaves):
        first = spec.leaves.index(leaf)
        if first != k:
            rows[first] += rows[k]
            rows[k] = 0.0
    return rows


@settings(max_examples=4, deadline=None, derandomize=True,
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow,
                                 HealthCheck.data_too_large, HealthCheck.filter_too_much])
@given(spec=untiled_plants())
@example(spec=Spec(bands=1, tiled=False, ground_rho=(0.3,), leaves=(TWIN_LEAF, TWIN_LEAF),
                   leaf_optics=((0.1,), (0.15,), (0.1,)), sun=None, sky=(0.2,), prob_sun=0.0, camera=1.0))
def test_the_element_engine_gives_an_untiled_plant_the_sky_light_the_photons_give_it(each_backend, spec):
    """Random small plants alone in space under a sky: each leaf absorbs, by the multiband element engine
    (its faces' irradiance times their absorptance and area), what the forward sky photons leave in it, leaf
    by leaf and in all (z-scores over replicates of each). A sky below the horizon would give the leaves'
    undersides light that no photon brings; two identical leaves at one place absorb one leaf's light in
    both."""
    scene = ss.build(each_backend.new_scene(), spec)
    reflectance, back, transmittance = element_optics(spec, scene)
    areas = np.asarray(scene.get_primitive_areas(), np.float64)[:, None]
    bands = spec.bands

    def elements(n):
        top, bottom, _ = each_backend.element_irradiance_multiband(
            scene, bands, n, F32([0.0] * bands), F32(spec.sky), max_depth=ELEMENT_DEPTH,
            sw_reflectance=reflectance, sw_back_reflectance=back, sw_transmittance=transmittance)
        absorbed = (np.asarray(top, np.float64) * (1 - reflectance - transmittance) +
                    np.asarray(bottom, np.float64) * (1 - back - transmittance)).T * areas
        return {"leaf": leaf_sums(absorbed, scene, spec)}

    def photons(n):
        r = each_backend.forward_field(scene, 1, 1, F32([-1.0, spec.top() + 1.0]), n, bands, per_leaf=True,
                                       prob_sun=0.0, max_depth=ELEMENT_DEPTH)
        return {"leaf": leaf_sums(np.asarray(r["leaf"], np.float64)[:scene.n_primitives()], scene, spec)}

    engine = [r["leaf"] for r in replicates(elements, ELEMENT_SAMPLES, SKY_REPLICATES)]
    forward = [r["leaf"] for r in replicates(photons, SKY_PHOTONS, SKY_REPLICATES)]
    for what, pick in (("per leaf", lambda rows: rows), ("over the plant", lambda rows: rows.sum(axis=0))):
        assert_agree(from_replicates([pick(r) for r in engine]), from_replicates([pick(r) for r in forward]),
                     f"{spec!r}: sky light absorbed {what}", detect=0.0)


# ---------------------------------------------------------------------------------------------------------
# nothing comes up from below the scene: bodies sunk in the soil, soils with gaps


@st.composite
def soils_with_bodies(draw):
    """A black soil over a 2 m square, tiled or not, covering all of it or leaving a strip bare along x; closed
    boxes standing in it, sunk some way into it, and level or tilted leaves above it; under the sun and a
    sky."""
    # x, y, width, height above the soil (a top flush with it would tie with the soil), depth sunk
    body = st.tuples(ss.floats(0.3, 1.5), ss.floats(0.3, 1.5), ss.floats(0.1, 0.4), ss.floats(0.1, 0.6),
                     ss.floats(0.05, 0.5))
    leaf = st.tuples(ss.floats(0.2, 1.8), ss.floats(0.2, 1.8), ss.floats(0.2, 0.9), ss.floats(0.0, 0.8))
    return dict(tiled=draw(st.booleans()), cover=draw(st.sampled_from([1.0, 0.8, 0.6])),
                boxes=draw(st.lists(body, max_size=2, unique_by=lambda b: b[0])),
                leaves=draw(st.lists(leaf, max_size=2, unique_by=lambda leaf: leaf[2])),
                sun=(draw(ss.floats(0.0, 60.0)), draw(ss.floats(0.0, 360.0))), sky=draw(ss.floats(0.05, 0.3)))


@settings(max_examples=4 if PROFILE == "ci" else settings().max_examples, deadline=None, derandomize=PROFILE == "ci",
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow,
                                 HealthCheck.data_too_large, HealthCheck.filter_too_much])
@given(spec=soils_with_bodies())
def test_bodies_sunk_in_the_soil_and_soils_with_gaps_take_the_light_the_photons_give_them(each_backend, spec):
    """Every surface black: each instance absorbs, by the many-band element engine (both faces' irradiance
    times their area), what the forward photons leave in it (z-scores over replicates). A ray that goes down
    through a gap in the soil, or starts under it, meets nothing that emits, tiled or not: the buried faces of
    a box get nothing, a leaf's lower face only what the soil sends."""
    m = each_backend.new_scene()
    m.set_num_bands(1)
    zenith, azimuth = (math.radians(a) for a in spec["sun"])
    sun = F32([math.sin(zenith) * math.cos(azimuth), math.sin(zenith) * math.sin(azimuth), math.cos(zenith)])
    m.upload_spectral_params(F32([0.0, E_SUN, spec["sky"]]))
    black = m.add_material(0, 0)
    pieces = [(*scenes.quad(0.0, 0.0, TILE * spec["cover"], TILE)[::2],)]
    for x, y, w, up, sunk in spec["boxes"]:
        pieces.append(closed_box((x, y, -sunk), (x + w, y + w, up)))
    for x, y, z, tilt in spec["leaves"]:
        c, s = 0.15 * math.cos(tilt), 0.15 * math.sin(tilt)
        pieces.append((np.array([[x - c, y - 0.15, z - s], [x + c, y - 0.15, z + s], [x + c, y + 0.15, z + s],
                                 [x - c, y + 0.15, z - s]]), np.array([[0, 1, 2], [0, 2, 3]])))
    owners = []
    for k, (vertices, triangles) in enumerate(pieces):
        normals = winding_normals(np.asarray(vertices, np.float64), triangles)
        m.add_instance(m.add_mesh(F32(vertices), F32(normals), np.int32(triangles), black), 0.0, 0.0, 0.0)
        owners += [k] * len(triangles)
    m.set_emitter(0, sun, 1)
    m.set_sky(2)
    if spec["tiled"]:
        m.set_repetitive(100, TILE, TILE)
    else:
        camera = np.eye(4, dtype=F32)
        camera[:3, 3] = (TILE / 2, TILE / 2, 5.0)
        m.set_sensor(0, 4, 4, TILE, TILE, camera.ravel())
    m.build()
    m.set_measurement_plane(m.max_height())
    areas = np.asarray(m.get_primitive_areas(), np.float64)
    owners = np.array(owners)

    def per_instance(values):
        return np.bincount(owners, weights=values, minlength=len(pieces))[:, None]

    def elements(n):
        top, bottom, _ = each_backend.element_irradiance_multiband(
            m, 1, n, F32([E_SUN]), F32([spec["sky"]]), sun_dir=tuple(sun), max_depth=4,
            **{k: np.zeros((1, m.n_primitives()), F32) for k in ("sw_reflectance", "sw_back_reflectance", "sw_transmittance")})
        return {"absorbed": per_instance((np.asarray(top, np.float64) + np.asarray(bottom, np.float64)).ravel() * areas)}

    def photons(n):
        r = each_backend.forward_field(m, 1, 1, F32([m.min_height() - 1.0, m.max_height() + 1.0]), n, 1,
                                       per_leaf=True, prob_sun=0.5, max_depth=4, terrain_instance_id=-1)
        return {"absorbed": per_instance(np.asarray(r["leaf"], np.float64).ravel()[:m.n_primitives()])}

    engine = from_replicates([r["absorbed"] for r in replicates(elements, 48, 6)])
    forward = from_replicates([r["absorbed"] for r in replicates(photons, 20_000, 6)])
    assert_agree(engine, forward, f"{spec!r}: light absorbed per instance", alpha=1e-4, detect=0.0)


def test_a_plate_under_a_soil_that_lets_light_through_takes_what_the_photons_give_it(each_backend):
    """A tiled soil that reflects 0.2 and transmits 0.5 of the light on either face, over a black plate 5 cm
    below it covering the tile: the light the soil lets through reaches the plate's top, and nothing reaches
    its bottom (nothing comes up from below). By the many-band element engine as by the forward photons."""
    m = each_backend.new_scene()
    m.set_num_bands(1)
    m.upload_spectral_params(F32([0.2, 0.2, 0.5, 0.0, E_SUN, 0.2]))  # soil front, back, transmittance | black | sun | sky
    soil = m.add_material(13, 0, [0.5, 0.5])
    black = m.add_material(0, 3)
    for material, z in ((soil, 0.0), (black, -0.05)):
        vertices, normals, triangles = scenes.quad(0.0, 0.0, TILE, TILE, z)
        m.add_instance(m.add_mesh(vertices, normals, triangles, material), 0.0, 0.0, 0.0)
    sun = F32([0.3, 0.2, 0.93]) / np.linalg.norm([0.3, 0.2, 0.93])
    m.set_emitter(0, F32(sun), 4)
    m.set_sky(5)
    m.set_repetitive(60, TILE, TILE)
    m.build()
    m.set_measurement_plane(0.1)
    areas = np.asarray(m.get_primitive_areas(), np.float64)
    optics = {"sw_reflectance": F32([[0.2, 0.2, 0.0, 0.0]]), "sw_back_reflectance": F32([[0.2, 0.2, 0.0, 0.0]]),
              "sw_transmittance": F32([[0.5, 0.5, 0.0, 0.0]])}

    def elements(n):
        top, bottom, _ = each_backend.element_irradiance_multiband(m, 1, n, F32([E_SUN]), F32([0.2]),
                                                                   sun_dir=tuple(sun), max_depth=20, **optics)
        top, bottom = (np.asarray(f, np.float64).ravel() for f in (top, bottom))
        assert not bottom[2:].any(), bottom[2:]
        return {"plate": np.array([(top[2:] * areas[2:]).sum()])}

    def photons(n):
        r = each_backend.forward_field(m, 1, 1, F32([-1.0, 0.1]), n, 1, per_leaf=True, prob_sun=0.5, max_depth=20,
                                       terrain_instance_id=-1)
        return {"plate": np.array([np.asarray(r["leaf"], np.float64).ravel()[2:4].sum()])}

    engine = from_replicates([r["plate"] for r in replicates(elements, 64, 8)])
    forward = from_replicates([r["plate"] for r in replicates(photons, 20_000, 8)])
    assert engine.mean[0] > 0.3 * TILE * TILE * (E_SUN * sun[2] + math.pi * 0.2)  # half goes through, and more
    assert_agree(engine, forward, "light the plate under the soil absorbs", alpha=1e-4, detect=0.05)
