"""The private OptiX Turbid functions: each is the Vulkan function's twin over the OptiX classes, and
without a driver no scene manager exists to call them with."""
import re

import pytest
import vorn_gpu

from optix_fixtures import without_driver

STEMS = ["_preflight_turbid_sampling", "_set_turbid_commit_failure", "_debug_turbid_residency",
         "_build_turbid_domains", "_build_turbid_domain", "_extend_turbid_samples", "_turbid_domain_revisions",
         "_debug_turbid_domain_samples", "_debug_turbid_scene_relations",
         "_build_turbid_state", "_aggregate_turbid_state", "_debug_turbid_state_residency",
         "_test_turbid_weighted_reduction",
         "_build_turbid_field", "_lookup_turbid_field", "_debug_turbid_field", "_debug_turbid_field_residency",
         "_build_turbid_thermal_source", "_build_turbid_sif_source", "_debug_turbid_samples"]


def signature(function, backend):
    """The binding layer's signature line with the backend's classes and suffix made neutral."""
    line = function.__doc__.splitlines()[0]
    line = re.sub(r"\b(vorn::vulkan::|vorn::|vorn_gpu\.)(VulkanContext|OptiXContext)\b", "Context", line)
    line = re.sub(r"\b(vorn::vulkan::|vorn::|vorn_gpu\.)(VulkanSceneManager|SceneManager)\b", "Manager", line)
    line = line.replace("shader_path:", "program_path:").replace("ptx_path:", "program_path:")
    return line.replace(f"_{backend}(", "(", 1)


@pytest.mark.parametrize("stem", STEMS)
def test_each_function_is_the_vulkan_twin_over_the_optix_classes(stem):
    optix = getattr(vorn_gpu, f"{stem}_optix")
    vulkan = getattr(vorn_gpu, f"{stem}_vulkan")
    assert signature(optix, "optix") == signature(vulkan, "vulkan")
    assert "Manager" in signature(optix, "optix")


def test_the_sampling_diagnostic_takes_the_ptx_path():
    line = vorn_gpu._debug_turbid_samples_optix.__doc__.splitlines()[0]
    names = [part.split(":")[0].strip() for part in line[line.index("(") + 1:line.rindex(") ->")].split(", ")]
    assert names == ["context", "scene", "ptx_path", "request", "quality", "seed", "sample_budget", "max_candidates"]


@pytest.mark.parametrize("stem, arguments", [("_build_turbid_state", (0, {})), ("_debug_turbid_residency", ()),
                                             ("_build_turbid_field", ({}, {}, 1 << 20))])
def test_functions_refuse_anything_but_an_optix_scene_manager(stem, arguments):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(vorn_gpu, f"{stem}_optix")(None, *arguments)


@without_driver
def test_without_a_driver_the_context_they_need_cannot_be_made():
    with pytest.raises(RuntimeError, match=r"^Failed to set CUDA device: "):
        vorn_gpu._test_turbid_weighted_reduction_optix(vorn_gpu.SceneManager(vorn_gpu.OptiXContext()), [1.0], [1.0])


def test_the_passive_source_contract_test_takes_an_optix_scene_manager():
    line = vorn_gpu._test_passive_source_contract_optix.__doc__.splitlines()[0]
    assert signature(vorn_gpu._test_passive_source_contract_optix, "optix") == \
        signature(vorn_gpu._test_passive_source_contract_embree, "embree").replace(
            "vorn_gpu.EmbreeSceneManager", "Manager").replace("vorn::embree::EmbreeSceneManager", "Manager")
    assert line.startswith("_test_passive_source_contract_optix(arg0: ")
    with pytest.raises(TypeError, match="incompatible function arguments"):
        vorn_gpu._test_passive_source_contract_optix(None, 0, 1.0, 2.0, 3.0)
