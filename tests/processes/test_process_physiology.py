"""solve_physiology_cpu and execute_photosynthesis_process_static_cpu against the published leaf model
(Farquhar-von Caemmerer-Berry with Ball-Berry conductance), evaluated here independently in numpy."""
import numpy as np
import pytest

import vorn_gpu

R = 8.314
T25 = 298.15


def arrhenius(k25, activation, t):
    return k25 * np.exp(activation * (t - T25) / (R * T25 * t))


def peaked(k25, activation, t, deactivation=150000.0, entropy=490.0):
    return (arrhenius(k25, activation, t) * (1 + np.exp((entropy * T25 - deactivation) / (R * T25)))
            / (1 + np.exp((entropy * t - deactivation) / (R * t))))


def leaf_reference(apar, t, ca, hs, vcmax25, jmax25, rd25, m, g0, quantum_yield):
    """Steady state of the ci iteration in double precision, and the fluorescence yield there."""
    vcmax = peaked(vcmax25, 65330.0, t)
    jmax = peaked(jmax25, 43540.0, t)
    rd = arrhenius(rd25, 46390.0, t)
    gamma = arrhenius(42.7, 37830.0, t)
    km = arrhenius(404.9, 79430.0, t) * (1 + 209.0 / arrhenius(278.4, 36380.0, t))
    i2 = 0.3 * apar
    j = (i2 + jmax - np.sqrt((i2 + jmax) ** 2 - 4 * 0.7 * i2 * jmax)) / (2 * 0.7)
    ci = 0.7 * ca
    for _ in range(10000):
        an = min(vcmax * (ci - gamma) / (ci + km), j / 4 * (ci - gamma) / (ci + 2 * gamma)) - rd
        gs = max(g0, g0 + m * max(an, 0) * hs / ca)
        ci_next = min(ca, max(10.0, ca - 1.6 * max(an, 0) / gs))
        if abs(ci_next - ci) < 1e-10:
            break
        ci = ci_next
    x = 0.425 * apar
    r = min(4 * max(an, 0) / x, 0.8)
    jm = jmax25 / 0.8
    e = max(0.0, x - jm)
    phi = 0.05 / (1 + 4 * r / 0.8 + 2 * e / (jm + e))
    return an, gs, ci_next, quantum_yield / 0.03 * phi


def test_dark_leaf_at_25_degrees_respires_at_minimum_conductance(physiology_request):
    p = vorn_gpu.solve_physiology_cpu(vorn_gpu.EmbreeSceneManager(), physiology_request)["payload"]
    assert p["an"][0] == pytest.approx(-1.2, rel=1e-6)
    assert p["gs"][0] == pytest.approx(0.01, rel=1e-6)
    assert p["ci"][0] == pytest.approx(400.0, rel=1e-6)
    assert p["phi_f"][0] == pytest.approx(0.02 / 0.03 * 0.01, rel=1e-6)
    assert p["converged"][0] == 1


def test_light_saturated_leaf_matches_the_published_model(physiology_request):
    # Element 1: 2000 umol m-2 s-1 over two bands at 30 degC, far beyond the light the leaf can use.
    p = vorn_gpu.solve_physiology_cpu(vorn_gpu.EmbreeSceneManager(), physiology_request)["payload"]
    an, gs, ci, phi_f = leaf_reference(2000.0, 303.15, 400.0, 0.7, 60.0, 120.0, 1.2, 9.0, 0.01, 0.02)
    assert p["an"][1] == pytest.approx(an, rel=1e-4)
    assert p["gs"][1] == pytest.approx(gs, rel=1e-4)
    assert p["ci"][1] == pytest.approx(ci, rel=1e-4)
    assert p["phi_f"][1] == pytest.approx(phi_f, rel=1e-4)
    assert p["converged"][1] == 1


