"""Photon and ray-segment throughput of the forward flux workflow on Vulkan and on the CPU, next to the raw
closest-hit rate of each backend on the same scene.

    PYTHONPATH=build/<name> python bench/vulkan_forward_throughput.py [--photons N] [--rays N] [--repeat R]

The scene: a ground plane under instanced spheres and leaves, without tiles, lit by an oblique sun. Every
surface is white (reflectance 1) and roulette starts at max_depth, so a photon keeps its weight until it
leaves the scene or reaches max_depth; then the flux tallies count the ray segments: each closest-hit
query of a path either hits a surface (an event of the downwelling tally) or misses (an escape), so
segments per photon = (downwelling + escaped) / incident. A directional sky (not sampled: prob_sun = 1)
makes the program tally incident and escaped itself. Medians of R runs, the backends interleaved.

Each backend's forward rate is set against its `trace_closest` rate on two ray sets: random rays from above
the canopy (--rays of them), and the photons' own segments ("photon rays"): paths drawn like the forward
program's, sun photons entering the scene's box through its lit faces, each hit reflected into the cosine
lobe of its shading normal until the path leaves or reaches max_depth, traced segment by segment with
the CPU's `trace_closest` and shuffled, since the program's neighbouring lanes hold unrelated photons at
unrelated depths. Segments per second of the forward program over rays per second of `trace_closest` on
the photon rays is the per-segment cost of the program's own work beside its ray queries.
"""
import argparse
import os
import pathlib
import time

import numpy as np

import vorn_gpu
from cpu_forward_throughput import TILE as SIZE, native_stdout_silenced, scatter

MAX_DEPTH = 16


SUN = np.array([0.4, 0.2, 0.89]) / np.linalg.norm([0.4, 0.2, 0.89])


def shapes():
    up = np.tile(np.float32([0, 0, 1]), (4, 1))
    quad = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
    ground = np.array([[0, 0, 0], [SIZE, 0, 0], [SIZE, SIZE, 0], [0, SIZE, 0]], np.float32)
    sphere = vorn_gpu.make_sphere(0.6, np.zeros(3, np.float32), subdivisions=2)
    leaf = np.array([[-0.1, -0.05, 0], [0.1, -0.05, 0], [0.1, 0.05, 0], [-0.1, 0.05, 0]], np.float32)
    return up, quad, ground, sphere, leaf


