"""Running out of address space is Python's MemoryError on every backend, never a signal, and leaves the scene
manager whole. Each case runs in a process of its own: a scene with a small ground and a large grid is
described, RLIMIT_AS is set to what the process has mapped plus a few MiB, and the step is tried; then the limit
is lifted and the scene is built and imaged as if nothing had happened.

Before: a Vulkan build copied a mesh through a mapping that had failed (SIGSEGV), and so did the image after a
large spectral table; the emulated OptiX device kept the Embree device it could not make under the limit, and the
image after the limit was lifted died in Embree; the CPU raised RuntimeError at some limits."""
import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

from optix_fixtures import EMULATED

HERE = pathlib.Path(__file__).resolve().parent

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
elif step == "image":
    scene.build()
    want = image()
    limit(left_mib)
    run = image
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
if step in ("table_image", "image"):
    again = image()
else:
    scene.build()
    again = image()
    scene.build()
    want = image()
print(json.dumps({"error": error, "built": built, "same": again == want}))
"""

# A ground of n x n tiles, instances of one small pyramid mesh that meet at seams, built and imaged with room;
# every tile moved 13 mm; the limit set, refit_ias() and the image after it tried; the limit lifted. The child
# runs on two processors with the default worker count, as on a laptop, so that its thresholds hold anywhere.
REFIT_SCRIPT = r"""
import json, os, pathlib, resource, sys
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
import numpy as np
import vorn_gpu

backend, left_mib, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
module_dir = pathlib.Path(vorn_gpu.__file__).parent
if backend == "optix":
    vorn_gpu._emulated_device.set_worker_count(1)
    context = vorn_gpu.OptiXContext()
    simulator = vorn_gpu.Simulator(context, str(module_dir / "vorn_gpu_ptx"))
    new_scene = lambda: vorn_gpu.SceneManager(context)
elif backend == "vulkan":
    vk = vorn_gpu.VulkanContext(0)
    new_scene = lambda: vorn_gpu.VulkanSceneManager(vk, str(module_dir / "vorn_gpu_shaders" / "trace_closest.spv"))
else:
    new_scene = vorn_gpu.EmbreeSceneManager
SIDE = 0.05


def tiles(shift):
    i, j = (a.ravel() for a in np.meshgrid(np.arange(n), np.arange(n), indexing="ij"))
    t = np.zeros((n * n, 3, 4), np.float32)
    t[:, 0, 0] = t[:, 1, 1] = t[:, 2, 2] = 1
    t[:, 0, 3], t[:, 1, 3] = (i + 0.5) * SIDE + shift, (j + 0.5) * SIDE + shift
    return t.reshape(-1, 12)


def moved(scene):
    for k, t in enumerate(tiles(0.013)):
        scene.update_instance_transform(k, t)
    return scene


def described():
    s = new_scene()
    s.set_num_bands(1)
    s.upload_spectral_params(np.float32([0.3, 1.0, 0.2]))
    s.add_material(0, 0)
    h = SIDE / 2
    pyramid = s.add_mesh(np.float32([[-h, -h, 0], [h, -h, 0], [h, h, 0], [-h, h, 0], [0, 0, 0.01]]),
                         np.tile(np.float32([0, 0, 1]), (5, 1)), np.int32([[0, 1, 4], [1, 2, 4], [2, 3, 4], [3, 0, 4]]), 0)
    s.add_instances_xform(pyramid, tiles(0.0))
    s.set_emitter(0, np.float32([0.3, 0.2, 0.93]), 1)
    s.set_sky(2)
    camera = np.eye(4, dtype=np.float32)
    camera[:3, 3] = (n * SIDE / 2, n * SIDE / 2, 5.0)
    s.set_sensor(0, 8, 8, n * SIDE, n * SIDE, camera.ravel())
    s.build()
    return s


