"""The Vulkan plant processes against the CPU functions on the same requests, their request rejections
and their effects on the scene. The one-shot processes run on a scene manager that was never built."""
import pathlib
import shutil
import sys

import numpy as np
import pytest
import scipy.stats

import vorn_gpu
from vulkan_scenes import NO_NORMALS, UNIT_QUAD_INDICES, UNIT_QUAD_VERTICES

# The request builders and rejection tables of the CPU process tests.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "processes"))
import process_requests  # noqa: E402
from process_rejections import (DYNAMIC_CASES, ENERGY_CASES, PHYSIOLOGY_CASES, SIF_ASSEMBLY_CASES,  # noqa: E402
                                SIF_FINALIZE_CASES, STATIC_CASES, run)

@pytest.fixture(scope="module")
def unbuilt(context, trace_shader):
    return vorn_gpu.VulkanSceneManager(context, trace_shader)


def quad_scene(context, trace_shader, n_triangles=2, build=True):
    scene = vorn_gpu.VulkanSceneManager(context, trace_shader)
    scene.add_material(0, 0)
    scene.upload_spectral_params([0.2])
    mesh = scene.add_mesh(UNIT_QUAD_VERTICES, NO_NORMALS, UNIT_QUAD_INDICES[:n_triangles], 0)
    scene.add_instance(mesh, 0, 0, 0, 1)
    if build:
        scene.build()
    return scene


def assert_payloads_agree(vulkan, cpu, rtol, exact=()):
    """Same keys in the same order; flags and counts exact, floats within rtol of the CPU value, with an
    absolute floor of rtol times the field's largest magnitude for values that cancel to near zero."""
    assert list(vulkan) == list(cpu)
    for key, expected in cpu.items():
        got = vulkan[key]
        if isinstance(expected, np.ndarray) and expected.dtype == np.float32:
            assert got.dtype == np.float32 and got.shape == expected.shape, key
            floor = rtol * float(np.max(np.abs(expected), initial=0.0))
            np.testing.assert_allclose(got, expected, rtol=rtol, atol=floor, err_msg=key)
        elif isinstance(expected, np.ndarray):
            assert got.dtype == expected.dtype, key
            np.testing.assert_array_equal(got, expected, err_msg=key)
        elif key in exact or not isinstance(expected, float):
            assert got == expected, key
        else:
            assert got == pytest.approx(expected, rel=rtol, abs=rtol), key


# --------------------------------------------------------------------------------------------------
# physiology solver and static photosynthesis

# Each case: APAR (umol m-2 s-1 per band), CO2 (umol mol-1), leaf temperature (K), relative humidity,
# Vcmax25, and the iteration limit, each drawn around the case's values for every element. The
# tolerance stays above the float spacing of ci and T: below it a stop needs an exact repeat, which the
# CPU's and the device's last bits decide differently.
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
        "ball_berry_intercept": spread(0.02, 0.9), "quantum_yield": np.clip(spread(0.5, 1.2), 0, 1),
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
def test_physiology_solver_agrees_with_the_cpu(unbuilt, case, energy_balance):
    request = physiology_request_for(case)
    if energy_balance:
        with_energy_balance(request)
    cpu = vorn_gpu.solve_physiology_cpu(vorn_gpu.EmbreeSceneManager(), request)
    vulkan = vorn_gpu.solve_physiology_vulkan(unbuilt, request)
    assert_payloads_agree(vulkan["payload"], cpu["payload"], rtol=1e-4)
    assert vulkan["_execution"] == {"backend": "vulkan", "workflow": "physiology_solver",
                                    "executor": "vulkan.slang.physiology_solver", "native": True}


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
def test_static_photosynthesis_agrees_with_the_cpu(unbuilt, seed):
    request = static_request_for(seed)
    cpu = vorn_gpu.execute_photosynthesis_process_static_cpu(vorn_gpu.EmbreeSceneManager(), request)["payload"]
    vulkan = vorn_gpu.execute_photosynthesis_process_static_vulkan(unbuilt, request)
    assert_payloads_agree(vulkan["payload"], cpu, rtol=1e-4)
    active = vulkan["payload"]["active_mask"]
    assert set(np.unique(active)) == {0, 1}
    assert vulkan["_execution"]["executor"] == "vulkan.slang.photosynthesis_process_static"


