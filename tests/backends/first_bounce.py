"""An independent ray cast of the light that closed convex bodies reflect once onto a black soil in a periodic
tile, in float64 numpy (nothing here reads the library).

The bodies stand inside the tile [0, X] x [0, Y] at z >= 0 and reflect as Lambertian surfaces of one
reflectance rho; the soil at z = 0 is black; a sun of irradiance E and an isotropic sky of radiance L above the
horizon light them. A soil point receives after exactly one reflection what it sees of the bodies' outer faces
(their copies in every tile, up to the scene's number of re-entries), each face point y sending rho E(y) / pi,
where E(y) is what the sun and the sky bring to the flat face (its triangle's own normal) past every copy of
the bodies."""
import math

import numpy as np

NEAR = 1e-9
LIFT = 1e-7  # how far a ray starts off the surface it leaves


def intersect(triangles, origins, directions):
    """The first hit of each ray on the triangles ((m, 3, 3) corners): distance (inf for none) and triangle
    index (-1), by the Moller-Trumbore test."""
    p0, e1, e2 = triangles[:, 0], triangles[:, 1] - triangles[:, 0], triangles[:, 2] - triangles[:, 0]
    d = np.broadcast_to(directions[:, None, :], (len(directions), len(triangles), 3))
    p = np.cross(d, e2[None])
    det = np.einsum("nmk,mk->nm", p, e1)
    with np.errstate(divide="ignore", invalid="ignore"):
        inv = 1.0 / det
        s = origins[:, None, :] - p0[None]
        u = np.einsum("nmk,nmk->nm", s, p) * inv
        q = np.cross(s, e1[None])
        v = np.einsum("nmk,nmk->nm", d, q) * inv
        t = np.einsum("nmk,mk->nm", q, e2) * inv
    hit = (np.abs(det) > 1e-14) & (u >= 0) & (v >= 0) & (u + v <= 1) & (t > NEAR)
    t = np.where(hit, t, np.inf)
    index = np.argmin(t, axis=1)
    distance = t[np.arange(len(t)), index]
    return distance, np.where(np.isfinite(distance), index, -1)


def box_entry(lo, hi, origins, directions, reach):
    """Whether each ray meets the box [lo, hi] before `reach`."""
    with np.errstate(divide="ignore", invalid="ignore"):
        a = (lo - origins) / directions
        b = (hi - origins) / directions
    near = np.nanmax(np.where(np.isnan(a), -np.inf, np.minimum(a, b)), axis=1)
    far = np.nanmin(np.where(np.isnan(a), np.inf, np.maximum(a, b)), axis=1)
    inside = np.all((origins >= lo) & (origins <= hi), axis=1)
    return inside | ((near <= far) & (far > 0) & (near <= reach))


class Tile:
    """The bodies (each a (m, 3, 3) array of world corners, wound outwards) repeated over tiles of X by Y: a ray
    that leaves the tile re-enters through the opposite wall, at most `repetitions` times."""

    def __init__(self, bodies, size, repetitions):
        self.bodies = [np.asarray(b, np.float64) for b in bodies]
        self.boxes = [(b.reshape(-1, 3).min(0) - 1e-9, b.reshape(-1, 3).max(0) + 1e-9) for b in self.bodies]
        self.triangles = np.concatenate(self.bodies)
        self.first = np.cumsum([0] + [len(b) for b in self.bodies])
        self.size = np.asarray(size, np.float64)
        self.repetitions = repetitions
        self.top = self.triangles[..., 2].max()
        n = np.cross(self.triangles[:, 1] - self.triangles[:, 0], self.triangles[:, 2] - self.triangles[:, 0])
        self.normals = n / np.linalg.norm(n, axis=1, keepdims=True)

    def hit_in_tile(self, origins, directions, reach):
        """The first triangle met before `reach` (-1: none) and its distance."""
        best = np.full(len(origins), np.inf)
        index = np.full(len(origins), -1)
        for body, (lo, hi), first in zip(self.bodies, self.boxes, self.first):
            rows = np.nonzero(box_entry(lo, hi, origins, directions, reach))[0]
            if not len(rows):
                continue
            t, k = intersect(body, origins[rows], directions[rows])
            closer = (k >= 0) & (t < best[rows]) & (t <= reach[rows])
            best[rows[closer]] = t[closer]
            index[rows[closer]] = first + k[closer]
        return index, best

    def first_hit(self, origins, directions):
        """The triangle each ray meets first (-1: none before it rises above the bodies, goes down to the soil or
        runs out of re-entries) and the point it meets, in the copy of the tile the ray last entered."""
        n = len(origins)
        index = np.full(n, -1)
        points = np.zeros((n, 3))
        o = np.array(origins, np.float64)
        live = np.arange(n)
        for _ in range(self.repetitions + 1):
            if not len(live):
                break
            d = directions[live]
            with np.errstate(divide="ignore", invalid="ignore"):
                walls = np.where(d[:, :2] > 0, (self.size - o[live, :2]) / d[:, :2],
                                 np.where(d[:, :2] < 0, -o[live, :2] / d[:, :2], np.inf))
            axis = np.argmin(walls, axis=1)
            reach = walls[np.arange(len(live)), axis]
            k, t = self.hit_in_tile(o[live], d, reach)
            met = k >= 0
            index[live[met]] = k[met]
            points[live[met]] = o[live[met]] + t[met, None] * d[met]
            rows, a, dd = live[~met], axis[~met], d[~met]
            moved = o[rows] + reach[~met, None] * dd
            step = np.where(dd[np.arange(len(rows)), a] > 0, -1.0, 1.0) * self.size[a]
            moved[np.arange(len(rows)), a] += step
            o[rows] = moved
            # above the bodies going up, or at the soil going down, nothing more is met
            going = np.where(dd[:, 2] > 0, moved[:, 2] <= self.top, moved[:, 2] > 0)
            live = rows[going]
        return index, points

    def open_to_sky(self, origins, directions):
        """Whether each ray reaches the sky: it rises and no copy of the bodies stops it."""
        rising = directions[:, 2] > 0
        index = np.full(len(origins), -1)
        rows = np.nonzero(rising)[0]
        index[rows], _ = self.first_hit(origins[rows], directions[rows])
        return rising & (index < 0)