def image(s):
    if backend == "cpu":
        return vorn_gpu.simulate_cpu(s, spp=2, max_depth=2, outputs=("radiance",))["payload"].tolist()
    if backend == "optix":
        return np.asarray(simulator.simulate(s, spp=2, max_depth=2, outputs=("radiance",))["payload"]).tolist()
    return np.asarray(s.simulate_backward(spp=2, max_depth=2, outputs=("radiance",))["payload"]).tolist()


def attempt(step):
    try:
        step()
        return None
    except Exception as e:  # noqa: BLE001
        return f"{type(e).__name__}: {e}"


scene = described()  # alone: what an earlier scene freed would give the runs under the limit room
before = image(scene)
moved(scene)
mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
hard = resource.getrlimit(resource.RLIMIT_AS)[1]
resource.setrlimit(resource.RLIMIT_AS, (mapped + (left_mib << 20), hard))
refit = attempt(scene.refit_ias)
run = attempt(lambda: [image(scene) for _ in range(3)])  # each run starts its threads anew
resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
built = scene.is_built()
want = moved(described())
want.refit_ias()
want = image(want)
refusal = attempt(lambda: image(scene)) if not built else None
traced = (image(scene) == before and "before" or image(scene) == want and "moved" or "other") if built else None
scene.refit_ias()
print(json.dumps({"refit": refit, "run": run, "built": built, "refusal": refusal, "traced": traced,
                  "again": image(scene) == want}))
"""

# What the child scripts below share: a step tried under an address-space limit.
UNDER_LIMIT = r"""
def under_limit(step, left_mib):
    # step() with RLIMIT_AS at what the process has mapped plus left_mib, lifted again: its error as text, or None
    mapped = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    resource.setrlimit(resource.RLIMIT_AS, (mapped + (left_mib << 20), hard))
    try:
        step()
        return None
    except Exception as e:  # noqa: BLE001
        return f"{type(e).__name__}: {e}"
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
"""

# One step under limits that rise from 0 MiB left until the step passes at two of them: each level in a child
# forked before any device or scheduler was made, which prepares the scene, sets the limit, tries the step and
# lifts the limit, then checks what a failure left and runs what the step makes again with room; the parent
# runs it last on a scene that never met a limit. On two processors with the default worker count, as
# REFIT_SCRIPT. The steps: "build", the build of the ground of instanced_grounds.py (n x n tiles and 30
# leaves), in levels of 2 MiB and more; the coupled processes and the microwave runs over that ground built
# (n = 10), in doubling levels, the scene's per-primitive temperatures held to what they were when a run fails.
SWEEP_SCRIPT = r"""
import hashlib, json, os, pathlib, resource, sys, warnings
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
import numpy as np
import vorn_gpu

backend, step_name, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
sys.path[:0] = [sys.argv[4], str(pathlib.Path(sys.argv[4]).parent / "processes")]
from instanced_grounds import instanced_ground, tile_transforms
import process_requests

warnings.simplefilter("ignore")
module_dir = pathlib.Path(vorn_gpu.__file__).parent
simulator = None
SOIL = np.float32([0.3, 0.2, 0.25, 0.1, 1.0, 2.0, 0.0, 295.0, 285.0, 0.0, 0.01, 0.04])[None, :]


def new_scene():
    global simulator
    if backend == "optix":
        vorn_gpu._emulated_device.set_worker_count(1)
        context = vorn_gpu.OptiXContext()
        simulator = vorn_gpu.Simulator(context, str(module_dir / "vorn_gpu_ptx"))
        scene = vorn_gpu.SceneManager(context)
        scene.set_populate_primitive_soa(True)
        return scene
    if backend == "vulkan":
        return vorn_gpu.VulkanSceneManager(vorn_gpu.VulkanContext(0),
                                           str(module_dir / "vorn_gpu_shaders" / "trace_closest.spv"))
    return vorn_gpu.EmbreeSceneManager()


