import math

import numpy as np
import pytest

import vorn_gpu

NO_NORMALS = np.zeros((0, 3), np.float32)
F32 = np.float32
RHO = (0.4, 0.6)  # the plane's reflectance in the two bands
KEYS = ["waveform", "points", "num_bins", "num_returns", "_execution"]


def plane_scene():
    """A large horizontal plane at z = 0 of Lambertian reflectance RHO."""
    scene = vorn_gpu.EmbreeSceneManager()
    scene.set_num_bands(2)
    scene.upload_spectral_params(np.array(RHO, F32))
    scene.add_material(0, 0)
    h = 100.0
    v = np.array([[-h, -h, 0], [h, -h, 0], [h, h, 0], [-h, h, 0]], F32)
    scene.add_instance(scene.add_mesh(v, NO_NORMALS, np.array([[0, 1, 2], [0, 2, 3]], np.int32), 0))
    scene.build()
    return scene


def medium_scene():
    """A slab of spherical leaves (extinction 0.5) filling [-50, 50]^2 x [0, 4]; its boundary material
    (reflectance RHO) is the leaves' material."""
    scene = vorn_gpu.EmbreeSceneManager()
    scene.set_num_bands(2)
    scene.upload_spectral_params(np.array(RHO, F32))
    scene.add_material(0, 0)
    lo, hi = (-50.0, -50.0, 0.0), (50.0, 50.0, 4.0)
    v = np.array([[(lo, hi)[i & 1][0], (lo, hi)[(i >> 1) & 1][1], (lo, hi)[(i >> 2) & 1][2]] for i in range(8)], F32)
    faces = [[0, 2, 3, 1], [4, 5, 7, 6], [0, 1, 5, 4], [2, 6, 7, 3], [0, 4, 6, 2], [1, 3, 7, 5]]
    t = np.array([tri for a, b, c, d in faces for tri in ([a, b, c], [a, c, d])], np.int32)
    scene.add_instance(scene.add_mesh(v, NO_NORMALS, t, 0))
    scene.set_optical_turbid_media([1.0], [0], [1], [0.1], [0])
    scene.build()
    return scene


def pulses(*rays):
    origins = np.array([o for o, _ in rays], F32).reshape(-1)
    directions = np.array([d for _, d in rays], F32).reshape(-1)
    return origins, directions, len(rays)


DOWN_FROM_10 = ((0.0, 0.0, 10.0), (0.0, 0.0, -1.0))
UP_FROM_10 = ((5.0, 0.0, 10.0), (0.0, 0.0, 1.0))


def gaussian_kernel(fwhm_ns, resolution):
    sigma = fwhm_ns * 0.29979247 * 0.5 / (2 * math.sqrt(2 * math.log(2)))
    h = 1 + int(3 * sigma / resolution)
    w = np.exp(-0.5 * (np.arange(-h, h + 1) * resolution) ** 2 / sigma**2)
    return w / w.sum()


def test_direct_mode_point_record():
    o, d, n = pulses(UP_FROM_10, DOWN_FROM_10)
    result = vorn_gpu.simulate_lidar_cpu(plane_scene(), o, d, n, direct_mode=True)
    assert list(result) == KEYS
    assert result["_execution"] == {"backend": "embree", "workflow": "lidar_point_cloud",
                                    "executor": "embree.cpu.lidar_point_cloud", "native": True}
    assert result["num_bins"] == 667 and result["num_returns"] == 1
    assert result["waveform"].shape == (2, 667, 1) and not result["waveform"].any()
    intensity = RHO[0] * 1.0 * 0.1 / (math.pi * 10.0**2)
    np.testing.assert_allclose(result["points"], [[0, 0, 0, intensity, 1, 1, 10.0, 1]], rtol=1e-6, atol=1e-7)


def test_waveform_return_convolution_and_energy():
    o, d, n = pulses(DOWN_FROM_10, UP_FROM_10)
    result = vorn_gpu.simulate_lidar_cpu(plane_scene(), o, d, n, num_wavelengths=2)
    assert result["_execution"]["executor"] == "embree.cpu.lidar_waveform"
    assert result["_execution"]["workflow"] == "lidar_waveform"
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


@pytest.mark.parametrize("range_resolution", [0.05, 0.15, 0.5])
def test_intensity_is_one_bin_and_the_documented_sum_is_the_echo_energy(range_resolution):
    """docs/lidar.md: column 3 holds the peak bin's energy, which scales with the bin width, while the
    waveform summed within three pulse widths of the point's range is the echo's whole energy."""
    result = vorn_gpu.simulate_lidar_cpu(plane_scene(), *pulses(DOWN_FROM_10), range_resolution=range_resolution)
    echo = RHO[0] * 0.1 / (math.pi * 100.0)  # one wavelength: band 0
    ranges = (np.arange(result["num_bins"]) + 0.5) * range_resolution
    sigma = 4.0 * 0.299792458 / 2 / 2.3548
    (point,) = result["points"]
    energy = result["waveform"][int(point[7]), np.abs(ranges - point[6]) <= 3 * sigma + range_resolution].sum()
    assert energy == pytest.approx(echo, rel=1e-4)
    assert point[3] < 0.8 * echo  # a bin's share: it grows with range_resolution
    assert point[3] == pytest.approx(result["waveform"][0].sum(axis=1).max(), rel=1e-6)