def cosine_directions(normals, rng):
    """A cosine-weighted direction about each unit normal."""
    n = len(normals)
    u1, u2 = rng.random(n), rng.random(n)
    r, phi = np.sqrt(u1), 2 * np.pi * u2
    local = np.stack([r * np.cos(phi), r * np.sin(phi), np.sqrt(1 - u1)], 1)
    helper = np.where(np.abs(normals[:, :1]) > 0.9, [[0.0, 1.0, 0.0]], [[1.0, 0.0, 0.0]])
    t = np.cross(helper, normals)
    t /= np.linalg.norm(t, axis=1, keepdims=True)
    b = np.cross(normals, t)
    return local[:, :1] * t + local[:, 1:2] * b + local[:, 2:] * normals


def face_irradiance(tile, points, normals, sun, sun_irradiance, sky_radiance, rng):
    """One-sample estimates of what the sun and the sky bring to outer faces at `points` (unit normals)."""
    start = points + LIFT * normals
    cosine = normals @ sun
    direct = np.zeros(len(points))
    lit = np.nonzero(cosine > 0)[0]
    seen = tile.open_to_sky(start[lit], np.tile(sun, (len(lit), 1)))
    direct[lit] = sun_irradiance * cosine[lit] * seen
    return direct + math.pi * sky_radiance * tile.open_to_sky(start, cosine_directions(normals, rng))


def uniform_points(triangles, count, rng):
    """`count` points uniform over the area of the triangles ((k, 3, 3))."""
    area = 0.5 * np.linalg.norm(np.cross(triangles[:, 1] - triangles[:, 0], triangles[:, 2] - triangles[:, 0]),
                                axis=1)
    t = triangles[rng.choice(len(triangles), count, p=area / area.sum())]
    a, b = rng.random(count), rng.random(count)
    flip = a + b > 1
    a, b = np.where(flip, 1 - a, a), np.where(flip, 1 - b, b)
    return t[:, 0] + a[:, None] * (t[:, 1] - t[:, 0]) + b[:, None] * (t[:, 2] - t[:, 0])


def first_bounce(tile, receivers, reflectance, sun, sun_irradiance, sky_radiance, samples, rng, batches=8):
    """The mean irradiance each receiver (a (k, 3, 3) array of soil triangles at z = 0) gets after one
    reflection off the bodies, and its standard error over `batches` batches of `samples` points."""
    sun = np.asarray(sun, np.float64) / np.linalg.norm(sun)
    means, errors = [], []
    for triangles in receivers:
        values = []
        for _ in range(batches):
            points = uniform_points(np.asarray(triangles, np.float64), samples, rng)
            up = cosine_directions(np.tile([0.0, 0.0, 1.0], (samples, 1)), rng)
            index, hits = tile.first_hit(points + [0.0, 0.0, LIFT], up)
            met = index >= 0
            irradiance = np.zeros(samples)
            irradiance[met] = face_irradiance(tile, hits[met], tile.normals[index[met]], sun, sun_irradiance,
                                              sky_radiance, rng)
            # pi times the radiance rho E / pi, over the cosine-weighted pdf cos / pi
            values.append(reflectance * irradiance.mean())
        means.append(np.mean(values))
        errors.append(np.std(values, ddof=1) / math.sqrt(batches))
    return np.asarray(means), np.asarray(errors)