# the arrays of a result (a run's identity record left out)
def digest(value):
    h = hashlib.sha256()
    for a in (value.values() if isinstance(value, dict) else [value]):
        if isinstance(a, np.ndarray):
            h.update(np.ascontiguousarray(a).tobytes())
    return h.hexdigest()


def image(s):
    if backend == "cpu":
        return vorn_gpu.simulate_cpu(s, spp=1, max_depth=1)["payload"]
    if backend == "optix":
        return simulator.simulate(s, spp=1, max_depth=1)["payload"]
    return s.simulate_backward(spp=1, max_depth=1)["payload"]


# the run of a coupled process over every primitive of `s`, its request made before any limit
def process(name, s):
    n_prims = s.n_primitives()
    request = (process_requests.energy_request_for(n_prims) if name == "execute_energy_balance_process"
               else process_requests.dynamic_request_for(n_prims))
    request.update(n_samples=4, max_iterations=3)
    function = getattr(vorn_gpu, name + {"cpu": "_cpu", "vulkan": "_vulkan", "optix": "_optix"}[backend])

    def run():
        payload = (function(simulator, s, request) if backend == "optix" else function(s, request))["payload"]
        return {k: v for k, v in payload.items() if isinstance(v, np.ndarray)}
    return run


# a physiology run of two leaves, its request made before any limit
def physiology(s):
    request = process_requests.physiology_request()
    function = getattr(vorn_gpu, "solve_physiology" + {"cpu": "_cpu", "vulkan": "_vulkan", "optix": "_optix"}[backend])
    return lambda: function(simulator if backend == "optix" else s, request)["payload"]


# a forward run and an element run over `s`, their arguments made before any limit
def forward(s):
    layers = np.float32([-0.1, 0.3, 0.8])
    if backend == "cpu":
        return lambda: vorn_gpu.simulate_forward_cpu(s, 4, 4, layer_heights=layers, num_photons=20000, num_bands=1)
    if backend == "optix":
        return lambda: simulator.simulate_forward(s, 4, 4, layers, 20000, 1)
    return lambda: s.simulate_forward_radiation(4, 4, layers, 20000, 1)


def element(s):
    if backend == "cpu":
        return lambda: vorn_gpu.run_energy_balance_cpu(s, band_type=1, n_samples=8, sky_lw_radiance=100.0)
    if backend == "optix":
        return lambda: simulator.run_energy_balance(s, band_type=1, n_samples=8, sky_lw_radiance=100.0)
    return lambda: s.run_energy_balance_gpu(1, 8, 0.0, 0.0, 100.0, 0.0, 0.0, 1.0, True)


# the run of a microwave image of `s` (a wavefront of 4,096 rays on Vulkan), its arguments made before any limit
def microwave(active, s):
    if backend == "vulkan":
        zeros = np.zeros(0, np.float32)
        rays = 4096
        origins = np.column_stack([np.linspace(0.05, 0.45, rays), np.full(rays, 0.25), np.full(rays, 3.0),
                                   np.zeros(rays)]).astype(np.float32)
        args = dict(active_mode=active, max_depth=2, air_temperature=290.0, atmosphere_tau=0.01, soil_count=1,
                    vegetation_count=0, trunk_count=0, response_table_size=4, origins=origins,
                    directions=np.tile(np.float32([0.1, 0.0, -1.0, 0.0]), (rays, 1)), material_map=np.int32([0, 0]),
                    passive_soil_table=np.tile(np.float32([280.0, 270.0, 0.1, 0.2]), 4),
                    active_soil_table=np.full(16, 0.05, np.float32), smooth_soil_table=np.full(8, 0.05, np.float32),
                    vegetation_parameters=zeros, trunk_parameters=zeros, trunk_response_table=zeros,
                    trunk_dihedral_scattering=zeros, dihedral_ground_table=np.zeros(8, np.float32),
                    lut_info=np.zeros(0, np.uint32), mueller_lut=zeros, cosine_cdf=zeros, azimuth_cdf=zeros)
        return lambda: s.run_microwave_wavefront(**args)
    width = n * 0.05
    camera = np.eye(4, dtype=np.float32)
    camera[:3, 3] = (width / 2, width / 2, 3.0)
    s.set_sensor(0, 128, 128, width, width, camera.ravel())  # buffers of 1.4 MB
    kw = dict(frequency=1.4e9, spp=2, mw_soil_params=SOIL, material_map=np.int32([0, 0]))
    if active:
        return lambda: simulator.simulate_active_microwave(s, n_channels=4, atm_tau=0.0, **kw)
    return lambda: simulator.simulate_microwave(s, n_channels=2, max_depth=2, atm_tau=0.1, **kw)


