"""Scenes on which the backends' rules could part, described through the scene-description calls every
scene manager shares (plain numpy, no test framework). Every mesh carries vertex normals, which the Vulkan
programs read.

- `shaded`: a ground under a plate that shades part of it, under the sun and a sky; `mirrored_plate`, the
  same with the plate placed by a mirroring transform;
- `ground_under_leaves`: leaves 2 mm above the ground, a gap of a few ray offsets of the tracers;
- `turned_tiles`: a periodic sloped ground of tiles that meet at seams, each placed by a quarter turn, a
  mirror or a scale;
- `small_tile`: a periodic tile of a few centimetres with a leaf in it; `black_tile`, one with a black ground;
- `lambertian_tile`: a grey Lambertian plane filling a periodic tile, whose image and BRF are known;
- `oblique_camera`: a perspective camera tilted over a closed periodic ground under the sky alone;
- `dense_slab`: a thin slab of dense turbid medium over a soil, whose answer Beer's law gives;
- `replicated_scene`: replicate copies of a small leaf far apart, optionally under a canopy leaf that
  shades it, and `periodic_cavity`, for the element tracers (whose results carry no standard error);
- `leaf_box`: a box of turbid leaves over a ground, for the Turbid leaf reverse ray tracer;
- `forest` and `lidar_canopy`: scenes of the ray queries and LiDAR."""
import math

import numpy as np

from photon_scenes import box
from vulkan_scenes import UNIT_QUAD_VERTICES, cube, icosphere_like
from vulkan_scenes import forest as scattered
from vulkan_scenes import quad as centred_quad

QUAD = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
UP = np.float32([0, 0, 1])
NO_NORMALS = np.zeros((0, 3), np.float32)


def quad(x0, y0, x1, y1, z=0.0):
    vertices = np.array([[x0, y0, z], [x1, y0, z], [x1, y1, z], [x0, y1, z]], np.float32)
    return vertices, np.tile(UP, (4, 1)), QUAD


def rotation_x(angle):
    c, s = math.cos(angle), math.sin(angle)
    return np.array([[1, 0, 0], [0, c, -s], [0, s, c]], np.float32)


def nadir_camera(x, y, z):
    """Looking down (-z) from (x, y, z)."""
    m = np.eye(4, dtype=np.float32)
    m[:3, 3] = (x, y, z)
    return m.reshape(16)


def tilted_camera(position, depression_degrees):
    """Looking along +x, `depression_degrees` below the horizon, from `position`."""
    t = math.radians(depression_degrees)
    forward = np.array([math.cos(t), 0.0, -math.sin(t)])
    right = np.array([0.0, -1.0, 0.0])
    m = np.eye(4)
    m[:3, 0], m[:3, 1], m[:3, 2], m[:3, 3] = right, np.cross(right, forward), -forward, position
    return m.astype(np.float32).ravel()


def sun_at(zenith_degrees, azimuth_degrees=0.0):
    t, p = math.radians(zenith_degrees), math.radians(azimuth_degrees)
    return np.array([math.sin(t) * math.cos(p), math.sin(t) * math.sin(p), math.cos(t)], np.float32)


# Table of the leaf scenes: ground | leaf front, back, transmittance | sun | sky (one band)
LEAF_TABLE = [0.3, 0.1, 0.15, 0.1, 1.0, 0.1]
GROUND, LEAF, SUN, SKY = 0, 1, 4, 5


def _leaf_scene(manager, sun):
    manager.set_num_bands(1)
    manager.upload_spectral_params(np.float32(LEAF_TABLE))
    ground = manager.add_material(0, GROUND)
    leaf = manager.add_material(13, LEAF, [0.5, 0.5])
    manager.set_emitter(0, sun, SUN)
    manager.set_sky(SKY)
    return ground, leaf


