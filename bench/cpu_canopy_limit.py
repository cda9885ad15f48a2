"""The CPU backend against the ray tracer's limit and against a vectorised general renderer, in one run.

    python bench/cpu_canopy_limit.py [--module-dir build/dev] [--record-dir build/bench-record]
                                     [--triangles 200000 1000000] [--threads 1 4 8] [--repeats 3]
                                     [--pixels 256] [--spp 16] [--depth 16] [--photons 2000000]
                                     [--no-mitsuba] [--packets]

Scenes: canopies of instanced leaf triangles (plants of 500 leaf quads, instanced over a 20 x 20 ground)
with Lambertian leaves and ground, lit by the sun alone, seen by a nadir orthographic camera.

Printed, per canopy and thread count (medians of interleaved repeats; every run is a fresh process
confined to the first T processors of this one, which is how the CPU workers learn their count):
- simulate_cpu time / raw replay time: the project's own rays, recorded by a VORN_RAY_RECORDING build
  (--record-dir, configured with -DVORN_RAY_RECORDING=ON -DVORN_BUILD_BENCH=ON, which also builds the
  replay tool) and replayed through rtcIntersect1 / rtcOccluded1 by bench/embree_replay.cpp;
- thread scaling 1 -> T of simulate_cpu next to the replay's;
- simulate_forward_cpu time / raw replay time of its own recorded rays (the same canopy, sun photons
  tallied in a 20 x 20 x 8 grid), and its scaling next to the replay's;
- for both tracers also the ratio of processor seconds (all threads of the timed call against the replay's),
  and the share of the processors' time a hypervisor took meanwhile (steal, from /proc/stat): on a virtual
  machine whose host is busy, steal stretches wall times at random, most at high thread counts, while
  processor seconds leave it out;
- trace_closest throughput / raw rtcIntersect1 throughput, on coherent (camera-grid) and random rays;
- with --packets: the recorded bounce and shadow rays replayed path by path in lockstep, 8 or 16 paths
  at a time, as single rays and as rtcIntersect8/16 / rtcOccluded8/16 packets;
- time to equal noise (time x relative variance of a pixel) of simulate_cpu / Mitsuba 3's scalar_rgb
  and llvm_ad_rgb, same scene, same strategy (unidirectional path tracing with next-event estimation of
  the sun, cosine-weighted diffuse sampling, box pixel filter, max depth, roulette from depth 3).
Mitsuba is installed from the package index into its own venv (bench/.venv, created on first use); it
is never a dependency of the project or its tests. Its LLVM variant loads the system's libLLVM: where an
old one fails to compile its kernels (Debian 12's LLVM 14 and 15 on AVX-512 processors), install a newer
one (libllvm19) and set DRJIT_LIBLLVM_PATH to it. The machine may be shared: figures vary with its load.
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
LEAF_RHO, GROUND_RHO = 0.4, 0.2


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


def canopy(n_triangles, seed=1):
    """Ground and plant meshes and the plants' 3x4 transforms."""
    rng = np.random.default_rng(seed)
    leaf_vertices, leaf_triangles = plant(rng)
    count = max(1, n_triangles // len(leaf_triangles))
    transforms = np.zeros((count, 12), np.float32)
    for i in range(count):
        a, s = rng.uniform(0, 2 * np.pi), rng.uniform(0.8, 1.2)
        c, n = np.cos(a) * s, np.sin(a) * s
        transforms[i] = [c, -n, 0, rng.uniform(0, EXTENT), n, c, 0, rng.uniform(0, EXTENT), 0, 0, s, 0]
    ground = (np.array([[0, 0, 0], [EXTENT, 0, 0], [EXTENT, EXTENT, 0], [0, EXTENT, 0]], np.float32),
              np.array([[0, 1, 2], [0, 2, 3]], np.int32))
    return ground, (leaf_vertices, leaf_triangles), transforms


def write_scene(path, n_triangles):
    """The canopy in the replay tool's format; the replay and every process rebuild it the same way."""
    ground, leaves, transforms = canopy(n_triangles)
    with open(path, "wb") as f:
        f.write(np.int32(2).tobytes())
        for v, t in (ground, leaves):
            f.write(np.array([len(v), len(t)], np.int32).tobytes() + v.tobytes() + t.tobytes())
        f.write(np.int32(len(transforms) + 1).tobytes())
        f.write(np.int32(0).tobytes() + np.array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0], np.float32).tobytes())
        for m in transforms:
            f.write(np.int32(1).tobytes() + m.tobytes())


# ----- child processes --------------------------------------------------------------------------------

