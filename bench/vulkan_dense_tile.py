"""Vulkan on the CPU device (lavapipe) against the CPU backend on a dense tile, and how much the order in which a
mesh lists its triangles matters to each, in one run:

    PYTHONPATH=build/<name> python bench/vulkan_dense_tile.py [--photons 20000] [--rays 200000] [--repeat 3]

The scene: a 1 x 1 m periodic tile of soil under a canopy of leaf area index 2 (29,092 equilateral leaf
triangles 12.6 mm a side, turned at random, 0.2 to 0.8 m high), one mesh, two-sided leaves, sun at 30 degrees
and a sky. The leaves are listed as drawn (scattered) or along a Morton curve of their centres (sorted); a
device that builds its acceleration structure over the triangles in the order given traces the scattered
mesh far slower. Timed per backend and order: a forward radiation run of --photons photons, a 64 x 64 image
of 16 samples per pixel, and trace_closest of --rays random rays from 1 m down; medians of --repeat rounds
with the runs interleaved. Printed: each time, Vulkan over the CPU per order, and scattered over sorted per
backend.
"""
import argparse
import pathlib

import numpy as np

import vorn_gpu
from vulkan_forward_throughput import interleaved_medians

F32 = np.float32
SUN = np.array([np.sin(np.radians(30.0)), 0.0, np.cos(np.radians(30.0))], F32)


def leaves(lai=2.0, seed=3, size=0.0126):
    rng = np.random.default_rng(seed)
    n = int(lai / (size * size * np.sqrt(3) / 4))
    turns = np.linalg.qr(rng.normal(size=(n, 3, 3)))[0]
    triangle = np.array([[0, 0.577, 0], [-0.5, -0.289, 0], [0.5, -0.289, 0]]) * size
    centres = np.column_stack([rng.uniform(0.05, 0.95, n), rng.uniform(0.05, 0.95, n), rng.uniform(0.2, 0.8, n)])
    return (np.einsum("nij,kj->nki", turns, triangle) + centres[:, None, :]).astype(F32)


def morton_sorted(corners):
    cells = (np.clip(corners.mean(axis=1), 0, 1) * 1023).astype(np.int64)

    def spread(x):
        x = (x | (x << 16)) & 0x030000FF
        x = (x | (x << 8)) & 0x0300F00F
        x = (x | (x << 4)) & 0x030C30C3
        return (x | (x << 2)) & 0x09249249
    return corners[np.argsort(spread(cells[:, 0]) | (spread(cells[:, 1]) << 1) | (spread(cells[:, 2]) << 2))]


def vertex_normals(vertices, triangles):
    n = np.zeros_like(vertices)
    face = np.cross(vertices[triangles[:, 1]] - vertices[triangles[:, 0]], vertices[triangles[:, 2]] - vertices[triangles[:, 0]])
    for k in range(3):
        np.add.at(n, triangles[:, k], face)
    return (n / np.linalg.norm(n, axis=1, keepdims=True)).astype(F32)


