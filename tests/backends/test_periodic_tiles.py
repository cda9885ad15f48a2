"""Periodic tiles on every backend: no camera, photon or shadow path passes an opaque surface that lies at a
tile wall, and a scene declared periodic is periodic for the element and Turbid leaf workflows as well."""
import math
import pathlib
import re
import sys
import warnings

import numpy as np
import pytest
from scipy.special import expn

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from tile_scenes import BASE, F32, QUAD, UP, black_slab, leaf_samples, quad, sun_vector  # noqa: E402
from warning_checks import warning_ids  # noqa: E402


def ground_tile(manager, size, reflectance, repetitions):
    """One Lambertian ground quad covering the periodic tile [0, size]^2 at z = 0 (instance 0)."""
    manager.set_num_bands(1)
    manager.upload_spectral_params(np.array([reflectance, 1.0], F32))
    soil = manager.add_material(0, 0)
    manager.add_instance(manager.add_mesh(quad(0.0, 0.0, size, size, 0.0), UP, QUAD, soil), 0.0, 0.0, 0.0)
    manager.set_repetitive(repetitions, size, size)
    return manager


def test_closed_periodic_ground_shows_no_direct_sky(each_backend):
    """Every ray of a camera tilted 30 degrees below the horizon meets the closed periodic ground, most of
    them after several tile walls: none may see the sky directly (scattering order 0)."""
    manager = ground_tile(each_backend.new_scene(), 1.0, 0.3, 300)
    manager.set_sky(1)
    manager.set_emitter(0, np.array([0.0, 0.0, 1.0], F32), 1)
    tilt = math.radians(30.0)
    forward_dir = np.array([math.cos(tilt), 0.0, -math.sin(tilt)])
    right = np.array([0.0, -1.0, 0.0])
    camera = np.eye(4)
    camera[:3, 0], camera[:3, 1], camera[:3, 2] = right, np.cross(right, forward_dir), -forward_dir
    camera[:3, 3] = (0.1, 0.3, 3.0)
    manager.set_sensor(1, 160, 100, 0.0, 0.0, camera.astype(F32).ravel(), fov=45.0)
    manager.build()
    spp = max(1, int(16 * each_backend.sample_share))
    result = each_backend.backward(manager, spp, 2, outputs=("radiance", "scattering_order"), max_output_order=1)
    direct_sky = np.asarray(result["scattering_order"])[0, :, :, 0]
    assert int((direct_sky > 0).sum()) == 0


# (tile side m, sun zenith deg, sun azimuth deg): the small tiles make many photons cross a wall just above
# the ground; the azimuth 30 case meets both walls and their corners
BLACK_GROUND_CASES = [(0.05, 0.0, 0.0), (0.05, 60.0, 0.0), (0.05, 70.0, 30.0), (1.0, 60.0, 30.0), (10.0, 70.0, 0.0)]


@pytest.mark.parametrize("size, zenith, azimuth", BLACK_GROUND_CASES)
def test_black_periodic_ground_absorbs_all_sunlight(each_backend, size, zenith, azimuth):
    """A black ground filling the tile absorbs E cos(zenith) s^2: every photon reaches it, however many
    tile walls it crosses on the way (photons start 0.1 m above the measurement plane)."""
    photons = 200_000
    reach = 0.1 * math.tan(math.radians(zenith)) / size + 2.0  # walls a photon may cross before the ground
    manager = ground_tile(each_backend.new_scene(), size, 0.0, max(5, int(reach) * 4))
    manager.set_emitter(0, sun_vector(zenith, azimuth), 1)
    manager.build()
    manager.set_measurement_plane(0.0)
    result = each_backend.forward_field(manager, 1, 1, F32([-0.5, 0.5]), photons, 1, max_depth=4)
    exact = size * size * math.cos(math.radians(zenith))
    absorbed = float(np.asarray(result["grid"], np.float64).sum())
    # with every photon of equal power the absorbed fraction is binomial; allow 4 of its standard errors
    # (at the observed loss, and at least one photon's worth) and the float32 tallies' rounding
    lost = 1.0 - absorbed / exact
    tolerance = 4.0 * math.sqrt(max(abs(lost), 1.0 / photons) / photons) + 1e-5
    assert abs(lost) <= tolerance, f"absorbed/exact {absorbed / exact:.6f}"


