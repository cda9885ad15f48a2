"""Request rejections of the six CPU plant-process functions, as Python sees them: shape rules of the
converters, the shared validators and the executors' own scene checks."""
import pytest

import vorn_gpu
from process_rejections import (DYNAMIC_CASES, ENERGY_CASES, PHYSIOLOGY_CASES, SIF_ASSEMBLY_CASES,
                                SIF_FINALIZE_CASES, STATIC_CASES, run)


@pytest.mark.parametrize("mutate, error, message", PHYSIOLOGY_CASES)
def test_physiology_rejections(physiology_request, mutate, error, message):
    run(vorn_gpu.solve_physiology_cpu, vorn_gpu.EmbreeSceneManager(), physiology_request, mutate, error, message)


@pytest.mark.parametrize("mutate, error, message", STATIC_CASES)
def test_static_photosynthesis_rejections(static_request, mutate, error, message):
    run(vorn_gpu.execute_photosynthesis_process_static_cpu, vorn_gpu.EmbreeSceneManager(), static_request, mutate,
        error, message)


@pytest.mark.parametrize("mutate, error, message", SIF_FINALIZE_CASES)
def test_sif_finalization_rejections(sif_finalize_request, mutate, error, message):
    run(vorn_gpu.finalize_sif_process_cpu, vorn_gpu.EmbreeSceneManager(), sif_finalize_request, mutate, error, message)


@pytest.mark.parametrize("mutate, error, message", SIF_ASSEMBLY_CASES)
def test_sif_assembly_rejections(sif_assembly_request, mutate, error, message):
    run(vorn_gpu.assemble_sif_source_cpu, vorn_gpu.EmbreeSceneManager(), sif_assembly_request, mutate, error, message)


# The scene-changing processes refuse before they touch the scene's overrides.
@pytest.mark.parametrize("mutate, error, message", DYNAMIC_CASES)
def test_dynamic_photosynthesis_rejections(scene_of, dynamic_request, mutate, error, message):
    scene = scene_of(1)
    run(vorn_gpu.execute_photosynthesis_process_dynamic_cpu, scene, dynamic_request(1), mutate, error, message)
    assert scene.get_primitive_emissivities().size == 0 and scene.get_primitive_temperatures().size == 0


@pytest.mark.parametrize("mutate, error, message", ENERGY_CASES)
def test_energy_balance_rejections(scene_of, energy_request, mutate, error, message):
    scene = scene_of(1)
    run(vorn_gpu.execute_energy_balance_process_cpu, scene, energy_request(1), mutate, error, message)
    assert scene.get_primitive_emissivities().size == 0 and scene.get_primitive_temperatures().size == 0


@pytest.mark.parametrize("process", ["dynamic", "energy"])
def test_scene_processes_need_a_matching_built_scene(scene_of, dynamic_request, energy_request, process):
    function, request_for, mismatch = {
        "dynamic": (vorn_gpu.execute_photosynthesis_process_dynamic_cpu, dynamic_request,
                    "dynamic photosynthesis element count must match the scene"),
        "energy": (vorn_gpu.execute_energy_balance_process_cpu, energy_request,
                   "energy balance element count must match the scene"),
    }[process]
    with pytest.raises(ValueError, match=f"^{mismatch}: .* holds 2 elements, the scene has 1 primitives"):
        function(scene_of(1), request_for(2))
    unbuilt = scene_of(1, build=False)
    with pytest.raises(RuntimeError, match="^Embree: build the scene before tracing rays$"):
        function(unbuilt, request_for(1))
    assert unbuilt.get_primitive_emissivities().size == 0 and unbuilt.get_primitive_temperatures().size == 0
