"""Vulkan LiDAR: pulses without returns, the request checks, degenerate footprints and the dispatch split (the
closed forms and the agreement with the CPU tracer are tested in tests/backends)."""
import math

import numpy as np
import pytest

import vorn_gpu
from vulkan_scenes import NO_NORMALS, UNIT_QUAD_INDICES, UNIT_QUAD_VERTICES

F32 = np.float32
RHO = (0.4, 0.6)  # the plane's reflectance in its two bands


def plane_scene(manager, size=100.0):
    """A horizontal square plane at z = 0 of Lambertian reflectance RHO."""
    manager.set_num_bands(2)
    manager.upload_spectral_params(np.array(RHO, F32))
    manager.add_material(0, 0)
    vertices = UNIT_QUAD_VERTICES * F32(2 * size) - F32([size, size, 0])
    manager.add_instance(manager.add_mesh(vertices, NO_NORMALS, UNIT_QUAD_INDICES, 0), 0.0, 0.0, 0.0)
    manager.build()
    return manager


@pytest.fixture
def plane(context, trace_shader):
    return plane_scene(vorn_gpu.VulkanSceneManager(context, trace_shader))


def nadir_pulses(count=5, height=50.0):
    xy = np.linspace(-20, 20, count)
    origins = np.column_stack([xy, -xy / 2, np.full(count, height)]).astype(F32)
    directions = np.tile(F32([0, 0, -1]), (count, 1))
    return origins.ravel(), directions.ravel(), count


def test_no_returns_and_no_return_slots(plane):
    up = np.tile(F32([0, 0, 1]), 3)
    origins = np.tile(F32([0, 0, 10]), 3)
    result = plane.simulate_lidar(origins, up, 3)
    assert result["num_returns"] == 0 and result["points"].shape == (0, 8) and result["points"].dtype == F32
    assert not result["waveform"].any()
    down, _, n = nadir_pulses(3)
    result = plane.simulate_lidar(down, np.tile(F32([0, 0, -1]), n), n, max_returns_per_pulse=0)
    assert result["num_returns"] == 0 and result["points"].shape == (0, 8)
    assert result["waveform"].any()


ORIGINS, DIRECTIONS, N = nadir_pulses(2)


@pytest.mark.parametrize("args, kw, error, message", [
    ((ORIGINS.reshape(-1, 3), DIRECTIONS.reshape(-1, 3), N), {}, ValueError,
     r"^array has incorrect number of dimensions: 2; expected 1: pulse_origins must be flat .* not shape \(2, 3\)$"),
    ((ORIGINS, DIRECTIONS[:3], N), {}, ValueError, r"must be flat arrays with num_pulses \* 3 values"),
    ((ORIGINS, DIRECTIONS, 2**31 - 1), {}, ValueError, r"must be flat arrays with num_pulses \* 3 values"),
    ((ORIGINS, DIRECTIONS, N), dict(num_wavelengths=0), ValueError, "^LiDAR num_wavelengths must be positive$"),
    ((ORIGINS, DIRECTIONS, N), dict(range_resolution=0.0), ValueError,
     "^LiDAR range_resolution must be positive$"),
    ((ORIGINS, DIRECTIONS, N), dict(range_resolution=-0.15, num_wavelengths=0), ValueError,
     "^LiDAR num_wavelengths must be positive$"),
    ((ORIGINS, DIRECTIONS, N), dict(range_resolution=math.nan), ValueError,
     "^LiDAR range_resolution must be positive$"),
    ((ORIGINS, DIRECTIONS, N), dict(min_range=5.0, max_range=5.0), ValueError,
     "^LiDAR max_range must exceed min_range$"),
    ((ORIGINS, DIRECTIONS, N), dict(min_range=6.0, max_range=5.0, pulse_fwhm_ns=0.0), ValueError,
     "^LiDAR max_range must exceed min_range$"),
    ((ORIGINS, DIRECTIONS, N), dict(pulse_fwhm_ns=0.0), ValueError, "^LiDAR pulse_fwhm_ns must be positive$"),
    ((ORIGINS, DIRECTIONS, N), dict(pulse_fwhm_ns=-4.0), ValueError, "^LiDAR pulse_fwhm_ns must be positive$"),
    ((ORIGINS, DIRECTIONS, N), dict(range_resolution=1e-9), ValueError,
     "^LiDAR range window holds more bins than a 32-bit index allows$"),
    ((ORIGINS, DIRECTIONS, N), dict(range_resolution=5e-8), ValueError,
     "^Vulkan LiDAR request exceeds the device's storage-buffer range$"),
    ((ORIGINS, DIRECTIONS, N), dict(beam_samples_per_dim=5000), ValueError,
     "^Vulkan LiDAR beam footprint exceeds the device's storage-buffer range$"),
])
def test_request_checks(plane, args, kw, error, message):
    with pytest.raises(error, match=message):
        plane.simulate_lidar(*args, **kw)


