"""Scenes as plain values, drawn from the set-ups users build, and built on any backend's scene manager.

A `Spec` holds everything a user sets: tiling, the ground (one mesh, separate pieces, or a slope), leaves
(one-sided opaque plates or two-sided leaves, inside a tile or across its walls, wound as their normals say
or not), each its own mesh or instances of one mesh turned, scaled and moved by their transforms, a box of
optical turbid medium, the sun (from the zenith to below the horizon, or never set), a sky and the share of
sun photons, a camera (none, or an orthographic one smaller or larger than the tile or the scene), thermal
mode, per-primitive temperatures, emissivities and SIF spectra, and whether OptiX keeps its per-primitive
tables (set_populate_primitive_soa). Its repr is valid Python, so a shrunk example that
Hypothesis prints pastes into a table of regression cases as it stands.

`build(manager, spec)` sets a scene up from nothing and builds it; `EDITS` holds, per setter, a different
scene to build first and the call of that setter that turns it into `spec`."""
import functools
import importlib.util
import math
import pathlib
import sys
from dataclasses import dataclass, replace

import numpy as np
from hypothesis import strategies as st

from photon_scenes import box

F32 = np.float32
I32 = np.int32
QUAD = np.array([[0, 1, 2], [0, 2, 3]], I32)
GROUND, TWO_SIDED, ONE_SIDED, BOUNDARY = range(4)  # material ids
WAVELENGTHS = (9000.0, 11000.0)  # nm, thermal mode's bands
LEAF_WEIGHTS = [0.5, 0.5]


@dataclass(frozen=True)
class Leaf:
    """A square plate of side `size` centred at (x, y) (fractions of the tile or scene) and `z` m, tilted by
    `tilt` rad about a horizontal axis at `azimuth` rad; `two_sided`: a two-sided leaf, else an opaque
    (Lambertian) plate."""
    x: float
    y: float
    z: float
    size: float
    tilt: float
    azimuth: float
    two_sided: bool
    flipped: bool = False  # wound clockwise seen from its normals' side (a scan whose normals were fixed)


@dataclass(frozen=True)
class Spec:
    """One scene. Spectral values are per band (`bands` of them). `size` is the tile with tiling, else the
    ground's extent [0, X] x [0, Y]; `ground_pieces` k cuts the ground into k x k separate meshes. `sun`:
    (zenith, azimuth) in degrees, or None for a sun never set; `sky`: isotropic radiance, or None; `camera`:
    the orthographic footprint as a multiple of `size`, or None; `medium`: (leaf area density, base,
    height) of a box of spherical leaves, or None; `thermal`: thermal mode, in which the surfaces are at
    `temperatures` (ground, leaves) K (the materials carry them in either mode).

    `slope`: without tiling, the ground falls by `slope` m per m along x. `instanced`: the leaves are
    instances of one unit-square mesh (one per material and winding) placed by their transforms, else each
    its own mesh placed in its vertices. `duplicate`: the first leaf's instance is added a second time, at
    the end (the same plant added twice: an ill-posed closest hit). `moved`: a 3 x 4 world transform the
    first leaf's instance carries on top of its place. `primitive_temperatures`, `primitive_emissivities`,
    `sif`: per-primitive values (primitive_values) set, the last in SIF-only mode. `soa`: OptiX's
    set_populate_primitive_soa (the other backends take it and keep their tables either way)."""
    bands: int = 1
    tiled: bool = True
    size: tuple = (1.0, 1.0)
    ground_pieces: int = 1
    ground_rho: tuple = (0.2,)
    leaves: tuple = ()
    leaf_optics: tuple = ((0.1,), (0.15,), (0.1,))  # front reflectance, back reflectance, transmittance
    medium: tuple = None
    sun: tuple = (30.0, 0.0)
    sun_irradiance: tuple = (1.0,)
    sky: tuple = None
    prob_sun: float = 1.0
    camera: float = None
    thermal: bool = False
    temperatures: tuple = (300.0, 290.0)
    slope: float = 0.0
    instanced: bool = False
    duplicate: bool = False
    moved: tuple = None
    primitive_temperatures: bool = False
    primitive_emissivities: bool = False
    sif: bool = False
    soa: bool = True

    def sun_direction(self):
        zenith, azimuth = (math.radians(a) for a in self.sun)
        return np.array([math.sin(zenith) * math.cos(azimuth), math.sin(zenith) * math.sin(azimuth),
                         math.cos(zenith)], F32)

    def top(self):
        """The highest point the scene's geometry can reach (m)."""
        tops = [leaf.z + leaf.size for leaf in self.leaves]
        if self.medium:
            tops.append(self.medium[1] + self.medium[2])
        return max(tops, default=0.0)


