"""Joint thermo-physiology on Vulkan: temperatures against the CPU solver on a dense two-owner canopy with a
mesh and a terrain element beside it, an almost transparent owner against its analytic root, the joint
state's generations and counters over converged and unconverged solves, the scene's overrides left exactly
as they were, and the preconditions and index checks."""
import math
import pathlib
import sys

import numpy as np
import pytest

import vorn_gpu
from vulkan_scenes import quad

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "turbid"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "processes"))
from test_joint import DEFAULTS, balance_root, joint_request  # noqa: E402
from turbid_fixtures import component, config, cube_mesh, request_of  # noqa: E402

NO_FALLBACK = ". No fallback was performed."
PREFIX = "Vulkan joint_thermo_physiology "


def exact(message):
    return "^" + message.replace(".", r"\.").replace("(", r"\(").replace(")", r"\)") + "$"


def canopy(scene, density=1.0, owners=2, budget=48, vulkan=None):
    """`owners` unit cubes of leaves 2 m apart (instances 0.., medium 0) and a soil square far away
    (instance `owners`, primitives 12 owners and 12 owners + 1), with the Turbid domain of the cubes."""
    scene.upload_spectral_params(np.array([0.1, 0.2], np.float32))
    leaves = scene.add_material(0, 0)
    soil = scene.add_material(0, 1)
    vertices, triangles = [], []
    for k in range(owners):
        v, t = cube_mesh(origin=(2.0 * k, 0.0, 0.0))
        scene.add_instance(scene.add_mesh(v, np.zeros((0, 3), np.float32), t.astype(np.int32), leaves), 0.0, 0.0, 0.0)
        vertices.append(v)
        triangles.append(t + 8 * k)
    gv, gt = quad(0.5)
    scene.add_instance(scene.add_mesh(gv, np.zeros((0, 3), np.float32), gt, soil), 30.0, 0.0, 0.0)
    scene.set_optical_turbid_media([density], [0], [1], [0.05], [0, -1])
    scene.build()
    offsets = np.arange(owners + 1, dtype=np.uint64)
    request = request_of(np.concatenate(vertices), np.concatenate(triangles).astype(np.uint32),
                         [component(k + 1, lo=(2.0 * k, 0, 0), hi=(2.0 * k + 1, 1, 1), leaf_area_density=density)
                          for k in range(owners)],
                         component_vertex_offsets=offsets * 8, component_triangle_offsets=offsets * 12)
    batch = [{"request": request, "config": config(sample_budget=budget)}]
    if vulkan is None:
        return vorn_gpu._build_turbid_domains_embree(scene, batch)[0]
    context, artifact = vulkan
    return vorn_gpu._build_turbid_domains_vulkan(context, scene, artifact, batch)[0]


@pytest.fixture
def make_vulkan(context, trace_shader, shader_dir):
    def make(**kwargs):
        scene = vorn_gpu.VulkanSceneManager(context, trace_shader)
        domain = canopy(scene, vulkan=(context, str(shader_dir / "turbid_sampling.spv")), **kwargs)
        return scene, domain
    return make


def owner(domain_id, k, **values):
    return dict({"representation": 1, "domain": domain_id, "local": k, "medium": 0, "instance": k}, **values)


def canopy_elements(domain_id):
    """A fixed-coefficient owner, a Farquhar owner, a mesh triangle and a terrain element of the soil. The
    owners' leaves are well ventilated (a sensible-heat derivative of 100 W m-2 K-1; narrow leaves in a
    3 m/s wind), so the Monte Carlo noise of their absorbed longwave moves them by about 0.01 K."""
    farquhar = {"mode": 3, "row": 0, "vcmax25": 60.0, "jmax25": 100.0, "rd25": 1.0, "ball_berry_slope": 9.0,
                "ball_berry_intercept": 0.02, "apar_sunlit": 1200.0, "apar_shaded": 150.0, "leaf_width": 0.02}
    return [owner(domain_id, 0, absorbed_shortwave_sunlit=300.0, absorbed_shortwave_shaded=40.0, ground_heat=5.0,
                  sensible_derivative=100.0),
            owner(domain_id, 1, absorbed_shortwave_sunlit=250.0, absorbed_shortwave_shaded=30.0, **farquhar),
            {"representation": 0, "local": 24, "absorbed_shortwave_sunlit": 400.0, "absorbed_shortwave_shaded": 400.0},
            {"representation": 2, "absorbed_shortwave_sunlit": 100.0, "absorbed_shortwave_shaded": 100.0}]


def canopy_request(domain_id, **overrides):
    # The comparison needs the temperatures to about the Monte Carlo noise of the owners' absorbed
    # longwave (0.01 K), so the solvers may stop at changes of 0.05 K.
    settings = dict(terrain_primitive_indices=np.array([25], np.uint32), sky_lw_radiance=110.0, rays_per_element=128,
                    max_depth=3, max_iterations=100, convergence_tolerance=0.05, energy_tolerance=1.0,
                    microclimate={"air_temperature": 293.0, "co2": 400.0, "relative_humidity": 0.5, "pressure": 101.3,
                                  "wind_speed": 3.0})
    settings.update(overrides)
    return joint_request(canopy_elements(domain_id), **settings)


def test_canopy_temperatures_equal_the_cpu_solver(make_vulkan):
    scene, domain = make_vulkan()
    cpu = vorn_gpu.EmbreeSceneManager()
    cpu_domain = canopy(cpu)
    gpu = vorn_gpu._execute_joint_thermo_physiology_vulkan(scene, canopy_request(domain["domain_id"]))
    ref = vorn_gpu._execute_joint_thermo_physiology_embree(cpu, canopy_request(cpu_domain["domain_id"]))
    assert gpu["converged"] and ref["converged"]
    for key in ("temperature", "temperature_sunlit", "temperature_shaded"):
        np.testing.assert_allclose(gpu[key], ref[key], atol=0.05, err_msg=key)
    assert gpu["an_sunlit"][1] > gpu["an_shaded"][1] > 0
    # the open soil's faces both see the sky: the mesh and terrain elements absorb 2 pi eps L exactly
    np.testing.assert_allclose(gpu["absorbed_longwave"][2:], 2 * math.pi * 0.95 * 110.0, rtol=1e-5)
    assert gpu["mesh"]["absorbed_longwave_mean"] == pytest.approx(float(gpu["absorbed_longwave"][2]))
    assert gpu["turbid"]["absorbed_longwave_mean"] == pytest.approx(float(gpu["absorbed_longwave"][:2].mean()))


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
    # Almost every ray leaves the sparse cube: each face receives pi L of the sky.
    absorbed_lw = 2 * math.pi * 80.0 * 0.95
    assert result["absorbed_longwave"][0] == pytest.approx(absorbed_lw, rel=2e-3)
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
