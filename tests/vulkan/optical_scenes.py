"""Scenes of the optical workflow tests, described the same way on the Vulkan and the CPU scene managers
(plain numpy, no test framework)."""
import math

import numpy as np

import vorn_gpu

UP = np.float32([0, 0, 1])
QUAD_INDICES = np.array([[0, 1, 2], [0, 2, 3]], np.int32)


def quad(half, centre=(0.0, 0.0)):
    cx, cy = centre
    vertices = np.array([[cx - half, cy - half, 0], [cx + half, cy - half, 0], [cx + half, cy + half, 0],
                         [cx - half, cy + half, 0]], np.float32)
    return vertices, np.tile(UP, (4, 1)), QUAD_INDICES


def camera(x=0.0, y=0.0, z=20.0):
    """Looking down (-z) from (x, y, z)."""
    m = np.eye(4, dtype=np.float32)
    m[:3, 3] = (x, y, z)
    return m.reshape(16)


def sun_at(zenith_degrees):
    t = math.radians(zenith_degrees)
    return np.array([math.sin(t), 0.0, math.cos(t)], np.float32)


def plane(manager, rho, sun, zenith=30.0, footprint=(2.0, 2.0), size=(6, 5), sky=None, tile=None, fill=False):
    """A Lambertian plane z = 0 of reflectance rho per band under the sun (irradiance per band) at `zenith`,
    and an isotropic sky of radiance `sky` per band if given, seen by a nadir orthographic camera. With a
    `tile` (width, height) the plane is the periodic tile [0, width] x [0, height]; without one it is 100 m
    wide around the camera's footprint, or with `fill` the footprint [0, width] x [0, height] itself."""
    bands = len(rho)
    manager.set_num_bands(bands)
    table = [rho, sun] + ([] if sky is None else [sky])
    manager.upload_spectral_params(np.concatenate(table).astype(np.float32))
    manager.add_material(0, 0)
    if tile is None and not fill:
        manager.add_instance(manager.add_mesh(*quad(50.0), 0), 0.0, 0.0, 0.0)
    else:
        extent = footprint if tile is None else tile
        vertices, normals, indices = quad(0.5)
        vertices = ((vertices + [0.5, 0.5, 0.0]) * [extent[0], extent[1], 0.0]).astype(np.float32)
        manager.add_instance(manager.add_mesh(vertices, normals, indices, 0), 0.0, 0.0, 0.0)
        if tile is not None:
            manager.set_repetitive(1, *tile)
    manager.set_emitter(0, sun_at(zenith), bands)
    if sky is not None:
        manager.set_sky(2 * bands)
    manager.set_sensor(0, size[0], size[1], footprint[0], footprint[1], camera())
    manager.build()
    return manager


EXTENT = 3.0  # the canopy covers the tile [0, 2 EXTENT]^2


def leaf_transforms(rng, count):
    out = np.empty((count, 12), np.float32)
    for i in range(count):
        q = rng.normal(size=4)
        w, x, y, z = q / np.linalg.norm(q)
        rotation = np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                             [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                             [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])
        centre = [rng.uniform(0, 2 * EXTENT), rng.uniform(0, 2 * EXTENT), rng.uniform(0.3, 1.5)]
        out[i] = np.hstack([rotation, np.array(centre)[:, None]]).ravel()
    return out


def parametric_sky(bands):
    coefficients = [-1.0, -0.3, 4.0, -1.5, 0.4, 0.2, -0.8, 0.1, 0.0, 0.08]
    return np.tile(np.float32(coefficients), bands) * np.repeat(np.linspace(1.0, 0.6, bands), 10).astype(np.float32)


def directional_sky(bands):
    zenith = np.linspace(0.0, 1.0, 16)[:, None]
    azimuth = np.cos(np.linspace(0, 2 * np.pi, 32, endpoint=False))[None, :]
    cells = 0.05 + 0.04 * zenith + 0.01 * azimuth
    return np.concatenate([cells.ravel() * (1.0 - 0.3 * b) for b in range(bands)]).astype(np.float32)


