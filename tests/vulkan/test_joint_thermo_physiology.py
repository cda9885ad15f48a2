"""Joint thermo-physiology on Vulkan: an almost transparent owner against its analytic root, the joint state's
generations and counters over converged and unconverged solves, the scene's overrides left exactly as they
were, and the preconditions and index checks (the agreement with the CPU solver is tested in
tests/backends)."""
import math
import pathlib
import sys

import numpy as np
import pytest

import vorn_gpu

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "turbid"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "processes"))
from test_joint import DEFAULTS, balance_root, joint_request  # noqa: E402
from turbid_scenes import joint_canopy  # noqa: E402
from turbid_scenes import turbid_owner as owner  # noqa: E402

NO_FALLBACK = ". No fallback was performed."
PREFIX = "Vulkan joint_thermo_physiology "


def exact(message):
    return "^" + message.replace(".", r"\.").replace("(", r"\(").replace(")", r"\)") + "$"


@pytest.fixture
def make_vulkan(context, trace_shader, shader_dir):
    artifact = str(shader_dir / "turbid_sampling.spv")

    def build(scene, batch):
        return vorn_gpu._build_turbid_domains_vulkan(context, scene, artifact, batch)

    def make(**kwargs):
        scene = vorn_gpu.VulkanSceneManager(context, trace_shader)
        return scene, joint_canopy(scene, build, **kwargs)
    return make


def test_transparent_owner_reaches_its_root(make_vulkan):
    scene, domain = make_vulkan(density=1e-3, owners=1, budget=16)
    element = owner(domain["domain_id"], 0, absorbed_shortwave_sunlit=500.0, absorbed_shortwave_shaded=60.0,
                    ground_heat=10.0)
    result = vorn_gpu._execute_joint_thermo_physiology_vulkan(scene, joint_request([element], max_iterations=200))
    assert result["converged"]
    assert list(result) == ["backend", "workflow", "executor", "native", "temperature", "sunlit_fraction",
                            "temperature_sunlit", "temperature_shaded", "an", "an_sunlit", "an_shaded", "gs",
                            "gs_sunlit", "gs_shaded", "absorbed_longwave", "net_radiation", "net_radiation_sunlit",
                            "net_radiation_shaded", "sensible_heat", "sensible_heat_sunlit", "sensible_heat_shaded",
                            "latent_heat", "latent_heat_sunlit", "latent_heat_shaded", "iterations", "converged",
                            "max_temperature_change", "max_energy_residual", "max_physiology_change", "mesh", "turbid",
                            "residency"]
    assert (result["backend"], result["executor"]) == ("vulkan", "vulkan.slang.joint_thermo_physiology")
    # Almost every ray leaves the sparse cube, and sees the sky above the horizon alone: a face of normal n
    # receives pi L (1 + n_z) / 2, so the two faces of any leaf pi L together. Which of a face's rays point up
    # is binomial: the two faces' sum has at most the variance (pi L)^2 / 2 per ray.
    absorbed_lw = math.pi * 80.0 * 0.95
    rays = domain["sample_count"] * joint_request([element], max_iterations=200)["rays_per_element"]
    standard_error = absorbed_lw * math.sqrt(0.5 / rays)
    assert abs(result["absorbed_longwave"][0] - absorbed_lw) <= 4 * standard_error + 2e-3 * absorbed_lw
    e = dict(DEFAULTS, **element)
    for half, shortwave in (("sunlit", 500.0), ("shaded", 60.0)):
        assert result["temperature_" + half][0] == pytest.approx(
            balance_root(shortwave + float(result["absorbed_longwave"][0]), e), abs=0.05)


def residency_of(result):
    return result["residency"]


def test_joint_state_generations_and_counters(make_vulkan):
    scene, domain = make_vulkan(owners=1, budget=16)
    element = owner(domain["domain_id"], 0, absorbed_shortwave_sunlit=300.0)
    first = vorn_gpu._execute_joint_thermo_physiology_vulkan(scene, joint_request([element], rays_per_element=4))
    second = vorn_gpu._execute_joint_thermo_physiology_vulkan(scene, joint_request([element], rays_per_element=4))
    assert first["converged"] and second["converged"]
    dispatches = first["iterations"] + second["iterations"]
    assert residency_of(second) == {"joint_generation": 2, "mesh_generation": 2, "turbid_generation": 2,
                                    "iteration_dispatches": dispatches, "scalar_downloads": dispatches,
                                    "element_downloads": 0}
    # An unconverged solve reports its own dispatches on top of the stored ones, but stores nothing: the
    # next solve counts from the stored state again.
    cold = dict(element, initial_temperature_sunlit=250.0, initial_temperature_shaded=250.0)
    unconverged = vorn_gpu._execute_joint_thermo_physiology_vulkan(
        scene, joint_request([cold], max_iterations=2, damping=0.5, rays_per_element=4))
    assert (unconverged["converged"], unconverged["iterations"]) == (False, 2)
    assert residency_of(unconverged) == {"joint_generation": 2, "mesh_generation": 2, "turbid_generation": 2,
                                         "iteration_dispatches": dispatches + 2, "scalar_downloads": dispatches + 2,
                                         "element_downloads": 0}
    third = vorn_gpu._execute_joint_thermo_physiology_vulkan(scene, joint_request([element], rays_per_element=4))
    assert residency_of(third)["joint_generation"] == 3
    assert residency_of(third)["iteration_dispatches"] == dispatches + third["iterations"]


