"""From the radiation each leaf absorbs to its photosynthesis, stomatal conductance and temperature (CPU).

The periodic row crop of row_crop.py under a midday sun. Two broadband bands, PAR (400-700 nm) and NIR
(700-2500 nm), with the spectral table in W m-2 per band (not per nm), so that every absorbed value below is
a power per band. Steps:

1. A forward run with per_leaf=True: the power each leaf triangle absorbs (W), divided by its area (m2),
   is its absorbed radiation per m2 of leaf (both faces together), W m-2 per band.
2. A second forward run with the sun alone and max_depth=1 tallies only the direct beam at its first hit:
   divided by what a fully sunlit triangle would absorb, it gives each triangle's sunlit fraction.
3. Static photosynthesis (execute_photosynthesis_process_static_cpu) takes those W m-2 per band with the band
   centres in nm and converts the PAR band to APAR in umol m-2 s-1 itself (4.6 umol per J at 550 nm); it
   solves the sunlit and shaded part of every leaf at given leaf temperatures (here the air temperature).
4. Dynamic photosynthesis (execute_photosynthesis_process_dynamic_cpu) takes APAR already in umol m-2 s-1
   and the absorbed shortwave in W m-2, and solves photosynthesis and the leaf energy balance together,
   tracing the longwave the leaves, soil and sky exchange, to a fixed point of the leaf temperatures: once
   with the sunlit and shaded part of every leaf solved apart (`conditional`), once with each leaf at its mean
   light, whose canopy assimilation is higher (the mean-light bias of docs/leaf-model.md).

Writes leaf_energy_balance.png: net assimilation and stomatal conductance against APAR, static and
coupled, and the leaf temperature above the air against height.
"""
import argparse
import os
import warnings

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import vorn_gpu  # noqa: E402
from row_crop import ROW_SPACING, TILE_Y, add_row_crop  # noqa: E402

BANDS = ("PAR", "NIR")
BAND_CENTRES = np.array([550.0, 1200.0], np.float32)  # nm; only 400-700 nm counts as PAR
SUN_ZENITH = 30.0  # degrees
SUN = np.array([450.0, 480.0])  # W m-2 per band on a plane normal to the sun
SKY = np.array([80.0, 40.0]) / np.pi  # W m-2 sr-1 per band: an isotropic sky of 80 and 40 W m-2
LEAF = dict(reflectance=np.array([0.08, 0.45]), transmittance=np.array([0.05, 0.45]))
SOIL_REFLECTANCE = np.array([0.10, 0.25])
AIR_TEMPERATURE = 300.0  # K
VAPOR_PRESSURE = 1800.0  # Pa (relative humidity 0.5 at 300 K)
SKY_LONGWAVE = 380.0  # W m-2 from a clear sky
SIZES = {"small": dict(photons=100_000, lai=1.5, n_samples=16, tolerance=1.5),
         "full": dict(photons=2_000_000, lai=3.0, n_samples=64, tolerance=0.5)}


def build_scene(lai):
    scene = vorn_gpu.EmbreeSceneManager()
    scene.set_num_bands(2)
    # spectral table, two values (PAR, NIR) per block:
    #   0 soil | 2 leaf front reflectance | 4 leaf back reflectance | 6 transmittance | 8 sun | 10 sky
    table = np.concatenate([SOIL_REFLECTANCE, LEAF["reflectance"], LEAF["reflectance"], LEAF["transmittance"],
                            SUN, SKY])
    scene.upload_spectral_params(table.astype(np.float32))
    soil = scene.add_material(0, 0)
    leaf = scene.add_material(13, 2, [0.5, 0.5])
    soil_instance, _ = add_row_crop(scene, soil, leaf, lai)
    sun = np.array([np.sin(np.radians(SUN_ZENITH)), 0.0, np.cos(np.radians(SUN_ZENITH))], np.float32)
    scene.set_emitter(0, sun, 8)
    scene.set_sky(10)
    scene.set_repetitive(30, ROW_SPACING, TILE_Y)
    scene.build()
    scene.set_measurement_plane(scene.max_height())
    return scene, soil_instance, sun


