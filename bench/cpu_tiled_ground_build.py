"""CPU build and trace cost of grounds of tiles that meet at seams, and of an instanced canopy that has none,
in two builds of the module (say the build before a change and after it), runs interleaved, as ratios in
one run:

    .venv/bin/python bench/cpu_tiled_ground_build.py BEFORE_DIR AFTER_DIR [--repeats 3]
        [--tiles 10000 20000 40000 80000 160000] [--separate-tiles 10000 40000] [--plants 40000]
        [--adds 10000 20000 40000] [--trace-tiles 160000] [--rays 1000000] [--only build canopy adds trace]
        [--cpu 0]

Scenes (unit tiles of two triangles at z = 0, from (0.37, 1.13), so that the float offsets of neighbouring
tiles round and their edges meet a float step or so apart):
- build: N tiles laid out as a square (sqrt N x sqrt N) and as a strip (N/100 x 100), `instanced` (one tile
  mesh placed by N translations, add_instances_xform) or `separate` (one world-space mesh per tile, each
  instanced once): the build() time and the process's peak resident memory (a fresh process, whose peak is
  the build's); the growth per doubling of N is printed for the after build;
- canopy: a plant of 1,000 leaf triangles in a crown about 1.6 m wide, instanced on a 1 m grid (crowns
  overlapping) `--plants` times, over no ground: the build() time and the process's peak resident memory
  (from a fresh process, so the peak is the build's), and the trace_closest time per ray over it;
- adds: the time per add_mesh + add_instance call of a separate tile at the start (first 5,000 calls) and
  at the end (last 5,000; a quarter of N for fewer) of adding N of them: equal where adding is linear;
- trace: trace_closest per ray over `--trace-tiles` instanced tiles (square) from 10 m up within 60
  degrees of nadir, against the same tiles each shrunk by 1 mm (no seams, so no seal: the unsealed layout of
  the same build), in both builds.

Each figure is the median over `--repeats` runs, every run a fresh process on one processor (taskset), the
builds interleaved; build and trace times are processor seconds (robust to a loaded machine).
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import time

import numpy as np

F32 = np.float32
X0, Y0 = 0.37, 1.13
QUAD = np.int32([[0, 1, 2], [0, 2, 3]])


def manager_of(vorn_gpu):
    m = vorn_gpu.EmbreeSceneManager()
    m.set_num_bands(1)
    m.upload_spectral_params(F32([0.3, 1.0]))
    m.add_material(0, 0)
    m.set_emitter(0, F32([0, 0, 1]), 1)
    return m


def layout(n, shape):
    columns = int(round(n ** 0.5)) if shape == "square" else 100
    rows = n // columns
    i, j = (k.ravel() for k in np.meshgrid(np.arange(columns), np.arange(rows)))
    return i, j


def tiles(vorn_gpu, n, shape, kind, gap=0.0):
    m = manager_of(vorn_gpu)
    i, j = layout(n, shape)
    w = 1.0 - gap
    local = F32([[0, 0, 0], [w, 0, 0], [w, w, 0], [0, w, 0]])
    if kind == "instanced":
        mesh = m.add_mesh(local, np.zeros((0, 3), F32), QUAD, 0)
        xf = np.zeros((len(i), 12), F32)
        xf[:, 0] = xf[:, 5] = xf[:, 10] = 1
        xf[:, 3] = (X0 + i).astype(F32)
        xf[:, 7] = (Y0 + j).astype(F32)
        m.add_instances_xform(mesh, xf)
    else:
        for a, b in zip(i, j):
            corners = np.array([[X0 + a, Y0 + b, 0], [X0 + a + w, Y0 + b, 0], [X0 + a + w, Y0 + b + w, 0],
                                [X0 + a, Y0 + b + w, 0]], F32)
            m.add_instance(m.add_mesh(corners, np.zeros((0, 3), F32), QUAD, 0), 0.0, 0.0, 0.0)
    return m


def canopy(vorn_gpu, n):
    rng = np.random.default_rng(1)
    m = manager_of(vorn_gpu)
    turns = np.linalg.qr(rng.normal(size=(500, 3, 3)))[0]
    leaf = np.array([[-0.08, -0.04, 0], [0.08, -0.04, 0], [0.08, 0.04, 0], [-0.08, 0.04, 0]])
    centres = rng.normal(size=(500, 3)) * 0.4 + [0, 0, 1.8]
    corners = np.einsum("kij,cj->kci", turns, leaf) + centres[:, None]
    quads = 4 * np.arange(500)[:, None, None] + QUAD
    plant = m.add_mesh(corners.reshape(-1, 3).astype(F32), np.zeros((0, 3), F32), quads.reshape(-1, 3).astype(np.int32), 0)
    side = int(np.ceil(n ** 0.5))
    i, j = (k.ravel()[:n] for k in np.meshgrid(np.arange(side), np.arange(side)))
    angle = rng.uniform(0, 2 * np.pi, n)
    xf = np.zeros((n, 12), F32)
    xf[:, 0] = xf[:, 5] = np.cos(angle)
    xf[:, 1], xf[:, 4] = -np.sin(angle), np.sin(angle)
    xf[:, 10] = 1
    xf[:, 3], xf[:, 7] = i + 0.5, j + 0.5
    m.add_instances_xform(plant, xf)
    return m, side


def rays(n, side):
    rng = np.random.default_rng(2)
    origins = np.column_stack([rng.uniform(0, side, n), rng.uniform(0, side, n), np.full(n, 10.0)])
    zenith = np.arccos(rng.uniform(0.5, 1.0, n))
    azimuth = rng.uniform(0, 2 * np.pi, n)
    d = np.column_stack([np.sin(zenith) * np.cos(azimuth), np.sin(zenith) * np.sin(azimuth), -np.cos(zenith)])
    return origins.astype(F32), d.astype(F32)


def timed_build(m):
    start = time.process_time()
    m.build()
    return time.process_time() - start


def ns_per_ray(m, count, side):
    origins, d = rays(count, side)
    m.trace_closest(origins[:10000], d[:10000])
    start = time.process_time()
    hits = m.trace_closest(origins, d)
    seconds = time.process_time() - start
    return 1e9 * seconds / count, int(np.asarray(hits["hit"]).sum())


def child(task, args):
    import vorn_gpu
    kind, *rest = task.split(":")
    if kind == "build":
        n, shape, layout_kind = int(rest[0]), rest[1], rest[2]
        seconds = timed_build(tiles(vorn_gpu, n, shape, layout_kind))
        print(seconds, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0)
    elif kind == "canopy":
        m, side = canopy(vorn_gpu, int(rest[0]))
        seconds = timed_build(m)
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
        ns, _ = ns_per_ray(m, args.rays // 4, side)
        print(seconds, peak, ns)
    elif kind == "adds":
        n = int(rest[0])
        m = manager_of(vorn_gpu)
        i, j = layout(n, "square")
        window = min(5000, len(i) // 4)
        marks = []
        for k, (a, b) in enumerate(zip(i, j)):
            if k in (0, window, len(i) - window):
                marks.append(time.process_time())
            corners = np.array([[X0 + a, Y0 + b, 0], [X0 + a + 1, Y0 + b, 0], [X0 + a + 1, Y0 + b + 1, 0],
                                [X0 + a, Y0 + b + 1, 0]], F32)
            m.add_instance(m.add_mesh(corners, np.zeros((0, 3), F32), QUAD, 0), 0.0, 0.0, 0.0)
        marks.append(time.process_time())
        print(1e6 * (marks[1] - marks[0]) / window, 1e6 * (marks[3] - marks[2]) / window)
    elif kind == "trace":
        n, gap = int(rest[0]), float(rest[1])
        m = tiles(vorn_gpu, n, "square", "instanced", gap)
        m.build()
        ns, hit = ns_per_ray(m, args.rays, int(round(n ** 0.5)))
        print(ns, hit)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="*")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--tiles", type=int, nargs="*", default=[10000, 20000, 40000, 80000, 160000])
    parser.add_argument("--separate-tiles", type=int, nargs="*", default=[10000, 40000])
    parser.add_argument("--plants", type=int, default=40000)
    parser.add_argument("--adds", type=int, nargs="*", default=[10000, 20000, 40000])
    parser.add_argument("--trace-tiles", type=int, nargs="*", default=[160000])
    parser.add_argument("--rays", type=int, default=1_000_000)
    parser.add_argument("--only", nargs="*", default=["build", "canopy", "adds", "trace"])
    parser.add_argument("--cpu", type=int, default=0, help="the processor every run is confined to")
    parser.add_argument("--child")
    args = parser.parse_args()
    if args.child:
        child(args.child, args)
        return
    tasks = []
    if "build" in args.only:
        tasks += [f"build:{n}:{shape}:instanced" for n in args.tiles for shape in ("square", "strip")]
        tasks += [f"build:{n}:{shape}:separate" for n in args.separate_tiles for shape in ("square", "strip")]
    if "canopy" in args.only:
        tasks.append(f"canopy:{args.plants}")
    if "adds" in args.only:
        tasks += [f"adds:{n}" for n in args.adds]
    if "trace" in args.only:
        tasks += [f"trace:{n}:{gap}" for n in args.trace_tiles for gap in (0.0, 0.001)]
    results = {(t, b): [] for t in tasks for b in args.builds}
    for _ in range(args.repeats):
        for task in tasks:
            for build in args.builds:
                out = subprocess.run(["taskset", "-c", str(args.cpu), sys.executable, __file__, "--child", task, "--rays",
                                      str(args.rays)], env={**os.environ, "PYTHONPATH": os.path.abspath(build)}, check=True,
                                     capture_output=True, text=True)
                results[(task, build)].append([float(x) for x in out.stdout.split()])

    def med(task, build, k=0):
        return statistics.median(r[k] for r in results[(task, build)])

    before, after = args.builds
    print(f"before: {before}\nafter:  {after}\n(medians of {args.repeats} interleaved runs)")
    for task in tasks:
        kind, *rest = task.split(":")
        if kind == "build":
            b, a = med(task, before), med(task, after)
            pb, pa = med(task, before, 1), med(task, after, 1)
            print(f"build {rest[2]:9s} {int(rest[0]):8d} tiles {rest[1]:6s}: before {b:.3f} s, after {a:.3f} s, after/before "
                  f"{a / b:.2f}; peak before {pb:.0f} MB, after {pa:.0f} MB, after/before {pa / pb:.2f}")
        elif kind == "canopy":
            print(f"canopy {rest[0]} plants: build before {med(task, before):.2f} s, after {med(task, after):.2f} s "
                  f"(x{med(task, after) / med(task, before):.2f}); peak before {med(task, before, 1):.0f} MB, after "
                  f"{med(task, after, 1):.0f} MB (x{med(task, after, 1) / med(task, before, 1):.2f}); trace before "
                  f"{med(task, before, 2):.0f} ns/ray, after {med(task, after, 2):.0f} (x{med(task, after, 2) / med(task, before, 2):.2f})")
        elif kind == "adds":
            for build in args.builds:
                first, last = med(task, build, 0), med(task, build, 1)
                print(f"adds {rest[0]:>7s} separate tiles ({build}): {first:.1f} us a call at the start, {last:.1f} at the "
                      f"end (x{last / first:.2f})")
        elif kind == "trace" and rest[1] == "0.0":
            gapped = f"trace:{rest[0]}:0.001"
            for build in args.builds:
                s, u = med(task, build), med(gapped, build)
                print(f"trace over {rest[0]} tiles ({build}): sealed {s:.0f} ns/ray, unsealed (tiles 1 mm apart) "
                      f"{u:.0f} ns/ray, x{s / u:.2f}")
    for shape in ("square", "strip"):
        for kind in ("instanced", "separate"):
            sizes = args.tiles if kind == "instanced" else args.separate_tiles
            times = [med(f"build:{n}:{shape}:{kind}", after) for n in sizes if f"build:{n}:{shape}:{kind}" in [t for t in tasks]]
            if len(times) > 1:
                steps = " ".join(f"x{(t1 / t0) ** (1 / np.log2(n1 / n0)):.2f}"
                                 for (n0, t0), (n1, t1) in zip(zip(sizes, times), zip(sizes[1:], times[1:])))
                print(f"after, {kind} {shape}: growth per doubling of tiles {steps}")
    for n in args.tiles:
        if f"build:{n}:square:instanced" in tasks:
            print(f"after, {n} instanced tiles: square / strip {med(f'build:{n}:square:instanced', after) / med(f'build:{n}:strip:instanced', after):.2f}")


if __name__ == "__main__":
    main()