def test_scene_overrides_stay_exactly_as_they_were(make_vulkan):
    scene, domain = make_vulkan(owners=1, budget=16)
    temperatures = np.linspace(280.0, 300.0, scene.n_primitives()).astype(np.float32)
    scene.set_primitive_temperatures(temperatures)
    element = owner(domain["domain_id"], 0, absorbed_shortwave_sunlit=300.0)
    requests = [joint_request([element], rays_per_element=4),
                joint_request([dict(element, initial_temperature_sunlit=250.0)], max_iterations=1, damping=0.5),
                joint_request([element, {"local": 999}])]
    for request in requests:
        try:
            vorn_gpu._execute_joint_thermo_physiology_vulkan(scene, request)
        except IndexError:
            pass
        np.testing.assert_array_equal(scene.get_primitive_temperatures(), temperatures)
        assert scene.get_primitive_emissivities().size == 0


@pytest.mark.parametrize("elements, extra, error, message", [
    ([{}], {}, RuntimeError, PREFIX + "requires a resident Turbid domain" + NO_FALLBACK),
    ([owner(None, 0), owner(12345, 0)], {}, RuntimeError, PREFIX + "currently requires one resident Turbid domain"
     + NO_FALLBACK),
    ([owner(99999, 0)], {}, ValueError, "Stale TurbidDomain handle belongs to another scene/domain" + NO_FALLBACK),
    ([owner(None, 0, instance=7)], {}, ValueError, "Vulkan joint Turbid instance is outside the scene"),
    ([owner(None, 0), {"local": 26}], {}, IndexError, "invalid vector subscript"),
    ([owner(None, 0), {"representation": 2}], {"terrain_primitive_indices": np.array([30], np.uint32)}, IndexError,
     "invalid vector subscript"),
    ([owner(None, 3, instance=0)], {}, IndexError, "invalid vector subscript"),
    ([owner(None, 0, medium=-1)], {}, IndexError, "invalid vector subscript"),
    # an owner no element names has no instance to trace from
    ([owner(None, 0)], {}, ValueError, "Vulkan Turbid radiation owner instance is not resident"),
])
def test_preconditions_and_indices(make_vulkan, elements, extra, error, message):
    scene, domain = make_vulkan(budget=8)
    for e in elements:
        if e.get("domain", 0) is None:
            e["domain"] = domain["domain_id"]
    before = vorn_gpu._execute_joint_thermo_physiology_vulkan(
        scene, joint_request([owner(domain["domain_id"], 0), owner(domain["domain_id"], 1)], rays_per_element=2))
    with pytest.raises(error, match=exact(message)):
        vorn_gpu._execute_joint_thermo_physiology_vulkan(scene, joint_request(elements, **extra))
    after = vorn_gpu._execute_joint_thermo_physiology_vulkan(
        scene, joint_request([owner(domain["domain_id"], 0), owner(domain["domain_id"], 1)], rays_per_element=2))
    assert after["residency"]["joint_generation"] == before["residency"]["joint_generation"] + 1


def test_unbuilt_scene(make_vulkan):
    scene, domain = make_vulkan(owners=1, budget=8)
    scene.add_instance(0, 5.0, 0.0, 0.0)
    with pytest.raises(RuntimeError, match=exact(PREFIX + "requires a built scene" + NO_FALLBACK)):
        vorn_gpu._execute_joint_thermo_physiology_vulkan(scene, joint_request([owner(domain["domain_id"], 0)]))


def test_static_owner_and_terrain_without_primitives(make_vulkan):
    # A prescribed owner keeps its seeds and gets only its absorbed longwave; a terrain element without
    # terrain primitives publishes nothing and absorbs nothing.
    scene, domain = make_vulkan(budget=16)
    held = owner(domain["domain_id"], 1, mode=0, dynamic=0, initial_temperature=297.0, initial_temperature_sunlit=300.0,
                 initial_temperature_shaded=290.0)
    elements = [owner(domain["domain_id"], 0, absorbed_shortwave_sunlit=300.0), held,
                {"representation": 2, "absorbed_shortwave_sunlit": 100.0}]
    result = vorn_gpu._execute_joint_thermo_physiology_vulkan(scene, joint_request(elements, rays_per_element=4))
    assert result["converged"]
    assert (result["temperature"][1], result["temperature_sunlit"][1], result["temperature_shaded"][1]) == (
        297.0, 300.0, 290.0)
    for key in ("an", "gs", "net_radiation", "sensible_heat", "latent_heat"):
        assert result[key][1] == 0.0, key
    assert result["absorbed_longwave"][1] > 0
    assert result["absorbed_longwave"][2] == 0.0