def absorbed_per_leaf_area(scene, photons, prob_sun, max_depth=40):
    """W m-2 per band absorbed by each triangle, per m2 of its (one-sided) area, both faces together."""
    result = vorn_gpu.simulate_forward_cpu(scene, layer_heights=[0.0, 2.0], num_photons=photons, num_bands=2,
                                           per_leaf=True, prob_sun=prob_sun, max_depth=max_depth)
    return result["leaf"] / scene.get_primitive_areas()[:, None]


def sun_prob(sun):
    """The share of the photons the sun sends: its PAR irradiance on the horizontal over the sun's and sky's."""
    e_sun, e_sky = SUN * sun[2], np.pi * SKY  # W m-2 per band on the horizontal
    return float(e_sun[0] / (e_sun[0] + e_sky[0]))


def light_per_leaf(scene, photons, sun):
    """1. the absorbed radiation per leaf, all light (W m-2 per band); 2. the direct beam alone, first hits only."""
    absorbed = absorbed_per_leaf_area(scene, photons, sun_prob(sun))
    with warnings.catch_warnings():
        # ending every path at its first hit is the point here: the power it ends is meant to go untallied
        warnings.filterwarnings("ignore", message=".*ended paths that still carried", category=UserWarning)
        direct = absorbed_per_leaf_area(scene, photons, 1.0, max_depth=1)
    return absorbed, direct


def sunlit_parts(scene, direct, sun):
    """(sunlit fraction, direct beam absorbed on the sunlit part, W m-2 per band) of every triangle: a fully
    sunlit triangle absorbs (1 - rho - tau) E |n . s| of the direct beam."""
    leaf = scene.get_primitive_mat_ids() == 1
    cosine = np.abs(scene.get_primitive_normals() @ sun)
    absorptance = 1.0 - LEAF["reflectance"] - LEAF["transmittance"]
    sunlit_direct = absorptance[None, :] * SUN[None, :] * cosine[:, None]  # W m-2 per band on its sunlit part
    with np.errstate(divide="ignore", invalid="ignore"):
        sunlit_fraction = np.clip(np.where(cosine > 0.02, direct[:, 0] / sunlit_direct[:, 0], 0.0), 0.0, 1.0)
    sunlit_fraction[~leaf] = 0.0
    return sunlit_fraction, sunlit_direct


def static_photosynthesis(scene, absorbed, sunlit_fraction, sunlit_direct):
    """3. static photosynthesis at the air temperature: spectra in W m-2 per band, converted to APAR inside."""
    n = scene.n_primitives()
    leaf = scene.get_primitive_mat_ids() == 1
    return vorn_gpu.execute_photosynthesis_process_static_cpu(scene, {
        "absorbed_top": absorbed.astype(np.float32),  # both faces in one: the bottom face gets zeros
        "absorbed_bottom": np.zeros((n, 2), np.float32),
        "absorbed_direct": sunlit_direct.astype(np.float32),
        "wavelengths": BAND_CENTRES,
        "sunlit_fraction": sunlit_fraction.astype(np.float32),
        "material_ids": np.where(leaf, 0, -1).astype(np.int32),  # the soil triangles have no leaf material
        "material_active": np.array([1], np.uint8), "material_fluorescent": np.array([1], np.uint8),
        "temperature_sunlit": np.full(n, AIR_TEMPERATURE, np.float32),
        "temperature_shaded": np.full(n, AIR_TEMPERATURE, np.float32),
        "vcmax25": np.array([60.0], np.float32), "jmax25": np.array([120.0], np.float32),
        "rd25": np.array([1.2], np.float32), "ball_berry_slope": np.array([9.0], np.float32),
        "ball_berry_intercept": np.array([0.01], np.float32), "quantum_yield": np.array([0.02], np.float32),
        "co2": 400.0, "relative_humidity": 0.5, "max_iterations": 200, "tolerance": 1e-4,
    })["payload"]


