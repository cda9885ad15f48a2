import math

import numpy as np
import pytest

import vorn_gpu

NO_NORMALS = np.zeros((0, 3), np.float32)
F32 = np.float32
RHO = (0.4, 0.6)  # the plane's reflectance in the two bands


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


def pulses(*rays):
    origins = np.array([o for o, _ in rays], F32).reshape(-1)
    directions = np.array([d for _, d in rays], F32).reshape(-1)
    return origins, directions, len(rays)


DOWN_FROM_10 = ((0.0, 0.0, 10.0), (0.0, 0.0, -1.0))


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
    (10, 1e-38), (1, 1e-38),  # 1: the central ray alone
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


@pytest.mark.parametrize("kw, error, message", [
    (dict(range_resolution=0.0), ValueError, "^LiDAR range_resolution must be positive$"),
    (dict(range_resolution=-0.1), ValueError, "^LiDAR range_resolution must be positive$"),
    (dict(min_range=5.0, max_range=4.0), ValueError, "^LiDAR max_range must exceed min_range$"),
    (dict(num_pulses=2), ValueError, r"^pulse_origins and pulse_directions must be flat arrays with num_pulses \* 3 "),
    (dict(pulse_directions=np.zeros(2, F32)), ValueError,
     r"^pulse_origins and pulse_directions must be flat arrays with num_pulses \* 3 "),
    (dict(pulse_origins=np.zeros((1, 3), F32)), ValueError,
     r"^array has incorrect number of dimensions: 2; expected 1: pulse_origins must be flat .* not shape \(1, 3\)$"),
    (dict(num_pulses=-1), ValueError, r"^LiDAR: num_pulses = -1 lies outside \[0, 2147483647\]; "),
])
def test_argument_checks(kw, error, message):
    o, d, n = pulses(DOWN_FROM_10)
    args = dict(pulse_origins=o, pulse_directions=d, num_pulses=n)
    args.update(kw)
    with pytest.raises(error, match=message):
        vorn_gpu.simulate_lidar_cpu(plane_scene(), **args)
