"""Scenes of the forward photon tests, built the same on any scene manager (Vulkan or Embree) so that
both backends trace one scene. Every mesh carries vertex normals, which the Vulkan programs need."""
import numpy as np

TILE = (4.0, 3.0)
REPETITIONS = 5
QUAD = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
IDENTITY = np.array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0], np.float32)


def quad(x0, y0, x1, y1, z=0.0):
    vertices = np.array([[x0, y0, z], [x1, y0, z], [x1, y1, z], [x0, y1, z]], np.float32)
    return vertices, np.tile(np.float32([0, 0, 1]), (4, 1)), QUAD


def box(lo, hi):
    """Closed box with outward-facing triangles; its vertex normals point away from the centre."""
    lo, hi = np.asarray(lo, np.float32), np.asarray(hi, np.float32)
    corners = np.array([[(hi if (i >> k) & 1 else lo)[k] for k in range(3)] for i in range(8)], np.float32)
    centre = (lo + hi) / 2
    faces = [(0, 1, 3, 2), (4, 5, 7, 6), (0, 1, 5, 4), (2, 3, 7, 6), (0, 2, 6, 4), (1, 3, 7, 5)]
    triangles = []
    for a, b, c, d in faces:
        for tri in ((a, b, c), (a, c, d)):
            p = corners[list(tri)]
            n = np.cross(p[1] - p[0], p[2] - p[0])
            triangles.append(tri if np.dot(n, p.mean(0) - centre) > 0 else tri[::-1])
    normals = corners - centre
    normals /= np.linalg.norm(normals, axis=1, keepdims=True)
    return corners, normals.astype(np.float32), np.array(triangles, np.int32)


def plane(scene, rho=0.3, sun=2.0, sun_dir=(0.6, 0.0, 0.8), sky=None, periodic=True):
    """A Lambertian plane (instance 0) covering the periodic tile, or without tiling the sensor's footprint;
    rho, sun and sky a value per band (as many bands as rho has). Table: rho | sun | sky."""
    bands = np.size(rho)
    table = [np.broadcast_to(np.float32(v), (bands,)) for v in (rho, sun) + (() if sky is None else (sky,))]
    scene.set_num_bands(bands)
    scene.upload_spectral_params(np.concatenate(table))
    scene.add_material(0, 0)
    scene.add_mesh(*quad(0.0, 0.0, *TILE), 0)
    scene.add_instance_xform(0, IDENTITY)
    scene.set_emitter(0, np.array(sun_dir, np.float32), bands)
    if sky is not None:
        scene.set_sky(2 * bands)
    if periodic:
        scene.set_repetitive(REPETITIONS, *TILE)
    else:
        scene.set_sensor(0, 8, 8, *TILE, np.eye(4, dtype=np.float32).ravel())
    scene.build()
    return scene


SLAB_BOTTOM, SLAB_TOP = 0.5, 1.5


def turbid_slab(scene, lad, sun_dir):
    """Black ground (instance 0) under a slab of black spherical leaves spanning the periodic tile; the
    photons start above the slab. Table: black | sun."""
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([0.0, 1.0], np.float32))
    scene.add_material(0, 0)  # ground
    scene.add_material(0, 0)  # slab boundary and its leaves
    scene.add_mesh(*quad(-1.0, -1.0, TILE[0] + 1.0, TILE[1] + 1.0), 0)
    scene.add_mesh(*box((-1.0, -1.0, SLAB_BOTTOM), (TILE[0] + 1.0, TILE[1] + 1.0, SLAB_TOP)), 1)
    scene.add_instance_xform(0, IDENTITY)
    scene.add_instance_xform(1, IDENTITY)
    scene.set_optical_turbid_media(np.array([lad], np.float32), np.array([0], np.int32), np.array([1], np.int32),
                                   np.array([0.05], np.float32), np.array([-1, 0], np.int32))
    scene.set_emitter(0, np.array(sun_dir, np.float32), 1)
    scene.set_repetitive(REPETITIONS, *TILE)
    scene.set_measurement_plane(SLAB_TOP)
    scene.build()
    return scene


CANOPY_BANDS = 2
CANOPY_LEAVES = 12


def canopy(scene, media=True):
    """Two bands: ground of reflectance 0.1 / 0.3 (instance 0), two-sided leaf triangles and a box crown of
    turbid leaves under an oblique sun and an isotropic sky, tiled. Materials: 0 ground, 1 leaf, 2 the
    crown's boundary, whose leaves have the leaf's optics."""
    rng = np.random.default_rng(4)
    table = np.array([0.1, 0.3,  # ground
                      0.08, 0.45, 0.06, 0.40, 0.05, 0.42,  # leaf front, back, transmittance
                      1.2, 0.9,  # sun
                      0.06, 0.09], np.float32)  # sky
    scene.set_num_bands(CANOPY_BANDS)
    scene.upload_spectral_params(table)
    scene.add_material(0, 0)
    scene.add_material(13, 2, [0.5, 0.45])
    scene.add_material(13, 2, [0.5, 0.45])
    scene.add_mesh(*quad(-1.0, -1.0, TILE[0] + 1.0, TILE[1] + 1.0), 0)
    leaf = np.array([[-0.25, -0.15, 0], [0.25, -0.15, 0], [0.25, 0.15, 0], [-0.25, 0.15, 0]], np.float32)
    scene.add_mesh(leaf, np.tile(np.float32([0, 0, 1]), (4, 1)), QUAD, 1)
    scene.add_mesh(*box((0.5, 0.5, 0.4), (2.5, 2.2, 1.6)), 2)
    scene.add_instance_xform(0, IDENTITY)
    for _ in range(CANOPY_LEAVES):
        q = np.linalg.qr(rng.normal(size=(3, 3)))[0]
        if np.linalg.det(q) < 0:
            q[:, 0] = -q[:, 0]
        offset = [rng.uniform(0.2, 3.8), rng.uniform(0.2, 2.8), rng.uniform(0.3, 2.2)]
        scene.add_instance_xform(1, np.concatenate([q, np.array(offset)[:, None]], 1).astype(np.float32).ravel())
    if media:
        scene.add_instance_xform(2, IDENTITY)
        scene.set_optical_turbid_media(np.array([1.2], np.float32), np.array([0], np.int32), np.array([1], np.int32),
                                       np.array([0.05], np.float32), np.array([-1, -1, 0], np.int32))
    scene.set_emitter(0, np.float32([0.35, -0.25, 0.9]) / np.linalg.norm([0.35, -0.25, 0.9]), 8)
    scene.set_sky(10)
    scene.set_repetitive(3, *TILE)
    scene.set_measurement_plane(2.6)
    scene.build()
    return scene
