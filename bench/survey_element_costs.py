"""What the ground survey, the element runs and the corner fans cost, in builds of the module side by side (say a
base commit such as 5e14ac0, main, and the change), as ratios in one run:

    .venv/bin/python bench/survey_element_costs.py BUILD_DIR [BUILD_DIR ...] [--repeats 5] [--cpu 0]
        [--only canopy million soup tilted forest dem] [--samples 4]

Every figure is the median over --repeats fresh processes confined to one processor (taskset), the builds
interleaved; times are processor seconds, memory the process's peak resident set (ru_maxrss). Ratios are
against the first build.
- canopy: the README's demo canopy (examples/canopy.py: a ground, two trunks, a turbid crown) with 250,000
  leaves (two triangles each) around each trunk, 500,004 instances: build(), the first 16 x 16-pixel thermal
  image (which reads the solid table: the ground survey), the second, and the peak memory.
- million: 10,000 such trees of 100 leaves on a 500 m ground, 1,010,002 instances: build(), the first and
  second thermal image; then one leaf moved by update_instance_transform and refit_ias(), and the first and
  second image after it. The survey's share is the first image less the second.
- soup: bench/ground_survey.py's scene, 1,024,000 instances of a 30-vertex leaf soup on a grid, no ground:
  build() and the first thermal image.
- tilted: 1,000 plants of 10,000 leaves (one mesh, every plant tilted its own way) standing apart without a
  soil, so that each leaf is the lowest surface somewhere and judged with its mesh's other instances: build(),
  the first thermal image, and the peak memory (the sheet areas of every tilt: 10^7 of them).
- forest: 250 trees of 2,060 leaves (4,120 triangles, a mesh a build keeps instanced) and of 2,040 leaves
  (4,080, a mesh it flattens), crowns overlapping, over a soil: build(), the first run_energy_balance_cpu
  (--samples samples per element, shortwave, sun and sky) and the second.
- dem: a sealed DEM of 4 x 4 tiles of 32 x 32 cells (../shared/repros/far_fan_boxes.py's), 400,000 rays down at
  a slant through trace_closest, at 0 and at 10^6 m from the origin.
- dense: the README canopy's geometry with 500,000 randomly turned leaves per trunk (1,000,004 instances, every leaf
  its own tilt), with 450,000 (900,004) and with 500,000 of one tilt: build(), three thermal images, one leaf moved
  by update_instance_transform and refit_ias(), two images more, and the peak after the build and at the end.
- ordinary: the same canopy with 25,000, 250,000 and 500,000 leaves per trunk (50,004, 500,004 and 1,000,004
  instances): the second and third thermal image, ordinary runs after the first.
- render: the README demo canopy (examples/canopy.py) rendered, 64 samples per pixel, and a digest of its image,
  which a build that changes no physics gives bit for bit.

The forest rows also give the peak and what stays resident after the element runs.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from ground_survey import SOUP  # noqa: E402

COMMON = r"""
import json, resource, sys, time, warnings
import numpy as np
import vorn_gpu
warnings.simplefilter("ignore")
F32, I32 = np.float32, np.int32
out = {}


def clock(key, call):
    start = time.process_time()
    value = call()
    out[key] = time.process_time() - start
    return value


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def random_rotations(rng, n):
    q = rng.normal(size=(n, 4))
    q /= np.linalg.norm(q, axis=1, keepdims=True)
    w, x, y, z = q.T
    return np.stack([np.stack([1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)], -1),
                     np.stack([2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)], -1),
                     np.stack([2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)], -1)], 1)


def thermal_image(s):
    vorn_gpu.simulate_cpu(s, spp=1, max_depth=1, outputs=("radiance",))


