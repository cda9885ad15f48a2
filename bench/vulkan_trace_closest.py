"""Closest-hit query throughput: Vulkan `trace_closest` next to Embree's on the same scene and rays.

    PYTHONPATH=build/<name> python bench/vulkan_trace_closest.py [--rays N] [--repeat R] [--shaders DIR]

The scene is a ground plane under a forest of instanced spheres (with vertex normals) and flat
leaves; rays start above it and point down at random angles. Reports rays per second of each
backend (best of R runs) and whether both backends returned the same hits.
"""
import argparse
import pathlib
import time

import numpy as np

import vorn_gpu


def scatter(rng, count, extent, scale_range):
    transforms = np.empty((count, 12), np.float32)
    for i in range(count):
        q = rng.normal(size=4)
        w, x, y, z = q / np.linalg.norm(q)
        rotation = np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                             [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                             [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])
        m = rotation * rng.uniform(*scale_range)
        t = [rng.uniform(-extent, extent), rng.uniform(-extent, extent), rng.uniform(0.5, 8.0)]
        transforms[i] = np.hstack([m, np.array(t)[:, None]]).ravel()
    return transforms


def describe(manager, instances):
    rng = np.random.default_rng(1)
    ground = vorn_gpu.make_ground_plane(half_w=40.0, half_h=40.0, max_tri_edge=10.0)
    sphere = vorn_gpu.make_sphere(1.0, np.zeros(3, np.float32), subdivisions=3)
    leaf = np.array([[-0.5, -0.2, 0], [0.5, -0.2, 0], [0.5, 0.2, 0], [-0.5, 0.2, 0]], np.float32)
    manager.add_mesh(ground["vertices"], ground["normals"], ground["indices"], 0)
    manager.add_mesh(sphere["vertices"], sphere["normals"], sphere["indices"], 1)
    manager.add_mesh(leaf, np.zeros((0, 3), np.float32), np.array([[0, 1, 2], [0, 2, 3]], np.int32), 2)
    manager.add_instance(0, 0, 0, 0)
    manager.add_instances_xform(1, scatter(rng, instances // 4, 35.0, (0.5, 2.0)))
    manager.add_instances_xform(2, scatter(rng, instances - instances // 4, 35.0, (0.5, 1.5)))
    manager.build()


def rays(n):
    rng = np.random.default_rng(2)
    origins = np.column_stack([rng.uniform(-35, 35, n), rng.uniform(-35, 35, n), np.full(n, 12.0)])
    directions = rng.normal(size=(n, 3))
    directions[:, 2] = -np.abs(directions[:, 2]) - 0.3
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    return origins.astype(np.float32), directions.astype(np.float32)


def best_rate(trace, origins, directions, repeat):
    best = float("inf")
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = trace(origins, directions)
        best = min(best, time.perf_counter() - start)
    return len(origins) / best, result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rays", type=int, default=1_000_000)
    parser.add_argument("--instances", type=int, default=4000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--shaders", default=None, help="SPIR-V directory (default: beside the module)")
    args = parser.parse_args()
    shaders = pathlib.Path(args.shaders) if args.shaders else pathlib.Path(vorn_gpu.__file__).parent / "vorn_gpu_shaders"

    context = vorn_gpu.VulkanContext(0)
    vulkan = vorn_gpu.VulkanSceneManager(context, str(shaders / "trace_closest.spv"))
    cpu = vorn_gpu.EmbreeSceneManager()
    describe(vulkan, args.instances)
    describe(cpu, args.instances)
    origins, directions = rays(args.rays)
    vulkan.trace_closest(origins[:1024], directions[:1024])  # first query allocates its buffers

    v_rate, v = best_rate(vulkan.trace_closest, origins, directions, args.repeat)
    c_rate, c = best_rate(cpu.trace_closest, origins, directions, args.repeat)
    same = (v["hit"] == c["hit"]) & (v["global_primitive_id"] == c["global_primitive_id"])
    print(f"scene: {vulkan.num_instances()} instances, {vulkan.n_primitives()} instanced triangles")
    print(f"device: {context.device_name()}")
    print(f"rays: {args.rays}, hit fraction {v['hit'].mean():.3f}, best of {args.repeat}")
    print(f"vulkan trace_closest: {v_rate / 1e6:8.3f} Mrays/s")
    print(f"embree trace_closest: {c_rate / 1e6:8.3f} Mrays/s")
    print(f"same hit and primitive: {same.mean() * 100:.3f} % of rays")


if __name__ == "__main__":
    main()
