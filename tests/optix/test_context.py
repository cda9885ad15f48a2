"""The OptiX context on a machine without an NVIDIA driver: the module imports, a context fails at its
first CUDA call, and the built module carries its CUDA device code without linking the driver."""
import pathlib
import re
import shutil
import subprocess

import numpy as np
import pytest

import vorn_gpu

from optix_fixtures import (EMULATED, EMULATED_DEVICE_NAME, built_without_cuda, cuda_build_only, fat_binaries,
                            needs_device, without_driver)

MODULE = pathlib.Path(vorn_gpu.__file__).resolve()


@without_driver
@pytest.mark.parametrize("construct", [
    lambda: vorn_gpu.OptiXContext(),
    lambda: vorn_gpu.OptiXContext(device_id=0),
    lambda: vorn_gpu.OptiXContext(1, validation=True),
    lambda: vorn_gpu.OptiXContext(1, validation=np.False_),
    lambda: vorn_gpu.device_info(),
    lambda: vorn_gpu.device_info(device_id=3),
], ids=["context", "context-keyword", "context-validation", "context-numpy-validation", "device_info",
        "device_info-keyword"])
def test_without_a_driver_the_device_cannot_be_set(construct):
    # a CUDA build says what is missing, not that a driver is too old
    cause = ("this module was built without CUDA" if built_without_cuda()
             else "no NVIDIA driver or GPU was found")
    with pytest.raises(RuntimeError) as error:
        construct()
    assert str(error.value) == "Failed to set CUDA device: " + cause


def test_validation_is_a_keyword_only_switch():
    with pytest.raises(TypeError):
        vorn_gpu.OptiXContext(0, True)


@pytest.mark.parametrize("validation, type_name", [
    (None, "NoneType"), (2.5, "float"), (float("nan"), "float"), (1, "int"), ("yes", "str"),
    (np.array([True]), "numpy.ndarray"),
])
def test_validation_other_than_true_or_false_is_refused_by_name(validation, type_name):
    """None once made a context without validation, 2.5 and NaN one with it: a switch takes True or False
    only, refused before any device call."""
    with pytest.raises(TypeError, match=f"^validation must be True or False, not {re.escape(type_name)}$"):
        vorn_gpu.OptiXContext(validation=validation)


@needs_device
@pytest.mark.parametrize("validation", [True, False, np.True_, np.False_])
def test_validation_takes_python_and_numpy_bools(validation):
    assert vorn_gpu.OptiXContext(validation=validation).device_name()


@pytest.mark.parametrize("device_id", [1.5, 2**31, -2**31 - 1, "0", None])
def test_device_id_is_a_32_bit_integer(device_id):
    with pytest.raises(TypeError):
        vorn_gpu.OptiXContext(device_id)
    with pytest.raises(TypeError):
        vorn_gpu.device_info(device_id)


def test_context_methods():
    methods = {name for name in vars(vorn_gpu.OptiXContext) if not name.startswith("_")}
    assert methods == {"device_name", "total_vram_mb", "free_vram_mb"}


def test_module_does_not_link_the_cuda_driver():
    ldd = shutil.which("ldd")
    if ldd is None:
        pytest.skip("ldd is not available")
    listing = subprocess.run([ldd, str(MODULE)], capture_output=True, text=True, check=True).stdout
    assert not re.search(r"\blibcuda\.so", listing), listing
    assert "libnvoptix" not in listing


def fat_binary_entries(path):
    """[(kind, sm)] for each fat binary in the ELF file's .nv_fatbin section, one list per binary."""
    return [[(kind, sm) for kind, sm, _payload in entries] for entries in fat_binaries(path)]


def cuobjdump_entries(path):
    tool = shutil.which("cuobjdump") or "/usr/local/cuda/bin/cuobjdump"
    if not pathlib.Path(tool).is_file():
        return None
    listing = subprocess.run([tool, "--list-elf", "--list-ptx", str(path)], capture_output=True, text=True,
                             check=True).stdout
    return sorted((kind, int(sm)) for sm, kind in re.findall(r"\.sm_(\d+)\.(cubin|ptx)$", listing, re.M))


@cuda_build_only
def test_every_cuda_unit_carries_sm_75_code_and_ptx():
    binaries = fat_binary_entries(MODULE)
    assert binaries, "no CUDA fat binary in the module"
    for entries in binaries:
        assert {("cubin", 75), ("ptx", 75)} <= set(entries), entries
    listed = cuobjdump_entries(MODULE)
    if listed is not None:
        assert listed == sorted(entry for entries in binaries for entry in entries)


@cuda_build_only
def test_the_nvcc_build_holds_no_emulated_device():
    assert EMULATED_DEVICE_NAME.encode() not in MODULE.read_bytes()


def test_only_a_build_on_the_emulated_device_has_its_controls():
    """vorn_gpu._emulated_device steers the host-emulated device of the test builds; a user's build, and the
    nvcc build, have neither."""
    assert hasattr(vorn_gpu, "_emulated_device") == EMULATED