def placements(instances):
    rng = np.random.default_rng(1)
    return scatter(rng, instances // 20, (0.5, 1.5)), scatter(rng, instances - instances // 20, (0.5, 1.5))


def scene_box(instances):
    """The box of every placed vertex: the one the forward program's sun photons enter."""
    _, _, ground, sphere, leaf = shapes()
    points = [ground]
    for vertices, transforms in zip((sphere["vertices"], leaf), placements(instances)):
        m = transforms.reshape(-1, 3, 4).astype(np.float64)
        points.append((np.einsum("kij,vj->kvi", m[:, :, :3], vertices) + m[:, None, :, 3]).reshape(-1, 3))
    points = np.concatenate(points)
    return points.min(axis=0), points.max(axis=0)


def photon_rays(cpu, instances, photons, rng):
    """The segments of `photons` white-canopy paths (see the module note), shuffled, and segments per photon."""
    lo, hi = scene_box(instances)
    w = -SUN
    size = hi - lo
    # each lit face in proportion to the light it takes, the point 0.1 m outside it as the program's source
    weights = np.abs(w) * np.array([size[1] * size[2], size[0] * size[2], size[0] * size[1]])
    face = rng.choice(3, size=photons, p=weights / weights.sum())
    origins = lo + rng.uniform(size=(photons, 3)) * size
    for axis in range(3):
        origins[face == axis, axis] = hi[axis] + 0.1 if w[axis] < 0 else lo[axis] - 0.1
    directions = np.tile(w, (photons, 1))
    segments = []
    for _ in range(MAX_DEPTH):
        o, d = origins.astype(np.float32), directions.astype(np.float32)
        segments.append((o, d))
        hit = cpu.trace_closest(o, d)
        keep = hit["hit"]
        if not keep.any():
            break
        position = o[keep].astype(np.float64) + hit["t"][keep, None] * d[keep]
        # the cosine lobe about the normal (turned towards the incoming ray): the normal plus a point of the
        # unit sphere
        sphere = rng.normal(size=(int(keep.sum()), 3))
        lobe = hit["normal"][keep] + sphere / np.linalg.norm(sphere, axis=1, keepdims=True)
        directions = lobe / np.linalg.norm(lobe, axis=1, keepdims=True)
        origins = position + 1e-4 * hit["geometric_normal"][keep]
    o = np.concatenate([s[0] for s in segments])
    d = np.concatenate([s[1] for s in segments])
    order = rng.permutation(len(o))
    return o[order], d[order], len(o) / photons


def vulkan_manager(device):
    """The device's context and a scene manager on it."""
    shader = pathlib.Path(vorn_gpu.__file__).resolve().parent / "vorn_gpu_shaders" / "trace_closest.spv"
    context = vorn_gpu.VulkanContext(device)
    return context, vorn_gpu.VulkanSceneManager(context, str(shader))


def interleaved_medians(runs, repeat):
    """Median seconds of each of the named `runs` over `repeat` rounds that call them in turn."""
    seconds = {name: [] for name in runs}
    for _ in range(repeat):
        for name, run in runs.items():
            start = time.perf_counter()
            run()
            seconds[name].append(time.perf_counter() - start)
    return {name: float(np.median(times)) for name, times in seconds.items()}


def build_scene(scene, instances):
    # table: white | sun | directional sky
    scene.upload_spectral_params(np.concatenate([[1.0, 1.0], np.full(512, 0.05)]).astype(np.float32))
    scene.add_material(0, 0)
    up, quad, ground, sphere, leaf = shapes()
    scene.add_mesh(ground, up, quad, 0)
    scene.add_mesh(sphere["vertices"], sphere["normals"], sphere["indices"], 0)
    scene.add_mesh(leaf, up, quad, 0)
    scene.add_instance_xform(0, np.array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0], np.float32))
    spheres, leaves = placements(instances)
    scene.add_instances_xform(1, spheres)
    scene.add_instances_xform(2, leaves)
    scene.set_emitter(0, SUN.astype(np.float32), 1)
    scene.set_directional_sky(2)
    scene.set_sensor(0, 8, 8, SIZE, SIZE, np.eye(4, dtype=np.float32).ravel())
    scene.set_measurement_plane(7.0)
    scene.build()
    return scene


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--photons", type=int, default=2_000_000)
    parser.add_argument("--rays", type=int, default=500_000)
    parser.add_argument("--path-photons", type=int, default=100_000, help="photons whose segments are the photon rays")
    parser.add_argument("--instances", type=int, default=20_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--device", type=int, default=0)
    args = parser.parse_args()

    context, manager = vulkan_manager(args.device)
    vulkan = build_scene(manager, args.instances)
    cpu = build_scene(vorn_gpu.EmbreeSceneManager(), args.instances)

    rng = np.random.default_rng(2)
    origins = np.column_stack([rng.uniform(0, SIZE, args.rays), rng.uniform(0, SIZE, args.rays),
                               np.full(args.rays, 7.1)]).astype(np.float32)
    directions = rng.normal(size=(args.rays, 3))
    directions[:, 2] = -np.abs(directions[:, 2]) - 0.3
    directions = (directions / np.linalg.norm(directions, axis=1, keepdims=True)).astype(np.float32)
    path_origins, path_directions, path_segments = photon_rays(cpu, args.instances, args.path_photons, rng)

    flux = dict(nx=10, ny=10, num_photons=args.photons, num_bands=1, prob_sun=1.0, max_depth=MAX_DEPTH,
                rr_depth=MAX_DEPTH)
    runs = {
        "vulkan rays": lambda: vulkan.trace_closest(origins, directions),
        "vulkan photon rays": lambda: vulkan.trace_closest(path_origins, path_directions),
        "vulkan photons": lambda: vulkan.simulate_flux(**flux),
        "cpu rays": lambda: cpu.trace_closest(origins, directions),
        "cpu photon rays": lambda: cpu.trace_closest(path_origins, path_directions),
        "cpu photons": lambda: vorn_gpu.simulate_flux_cpu(cpu, **flux),
    }
    vulkan.simulate_flux(**dict(flux, num_photons=1000))  # the programs are made on first use
    with native_stdout_silenced():  # one line per CPU run would bury the report
        median = interleaved_medians(runs, args.repeat)

    r = vulkan.simulate_flux(**flux)
    segments = float((r["downwelling"].sum() + r["escaped"].sum()) / r["incident"].sum())
    threads = os.cpu_count()
    print(f"scene: {vulkan.total_triangles()} triangles in {vulkan.num_instances()} instances, "
          f"{segments:.2f} ray segments per photon ({path_segments:.2f} on the photon rays, "
          f"{len(path_origins)} of them), {threads} hardware threads, device {context.device_name()}, "
          f"medians of {args.repeat}")
    for backend, note in (("vulkan", ""), ("cpu", f" ({threads} threads; rays on one)")):
        rays = args.rays / median[f"{backend} rays"]
        path_rays = len(path_origins) / median[f"{backend} photon rays"]
        photons = args.photons / median[f"{backend} photons"]
        per_thread = photons * segments / (threads if backend == "cpu" else 1)
        print(f"{backend:6} trace_closest {rays / 1e6:8.3f} M rays/s, {path_rays / 1e6:8.3f} M photon rays/s   "
              f"forward flux {photons / 1e6:8.3f} M photons/s {photons * segments / 1e6:8.3f} M segments/s{note}   "
              f"segments/raw rays {per_thread / rays:5.2f}, segments/photon rays {per_thread / path_rays:5.2f}")


if __name__ == "__main__":
    main()
