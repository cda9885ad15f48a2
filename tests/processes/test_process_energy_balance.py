"""The coupled CPU processes on horizontal triangles that see only the sky: the energy-balance process
against the root of its balance, and the dynamic photosynthesis process against the leaf energy
balance it must close."""
import numpy as np
import pytest
from scipy.optimize import brentq

import vorn_gpu

SIGMA = 5.6703744e-8


def balance_root(shortwave, sky_longwave, h, air):
    return brentq(lambda t: shortwave + sky_longwave - SIGMA * t**4 - h * (t - air), 200, 400, xtol=1e-10)


@pytest.mark.parametrize("damping", [1.0, 0.5])
def test_energy_balance_converges_to_the_root_of_the_balance(scene_of, energy_request, damping):
    scene = scene_of(1)
    request = energy_request(1)
    request["damping"] = damping
    p = vorn_gpu.execute_energy_balance_process_cpu(scene, request)["payload"]
    root = balance_root(400, 350, 10, 293.15)
    assert root == pytest.approx(313.43, abs=0.01)
    assert p["temperature"][0] == pytest.approx(root, abs=2e-3)
    # An open sky of radiance L delivers pi L to a face.
    assert p["absorbed_longwave_top"][0] == pytest.approx(350, rel=1e-6)
    assert p["absorbed_longwave"][0] == p["absorbed_longwave_top"][0] and p["absorbed_longwave_bottom"][0] == 0
    assert p["emitted_longwave"][0] == pytest.approx(SIGMA * root**4, rel=1e-5)
    assert p["net_radiation"][0] - p["sensible_heat"][0] == pytest.approx(0, abs=0.05)
    assert p["converged"] is True and p["element_converged"][0] == 1
    assert p["final_max_temperature_change"] < request["convergence_tolerance"]
    # One history entry per outer iteration, numbered from 1; the last is the final metric.
    assert len(p["history"]) == p["iterations"] > (1 if damping == 1.0 else 5)
    assert [h["iteration"] for h in p["history"]] == list(range(1, p["iterations"] + 1))
    assert p["history"][-1]["max_dT"] == pytest.approx(p["final_max_temperature_change"])
    assert p["history"][0]["max_dT"] == pytest.approx(damping * (root - 293.15), rel=1e-3)
    # The scene keeps the request's emissivities and the temperatures of the last longwave pass.
    np.testing.assert_array_equal(scene.get_primitive_emissivities(), [1.0])
    np.testing.assert_array_equal(scene.get_primitive_temperatures(), p["temperature"])


def test_inactive_element_keeps_its_initial_temperature(scene_of, energy_request):
    scene = scene_of(2)
    request = energy_request(2, materials=[1, 0])  # material 1 is inactive
    p = vorn_gpu.execute_energy_balance_process_cpu(scene, request)["payload"]
    np.testing.assert_array_equal(p["active_mask"], [0, 1])
    assert p["temperature"][0] == np.float32(280.0)
    assert p["temperature"][1] == pytest.approx(balance_root(400, 350, 10, 293.15), abs=2e-3)
    for key in ("net_radiation", "sensible_heat", "latent_heat", "ground_heat", "emitted_longwave"):
        assert p[key][0] == 0, key
    assert p["element_converged"][0] == 0 and p["converged"] is True
    # Inactive or not, every element absorbs what reaches it.
    assert p["absorbed_longwave_top"][0] == pytest.approx(0.9 * 350, rel=1e-6)
    # the scene keeps the solved element's values only: the inactive one has no override (NaN), as before
    np.testing.assert_allclose(scene.get_primitive_emissivities(), [np.nan, 1.0])
    np.testing.assert_array_equal(scene.get_primitive_temperatures(), [np.nan, p["temperature"][1]])


