"""Which surfaces a thermal image takes for the ground (the outside of a solid) and which for thin sheets: the
table of cases of docs/thermal-and-sif.md, its threshold, and random scenes whose answer their construction
knows, each checked pixel by pixel against a ray caster of our own (ground_scenes.py), on every backend.

A row checks the pixels all of whose probes agree (edges and shadow borders left out), and shows that it tests
its verdict: the opposite verdict for its subject changes some of those pixels."""
import math
import random
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import ground_scenes as gs
from conftest import PROFILE
from ground_scenes import Camera, ThermalScene, direction, transform, turn
from warning_checks import warning_ids

FROM_X = 0.0  # azimuths, degrees
FROM_MINUS_X = 180.0


def leaf_on_the_ground(backend):
    """A tiled ground and a leaf standing on it, its lowest edge on the soil, lit from behind."""
    s = ThermalScene(backend, direction(30, FROM_X), tile=(2.0, 2.0))
    ground = s.add(*gs.grid_sheet(0, 2, 0, 2, 1), "ground")
    leaf = s.add(*gs.leaf(0.6, 50, FROM_X, (0.7, 1.0, 0.0)), "leaf")
    return s, {ground: True, leaf: False}, [leaf], [Camera((1.0, 1.0, 0.2), direction(40, FROM_MINUS_X), 1.6)]


def slope(x, y):
    return 0.5 * x


def slope_of_tile_meshes(backend):
    """An untiled slope of 3 x 3 separate tile meshes, added in shuffled order, facing away from the sun."""
    s = ThermalScene(backend, direction(20, FROM_X))
    cells = [(i, j) for i in range(3) for j in range(3)]
    random.Random(3).shuffle(cells)
    tiles = [s.add(*gs.grid_sheet(i, i + 1, j, j + 1, 2, slope), "ground") for i, j in cells]
    return s, dict.fromkeys(tiles, True), tiles, [Camera((1.5, 1.5, 0.75), direction(40, FROM_MINUS_X), 2.4)]


def slope_split_in_two(backend):
    """An untiled slope of two meshes split across it, the upper added first."""
    s = ThermalScene(backend, direction(20, FROM_X))
    upper = s.add(*gs.grid_sheet(1.5, 3, 0, 3, 3, slope), "ground")
    lower = s.add(*gs.grid_sheet(0, 1.5, 0, 3, 3, slope), "ground")
    return s, {upper: True, lower: True}, [upper, lower], [Camera((1.5, 1.5, 0.75), direction(40, FROM_MINUS_X), 2.4)]


def instanced_dem_with_plants(backend):
    """A sloped DEM of one tile mesh placed 12 times (moved, mirrored, one 2 x 2 block scaled), in shuffled
    order, and plants of one leaf mesh standing on it. Seen with the sun behind the slope (the ground's
    verdict shows) and in front of it, behind the leaves (theirs shows)."""
    s = ThermalScene(backend, direction(20, FROM_X))
    tile = s.mesh(*gs.grid_sheet(0, 1, 0, 1, 2, slope), "ground")
    placements = [transform(turn(0, mirror_y=(i + j) % 2 == 1), (i, j + ((i + j) % 2), 0.5 * i))
                  for i in range(4) for j in range(4) if not (i >= 2 and j >= 2)]
    placements.append(transform(turn(0, scale=2.0), (2.0, 2.0, 1.0)))
    random.Random(5).shuffle(placements)
    tiles = [s.place(tile, xf) for xf in placements]
    plant = s.mesh(*gs.leaf(0.5, 60, FROM_MINUS_X), "leaf")
    leaves = [s.place(plant, transform(np.eye(3), (x, y, 0.5 * x))) for x, y in ((1.2, 1.0), (2.5, 2.2), (3.0, 1.0))]
    solid = {**dict.fromkeys(tiles, True), **dict.fromkeys(leaves, False)}
    # a mirror turns a tile's front over: those tiles show their backs, which are thin
    views = [Camera((2.0, 2.0, 1.0), direction(40, FROM_MINUS_X), 3.0, pixels=20),
             (direction(50, FROM_MINUS_X), Camera((2.0, 1.6, 1.2), direction(45, FROM_X), 3.0, pixels=20))]
    return s, solid, tiles + leaves, views


def plants_below_a_slope(backend):
    """Leaves lying below a sloped ground, under less than half of it: the ground stays the ground."""
    s = ThermalScene(backend, direction(20, FROM_X))
    ground = s.add(*gs.grid_sheet(0, 2, 0, 2, 4, slope), "ground")
    below = [s.add(*gs.leaf(0.4, 30, FROM_X, (x, y, 0.5 * x - 0.6)), "leaf") for x, y in ((0.4, 0.6), (1.2, 1.4))]
    solid = {ground: True, **dict.fromkeys(below, False)}
    return s, solid, [ground], [Camera((1.0, 1.0, 0.5), direction(40, FROM_MINUS_X), 1.6)]


def six_leaves_no_ground(backend):
    """Six tilted leaves low in a tiled scene without a ground: their area covers 28.7 % of the tile, their
    boxes 54.9 %."""
    s = ThermalScene(backend, direction(30, FROM_X), tile=(2.0, 2.0))
    spots = [(0.25 + 0.5 * i, 0.33 + 0.667 * j) for j in range(2) for i in range(4)][:6]
    dx = 0.5 * math.cos(math.radians(40)) / 2
    leaves = [s.add(*gs.leaf(0.5, 40, FROM_X, (x - dx, y, 0.5)), "leaf") for x, y in spots]
    return s, dict.fromkeys(leaves, False), leaves, [Camera((0.5, 0.66, 0.6), direction(40, FROM_MINUS_X), 1.2)]