# the spectral table: ground | leaf front, back, transmittance | sun | sky
def table(spec):
    n = spec.bands
    values = [*spec.ground_rho, *sum(spec.leaf_optics, ()), *spec.sun_irradiance, *(spec.sky or (0.0,) * n)]
    return np.array(values, F32)


def offsets(spec):
    n = spec.bands
    return {"ground": 0, "leaf": n, "sun": 4 * n, "sky": 5 * n}


UNIT_SQUARE = np.array([[-0.5, -0.5, 0], [0.5, -0.5, 0], [0.5, 0.5, 0], [-0.5, 0.5, 0]], np.float64)


def leaf_transform(spec, leaf):
    """The 3 x 4 transform that takes the unit square (centred at the origin, facing up) to the leaf: scaled
    by its size, tilted by `tilt` about a horizontal axis at `azimuth`, moved to its centre."""
    X, Y = spec.size
    c, s = math.cos(leaf.azimuth), math.sin(leaf.azimuth)
    axis = np.array([c, s, 0.0])
    # rotation by `tilt` about `axis` (Rodrigues)
    k = np.array([[0, 0, s], [0, 0, -c], [-s, c, 0]])
    rotation = np.eye(3) + math.sin(leaf.tilt) * k + (1 - math.cos(leaf.tilt)) * k @ k
    assert np.allclose(rotation @ axis, axis)
    return np.hstack([rotation * leaf.size, [[leaf.x * X], [leaf.y * Y], [leaf.z]]])


def unit_leaf_mesh(flipped):
    triangles = QUAD[:, ::-1] if flipped else QUAD
    return UNIT_SQUARE.astype(F32), np.tile(F32([0, 0, 1]), (4, 1)), np.ascontiguousarray(triangles)


def leaf_corners(spec, leaf):
    m = leaf_transform(spec, leaf)
    return UNIT_SQUARE @ m[:, :3].T + m[:, 3]


def crosses_walls(spec, leaf):
    """Whether the leaf reaches past a wall of the tile."""
    corners = leaf_corners(spec, leaf)[:, :2]
    return spec.tiled and bool((corners < 0).any() or (corners > spec.size).any())


def leaf_mesh(spec, leaf):
    """The leaf as its own mesh, placed in its vertices; one that reaches past a tile wall is cut at the walls
    and its pieces moved into the tile, as docs/scenes.md asks (examples/tile_walls.py)."""
    _, _, triangles = unit_leaf_mesh(leaf.flipped)
    m = leaf_transform(spec, leaf)
    normal = m[:, :3] @ [0.0, 0.0, 1.0]
    normal /= np.linalg.norm(normal)
    placed = leaf_corners(spec, leaf)
    if crosses_walls(spec, leaf):
        placed, triangles, _ = tile_walls().wrap_into_tile(placed, triangles, *spec.size)
        # the cut at a corner leaves zero-area triangles (a corner repeated), whose faces face nowhere
        a, b, c = (placed[triangles[:, k]].astype(np.float64) for k in range(3))
        triangles = triangles[np.linalg.norm(np.cross(b - a, c - a), axis=1) > 1e-9]
    return placed.astype(F32), np.tile(normal.astype(F32), (len(placed), 1)), triangles


@functools.cache
def tile_walls():
    examples = pathlib.Path(__file__).resolve().parents[2] / "examples"
    sys.path.insert(0, str(examples))
    loader = importlib.util.spec_from_file_location("tile_walls", examples / "tile_walls.py")
    module = importlib.util.module_from_spec(loader)
    loader.loader.exec_module(module)
    return module