def test_a_black_ground_takes_every_sky_photon_that_meets_it_at_a_tile_wall(each_backend):
    """Sky photons on a 1 x 0.5 m tile over a black ground: each one ends in the ground, so it absorbs pi L X Y
    to rounding. Photon 2319 comes down onto the ground's edge where it meets the tile wall (within 2e-8 m
    of it on either side): a triangle test that rounds that edge off on both sides lets it through."""
    manager = each_backend.new_scene()
    manager.set_num_bands(1)
    manager.upload_spectral_params(np.array([0.0, 0.25], F32))
    manager.add_instance(manager.add_mesh(quad(0.0, 0.0, 1.0, 0.5, 0.0), UP, QUAD, manager.add_material(0, 0)),
                         0.0, 0.0, 0.0)
    manager.set_sky(1)
    manager.set_repetitive(60, 1.0, 0.5)
    manager.build()
    manager.set_measurement_plane(0.0)
    result = each_backend.forward_field(manager, 1, 1, F32([-1.0, 1.0]), 3200, 1, prob_sun=0.0)
    absorbed = float(np.asarray(result["grid"], np.float64).sum())
    assert absorbed == pytest.approx(math.pi * 0.25 * 1.0 * 0.5, rel=1e-5)


def binomial_tolerance(share, photons):
    """4 standard errors of a share of photons of equal power (at least one photon's worth), and the float32
    tallies' rounding."""
    return 4.0 * math.sqrt(max(share * (1.0 - share), 1.0 / photons) / photons) + 1e-5


@pytest.mark.parametrize("camera", [None, 2.0, 0.5], ids=["no camera", "camera twice the tile", "camera half the tile"])
def test_the_tile_is_the_extent_of_a_forward_run_whatever_the_camera(each_backend, camera):
    """A black plate at z 0.5 covering the unit tile over a grey ground: every photon crosses the tile, however
    much a camera spans, and ends on the plate, which absorbs the sun's E cos(30 deg) over the tile, evenly over
    2 x 2 columns; `incident`, where a backend returns it, is that light."""
    manager = each_backend.new_scene()
    manager.set_num_bands(1)
    manager.upload_spectral_params(np.array([0.3, 0.0, 1.0], F32))
    ground = manager.add_material(0, 0)
    plate = manager.add_material(0, 1)
    manager.add_instance(manager.add_mesh(quad(0.0, 0.0, 1.0, 1.0, 0.0), UP, QUAD, ground), 0.0, 0.0, 0.0)
    manager.add_instance(manager.add_mesh(quad(0.0, 0.0, 1.0, 1.0, 0.5), UP, QUAD, plate), 0.0, 0.0, 0.0)
    sun = sun_vector(30.0)
    manager.set_emitter(0, sun, 2)
    manager.set_repetitive(30, 1.0, 1.0)
    if camera is not None:
        view = np.eye(4, dtype=F32)
        view[:3, 3] = (camera / 2, camera / 2, 20.0)
        manager.set_sensor(0, 16, 16, camera, camera, view.ravel())
    manager.build()
    manager.set_measurement_plane(0.6)
    photons = int(100_000 * each_backend.sample_share)
    result = each_backend.forward_field(manager, 2, 2, F32([0.0, 1.0]), photons, 1, max_depth=4)
    exact = float(sun[2])  # per m2 of the tile
    cells = np.asarray(result["grid"], np.float64)[0, :, :, 0] / exact
    assert abs(cells.sum() - 1.0) <= binomial_tolerance(1.0, photons), f"absorbed / entering {cells.sum():.6f}"
    np.testing.assert_allclose(cells, 0.25, atol=binomial_tolerance(0.25, photons))
    if "incident" in result:
        np.testing.assert_allclose(result["incident"][0], exact, rtol=1e-5)