def coupled_photosynthesis(scene, absorbed, sunlit_fraction, sunlit_direct, static, size, conditional=True):
    """4. coupled: APAR in umol m-2 s-1 and shortwave in W m-2, the longwave traced between the leaves; with
    `conditional` the sunlit and shaded part of every leaf solved apart, else each leaf at its mean light."""
    n = scene.n_primitives()
    leaf = scene.get_primitive_mat_ids() == 1
    shortwave = absorbed.sum(axis=1)  # PAR + NIR, W m-2
    full = lambda value: np.full(n, value, np.float32)  # noqa: E731
    request = {
        "active": leaf.astype(np.uint8), "fluorescent": leaf.astype(np.uint8),
        "apar": static["apar"].astype(np.float32), "absorbed_shortwave": shortwave.astype(np.float32),
        "initial_temperature": full(AIR_TEMPERATURE), "emissivity": np.where(leaf, 0.97, 0.95).astype(np.float32),
        "sidedness": np.where(leaf, 2.0, 1.0).astype(np.float32), "leaf_width": full(0.04),
        "stomata_sides": full(2.0),
        "vcmax25": full(60.0), "jmax25": full(120.0), "rd25": full(1.2), "ball_berry_slope": full(9.0),
        "ball_berry_intercept": full(0.01), "quantum_yield": full(0.02),
        "co2": 400.0, "relative_humidity": 0.5, "air_temperature": AIR_TEMPERATURE,
        "vapor_pressure": VAPOR_PRESSURE, "pressure": 101.325, "wind": 1.0,
        "sky_lw_radiance": SKY_LONGWAVE / np.pi,
        # the longwave each leaf absorbs is a Monte Carlo estimate of n_samples rays, the same rays in every
        # transport: the loop converges where that estimate balances, and the temperatures carry its noise
        "n_samples": size["n_samples"], "max_iterations": 40, "convergence_tolerance": size["tolerance"],
        "damping": 0.5, "physiology_max_iterations": 200, "physiology_tolerance": 1e-4,
    }
    if conditional:
        direct = sunlit_direct.sum(axis=1)
        request.update({
            "conditional": True, "sunlit_fraction": sunlit_fraction.astype(np.float32),
            "apar_sunlit": static["apar_sunlit"], "apar_shaded": static["apar_shaded"],
            "shortwave_sunlit": (shortwave + (1 - sunlit_fraction) * direct).astype(np.float32),
            "shortwave_shaded": np.maximum(shortwave - sunlit_fraction * direct, 0.0).astype(np.float32),
        })
    return vorn_gpu.execute_photosynthesis_process_dynamic_cpu(scene, request)["payload"]