def test_inputs_of_other_dtype_or_layout_are_converted(physiology_request):
    reference = vorn_gpu.solve_physiology_cpu(vorn_gpu.EmbreeSceneManager(), physiology_request)["payload"]
    converted = dict(physiology_request)
    converted["apar"] = np.asfortranarray(physiology_request["apar"].astype(np.float64))
    converted["co2"] = [400, 400]
    converted["temperature"] = np.array([298.15, 0, 303.15, 0], np.float64)[::2]
    payload = vorn_gpu.solve_physiology_cpu(vorn_gpu.EmbreeSceneManager(), converted)["payload"]
    for key in reference:
        np.testing.assert_array_equal(payload[key], reference[key])


def test_coupled_leaf_temperature_closes_the_energy_balance(physiology_request):
    request = physiology_request
    request.update({
        "dynamic_energy_balance": True,
        **{k: np.full(2, v, np.float32) for k, v in [
            ("absorbed_shortwave", 300), ("absorbed_longwave", 350), ("air_temperature", 298.15),
            ("vapor_pressure", 1500), ("emissivity", 0.97), ("sidedness", 2), ("leaf_width", 0.05),
            ("stomata_sides", 1)]},
    })
    p = vorn_gpu.solve_physiology_cpu(vorn_gpu.EmbreeSceneManager(), request)["payload"]
    assert list(p) == ["an", "gs", "ci", "phi_f", "converged", "temperature", "net_radiation", "sensible_heat",
                       "latent_heat"]
    assert np.all(p["converged"] == 1)
    t = p["temperature"].astype(np.float64)
    emitted = 0.97 * 2 * 5.6703744e-8 * t**4
    np.testing.assert_allclose(p["net_radiation"], 650 - emitted, rtol=1e-5)
    rb = 200 * np.sqrt(0.05 / 1.0)
    np.testing.assert_allclose(p["sensible_heat"], 2 * 1.225 * 1005 / rb * (t - 298.15), rtol=1e-4, atol=1e-3)
    np.testing.assert_allclose(p["net_radiation"] - p["sensible_heat"] - p["latent_heat"], 0, atol=0.05)


def test_static_photosynthesis_counts_par_and_splits_sunlit_and_shaded_light(static_request):
    p = vorn_gpu.execute_photosynthesis_process_static_cpu(vorn_gpu.EmbreeSceneManager(), static_request)["payload"]
    r = static_request
    photons = r["wavelengths"].astype(np.float64) * 1e-9 / 0.11962656 * 1e6  # umol J-1
    par = (r["wavelengths"] >= 400) & (r["wavelengths"] <= 700)
    f = r["sunlit_fraction"].astype(np.float64)
    apar = ((r["absorbed_top"] + r["absorbed_bottom"]) * photons * par).sum(axis=1)
    direct = (r["absorbed_direct"] * photons * par).sum(axis=1)
    shaded = np.maximum(0, apar - f * direct)
    active = np.array([1, 1, 0], bool)  # material -1 is no leaf
    np.testing.assert_allclose(p["apar"], np.where(active, apar, 0), rtol=1e-5)
    np.testing.assert_allclose(p["apar_shaded"], np.where(active, shaded, 0), rtol=1e-5)
    np.testing.assert_allclose(p["apar_sunlit"], np.where(active, shaded + direct, 0), rtol=1e-5)
    np.testing.assert_allclose(p["temperature"], (1 - f) * r["temperature_shaded"] + f * r["temperature_sunlit"],
                               rtol=1e-6)
    np.testing.assert_allclose(p["an"], (1 - f) * p["an_shaded"] + f * p["an_sunlit"], rtol=1e-5, atol=1e-6)
    np.testing.assert_array_equal(p["active_mask"], [1, 1, 0])
    assert p["phi_f"][0] > 0 and p["phi_f"][1] == 0  # material 1 does not fluoresce
    assert p["an"][2] == 0 and p["gs"][2] == 0 and p["converged"][2] == 0
    assert p["temperature"][2] == pytest.approx(0.5 * 298 + 0.5 * 295)
    # The sunlit leaf of element 0 with its own light and temperature is the published model's leaf.
    an, gs, _, _ = leaf_reference(float(p["apar_sunlit"][0]), 300.0, 400.0, 0.7, 60, 120, 1.0, 9, 0.01, 0.5)
    assert p["an_sunlit"][0] == pytest.approx(an, rel=1e-3)
