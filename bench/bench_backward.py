"""Camera-path throughput of the CPU backward tracer next to raw closest-hit throughput on the same scene.

    PYTHONPATH=build/<name> python bench/bench_backward.py [--size N] [--spp N] [--rays N] [--repeat R]
                                                          [--threads T] [--no-crown]

The scene is a small canopy: a ground plane, a few hundred two-sided leaves around trunks and a turbid
crown (a sphere bounding an optical turbid medium), under an oblique sun and an isotropic sky, seen by
a nadir orthographic camera. Reports, best of R runs: `simulate_cpu` paths (pixel samples) per second
on all hardware threads, and `trace_closest` rays per second with the same number of threads, each
tracing its own batch (the query releases the interpreter lock). A path costs several rays: one per
event, a shadow or optical-depth ray per scattering event, and probes at medium boundaries.
"""
import argparse
import os
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import vorn_gpu

NO_NORMALS = np.zeros((0, 3), np.float32)
EXTENT = 5.0


def leaf_transforms(rng, count):
    transforms = np.empty((count, 12), np.float32)
    for i in range(count):
        q = rng.normal(size=4)
        w, x, y, z = q / np.linalg.norm(q)
        rotation = np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                             [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                             [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])
        centre = [rng.uniform(-EXTENT, EXTENT), rng.uniform(-EXTENT, EXTENT), rng.uniform(0.5, 2.5)]
        transforms[i] = np.hstack([rotation, np.array(centre)[:, None]]).ravel()
    return transforms


def build_scene(size, crown=True, leaves=400):
    scene = vorn_gpu.EmbreeSceneManager()
    # table: ground rho | leaf front, back, transmittance | trunk rho | sun | sky
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([0.15, 0.1, 0.12, 0.05, 0.2, 1.0, 0.05], np.float32))
    scene.add_material(0, 0)                # ground
    scene.add_material(13, 1, [0.22, 0.05])  # leaves, also the crown's leaf optics
    scene.add_material(0, 4)                # trunks
    ground = vorn_gpu.make_ground_plane(half_w=EXTENT * 2, half_h=EXTENT * 2, max_tri_edge=5.0)
    leaf = np.array([[-0.1, -0.05, 0], [0.1, -0.05, 0], [0.1, 0.05, 0], [-0.1, 0.05, 0]], np.float32)
    quad = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
    trunk = vorn_gpu.make_cylinder(0.15, 3.0, segments=12)
    scene.add_instance(scene.add_mesh(ground["vertices"], NO_NORMALS, ground["indices"], 0))
    scene.add_instances_xform(scene.add_mesh(leaf, NO_NORMALS, quad, 1),
                              leaf_transforms(np.random.default_rng(1), leaves))
    trunk_mesh = scene.add_mesh(trunk["vertices"], trunk["normals"], trunk["indices"], 2)
    for x, y in [(-2.5, -2.0), (2.0, 2.5)]:
        scene.add_instance(trunk_mesh, x, y, 0.0)
    if crown:
        sphere = vorn_gpu.make_sphere(1.8, np.array([0.0, 0.0, 4.0], np.float32), subdivisions=2)
        scene.add_material(13, 1)  # crown boundary, mapped to the medium
        scene.add_instance(scene.add_mesh(sphere["vertices"], sphere["normals"], sphere["indices"], 3))
        scene.set_optical_turbid_media(np.array([1.5], np.float32), np.array([0], np.int32), np.array([1], np.int32),
                                       np.array([0.05], np.float32), np.array([-1, -1, -1, 0], np.int32))
    scene.set_emitter(0, (np.array([0.4, 0.2, 0.89]) / np.linalg.norm([0.4, 0.2, 0.89])).astype(np.float32), 5)
    scene.set_sky(6)
    camera = np.eye(4, dtype=np.float32)
    camera[2, 3] = 20.0
    scene.set_sensor(0, size, size, 2 * EXTENT, 2 * EXTENT, camera.reshape(16))
    scene.build()
    return scene


def best_seconds(run, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", type=int, default=128, help="image width and height")
    parser.add_argument("--spp", type=int, default=16)
    parser.add_argument("--rays", type=int, default=400_000, help="trace_closest rays per thread")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", type=int, default=os.cpu_count() or 1,
                        help="trace_closest threads (simulate_cpu always uses every hardware thread)")
    parser.add_argument("--no-crown", action="store_true", help="leave out the turbid crown")
    args = parser.parse_args()

    scene = build_scene(args.size, crown=not args.no_crown)
    paths = args.size * args.size * args.spp
    render = best_seconds(lambda: vorn_gpu.simulate_cpu(scene, spp=args.spp, max_depth=16), args.repeat)

    rng = np.random.default_rng(2)
    batches = []
    for _ in range(args.threads):
        origins = np.column_stack([rng.uniform(-EXTENT, EXTENT, args.rays), rng.uniform(-EXTENT, EXTENT, args.rays),
                                   np.full(args.rays, 20.0)]).astype(np.float32)
        directions = rng.normal(size=(args.rays, 3))
        directions[:, 2] = -np.abs(directions[:, 2]) - 1.0
        directions /= np.linalg.norm(directions, axis=1)[:, None]
        batches.append((origins, directions.astype(np.float32)))
    with ThreadPoolExecutor(args.threads) as pool:
        def trace_all():
            list(pool.map(lambda batch: scene.trace_closest(*batch), batches))
        rays = best_seconds(trace_all, args.repeat)

    print(f"scene: {scene.n_primitives()} triangles, {scene.num_optical_turbid_media()} turbid media, "
          f"{args.size}x{args.size} pixels, {args.spp} spp")
    print(f"simulate_cpu   {paths / render:12.0f} paths/s   ({paths} paths in {render:.3f} s, "
          f"{os.cpu_count()} hardware threads)")
    print(f"trace_closest  {args.threads * args.rays / rays:12.0f} rays/s    ({args.threads} threads x {args.rays} rays "
          f"in {rays:.3f} s)")


if __name__ == "__main__":
    main()
