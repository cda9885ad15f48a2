"""CPU cost of the checks a build and a tiled run make of DEM tiles (tiles laid apart or without their heights,
a ground whose heights differ across the tile walls), in two builds of the module (say the build before the
checks and after), runs interleaved, as ratios in one run:

    .venv/bin/python bench/cpu_dem_tile_warnings.py BEFORE_DIR AFTER_DIR [--repeats 3]
        [--tiles 2500 10000 40000] [--posts 11] [--cpu 0]

Scenes: a hillside (20° slope with bumps) of N tiles of `--posts` x `--posts` posts 1 m apart, laid edge to
edge as a square, `instanced` (one tile mesh placed by N translations with each tile's height) or `separate`
(one world-space mesh per tile), each with a crown of 500 leaves instanced on every tenth tile. Figures:
- build: the build() time, which the tile checks join (growth per doubling of N printed for the after build);
- run: the host time of a tiled forward run of 1,000 photons over the instanced ground, whose warnings
  measure the ground's heights along the tile walls.

Each figure is the median over `--repeats` runs, every run a fresh process on one processor (taskset), the
builds interleaved; times are processor seconds.
"""
import argparse
import math
import os
import statistics
import subprocess
import sys
import time

import numpy as np

F32 = np.float32
TAN = math.tan(math.radians(20.0))


def dem(heights, x0=0.0, y0=0.0):
    rows, cols = heights.shape
    y, x = np.mgrid[0:rows, 0:cols].astype(float)
    vertices = np.column_stack([x.ravel() + x0, y.ravel() + y0, heights.ravel()]).astype(F32)
    a = (np.arange(rows - 1)[:, None] * cols + np.arange(cols - 1)).ravel()
    triangles = np.vstack([np.column_stack([a, a + 1, a + cols + 1]), np.column_stack([a, a + cols + 1, a + cols])])
    return vertices, np.zeros((0, 3), F32), triangles.astype(np.int32)


def ground(x, y, side):
    return TAN * x + 0.2 * np.sin(2 * np.pi * x / side) * np.sin(2 * np.pi * y / side)


def scene(vorn_gpu, n, kind, posts):
    m = vorn_gpu.EmbreeSceneManager()
    m.set_num_bands(1)
    m.upload_spectral_params(F32([0.2, 0.45, 0.45, 0.1, 1.0]))
    m.add_material(0, 0)
    m.add_material(13, 1, [0.5, 0.5])
    side = posts - 1
    columns = int(round(n ** 0.5))
    y, x = np.mgrid[0:posts, 0:posts].astype(float)
    mesh = m.add_mesh(*dem(ground(x, y, side)), 0) if kind == "instanced" else None
    rng = np.random.default_rng(1)
    leaves = rng.uniform([-1, -1, 2], [1, 1, 6], (500, 3))
    corners = np.concatenate([leaves, leaves + [0.1, 0, 0], leaves + [0.1, 0.1, 0]]).astype(F32)
    k = np.arange(500)
    crown = m.add_mesh(corners, np.zeros((0, 3), F32), np.column_stack([k, k + 500, k + 1000]).astype(np.int32), 1)
    for t in range(columns * columns):
        i, j = t % columns, t // columns
        if kind == "instanced":
            m.add_instance(mesh, i * side, j * side, i * side * TAN)
        else:
            m.add_instance(m.add_mesh(*dem(ground(x + i * side, y + j * side, side), i * side, j * side), 0),
                           0.0, 0.0, 0.0)
        if t % 10 == 0:
            m.add_instance(crown, i * side + side / 2, j * side + side / 2, (i * side + side / 2) * TAN)
    m.set_emitter(0, F32([0.3, 0.0, 0.95]), 4)
    return m, columns * side


def child(task):
    import vorn_gpu
    kind, n, posts = task.split(":")
    m, extent = scene(vorn_gpu, int(n), "separate" if kind == "separate" else "instanced", int(posts))
    start = time.process_time()
    m.build()
    built = time.process_time() - start
    if kind != "run":
        print(built)
        return
    m.set_repetitive(10, float(extent), float(extent))
    m.set_measurement_plane(m.max_height())
    (_, _, z0), (_, _, z1) = m.aabb()
    import warnings
    warnings.simplefilter("ignore")
    start = time.process_time()
    vorn_gpu.simulate_forward_cpu(m, layer_heights=[z0, z1], num_photons=1000)
    print(time.process_time() - start)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--tiles", type=int, nargs="+", default=[2500, 10000, 40000])
    parser.add_argument("--posts", type=int, default=11)
    parser.add_argument("--cpu", type=int, default=0)
    parser.add_argument("--child")
    args = parser.parse_args()
    if args.child:
        child(args.child)
        return
    builds = {"before": args.before, "after": args.after}
    print(f"before: {args.before}\nafter:  {args.after}\n(medians of {args.repeats} interleaved runs)")
    tasks = [f"{kind}:{n}:{args.posts}" for kind in ("instanced", "separate", "run") for n in args.tiles]
    times = {(task, name): [] for task in tasks for name in builds}
    for _ in range(args.repeats):
        for task in tasks:
            for name, build in builds.items():
                out = subprocess.run(["taskset", "-c", str(args.cpu), sys.executable, __file__, "x", "x", "--child", task],
                                     env={**os.environ, "PYTHONPATH": os.path.abspath(build)}, check=True,
                                     capture_output=True, text=True).stdout
                times[(task, name)].append(float(out.strip().splitlines()[-1]))
    for task in tasks:
        before = statistics.median(times[(task, "before")])
        after = statistics.median(times[(task, "after")])
        kind, n, _ = task.split(":")
        what = "forward run" if kind == "run" else f"build {kind}"
        print(f"{what:18s} {n:>6s} tiles: before {before:.3f} s, after {after:.3f} s, after/before {after / before:.2f}")
    for kind in ("instanced", "separate"):
        medians = [statistics.median(times[(f"{kind}:{n}:{args.posts}", "after")]) for n in args.tiles]
        growth = " ".join(f"x{(b / a) ** (1 / math.log2(m / n)):.2f}"
                          for a, b, n, m in zip(medians, medians[1:], args.tiles, args.tiles[1:]))
        print(f"after, build {kind}: growth per doubling of tiles {growth}")


if __name__ == "__main__":
    main()
