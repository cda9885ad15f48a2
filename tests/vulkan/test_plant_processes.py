"""The Vulkan plant processes: their identities, request rejections and effects on the scene (their
agreement with the CPU functions is tested in tests/backends). The one-shot processes run on a scene
manager that was never built."""
import pathlib
import shutil
import sys

import numpy as np
import pytest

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
    with pytest.raises(ValueError, match=f"^{mismatch}: .* holds 3 elements, the scene has 2 primitives"):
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



def test_process_identities(unbuilt):
    for function, request, workflow in [
            (vorn_gpu.solve_physiology_vulkan, process_requests.physiology_request(), "physiology_solver"),
            (vorn_gpu.execute_photosynthesis_process_static_vulkan, process_requests.static_request(),
             "photosynthesis_process_static"),
            (vorn_gpu.finalize_sif_process_vulkan, process_requests.sif_finalize_request(), "sif_process_finalization"),
            (vorn_gpu.assemble_sif_source_vulkan, process_requests.sif_assembly_request(), "sif_source_assembly")]:
        assert function(unbuilt, request)["_execution"] == {"backend": "vulkan", "workflow": workflow,
                                                            "executor": f"vulkan.slang.{workflow}", "native": True}


def test_coupled_loops_keep_the_transport_of_their_final_temperatures(context, trace_shader):
    # Two stacked rows that see each other: the device draws the same rays on every call, so the loop's
    # absorbed longwave is the transport's at the final temperatures, and the identities hold.
    scene = quad_scene(context, trace_shader, build=False)
    for x, z in [(1.0, 0.0), (0.0, 0.6), (1.0, 0.6)]:
        scene.add_instance(0, x, 0.0, z, 1.0)
    scene.build()
    n = scene.n_primitives()
    request = process_requests.energy_request_for(n)
    request.update({"material_sidedness": np.array([2.0, 2.0], np.float32), "n_samples": 256, "max_iterations": 15})
    result = vorn_gpu.execute_energy_balance_process_vulkan(scene, request)
    assert result["_execution"]["executor"] == "vulkan.slang.energy_balance_process"
    payload = result["payload"]
    emissivity = request["material_emissivity"][request["primitive_material_ids"]]
    top, bottom = scene.run_energy_balance_gpu(1, request["n_samples"], 0.0, 0.0, request["sky_lw_radiance"],
                                               0.0, 0.0, 1.0, True, np.zeros(0, np.float32))
    np.testing.assert_allclose(payload["absorbed_longwave"], emissivity * (top + bottom), rtol=1e-6)
    dynamic = vorn_gpu.execute_photosynthesis_process_dynamic_vulkan(scene, process_requests.dynamic_request_for(n))
    assert dynamic["_execution"]["executor"] == "vulkan.slang.photosynthesis_process_dynamic"
