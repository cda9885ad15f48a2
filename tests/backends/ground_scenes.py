"""Thermal scenes whose every surface is known to be the ground or thin by construction, and a ray caster of our
own (numpy, no renderer code) that says what each pixel of their image must show.

Every surface is black (emissivity 1, opaque), the sky is black and one band is imaged, so a sample shows the
temperature its surface takes: the sunlit one where the sun lights the face seen, else the shaded one. A thin
surface (a leaf) is sunlit where the sun reaches it on either side; the outside of a solid (the ground, a
closed mesh) seen on its front only where that face turns to the sun and the sun reaches it; seen on its back
it is thin. Each kind of surface has temperatures of its own, so a pixel names its kind and its light."""
import math

import numpy as np

F32, I32 = np.float32, np.int32
WL = 10500.0  # nm
KELVIN = {"ground": (315.0, 285.0), "leaf": (305.0, 295.0)}  # sunlit, shaded
# Where in a pixel the caster looks, a quarter pixel past its edges, as a render's samples cover it: a pixel all
# of whose probes agree is clean.
PROBES = tuple(np.linspace(-0.25, 1.25, 7))


def planck(kelvin):
    h, c, k = 6.62607015e-34, 2.99792458e8, 1.380649e-23
    lam = WL * 1e-9
    return 2 * h * c**2 / lam**5 / np.expm1(h * c / (lam * k * np.asarray(kelvin, np.float64))) * 1e-9


def brightness_temperature(radiance):
    h, c, k = 6.62607015e-34, 2.99792458e8, 1.380649e-23
    lam = WL * 1e-9
    radiance = np.asarray(radiance, np.float64)
    with np.errstate(divide="ignore"):
        return np.where(radiance > 0, h * c / (lam * k) / np.log1p(2 * h * c**2 / (lam**5 * radiance * 1e9)), 0.0)


def direction(elevation_degrees, azimuth_degrees):
    e, a = math.radians(elevation_degrees), math.radians(azimuth_degrees)
    return np.array([math.cos(e) * math.cos(a), math.cos(e) * math.sin(a), math.sin(e)])


def transform(rotation=np.eye(3), offset=(0.0, 0.0, 0.0)):
    """A row-major 3 x 4 transform."""
    return np.hstack([np.asarray(rotation, np.float64), np.asarray(offset, np.float64)[:, None]])


def turn(degrees, mirror_y=False, scale=1.0):
    """A turn about z, after a mirror y -> -y, times a scale."""
    c, s = math.cos(math.radians(degrees)), math.sin(math.radians(degrees))
    m = np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]]) @ np.diag([1.0, -1.0 if mirror_y else 1.0, 1.0])
    return scale * m


def grid_sheet(x0, x1, y0, y1, n, height=lambda x, y: 0.0 * x):
    """An n x n grid over [x0, x1] x [y0, y1] at z = height(x, y), its front (the winding's normal) up."""
    xs, ys = np.linspace(x0, x1, n + 1), np.linspace(y0, y1, n + 1)
    gx, gy = np.meshgrid(xs, ys)
    vertices = np.stack([gx.ravel(), gy.ravel(), height(gx.ravel(), gy.ravel())], 1)
    triangles = []
    for j in range(n):
        for i in range(n):
            p = j * (n + 1) + i
            triangles += [[p, p + 1, p + n + 2], [p, p + n + 2, p + n + 1]]
    return vertices, np.array(triangles)


def ridge_sheet(width, length, height):
    """One ridge of a row crop over [0, width] x [0, length]: rising from z 0 at x 0 to `height` at the
    middle and back down, two cells along x and one along y, front up."""
    vertices = np.array([[0.0, 0.0, 0.0], [width / 2, 0.0, height], [width, 0.0, 0.0],
                         [0.0, length, 0.0], [width / 2, length, height], [width, length, 0.0]])
    triangles = np.array([[0, 1, 4], [0, 4, 3], [1, 2, 5], [1, 5, 4]])
    return vertices, triangles


def closed_box(lo, hi):
    """A closed box over the corners `lo` and `hi`, its faces wound outwards."""
    corners = np.array([[(hi if (k >> a) & 1 else lo)[a] for a in range(3)] for k in range(8)], np.float64)
    centre = corners.mean(axis=0)
    triangles = []
    for a, b, c, d in [(0, 2, 3, 1), (4, 5, 7, 6), (0, 1, 5, 4), (2, 6, 7, 3), (0, 4, 6, 2), (1, 3, 7, 5)]:
        for t in ((a, b, c), (a, c, d)):
            p = corners[list(t)]
            outward = np.dot(np.cross(p[1] - p[0], p[2] - p[0]), p.mean(axis=0) - centre) > 0
            triangles.append(t if outward else t[::-1])
    return corners, np.array(triangles)