def _tiled(manager, tile, repetitions, camera_height, plane, resolution):
    """Tiles the scene, sets a nadir camera over the tile, builds it and sets its measurement plane."""
    manager.set_repetitive(repetitions, tile, tile)
    manager.set_sensor(0, resolution, resolution, tile, tile, nadir_camera(tile / 2, tile / 2, camera_height))
    manager.build()
    manager.set_measurement_plane(plane)
    return manager


SHADED_TILE = 4.0


def shaded(manager, resolution=16):
    """A periodic 4 m tile of ground (instance 0) under a 2 m x 2 m horizontal leaf plate at 1 m that shades
    part of it from the sun at 40 degrees; a nadir camera over the whole tile."""
    ground, leaf = _leaf_scene(manager, sun_at(40.0, 30.0))
    manager.add_instance(manager.add_mesh(*quad(0.0, 0.0, SHADED_TILE, SHADED_TILE), ground), 0.0, 0.0, 0.0)
    manager.add_instance(manager.add_mesh(*quad(1.0, 1.0, 3.0, 3.0, 1.0), leaf), 0.0, 0.0, 0.0)
    return _tiled(manager, SHADED_TILE, 20, 5.0, 1.5, resolution)


def mirrored_plate(manager, resolution=16):
    """`shaded` with its leaf plate placed by a mirroring transform (x -> 4 - x): the mirror turns the
    plate's winding over, so the camera above sees the back face of the two-sided leaf (back reflectance
    0.15 against 0.1 in front)."""
    ground, leaf = _leaf_scene(manager, sun_at(40.0, 30.0))
    manager.add_instance(manager.add_mesh(*quad(0.0, 0.0, SHADED_TILE, SHADED_TILE), ground), 0.0, 0.0, 0.0)
    mirror = np.float32([-1, 0, 0, SHADED_TILE, 0, 1, 0, 0, 0, 0, 1, 0])
    manager.add_instance_xform(manager.add_mesh(*quad(1.0, 1.0, 3.0, 3.0, 1.0), leaf), mirror)
    return _tiled(manager, SHADED_TILE, 20, 5.0, 1.5, resolution)


TURNED_TILE, TURNED_CELLS = 3.0, 3  # the periodic tile, and its 3 x 3 ground tiles of 3 x 3 cells each


def turned_tile_placement(k):
    """Ground tile k's linear part: k quarter turns about z, mirrored in x after for k of 4 to 7; tile 8 scaled."""
    if k == 8:
        return np.diag([2.0, 2.0, 0.5])
    c, s = (round(f(k * math.pi / 2)) for f in (math.cos, math.sin))
    turn = np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]], float)
    return turn @ np.diag([-1.0, 1.0, 1.0]) if k >= 4 else turn


def turned_tiles(manager, resolution=16):
    """A periodic 3 m tile of sloped ground, z = 0.5 + 0.25 (sin(2 pi x / 3) + cos(2 pi y / 3)), with its
    normals, cut into 3 x 3 ground tiles of 1 m that meet edge to edge (the instances of a seam): each tile's
    own mesh placed about its centre by turned_tile_placement, from local corners whose box faces hold its
    edges, so that the transform brings every corner to the ground; sun at 40 degrees and a sky; a nadir
    camera over the tile."""
    ground, _ = _leaf_scene(manager, sun_at(40.0, 30.0))
    w = 2 * math.pi / TURNED_TILE
    side = TURNED_TILE / 3
    u = np.arange(TURNED_CELLS + 1) * side / TURNED_CELLS - side / 2
    x, y = (a.ravel() for a in np.meshgrid(u, u, indexing="ij"))
    a = (np.arange(TURNED_CELLS)[:, None] * (TURNED_CELLS + 1) + np.arange(TURNED_CELLS)[None, :]).ravel()
    step = TURNED_CELLS + 1
    triangles = np.concatenate([np.column_stack([a, a + step, a + step + 1]), np.column_stack([a, a + step + 1, a + 1])])
    for i in range(3):
        for j in range(3):
            cx, cy = (i + 0.5) * side, (j + 0.5) * side
            z = 0.5 + 0.25 * (np.sin(w * (cx + x)) + np.cos(w * (cy + y)))
            normal = np.column_stack([-0.25 * w * np.cos(w * (cx + x)), 0.25 * w * np.sin(w * (cy + y)), np.ones_like(x)])
            place = turned_tile_placement(3 * i + j)
            # normals carry by the cofactors of the placement: the local ones by its transpose
            local_normals = normal @ place * np.sign(np.linalg.det(place))
            mesh = manager.add_mesh((np.column_stack([x, y, z]) @ np.linalg.inv(place).T).astype(np.float32),
                                    (local_normals / np.linalg.norm(local_normals, axis=1, keepdims=True)).astype(np.float32),
                                    triangles.astype(np.int32), ground)
            manager.add_instance_xform(mesh, np.column_stack([place, [cx, cy, 0.0]]).astype(np.float32).ravel())
    return _tiled(manager, TURNED_TILE, 20, 3.0, 1.2, resolution)


