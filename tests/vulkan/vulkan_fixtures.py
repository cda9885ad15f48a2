"""Fixtures of every test that makes Vulkan objects: the Khronos validation layer is on for every Vulkan
instance the tests create (here only, never in the module) and a test that adds anything to its log
fails; one context per session; the trace shader found beside the imported module. Import this module
before the first Vulkan call: importing it switches the layer on."""
import atexit
import os
import pathlib
import shutil
import tempfile

import pytest

_SETTINGS_DIR = pathlib.Path(tempfile.mkdtemp(prefix="vorn_vk_layer_"))
atexit.register(shutil.rmtree, _SETTINGS_DIR, ignore_errors=True)
VALIDATION_LOG = _SETTINGS_DIR / "validation.log"
(_SETTINGS_DIR / "vk_layer_settings.txt").write_text(
    "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
    f"khronos_validation.log_filename = {VALIDATION_LOG}\n"
    "khronos_validation.report_flags = error,warn\n"
)
# Read by the loader and the layer when an instance is created, so they must be set before the
# first Vulkan call of the test session.
os.environ["VK_INSTANCE_LAYERS"] = "VK_LAYER_KHRONOS_validation"
os.environ["VK_LAYER_SETTINGS_PATH"] = str(_SETTINGS_DIR)

import vorn_gpu  # noqa: E402

SHADER_DIR_NAME = "vorn_gpu_shaders"


def _log_size():
    return VALIDATION_LOG.stat().st_size if VALIDATION_LOG.exists() else 0


@pytest.fixture(autouse=True)
def clean_validation_log():
    start = _log_size()
    yield
    if _log_size() > start:
        with open(VALIDATION_LOG, "rb") as log:
            log.seek(start)
            text = log.read().decode(errors="replace")
        pytest.fail("Vulkan validation layer reported:\n" + text[:4000])


@pytest.fixture(scope="session")
def shader_dir():
    """The SPIR-V directory installed beside the module, which is also where a development build
    (scripts/dev) puts it, next to the built module in the build tree."""
    candidate = pathlib.Path(vorn_gpu.__file__).resolve().parent / SHADER_DIR_NAME
    if (candidate / "trace_closest.spv").is_file():
        return candidate
    raise RuntimeError(f"no compiled shaders beside {vorn_gpu.__file__}")


@pytest.fixture(scope="session")
def trace_shader(shader_dir):
    return str(shader_dir / "trace_closest.spv")


@pytest.fixture(scope="session")
def context():
    context = vorn_gpu.VulkanContext(0)
    # The layer opens its log when an instance is made with our settings: proof that it is active.
    assert VALIDATION_LOG.exists(), "the Khronos validation layer did not load"
    return context