# the ground's lower corner, the terrain instance the run names, and the warning (None: the ground is right)
UNCOVERED_TILES = [
    pytest.param(-0.5, 0, r"the ground \(instance 0, the terrain instance\) spans x -0.5 to 0.5, y -0.5 to 0.5 and "
                 r"leaves 75 % of the tile \[0, 1\] x \[0, 1\] \(set_repetitive\) uncovered", id="terrain on the origin"),
    pytest.param(-0.5, -1, r"the ground \(instance 0, the lowest\) spans x -0.5 to 0.5, .* leaves 75 % of the tile",
                 id="lowest on the origin"),
    pytest.param(0.0, 0, None, id="terrain on the tile"),
    pytest.param(0.0, -1, None, id="lowest on the tile"),
]


@pytest.mark.parametrize("corner, terrain, message", UNCOVERED_TILES)
def test_a_ground_that_leaves_part_of_the_tile_uncovered_is_named(each_backend, corner, terrain, message):
    """A tiled run traces the one tile [0, 1]^2: a black tile-sized ground centred on the origin covers a quarter
    of it and absorbs a quarter of the light from the zenith, and the run says so; on the tile it absorbs all of
    it, in silence."""
    manager = each_backend.new_scene()
    manager.set_num_bands(1)
    manager.upload_spectral_params(np.array([0.0, 1.0], F32))
    black = manager.add_material(0, 0)
    manager.add_instance(manager.add_mesh(quad(corner, corner, corner + 1.0, corner + 1.0, 0.0), UP, QUAD, black),
                         0.0, 0.0, 0.0)
    sun = sun_vector(0.0)  # no photon crosses a wall, so the share the ground covers is the share it absorbs
    manager.set_emitter(0, sun, 1)
    manager.set_repetitive(30, 1.0, 1.0)
    manager.build()
    manager.set_measurement_plane(0.0)
    photons = int(40_000 * each_backend.sample_share)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        result = each_backend.forward_field(manager, 1, 1, F32([-0.5, 0.5]), photons, 1, max_depth=4,
                                            terrain_instance_id=terrain)
    texts = [str(w.message) for w in seen]
    if message is None:
        assert texts == []
    else:
        assert [warning_ids(seen)[k] for k, text in enumerate(texts) if re.search(message, text)][:1] == \
            ["tile-uncovered"], texts
    covered = 0.25 if message else 1.0
    absorbed = float(np.asarray(result["terrain" if terrain >= 0 else "grid"], np.float64).sum()) / float(sun[2])
    assert abs(absorbed - covered) <= binomial_tolerance(covered, photons), f"absorbed {absorbed:.6f}"


# the ground's lower corner and side, and the id and message of the warning every tiled run gives (None: the
# ground is right)
TILE_LAYOUTS = [
    pytest.param(-0.5, 1.0, "tile-uncovered", r"the ground \(instance 0, the lowest\) spans .* leaves 75 % of the tile \[0, 1\] x \[0, 1\] "
                 r"\(set_repetitive\) uncovered", id="ground on the origin"),
    pytest.param(-4.5, 10.0, "instance-wider-than-tile", r"instance 0 is 10 wide along x, wider than the 1 x 1 tile \(set_repetitive\), so its "
                 "copies in the neighbouring tiles overlap it", id="ground past the walls"),
    pytest.param(0.1, 0.8, "tile-uncovered", r"the ground \(instance 0, the lowest\) spans x 0.1 to 0.9, y 0.1 to 0.9 "
                 r"and leaves 36 % of the tile", id="ground smaller than the tile"),
    pytest.param(0.0, 1.0, None, None, id="ground on the tile"),
]