LEAF_GAP = 0.002  # m: a few of the tracers' ray offsets (1e-4 to 2e-4 m)
UNDER_TILE = 1.0


def ground_under_leaves(manager, resolution=16):
    """A periodic 1 m tile of ground (instance 0) with four 0.3 m leaves 2 mm above it, three flat and one
    tilted by 0.3 rad with its lower edge 2 mm above it; sun at 50 degrees and a sky; a nadir camera over the
    tile."""
    ground, leaf = _leaf_scene(manager, sun_at(50.0, 110.0))
    manager.add_instance(manager.add_mesh(*quad(0.0, 0.0, UNDER_TILE, UNDER_TILE), ground), 0.0, 0.0, 0.0)
    lying = manager.add_mesh(*quad(-0.15, -0.15, 0.15, 0.15), leaf)
    for x, y in [(0.25, 0.25), (0.75, 0.25), (0.25, 0.75)]:
        manager.add_instance(lying, x, y, LEAF_GAP)
    tilted = np.concatenate([rotation_x(0.3), [[0.75], [0.75], [0.15 * math.sin(0.3) + LEAF_GAP]]], axis=1)
    manager.add_instance_xform(lying, tilted.astype(np.float32).ravel())
    return _tiled(manager, UNDER_TILE, 20, 2.0, 0.2, resolution)


def small_tile(manager, size, resolution=12):
    """A periodic tile of `size` metres: ground (instance 0) and one leaf tilted by 0.5 rad at half the tile
    size above it, spanning half the tile; sun at 35 degrees and a sky; a nadir camera over the tile."""
    ground, leaf = _leaf_scene(manager, sun_at(35.0, 60.0))
    manager.add_instance(manager.add_mesh(*quad(0.0, 0.0, size, size), ground), 0.0, 0.0, 0.0)
    half = size / 4
    leaf_mesh = manager.add_mesh(*quad(-half, -half, half, half), leaf)
    placed = np.concatenate([rotation_x(0.5), [[size / 2], [size / 2], [size / 2]]], axis=1)
    manager.add_instance_xform(leaf_mesh, placed.astype(np.float32).ravel())
    return _tiled(manager, size, 200, 2.0, size, resolution)


def black_tile(manager, size, sun_zenith=60.0):
    """A black ground covering a periodic tile of `size` metres (instance 0), under the sun (1 W m-2) alone:
    every photon of the forward tracers ends on it. Table: ground | sun."""
    manager.set_num_bands(1)
    manager.upload_spectral_params(np.float32([0.0, 1.0]))
    manager.add_instance(manager.add_mesh(*quad(0.0, 0.0, size, size), manager.add_material(0, 0)), 0.0, 0.0, 0.0)
    manager.set_emitter(0, sun_at(sun_zenith), 1)
    manager.set_repetitive(50, size, size)
    manager.build()
    manager.set_measurement_plane(0.0)
    return manager


PLANE_RHO = 0.2
SLANT = np.array([0.6, 0.0, 0.8], np.float32)  # a sun or view; twice it normalises to these very floats
PARAMETRIC_SKY = [-1.0, -0.3, 4.0, -1.5, 0.4, 0.2, -0.8, 0.1, 0.0, 0.08]


