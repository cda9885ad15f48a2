import itertools

import numpy as np
import pytest

import vorn_gpu as v
from mw_reference import soil_reflectivity_rows, soil_rows

COSINES = np.array([0.0, 0.001, 0.2, 0.5, 0.6325, 0.9, 1.0, -0.5, -1.0], np.float32)
FREQUENCIES = [1.0e9, 1.4e9, 5.4e9, 8.0e9, 10.65e9, 25.0e9]
TEXTURES = [(0.2, 0.3), (0.6, 0.1), (0.92, 0.03)]  # the last has a negative effective conductivity
MOISTURES = [0.0, 0.05, 0.2, 0.35]


def soil(sand=0.3, clay=0.2, mv=0.2, h=0.1, n_v=1.0, n_h=2.0, q=0.1, t_surf=295.0, t_deep=285.0, selector=1.0,
         rms=0.01, extra=0.04):
    return np.array([sand, clay, mv, h, n_v, n_h, q, t_surf, t_deep, selector, rms, extra], np.float32)


def cases():
    for f, (sand, clay), mv in itertools.product(FREQUENCIES, TEXTURES, MOISTURES):
        yield f, soil(sand=sand, clay=clay, mv=mv, rms=0.004 if f > 5e9 else 0.02)


def assert_rows(got, want, what):
    assert got.dtype == np.float32 and got.flags.c_contiguous and got.shape == want.shape, what
    assert np.all(np.isfinite(got)), what
    np.testing.assert_allclose(got, want, rtol=2e-4, atol=2e-6, err_msg=what)


@pytest.mark.parametrize("selector", [0.0, 1.0, 2.0, 2.7, -0.5, 5.0])
@pytest.mark.parametrize("active", [False, True])
def test_soil_rows_follow_the_models(selector, active):
    for f, p in cases():
        p[9] = selector
        assert_rows(v._evaluate_microwave_soil(f, p, COSINES, active), soil_rows(f, p, COSINES, active),
                    f"f={f} p={p}")


@pytest.mark.parametrize("selector", [0.0, 1.0, 2.0, 2.7, -0.5])
@pytest.mark.parametrize("allow", [False, True])
def test_reflectivity_follows_the_models(selector, allow):
    for f, p in cases():
        p[9] = selector
        assert_rows(v._evaluate_microwave_soil_reflectivity(f, p, COSINES, allow),
                    soil_reflectivity_rows(f, p, COSINES, allow), f"f={f} p={p}")


def test_polynomial_model_at_its_nodes_and_beyond():
    # The 8 GHz node carries the published sand slope of the moisture term, -0.017; -0.170 would move
    # e' of this soil by about 2.
    p = soil(sand=0.6, clay=0.1, mv=0.3, selector=2.0)
    for f in (1.0e9, 1.4e9, 8.0e9, 9.0e9, 18.0e9, 25.0e9):
        got = v._evaluate_microwave_soil_reflectivity(f, p, COSINES, allow_hallikainen=True)
        np.testing.assert_allclose(got, soil_reflectivity_rows(f, p, COSINES, True), rtol=2e-4, atol=2e-6)
    at18 = v._evaluate_microwave_soil_reflectivity(18e9, p, COSINES, True)
    np.testing.assert_array_equal(v._evaluate_microwave_soil_reflectivity(25e9, p, COSINES, True), at18)


def test_cosine_sign_and_grazing():
    for active in (False, True):
        rows = v._evaluate_microwave_soil(5.4e9, soil(), [0.3, -0.3, 0.0, 0.001, 1.0, -1.0], active)
        np.testing.assert_array_equal(rows[0], rows[1])
        np.testing.assert_array_equal(rows[2], rows[3])
        np.testing.assert_array_equal(rows[4], rows[5])
    refl = v._evaluate_microwave_soil_reflectivity(5.4e9, soil(), [0.7, -0.7, 0.0, 0.001])
    np.testing.assert_array_equal(refl[0], refl[1])
    np.testing.assert_array_equal(refl[2], refl[3])


