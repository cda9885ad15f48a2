"""Build and run costs that should follow instances and distinct meshes, in two builds of the module (say a
base commit, such as 5a07dcd, and the change), as ratios in one run:

    .venv/bin/python bench/build_costs.py BEFORE_DIR AFTER_DIR [--repeats 3] [--cpu 0]
        [--instances 500 1000 2000 4000] [--vertices 30 30000] [--plants 10000 40000]
        [--tiles 40000 160000] [--separate-tiles 10000 40000] [--vulkan-tiles 40000 160000]
        [--only vertices canopy plants tiles vulkan]

Every figure is the median over --repeats fresh processes confined to one processor (taskset), the builds
interleaved; times are processor seconds (robust to a loaded machine, which the run prints).
- vertices: N instances of one mesh of V vertices (a leaf soup with no seam candidates), N and V doubling:
  build() and a 1 x 1-pixel, 1-sample image of the same scene tiled. Both should grow about x2 per doubling of
  N and hardly with V.
- canopy: the canopy bench's scene (bench/cpu_canopy_limit.py, sun canopy, flat layout: a ground and one
  200,000-triangle leaf mesh): build() and the resident memory the scene manager holds after it.
- plants: N plants of 1,000 leaves standing apart on a 2 m grid (crowns 1.6 m wide): build().
- tiles: unit ground tiles meeting at seams as squares and strips (100 tiles a row), one mesh instanced or a
  mesh per tile, and the same instanced tiles 1 mm apart (nothing to seal): build()
  (bench/cpu_tiled_ground_build.py's scenes).
- vulkan: the instanced tiles on Vulkan (the first device), meeting and 1 mm apart: build().
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
F32 = np.float32


def soup(n_vertices, rng):
    v = rng.uniform(0, 1, (n_vertices, 3)).astype(F32)
    return v, np.arange(n_vertices, dtype=np.int32).reshape(-1, 3)


def vertices_task(vorn_gpu, n, n_vertices):
    vertices, triangles = soup(n_vertices, np.random.default_rng(1))
    m = vorn_gpu.EmbreeSceneManager()
    m.set_num_bands(1)
    m.upload_spectral_params(F32([0.5, 1.0]))
    mesh = m.add_mesh(vertices, np.zeros((0, 3), F32), triangles, m.add_material(0, 0))
    side = int(np.ceil(np.sqrt(n)))
    xf = np.zeros((n, 12), F32)
    xf[:, 0] = xf[:, 5] = xf[:, 10] = 1.0
    xf[:, 3] = (np.arange(n) % side) * 2.0
    xf[:, 7] = (np.arange(n) // side) * 2.0
    m.add_instances_xform(mesh, xf)
    m.set_emitter(0, F32([0, 0, 1]), 1)
    m.set_sensor(0, 1, 1, 2.0 * side, 2.0 * side, np.eye(4, dtype=F32).ravel())
    start = time.process_time()
    m.build()
    build = time.process_time() - start
    m.set_repetitive(1, 2.0 * side, 2.0 * side)
    start = time.process_time()
    vorn_gpu.simulate_cpu(m, spp=1, max_depth=1, outputs=("radiance",))
    return [build, time.process_time() - start]


def canopy_task(vorn_gpu):
    sys.path.insert(0, HERE)
    import cpu_canopy_limit as bench
    args = dict(canopy="sun", triangles=200_000, layout="flat", pixels=16)
    layout = bench.layout_scene(args["triangles"], args["canopy"], args["layout"])
    before = bench.resident_bytes()
    scene = bench.our_scene(vorn_gpu, args, layout)
    start = time.process_time()
    scene.build()
    return [time.process_time() - start, (bench.resident_bytes() - before) / 1e6]


def plants_task(vorn_gpu, n):
    rng = np.random.default_rng(1)
    m = vorn_gpu.EmbreeSceneManager()
    m.set_num_bands(1)
    m.upload_spectral_params(F32([0.3, 1.0]))
    m.add_material(0, 0)
    turns = np.linalg.qr(rng.normal(size=(500, 3, 3)))[0]
    leaf = np.array([[-0.08, -0.04, 0], [0.08, -0.04, 0], [0.08, 0.04, 0], [-0.08, 0.04, 0]])
    centres = rng.normal(size=(500, 3)) * 0.25 + [0, 0, 1.8]
    corners = np.einsum("kij,cj->kci", turns, leaf) + centres[:, None]
    quads = 4 * np.arange(500)[:, None, None] + np.int32([[0, 1, 2], [0, 2, 3]])
    plant = m.add_mesh(corners.reshape(-1, 3).astype(F32), np.zeros((0, 3), F32), quads.reshape(-1, 3).astype(np.int32), 0)
    side = int(np.ceil(n ** 0.5))
    xf = np.zeros((n, 12), F32)
    xf[:, 0] = xf[:, 5] = xf[:, 10] = 1
    xf[:, 3], xf[:, 7] = 2.0 * (np.arange(n) % side) + 1.0, 2.0 * (np.arange(n) // side) + 1.0
    m.add_instances_xform(plant, xf)
    start = time.process_time()
    m.build()
    return [time.process_time() - start]


def tiles_task(vorn_gpu, n, shape, kind, gap):
    sys.path.insert(0, HERE)
    import cpu_tiled_ground_build as tiled
    m = tiled.tiles(vorn_gpu, n, shape, kind, gap)
    start = time.process_time()
    m.build()
    return [time.process_time() - start]


def vulkan_task(vorn_gpu, n, shape, gap):
    sys.path.insert(0, HERE)
    import pathlib
    import cpu_tiled_ground_build as tiled
    shader = pathlib.Path(vorn_gpu.__file__).resolve().parent / "vorn_gpu_shaders" / "trace_closest.spv"
    m = vorn_gpu.VulkanSceneManager(vorn_gpu.VulkanContext(0), str(shader))
    m.set_num_bands(1)
    m.upload_spectral_params(F32([0.3, 1.0]))
    m.add_material(0, 0)
    i, j = tiled.layout(n, shape)
    w = 1.0 - gap
    mesh = m.add_mesh(F32([[0, 0, 0], [w, 0, 0], [w, w, 0], [0, w, 0]]), np.zeros((0, 3), F32), tiled.QUAD, 0)
    xf = np.zeros((len(i), 12), F32)
    xf[:, 0] = xf[:, 5] = xf[:, 10] = 1
    xf[:, 3], xf[:, 7] = (tiled.X0 + i).astype(F32), (tiled.Y0 + j).astype(F32)
    m.add_instances_xform(mesh, xf)
    start = time.process_time()
    m.build()
    return [time.process_time() - start]


def child(task):
    import warnings
    warnings.simplefilter("ignore")
    import vorn_gpu
    kind, *rest = task.split(":")
    if kind == "vertices":
        out = vertices_task(vorn_gpu, int(rest[0]), int(rest[1]))
    elif kind == "canopy":
        out = canopy_task(vorn_gpu)
    elif kind == "plants":
        out = plants_task(vorn_gpu, int(rest[0]))
    elif kind == "tiles":
        out = tiles_task(vorn_gpu, int(rest[0]), rest[1], rest[2], float(rest[3]))
    else:
        out = vulkan_task(vorn_gpu, int(rest[0]), rest[1], float(rest[2]))
    print(" ".join(str(x) for x in out))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("builds", nargs="*")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--cpu", type=int, default=0)
    parser.add_argument("--instances", type=int, nargs="*", default=[500, 1000, 2000, 4000])
    parser.add_argument("--vertices", type=int, nargs="*", default=[30, 30000])
    parser.add_argument("--plants", type=int, nargs="*", default=[10000, 40000])
    parser.add_argument("--tiles", type=int, nargs="*", default=[40000, 160000])
    parser.add_argument("--separate-tiles", type=int, nargs="*", default=[10000, 40000])
    parser.add_argument("--vulkan-tiles", type=int, nargs="*", default=[40000, 160000])
    parser.add_argument("--only", nargs="*", default=["vertices", "canopy", "plants", "tiles", "vulkan"])
    parser.add_argument("--child")
    args = parser.parse_args()
    if args.child:
        child(args.child)
        return
    tasks = []
    if "vertices" in args.only:
        tasks += [f"vertices:{n}:{v}" for v in args.vertices for n in args.instances]
    if "canopy" in args.only:
        tasks.append("canopy")
    if "plants" in args.only:
        tasks += [f"plants:{n}" for n in args.plants]
    if "tiles" in args.only:
        tasks += [f"tiles:{n}:{shape}:instanced:{gap}" for n in args.tiles for shape in ("square", "strip")
                  for gap in (0.0, 0.001)]
        tasks += [f"tiles:{n}:{shape}:separate:0.0" for n in args.separate_tiles for shape in ("square", "strip")]
    if "vulkan" in args.only:
        tasks += [f"vulkan:{n}:{shape}:{gap}" for n in args.vulkan_tiles for shape in ("square", "strip")
                  for gap in (0.0, 0.001)]
    print(f"load average at the start: {os.getloadavg()[0]:.1f}", flush=True)
    results = {(t, b): [] for t in tasks for b in args.builds}
    for _ in range(args.repeats):
        for task in tasks:
            for build in args.builds:
                out = subprocess.run(["taskset", "-c", str(args.cpu), sys.executable, __file__, "--child", task],
                                     env={**os.environ, "PYTHONPATH": os.path.abspath(build)}, capture_output=True,
                                     text=True, timeout=3600)
                values = out.stdout.split()[-2:] if task.startswith("vertices") or task == "canopy" else out.stdout.split()[-1:]
                try:
                    results[(task, build)].append([float(x) for x in values])
                except ValueError:
                    results[(task, build)].append([float("nan")] * 2)

    def med(task, build, k=0):
        return statistics.median(r[k] for r in results[(task, build)])

    before, after = args.builds
    print(f"before: {before}\nafter:  {after}\n(medians of {args.repeats} interleaved runs; load average now "
          f"{os.getloadavg()[0]:.1f})")
    for task in tasks:
        b, a = med(task, before), med(task, after)
        line = f"{task:36s} before {b:8.3f} s, after {a:8.3f} s, after/before {a / b:5.2f}"
        if task.startswith("vertices"):
            bi, ai = med(task, before, 1), med(task, after, 1)
            line += f"; 1-pixel tiled image before {bi:7.3f} s, after {ai:7.3f} s"
        elif task == "canopy":
            bm, am = med(task, before, 1), med(task, after, 1)
            line += f"; resident after the build before {bm:.1f} MB, after {am:.1f} MB, after/before {am / bm:.2f}"
        print(line)
    for v in args.vertices:
        times = [(med(f"vertices:{n}:{v}", after), med(f"vertices:{n}:{v}", after, 1)) for n in args.instances
                 if f"vertices:{n}:{v}" in tasks]
        steps = " ".join(f"x{t1[0] / t0[0]:.2f}/x{t1[1] / max(t0[1], 1e-9):.2f}" for t0, t1 in zip(times, times[1:]))
        if steps:
            print(f"after, {v} vertices: per doubling of instances, build/image {steps}")


if __name__ == "__main__":
    main()