def lone_plant(backend):
    """A plant of five separate leaves in one mesh, untiled, without a soil."""
    s = ThermalScene(backend, direction(30, FROM_X))
    parts = [gs.leaf(0.35, 40 + 5 * k, FROM_X, (0.15 * k, 0.2 * (k % 3), 0.3 + 0.15 * k)) for k in range(5)]
    vertices = np.concatenate([v for v, _ in parts])
    triangles = np.concatenate([t + 4 * k for k, (_, t) in enumerate(parts)])
    plant = s.add(vertices, triangles, "leaf")
    return s, {plant: False}, [plant], [Camera((0.35, 0.2, 0.6), direction(40, FROM_MINUS_X), 0.8)]


def folded_sheet(backend):
    """A scanned plant: one welded sheet folding over itself three times, untiled, alone."""
    s = ThermalScene(backend, direction(10, FROM_X))
    vertices = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [0, 0, 0.3], [0, 1, 0.3], [1, 0, 0.6], [1, 1, 0.6]], float)
    triangles = np.array([[0, 1, 2], [0, 2, 3], [2, 1, 4], [2, 4, 5], [5, 4, 6], [5, 6, 7]])
    sheet = s.add(vertices, triangles, "leaf")
    return s, {sheet: False}, [sheet], [Camera((0.5, 0.5, 0.4), direction(50, FROM_MINUS_X), 1.0)]


def lone_sheet(backend):
    """A lone leaf, untiled, nothing beneath it: the ground, as a lone panel would be."""
    s = ThermalScene(backend, direction(30, FROM_X))
    sheet = s.add(*gs.leaf(0.6, 50, FROM_X), "leaf")
    return s, {sheet: True}, [sheet], [Camera((0.2, 0.0, 0.2), direction(40, FROM_MINUS_X), 0.5)]


def lone_sheet_over_a_soil(backend):
    """The lone leaf given a soil beneath it: thin."""
    s = ThermalScene(backend, direction(30, FROM_X))
    soil = s.add(*gs.grid_sheet(-1, 1.5, -1, 1, 1), "ground")
    sheet = s.add(*gs.leaf(0.6, 50, FROM_X, (0.0, 0.0, 0.05)), "leaf")
    return s, {soil: True, sheet: False}, [sheet], [Camera((0.2, 0.0, 0.25), direction(40, FROM_MINUS_X), 0.5)]


def upright_panel(backend):
    """An upright panel alone, untiled: seen from above it covers nothing, so it is thin."""
    s = ThermalScene(backend, direction(30, FROM_X))
    panel = s.add([[0, -0.5, 0], [0, 0.5, 0], [0, 0.5, 1], [0, -0.5, 1]], [[0, 2, 1], [0, 3, 2]], "leaf")  # facing -x
    return s, {panel: False}, [panel], [Camera((0.0, 0.0, 0.5), direction(20, FROM_MINUS_X), 0.8)]


def soil_and_leaf_in_one_mesh(backend):
    """A soil and a leaf in one mesh: the instance is the ground, as the soil holds most of its area."""
    s = ThermalScene(backend, direction(30, FROM_X), tile=(2.0, 2.0))
    soil, soil_triangles = gs.grid_sheet(0, 2, 0, 2, 1)
    leaf, leaf_triangles = gs.leaf(0.6, 50, FROM_X, (0.7, 1.0, 0.1))
    both = s.add(np.concatenate([soil, leaf]), np.concatenate([soil_triangles, leaf_triangles + 4]), "ground")
    return s, {both: True}, [both], [Camera((1.0, 1.0, 0.3), direction(40, FROM_MINUS_X), 0.8)]


def plate_moved_from_under_a_slope(backend):
    """A slope over a wider plate: the plate is the ground. Moved above the slope by refit_ias(), the plate
    leaves the slope the lowest: the slope is the ground."""
    s = ThermalScene(backend, direction(20, FROM_X))
    c, t = math.cos(math.radians(40)), math.sin(math.radians(40))
    quad = np.array([[-0.5 * c, -0.5, -0.5 * t], [0.5 * c, -0.5, 0.5 * t], [0.5 * c, 0.5, 0.5 * t], [-0.5 * c, 0.5, -0.5 * t]])
    hill = s.add(quad, [[0, 1, 2], [0, 2, 3]], "ground")
    plate = s.add(*gs.grid_sheet(-0.5, 0.5, -0.55, 0.55, 1), "ground", transform(offset=(0.0, 0.0, -1.0)))
    camera = Camera((0.0, 0.0, 0.0), direction(40, FROM_MINUS_X), 0.7)

    def move():
        s.move(plate, transform(offset=(0.0, 0.0, 5.0)))
        s.manager.refit_ias()
        return {hill: True, plate: False}

    return s, {hill: False, plate: True}, [hill], [camera], move


