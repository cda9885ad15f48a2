"""Worker processes made by fork (multiprocessing's default start method on Linux) after the parent used a
backend. A device context and everything built on it stay in the process that made them: used in a forked
child they are refused at once with an error that says what to do, instead of waiting forever on a driver
whose threads the child does not have, and let go of there without waiting on it; a context made in the
child works. The CPU backend, whose worker
threads and OpenMP teams a child makes anew, gives the parent's answers.

Each case runs in a process of its own, which forks and waits a bounded time for the child, so that a hang
fails the test instead of stopping the suite."""
import json
import os
import re
import subprocess
import sys

import pytest

from conftest import backend_params

# The parent renders a small scene and runs a plant process, forks, and the child does the same with the
# parent's objects, then with objects of its own. One JSON line on stdout.
SCRIPT = r"""
import gc, hashlib, json, os, pathlib, signal, sys, time
import numpy as np
import vorn_gpu

backend = sys.argv[1]
here = pathlib.Path(vorn_gpu.__file__)
F32 = np.float32


def objects():
    if backend == "embree":
        return {}
    if backend == "vulkan":
        return {"context": vorn_gpu.VulkanContext(0)}
    context = vorn_gpu.OptiXContext()
    return {"context": context, "simulator": vorn_gpu.Simulator(context, str(here.with_name("vorn_gpu_ptx")))}


def manager(made):
    if backend == "embree":
        return vorn_gpu.EmbreeSceneManager()
    if backend == "vulkan":
        return vorn_gpu.VulkanSceneManager(made["context"], str(here.with_name("vorn_gpu_shaders") / "trace_closest.spv"))
    scene = vorn_gpu.SceneManager(made["context"])
    scene.set_populate_primitive_soa(True)  # its build fills the per-primitive tables in OpenMP loops
    return scene


def quad(x0, x1, z):
    v = F32([[x0, x0, z], [x1, x0, z], [x1, x1, z], [x0, x1, z]])
    return v, np.tile(F32([0, 0, 1]), (4, 1)), np.int32([[0, 1, 2], [0, 2, 3]])


def scene_of(made):
    s = manager(made)
    s.set_num_bands(1)
    s.upload_spectral_params(F32([0.3, 0.5, 1.0]))
    m = s.add_material(0, 0)
    s.add_instance(s.add_mesh(*quad(-2, 2, 0), m))
    s.add_instance(s.add_mesh(*quad(-0.5, 0.5, 1), m))
    s.set_emitter(0, F32([0.3, -0.2, 0.93]) / F32(np.linalg.norm([0.3, -0.2, 0.93])), 2)
    camera = np.eye(4, dtype=F32)
    camera[:3, 3] = (0, 0, 5)
    s.set_sensor(0, 8, 8, 4.0, 4.0, camera.ravel())
    s.build()
    return s


def image(made, scene):
    if backend == "embree":
        r = vorn_gpu.simulate_cpu(scene, spp=2, max_depth=2)
    elif backend == "optix":
        r = made["simulator"].simulate(scene, spp=2, max_depth=2)
    else:
        r = scene.simulate_backward(spp=2, max_depth=2)
    return hashlib.sha256(np.ascontiguousarray(r["payload"]).tobytes()).hexdigest()


def physiology(made, scene):
    n = 64
    full = lambda v: np.full(n, v, F32)
    request = {"apar": np.linspace(0, 1500, n, dtype=F32)[:, None], "temperature": full(298.15),
               "co2": full(400), "relative_humidity": full(0.7), "vpd": full(0), "pressure": full(101.325),
               "wind": full(1.0), "vcmax25": full(60), "jmax25": full(120), "rd25": full(1.2),
               "ball_berry_slope": full(9), "ball_berry_intercept": full(0.01), "quantum_yield": full(0.02),
               "max_iterations": 200, "tolerance": 1e-5}
    suffix = {"embree": "cpu", "vulkan": "vulkan", "optix": "optix"}[backend]
    owner = made["simulator"] if backend == "optix" else scene
    r = getattr(vorn_gpu, f"solve_physiology_{suffix}")(owner, request)
    return hashlib.sha256(np.ascontiguousarray(r["payload"]["an"]).tobytes()).hexdigest()


def attempt(step):
    try:
        return step()
    except Exception as e:  # noqa: BLE001
        return f"{type(e).__name__}: {e}"


def run(made, scene):
    return {"image": attempt(lambda: image(made, scene)),
            "physiology": attempt(lambda: physiology(made, scene))}


made = objects()
scene = scene_of(made)
parent = run(made, scene)
read, write = os.pipe()
pid = os.fork()
if pid == 0:
    os.close(read)
    child = {"inherited": run(made, scene), "new_scene": attempt(lambda: image(made, scene_of(made)))}
    del scene, made  # the child's copies are let go of without waiting on the parent's device
    gc.collect()
    fresh = objects()
    child["own"] = run(fresh, scene_of(fresh))
    os.write(write, json.dumps(child).encode())
    os._exit(0)
os.close(write)
deadline = time.monotonic() + float(sys.argv[2])
while time.monotonic() < deadline:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        chunks = []
        while chunk := os.read(read, 65536):
            chunks.append(chunk)
        print(json.dumps({"parent": parent, "child": json.loads(b"".join(chunks) or b"null")}))
        sys.exit(0)
    time.sleep(0.05)
os.kill(pid, signal.SIGKILL)
os.waitpid(pid, 0)
print(json.dumps({"parent": parent, "child": "hung"}))
"""


def fork_run(backend, child_seconds=30):
    env = dict(os.environ, PYTHONWARNINGS="ignore")
    out = subprocess.run([sys.executable, "-c", SCRIPT, backend, str(child_seconds)], capture_output=True, text=True,
                         timeout=child_seconds + 120, env=env)
    assert out.returncode == 0, out.stderr[-2000:]
    result = json.loads(out.stdout.strip().splitlines()[-1])
    # the parent ran the image and the plant process (their digests, not a refusal), so a child that gives
    # them again ran them too
    for step, digest in result["parent"].items():
        assert re.fullmatch("[0-9a-f]{64}", digest), f"{step}: {digest}"
    return result


@pytest.mark.parametrize("backend", backend_params(["vulkan", "optix"]))
def test_device_objects_are_refused_in_a_forked_child(backend):
    result = fork_run(backend)
    child = result["child"]
    assert child != "hung", "the child waited on the parent's device"
    class_of = {"vulkan": "VulkanSceneManager", "optix": "Simulator"}[backend]
    for text in (child["inherited"]["image"], child["inherited"]["physiology"], child["new_scene"]):
        assert text.startswith("RuntimeError: ") and "fork" in text and "'spawn'" in text, text
        assert f"process {os.getpid()}" not in text
    assert child["inherited"]["image"].startswith(f"RuntimeError: {class_of} belongs to process ")
    # the scene of a new manager on the parent's context is refused at its constructor, naming the context
    context = {"vulkan": "VulkanContext", "optix": "OptiXContext"}[backend]
    assert child["new_scene"].startswith(f"RuntimeError: {context} belongs to process ")
    # a context made in the child gives the parent's answers
    assert child["own"] == result["parent"]


def test_cpu_works_in_a_forked_child():
    # the child's worker threads and OpenMP teams are its own: the scene made in the parent, and one made in
    # the child, give the parent's image and plant process
    result = fork_run("embree")
    assert result["child"] != "hung"
    parent = result["parent"]
    assert result["child"] == {"inherited": parent, "new_scene": parent["image"], "own": parent}
