"""The CPU backend against the ray tracer's limit and against a vectorised general renderer, in one run.

Build the two trees first (from the worktree root; --module-dir is the build that is timed, --record-dir
a ray-recording build that also builds the raw Embree replay tool):

    scripts/dev dev            # or: cmake -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build/dev
    cmake -S . -B build/bench-record -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_RAY_RECORDING=ON \
          -DVORN_BUILD_BENCH=ON -DPython_EXECUTABLE=$PWD/.venv/bin/python \
          -Dpybind11_DIR=$(.venv/bin/python -m pybind11 --cmakedir) && ninja -C build/bench-record

then, on a quiet machine (the figures of the issue are taken at load 1-2), every ratio in one run:

    DRJIT_LIBLLVM_PATH=/usr/lib/x86_64-linux-gnu/libLLVM.so.19.1 .venv/bin/python bench/cpu_canopy_limit.py

    options: [--module-dir build/dev] [--record-dir build/bench-record] [--canopies sun sky]
             [--layouts instanced flat] [--mitsuba-layouts instanced flat] [--triangles 200000 1000000]
             [--threads 1 8] [--repeats 3] [--pixels 256] [--spp 16] [--depth 16] [--photons 2000000]
             [--no-mitsuba] [--packets]

Canopies: plants of leaf quads (two triangles each) in ellipsoidal crowns, scattered over a 20 x 20 m
ground, Lambertian leaves and ground, seen by a nadir orthographic camera:
- sun: plants of 500 leaves, one band, lit by the sun alone;
- sky: plants of 1,000 leaves, three bands, lit by the sun and an isotropic sky.
Each in two layouts, the same triangles either way: instanced (one plant mesh, one instance per plant)
and flat (every plant's leaves transformed into one mesh, instanced once). Both renderers get both.

Printed, per canopy, size and thread count (medians of interleaved repeats; every run is a fresh process
confined to the first T processors of this one, which is how the CPU workers learn their count):
- time to equal noise (time x relative variance of a pixel, averaged over the bands) of simulate_cpu in
  each layout, the instanced one over the flat one, and each over Mitsuba 3's llvm_ad_rgb and scalar_rgb
  given their fastest layout (the ratios the issue's targets name), and over llvm_ad_rgb with Embree's
  robust intersections ("embree_use_robust_intersections", what keeps its shared edges as watertight as
  ours: "llvm_ad_rgb robust"), Mitsuba's own instanced/flat ratio;
  the same strategy in both (unidirectional path tracing with next-event estimation of the sun,
  cosine-weighted diffuse sampling, box pixel filter, max depth, roulette from depth 3; the sky found by
  the bounce rays alone: Mitsuba's sky has sampling weight 0, so its next-event estimation goes to the
  sun every time, as ours does);
- resident memory of each layout: the scene manager's after its build (its copy of the meshes and the
  acceleration structures, not the arrays it was made from) and the process peak;
- simulate_cpu time / replay time of its own rays, per layout: the rays recorded by the recording build
  and replayed through rtcIntersect1 / rtcOccluded1 by bench/embree_replay.cpp on the scene manager's own
  build, whose triangles are the ones the tracers query (Embree's own where a mesh closes no fan, the
  watertight user geometry where it does): the time our code spends between its queries (processor
  seconds next to wall seconds); beside it the manager replay's time over the native replay's, on the
  same layout of Embree's own triangles everywhere (the watertight test's cost where the scene has it);
  the thread scaling of each, and ours over the manager replay's;
- simulate_forward_cpu time / replay time of its own recorded rays (sun photons tallied in a
  20 x 20 x 8 grid), the same way;
- the share of the processors' time a hypervisor took meanwhile (steal, from /proc/stat): on a virtual
  machine whose host is busy, steal stretches wall times at random, most at high thread counts, while
  processor seconds leave it out;
- at the largest thread count T, once per canopy apart from the timed runs, the host's share of the
  slowdown there: the same one-thread work (the manager replay of the render's rays, and simulate_cpu)
  run on each of the first T processors at once, each process's wall seconds over the faster of two runs
  alone on one processor, before and after (median and range per kind). Near 1 on dedicated cores; they
  spread where virtual processors share cores with each other or with other guests;
- trace_closest throughput / the manager replay's rtcIntersect1 throughput on the same triangles, on
  coherent (camera-grid) and random rays, in wall and in processor seconds (trace_closest's include
  making its result arrays, 46 bytes a ray of fresh memory that the replay does not write), the
  manager replay over the native one, and the share of trace_closest's processor seconds spent in the
  kernel: mostly the first touch of those arrays, the same page faults every run, but on a virtual
  machine from under 2 % to over a quarter of the call's time as the host has the fresh pages backed
  or not;
- with --packets: the recorded bounce and shadow rays replayed path by path in lockstep, 8 or 16 paths
  at a time, as single rays and as rtcIntersect8/16 / rtcOccluded8/16 packets, on either triangles;
- llvm_ad_rgb's own processor seconds over those it spends inside Embree's queries, and the rays it
  queries, on the flat layout: the vectorised renderer's counterpart of our render / native replay (the
  two figures above multiplied: its triangles are Embree's own). One run per thread count, apart from
  the timed ones, with bench/embree_call_probe.cpp (built by the recording build) preloaded to count the
  wheel's Embree calls and time a random sample of them in the calling thread's processor time; the
  probe's own clock reads are taken off the process's processor seconds. From these, ours flat over
  llvm_ad_rgb flat split into four factors whose product it is: rays traced (per kind, with the
  packets' width and occupancy), Embree's processor seconds per ray, all processor seconds over those
  in Embree, relative variance; with the factor our Embree seconds per ray would need for 0.8, and the
  figure our queries would give at the native replay's cost without Embree's robust flag (the
  vectorised renderer's setting, which lets rays slip through shared edges).
A summary at the end lists the targets' figures: ours flat / Mitsuba llvm_ad_rgb's fastest layout (time
to equal noise; next to it the same for the manager replay of our rays, the figure our render would
reach if every step between its queries took no time, and the simulate_cpu / manager replay that the
target therefore needs), ours instanced / ours flat, render and forward /
manager replay on the flat layout with manager / native replay beside them and llvm_ad_rgb's own
time over its time inside Embree, their thread scaling over the manager replay's, and trace_closest /
the manager replay's rtcIntersect1, and the host's contention line.

Mitsuba is installed from the package index into its own venv (build/mitsuba-venv, created on first
use, beside the builds, where the tree's file checks do not look); it is never a dependency of the
project or its tests. Its LLVM variant loads the system's libLLVM: where an
old one fails to compile its kernels (Debian 12's LLVM 14 and 15 on AVX-512 processors), install a newer
one (Debian 12: apt-get install -t bookworm-backports libllvm19, which installs
/usr/lib/x86_64-linux-gnu/libLLVM.so.19.1) and set DRJIT_LIBLLVM_PATH to it as above. The machine may be shared:
figures vary with its load, which the run prints at its start and after each canopy.
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
EXTENT = 20.0
SUN = np.array([0.3, 0.2, 0.93]) / np.linalg.norm([0.3, 0.2, 0.93])
# per canopy: leaves per plant, and per band the leaf and ground reflectances, the sun's irradiance
# (W m-2 on a plane normal to it) and the sky's radiance (W m-2 sr-1; None: no sky)
CANOPIES = {
    "sun": dict(leaves=500, leaf_rho=[0.4], ground_rho=[0.2], sun=[1.0], sky=None),
    "sky": dict(leaves=1000, leaf_rho=[0.06, 0.45, 0.3], ground_rho=[0.1, 0.25, 0.2], sun=[1.0, 1.0, 1.0],
                sky=[0.08, 0.05, 0.06]),
}
LAYOUTS = ("instanced", "flat")
# llvm_ad_rgb with Embree's robust intersections (a Mitsuba scene setting, not a variant of its own)
ROBUST_LLVM = "llvm_ad_rgb robust"
# ours flat / each over its fastest layout, time to equal noise
LLVM_TARGETS = {"llvm_ad_rgb": 0.85, ROBUST_LLVM: 0.75}


def plant(rng, leaves=500, radius=1.5, height=3.0):
    """Leaf quads (two triangles each) scattered through an ellipsoidal crown."""
    vertices, triangles = [], []
    for _ in range(leaves):
        while True:
            p = rng.uniform(-1, 1, 3)
            if p @ p <= 1:
                break
        centre = np.array([p[0] * radius, p[1] * radius, height + p[2] * radius * 0.8])
        w, x, y, z = (q := rng.normal(size=4)) / np.linalg.norm(q)
        rotation = np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                             [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                             [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])
        quad = np.array([[-0.06, -0.03, 0], [0.06, -0.03, 0], [0.06, 0.03, 0], [-0.06, 0.03, 0]]) @ rotation.T
        base = 4 * len(vertices)
        vertices.append(quad + centre)
        triangles += [[base, base + 1, base + 2], [base, base + 2, base + 3]]
    return np.concatenate(vertices).astype(np.float32), np.array(triangles, np.int32)


def canopy(n_triangles, seed=1, leaves=500):
    """Ground and plant meshes and the plants' 3x4 transforms."""
    rng = np.random.default_rng(seed)
    leaf_vertices, leaf_triangles = plant(rng, leaves)
    count = max(1, n_triangles // len(leaf_triangles))
    transforms = np.zeros((count, 12), np.float32)
    for i in range(count):
        a, s = rng.uniform(0, 2 * np.pi), rng.uniform(0.8, 1.2)
        c, n = np.cos(a) * s, np.sin(a) * s
        transforms[i] = [c, -n, 0, rng.uniform(0, EXTENT), n, c, 0, rng.uniform(0, EXTENT), 0, 0, s, 0]
    ground = (np.array([[0, 0, 0], [EXTENT, 0, 0], [EXTENT, EXTENT, 0], [0, EXTENT, 0]], np.float32),
              np.array([[0, 1, 2], [0, 2, 3]], np.int32))
    return ground, (leaf_vertices, leaf_triangles), transforms


IDENTITY = np.array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0], np.float32)