def hillside_turned(degrees):
    def case(backend):
        """An untiled 12 x 3 m hillside of one mesh facing away from a sun 10 degrees high, with scene, sun and
        camera turned about z: its plan box grows with the turn (32 % covered at 45 degrees), its footprint
        does not."""
        s = ThermalScene(backend, direction(10, FROM_X + degrees))
        rot = turn(degrees)
        hill = s.add(*gs.grid_sheet(-6, 6, -1.5, 1.5, 6, lambda x, y: 0.3 * x), "ground", transform(rot))
        target = rot @ np.array([-1.0, 0.0, -0.3])
        return s, {hill: True}, [hill], [Camera(target, direction(40, FROM_MINUS_X + degrees), 2.0)]
    return case


def field_and_a_far_box(backend):
    """An untiled 10 x 10 m sloped field and a small closed box 15 m beside it: the box leaves the field the
    ground (it took the field's share of the plan box to 38 %)."""
    s = ThermalScene(backend, direction(10, FROM_X))
    field = s.add(*gs.grid_sheet(0, 10, 0, 10, 5, lambda x, y: 0.3 * x), "ground")
    box = s.add(*gs.closed_box((24.0, 4.5, 0.0), (25.0, 5.5, 0.05)), "ground")
    return s, {field: True, box: True}, [field], [Camera((4.0, 5.0, 1.2), direction(40, FROM_MINUS_X), 3.0)]


def plots_in_a_row(count, gap):
    def case(backend):
        """Identical 3 x 3 m hillside plots of one plot mesh in a row along y, `gap` m apart, facing away from a
        low sun: each is judged by what lies over its own footprint, the ground however many stand beside it."""
        s = ThermalScene(backend, direction(10, FROM_X))
        plot = s.mesh(*gs.grid_sheet(0, 3, 0, 3, 6, lambda x, y: 0.3 * x), "ground")
        plots = [s.place(plot, transform(offset=(0.0, k * (3.0 + gap), 0.0))) for k in range(count)]
        return s, dict.fromkeys(plots, True), [plots[0]], [Camera((1.5, 1.5, 0.45), direction(40, FROM_MINUS_X), 1.6)]
    return case


def field_cut_by_a_road(width):
    def case(backend):
        """A 3 x 6 m hillside field cut across by a road `width` m wide, two meshes: both halves are the ground."""
        s = ThermalScene(backend, direction(10, FROM_X))
        near = s.add(*gs.grid_sheet(0, 3, 0, 3, 6, lambda x, y: 0.3 * x), "ground")
        far = s.add(*gs.grid_sheet(0, 3, 3 + width, 6 + width, 6, lambda x, y: 0.3 * x), "ground")
        return s, {near: True, far: True}, [near], [Camera((1.5, 1.5, 0.45), direction(40, FROM_MINUS_X), 1.6)]
    return case


def crowns_beside_a_field(backend):
    """A 3 x 3 m hillside field and the leaves of crowns 3 m up over a ring reaching 1.5 m past its edges, up to
    them but none over it: what stands beside the field does not meet its footprint, so it is the ground."""
    s = ThermalScene(backend, direction(10, FROM_X))
    field = s.add(*gs.grid_sheet(0, 3, 0, 3, 6, lambda x, y: 0.3 * x), "ground")
    leaf = s.mesh(*gs.leaf(0.3, 20, FROM_MINUS_X), "leaf")
    rng = np.random.default_rng(3)
    spots = rng.uniform(-1.5, 4.5, (2000, 2))
    spots = spots[(spots < -0.3).any(axis=1) | (spots > 3.3).any(axis=1)][:120]
    leaves = [s.place(leaf, transform(offset=(x, y, 3.0 + 0.5 * rng.random()))) for x, y in spots]
    solid = {field: True, **dict.fromkeys(leaves, False)}
    return s, solid, [field], [Camera((1.5, 1.5, 0.45), direction(40, FROM_MINUS_X), 1.6)]


def crowns_beside_a_turned_strip(backend):
    """An untiled 6 x 1.2 m hillside strip turned 45 degrees, and crown leaves 3 m up beside it in the corners of
    its plan box, more than the strip in plan, none over it: what stands beside a footprint, even within its box,
    does not meet it, so the strip is the ground."""
    s = ThermalScene(backend, direction(10, FROM_X + 45.0))
    rot = turn(45.0)
    strip = s.add(*gs.grid_sheet(-3, 3, -0.6, 0.6, 6, lambda x, y: 0.3 * x), "ground", transform(rot))
    leaf = s.mesh(*gs.leaf(0.3, 20, FROM_MINUS_X), "leaf")
    rng = np.random.default_rng(7)
    local = rng.uniform(-3.0, 3.0, (4000, 2))  # in the strip's own frame, turned below
    local = local[np.abs(local[:, 1]) > 1.2][:260]
    spots = local @ rot[:2, :2].T
    leaves = [s.place(leaf, transform(offset=(x, y, 3.0 + 0.5 * rng.random()))) for x, y in spots]
    solid = {strip: True, **dict.fromkeys(leaves, False)}
    target = rot @ np.array([-1.0, 0.0, -0.3])
    return s, solid, [strip], [Camera(target, direction(40, FROM_MINUS_X + 45.0), 1.0)]