def compose(outer, inner):
    """outer after inner, both 3 x 4."""
    outer, inner = np.asarray(outer, np.float64).reshape(3, 4), np.asarray(inner, np.float64).reshape(3, 4)
    return np.hstack([outer[:, :3] @ inner[:, :3], outer[:, :3] @ inner[:, 3:] + outer[:, 3:]])


def leaf_instance_transform(spec, index):
    """The transform of leaf `index`'s instance: its place for an instanced leaf, else the identity; the
    first leaf's carries `moved` on top."""
    leaf = spec.leaves[index]
    m = leaf_transform(spec, leaf) if instanced(spec, leaf) else np.hstack([np.eye(3), np.zeros((3, 1))])
    if index == 0 and spec.moved is not None:
        m = compose(spec.moved, m)
    return np.ascontiguousarray(m.astype(F32).ravel())


def ground_meshes(spec):
    X, Y = spec.size
    k = spec.ground_pieces
    up = np.tile(F32([spec.slope, 0, 1]) / F32(math.hypot(spec.slope, 1.0)), (4, 1))
    for i in range(k):
        for j in range(k):
            x0, x1, y0, y1 = X * i / k, X * (i + 1) / k, Y * j / k, Y * (j + 1) / k
            z0, z1 = -spec.slope * x0, -spec.slope * x1
            yield np.array([[x0, y0, z0], [x1, y0, z1], [x1, y1, z1], [x0, y1, z0]], F32), up, QUAD


def medium_box(spec):
    X, Y = spec.size
    _, base, height = spec.medium
    vertices, normals, triangles = box((0.25 * X, 0.25 * Y, base), (0.75 * X, 0.75 * Y, base + height))
    return vertices, normals, np.asarray(triangles, I32)


def materials(spec):
    """(type, offset, scalar parameters) of the four materials."""
    leaf = offsets(spec)["leaf"]
    t_ground, t_leaf = spec.temperatures
    # Opaque surfaces take one temperature: their sunlit and shaded ones follow the face a sun lights, which
    # thermal images and element irradiance do not yet read alike (thermal back faces, mended elsewhere).
    return [(0, 0, [0.0, 0.0, t_ground]), (13, leaf, LEAF_WEIGHTS + [t_leaf]), (0, leaf, [0.0, 0.0, t_leaf]),
            (13, leaf, LEAF_WEIGHTS + [t_leaf])]


def set_materials(manager, spec):
    for material_type, offset, params in materials(spec):
        manager.add_material(material_type, offset, params)


def set_media(manager, spec):
    if spec.medium:
        lad = spec.medium[0]
        manager.set_optical_turbid_media(F32([lad]), I32([0]), I32([1]), F32([0.0]), I32([-1, -1, -1, 0]))


def set_sun(manager, spec):
    if spec.sun is not None:
        manager.set_emitter(0, spec.sun_direction(), offsets(spec)["sun"])


def set_sky(manager, spec):
    if spec.sky is not None:
        manager.set_sky(offsets(spec)["sky"])


def camera_height(spec):
    return spec.top() + 2.0


def set_camera(manager, spec):
    if spec.camera is not None:
        w, h = (spec.camera * s for s in spec.size)
        m = np.eye(4, dtype=F32)
        m[:3, 3] = (w / 2, h / 2, camera_height(spec))
        manager.set_sensor(0, 4, 4, w, h, m.ravel())


def set_tiling(manager, spec):
    if spec.tiled:
        manager.set_repetitive(REPETITIONS, *spec.size)
    else:
        manager.set_repetitive(0, 0.0, 0.0)


REPETITIONS = 60


def set_plane(manager, spec):
    manager.set_measurement_plane(spec.top())


def set_mode(manager, spec):
    manager.set_thermal_mode(spec.thermal, list(WAVELENGTHS[:spec.bands]) if spec.thermal else [])


def instanced(spec, leaf):
    """Whether the leaf is an instance of the shared unit square: with `instanced`, unless it reaches past a
    tile wall (its pieces are a mesh of their own)."""
    return spec.instanced and not crosses_walls(spec, leaf)


