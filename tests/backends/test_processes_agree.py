"""The plant processes give one answer on every backend: each backend (`compared`) runs the request of the CPU
function (`reference`) on the same scene. The one-shot processes are deterministic and agree to the leaf
solves' precision; the coupled ones trace their longwave too, where they agree within what its Monte Carlo
error makes of the temperatures."""
import math

import numpy as np
import pytest
import scipy.stats

import process_requests
from backend_scenes import NO_NORMALS, QUAD

SIGMA = 5.6703744e-8


def assert_payloads_agree(got, expected, rtol, exact=()):
    """Same keys in the same order; flags and counts exact, floats within rtol of the CPU value, with an
    absolute floor of rtol times the field's largest magnitude for values that cancel to near zero."""
    assert list(got) == list(expected)
    for key, want in expected.items():
        value = got[key]
        if isinstance(want, np.ndarray) and want.dtype == np.float32:
            assert value.dtype == np.float32 and value.shape == want.shape, key
            floor = rtol * float(np.max(np.abs(want), initial=0.0))
            np.testing.assert_allclose(value, want, rtol=rtol, atol=floor, err_msg=key)
        elif isinstance(want, np.ndarray):
            assert value.dtype == want.dtype, key
            np.testing.assert_array_equal(value, want, err_msg=key)
        elif key in exact or not isinstance(want, float):
            assert value == want, key
        else:
            assert value == pytest.approx(want, rel=rtol, abs=rtol), key


def run_both(compared, reference, function, request, scenes=None):
    """The payloads of `function` on both backends, on fresh unbuilt scene managers unless given."""
    a_scene, b_scene = scenes or (compared.new_scene(), reference.new_scene())
    a = compared.process(function, a_scene, request)
    b = reference.process(function, b_scene, request)
    assert a["_execution"]["backend"] == compared.name and a["_execution"]["native"]
    assert a["_execution"]["workflow"] == b["_execution"]["workflow"]
    return a["payload"], b["payload"]


# --------------------------------------------------------------------------------------------------
# physiology solver and static photosynthesis

# Each case: APAR (umol m-2 s-1 per band), CO2 (umol mol-1), leaf temperature (K), relative humidity,
# Vcmax25, and the iteration limit, each drawn around the case's values for every element. The
# tolerance stays above the float spacing of ci and T: below it a stop needs an exact repeat, which the
# CPU's and a device's last bits decide differently.
PHYSIOLOGY_TABLE = {
    "dark": (0, 400, 295, 0.6, 60, 100),
    "bright": (900, 400, 300, 0.6, 60, 100),
    "low_co2": (600, 60, 298, 0.7, 80, 100),
    "high_co2": (600, 1200, 298, 0.7, 80, 100),
    "cold_dry": (500, 400, 278, 0.2, 40, 100),
    "hot_humid": (500, 400, 315, 0.95, 120, 100),
    "weak_leaf": (700, 400, 300, 0.5, 5, 100),
    "few_iterations": (700, 400, 300, 0.5, 60, 2),
}


def physiology_request_for(case, n=64, seed=3):
    apar, co2, temperature, humidity, vcmax, iterations = PHYSIOLOGY_TABLE[case]
    rng = np.random.default_rng(seed)
    spread = lambda value, width: (value * rng.uniform(1 - width, 1 + width, n)).astype(np.float32)  # noqa: E731
    return {
        "apar": np.column_stack([spread(apar, 0.3), spread(apar / 2, 0.3)]),
        "temperature": spread(temperature, 0.02), "co2": spread(co2, 0.2),
        "relative_humidity": np.clip(spread(humidity, 0.1), 0, 1), "vpd": np.zeros(n, np.float32),
        "pressure": spread(100, 0.05), "wind": spread(1.5, 0.9), "vcmax25": spread(vcmax, 0.3),
        "jmax25": spread(2 * vcmax, 0.3), "rd25": spread(1.0, 0.5), "ball_berry_slope": spread(9, 0.2),
        "ball_berry_intercept": spread(0.02, 0.9),
        # from 0 to the largest yield that keeps phi_f at most 1
        "quantum_yield": np.clip(spread(0.3, 1.2), 0, np.nextafter(np.float32(0.6), np.float32(0))),
        "max_iterations": iterations, "tolerance": 1e-3,
    }