def built():
    s = instanced_ground(new_scene(), n)
    s.build()
    s.set_primitive_temperatures(np.linspace(285.0, 295.0, s.n_primitives(), dtype=np.float32))
    return s


def temperatures(s):
    return np.asarray(s.get_primitive_temperatures()).tolist()


def build_step():
    s = instanced_ground(new_scene(), n)
    return s, s.build, lambda: s.is_built(), lambda: digest(image(s) if s.is_built() else (s.build(), image(s))[1])


# the ground built, imaged, every tile moved 1 mm and refitted, in thermal mode: its thermal image's run
def thermal_after_refit():
    s = built()
    image(s)
    for k, t in enumerate(tile_transforms(n)):
        t[3] += 0.001
        s.update_instance_transform(k, t)
    s.refit_ias()
    s.set_thermal_mode(True, [10500.0])
    run = lambda: image(s)  # noqa: E731
    return s, run, lambda: temperatures(s), lambda: digest(run())


def run_step(make_run):
    s = built()
    run = make_run(s)
    return s, run, lambda: temperatures(s), lambda: digest(run())


# name: () -> (the scene, the step, what the scene holds that a failed step must keep, the step again with room
# as a digest), all made before the limit
STEPS = {
    "build": build_step,
    "energy_balance_process": lambda: run_step(lambda s: process("execute_energy_balance_process", s)),
    "photosynthesis_process_dynamic": lambda: run_step(lambda s: process("execute_photosynthesis_process_dynamic", s)),
    "physiology": lambda: run_step(physiology),
    "thermal_image_after_refit": thermal_after_refit,
    "forward": lambda: run_step(forward),
    "element": lambda: run_step(element),
    "passive_microwave": lambda: run_step(lambda s: microwave(False, s)),
    "active_microwave": lambda: run_step(lambda s: microwave(True, s)),
}


# -- under_limit --
def attempt(left_mib):
    s, step, held, again = STEPS[step_name]()
    before = held()
    error = under_limit(step, left_mib)
    return {"left": left_mib, "error": error, "kept": error is None or held() == before, "result": again()}


