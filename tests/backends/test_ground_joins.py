"""Pieces of a ground that meet at a bend join into one ground only where their open edges meet end to end, in
x, y and z, and across the tile walls where the tiles repeat: the raster's own test of one height between
neighbouring lines joins pieces whose bend lies on a cell's boundary, so each case here puts its bend anywhere in a
cell. Two pieces of 30 % of a 2 x 2 m tile each are the ground together (the run says they leave 40 % of the tile
uncovered) and thin apart (the run is silent)."""
import random
import warnings

import numpy as np
import pytest

import ground_scenes as gs
from ground_scenes import Camera, ThermalScene, direction, transform
from warning_checks import warning_ids

TILE = 2.0


def sheet(x0, x1, height, zig=None, xs=None, ny=8):
    """A grid over [x0, x1] x [0, TILE] (posts at `xs` along x, else three cells) at z = height(x); `zig` (end, dz)
    moves the posts of its edge at x = end up and down by dz in turn."""
    xs = np.linspace(x0, x1, 4) if xs is None else np.asarray(xs, np.float64)
    nx = len(xs) - 1
    ys = np.linspace(0.0, TILE, ny + 1)
    vertices = []
    for j, y in enumerate(ys):
        for x in xs:
            z = height(x)
            if zig is not None and abs(x - zig[0]) < 1e-12:
                z += zig[1] * (1 if j % 2 else -1)
            vertices.append([x, y, z])
    triangles = []
    for j in range(ny):
        for i in range(nx):
            p = j * (nx + 1) + i
            triangles += [[p, p + 1, p + nx + 2], [p, p + nx + 2, p + nx + 1]]
    return np.array(vertices), np.array(triangles)


def uncovered_warnings(s):
    s.manager.build()
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        gs.image_kelvin(s, Camera((1.0, 1.0, 0.0), (0.0, 0.0, 1.0), TILE, pixels=2), spp=1)
    return [str(w.message) for w in seen if getattr(w.message, "id", None) == "tile-uncovered"], warning_ids(seen)


def expect_ground(messages, ids, ground):
    if ground:
        assert len(messages) == 1 and "leaves 40 % of the tile" in messages[0], ids
    else:
        assert messages == [], messages


# a valley's bend anywhere within a cell of the raster: at its boundary, a quarter in, its centre
BENDS = [0.8, 0.8 + 1 / 128, 0.8 + 1 / 64, 0.8 + 3 / 128, 0.8 + 0.3 / 64]


@pytest.mark.parametrize("bend", BENDS)
@pytest.mark.parametrize("zig", [0.0, 0.05], ids=["posts shared", "posts 5 cm apart in z"])
def test_pieces_meeting_at_a_valley_join_where_their_edge_posts_meet_in_xyz(each_backend, bend, zig):
    """Two meshes side by side, falling to a valley where they meet, each 30 % of the tile: with their edge posts
    in common they are one ground; with those posts 5 cm above and below each other in turn (matched in x and y
    only) they meet nowhere, a crack between them, and each is thin."""
    s = ThermalScene(each_backend, direction(20, 0.0), tile=(TILE, TILE))
    valley = lambda x: 0.4 * abs(x - bend)  # noqa: E731
    s.add(*sheet(bend - 0.6, bend, valley, zig=(bend, zig) if zig else None), "ground")
    s.add(*sheet(bend, bend + 0.6, valley, zig=(bend, -zig) if zig else None), "ground")
    expect_ground(*uncovered_warnings(s), ground=zig == 0.0)


def steep_start(x):
    """Rising at 0.3 from the wall, its first 4 mm at 3: a plane a line's centre meets goes on to the wall 1 cm
    above where the piece stands there."""
    return np.where(x < 0.004, 3.0 * x, 0.012 + 0.3 * (x - 0.004))


@pytest.mark.parametrize("axis", [0, 1], ids=["across x = 0", "across y = 0"])
def test_pieces_on_both_sides_of_a_wall_join_across_it(each_backend, axis):
    """A ground cut at a tile wall: one piece falls to the wall x = X (or y = Y), the other rises from the wall
    at 0, its first 4 mm steeper. They meet at the wall where the tiles repeat, edge posts in common, so they are
    one ground, each 30 % of the tile."""
    s = ThermalScene(each_backend, direction(20, 0.0), tile=(TILE, TILE))
    falling = sheet(TILE - 0.6, TILE, lambda x: 0.3 * (TILE - x))
    rising = sheet(0.0, 0.6, steep_start, xs=[0.0, 0.004, 0.2, 0.4, 0.6])
    for vertices, triangles in (falling, rising):
        if axis == 1:  # turned so that the wall is y = 0 / y = TILE
            vertices = vertices[:, [1, 0, 2]]
            triangles = triangles[:, ::-1]
        s.add(vertices, triangles, "ground")
    expect_ground(*uncovered_warnings(s), ground=True)


@pytest.mark.parametrize("seed", range(4))
def test_ridges_placed_by_float_translations_join_at_valleys_anywhere_in_a_cell(each_backend, seed):
    """Four ridges of one ridge mesh 0.4 m wide placed side by side by float translations from an offset
    anywhere in a cell (their edges an ulp apart here and there), valleys where they meet: they join end to end
    within the rounding of their corners and together are the ground of 80 % of the tile, each 20 %."""
    rng = random.Random(seed)
    offset = rng.uniform(0.0, 0.4)
    s = ThermalScene(each_backend, direction(20, 0.0), tile=(TILE, TILE))
    ridge = s.mesh(*gs.ridge_sheet(0.4, TILE, 0.12), "ground")
    for k in range(4):
        s.place(ridge, transform(offset=(np.float32(offset) + np.float32(0.4) * np.float32(k), 0.0, 0.0)))
    messages, ids = uncovered_warnings(s)
    assert len(messages) == 1 and "leaves 20 % of the tile" in messages[0], ids


@pytest.mark.parametrize("seed", range(4))
def test_strips_whose_edge_posts_part_within_rounding_join(each_backend, seed):
    """Eight strips of their own meshes, each a ridge 0.1375 m wide from an offset anywhere in a cell, meeting at
    valleys; each strip's first posts lie most of the rounding of their corners (four float steps) to one side of
    its neighbour's last posts. Together they cover 55 % of the tile and are the ground; one seam missed leaves
    parts of 48 % at most, and the run silent."""
    rng = np.random.default_rng(seed)
    s = ThermalScene(each_backend, direction(20, 0.0), tile=(TILE, TILE))
    start, width = rng.uniform(0.1, 0.8), 0.1375
    rounding = 4 * np.finfo(np.float32).eps * TILE
    for k in range(8):
        x0 = start + width * k + (0.9 * rounding * rng.choice([-1.0, 1.0]) if k > 0 else 0.0)
        x1 = start + width * (k + 1)
        middle = 0.5 * (x0 + x1)
        s.add(*sheet(x0, x1, lambda x, m=middle: 0.04 * (1.0 - abs(x - m) / (0.5 * width)), xs=[x0, middle, x1]), "ground")
    messages, ids = uncovered_warnings(s)
    assert len(messages) == 1 and "leaves 45 % of the tile" in messages[0], ids