def with_energy_balance(request, seed=4):
    n = len(request["temperature"])
    rng = np.random.default_rng(seed)
    request.update({
        "dynamic_energy_balance": True,
        "absorbed_shortwave": rng.uniform(0, 700, n).astype(np.float32),
        "absorbed_longwave": rng.uniform(280, 420, n).astype(np.float32),
        "air_temperature": rng.uniform(285, 305, n).astype(np.float32),
        "vapor_pressure": rng.uniform(400, 2500, n).astype(np.float32),
        "emissivity": rng.uniform(0.9, 1.0, n).astype(np.float32),
        "sidedness": rng.choice([1.0, 2.0], n).astype(np.float32),
        "leaf_width": rng.uniform(0.02, 0.2, n).astype(np.float32),
        "stomata_sides": rng.choice([1.0, 2.0], n).astype(np.float32),
    })
    return request


@pytest.mark.parametrize("energy_balance", [False, True], ids=["photosynthesis", "leaf_temperature"])
@pytest.mark.parametrize("case", PHYSIOLOGY_TABLE)
def test_physiology_solver_agrees(compared, reference, case, energy_balance):
    request = physiology_request_for(case)
    if energy_balance:
        with_energy_balance(request)
    assert_payloads_agree(*run_both(compared, reference, "solve_physiology", request), rtol=1e-4)


def static_request_for(seed, n=48):
    rng = np.random.default_rng(seed)
    wavelengths = np.array([350, 400, 480, 550, 620, 700, 760], np.float32)  # both PAR edges count
    top = rng.uniform(0, 60, (n, len(wavelengths))).astype(np.float32)
    request = process_requests.static_request()
    request.update({
        "absorbed_top": top, "absorbed_bottom": (top * rng.uniform(0, 0.4, top.shape)).astype(np.float32),
        "absorbed_direct": (top * rng.uniform(0, 0.8, top.shape)).astype(np.float32), "wavelengths": wavelengths,
        "sunlit_fraction": rng.uniform(0, 1, n).astype(np.float32),
        "material_ids": rng.integers(-1, 3, n).astype(np.int32),
        "material_active": np.array([1, 1, 0], np.uint8), "material_fluorescent": np.array([1, 0, 1], np.uint8),
        "temperature_sunlit": rng.uniform(285, 315, n).astype(np.float32),
        "temperature_shaded": rng.uniform(283, 305, n).astype(np.float32),
        "vcmax25": np.array([60, 25, 80], np.float32), "jmax25": np.array([120, 50, 150], np.float32),
        "rd25": np.array([1.0, 0.5, 1.5], np.float32), "ball_berry_slope": np.array([9, 6, 11], np.float32),
        "ball_berry_intercept": np.array([0.01, 0.03, 0.0], np.float32),
        "quantum_yield": np.array([0.5, 0.4, 0.3], np.float32),
        "co2": float(rng.uniform(250, 900)), "relative_humidity": float(rng.uniform(0.3, 0.9)),
        "max_iterations": int(rng.integers(1, 80)), "tolerance": 1e-4,
    })
    return request


@pytest.mark.parametrize("seed", range(4))
def test_static_photosynthesis_agrees(compared, reference, seed):
    got, expected = run_both(compared, reference, "execute_photosynthesis_process_static", static_request_for(seed))
    assert_payloads_agree(got, expected, rtol=1e-4)
    assert set(np.unique(got["active_mask"])) == {0, 1}


# --------------------------------------------------------------------------------------------------
# SIF finalisation and source assembly

@pytest.mark.parametrize("element_yields", [False, True])
def test_sif_finalization_agrees(compared, reference, element_yields):
    rng = np.random.default_rng(7)
    n, bands = 40, 9
    request = {
        "absorbed_top": rng.uniform(0, 5, (n, bands)).astype(np.float32),
        "absorbed_bottom": rng.uniform(0, 2, (n, bands)).astype(np.float32),
        "material_ids": rng.integers(-1, 4, n).astype(np.int32),
        "material_phi_f": rng.uniform(0, 0.1, 4).astype(np.float32),
        "selected_band_indices": np.array([0, 3, 4, 8], np.int32),
        "element_phi_f": rng.uniform(0, 0.1, n).astype(np.float32) if element_yields else None,
    }
    got, expected = run_both(compared, reference, "finalize_sif_process", request)
    assert_payloads_agree(got, expected, rtol=0)
    assert got["absorbed_top"].shape == (n, 4)


