"""Full-waveform LiDAR over a small forest plot: waveforms and the point cloud (CPU backend).

The plot is 20 x 20 m of ground with six trees: a trunk (an open cylinder of bark) and a crown that is an
optical turbid medium (a sphere bounding leaves at a leaf area density of 0.5 m2 m-3). An airborne scanner
flies along y at 60 m above the ground and sweeps across x; the pulses go to simulate_lidar_cpu in ten batches.
Each pulse is a beam of rays; the energy that surfaces and crown leaves send back is binned by range,
convolved with the pulse shape, and the peaks become the points: x, y, z, intensity, return number,
number of returns, range, pulse index. Writes lidar_waveform.png to the output directory.
"""
import argparse
import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.colors  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from tqdm import tqdm  # noqa: E402

import vorn_gpu  # noqa: E402

PLOT = 20.0  # m
ALTITUDE = 60.0  # m above the ground
RANGE_RESOLUTION = 0.15  # m
MIN_RANGE, MAX_RANGE = 40.0, 65.0  # m
# (x, y, crown centre height, crown radius, trunk height) in m
TREES = [(4.0, 5.0, 9.0, 2.5, 7.0), (12.0, 4.0, 11.0, 3.0, 8.5), (16.5, 11.0, 8.0, 2.2, 6.0),
         (7.0, 13.0, 12.0, 3.2, 9.0), (13.0, 16.5, 7.0, 2.0, 5.5), (3.0, 17.0, 10.0, 2.4, 8.0)]
SIZES = {"small": dict(spacing=2.0, beam=4), "full": dict(spacing=0.4, beam=8)}


