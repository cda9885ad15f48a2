"""A thermal image of the periodic row crop with sunlit and shaded leaf temperatures (CPU backend).

One band at 10.5 µm. In thermal mode each material's spectral value is its emissivity, a surface emits
emissivity x Planck(T) and reflects (1 - emissivity) of what reaches it, the sky adds its longwave radiance
and the sun is not traced; the sun direction still decides which surfaces are sunlit. Leaves are Lambertian
(type 0) here: a two-sided leaf (type 13) would read its emissivity as its reflectance too. Leaves seen by
the sun are at 303 K and shaded ones at 297 K, sunlit soil at 318 K and shaded soil at 300 K. The image is
converted to brightness temperature and written as thermal_image.png with its colour bar.
"""
import argparse
import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import vorn_gpu  # noqa: E402
from row_crop import CANOPY_TOP, ROW_SPACING, TILE_Y, add_row_crop, progress_bar, tqdm_progress  # noqa: E402

WAVELENGTH = 10500.0  # nm
LEAF_EMISSIVITY, SOIL_EMISSIVITY = 0.98, 0.95
LEAF_SUNLIT, LEAF_SHADED, SOIL_SUNLIT, SOIL_SHADED = 303.0, 297.0, 318.0, 300.0  # K
SKY_BRIGHTNESS_TEMPERATURE = 250.0  # K, clear sky at 10.5 µm
SUN_ZENITH = 35.0
SIZES = {"small": dict(width=96, height=64, spp=8), "full": dict(width=480, height=320, spp=64)}

H, C, K = 6.62607015e-34, 2.99792458e8, 1.380649e-23


def planck(wavelength_nm, temperature):
    """Black-body spectral radiance, W m-2 sr-1 nm-1."""
    lam = wavelength_nm * 1e-9
    return 2 * H * C ** 2 / lam ** 5 / np.expm1(H * C / (lam * K * temperature)) * 1e-9


def brightness_temperature(radiance, wavelength_nm):
    """Temperature of the black body with this spectral radiance (W m-2 sr-1 nm-1), K."""
    lam = wavelength_nm * 1e-9
    return H * C / (lam * K) / np.log1p(2 * H * C ** 2 / (lam ** 5 * radiance * 1e9))


def build_scene(size):
    scene = vorn_gpu.EmbreeSceneManager()
    scene.set_num_bands(1)
    # spectral table: 0 soil emissivity | 1 leaf emissivity | 2 sky longwave radiance | 3 sun (unused here)
    table = [SOIL_EMISSIVITY, LEAF_EMISSIVITY, planck(WAVELENGTH, SKY_BRIGHTNESS_TEMPERATURE), 0.0]
    scene.upload_spectral_params(np.array(table, np.float32))
    # scalar parameters [2, 3, 4]: temperature, sunlit temperature, shaded temperature (K); with [3] and [4]
    # both positive a surface that sees the sun emits at [3], else at [4]
    soil = scene.add_material(0, 0, [0.0, 0.0, SOIL_SHADED, SOIL_SUNLIT, SOIL_SHADED])
    leaf = scene.add_material(0, 1, [0.0, 0.0, LEAF_SHADED, LEAF_SUNLIT, LEAF_SHADED])
    # an opaque (type 0) surface seen on its front counts as the outside of a solid, sunlit only where that
    # face is: with the leaves' fronts up, the face seen from above is the one the sun reaches (but for steep
    # leaves turned from it), and a leaf seen from below is seen on its back, thin, sunlit when its top is
    add_row_crop(scene, soil, leaf, lai=3.0, fronts_up=True)
    sun = np.array([np.sin(np.radians(SUN_ZENITH)), 0.0, np.cos(np.radians(SUN_ZENITH))], np.float32)
    scene.set_emitter(0, sun, 3)
    scene.set_sky(2)
    scene.set_thermal_mode(True, [WAVELENGTH])
    scene.set_repetitive(40, ROW_SPACING, TILE_Y)
    # Perspective camera 2.5 m above the soil, looking along the rows (+y) and 35 degrees down from the
    # horizon; the periodic tiling makes the field endless. The camera looks along its own -z axis.
    tilt = np.radians(35.0)
    forward = np.array([0.0, np.cos(tilt), -np.sin(tilt)])
    right = np.array([1.0, 0.0, 0.0])
    up = np.cross(right, forward)
    camera = np.eye(4)
    camera[:3, 0], camera[:3, 1], camera[:3, 2] = right, up, -forward
    camera[:3, 3] = (ROW_SPACING * 0.3, TILE_Y / 2, CANOPY_TOP + 1.6)
    scene.set_sensor(1, size["width"], size["height"], 0.0, 0.0, camera.astype(np.float32).ravel(), fov=50.0)
    scene.build()
    return scene


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", default="output", help="directory for the PNG")
    parser.add_argument("--size", choices=sorted(SIZES), default="full", help="image size and samples per pixel")
    args = parser.parse_args()
    size = SIZES[args.size]
    os.makedirs(args.out, exist_ok=True)

    scene = build_scene(size)
    with progress_bar("thermal image", unit="passes") as bar:
        result = vorn_gpu.simulate_cpu(scene, spp=size["spp"], max_depth=8, progress=tqdm_progress(bar))
    radiance = result["payload"][:, :, 0]  # W m-2 sr-1 nm-1; row 0 is the camera's -y (bottom) side
    temperature = brightness_temperature(radiance.astype(np.float64), WAVELENGTH)
    print(f"brightness temperature {temperature.min():.1f} to {temperature.max():.1f} K, "
          f"median {np.median(temperature):.1f} K (leaves {LEAF_SHADED:.0f}-{LEAF_SUNLIT:.0f} K, "
          f"soil {SOIL_SHADED:.0f}-{SOIL_SUNLIT:.0f} K, sky {SKY_BRIGHTNESS_TEMPERATURE:.0f} K)")

    fig, ax = plt.subplots(figsize=(8, 5.6))
    shown = ax.imshow(temperature, origin="lower", cmap="inferno", interpolation="nearest")
    fig.colorbar(shown, ax=ax, label="brightness temperature at 10.5 µm (K)")
    ax.set_title("row crop, looking along the rows; sunlit leaves 303 K, shaded 297 K")
    ax.set_axis_off()
    fig.tight_layout()
    path = os.path.join(args.out, "thermal_image.png")
    fig.savefig(path, dpi=110)
    print(f"wrote {path}")


if __name__ == "__main__":
    main()
