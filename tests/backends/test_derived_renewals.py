"""Every table derived from a scene is renewed by every edit that changes what it reads, on every backend:
for each row of the scene-change contract (core/scene_contract.h) that makes a derived table stale (the
ground and the solid table, the instance contacts and coincident triangles, the first copies, the seams, the
bounds), an edit that changes the table's input (both tile sizes, a medium's boundary made or dropped,
moves onto, off and apart, instances and meshes added) gives, after the refresh the contract names, what the
edited scene built fresh gives: its box, closest hits at a seam, thermal image, element irradiance and the
warnings of its runs, bit for bit."""
import warnings

import numpy as np
import pytest

import ground_scenes as gs
from ground_scenes import Camera, ThermalScene, direction, transform

F32, I32 = np.float32, np.int32
TILE = (1.0, 2.0)
# a slope over half of the tile, rising 0.3 along x away from a sun 10 degrees high: the ground in this tile
# (its back slope shaded), thin in a tile twice as long (sunlit from behind)
SUN = direction(10.0, 0.0)


def described(backend, state):
    """The scene of `state` on `backend`, not built. Instances: 0 the slope, 1 and 2 two squares meeting at
    x = 0.5 (a seam), 3 a leaf and 4 its copy, 5 a flat quad and 6 a mesh holding one of its triangles again,
    then those `state` adds."""
    s = ThermalScene(backend, SUN, tile=state["tile"])
    m = s.manager
    sheet_material = m.add_material(0, 0, [0.0, 0.0, 300.0, *gs.KELVIN["ground"]])
    slope, triangles = gs.grid_sheet(0.0, 1.0, 0.0, 1.0, 2, lambda x, y: 0.3 * x)
    if state.get("closed"):
        slope, triangles = slab(slope, triangles)
    s.meshes.append((slope, triangles, "ground"))
    s.place(m.add_mesh(F32(slope), F32(gs.winding_normals(slope, triangles)), I32(triangles), sheet_material),
            transform(offset=state.get("slope", (0.0, 0.0, 0.0))))
    square = s.mesh(*gs.grid_sheet(0.0, 0.4, 0.0, 0.4, 2), "ground")
    s.place(square, transform(offset=(0.1, 1.2, 0.8)))
    s.place(square, transform(offset=state.get("square_b", (0.5, 1.2, 0.8))))
    leaf = s.mesh(*gs.leaf(0.3, 40, 180.0), "leaf")
    s.place(leaf, transform(offset=(0.5, 0.5, 0.6)))
    s.place(leaf, transform(offset=state.get("copy", (0.5, 0.5, 0.6))))
    quad = np.array([[0.1, 1.7, 0.3], [0.5, 1.7, 0.3], [0.5, 1.9, 0.3], [0.1, 1.9, 0.3]])
    s.add(quad, [[0, 1, 2], [0, 2, 3]], "leaf")
    s.add(np.vstack([quad[:3], [[0.5, 1.5, 0.3]]]), [[0, 1, 2], [1, 0, 3]], "leaf",
          transform(offset=state.get("twin", (0.0, 0.0, 0.0))))
    for offset in state.get("more_copies", []):
        s.place(leaf, transform(offset=offset))
    if state.get("plate_under"):
        s.add(*gs.grid_sheet(0.0, 1.0, 0.0, 2.0, 1, lambda x, y: 0.0 * x - 0.5), "ground")
    if "small_plate" in state:
        # instance 7: a plate of 0.9 x 0.9 m, under most of the slope where it stands at (0.05, 0.05, -0.5)
        s.add(*gs.grid_sheet(0.0, 0.9, 0.0, 0.9, 1), "ground", transform(offset=state["small_plate"]))
    if state.get("boundary"):
        # the slope's material bounds a medium: light crosses it and nothing stands on it
        map_ = [-1] * 3
        map_[sheet_material] = 0
        m.set_optical_turbid_media(F32([0.5]), I32([0]), I32([1]), F32([0.0]), I32(map_))
    return s