OURS = textwrap.dedent("""
    import json, sys, time
    import numpy as np
    sys.path.insert(0, {bench!r})
    import cpu_canopy_limit as bench
    import vorn_gpu
    args = json.loads(sys.argv[1])
    ground, leaves, transforms = bench.canopy(args["triangles"])
    scene = vorn_gpu.EmbreeSceneManager()
    scene.upload_spectral_params(np.array([bench.GROUND_RHO, bench.LEAF_RHO, 1.0], np.float32))
    scene.add_material(0, 0)
    scene.add_material(0, 1)
    none = np.zeros((0, 3), np.float32)
    scene.add_instance(scene.add_mesh(ground[0], none, ground[1], 0))
    scene.add_instances_xform(scene.add_mesh(leaves[0], none, leaves[1], 1), transforms)
    scene.set_emitter(0, bench.SUN.astype(np.float32), 2)
    camera = np.eye(4, dtype=np.float32)
    camera[:3, 3] = [bench.EXTENT / 2, bench.EXTENT / 2, 30.0]
    p = args["pixels"]
    scene.set_sensor(0, p, p, bench.EXTENT, bench.EXTENT, camera.reshape(16))
    scene.build()
    out = {{}}
    if args["what"] == "render":
        start, cpu = time.perf_counter(), time.process_time()
        r = vorn_gpu.simulate_cpu(scene, spp=args["spp"], max_depth=args["depth"], outputs=["radiance", "standard_error"])
        out["seconds"] = time.perf_counter() - start
        out["cpu_seconds"] = time.process_time() - cpu
        image, error = r["payload"][..., 0].astype(np.float64), r["standard_error"][..., 0].astype(np.float64)
        out["relative_variance"] = float(np.mean(error ** 2) / np.mean(image) ** 2)
        out["mean"] = float(np.mean(image))
    elif args["what"] == "forward":
        heights = np.linspace(0.0, 8.0, 9).astype(np.float32)
        start, cpu = time.perf_counter(), time.process_time()
        vorn_gpu.simulate_forward_cpu(scene, 20, 20, heights, num_photons=args["photons"], max_depth=args["depth"])
        out["seconds"] = time.perf_counter() - start
        out["cpu_seconds"] = time.process_time() - cpu
    else:
        # read before the clock starts, as the replay reads its rays before timing them
        rays = np.load(args["rays"])
        origins, directions = rays["origins"], rays["directions"]
        start = time.perf_counter()
        scene.trace_closest(origins, directions)
        out["seconds"] = time.perf_counter() - start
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
    scene = {{
        "type": "scene",
        # max_depth counts the camera vertex; roulette from the third scattering event on, as ours
        "integrator": {{"type": "path", "max_depth": args["depth"] + 1, "rr_depth": 4}},
        "sensor": {{"type": "orthographic",
                    "to_world": T().look_at(origin=[extent / 2, extent / 2, 30.0], target=[extent / 2, extent / 2, 0.0],
                                            up=[0, 1, 0]) @ T().scale([extent / 2, extent / 2, 1.0]),
                    "film": {{"type": "hdrfilm", "width": p, "height": p, "rfilter": {{"type": "box"}}}},
                    "sampler": {{"type": "independent", "sample_count": args["spp"]}}}},
        "sun": {{"type": "directional", "direction": [-c for c in args["sun"]], "irradiance": {{"type": "rgb", "value": 1.0}}}},
        "ground": {{"type": "ply", "filename": args["ground"], "bsdf": grey(args["ground_rho"])}},
        "plant": {{"type": "shapegroup", "leaves": {{"type": "ply", "filename": args["leaves"], "bsdf": grey(args["leaf_rho"])}}}},
    }}
    for i, m in enumerate(np.load(args["transforms"])):
        matrix = np.vstack([m.reshape(3, 4), [0, 0, 0, 1]])
        scene[f"plant_{{i}}"] = {{"type": "instance", "shapegroup": {{"type": "ref", "id": "plant"}}, "to_world": T(matrix)}}
    scene = mi.load_dict(scene)
    np.array(mi.render(scene, seed=99))  # compiles and caches the kernels of the vectorised variants
    images, times = [], []
    for seed in (0, 1):
        start = time.perf_counter()
        images.append(np.array(mi.render(scene, seed=seed))[..., 0].astype(np.float64))
        times.append(time.perf_counter() - start)
    variance = np.mean((images[0] - images[1]) ** 2) / 2
    mean = np.mean(images[0] + images[1]) / 2
    print("RESULT " + json.dumps({{"seconds": float(np.mean(times)), "relative_variance": float(variance / mean ** 2),
                                  "mean": float(mean)}}))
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
    result = subprocess.run([python, "-c", code, json.dumps(args)], capture_output=True, text=True, env=env,
                            preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    for line in result.stdout.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[7:])
    raise RuntimeError(f"child failed:\n{result.stdout[-2000:]}\n{result.stderr[-2000:]}")


def replay_times(tool, scene_file, rays_file, threads, mode=None):
    """Wall and processor seconds of the replay's timed loop."""
    cpus = sorted(os.sched_getaffinity(0))[:threads]
    out = subprocess.run([str(tool), str(scene_file), str(rays_file), str(threads)] + ([mode] if mode else []),
                         capture_output=True, text=True, check=True,
                         preexec_fn=lambda: os.sched_setaffinity(0, cpus)).stdout.split()
    return float(out[2]), float(out[7])


def replay(tool, scene_file, rays_file, threads, mode=None):
    return replay_times(tool, scene_file, rays_file, threads, mode)[0]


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


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--module-dir", default=str(ROOT / "build" / "dev"), help="the build whose simulate_cpu is timed")
    parser.add_argument("--record-dir", default=str(ROOT / "build" / "bench-record"),
                        help="a build with -DVORN_RAY_RECORDING=ON -DVORN_BUILD_BENCH=ON")
    parser.add_argument("--triangles", type=int, nargs="+", default=[200_000, 1_000_000])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 4, 8])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--pixels", type=int, default=256)
    parser.add_argument("--spp", type=int, default=16)
    parser.add_argument("--depth", type=int, default=16)
    parser.add_argument("--photons", type=int, default=2_000_000, help="photons of the forward run")
    parser.add_argument("--no-mitsuba", action="store_true")
    parser.add_argument("--packets", action="store_true",
                        help="also replay the recorded bounce and shadow rays path by path, singly and as packets")
    parser.add_argument("--mitsuba-venv", default=str(ROOT / "bench" / ".venv"))
    args = parser.parse_args()

    tool = pathlib.Path(args.record_dir) / "vorn_embree_replay"
    python = sys.executable
    env_ours = dict(os.environ, PYTHONPATH=args.module_dir)
    env_record = dict(os.environ, PYTHONPATH=args.record_dir)
    code = OURS.format(bench=str(ROOT / "bench"))
    variants = [] if args.no_mitsuba else ["scalar_rgb", "llvm_ad_rgb"]
    mitsuba = mitsuba_python(pathlib.Path(args.mitsuba_venv)) if variants else None
    print(f"load average at start: {os.getloadavg()}; processors available: {len(os.sched_getaffinity(0))}")

    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        for n in args.triangles:
            scene_file = tmp / f"scene_{n}.bin"
            write_scene(scene_file, n)
            common = dict(triangles=n, pixels=args.pixels, spp=args.spp, depth=args.depth, photons=args.photons)
            # the recorded rays do not depend on the thread count: the paths are the same
            rays_file = tmp / f"rays_{n}.bin"
            env = dict(env_record, VORN_RAY_RECORD=str(rays_file))
            run_child(python, code, dict(common, what="render"), max(args.threads), env)
            forward_rays = tmp / f"forward_rays_{n}.bin"
            run_child(python, code, dict(common, what="forward"), max(args.threads),
                      dict(env_record, VORN_RAY_RECORD=str(forward_rays)))
            closest = {kind: trace_closest_rays(tmp / f"{kind}_{n}.bin", kind) for kind in ("coherent", "random")}
            ground, leaves, transforms = canopy(n)
            write_ply(tmp / "ground.ply", *ground)
            write_ply(tmp / "leaves.ply", *leaves)
            np.save(tmp / "transforms.npy", transforms)
            mitsuba_args = dict(common, extent=EXTENT, sun=SUN.tolist(), ground=str(tmp / "ground.ply"),
                                leaves=str(tmp / "leaves.ply"), transforms=str(tmp / "transforms.npy"),
                                ground_rho=GROUND_RHO, leaf_rho=LEAF_RHO)

            samples = {}
            for _ in range(args.repeats):
                for t in args.threads:
                    cpus = sorted(os.sched_getaffinity(0))[:t]
                    stolen, since = stolen_seconds(cpus), time.perf_counter()
                    ours = run_child(python, code, dict(common, what="render"), t, env_ours)
                    samples.setdefault(("ours", t), []).append(ours["seconds"])
                    samples.setdefault(("ours_cpu", t), []).append(ours["cpu_seconds"])
                    samples.setdefault(("ours_var", t), []).append(ours["relative_variance"])
                    wall, cpu = replay_times(tool, scene_file, rays_file, t)
                    samples.setdefault(("replay", t), []).append(wall)
                    samples.setdefault(("replay_cpu", t), []).append(cpu)
                    forward = run_child(python, code, dict(common, what="forward"), t, env_ours)
                    samples.setdefault(("forward", t), []).append(forward["seconds"])
                    samples.setdefault(("forward_cpu", t), []).append(forward["cpu_seconds"])
                    wall, cpu = replay_times(tool, scene_file, forward_rays, t)
                    samples.setdefault(("forward_replay", t), []).append(wall)
                    samples.setdefault(("forward_replay_cpu", t), []).append(cpu)
                    # share of these processors' time the hypervisor took during the four processes above
                    spent = time.perf_counter() - since
                    samples.setdefault(("steal", t), []).append((stolen_seconds(cpus) - stolen) / (spent * t))
                    for kind, rays in closest.items():
                        run = run_child(python, code, dict(common, what="trace", rays=str(rays)), t, env_ours)
                        samples.setdefault((f"trace_{kind}", t), []).append(run["seconds"])
                        raw = replay(tool, scene_file, tmp / f"{kind}_{n}.bin", t)
                        samples.setdefault((f"raw_{kind}", t), []).append(raw)
                    for variant in variants:
                        m = run_child(mitsuba, MITSUBA.format(), dict(mitsuba_args, variant=variant, threads=t), t)
                        samples.setdefault((variant, t), []).append(m["seconds"] * m["relative_variance"])
                        samples.setdefault((f"{variant}_s", t), []).append(m["seconds"])
                        samples.setdefault((f"{variant}_var", t), []).append(m["relative_variance"])
                    for mode in ("paths1", "packet8", "packet16") if args.packets else ():
                        samples.setdefault((mode, t), []).append(replay(tool, scene_file, rays_file, t, mode))
            med = {key: statistics.median(values) for key, values in samples.items()}

            ray_count = rays_file.stat().st_size // 36
            forward_count = forward_rays.stat().st_size // 36
            print(f"\ncanopy of {n} leaf triangles, {args.pixels}^2 pixels, {args.spp} spp, depth {args.depth}; "
                  f"{ray_count} recorded rays; {forward_count} recorded forward rays "
                  f"({forward_count / args.photons:.2f} per photon); medians of {args.repeats} interleaved repeats; "
                  f"load average now {os.getloadavg()[0]:.1f}")
            first = args.threads[0]
            for t in args.threads:
                line = [f"  {t} thread{'s' if t > 1 else ' '}:",
                        f"simulate_cpu/raw {med[('ours', t)] / med[('replay', t)]:.3f}",
                        f"(ours {med[('ours', t)]:.2f} s, raw {med[('replay', t)]:.2f} s;",
                        f"processor seconds {med[('ours_cpu', t)] / med[('replay_cpu', t)]:.3f})"]
                if t != first:
                    ours_scale = med[("ours", first)] / med[("ours", t)]
                    raw_scale = med[("replay", first)] / med[("replay", t)]
                    line.append(f"scaling {first}->{t}: ours {ours_scale:.2f}x raw {raw_scale:.2f}x")
                line.append(f"simulate_forward_cpu/raw {med[('forward', t)] / med[('forward_replay', t)]:.3f}")
                line.append(f"(processor seconds {med[('forward_cpu', t)] / med[('forward_replay_cpu', t)]:.3f})")
                if t != first:
                    ours_scale = med[("forward", first)] / med[("forward", t)]
                    raw_scale = med[("forward_replay", first)] / med[("forward_replay", t)]
                    line.append(f"(scaling {first}->{t}: ours {ours_scale:.2f}x raw {raw_scale:.2f}x)")
                line.append(f"hypervisor steal {100 * med[('steal', t)]:.1f} %")
                for kind in ("coherent", "random"):
                    line.append(f"trace_closest {kind} {med[(f'raw_{kind}', t)] / med[(f'trace_{kind}', t)]:.2f}x raw")
                for variant in variants:
                    ours_cost = med[("ours", t)] * med[("ours_var", t)]
                    line.append(f"time to equal noise / {variant} {ours_cost / med[(variant, t)]:.2f} "
                                f"(ours {med[('ours', t)]:.2f} s x rel. variance {med[('ours_var', t)]:.4g}, "
                                f"{variant} {med[(f'{variant}_s', t)]:.2f} s x {med[(f'{variant}_var', t)]:.4g})")
                if args.packets:
                    line.append(f"bounce+shadow rays in lockstep: paths1 {med[('paths1', t)]:.2f} s, "
                                f"packet8 {med[('packet8', t)]:.2f} s, packet16 {med[('packet16', t)]:.2f} s")
                print(" ".join(line))


if __name__ == "__main__":
    main()
