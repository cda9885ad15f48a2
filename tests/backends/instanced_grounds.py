"""A large instanced ground: n x n instances of one 5 cm tile mesh with a little relief, edge to edge (so that
the build seals them), and 30 leaves of another mesh above it, tiled periodically under a nadir camera. The
build tests run it at the edge of the address space and under refused device calls."""
import numpy as np

F32 = np.float32
SIDE = 0.05  # m, a tile's edge
TABLE = F32([0.3, 0.4, 0.35, 0.2, 1.0, 0.2])  # ground | leaf front, back, transmittance | sun | sky


def tile_mesh():
    """Vertices, normals and triangles of one tile: 3 x 3 posts, 8 triangles."""
    u = np.linspace(-SIDE / 2, SIDE / 2, 3)
    x, y = (a.ravel() for a in np.meshgrid(u, u, indexing="ij"))
    z = 0.004 * np.sin(2 * np.pi * (x / SIDE + 0.5)) * np.sin(2 * np.pi * (y / SIDE + 0.5))
    a = np.array([0, 1, 3, 4])
    triangles = np.concatenate([np.stack([a, a + 3, a + 4], 1), np.stack([a, a + 4, a + 1], 1)]).astype(np.int32)
    return np.stack([x, y, z], 1).astype(F32), np.tile(F32([0, 0, 1]), (9, 1)), triangles


def tile_transforms(n):
    i, j = (g.ravel() for g in np.meshgrid(np.arange(n), np.arange(n), indexing="ij"))
    t = np.zeros((n * n, 3, 4), F32)
    t[:, 0, 0] = t[:, 1, 1] = t[:, 2, 2] = 1
    t[:, 0, 3], t[:, 1, 3] = (i + 0.5) * SIDE, (j + 0.5) * SIDE
    return t.reshape(-1, 12)


def instanced_ground(scene, n):
    """`scene` (a new scene manager of any backend) described as the ground of n x n tiles, not built."""
    scene.set_num_bands(1)
    scene.upload_spectral_params(TABLE)
    scene.add_material(0, 0)
    scene.add_material(13, 1, [0.5, 0.5])
    scene.add_instances_xform(scene.add_mesh(*tile_mesh(), 0), tile_transforms(n))
    leaf = scene.add_mesh(F32([[-0.06, -0.04, 0], [0.06, -0.04, 0.01], [0.06, 0.04, 0.02], [-0.06, 0.04, 0]]),
                          np.tile(F32([0, 0, 1]), (4, 1)), np.int32([[0, 1, 2], [0, 2, 3]]), 1)
    width = n * SIDE
    rng = np.random.default_rng(3)
    for x, y, h in rng.uniform([0.1, 0.1, 0.1], [width - 0.1, width - 0.1, 0.5], (30, 3)):
        scene.add_instance(leaf, float(x), float(y), float(h))
    scene.set_emitter(0, F32([0.3, 0.2, 0.93]), 4)
    scene.set_sky(5)
    scene.set_repetitive(30, width, width)
    camera = np.eye(4, dtype=F32)
    camera[:3, 3] = (width / 2, width / 2, 3.0)
    scene.set_sensor(0, 4, 4, width, width, camera.ravel())
    return scene
