"""Small scenes for the forward photon tracers: a periodic Lambertian plane and a turbid slab."""
import numpy as np

import vorn_gpu

NO_NORMALS = np.zeros((0, 3), np.float32)
TILE = (4.0, 3.0)  # periodic tile X, Y
REPETITIONS = 5


def quad(x0, y0, x1, y1, z=0.0):
    vertices = np.array([[x0, y0, z], [x1, y0, z], [x1, y1, z], [x0, y1, z]], np.float32)
    return vertices, NO_NORMALS, np.array([[0, 1, 2], [0, 2, 3]], np.int32)


def box(lo, hi):
    """Closed box with outward-facing triangles."""
    lo, hi = np.asarray(lo, np.float32), np.asarray(hi, np.float32)
    corners = np.array([[(hi if (i >> k) & 1 else lo)[k] for k in range(3)] for i in range(8)], np.float32)
    centre = (lo + hi) / 2
    faces = [(0, 1, 3, 2), (4, 5, 7, 6), (0, 1, 5, 4), (2, 3, 7, 6), (0, 2, 6, 4), (1, 3, 7, 5)]  # cyclic
    triangles = []
    for a, b, c, d in faces:
        for tri in ((a, b, c), (a, c, d)):
            p = corners[list(tri)]
            n = np.cross(p[1] - p[0], p[2] - p[0])
            triangles.append(tri if np.dot(n, p.mean(0) - centre) > 0 else tri[::-1])
    return corners, NO_NORMALS, np.array(triangles, np.int32)


def plane_scene(rho=0.3, sun=2.0, sun_dir=(0.0, 0.0, 1.0), sky=None, periodic=True, n_bands=1):
    """Lambertian plane at z = 0 covering the periodic tile (or, without tiling, the sensor footprint).

    rho, sun and sky are per band (scalars broadcast). Table: rho | sun | sky.
    """
    rho = np.broadcast_to(np.float32(rho), (n_bands,))
    sun = np.broadcast_to(np.float32(sun), (n_bands,))
    table = [rho, sun]
    if sky is not None:
        table.append(np.broadcast_to(np.float32(sky), (n_bands,)))
    s = vorn_gpu.EmbreeSceneManager()
    s.set_num_bands(n_bands)
    s.upload_spectral_params(np.concatenate(table).astype(np.float32))
    s.add_material(0, 0)
    s.add_mesh(*quad(0.0, 0.0, *TILE), material_id=0)
    s.add_instance(0)
    s.set_emitter(0, np.array(sun_dir, np.float32), n_bands)
    if sky is not None:
        s.set_sky(2 * n_bands)
    if periodic:
        s.set_repetitive(REPETITIONS, *TILE)
    else:
        s.set_sensor(0, 8, 8, *TILE, np.eye(4, dtype=np.float32).ravel())
    s.build()
    return s


SLAB_BOTTOM, SLAB_TOP = 0.5, 1.5


def slab_scene(lad=1.0, sun_dir=(0.0, 0.0, 1.0), sky=None):
    """Black ground (instance 0) under a turbid slab of black spherical leaves (instance 1) that spans the
    periodic tile; photons start above the slab (measurement plane at its top)."""
    table = [0.0, 1.0] + ([sky] if sky is not None else [])  # black | sun | sky
    s = vorn_gpu.EmbreeSceneManager()
    s.upload_spectral_params(np.array(table, np.float32))
    s.add_material(0, 0)  # ground
    s.add_material(0, 0)  # slab boundary, mapped to the medium: its leaves are black
    s.add_mesh(*quad(-1.0, -1.0, TILE[0] + 1.0, TILE[1] + 1.0), material_id=0)
    s.add_mesh(*box((-1.0, -1.0, SLAB_BOTTOM), (TILE[0] + 1.0, TILE[1] + 1.0, SLAB_TOP)), material_id=1)
    s.add_instance(0)
    s.add_instance(1)
    s.set_optical_turbid_media(np.array([lad], np.float32), np.array([0], np.int32), np.array([1], np.int32),
                               np.array([0.05], np.float32), np.array([-1, 0], np.int32))
    s.set_emitter(0, np.array(sun_dir, np.float32), 1)
    if sky is not None:
        s.set_sky(2)
    s.set_repetitive(REPETITIONS, *TILE)
    s.set_measurement_plane(SLAB_TOP)
    s.build()
    return s
