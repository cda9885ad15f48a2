"""Vulkan on the CPU device (lavapipe) against the CPU backend by band count, on the dense tile of
bench/vulkan_dense_tile.py (29,092 leaf triangles in Morton order):

    PYTHONPATH=build/<name> python bench/vulkan_bands.py [--bands 1 2 8 32 64] [--photons 20000] [--repeat 3]

Per band count B, a forward radiation run of --photons photons (max_depth 30) and a 32 x 32 image of 16 samples
per pixel, each band with its own leaf and soil optics. The forward program follows one band per path (its
dispatch runs a path per photon and band), so its time grows with B, while the CPU's photon carries every band
at once; the image program carries up to 128 bands per path on both. Medians of --repeat rounds with the runs
interleaved; printed: each time and Vulkan over the CPU per band count.
"""
import argparse
import pathlib
import time

import numpy as np

import vorn_gpu
from vulkan_dense_tile import SUN, leaves, morton_sorted, vertex_normals

F32 = np.float32


def scene(manager, corners, bands):
    """Soil | leaf front, back, transmittance | sun | sky, `bands` values each, the optics varying by band."""
    rising = np.linspace(0.0, 1.0, bands)
    table = np.concatenate([0.1 + 0.2 * rising, 0.05 + 0.4 * rising, 0.05 + 0.4 * rising, 0.02 + 0.4 * rising,
                            np.ones(bands), np.full(bands, 0.05)])
    manager.set_num_bands(bands)
    manager.upload_spectral_params(F32(table))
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
    manager.set_sensor(0, 32, 32, 1.0, 1.0, camera.reshape(16))
    manager.set_repetitive(30, 1.0, 1.0)
    manager.build()
    manager.set_measurement_plane(manager.max_height())
    return manager


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bands", type=int, nargs="+", default=[1, 2, 8, 32, 64])
    parser.add_argument("--photons", type=int, default=20_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--device", type=int, default=0)
    args = parser.parse_args()
    corners = morton_sorted(leaves())
    shader = pathlib.Path(vorn_gpu.__file__).resolve().parent / "vorn_gpu_shaders" / "trace_closest.spv"
    context = vorn_gpu.VulkanContext(args.device)
    layers = F32([0.0, 1.0])
    runs = {}
    for bands in args.bands:
        cpu = scene(vorn_gpu.EmbreeSceneManager(), corners, bands)
        vulkan = scene(vorn_gpu.VulkanSceneManager(context, str(shader)), corners, bands)
        # the programs of a band count are made on first use
        vulkan.simulate_forward_radiation(layer_heights=layers, num_photons=100, num_bands=bands, prob_sun=0.8)
        vulkan.simulate_backward(spp=1, max_depth=2)
        runs[("cpu", bands, "forward")] = lambda s=cpu, b=bands: vorn_gpu.simulate_forward_cpu(
            s, layer_heights=layers, num_photons=args.photons, num_bands=b, prob_sun=0.8, max_depth=30)
        runs[("vulkan", bands, "forward")] = lambda s=vulkan, b=bands: s.simulate_forward_radiation(
            layer_heights=layers, num_photons=args.photons, num_bands=b, prob_sun=0.8, max_depth=30)
        runs[("cpu", bands, "image")] = lambda s=cpu: vorn_gpu.simulate_cpu(s, spp=16, max_depth=16)
        runs[("vulkan", bands, "image")] = lambda s=vulkan: s.simulate_backward(spp=16, max_depth=16)
    seconds = {key: [] for key in runs}
    for _ in range(args.repeat):
        for key, run in runs.items():
            start = time.perf_counter()
            run()
            seconds[key].append(time.perf_counter() - start)
    median = {key: float(np.median(times)) for key, times in seconds.items()}
    print(f"{len(corners)} leaf triangles, device {context.device_name()}, medians of {args.repeat} interleaved rounds")
    for what, label in (("forward", f"{args.photons} forward photons"), ("image", "32 x 32 image, 16 spp")):
        for bands in args.bands:
            c, v = median[("cpu", bands, what)], median[("vulkan", bands, what)]
            print(f"{label:24s} {bands:3d} bands: cpu {c:8.3f} s, vulkan {v:8.3f} s, vulkan / cpu {v / c:7.1f}")


if __name__ == "__main__":
    main()