def leaf(size, tilt_degrees, azimuth_degrees=0.0, low=(0.0, 0.0, 0.0)):
    """A square leaf whose lowest edge runs through `low`, rising at `tilt_degrees` towards the azimuth: its
    front (normal and winding) faces away from the azimuth, and up."""
    t = math.radians(tilt_degrees)
    local = np.array([[0.0, -0.5, 0.0], [math.cos(t), -0.5, math.sin(t)], [math.cos(t), 0.5, math.sin(t)], [0.0, 0.5, 0.0]])
    vertices = (local * size) @ turn(azimuth_degrees).T + np.asarray(low, np.float64)
    triangles = np.array([[0, 1, 2], [0, 2, 3]])  # wound so that the normal faces back from the azimuth
    return vertices, triangles


def winding_normals(vertices, triangles):
    normals = np.zeros_like(vertices)
    faces = np.cross(vertices[triangles[:, 1]] - vertices[triangles[:, 0]], vertices[triangles[:, 2]] - vertices[triangles[:, 0]])
    for k in range(3):
        np.add.at(normals, triangles[:, k], faces)
    return normals / np.linalg.norm(normals, axis=1, keepdims=True)


class ThermalScene:
    """A thermal scene on one backend: meshes of kind "ground" or "leaf" (their materials' temperatures),
    instances, a sun and optionally a periodic tile; the world triangles of the instances for the caster."""

    def __init__(self, backend, sun, tile=None):
        self.backend = backend
        self.sun = np.asarray(sun, np.float64) / np.linalg.norm(sun)
        self.tile = tile
        m = self.manager = backend.new_scene()
        m.set_num_bands(1)
        m.upload_spectral_params(F32([1.0, 0.0, 1.0]))  # emissivity 1 | sky 0 | sun
        self.materials = {kind: m.add_material(0, 0, [0.0, 0.0, 300.0, *temperatures]) for kind, temperatures in KELVIN.items()}
        m.set_emitter(0, F32(self.sun), 2)
        m.set_sky(1)
        if tile:
            m.set_repetitive(64, *tile)
        m.set_thermal_mode(True, [WL])
        self.meshes = []  # (vertices, triangles, kind)
        self.transforms = []  # per instance: (mesh, 3 x 4)

    def mesh(self, vertices, triangles, kind):
        vertices, triangles = np.asarray(vertices, np.float64), np.asarray(triangles)
        self.meshes.append((vertices, triangles, kind))
        return self.manager.add_mesh(F32(vertices), F32(winding_normals(vertices, triangles)), I32(triangles),
                                     self.materials[kind])

    def place(self, mesh, xf=None):
        xf = transform() if xf is None else np.asarray(xf, np.float64)
        self.transforms.append((mesh, xf))
        return self.manager.add_instance_xform(mesh, F32(xf).ravel())

    def add(self, vertices, triangles, kind, xf=None):
        return self.place(self.mesh(vertices, triangles, kind), xf)

    def move(self, instance, xf):
        self.transforms[instance] = (self.transforms[instance][0], np.asarray(xf, np.float64))
        self.manager.update_instance_transform(instance, F32(xf).ravel())

    def set_sun(self, sun):
        self.sun = np.asarray(sun, np.float64) / np.linalg.norm(sun)
        self.manager.update_emitter_direction(F32(self.sun))

    def triangles(self):
        """World corners (N, 3, 3), and per triangle its instance and kind."""
        corners, owners, kinds = [], [], []
        for k, (mesh, xf) in enumerate(self.transforms):
            vertices, triangles, kind = self.meshes[mesh]
            world = vertices @ xf[:, :3].T + xf[:, 3]
            corners.append(world[triangles])
            owners += [k] * len(triangles)
            kinds += [kind] * len(triangles)
        return np.concatenate(corners), np.array(owners), np.array(kinds)


def first_hits(corners, origins, directions, t_min=0.0):
    """Per ray the parameter and index of the first triangle it meets beyond t_min (inf and -1 for none);
    edges count as inside."""
    a, e1, e2 = corners[:, 0], corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0]
    best_t = np.full(len(origins), np.inf)
    best = np.full(len(origins), -1)
    for start in range(0, len(origins), 256):
        o, d = origins[start:start + 256, None, :], directions[start:start + 256, None, :]
        q = np.cross(d, e2[None])
        det = np.einsum("rtk,tk->rt", q, e1)
        with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
            inv = 1.0 / det
            s = o - a[None]
            u = np.einsum("rtk,rtk->rt", s, q) * inv
            r = np.cross(s, e1[None])
            v = np.einsum("rtk,rtk->rt", np.broadcast_to(d, r.shape), r) * inv
            t = np.einsum("tk,rtk->rt", e2, r) * inv
            t = np.where((det != 0) & (u >= 0) & (u <= 1) & (v >= 0) & (u + v <= 1) & (t > t_min), t, np.inf)
        best[start:start + 256] = np.where(np.isfinite(t.min(1)), t.argmin(1), -1)
        best_t[start:start + 256] = t.min(1)
    return best_t, best


