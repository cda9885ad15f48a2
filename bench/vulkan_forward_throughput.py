"""Photon and ray-segment throughput of the forward flux workflow on Vulkan and on the CPU, next to the raw
closest-hit rate of each backend on the same scene.

    PYTHONPATH=build/<name> python bench/vulkan_forward_throughput.py [--photons N] [--rays N] [--repeat R]

The scene: a ground plane under instanced spheres and leaves, without tiles, lit by an oblique sun. Every
surface is white (reflectance 1) and roulette starts at max_depth, so a photon keeps its weight until it
leaves the scene or reaches max_depth; then the flux tallies count the ray segments: each closest-hit
query of a path either hits a surface (an event of the downwelling tally) or misses (an escape), so
segments per photon = (downwelling + escaped) / incident. A directional sky (not sampled: prob_sun = 1)
makes the program tally incident and escaped itself. Best of R runs, the backends interleaved.
"""
import argparse
import os
import pathlib
import time

import numpy as np

import vorn_gpu
from cpu_forward_throughput import TILE as SIZE, native_stdout_silenced, scatter

MAX_DEPTH = 16


def build_scene(scene, instances):
    rng = np.random.default_rng(1)
    # table: white | sun | directional sky
    scene.upload_spectral_params(np.concatenate([[1.0, 1.0], np.full(512, 0.05)]).astype(np.float32))
    scene.add_material(0, 0)
    up = np.tile(np.float32([0, 0, 1]), (4, 1))
    quad = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
    ground = np.array([[0, 0, 0], [SIZE, 0, 0], [SIZE, SIZE, 0], [0, SIZE, 0]], np.float32)
    sphere = vorn_gpu.make_sphere(0.6, np.zeros(3, np.float32), subdivisions=2)
    leaf = np.array([[-0.1, -0.05, 0], [0.1, -0.05, 0], [0.1, 0.05, 0], [-0.1, 0.05, 0]], np.float32)
    scene.add_mesh(ground, up, quad, 0)
    scene.add_mesh(sphere["vertices"], sphere["normals"], sphere["indices"], 0)
    scene.add_mesh(leaf, up, quad, 0)
    scene.add_instance_xform(0, np.array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0], np.float32))
    scene.add_instances_xform(1, scatter(rng, instances // 20, (0.5, 1.5)))
    scene.add_instances_xform(2, scatter(rng, instances - instances // 20, (0.5, 1.5)))
    scene.set_emitter(0, (np.array([0.4, 0.2, 0.89]) / np.linalg.norm([0.4, 0.2, 0.89])).astype(np.float32), 1)
    scene.set_directional_sky(2)
    scene.set_sensor(0, 8, 8, SIZE, SIZE, np.eye(4, dtype=np.float32).ravel())
    scene.set_measurement_plane(7.0)
    scene.build()
    return scene


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--photons", type=int, default=2_000_000)
    parser.add_argument("--rays", type=int, default=500_000)
    parser.add_argument("--instances", type=int, default=20_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--device", type=int, default=0)
    args = parser.parse_args()

    shader = pathlib.Path(vorn_gpu.__file__).resolve().parent / "vorn_gpu_shaders" / "trace_closest.spv"
    context = vorn_gpu.VulkanContext(args.device)
    vulkan = build_scene(vorn_gpu.VulkanSceneManager(context, str(shader)), args.instances)
    cpu = build_scene(vorn_gpu.EmbreeSceneManager(), args.instances)

    rng = np.random.default_rng(2)
    origins = np.column_stack([rng.uniform(0, SIZE, args.rays), rng.uniform(0, SIZE, args.rays),
                               np.full(args.rays, 7.1)]).astype(np.float32)
    directions = rng.normal(size=(args.rays, 3))
    directions[:, 2] = -np.abs(directions[:, 2]) - 0.3
    directions = (directions / np.linalg.norm(directions, axis=1, keepdims=True)).astype(np.float32)

    flux = dict(nx=10, ny=10, num_photons=args.photons, num_bands=1, prob_sun=1.0, max_depth=MAX_DEPTH,
                rr_depth=MAX_DEPTH)
    runs = {
        "vulkan rays": lambda: vulkan.trace_closest(origins, directions),
        "vulkan photons": lambda: vulkan.simulate_flux(**flux),
        "cpu rays": lambda: cpu.trace_closest(origins, directions),
        "cpu photons": lambda: vorn_gpu.simulate_flux_cpu(cpu, **flux),
    }
    vulkan.simulate_flux(**dict(flux, num_photons=1000))  # the programs are made on first use
    best = dict.fromkeys(runs, float("inf"))
    with native_stdout_silenced():  # one line per CPU run would bury the report
        for _ in range(args.repeat):
            for name, run in runs.items():
                start = time.perf_counter()
                run()
                best[name] = min(best[name], time.perf_counter() - start)

    r = vulkan.simulate_flux(**flux)
    segments = float((r["downwelling"].sum() + r["escaped"].sum()) / r["incident"].sum())
    threads = os.cpu_count()
    print(f"scene: {vulkan.total_triangles()} triangles in {vulkan.num_instances()} instances, "
          f"{segments:.2f} ray segments per photon, {threads} hardware threads, device {context.device_name()}")
    for backend, note in (("vulkan", ""), ("cpu", f" ({threads} threads; rays on one)")):
        rays = args.rays / best[f"{backend} rays"]
        photons = args.photons / best[f"{backend} photons"]
        per_thread = photons * segments / (threads if backend == "cpu" else 1)
        print(f"{backend:6} trace_closest {rays / 1e6:8.3f} M rays/s   forward flux {photons / 1e6:8.3f} M photons/s "
              f"{photons * segments / 1e6:8.3f} M segments/s{note}   segments/raw rays {per_thread / rays:5.2f}")


if __name__ == "__main__":
    main()
