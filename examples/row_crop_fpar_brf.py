"""fAPAR by layer and the principal-plane BRF of a periodic row crop (CPU backend).

The field is one tile of row_crop.py repeated without end. Two bands: PAR (400-700 nm, band 0) and NIR
(band 1). The sun stands 35 degrees from the zenith across the rows (+x); an isotropic sky adds diffuse
light. The forward tracer gives the absorbed power per height layer and on the soil, the upward power
(albedo) and the BRF at 2-degree steps along the principal plane; the backward tracer (simulate_brf_cpu)
checks the BRF at a few views. Writes row_crop_fpar_brf.png to the output directory.
"""
import argparse
import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import vorn_gpu  # noqa: E402
from row_crop import CANOPY_TOP, ROW_SPACING, TILE_Y, add_row_crop, progress_bar, tqdm_progress  # noqa: E402

BANDS = ("PAR", "NIR")
SUN_ZENITH = 35.0  # degrees, sun towards +x
SUN_IRRADIANCE = np.array([1.6, 0.95])  # W m-2 nm-1 on a plane normal to the sun
SKY_RADIANCE = np.array([0.07, 0.02])  # W m-2 sr-1 nm-1, isotropic
SIZES = {"small": dict(photons=50_000, spp_photons=3 * 1024 * 16, views=7, backward_views=3),
         "full": dict(photons=1_000_000, spp_photons=7 * 1024 * 256, views=25, backward_views=7)}
# Every wall crossing of a path or of a BRF shadow ray counts against the repetitions, and a ray above the
# canopy keeps crossing walls until it has used them up: enough for the light to find its way through the
# rows (absorbed + upward power = incident within 0.3 % here), no more, since each one costs a ray query.
REPETITIONS = 30
MAX_DEPTH = 40  # NIR leaves scatter 90 %: paths need many events before they are absorbed or escape


def build_scene(lai):
    scene = vorn_gpu.EmbreeSceneManager()
    scene.set_num_bands(2)
    # spectral table, two values (PAR, NIR) per block:
    #   0 soil | 2 leaf front reflectance | 4 leaf back reflectance | 6 leaf transmittance | 8 sun | 10 sky
    table = np.concatenate([[0.10, 0.20], [0.08, 0.45], [0.10, 0.42], [0.05, 0.45], SUN_IRRADIANCE, SKY_RADIANCE])
    scene.upload_spectral_params(table.astype(np.float32))
    soil = scene.add_material(0, 0)
    leaf = scene.add_material(13, 2, [0.5, 0.5])  # two-sided leaf; sample reflection and transmission evenly
    soil_instance, count = add_row_crop(scene, soil, leaf, lai)
    sun = np.array([np.sin(np.radians(SUN_ZENITH)), 0.0, np.cos(np.radians(SUN_ZENITH))], np.float32)
    scene.set_emitter(0, sun, 8)
    scene.set_sky(10)
    scene.set_repetitive(REPETITIONS, ROW_SPACING, TILE_Y)
    scene.build()
    # forward photons start just above the measurement plane and the BRF is measured there: the canopy top
    scene.set_measurement_plane(scene.max_height())
    return scene, soil_instance, count, sun