@pytest.mark.parametrize("beam_samples_per_dim, fwhm", [
    (10, 1e-38), (0, 1e-38), (-1, 1e-38),  # 0 and below: the central ray alone
    (10, 1e-30),
])
def test_a_pulse_narrower_than_a_float_resolves_is_the_identity_kernel(beam_samples_per_dim, fwhm):
    """A width whose square is no float: the kernel is the one tap (a width of 0 or below is refused)."""
    o, d, n = pulses(DOWN_FROM_10)
    waveform = vorn_gpu.simulate_lidar_cpu(plane_scene(), o, d, n, pulse_fwhm_ns=fwhm,
                                           beam_samples_per_dim=beam_samples_per_dim)["waveform"][0, :, 0]
    assert np.isfinite(waveform).all()
    assert np.flatnonzero(waveform).tolist() == [66]
    assert waveform[66] == pytest.approx(RHO[0] * 0.1 / (math.pi * 100.0), rel=1e-5)


@pytest.mark.parametrize("kw, direct_points, waveform_points, binned", [
    # a surface exactly at max_range is inside the window (in the last bin, where no peak can be)
    (dict(max_range=10.0), 1, 0, True),
    (dict(max_range=9.9), 0, 0, False),
    (dict(min_range=9.8, max_range=10.05), 1, 0, True),  # two bins: no bin has two neighbours, no peak
    (dict(max_returns_per_pulse=0), 1, 0, True),
])
def test_range_window_edges(kw, direct_points, waveform_points, binned):
    o, d, n = pulses(DOWN_FROM_10)
    scene = plane_scene()
    assert vorn_gpu.simulate_lidar_cpu(scene, o, d, n, direct_mode=True, **kw)["num_returns"] == direct_points
    result = vorn_gpu.simulate_lidar_cpu(scene, o, d, n, **kw)
    assert result["num_returns"] == waveform_points and result["points"].shape == (waveform_points, 8)
    assert result["waveform"].any() == binned


def test_surface_at_min_range_falls_in_bin_zero():
    o, d, n = pulses(DOWN_FROM_10)
    waveform = vorn_gpu.simulate_lidar_cpu(plane_scene(), o, d, n, min_range=10.0, max_range=20.0,
                                           pulse_fwhm_ns=1e-38)["waveform"][0, :, 0]
    assert np.flatnonzero(waveform).tolist() == [0]


def test_medium_returns_decay_with_one_way_transmittance():
    o, d, n = pulses(DOWN_FROM_10)
    waveform = vorn_gpu.simulate_lidar_cpu(medium_scene(), o, d, n, pulse_fwhm_ns=1e-38)["waveform"][0, :, 0]
    # the slab spans ranges 6 to 10: the bins whose centres lie inside it, 40 to 66
    assert np.flatnonzero(waveform).tolist() == list(range(40, 67))
    k = np.arange(40, 67)
    ranges = (k + 0.5) * 0.15
    backscatter = (1 / 3) * 1.0 * RHO[0] / math.pi  # spherical leaves: e = 1/3
    expected = backscatter * np.exp(-0.5 * 0.15 * (k - 40 + 0.5)) * 0.1 * 0.15 / ranges**2
    np.testing.assert_allclose(waveform[40:67], expected, rtol=1e-4)
    # direct mode sees the slab's boundary as the first surface
    points = vorn_gpu.simulate_lidar_cpu(medium_scene(), o, d, n, direct_mode=True)["points"]
    np.testing.assert_allclose(points[0, [2, 6]], [4.0, 6.0], rtol=1e-6)


@pytest.mark.parametrize("kw, error, message", [
    (dict(range_resolution=0.0), ValueError, "^LiDAR range_resolution must be positive$"),
    (dict(range_resolution=-0.1), ValueError, "^LiDAR range_resolution must be positive$"),
    (dict(min_range=5.0, max_range=4.0), ValueError, "^LiDAR max_range must exceed min_range$"),
    (dict(num_pulses=2), RuntimeError, r"^pulse_origins must hold at least 3 \* num_pulses values$"),
    (dict(pulse_directions=np.zeros(2, F32)), RuntimeError,
     r"^pulse_directions must hold at least 3 \* num_pulses values$"),
    (dict(pulse_origins=np.zeros((1, 3), F32)), ValueError,
     r"^array has incorrect number of dimensions: 2; expected 1: pulse_origins must be flat .* not shape \(1, 3\)$"),
    (dict(num_pulses=-1), ValueError, "^LiDAR num_pulses must not be negative$"),
])
def test_argument_checks(kw, error, message):
    o, d, n = pulses(DOWN_FROM_10)
    args = dict(pulse_origins=o, pulse_directions=d, num_pulses=n)
    args.update(kw)
    with pytest.raises(error, match=message):
        vorn_gpu.simulate_lidar_cpu(plane_scene(), **args)
