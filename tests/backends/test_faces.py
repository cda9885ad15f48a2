"""Which side of a triangle is its front, the same on every backend: the winding after the instance's
transform (right-hand rule; a mirroring transform flips it), never the vertex normals, which move no light. And
which of two coincident surfaces takes a hit: of exact copies (one mesh under one transform) the first."""
import importlib
import re
import warnings
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pytest

from agreement import assert_agree, exact
from backend_scenes import QUAD, quad
from warning_checks import warns
from workflows import forward_estimates

F32 = np.float32
DOWN_WOUND = QUAD[:, ::-1].copy()
MIRROR_X = F32([-1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0])  # x -> 1 - x: the leaf stays where it is, its winding turns
IDENTITY = F32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0])
LEAF_AREA = 0.25


def leaf_over_black_ground(manager, indices, normals_z, transform, front=0.0, back=0.5):
    """A 0.5 x 0.5 m leaf 0.5 m up in a periodic 1 x 1 m tile over a black ground, under a unit sun at the
    zenith; it reflects `front` on its front and `back` on its back and transmits nothing."""
    manager.set_num_bands(1)
    manager.upload_spectral_params(F32([0.0, front, back, 0.0, 1.0]))  # ground | front | back | tau | sun
    ground = manager.add_instance(manager.add_mesh(*quad(0, 0, 1, 1), manager.add_material(0, 0)), 0.0, 0.0, 0.0)
    vertices, _, _ = quad(0.25, 0.25, 0.75, 0.75, 0.5)
    normals = np.tile(F32([0, 0, normals_z]), (4, 1))
    leaf = manager.add_mesh(vertices, normals, indices, manager.add_material(13, 1, [0.5, 0.5]))
    manager.add_instance_xform(leaf, transform)
    manager.set_emitter(0, F32([0, 0, 1]), 4)
    manager.set_repetitive(30, 1.0, 1.0)
    manager.build()
    manager.set_measurement_plane(1.0)
    return ground


def leaf_rows(backend, scene, ground, num_photons):
    result = backend.forward_field(scene, 1, 1, F32([0.0, 1.0]), num_photons, 1, per_leaf=True,
                                   terrain_instance_id=ground)
    offsets = np.asarray(scene.get_instance_primitive_offsets())
    return np.asarray(result["leaf"], np.float64)[offsets[1]:offsets[2], 0]


# (indices, vertex normals' z, transform): which way the leaf's top faces by its winding after the transform
LEAVES = {
    "wound down, normals up": (DOWN_WOUND, 1.0, IDENTITY, "back"),
    "wound up, normals down": (QUAD, -1.0, IDENTITY, "front"),
    "wound up, mirrored": (QUAD, 1.0, MIRROR_X, "back"),
    "wound down, mirrored": (DOWN_WOUND, -1.0, MIRROR_X, "front"),
}


@pytest.mark.parametrize("case", LEAVES)
def test_the_winding_names_the_front(each_backend, case):
    """The sun falls on the leaf's top: it absorbs all of it (0.25 W) when the top is its front (reflectance 0)
    and half (0.125 W) when the top is its back (reflectance 0.5); what is reflected escapes upwards."""
    indices, normals_z, transform, top = LEAVES[case]
    scene = each_backend.new_scene()
    ground = leaf_over_black_ground(scene, indices, normals_z, transform)
    want = LEAF_AREA * (1.0 if top == "front" else 0.5)

    def run(n):
        return {"leaf": leaf_rows(each_backend, scene, ground, n).sum(keepdims=True)}

    got = forward_estimates(run, 4000, 8, ["leaf"])["leaf"]
    assert_agree(got, exact([want]), f"{each_backend.name} {case}", detect=0.3)