def layout_scene(n_triangles, canopy_name, layout):
    """Meshes (vertices, triangles; mesh 0 the ground, mesh 1 the leaves) and instances (mesh, 3x4
    transform) of a canopy in a layout: the plant instanced once per plant, or all plants in one mesh."""
    ground, (vertices, triangles), transforms = canopy(n_triangles, leaves=CANOPIES[canopy_name]["leaves"])
    if layout == "instanced":
        return [ground, (vertices, triangles)], [(0, IDENTITY)] + [(1, m) for m in transforms]
    flat_vertices = np.concatenate([vertices @ m.reshape(3, 4)[:, :3].T + m.reshape(3, 4)[:, 3] for m in transforms])
    flat_triangles = np.concatenate([triangles + k * len(vertices) for k in range(len(transforms))])
    return [ground, (flat_vertices.astype(np.float32), flat_triangles.astype(np.int32))], [(0, IDENTITY), (1, IDENTITY)]


def write_scene(path, meshes, instances):
    """A scene in the replay tool's format; the replay and every process build the same triangles."""
    with open(path, "wb") as f:
        f.write(np.int32(len(meshes)).tobytes())
        for v, t in meshes:
            f.write(np.array([len(v), len(t)], np.int32).tobytes() + v.tobytes() + t.tobytes())
        f.write(np.int32(len(instances)).tobytes())
        for mesh, m in instances:
            f.write(np.int32(mesh).tobytes() + np.asarray(m, np.float32).tobytes())


def our_scene(vorn_gpu, args, layout=None):
    """The canopy of a child's arguments (its meshes and instances: `layout`, else made here) as an
    EmbreeSceneManager, not yet built."""
    spec = CANOPIES[args["canopy"]]
    bands = len(spec["leaf_rho"])
    meshes, instances = layout or layout_scene(args["triangles"], args["canopy"], args["layout"])
    scene = vorn_gpu.EmbreeSceneManager()
    scene.set_num_bands(bands)
    table = spec["ground_rho"] + spec["leaf_rho"] + spec["sun"] + (spec["sky"] or [])
    scene.upload_spectral_params(np.array(table, np.float32))
    scene.add_material(0, 0)
    scene.add_material(0, bands)
    none = np.zeros((0, 3), np.float32)
    mesh_ids = [scene.add_mesh(v, none, t, k) for k, (v, t) in enumerate(meshes)]
    for mesh in (0, 1):
        transforms = np.array([m for k, m in instances if k == mesh], np.float32)
        scene.add_instances_xform(mesh_ids[mesh], transforms)
    scene.set_emitter(0, SUN.astype(np.float32), 2 * bands)
    if spec["sky"] is not None:
        scene.set_sky(3 * bands)
    camera = np.eye(4, dtype=np.float32)
    camera[:3, 3] = [EXTENT / 2, EXTENT / 2, 30.0]
    p = args["pixels"]
    scene.set_sensor(0, p, p, EXTENT, EXTENT, camera.reshape(16))
    return scene


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def relative_variance(image, error):
    """Mean over the bands of a pixel's variance over the squared image mean."""
    image, error = image.astype(np.float64), error.astype(np.float64)
    return float(np.mean([np.mean(error[..., b] ** 2) / np.mean(image[..., b]) ** 2 for b in range(image.shape[-1])]))


