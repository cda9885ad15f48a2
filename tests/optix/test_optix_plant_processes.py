"""The six OptiX plant-process functions as Python sees them: their arguments, and the binding layer's
refusal of anything but a Simulator, SceneManager and dict. A simulator needs an NVIDIA driver; the
coupled functions' refusals and device-failure behaviour are tested over a stand-in tracer in
tests/cpp/python/test_optix_process_bindings.cpp, the executors in tests/cpp/test_optix_leaf_kernels.cpp."""
import pytest

import vorn_gpu

FUNCTIONS = [
    ("solve_physiology_optix", "simulator: vorn_gpu.Simulator, request: dict"),
    ("execute_photosynthesis_process_static_optix", "simulator: vorn_gpu.Simulator, request: dict"),
    ("execute_photosynthesis_process_dynamic_optix",
     "simulator: vorn_gpu.Simulator, scene: vorn_gpu.SceneManager, request: dict"),
    ("execute_energy_balance_process_optix",
     "simulator: vorn_gpu.Simulator, scene: vorn_gpu.SceneManager, request: dict"),
    ("finalize_sif_process_optix", "simulator: vorn_gpu.Simulator, request: dict"),
    ("assemble_sif_source_optix", "simulator: vorn_gpu.Simulator, request: dict"),
]


@pytest.mark.parametrize("name, arguments", FUNCTIONS, ids=[name for name, _ in FUNCTIONS])
def test_signature_without_defaults(name, arguments):
    function = getattr(vorn_gpu, name)
    assert function.__doc__.splitlines()[0] == f"{name}({arguments}) -> dict"


@pytest.mark.parametrize("name, arguments", FUNCTIONS, ids=[name for name, _ in FUNCTIONS])
def test_other_objects_fail_argument_matching(name, arguments):
    function = getattr(vorn_gpu, name)
    count = arguments.count(":")
    for values in [(None,) * count, ("simulator",) * (count - 1) + ({},), ()]:
        with pytest.raises(TypeError):
            function(*values)
