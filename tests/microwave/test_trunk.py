import numpy as np
import pytest

import vorn_gpu as v
from mw_reference import trunk_ground_rows, trunk_rows

COSINES = np.array([0.0, 0.001, 0.2, 0.5, 0.6325, 0.9, 1.0, -0.5, -1.0], np.float32)


def trunk(radius=0.1, length=5.0, moisture=0.5, temperature=295.0, axis=(0.0, 0.0, 1.0)):
    return np.array([radius, length, moisture, temperature, *axis], np.float32)


def soil(selector=1.0, rms=0.01, mv=0.2):
    return np.array([0.3, 0.2, mv, 0.1, 1.0, 1.0, 0.1, 295.0, 290.0, selector, rms, 0.04], np.float32)


def unit_rows(a):
    a = np.asarray(a, np.float64)
    return (a / np.linalg.norm(a, axis=1, keepdims=True)).astype(np.float32)


def geometry(seed=3, n_random=6):
    """Backscatter geometries: specular double bounce off a vertical trunk (incident and scattered
    directions on one cone about the axis) at several view angles, near-specular ones, and random
    downward scattering directions."""
    rng = np.random.default_rng(seed)
    theta = np.radians([20.0, 35.0, 50.0, 65.0])
    phi = np.radians([0.0, 40.0, 150.0, -100.0])
    st, ct = np.sin(theta), np.cos(theta)
    to_trunk = np.stack([st * np.cos(phi), st * np.sin(phi), -ct], axis=1)
    to_ground = np.stack([-st * np.cos(phi), -st * np.sin(phi), -ct], axis=1)
    near = to_ground + [0.0, 0.0, -0.004]
    rand_t = rng.normal(size=(n_random, 3)) * [1, 1, 0.3] + [0, 0, -0.8]
    rand_g = rng.normal(size=(n_random, 3)) * [1, 1, 0.3] + [0, 0, -0.8]
    kt = unit_rows(np.vstack([to_trunk, to_trunk, rand_t]))
    kg = unit_rows(np.vstack([to_ground, near, rand_g]))
    normals = unit_rows(np.tile([0.0, 0.0, 1.0], (len(kt), 1)) + rng.normal(scale=0.05, size=(len(kt), 3)))
    return kt, kg, normals


def test_trunk_emission_follows_wood_model():
    for f in (0.43e9, 1.4e9, 5.4e9, 10.65e9):
        for moisture in (0.0, 0.2, 0.4, 0.8, 1.2):
            for temperature in (270.0, 300.0):
                p = trunk(moisture=moisture, temperature=temperature)
                got = v._evaluate_microwave_trunk(f, p, COSINES)
                assert got.dtype == np.float32 and got.shape == (len(COSINES), 4) and got.flags.c_contiguous
                want = trunk_rows(f, p, COSINES)
                np.testing.assert_allclose(got[:, 2:], want[:, 2:], rtol=1e-4, atol=2e-6)
                # 1 - Gamma near grazing cancels: a few float ulps of Gamma, times T
                np.testing.assert_allclose(got[:, :2], want[:, :2], rtol=1e-4, atol=1e-6 * temperature)


def test_dry_trunk_shows_brewster_angle():
    # moisture 0: e = 1.5, lossless; V reflectivity vanishes at cos = 1 / sqrt(1 + e).
    c = np.float32(1 / np.sqrt(2.5))
    rows = v._evaluate_microwave_trunk(1.4e9, trunk(moisture=0.0), [c, 0.3, 0.9])
    assert rows[0, 3] < 1e-7
    assert np.all(rows[1:, 3] > 1e-3)
    np.testing.assert_allclose(rows[:, 1], (1 - rows[:, 3]) * 295.0, rtol=1e-6)


def test_trunk_emission_ignores_geometry_and_cosine_sign():
    a = v._evaluate_microwave_trunk(5.4e9, trunk(), COSINES)
    b = v._evaluate_microwave_trunk(5.4e9, trunk(radius=0.7, length=1.0, axis=(1.0, 0.0, 0.0)), COSINES)
    np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(a[3], a[7])  # 0.5 and -0.5
    np.testing.assert_array_equal(a[0], a[1])  # 0 is evaluated at 0.001


@pytest.mark.parametrize("f, p", [
    (0.43e9, trunk(radius=0.3, length=10.0, moisture=0.6)),
    (1.4e9, trunk(radius=0.1, length=5.0, moisture=0.5)),
    (1.4e9, trunk(radius=0.03, length=2.0, moisture=0.2, axis=(0.2, 0.1, 0.97))),  # thin: Y_n overflows float
    (5.4e9, trunk(radius=0.15, length=8.0, moisture=0.8)),  # size parameter ~ 70: beyond 31 series terms
    (5.4e9, trunk(radius=0.05, length=3.0, moisture=0.0, axis=(-0.3, 0.2, 0.93))),
])
@pytest.mark.parametrize("selector", [0.0, 1.0, 2.0])
def test_double_bounce_follows_cylinder_model(f, p, selector):
    p[4:7] /= np.linalg.norm(p[4:7])
    s = soil(selector=selector)
    kt, kg, n = geometry()
    got = v._evaluate_microwave_trunk_ground(f, s, p, kt, kg, n)
    assert got.dtype == np.float32 and got.shape == (len(kt), 2) and got.flags.c_contiguous
    assert np.all(np.isfinite(got)) and np.all(got >= 0)
    want = trunk_ground_rows(f, s, p, kt, kg, n)
    np.testing.assert_allclose(got, want, rtol=2e-3, atol=1e-5 * want.max())


