"""Vulkan on the CPU device (lavapipe) against the CPU backend by band count, on the dense tile of
bench/vulkan_dense_tile.py (29,092 leaf triangles in Morton order):

    PYTHONPATH=build/<name> python bench/vulkan_bands.py [--bands 1 2 8 32 64] [--photons 20000] [--repeat 3]

Per band count B, a forward radiation run of --photons photons (max_depth 30) and a 32 x 32 image of 16 samples
per pixel, each band with its own leaf and soil optics (vulkan_dense_tile.scene). The forward program follows one band per path (its
dispatch runs a path per photon and band), so its time grows with B, while the CPU's photon carries every band
at once; the image program carries up to 128 bands per path on both. Medians of --repeat rounds with the runs
interleaved; printed: each time and Vulkan over the CPU per band count.
"""
import argparse
import pathlib

import numpy as np

import vorn_gpu
from vulkan_dense_tile import leaves, morton_sorted, scene
from vulkan_forward_throughput import interleaved_medians

F32 = np.float32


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
        cpu = scene(vorn_gpu.EmbreeSceneManager(), corners, bands, pixels=32)
        vulkan = scene(vorn_gpu.VulkanSceneManager(context, str(shader)), corners, bands, pixels=32)
        # the programs of a band count are made on first use
        vulkan.simulate_forward_radiation(layer_heights=layers, num_photons=100, num_bands=bands, prob_sun=0.8)
        vulkan.simulate_backward(spp=1, max_depth=2)
        runs[("cpu", bands, "forward")] = lambda s=cpu, b=bands: vorn_gpu.simulate_forward_cpu(
            s, layer_heights=layers, num_photons=args.photons, num_bands=b, prob_sun=0.8, max_depth=30)
        runs[("vulkan", bands, "forward")] = lambda s=vulkan, b=bands: s.simulate_forward_radiation(
            layer_heights=layers, num_photons=args.photons, num_bands=b, prob_sun=0.8, max_depth=30)
        runs[("cpu", bands, "image")] = lambda s=cpu: vorn_gpu.simulate_cpu(s, spp=16, max_depth=16)
        runs[("vulkan", bands, "image")] = lambda s=vulkan: s.simulate_backward(spp=16, max_depth=16)
    median = interleaved_medians(runs, args.repeat)
    print(f"{len(corners)} leaf triangles, device {context.device_name()}, medians of {args.repeat} interleaved rounds")
    for what, label in (("forward", f"{args.photons} forward photons"), ("image", "32 x 32 image, 16 spp")):
        for bands in args.bands:
            c, v = median[("cpu", bands, what)], median[("vulkan", bands, what)]
            print(f"{label:24s} {bands:3d} bands: cpu {c:8.3f} s, vulkan {v:8.3f} s, vulkan / cpu {v / c:7.1f}")


if __name__ == "__main__":
    main()
