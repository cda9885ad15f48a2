"""The OptiX Turbid process and joint functions: the Vulkan twins with the Simulator first, refusing anything
but the OptiX classes before any device work."""
import re

import pytest
import vorn_gpu

from optix_fixtures import without_driver

STEMS = ["_execute_turbid_radiation_field", "_execute_turbid_static_physiology", "_execute_turbid_energy_balance"]


def arguments(function):
    line = function.__doc__.splitlines()[0]
    assert line.startswith(f"{function.__name__}(")
    line = re.sub(r"\b(vorn::vulkan::|vorn::|vorn_gpu\.)(VulkanSceneManager|SceneManager)\b", "Manager", line)
    return line[line.index("("):]


@pytest.mark.parametrize("stem", STEMS)
def test_each_process_is_the_vulkan_twin_with_the_simulator_first(stem):
    optix = arguments(getattr(vorn_gpu, f"{stem}_optix"))
    vulkan = arguments(getattr(vorn_gpu, f"{stem}_vulkan"))
    simulator = re.match(r"\(arg0: (vorn::Simulator|vorn_gpu\.Simulator), ", optix)
    assert simulator, optix
    rest = optix[simulator.end():]
    # the remaining arguments renumbered from 0 are the Vulkan function's
    rest = re.sub(r"arg(\d)", lambda m: f"arg{int(m.group(1)) - 1}", rest)
    assert "(" + rest == vulkan


@pytest.mark.parametrize("stem", STEMS)
def test_processes_refuse_anything_but_the_optix_classes(stem):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(vorn_gpu, f"{stem}_optix")(None, None, 0, {})


@without_driver
def test_without_a_driver_no_simulator_can_be_made():
    with pytest.raises(RuntimeError, match=r"^Failed to set CUDA device: "):
        vorn_gpu._execute_turbid_radiation_field_optix(
            vorn_gpu.Simulator(vorn_gpu.OptiXContext(), "."), None, 0, {})


def test_the_joint_solve_is_the_vulkan_twin_with_the_simulator_first():
    optix = arguments(vorn_gpu._execute_joint_thermo_physiology_optix)
    vulkan = arguments(vorn_gpu._execute_joint_thermo_physiology_vulkan)
    assert optix.startswith("(arg0: vorn::Simulator, arg1: Manager, ") or \
        optix.startswith("(arg0: vorn_gpu.Simulator, arg1: Manager, "), optix
    assert optix.split(", ", 2)[2] == vulkan.split(", ", 1)[1].replace("arg1", "arg2")
    with pytest.raises(TypeError, match="incompatible function arguments"):
        vorn_gpu._execute_joint_thermo_physiology_optix(None, None, {})