# --------------------------------------------------------------------------------------------------
# SIF finalisation and source assembly

@pytest.mark.parametrize("element_yields", [False, True])
def test_sif_finalization_agrees_with_the_cpu(unbuilt, element_yields):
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
    cpu = vorn_gpu.finalize_sif_process_cpu(vorn_gpu.EmbreeSceneManager(), request)["payload"]
    vulkan = vorn_gpu.finalize_sif_process_vulkan(unbuilt, request)
    assert_payloads_agree(vulkan["payload"], cpu, rtol=0)
    assert vulkan["payload"]["absorbed_top"].shape == (n, 4)
    assert vulkan["_execution"]["workflow"] == "sif_process_finalization"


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


def test_sif_source_assembly_agrees_with_the_cpu(unbuilt):
    request = assembly_request(seed=9)
    cpu = vorn_gpu.assemble_sif_source_cpu(vorn_gpu.EmbreeSceneManager(), request)["payload"]
    first = vorn_gpu.assemble_sif_source_vulkan(unbuilt, request)["payload"]
    again = vorn_gpu.assemble_sif_source_vulkan(unbuilt, request)["payload"]
    # Counts exactly; the means within 1e-6 of the CPU's double-precision sums, whatever the order of
    # the device's atomic additions.
    assert_payloads_agree(first, cpu, rtol=1e-6)
    assert_payloads_agree(again, cpu, rtol=1e-6)
    assert 0 < cpu["spatial_counts"].sum() < 600  # some samples are skipped
    assert cpu["spatial_counts"].reshape(3, 20)[2].sum() == 0
    assert first["spatial_field"].reshape(3, 20, 3)[2].max() == 0  # the empty instance


def test_sif_source_sums_of_many_samples_stay_exact_to_float_precision(unbuilt):
    # 40,000 samples in one cell and bin: a plain float sum would drift by about sqrt(n) roundings
    # (some 1e-5 relative); the device's sums carry their rounding errors along.
    rng = np.random.default_rng(12)
    n = 40_000
    source = rng.uniform(0, 1, (1, n)).astype(np.float32) ** 4
    request = {
        "positions": np.full((n, 3), 0.5, np.float32), "normals": np.tile(np.float32([0, 0, 1]), (n, 1)),
        "instance_ids": np.zeros(n, np.int32), "grid_dims": np.ones((1, 3), np.int32), "source": source,
        "direct_source": source, "bounds_min": np.zeros((1, 3), np.float32),
        "bounds_max": np.ones((1, 3), np.float32), "cell_stride": 1, "theta_bins": 1, "phi_bins": 1,
    }
    payload = vorn_gpu.assemble_sif_source_vulkan(unbuilt, request)["payload"]
    exact = np.float32(source.astype(np.float64).sum() / n)
    for key in ("spatial_field", "orientation_field", "joint_field", "direct_joint_field"):
        assert payload[key][0] == pytest.approx(exact, rel=2.5e-7), key  # two roundings
    assert payload["joint_counts"].tolist() == [n]


# --------------------------------------------------------------------------------------------------
# rejections, scene effects and the coupled processes

ONE_SHOT = [
    ("physiology", vorn_gpu.solve_physiology_vulkan, process_requests.physiology_request, PHYSIOLOGY_CASES),
    ("static", vorn_gpu.execute_photosynthesis_process_static_vulkan, process_requests.static_request, STATIC_CASES),
    ("sif_finalize", vorn_gpu.finalize_sif_process_vulkan, process_requests.sif_finalize_request, SIF_FINALIZE_CASES),
    ("sif_assembly", vorn_gpu.assemble_sif_source_vulkan, process_requests.sif_assembly_request, SIF_ASSEMBLY_CASES),
]


