"""Path vertices per second of the Vulkan backward images next to the CPU backend's and to raw ray-query rays.

    PYTHONPATH=build/<name> python bench/vulkan_backward.py [--size N] [--spp N] [--depth D] [--bands B]
                                                            [--rays N] [--repeat R] [--crown]

One scene for all three: a closed white box (reflectance 1) holding a few hundred two-sided leaves whose
reflectance plus transmittance is 1 (and, with --crown, a turbid crown of such leaves), lit by an oblique
sun that the box hides, seen by a perspective camera inside the box. Every ray hits something and every
scattering keeps the path weight at 1, so Russian roulette (from depth 3, survival 0.95) alone ends paths
before the depth limit: a camera sample makes exactly sum_k 0.95^max(0, k - 3), k < depth, path vertices
on average on any backend, whatever the geometry. Each vertex costs a closest-hit ray and a shadow ray.

Reports, best of R runs: path vertices per second of `VulkanSceneManager.simulate_backward` and of
`simulate_cpu` (every hardware thread), and rays per second of `VulkanSceneManager.trace_closest` on
random rays inside the box (the raw ray-query rate of the device), with their ratios.

With --count-dir, a build configured with -DVORN_COUNT_RAY_QUERIES=ON (its backward programs return each
sample's ray queries in place of its radiance; the paths and their random numbers are the timed build's)
renders the same image in a child process first, and the Vulkan rate is also given in ray queries per
second (closest hits, shadow rays, media probes and the walks to the sun alike) over trace_closest's rays
per second: a crown vertex asks for more queries than a plain one, which the vertex ratio leaves out.

    cmake -S . -B build/count -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_COUNT_RAY_QUERIES=ON \
          -DPython_EXECUTABLE=$PWD/.venv/bin/python -Dpybind11_DIR=$(.venv/bin/python -m pybind11 --cmakedir) \
          && ninja -C build/count
"""
import argparse
import os
import pathlib
import subprocess
import sys
import time

import numpy as np

import vorn_gpu

HALF = 4.0  # the box is [-HALF, HALF]^2 x [0, 2 HALF]