def test_double_bounce_scales_with_soil_roughness():
    f, p = 5.4e9, trunk(radius=0.12)
    kt, kg, n = geometry(seed=5)
    smooth = v._evaluate_microwave_trunk_ground(f, soil(rms=0.0), p, kt, kg, n)
    rough = v._evaluate_microwave_trunk_ground(f, soil(rms=0.01), p, kt, kg, n)
    k0 = 2 * np.pi * f / 2.998e8
    c_g = np.maximum(np.abs(np.einsum("ij,ij->i", kg.astype(np.float64), n)), 0.001)
    factor = np.exp(-((2 * k0 * 0.01 * c_g) ** 2))
    np.testing.assert_allclose(rough, smooth * factor[:, None], rtol=1e-5)


def test_double_bounce_is_invariant_under_rotation_about_z():
    f = 1.4e9
    kt, kg, n = geometry(seed=11)
    p = trunk(axis=(0.2, 0.1, 0.97))
    p[4:7] /= np.linalg.norm(p[4:7])
    base = v._evaluate_microwave_trunk_ground(f, soil(), p, kt, kg, n)
    for angle in (0.7, 2.0, -2.9):
        c, s = np.cos(angle), np.sin(angle)
        rot = np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])
        q = p.copy()
        q[4:7] = rot @ p[4:7]
        rotated = ((x @ rot.T).astype(np.float32) for x in (kt, kg, n))
        turned = v._evaluate_microwave_trunk_ground(f, soil(), q, *rotated)
        np.testing.assert_allclose(turned, base, rtol=2e-3, atol=1e-5 * base.max())


def test_trunks_too_large_for_the_series_are_refused():
    kt, kg, n = geometry(n_random=0)
    with pytest.raises(ValueError, match="too large for the cylinder series"):
        v._evaluate_microwave_trunk_ground(10e9, soil(), trunk(radius=0.6), kt, kg, n)


def test_shapes_and_argument_checks():
    s, p = soil(), trunk()
    kt, kg, n = geometry(n_random=1)
    empty = np.zeros((0, 3), np.float32)
    assert v._evaluate_microwave_trunk_ground(1.4e9, s, p, empty, empty, empty).shape == (0, 2)
    assert v._evaluate_microwave_trunk(1.4e9, p, []).shape == (0, 4)
    got = v._evaluate_microwave_trunk_ground(
        frequency=1400000000, soil_parameters=s.tolist(), trunk_parameters=np.append(p, 9.0),
        directions_to_trunk=kt.astype(np.float64), directions_to_ground=kg, ground_normals=n)
    np.testing.assert_array_equal(got, v._evaluate_microwave_trunk_ground(1.4e9, s, p, kt, kg, n))

    direction_message = r"^direction and normal arrays must all have shape \(N, 3\)$"
    for args in ((kt, np.vstack([kg, kg[:1]]), n), (kt, kg, n[:-1]), (kt[:, :2], kg, n), (kt, kg, n.ravel()),
                 (kt[None], kg, n)):
        with pytest.raises(ValueError, match=direction_message):
            v._evaluate_microwave_trunk_ground(1.4e9, s, p, *args)
    with pytest.raises(ValueError, match=r"^soil parameters must be a 1D array with 12 values$"):
        v._evaluate_microwave_trunk_ground(1.4e9, s[:11], p[:3], kt, kg, n)
    trunk_message = r"^trunk parameters must be a 1D array with 7 values$"
    with pytest.raises(ValueError, match=trunk_message):
        v._evaluate_microwave_trunk_ground(1.4e9, s, p[:6], kt[:, :2], kg, n)
    with pytest.raises(ValueError, match=trunk_message):
        v._evaluate_microwave_trunk(1.4e9, p.reshape(1, 7), COSINES)
    with pytest.raises(ValueError, match=r"^cosines must be a 1D array$"):
        v._evaluate_microwave_trunk(1.4e9, p, COSINES.reshape(3, 3))


def test_directions_along_the_axis_scatter_nothing():
    # Local bases are undefined along the trunk axis: such rows come back as zeros, never NaN.
    kt = np.array([[0, 0, -1], [0, 0, 1], [0.6, 0, -0.8]], np.float32)
    kg = np.array([[-0.6, 0, -0.8], [0, 0, -1], [0, 0, -1]], np.float32)
    rows = v._evaluate_microwave_trunk_ground(1.4e9, soil(), trunk(), kt, kg, np.tile(np.float32([0, 0, 1]), (3, 1)))
    assert np.all(np.isfinite(rows)) and np.all(rows[:2] == 0) and np.all(rows[2] < 1e-12)
