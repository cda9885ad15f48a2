"""A small look-up table for inversion: fAPAR and the principal-plane reflectance factor of the row crop of
row_crop_fpar_brf.py over a range of leaf area indices, each entry with its Monte Carlo standard error,
computed in parallel worker processes (CPU backend). Writes lookup_table.png: reflectance factor against
view zenith with error bars, one curve per LAI and band.

The standard errors come from independent batches that the runs already contain: a photon's (or a pixel
sample's) path depends on its own index only, so the run with j N photons repeats the run with (j - 1) N and
adds N new ones, and j T(j N) - (j - 1) T((j - 1) N) is the estimate of an independent batch of N photons
(T a normalised tally). See docs/many-runs.md.

`table_entry` takes plain numbers and returns a dict of numpy arrays, so the same function runs unchanged
as a task of a cluster engine (a Dask or Ray worker) instead of the process pool used here.
"""
import argparse
import concurrent.futures
import multiprocessing
import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import vorn_gpu  # noqa: E402
from row_crop import ROW_SPACING, TILE_Y, progress_bar  # noqa: E402
from row_crop_fpar_brf import BANDS, MAX_DEPTH, SKY_RADIANCE, SUN_IRRADIANCE, build_scene, principal_plane  # noqa: E402

SIZES = {"small": dict(lais=(1.0, 3.0), photons=10_000, spp=16, views=3, batches=3),
         "full": dict(lais=(0.5, 1.0, 2.0, 3.0, 4.0, 5.0), photons=200_000, spp=64, views=9, batches=5)}


def batch_values(run, count, batches):
    """Independent batch estimates of every normalised tally of `run(n)` (a dict of arrays, each proportional
    to the mean over n photons or samples): `batches` runs of count, 2 count, ... photons, whose differences
    j T(j count) - (j - 1) T((j - 1) count) are batches of `count` new photons each. Returns
    {key: (batches, ...) array}; their mean is the run with batches x count photons."""
    previous, values = None, []
    for j in range(1, batches + 1):
        total = {key: np.asarray(value, np.float64) for key, value in run(j * count).items()}
        values.append(total if previous is None else
                      {key: j * total[key] - (j - 1) * previous[key] for key in total})
        previous = total
    return {key: np.stack([value[key] for value in values]) for key in values[0]}


def mean_and_error(samples):
    """Mean of the batches and its standard error."""
    return samples.mean(axis=0), samples.std(axis=0, ddof=1) / np.sqrt(len(samples))


def table_entry(lai, photons, spp, zeniths, batches):
    """fAPAR, soil absorption, albedo and the backward reflectance factor of one canopy, each with its
    standard error. Builds its own scene: scenes cannot be sent between processes."""
    scene, soil, _, sun = build_scene(lai)
    e_sun = SUN_IRRADIANCE * sun[2]
    e_down = e_sun + np.pi * SKY_RADIANCE
    incident = e_down * ROW_SPACING * TILE_Y
    up = np.array([0.0, 0.0, 1.0], np.float32)  # one upward view: the run then reports the albedo

    def forward(n):
        result = vorn_gpu.simulate_forward_cpu(scene, layer_heights=[0.0, scene.max_height()], num_photons=n,
                                               num_bands=2, brf_directions=up, num_brf_dirs=1,
                                               prob_sun=float(e_sun[0] / e_down[0]), max_depth=MAX_DEPTH,
                                               terrain_instance_id=soil)
        return {"fapar": result["grid"].sum(axis=(0, 1, 2)) / incident, "soil": result["terrain"] / incident,
                "albedo": result["albedo"] / incident}

    views = principal_plane(zeniths)
    cos_view = np.cos(np.radians(zeniths))[:, None]

    def backward(n):
        # num_photons / (1024 x views) samples per pixel; the pixel streams nest like the photons
        brf = vorn_gpu.simulate_brf_cpu(scene, views, num_photons=n * 1024 * len(zeniths), max_depth=MAX_DEPTH)
        return {"rf": np.pi * brf["brf"] / (e_down * ROW_SPACING * TILE_Y * cos_view)}

    entry = {}
    for name, samples in {**batch_values(forward, photons, batches), **batch_values(backward, spp, batches)}.items():
        entry[name], entry[name + "_error"] = mean_and_error(samples)
    return entry


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", default="output", help="directory for the PNG")
    parser.add_argument("--size", choices=sorted(SIZES), default="full", help="table size and photon counts")
    parser.add_argument("--workers", type=int, default=2, help="worker processes")
    args = parser.parse_args()
    size = SIZES[args.size]
    os.makedirs(args.out, exist_ok=True)
    zeniths = np.linspace(-60.0, 60.0, size["views"])

    # spawn: every worker starts a fresh interpreter, which every backend's context works in; each worker's
    # CPU runs use all processors the process may run on, so the workers share them
    context = multiprocessing.get_context("spawn")
    entries = {}
    with concurrent.futures.ProcessPoolExecutor(args.workers, mp_context=context) as pool, \
            progress_bar("table entries", unit="canopies") as bar:
        bar.total = len(size["lais"])
        tasks = {pool.submit(table_entry, lai, size["photons"], size["spp"], zeniths, size["batches"]): lai
                 for lai in size["lais"]}
        for task in concurrent.futures.as_completed(tasks):
            entries[tasks[task]] = task.result()
            bar.update(1)

    for lai in size["lais"]:
        e = entries[lai]
        print(f"LAI {lai}: " + ", ".join(f"{band} fAPAR {e['fapar'][b]:.3f} +- {e['fapar_error'][b]:.3f}, "
                                         f"budget {e['fapar'][b] + e['soil'][b] + e['albedo'][b]:.3f}"
                                         for b, band in enumerate(BANDS)))

    fig, axes = plt.subplots(1, 2, figsize=(11, 4.5))
    for b, (band, ax) in enumerate(zip(BANDS, axes)):
        for lai in size["lais"]:
            e = entries[lai]
            ax.errorbar(zeniths, e["rf"][:, b], yerr=2 * e["rf_error"][:, b], capsize=3, marker="o", ms=3,
                        label=f"LAI {lai}")
        ax.set_xlabel("view zenith in the principal plane (degrees, + towards the sun)")
        ax.set_ylabel(f"{band} reflectance factor (error bars: 2 standard errors)")
        ax.legend(fontsize=8)
    fig.tight_layout()
    path = os.path.join(args.out, "lookup_table.png")
    fig.savefig(path, dpi=110)
    print(f"wrote {path}")


if __name__ == "__main__":
    main()