def first_leaf(spec):
    """The first leaf's instance, after the ground's."""
    return spec.ground_pieces ** 2


def add_geometry(manager, spec):
    """The ground (instances 0 .. k^2 - 1), the leaves, the medium's box, then the first leaf again if
    `duplicate`."""
    for mesh in ground_meshes(spec):
        manager.add_instance(manager.add_mesh(*mesh, GROUND), 0.0, 0.0, 0.0)
    shared, meshes = {}, []
    for leaf in spec.leaves:
        material = TWO_SIDED if leaf.two_sided else ONE_SIDED
        if instanced(spec, leaf):
            key = (material, leaf.flipped)
            if key not in shared:
                shared[key] = manager.add_mesh(*unit_leaf_mesh(leaf.flipped), material)
            meshes.append(shared[key])
        else:
            meshes.append(manager.add_mesh(*leaf_mesh(spec, leaf), material))
    for index, mesh in enumerate(meshes):
        manager.add_instance_xform(mesh, leaf_instance_transform(spec, index))
    if spec.medium:
        manager.add_instance(manager.add_mesh(*medium_box(spec), BOUNDARY), 0.0, 0.0, 0.0)
    if spec.duplicate and meshes:
        manager.add_instance_xform(meshes[0], leaf_instance_transform(spec, 0))


def duplicate_rows(spec, n_primitives):
    """The primitive rows of the first leaf and of its copy (the last ones), when `duplicate`."""
    if not (spec.duplicate and spec.leaves):
        return None
    first, count = 2 * first_leaf(spec), len(leaf_mesh(spec, spec.leaves[0])[2])
    return list(range(first, first + count)), list(range(n_primitives - count, n_primitives))


# per-primitive values, by primitive index i (a pattern no material gives; a leaf's copy takes its values)
def primitive_values(spec, n):
    i = np.arange(n)
    copies = duplicate_rows(spec, n)
    if copies is not None:
        i[copies[1]] = copies[0]
    return {"temperatures": (265.0 + 11.0 * (i % 6)).astype(F32),
            "emissivities": (0.55 + 0.09 * (i % 5)).astype(F32),
            "sif": np.repeat(0.01 * (1 + i % 4), spec.bands).astype(F32)}


def set_primitive_values(manager, spec, which=("temperatures", "emissivities", "sif")):
    values = primitive_values(spec, manager.n_primitives())
    if "temperatures" in which and spec.primitive_temperatures:
        manager.set_primitive_temperatures(values["temperatures"])
    if "emissivities" in which and spec.primitive_emissivities:
        manager.set_primitive_emissivities(values["emissivities"])
    if "sif" in which and spec.sif:
        manager.set_sif_only_mode(True)
        manager.set_primitive_sif_spectra(values["sif"], spec.bands)


def build(manager, spec):
    """`spec` set up on an empty scene manager, built, its measurement plane at the canopy top."""
    manager.set_num_bands(spec.bands)
    manager.upload_spectral_params(table(spec))
    set_materials(manager, spec)
    set_media(manager, spec)
    add_geometry(manager, spec)
    set_sun(manager, spec)
    set_sky(manager, spec)
    set_camera(manager, spec)
    set_tiling(manager, spec)
    set_mode(manager, spec)
    manager.set_populate_primitive_soa(spec.soa)
    set_primitive_values(manager, spec)
    manager.build()
    set_plane(manager, spec)
    return manager


# ---------------------------------------------------------------------------------------------------------
# edits after build: per setter, the scene to build first and the call that turns it into `spec`


def _other_sun(spec):
    zenith, azimuth = spec.sun
    return replace(spec, sun=(round((zenith + 35.0) % 95.0, 3), round((azimuth + 70.0) % 360.0, 3)))


def _brighter(spec):
    return replace(spec, sun_irradiance=tuple(3 * e + 0.5 for e in spec.sun_irradiance),
                   ground_rho=tuple(0.5 * (1 - r) + r for r in spec.ground_rho),
                   sky=None if spec.sky is None else tuple(2 * s + 0.1 for s in spec.sky))