# ----- child processes --------------------------------------------------------------------------------

OURS = textwrap.dedent("""
    import json, resource, sys, time
    import numpy as np
    sys.path.insert(0, {bench!r})
    import cpu_canopy_limit as bench
    import vorn_gpu
    args = json.loads(sys.argv[1])
    # the scene's memory: what the scene manager holds after the build, not the arrays it was made from
    layout = bench.layout_scene(args["triangles"], args["canopy"], args["layout"])
    before = bench.resident_bytes()
    scene = bench.our_scene(vorn_gpu, args, layout)
    scene.build()
    out = {{"scene_rss": bench.resident_bytes() - before}}
    if args["what"] == "render":
        start, cpu = time.perf_counter(), time.process_time()
        r = vorn_gpu.simulate_cpu(scene, spp=args["spp"], max_depth=args["depth"], outputs=["radiance", "standard_error"])
        out["seconds"] = time.perf_counter() - start
        out["cpu_seconds"] = time.process_time() - cpu
        out["relative_variance"] = bench.relative_variance(r["payload"], r["standard_error"])
        out["mean"] = float(np.mean(r["payload"]))
        if args.get("image"):
            np.save(args["image"], np.stack([r["payload"], r["standard_error"]]))
    elif args["what"] == "forward":
        heights = np.linspace(0.0, 8.0, 9).astype(np.float32)
        start, cpu = time.perf_counter(), time.process_time()
        vorn_gpu.simulate_forward_cpu(scene, 20, 20, heights, num_photons=args["photons"],
                                      num_bands=len(bench.CANOPIES[args["canopy"]]["leaf_rho"]),
                                      max_depth=args["depth"])
        out["seconds"] = time.perf_counter() - start
        out["cpu_seconds"] = time.process_time() - cpu
    else:
        # read before the clock starts, as the replay reads its rays before timing them
        rays = np.load(args["rays"])
        origins, directions = rays["origins"], rays["directions"]
        start, cpu = time.perf_counter(), time.process_time()
        kernel = resource.getrusage(resource.RUSAGE_SELF).ru_stime
        scene.trace_closest(origins, directions)
        out["seconds"] = time.perf_counter() - start
        out["cpu_seconds"] = time.process_time() - cpu
        # the kernel's share: first touch of the fresh result arrays (zeroing, and on a virtual machine
        # the host backing the pages), which varies with the host's state at a fixed page count
        out["kernel_seconds"] = resource.getrusage(resource.RUSAGE_SELF).ru_stime - kernel
    out["peak_rss"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print("RESULT " + json.dumps(out))
""")

MITSUBA = textwrap.dedent("""
    import json, sys, time
    import numpy as np
    import drjit as dr
    import mitsuba as mi
    args = json.loads(sys.argv[1])
    mi.set_variant(args["variant"])
    dr.set_thread_count(args["threads"])
    T = mi.ScalarTransform4f
    extent, p = args["extent"], args["pixels"]
    def grey(value):
        return {{"type": "twosided", "bsdf": {{"type": "diffuse", "reflectance": {{"type": "rgb", "value": value}}}}}}
    def rgb(values):
        return values * 3 if len(values) == 1 else values
    scene = {{
        "type": "scene",
        # max_depth counts the camera vertex; roulette from the third scattering event on, as ours
        "integrator": {{"type": "path", "max_depth": args["depth"] + 1, "rr_depth": 4}},
        "sensor": {{"type": "orthographic",
                    "to_world": T().look_at(origin=[extent / 2, extent / 2, 30.0], target=[extent / 2, extent / 2, 0.0],
                                            up=[0, 1, 0]) @ T().scale([extent / 2, extent / 2, 1.0]),
                    "film": {{"type": "hdrfilm", "width": p, "height": p, "rfilter": {{"type": "box"}}}},
                    "sampler": {{"type": "independent", "sample_count": args["spp"]}}}},
        "sun": {{"type": "directional", "direction": [-c for c in args["sun"]],
                 "irradiance": {{"type": "rgb", "value": rgb(args["sun_irradiance"])}}}},
        "ground": {{"type": "ply", "filename": args["meshes"][0], "bsdf": grey(rgb(args["ground_rho"]))}},
    }}
    if args["sky"] is not None:
        # found by the bounce rays alone, as ours: next-event estimation goes to the sun every time
        scene["sky"] = {{"type": "constant", "radiance": {{"type": "rgb", "value": rgb(args["sky"])}}, "sampling_weight": 0.0}}
    leaves = {{"type": "ply", "filename": args["meshes"][1], "bsdf": grey(rgb(args["leaf_rho"]))}}
    if args["transforms"] is None:
        scene["leaves"] = leaves
    else:
        scene["plant"] = {{"type": "shapegroup", "leaves": leaves}}
        for i, m in enumerate(np.load(args["transforms"])):
            matrix = np.vstack([m.reshape(3, 4), [0, 0, 0, 1]])
            scene[f"plant_{{i}}"] = {{"type": "instance", "shapegroup": {{"type": "ref", "id": "plant"}}, "to_world": T(matrix)}}
    if args.get("robust"):
        # Embree's robust triangles and traversal, as ours: no ray slips through a shared edge
        scene["embree_use_robust_intersections"] = True
    scene = mi.load_dict(scene)
    np.array(mi.render(scene, seed=99))  # compiles and caches the kernels of the vectorised variants
    probe = None
    if args.get("probe"):
        import ctypes
        probe = ctypes.CDLL(args["probe"])  # preloaded already: this is the same library
        def probe_read():
            seconds, rays, own = ctypes.c_double(), ctypes.c_uint64(), ctypes.c_double()
            probe.vorn_probe_read(ctypes.byref(seconds), ctypes.byref(rays), ctypes.byref(own))
            return seconds.value, rays.value, own.value
        def kinds_read():
            sums = []
            for kind in (0, 1):
                seconds, rays, calls, lanes = ctypes.c_double(), ctypes.c_uint64(), ctypes.c_uint64(), ctypes.c_uint64()
                probe.vorn_probe_read_kind(kind, ctypes.byref(seconds), ctypes.byref(rays), ctypes.byref(calls),
                                           ctypes.byref(lanes))
                sums.append([seconds.value, rays.value, calls.value, lanes.value])
            return sums
        before, kinds_before = probe_read(), kinds_read()
    images, times, cpu_times = [], [], []
    for seed in (0, 1):
        start, cpu = time.perf_counter(), time.process_time()
        images.append(np.array(mi.render(scene, seed=seed))[..., :args["bands"]].astype(np.float64))
        times.append(time.perf_counter() - start)
        cpu_times.append(time.process_time() - cpu)
    variance = np.mean((images[0] - images[1]) ** 2, axis=(0, 1)) / 2
    mean = np.mean(images[0] + images[1], axis=(0, 1)) / 2
    out = {{"seconds": float(np.mean(times)), "cpu_seconds": float(np.mean(cpu_times)),
           "relative_variance": float(np.mean(variance / mean ** 2)), "mean": float(np.mean(mean))}}
    if probe is not None:
        after = probe_read()
        out["embree_cpu_seconds"] = (after[0] - before[0]) / 2
        out["embree_rays"] = (after[1] - before[1]) / 2
        # per kind (closest hit, occlusion): seconds inside, rays, calls and the calls' packet widths
        out["embree_kinds"] = [[(a - b) / 2 for a, b in zip(k_after, k_before)]
                               for k_after, k_before in zip(kinds_read(), kinds_before)]
        # the renderer's processor seconds: the process's, less those of the probe's clock reads
        out["cpu_seconds"] -= (after[2] - before[2]) / 2
        if out["embree_rays"] == 0:
            raise SystemExit("the probe saw no Embree query: the renderer's calls did not reach it")
    print("RESULT " + json.dumps(out))
""")


