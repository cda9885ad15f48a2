"""Example job: render a small canopy on the CPU and print its bidirectional reflectance.

The scene is a ground plane, a few hundred two-sided leaves around two trunks and a turbid crown (a
sphere bounding an optical turbid medium of leaves), lit by the sun and an isotropic sky in three bands
(red, green, blue). The camera image goes to canopy.npy (float32 radiance, height x width x band) and
canopy.png (tone-mapped RGB) in the output directory; the BRF is printed for a few view directions.
"""
import argparse
import os
import struct
import time
import zlib

import numpy as np

import vorn_gpu
from row_crop import random_rotations, vertex_normals

BANDS = ("red", "green", "blue")
SUN = np.array([0.35, -0.25, 0.9])  # towards the sun
HALF = 5.0  # the scene covers [0, 2 HALF] in x and y, the footprint of the BRF views
# samples per pixel of the camera image, and of each BRF view (x 1024 photons)
SIZES = {"small": dict(spp=4, brf_spp=4), "full": dict(spp=64, brf_spp=64)}


def build_canopy():
    scene = vorn_gpu.EmbreeSceneManager()
    scene.set_num_bands(3)
    # spectral table, three values per block: soil | leaf front, back, transmittance | bark | sun | sky
    table = [0.25, 0.18, 0.12,
             0.08, 0.12, 0.04, 0.10, 0.14, 0.06, 0.10, 0.12, 0.03,
             0.20, 0.14, 0.09,
             1.60, 1.85, 1.75,
             0.10, 0.14, 0.22]
    scene.upload_spectral_params(np.array(table, np.float32))
    soil = scene.add_material(0, 0)
    leaf = scene.add_material(13, 3, [0.55, 0.45])
    bark = scene.add_material(0, 12)
    crown_leaves = scene.add_material(13, 3)

    ground = vorn_gpu.make_ground_plane(half_w=HALF, half_h=HALF, max_tri_edge=2.5)
    scene.add_instance(scene.add_mesh(ground["vertices"], ground["normals"], ground["indices"], soil), HALF, HALF, 0.0)

    leaf_vertices = np.array([[-0.12, -0.06, 0], [0.12, -0.06, 0], [0.12, 0.06, 0], [-0.12, 0.06, 0]], np.float32)
    leaf_indices = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
    leaf_mesh = scene.add_mesh(leaf_vertices, vertex_normals(leaf_vertices, leaf_indices), leaf_indices, leaf)
    trunk = vorn_gpu.make_cylinder(0.12, 2.2, segments=12)
    trunk_mesh = scene.add_mesh(trunk["vertices"], trunk["normals"], trunk["indices"], bark)
    rng = np.random.default_rng(7)
    for x, y in [(HALF - 2.5, HALF - 1.5), (HALF + 2.2, HALF + 2.0)]:
        scene.add_instance(trunk_mesh, x, y, 0.0)
        # a loose cluster of leaves around the top of each trunk
        count = 250
        centres = np.column_stack([x + rng.normal(0, 0.7, count), y + rng.normal(0, 0.7, count),
                                   2.2 + rng.normal(0, 0.45, count)])
        transforms = np.concatenate([random_rotations(rng, count), centres[:, :, None]], axis=2)
        scene.add_instances_xform(leaf_mesh, transforms.reshape(count, 12).astype(np.float32))

    crown = vorn_gpu.make_sphere(1.6, np.array([HALF + 0.5, HALF - 0.5, 3.2], np.float32), subdivisions=2)
    scene.add_instance(scene.add_mesh(crown["vertices"], crown["normals"], crown["indices"], crown_leaves))
    # one spherical-leaf medium behind the crown's outward faces; only the crown material maps to it
    scene.set_optical_turbid_media(np.array([1.2], np.float32), np.array([0], np.int32), np.array([1], np.int32),
                                   np.array([0.05], np.float32), np.array([-1, -1, -1, 0], np.int32))

    scene.set_emitter(0, (SUN / np.linalg.norm(SUN)).astype(np.float32), 15)
    scene.set_sky(18)
    camera = np.eye(4, dtype=np.float32)
    camera[:3, 3] = (HALF, HALF, 20.0)
    scene.set_sensor(0, 256, 256, 2 * HALF, 2 * HALF, camera.reshape(16))
    scene.build()
    return scene


def write_png(path, rgb):
    """8-bit RGB PNG from an (height, width, 3) uint8 array."""
    height, width, _ = rgb.shape
    raw = b"".join(b"\x00" + rgb[row].tobytes() for row in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


def tone_map(image):
    scale = np.percentile(image, 99.5) or 1.0
    mapped = np.clip(image / scale, 0.0, 1.0) ** (1 / 2.2)
    # image row 0 lies at -y: flip so that +y points up in the picture
    return (mapped[::-1] * 255 + 0.5).astype(np.uint8)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--out", default="output", help="directory for the outputs")
    parser.add_argument("--size", choices=sorted(SIZES), default="full", help="samples of the image and the BRF")
    parser.add_argument("--spp", type=int, default=None,
                        help="samples per pixel of the camera image (overrides --size)")
    args = parser.parse_args()
    size = SIZES[args.size]
    spp = args.spp if args.spp is not None else size["spp"]
    os.makedirs(args.out, exist_ok=True)

    print(f"vorn_gpu {vorn_gpu.__version__}")
    scene = build_canopy()
    print(f"canopy: {scene.n_primitives()} triangles in {scene.num_instances()} instances, "
          f"{scene.num_optical_turbid_media()} turbid crown")

    start = time.perf_counter()
    result = vorn_gpu.simulate_cpu(scene, spp=spp, max_depth=8, outputs=("radiance", "standard_error"))
    image = result["payload"]
    seconds = time.perf_counter() - start
    print(f"rendered {image.shape[1]}x{image.shape[0]} pixels, {spp} samples each, in {seconds:.2f} s "
          f"(mean standard error {result['standard_error'].mean():.2e})")
    npy_path = os.path.join(args.out, "canopy.npy")
    png_path = os.path.join(args.out, "canopy.png")
    np.save(npy_path, image)
    write_png(png_path, tone_map(image))
    print(f"wrote {npy_path} and {png_path}")

    zeniths = (0.0, 20.0, 40.0, 60.0)
    directions = np.concatenate([[np.sin(np.radians(z)), 0.0, np.cos(np.radians(z))] for z in zeniths])
    brf = vorn_gpu.simulate_brf_cpu(scene, directions.astype(np.float32),
                                    num_photons=len(zeniths) * 1024 * size["brf_spp"], max_depth=8)["brf"]
    # simulate_brf_cpu gives radiance times the footprint's area projected on the view; divided by the
    # downwelling irradiance on the plane (direct sun plus pi x the isotropic sky radiance) it becomes a
    # reflectance factor
    downwelling = np.array([1.60, 1.85, 1.75]) * SUN[2] / np.linalg.norm(SUN) + np.pi * np.array([0.10, 0.14, 0.22])
    footprint = (2 * HALF) ** 2
    print("reflectance factor by view zenith, looking from +x, from simulate_brf_cpu")
    print("  zenith  " + "  ".join(f"{b:>7}" for b in BANDS))
    for zenith, row in zip(zeniths, brf):
        factor = np.pi * row / (downwelling * footprint * np.cos(np.radians(zenith)))
        print(f"  {zenith:5.0f}   " + "  ".join(f"{v:7.4f}" for v in factor))


if __name__ == "__main__":
    main()
