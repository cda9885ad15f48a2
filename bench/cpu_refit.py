"""CPU refit_ias() cost, in two builds of the module (say the build before a change and after it), runs
interleaved, as ratios in one run:

    .venv/bin/python bench/cpu_refit.py BEFORE_DIR AFTER_DIR [--repeats 3] [--tiles 40000 160000]
        [--plants 10000 40000] [--cpu 0]

Scenes, every instance moved 13 mm by update_instance_transform before the refit:
- tiles: N tiles of a 5 cm pyramid (four triangles) meeting at seams, one mesh placed N times: held as
  world-space triangles, welded at the seams;
- canopy: a plant of 1,000 leaf triangles instanced on a 1 m grid N times: held as instances.

For each: the refit's processor seconds, the build's for scale, and the growth of the process's peak
resident memory during the refit (what the refit holds beyond the built scene). Each figure is the median
over `--repeats` runs, every run a fresh process on one processor (taskset), the builds interleaved.
"""
import argparse
import os
import statistics
import subprocess
import sys

CHILD = r"""
import json, resource, sys, time
import numpy as np
import vorn_gpu

kind, n = sys.argv[1], int(sys.argv[2])
F32 = np.float32
m = vorn_gpu.EmbreeSceneManager()
m.set_num_bands(1)
m.upload_spectral_params(F32([0.3, 1.0]))
m.add_material(0, 0)
m.set_emitter(0, F32([0, 0, 1]), 1)
side = int(round(n ** 0.5))
i, j = (k.ravel()[:n] for k in np.meshgrid(np.arange(side + 1), np.arange(side + 1)))
if kind == "tiles":
    h, step = 0.025, 0.05
    mesh = m.add_mesh(F32([[-h, -h, 0], [h, -h, 0], [h, h, 0], [-h, h, 0], [0, 0, 0.01]]), np.zeros((0, 3), F32),
                      np.int32([[0, 1, 4], [1, 2, 4], [2, 3, 4], [3, 0, 4]]), 0)
else:
    rng = np.random.default_rng(3)
    centres = rng.normal(0.0, 0.4, (1000, 3)) + (0, 0, 1.5)
    corners = centres[:, None, :] + rng.normal(0.0, 0.05, (1000, 3, 3))
    mesh = m.add_mesh(F32(corners.reshape(-1, 3)), np.zeros((0, 3), F32), np.arange(3000, dtype=np.int32).reshape(-1, 3), 0)
    step = 1.0
t = np.zeros((n, 12), F32)
t[:, 0] = t[:, 5] = t[:, 10] = 1
t[:, 3], t[:, 7] = 0.37 + i * step, 1.13 + j * step
m.add_instances_xform(mesh, t)
start = time.process_time()
m.build()
build = time.process_time() - start
t[:, 3] += 0.013
for k in range(n):
    m.update_instance_transform(k, t[k])
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.process_time()
m.refit_ias()
refit = time.process_time() - start
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak
print(json.dumps({"build": build, "refit": refit, "grown_mb": grown / 1024.0}))
"""


def run(module_dir, kind, n, cpu):
    env = dict(os.environ, PYTHONPATH=module_dir, PYTHONWARNINGS="ignore")
    out = subprocess.run(["taskset", "-c", str(cpu), sys.executable, "-c", CHILD, kind, str(n)], env=env,
                         capture_output=True, text=True, check=True)
    import json
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--tiles", type=int, nargs="*", default=[40000, 160000])
    parser.add_argument("--plants", type=int, nargs="*", default=[10000, 40000])
    parser.add_argument("--cpu", type=int, default=0)
    args = parser.parse_args()
    cases = [("tiles", n) for n in args.tiles] + [("canopy", n) for n in args.plants]
    print(f"{'scene':>16} {'refit s before':>15} {'after':>8} {'ratio':>6} {'build s':>8} "
          f"{'refit MB before':>16} {'after':>8}")
    for kind, n in cases:
        figures = {"before": [], "after": []}
        for _ in range(args.repeats):
            for which in ("before", "after"):
                figures[which].append(run(getattr(args, which), kind, n, args.cpu))
        median = {w: {k: statistics.median(f[k] for f in figures[w]) for k in figures[w][0]} for w in figures}
        b, a = median["before"], median["after"]
        print(f"{kind + ' ' + str(n):>16} {b['refit']:15.3f} {a['refit']:8.3f} {a['refit'] / b['refit']:6.2f} "
              f"{a['build']:8.3f} {b['grown_mb']:16.1f} {a['grown_mb']:8.1f}")


if __name__ == "__main__":
    main()
