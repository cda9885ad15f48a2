"""Every backend behind one fixture. The comparisons of the shared workflows take the backends of
workflows.py: `compared` is each backend compared with the CPU reference (`reference`), `each_backend`
every backend, the reference included, and `each_device` every backend but the CPU. `backend` is each
backend's name and `manager` a new, empty scene manager of it, for the tests of the scene description. A
backend joins all of them by one entry in workflows.BACKENDS. Vulkan objects are made under the validation layer of tests/vulkan; OptiX runs on the
host-emulated device of the test builds (or an NVIDIA device) and is skipped without either."""
import contextlib
import os
import pathlib
import signal
import subprocess
import sys
from datetime import timedelta

import pytest
from hypothesis import HealthCheck, settings

# The comparisons share small modules of their own and of the backend, process and Turbid tests, which
# importlib mode does not put on the path.
for folder in ("vulkan", "processes", "turbid", "optix", "backends"):
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / folder))
from vulkan_fixtures import clean_validation_log, context, shader_dir, trace_shader  # noqa: E402, F401

import vorn_gpu  # noqa: E402
import workflows  # noqa: E402
from optix_fixtures import PTX_DIR, needs_device  # noqa: E402

MARKS = {"optix": needs_device}

# The property tests' profiles: `ci` (the default) draws few examples in a fixed order, `explore`
# (VORN_HYPOTHESIS_PROFILE=explore) searches long: VORN_HYPOTHESIS_EXAMPLES examples (2000 by default) per
# property. A property takes its example count from the profile in
# force (settings().max_examples) or from PROFILE.
settings.register_profile("ci", max_examples=25, deadline=timedelta(seconds=10), derandomize=True,
                          database=None, suppress_health_check=[HealthCheck.too_slow])
settings.register_profile("explore", max_examples=int(os.environ.get("VORN_HYPOTHESIS_EXAMPLES", 2000)),
                          deadline=timedelta(seconds=10), database=None, suppress_health_check=[HealthCheck.too_slow])
PROFILE = os.environ.get("VORN_HYPOTHESIS_PROFILE", "ci")
settings.load_profile(PROFILE)


def backend_params(names):
    return [pytest.param(name, marks=MARKS.get(name, ())) for name in names]


@pytest.fixture
def ctrl_c_after():
    """`with ctrl_c_after(seconds):` SIGINT from another process after `seconds`, with Python's own handler
    in place meanwhile: a runner started in the background (nohup, `&` without job control) ignores SIGINT,
    and Python then installs no handler, so the signal would never reach the run."""
    @contextlib.contextmanager
    def after(seconds):
        previous = signal.signal(signal.SIGINT, signal.default_int_handler)
        interrupt = subprocess.Popen(["sh", "-c", f"sleep {seconds}; kill -INT {os.getpid()}"])
        try:
            yield
        finally:
            interrupt.wait()
            signal.signal(signal.SIGINT, previous)
    return after


@pytest.fixture(scope="session")
def optix_ptx_dir():
    return PTX_DIR


@pytest.fixture(scope="session")
def optix_simulator():
    """(context, simulator) of the first OptiX device."""
    context = vorn_gpu.OptiXContext()
    return context, vorn_gpu.Simulator(context, str(PTX_DIR))


@pytest.fixture(params=backend_params(workflows.BACKENDS))
def backend(request):
    return request.param


@pytest.fixture
def new_manager(request, backend):
    """Makes new empty scene managers of the test's backend."""
    return workflows.open_backend(backend, request).new_scene


@pytest.fixture
def manager(new_manager):
    return new_manager()


@pytest.fixture(params=backend_params(workflows.COMPARED))
def compared(request):
    return workflows.open_backend(request.param, request)


@pytest.fixture
def reference(request):
    return workflows.open_backend(workflows.REFERENCE, request)


@pytest.fixture(params=backend_params(workflows.BACKENDS))
def each_backend(request):
    return workflows.open_backend(request.param, request)


@pytest.fixture(params=backend_params(workflows.DEVICES))
def each_device(request):
    """Every backend that keeps Turbid tables resident on a device."""
    return workflows.open_backend(request.param, request)