def test_needs_a_built_scene(context, trace_shader):
    scene = vorn_gpu.VulkanSceneManager(context, trace_shader)
    scene.add_mesh(UNIT_QUAD_VERTICES, NO_NORMALS, UNIT_QUAD_INDICES, 0)
    with pytest.raises(RuntimeError, match="^LiDAR: build the scene before LiDAR simulation$"):
        scene.simulate_lidar(ORIGINS, DIRECTIONS, N)


@pytest.mark.filterwarnings("ignore:beam_half_angle_rad")  # a wide beam on purpose
def test_a_footprint_of_one_sample_is_the_central_ray(plane):
    origins, directions, n = nadir_pulses(1)
    central = plane.simulate_lidar(origins, directions, n, beam_samples_per_dim=1, beam_half_angle_rad=0.3)
    direct = plane.simulate_lidar(origins, directions, n, direct_mode=True)
    np.testing.assert_allclose(central["waveform"].sum(), direct["points"][0, 3], rtol=1e-6)


@pytest.mark.filterwarnings("ignore:beam_half_angle_rad")  # a wide beam on purpose
def test_samples_beyond_65535_workgroups_are_traced(context, trace_shader):
    """One pulse of 4.2 million footprint samples needs a second row of workgroups. The plane is cut so
    that only the beam rays of the footprint's last rows (the samples past 65,535 x 64) reach it."""
    per_dim = 2312
    grid = (2 * np.arange(per_dim + 1, dtype=F32) / F32(per_dim) - F32(1)).astype(F32)
    v, u = np.meshgrid(grid, grid, indexing="ij")
    inside = (u * u + v * v) <= F32(1.0001)
    assert inside.sum() > 65535 * 64
    v_inside = v[inside]  # footprint order: v outer, u inner
    v_cut = v_inside[65535 * 64]
    last = v_inside > v_cut  # whole rows, all inside the second row of workgroups

    # Nadir pulse: sample (u, v) leaves along (u, -v) tan(alpha) around -z; tan(alpha) = 0.5 from 50 m.
    scene = vorn_gpu.VulkanSceneManager(context, trace_shader)
    y_edge = -25.0 * (float(v_cut) + float(v_inside[last].min())) / 2
    band = np.array([[-30, y_edge, 0], [30, y_edge, 0], [30, -40, 0], [-30, -40, 0]], F32)
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([0.5], F32))
    scene.add_material(0, 0)
    scene.add_instance(scene.add_mesh(band, NO_NORMALS, np.array([[0, 2, 1], [0, 3, 2]], np.int32), 0), 0, 0, 0)
    scene.build()
    result = scene.simulate_lidar(np.array([0, 0, 50], F32), np.array([0, 0, -1], F32), 1,
                                  beam_samples_per_dim=per_dim, beam_half_angle_rad=math.atan(0.5), max_range=80.0)

    r2 = (u[inside] ** 2 + v[inside] ** 2).astype(np.float64)
    weights = np.exp(np.log(0.368) * r2)
    weights /= weights.sum()
    cosine = 1.0 / np.sqrt(1.0 + 0.25 * r2)
    ranges = 50.0 / cosine
    expected = np.sum((weights * 0.5 * 0.1 * cosine / (math.pi * ranges**2))[last])
    # a few thousand float additions per bin: relative rounding below 1e-3
    assert result["waveform"].sum(dtype=np.float64) == pytest.approx(expected, rel=1e-3)


def test_a_pulse_too_narrow_for_its_squared_width_is_taken_as_received(plane):
    # the width is positive, but its square is no float: the kernel is the identity, not 0/0
    origins, directions, n = nadir_pulses(1)
    waveform = plane.simulate_lidar(origins, directions, n, pulse_fwhm_ns=1e-38)["waveform"]
    assert np.isfinite(waveform).all()
    assert np.flatnonzero(waveform[0, :, 0]).tolist() == [int(50.0 / 0.15)]
