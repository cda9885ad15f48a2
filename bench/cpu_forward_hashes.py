"""Digests of simulate_forward_cpu's outputs on canopies, to hold a change to the forward photon loop to the
same bits: the canopy of cpu_canopy_limit.py untiled (the sensor's footprint) and tiled, without media and
with a turbid crown among the plants, one band and three (sun and sky), with BRF views, the terrain row and
per-leaf rows, each run in a fresh process confined to the first T processors (how the workers learn their
count). Prints one digest per case and thread count, and whether every thread count gave the same digest.

    PYTHONPATH=build/fwd .venv/bin/python bench/cpu_forward_hashes.py [--threads 1 3 8] [--photons 200000] > a.txt
    (change, rebuild)
    PYTHONPATH=build/fwd .venv/bin/python bench/cpu_forward_hashes.py > b.txt && diff a.txt b.txt

Per-leaf rows are added atomically by every worker into one shared row: their sums are summed in the
order the workers reach them, so their digest is printed apart ("leaf") and left out of the thread-count
comparison."""
import argparse
import hashlib
import json
import os
import pathlib
import subprocess
import sys

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent
CASES = {
    # name: canopy, tiled, media, prob_sun
    "sun-untiled": ("sun", False, False, 1.0),
    "sun-tiled": ("sun", True, False, 1.0),
    "sky-untiled-media": ("sky", False, True, 0.6),
    "sky-tiled-media": ("sky", True, True, 0.6),
    "sky-tiled": ("sky", True, False, 0.6),
}

CHILD = """
import hashlib, json, sys
import numpy as np
sys.path.insert(0, {bench!r})
import cpu_canopy_limit as bench
import cpu_forward_hashes as hashes
import vorn_gpu
args = json.loads(sys.argv[1])
scene = hashes.scene(vorn_gpu, bench, *args["case"])
views = np.array([0, 0, 1, 0.5, 0.2, 0.84, -0.3, 0.4, 0.87], np.float32)
r = vorn_gpu.simulate_forward_cpu(scene, 20, 20, np.linspace(0.0, 8.0, 9).astype(np.float32),
                                  num_photons=args["photons"], num_bands=len(bench.CANOPIES[args["case"][0]]["leaf_rho"]),
                                  per_leaf=True, brf_directions=views, num_brf_dirs=3, prob_sun=args["case"][3],
                                  terrain_instance_id=0 if args["case"][0] == "sky" else -1)
digest, leaf = hashlib.sha256(), hashlib.sha256()
for key in sorted(r):
    value = r[key]
    if isinstance(value, np.ndarray):
        (leaf if key == "leaf" else digest).update(key.encode() + np.ascontiguousarray(value).tobytes())
print("RESULT " + json.dumps({{"digest": digest.hexdigest()[:16], "leaf": leaf.hexdigest()[:16]}}))
"""


def scene(vorn_gpu, bench, canopy_name, tiled, media, prob_sun):
    """The bench's instanced canopy of 20,000 leaf triangles; tiled over its 20 x 20 m ground, and with media a
    closed box crown of turbid leaves (leaf optics of the plants' material) among the plants."""
    args = {"canopy": canopy_name, "triangles": 20000, "layout": "instanced", "pixels": 16}
    meshes, instances = bench.layout_scene(args["triangles"], canopy_name, "instanced")
    s = bench.our_scene(vorn_gpu, args, (meshes, instances))
    if media:
        sys.path.insert(0, str(ROOT.parent / "tests" / "embree"))
        from forward_scenes import box
        s.add_material(0, len(bench.CANOPIES[canopy_name]["leaf_rho"]))  # the leaves' reflectance
        crown = s.add_mesh(*box((6.0, 7.0, 1.0), (11.0, 12.0, 5.0)), 2)
        s.add_instance(crown)
        s.set_optical_turbid_media(np.array([0.8], np.float32), np.array([0], np.int32), np.array([1], np.int32),
                                   np.array([0.05], np.float32), np.array([-1, -1, 0], np.int32))
    if tiled:
        s.set_repetitive(3, bench.EXTENT, bench.EXTENT)
        s.set_measurement_plane(6.0)  # above the crowns
    s.build()
    return s


def run(case, photons, threads, python):
    cpus = sorted(os.sched_getaffinity(0))[:threads]
    out = subprocess.run([python, "-c", CHILD.format(bench=str(ROOT)), json.dumps({"case": case, "photons": photons})],
                         capture_output=True, text=True, env=dict(os.environ, OPENBLAS_NUM_THREADS="1"),
                         preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    for line in out.stdout.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[7:])
    raise RuntimeError(f"child failed:\n{out.stdout[-2000:]}\n{out.stderr[-2000:]}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 3, 8])
    parser.add_argument("--photons", type=int, default=200_000)
    parser.add_argument("--cases", nargs="+", default=list(CASES), choices=list(CASES))
    args = parser.parse_args()
    for name in args.cases:
        digests = {t: run(CASES[name], args.photons, t, sys.executable) for t in args.threads}
        for t, d in digests.items():
            print(f"{name} {t} threads: {d['digest']} leaf {d['leaf']}")
        same = len({d["digest"] for d in digests.values()}) == 1
        print(f"{name}: {'the same' if same else 'DIFFERENT'} at every thread count")


if __name__ == "__main__":
    main()
