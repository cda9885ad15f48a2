"""What closed bodies reflect once onto a black soil: the forward photons on every backend against an
independent ray cast (first_bounce.py).

A box, a cylinder and a gabled house, each a closed mesh of shared corners whose vertex normals follow the
recipe of docs/scenes.md (so each corner's normal leans between the faces that meet there), stand on or float
over a black tiled soil. The photons' first bounce is what the soil absorbs with max_depth 2 less what it
absorbs with max_depth 1: each photon follows the same path in both runs, so the difference is exactly the
light that one reflection off a body brought, and no photon's later bounces enter it."""
import math

import numpy as np
import pytest

from agreement import Estimate, assert_agree, from_replicates
from first_bounce import Tile, first_bounce
from test_faces import docs_vertex_normals
from tile_scenes import sun_vector
from workflows import replicates

F32, I32 = np.float32, np.int32
TILE = (4.5, 1.5)
REPETITIONS = 60
CELL = 0.125  # the soil's grid
SUN = sun_vector(30.0, 40.0).astype(np.float64)
E, L, RHO = 1.0, 0.1, 0.5
LIFT = {"standing": 0.0, "floating": 0.4}
NEAR = 0.3  # the ring around a body's footprint that takes most of its light
# a soil triangle whose centroid lies this far outside a footprint lies wholly outside it
CLEAR = 0.1


def outward(vertices, triangles):
    """The triangles of a convex mesh wound so that each faces away from its centre."""
    centre = vertices.mean(axis=0)
    p = vertices[triangles]
    facing = np.einsum("ij,ij->i", np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0]), p.mean(axis=1) - centre)
    return np.where(facing[:, None] > 0, triangles, triangles[:, ::-1]).astype(I32)


def box(lo, hi):
    corners = np.array([[(hi if (i >> k) & 1 else lo)[k] for k in range(3)] for i in range(8)], np.float64)
    faces = [(0, 2, 3, 1), (4, 5, 7, 6), (0, 1, 5, 4), (2, 6, 7, 3), (0, 4, 6, 2), (1, 3, 7, 5)]
    return corners, outward(corners, np.array([t for a, b, c, d in faces for t in ((a, b, c), (a, c, d))]))


def cylinder(x, y, radius, z0, z1, sides=16):
    a = 2 * np.pi * np.arange(sides) / sides
    ring = np.stack([x + radius * np.cos(a), y + radius * np.sin(a)], axis=1)
    vertices = np.concatenate([np.c_[ring, np.full(sides, z0)], np.c_[ring, np.full(sides, z1)],
                               [[x, y, z0], [x, y, z1]]])
    n = sides
    triangles = [t for i in range(n) for j in [(i + 1) % n]
                 for t in ((i, j, n + j), (i, n + j, n + i), (2 * n, j, i), (2 * n + 1, n + i, n + j))]
    return vertices, outward(vertices, np.array(triangles))


def house(x0, y0, x1, y1, z, wall, ridge):
    """Walls `wall` high and a gable roof whose ridge runs along x, `ridge` above the floor at z."""
    ym = (y0 + y1) / 2
    vertices = np.array([[x0, y0, 0], [x1, y0, 0], [x1, y1, 0], [x0, y1, 0], [x0, y0, wall], [x1, y0, wall],
                         [x1, y1, wall], [x0, y1, wall], [x0, ym, ridge], [x1, ym, ridge]], np.float64) + [0, 0, z]
    triangles = [(0, 1, 2), (0, 2, 3), (0, 1, 5), (0, 5, 4), (2, 3, 7), (2, 7, 6), (0, 3, 7), (0, 7, 4), (4, 7, 8),
                 (1, 2, 6), (1, 6, 5), (5, 6, 9), (4, 5, 9), (4, 9, 8), (7, 6, 9), (7, 9, 8)]
    return vertices, outward(vertices, np.array(triangles))


def bodies(z):
    """(name, vertices, triangles, plan distance outside the footprint) of the three bodies, bottoms at z."""
    def rectangle(cx, cy, hx, hy):
        return lambda p: np.maximum(np.abs(p[:, 0] - cx) - hx, np.abs(p[:, 1] - cy) - hy)
    return [("box", *box(np.array([0.35, 0.35, z]), np.array([1.15, 1.15, z + 0.4])), rectangle(0.75, 0.75, 0.4, 0.4)),
            ("cylinder", *cylinder(2.25, 0.75, 0.4, z, z + 0.5),
             lambda p: np.hypot(p[:, 0] - 2.25, p[:, 1] - 0.75) - 0.4),
            ("house", *house(3.25, 0.4, 4.25, 1.1, z, 0.4, 0.7), rectangle(3.75, 0.75, 0.5, 0.35))]