def resident_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize() / 2**20
"""

CANOPY = r"""
def canopy(trunks, per_trunk, one_tilt=False):
    # examples/canopy.py's scene, its materials given temperatures, with per_trunk leaves around each trunk
    half = 5.0 if trunks == 2 else 2.5 * np.sqrt(trunks)
    s = vorn_gpu.EmbreeSceneManager()
    s.set_num_bands(3)
    s.upload_spectral_params(F32([0.25, 0.18, 0.12, 0.08, 0.12, 0.04, 0.10, 0.14, 0.06, 0.10, 0.12, 0.03,
                                  0.20, 0.14, 0.09, 1.60, 1.85, 1.75, 0.10, 0.14, 0.22]))
    kelvin = [300.0, 310.0, 290.0]
    soil = s.add_material(0, 0, [0, 0, *kelvin])
    leaf = s.add_material(13, 3, [0.55, 0.45, *kelvin])
    bark = s.add_material(0, 12, [0, 0, *kelvin])
    crown = s.add_material(13, 3, [0, 0, *kelvin])
    g = vorn_gpu.make_ground_plane(half_w=half, half_h=half, max_tri_edge=2.5 if trunks == 2 else 2 * half / 4)
    s.add_instance(s.add_mesh(g["vertices"], g["normals"], g["indices"], soil), half, half, 0.0)
    leaf_mesh = s.add_mesh(F32([[-0.12, -0.06, 0], [0.12, -0.06, 0], [0.12, 0.06, 0], [-0.12, 0.06, 0]]),
                           np.zeros((0, 3), F32), I32([[0, 1, 2], [0, 2, 3]]), leaf)
    trunk = vorn_gpu.make_cylinder(0.12, 2.2, segments=12)
    trunk_mesh = s.add_mesh(trunk["vertices"], trunk["normals"], trunk["indices"], bark)
    rng = np.random.default_rng(7)
    side = int(np.ceil(np.sqrt(trunks)))
    places = [(half - 2.5, half - 1.5), (half + 2.2, half + 2.0)] if trunks == 2 else \
        [((k % side + 0.5) * 2 * half / side, (k // side + 0.5) * 2 * half / side) for k in range(trunks)]
    leaves = []
    for x, y in places:
        s.add_instance(trunk_mesh, x, y, 0.0)
        centres = np.column_stack([x + rng.normal(0, 0.7, per_trunk), y + rng.normal(0, 0.7, per_trunk),
                                   2.2 + rng.normal(0, 0.45, per_trunk)])
        turns = random_rotations(rng, per_trunk)
        if one_tilt:
            turns[:] = turns[0]
        leaves.append(np.concatenate([turns, centres[:, :, None]], axis=2).reshape(-1, 12))
    leaves = np.concatenate(leaves).astype(F32)
    s.add_instances_xform(leaf_mesh, leaves)
    sphere = vorn_gpu.make_sphere(1.6, F32([half + 0.5, half - 0.5, 3.2]), subdivisions=2)
    s.add_instance(s.add_mesh(sphere["vertices"], sphere["normals"], sphere["indices"], crown))
    s.set_optical_turbid_media(F32([1.2]), I32([0]), I32([1]), F32([0.05]), I32([-1, -1, -1, 0]))
    s.set_sky(18)
    camera = np.eye(4, dtype=F32)
    camera[:3, 3] = (half, half, 20.0)
    s.set_sensor(0, 16, 16, 2 * half, 2 * half, camera.reshape(16))
    s.set_thermal_mode(True, [10500.0, 10500.0, 10500.0])
    return s, leaves, 1 + len(places)
"""

TASKS = {
    "canopy": CANOPY + r"""
s, _, _ = canopy(2, 250_000)
clock("build", s.build)
clock("image 1", lambda: thermal_image(s))
clock("image 2", lambda: thermal_image(s))
out["peak MB"] = peak_mb()
""",
    "million": CANOPY + r"""
s, leaves, first_leaf = canopy(10_000, 100)
clock("build", s.build)
clock("image 1", lambda: thermal_image(s))
clock("image 2", lambda: thermal_image(s))
moved = leaves[250_000].copy()
moved[3] += 0.05
clock("refit", lambda: (s.update_instance_transform(first_leaf + 250_000, moved), s.refit_ias()))
clock("image 1 after refit", lambda: thermal_image(s))
clock("image 2 after refit", lambda: thermal_image(s))
""",
    "soup": "n, nv = 1_024_000, 30\n" + SOUP + r"""
m.set_sky(2); m.set_thermal_mode(True, [10500.0])
clock("build", m.build)
clock("image 1", lambda: thermal_image(m))
""",
    "tilted": r"""
plants, leaves = 1000, 10_000
rng = np.random.default_rng(5)
turns = random_rotations(rng, leaves)
quad = np.array([[-0.05, -0.025, 0], [0.05, -0.025, 0], [0.05, 0.025, 0], [-0.05, 0.025, 0]])
corners = np.einsum("kij,cj->kci", turns, quad) + (rng.normal(size=(leaves, 3)) * 0.3 + [0, 0, 1.0])[:, None]
s = vorn_gpu.EmbreeSceneManager()
s.set_num_bands(1); s.upload_spectral_params(F32([0.5, 1.0, 0.0])); s.add_material(0, 0, [0.0, 0.0, 300.0, 310.0, 290.0])
mesh = s.add_mesh(corners.reshape(-1, 3).astype(F32), np.zeros((0, 3), F32),
                  (4 * np.arange(leaves)[:, None, None] + I32([[0, 1, 2], [0, 2, 3]])).reshape(-1, 3).astype(I32), 0)
side = int(np.ceil(np.sqrt(plants)))
xf = np.concatenate([random_rotations(rng, plants),
                     np.column_stack([(np.arange(plants) % side) * 3.0, (np.arange(plants) // side) * 3.0,
                                      np.zeros(plants)])[:, :, None]], axis=2).reshape(-1, 12).astype(F32)
s.add_instances_xform(mesh, xf)
s.set_sensor(0, 1, 1, 3.0 * side, 3.0 * side, np.eye(4, dtype=F32).ravel())
s.set_sky(2); s.set_thermal_mode(True, [10500.0])
clock("build", s.build)
out["peak MB after build"] = peak_mb()
clock("image 1", lambda: thermal_image(s))
out["peak MB"] = peak_mb()
""",
    "forest": r"""
trees, leaves, samples = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = np.random.default_rng(1)
s = vorn_gpu.EmbreeSceneManager(); s.set_num_bands(1); s.upload_spectral_params(F32([0.2, 0.4, 1.0]))
soil = s.add_material(0, 0); leaf = s.add_material(0, 1)
turns = np.linalg.qr(rng.normal(size=(leaves, 3, 3)))[0]
quad = np.array([[-0.05, -0.025, 0], [0.05, -0.025, 0], [0.05, 0.025, 0], [-0.05, 0.025, 0]])
corners = np.einsum("kij,cj->kci", turns, quad) + (rng.normal(size=(leaves, 3)) * [0.8, 0.8, 0.6] + [0, 0, 3.0])[:, None]
side = int(np.ceil(trees ** 0.5)); width = 2.0 * side
g = vorn_gpu.make_ground_plane(half_w=width / 2, half_h=width / 2, max_tri_edge=width / 4)
s.add_instance(s.add_mesh(g["vertices"], g["normals"], g["indices"], soil), width / 2, width / 2, 0)
plant = s.add_mesh(corners.reshape(-1, 3).astype(F32), np.zeros((0, 3), F32),
                   (4 * np.arange(leaves)[:, None, None] + I32([[0, 1, 2], [0, 2, 3]])).reshape(-1, 3).astype(I32), leaf)
xf = np.zeros((trees, 12), F32); xf[:, 0] = xf[:, 5] = xf[:, 10] = 1
xf[:, 3] = 2.0 * (np.arange(trees) % side) + 1 + rng.uniform(-0.3, 0.3, trees)
xf[:, 7] = 2.0 * (np.arange(trees) // side) + 1 + rng.uniform(-0.3, 0.3, trees)
s.add_instances_xform(plant, xf)
s.set_emitter(0, F32([0, 0, 1]), 1)
clock("build", s.build)
albedos = np.full(s.n_primitives(), 0.3, F32)
run = lambda: vorn_gpu.run_energy_balance_cpu(s, n_samples=samples, band_type=0, sun_irradiance=F32([800.0]),
                                              sky_diffuse_radiance=F32([40.0]), sun_dir_x=0.3, sun_dir_y=0.2,
                                              sun_dir_z=0.93, sw_albedos=albedos)
top = clock("element run 1", run)[0]
clock("element run 2", run)
out["top sum"] = float(np.asarray(top, np.float64).sum())
out["peak MB"] = peak_mb()
out["resident MB after"] = resident_mb()
""",
    "dense": CANOPY + r"""
s, leaves, first_leaf = canopy(2, int(sys.argv[2]), one_tilt=sys.argv[3] == "1")
clock("build", s.build)
out["peak MB after build"] = peak_mb()
for k in (1, 2, 3):
    clock(f"image {k}", lambda: thermal_image(s))
moved = leaves[len(leaves) // 4].copy()
moved[3] += 0.05
s.update_instance_transform(first_leaf + len(leaves) // 4, moved)
s.refit_ias()
clock("image 1 after refit", lambda: thermal_image(s))
clock("image 2 after refit", lambda: thermal_image(s))
out["peak MB"] = peak_mb()
""",
    "ordinary": CANOPY + r"""
s, _, _ = canopy(2, int(sys.argv[2]))
s.build()
thermal_image(s)
clock("image 2", lambda: thermal_image(s))
clock("image 3", lambda: thermal_image(s))
""",
    "render": r"""
import hashlib, os
sys.path.insert(0, os.path.join(os.environ["VORN_EXAMPLES"]))
from canopy import build_canopy
s = build_canopy()
image = clock("render", lambda: vorn_gpu.simulate_cpu(s, spp=64, max_depth=8, outputs=("radiance",))["payload"])
out["digest"] = hashlib.sha256(np.ascontiguousarray(image).tobytes()).hexdigest()[:16]
""",
    "dem": r"""
x0, cells, rays = float(sys.argv[2]), 32, 400_000
xs = np.arange(cells + 1, dtype=np.float64)
gx, gy = np.meshgrid(xs, xs, indexing="ij")
h = 0.3 * np.sin(2 * np.pi * gx / cells) * np.cos(2 * np.pi * gy / cells)
h[cells, :], h[:, cells] = h[0, :], h[:, 0]
a = (np.arange(cells)[:, None] * (cells + 1) + np.arange(cells)[None, :]).ravel()
s = vorn_gpu.EmbreeSceneManager(); s.set_num_bands(1); s.upload_spectral_params(F32([0.3, 1.0]))
mesh = s.add_mesh(F32(np.column_stack([gx.ravel(), gy.ravel(), h.ravel()])), np.zeros((0, 3), F32),
                  I32(np.concatenate([np.column_stack([a, a + cells + 1, a + cells + 2]),
                                      np.column_stack([a, a + cells + 2, a + 1])])), s.add_material(0, 0))
for i in range(4):
    for j in range(4):
        s.add_instance(mesh, x0 + 32.0 * i, x0 + 32.0 * j, 0.0)
s.set_emitter(0, F32([0, 0, 1]), 1)
s.build()
rng = np.random.default_rng(3)
o = np.column_stack([x0 + rng.uniform(0, 128, rays), x0 + rng.uniform(0, 128, rays), np.full(rays, 10.0)]).astype(F32)
d = np.tile(F32([0.1, 0.05, -1.0]), (rays, 1))
s.trace_closest(o[:1000], d[:1000])
hits = clock("rays", lambda: s.trace_closest(o, d))
out["hit share"] = float(np.asarray(hits["hit"]).astype(bool).mean())
""",
}


def tasks_of(args):
    tasks = []
    for kind in args.only:
        if kind == "forest":
            tasks += [("forest", str(t), str(leaves), str(args.samples)) for t, leaves in ((250, 2060), (250, 2040))]
        elif kind == "dem":
            tasks += [("dem", "0"), ("dem", "1e6")]
        elif kind == "dense":
            tasks += [("dense", "500000", "0"), ("dense", "450000", "0"), ("dense", "500000", "1")]
        elif kind == "ordinary":
            tasks += [("ordinary", str(n)) for n in (25_000, 250_000, 500_000)]
        else:
            tasks.append((kind,))
    return tasks


def run(build, task, cpu):
    code = COMMON + TASKS[task[0]] + "\nprint(json.dumps(out))\n"
    examples = os.path.join(HERE, "..", "examples")
    result = subprocess.run(["taskset", "-c", str(cpu), sys.executable, "-c", code, *task],
                            env={**os.environ, "PYTHONPATH": os.path.abspath(build), "VORN_EXAMPLES": examples},
                            capture_output=True, text=True, timeout=3600)
    if result.returncode != 0:
        raise RuntimeError(f"{task} in {build}: {result.stderr[-2000:]}")
    return json.loads(result.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("builds", nargs="+")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--cpu", type=int, default=0)
    parser.add_argument("--samples", type=int, default=4)
    parser.add_argument("--only", nargs="*",
                        default=["canopy", "million", "soup", "tilted", "forest", "dem", "dense", "ordinary", "render"])
    args = parser.parse_args()
    tasks = tasks_of(args)
    print(f"load average at the start: {os.getloadavg()[0]:.1f}", flush=True)
    results = {(t, b): [] for t in tasks for b in args.builds}
    for _ in range(args.repeats):
        for task in tasks:
            for build in args.builds:  # interleaved, so that a busy moment of the machine spreads over every build
                results[(task, build)].append(run(build, task, args.cpu))
    print(f"medians of {args.repeats} interleaved runs, processor seconds (MB: peak resident); load average now "
          f"{os.getloadavg()[0]:.1f}")
    for b, build in enumerate(args.builds):
        print(f"  build {b}: {build}")

    def med(task, build, key):
        return statistics.median(r[key] for r in results[(task, build)])

    def row(label, values, ratio=True):
        cells = "  ".join(f"{v:9.3f}" for v in values)
        ratios = "  ".join(f"{v / values[0]:6.2f}" for v in values[1:]) if ratio and values[0] > 0 else ""
        print(f"{label:52s} {cells}   {('/ build 0: ' + ratios) if ratios else ''}")

    for task in tasks:
        name = " ".join(task[:3]) if task[0] in ("forest", "dense") else " ".join(task[:2]) if len(task) > 1 else task[0]
        print(f"{name}:")
        keys = list(results[(task, args.builds[0])][0])
        for key in keys:
            if all(isinstance(results[(task, b)][0].get(key), (int, float)) for b in args.builds):
                row(f"  {key}", [med(task, b, key) for b in args.builds], ratio=key not in ("hit share", "top sum"))
        first = results[(task, args.builds[0])][0]
        if "image 1" in first and "build" in first:
            row("  build + image 1", [med(task, b, "build") + med(task, b, "image 1") for b in args.builds])
            row("  image 1 / build", [med(task, b, "image 1") / med(task, b, "build") for b in args.builds], ratio=False)
        if "image 1" in first and "image 2" in first and "build" in first:
            row("  (image 1 - image 2) / build",
                [(med(task, b, "image 1") - med(task, b, "image 2")) / med(task, b, "build") for b in args.builds],
                ratio=False)
        if "image 1 after refit" in first:
            row("  image 1 - image 2 after refit (s)",
                [med(task, b, "image 1 after refit") - med(task, b, "image 2 after refit") for b in args.builds],
                ratio=False)
        if "element run 1" in first:
            row("  build + element run 1", [med(task, b, "build") + med(task, b, "element run 1") for b in args.builds])
        if "peak MB after build" in first and "peak MB" in first:
            row("  peak over the images / after the build",
                [med(task, b, "peak MB") / med(task, b, "peak MB after build") for b in args.builds], ratio=False)
        if "image 1 after refit" in first and "image 3" in first:
            row("  image 1 after refit - image 3 (s)",
                [med(task, b, "image 1 after refit") - med(task, b, "image 3") for b in args.builds], ratio=False)
        if "digest" in first:
            print("  digests: " + "  ".join(r["digest"] for b in args.builds for r in results[(task, b)][:1]))
    dems = [t for t in tasks if t[0] == "dem"]
    if len(dems) == 2:
        row("dem: rays at 10^6 m / at the origin",
            [med(dems[1], b, "rays") / med(dems[0], b, "rays") for b in args.builds], ratio=False)


if __name__ == "__main__":
    main()