def _set_emitter(manager, spec):
    manager.set_emitter(0, spec.sun_direction(), offsets(spec)["sun"])


def turned(spec):
    """`spec` with its first leaf turned by 40 degrees about the vertical through its centre, scaled by 1.3
    and carried 0.1 tile along x and 0.2 m up: a place the leaf stays in (not out and back)."""
    leaf = spec.leaves[0]
    centre = np.array([leaf.x * spec.size[0], leaf.y * spec.size[1], leaf.z])
    c, s = math.cos(0.7), math.sin(0.7)
    linear = 1.3 * np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])
    shift = centre + [0.1 * spec.size[0], 0.0, 0.2] - linear @ centre
    return replace(spec, moved=tuple(np.round(np.hstack([linear, shift[:, None]]).ravel(), 6)))


def _move_leaf(manager, spec):
    manager.update_instance_transform(first_leaf(spec), leaf_instance_transform(spec, 0))


def _denser(spec):
    lad, base, height = spec.medium
    return replace(spec, medium=(2 * lad + 0.5, base, height))


BEFORE_REFIT = "update_instance_transform before refit_ias"

# setter: (whether it can reach `spec`, the scene built first, the edit that turns it into `spec`)
EDITS = {
    # the sun moves and reads another spectrum: the scene built first had a dimmer sun elsewhere
    "set_emitter": (lambda s: s.sun is not None,
                    lambda s: replace(_other_sun(s), sun_irradiance=tuple(0.5 * e for e in s.sun_irradiance)),
                    lambda m, s: (m.upload_spectral_params(table(s)), _set_emitter(m, s))),
    "update_emitter_direction": (lambda s: s.sun is not None, _other_sun,
                                 lambda m, s: m.update_emitter_direction(s.sun_direction())),
    "set_sky": (lambda s: s.sky is not None, lambda s: replace(s, sky=None),
                lambda m, s: (m.upload_spectral_params(table(s)), set_sky(m, s))),
    "upload_spectral_params": (lambda s: True, _brighter, lambda m, s: m.upload_spectral_params(table(s))),
    "set_sensor": (lambda s: s.camera is not None, lambda s: replace(s, camera=0.5 if s.camera != 0.5 else 2.0),
                   set_camera),
    "set_measurement_plane": (lambda s: True, lambda s: s,
                              lambda m, s: (m.set_measurement_plane(s.top() + 0.7), set_plane(m, s))),
    # (a leaf cut at the tile walls is another mesh untiled)
    "set_repetitive": (lambda s: not any(crosses_walls(replace(s, tiled=True), leaf) for leaf in s.leaves),
                       lambda s: replace(s, tiled=not s.tiled), set_tiling),
    "set_thermal_mode": (lambda s: True, lambda s: replace(s, thermal=not s.thermal), set_mode),
    "set_optical_turbid_media": (lambda s: s.medium is not None, _denser, set_media),
    # the first leaf, built turned, scaled and moved elsewhere, goes to its place in `spec` and stays there
    "update_instance_transform": (lambda s: len(s.leaves) > 0 and s.moved is None, turned,
                                  lambda m, s: (_move_leaf(m, s), m.refit_ias())),
    # the same move with no refit_ias(): the CPU and OptiX trace the scene built first, Vulkan refuses
    BEFORE_REFIT: (lambda s: len(s.leaves) > 0 and s.moved is None, lambda s: s,
                   lambda m, s: _move_leaf(m, turned(s))),
    "set_primitive_temperatures": (lambda s: s.primitive_temperatures,
                                   lambda s: replace(s, primitive_temperatures=False),
                                   lambda m, s: set_primitive_values(m, s, ["temperatures"])),
    "set_primitive_emissivities": (lambda s: s.primitive_emissivities,
                                   lambda s: replace(s, primitive_emissivities=False),
                                   lambda m, s: set_primitive_values(m, s, ["emissivities"])),
    "set_primitive_sif_spectra": (lambda s: s.sif, lambda s: replace(s, sif=False),
                                  lambda m, s: set_primitive_values(m, s, ["sif"])),
}