def assembly_request(seed):
    """Three instances (the last receives no sample), points inside, on cell edges and faces, within and
    beyond the 2^-20 slack, degenerate and downward normals, and unused spare cells."""
    rng = np.random.default_rng(seed)
    n = 600
    instance_ids = rng.integers(0, 2, n).astype(np.int32)
    lo = np.array([[0, 0, 0], [-2, 1, 0], [5, 5, 5]], np.float32)
    hi = np.array([[1, 1, 1], [2, 3, 0.5], [6, 6, 6]], np.float32)
    grid = np.array([[4, 2, 1], [3, 3, 2], [1, 1, 1]], np.int32)
    u = rng.uniform(-0.05, 1.05, (n, 3)).astype(np.float32)
    u[::17] = np.round(u[::17] * 4) / 4  # cell edges and box faces
    positions = lo[instance_ids] + u * (hi - lo)[instance_ids]
    normals = rng.normal(size=(n, 3)).astype(np.float32)
    normals[::23] = 0
    normals[5::31] = [0, 0, -1]
    source = rng.uniform(0, 3, (3, n)).astype(np.float32)
    return {
        "positions": positions.astype(np.float32), "normals": normals, "instance_ids": instance_ids, "grid_dims": grid,
        "source": source, "direct_source": (source * rng.uniform(0, 1, source.shape)).astype(np.float32),
        "bounds_min": lo, "bounds_max": hi, "cell_stride": 20, "theta_bins": 3, "phi_bins": 5,
    }


def test_sif_source_assembly_agrees(compared, reference):
    request = assembly_request(seed=9)
    first, expected = run_both(compared, reference, "assemble_sif_source", request)
    again = compared.process("assemble_sif_source", compared.new_scene(), request)["payload"]
    # Counts exactly; the means within 1e-6 of the CPU's double-precision sums, whatever the order of a
    # device's atomic additions.
    assert_payloads_agree(first, expected, rtol=1e-6)
    assert_payloads_agree(again, expected, rtol=1e-6)
    assert 0 < expected["spatial_counts"].sum() < 600  # some samples are skipped
    assert expected["spatial_counts"].reshape(3, 20)[2].sum() == 0
    assert first["spatial_field"].reshape(3, 20, 3)[2].max() == 0  # the empty instance


# --------------------------------------------------------------------------------------------------
# Coupled processes. Horizontal triangles in one plane see only the sky on both faces, so the
# transport is exact on every backend (a cosine-weighted estimate of an isotropic sky is pi L on every
# ray) and the loops must agree to the leaf solves' precision.

def row_of_quads(manager, count, heights=(0.0,)):
    manager.add_material(0, 0)
    manager.upload_spectral_params([0.2])
    vertices = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], np.float32)
    mesh = manager.add_mesh(vertices, NO_NORMALS, QUAD, 0)
    for z in heights:
        for k in range(count):
            manager.add_instance(mesh, float(k), 0.0, float(z), 1.0)
    manager.build()
    return manager


def both_rows(compared, reference, count, heights=(0.0,)):
    return (row_of_quads(compared.new_scene(), count, heights), row_of_quads(reference.new_scene(), count, heights))


# Per case: APAR, CO2, initial and air temperature, relative humidity, Vcmax25 and the iteration limits
# (outer, physiology) of a dynamic request over eight elements with mixed sides and flags.
DYNAMIC_TABLE = {
    "noon": (1500, 400, 300, 298, 0.5, 70, (60, 100)),
    "dusk": (50, 420, 292, 290, 0.8, 50, (60, 100)),
    "high_co2": (900, 900, 296, 296, 0.6, 40, (60, 100)),
    "dry_hot": (1200, 380, 310, 308, 0.15, 90, (8, 100)),  # some leaves never settle: stops at the limit
    "short_limits": (1000, 400, 285, 298, 0.6, 60, (3, 4)),
}