def scanned_leaves(seed=3, n=40):
    """Flat leaves of a scan: random tilts, each wound either way, with normals that a normal-fixing step
    turned to the upper side (the `fixed` set) or that follow each leaf's winding (the `wound` set)."""
    rng = np.random.default_rng(seed)
    vertices, fixed, wound, triangles = [], [], [], []
    for k in range(n):
        centre = rng.uniform([0.2, 0.2, 0.2], [0.8, 0.8, 0.7])
        normal = rng.normal(size=3) + [0, 0, 1.0]
        normal /= np.linalg.norm(normal)
        u = np.cross(normal, [1.0, 0.0, 0.0])
        u /= np.linalg.norm(u)
        w = np.cross(normal, u)
        vertices += [centre + 0.05 * a * u + 0.04 * b * w for a, b in ((-1, -1), (1, -1), (1, 1), (-1, 1))]
        flip = rng.random() < 0.5
        by_winding = -normal if flip else normal
        fixed += [normal if normal[2] > 0 else -normal] * 4
        wound += [by_winding] * 4
        quads = QUAD[:, ::-1] if flip else QUAD
        triangles += (quads + 4 * k).tolist()
    return F32(vertices), F32(fixed), F32(wound), np.int32(triangles)


def test_vertex_normals_do_not_turn_a_face(each_backend):
    """A scanned plant whose normals were fixed to point up but whose winding was not: each leaf absorbs what
    it absorbs with normals that follow its winding (the same photons, so the same tallies), its front and
    back reflecting differently."""
    vertices, fixed, wound, triangles = scanned_leaves()
    got = {}
    for name, normals in (("fixed", fixed), ("wound", wound)):
        scene = each_backend.new_scene()
        scene.set_num_bands(1)
        scene.upload_spectral_params(F32([0.1, 0.05, 0.4, 0.1, 1.0]))
        ground = scene.add_instance(scene.add_mesh(*quad(0, 0, 1, 1), scene.add_material(0, 0)), 0.0, 0.0, 0.0)
        scene.add_instance(scene.add_mesh(vertices, normals, triangles, scene.add_material(13, 1, [0.5, 0.5])),
                           0.0, 0.0, 0.0)
        scene.set_emitter(0, F32([0.3, 0.1, 0.9]) / np.linalg.norm([0.3, 0.1, 0.9]), 4)
        scene.set_repetitive(30, 1.0, 1.0)
        scene.build()
        scene.set_measurement_plane(1.0)
        got[name] = leaf_rows(each_backend, scene, ground, 100_000)
    assert got["fixed"].sum() > 0
    np.testing.assert_allclose(got["fixed"], got["wound"], rtol=1e-5, atol=1e-9)


# a leaf of two triangles and a zero-area triangle at a vertex of its own (a scan's repeated corner)
SCAN_VERTICES = F32([[0, 0, 0.5], [0.2, 0, 0.5], [0.2, 0.2, 0.5], [0, 0.2, 0.5], [0.1, 0.1, 0.5]])
SCAN_TRIANGLES = np.int32([[0, 1, 2], [0, 2, 3], [4, 4, 2]])


def docs_vertex_normals():
    """The vertex-normal recipe of docs/scenes.md, as printed."""
    page = (Path(__file__).resolve().parents[2] / "docs" / "scenes.md").read_text()
    (block,) = [b for b in re.findall(r"^```python\n(.*?)^```$", page, re.S | re.M) if "def vertex_normals" in b]
    namespace = {"np": np}
    exec(block, namespace)
    return namespace["vertex_normals"]


def test_the_docs_normals_of_a_scan_with_a_zero_area_triangle_are_taken(manager):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        normals = docs_vertex_normals()(SCAN_VERTICES, SCAN_TRIANGLES)
    np.testing.assert_allclose(np.linalg.norm(normals, axis=1), 1.0, rtol=1e-6)
    np.testing.assert_array_equal(normals[:4], np.tile(F32([0, 0, 1]), (4, 1)))  # the leaf's own, by winding
    assert manager.add_mesh(SCAN_VERTICES, normals, SCAN_TRIANGLES) == 0


def test_a_normal_that_is_not_finite_names_its_zero_area_triangle(manager):
    normals = np.tile(F32([0, 0, 1]), (5, 1))
    normals[4] = np.nan
    with pytest.raises(ValueError, match=r"^mesh normal 4 is not finite: vertex 4 is a corner of triangle 2, which "
                                         r"spans no area .*the likely cause"):
        manager.add_mesh(SCAN_VERTICES, normals, SCAN_TRIANGLES)
    normals[4] = F32([0, 0, 1])
    normals[1] = np.nan  # a corner of leaf triangles only: no cause to name
    with pytest.raises(ValueError, match=r"^mesh normal 1 is not finite$"):
        manager.add_mesh(SCAN_VERTICES, normals, SCAN_TRIANGLES)
    assert manager.add_mesh(SCAN_VERTICES, np.tile(F32([0, 0, 1]), (5, 1)), SCAN_TRIANGLES) == 0