def slab(top, triangles):
    """The sheet closed into a slab 5 cm thick: its top, its bottom 5 cm below (wound down) and its sides."""
    n = len(top)
    vertices = np.vstack([top, top - [0.0, 0.0, 0.05]])
    faces = [*triangles, *(triangles[:, ::-1] + n)]
    side = int(round(np.sqrt(n))) - 1  # the grid's cells per side
    ring = [j for j in range(side)] + [side + j * (side + 1) for j in range(side)] + \
           [n - 1 - j for j in range(side)] + [(side - j) * (side + 1) for j in range(side)]
    for a, b in zip(ring, ring[1:] + ring[:1]):
        faces += [[a, b + n, b], [a, a + n, b + n]]
    return vertices, np.array(faces)


def observed(backend, s):
    """What the scene's runs show of its derived tables."""
    out = {"aabb": np.asarray(s.manager.aabb(), np.float64)}
    # rays straight down along the squares' seam and through the leaf and the quads
    xs, ys = np.meshgrid(np.linspace(0.45, 0.55, 11), np.linspace(1.25, 1.55, 4))
    origins = np.column_stack([xs.ravel(), ys.ravel(), np.full(xs.size, 3.0)]).astype(F32)
    down = np.tile(F32([0.0, 0.0, -1.0]), (len(origins), 1))
    if hasattr(backend, "trace_closest"):
        hits = backend.trace_closest(s.manager, origins, down)
        out.update({f"hit {k}": np.asarray(v) for k, v in hits.items() if k != "_execution"})
    else:
        points = backend.lidar(s.manager, origins.ravel(), down.ravel(), len(origins), direct_mode=True,
                               min_range=0.0, max_range=10.0)["points"]
        out["lidar"] = points[np.lexsort(points.T[::-1])]  # in the order the device wrote them
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        out["image"] = gs.image_kelvin(s, Camera((0.5, 1.0, 0.3), direction(50, 180.0), 2.2, pixels=16), spp=2)
        n = s.manager.n_primitives()
        optics = {k: np.full((1, n), 0.1, F32) for k in ("sw_reflectance", "sw_back_reflectance", "sw_transmittance")}
        faces = backend.element_irradiance_multiband(s.manager, 1, 16, F32([1.0]), F32([0.2]), sun_dir=tuple(SUN),
                                                     max_depth=3, **optics)
    out["elements"] = np.concatenate([np.ravel(f) for f in faces])
    out["warnings"] = sorted((getattr(w.message, "id", None), str(w.message)) for w in seen)
    return out


def set_tile(size):
    return lambda s: s.manager.set_repetitive(64, *size) if size else s.manager.set_repetitive(0, 0.0, 0.0)


def move(instance, offset):
    return lambda s: s.move(instance, transform(offset=offset))


def boundary(on):
    def edit(s):
        if on:
            s.manager.set_optical_turbid_media(F32([0.5]), I32([0]), I32([1]), F32([0.0]), I32([-1, -1, 0]))
        else:
            s.manager.set_optical_turbid_media(F32([]), I32([]), I32([]), F32([]), I32([-1, -1, -1]))
    return edit


def moves(instance, offsets, refit_between=False):
    """Moves an instance to each offset in turn (traced by refit_ias() after each but the last where
    `refit_between`), with no run between: what was surveyed is where it first stood."""
    def edit(s):
        for k, offset in enumerate(offsets):
            if k > 0 and refit_between:
                s.manager.refit_ias()
            s.move(instance, transform(offset=offset))
    return edit


def add_copy(offset):
    return lambda s: s.place(s.transforms[3][0], transform(offset=offset))


def add_plate(s):
    s.add(*gs.grid_sheet(0.0, 1.0, 0.0, 2.0, 1, lambda x, y: 0.0 * x - 0.5), "ground")