def test_traced_shortwave_of_an_open_horizontal_face(scene_of, energy_request):
    request = energy_request(1)
    request.update({"precomputed_shortwave": False, "absorbed_shortwave_top": np.zeros(0, np.float32),
                    "absorbed_shortwave_bottom": np.zeros(0, np.float32), "sw_direct": 500.0,
                    "sw_diffuse_radiance": 100 / np.pi, "material_sw_albedo": np.array([0.2, 0.0], np.float32),
                    "sun_dir_z": 2.0})
    p = vorn_gpu.execute_energy_balance_process_cpu(scene_of(1), request)["payload"]
    # Sun at the zenith plus an isotropic sky, reduced by the albedo; one side only.
    assert p["absorbed_shortwave_top"][0] == pytest.approx(0.8 * (500 + 100), rel=1e-5)
    assert p["absorbed_shortwave_bottom"][0] == 0
    assert p["temperature"][0] == pytest.approx(balance_root(480, 350, 10, 293.15), abs=2e-3)


def test_vanishing_newton_derivative_is_reported_unconverged(scene_of, energy_request):
    request = energy_request(1)
    request.update({"material_emissivity": np.zeros(2, np.float32),
                    "material_sensible_derivative": np.zeros(2, np.float32), "max_iterations": 3})
    p = vorn_gpu.execute_energy_balance_process_cpu(scene_of(1), request)["payload"]
    assert p["temperature"][0] == np.float32(293.15)
    assert p["element_converged"][0] == 0 and p["converged"] is False
    assert p["iterations"] == 3 and len(p["history"]) == 3


def closure(p):
    return p["net_radiation"] - p["sensible_heat"] - p["latent_heat"]


def test_dynamic_photosynthesis_closes_the_leaf_energy_balance(scene_of, dynamic_request):
    scene = scene_of(2)
    request = dynamic_request(2)
    request["active"] = np.array([1, 0], np.uint8)
    request["initial_temperature"] = np.array([295, 290], np.float32)
    p = vorn_gpu.execute_photosynthesis_process_dynamic_cpu(scene, request)["payload"]
    assert p["converged"] is True and p["iterations"] > 1
    np.testing.assert_array_equal(p["element_converged"], [1, 0])
    assert p["absorbed_longwave_top"][0] == pytest.approx(0.97 * 330, rel=1e-6)
    assert p["net_radiation"][0] == pytest.approx(350 + p["absorbed_longwave"][0] - p["emitted_longwave"][0], rel=1e-5)
    assert closure(p)[0] == pytest.approx(0, abs=0.5)
    assert p["an"][0] > 0 and p["phi_f"][0] > 0
    # The inactive element: initial temperature, no physiology, but it still emits.
    assert p["temperature"][1] == np.float32(290)
    for key in ("an", "gs", "ci", "phi_f", "net_radiation", "sensible_heat", "latent_heat"):
        assert p[key][1] == 0, key
    assert p["emitted_longwave"][1] == pytest.approx(0.97 * SIGMA * 290.0**4, rel=1e-5)
    for key in ("temperature_sunlit", "temperature_shaded", "sunlit_fraction", "apar_sunlit", "apar_shaded",
                "an_sunlit", "an_shaded"):
        assert p[key].shape == (0,), key
    np.testing.assert_allclose(scene.get_primitive_emissivities(), [0.97, np.nan])
    np.testing.assert_array_equal(scene.get_primitive_temperatures(), [p["temperature"][0], np.nan])


def test_dynamic_photosynthesis_accepts_a_leaf_without_longwave_exchange(scene_of, dynamic_request):
    # Emissivity 0 is valid in the dynamic request; the loop must carry it through its physiology passes.
    request = dynamic_request(2)
    request["emissivity"] = np.array([0.0, 0.97], np.float32)
    request["fluorescent"] = np.array([1, 0], np.uint8)
    p = vorn_gpu.execute_photosynthesis_process_dynamic_cpu(scene_of(2), request)["payload"]
    assert p["converged"] is True
    assert p["absorbed_longwave"][0] == 0 and p["emitted_longwave"][0] == 0
    np.testing.assert_allclose(p["net_radiation"], [350, 350 + 0.97 * 330 - p["emitted_longwave"][1]], rtol=1e-5)
    np.testing.assert_allclose(closure(p), 0, atol=0.5)
    assert p["phi_f"][0] > 0 and p["phi_f"][1] == 0  # element 1 is active but not fluorescent


