import importlib
import subprocess
import sys

import vorn_gpu


def test_attributes():
    assert vorn_gpu.__version__ == "3.0.0rc1"
    assert vorn_gpu.__doc__ == "VORN - multi-backend 3D Radiative Transfer Model"
    assert vorn_gpu.HAS_VULKAN is True
    assert vorn_gpu.HAS_OPTIX is True
    assert vorn_gpu.HAS_EMBREE is True


def test_second_import_returns_the_same_module():
    first = vorn_gpu
    del sys.modules["vorn_gpu"]
    try:
        again = importlib.import_module("vorn_gpu")
        assert again is first
    finally:
        sys.modules["vorn_gpu"] = first


def test_imports_from_any_directory(tmp_path):
    out = subprocess.run([sys.executable, "-c", "import vorn_gpu; print(vorn_gpu.__version__)"],
                         cwd=tmp_path, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "3.0.0rc1"


def test_import_without_numpy_fails_with_its_cause():
    code = """
import sys
sys.modules['numpy'] = None  # numpy unavailable
try:
    import vorn_gpu
except ImportError as e:
    print(str(e), type(e.__cause__).__name__)
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "initialization failed ModuleNotFoundError"