def scene(manager, corners, bands=1, pixels=64):
    """Soil | leaf front, back, transmittance | sun | sky, `bands` values each: band 0 at 0.1, 0.1, 0.1, 0.05,
    1, 0.05, the leaves brighter band by band up to the last. A `pixels` x `pixels` camera over the tile."""
    rising = np.linspace(0.0, 1.0, bands) if bands > 1 else np.zeros(1)
    manager.set_num_bands(bands)
    manager.upload_spectral_params(F32(np.concatenate([0.1 + 0.2 * rising, 0.1 + 0.35 * rising, 0.1 + 0.35 * rising,
                                                       0.05 + 0.4 * rising, np.ones(bands), np.full(bands, 0.05)])))
    soil = manager.add_material(0, 0)
    leaf = manager.add_material(13, bands, [0.5, 0.5])
    ground = F32([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]])
    manager.add_instance(manager.add_mesh(ground, np.tile(F32([0, 0, 1]), (4, 1)), np.int32([[0, 1, 2], [0, 2, 3]]),
                                          soil), 0.0, 0.0, 0.0)
    vertices = corners.reshape(-1, 3)
    triangles = np.arange(len(vertices), dtype=np.int32).reshape(-1, 3)
    manager.add_instance(manager.add_mesh(vertices, vertex_normals(vertices, triangles), triangles, leaf), 0.0, 0.0, 0.0)
    manager.set_emitter(0, SUN, 4 * bands)
    manager.set_sky(5 * bands)
    camera = np.eye(4, dtype=F32)
    camera[:3, 3] = (0.5, 0.5, 2.0)
    manager.set_sensor(0, pixels, pixels, 1.0, 1.0, camera.reshape(16))
    manager.set_repetitive(30, 1.0, 1.0)
    manager.build()
    manager.set_measurement_plane(manager.max_height())
    return manager


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--photons", type=int, default=20_000)
    parser.add_argument("--rays", type=int, default=200_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--device", type=int, default=0)
    args = parser.parse_args()
    drawn = leaves()
    orders = {"scattered": drawn, "sorted": morton_sorted(drawn)}
    shader = pathlib.Path(vorn_gpu.__file__).resolve().parent / "vorn_gpu_shaders" / "trace_closest.spv"
    context = vorn_gpu.VulkanContext(args.device)
    rng = np.random.default_rng(2)
    origins = np.column_stack([rng.uniform(0, 1, args.rays), rng.uniform(0, 1, args.rays),
                               np.ones(args.rays)]).astype(F32)
    directions = rng.normal(size=(args.rays, 3))
    directions[:, 2] = -np.abs(directions[:, 2])
    directions = (directions / np.linalg.norm(directions, axis=1, keepdims=True)).astype(F32)
    layers = F32([0.0, 1.0])
    runs = {}
    for order, corners in orders.items():
        cpu = scene(vorn_gpu.EmbreeSceneManager(), corners)
        vulkan = scene(vorn_gpu.VulkanSceneManager(context, str(shader)), corners)
        vulkan.simulate_forward_radiation(1, 1, layers, 100, 1, prob_sun=1.0)  # its programs are made on first use
        vulkan.simulate_backward(spp=1, max_depth=2)
        runs[("cpu", order, "forward")] = lambda s=cpu: vorn_gpu.simulate_forward_cpu(
            s, 1, 1, layers, num_photons=args.photons, num_bands=1, prob_sun=1.0, max_depth=30)
        runs[("vulkan", order, "forward")] = lambda s=vulkan: s.simulate_forward_radiation(
            1, 1, layers, args.photons, 1, prob_sun=1.0, max_depth=30)
        runs[("cpu", order, "image")] = lambda s=cpu: vorn_gpu.simulate_cpu(s, spp=16, max_depth=16)
        runs[("vulkan", order, "image")] = lambda s=vulkan: s.simulate_backward(spp=16, max_depth=16)
        runs[("cpu", order, "rays")] = lambda s=cpu: s.trace_closest(origins, directions)
        runs[("vulkan", order, "rays")] = lambda s=vulkan: s.trace_closest(origins, directions)
    median = interleaved_medians(runs, args.repeat)
    print(f"{len(drawn)} leaf triangles, device {context.device_name()}, medians of {args.repeat} interleaved rounds")
    work = {"forward": f"{args.photons} forward photons", "image": "64 x 64 image, 16 spp", "rays": f"{args.rays} rays"}
    for what, label in work.items():
        for order in orders:
            c, v = median[("cpu", order, what)], median[("vulkan", order, what)]
            print(f"{label:24s} {order:9s}: cpu {c:8.3f} s, vulkan {v:8.3f} s, vulkan / cpu {v / c:7.1f}")
        for backend in ("cpu", "vulkan"):
            ratio = median[(backend, "scattered", what)] / median[(backend, "sorted", what)]
            print(f"{label:24s} {backend:6s}: scattered / sorted {ratio:5.2f}")


if __name__ == "__main__":
    main()
