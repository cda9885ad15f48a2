"""Every backend's scene manager behind one fixture: `manager` is a new, empty scene manager of each
backend that exists. A backend joins by adding its name to BACKENDS and its constructor to
`new_manager`. Vulkan objects are made under the validation layer of tests/vulkan.

The comparisons of the shared workflows take the backends of workflows.py: `compared` is each backend
compared with the CPU reference (`reference`), `each_backend` every backend, the reference included."""
import pathlib
import sys

import pytest

# The comparisons share small modules of their own and of the backend, process and Turbid tests, which
# importlib mode does not put on the path.
for folder in ("vulkan", "processes", "turbid", "backends"):
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / folder))
from vulkan_fixtures import clean_validation_log, context, shader_dir, trace_shader  # noqa: E402, F401

import vorn_gpu  # noqa: E402
import workflows  # noqa: E402

BACKENDS = ("embree", "vulkan")


@pytest.fixture(params=BACKENDS)
def backend(request):
    return request.param


@pytest.fixture
def new_manager(request, backend):
    """Makes new empty scene managers of the test's backend."""
    if backend == "embree":
        return vorn_gpu.EmbreeSceneManager
    context, trace_shader = request.getfixturevalue("context"), request.getfixturevalue("trace_shader")
    return lambda: vorn_gpu.VulkanSceneManager(context, trace_shader)


@pytest.fixture
def manager(new_manager):
    return new_manager()


@pytest.fixture(params=workflows.COMPARED)
def compared(request):
    return workflows.open_backend(request.param, request)


@pytest.fixture
def reference(request):
    return workflows.open_backend(workflows.REFERENCE, request)


@pytest.fixture(params=list(workflows.BACKENDS))
def each_backend(request):
    return workflows.open_backend(request.param, request)