def stolen_seconds(cpus):
    """Seconds the hypervisor has taken from these processors since boot (0 where /proc/stat has no steal)."""
    try:
        with open("/proc/stat") as f:
            fields = {line.split()[0]: line.split() for line in f if line.startswith("cpu")}
        return sum(int(fields[f"cpu{c}"][8]) for c in cpus) / os.sysconf("SC_CLK_TCK")
    except (OSError, KeyError, IndexError, ValueError):
        return 0.0


def run_child(python, code, args, threads, env=None):
    """Runs code in a fresh process confined to the first `threads` processors of this one."""
    cpus = sorted(os.sched_getaffinity(0))[:threads]
    # numpy's BLAS threads, started by the scene's small matrix products, busy-wait for a while after
    # them: on all the child's processors, into the timed call (6.6 % of a forward run's samples at 8 threads)
    env = dict(os.environ if env is None else env, OPENBLAS_NUM_THREADS="1")
    result = subprocess.run([python, "-c", code, json.dumps(args)], capture_output=True, text=True, env=env,
                            preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    found = child_result(result.stdout)
    if found is None:
        raise RuntimeError(f"child failed:\n{result.stdout[-2000:]}\n{result.stderr[-2000:]}")
    return found


def child_result(stdout):
    """The figures a child printed on its RESULT line, or None."""
    for line in stdout.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[7:])
    return None


# The replay's two scenes: Embree's own triangles, and the scene manager's build with the triangles the
# tracers query.
GEOMETRIES = ("native", "manager")


def replay_times(tool, scene_file, rays_file, threads, geometry, mode=None, robust=None):
    """Wall and processor seconds of the replay's timed loop (robust None: the native scene's flags the
    scene manager's, False: without Embree's robust flag, True: with it everywhere)."""
    cpus = sorted(os.sched_getaffinity(0))[:threads]
    env = dict(os.environ)
    env.pop("VORN_REPLAY_ROBUST", None)
    if robust is not None:
        env["VORN_REPLAY_ROBUST"] = "1" if robust else "0"
    out = subprocess.run([str(tool), str(scene_file), str(rays_file), str(threads), geometry] + ([mode] if mode else []),
                         capture_output=True, text=True, check=True, env=env,
                         preexec_fn=lambda: os.sched_setaffinity(0, cpus)).stdout
    return replay_seconds(out)


def replay_seconds(stdout):
    """Wall and processor seconds of the replay's timed loop from its output."""
    out = stdout.split()
    return float(out[2]), float(out[7])


def concurrent_seconds(commands, parse):
    """Wall seconds of each command (argv, env, processor), all started at once, each confined to its processor."""
    running = [subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                                preexec_fn=lambda cpu=cpu: os.sched_setaffinity(0, [cpu]))
               for argv, env, cpu in commands]
    seconds = []
    for process in running:
        out, err = process.communicate()
        if process.returncode != 0:
            raise RuntimeError(f"child failed:\n{out[-2000:]}\n{err[-2000:]}")
        seconds.append(parse(out))
    return seconds


def contention(tool, scene_file, rays_file, python, code, args, threads, env_ours):
    """The host's share of a thread-count's slowdown: the same one-thread work (the manager replay of the
    recorded rays, and simulate_cpu) on each of the first `threads` processors at once; per kind, each
    process's wall seconds over the faster of two runs alone on the first processor. On dedicated cores the
    ratios stay near 1; where the virtual processors share cores with each other or other guests they
    spread."""
    cpus = sorted(os.sched_getaffinity(0))[:threads]
    replay = ([str(tool), str(scene_file), str(rays_file), "1", "manager"], dict(os.environ))
    ours = ([python, "-c", code, json.dumps(args)], dict(env_ours, OPENBLAS_NUM_THREADS="1"))
    ratios = {}
    for kind, (argv, env), parse in (("manager replay", replay, lambda out: replay_seconds(out)[0]),
                                     ("simulate_cpu", ours, lambda out: child_result(out)["seconds"])):
        # alone before and after: the faster of the two, the other may have met the host busy
        before = concurrent_seconds([(argv, env, cpus[0])], parse)[0]
        together = concurrent_seconds([(argv, env, cpu) for cpu in cpus], parse)
        alone = min(before, concurrent_seconds([(argv, env, cpus[0])], parse)[0])
        ratios[kind] = [s / alone for s in together]
    return ratios