def soil_grid():
    nx, ny = round(TILE[0] / CELL), round(TILE[1] / CELL)
    gx, gy = np.meshgrid(np.arange(nx + 1) * CELL, np.arange(ny + 1) * CELL, indexing="xy")
    vertices = np.stack([gx.ravel(), gy.ravel(), np.zeros(gx.size)], axis=1)
    corners = [j * (nx + 1) + i for j in range(ny) for i in range(nx)]
    return vertices, np.array([t for p in corners for t in ((p, p + 1, p + nx + 2), (p, p + nx + 2, p + nx + 1))],
                              I32)


def receivers(placement):
    """The soil's zones by name: under each floating body, the ring around each body, and the rest."""
    vertices, triangles = soil_grid()
    centroids = vertices[triangles].mean(axis=1)
    zones, taken = {}, np.zeros(len(triangles), bool)
    floor = 0.0 if placement == "floating" else CLEAR  # a standing body's footprint gets nothing
    for name, _, _, outside in bodies(LIFT[placement]):
        d = outside(centroids)
        if placement == "floating":
            zones[f"under the {name}"] = d < 0
        zones[f"around the {name}"] = (d >= floor) & (d < NEAR)
        taken |= d < NEAR
    zones["between"] = ~taken
    return {name: np.nonzero(z)[0] for name, z in zones.items()}


def scene(backend, placement, normals=None, soil_reflectance=0.0, medium=False):
    """The tile of the three bodies; `normals(vertices, triangles)` gives every mesh its vertex normals (the
    recipe of docs/scenes.md by default). With `medium`, a sparse leaf medium over the whole tile above them."""
    s = backend.new_scene()
    s.set_num_bands(1)
    s.upload_spectral_params(F32([soil_reflectance, RHO, E, L, 0.1, 0.1, 0.05]))  # soil | bodies | sun | sky | leaves
    soil, body = s.add_material(0, 0), s.add_material(0, 1)
    normals = normals or docs_vertex_normals()
    vertices, triangles = soil_grid()
    s.add_instance(s.add_mesh(F32(vertices), normals(vertices, triangles), triangles, soil), 0.0, 0.0, 0.0)
    for _, vertices, triangles, _ in bodies(LIFT[placement]):
        s.add_instance(s.add_mesh(F32(vertices), normals(vertices, triangles), triangles, body), 0.0, 0.0, 0.0)
    if medium:
        leaves = s.add_material(13, 4, [0.5, 0.5])
        vertices, triangles = box(np.zeros(3) + [0.0, 0.0, 1.5], np.array([*TILE, 1.7]))
        s.add_instance(s.add_mesh(F32(vertices), normals(vertices, triangles), triangles, leaves), 0.0, 0.0, 0.0)
        s.set_optical_turbid_media(F32([0.5]), I32([0]), I32([1]), F32([0.0]), I32([-1, -1, 0]))
    s.set_emitter(0, F32(SUN), 2)
    s.set_sky(3)
    s.set_repetitive(REPETITIONS, *TILE)
    s.build()
    s.set_measurement_plane(s.max_height())
    return s


CAST = {}  # the ray cast by placement, which no backend changes


def cast(placement):
    if placement not in CAST:
        vertices, triangles = soil_grid()
        tile = Tile([v[t] for _, v, t, _ in bodies(LIFT[placement])], TILE, REPETITIONS)
        zones = receivers(placement)
        batches = 16
        mean, se = first_bounce(tile, [vertices[triangles[z]] for z in zones.values()], RHO, SUN, E, L, 2500,
                                np.random.default_rng(7), batches=batches)
        CAST[placement] = Estimate(mean, se, batches - 1)
    return CAST[placement]


@pytest.mark.filterwarnings(r"ignore:.*max_depth \d ended paths:UserWarning")  # the runs stop early on purpose
@pytest.mark.parametrize("placement", sorted(LIFT))
def test_the_photons_keep_what_closed_bodies_reflect_once_onto_the_soil(each_backend, placement):
    """Per zone of the soil, the photons' first bounce against the ray cast's, a 5 % bias detectable."""
    s = scene(each_backend, placement)
    zones = receivers(placement)
    areas = np.asarray(s.get_primitive_areas(), np.float64)
    layers = F32([-1.0, s.max_height() + 1.0])

    def absorbed(n, depth):
        result = each_backend.forward_field(s, 1, 1, layers, n, 1, per_leaf=True, prob_sun=0.5, max_depth=depth)
        return np.asarray(result["leaf"], np.float64).reshape(-1)

    def run(n):
        once = absorbed(n, 2) - absorbed(n, 1)
        return {"zones": np.array([once[z].sum() / areas[z].sum() for z in zones.values()])}

    photons = 40_000
    rows = [r["zones"] for r in replicates(run, photons, 8)]
    assert_agree(from_replicates(rows), cast(placement), f"first bounce {placement}: {list(zones)}")