def build_forest():
    scene = vorn_gpu.EmbreeSceneManager()
    scene.set_num_bands(1)
    # spectral table at the laser wavelength (1064 nm): 0 ground | 1 bark | 2 leaf front, 3 back, 4 transmittance
    scene.upload_spectral_params(np.array([0.30, 0.35, 0.45, 0.45, 0.45], np.float32))
    ground_material = scene.add_material(0, 0)
    bark = scene.add_material(0, 1)
    crown_leaves = scene.add_material(13, 2, [0.5, 0.5])

    ground = vorn_gpu.make_ground_plane(half_w=PLOT / 2, half_h=PLOT / 2, max_tri_edge=5.0)
    scene.add_instance(scene.add_mesh(ground["vertices"], ground["normals"], ground["indices"], ground_material),
                       PLOT / 2, PLOT / 2, 0.0)
    for x, y, crown_z, radius, trunk_height in TREES:
        trunk = vorn_gpu.make_cylinder(0.15, trunk_height, segments=12)
        scene.add_instance(scene.add_mesh(trunk["vertices"], trunk["normals"], trunk["indices"], bark), x, y, 0.0)
        crown = vorn_gpu.make_sphere(radius, [x, y, crown_z], subdivisions=2)
        scene.add_instance(scene.add_mesh(crown["vertices"], crown["normals"], crown["indices"], crown_leaves))
    # One medium of spherically oriented leaves; its leaves scatter with the crown material's optics. The
    # crown spheres face outwards, so the medium lies behind their faces (orientation 1).
    scene.set_optical_turbid_media(leaf_area_density=[0.5], leaf_angle_types=[0], orientations=[1],
                                   leaf_characteristic_lengths=[0.05], material_medium_ids=[-1, -1, 0])
    scene.set_emitter(0, np.array([0.0, 0.0, 1.0], np.float32), 0)
    scene.build()
    return scene


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", default="output", help="directory for the PNG")
    parser.add_argument("--size", choices=sorted(SIZES), default="full", help="pulse spacing and beam sampling")
    args = parser.parse_args()
    size = SIZES[args.size]
    os.makedirs(args.out, exist_ok=True)

    scene = build_forest()
    ground_x = np.arange(size["spacing"] / 2, PLOT, size["spacing"])
    line_y = np.arange(size["spacing"] / 2, PLOT, size["spacing"])
    # the scanner at (PLOT / 2, y, ALTITUDE) sweeps across x: one pulse per ground point, pulse index
    # i * len(ground_x) + j for scan line i and ground point j
    gx, gy = np.meshgrid(ground_x, line_y)
    origins = np.column_stack([np.full(gx.size, PLOT / 2), gy.ravel(), np.full(gx.size, ALTITUDE)])
    directions = np.column_stack([gx.ravel() - PLOT / 2, np.zeros(gx.size), np.full(gx.size, -ALTITUDE)])
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    waveforms, points = [], []
    batches = np.array_split(np.arange(gx.size), 10)
    with tqdm(total=gx.size, desc="LiDAR pulses", unit="pulses") as bar:
        for batch in batches:
            result = vorn_gpu.simulate_lidar_cpu(
                scene, origins[batch].ravel().astype(np.float32), directions[batch].ravel().astype(np.float32),
                len(batch), beam_half_angle_rad=0.0005, beam_samples_per_dim=size["beam"],
                range_resolution=RANGE_RESOLUTION, min_range=MIN_RANGE, max_range=MAX_RANGE, pulse_fwhm_ns=4.0,
                peak_threshold=1e-9, max_returns_per_pulse=5)
            waveforms.append(result["waveform"][:, :, 0])
            cloud = result["points"]
            cloud[:, 7] += batch[0]  # pulse index within the call -> over the whole scan
            points.append(cloud)
            bar.update(len(batch))
    waveform = np.concatenate(waveforms)  # (pulses, bins)
    cloud = np.concatenate(points)
    x, y, z, intensity, number, returns = cloud[:, :6].T
    ranges = MIN_RANGE + (np.arange(waveform.shape[1]) + 0.5) * RANGE_RESOLUTION  # bin centres, m
    print(f"{len(waveform)} pulses, {len(cloud)} returns; returns per pulse: "
          + ", ".join(f"{k}: {np.count_nonzero((returns == k) & (number == 1))}" for k in range(1, 6)))
    last = number == returns
    print(f"last returns on the ground: {np.count_nonzero(last & (z < 0.3))} of {np.count_nonzero(last)}; "
          f"highest first return {z[number == 1].max():.2f} m (highest crown top "
          f"{max(t[2] + t[3] for t in TREES):.2f} m)")

    fig, (ax_wave, ax_side, ax_top) = plt.subplots(1, 3, figsize=(15, 5), gridspec_kw={"width_ratios": [1, 1.6, 1.2]})
    for tree_x, tree_y, *_ in TREES[:3]:
        line, column = int(np.argmin(np.abs(line_y - tree_y))), int(np.argmin(np.abs(ground_x - tree_x)))
        pulse = line * len(ground_x) + column
        heights = ALTITUDE + ranges * directions[pulse, 2]  # bin centres along the pulse, as heights
        ax_wave.plot(waveform[pulse] * 1e6, heights, label=f"pulse into the crown at ({tree_x:.0f}, {tree_y:.0f}) m")
    bare = int(np.argmin(np.abs(line_y - 9.0))) * len(ground_x) + len(ground_x) // 2
    ax_wave.plot(waveform[bare] * 1e6, ALTITUDE + ranges * directions[bare, 2], color="0.5",
                 label="pulse to bare ground at nadir")
    ax_wave.set_xlabel("received energy per 0.15 m bin (1e-6 pulse energy)")
    ax_wave.set_ylabel("height of the bin centre (m)")
    ax_wave.set_title("waveforms")
    ax_wave.legend(fontsize=7)
    band = np.abs(y - 5.0) < 2.0
    # return numbers are whole: one colour each, one tick each
    orders = np.arange(1, int(number.max()) + 1)
    norm = matplotlib.colors.BoundaryNorm(np.append(orders, orders[-1] + 1) - 0.5, len(orders))
    scatter = ax_side.scatter(x[band], z[band], c=number[band], cmap=plt.get_cmap("viridis", len(orders)),
                              norm=norm, s=4)
    fig.colorbar(scatter, ax=ax_side, label="return number", ticks=orders)
    ax_side.set_xlabel("x (m)")
    ax_side.set_ylabel("z (m)")
    ax_side.set_title("point cloud, 3 m < y < 7 m")
    # canopy height model: the highest return of each pulse on the (scan line, ground point) grid
    highest = np.zeros(gx.size)
    np.maximum.at(highest, cloud[:, 7].astype(int), z)
    shown = ax_top.imshow(highest.reshape(gx.shape), origin="lower", extent=(0, PLOT, 0, PLOT), cmap="YlGn")
    fig.colorbar(shown, ax=ax_top, label="height of the highest return (m)")
    ax_top.set_xlabel("x (m)")
    ax_top.set_ylabel("y (m)")
    ax_top.set_title("canopy height model")
    fig.tight_layout()
    path = os.path.join(args.out, "lidar_waveform.png")
    fig.savefig(path, dpi=110)
    print(f"wrote {path}")


if __name__ == "__main__":
    main()
