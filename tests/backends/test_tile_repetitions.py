"""Periodic tiles carry a path through at most num_repetitions tile walls. A workflow whose sun photons,
camera rays, sun rays or the view rays of a forward BRF need more walls than that to come from their start
to the ground (or from the ground to the top of the scene) is refused with the count it needs; one whose
paths do arrive still runs.
A sun ray that runs out of walls leaves the tile unblocked, so without the refusal an element or leaf
under a low sun would count as sunlit whatever shades it.

The scenes are black: a ground filling a tile of side `side` at z = 0, and for the backward, forward BRF and
element workflows a plate over half the tile at z = 0.1. Forward photons start 0.1 above the measurement plane
z = 0 and the view and element rays span the 0.1 between ground and plate, so a straight path in the sun's or
view's plane at zenith t crosses up to ceil(0.1 tan(t) / side) walls (in x and in y each for an azimuth of
45 degrees). The Turbid leaf workflows trace in a unit cube of sparse leaves standing on z = 0, tiled by
side 1: ceil(tan(t)) walls. Rays over the hemisphere (diffuse and longwave) reach the horizon, which no
count carries: they are held to nothing."""
import math

import numpy as np
import pytest

from process_requests import energy_request_for
from turbid_fixtures import config
from turbid_scenes import radiation_contract, turbid_scene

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


ELEMENT_SAMPLES = 4096


def run_elements(backend, scene, workflow, sun, sun_shines):
    """The ground's sunlit fraction: from the direct sun E cos t on its top (single band, E = 1; everything
    black and no sky) or from the multiband sunlit fraction; the longwave top instead; the temperatures of
    the energy-balance process, whose shortwave it traces."""
    e = 1.0 if sun_shines else 0.0
    if workflow == "process":
        request = energy_request_for(scene.n_primitives())
        request.update({"precomputed_shortwave": False, "absorbed_shortwave_top": np.zeros(0, F32),
                        "absorbed_shortwave_bottom": np.zeros(0, F32), "sw_direct": e, "sun_dir_x": float(sun[0]),
                        "sun_dir_y": float(sun[1]), "sun_dir_z": float(sun[2])})
        return backend.process("execute_energy_balance_process", scene, request)["payload"]["temperature"]
    if workflow == "longwave":
        top, _ = backend.element_irradiance(scene, 1, 64, sky_lw_radiance=100.0)
        return top[:2]
    if workflow == "elements":
        top, _ = backend.element_irradiance(scene, 0, ELEMENT_SAMPLES, sun_irradiance=e, sky_diffuse_radiance=0.0,
                                            sun_dir=tuple(sun), two_sided=False)
        return top[:2] / float(sun[2]) if sun_shines else top[:2]
    _, _, sunlit = backend.element_irradiance_multiband(scene, 1, ELEMENT_SAMPLES, F32([e]), F32([0.0]),
                                                        sun_dir=tuple(sun), two_sided=False, max_depth=1)
    return sunlit[:2]


def run_leaves(backend, side, repetitions, workflow, sun):
    """The sunlit probability of leaves in the middle of the unit cube (Turbid leaf RRT), or the p_sun of
    the cube's resident radiation."""
    scene = backend.new_scene()
    scene.set_repetitive(repetitions, side, side)
    domain_request = turbid_scene(scene, "transparent")
    sun_dir = dict(sun_dir_x=float(sun[0]), sun_dir_y=float(sun[1]), sun_dir_z=float(sun[2]))
    if workflow == "leaf":
        n = 4
        *_, sunlit = backend.leaf_rrt(
            scene, positions=np.tile(F32([0.5, 0.5, 0.5]), (n, 1)), normals=np.tile(F32([0, 0, 1]), (n, 1)),
            medium_ids=np.zeros(n, np.int32), instance_ids=np.zeros(n, np.int32),
            active_medium_offsets=np.zeros(n + 1, np.int32), active_medium_ids=np.zeros(0, np.int32),
            active_instance_ids=np.zeros(0, np.int32), n_bands=1, rays_per_sample=2, max_depth=2,
            sun_irradiance=F32([1.0]), sky_diffuse_radiance=F32([0.0]), medium_reflectance=F32([0.1]),
            medium_back_reflectance=F32([0.1]), medium_transmittance=F32([0.1]), thermal_mode=False,
            instance_lw_radiance=np.zeros(0, F32), instance_emissivity=np.zeros(0, F32), **sun_dir)
        return sunlit
    domain = backend.build_turbid_domains(scene, [{"request": domain_request, "config": config(sample_budget=32)}])[0]
    contract = radiation_contract(wavelengths=(650.0,), rays=2)
    contract["sun_direction"] = [float(c) for c in sun]
    result = backend.turbid("execute_turbid_radiation_field", scene, domain["domain_id"], contract)
    return np.array([result["groups"][0]["p_sun"]])