levels, passed, left = [], 0, 0
while passed < 2 and left <= 2048:
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read)
            os.write(write, json.dumps(attempt(left)).encode())
        finally:
            os._exit(0)
    os.close(write)
    with os.fdopen(read) as pipe:
        text = pipe.read()
    status = os.waitpid(pid, 0)[1]
    level = json.loads(text) if text else {"left": left}
    level["status"] = status
    levels.append(level)
    passed = passed + 1 if status == 0 and text and level["error"] is None else 0
    left = left + max(2, left // 8) if step_name == "build" else max(1, 2 * left)
print(json.dumps({"levels": levels, "want": STEPS[step_name]()[3]()}))
"""
SWEEP_SCRIPT = SWEEP_SCRIPT.replace("# -- under_limit --", UNDER_LIMIT)

# The scene edits with no address space left, one after another in one process: a scene of 18 million
# primitives in 2^21 instances is described (not built: the edits need no build) and every argument is made;
# then for each edit the limit is set to what the process has mapped, the edit tried and the limit lifted.
# What the edits change is read before and after each: a failed edit must leave it as it was.
EDIT_SCRIPT = r"""
import hashlib, json, pathlib, resource, sys
import numpy as np
import vorn_gpu

backend, names = sys.argv[1], sys.argv[2].split(",")
module_dir = pathlib.Path(vorn_gpu.__file__).parent
if backend == "optix":
    vorn_gpu._emulated_device.set_worker_count(1)
    scene = vorn_gpu.SceneManager(vorn_gpu.OptiXContext())
elif backend == "vulkan":
    scene = vorn_gpu.VulkanSceneManager(vorn_gpu.VulkanContext(0),
                                        str(module_dir / "vorn_gpu_shaders" / "trace_closest.spv"))
else:
    scene = vorn_gpu.EmbreeSceneManager()
F32, I32 = np.float32, np.int32


def grid(n):
    g = np.linspace(0, 2, n, dtype=F32)
    x, y = np.meshgrid(g, g)
    v = np.stack([x.ravel(), y.ravel(), np.zeros(n * n, F32)], 1)
    i = np.arange(n * n).reshape(n, n)
    a, b, c, d = i[:-1, :-1].ravel(), i[:-1, 1:].ravel(), i[1:, 1:].ravel(), i[1:, :-1].ravel()
    triangles = np.concatenate([np.stack([a, b, c], 1), np.stack([a, c, d], 1)]).astype(I32)
    return v, np.tile(F32([0, 0, 1]), (n * n, 1)), triangles


def shifts(count):
    t = np.zeros((count, 12), F32)
    t[:, 0] = t[:, 5] = t[:, 10] = 1
    t[:, 3] = np.arange(count) * 3.0
    return t


scene.set_num_bands(1)
scene.upload_spectral_params(F32([0.3, 0.4, 1.0]))
scene.add_material(0, 0)
quad = scene.add_mesh(F32([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]]), np.tile(F32([0, 0, 1]), (4, 1)),
                      I32([[0, 1, 2], [0, 2, 3]]), 0)
scene.add_instances_xform(quad, shifts(1 << 20))
large = scene.add_mesh(*grid(1000), 0)  # 1,996,002 triangles
scene.add_instances_xform(large, shifts(7))
scene.add_instances_xform(quad, shifts((1 << 21) - scene.num_instances()))  # every slot taken: one more grows
n_prims, n_instances = scene.n_primitives(), scene.num_instances()
big_mesh = grid(1000)
values = {"prims": np.full(n_prims, 0.5, F32), "table": np.full(1 << 24, 0.5, F32),
          "instances": np.full(16 * n_instances, 0.5, F32), "transforms": shifts(1 << 20),
          "media": np.full(200_000, 0.5, F32), "zeros": np.zeros(200_000, I32)}
EDITS = {
    "add_mesh": lambda: scene.add_mesh(*big_mesh, 0),
    "add_instance": lambda: scene.add_instance(quad, 0.0, 0.0, 0.0),
    "add_instance_xform": lambda: scene.add_instance_xform(quad, values["transforms"][0]),
    "add_instances_xform": lambda: scene.add_instances_xform(quad, values["transforms"]),
    "upload_spectral_params": lambda: scene.upload_spectral_params(values["table"]),
    "set_primitive_temperatures": lambda: scene.set_primitive_temperatures(values["prims"] + F32(300)),
    "set_primitive_emissivities": lambda: scene.set_primitive_emissivities(values["prims"]),
    "set_primitive_sif_spectra": lambda: scene.set_primitive_sif_spectra(values["prims"], 1),
    "set_instance_sif_spectra": lambda: scene.set_instance_sif_spectra(values["instances"], 16),
    "set_optical_turbid_media": lambda: scene.set_optical_turbid_media(values["media"], values["zeros"],
                                                                       values["zeros"], values["media"], I32([-1])),
}