@pytest.mark.parametrize("corner, side, warning_id, message", TILE_LAYOUTS)
def test_images_brf_and_element_runs_warn_of_the_tile_layout_as_forward_runs_do(each_backend, corner, side,
                                                                                warning_id, message):
    """Images, BRF and element runs trace the same tiles as the forward photons: a ground that leaves holes in
    the tile, or reaches past its walls, moves their results as it moves the forward run's, and each run says
    so with the forward run's message, naming itself; a ground on the tile runs in silence."""
    manager = each_backend.new_scene()
    manager.set_num_bands(1)
    manager.upload_spectral_params(np.array([0.3, 1.0], F32))
    soil = manager.add_material(0, 0)
    manager.add_instance(manager.add_mesh(quad(corner, corner, corner + side, corner + side, 0.0), UP, QUAD, soil),
                         0.0, 0.0, 0.0)
    manager.set_emitter(0, sun_vector(30.0), 1)
    manager.set_repetitive(30, 1.0, 1.0)
    camera = np.eye(4, dtype=F32)
    camera[:3, 3] = (0.5, 0.5, 3.0)
    manager.set_sensor(0, 2, 2, 1.0, 1.0, camera.ravel())
    manager.build()
    runs = {"image": lambda: each_backend.backward(manager, 1, 2),
            "BRF": lambda: each_backend.brf(manager, F32([0.0, 0.0, 1.0]), 256),
            "element": lambda: each_backend.element_irradiance(manager, 0, 4, sun_irradiance=1.0,
                                                               sun_dir=tuple(sun_vector(30.0)))}
    for name, run in runs.items():
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            run()
        texts = [str(w.message) for w in seen]
        if message is None:
            assert texts == [], name
        else:
            assert len(texts) == 1 and re.search(message, texts[0]), (name, texts)
            assert warning_ids(seen) == [warning_id], name


def test_wall_fence_shades_the_tile_from_a_low_sun(each_backend):
    """A black fence 10 m tall standing on the tile wall x = 1 shades the black ground from a sun 80 degrees
    from the zenith on the far side: every sun ray of the ground leaves through the wall x = 0 and meets
    the fence right where it re-enters."""
    manager = each_backend.new_scene()
    manager.set_num_bands(1)
    manager.upload_spectral_params(np.array([0.0, 1.0], F32))
    black = manager.add_material(0, 0)
    manager.add_instance(manager.add_mesh(quad(0.0, 0.0, 1.0, 1.0, 0.0), UP, QUAD, black), 0.0, 0.0, 0.0)
    fence = np.array([[1.0, 0.0, 0.0], [1.0, 1.0, 0.0], [1.0, 1.0, 10.0], [1.0, 0.0, 10.0]], F32)
    east = np.tile(np.array([1.0, 0.0, 0.0], F32), (4, 1))
    manager.add_instance(manager.add_mesh(fence, east, QUAD, black), 0.0, 0.0, 0.0)
    # as many walls as a sun ray needs to climb the fence's 10 m (ceil(10 tan 80) = 57), though it meets
    # the fence at the first
    manager.set_repetitive(57, 1.0, 1.0)
    manager.build()
    sun = sun_vector(80.0, 180.0)
    top, _ = each_backend.element_irradiance(manager, 0, 64, sun_irradiance=1000.0, sun_dir=tuple(float(c) for c in sun),
                                             two_sided=False)
    np.testing.assert_array_equal(np.asarray(top)[:2], 0.0)


def ground_and_ceiling(manager):
    """A ground (instance 0) and a ceiling 1 m above it (instance 1) that both fill the periodic unit tile."""
    manager.set_num_bands(1)
    manager.upload_spectral_params(np.array([0.0], F32))
    grey = manager.add_material(0, 0)
    manager.add_instance(manager.add_mesh(quad(0.0, 0.0, 1.0, 1.0, 0.0), UP, QUAD, grey), 0.0, 0.0, 0.0)
    manager.add_instance(manager.add_mesh(quad(0.0, 0.0, 1.0, 1.0, 1.0), UP, QUAD, grey), 0.0, 0.0, 0.0)
    manager.set_repetitive(1000, 1.0, 1.0)
    manager.build()
    return manager