@pytest.mark.parametrize("texture, mv", [((0.92, 0.03), 0.2), ((0.3, 0.2), 0.0), ((0.92, 0.03), 0.0)])
def test_sandy_and_dry_soils_stay_finite(texture, mv):
    p = soil(sand=texture[0], clay=texture[1], mv=mv, selector=1.0)
    for f in FREQUENCIES:
        for rows in (v._evaluate_microwave_soil(f, p, COSINES), v._evaluate_microwave_soil(f, p, COSINES, True),
                     v._evaluate_microwave_soil_reflectivity(f, p, COSINES)):
            assert np.all(np.isfinite(rows)) and np.all(rows >= 0)


def test_smooth_emission_and_effective_temperature():
    p = soil(h=0.0, q=0.0, mv=0.35, t_surf=300.0, t_deep=280.0)
    rows = v._evaluate_microwave_soil(1.4e9, p, COSINES)
    g = v._evaluate_microwave_soil_reflectivity(1.4e9, p, COSINES)
    np.testing.assert_allclose(rows[:, 2:], g, rtol=1e-6)
    np.testing.assert_allclose(rows[:, :2], (1 - g) * 300.0, rtol=1e-6)  # mv >= 0.3: T_eff = T_surf
    p[9] = 0.0  # dry soil: T_eff = T_deep
    p[2] = 0.0
    rows = v._evaluate_microwave_soil(1.4e9, p, COSINES)
    np.testing.assert_allclose(rows[:, 0] / (1 - rows[:, 2]), 280.0, rtol=1e-5)


def test_backscatter_columns_and_roughness_clamp():
    p = soil(selector=0.0)
    rows = v._evaluate_microwave_soil(5.4e9, p, COSINES, active=True)
    np.testing.assert_array_equal(rows[:, 1], rows[:, 2])
    assert np.all(rows >= 0)
    # ks is held in [0.1, 6]: a smooth surface behaves as ks = 0.1, a very rough one as ks = 6.
    k = 2 * np.pi * 5.4e9 / 2.998e8
    # 0.1 m, the roughest soil that raises no warning of an rms height in cm, has ks = 11 at 5.4 GHz
    for rms, clamped in ((0.0, 0.1 / k), (0.1, 6.0 / k)):
        a, b = soil(selector=0.0, rms=rms), soil(selector=0.0, rms=clamped)
        np.testing.assert_allclose(v._evaluate_microwave_soil(5.4e9, a, COSINES, True),
                                   v._evaluate_microwave_soil(5.4e9, b, COSINES, True), rtol=1e-5)


def test_shapes_and_argument_checks():
    p = soil()
    assert v._evaluate_microwave_soil(1.4e9, p, np.zeros(0, np.float32)).shape == (0, 4)
    assert v._evaluate_microwave_soil_reflectivity(1.4e9, p, []).shape == (0, 2)
    extended = np.append(p, 123.0)
    np.testing.assert_array_equal(v._evaluate_microwave_soil(1.4e9, extended, COSINES),
                                  v._evaluate_microwave_soil(1.4e9, p, COSINES))
    # array-likes of any dtype, an integer frequency, keywords
    np.testing.assert_array_equal(
        v._evaluate_microwave_soil(frequency=1400000000, parameters=p.astype(np.float64).tolist(),
                                   cosines=[0.5], active=False),
        v._evaluate_microwave_soil(1.4e9, p, np.array([0.5])))
    for fn in (v._evaluate_microwave_soil, v._evaluate_microwave_soil_reflectivity):
        for bad in (p[:11], p.reshape(2, 6), np.float32(1.0)):
            with pytest.raises(ValueError, match=r"^soil parameters must be a 1D array with 12 values$"):
                fn(1.4e9, bad, COSINES)
        with pytest.raises(ValueError, match=r"^cosines must be a 1D array$"):
            fn(1.4e9, p, COSINES.reshape(3, 3))
        with pytest.raises(ValueError, match="soil parameters"):  # parameters are checked first
            fn(1.4e9, p[:3], COSINES.reshape(3, 3))
        with pytest.raises(TypeError):
            fn(1.4e9, p, "not numbers")