def lambertian_tile(manager, sun=UP, sky_sun=None, new_sun=None):
    """A Lambertian plane of reflectance PLANE_RHO filling the periodic 2 x 2 m tile [0, 2]^2 at z = 0 under a
    sun of irradiance 1 along `sun`, seen by a 2 x 2 pixel nadir orthographic camera from 5 m; with `sky_sun`
    a parametric sky of that sun, with `new_sun` the sun moved there after the build. Table: plane | sun |
    10 sky coefficients."""
    manager.set_num_bands(1)
    manager.upload_spectral_params(np.array([PLANE_RHO, 1.0, *PARAMETRIC_SKY], np.float32))
    manager.add_instance(manager.add_mesh(*quad(0.0, 0.0, 2.0, 2.0), manager.add_material(0, 0)), 0.0, 0.0, 0.0)
    manager.set_emitter(0, np.asarray(sun, np.float32), 1)
    if sky_sun is not None:
        manager.set_hw_sky(2, *(float(c) for c in sky_sun))
    manager.set_repetitive(3, 2.0, 2.0)
    manager.set_sensor(0, 2, 2, 2.0, 2.0, nadir_camera(1.0, 1.0, 5.0))
    manager.build()
    if new_sun is not None:
        manager.update_emitter_direction(np.asarray(new_sun, np.float32))
    return manager


def oblique_camera(manager, tile=1.0, resolution=(20, 12)):
    """A closed periodic ground (soil 0.3 with a leaf in each tile) under an isotropic sky of radiance 1
    and no sun, seen by a perspective camera 3 m up and tilted 30 degrees below the horizon: every camera
    ray meets the ground, so no sample sees the sky directly. Table: soil | leaf | sun (0) | sky."""
    manager.set_num_bands(1)
    manager.upload_spectral_params(np.float32([0.3, 0.1, 0.15, 0.1, 0.0, 1.0]))
    soil = manager.add_material(0, 0)
    leaf = manager.add_material(13, 1, [0.5, 0.5])
    manager.add_instance(manager.add_mesh(*quad(0.0, 0.0, tile, tile), soil), 0.0, 0.0, 0.0)
    leaf_mesh = manager.add_mesh(*quad(-0.2 * tile, -0.1 * tile, 0.2 * tile, 0.1 * tile), leaf)
    placed = np.concatenate([rotation_x(0.7), [[0.5 * tile], [0.4 * tile], [0.3 * tile]]], axis=1)
    manager.add_instance_xform(leaf_mesh, placed.astype(np.float32).ravel())
    manager.set_emitter(0, UP, 4)
    manager.set_sky(5)
    manager.set_repetitive(300, tile, tile)
    manager.set_sensor(1, *resolution, 0.0, 0.0, tilted_camera((0.1 * tile, 0.3 * tile, 3.0), 30.0), 45.0)
    manager.build()
    return manager


DENSE_LAI, DENSE_DEPTH, DENSE_BASE, DENSE_TILE, DENSE_SOIL = 2.0, 0.02, 0.1, 2.0, 0.5