@pytest.mark.parametrize("function, request_for, mutate, error, message", [
    pytest.param(function, request_for, *case, id=f"{name}-{k}")
    for name, function, request_for, cases in ONE_SHOT for k, case in enumerate(cases)])
def test_one_shot_rejections(unbuilt, function, request_for, mutate, error, message):
    run(function, unbuilt, request_for(), mutate, error, message)


COUPLED = [
    ("dynamic", vorn_gpu.execute_photosynthesis_process_dynamic_vulkan, process_requests.dynamic_request_for,
     DYNAMIC_CASES, "dynamic photosynthesis element count must match the scene"),
    ("energy", vorn_gpu.execute_energy_balance_process_vulkan, process_requests.energy_request_for, ENERGY_CASES,
     "energy balance element count must match the scene"),
]


def overrides(scene):
    return scene.get_primitive_temperatures().tolist(), scene.get_primitive_emissivities().tolist()


@pytest.mark.parametrize("function, request_for, mutate, error, message", [
    pytest.param(function, request_for, *case, id=f"{name}-{k}")
    for name, function, request_for, cases, _ in COUPLED for k, case in enumerate(cases)])
def test_coupled_rejections_leave_the_scene_alone(context, trace_shader, function, request_for, mutate, error,
                                                  message):
    scene = quad_scene(context, trace_shader, n_triangles=1, build=False)
    run(function, scene, request_for(1), mutate, error, message)
    assert overrides(scene) == ([], [])


@pytest.mark.parametrize("function, request_for, mismatch", [(f, r, m) for _, f, r, _, m in COUPLED])
def test_coupled_processes_need_a_matching_built_scene(context, trace_shader, function, request_for, mismatch):
    scene = quad_scene(context, trace_shader)
    scene.set_primitive_temperatures(np.array([280, 281], np.float32))
    before = overrides(scene)
    with pytest.raises(ValueError, match=f"^{mismatch}$"):
        function(scene, request_for(3))
    assert overrides(scene) == before
    unbuilt = quad_scene(context, trace_shader, build=False)
    with pytest.raises(RuntimeError, match="^Vulkan: build the scene before energy-balance transport$"):
        function(unbuilt, request_for(2))
    assert overrides(unbuilt) == ([], [])


@pytest.mark.parametrize("function, request_for, program", [
    (vorn_gpu.execute_photosynthesis_process_dynamic_vulkan, process_requests.dynamic_request_for, "physiology.spv"),
    (vorn_gpu.execute_energy_balance_process_vulkan, process_requests.energy_request_for,
     "energy_balance_process.spv")])
def test_a_failing_run_restores_the_overrides(context, trace_shader, tmp_path, function, request_for, program):
    # A shader directory without the leaf program: the run fails after it installed the request's
    # emissivities, and the scene gets back what it had.
    lonely = tmp_path / "trace_closest.spv"
    shutil.copyfile(trace_shader, lonely)
    scene = quad_scene(context, str(lonely))
    scene.set_primitive_emissivities(np.array([0.5, 0.6], np.float32))
    before = overrides(scene)
    with pytest.raises(RuntimeError, match=f"^Vulkan shader not found: .*{program}$"):
        function(scene, request_for(2))
    assert overrides(scene) == before


# Coupled processes. Horizontal triangles in one plane see only the sky on both faces, so the
# transport is exact on both backends (a cosine-weighted estimate of an isotropic sky is pi L on every
# ray) and the two loops must agree to the leaf solves' precision.

def row_of_quads(manager, count, heights=(0.0,)):
    manager.add_material(0, 0)
    if isinstance(manager, vorn_gpu.VulkanSceneManager):
        manager.upload_spectral_params([0.2])
    mesh = manager.add_mesh(UNIT_QUAD_VERTICES, NO_NORMALS, UNIT_QUAD_INDICES, 0)
    for z in heights:
        for k in range(count):
            manager.add_instance(mesh, float(k), 0.0, float(z), 1.0)
    manager.build()
    return manager