def write_ply(path, vertices, triangles):
    header = (f"ply\nformat binary_little_endian 1.0\nelement vertex {len(vertices)}\nproperty float x\n"
              f"property float y\nproperty float z\nelement face {len(triangles)}\n"
              "property list uchar int vertex_indices\nend_header\n")
    faces = np.zeros(len(triangles), dtype=[("n", "u1"), ("i", "<i4", 3)])
    faces["n"], faces["i"] = 3, triangles
    with open(path, "wb") as f:
        f.write(header.encode() + vertices.astype("<f4").tobytes() + faces.tobytes())


def trace_closest_rays(path, kind, count=2_000_000, seed=5):
    """Coherent: a grid of nadir rays over the canopy; random: random origins above it, random downward directions."""
    rng = np.random.default_rng(seed)
    side = int(np.sqrt(count))
    if kind == "coherent":
        u, v = np.meshgrid((np.arange(side) + 0.5) / side, (np.arange(side) + 0.5) / side)
        origins = np.column_stack([u.ravel() * EXTENT, v.ravel() * EXTENT, np.full(side * side, 30.0)])
        directions = np.tile([0.0, 0.0, -1.0], (side * side, 1))
    else:
        origins = np.column_stack([rng.uniform(0, EXTENT, count), rng.uniform(0, EXTENT, count),
                                   rng.uniform(0.5, 8.0, count)])
        directions = rng.normal(size=(count, 3))
        directions /= np.linalg.norm(directions, axis=1)[:, None]
    origins, directions = origins.astype(np.float32), directions.astype(np.float32)
    np.savez(path.with_suffix(".npz"), origins=origins, directions=directions)
    records = np.zeros(len(origins), dtype=[("kind", "<u4"), ("o", "<f4", 3), ("d", "<f4", 3), ("tn", "<f4"),
                                            ("tf", "<f4")])
    records["o"], records["d"], records["tn"], records["tf"] = origins, directions, 1e-4, 1e30
    records.tofile(path)
    return path.with_suffix(".npz")


def mitsuba_python(venv):
    python = venv / "bin" / "python"
    if not python.exists():
        subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
        subprocess.run([str(python), "-m", "pip", "install", "-q", "mitsuba", "numpy"], check=True)
    return str(python)