def dense_slab(manager, resolution=16, sun=UP, leaf=(0.0, 0.0)):
    """A periodic slab of spherical leaves of LAI 2 squeezed into 2 cm (leaf area density 100 m2 m-3) from
    0.1 m, over a Lambertian soil of 0.5 (instance 0), without hotspot; the sun (1 W m-2 at `sun`) alone; a
    nadir camera over the tile. Black leaves by default: then the nadir reflectance factor is
    0.5 exp(-G LAI) exp(-G LAI) = 0.5 e^-2 (G = 1/2), and exp(-G LAI / mu_sun) of the light reaches the soil,
    which absorbs half of it. Table: soil | leaf front, back, transmittance | sun."""
    rho, tau = leaf
    manager.set_num_bands(1)
    manager.upload_spectral_params(np.float32([DENSE_SOIL, rho, rho, tau, 1.0]))
    soil = manager.add_material(0, 0)
    weights = [rho / (rho + tau), tau / (rho + tau)] if rho + tau > 0 else [0.5, 0.5]
    boundary = manager.add_material(13, 1, weights)
    manager.add_instance(manager.add_mesh(*quad(0.0, 0.0, DENSE_TILE, DENSE_TILE), soil), 0.0, 0.0, 0.0)
    slab = box((0.0, 0.0, DENSE_BASE), (DENSE_TILE, DENSE_TILE, DENSE_BASE + DENSE_DEPTH))
    manager.add_instance(manager.add_mesh(*slab, boundary), 0.0, 0.0, 0.0)
    manager.set_optical_turbid_media(np.float32([DENSE_LAI / DENSE_DEPTH]), np.int32([0]), np.int32([1]),
                                     np.float32([0.0]), np.int32([-1, 0]))
    manager.set_emitter(0, np.asarray(sun, np.float32), 4)
    return _tiled(manager, DENSE_TILE, 20, 5.0, DENSE_BASE + DENSE_DEPTH, resolution)


# ---------------------------------------------------------------------------------------------------------
# element tracers: replicate elements give the standard error

REPLICATES = 24
SPACING = 40.0


def add(manager, vertices, indices, material=0, at=(0.0, 0.0, 0.0)):
    mesh = manager.add_mesh(np.asarray(vertices, np.float32), NO_NORMALS, np.asarray(indices, np.int32), material)
    manager.add_instance(mesh, *(float(c) for c in at))