def dynamic_request(case, n, conditional=False):
    apar, co2, t0, air, humidity, vcmax, (iterations, physiology_iterations) = DYNAMIC_TABLE[case]
    rng = np.random.default_rng(31)
    request = process_requests.dynamic_request_for(n, conditional)
    request.update({
        "active": (np.arange(n) % 5 != 4).astype(np.uint8), "fluorescent": (np.arange(n) % 3 != 0).astype(np.uint8),
        "apar": (apar * rng.uniform(0.5, 1.5, n)).astype(np.float32),
        "absorbed_shortwave": (apar * 0.25 * rng.uniform(0.5, 1.5, n)).astype(np.float32),
        "initial_temperature": (t0 + rng.uniform(-3, 3, n)).astype(np.float32),
        "sidedness": (1 + np.arange(n) % 2).astype(np.float32), "stomata_sides": np.ones(n, np.float32),
        "vcmax25": (vcmax * rng.uniform(0.7, 1.3, n)).astype(np.float32),
        "jmax25": (2 * vcmax * rng.uniform(0.7, 1.3, n)).astype(np.float32),
        "co2": float(co2), "air_temperature": float(air), "relative_humidity": humidity,
        "max_iterations": iterations, "physiology_max_iterations": physiology_iterations,
        "physiology_tolerance": 1e-3, "convergence_tolerance": 1e-3, "n_samples": 16,
    })
    return request


@pytest.mark.parametrize("case, conditional", [(case, False) for case in DYNAMIC_TABLE] + [("noon", True),
                                                                                          ("dry_hot", True)])
def test_dynamic_photosynthesis_agrees(compared, reference, case, conditional):
    scenes = both_rows(compared, reference, 4)
    request = dynamic_request(case, 8, conditional)
    got, expected = run_both(compared, reference, "execute_photosynthesis_process_dynamic", request, scenes)
    assert got["iterations"] == expected["iterations"] and got["converged"] is expected["converged"]
    np.testing.assert_array_equal(got["element_converged"], expected["element_converged"])
    np.testing.assert_allclose(got["temperature"], expected["temperature"], rtol=0, atol=0.05)
    for key in ("an", "gs", "ci", "phi_f", "net_radiation", "sensible_heat", "latent_heat", "emitted_longwave",
                "absorbed_longwave", "an_sunlit", "an_shaded"):
        floor = 1e-3 * float(np.max(np.abs(expected[key]), initial=0.0))
        np.testing.assert_allclose(got[key], expected[key], rtol=1e-3, atol=floor, err_msg=key)
    # The scene keeps the request's emissivities (where it reports them: the OptiX scene does not) and the
    # temperatures of the last longwave pass on the solved elements; the others have no override, as before.
    solved = request["active"] == 1
    if hasattr(scenes[0], "get_primitive_emissivities"):
        np.testing.assert_array_equal(scenes[0].get_primitive_emissivities(),
                                      np.where(solved, request["emissivity"], np.nan))
    np.testing.assert_array_equal(scenes[0].get_primitive_temperatures(), np.where(solved, got["temperature"], np.nan))


ENERGY_TABLE = {
    "precomputed": {},
    "traced_shortwave": {"precomputed_shortwave": False, "sw_direct": 700.0, "sw_diffuse_radiance": 40.0,
                         "sun_dir_x": 0.3, "material_sw_albedo": np.array([0.2, 0.1], np.float32)},
    "damped_transpiring": {"damping": 0.4, "material_latent_coefficient": np.array([0.03, 0.0], np.float32),
                           "vapor_pressure": 1100.0, "material_sidedness": np.array([2.0, 1.0], np.float32)},
    "short_limits": {"max_iterations": 2, "newton_max_iterations": 2},
}


def energy_request(case, n):
    request = process_requests.energy_request_for(n, np.arange(n) % 2)
    request.update({"absorbed_shortwave_top": np.linspace(200, 600, n).astype(np.float32),
                    "absorbed_shortwave_bottom": np.linspace(0, 80, n).astype(np.float32),
                    "material_active": np.array([1, 1], np.uint8), "n_samples": 16})
    request.update(ENERGY_TABLE[case])
    return request


def balance_derivative(payload, request):
    """d(R_n - H - LE - G)/dT at the reported temperatures (W m-2 K-1, magnitude)."""
    materials = request["primitive_material_ids"]
    t = payload["temperature"].astype(np.float64)
    emissivity = request["material_emissivity"][materials]
    sides = request["material_sidedness"][materials]
    es = 610.78 * np.exp(17.27 * (t - 273.15) / (t - 273.15 + 237.3))
    slope = es * 17.27 * 237.3 / (t - 273.15 + 237.3) ** 2
    return (4 * emissivity * sides * SIGMA * t**3 + request["material_sensible_derivative"][materials]
            + request["material_latent_coefficient"][materials] * slope)


