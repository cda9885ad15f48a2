"""LiDAR against closed forms on every backend: the returns of a Lambertian plane at a known range, in direct and
in waveform mode, and the waveform of a slab of leaves, which decays by Beer's law."""
import math
import tracemalloc

import numpy as np

from backend_scenes import NO_NORMALS, quad
from vulkan_scenes import cube
from workflows import identity

F32 = np.float32
RHO = (0.4, 0.6)  # the reflectance of the plane, or of the slab's leaves, in the two bands
KEYS = ["waveform", "points", "num_bins", "num_returns", "_execution"]
DOWN_FROM_10 = ((0.0, 0.0, 10.0), (0.0, 0.0, -1.0))
UP_FROM_10 = ((5.0, 0.0, 10.0), (0.0, 0.0, 1.0))


def plane(backend):
    """A large horizontal plane at z = 0 of Lambertian reflectance RHO."""
    scene = backend.new_scene()
    scene.set_num_bands(2)
    scene.upload_spectral_params(F32(RHO))
    scene.add_material(0, 0)
    scene.add_instance(scene.add_mesh(*quad(-100.0, -100.0, 100.0, 100.0), 0), 0.0, 0.0, 0.0)
    scene.build()
    return scene


def slab(backend):
    """A slab of spherical leaves (extinction 0.5) filling [-50, 50]^2 x [0, 4]; its boundary material
    (reflectance RHO) is the leaves' material."""
    scene = backend.new_scene()
    scene.set_num_bands(2)
    scene.upload_spectral_params(F32(RHO))
    scene.add_material(0, 0)
    corners, triangles = cube(1.0)
    corners = ((corners + F32(1)) / F32(2) * F32([100, 100, 4]) - F32([50, 50, 0])).astype(F32)
    scene.add_instance(scene.add_mesh(corners, NO_NORMALS, triangles, 0), 0.0, 0.0, 0.0)
    scene.set_optical_turbid_media([1.0], [0], [1], [0.1], [0])
    scene.build()
    return scene


def pulses(*rays):
    origins = F32([o for o, _ in rays]).reshape(-1)
    directions = F32([d for _, d in rays]).reshape(-1)
    return origins, directions, len(rays)


def gaussian_kernel(fwhm_ns, resolution):
    sigma = fwhm_ns * 0.29979247 * 0.5 / (2 * math.sqrt(2 * math.log(2)))
    h = 1 + int(3 * sigma / resolution)
    w = np.exp(-0.5 * (np.arange(-h, h + 1) * resolution) ** 2 / sigma**2)
    return w / w.sum()


def test_direct_mode_records_the_plane_at_its_range(each_backend):
    result = each_backend.lidar(plane(each_backend), *pulses(UP_FROM_10, DOWN_FROM_10), direct_mode=True)
    assert list(result) == KEYS
    assert result["_execution"] == identity(each_backend, "lidar_point_cloud")
    assert result["num_bins"] == 667 and result["num_returns"] == 1  # trunc(100 / 0.15) + 1 bins
    assert result["waveform"].shape == (2, 667, 1) and not result["waveform"].any()
    assert result["waveform"].dtype == np.float32  # as a run that fills it
    intensity = RHO[0] * 1.0 * 0.1 / (math.pi * 10.0**2)
    np.testing.assert_allclose(result["points"], [[0, 0, 0, intensity, 1, 1, 10.0, 1]], rtol=1e-6, atol=1e-7)


def test_a_direct_mode_run_holds_no_memory_for_its_waveform(each_backend):
    """Direct mode fills no waveform: its entry keeps the full shape as zeros that take no memory, where a
    zeroed array took pulses x bins x 4 bytes (53 MB here) in every run."""
    scene = plane(each_backend)
    n = 20_000
    origins = np.tile(F32(DOWN_FROM_10[0]), n)
    directions = np.tile(F32(DOWN_FROM_10[1]), n)
    tracemalloc.start()
    try:
        result = each_backend.lidar(scene, origins, directions, n, direct_mode=True)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    waveform = result["waveform"]
    assert waveform.shape == (n, 667, 1) and result["num_returns"] == n
    assert not waveform.any() and waveform[n - 1, 666, 0] == 0.0
    assert peak < waveform.size * 4 / 20, peak