def principal_plane(zeniths):
    """Flat (3 n,) view directions in the sun's azimuth plane; negative zeniths look from the -x side."""
    z = np.radians(zeniths)
    return np.column_stack([np.sin(z), np.zeros_like(z), np.cos(z)]).ravel().astype(np.float32)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", default="output", help="directory for the PNG")
    parser.add_argument("--size", choices=sorted(SIZES), default="full", help="photon counts and view counts")
    parser.add_argument("--lai", type=float, default=3.0, help="leaf area index of the row crop")
    args = parser.parse_args()
    size = SIZES[args.size]
    os.makedirs(args.out, exist_ok=True)

    scene, soil_instance, count, sun = build_scene(args.lai)
    print(f"row crop: {count} leaves in {scene.n_primitives() - 2} triangles cut at the tile walls, "
          f"tile {ROW_SPACING} x {TILE_Y} m, top {scene.max_height():.2f} m")

    # Downwelling irradiance on the horizontal plane: direct sun plus pi x isotropic sky radiance.
    e_sun = SUN_IRRADIANCE * sun[2]
    e_down = e_sun + np.pi * SKY_RADIANCE
    tile_area = ROW_SPACING * TILE_Y
    incident = e_down * tile_area  # power entering the tile, W nm-1
    # Sun and sky photons in proportion to their irradiance (one value for both bands: use the PAR share).
    prob_sun = float(e_sun[0] / e_down[0])

    layers = np.linspace(0.0, CANOPY_TOP, 10).astype(np.float32)
    zeniths = np.linspace(-60.0, 60.0, size["views"])
    with progress_bar("forward photons") as bar:
        fwd = vorn_gpu.simulate_forward_cpu(scene, nx=1, ny=1, layer_heights=layers, num_photons=size["photons"],
                                            num_bands=2, brf_directions=principal_plane(zeniths),
                                            num_brf_dirs=len(zeniths), prob_sun=prob_sun, max_depth=MAX_DEPTH,
                                            terrain_instance_id=soil_instance, progress=tqdm_progress(bar))
    fapar_layers = fwd["grid"][:, 0, 0, :] / incident  # (layers, bands)
    fapar = fapar_layers.sum(axis=0)
    soil_absorbed = fwd["terrain"] / incident
    albedo = fwd["albedo"] / incident
    cos_v = np.cos(np.radians(zeniths))[:, None]
    rf_forward = np.pi * fwd["brf"] / (e_down * tile_area * cos_v)

    back_zeniths = np.linspace(-60.0, 60.0, size["backward_views"])
    with progress_bar("backward BRF") as bar:
        back = vorn_gpu.simulate_brf_cpu(scene, principal_plane(back_zeniths), num_photons=size["spp_photons"],
                                         max_depth=MAX_DEPTH, progress=tqdm_progress(bar))
    rf_backward = np.pi * back["brf"] / (e_down * tile_area * np.cos(np.radians(back_zeniths))[:, None])

    for b, band in enumerate(BANDS):
        print(f"{band}: fAPAR {fapar[b]:.3f}, soil {soil_absorbed[b]:.3f}, albedo {albedo[b]:.3f}, "
              f"sum {fapar[b] + soil_absorbed[b] + albedo[b]:.3f} (1 = energy conserved)")
    print("reflectance factor at nadir, forward / backward:",
          ", ".join(f"{band} {np.interp(0, zeniths, rf_forward[:, b]):.3f} / "
                    f"{np.interp(0, back_zeniths, rf_backward[:, b]):.3f}" for b, band in enumerate(BANDS)))

    fig, (ax_profile, ax_brf) = plt.subplots(1, 2, figsize=(11, 4.5), gridspec_kw={"width_ratios": [1, 1.6]})
    mids = 0.5 * (layers[1:] + layers[:-1])
    ax_profile.barh(mids, fapar_layers[:, 0], height=np.diff(layers) * 0.9, color="tab:green")
    ax_profile.set_xlabel("fAPAR of the layer (PAR band)")
    ax_profile.set_ylabel("height (m)")
    ax_profile.set_title(f"fAPAR {fapar[0]:.2f}, soil {soil_absorbed[0]:.2f}, albedo {albedo[0]:.2f}")
    for b, (band, colour) in enumerate(zip(BANDS, ("tab:red", "tab:purple"))):
        ax_brf.plot(zeniths, rf_forward[:, b], color=colour, label=f"{band}, forward tracer")
        ax_brf.plot(back_zeniths, rf_backward[:, b], "o", color=colour, label=f"{band}, simulate_brf_cpu")
    ax_brf.axvline(SUN_ZENITH, color="0.6", linestyle="--", label="sun (hotspot)")
    ax_brf.set_xlabel("view zenith in the principal plane (degrees, + towards the sun)")
    ax_brf.set_ylabel("bidirectional reflectance factor")
    ax_brf.set_title("principal plane, sun zenith 35 degrees across the rows")
    ax_brf.legend(fontsize=8)
    fig.tight_layout()
    path = os.path.join(args.out, "row_crop_fpar_brf.png")
    fig.savefig(path, dpi=110)
    print(f"wrote {path}")


if __name__ == "__main__":
    main()