# workflow, tile side, num_repetitions, sun (zenith, azimuth), view zenith, prob_sun (for the element and
# leaf workflows: whether the sun shines), (paths, count needed) or None where the call runs
CASES = [
    ("field", 0.05, 5, (75, 0), None, 1.0, ("sun photons", 8)),
    ("flux", 0.05, 5, (75, 0), None, 1.0, ("sun photons", 8)),
    ("field", 0.05, 7, (70, 45), None, 1.0, ("sun photons", 8)),
    ("flux", 0.05, 1, (50, 0), None, 1.0, ("sun photons", 3)),
    ("image", 0.05, 5, (0, 0), 75, 1.0, ("camera rays", 8)),
    ("image", 0.05, 5, (75, 0), 0, 1.0, ("sun rays", 8)),
    ("brf", 0.05, 5, (30, 0), 75, 1.0, ("camera rays", 8)),
    ("photon_brf", 0.05, 5, (30, 0), 75, 1.0, ("BRF view rays", 8)),
    ("elements", 0.05, 5, (75, 0), None, 1.0, ("sun rays", 8)),
    ("elements", 0.05, 7, (70, 45), None, 1.0, ("sun rays", 8)),
    # the sunlit fraction comes from the sun rays even when the sun is dark
    ("multiband", 0.05, 5, (75, 0), None, 0.0, ("sun rays", 8)),
    ("process", 0.05, 5, (75, 0), None, 1.0, ("sun rays", 8)),
    ("leaf", 1.0, 3, (75, 0), None, 1.0, ("sun rays", 4)),
    ("radiation", 1.0, 3, (75, 0), None, 1.0, ("sun rays", 4)),
    ("field", 0.05, 8, (75, 0), None, 1.0, None),
    ("flux", 0.05, 5, (60, 0), None, 1.0, None),
    ("field", 0.05, 8, (70, 45), None, 1.0, None),
    ("field", 1.0, 1, (80, 0), None, 1.0, None),
    ("field", 0.05, 5, (75, 0), None, 0.0, None),  # the sky alone: its photons are held to no count
    ("image", 0.05, 5, (60, 0), 60, 1.0, None),
    ("brf", 0.05, 5, (60, 0), 60, 1.0, None),
    ("photon_brf", 0.05, 5, (60, 0), 60, 1.0, None),
    ("elements", 0.05, 8, (75, 0), None, 1.0, None),
    ("multiband", 0.05, 8, (75, 0), None, 1.0, None),
    ("elements", 0.05, 5, (75, 0), None, 0.0, None),  # no sun, no sun rays
    ("longwave", 0.05, 1, (75, 0), None, 1.0, None),
    ("leaf", 1.0, 4, (75, 0), None, 1.0, None),
    ("radiation", 1.0, 4, (75, 0), None, 1.0, None),
]
ELEMENTS = ("elements", "multiband", "longwave", "process")
LEAVES = ("leaf", "radiation")


@pytest.mark.parametrize("workflow, side, repetitions, sun, view, prob_sun, refusal", CASES,
                         ids=[f"{c[0]}-{c[1]}m-{c[2]}x-sun{c[3][0]}@{c[3][1]}-view{c[4]}-p{c[5]}" for c in CASES])
def test_too_few_repetitions_are_refused_with_the_count_needed(each_backend, workflow, side, repetitions, sun, view,
                                                              prob_sun, refusal):
    if workflow == "photon_brf" and not hasattr(each_backend, "photon_brf"):
        pytest.skip(f"{each_backend.label} tallies no BRF of forward photons")
    backward = workflow in ("image", "brf", "photon_brf")
    sun_direction = direction(*sun)

    def trace():
        if workflow in LEAVES:
            return run_leaves(each_backend, side, repetitions, workflow, sun_direction)
        scene = black_tile(each_backend.new_scene(), side, repetitions, sun_direction,
                           plate=backward or workflow in ELEMENTS, sky=prob_sun < 1.0)
        if workflow in ELEMENTS:
            return run_elements(each_backend, scene, workflow, sun_direction, prob_sun > 0)
        return run(each_backend, scene, workflow, side, direction(view) if backward else None, prob_sun)

    if refusal is not None:
        paths, needed = refusal
        if workflow == "brf":
            paths = each_backend.brf_rays
        with pytest.raises(ValueError, match=rf"^num_repetitions \({repetitions}\) must be at least {needed}: "
                                             rf"{paths} cross up to {needed} tile walls"):
            trace()
        return
    result = trace()
    if backward or workflow in LEAVES or workflow == "longwave" or prob_sun == 0.0:
        assert np.isfinite(result).all()
    elif workflow in ELEMENTS:
        # The plate at 0.1 over half the tile shades half the ground: the ground's triangles, whose points
        # lie uniformly over the tile between them, are sunlit half the time.
        fraction = float(np.mean(result))
        assert abs(fraction - 0.5) < 4 * math.sqrt(0.25 / (2 * ELEMENT_SAMPLES)), fraction
    else:
        # every sun photon reaches the black ground, short of the few that a tile wall just above it
        # sends past it
        exact = side * side * float(sun_direction[2])
        assert 0.99 * exact < result < (1 + 1e-5) * exact