def plant_scene(manager, copies, moved=None):
    """The scanned leaves as one plant over a black ground in a periodic 1 x 1 m tile, the plant added
    `copies` times at one place (or the last copy at `moved`)."""
    vertices, _, wound, triangles = scanned_leaves(seed=7, n=20)
    manager.set_num_bands(1)
    manager.upload_spectral_params(F32([0.0, 0.05, 0.05, 0.0, 1.0]))
    ground = manager.add_instance(manager.add_mesh(*quad(0, 0, 1, 1), manager.add_material(0, 0)), 0.0, 0.0, 0.0)
    plant = manager.add_mesh(vertices, wound, triangles, manager.add_material(13, 1, [0.5, 0.5]))
    places = [(0.0, 0.0, 0.0)] * copies
    if moved is not None:
        places[-1] = moved
    for place in places:
        manager.add_instance(plant, *place)
    manager.set_emitter(0, F32([0.3, 0.1, 0.9]) / np.linalg.norm([0.3, 0.1, 0.9]), 4)
    manager.set_repetitive(30, 1.0, 1.0)
    return ground


def per_instance(backend, scene, ground, num_photons=100_000):
    result = backend.forward_field(scene, 1, 1, F32([0.0, 1.0]), num_photons, 1, per_leaf=True,
                                   terrain_instance_id=ground)
    offsets = np.asarray(scene.get_instance_primitive_offsets())
    leaf = np.asarray(result["leaf"], np.float64)[:, 0]
    return [leaf[offsets[i]:offsets[i + 1]].sum() for i in range(1, len(offsets) - 1)]


def test_a_plant_added_twice_warns_and_its_first_copy_takes_every_hit(each_backend):
    """Two exact copies are one surface, whose closest hit is a tie: on every backend the first copy takes
    every hit, so it absorbs what the plant added once absorbs (the same photons: the same tallies) and the
    copy nothing; moved apart, each is a plant of its own again."""
    once = each_backend.new_scene()
    ground = plant_scene(once, 1)
    once.build()
    once.set_measurement_plane(1.0)
    (alone,) = per_instance(each_backend, once, ground)

    twice = each_backend.new_scene()
    ground = plant_scene(twice, 2)
    with warns("instance-copies-another", r"^build: instances 1 and 2 place mesh 1 under the same transform \(1 "
                                          r"instance copies an earlier one exactly\): .*first added \(instance 1\)"):
        twice.build()
    twice.set_measurement_plane(1.0)
    first, copy = per_instance(each_backend, twice, ground)
    assert alone > 0 and copy == 0
    np.testing.assert_allclose(first, alone, rtol=1e-5)

    # the copy moved away and back by refits: parted it takes light of its own, back it takes none again
    twice.update_instance_transform(2, F32([1, 0, 0, 0.5, 0, 1, 0, 0, 0, 0, 1, 0]))
    twice.refit_ias()
    assert min(per_instance(each_backend, twice, ground)) > 0
    twice.update_instance_transform(2, IDENTITY)
    twice.refit_ias()
    first, copy = per_instance(each_backend, twice, ground)
    assert copy == 0
    np.testing.assert_allclose(first, alone, rtol=1e-5)


