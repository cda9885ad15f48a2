"""Periodic tiles carry a path through at most num_repetitions tile walls. A workflow whose sun photons,
camera rays, sun rays or the view rays of a forward BRF need more walls than that to come from their start
to the ground (or from the ground to the top of the scene) is refused with the count it needs; one whose
paths do arrive still runs.

The scenes are black: a ground filling a tile of side `side` at z = 0, and for the workflows with views a
plate over half the tile at z = 0.1. Forward photons start 0.1 above the measurement plane z = 0 and the
view rays span the 0.1 between ground and plate, so a straight path in the sun's or view's plane at
zenith t crosses up to ceil(0.1 tan(t) / side) walls (in x and in y each for an azimuth of 45 degrees)."""
import math

import numpy as np
import pytest

F32 = np.float32
QUAD = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
UP = np.tile(F32([0, 0, 1]), (4, 1))
PLATE_HEIGHT = 0.1


def direction(zenith, azimuth=0.0):
    t, p = math.radians(zenith), math.radians(azimuth)
    return np.array([math.sin(t) * math.cos(p), math.sin(t) * math.sin(p), math.cos(t)], F32)


def quad(x1, y1, z):
    return np.array([[0, 0, z], [x1, 0, z], [x1, y1, z], [0, y1, z]], F32)


def black_tile(scene, side, repetitions, sun, plate=False, sky=False):
    """Table: black | sun 1 | sky 0.5."""
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([0.0, 1.0, 0.5], F32))
    scene.add_material(0, 0)
    scene.add_instance(scene.add_mesh(quad(side, side, 0.0), UP, QUAD, 0), 0.0, 0.0, 0.0)
    if plate:
        scene.add_instance(scene.add_mesh(quad(side / 2, side, PLATE_HEIGHT), UP, QUAD, 0), 0.0, 0.0, 0.0)
    scene.set_emitter(0, sun, 1)
    if sky:
        scene.set_sky(2)
    scene.set_repetitive(repetitions, side, side)
    scene.build()
    return scene


def view_camera(view, side):
    """An orthographic camera looking down along -view at the tile's centre."""
    d = np.asarray(view, np.float64)
    return np.array([[1, 0, d[0], side / 2 + d[0]], [0, 1, d[1], side / 2 + d[1]], [0, 0, d[2], d[2]],
                     [0, 0, 0, 1]], F32).ravel()


def run(backend, scene, workflow, side, view, prob_sun):
    """Power absorbed by (forward field) or arriving at (flux) the ground, or a backward result."""
    n = 100000
    if workflow == "field":
        r = backend.forward_field(scene, 1, 1, np.array([-0.5, 0.5], F32), n, 1, prob_sun=prob_sun)
        return float(r["grid"].astype(np.float64).sum())
    if workflow == "flux":
        r = backend.flux(scene, 1, 1, n, 1, prob_sun=prob_sun)
        return float(r["downwelling"].astype(np.float64).sum())
    if workflow == "image":
        scene.set_sensor(0, 4, 4, side, side, view_camera(view, side))
        return backend.backward(scene, 2, 16, outputs=("radiance",))["payload"]
    views = np.concatenate([direction(0.0), view])
    if workflow == "photon_brf":
        return backend.photon_brf(scene, views, 1000)["brf"]
    return backend.brf(scene, views, 1000)["brf"]


# workflow, tile side, num_repetitions, sun (zenith, azimuth), view zenith, prob_sun, (paths, count needed)
# or None where the call runs
CASES = [
    ("field", 0.05, 5, (75, 0), None, 1.0, ("sun photons", 8)),
    ("flux", 0.05, 5, (75, 0), None, 1.0, ("sun photons", 8)),
    ("field", 0.05, 7, (70, 45), None, 1.0, ("sun photons", 8)),
    ("flux", 0.02, 1, (30, 0), None, 1.0, ("sun photons", 3)),
    ("image", 0.05, 5, (0, 0), 75, 1.0, ("camera rays", 8)),
    ("image", 0.05, 5, (75, 0), 0, 1.0, ("sun rays", 8)),
    ("brf", 0.05, 5, (30, 0), 75, 1.0, ("camera rays", 8)),
    ("photon_brf", 0.05, 5, (30, 0), 75, 1.0, ("BRF view rays", 8)),
    ("field", 0.05, 8, (75, 0), None, 1.0, None),
    ("flux", 0.05, 5, (60, 0), None, 1.0, None),
    ("field", 0.05, 8, (70, 45), None, 1.0, None),
    ("field", 1.0, 1, (80, 0), None, 1.0, None),
    ("field", 0.05, 5, (75, 0), None, 0.0, None),  # the sky alone: its photons are held to no count
    ("image", 0.05, 5, (60, 0), 60, 1.0, None),
    ("brf", 0.05, 5, (60, 0), 60, 1.0, None),
    ("photon_brf", 0.05, 5, (60, 0), 60, 1.0, None),
]


@pytest.mark.parametrize("workflow, side, repetitions, sun, view, prob_sun, refusal", CASES,
                         ids=[f"{c[0]}-{c[1]}m-{c[2]}x-sun{c[3][0]}@{c[3][1]}-view{c[4]}-p{c[5]}" for c in CASES])
def test_too_few_repetitions_are_refused_with_the_count_needed(each_backend, workflow, side, repetitions, sun, view,
                                                              prob_sun, refusal):
    if workflow == "photon_brf" and not hasattr(each_backend, "photon_brf"):
        pytest.skip(f"{each_backend.label} tallies no BRF of forward photons")
    viewed = workflow in ("image", "brf", "photon_brf")
    sun_direction = direction(*sun)
    scene = black_tile(each_backend.new_scene(), side, repetitions, sun_direction, plate=viewed, sky=prob_sun < 1.0)
    view_direction = direction(view) if viewed else None
    if refusal is not None:
        paths, needed = refusal
        if workflow == "brf":
            paths = each_backend.brf_rays
        with pytest.raises(ValueError, match=rf"^num_repetitions \({repetitions}\) must be at least {needed}: "
                                             rf"{paths} cross up to {needed} tile walls"):
            run(each_backend, scene, workflow, side, view_direction, prob_sun)
        return
    result = run(each_backend, scene, workflow, side, view_direction, prob_sun)
    if viewed:
        assert np.isfinite(result).all()
    elif prob_sun == 1.0:
        # every sun photon reaches the black ground, short of the few that a tile wall just above it
        # sends past it
        exact = side * side * float(sun_direction[2])
        assert 0.99 * exact < result < (1 + 1e-5) * exact