def test_the_waveform_is_the_echo_convolved_with_the_pulse(each_backend):
    result = each_backend.lidar(plane(each_backend), *pulses(DOWN_FROM_10, UP_FROM_10), num_wavelengths=2)
    assert result["_execution"] == identity(each_backend, "lidar_waveform")
    waveform = result["waveform"]
    assert waveform.shape == (2, 667, 2) and waveform.dtype == np.float32
    assert not waveform[1].any()  # the pulse that misses leaves an empty block
    k = int(10.0 / 0.15)  # 66
    direct = np.array(RHO) * 0.1 / (math.pi * 100.0)
    kernel = gaussian_kernel(4.0, 0.15)
    h = len(kernel) // 2
    expected = np.zeros((667, 2))
    expected[k - h:k + h + 1] = np.outer(kernel, direct)
    np.testing.assert_allclose(waveform[0], expected, rtol=1e-5, atol=1e-12)
    np.testing.assert_allclose(waveform[0].sum(axis=0), direct, rtol=1e-5)  # the kernel conserves energy
    r = (k + 0.5) * 0.15
    peak = waveform[0, k].sum()
    np.testing.assert_allclose(result["points"], [[0, 0, 10 - r, peak, 1, 1, r, 0]], rtol=1e-5, atol=1e-6)


def test_nadir_pulses_onto_a_plane_50_m_below(each_backend):
    xy = np.linspace(-20, 20, 5)
    origins = np.column_stack([xy, -xy / 2, np.full(5, 50.0)]).astype(F32).ravel()
    directions = np.tile(F32([0, 0, -1]), 5)
    scene = plane(each_backend)
    wave = each_backend.lidar(scene, origins, directions, 5, num_wavelengths=2)
    direct = each_backend.lidar(scene, origins, directions, 5, num_wavelengths=2, direct_mode=True)
    # waveform: one return per pulse, at the centre of the bin that holds 50 m
    points = wave["points"]
    assert wave["num_returns"] == 5 and points.shape == (5, 8)
    np.testing.assert_array_equal(points[:, 7], np.arange(5))
    np.testing.assert_array_equal(points[:, 4:6], 1.0)
    np.testing.assert_allclose(points[:, 6], (int(50.0 / 0.15) + 0.5) * 0.15, rtol=1e-6)
    # direct mode: the plane itself, return 1 of 1, no waveform
    dp = direct["points"][np.argsort(direct["points"][:, 7])]
    assert direct["num_returns"] == 5
    np.testing.assert_array_equal(dp[:, 7], np.arange(5))
    np.testing.assert_array_equal(dp[:, 4:6], 1.0)
    np.testing.assert_allclose(dp[:, 6], 50.0, rtol=1e-6)
    np.testing.assert_allclose(dp[:, 2], 0.0, atol=1e-5)
    assert direct["waveform"].shape == (5, 667, 2) and not direct["waveform"].any()
    intensity = RHO[0] * 1.0 * 0.1 / (math.pi * 50.0**2)
    np.testing.assert_allclose(dp[:, 3], intensity, rtol=1e-6)
    # The waveform holds the direct energy in each band: the convolution conserves it, and the footprint's rays
    # (half angle 0.5 mrad) see cos^3 >= 1 - 4e-7 of it; 81 float additions per bin round by at most
    # 81 * 2^-24 = 5e-6.
    energy = wave["waveform"].sum(axis=1, dtype=np.float64)
    np.testing.assert_allclose(energy, intensity * np.array([[1.0, RHO[1] / RHO[0]]] * 5), rtol=6e-6)


def test_slab_returns_decay_with_the_one_way_transmittance(each_backend):
    """A one-tap pulse 10 m over a 4 m slab: the bins whose centres lie inside it, 40 to 66, hold the leaves'
    backscatter (spherical leaves: 1/3 of rho / pi) over the range squared, times the transmittance of the depth
    of leaves above the bin's centre; direct mode sees the slab's top as the first surface."""
    scene = slab(each_backend)
    waveform = each_backend.lidar(scene, *pulses(DOWN_FROM_10), pulse_fwhm_ns=1e-38)["waveform"][0, :, 0]
    assert np.flatnonzero(waveform).tolist() == list(range(40, 67))
    k = np.arange(40, 67)
    ranges = (k + 0.5) * 0.15
    backscatter = (1 / 3) * 1.0 * RHO[0] / math.pi
    expected = backscatter * np.exp(-0.5 * 0.15 * (k - 40 + 0.5)) * 0.1 * 0.15 / ranges**2
    np.testing.assert_allclose(waveform[40:67], expected, rtol=1e-4)
    points = each_backend.lidar(scene, *pulses(DOWN_FROM_10), direct_mode=True)["points"]
    np.testing.assert_allclose(points[0, [2, 6]], [4.0, 6.0], rtol=1e-6)


def test_direct_mode_points_come_in_pulse_order(each_backend):
    """docs/lidar.md: one point a pulse, in the order of the pulses, however many threads trace them."""
    n = 3000
    xy = np.linspace(-20, 20, n)
    origins = np.column_stack([xy, xy[::-1] / 2, np.full(n, 50.0)]).astype(F32).ravel()
    points = each_backend.lidar(plane(each_backend), origins, np.tile(F32([0, 0, -1]), n), n,
                                direct_mode=True)["points"]
    np.testing.assert_array_equal(points[:, 7], np.arange(n))
