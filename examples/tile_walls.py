"""Cutting your own canopy mesh at the walls of a periodic tile, and the energy check that shows why.

A periodic scene must end at the tile walls: a path is moved to the opposite wall only when it would hit
nothing at all, so a leaf that sticks out of the tile is hit from inside it, and what that part scatters
downwards, outside the tile where there is no soil, is lost. `wrap_into_tile` below is the recipe for any
triangle mesh in world coordinates (a digitised plant, a canopy generator's output): every triangle is cut
at the walls x = 0, X and y = 0, Y (and at the walls of the neighbouring tiles, for triangles larger than the
tile), and each piece is moved by whole tile sizes into [0, X] x [0, Y].

The example builds canopies of long strap leaves (maize-like, LAI 3) in a 0.75 m x 0.75 m tile, once with
the leaves that cross a wall copied whole to the opposite side (the shortcut) and once cut with
`wrap_into_tile`, for several leaf lengths, and checks the energy budget of the forward tracer per band:
absorbed by the leaves (fAPAR) + absorbed by the soil + reflected upwards (albedo) must make 1. The shortcut
loses power in proportion to the leaf length over the tile size, most in the NIR, where leaves scatter 90 %
of what they intercept, and its mesh is wider than the tile, so the run warns that the copies of the mesh in
neighbouring tiles overlap (printed below). Writes tile_walls.png to the output directory.
"""
import argparse
import os
import warnings

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import vorn_gpu  # noqa: E402
from row_crop import clip_polygon, vertex_normals  # noqa: E402

TILE = 0.75  # m, tile X and Y
CANOPY_TOP = 1.8  # m
LAI = 3.0
LEAF_WIDTH = 0.08  # m
BANDS = ("PAR", "NIR")
SUN_ZENITH = 30.0  # degrees
SIZES = {"small": dict(photons=60_000, lengths=(0.1, 0.5)),
         "full": dict(photons=1_000_000, lengths=(0.1, 0.2, 0.3, 0.5, 0.75))}


# ---- the recipe (clip_polygon, one Sutherland-Hodgman step, is in row_crop.py) -------------------------

def wrap_into_tile(vertices, triangles, tile_x, tile_y):
    """Cut every triangle of a mesh (vertices (n, 3) in world coordinates, triangles (m, 3)) at the tile walls
    and move each piece by whole tile sizes into the tile [0, tile_x] x [0, tile_y]. Returns the new vertices
    (3 k, 3) float32, triangles (k, 3) int32 and, per new triangle, the index of the triangle it came from
    (to add per-triangle results back up per original triangle). Total area is kept."""
    vertices = np.asarray(vertices, np.float64)
    pieces, origin = [], []
    for t, corners in enumerate(vertices[np.asarray(triangles)]):
        lo, hi = corners[:, :2].min(axis=0), corners[:, :2].max(axis=0)
        for i in range(int(np.floor(lo[0] / tile_x)), int(np.floor(hi[0] / tile_x)) + 1):
            for j in range(int(np.floor(lo[1] / tile_y)), int(np.floor(hi[1] / tile_y)) + 1):
                piece = corners
                for axis, low, size in ((0, i * tile_x, tile_x), (1, j * tile_y, tile_y)):
                    piece = clip_polygon(piece, axis, low, keep_below=False)
                    piece = clip_polygon(piece, axis, low + size, keep_below=True)
                if len(piece) < 3:
                    continue
                piece = piece - (i * tile_x, j * tile_y, 0.0)
                for k in range(1, len(piece) - 1):  # a convex polygon as a fan of triangles
                    pieces.append((piece[0], piece[k], piece[k + 1]))
                    origin.append(t)
    out = np.array(pieces, np.float32).reshape(-1, 3)
    return out, np.arange(len(out), dtype=np.int32).reshape(-1, 3), np.array(origin, np.int64)


# ---- the comparison ------------------------------------------------------------------------------------

def strap_leaves(length, seed=3):
    """Strap leaves of `length` x LEAF_WIDTH, centres uniform in the tile, random azimuth, 20 to 60 degrees
    from the horizontal: (leaves (count, 4, 3) corner quads, in world coordinates around the tile)."""
    rng = np.random.default_rng(seed)
    count = int(round(LAI * TILE * TILE / (length * LEAF_WIDTH)))
    azimuth = rng.uniform(0.0, 2 * np.pi, count)
    slope = np.radians(rng.uniform(20.0, 60.0, count))
    along = np.column_stack([np.cos(azimuth) * np.cos(slope), np.sin(azimuth) * np.cos(slope), np.sin(slope)])
    across = np.column_stack([-np.sin(azimuth), np.cos(azimuth), np.zeros(count)])
    centre = np.column_stack([rng.uniform(0.0, TILE, (count, 2)), rng.uniform(0.3, CANOPY_TOP - 0.3, count)])
    a, w = along[:, None, :] * length / 2, across[:, None, :] * LEAF_WIDTH / 2
    signs = np.array([[-1, -1], [1, -1], [1, 1], [-1, 1]], np.float64)
    return centre[:, None, :] + signs[None, :, :1] * a + signs[None, :, 1:] * w


def whole_copies(leaves):
    """The shortcut: every leaf as it is, plus a whole copy moved by one tile for each wall it crosses."""
    copies = [leaves]
    lo, hi = leaves[:, :, :2].min(axis=1), leaves[:, :, :2].max(axis=1)
    for dx in (-TILE, 0.0, TILE):
        for dy in (-TILE, 0.0, TILE):
            if dx == dy == 0.0:
                continue
            moved_lo, moved_hi = lo + (dx, dy), hi + (dx, dy)
            overlaps = np.all(moved_hi > 0.0, axis=1) & np.all(moved_lo < TILE, axis=1)
            copies.append(leaves[overlaps] + (dx, dy, 0.0))
    return np.concatenate(copies)