def median_table(samples):
    return {key: statistics.median(values) for key, values in samples.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--module-dir", default=str(ROOT / "build" / "dev"), help="the build whose simulate_cpu is timed")
    parser.add_argument("--record-dir", default=str(ROOT / "build" / "bench-record"),
                        help="a build with -DVORN_RAY_RECORDING=ON -DVORN_BUILD_BENCH=ON")
    parser.add_argument("--canopies", nargs="+", choices=sorted(CANOPIES), default=["sun", "sky"])
    parser.add_argument("--layouts", nargs="+", choices=LAYOUTS, default=list(LAYOUTS), help="layouts simulate_cpu gets")
    parser.add_argument("--mitsuba-layouts", nargs="+", choices=LAYOUTS, default=list(LAYOUTS))
    parser.add_argument("--triangles", type=int, nargs="+", default=[200_000, 1_000_000])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--pixels", type=int, default=256)
    parser.add_argument("--spp", type=int, default=16)
    parser.add_argument("--depth", type=int, default=16)
    parser.add_argument("--photons", type=int, default=2_000_000, help="photons of the forward run")
    parser.add_argument("--no-mitsuba", action="store_true")
    parser.add_argument("--packets", action="store_true",
                        help="also replay the recorded bounce and shadow rays path by path, singly and as packets")
    parser.add_argument("--mitsuba-venv", default=str(ROOT / "build" / "mitsuba-venv"))
    args = parser.parse_args()

    tool = pathlib.Path(args.record_dir) / "vorn_embree_replay"
    probe = pathlib.Path(args.record_dir) / "vorn_embree_call_probe.so"
    if not probe.exists():
        print(f"{probe} is missing (rebuild the recording build): Mitsuba's own Embree time is not measured")
        probe = None
    python = sys.executable
    env_ours = dict(os.environ, PYTHONPATH=args.module_dir)
    env_record = dict(os.environ, PYTHONPATH=args.record_dir)
    code = OURS.format(bench=str(ROOT / "bench"))
    variants = [] if args.no_mitsuba else ["scalar_rgb", "llvm_ad_rgb", ROBUST_LLVM]
    mitsuba = mitsuba_python(pathlib.Path(args.mitsuba_venv)) if variants else None
    print(f"load average at start: {os.getloadavg()}; processors available: {len(os.sched_getaffinity(0))}")
    summary = []

    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        for canopy_name in args.canopies:
            spec = CANOPIES[canopy_name]
            for n in args.triangles:
                common = dict(canopy=canopy_name, triangles=n, pixels=args.pixels, spp=args.spp, depth=args.depth,
                              photons=args.photons)
                files = {}
                for layout in LAYOUTS:
                    meshes, instances = layout_scene(n, canopy_name, layout)
                    tag = f"{canopy_name}_{n}_{layout}"
                    files[layout] = dict(scene=tmp / f"scene_{tag}.bin", rays=tmp / f"rays_{tag}.bin",
                                         forward=tmp / f"forward_rays_{tag}.bin",
                                         plys=[str(tmp / f"mesh{k}_{tag}.ply") for k in range(2)])
                    write_scene(files[layout]["scene"], meshes, instances)
                    # the recorded rays do not depend on the thread count: the paths are the same
                    if layout in args.layouts:
                        run_child(python, code, dict(common, layout=layout, what="render"), max(args.threads),
                                  dict(env_record, VORN_RAY_RECORD=str(files[layout]["rays"])))
                        run_child(python, code, dict(common, layout=layout, what="forward"), max(args.threads),
                                  dict(env_record, VORN_RAY_RECORD=str(files[layout]["forward"])))
                    for k, (v, t) in enumerate(meshes):
                        write_ply(files[layout]["plys"][k], v, t)
                    if layout == "instanced":
                        transforms = tmp / f"transforms_{tag}.npy"
                        np.save(transforms, np.array([m for mesh, m in instances if mesh == 1]))
                        files[layout]["transforms"] = str(transforms)
                    else:
                        files[layout]["transforms"] = None
                closest = {kind: trace_closest_rays(tmp / f"{kind}_{canopy_name}_{n}.bin", kind)
                           for kind in ("coherent", "random")}

                samples = {}

                def mitsuba_args(f, t):
                    return dict(common, variant="llvm_ad_rgb", threads=t, extent=EXTENT, sun=SUN.tolist(),
                                sun_irradiance=spec["sun"], sky=spec["sky"], bands=len(spec["leaf_rho"]),
                                ground_rho=spec["ground_rho"], leaf_rho=spec["leaf_rho"], meshes=f["plys"],
                                transforms=f["transforms"])

                def add(key, value):
                    samples.setdefault(key, []).append(value)

                for _ in range(args.repeats):
                    for t in args.threads:
                        cpus = sorted(os.sched_getaffinity(0))[:t]
                        stolen, since = stolen_seconds(cpus), time.perf_counter()
                        for layout in args.layouts:
                            f = files[layout]
                            ours = run_child(python, code, dict(common, layout=layout, what="render"), t, env_ours)
                            for key in ("seconds", "cpu_seconds", "relative_variance", "scene_rss", "peak_rss"):
                                add(("ours", key, layout, t), ours[key])
                            for geometry in GEOMETRIES:
                                wall, cpu = replay_times(tool, f["scene"], f["rays"], t, geometry)
                                add(("replay", geometry, "seconds", layout, t), wall)
                                add(("replay", geometry, "cpu_seconds", layout, t), cpu)
                            if layout == "flat":
                                # the robust flag's cost on our rays: it keeps shared edges watertight
                                add(("replay", "fast", "cpu_seconds", layout, t),
                                    replay_times(tool, f["scene"], f["rays"], t, "native", robust=False)[1])
                            forward = run_child(python, code, dict(common, layout=layout, what="forward"), t, env_ours)
                            add(("forward", "seconds", layout, t), forward["seconds"])
                            add(("forward", "cpu_seconds", layout, t), forward["cpu_seconds"])
                            for geometry in GEOMETRIES:
                                wall, cpu = replay_times(tool, f["scene"], f["forward"], t, geometry)
                                add(("forward_replay", geometry, "seconds", layout, t), wall)
                                add(("forward_replay", geometry, "cpu_seconds", layout, t), cpu)
                            for mode in ("paths1", "packet8", "packet16") if args.packets else ():
                                for geometry in GEOMETRIES:
                                    add((mode, geometry, layout, t),
                                        replay_times(tool, f["scene"], f["rays"], t, geometry, mode)[0])
                        # share of these processors' time the hypervisor took during the processes above
                        add(("steal", t), (stolen_seconds(cpus) - stolen) / ((time.perf_counter() - since) * t))
                        layout = args.layouts[0]
                        for kind, rays in closest.items():
                            run = run_child(python, code, dict(common, layout=layout, what="trace", rays=str(rays)), t,
                                            env_ours)
                            add(("trace", kind, t), run["seconds"])
                            add(("trace_cpu", kind, t), run["cpu_seconds"])
                            add(("trace_kernel", kind, t), run["kernel_seconds"])
                            for geometry in GEOMETRIES:
                                wall, cpu = replay_times(tool, files[layout]["scene"], tmp / f"{kind}_{canopy_name}_{n}.bin",
                                                         t, geometry)
                                add(("raw", geometry, kind, t), wall)
                                add(("raw_cpu", geometry, kind, t), cpu)
                        for variant in variants:
                            for layout in args.mitsuba_layouts:
                                f = files[layout]
                                m = run_child(mitsuba, MITSUBA.format(),
                                              dict(mitsuba_args(f, t), variant=variant.split()[0],
                                                   robust=variant == ROBUST_LLVM), t)
                                add((variant, "seconds", layout, t), m["seconds"])
                                add((variant, "relative_variance", layout, t), m["relative_variance"])
                                add((variant, "cost", layout, t), m["seconds"] * m["relative_variance"])
                                add((variant, "cpu_cost", layout, t), m["cpu_seconds"] * m["relative_variance"])
                                add((variant, "cpu_seconds", layout, t), m["cpu_seconds"])
                med = median_table(samples)
                if max(args.threads) > 1 and "flat" in args.layouts:
                    # once, apart from the timed runs
                    med[("contention",)] = contention(tool, files["flat"]["scene"], files["flat"]["rays"], python, code,
                                                      dict(common, layout="flat", what="render"), max(args.threads),
                                                      env_ours)
                if probe is not None and "llvm_ad_rgb" in variants and "flat" in args.mitsuba_layouts:
                    # once, apart from the timed runs: the probe's counting is not free
                    for t in args.threads:
                        m = run_child(mitsuba, MITSUBA.format(), dict(mitsuba_args(files["flat"], t), probe=str(probe)),
                                      t, dict(os.environ, LD_PRELOAD=str(probe)))
                        med[("probe", "cpu_seconds", t)] = m["cpu_seconds"]
                        med[("probe", "embree_cpu_seconds", t)] = m["embree_cpu_seconds"]
                        med[("probe", "embree_rays", t)] = m["embree_rays"]
                        med[("probe", "embree_kinds", t)] = m["embree_kinds"]
                report(args, canopy_name, n, files, med, variants, summary)
    print("\nthe issue's targets (time to equal noise; medians):")
    for line in summary:
        print("  " + line)


def time_to_noise_split(med, t, rays_file):
    """Ours flat / llvm_ad_rgb flat in processor seconds x relative variance, as the product of four
    factors: rays traced, Embree's processor seconds per ray, all processor seconds / those in Embree,
    relative variance. Ours in Embree: the manager replay of our recorded rays; llvm_ad_rgb's: its
    processor seconds over the probed run's all / inside Embree. Then what our Embree seconds per ray
    would have to become for 0.8 (our own seconds kept), and the product if our queries had the native replay's time without
    Embree's robust flag (what the vectorised renderer runs; it lets rays slip through shared edges)."""
    kinds = np.bincount(np.fromfile(rays_file, np.uint32).reshape(-1, 9)[:, 0], minlength=3)
    ours_rays, ours_embree = int(kinds.sum()), med[("replay", "manager", "cpu_seconds", "flat", t)]
    ours_all, ours_variance = med[("ours", "cpu_seconds", "flat", t)], med[("ours", "relative_variance", "flat", t)]
    theirs_all = med[("llvm_ad_rgb", "cpu_seconds", "flat", t)]
    theirs_variance = med[("llvm_ad_rgb", "relative_variance", "flat", t)]
    share = med[("probe", "cpu_seconds", t)] / med[("probe", "embree_cpu_seconds", t)]
    theirs_rays, theirs_embree = med[("probe", "embree_rays", t)], theirs_all / share
    closest, occlusion = med[("probe", "embree_kinds", t)]
    factors = [ours_rays / theirs_rays, (ours_embree / ours_rays) / (theirs_embree / theirs_rays),
               (ours_all / ours_embree) / share, ours_variance / theirs_variance]
    product = float(np.prod(factors))
    # our own seconds kept: the factor on our Embree seconds that brings the product to 0.8
    needed = (0.8 / product * ours_all - (ours_all - ours_embree)) / ours_embree
    fast = med[("replay", "fast", "cpu_seconds", "flat", t)] / med[("replay", "native", "cpu_seconds", "flat", t)]
    without_robust = product * (ours_all - ours_embree * (1 - fast)) / ours_all
    lanes = closest[3] + occlusion[3]
    return (f"ours flat / llvm_ad_rgb flat, processor seconds x rel. variance {product:.3f} = rays traced {factors[0]:.3f} "
            f"(ours {(kinds[0] + kinds[2]) / 1e6:.2f} M closest + {kinds[1] / 1e6:.2f} M occlusion, llvm_ad_rgb "
            f"{closest[1] / 1e6:.2f} M + {occlusion[1] / 1e6:.2f} M in {lanes / max(1, closest[2] + occlusion[2]):.0f}-wide "
            f"packets, {100 * (closest[1] + occlusion[1]) / max(1, lanes):.0f} % of lanes active) x Embree seconds per ray "
            f"{factors[1]:.3f} ({1e9 * ours_embree / ours_rays:.0f} / {1e9 * theirs_embree / theirs_rays:.0f} ns) x all / "
            f"Embree seconds {factors[2]:.3f} x rel. variance {factors[3]:.3f}; for 0.8 our Embree seconds per ray x "
            f"{needed:.2f}; native replay without the robust flag x {fast:.3f}, which would give {without_robust:.3f}")


def report(args, canopy_name, n, files, med, variants, summary):
    """Prints one canopy's figures and adds its target figures to the summary."""
    def ratio(a, b):
        return a / b if b else float("nan")

    def cost(layout, t):
        return med[("ours", "seconds", layout, t)] * med[("ours", "relative_variance", layout, t)]

    def cpu_cost(layout, t):
        return med[("ours", "cpu_seconds", layout, t)] * med[("ours", "relative_variance", layout, t)]

    layouts = args.layouts
    spec = CANOPIES[canopy_name]
    rays = {layout: files[layout]["rays"].stat().st_size // 36 for layout in layouts}
    forward = {layout: files[layout]["forward"].stat().st_size // 36 for layout in layouts}
    print(f"\n{canopy_name} canopy: plants of {spec['leaves']} leaves, {len(spec['leaf_rho'])} band(s), "
          f"{'sun and sky' if spec['sky'] else 'sun'}; {n} leaf triangles, {args.pixels}^2 pixels, {args.spp} spp, "
          f"depth {args.depth}; recorded rays " + ", ".join(f"{l} {rays[l]}" for l in layouts) +
          "; forward rays " + ", ".join(f"{l} {forward[l]} ({forward[l] / args.photons:.2f} per photon)" for l in layouts) +
          f"; medians of {args.repeats} interleaved repeats; load average now {os.getloadavg()[0]:.1f}")
    first = args.threads[0]
    for t in args.threads:
        print(f"  {t} thread{'s' if t > 1 else ''} (hypervisor steal {100 * med[('steal', t)]:.1f} %):")
        for layout in layouts:
            print(f"    simulate_cpu {layout}: {med[('ours', 'seconds', layout, t)]:.3f} s x rel. variance "
                  f"{med[('ours', 'relative_variance', layout, t)]:.4g}; scene {med[('ours', 'scene_rss', layout, t)] / 2**20:.0f} MB "
                  f"resident, process peak {med[('ours', 'peak_rss', layout, t)] / 2**20:.0f} MB")
        if set(LAYOUTS) <= set(layouts):
            inst_flat = ratio(cost("instanced", t), cost("flat", t))
            print(f"    simulate_cpu instanced / flat: time to equal noise {inst_flat:.3f}, processor seconds "
                  f"{ratio(med[('ours', 'cpu_seconds', 'instanced', t)], med[('ours', 'cpu_seconds', 'flat', t)]):.3f}")
            summary.append(f"{canopy_name} {n} tri, {t} thr: ours instanced / ours flat {inst_flat:.3f} (target <= 1.3)")
        for variant in variants:
            present = [l for l in args.mitsuba_layouts if (variant, "cost", l, t) in med]
            if not present:
                continue
            best = min(present, key=lambda l: med[(variant, "cost", l, t)])
            best_cost = med[(variant, "cost", best, t)]
            best_cpu_cost = med[(variant, "cpu_cost", best, t)]
            mine = ", ".join(f"ours {l} {ratio(cost(l, t), best_cost):.3f} (processor seconds "
                             f"{ratio(cpu_cost(l, t), best_cpu_cost):.3f})" for l in layouts)
            theirs = ", ".join(f"{l} {med[(variant, 'seconds', l, t)]:.3f} s x {med[(variant, 'relative_variance', l, t)]:.4g}"
                               for l in present)
            print(f"    time to equal noise / {variant} given its fastest layout ({best}): {mine}  [{variant}: {theirs}]")
            if len(present) == 2:
                print(f"    {variant} instanced / flat: {ratio(med[(variant, 'cost', 'instanced', t)], med[(variant, 'cost', 'flat', t)]):.3f}")
            if variant in LLVM_TARGETS and "flat" in layouts:
                # what the ratio would be if every step between Embree's queries took no time
                bound = med[("replay", "manager", "seconds", "flat", t)] * med[("ours", "relative_variance", "flat", t)]
                # our render over the replay of its rays (the time between queries) that meets the target
                needed = ratio(LLVM_TARGETS[variant], ratio(bound, best_cost))
                summary.append(f"{canopy_name} {n} tri, {t} thr: ours flat / {variant} {best} "
                               f"{ratio(cost('flat', t), best_cost):.3f} (processor seconds "
                               f"{ratio(cpu_cost('flat', t), best_cpu_cost):.3f}; manager replay of our rays "
                               f"{ratio(bound, best_cost):.3f}, so the target needs simulate_cpu / manager replay "
                               f"<= {needed:.3f}) (target <= {LLVM_TARGETS[variant]})")
        probed = ("probe", "cpu_seconds", t) in med
        if probed:
            own, inside = med[("probe", "cpu_seconds", t)], med[("probe", "embree_cpu_seconds", t)]
            queried = med[("probe", "embree_rays", t)]
            ours_rays = f" ({ratio(queried, rays['flat']):.2f} per recorded ray of ours)" if "flat" in rays else ""
            print(f"    llvm_ad_rgb flat, one probed run: {queried / 1e6:.2f} M rays to Embree{ours_rays}; processor "
                  f"seconds {own:.3f}, {inside:.3f} of them inside Embree's queries: its own time / its Embree time "
                  f"{ratio(own, inside):.3f}")
            if "flat" in layouts and ("llvm_ad_rgb", "cpu_seconds", "flat", t) in med:
                line = time_to_noise_split(med, t, files["flat"]["rays"])
                print("    " + line)
                summary.append(f"{canopy_name} {n} tri, {t} thr: " + line)
        workflows = (("ours", "replay", "simulate_cpu"), ("forward", "forward_replay", "simulate_forward_cpu"))

        def replay_of(replayed, layout):
            """The replay seconds of one recording in one layout, by geometry, kind of seconds and thread count."""
            return lambda geometry, key="seconds", at=t: med[(replayed, geometry, key, layout, at)]

        for layout in layouts:
            for what, replayed, name in workflows:
                replay = replay_of(replayed, layout)
                line = (f"    {layout}: {name} / manager replay {ratio(med[(what, 'seconds', layout, t)], replay('manager')):.3f} "
                        f"(processor seconds {ratio(med[(what, 'cpu_seconds', layout, t)], replay('manager', 'cpu_seconds')):.3f}; "
                        f"ours {med[(what, 'seconds', layout, t)]:.3f} s, replay {replay('manager'):.3f} s); "
                        f"manager / native replay {ratio(replay('manager'), replay('native')):.3f} "
                        f"(processor seconds {ratio(replay('manager', 'cpu_seconds'), replay('native', 'cpu_seconds')):.3f})")
                if t != first:
                    ours = ratio(med[(what, "seconds", layout, first)], med[(what, "seconds", layout, t)])
                    raw = ratio(replay("manager", at=first), replay("manager"))
                    line += (f"; scaling {first}->{t} ours {ours:.2f}x, manager replay {raw:.2f}x, ours / replay "
                             f"{ratio(ours, raw):.3f} (native replay {ratio(replay('native', at=first), replay('native')):.2f}x)")
                    if layout == "flat":
                        summary.append(f"{canopy_name} {n} tri: flat {name} scaling {first}->{t} / the manager "
                                       f"replay's {ratio(ours, raw):.3f} (target >= 0.97)")
                print(line)
            if args.packets:
                print(f"    {layout}: bounce+shadow rays in lockstep: " + "; ".join(
                    f"{geometry} paths1 {med[('paths1', geometry, layout, t)]:.2f} s, packet8 "
                    f"{med[('packet8', geometry, layout, t)]:.2f} s, packet16 {med[('packet16', geometry, layout, t)]:.2f} s"
                    for geometry in GEOMETRIES))
            if layout == "flat":
                limit = 1.10 if t == 1 else 1.15
                figures = []
                for what, replayed, name in workflows:
                    replay = replay_of(replayed, "flat")
                    figures.append(f"{name} / manager replay {ratio(med[(what, 'seconds', 'flat', t)], replay('manager')):.3f} "
                                   f"(processor seconds {ratio(med[(what, 'cpu_seconds', 'flat', t)], replay('manager', 'cpu_seconds')):.3f}; "
                                   f"manager / native replay {ratio(replay('manager', 'cpu_seconds'), replay('native', 'cpu_seconds')):.3f})")
                summary.append(f"{canopy_name} {n} tri, {t} thr: flat " + ", ".join(figures) + f" (target <= {limit}; "
                               "manager / native in processor seconds)" +
                               (f"; llvm_ad_rgb / its own time inside Embree {ratio(own, inside):.3f} (processor seconds)"
                                if probed else ""))
        if t == max(args.threads) and ("contention",) in med:
            spread = "; ".join(f"{kind} median {statistics.median(r):.2f} ({min(r):.2f}-{max(r):.2f})"
                               for kind, r in med[("contention",)].items())
            line = (f"one-thread work on each of {t} processors at once / alone on one (the host's share of the "
                    f"slowdown at {t} threads, wall seconds per process): {spread}")
            print("    " + line)
            summary.append(f"{canopy_name} {n} tri: {line}")
        closest = ", ".join(
            f"{kind} {ratio(med[('raw', 'manager', kind, t)], med[('trace', kind, t)]):.3f} "
            f"(processor seconds {ratio(med[('raw_cpu', 'manager', kind, t)], med[('trace_cpu', kind, t)]):.3f}; "
            f"manager / native replay {ratio(med[('raw_cpu', 'manager', kind, t)], med[('raw_cpu', 'native', kind, t)]):.3f}; "
            f"in the kernel {100 * ratio(med[('trace_kernel', kind, t)], med[('trace_cpu', kind, t)]):.1f} %)"
            for kind in ("coherent", "random"))
        print(f"    trace_closest ({args.layouts[0]}) / manager replay's rtcIntersect1, throughput: {closest}")
        summary.append(f"{canopy_name} {n} tri, {t} thr: trace_closest ({args.layouts[0]}) / manager replay's "
                       f"rtcIntersect1, throughput: {closest} (target >= 0.85; manager / native in processor seconds; "
                       "in the kernel: trace_closest's processor seconds there, mostly the first touch of its result arrays)")


if __name__ == "__main__":
    main()