def periodic_copies(corners, tile, direction):
    """The triangles with their copies in the tiles a ray along `direction` may cross between the lowest and
    highest corner (one more each way), as a tiled run traces them: (corners, index of the original)."""
    if not tile:
        return corners, np.arange(len(corners))
    height = corners[..., 2].max() - corners[..., 2].min()
    horizontal = np.hypot(direction[0], direction[1])
    travel = height * horizontal / max(abs(direction[2]), 1e-3)
    spans = []
    for a in range(2):
        ahead = int(math.ceil(travel * abs(direction[a]) / max(horizontal, 1e-12) / tile[a])) + 1
        spans.append(range(-ahead, 2) if direction[a] < 0 else range(-1, ahead + 1))
    shifts = [(i * tile[0], j * tile[1], 0.0) for i in spans[0] for j in spans[1]]
    return (np.concatenate([corners + np.array(s) for s in shifts]), np.tile(np.arange(len(corners)), len(shifts)))


def expected_kelvin(scene, solid, origins, directions):
    """The temperature each ray's first surface shows, 0 where it meets none (the black sky); `solid` per
    instance."""
    corners, owners, kinds = scene.triangles()
    copies, original = periodic_copies(corners, scene.tile, -directions[0])
    t, hit = first_hits(copies, origins, directions)
    kelvin = np.zeros(len(origins))
    seen = hit >= 0
    tri = original[hit[seen]]
    c = copies[hit[seen]]
    normal = np.cross(c[:, 1] - c[:, 0], c[:, 2] - c[:, 0])
    normal /= np.linalg.norm(normal, axis=1, keepdims=True)
    d = directions[seen]
    back = np.einsum("rk,rk->r", normal, d) > 0
    facing = np.where(back[:, None], -normal, normal)  # turned to the ray
    cos_sun = facing @ scene.sun
    is_solid = np.array([solid[k] for k in owners[tri]], bool)
    may_be_sunlit = (scene.sun[2] > 0) & ((cos_sun > 0) | back | ~is_solid)
    position = origins[seen] + t[seen, None] * d
    # the sun ray leaves from the side of the surface the sun is on
    start = position + 1e-5 * np.where(cos_sun[:, None] > 0, facing, -facing)
    copies, _ = periodic_copies(corners, scene.tile, scene.sun)
    shadow_t, _ = first_hits(copies, start, np.broadcast_to(scene.sun, start.shape).copy(), t_min=1e-7)
    sunlit = may_be_sunlit & ~np.isfinite(shadow_t)
    kind = kinds[tri]
    kelvin[seen] = np.where(sunlit, [KELVIN[k][0] for k in kind], [KELVIN[k][1] for k in kind])
    return kelvin


class Camera:
    """An orthographic camera of w x h pixels over a footprint of `size` m, `distance` m from `target`
    along `towards` (from the target to the camera)."""

    def __init__(self, target, towards, size, pixels=12, distance=20.0):
        d = np.asarray(towards, np.float64) / np.linalg.norm(towards)
        x = np.cross([0.0, 0.0, 1.0], d)
        x = x / np.linalg.norm(x) if np.linalg.norm(x) > 1e-9 else np.array([1.0, 0.0, 0.0])
        self.matrix = np.eye(4)
        self.matrix[:3, 0], self.matrix[:3, 1], self.matrix[:3, 2] = x, np.cross(d, x), d
        self.matrix[:3, 3] = np.asarray(target, np.float64) + distance * d
        self.size, self.pixels = size, pixels

    def set_on(self, manager):
        manager.set_sensor(0, self.pixels, self.pixels, self.size, self.size, F32(self.matrix).ravel())

    def probe_rays(self):
        """Rays through PROBES x PROBES points of each pixel: origins and directions (h, w, probes, 3)."""
        n = self.pixels
        j = np.arange(n)[:, None, None, None]  # rows follow the camera's y
        i = np.arange(n)[None, :, None, None]
        jitter = np.array([(a, b) for b in PROBES for a in PROBES])
        shape = (n, n, len(jitter), 1)
        u = np.broadcast_to((i + jitter[None, None, :, 0:1]) / n - 0.5, shape)
        v = np.broadcast_to((j + jitter[None, None, :, 1:2]) / n - 0.5, shape)
        local = np.concatenate([u * self.size, v * self.size, np.zeros(shape), np.ones(shape)], axis=-1)
        origins = local @ self.matrix.T
        directions = np.broadcast_to(-self.matrix[:3, 2], origins[..., :3].shape)
        return origins[..., :3].reshape(-1, 3), directions.reshape(-1, 3).copy()


def image_kelvin(scene, camera, spp=4):
    camera.set_on(scene.manager)
    result = scene.backend.backward(scene.manager, spp, 1, outputs=("radiance",))
    return brightness_temperature(np.asarray(result["payload"], np.float64)[..., 0])


def expected_image(scene, camera, solid):
    """Per pixel the temperature all its probes agree on, NaN where they part."""
    origins, directions = camera.probe_rays()
    kelvin = expected_kelvin(scene, solid, origins, directions).reshape(camera.pixels, camera.pixels, -1)
    clean = np.all(kelvin == kelvin[..., :1], axis=-1)
    return np.where(clean, kelvin[..., 0], np.nan)