def state():
    # OptiX hands back no emissivities
    overrides = [np.asarray(getattr(scene, f"get_primitive_{what}")()).tobytes()
                 for what in ("temperatures", "emissivities") if hasattr(scene, f"get_primitive_{what}")]
    return [scene.num_instances(), scene.total_triangles(), scene.n_primitives(), scene.num_optical_turbid_media(),
            hashlib.sha256(b"".join(overrides)).hexdigest()]


# -- under_limit --
results = {}
for name in names:
    edit = EDITS[name]
    if name == "set_primitive_temperatures":
        values["prims"] += F32(300)  # the sum above is made before the limit
        edit = lambda: scene.set_primitive_temperatures(values["prims"])
    before = state()
    error = under_limit(edit, 0)
    results[name] = {"error": error, "kept": error is None or state() == before}
print(json.dumps(results))
"""
EDIT_SCRIPT = EDIT_SCRIPT.replace("# -- under_limit --", UNDER_LIMIT)

BACKENDS = ["cpu", "vulkan"] + (["optix"] if EMULATED else [])
# AddressSanitizer reserves terabytes of shadow address space and aborts, by design, when its own allocator
# is refused: a limit on the address space tests the sanitizer there, not this module
pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="an address-space limit under AddressSanitizer aborts in the sanitizer")


def run_child(*args, script=SCRIPT):
    env = dict(os.environ, PYTHONWARNINGS="ignore")
    if script is REFIT_SCRIPT:
        env.pop("OMP_NUM_THREADS", None)  # the default worker count, as a user runs it
    out = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True, timeout=240,
                         env=env)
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


def sweep(backend, step, n, names=""):
    """The levels SWEEP_SCRIPT tried, each with what was wrong at it; a MemoryError must match the pattern
    `names`."""
    env = dict(os.environ, PYTHONWARNINGS="ignore")
    env.pop("OMP_NUM_THREADS", None)
    out = subprocess.run([sys.executable, "-c", SWEEP_SCRIPT, backend, step, str(n), str(HERE)], capture_output=True,
                         text=True, timeout=900, env=env)
    assert out.returncode == 0, f"rc {out.returncode}: {out.stderr[-2000:]}"
    result = json.loads(out.stdout.strip().splitlines()[-1])
    failures = []
    for level in result["levels"]:
        error = level.get("error")
        if level["status"] != 0 or "result" not in level:
            failures.append(f"{level['left']} MiB: the child ended with status {level['status']}")
        elif error is not None and not (error.startswith("MemoryError: ") and "std::bad_alloc" not in error and
                                        ("out of memory" in error or "Unable to allocate" in error)):
            failures.append(f"{level['left']} MiB: {error}")  # numpy's words for an array it could not make
        elif error is not None and not re.search(names, error):
            failures.append(f"{level['left']} MiB: {error} (does not say {names!r})")
        elif not level["kept"]:
            failures.append(f"{level['left']} MiB: the failed {step} changed the scene")
        elif level["result"] != result["want"]:
            failures.append(f"{level['left']} MiB: the {step} after it differs from one that never met a limit")
    assert any(level.get("error") for level in result["levels"]), "the sweep reached no limit that refuses"
    return failures


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_large_instanced_ground_builds_or_is_a_memory_error_at_every_limit(backend):
    """100 x 100 instances of one tile mesh and 30 leaves built with 0, 2, 4, ... MiB of address space left, up
    to where it builds: at every level the build passes or raises a MemoryError that says it ran out of memory,
    never a signal, an exit or another error; a failed build leaves the scene unbuilt, and the build after the
    limit is lifted images as a scene that never met one.

    Before: on the CPU Embree's scheduler ended the process ("terminate called without an active exception")
    where the build's own arrays had left it no room to start (12-14 MiB left), and an allocation the memory
    monitor refused inside a scheduler task came back as RuntimeError "memory monitor forced termination"
    (16-22 MiB left); under the validation layer, the Vulkan build after a submission that ran out of memory
    waited for ever."""
    failures = sweep(backend, "build", 100)
    assert not failures, "\n".join(failures)


# the microwave runs: Vulkan's wavefront (a passive one) and OptiX's passive and active images
RUNS = [(backend, run) for backend in BACKENDS
        for run in ("energy_balance_process", "photosynthesis_process_dynamic", "physiology", "forward", "element",
                    "thermal_image_after_refit")
        if (backend, run) != ("optix", "physiology")]  # two leaves' solve on the device fits in what is left at 0
RUNS += [("vulkan", "passive_microwave")] + [("optix", run) for run in ("passive_microwave", "active_microwave")
                                              if "optix" in BACKENDS]


@pytest.mark.parametrize("backend, run", RUNS)
def test_coupled_processes_and_microwave_runs_pass_or_are_a_memory_error_at_every_limit(backend, run):
    """The coupled processes (three iterations), the microwave runs (OptiX's images, Vulkan's wavefront), a
    physiology, a forward and an element run and a thermal image after refit_ias() over a built ground of 10 x 10
    tiles and 30 leaves, with 0, 1, 2, 4, ... MiB left
    up to where they pass: each passes or raises a MemoryError naming what it made, a failed process leaves the
    scene's temperatures as they were, and the run after the limit is lifted gives bit for bit what it gives
    without one.

    Before: with no room left, the forward and element runs (the scene's ground survey) and the processes (their
    requests) raised a bare "MemoryError: std::bad_alloc"; a CPU physiology run ended the process (exit 127) as
    the calling thread took the thread-local blocks of every library at once with no room left; Vulkan's first forward run
    compiled its program with less room than the compiler takes and died by SIGSEGV (56-64 MiB left); its thermal
    image after refit_ias() raised a bare "MemoryError: std::bad_alloc" from its checks of the scene, and then one
    that named the checks but not the image."""
    failures = sweep(backend, run, 10, names=r"\bimage\b|worker threads" if run == "thermal_image_after_refit" else "")
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("left_mib", [16, 64])
@pytest.mark.parametrize("backend", BACKENDS)
def test_an_image_out_of_address_space_is_a_memory_error_or_the_image(backend, left_mib):
    """A table of 4 million values and the image after it, which needs its device copy: refused with a
    MemoryError that leaves the scene built, or (a backend that needs no copy) the image."""
    result = run_child(backend, "table_image", left_mib)
    assert result["error"] is None or result["error"].startswith("MemoryError: "), result
    assert result["built"]
    assert result["same"]


@pytest.mark.parametrize("backend", BACKENDS)
def test_an_image_with_no_address_space_left_is_a_memory_error_or_the_image(backend):
    """A built scene imaged once, then again with no address space left: the run keeps the room its worker
    threads and the driver's mappings need, so it is refused with a MemoryError (or, where it needs no new
    room, runs) and the scene stays built. Before: the Vulkan image died by SIGSEGV in the driver, which wrote
    through a descriptor set's mapping that had failed; a CPU worker thread's first throw ended the process in
    glibc, which could not allocate its thread-local block."""
    result = run_child(backend, "image", 0)
    assert result["error"] is None or result["error"].startswith("MemoryError: "), result
    assert result["built"]
    assert result["same"]


def test_a_cpu_refit_refused_for_want_of_room_leaves_the_scene_as_it_traced():
    """The CPU refit of 10,000 moved tiles under limits rising by 1 MiB until it passes: below the room its
    worker threads and the top-level builder need together, it is refused before it moves anything, and the
    scene stays built over the tiles where they were traced. (The device backends refit in place, and a refit
    they could not finish leaves the scene unbuilt.) Before the refit weighed the builder's room, Embree's
    memory monitor stopped it part-way at the 1-2 MiB between the threads' room and the builder's, and the
    scene was left unbuilt."""
    passed = 0
    for left_mib in range(0, 40):
        result = run_child("cpu", left_mib, 100, script=REFIT_SCRIPT)
        if result["refit"] is None:
            passed += 1
            if passed == 2:
                break
            continue
        assert result["built"] and result["traced"] == "before", (left_mib, result)
    assert passed == 2


@pytest.mark.parametrize("left_mib", [0, 8, 24])
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_refit_out_of_address_space_leaves_the_scene_whole(backend, left_mib):
    """10,000 tiles moved and refitted under the limit, then imaged: each call succeeds or raises a MemoryError
    saying what ran out, never a signal or an exit. A failed refit leaves the scene built over what it traced
    before (the unmoved tiles, bitwise), or unbuilt with runs refused naming refit_ias(); a refit that passed
    traces the moved tiles; and a refit with room then gives the image of a scene refitted without a limit.

    Before: a CPU refit stopped by Embree's memory monitor left the scene built and empty (every image black);
    a CPU image after a refused refit ended the process in glibc ("cannot allocate memory for thread-local
    data"), as a worker's first throw allocated its thread-local block; the OptiX scene a failed refit left
    unbuilt was refused by refit_ias() itself."""
    result = run_child(backend, left_mib, 100, script=REFIT_SCRIPT)

    def out_of_memory(error):
        return error is None or (error.startswith("MemoryError: ") and "out of memory" in error)

    assert out_of_memory(result["refit"]), result
    refused = result["run"] is not None and result["run"] == result["refusal"]
    assert out_of_memory(result["run"]) or refused, result
    if result["built"]:
        assert result["traced"] == ("before" if result["refit"] else "moved"), result
    else:
        assert result["refit"] and "refit_ias()" in result["refusal"], result
    assert result["again"], result


# (edit, what its MemoryError names): each edit is given more than is left, whatever the heap holds free
EDITS = [
    ("add_mesh", r"add_mesh\(\) of a mesh \(1996002 triangles, 1000000 vertices\)"),
    ("add_instance", r"add_instance\(\)"),
    ("add_instance_xform", r"add_instance_xform\(\)"),
    ("add_instances_xform", r"add_instances_xform\(\)"),
    ("upload_spectral_params", r"upload_spectral_params\(\)"),
    ("set_primitive_temperatures", r"set_primitive_temperatures\(\)"),
    ("set_primitive_emissivities", r"set_primitive_emissivities\(\)"),
    ("set_primitive_sif_spectra", r"set_primitive_sif_spectra\(\)"),
    ("set_instance_sif_spectra", r"set_instance_sif_spectra\(\)"),
    ("set_optical_turbid_media", r"set_optical_turbid_media\(\)"),
]


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_scene_edit_out_of_address_space_names_itself_and_leaves_the_scene(backend):
    """Each edit that copies what it is given (a mesh, a million instances, a table of 16 million values, the
    per-primitive and per-instance overrides, 200,000 media), tried with no address space left in a scene of
    18 million primitives: a MemoryError whose message starts with the edit's name ("add_mesh() of a mesh
    (1996002 triangles, 1000000 vertices) ran out of memory; ..."), and the scene as it was. Before, every
    one of them said only "MemoryError: std::bad_alloc"."""
    env = dict(os.environ, PYTHONWARNINGS="ignore")
    out = subprocess.run([sys.executable, "-c", EDIT_SCRIPT, backend, ",".join(name for name, _ in EDITS)],
                         capture_output=True, text=True, timeout=240, env=env)
    assert out.returncode == 0, f"rc {out.returncode}: {out.stderr[-2000:]}"
    results = json.loads(out.stdout.strip().splitlines()[-1])
    failures = []
    for name, names in EDITS:
        error, kept = results[name]["error"], results[name]["kept"]
        if error is None or not re.match(rf"MemoryError: {names} ran out of memory; free memory", error):
            failures.append(f"{name}: {error}")
        elif not kept:
            failures.append(f"{name}: the failed edit changed the scene")
    assert not failures, "\n".join(failures)