def box_mesh():
    corners = np.array([[x, y, z] for z in (0, 2 * HALF) for y in (-HALF, HALF) for x in (-HALF, HALF)], np.float32)
    faces = np.array([[0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
                      [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5]], np.int32)
    # split the shared corners so that every face has its own inward normal
    vertices, normals, indices = [], [], []
    for a, b, c in faces:
        p = corners[[a, b, c]]
        n = np.cross(p[1] - p[0], p[2] - p[0])
        n = -n / np.linalg.norm(n) if np.dot(n, p.mean(axis=0) - [0, 0, HALF]) > 0 else n / np.linalg.norm(n)
        indices.append([len(vertices), len(vertices) + 1, len(vertices) + 2])
        vertices.extend(p)
        normals.extend([n, n, n])
    return np.array(vertices, np.float32), np.array(normals, np.float32), np.array(indices, np.int32)


def leaf_transforms(rng, count):
    transforms = np.empty((count, 12), np.float32)
    for i in range(count):
        q = rng.normal(size=4)
        w, x, y, z = q / np.linalg.norm(q)
        rotation = np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                             [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                             [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])
        centre = [rng.uniform(-0.8 * HALF, 0.8 * HALF), rng.uniform(-0.8 * HALF, 0.8 * HALF), rng.uniform(0.5, 3.0)]
        transforms[i] = np.hstack([rotation, np.array(centre)[:, None]]).ravel()
    return transforms


def describe(scene, size, bands, crown, leaves=400):
    """The same scene on either backend."""
    scene.set_num_bands(bands)
    ones = np.ones(bands, np.float32)
    # table: walls | leaf front, back, transmittance | sun
    scene.upload_spectral_params(np.concatenate([ones, 0.6 * ones, 0.6 * ones, 0.4 * ones, ones]))
    scene.add_material(0, 0)
    scene.add_material(13, bands, [0.6, 0.4])
    scene.add_instance(scene.add_mesh(*box_mesh(), 0), 0.0, 0.0, 0.0)
    leaf = np.array([[-0.15, -0.08, 0], [0.15, -0.08, 0], [0.15, 0.08, 0], [-0.15, 0.08, 0]], np.float32)
    up = np.tile(np.float32([[0, 0, 1]]), (4, 1))
    scene.add_instances_xform(scene.add_mesh(leaf, up, np.array([[0, 1, 2], [0, 2, 3]], np.int32), 1),
                              leaf_transforms(np.random.default_rng(1), leaves))
    if crown:
        sphere = vorn_gpu.make_sphere(1.5, np.array([0.0, 0.0, 4.5], np.float32), subdivisions=2)
        scene.add_material(13, bands)
        scene.add_instance(scene.add_mesh(sphere["vertices"], sphere["normals"], sphere["indices"], 2), 0.0, 0.0, 0.0)
        scene.set_optical_turbid_media(np.array([1.5], np.float32), np.array([0], np.int32), np.array([1], np.int32),
                                       np.array([0.05], np.float32), np.array([-1, -1, 0], np.int32))
    scene.set_emitter(0, (np.array([0.4, 0.2, 0.89]) / np.linalg.norm([0.4, 0.2, 0.89])).astype(np.float32), 4 * bands)
    camera = np.array([[1, 0, 0, 0], [0, 0, -1, -0.9 * HALF], [0, 1, 0, 3.0], [0, 0, 0, 1]], np.float32)
    scene.set_sensor(1, size, size, 0.0, 0.0, camera.reshape(16), 70.0)
    scene.build()
    return scene


def vertices_per_sample(depth, roulette_depth=3, survival=0.95):
    return sum(survival ** max(0, k - roulette_depth) for k in range(depth))


def best_seconds(run, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def count_queries(args):
    """The ray queries of one Vulkan image, from a build whose programs count them in band 0."""
    shader = str(pathlib.Path(vorn_gpu.__file__).resolve().parent / "vorn_gpu_shaders" / "trace_closest.spv")
    scene = describe(vorn_gpu.VulkanSceneManager(vorn_gpu.VulkanContext(0), shader), args.size, args.bands,
                     args.crown)
    image = np.asarray(scene.simulate_backward(spp=args.spp, max_depth=args.depth)["payload"], np.float64)
    return image[..., 0].sum() * args.spp


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=256, help="image width and height")
    parser.add_argument("--spp", type=int, default=16)
    parser.add_argument("--depth", type=int, default=8, help="maximum path depth")
    parser.add_argument("--bands", type=int, default=1)
    parser.add_argument("--rays", type=int, default=2_000_000, help="trace_closest rays")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--crown", action="store_true", help="add a turbid crown (the Turbid program)")
    parser.add_argument("--count-dir", default=None, help="a -DVORN_COUNT_RAY_QUERIES=ON build (see above)")
    parser.add_argument("--print-queries", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.print_queries:  # the child of --count-dir, run by that build
        print(count_queries(args))
        return
    queries = None
    if args.count_dir:
        child = [sys.executable, __file__, "--print-queries", "--size", str(args.size), "--spp", str(args.spp),
                 "--depth", str(args.depth), "--bands", str(args.bands)] + (["--crown"] if args.crown else [])
        env = dict(os.environ, PYTHONPATH=str(pathlib.Path(args.count_dir).resolve()))
        queries = float(subprocess.run(child, env=env, check=True, capture_output=True, text=True).stdout)

    shader = str(pathlib.Path(vorn_gpu.__file__).resolve().parent / "vorn_gpu_shaders" / "trace_closest.spv")
    context = vorn_gpu.VulkanContext(0)
    vulkan = describe(vorn_gpu.VulkanSceneManager(context, shader), args.size, args.bands, args.crown)
    cpu = describe(vorn_gpu.EmbreeSceneManager(), args.size, args.bands, args.crown)
    vertices = args.size * args.size * args.spp * vertices_per_sample(args.depth)

    vulkan.simulate_backward(spp=1, max_depth=args.depth)  # the device compiles its program once
    gpu_seconds = best_seconds(lambda: vulkan.simulate_backward(spp=args.spp, max_depth=args.depth), args.repeat)
    cpu_seconds = best_seconds(lambda: vorn_gpu.simulate_cpu(cpu, spp=args.spp, max_depth=args.depth), args.repeat)

    rng = np.random.default_rng(2)
    origins = np.column_stack([rng.uniform(-0.9 * HALF, 0.9 * HALF, args.rays),
                               rng.uniform(-0.9 * HALF, 0.9 * HALF, args.rays),
                               rng.uniform(0.2, 1.9 * HALF, args.rays)]).astype(np.float32)
    directions = rng.normal(size=(args.rays, 3))
    directions = (directions / np.linalg.norm(directions, axis=1)[:, None]).astype(np.float32)
    ray_seconds = best_seconds(lambda: vulkan.trace_closest(origins, directions), args.repeat)

    gpu_rate = vertices / gpu_seconds
    cpu_rate = vertices / cpu_seconds
    ray_rate = args.rays / ray_seconds
    print(f"scene: {vulkan.n_primitives()} triangles, {vulkan.num_optical_turbid_media()} turbid media, "
          f"{args.size}x{args.size} pixels, {args.spp} spp, depth {args.depth}, {args.bands} bands, "
          f"{vertices_per_sample(args.depth):.3f} path vertices per sample")
    print(f"Vulkan simulate_backward {gpu_rate:14.0f} path vertices/s  ({gpu_seconds:.3f} s)")
    print(f"CPU simulate_cpu         {cpu_rate:14.0f} path vertices/s  ({cpu_seconds:.3f} s, "
          f"{os.cpu_count()} hardware threads)")
    print(f"Vulkan trace_closest     {ray_rate:14.0f} rays/s           ({args.rays} rays in {ray_seconds:.3f} s)")
    print(f"ratios: Vulkan / CPU {gpu_rate / cpu_rate:.3f}, Vulkan vertices / raw rays {gpu_rate / ray_rate:.3f} "
          f"(target at least 0.8)")
    if queries is not None:
        query_rate = queries / gpu_seconds
        print(f"Vulkan ray queries       {query_rate:14.0f} queries/s        ({queries / vertices:.3f} per path vertex)")
        print(f"ratio: Vulkan ray queries / raw rays {query_rate / ray_rate:.3f}")


if __name__ == "__main__":
    main()
