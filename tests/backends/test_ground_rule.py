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