def leaves_over_a_field_and_a_far_box(backend):
    """A 3 x 3 m hillside field with 400 small leaves over it and a closed box 1,000 m away: the leaves lie within
    the field's footprint and the box far from it, so the field is the ground and the leaves thin."""
    s = ThermalScene(backend, direction(10, FROM_X))
    field = s.add(*gs.grid_sheet(0, 3, 0, 3, 6, lambda x, y: 0.3 * x), "ground")
    box = s.add(*gs.closed_box((707.0, 707.0, 0.0), (708.0, 708.0, 0.05)), "ground")
    leaf = s.mesh(*gs.leaf(0.1, 30, FROM_X), "leaf")  # turned to the camera: wider than the probes part
    rng = np.random.default_rng(5)
    leaves = [s.place(leaf, transform(offset=(x, y, 1.5 + 0.5 * rng.random()))) for x, y in rng.uniform(0.2, 2.8, (400, 2))]
    solid = {field: True, box: True, **dict.fromkeys(leaves, False)}
    return s, solid, [field], [Camera((1.5, 1.5, 0.45), direction(40, FROM_MINUS_X), 1.6)]


def leaf_over_an_uncovered_strip(backend):
    """A tiled soil over x < 1.6 and a level leaf 2 mm above its level, over the strip it leaves uncovered
    and a little over the soil, its front turned down; seen from below. The leaf does not meet the soil edge
    to edge: thin, sunlit through its back."""
    s = ThermalScene(backend, direction(50, FROM_X), tile=(2.0, 2.0))
    soil = s.add(*gs.grid_sheet(0, 1.6, 0, 2, 4), "ground")
    corners = [[1.5, 0.85, 0.002], [1.95, 0.85, 0.002], [1.95, 1.15, 0.002], [1.5, 1.15, 0.002]]
    leaf = s.add(corners, [[0, 2, 1], [0, 3, 2]], "leaf")  # its front faces down
    return s, {soil: True, leaf: False}, [leaf], [Camera((1.8, 1.0, -0.5), (0.0, 0.0, -1.0), 0.25)]


def step_between_two_sheets(axis):
    def case(backend):
        """Two sheets side by side, each 0.45 of a 1 x 1 tile and rising 0.3 along x, the second across `axis`
        0.3 m higher: a step is no meeting, so each covers less than half of the tile and is thin."""
        s = ThermalScene(backend, direction(10, FROM_X), tile=(1.0, 1.0))
        slope = lambda x, y: 0.3 * x  # noqa: E731
        if axis == "x":
            low = s.add(*gs.grid_sheet(0.0, 0.45, 0.0, 1.0, 2, slope), "ground")
            high = s.add(*gs.grid_sheet(0.45, 0.9, 0.0, 1.0, 2, lambda x, y: 0.3 * x + 0.3), "ground")
        else:
            low = s.add(*gs.grid_sheet(0.0, 0.9, 0.0, 0.5, 2, slope), "ground")
            high = s.add(*gs.grid_sheet(0.0, 0.9, 0.5, 1.0, 2, lambda x, y: 0.3 * x + 0.3), "ground")
        return s, {low: False, high: False}, [low, high], [Camera((0.45, 0.5, 0.3), direction(40, FROM_MINUS_X), 0.8)]
    return case


CASES = [
    pytest.param(leaf_on_the_ground, id="leaf standing on the ground: thin"),
    pytest.param(slope_of_tile_meshes, id="untiled slope of 3 x 3 tile meshes: ground"),
    pytest.param(slope_split_in_two, id="slope split in two meshes: ground"),
    pytest.param(instanced_dem_with_plants, id="DEM of one tile placed, mirrored, scaled, with plants on it"),
    pytest.param(plants_below_a_slope, id="plants below the ground: the ground stays ground"),
    pytest.param(six_leaves_no_ground, id="six leaves under half of the tile: thin"),
    pytest.param(lone_plant, id="lone plant without soil: thin"),
    pytest.param(folded_sheet, id="one sheet folding over itself: thin"),
    pytest.param(lone_sheet, id="lone sheet with nothing beneath: ground"),
    pytest.param(lone_sheet_over_a_soil, id="the same sheet over a soil: thin"),
    pytest.param(upright_panel, id="upright panel alone: thin"),
    pytest.param(soil_and_leaf_in_one_mesh, id="soil and leaf in one mesh: ground"),
    pytest.param(plate_moved_from_under_a_slope, id="refit that leaves a slope the lowest: ground"),
    pytest.param(hillside_turned(15.0), id="untiled hillside turned 15 degrees: ground"),
    pytest.param(hillside_turned(45.0), id="untiled hillside turned 45 degrees: ground"),
    pytest.param(field_and_a_far_box, id="field with a small box far beside it: ground"),
    pytest.param(plots_in_a_row(2, 1.0), id="two plots 1 m apart: ground, each"),
    pytest.param(plots_in_a_row(4, 1.0), id="four plots 1 m apart: ground, each"),
    pytest.param(plots_in_a_row(3, 4.0), id="three plots 4 m apart: ground, each"),
    pytest.param(field_cut_by_a_road(0.5), id="field cut by a road 0.5 m wide: ground"),
    pytest.param(field_cut_by_a_road(6.0), id="field cut by a road 6 m wide: ground"),
    pytest.param(crowns_beside_a_field, id="crowns beside a field reaching up to its edges: ground"),
    pytest.param(crowns_beside_a_turned_strip, id="crowns beside a turned strip, within its plan box: ground"),
    pytest.param(leaves_over_a_field_and_a_far_box, id="leaves over a field, a box 1 km away: ground"),
    pytest.param(leaf_over_an_uncovered_strip, id="leaf 2 mm over an uncovered strip of soil: thin"),
    pytest.param(step_between_two_sheets("x"), id="a step rising along x between two sheets: thin"),
    pytest.param(step_between_two_sheets("y"), id="a step rising along y between two sheets: thin"),
]


