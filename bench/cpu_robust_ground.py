"""Closest-hit cost per ray of the CPU backend on a canopy over a ground Embree's default triangle test does
not seal, or over a ground of separate tiles, in two builds of the module (say main's and a branch's), runs
interleaved:

    .venv/bin/python bench/cpu_robust_ground.py BUILD_DIR [BUILD_DIR ...] [--repeats 7] [--rays 2000000]
        [--ground rows|tiles|crops]

The canopy: 200 plants of 1,000 leaf quads (each cut from one end of its diagonal, which the default test
seals), flattened; the ground (`rows`): 40 rows of 40 unit cells over 40 x 40 m, each cut from both ends
of its diagonal, the rows shifted by half a cell (no vertex inside the ground, so not the watertight test:
the ground needs Embree's robust flag); `tiles`: 40 x 40 separate meshes of one unit cell each, cut from
one end of its diagonal, meeting at their edges; `crops`: 4 x 4 separate meshes of 10 x 10 unit cells
each (as DEM crops come), meeting at their edges. Rays from 10 m up, downwards within 60 degrees of nadir, over the
whole ground. Each run is a fresh process on one processor (taskset), timed by its processor time over
one trace_closest call after a warm-up call; printed, per build, the median over the repeats and each
run, in ns per ray.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

import numpy as np


def add_ground(manager, vertices, triangles):
    shape = manager.add_mesh(np.asarray(vertices, np.float32), np.zeros((0, 3), np.float32),
                             np.asarray(triangles, np.int32), 0)
    manager.add_instance(shape, 0.0, 0.0, 0.0)


def cells(x0, y0, count):
    """count x count unit cells from (x0, y0) with shared vertices, each cut (a, b, c), (a, c, d)."""
    x, y = np.meshgrid(x0 + np.arange(count + 1.0), y0 + np.arange(count + 1.0))
    i, j = (k.ravel() for k in np.meshgrid(np.arange(count), np.arange(count)))
    n = count + 1
    a, b, c, d = j * n + i, j * n + i + 1, (j + 1) * n + i + 1, (j + 1) * n + i
    triangles = np.stack([np.stack([a, b, c], 1), np.stack([a, c, d], 1)], 1).reshape(-1, 3)
    return np.column_stack([x.ravel(), y.ravel(), np.zeros(n * n)]), triangles


def scene(vorn_gpu, ground="rows"):
    rng = np.random.default_rng(1)
    manager = vorn_gpu.EmbreeSceneManager()
    manager.set_num_bands(1)
    manager.upload_spectral_params(np.float32([0.2, 0.3]))
    manager.add_material(0, 0)
    manager.add_material(0, 1)
    if ground == "rows":
        # row j of cells from x = (j % 2) / 2, its own vertices
        vertices, triangles = [], []
        for j in range(40):
            x = np.arange(41) + 0.5 * (j % 2) - 0.5
            first = len(vertices) * 41 * 2
            vertices.append(np.column_stack([np.concatenate([x, x]), np.repeat([j, j + 1.0], 41), np.zeros(82)]))
            i = np.arange(40)
            a, b, c, d = first + i, first + i + 1, first + 41 + i + 1, first + 41 + i
            triangles.append(np.stack([np.stack([a, b, c], 1), np.stack([c, d, a], 1)], 1).reshape(-1, 3))
        add_ground(manager, np.concatenate(vertices), np.concatenate(triangles))
    else:
        side = 1 if ground == "tiles" else 10
        for i in range(0, 40, side):
            for j in range(0, 40, side):
                add_ground(manager, *cells(float(i), float(j), side))
    # a plant: 1,000 leaves of 20 x 10 cm turned every way in a crown about 1 m wide (leaf area index 2.5)
    turns = np.linalg.qr(rng.normal(size=(1000, 3, 3)))[0]
    leaf = np.array([[-0.1, -0.05, 0], [0.1, -0.05, 0], [0.1, 0.05, 0], [-0.1, 0.05, 0]])
    centres = rng.normal(size=(1000, 3)) * 0.6 + [0, 0, 1.8]
    corners = np.einsum("kij,cj->kci", turns, leaf) + centres[:, None]
    quads = 4 * np.arange(1000)[:, None, None] + np.array([[0, 1, 2], [0, 2, 3]])
    plant = manager.add_mesh(corners.reshape(-1, 3).astype(np.float32), np.zeros((0, 3), np.float32),
                             quads.reshape(-1, 3).astype(np.int32), 1)
    for _ in range(200):
        angle = rng.uniform(0, 2 * np.pi)
        c, s = np.cos(angle), np.sin(angle)
        x, y = rng.uniform(1, 39, 2)
        manager.add_instance_xform(plant, np.float32([c, -s, 0, x, s, c, 0, y, 0, 0, 1, 0]))
    manager.set_emitter(0, np.float32([0, 0, 1]), 1)
    manager.build()
    return manager


def rays(n):
    rng = np.random.default_rng(2)
    origins = np.column_stack([rng.uniform(0, 40, n), rng.uniform(0, 40, n), np.full(n, 10.0)])
    zenith = np.arccos(rng.uniform(0.5, 1.0, n))
    azimuth = rng.uniform(0, 2 * np.pi, n)
    directions = np.column_stack([np.sin(zenith) * np.cos(azimuth), np.sin(zenith) * np.sin(azimuth), -np.cos(zenith)])
    return origins.astype(np.float32), directions.astype(np.float32)


def run_once(n, ground):
    import vorn_gpu
    manager = scene(vorn_gpu, ground)
    origins, directions = rays(n)
    manager.trace_closest(origins, directions)
    start = time.process_time()
    hits = manager.trace_closest(origins, directions)
    seconds = time.process_time() - start
    print(f"{1e9 * seconds / n:.2f} {int(np.asarray(hits['hit']).sum())}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="*")
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--rays", type=int, default=2_000_000)
    parser.add_argument("--ground", choices=["rows", "tiles", "crops"], default="rows")
    parser.add_argument("--child", action="store_true")
    args = parser.parse_args()
    if args.child:
        run_once(args.rays, args.ground)
        return
    times = {build: [] for build in args.builds}
    hits = {}
    for _ in range(args.repeats):
        for build in args.builds:
            out = subprocess.run(["taskset", "-c", "0", sys.executable, __file__, "--child", "--rays", str(args.rays),
                                  "--ground", args.ground],
                                 env={**os.environ, "PYTHONPATH": build}, check=True, capture_output=True, text=True)
            ns, hit = out.stdout.split()
            times[build].append(float(ns))
            hits[build] = int(hit)
    for build in args.builds:
        runs = " ".join(f"{t:.1f}" for t in times[build])
        print(f"{build}: {statistics.median(times[build]):.1f} ns/ray (runs {runs}; {hits[build]} hits)")


if __name__ == "__main__":
    main()
