"""Running out of address space is Python's MemoryError on every backend, never a signal, and leaves the scene
manager whole. Each case runs in a process of its own: a scene with a small ground and a large grid is
described, RLIMIT_AS is set to what the process has mapped plus a few MiB, and the step is tried; then the limit
is lifted and the scene is built and imaged as if nothing had happened.

Before: a Vulkan build copied a mesh through a mapping that had failed (SIGSEGV), and so did the image after a
large spectral table; the emulated OptiX device kept the Embree device it could not make under the limit, and the
image after the limit was lifted died in Embree; the CPU raised RuntimeError at some limits."""
import json
import os
import subprocess
import sys

import pytest

from optix_fixtures import EMULATED

SCRIPT = r"""
import json, pathlib, resource, sys
import numpy as np
import vorn_gpu

backend, step, left_mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
module_dir = pathlib.Path(vorn_gpu.__file__).parent
if backend == "optix":
    vorn_gpu._emulated_device.set_worker_count(1)
    context = vorn_gpu.OptiXContext()
    simulator = vorn_gpu.Simulator(context, str(module_dir / "vorn_gpu_ptx"))
    scene = vorn_gpu.SceneManager(context)
elif backend == "vulkan":
    scene = vorn_gpu.VulkanSceneManager(vorn_gpu.VulkanContext(0),
                                        str(module_dir / "vorn_gpu_shaders" / "trace_closest.spv"))
else:
    scene = vorn_gpu.EmbreeSceneManager()


def grid(n, z):
    g = np.linspace(0, 2, n, dtype=np.float32)
    x, y = np.meshgrid(g, g)
    v = np.stack([x.ravel(), y.ravel(), np.full(n * n, z, np.float32)], 1)
    i = np.arange(n * n).reshape(n, n)
    a, b, c, d = i[:-1, :-1].ravel(), i[:-1, 1:].ravel(), i[1:, 1:].ravel(), i[1:, :-1].ravel()
    idx = np.concatenate([np.stack([a, b, c], 1), np.stack([a, c, d], 1)]).astype(np.int32)
    return v, np.tile(np.float32([0, 0, 1]), (n * n, 1)), idx


def image():
    if backend == "cpu":
        return vorn_gpu.simulate_cpu(scene, spp=2, max_depth=2)["payload"].tolist()
    if backend == "optix":
        return np.asarray(simulator.simulate(scene, spp=2, max_depth=2)["payload"]).tolist()
    return np.asarray(scene.simulate_backward(spp=2, max_depth=2)["payload"]).tolist()


def limit(mib):
    mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (mapped + (mib << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))


scene.set_num_bands(1)
scene.upload_spectral_params(np.float32([0.3, 0.4, 1.0]))
scene.add_material(0, 0)
scene.add_instance(scene.add_mesh(*grid(8, 0.0), 0), 0.0, 0.0, 0.0)
scene.add_instance(scene.add_mesh(*grid(1000 if step == "build" else 300, 0.5), 0), 0.0, 0.0, 0.0)
scene.set_emitter(0, np.float32([0, 0, 1]), 2)
camera = np.eye(4, dtype=np.float32)
camera[:3, 3] = (1, 1, 5)
scene.set_sensor(0, 8, 8, 2.0, 2.0, camera.ravel())
if step == "table_image":
    scene.build()
    want = image()
    table = np.full(4_000_018, 0.5, np.float32)
    table[:3] = (0.3, 0.4, 1.0)
    limit(left_mib)

    def run():
        scene.upload_spectral_params(table)  # OptiX copies it at once, the others at the next run
        image()
else:
    limit(left_mib)
    run = scene.build
try:
    run()
    error = None
except Exception as e:  # noqa: BLE001
    error = f"{type(e).__name__}: {e}"
built = scene.is_built()
hard = resource.getrlimit(resource.RLIMIT_AS)[1]
resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
if step == "table_image":
    again = image()
else:
    scene.build()
    again = image()
    scene.build()
    want = image()
print(json.dumps({"error": error, "built": built, "same": again == want}))
"""

BACKENDS = ["cpu", "vulkan"] + (["optix"] if EMULATED else [])
# AddressSanitizer reserves terabytes of shadow address space and aborts, by design, when its own allocator
# is refused: a limit on the address space tests the sanitizer there, not this module
pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="an address-space limit under AddressSanitizer aborts in the sanitizer")


def run_child(backend, step, left_mib):
    out = subprocess.run([sys.executable, "-c", SCRIPT, backend, step, str(left_mib)], capture_output=True, text=True,
                         timeout=240, env=dict(os.environ, PYTHONWARNINGS="ignore"))
    assert out.returncode == 0, f"rc {out.returncode}: {out.stderr[-2000:]}"
    return json.loads(out.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("left_mib", [0, 16, 64])
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_build_out_of_address_space_is_a_memory_error(backend, left_mib):
    result = run_child(backend, "build", left_mib)
    assert result["error"] is not None and result["error"].startswith("MemoryError: "), result
    assert "out of memory" in result["error"] and "std::bad_alloc" not in result["error"], result
    assert not result["built"]
    assert result["same"]


@pytest.mark.parametrize("left_mib", [16, 64])
@pytest.mark.parametrize("backend", BACKENDS)
def test_an_image_out_of_address_space_is_a_memory_error_or_the_image(backend, left_mib):
    """A table of 4 million values and the image after it, which needs its device copy: refused with a
    MemoryError that leaves the scene built, or (a backend that needs no copy) the image."""
    result = run_child(backend, "table_image", left_mib)
    assert result["error"] is None or result["error"].startswith("MemoryError: "), result
    assert result["built"]
    assert result["same"]