BASE = {"tile": TILE}
UNDER, BESIDE, ABOVE = (0.05, 0.05, -0.5), (0.05, 1.05, -0.5), (0.05, 1.05, 2.0)
# (the state before, the edit, the state after, the refresh the contract names), by what the edit renews
ROWS = [
    pytest.param(BASE, set_tile((1.0, 4.0)), {"tile": (1.0, 4.0)}, None, id="ground: the tile's y size"),
    pytest.param(BASE, set_tile((2.0, 2.0)), {"tile": (2.0, 2.0)}, None, id="ground: the tile's x size"),
    pytest.param(BASE, set_tile(None), {"tile": None}, None, id="ground: tiling off"),
    pytest.param({"tile": None}, set_tile(TILE), BASE, None, id="ground: tiling on"),
    pytest.param({**BASE, "closed": True}, boundary(True), {**BASE, "closed": True, "boundary": True}, None,
                 id="ground: a medium's boundary made"),
    pytest.param({**BASE, "closed": True, "boundary": True}, boundary(False), {**BASE, "closed": True}, None,
                 id="ground: a medium's boundary dropped"),
    pytest.param(BASE, move(0, (0.0, 0.0, 1.2)), {**BASE, "slope": (0.0, 0.0, 1.2)}, "refit",
                 id="ground and bounds: the slope lifted over the squares"),
    pytest.param(BASE, move(2, (0.6, 1.2, 0.8)), {**BASE, "square_b": (0.6, 1.2, 0.8)}, "refit",
                 id="seams: a square moved apart"),
    pytest.param({**BASE, "square_b": (0.6, 1.2, 0.8)}, move(2, (0.5, 1.2, 0.8)), BASE, "refit",
                 id="seams: a square moved to meet its neighbour"),
    pytest.param(BASE, move(4, (0.5, 0.5, 0.9)), {**BASE, "copy": (0.5, 0.5, 0.9)}, "refit",
                 id="first copies: a copy moved off its first"),
    pytest.param({**BASE, "copy": (0.5, 0.5, 0.9)}, move(4, (0.5, 0.5, 0.6)), BASE, "refit",
                 id="first copies: a leaf moved onto another"),
    pytest.param(BASE, move(6, (0.0, 0.0, 0.2)), {**BASE, "twin": (0.0, 0.0, 0.2)}, "refit",
                 id="contacts: a coincident triangle moved apart"),
    pytest.param({**BASE, "twin": (0.0, 0.0, 0.2)}, move(6, (0.0, 0.0, 0.0)), BASE, "refit",
                 id="contacts: a triangle moved onto another"),
    pytest.param(BASE, add_copy((0.5, 0.5, 0.6)), {**BASE, "more_copies": [(0.5, 0.5, 0.6)]}, "build",
                 id="first copies: a copy added"),
    pytest.param(BASE, add_plate, {**BASE, "plate_under": True}, "build", id="ground: a plate added under the slope"),
    *[pytest.param({**state, "small_plate": UNDER}, moves(7, path, between), {**state, "small_plate": path[-1]}, "refit",
                   id=f"ground, {name}: a plate under the slope moved {how}")
      for name, state in (("tiled", BASE), ("untiled", {"tile": None}))
      for how, path, between in (("from under it to above elsewhere", [ABOVE], False),
                                 ("beside it, then above", [BESIDE, ABOVE], False),
                                 ("beside it, refit, then above", [BESIDE, ABOVE], True))],
]


@pytest.mark.parametrize("before, edit, after, refresh", ROWS)
def test_an_edit_renews_what_it_changes_as_a_fresh_build_has_it(each_backend, before, edit, after, refresh):
    scene = described(each_backend, before)
    scene.manager.build()
    was = observed(each_backend, scene)  # the derived tables measured, as runs read them
    edit(scene)
    if refresh == "refit":
        scene.manager.refit_ias()
    elif refresh == "build":
        scene.manager.build()
    got = observed(each_backend, scene)
    fresh = described(each_backend, after)
    fresh.manager.build()
    want = observed(each_backend, fresh)
    assert got.keys() == want.keys()
    for key in want:
        if key == "warnings":
            assert got[key] == want[key]
        else:
            np.testing.assert_array_equal(got[key], want[key], err_msg=key)
    assert any(not np.array_equal(was[k], want[k]) if k != "warnings" else was[k] != want[k] for k in want), \
        "the edit changes nothing the runs show"
