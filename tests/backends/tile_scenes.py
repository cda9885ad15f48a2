"""The periodic-tile and dense-medium scenes of the cross-backend tests."""
import math

import numpy as np

F32 = np.float32
I32 = np.int32
QUAD = np.array([[0, 1, 2], [0, 2, 3]], I32)
UP = np.tile(np.array([0.0, 0.0, 1.0], F32), (4, 1))  # vertex normals of a horizontal quad


def quad(x0, y0, x1, y1, z):
    return np.array([[x0, y0, z], [x1, y0, z], [x1, y1, z], [x0, y1, z]], F32)


def sun_vector(zenith_deg, azimuth_deg=0.0):
    """Unit vector towards a sun `zenith_deg` from the zenith, azimuth measured from +x towards +y."""
    t, p = math.radians(zenith_deg), math.radians(azimuth_deg)
    return np.array([math.sin(t) * math.cos(p), math.sin(t) * math.sin(p), math.cos(t)], F32)


def box(lo, hi):
    """Closed axis-aligned box, 12 triangles facing outwards; vertex normals along the corner diagonals."""
    v = np.array([[(lo, hi)[i & 1][0], (lo, hi)[(i >> 1) & 1][1], (lo, hi)[(i >> 2) & 1][2]] for i in range(8)], F32)
    faces = [[0, 2, 3, 1], [4, 5, 7, 6], [0, 1, 5, 4], [2, 6, 7, 3], [0, 4, 6, 2], [1, 3, 7, 5]]
    diagonals = v - (np.asarray(lo, F32) + np.asarray(hi, F32)) / 2
    normals = (diagonals / np.linalg.norm(diagonals, axis=1, keepdims=True)).astype(F32)
    return v, normals, np.array([t for a, b, c, d in faces for t in ([a, b, c], [a, c, d])], I32)


TILE = 1.0
BASE = 0.1  # the slab stands above the ground: coplanar faces would make the first hit ambiguous


def black_slab(manager, lai, height, zenith, repetitions=400):
    """A periodic tile [0, TILE]^2 holding a black ground (instance 0) and a slab of black spherical leaves
    (G = 1/2) of leaf area index `lai` from BASE to BASE + height (instance 1), lit by a unit sun."""
    manager.set_num_bands(1)
    manager.upload_spectral_params(np.array([0.0, 0.0, 0.0, 0.0, 1.0], F32))
    ground = manager.add_material(0, 0)
    leaf = manager.add_material(13, 1, [0.5, 0.5])
    manager.add_instance(manager.add_mesh(quad(0.0, 0.0, TILE, TILE, 0.0), UP, QUAD, ground), 0.0, 0.0, 0.0)
    v, n, t = box((0.0, 0.0, BASE), (TILE, TILE, BASE + height))
    manager.add_instance(manager.add_mesh(v, n, t, leaf), 0.0, 0.0, 0.0)
    manager.set_optical_turbid_media(np.array([lai / height], F32), np.array([0], I32), np.array([1], I32),
                                     np.array([0.0], F32), np.array([-1, 0], I32))
    manager.set_emitter(0, sun_vector(zenith), 4)
    manager.set_repetitive(repetitions, TILE, TILE)
    manager.build()
    manager.set_measurement_plane(BASE + height)
    return manager


def leaf_samples(points):
    """Turbid leaf samples with upward normals at `points`, in the slab medium of black_slab (instance 1)."""
    n = len(points)
    return dict(positions=np.asarray(points, F32), normals=np.tile(np.array([0.0, 0.0, 1.0], F32), (n, 1)),
                medium_ids=np.zeros(n, I32), instance_ids=np.ones(n, I32),
                active_medium_offsets=np.zeros(n + 1, I32), active_medium_ids=np.zeros(0, I32),
                active_instance_ids=np.zeros(0, I32))