def test_conditional_mode_blends_sunlit_and_shaded_passes(scene_of, dynamic_request):
    request = dynamic_request(2, conditional=True)
    request["active"] = np.array([1, 0], np.uint8)
    request["sunlit_fraction"] = np.array([0.4, 0.7], np.float32)
    p = vorn_gpu.execute_photosynthesis_process_dynamic_cpu(scene_of(2), request)["payload"]
    # each part of the active element solves its own balance, the sunlit one under more light warmer; the
    # inactive element is not solved and stays at the loop temperature
    assert p["temperature_sunlit"][0] > p["temperature"][0] > p["temperature_shaded"][0]
    assert p["temperature_sunlit"][1] == p["temperature_shaded"][1] == p["temperature"][1]
    np.testing.assert_array_equal(p["apar_sunlit"], request["apar_sunlit"])
    f = request["sunlit_fraction"]
    np.testing.assert_allclose(p["an"], f * p["an_sunlit"] + (1 - f) * p["an_shaded"], rtol=1e-5)
    assert p["an_sunlit"][0] > p["an_shaded"][0]
    # The blend is written for the inactive element too; its yield is masked and it never converges.
    assert p["an"][1] != 0 and p["phi_f"][1] == 0 and p["element_converged"][1] == 0
    assert p["element_converged"][0] == 1 and p["converged"] is True


def test_single_iteration_reports_the_final_metric(scene_of, energy_request):
    request = energy_request(1)
    request["max_iterations"] = 1
    p = vorn_gpu.execute_energy_balance_process_cpu(scene_of(1), request)["payload"]
    # The step moved 20 K; the diagnostic's metric at the new temperature replaces that entry.
    assert p["iterations"] == 1 and len(p["history"]) == 1
    assert p["history"][0]["max_dT"] == p["final_max_temperature_change"] < 1e-3
    assert p["converged"] is True


def leaves_over_ground(n_leaves=30, seed=3):
    """A 2 m tile of small random leaf triangles (material 1) over a ground (material 0): the longwave a
    leaf absorbs from the ground, the sky and the other leaves is a Monte Carlo estimate."""
    rng = np.random.default_rng(seed)
    scene = vorn_gpu.EmbreeSceneManager()
    scene.add_material(0, 0)
    ground = vorn_gpu.make_ground_plane(1.0, 1.0)
    no_normals = np.zeros((0, 3), np.float32)
    scene.add_instance(scene.add_mesh(ground["vertices"], no_normals, ground["indices"], 0), 1.0, 1.0, 0.0)
    corners = rng.uniform([0, 0, 0.2], [2, 2, 1.0], (n_leaves, 1, 3)) + rng.normal(0, 0.08, (n_leaves, 3, 3))
    leaves = np.arange(3 * n_leaves, dtype=np.int32).reshape(-1, 3)
    scene.add_instance(scene.add_mesh(corners.reshape(-1, 3).astype(np.float32), no_normals, leaves, 1))
    scene.set_repetitive(5, 2.0, 2.0)
    scene.build()
    return scene


@pytest.mark.parametrize("process", ["energy_balance", "dynamic_photosynthesis"])
@pytest.mark.parametrize("tolerance, iterations, converges", [(0.01, 2, False), (100.0, 8, True)])
def test_converged_means_every_active_element_converged(energy_request, dynamic_request, process, tolerance,
                                                        iterations, converges):
    """Two damped passes from temperatures far from the balance leave the leaves moving by far more than
    0.01 K, so neither the loop nor the leaves converge, although every leaf's own solve does; a tolerance
    above every move makes both converge."""
    scene = leaves_over_ground()
    n = scene.n_primitives()
    if process == "energy_balance":
        # the request's material 0 is active, 1 is not: leaves 0, ground 1
        request = energy_request(n, materials=scene.get_primitive_mat_ids() == 0)
        request.update({"material_sidedness": np.array([2.0, 1.0], np.float32), "damping": 0.8})
        run = vorn_gpu.execute_energy_balance_process_cpu
    else:
        request = dynamic_request(n)
        request["active"] = (scene.get_primitive_mat_ids() == 1).astype(np.uint8)
        run = vorn_gpu.execute_photosynthesis_process_dynamic_cpu
    request.update({"n_samples": 4, "max_iterations": iterations, "convergence_tolerance": tolerance})
    p = run(scene, request)["payload"]
    active = p["active_mask"] == 1
    assert p["converged"] is converges
    assert p["converged"] == bool(p["element_converged"][active].all())
