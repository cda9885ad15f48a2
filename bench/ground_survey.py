"""What judging the ground costs as instances and mesh sizes grow (CPU, one core by default).

    PYTHONPATH=build/<name> python bench/ground_survey.py [--max N] [--repeat R] [--cores C]

N instances of one V-vertex mesh (a leaf soup, no seams) on a grid, N doubling from 500, V 30 and 30,000: in a
fresh process each, build(), then set_repetitive over the grid and a 1 x 1-pixel, 1-sample image (optical,
which reads the tile-layout measurements), then a 1-pixel thermal image untiled (which reads the solid
table). Medians of R interleaved repeats; the ratio per doubling of N should stay near 2, and the 30,000-vertex
columns near the 30-vertex ones: the survey reads each mesh once and each instance through its transform.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

# N (n) instances of one V-vertex (nv) leaf soup on a grid 2 m apart, in the scene manager m
SOUP = r"""
rng = np.random.default_rng(1)
v = rng.uniform(0, 1, (nv, 3)).astype(F32)
m = vorn_gpu.EmbreeSceneManager()
m.set_num_bands(1); m.upload_spectral_params(F32([0.5, 1.0, 0.0])); m.add_material(0, 0, [0.0, 0.0, 300.0, 310.0, 290.0])
mesh = m.add_mesh(v, np.zeros((0, 3), F32), np.arange(nv, dtype=np.int32).reshape(-1, 3), 0)
side = int(np.ceil(np.sqrt(n)))
xf = np.zeros((n, 12), F32); xf[:, 0] = xf[:, 5] = xf[:, 10] = 1.0
xf[:, 3] = (np.arange(n) % side) * 2.0; xf[:, 7] = (np.arange(n) // side) * 2.0
m.add_instances_xform(mesh, xf)
m.set_emitter(0, F32([0, 0, 1]), 1)
m.set_sensor(0, 1, 1, 2.0 * side, 2.0 * side, np.eye(4, dtype=F32).ravel())
"""

CHILD = r"""
import json, sys, time, warnings
import numpy as np, vorn_gpu
warnings.simplefilter("ignore")
F32 = np.float32
n, nv = int(sys.argv[1]), int(sys.argv[2])
""" + SOUP + r"""
out = {}
t = time.perf_counter(); m.build(); out["build"] = time.perf_counter() - t
m.set_repetitive(1, 2.0 * side, 2.0 * side)
t = time.perf_counter(); vorn_gpu.simulate_cpu(m, spp=1, max_depth=1, outputs=("radiance",)); out["tiled image"] = time.perf_counter() - t
m.set_repetitive(0, 0.0, 0.0)
m.set_sky(2); m.set_thermal_mode(True, [10500.0])
t = time.perf_counter(); vorn_gpu.simulate_cpu(m, spp=1, max_depth=1, outputs=("radiance",)); out["thermal image"] = time.perf_counter() - t
print(json.dumps(out))
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--max", type=int, default=64000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--cores", type=str, default="0", help="taskset core list for the children")
    args = parser.parse_args()
    counts = []
    n = 500
    while n <= args.max:
        counts.append(n)
        n *= 2
    cases = [(n, v) for v in (30, 30_000) for n in counts]
    times = {case: [] for case in cases}
    for _ in range(args.repeat):
        for case in cases:  # interleaved, so that a busy moment of the machine spreads over every case
            command = [sys.executable, "-c", CHILD, str(case[0]), str(case[1])]
            if args.cores:
                command = ["taskset", "-c", args.cores] + command
            result = subprocess.run(command, capture_output=True, text=True, env=os.environ, check=True)
            times[case].append(json.loads(result.stdout.strip().splitlines()[-1]))
    keys = ("build", "tiled image", "thermal image")
    print(f"{'instances':>9} {'vertices':>8} " + " ".join(f"{k:>22}" for k in keys))
    for v in (30, 30_000):
        previous = None
        for n in counts:
            medians = {k: statistics.median(t[k] for t in times[(n, v)]) for k in keys}
            cells = []
            for k in keys:
                ratio = f" (x{medians[k] / previous[k]:.2f})" if previous and previous[k] > 0 else ""
                cells.append(f"{medians[k]:9.4f} s{ratio:>11}")
            print(f"{n:9d} {v:8d} " + " ".join(f"{c:>22}" for c in cells))
            previous = medians


if __name__ == "__main__":
    main()