def random_normals(vertices, triangles):
    """Any unit normal at each vertex, as a scan's might be."""
    normals = np.random.default_rng(len(vertices)).normal(size=(len(vertices), 3))
    return F32(normals / np.linalg.norm(normals, axis=1, keepdims=True))


def no_vertex_normal_runs(backend, normals):
    """A short run of every workflow that meets the floating bodies' surfaces, by name. The Turbid leaf paths
    need a medium in the scene on the devices, and get one."""
    s = scene(backend, "floating", normals, soil_reflectance=0.2)
    views = F32([[0.0, 0.0, 1.0], [0.5, 0.0, 0.866], [-0.45, 0.3, 0.84]])
    layers = F32([-1.0, s.max_height() + 1.0])
    runs = {"leaf": backend.forward_field(s, 1, 1, layers, 20_000, 1, per_leaf=True, prob_sun=0.5)["leaf"]}
    if hasattr(backend, "photon_brf"):
        runs["photon brf"] = backend.photon_brf(s, views, 20_000, prob_sun=0.5)["brf"]
    runs["brf"] = backend.brf(s, views[1], 1000, max_depth=8)["brf"]
    camera = np.eye(4, dtype=F32)
    camera[:3, 3] = (TILE[0] / 2, TILE[1] / 2, 3.0)  # looking down on the tile
    s.set_sensor(0, 24, 8, *TILE, camera.ravel())
    runs["image"] = backend.backward(s, 4, 8)["payload"]
    # pulses down onto each body's side and top, and an oblique one across the house's roof
    origins = F32([[0.3, 0.5, 3.0], [2.25, 0.75, 3.0], [3.5, 0.6, 3.0], [2.0, 0.2, 3.0]]).ravel()
    directions = F32([[0.1, 0.05, -1.0], [0.0, 0.0, -1.0], [0.3, 0.2, -1.0], [0.4, 0.1, -1.0]]).ravel()
    runs["lidar"] = backend.lidar(s, origins, directions, 4, max_range=10.0, beam_samples_per_dim=3)["waveform"]
    runs["lidar points"] = backend.lidar(s, origins, directions, 4, max_range=10.0, direct_mode=True)["points"]
    # leaf samples on the soil around and under the bodies, outside the medium
    points = F32([[0.2, 0.75, 0.01], [0.75, 0.75, 0.01], [1.6, 0.5, 0.01], [2.25, 0.75, 0.01], [3.75, 1.3, 0.01]])
    count = len(points)
    samples = dict(positions=points, normals=np.tile(F32([0, 0, 1]), (count, 1)), medium_ids=np.full(count, -1, I32),
                   instance_ids=np.full(count, -1, I32), active_medium_offsets=np.zeros(count + 1, I32),
                   active_medium_ids=np.zeros(0, I32), active_instance_ids=np.zeros(0, I32))
    sun = [float(x) for x in SUN]
    runs["leaf rrt"] = np.asarray(backend.leaf_rrt(
        scene(backend, "floating", normals, soil_reflectance=0.2, medium=True), **samples, n_bands=1,
        rays_per_sample=32, max_depth=4, sun_irradiance=F32([E]), sky_diffuse_radiance=F32([L]),
        medium_reflectance=F32([0.1]), medium_back_reflectance=F32([0.1]), medium_transmittance=F32([0.05]),
        instance_lw_radiance=F32([]), instance_emissivity=F32([]), sun_dir_x=sun[0], sun_dir_y=sun[1],
        sun_dir_z=sun[2])[:2])
    return runs


def test_no_workflow_reads_a_vertex_normal(each_backend):
    """Every workflow meets each triangle as the flat face it is: the same photons, camera paths and pulses
    over the same bodies give the same absorption, photon and rendered BRF, image, leaf irradiance and LiDAR
    returns whatever normals the meshes carry."""
    got = [no_vertex_normal_runs(each_backend, normals) for normals in (None, random_normals)]
    assert got[0]["leaf"].sum() > 0 and got[0]["image"].all() and got[0]["lidar"].any() and got[0]["leaf rrt"][0].all()
    for key in got[0]:
        np.testing.assert_array_equal(got[1][key], got[0][key], err_msg=key)