def test_periodic_ceiling_closes_the_sky_for_longwave(each_backend):
    """A ground and a ceiling that both fill the tile enclose the space between them once the tile repeats:
    the ground's top face and the ceiling's bottom face receive exactly the other's grey-body emission,
    none of the open sky that the bare tile would leave at its sides."""
    manager = ground_and_ceiling(each_backend.new_scene())
    temperatures = np.array([290.0, 290.0, 310.0, 310.0], F32)
    manager.set_primitive_temperatures(temperatures)
    manager.set_primitive_emissivities(np.full(4, 0.9, F32))
    top, bottom = each_backend.element_irradiance(manager, 1, 64, sky_lw_radiance=1e4)
    sigma = 5.6703744e-8
    np.testing.assert_allclose(np.asarray(top)[:2], 0.9 * sigma * 310.0 ** 4, rtol=1e-4)
    np.testing.assert_allclose(np.asarray(bottom)[2:], 0.9 * sigma * 290.0 ** 4, rtol=1e-4)


def test_periodic_ceiling_hides_the_sky_from_the_multiband_walk(each_backend):
    """Between a black ground and a black ceiling that fill the tile no walk of the multiband element tracer
    reaches the sky: the ground's top face and the ceiling's bottom face receive nothing, in every band."""
    manager = ground_and_ceiling(each_backend.new_scene())
    black = np.zeros(2 * 4, F32)
    sky = np.array([100.0, 50.0], F32)
    top, bottom, _ = each_backend.element_irradiance_multiband(manager, 2, 32, np.zeros(2, F32), sky, sw_albedos=black)
    np.testing.assert_array_equal(np.asarray(top)[:, :2], 0.0)
    np.testing.assert_array_equal(np.asarray(bottom)[:, 2:], 0.0)
    assert np.all(np.asarray(top)[:, 2:] > 0.0)  # the ceiling itself sees the sky


def test_turbid_leaf_paths_see_the_periodic_slab_as_infinite(each_backend):
    """A leaf sample in a slab of black spherical leaves that fills the tile (between z = 0.1 and 0.6, LAI 2)
    under a uniform sky of radiance L: its upper face receives pi L 2 E3(tau), the diffuse transmittance of
    an infinite slab of optical depth tau = LAI d / (2 H) above it, only when its rays re-enter the slab
    at the tile walls."""
    height, lai, depth, sky, rays = 0.5, 2.0, 0.3, 10.0, 256
    manager = black_slab(each_backend.new_scene(), lai, height, 0.0)
    points = [[0.05 + 0.9 * k / 7.0, 0.5, BASE + height - depth] for k in range(8)]
    args = dict(leaf_samples(points), n_bands=1, sun_irradiance=np.array([0.0], F32),
                sky_diffuse_radiance=np.array([sky], F32), medium_reflectance=np.zeros(1, F32),
                medium_back_reflectance=np.zeros(1, F32), medium_transmittance=np.zeros(1, F32),
                instance_lw_radiance=np.zeros(0, F32), instance_emissivity=np.zeros(0, F32), rays_per_sample=rays,
                max_depth=8, sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=1.0)
    top = np.asarray(each_backend.leaf_rrt(manager, **args)[0], np.float64).ravel()
    p = 2.0 * expn(3, 0.5 * lai / height * depth)
    # each ray brings pi L or nothing: binomial over all rays of the samples
    standard_error = math.pi * sky * math.sqrt(p * (1.0 - p) / (len(points) * rays))
    assert abs(top.mean() - math.pi * sky * p) < 4.0 * standard_error
