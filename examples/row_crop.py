"""A periodic row crop shared by the examples: one tile of X x Y metres (X = row spacing across the rows,
Y along them) holding a hedge of small two-sided leaves over a soil plane that ends exactly at the tile
walls. Leaves that straddle a wall are cut at the wall and the outside piece is moved to the opposite side of
the tile, so that the periodic scene is the field the tile stands for.
"""
import numpy as np
from tqdm import tqdm

ROW_SPACING = 0.75  # tile X, m
TILE_Y = 1.0  # tile Y, m
CANOPY_TOP = 0.9  # m
HEDGE_WIDTH = 0.35  # m, across the row
LEAF_LENGTH, LEAF_WIDTH = 0.08, 0.04  # m


def random_rotations(rng, count):
    """Uniformly random rotation matrices (count, 3, 3): a spherical leaf angle distribution."""
    q = rng.normal(size=(count, 4))
    w, x, y, z = (q / np.linalg.norm(q, axis=1)[:, None]).T
    return np.stack([
        np.stack([1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)], -1),
        np.stack([2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)], -1),
        np.stack([2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)], -1),
    ], 1)


def vertex_normals(vertices, triangles):
    """One normal per vertex, from the winding of its triangles (area-weighted where they share it): the
    recipe of docs/scenes.md. The CPU and OptiX shade flat without normals; the Vulkan forward runs and
    images need them."""
    vertices = np.asarray(vertices, np.float32)
    corners = vertices[triangles]
    faces = np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
    normals = np.zeros_like(vertices)
    for k in range(3):
        np.add.at(normals, triangles[:, k], faces)
    length = np.linalg.norm(normals, axis=1, keepdims=True)
    unit = np.tile(np.float32([0.0, 0.0, 1.0]), (len(vertices), 1))
    np.divide(normals, length, out=unit, where=length > 0)
    return unit


def leaf_quad():
    """One flat leaf of LEAF_LENGTH x LEAF_WIDTH centred on the origin: (vertices, normals, indices)."""
    a, b = LEAF_LENGTH / 2, LEAF_WIDTH / 2
    vertices = np.array([[-a, -b, 0], [a, -b, 0], [a, b, 0], [-a, b, 0]], np.float32)
    indices = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
    return vertices, vertex_normals(vertices, indices), indices


def clip_polygon(polygon, axis, bound, keep_below):
    """The part of a planar polygon (k, 3) on one side of the plane coordinate[axis] = bound (one
    Sutherland-Hodgman step); (0, 3) when nothing is left."""
    if len(polygon) == 0:
        return polygon
    side = polygon[:, axis] - bound
    inside = side <= 0 if keep_below else side >= 0
    out = []
    for i in range(len(polygon)):
        j = (i + 1) % len(polygon)
        if inside[i]:
            out.append(polygon[i])
        if inside[i] != inside[j]:
            out.append(polygon[i] + side[i] / (side[i] - side[j]) * (polygon[j] - polygon[i]))
    return np.array(out).reshape(-1, 3)


def clip_to_tile(polygon):
    """Clip a planar polygon (k, 3) to the tile's x and y walls; returns (j, 3)."""
    for axis, bound, keep_below in ((0, 0.0, False), (0, ROW_SPACING, True), (1, 0.0, False), (1, TILE_Y, True)):
        polygon = clip_polygon(polygon, axis, bound, keep_below)
    return polygon


def leaf_triangles(lai, seed=1, fronts_up=False):
    """World-space leaf triangles of one tile for a leaf area index `lai` (one-sided leaf area per ground
    area): vertices (3 m, 3) and indices (m, 3). Every leaf is cut at the tile walls and the pieces outside
    the tile are moved by one tile width to the opposite side, so the geometry ends exactly at the walls.
    With `fronts_up` every leaf's front (the side its corners run counter-clockwise) faces up."""
    rng = np.random.default_rng(seed)
    count = int(round(lai * ROW_SPACING * TILE_Y / (LEAF_LENGTH * LEAF_WIDTH)))
    rotations = random_rotations(rng, count)
    # leaf centres in a hedge along y, centred across the row, denser towards the row centre
    centres = np.column_stack([ROW_SPACING / 2 + rng.normal(0.0, HEDGE_WIDTH / 4, count),
                               rng.uniform(0.0, TILE_Y, count),
                               rng.uniform(0.1, CANOPY_TOP - LEAF_LENGTH / 2, count)])
    centres[:, 0] %= ROW_SPACING
    outline = leaf_quad()[0].astype(np.float64)
    triangles = []
    for rotation, centre in zip(rotations, centres):
        leaf = outline @ rotation.T + centre
        for dx in (-ROW_SPACING, 0.0, ROW_SPACING):
            for dy in (-TILE_Y, 0.0, TILE_Y):
                piece = clip_to_tile(leaf + (dx, dy, 0.0))
                triangles += [(piece[0], piece[k], piece[k + 1]) for k in range(1, len(piece) - 1)]
    corners = np.array(triangles, np.float32)
    if fronts_up:
        down = np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])[:, 2] < 0
        corners[down] = corners[down][:, ::-1]
    vertices = corners.reshape(-1, 3)
    return vertices, np.arange(len(vertices), dtype=np.int32).reshape(-1, 3), count


def add_row_crop(scene, soil_material, leaf_material, lai=3.0, seed=1, fronts_up=False):
    """Soil plane over exactly the tile (instance 0) and the leaves (instance 1, one mesh, fronts up with
    `fronts_up`); returns (soil instance, leaf count)."""
    soil = np.array([[0, 0, 0], [ROW_SPACING, 0, 0], [ROW_SPACING, TILE_Y, 0], [0, TILE_Y, 0]], np.float32)
    square = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
    soil_instance = scene.add_instance(scene.add_mesh(soil, vertex_normals(soil, square), square, soil_material))
    vertices, indices, count = leaf_triangles(lai, seed, fronts_up)
    scene.add_instance(scene.add_mesh(vertices, vertex_normals(vertices, indices), indices, leaf_material))
    return soil_instance, count


def tqdm_progress(bar):
    """A progress callable for the *_cpu functions: (completed, total, elapsed_ms) moves the bar."""
    def update(completed, total, elapsed_ms):
        bar.total = total
        bar.update(completed - bar.n)
    return update


def progress_bar(description, unit="photons"):
    return tqdm(desc=description, unit=unit, unit_scale=unit == "photons", leave=True)