def edit(manager, spec, setter):
    """Calls `setter` on a scene built as EDITS says, to turn it into `spec` (and build() when the setter
    left the scene unbuilt, as geometry changes do; not after BEFORE_REFIT, whose runs are the point)."""
    EDITS[setter][2](manager, spec)
    # (a move waits for refit_ias(), not a build)
    if not manager.is_built() and setter != BEFORE_REFIT:
        manager.build()
        set_plane(manager, spec)
    return manager


# ---------------------------------------------------------------------------------------------------------
# strategies


def floats(lo, hi):
    """Values with three decimals, so that a printed example reads as it was drawn."""
    return st.floats(lo, hi, allow_nan=False, allow_infinity=False).map(lambda v: min(hi, max(lo, round(v, 3))))


@st.composite
def leaves(draw, two_sided_only=False, flipped=True):
    size = draw(floats(0.05, 0.2))
    # inside the tile (the centre at least half the leaf's diagonal, 0.15 m of the smallest tile, from every
    # wall, so that no tilt carries it past one) or anywhere, across a wall
    margin = draw(st.sampled_from([0.3, 0.0]))
    return Leaf(x=draw(floats(margin, 1 - margin)), y=draw(floats(margin, 1 - margin)), z=draw(floats(0.12, 1.0)),
                size=size, tilt=draw(floats(0.0, 1.5)), azimuth=draw(floats(0.0, 6.28)),
                two_sided=True if two_sided_only else draw(st.booleans()),
                flipped=draw(st.booleans()) if flipped else False)


@st.composite
def specs(draw, thermal=None, duplicate=False):
    """A scene a user builds. `thermal`: True or False to hold the mode, None to draw it; `duplicate`: the
    first leaf added twice (a scene with at least one leaf)."""
    bands = draw(st.integers(1, 2))

    def per_band(lo, hi):
        return tuple(draw(st.lists(floats(lo, hi), min_size=bands, max_size=bands)))

    thermal = draw(st.booleans()) if thermal is None else thermal
    tiled = draw(st.booleans())
    front, back = per_band(0.0, 0.5), per_band(0.0, 0.5)
    # a leaf reflects and transmits at most what reaches it; in thermal mode its front reflectance is read
    # as its emissivity too
    spent = [max(f, b) + (f if thermal else 0.0) for f, b in zip(front, back)]
    transmittance = tuple(round(min(t, 1 - e), 3) for t, e in zip(per_band(0.0, 0.5), spent))
    medium = draw(st.none() | st.tuples(floats(0.5, 4.0), floats(0.05, 0.3), floats(0.1, 0.5)))
    sun = draw(st.none() | st.tuples(floats(0.0, 100.0), floats(0.0, 360.0)))
    sky = draw(st.none() | st.just(per_band(0.0, 0.3)))
    spec = Spec(
        bands=bands, tiled=tiled, size=(draw(floats(0.5, 2.0)), draw(floats(0.5, 2.0))),
        ground_pieces=draw(st.sampled_from([1, 1, 2, 3])), ground_rho=per_band(0.0, 0.6),
        # at different heights, so that no two coincide (the closest hit of a leaf held twice is a tie)
        leaves=tuple(draw(st.lists(leaves(), min_size=1 if duplicate else 0, max_size=3, unique_by=lambda l: l.z))),
        leaf_optics=(front, back, transmittance),
        medium=medium, sun=sun, sun_irradiance=per_band(0.1, 2.0), sky=sky, prob_sun=draw(floats(0.0, 1.0)),
        camera=draw(st.none() | st.sampled_from([0.5, 1.0, 2.0])),
        thermal=thermal, temperatures=(draw(floats(250.0, 330.0)), draw(floats(250.0, 330.0))),
        slope=0.0 if tiled else draw(st.sampled_from([0.0, 0.0, 0.1, 0.3])), instanced=draw(st.booleans()),
        duplicate=duplicate, primitive_temperatures=draw(st.booleans()), primitive_emissivities=draw(st.booleans()),
        sif=False if thermal else draw(st.sampled_from([False, False, True])), soa=draw(st.booleans()))
    return spec