def replicated_scene(manager, leaf_tilt, canopy, height=1.0, material_temperatures=(0.0, 0.0, 0.0)):
    """A large ground (material 0, global primitives 0 and 1) and REPLICATES copies, SPACING apart, of a
    small leaf (material 1) tilted by leaf_tilt at `height`, optionally under a horizontal 'canopy' leaf
    (material 2) at 1.5 m. Replicate k's leaf is primitive 2 + k (and its canopy 2 + REPLICATES + 2k, +1).
    The materials' temperatures (K) are `material_temperatures`."""
    for temperature in material_temperatures:
        manager.add_material(0, 0, [0.0, 0.0, temperature])
    add(manager, *centred_quad(2000.0))
    leaf = np.array([[-0.05, -0.05, 0], [0.05, -0.05, 0], [0, 0.05, 0]], np.float32) @ rotation_x(leaf_tilt).T
    grid = [((k % 6) * SPACING, (k // 6) * SPACING) for k in range(REPLICATES)]
    for x, y in grid:
        add(manager, leaf, [[0, 1, 2]], material=1, at=(x, y, height))
    if canopy:
        for x, y in grid:
            add(manager, *centred_quad(0.3), material=2, at=(x, y + 0.07, 1.5))
    manager.build()


def periodic_cavity(manager, tile=0.5, gap=0.05, temperature=300.0):
    """A periodic tile of ground (primitives 0, 1) under a plate covering all of it `gap` above (primitives 2,
    3), every face at `temperature` with emissivity 1: with the tiles wrapped, the ground's top faces and
    the plate's bottom faces see nothing but each other."""
    manager.add_material(0, 0)
    ground_vertices, _, triangles = quad(0.0, 0.0, tile, tile)
    add(manager, ground_vertices, triangles)
    add(manager, ground_vertices + np.float32([0, 0, gap]), triangles)
    manager.set_repetitive(50, tile, tile)
    manager.build()
    n = manager.n_primitives()
    manager.set_primitive_temperatures(np.full(n, temperature, np.float32))
    manager.set_primitive_emissivities(np.ones(n, np.float32))
    return manager


# ---------------------------------------------------------------------------------------------------------
# Turbid leaf reverse ray tracing: a box of leaves over a ground

LEAF_BOX_HALF = 1.0


def leaf_box(manager, lad=2.0, base=0.05, ground_albedo=(0.2, 0.3), with_box=True, half_width=LEAF_BOX_HALF):
    """A ground quad (material 0, instance 0) and, on request, a closed box of spherical leaves of density
    `lad` (boundary material 1 mapped to medium 0; instance 1) on it, from z = base to base + 2 LEAF_BOX_HALF,
    `half_width` to each side of the z axis. The box stands above the ground: coplanar faces would make the
    first hit ambiguous."""
    manager.add_material(0, 0)
    manager.add_material(0, 0)
    manager.upload_spectral_params(np.asarray(ground_albedo, np.float32))
    vertices, triangles = centred_quad(500.0)
    manager.add_instance(manager.add_mesh(vertices, NO_NORMALS, triangles, 0), 0.0, 0.0, 0.0)
    if with_box:
        corners, faces = cube(LEAF_BOX_HALF)
        corners[:, :2] *= np.float32(half_width / LEAF_BOX_HALF)
        manager.add_instance(manager.add_mesh(corners, NO_NORMALS, faces, 1), 0.0, 0.0, base + LEAF_BOX_HALF)
    manager.set_optical_turbid_media([lad], [0], [1], [0.02], [-1, 0])
    manager.build()
    return manager


def leaf_samples(points, normals, inside=True, explicit_lists=False):
    """Arguments of the leaf samples at `points` with `normals`, in the box medium (own medium, or the
    same medium given as an explicit active list) or in no medium."""
    n = len(points)
    args = dict(positions=np.asarray(points, np.float32), normals=np.asarray(normals, np.float32),
                medium_ids=np.full(n, 0 if inside else -1, np.int32),
                instance_ids=np.full(n, 1 if inside else -1, np.int32),
                active_medium_offsets=np.zeros(n + 1, np.int32), active_medium_ids=np.zeros(0, np.int32),
                active_instance_ids=np.zeros(0, np.int32))
    if inside and explicit_lists:
        args["active_medium_offsets"] = np.arange(n + 1, dtype=np.int32)
        args["active_medium_ids"] = np.zeros(n, np.int32)
        args["active_instance_ids"] = np.ones(n, np.int32)
    return args


def leaf_light(n_bands=2, sun=(700.0, 300.0), sky=(20.0, 40.0), optics=((0.1, 0.45), (0.3, 0.2), (0.05, 0.3))):
    r, b, t = (np.asarray(o[:n_bands], np.float32) for o in optics)
    return dict(n_bands=n_bands, sun_irradiance=np.asarray(sun[:n_bands], np.float32),
                sky_diffuse_radiance=np.asarray(sky[:n_bands], np.float32), medium_reflectance=r,
                medium_back_reflectance=b, medium_transmittance=t, instance_lw_radiance=np.zeros(0, np.float32),
                instance_emissivity=np.zeros(0, np.float32))


# ---------------------------------------------------------------------------------------------------------
# deterministic workflows: ray queries and LiDAR


def forest(manager, seed=11):
    """A 60 m ground, 250 spheres and 400 leaves scattered over it, three materials (one a two-sided
    leaf)."""
    rng = np.random.default_rng(seed)
    ground = UNIT_QUAD_VERTICES * np.float32(60) - np.float32([30, 30, 0])
    manager.add_mesh(ground, NO_NORMALS, QUAD, 0)
    manager.add_mesh(*icosphere_like(rings=8, segments=12), 1)
    leaf = np.array([[-0.5, -0.2, 0], [0.5, -0.2, 0], [0.5, 0.2, 0], [-0.5, 0.2, 0]], np.float32)
    manager.add_mesh(leaf, NO_NORMALS, QUAD, 2)
    manager.add_instance(0, 0, 0, 0)
    manager.add_instances_xform(1, scattered(rng, 250))
    manager.add_instances_xform(2, scattered(rng, 400))
    manager.set_num_bands(1)
    for material_type, offset in [(0, 0), (0, 1), (13, 2)]:
        manager.add_material(material_type, offset)
    manager.upload_spectral_params([0.2, 0.4, 0.1, 0.05])
    manager.build()
    return manager


def forest_rays(n=10_000, seed=5):
    """Rays from 8 to 12 m over the forest, most downwards, every tenth upwards, of lengths 0.5 to 2."""
    rng = np.random.default_rng(seed)
    origins = np.column_stack([rng.uniform(-25, 25, n), rng.uniform(-25, 25, n), rng.uniform(8, 12, n)])
    directions = rng.normal(size=(n, 3))
    directions[:, 2] = -np.abs(directions[:, 2]) - 0.2
    directions[::10, 2] *= -1  # some rays leave the scene upwards
    directions *= rng.uniform(0.5, 2.0, (n, 1))  # t is measured in units of the direction's length
    return origins.astype(np.float32), directions.astype(np.float32)


def grazing_rays(tile, height, n=4000, seed=6):
    """Rays from `height` over a tile down to the ground at grazing and steep angles."""
    rng = np.random.default_rng(seed)
    origins = np.column_stack([rng.uniform(0, tile, n), rng.uniform(0, tile, n), np.full(n, height)])
    zenith = rng.uniform(0.0, 1.45, n)
    azimuth = rng.uniform(0.0, 2 * math.pi, n)
    directions = np.column_stack([np.sin(zenith) * np.cos(azimuth), np.sin(zenith) * np.sin(azimuth), -np.cos(zenith)])
    return origins.astype(np.float32), directions.astype(np.float32)


def lidar_canopy(manager, media):
    """Ground, leaves of a two-sided material (types 0 and 13, two bands), spheres with vertex normals
    and, with `media`, a box of optical turbid medium above them."""
    rng = np.random.default_rng(3)
    manager.set_num_bands(2)
    manager.upload_spectral_params(np.array([0.2, 0.3, 0.45, 0.5, 0.1, 0.05, 0.3, 0.35, 0.25, 0.2], np.float32))
    for material_type, offset in [(0, 0), (13, 2), (0, 6), (0, 8)]:
        manager.add_material(material_type, offset)
    ground = UNIT_QUAD_VERTICES * np.float32(40) - np.float32([20, 20, 0])
    manager.add_instance(manager.add_mesh(ground, NO_NORMALS, QUAD, 0), 0.0, 0.0, 0.0)
    leaf = np.array([[-0.5, -0.2, 0], [0.5, -0.2, 0], [0.5, 0.2, 0], [-0.5, 0.2, 0]], np.float32)
    manager.add_instances_xform(manager.add_mesh(leaf, NO_NORMALS, QUAD, 1), scattered(rng, 300, 6.0))
    manager.add_instances_xform(manager.add_mesh(*icosphere_like(), 2), scattered(rng, 40, 6.0) * np.float32(0.5))
    if media:
        lo, hi = (-4.0, -4.0, 7.0), (4.0, 4.0, 9.0)
        corners = np.array([[(lo, hi)[i & 1][0], (lo, hi)[(i >> 1) & 1][1], (lo, hi)[(i >> 2) & 1][2]]
                            for i in range(8)], np.float32)
        faces = [[0, 2, 3, 1], [4, 5, 7, 6], [0, 1, 5, 4], [2, 6, 7, 3], [0, 4, 6, 2], [1, 3, 7, 5]]
        box_triangles = np.array([t for a, b, c, d in faces for t in ([a, b, c], [a, c, d])], np.int32)
        manager.add_instance(manager.add_mesh(corners, NO_NORMALS, box_triangles, 3), 0.0, 0.0, 0.0)
        manager.set_optical_turbid_media([0.6], [1], [1], [0.05], [-1, -1, -1, 0])
    manager.build()
    return manager


def lidar_pulses(n=24):
    rng = np.random.default_rng(8)
    origins = np.column_stack([rng.uniform(-5, 5, n), rng.uniform(-5, 5, n), np.full(n, 20.0)])
    directions = np.column_stack([rng.normal(0, 0.15, n), rng.normal(0, 0.15, n), -np.ones(n)])
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    return origins.astype(np.float32).ravel(), directions.astype(np.float32).ravel(), n