def plant_elements(backend, copies, as_meshes=False):
    """Top, bottom and sunlit fraction of every element of plant_scene's plant added `copies` times at one place
    (as instances of its mesh, or `as_meshes` each a mesh of its own), under the sun and a sky, from the many-band
    element engine: the leaves reflect and transmit, the ground is black. One row per copy."""
    scene = backend.new_scene()
    plant_scene(scene, 1)
    if copies > 1:
        vertices, _, wound, triangles = scanned_leaves(seed=7, n=20)
        for _ in range(copies - 1):
            scene.add_instance(scene.add_mesh(vertices, wound, triangles, 1) if as_meshes else 1, 0.0, 0.0, 0.0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the copies' warning (test_a_plant_added_twice_warns...)
        scene.build()
    leaf = np.asarray(scene.get_primitive_mat_ids()) == 1
    optics = {key: F32(np.where(leaf, value, 0.0))[None, :] for key, value in
              (("sw_reflectance", 0.1), ("sw_back_reflectance", 0.15), ("sw_transmittance", 0.1))}
    faces = backend.element_irradiance_multiband(scene, 1, 64, [1.0], [0.2], sun_dir=(0.3, 0.1, 0.9), max_depth=4,
                                                 **optics)
    # (copies, 3, the plant's triangles): the ground's two triangles come first
    return np.stack([np.asarray(a, np.float64).ravel()[2:].reshape(copies, -1) for a in faces], axis=1)


@pytest.mark.parametrize("as_meshes", [False, True], ids=["an instance copied", "a mesh loaded twice"])
def test_a_plant_added_twice_takes_one_plants_light_in_the_element_engines(each_backend, as_meshes):
    """The tie rule holds for the element engines too: of two coincident copies of a plant, the first's
    triangles take what the plant added once takes (the same samples), and the other's none, on every face and
    in the sunlit fraction, so the pair absorbs one plant's light, as the photons give it."""
    (alone,) = plant_elements(each_backend, 1)
    first, copy = plant_elements(each_backend, 2, as_meshes)
    assert alone[0].sum() > 0 and not copy.any(), copy
    np.testing.assert_allclose(first, alone, rtol=1e-5, atol=1e-7)


def plant_loaded_twice(manager, vertices, normals, triangles):
    manager.add_instance(manager.add_mesh(vertices, normals, triangles, 0), 0.0, 0.0, 0.0)
    manager.add_instance(manager.add_mesh(vertices, normals, triangles, 0), 0.0, 0.0, 0.0)


def triangle_listed_twice(manager, vertices, normals, triangles):
    # the second time wound the other way, as a leaf given both faces is
    manager.add_instance(manager.add_mesh(vertices, normals, np.concatenate([triangles, triangles[5:6, ::-1]]), 0))


def quad_listed_twice(manager, vertices, normals, triangles):
    # a mesh of a few triangles, as a tile of a ground is
    quad = np.int32([[0, 1, 2], [0, 2, 3]])
    manager.add_instance(manager.add_mesh(vertices[:4], normals[:4], np.concatenate([quad, quad[:, ::-1]]), 0))


def flat_meshes_sharing_a_triangle(manager, vertices, normals, triangles):
    # two flat meshes at one height, the second holding one of the first's triangles: their boxes share an area
    # but no volume
    flat = np.float32([[0, 0, 0.2], [1, 0, 0.2], [1, 1, 0.2], [0, 1, 0.2], [2, 0, 0.2], [2, 1, 0.2]])
    up = np.tile(np.float32([0, 0, 1]), (6, 1))
    manager.add_instance(manager.add_mesh(flat[:4], up[:4], np.int32([[0, 1, 2], [0, 2, 3]]), 0))
    manager.add_instance(manager.add_mesh(flat, up, np.int32([[1, 4, 5], [1, 5, 2], [0, 1, 2]]), 0))


def staircase(manager, vertices, normals, triangles):
    # one mesh of two small triangles, the second a step (+9, -9) from the first, placed eight times a step
    # apart: each placement's first triangle lies on the one before's second, and their boxes (10 m wide)
    # lie mostly in cells diagonal to each other
    corners = np.float32([[0, 0, 0], [1, 0, 0], [0, 1, 0], [9, -9, 0], [10, -9, 0], [9, -8, 0]])
    step = manager.add_mesh(corners, np.tile(np.float32([0, 0, 1]), (6, 1)), np.int32([[0, 1, 2], [3, 4, 5]]), 0)
    for k in range(8):
        manager.add_instance(step, 9.0 * k, -9.0 * k, 0.0)


@pytest.mark.parametrize("add, message", [
    (plant_loaded_twice, r"^build: 40 triangles coincide with another \(the first: triangle 0 of instance 1 on "
                         r"triangle 0 of instance 0\)"),
    (triangle_listed_twice, r"^build: 1 triangle coincides with another \(the first: triangle 40 of instance 0 on "
                            r"triangle 5 of instance 0\)"),
    (quad_listed_twice, r"^build: 2 triangles coincide with another \(the first: triangle 2 of instance 0 on "
                        r"triangle 0 of instance 0\)"),
    (flat_meshes_sharing_a_triangle, r"^build: 1 triangle coincides with another \(the first: triangle 2 of "
                                     r"instance 1 on triangle 0 of instance 0\)"),
    (staircase, r"^build: 7 triangles coincide with another \(the first: triangle 0 of instance 1 on triangle 1 of "
                r"instance 0\)")])
def test_coincident_triangles_warn(manager, add, message):
    vertices, _, wound, triangles = scanned_leaves(seed=7, n=20)
    add(manager, vertices, wound, triangles)
    with warns("coincident-triangles", message):
        manager.build()


def test_crossed_billboards_at_one_place_are_two_surfaces(each_backend):
    """Two instances of one upright billboard at one place, the second turned 90 degrees about z, so that
    their boxes cross: one mesh and one translation, but not one transform, so neither copies the other. Each
    takes its own light from a sun between them (a copy takes none), about alike, and the build is silent."""
    scene = each_backend.new_scene()
    scene.set_num_bands(1)
    scene.upload_spectral_params(F32([0.3, 1.0, 0.2]))
    panel = np.float32([[-0.5, 0, 0], [0.5, 0, 0], [0.5, 0, 1], [-0.5, 0, 1]])
    billboard = scene.add_mesh(panel, np.tile(F32([0, -1, 0]), (4, 1)), np.int32([[0, 1, 2], [0, 2, 3]]),
                               scene.add_material(0, 0))
    scene.add_instance_xform(billboard, F32([[1, 0, 0, 1], [0, 1, 0, 1], [0, 0, 1, 0]]).ravel())
    scene.add_instance_xform(billboard, F32([[0, -1, 0, 1], [1, 0, 0, 1], [0, 0, 1, 0]]).ravel())
    sun = F32([0.5, -0.5, 0.707])
    scene.set_emitter(0, sun, 1)
    scene.set_sky(2)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        scene.build()
    top, bottom = (np.asarray(face, np.float64).ravel() for face in
                   each_backend.element_irradiance(scene, 0, 256, sun_irradiance=1.0, sky_diffuse_radiance=0.2,
                                                   sun_dir=tuple(float(c) for c in sun / np.linalg.norm(sun))))
    per_instance = (top + bottom).reshape(2, 2).sum(axis=1)
    assert per_instance.min() > 0.5 * per_instance.max(), per_instance


def test_the_examples_row_crop_runs_on_every_backend(each_backend, monkeypatch):
    """The examples' shared scene builder gives vertex normals, which the Vulkan forward runs need (the CPU
    and OptiX shade flat without them): its field runs on every backend and the leaves absorb light."""
    monkeypatch.syspath_prepend(str(Path(__file__).resolve().parents[2] / "examples"))
    row_crop = importlib.import_module("row_crop")
    scene = each_backend.new_scene()
    scene.set_num_bands(1)
    scene.upload_spectral_params(F32([0.1, 0.1, 0.1, 0.05, 1.0]))
    soil, _ = row_crop.add_row_crop(scene, scene.add_material(0, 0), scene.add_material(13, 1, [0.5, 0.5]), lai=1.0)
    scene.set_emitter(0, F32([0, 0, 1]), 4)
    scene.set_repetitive(30, row_crop.ROW_SPACING, row_crop.TILE_Y)
    scene.build()
    scene.set_measurement_plane(scene.max_height())
    result = each_backend.forward_field(scene, 1, 1, F32([0.0, scene.max_height()]), 20_000, 1, per_leaf=True,
                                        terrain_instance_id=soil)
    assert np.asarray(result["grid"]).sum() > 0


# One strip, placed twice at each of four places of a 2 x 2 m tile, the second time under another transform
# about the same place: (its 3 x 3 part, the first copy's, whether the two are exact copies). Turned, mirrored
# and scaled copies share the first's mesh and translation, not its transform. A 180-degree turn written
# with +0 and the one numpy gives rounded (-0 where sin(pi) was negative) are one transform.
STRIP = (0.12, 0.45, -0.1, 0.1, 0.05)  # x0, x1, y0, y1, z: off the place, so that turned and mirrored copies
TURNED_HALF = np.diag([-1.0, -1.0, 1.0])  # do not overlap the first
NUMPY_HALF = np.round(np.array([[np.cos(np.pi), -np.sin(np.pi), 0], [np.sin(np.pi), np.cos(np.pi), 0], [0, 0, 1]]))
COPIES = {
    "turned 90 degrees": (np.array([[0.0, -1, 0], [1, 0, 0], [0, 0, 1]]), np.eye(3), False),
    "mirrored": (np.diag([-1.0, 1, 1]), np.eye(3), False),
    "scaled": (1.2 * np.eye(3), np.eye(3), False),
    "equal but for -0": (NUMPY_HALF, TURNED_HALF, True),
}
COPY_PLACES = [(0.5, 0.5), (1.5, 0.5), (0.4, 1.5), (1.5, 1.5)]
COPY_HEIGHT = 0.3


def copy_transform(linear, place):
    return F32(np.column_stack([linear, [*place, COPY_HEIGHT]]))


def strip_footprint(transform):
    """The strip's corners in world x, y and its height, under `transform` (3 x 4)."""
    x0, x1, y0, y1, z = STRIP
    corners = np.array([[x0, y0, z, 1], [x1, y0, z, 1], [x1, y1, z, 1], [x0, y1, z, 1]]) @ np.float64(transform).T
    return corners[:, :2], corners[0, 2]


def near(footprint, points, reach=0.01):
    """Whether each point lies within `reach` of the axis-aligned rectangle with corners `footprint`."""
    return np.all((points >= footprint.min(axis=0) - reach) & (points <= footprint.max(axis=0) + reach), axis=1)


def copies_scene(manager):
    """The pairs of COPIES over a black ground, black strips, a unit sun at the zenith; instance 0 is the
    ground, 2 k + 1 and 2 k + 2 the pair of case k."""
    manager.set_num_bands(1)
    manager.upload_spectral_params(F32([0.0, 0.0, 1.0]))  # ground and strips | sun
    ground = manager.add_instance(manager.add_mesh(*quad(0, 0, 2, 2), manager.add_material(0, 0)), 0.0, 0.0, 0.0)
    x0, x1, y0, y1, z = STRIP
    strip = manager.add_mesh(*quad(x0, y0, x1, y1, z), manager.add_material(0, 0))
    for (copy, first, _), place in zip(COPIES.values(), COPY_PLACES):
        manager.add_instance_xform(strip, copy_transform(first, place).ravel())
        manager.add_instance_xform(strip, copy_transform(copy, place).ravel())
    manager.set_emitter(0, F32([0, 0, 1]), 2)
    manager.set_repetitive(30, 2.0, 2.0)
    return ground


@dataclass
class CopyCase:
    first_xy: np.ndarray  # footprint corners (4, 2) and height of each copy
    copy_xy: np.ndarray
    first_z: float
    copy_z: float
    exact: bool
    points: np.ndarray  # (n, 2) where rays come straight down

    def want_hits(self):
        """The instance (of the pair) and the height each ray meets: the first copy takes an exact copy's."""
        return (0, self.first_z) if self.exact else (1, self.copy_z)

    def want_absorbed(self):
        """Per copy, its sunlit area: what no strip above it covers (an exact copy takes nothing)."""
        if self.exact:
            return [box_area(self.first_xy), 0.0]
        return [box_area(self.first_xy, None if self.first_z >= self.copy_z else self.copy_xy),
                box_area(self.copy_xy, None if self.copy_z >= self.first_z else self.first_xy)]


def copy_cases():
    """COPIES as placed, with points on the second copy only (for an exact copy, on the strip)."""
    cases = []
    for (copy, first, exact_copy), place in zip(COPIES.values(), COPY_PLACES):
        (first_xy, first_z), (copy_xy, copy_z) = (strip_footprint(copy_transform(m, place)) for m in (first, copy))
        u, v = (a.ravel() for a in np.meshgrid(np.linspace(0.05, 0.95, 7), np.linspace(0.1, 0.9, 3)))
        points = copy_xy[0] + np.outer(u, copy_xy[1] - copy_xy[0]) + np.outer(v, copy_xy[3] - copy_xy[0])
        if not exact_copy:
            points = points[~near(first_xy, points)]
        cases.append(CopyCase(first_xy, copy_xy, first_z, copy_z, exact_copy, points))
    return cases


def box_area(xy, over=None):
    """The area of the axis-aligned rectangle with corners `xy`, less what the one with corners `over` covers."""
    lo, hi = xy.min(axis=0), xy.max(axis=0)
    covered = 0.0
    if over is not None:
        covered = np.clip(np.minimum(hi, over.max(axis=0)) - np.maximum(lo, over.min(axis=0)), 0, None).prod()
    return (hi - lo).prod() - covered


def test_only_exact_copies_are_one_surface(each_backend):
    """A copy of a strip at the same place is an exact copy only under the same transform, -0 and +0 alike:
    the exact copy warns and takes no hit (its first takes them all), while a copy turned, mirrored or scaled
    about the same place is a surface of its own. Rays straight down at the points only the second copy
    covers meet it (closest hit, and a LiDAR return at its height); per copy, each absorbs the sun on the
    area no other strip shades (the exact copy nothing)."""
    cases = copy_cases()
    scene = each_backend.new_scene()
    ground = copies_scene(scene)
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        scene.build()
    got = [(getattr(w.message, "id", None), str(w.message)) for w in record]
    assert len(got) == 1 and got[0][0] == "instance-copies-another" and re.match(
        r"build: instances 7 and 8 place mesh 1 under the same transform \(1 instance copies", got[0][1]), got
    scene.set_measurement_plane(1.0)

    owner = np.concatenate([np.full(len(c.points), k) for k, c in enumerate(cases)])
    names = np.array(list(COPIES))[owner]
    want_instance = np.array([2 * k + 1 + c.want_hits()[0] for k, c in enumerate(cases)])[owner]
    want_z = np.array([c.want_hits()[1] for c in cases])[owner]
    origins = F32(np.column_stack([np.concatenate([c.points for c in cases]), np.full(len(owner), 2.0)]))
    down = np.tile(F32([0, 0, -1]), (len(owner), 1))

    def which(wrong):
        return dict(zip(*np.unique(names[wrong], return_counts=True)))

    if hasattr(each_backend, "trace_closest"):
        hits = each_backend.trace_closest(scene, origins, down)
        wrong = (np.asarray(hits["instance_id"]) != want_instance) | ~np.isclose(2.0 - hits["t"], want_z, atol=1e-5)
        assert not wrong.any(), f"closest hits off the copy: {which(wrong)}"
    points = each_backend.lidar(scene, origins.ravel(), down.ravel(), len(owner), direct_mode=True, min_range=0.0,
                                max_range=10.0)["points"]
    heights = np.full(len(owner), np.nan)
    heights[np.asarray(points[:, 7], int)] = points[:, 2]
    wrong = ~np.isclose(heights, want_z, rtol=0, atol=1e-5)
    assert not wrong.any(), f"LiDAR returns off the copy: {which(wrong)}"

    want = [area for c in cases for area in c.want_absorbed()]
    offsets = np.asarray(scene.get_instance_primitive_offsets())

    def run(n):
        result = each_backend.forward_field(scene, 1, 1, F32([0.0, 1.0]), n, 1, per_leaf=True,
                                            terrain_instance_id=ground)
        leaf = np.asarray(result["leaf"], np.float64)[:, 0]
        return {"copies": np.array([leaf[offsets[i]:offsets[i + 1]].sum() for i in range(1, len(offsets) - 1)])}

    got = forward_estimates(run, 8000, 8, ["copies"])["copies"]
    assert got.mean[7] == 0, "the exact copy took light"
    assert_agree(got, exact(want), f"{each_backend.name} per-copy absorption", detect=0.3)