def both_scenes(context, trace_shader, count, heights=(0.0,)):
    return (row_of_quads(vorn_gpu.VulkanSceneManager(context, trace_shader), count, heights),
            row_of_quads(vorn_gpu.EmbreeSceneManager(), count, heights))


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
def test_dynamic_photosynthesis_agrees_with_the_cpu(context, trace_shader, case, conditional):
    vulkan_scene, cpu_scene = both_scenes(context, trace_shader, 4)
    request = dynamic_request(case, 8, conditional)
    cpu = vorn_gpu.execute_photosynthesis_process_dynamic_cpu(cpu_scene, request)["payload"]
    result = vorn_gpu.execute_photosynthesis_process_dynamic_vulkan(vulkan_scene, request)
    vulkan = result["payload"]
    assert vulkan["iterations"] == cpu["iterations"] and vulkan["converged"] is cpu["converged"]
    np.testing.assert_array_equal(vulkan["element_converged"], cpu["element_converged"])
    np.testing.assert_allclose(vulkan["temperature"], cpu["temperature"], rtol=0, atol=0.05)
    for key in ("an", "gs", "ci", "phi_f", "net_radiation", "sensible_heat", "latent_heat", "emitted_longwave",
                "absorbed_longwave", "an_sunlit", "an_shaded"):
        floor = 1e-3 * float(np.max(np.abs(cpu[key]), initial=0.0))
        np.testing.assert_allclose(vulkan[key], cpu[key], rtol=1e-3, atol=floor, err_msg=key)
    assert result["_execution"]["executor"] == "vulkan.slang.photosynthesis_process_dynamic"
    # The scene keeps the request's emissivities and the temperatures of the last longwave pass.
    np.testing.assert_array_equal(vulkan_scene.get_primitive_emissivities(), request["emissivity"])
    np.testing.assert_array_equal(vulkan_scene.get_primitive_temperatures(), vulkan["temperature"])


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


def residual_bound(payload, request):
    """How far from zero R_n - H - LE - G may be at the reported temperatures: the final pass evaluates
    the fluxes at the loop's temperatures, at most final change / damping from the last Newton root
    (itself within the Newton tolerance), times the balance's temperature derivative there."""
    materials = request["primitive_material_ids"]
    t = payload["temperature"].astype(np.float64)
    emissivity = request["material_emissivity"][materials]
    sides = request["material_sidedness"][materials]
    es = 610.78 * np.exp(17.27 * (t - 273.15) / (t - 273.15 + 237.3))
    slope = es * 17.27 * 237.3 / (t - 273.15 + 237.3) ** 2
    derivative = (4 * emissivity * sides * 5.6703744e-8 * t**3 + request["material_sensible_derivative"][materials]
                  + request["material_latent_coefficient"][materials] * slope)
    step = payload["final_max_temperature_change"] / request["damping"] + request["newton_tolerance"]
    return derivative * step + 1e-4 * np.abs(payload["net_radiation"])


@pytest.mark.parametrize("case", ENERGY_TABLE)
def test_energy_balance_process_agrees_with_the_cpu_and_closes(context, trace_shader, case):
    vulkan_scene, cpu_scene = both_scenes(context, trace_shader, 3)
    request = energy_request(case, 6)
    cpu = vorn_gpu.execute_energy_balance_process_cpu(cpu_scene, request)["payload"]
    vulkan = vorn_gpu.execute_energy_balance_process_vulkan(vulkan_scene, request)["payload"]
    assert list(vulkan) == list(cpu)
    assert vulkan["iterations"] == cpu["iterations"] and vulkan["converged"] is cpu["converged"]
    assert len(vulkan["history"]) == vulkan["iterations"]
    np.testing.assert_array_equal(vulkan["element_converged"], cpu["element_converged"])
    np.testing.assert_allclose(vulkan["temperature"], cpu["temperature"], rtol=0, atol=0.05)
    for key in ("absorbed_shortwave", "absorbed_longwave", "net_radiation", "sensible_heat", "latent_heat",
                "emitted_longwave", "ground_heat"):
        np.testing.assert_allclose(vulkan[key], cpu[key], rtol=1e-3, atol=1e-2, err_msg=key)
    if vulkan["converged"]:
        residual = vulkan["net_radiation"] - vulkan["sensible_heat"] - vulkan["latent_heat"] - vulkan["ground_heat"]
        assert np.all(np.abs(residual) <= residual_bound(vulkan, request))
    np.testing.assert_array_equal(vulkan_scene.get_primitive_temperatures(), vulkan["temperature"])