EXPECTED = {}  # the caster's images by scene, which every backend builds alike


def check_views(scene, solid, subjects, views, key=None):
    """Every clean pixel of every view as the caster says; returns how many of them the opposite verdict for
    the subjects changes. Images are kept under `key` (with the view's index) for the next backend."""
    flipped = {**solid, **{k: not solid[k] for k in subjects}}
    telling = 0
    for index, view in enumerate(views):
        sun, camera = view if isinstance(view, tuple) else (None, view)
        if sun is not None:
            scene.set_sun(sun)
        want = EXPECTED.get((key, index)) if key is not None else None
        if want is None:
            want = gs.expected_image(scene, camera, solid)
        if key is not None:
            EXPECTED[(key, index)] = want
        got = gs.image_kelvin(scene, camera)
        clean = ~np.isnan(want)
        # a row frames its subject; a random scene may show little
        assert not subjects or np.sum(clean & (want > 0)) >= camera.pixels**2 // 4, "too few clean pixels to judge"
        wrong = np.abs(got - want) > 0.5
        assert not np.any(wrong & clean), (f"{int((wrong & clean).sum())} pixels of {int(clean.sum())} differ:\n"
                                           f"{np.round(got, 1)}\nwant\n{np.round(want, 1)}")
        if subjects:
            other = gs.expected_image(scene, camera, flipped)
            telling += int(np.sum(clean & ~np.isnan(other) & (other != want)))
    return telling


@pytest.mark.parametrize("case", CASES)
def test_each_case_is_imaged_as_the_docs_table_decides(each_backend, case):
    scene, solid, subjects, views, *then = case(each_backend)
    scene.manager.build()
    assert check_views(scene, solid, subjects, views) > 0, "the row does not show its verdict"
    for step in then:
        assert check_views(scene, step(), subjects, views) > 0, "the row does not show its verdict after the edit"


@pytest.mark.parametrize("leaves", [0, 1100, 3000])
def test_ridges_of_one_ridge_mesh_meet_at_their_valleys_whatever_stands_above(each_backend, leaves):
    """Four ridges of one ridge mesh side by side (sides rising 0.6) over 1.6 m of a 2 x 2 m tile, with small
    leaves 1.5 m above: the ridges meet at their valleys, whatever the bend and however many leaves stand
    above, so together they are the ground, and the image says what they leave of the tile uncovered. (A
    periodic ridge field shades its own slopes' backs, so the image cannot show the verdict itself.)"""
    s = ThermalScene(each_backend, direction(20, FROM_X), tile=(2.0, 2.0))
    ridge = s.mesh(*gs.ridge_sheet(0.4, 2.0, 0.12), "ground")
    for k in range(4):
        s.place(ridge, transform(offset=(0.4 * k, 0.0, 0.0)))
    rng = random.Random(11)
    leaf = s.mesh(*gs.leaf(0.04, 30, FROM_MINUS_X), "leaf")
    for _ in range(leaves):
        s.place(leaf, transform(offset=(rng.uniform(0.1, 1.9), rng.uniform(0.1, 1.9), 1.5)))
    s.manager.build()
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        gs.image_kelvin(s, Camera((1.0, 1.0, 0.0), (0.0, 0.0, 1.0), 2.0, pixels=2), spp=1)
    assert warning_ids(seen) == ["tile-uncovered"]
    assert "spans x 0 to 1.6, y 0 to 2 and leaves 20 %" in str(seen[0].message)


# (plan corners of a lone sloped sheet in a 1 x 1 tile, whether it is the ground): the edge of "at least half",
# which its area decides, not its box
HALF = [pytest.param([(0, 0), (0.49, 0), (0.49, 1), (0, 1)], False, id="0.49 of the tile: thin"),
        pytest.param([(0, 0), (0.50, 0), (0.50, 1), (0, 1)], True, id="0.50: ground"),
        pytest.param([(0, 0), (0.51, 0), (0.51, 1), (0, 1)], True, id="0.51: ground"),
        pytest.param([(0, 0), (0.9, 0), (0, 1)], False, id="area 0.45, box 0.9: thin")]


@pytest.mark.parametrize("plan, ground", HALF)
def test_a_ground_covers_at_least_half_of_the_tile(each_backend, plan, ground):
    """A sheet rising at 0.3 along x in a 1 x 1 tile, facing away from a sun 10 degrees high: shaded as the
    ground, sunlit as a thin sheet. The ground leaves the rest of the tile uncovered, and the tiled run says so;
    a thin sheet is no ground, and the run is silent."""
    s = ThermalScene(each_backend, direction(10, FROM_X), tile=(1.0, 1.0))
    corners = [(x, y, 0.3 * x) for x, y in plan]
    fan = [[0, k, k + 1] for k in range(1, len(corners) - 1)]
    sheet = s.add(corners, fan, "ground")
    s.manager.build()
    reach = max(x for x, _ in plan)
    camera = Camera((reach / 3, 0.4, 0.1 * reach), direction(40, FROM_MINUS_X), 0.3)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        assert check_views(s, {sheet: ground}, [sheet], [camera]) > 0
    assert warning_ids(seen) == (["tile-uncovered"] if ground else [])