def quads_as_mesh(leaves):
    vertices = leaves.reshape(-1, 3).astype(np.float32)
    first = np.arange(len(leaves), dtype=np.int32)[:, None] * 4
    return vertices, np.concatenate([first + (0, 1, 2), first + (0, 2, 3)]).astype(np.int32)


def energy_budget(leaf_vertices, leaf_triangles, photons):
    """(fAPAR, soil, albedo) per band of the forward tracer for this leaf mesh over a soil of the tile."""
    scene = vorn_gpu.EmbreeSceneManager()
    scene.set_num_bands(2)
    # 0 soil | 2 leaf front reflectance | 4 back reflectance | 6 transmittance | 8 sun (W m-2 nm-1)
    scene.upload_spectral_params(np.array([0.10, 0.25, 0.08, 0.45, 0.08, 0.45, 0.05, 0.45, 1.0, 1.0], np.float32))
    soil_material, leaf_material = scene.add_material(0, 0), scene.add_material(13, 2, [0.5, 0.5])
    soil = np.array([[0, 0, 0], [TILE, 0, 0], [TILE, TILE, 0], [0, TILE, 0]], np.float32)
    square = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
    soil_instance = scene.add_instance(scene.add_mesh(soil, vertex_normals(soil, square), square, soil_material))
    scene.add_instance(scene.add_mesh(leaf_vertices, vertex_normals(leaf_vertices, leaf_triangles), leaf_triangles,
                                      leaf_material))
    sun = np.array([np.sin(np.radians(SUN_ZENITH)), 0.0, np.cos(np.radians(SUN_ZENITH))], np.float32)
    scene.set_emitter(0, sun, 8)
    scene.set_repetitive(30, TILE, TILE)
    scene.build()
    scene.set_measurement_plane(scene.max_height())
    result = vorn_gpu.simulate_forward_cpu(scene, layer_heights=[0.0, CANOPY_TOP + 1.0], num_photons=photons,
                                           num_bands=2, brf_directions=np.array([0, 0, 1], np.float32),
                                           num_brf_dirs=1, max_depth=40, terrain_instance_id=soil_instance)
    incident = 1.0 * sun[2] * TILE * TILE  # E_down x X x Y, the same in both bands
    return result["grid"].sum(axis=(0, 1, 2)) / incident, result["terrain"] / incident, result["albedo"] / incident


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", default="output", help="directory for the PNG")
    parser.add_argument("--size", choices=sorted(SIZES), default="full", help="photon count and leaf lengths")
    args = parser.parse_args()
    size = SIZES[args.size]
    os.makedirs(args.out, exist_ok=True)

    rows = []
    for length in size["lengths"]:
        leaves = strap_leaves(length)
        cut = wrap_into_tile(*quads_as_mesh(leaves), TILE, TILE)
        with warnings.catch_warnings(record=True) as caught:  # the shortcut's warning, shown as part of the lesson
            warnings.simplefilter("always")
            shortcut = energy_budget(*quads_as_mesh(whole_copies(leaves)), size["photons"])
        for warning in caught:
            print(f"leaf length {length:.2f} m, whole copies warn: {warning.message}")
        budgets = {"whole copies": shortcut, "cut at the walls": energy_budget(*cut[:2], size["photons"])}
        for method, (fapar, soil, albedo) in budgets.items():
            missing = 1.0 - fapar - soil - albedo
            rows.append((length, method, fapar, missing))
            print(f"leaf length {length:.2f} m ({length / TILE:.2f} of the tile), {method:16s}: "
                  + ", ".join(f"{band} fAPAR {fapar[b]:.3f}, soil {soil[b]:.3f}, albedo {albedo[b]:.3f}, "
                              f"missing {missing[b]:+.3f}" for b, band in enumerate(BANDS)))

    fig, (ax_missing, ax_fapar) = plt.subplots(1, 2, figsize=(11, 4.5))
    for method, style in (("whole copies", "o-"), ("cut at the walls", "s-")):
        ratio = np.array([r[0] for r in rows if r[1] == method]) / TILE
        for b, (band, colour) in enumerate(zip(BANDS, ("tab:green", "tab:red"))):
            ax_missing.plot(ratio, [r[3][b] for r in rows if r[1] == method], style, color=colour,
                            label=f"{band}, {method}")
            ax_fapar.plot(ratio, [r[2][b] for r in rows if r[1] == method], style, color=colour,
                          label=f"{band}, {method}")
    ax_missing.axhline(0.0, color="0.6", linewidth=0.8)
    ax_missing.set_xlabel("leaf length / tile size")
    ax_missing.set_ylabel("1 - fAPAR - soil - albedo")
    ax_missing.set_title("energy the periodic scene loses")
    ax_fapar.set_xlabel("leaf length / tile size")
    ax_fapar.set_ylabel("fAPAR")
    ax_fapar.set_title(f"fAPAR, LAI {LAI:g}, sun zenith {SUN_ZENITH:g} degrees")
    ax_missing.legend(fontsize=7)
    fig.tight_layout()
    path = os.path.join(args.out, "tile_walls.png")
    fig.savefig(path, dpi=110)
    print(f"wrote {path}")


if __name__ == "__main__":
    main()