def canopy_total(scene, values):
    """The leaves' total of a per-m2-of-leaf result (umol s-1, W)."""
    leaf = scene.get_primitive_mat_ids() == 1
    return float(values[leaf] @ scene.get_primitive_areas()[leaf])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", default="output", help="directory for the PNG")
    parser.add_argument("--size", choices=sorted(SIZES), default="full", help="photons, canopy and transport")
    args = parser.parse_args()
    size = SIZES[args.size]
    os.makedirs(args.out, exist_ok=True)

    scene, soil_instance, sun = build_scene(size["lai"])
    leaf = scene.get_primitive_mat_ids() == 1
    absorbed, direct = light_per_leaf(scene, size["photons"], sun)
    sunlit_fraction, sunlit_direct = sunlit_parts(scene, direct, sun)
    static = static_photosynthesis(scene, absorbed, sunlit_fraction, sunlit_direct)
    apar = static["apar"]  # umol m-2 s-1 of leaf area, from the PAR band
    print(f"{np.count_nonzero(leaf)} leaf triangles: APAR {apar[leaf].mean():.0f} umol m-2 s-1 on average "
          f"({static['apar_sunlit'][leaf].mean():.0f} on their sunlit parts), sunlit fraction "
          f"{sunlit_fraction[leaf].mean():.2f}; static net assimilation {static['an'][leaf].mean():.1f} umol m-2 s-1")

    coupled = coupled_photosynthesis(scene, absorbed, sunlit_fraction, sunlit_direct, static, size)
    residual = coupled["net_radiation"] - coupled["sensible_heat"] - coupled["latent_heat"]
    print(f"coupled: converged {coupled['converged']} after {coupled['iterations']} iterations, final change "
          f"{coupled['final_max_temperature_change']:.2f} K; "
          f"{coupled['element_converged'][leaf].mean():.0%} of the leaves converged; largest energy residual "
          f"{np.abs(residual[leaf]).max():.1f} W m-2")
    warm = coupled["temperature"][leaf] - AIR_TEMPERATURE
    print(f"leaf temperature {warm.mean():+.1f} K against the air on average ({warm.min():+.1f} to {warm.max():+.1f}); "
          f"net assimilation {coupled['an'][leaf].mean():.1f} umol m-2 s-1, stomatal conductance "
          f"{coupled['gs'][leaf].mean():.3f} mol m-2 s-1")
    # every leaf at its mean light: the mean-light bias of the canopy (docs/leaf-model.md)
    mean_light = coupled_photosynthesis(scene, absorbed, sunlit_fraction, sunlit_direct, static, size, False)
    bias = canopy_total(scene, mean_light["an"]) / canopy_total(scene, coupled["an"]) - 1.0
    print(f"canopy: each leaf solved at its mean light assimilates {bias:+.1%}; the leaves' latent heat is "
          f"{canopy_total(scene, coupled['latent_heat']) / canopy_total(scene, coupled['net_radiation']):.2f} "
          "times their net radiation")

    heights = scene.primitive_geometry()["vertices"][:, :, 2].mean(axis=1)
    fig, (ax_an, ax_gs, ax_t) = plt.subplots(1, 3, figsize=(15, 4.5))
    for values, label, colour in ((static, "static, at the air temperature", "tab:blue"),
                                  (coupled, "coupled with the leaf energy balance", "tab:red")):
        ax_an.scatter(apar[leaf], values["an"][leaf], s=3, color=colour, label=label)
        ax_gs.scatter(apar[leaf], values["gs"][leaf], s=3, color=colour, label=label)
    ax_an.set_xlabel("APAR (µmol m$^{-2}$ s$^{-1}$ of leaf)")
    ax_an.set_ylabel("net assimilation (µmol m$^{-2}$ s$^{-1}$)")
    ax_an.legend(fontsize=8, markerscale=3)
    ax_gs.set_xlabel("APAR (µmol m$^{-2}$ s$^{-1}$ of leaf)")
    ax_gs.set_ylabel("stomatal conductance (mol m$^{-2}$ s$^{-1}$)")
    shown = ax_t.scatter(warm, heights[leaf], c=sunlit_fraction[leaf], cmap="viridis", s=3, vmin=0, vmax=1)
    fig.colorbar(shown, ax=ax_t, label="sunlit fraction")
    ax_t.axvline(0.0, color="0.6", linewidth=0.8)
    ax_t.set_xlabel("leaf temperature - air temperature (K)")
    ax_t.set_ylabel("height (m)")
    ax_t.set_title(f"converged: {coupled['converged']}, last change {coupled['final_max_temperature_change']:.2f} K")
    fig.tight_layout()
    path = os.path.join(args.out, "leaf_energy_balance.png")
    fig.savefig(path, dpi=110)
    print(f"wrote {path}")


if __name__ == "__main__":
    main()