def residual_bound(payload, request):
    """How far from zero R_n - H - LE - G may be at the reported temperatures: the final pass evaluates
    the fluxes at the loop's temperatures, at most final change / damping from the last Newton root
    (itself within the Newton tolerance), times the balance's temperature derivative there."""
    step = payload["final_max_temperature_change"] / request["damping"] + request["newton_tolerance"]
    return balance_derivative(payload, request) * step + 1e-4 * np.abs(payload["net_radiation"])


@pytest.mark.parametrize("case", ENERGY_TABLE)
def test_energy_balance_process_agrees_and_closes(compared, reference, case):
    scenes = both_rows(compared, reference, 3)
    request = energy_request(case, 6)
    got, expected = run_both(compared, reference, "execute_energy_balance_process", request, scenes)
    assert got["iterations"] == expected["iterations"] and got["converged"] is expected["converged"]
    assert len(got["history"]) == got["iterations"]
    np.testing.assert_array_equal(got["element_converged"], expected["element_converged"])
    np.testing.assert_allclose(got["temperature"], expected["temperature"], rtol=0, atol=0.05)
    for key in ("absorbed_shortwave", "absorbed_longwave", "net_radiation", "sensible_heat", "latent_heat",
                "emitted_longwave", "ground_heat"):
        np.testing.assert_allclose(got[key], expected[key], rtol=1e-3, atol=1e-2, err_msg=key)
    if got["converged"]:
        residual = got["net_radiation"] - got["sensible_heat"] - got["latent_heat"] - got["ground_heat"]
        assert np.all(np.abs(residual) <= residual_bound(got, request))
    np.testing.assert_array_equal(scenes[0].get_primitive_temperatures(), got["temperature"])


def test_energy_balance_through_mutual_exchange(compared, reference):
    """Two stacked rows: the upper row's bottom faces and the lower row's top faces see each other, so every
    element's longwave depends on the others' temperatures, and the backends' transports draw different
    rays. Each face's longwave is the mean of n cosine-weighted samples of pi times the radiance seen,
    which lies between the sky's and the hottest face's: its standard error is at most pi (L_max - L_min)
    / (2 sqrt(n)) (Popoviciu's bound), whatever the backend. The temperatures may differ by what that makes
    of them through the balance's derivative."""
    scenes = both_rows(compared, reference, 2, heights=(0.0, 0.6))
    request = energy_request("precomputed", 8)
    request.update({"material_sidedness": np.array([2.0, 2.0], np.float32), "n_samples": 4096,
                    "max_iterations": 15})
    got, expected = run_both(compared, reference, "execute_energy_balance_process", request, scenes)
    assert got["converged"]

    emissivity = request["material_emissivity"][request["primitive_material_ids"]]
    temperatures = np.concatenate([got["temperature"], expected["temperature"]]).astype(np.float64)
    seen = np.append(np.tile(emissivity, 2) * SIGMA * temperatures**4, request["sky_lw_radiance"] * math.pi)
    face_error = (seen.max() - seen.min()) / (2 * math.sqrt(request["n_samples"]))
    absorbed_error = emissivity * math.sqrt(2) * face_error  # two faces
    z = scipy.stats.norm.isf(1e-3 / 16)  # eight elements, two-sided, a joint false-alarm rate of 1e-3
    tolerance = z * math.sqrt(2) * absorbed_error / balance_derivative(got, request) + 1e-3  # + the leaf solves
    assert np.all(np.abs(got["temperature"] - expected["temperature"]) <= tolerance), (
        got["temperature"], expected["temperature"], tolerance)
    # the reference's transport at the compared backend's temperatures gives its longwave
    scenes[1].set_primitive_temperatures(got["temperature"])
    reference_longwave = np.add(*reference.element_irradiance(scenes[1], 1, request["n_samples"],
                                                              sky_lw_radiance=request["sky_lw_radiance"])) * emissivity
    assert np.all(np.abs(got["absorbed_longwave"] - reference_longwave) <= z * math.sqrt(2) * absorbed_error)
    residual = got["net_radiation"] - got["sensible_heat"] - got["latent_heat"] - got["ground_heat"]
    assert np.all(np.abs(residual) <= residual_bound(got, request))