@pytest.mark.parametrize("closed", [False, True], ids=["a sheet", "a closed slab"])
def test_what_a_ground_leaves_uncovered_is_its_area_seen_from_above(each_backend, closed):
    """A ground over half of a 1 x 2 m tile, a sheet or a slab 5 cm thick (closed: its top and bottom cover
    one place seen from above, not two): the run says it leaves half of the tile uncovered."""
    from test_derived_renewals import slab
    s = ThermalScene(each_backend, direction(10, FROM_X), tile=(1.0, 2.0))
    vertices, triangles = gs.grid_sheet(0.0, 1.0, 0.0, 1.0, 2)
    s.add(*(slab(vertices, triangles) if closed else (vertices, triangles)), "ground")
    s.manager.build()
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        gs.image_kelvin(s, Camera((0.5, 1.0, 0.0), (0.0, 0.0, 1.0), 2.0, pixels=2), spp=1)
    assert warning_ids(seen) == ["tile-uncovered"] and "leaves 50 % of the tile" in str(seen[0].message)


# --- random grounds and plants -----------------------------------------------------------------------------
EXAMPLES = 8 if PROFILE == "ci" else settings().max_examples
PROPERTY = settings(max_examples=EXAMPLES, deadline=None,
                    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
SIDE = 2.0  # the ground covers [0, SIDE]^2, the tile when tiled


@st.composite
def grounds_with_plants(draw):
    """A ground of one or many pieces (one tile mesh placed by transforms, a grid of meshes, two meshes or one,
    in any order), rising along x or flat, tiled or not, with leaves standing on it, floating above it or lying
    below it; one piece or leaf may first stand elsewhere and reach its place by refit_ias(). The choices that
    show most come first, where the search starts."""
    rise = draw(st.sampled_from([0.0, 0.5, 0.3]))
    # a slope faces away from the sun, so that it shows whether it is the ground; leaves face away from it too
    elevation = draw(st.floats(0.4, 0.8)) * math.degrees(math.atan(rise)) if rise else draw(st.floats(20, 60))
    azimuth = 0.0 if rise else draw(st.sampled_from([0.0, 60.0, 135.0, 200.0, 290.0]))
    leaves = draw(st.lists(st.tuples(st.floats(0.35, 1.65), st.floats(0.35, 1.65), st.sampled_from(["on", "above", "below"]),
                                     st.floats(0.25, 0.45), st.floats(20, 70), st.floats(-30, 30)),
                           min_size=1, max_size=6).filter(lambda ls: sum(leaf[2] == "below" for leaf in ls) <= 2))
    return dict(tiled=draw(st.booleans()), rise=rise, layout=draw(st.sampled_from(["instanced", "grid", "split", "one"])),
                pieces=draw(st.integers(2, 3)), order=draw(st.integers(0, 999)), sun=(elevation, azimuth), leaves=leaves,
                one_leaf_mesh=draw(st.booleans()), moved=draw(st.sampled_from(["ground", "leaf"])))


def ground_pieces(s, spec):
    """The pieces of the ground as the spec lays them; their instances."""
    rise, n = spec["rise"], spec["pieces"]
    height = lambda x, y: rise * x  # noqa: E731
    rng = random.Random(spec["order"])
    if spec["layout"] == "one":
        return [s.add(*gs.grid_sheet(0, SIDE, 0, SIDE, 4, height), "ground")]
    if spec["layout"] == "instanced":
        step = SIDE / n
        tile = s.mesh(*gs.grid_sheet(0, step, 0, step, 2, height), "ground")
        xfs = []
        for i in range(n):
            for j in range(n):
                # a slope keeps its tiles upright and unmirrored (a mirror turns a tile's front over)
                quarter = 0 if rise else rng.choice([0, 90, 180, 270])
                mirror = not rise and rng.random() < 0.5
                # turned and mirrored about the tile's centre, so that it covers its own square
                m = turn(quarter, mirror_y=mirror)
                centre = np.array([step / 2, step / 2, 0.0])
                xfs.append(transform(m, np.array([i * step, j * step, rise * i * step]) + centre - m @ centre))
        rng.shuffle(xfs)
        return [s.place(tile, xf) for xf in xfs]
    cuts = np.linspace(0, SIDE, n + 1)
    cells = [(i, 0) for i in range(2)] if spec["layout"] == "split" else [(i, j) for i in range(n) for j in range(n)]
    if spec["layout"] == "split":
        cuts = np.array([0.0, SIDE / 2, SIDE])
    rng.shuffle(cells)
    pieces = []
    for i, j in cells:
        y0, y1 = (0.0, SIDE) if spec["layout"] == "split" else (cuts[j], cuts[j + 1])
        pieces.append(s.add(*gs.grid_sheet(cuts[i], cuts[i + 1], y0, y1, 2, height), "ground"))
    return pieces


def place_leaves(s, spec):
    rise = spec["rise"]
    sun_azimuth = spec["sun"][1]
    shared = s.mesh(*gs.leaf(1.0, 45.0), "leaf") if spec["one_leaf_mesh"] else None
    out = []
    for x, y, where, size, tilt, turn_by in spec["leaves"]:
        azimuth = sun_azimuth + turn_by  # mostly lit from behind, where thin and solid part
        if where == "below":
            size = min(size, 0.3)  # two of them lie under less than half of a piece of the ground
        vertices, triangles = gs.leaf(size, tilt, azimuth)
        ends = vertices[[0, 3]] + [x, y, 0.0]
        ground_low, ground_high = rise * (vertices[:, 0] + x).min(), rise * ends[:, 0].max()
        if where == "on":
            z = ground_high  # its lowest edge touches the ground at its upper end
        elif where == "above":
            z = rise * (vertices[:, 0] + x).max() + 0.25
        else:
            z = ground_low - 0.15 - size * math.sin(math.radians(tilt))
        if shared is None:
            out.append(s.add(vertices + [x, y, z], triangles, "leaf"))
        else:
            # the shared leaf is the unit leaf at tilt 45: scaled, tilted by stretching z, turned to the azimuth
            t = math.radians(tilt)
            stretch = np.diag([size * math.cos(t) / math.cos(math.radians(45.0)), size, size * math.sin(t) / math.sin(math.radians(45.0))])
            out.append(s.place(shared, transform(turn(azimuth) @ stretch, (x, y, z))))
    return out


@PROPERTY
@given(spec=grounds_with_plants())
def test_every_pixel_shows_the_ground_and_the_leaves_as_built(each_backend, spec):
    """The pieces of the ground are the ground, every leaf is thin, wherever it stands and after refit_ias()."""
    s = ThermalScene(each_backend, direction(*spec["sun"]), tile=(SIDE, SIDE) if spec["tiled"] else None)
    ground = ground_pieces(s, spec)
    leaves = place_leaves(s, spec)
    moved = {"leaf": leaves[0], "ground": ground[0]}.get(spec["moved"])
    if moved is not None:
        final = s.transforms[moved][1]
        s.move(moved, transform(final[:, :3], final[:, 3] + [0.0, 0.0, 3.0 if spec["moved"] == "ground" else -3.0]))
    s.manager.build()
    if moved is not None:
        gs.image_kelvin(s, Camera((1.0, 1.0, 0.0), (0.0, 0.0, 1.0), SIDE, pixels=1), spp=1)  # imaged where it stood
        s.move(moved, final)
        s.manager.refit_ias()
    solid = {**dict.fromkeys(ground, True), **dict.fromkeys(leaves, False)}
    camera = Camera((1.0, 1.0, spec["rise"]), direction(45, spec["sun"][1] + 180.0), 1.6, pixels=16)
    check_views(s, solid, [], [camera], key=repr(sorted(spec.items())))


# --- the rule stays put when nothing that matters moves ----------------------------------------------------
@st.composite
def turned_fields(draw):
    """An untiled sloped field of one mesh, of separate meshes or of one tile mesh placed, with plants above
    it and small objects (closed boxes, lone leaves) far beside it, the whole turned about z with its sun."""
    return dict(layout=draw(st.sampled_from(["one", "grid", "instanced"])), pieces=draw(st.integers(2, 3)),
                rise=draw(st.sampled_from([0.25, 0.4])), angle=round(draw(st.floats(0.0, 360.0)), 1),
                order=draw(st.integers(0, 999)),
                leaves=draw(st.lists(st.tuples(st.floats(0.35, 1.65), st.floats(0.35, 1.65), st.floats(0.3, 0.8)),
                                     max_size=3, unique_by=lambda leaf: round(leaf[2], 2))),
                far=draw(st.lists(st.tuples(st.sampled_from(["box", "leaf"]), st.floats(6.0, 15.0), st.floats(0.0, 360.0)),
                                  max_size=2, unique_by=lambda far: round(far[2] / 30.0))))


@PROPERTY
@given(spec=turned_fields())
def test_a_fields_verdict_stays_put_when_it_turns_or_far_objects_are_added(each_backend, spec):
    """Every pixel of the field's slope turned from the sun shows the shaded ground, its plants thin, however
    the field and its sun turn about z and whatever stands far beside it (the field's share of its plan box
    falls to a third as it turns, and to a fifth beside a far box)."""
    rot = turn(spec["angle"])
    centre = np.array([SIDE / 2, SIDE / 2, 0.0])

    def turned(xf):
        return transform(rot @ xf[:, :3], rot @ (xf[:, 3] - centre) + centre)

    elevation = 0.5 * math.degrees(math.atan(spec["rise"]))
    s = ThermalScene(each_backend, direction(elevation, FROM_X + spec["angle"]))
    layout = dict(spec, tiled=False)
    pieces = ground_pieces(s, layout)
    for k in pieces:
        s.move(k, turned(s.transforms[k][1]))
    solid = dict.fromkeys(pieces, True)
    for x, y, up in spec["leaves"]:
        k = s.add(*gs.leaf(0.3, 40, FROM_X), "leaf", turned(transform(offset=(x, y, spec["rise"] * x + up))))
        solid[k] = False
    for kind, distance, azimuth in spec["far"]:
        spot = centre + distance * direction(0.0, azimuth)
        if kind == "box":
            solid[s.add(*gs.closed_box(spot - [0.25, 0.25, 0.0], spot + [0.25, 0.25, 0.1]), "ground")] = True
        else:
            solid[s.add(*gs.leaf(0.3, 40, FROM_X, spot), "leaf")] = False
    s.manager.build()
    target = centre + rot @ np.array([0.0, 0.0, spec["rise"] * SIDE / 2])
    camera = Camera(target, direction(45, FROM_MINUS_X + spec["angle"]), 1.6, pixels=16)
    check_views(s, solid, [], [camera])


def periodic_ridges(x):
    """Ridges 0.12 m high every 0.4 m along x, valleys at multiples of 0.4."""
    phase = np.mod(x, 0.4) / 0.2
    return 0.12 * (1.0 - np.abs(phase - 1.0))


def strip(x0, x1, y0, y1, ridged):
    """A sheet over [x0, x1] x [y0, y1], flat or on the periodic ridges, with a vertex at every bend."""
    bends = [round(b, 9) for b in np.arange(0.0, 2.01, 0.2)] if ridged else []
    xs = sorted({round(x0, 9), round(x1, 9), *[b for b in bends if x0 + 1e-9 < b < x1 - 1e-9]})
    vertices = [[x, y, periodic_ridges(x) if ridged else 0.0] for y in (y0, y1) for x in xs]
    n = len(xs)
    triangles = [t for i in range(n - 1) for t in ([i, i + 1, n + i + 1], [i, n + i + 1, n + i])]
    return np.array(vertices), np.array(triangles)


@st.composite
def shifted_grounds(draw):
    """A tiled 2 x 2 m ground of 0.4 m columns, flat or ridged, covering 3 or 4 of the tile's 5 columns from
    any column on, half a column further on or not, across the walls: one mesh per run of columns, one mesh
    per 0.4 m square, or one square mesh placed (mirrored or turned where that keeps the surface); with small
    leaves in any number above."""
    return dict(layout=draw(st.sampled_from(["runs", "squares", "instanced"])), ridged=draw(st.booleans()),
                columns=draw(st.integers(3, 4)), first=draw(st.integers(0, 4)), half=draw(st.booleans()),
                order=draw(st.integers(0, 999)), leaves=draw(st.sampled_from([0, 1, 400, 2500])))


@PROPERTY
@given(spec=shifted_grounds())
def test_a_tiled_grounds_verdict_stays_put_when_it_is_shifted_across_the_walls(each_backend, spec):
    """Whichever column the ground starts at, however its pieces are cut and placed (a square mesh placed
    many times included, whose pieces meet at the ridges' bends), and however many leaves stand above it, it is
    the ground: the tiled run says what it leaves of the tile uncovered, 20 % per column missing. Its pieces
    join across the walls where the tiles repeat: in two runs neither would cover half of the tile alone."""
    s = ThermalScene(each_backend, direction(40, FROM_X), tile=(SIDE, SIDE))
    rng = random.Random(spec["order"])
    start = 0.4 * spec["first"] + (0.2 if spec["half"] else 0.0)
    spans = []  # [x0, x1) of the ground, cut at the wall x = SIDE
    for k in range(spec["columns"]):
        x0 = (start + 0.4 * k) % SIDE
        x1 = x0 + 0.4
        spans += [(x0, min(x1, SIDE))] + ([(0.0, x1 - SIDE)] if x1 > SIDE + 1e-9 else [])
    if spec["layout"] == "runs":
        runs = []
        for x0, x1 in sorted(spans):
            if runs and abs(runs[-1][1] - x0) < 1e-9:
                runs[-1] = (runs[-1][0], x1)
            else:
                runs.append((x0, x1))
        pieces = [(x0, x1, 0.0, SIDE) for x0, x1 in runs]
    else:
        pieces = [(x0 + a, min(x0 + a + 0.4, x1), y, y + 0.4) for x0, x1 in spans
                  for a in np.arange(0.0, x1 - x0 - 1e-9, 0.4) for y in np.arange(0.0, SIDE - 1e-9, 0.4)]
    rng.shuffle(pieces)
    square = s.mesh(*strip(0.0, 0.4, 0.0, 0.4, spec["ridged"]), "ground") if spec["layout"] == "instanced" else None
    for x0, x1, y0, y1 in pieces:
        # a square whose ridges lie as the square mesh's (valley at its x 0) is placed; the rest are meshes
        if square is not None and abs(x1 - x0 - 0.4) < 1e-9 and abs(x0 / 0.4 - round(x0 / 0.4)) < 1e-9:
            m = turn(rng.choice([0, 90, 180, 270]) if not spec["ridged"] else 0, mirror_y=rng.random() < 0.5)
            centre = np.array([0.2, 0.2, 0.0])
            s.place(square, transform(m, np.array([x0, y0, 0.0]) + centre - m @ centre))
        else:
            s.add(*strip(x0, x1, y0, y1, spec["ridged"]), "ground")
    leaf = s.mesh(*gs.leaf(0.04, 30, FROM_MINUS_X), "leaf")
    for _ in range(spec["leaves"]):
        s.place(leaf, transform(offset=(rng.uniform(0.1, 1.9), rng.uniform(0.1, 1.9), 1.0)))
    s.manager.build()
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        gs.image_kelvin(s, Camera((1.0, 1.0, 0.0), (0.0, 0.0, 1.0), SIDE, pixels=2), spp=1)
    messages = [str(w.message) for w in seen if getattr(w.message, "id", None) == "tile-uncovered"]
    assert len(messages) == 1, [str(w.message) for w in seen]
    assert f"leaves {20 * (5 - spec['columns'])} % of the tile" in messages[0], messages[0]
