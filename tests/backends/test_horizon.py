"""The horizon, on every backend: the sun lights a scene from above it, right down to it, and the sky whatever
the sun (never set, parked below the horizon, grazing it); a forward run whose sun photons can come from no
sun says why. A sky lights an untiled scene from above the horizon only, forward and backward alike; a tiled
scene's own ground closes it from below, and there nothing changes."""
import math
import warnings

import numpy as np
import pytest

import backend_scenes as scenes
from photon_scenes import box

F32 = np.float32
RHO, E_SUN, L_SKY = 0.3, 2.0, 0.25
TILE = 2.0
ONE_LAYER = F32([-1.0, 1.0])
GRAZING = 89.5  # sun zenith, degrees
# float32 tallies summed on the devices
ROUNDING = 1e-5


def sky_tile(manager, sun):
    """A grey ground filling a 2 m periodic tile under a uniform sky and the sun along `sun` (None: set_emitter is
    never called). Table: ground | sun | sky."""
    manager.set_num_bands(1)
    manager.upload_spectral_params(F32([RHO, E_SUN, L_SKY]))
    manager.add_instance(manager.add_mesh(*scenes.quad(0.0, 0.0, TILE, TILE), manager.add_material(0, 0)),
                         0.0, 0.0, 0.0)
    if sun is not None:
        manager.set_emitter(0, F32(sun), 1)
    manager.set_sky(2)
    manager.set_repetitive(100, TILE, TILE)
    manager.build()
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
    lit = sun is not None and sun[2] > 0
    sun_part = keep * E_SUN * (sun[2] if lit else 0.0) * TILE * TILE * (prob_sun > 0)
    sky_part = keep * math.pi * L_SKY * TILE * TILE
    binomial = 4 / math.sqrt(n) if 0 < prob_sun < 1 else 0.0
    expected = sun_part + sky_part
    assert abs(got - expected) <= binomial * abs(sun_part - sky_part) + ROUNDING * expected, (got, expected)
    if warning is None:
        assert seen == []
    else:
        assert len(seen) == 1 and seen[0][0] == warning[0] and warning[1] in seen[0][1], seen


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
    pytest.param(True, 30.0, 1.0, id="tiled, below the horizon: unchanged"),
])
def test_a_backward_path_sees_the_sky_of_an_untiled_scene_above_the_horizon_only(each_backend, tiled, depression,
                                                                                  seen):
    """A perspective camera (45 degrees across) whose rays all miss a small plate 10 m down, which their tile
    crossings cannot reach: below the horizon of an untiled scene they see nothing, above it the uniform sky's
    radiance; a tiled scene with no ground sees the sky along its rays once they run out of tile crossings, as
    it did."""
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