def test_energy_balance_through_mutual_exchange(context, trace_shader):
    # Two stacked rows: the upper row's bottom faces and the lower row's top faces see each other, so
    # every element's longwave depends on the others' temperatures. The backends' transports draw
    # different rays (the CPU's streams depend on which worker takes an element, so its loop settles
    # only to within its noise); the temperatures may differ by what the standard error of the absorbed
    # longwave makes of them through the balance's derivative.
    vulkan_scene, cpu_scene = both_scenes(context, trace_shader, 2, heights=(0.0, 0.6))
    request = energy_request("precomputed", 8)
    request.update({"material_sidedness": np.array([2.0, 2.0], np.float32), "n_samples": 4096,
                    "max_iterations": 15})
    cpu = vorn_gpu.execute_energy_balance_process_cpu(cpu_scene, request)["payload"]
    vulkan = vorn_gpu.execute_energy_balance_process_vulkan(vulkan_scene, request)["payload"]
    assert vulkan["converged"]

    # Repeated CPU calls are no independent draws (a worker's stream repeats), but the device always
    # draws the first n samples of one stream: calls with n = k * 512 give 16 disjoint blocks whose
    # spread is the standard error, scaled to the loop's 4096 samples.
    emissivity = request["material_emissivity"][request["primitive_material_ids"]]
    block, blocks = 512, 16
    means = np.array([np.add(*vulkan_scene.run_energy_balance_gpu(1, k * block, 0.0, 0.0, request["sky_lw_radiance"],
                                                                  0.0, 0.0, 1.0, True, np.zeros(0, np.float32)))
                      for k in range(1, blocks + 1)], np.float64) * emissivity
    sums = np.arange(1, blocks + 1)[:, None] * means
    block_means = np.diff(sums, axis=0, prepend=0.0)
    standard_error = block_means.std(axis=0, ddof=1) * np.sqrt(block / request["n_samples"])
    t = vulkan["temperature"].astype(np.float64)
    derivative = 4 * emissivity * 2 * 5.6703744e-8 * t**3 + request["material_sensible_derivative"][0]
    # Student's t for eight elements at a joint false-alarm rate of 1e-3.
    z = scipy.stats.t.ppf(1 - 1e-3 / 16, df=blocks - 1)
    tolerance = z * np.sqrt(2) * standard_error / derivative + 1e-3  # plus the leaf solves' precision
    assert np.all(np.abs(vulkan["temperature"] - cpu["temperature"]) <= tolerance), (vulkan["temperature"],
                                                                                     cpu["temperature"], tolerance)
    cpu_scene.set_primitive_temperatures(vulkan["temperature"])
    cpu_longwave = np.add(*vorn_gpu.run_energy_balance_cpu(cpu_scene, n_samples=request["n_samples"], band_type=1,
                                                           sky_lw_radiance=request["sky_lw_radiance"],
                                                           two_sided=True)) * emissivity
    assert np.all(np.abs(vulkan["absorbed_longwave"] - cpu_longwave) <= z * np.sqrt(2) * standard_error)
    # The loop's longwave is the transport's at the final temperatures (the same rays on every call).
    top, bottom = vulkan_scene.run_energy_balance_gpu(1, request["n_samples"], 0.0, 0.0, request["sky_lw_radiance"],
                                                      0.0, 0.0, 1.0, True, np.zeros(0, np.float32))
    np.testing.assert_allclose(vulkan["absorbed_longwave"], emissivity * (top + bottom), rtol=1e-6)
    residual = vulkan["net_radiation"] - vulkan["sensible_heat"] - vulkan["latent_heat"] - vulkan["ground_heat"]
    assert np.all(np.abs(residual) <= residual_bound(vulkan, request))