def canopy(manager, crown=False, tiled=False, mode="radiance", sky="isotropic", sensor="orthographic",
           rpv_ground=False, bands=2, leaves=100):
    """A ground with a hundred two-sided leaves above it and, with `crown`, a turbid crown (a sphere
    bounding a medium of such leaves); under an oblique sun and a sky; in radiance, thermal or SIF-only
    mode; seen from above by one of the four sensor types."""
    B = bands
    ground = (np.concatenate([np.linspace(0.1, 0.3, B), np.full(B, 0.8), np.full(B, -0.1), np.full(B, 0.5)])
              if rpv_ground else np.linspace(0.1, 0.3, B))
    # leaf reflectance + transmittance stays at most 1 even in thermal mode, where the front reflectance
    # is also the emissivity
    leaf = np.concatenate([np.linspace(0.08, 0.4, B), np.linspace(0.1, 0.35, B), np.linspace(0.05, 0.15, B)])
    sun = np.linspace(1.0, 1.5, B)
    skies = {"isotropic": np.linspace(0.1, 0.03, B), "directional": directional_sky(B),
             "parametric": parametric_sky(B), "none": np.zeros(0)}
    if mode == "thermal":  # no sky sends more than a 350 K black body, 0.016 to 0.021 W m-2 sr-1 nm-1 here
        skies.update(isotropic=skies["isotropic"] * 0.1, directional=skies["directional"] * 0.1)
    parts = [ground, leaf, sun, skies[sky]]
    offsets = np.cumsum([0] + [len(p) for p in parts])
    manager.set_num_bands(B)
    manager.upload_spectral_params(np.concatenate(parts).astype(np.float32))
    manager.add_material(1 if rpv_ground else 0, 0, [0.0, 0.0, 300.0, 305.0, 290.0])
    manager.add_material(13, int(offsets[1]), [0.25, 0.2, 295.0])
    g = vorn_gpu.make_ground_plane(half_w=EXTENT * 4, half_h=EXTENT * 4, max_tri_edge=6.0)
    ground_vertices = g["vertices"] + np.float32([EXTENT, EXTENT, 0])
    manager.add_instance(manager.add_mesh(ground_vertices, np.tile(UP, (len(ground_vertices), 1)), g["indices"], 0),
                         0.0, 0.0, 0.0)
    leaf_shape = np.array([[-0.12, -0.06, 0], [0.12, -0.06, 0], [0.12, 0.06, 0], [-0.12, 0.06, 0]], np.float32)
    manager.add_instances_xform(manager.add_mesh(leaf_shape, np.tile(UP, (4, 1)), QUAD_INDICES, 1),
                                leaf_transforms(np.random.default_rng(1), leaves))
    if crown:
        sphere = vorn_gpu.make_sphere(0.9, np.float32([EXTENT, EXTENT, 1.6]), subdivisions=2)
        manager.add_material(13, int(offsets[1]), [0.25, 0.2, 0.0, 300.0, 290.0])
        manager.add_instance(manager.add_mesh(sphere["vertices"], sphere["normals"], sphere["indices"], 2),
                             0.0, 0.0, 0.0)
        manager.set_optical_turbid_media(np.float32([1.2]), np.int32([0]), np.int32([1]), np.float32([0.05]),
                                         np.int32([-1, -1, 0]))
    sun_direction = np.float32([0.4, 0.2, 0.89]) / np.linalg.norm([0.4, 0.2, 0.89])
    manager.set_emitter(0, sun_direction, int(offsets[2]))
    if sky == "isotropic":
        manager.set_sky(int(offsets[3]))
    elif sky == "directional":
        manager.set_directional_sky(int(offsets[3]))
    elif sky == "parametric":
        manager.set_hw_sky(int(offsets[3]), *sun_direction)
    if tiled:
        manager.set_repetitive(3, 2 * EXTENT, 2 * EXTENT)
    view = camera(EXTENT, EXTENT, 10.0)
    if sensor == "orthographic":
        manager.set_sensor(0, 10, 8, 2 * EXTENT, 2 * EXTENT, view)
    elif sensor == "terrain_following":
        manager.set_sensor(0, 10, 8, 2 * EXTENT, 2 * EXTENT, view, 60.0, 0, True)
    elif sensor == "perspective":
        manager.set_sensor(1, 10, 8, 0.0, 0.0, view, 40.0)
    elif sensor == "pushbroom":
        manager.set_sensor(3, 10, 8, 2 * EXTENT, 2 * EXTENT, view, 30.0)
    elif sensor == "fisheye":
        manager.set_sensor(4, 10, 10, 0.0, 0.0, view, 120.0, 0)
    if mode == "thermal":
        manager.set_thermal_mode(True, list(np.linspace(9000.0, 11000.0, B)))
    elif mode == "sif":
        manager.set_sif_only_mode(True)
    manager.build()
    n = manager.num_instances()
    if mode == "thermal" and crown:
        manager.set_primitive_temperatures(np.linspace(285, 310, manager.n_primitives()).astype(np.float32))
        manager.set_instance_turbid_thermal_state(np.full(n, 302, np.float32), np.full(n, 291, np.float32),
                                                  np.full(n, 0.4, np.float32), np.full(n, 0.97, np.float32))
    elif mode == "sif":
        manager.set_primitive_sif_spectra(np.linspace(0, 1, manager.n_primitives() * B).astype(np.float32), B)
        if crown:
            manager.set_instance_sif_spectra(np.linspace(0.1, 0.5, n * B).astype(np.float32), B)
    return manager
