"""Small scenes shared by the Vulkan tests (plain numpy, no test framework)."""
import pathlib
import sys

import numpy as np

# The scenes of the backend comparisons (tests/backends) serve the Vulkan tests too; scripts that import
# these test modules outside pytest, without its conftest, find them through here.
_BACKENDS = str(pathlib.Path(__file__).resolve().parents[1] / "backends")
if _BACKENDS not in sys.path:
    sys.path.append(_BACKENDS)

UNIT_QUAD_VERTICES = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], np.float32)
UNIT_QUAD_INDICES = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
NO_NORMALS = np.zeros((0, 3), np.float32)
IDENTITY = np.array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0], np.float32)


def translation(x, y, z, scale=1.0):
    return np.array([scale, 0, 0, x, 0, scale, 0, y, 0, 0, scale, z], np.float32)


def icosphere_like(rings=6, segments=10):
    """A closed UV sphere of radius 1 with unit vertex normals (the normals of the exact sphere)."""
    vertices, indices = [[0.0, 0.0, 1.0]], []
    for r in range(1, rings):
        theta = np.pi * r / rings
        for s in range(segments):
            phi = 2 * np.pi * s / segments
            vertices.append([np.sin(theta) * np.cos(phi), np.sin(theta) * np.sin(phi), np.cos(theta)])
    vertices.append([0.0, 0.0, -1.0])
    last = len(vertices) - 1
    ring = lambda r, s: 1 + (r - 1) * segments + s % segments  # noqa: E731
    for s in range(segments):
        indices.append([0, ring(1, s), ring(1, s + 1)])
        indices.append([last, ring(rings - 1, s + 1), ring(rings - 1, s)])
    for r in range(1, rings - 1):
        for s in range(segments):
            a, b, c, d = ring(r, s), ring(r, s + 1), ring(r + 1, s), ring(r + 1, s + 1)
            indices.append([a, c, d])
            indices.append([a, d, b])
    v = np.array(vertices, np.float32)
    return v, v.copy(), np.array(indices, np.int32)


def random_rotation(rng):
    q = rng.normal(size=4)
    q /= np.linalg.norm(q)
    w, x, y, z = q
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                     [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                     [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])


def forest(rng, count=300, extent=20.0):
    """Transforms (count, 12) of rotated, uniformly scaled instances scattered over a square."""
    transforms = np.empty((count, 12), np.float32)
    for i in range(count):
        m = random_rotation(rng) * rng.uniform(0.3, 1.2)
        t = [rng.uniform(-extent, extent), rng.uniform(-extent, extent), rng.uniform(0.5, 6.0)]
        transforms[i] = np.hstack([m, np.array(t)[:, None]]).ravel()
    return transforms


def cube(half):
    """Closed cube around the origin, 12 triangles with outward normals."""
    v = np.array([[x, y, z] for z in (-half, half) for y in (-half, half) for x in (-half, half)], np.float32)
    faces = [[0, 2, 3, 1], [4, 5, 7, 6], [0, 1, 5, 4], [2, 6, 7, 3], [0, 4, 6, 2], [1, 3, 7, 5]]
    return v, np.array([t for a, b, c, d in faces for t in ([a, b, c], [a, c, d])], np.int32)


def quad(half, z=0.0):
    v = np.array([[-half, -half, z], [half, -half, z], [half, half, z], [-half, half, z]], np.float32)
    return v, np.array([[0, 1, 2], [0, 2, 3]], np.int32)


def z_scores(gpu, cpu):
    """Per column: difference of the replicate means over their combined standard error (rows are
    replicates). The error includes the rounding of float32 sums (1e-5 relative), which is all that
    separates the backends where every sample sees the same thing."""
    gpu, cpu = np.asarray(gpu, np.float64), np.asarray(cpu, np.float64)
    rounding = 1e-5 * np.abs(cpu.mean(axis=0)) + 1e-30
    se = np.sqrt(gpu.var(axis=0, ddof=1) / len(gpu) + cpu.var(axis=0, ddof=1) / len(cpu) + rounding**2)
    return (gpu.mean(axis=0) - cpu.mean(axis=0)) / se


# |z| bound for about a dozen compared quantities with 23 degrees of freedom (two-sided p ~ 1e-3 each)
Z_LIMIT = 4.5
