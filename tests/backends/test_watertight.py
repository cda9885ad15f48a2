"""No ray slips between the triangles of one surface. Rays aimed at the shared edges and vertices of a
tessellated ground plane, at the shared edges of a ribbon of cells (no inner vertex: every point of it lies
on a boundary or on one edge shared by two triangles), and at the shared edges and the vertices of closed meshes (an icosphere, whose
vertices join five or six triangles at slightly different slopes, and a cube turned off the axes, whose
corners join three faces at right angles), from inside and outside and from many directions, must all
meet the surface: by the closest-hit query where a backend answers one, and by LiDAR pulses in direct mode
(one ray per pulse, its first hit the only return) on every backend. So must rays at the diagonals of quads
cut into two triangles in each order (leaves, a one-quad ground, a tessellated ground; the CPU backend
leaves a mesh whose triangles share only diagonals from both triangles' first corner to Embree's default
test, and these cases hold that test to sealing them), at the leaves and at a ribbon beside them that the
default test does not seal (the CPU backend keeps the robust flag such a mesh needs off the leaves), at
the centres of fans, and at the seams between separate meshes that meet edge to edge (a ground of tile
meshes cut in each order, a box of six wall meshes), by aimed rays and a regular LiDAR pulse grid, and at
the seams and at every inner vertex of a DEM in tiles (separate meshes, instances whose offsets round,
tiles turned, mirrored and scaled), also after a refit moved them, and by rays running along furrows at
their posts."""
import numpy as np
import pytest
import scipy.stats

import vorn_gpu

F32 = np.float32
REACH = 50.0  # how far before its target a ray starts (m)


def build(manager, mesh):
    manager.set_num_bands(1)
    manager.upload_spectral_params(F32([0.3, 1.0]))
    material = manager.add_material(0, 0)
    shape = manager.add_mesh(np.asarray(mesh["vertices"], F32).reshape(-1, 3),
                             np.asarray(mesh["normals"], F32).reshape(-1, 3),
                             np.asarray(mesh["indices"], np.int32).reshape(-1, 3), material)
    return shape, material


def one_instance(manager, mesh):
    """The manager built with the mesh as its one instance, where it stands."""
    build(manager, mesh)
    manager.add_instance(0, 0.0, 0.0, 0.0)
    manager.set_emitter(0, F32([0, 0, 1]), 1)
    manager.build()
    return manager


def ground(manager, half_h=20.0):
    """A 40 m ground cut into 5 m cells (two triangles each, shared vertices) centred on (10, 10, 0); with
    `half_h` 2.5 a 40 m ribbon of one row of cells."""
    shape, _ = build(manager, vorn_gpu.make_ground_plane(half_w=20.0, half_h=half_h, max_tri_edge=5.0))
    manager.add_instance(shape, 10.0, 10.0, 0.0)
    manager.set_emitter(0, F32([0, 0, 1]), 1)
    manager.build()
    return manager


SPHERE_CENTRE = np.array([0.3, -0.2, 1.7])


def sphere(manager):
    """A unit icosphere of 1280 triangles; neighbouring faces hold equal copies of their shared vertices."""
    mesh = vorn_gpu.make_sphere(1.0, SPHERE_CENTRE.astype(F32), 3)
    shape, _ = build(manager, mesh)
    manager.add_instance(shape, 0.0, 0.0, 0.0)
    manager.set_emitter(0, F32([0, 0, 1]), 1)
    manager.build()
    return manager, mesh


CUBE_CENTRE = np.array([-0.4, 0.9, 2.1])
CUBE_HALF = 0.65
# corner i of the cube sits at the signs of bits 2, 1, 0 of i (x, y, z); two triangles per face
CUBE_FACES = [(0, 1, 3, 2), (4, 6, 7, 5), (0, 4, 5, 1), (2, 3, 7, 6), (0, 2, 6, 4), (1, 5, 7, 3)]
CUBE_SIGNS = np.array([[1 if i & bit else -1 for bit in (4, 2, 1)] for i in range(8)], float)


def cube_turn():
    """A rotation about an oblique axis, so the corners' coordinates are not round numbers."""
    axis = np.array([1.0, 2.0, 3.0]) / np.sqrt(14.0)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    angle = 0.7
    return np.eye(3) + np.sin(angle) * k + (1 - np.cos(angle)) * k @ k


def cube(manager):
    """A cube of 12 triangles whose corners join three faces."""
    turn = cube_turn()
    vertices = (CUBE_HALF * CUBE_SIGNS @ turn.T + CUBE_CENTRE).astype(F32)
    indices = [t for a, b, c, d in CUBE_FACES for t in ((a, b, c), (a, c, d))]
    normals = CUBE_SIGNS @ turn.T / np.sqrt(3.0)
    mesh = {"vertices": vertices, "normals": normals.astype(F32), "indices": np.array(indices, np.int32)}
    return one_instance(manager, mesh), mesh


def directions(zenith_step, azimuths):
    """Downward unit directions from nadir to 84 degrees off it."""
    out = []
    for zenith in np.radians(np.arange(0, 85, zenith_step)):
        for azimuth in np.radians(azimuths):
            out.append([np.sin(zenith) * np.cos(azimuth), np.sin(zenith) * np.sin(azimuth), -np.cos(zenith)])
    return np.array(out)


def ground_rays(targets_of, zenith_step, azimuths):
    """Rays from REACH before each target along each direction."""
    origins, dirs = [], []
    for d in directions(zenith_step, azimuths):
        targets = targets_of()
        points = np.column_stack([targets, np.zeros(len(targets))])
        origins.append(points - REACH * d)
        dirs.append(np.tile(d, (len(points), 1)))
    return np.concatenate(origins).astype(F32), np.concatenate(dirs).astype(F32)


def edge_targets(n):
    """Points within 2e-5 m of the ground's edges x = 10 and y = 5, of a cell diagonal, and at a vertex."""
    t = np.linspace(-2e-5, 2e-5, n)
    return np.concatenate([np.column_stack([10 + t, np.full(n, 2.0)]), np.column_stack([np.full(n, 3.0), 5 + t]),
                           np.column_stack([7.5 + t, 7.5 + t]), np.column_stack([7.5 + t, 7.5 - t]),
                           np.column_stack([10 + t, 10 + t[::-1]])])


def ribbon_targets(n):
    """Points within 2e-5 m of the ribbon's edges between cells and of both diagonals of a cell."""
    t = np.linspace(-2e-5, 2e-5, n)
    return np.concatenate([np.column_stack([10 + t, np.full(n, 9.0)]), np.column_stack([15 + t, np.full(n, 11.7)]),
                           np.column_stack([12.5 + t, 10 + t]), np.column_stack([12.5 + t, 10 - t])])


def vertex_targets():
    """The ground's inner vertices, exactly."""
    g = np.stack(np.meshgrid(np.arange(-5.0, 26.0, 5.0), np.arange(-5.0, 26.0, 5.0)), -1).reshape(-1, 2)
    return g


def sphere_edge_points(mesh, rng):
    """A point inside every triangle's first edge, off its ends (the shared edges of a closed mesh)."""
    v = np.asarray(mesh["vertices"], np.float64).reshape(-1, 3)
    i = np.asarray(mesh["indices"]).reshape(-1, 3)
    a, b = v[i[:, 0]], v[i[:, 1]]
    return a + rng.uniform(0.02, 0.98, (len(a), 1)) * (b - a)


def sphere_rays_from_centre(mesh, rng):
    points = sphere_edge_points(mesh, rng)
    d = points - SPHERE_CENTRE
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    return np.tile(SPHERE_CENTRE, (len(d), 1)).astype(F32), d.astype(F32)


def sphere_rays_from_outside(mesh, rng, views=12):
    """Rays from outside onto the shared edges along random directions, none within 70 degrees of grazing
    (a grazing ray may pass the tessellated silhouette by right)."""
    points = sphere_edge_points(mesh, rng)
    outward = (points - SPHERE_CENTRE) / np.linalg.norm(points - SPHERE_CENTRE, axis=1, keepdims=True)
    origins, dirs = [], []
    for _ in range(views):
        u = rng.normal(size=3)
        u /= np.linalg.norm(u)
        cosine = outward @ u
        keep = np.abs(cosine) > 0.35
        d = np.where(cosine[:, None] > 0, -u, u)[keep]
        origins.append(points[keep] - 10.0 * d)
        dirs.append(d)
    return np.concatenate(origins).astype(F32), np.concatenate(dirs).astype(F32)


def unique_vertices(mesh):
    return np.unique(np.asarray(mesh["vertices"], np.float64).reshape(-1, 3), axis=0)


def rays_at(targets, origins):
    """Rays from each origin straight at its target (a float vertex), unit directions."""
    d = targets - origins
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    return origins.astype(F32), d.astype(F32)


def sphere_vertex_rays(mesh, rng, inside, count):
    """Rays at every vertex of the icosphere: from `count` points inside it, or from outside along `count`
    random directions per vertex that enter the sphere (none within 20 degrees of grazing)."""
    v = unique_vertices(mesh)
    outward = (v - SPHERE_CENTRE) / np.linalg.norm(v - SPHERE_CENTRE, axis=1, keepdims=True)
    if inside:
        starts = SPHERE_CENTRE + rng.uniform(-0.4, 0.4, (count, 3))
        return rays_at(np.tile(v, (count, 1)), np.repeat(starts, len(v), axis=0))
    u = rng.normal(size=(count * len(v), 3))
    u /= np.linalg.norm(u, axis=1, keepdims=True)
    normals = np.tile(outward, (count, 1))
    cosine = np.sum(u * normals, axis=1)
    u = np.where(cosine[:, None] > 0, -u, u)[np.abs(cosine) > 0.35]
    targets = np.tile(v, (count, 1))[np.abs(cosine) > 0.35]
    return rays_at(targets, targets - 10.0 * u)


def cube_corner_rays(mesh, rng, inside, count):
    """`count` rays at each corner of the cube: from random points inside it, or from outside along random
    directions that enter it (each at least 11 degrees off the corner's three faces)."""
    turn = cube_turn()
    corners = np.asarray(mesh["vertices"], np.float64)
    targets = np.repeat(corners, count, axis=0)
    signs = np.repeat(CUBE_SIGNS, count, axis=0)
    if inside:
        local = rng.uniform(-0.9, 0.9, (len(targets), 3)) * CUBE_HALF
        return rays_at(targets, local @ turn.T + CUBE_CENTRE)
    local = -signs * np.abs(rng.normal(size=(len(targets), 3)))
    local /= np.linalg.norm(local, axis=1, keepdims=True)
    keep = np.all(-signs * local > 0.2, axis=1)
    return rays_at(targets[keep], targets[keep] - 10.0 * (local[keep] @ turn.T))


def misses(backend, query, scene, origins, dirs, reach=1000.0):
    """How many of the rays meet nothing within `reach`."""
    return int(lost_rays(backend, query, scene, origins, dirs, reach).sum())


def lost_rays(backend, query, scene, origins, dirs, reach=1000.0):
    """Per ray, whether it meets nothing within `reach`."""
    if query == "trace_closest":
        hits = backend.trace_closest(scene, origins, dirs)
        return ~(np.asarray(hits["hit"]).astype(bool) & (np.asarray(hits["t"]) <= reach))
    result = backend.lidar(scene, origins.ravel(), dirs.ravel(), len(origins), direct_mode=True, min_range=0.0,
                           max_range=reach)
    lost = np.ones(len(origins), bool)
    lost[np.asarray(result["points"][:, 7], int)] = False
    return lost


def rays_of(case, mesh, query):
    rng = np.random.default_rng(7)
    lean = query == "lidar"  # fewer pulses: the emulated device traces them slowly
    if case == "ground edges":
        return ground_rays(lambda: edge_targets(20 if lean else 60), 6 if lean else 3,
                           (0, 45, 133, 270) if lean else (0, 17, 45, 90, 133, 200, 270, 315))
    if case == "ribbon edges":
        return ground_rays(lambda: ribbon_targets(20 if lean else 60), 6 if lean else 3,
                           (0, 45, 133, 270) if lean else (0, 17, 45, 90, 133, 200, 270, 315))
    if case == "ground vertices":
        return ground_rays(vertex_targets, 6, (0, 17, 45, 90, 133, 200, 270, 315))
    if case == "sphere edges from the centre":
        return sphere_rays_from_centre(mesh, rng)
    if case == "sphere edges from outside":
        return sphere_rays_from_outside(mesh, rng, 3 if lean else 12)
    inside = case.endswith("inside")
    if case.startswith("sphere"):
        return sphere_vertex_rays(mesh, rng, inside, 150 if lean else 300)
    return cube_corner_rays(mesh, rng, inside, 6000)


CASES = ["ground edges", "ground vertices", "ribbon edges", "sphere edges from the centre", "sphere edges from outside",
         "sphere vertices from inside", "sphere vertices from outside", "cube corners from inside",
         "cube corners from outside"]


# Where Vulkan's ray-triangle test, the driver's, lets rays through on lavapipe: LiDAR pulses 57 to 84
# degrees off nadir through the ground's shared edges and vertices, rays from inside through the closed
# meshes' vertices, and LiDAR pulses from outside through them; so too between separate meshes, at a box's
# edges. Closest-hit queries from 50 m off, traced from where they enter the scene's box, slip through none
# of the ground's, the ribbons' or the tile lines' edges and vertices.
LAVAPIPE_LEAKS = {("ground edges", "lidar"), ("ground vertices", "lidar"), "sphere vertices from inside",
                  "cube corners from inside", "rays at the box's edges",
                  ("sphere vertices from outside", "lidar"), ("cube corners from outside", "lidar")}


@pytest.mark.parametrize("query", ["trace_closest", "lidar"])
@pytest.mark.parametrize("case", CASES)
def test_no_ray_slips_between_triangles(request, each_backend, case, query):
    if query == "trace_closest" and not hasattr(each_backend, "trace_closest"):
        pytest.skip(f"the {each_backend.label} scene manager answers no closest-hit queries")
    if each_backend.name == "vulkan" and (case in LAVAPIPE_LEAKS or (case, query) in LAVAPIPE_LEAKS):
        request.applymarker(pytest.mark.xfail(strict=True, reason="lavapipe's triangle test is not watertight"))
    if case.startswith("ground"):
        scene, mesh = ground(each_backend.new_scene()), None
    elif case.startswith("ribbon"):
        scene, mesh = ground(each_backend.new_scene(), half_h=2.5), None
    elif case.startswith("cube"):
        scene, mesh = cube(each_backend.new_scene())
    else:
        scene, mesh = sphere(each_backend.new_scene())
    origins, dirs = rays_of(case, mesh, query)
    assert misses(each_backend, query, scene, origins, dirs) == 0, f"of {len(origins)} rays"


# A quad a, b, c, d (counterclockwise) cut into two triangles, corners in this order.
SPLITS = {"(a, b, c), (a, c, d)": ((0, 1, 2), (0, 2, 3)),  # the diagonal a-c from both first corners
          "(b, c, d), (b, d, a)": ((1, 2, 3), (1, 3, 0)),  # the diagonal b-d from both first corners
          "(a, b, c), (c, d, a)": ((0, 1, 2), (2, 3, 0))}  # the diagonal a-c from one end in each


def diagonal(split):
    """The corners (of a, b, c, d) the split's two triangles share."""
    first, second = SPLITS[split]
    return sorted(set(first) & set(second))


def cut_cells(columns, rows, split, corner=(-10.0, -10.0), size=5.0):
    """A ground of `columns` x `rows` square cells `size` m wide from `corner` (its lowest x and y), with
    shared vertices, each cut as `split` names (a the cell's corner of lowest x and y)."""
    nx, ny = columns + 1, rows + 1
    x, y = np.meshgrid(corner[0] + size * np.arange(nx), corner[1] + size * np.arange(ny))
    i, j = (k.ravel() for k in np.meshgrid(np.arange(columns), np.arange(rows)))
    quads = np.stack([j * nx + i, j * nx + i + 1, (j + 1) * nx + i + 1, (j + 1) * nx + i], 1)
    return {"vertices": np.column_stack([x.ravel(), y.ravel(), np.zeros(nx * ny)]),
            "normals": np.tile([0.0, 0.0, 1.0], (nx * ny, 1)),
            "indices": quads[:, np.array(SPLITS[split])].reshape(-1, 3)}


def split_ground(manager, cells, split):
    """A 40 m ground centred on (10, 10, 0) of `cells` x `cells` square cells, cut_cells."""
    return one_instance(manager, cut_cells(cells, cells, split, size=40.0 / cells))


def ground_diagonal_targets(cells, split, n):
    """Points within 2e-5 m of the cut diagonal of a few cells of split_ground."""
    size = 40.0 / cells
    ends = np.array([[0, 0], [1, 0], [1, 1], [0, 1]])[diagonal(split)] * size
    along = ends[1] - ends[0]
    across = np.array([-along[1], along[0]]) / np.linalg.norm(along)
    s, t = np.linspace(0.02, 0.98, n), np.linspace(2e-5, -2e-5, n)
    cells_aimed = [(0, 0)] if cells == 1 else [(1, 1), (4, 6), (7, 2)]
    return np.concatenate([np.array([-10.0 + i * size, -10.0 + j * size]) + ends[0] + s[:, None] * along
                           + t[:, None] * across for i, j in cells_aimed])


LEAF = np.array([[-0.06, -0.03, 0.0], [0.06, -0.03, 0.0], [0.06, 0.03, 0.0], [-0.06, 0.03, 0.0]])
LEAF_REACH = 0.2  # how far before its target a ray at a leaf starts (m); the leaves stand 1 m apart


def leaf_mesh(split):
    """64 leaf quads of 12 x 6 cm turned every way, each with its own four corners, on a 1 m grid."""
    rng = np.random.default_rng(3)
    turns = [np.linalg.qr(rng.normal(size=(3, 3)))[0] for _ in range(64)]
    centres = np.stack(np.meshgrid(*[np.arange(4.0)] * 3), -1).reshape(-1, 3) + [0.5, 0.5, 1.5]
    vertices = np.concatenate([LEAF @ turn.T + centre for turn, centre in zip(turns, centres)]).astype(F32)
    return {"vertices": vertices, "normals": np.repeat([turn[:, 2] for turn in turns], 4, axis=0),
            "indices": (4 * np.arange(64)[:, None, None] + np.array(SPLITS[split])).reshape(-1, 3)}


def leaves(manager, split):
    mesh = leaf_mesh(split)
    return one_instance(manager, mesh), mesh


# A ribbon of eight 5 m cells beside the leaves, cut so that no edge it shares is sealed by Embree's
# default test and with no inner vertex (nothing asks for the watertight test): the CPU backend holds it
# apart from leaves the default test seals, in a scene of its own with the robust flag.
RIBBON_SPLIT = "(a, b, c), (c, d, a)"
RIBBON_CORNER = (-10.0, 10.0)


def leaves_beside_a_ribbon(manager, split):
    """The leaves cut as `split` and the ribbon, each a mesh instanced once where it stands."""
    build(manager, leaf_mesh(split))
    ribbon = cut_cells(8, 1, RIBBON_SPLIT, RIBBON_CORNER)
    manager.add_mesh(np.asarray(ribbon["vertices"], F32), np.asarray(ribbon["normals"], F32),
                     np.asarray(ribbon["indices"], np.int32), 0)
    manager.add_instance(0, 0.0, 0.0, 0.0)
    manager.add_instance(1, 0.0, 0.0, 0.0)
    manager.set_emitter(0, F32([0, 0, 1]), 1)
    manager.build()
    return manager


def cut_ribbon_targets(n):
    """Points within 2e-5 m of the ribbon's cut diagonals and of its edges between cells, in a few cells."""
    t, s = np.linspace(2e-5, -2e-5, n), np.linspace(0.02, 0.98, n)
    x0, y0 = RIBBON_CORNER
    diagonals = [np.column_stack([x0 + 5.0 * k + 5.0 * s - t, y0 + 5.0 * s + t]) for k in (1, 4, 6)]
    edges = [np.column_stack([np.full(n, x0 + 5.0 * k) + t, y0 + 5.0 * s]) for k in (2, 5)]
    return np.concatenate(diagonals + edges)


def leaf_diagonal_rays(mesh, split, per_leaf):
    """Rays at points within 2e-6 m of every leaf's cut diagonal from LEAF_REACH away, along random
    directions from either side, none within 20 degrees of grazing."""
    rng = np.random.default_rng(11)
    corners = np.asarray(mesh["vertices"], np.float64).reshape(-1, 4, 3)
    start, end = corners[:, diagonal(split)[0]], corners[:, diagonal(split)[1]]
    normal = np.cross(corners[:, 1] - corners[:, 0], corners[:, 3] - corners[:, 0])
    normal /= np.linalg.norm(normal, axis=1, keepdims=True)
    across = np.cross(normal, end - start)
    across /= np.linalg.norm(across, axis=1, keepdims=True)
    s = rng.uniform(0.03, 0.97, (len(corners), per_leaf, 1))
    t = rng.uniform(-2e-6, 2e-6, (len(corners), per_leaf, 1))
    targets = (start[:, None] + s * (end - start)[:, None] + t * across[:, None]).reshape(-1, 3)
    u = rng.normal(size=(len(targets), 3))
    u /= np.linalg.norm(u, axis=1, keepdims=True)
    keep = np.abs(np.sum(u * np.repeat(normal, per_leaf, axis=0), axis=1)) > 0.35
    return (targets[keep] - LEAF_REACH * u[keep]).astype(F32), u[keep].astype(F32)


# Fans of 3 to 8 triangles around a centre, their first corner; the centre above, in or below the rim.
FANS = [(3, 0.0), (4, 0.1), (5, -0.08), (6, 0.0), (7, 0.05), (8, -0.1)]


def fans(manager):
    """The FANS side by side 2 m apart, rims of 0.5 m with uneven spokes."""
    rng = np.random.default_rng(5)
    vertices, indices = [], []
    for k, (count, lift) in enumerate(FANS):
        angles = 2 * np.pi * (np.arange(count) + rng.uniform(-0.2, 0.2, count)) / count
        rim = np.column_stack([0.5 * np.cos(angles), 0.5 * np.sin(angles), np.zeros(count)])
        centre = np.array([[0.0, 0.0, lift]])
        first = sum(c + 1 for c, _ in FANS[:k])
        vertices.append(np.concatenate([centre, rim]) + [2.0 * k + 0.3, -0.7, 0.4])
        indices += [[first, first + 1 + m, first + 1 + (m + 1) % count] for m in range(count)]
    mesh = {"vertices": np.concatenate(vertices).astype(F32), "normals": np.tile([0.0, 0.0, 1.0], (sum(c + 1 for c, _ in FANS), 1)),
            "indices": np.array(indices, np.int32)}
    return one_instance(manager, mesh), mesh


def fan_centre_rays(mesh, count):
    """`count` rays at each fan's centre, from above and below, up to 60 degrees off the vertical."""
    rng = np.random.default_rng(13)
    v = np.asarray(mesh["vertices"], np.float64)
    centres = v[np.cumsum([0] + [c + 1 for c, _ in FANS[:-1]])]
    zenith = np.arccos(rng.uniform(0.5, 1.0, (len(centres), count)))
    azimuth = rng.uniform(0, 2 * np.pi, (len(centres), count))
    up = np.where(rng.uniform(size=(len(centres), count)) < 0.5, -1.0, 1.0)
    u = np.stack([np.sin(zenith) * np.cos(azimuth), np.sin(zenith) * np.sin(azimuth), up * np.cos(zenith)], -1)
    targets = np.repeat(centres, count, axis=0)
    return rays_at(targets, targets - 1.0 * u.reshape(-1, 3))


SURFACES = ["leaves", "one-quad ground", "tessellated ground", "leaves beside a ribbon"]


@pytest.mark.parametrize("query", ["trace_closest", "lidar"])
@pytest.mark.parametrize("split", list(SPLITS))
@pytest.mark.parametrize("surface", SURFACES)
def test_no_ray_slips_through_a_cut_quad(request, each_backend, surface, split, query):
    if query == "trace_closest" and not hasattr(each_backend, "trace_closest"):
        pytest.skip(f"the {each_backend.label} scene manager answers no closest-hit queries")
    if each_backend.name == "vulkan" and surface in LAVAPIPE_LEAKS:
        request.applymarker(pytest.mark.xfail(strict=True, reason="lavapipe's triangle test is not watertight"))
    lean = query == "lidar"
    azimuths = (0, 45, 133, 270) if lean else (0, 17, 45, 90, 133, 200, 270, 315)
    if surface.startswith("leaves"):
        if surface == "leaves":
            scene, mesh = leaves(each_backend.new_scene(), split)
        else:
            scene, mesh = leaves_beside_a_ribbon(each_backend.new_scene(), split), leaf_mesh(split)
        batches = [(*leaf_diagonal_rays(mesh, split, 40 if lean else 200), 2 * LEAF_REACH)]
    else:
        cells = 1 if surface == "one-quad ground" else 8
        scene = split_ground(each_backend.new_scene(), cells, split)
        batches = [(*ground_rays(lambda: ground_diagonal_targets(cells, split, 20 if lean else 60), 6 if lean else 3,
                                 azimuths), 1000.0)]
    if surface == "leaves beside a ribbon":
        batches.append((*ground_rays(lambda: cut_ribbon_targets(12 if lean else 36), 6 if lean else 3, azimuths), 1000.0))
    slipped = sum(misses(each_backend, query, scene, origins, dirs, reach) for origins, dirs, reach in batches)
    assert slipped == 0, f"of {sum(len(origins) for origins, _, _ in batches)} rays"


@pytest.mark.parametrize("query", ["trace_closest", "lidar"])
def test_no_ray_slips_through_the_centre_of_a_fan(request, each_backend, query):
    if query == "trace_closest" and not hasattr(each_backend, "trace_closest"):
        pytest.skip(f"the {each_backend.label} scene manager answers no closest-hit queries")
    if each_backend.name == "vulkan" and query == "trace_closest":
        request.applymarker(pytest.mark.xfail(strict=True, reason="lavapipe's triangle test is not watertight"))
    scene, mesh = fans(each_backend.new_scene())
    origins, dirs = fan_centre_rays(mesh, 100 if query == "lidar" else 400)
    assert misses(each_backend, query, scene, origins, dirs, 1.5) == 0, f"of {len(origins)} rays"


# Separate meshes that meet edge to edge: a ground of 4 x 4 tile meshes (as DEM crops come), each a quad
# cut as a split names ("mixed": the three splits in turn), at ordinary coordinates, and a box of six wall
# meshes. Each mesh is instanced once where it stands, its corners the same floats as its neighbours'.
SEAM_ORIGIN = np.array([0.37, 1.13, 0.2131])
TILES, TILE = 4, 0.7


def separate_meshes(manager, quads, split):
    """One mesh per quad (4 corners, counterclockwise from the first), each cut as `split` names."""
    manager.set_num_bands(1)
    manager.upload_spectral_params(F32([0.3, 1.0]))
    material = manager.add_material(0, 0)
    for k, quad in enumerate(quads):
        cut = list(SPLITS)[k % len(SPLITS)] if split == "mixed" else split
        normal = np.cross(quad[1] - quad[0], quad[2] - quad[0])
        normal /= np.linalg.norm(normal)
        shape = manager.add_mesh(np.asarray(quad, F32), np.tile(normal, (4, 1)).astype(F32),
                                 np.array(SPLITS[cut], np.int32), material)
        manager.add_instance(shape, 0.0, 0.0, 0.0)
    manager.set_emitter(0, F32([0, 0, 1]), 1)
    manager.build()
    return manager


def tile_ground(manager, split):
    x0, y0, z = SEAM_ORIGIN
    quads = [np.array([[x0 + i * TILE, y0 + j * TILE, z], [x0 + (i + 1) * TILE, y0 + j * TILE, z],
                       [x0 + (i + 1) * TILE, y0 + (j + 1) * TILE, z], [x0 + i * TILE, y0 + (j + 1) * TILE, z]])
             for i in range(TILES) for j in range(TILES)]
    return separate_meshes(manager, quads, split)


BOX_LOW, BOX_HIGH = np.array([0.3, -0.2, 0.5]), np.array([1.7, 1.1, 1.4])
BOX_CORNERS = np.array([[(BOX_HIGH if (i >> k) & 1 else BOX_LOW)[k] for k in range(3)] for i in range(8)])
# corner i at bit k of i: the high end along axis k; each wall counterclockwise seen from outside
BOX_WALLS = [(0, 2, 3, 1), (4, 5, 7, 6), (0, 1, 5, 4), (2, 6, 7, 3), (0, 4, 6, 2), (1, 3, 7, 5)]


def wall_box(manager, split):
    return separate_meshes(manager, [BOX_CORNERS[list(wall)] for wall in BOX_WALLS], split)


def seam_points(n):
    """n points spread along each inner tile line, and the inner corners where four tiles meet."""
    u = (np.arange(n) + 0.5) / n
    size = TILES * TILE
    lines = [np.column_stack([SEAM_ORIGIN[0] + size * u, np.full(n, SEAM_ORIGIN[1] + k * TILE)]) for k in range(1, TILES)]
    lines += [np.column_stack([np.full(n, SEAM_ORIGIN[0] + k * TILE), SEAM_ORIGIN[1] + size * u]) for k in range(1, TILES)]
    corners = [[SEAM_ORIGIN[0] + i * TILE, SEAM_ORIGIN[1] + j * TILE] for i in range(1, TILES) for j in range(1, TILES)]
    return np.concatenate(lines + [np.array(corners)])


def aimed_at_seams(n, zenith_step, azimuths):
    """Rays from REACH above and below onto seam_points, along directions from the vertical to 80 degrees off it."""
    targets = np.column_stack([seam_points(n), np.full(len(seam_points(n)), SEAM_ORIGIN[2])])
    origins, dirs = [], []
    for zenith in np.radians(np.arange(0, 81, zenith_step)):
        for azimuth in np.radians(azimuths):
            for up in (1, -1):
                d = np.array([np.sin(zenith) * np.cos(azimuth), np.sin(zenith) * np.sin(azimuth), -up * np.cos(zenith)])
                origins.append(targets - REACH * d)
                dirs.append(np.tile(d, (len(targets), 1)))
    return np.concatenate(origins).astype(F32), np.concatenate(dirs).astype(F32)


def pulse_grid(per_tile):
    """A regular airborne grid, `per_tile` pulses per tile width so that every per_tile-th row and column
    falls on a tile line, 20 degrees off nadir at azimuth 45 from 50 m."""
    g = np.arange(1, TILES * per_tile) * TILE / per_tile
    x, y = (c.ravel() for c in np.meshgrid(g, g))
    targets = np.column_stack([x, y, np.zeros(len(x))]) + SEAM_ORIGIN
    d = np.array([np.sin(np.radians(20)) * np.cos(np.radians(45)), np.sin(np.radians(20)) * np.sin(np.radians(45)),
                  -np.cos(np.radians(20))])
    return (targets - 50.0 * d).astype(F32), np.tile(d, (len(targets), 1)).astype(F32)


def aimed_at_box_edges(count):
    """`count` rays from random points inside the box towards random points of its edges and its corners."""
    rng = np.random.default_rng(17)
    edges = [(a, b) for a in range(8) for b in range(a + 1, 8) if bin(a ^ b).count("1") == 1]
    e = rng.integers(0, len(edges), count)
    t = np.where(rng.random(count) < 0.1, rng.integers(0, 2, count), rng.random(count))[:, None]
    targets = BOX_CORNERS[[edges[k][0] for k in e]] + t * (BOX_CORNERS[[edges[k][1] for k in e]] - BOX_CORNERS[[edges[k][0] for k in e]])
    starts = BOX_LOW + (BOX_HIGH - BOX_LOW) * (0.02 + 0.96 * rng.random((count, 3)))
    return rays_at(targets, starts)


SEAM_SETS = ["rays at the tile lines and corners", "a LiDAR pulse grid over the tiles", "rays at the box's edges"]


@pytest.mark.parametrize("query", ["trace_closest", "lidar"])
@pytest.mark.parametrize("split", [*SPLITS, "mixed"])
@pytest.mark.parametrize("rays", SEAM_SETS)
def test_no_ray_slips_through_a_seam_between_meshes(request, each_backend, rays, split, query):
    if query == "trace_closest" and not hasattr(each_backend, "trace_closest"):
        pytest.skip(f"the {each_backend.label} scene manager answers no closest-hit queries")
    if each_backend.name == "vulkan" and rays in LAVAPIPE_LEAKS:
        request.applymarker(pytest.mark.xfail(strict=True, reason="lavapipe's triangle test is not watertight"))
    lean = query == "lidar"
    if rays == "rays at the box's edges":
        scene = wall_box(each_backend.new_scene(), split)
        origins, dirs = aimed_at_box_edges(3000 if lean else 20000)
    else:
        scene = tile_ground(each_backend.new_scene(), split)
        if rays.startswith("rays"):
            origins, dirs = aimed_at_seams(8 if lean else 25, 20 if lean else 10,
                                           (0, 45, 200) if lean else (0, 30, 45, 90, 135, 200, 270, 315))
        else:
            origins, dirs = pulse_grid(10 if lean else 20)
    assert misses(each_backend, query, scene, origins, dirs, 100.0) == 0, f"of {len(origins)} rays"


# A DEM cut into K x M tiles of C x C cells, as users bring it: separate world-space meshes, or one tile
# mesh placed by translations (the DEM then repeats, its tile's edge heights periodic). Offsets that round:
# each tile's corners are its float offset plus its local corners in float, so that the edges of
# neighbouring tiles meet a float step or so apart, as instance transforms put them. Placed by transforms
# that are more than translations: each tile's mesh about its centre, turned by quarter turns and mirrored
# (eight ways in turn), or scaled (the unit square, heights halved), or the whole DEM turned by 30 degrees
# about its origin (the rays turned with it); each transform and its translation rounded to float.
DEM_TILES, DEM_CELLS = (4, 3), 3
ONE_MESH = "instances of one mesh, offsets that round"
TRANSFORMED = ["tiles turned and mirrored", "tiles scaled", "the DEM turned"]
DEM_LAYOUTS = ["separate meshes", "separate meshes, offsets that round", ONE_MESH, *TRANSFORMED]
DEM_TURN = np.radians(30.0)


DEM_RELIEF = 0.15  # m: rays up to 40 degrees off the vertical reach the inner tile lines over the relief


def dem_heights(rng, periodic):
    """Heights at the (K C + 1) x (M C + 1) grid points; `periodic`: one tile's, repeated."""
    (k, m), c = DEM_TILES, DEM_CELLS
    if periodic:
        tile = rng.uniform(0.0, DEM_RELIEF, (c, c))
        return np.tile(tile, (k + 1, m + 1))[:k * c + 1, :m * c + 1]
    return rng.uniform(0.0, DEM_RELIEF, (k * c + 1, m * c + 1))


def dem_height(heights, x, y):
    """The height of the tiles' triangles over world (x, y), in double."""
    cell = TILE / DEM_CELLS
    u, v = (x - SEAM_ORIGIN[0]) / cell, (y - SEAM_ORIGIN[1]) / cell
    i = np.clip(np.floor(u).astype(int), 0, heights.shape[0] - 2)
    j = np.clip(np.floor(v).astype(int), 0, heights.shape[1] - 2)
    fx, fy = u - i, v - j
    h00, h10, h01, h11 = heights[i, j], heights[i + 1, j], heights[i, j + 1], heights[i + 1, j + 1]
    below = fx >= fy  # the triangle (i, j), (i + 1, j), (i + 1, j + 1)
    return SEAM_ORIGIN[2] + np.where(below, h00 + fx * (h10 - h00) + fy * (h11 - h10), h00 + fy * (h01 - h00) + fx * (h11 - h01))


def dem_offset(i, j):
    return F32(SEAM_ORIGIN[0] + i * TILE), F32(SEAM_ORIGIN[1] + j * TILE)


def dem_tile_mesh(heights, i, j, world):
    """Tile (i, j): its (C + 1)^2 corners (local, or in world space as `world` says) and 2 C^2 triangles."""
    c = DEM_CELLS
    u = np.arange(c + 1) * TILE / c
    x, y = (a.ravel() for a in np.meshgrid(u, u, indexing="ij"))
    z = heights[i * c:(i + 1) * c + 1, j * c:(j + 1) * c + 1].ravel() + SEAM_ORIGIN[2]
    local = np.column_stack([x, y, z]).astype(F32)
    if world == "exact":
        local = np.column_stack([SEAM_ORIGIN[0] + i * TILE + x, SEAM_ORIGIN[1] + j * TILE + y, z]).astype(F32)
    elif world == "rounded":
        local = local + np.array([*dem_offset(i, j), 0], F32)
    a = (np.arange(c)[:, None] * (c + 1) + np.arange(c)[None, :]).ravel()
    triangles = np.concatenate([np.column_stack([a, a + c + 1, a + c + 2]), np.column_stack([a, a + c + 2, a + 1])])
    return local, triangles.astype(np.int32)


def quarter_turn(k):
    """Turned by k quarter turns about z, mirrored in x after for k >= 4."""
    c, s = (round(f(k * np.pi / 2)) for f in (np.cos, np.sin))
    turn = np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]], float)
    return turn @ np.diag([-1.0, 1.0, 1.0]) if k >= 4 else turn


def dem_turn():
    c, s = np.cos(DEM_TURN), np.sin(DEM_TURN)
    return np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])


def dem_placed_tile(layout, heights, i, j):
    """Tile (i, j) of a TRANSFORMED layout: its local corners and its row-major 3 x 4 transform. The tile's
    corners p about its centre c (its cells' grid, the heights above the DEM's base) are its placement A of
    the local ones, whose box faces hold the tile's edges exactly; the DEM's turn R about its origin o takes
    the corner to R (c + p - o) + o."""
    c = DEM_CELLS
    u = np.arange(c + 1) * TILE / c - TILE / 2
    x, y = (a.ravel() for a in np.meshgrid(u, u, indexing="ij"))
    p = np.column_stack([x, y, heights[i * c:(i + 1) * c + 1, j * c:(j + 1) * c + 1].ravel()])
    centre = SEAM_ORIGIN + np.array([(i + 0.5) * TILE, (j + 0.5) * TILE, 0.0])
    place, turn = np.eye(3), np.eye(3)
    if layout == "tiles turned and mirrored":
        place = quarter_turn((i * DEM_TILES[1] + j) % 8)
    elif layout == "tiles scaled":
        place = np.diag([TILE, TILE, 2.0])
    else:
        turn = dem_turn()
    local = p @ np.linalg.inv(place).T
    return local.astype(F32), np.column_stack([turn @ place, turn @ (centre - SEAM_ORIGIN) + SEAM_ORIGIN]).astype(F32)


DEM_MOVE = np.array([0.31, -0.17, 0.05])  # m, all tiles at once: the seams stay where they were between them


def dem_transform(layout, heights, i, j):
    """The transform (3 x 4, row-major, float) of dem_ground's instance of tile (i, j) in `layout`."""
    if layout in TRANSFORMED:
        return dem_placed_tile(layout, heights, i, j)[1]
    if layout == ONE_MESH:
        return np.column_stack([np.eye(3), [*dem_offset(i, j), 0.0]]).astype(F32)
    return np.eye(3, 4, dtype=F32)


def dem_ground(manager, layout, heights, spread=0.0, shift=0.0):
    """The DEM's tiles in `layout`; with `spread`, the instances stand that much further apart per tile, with
    `shift` all moved that far along x and y."""
    manager.set_num_bands(1)
    manager.upload_spectral_params(F32([0.3, 1.0]))
    material = manager.add_material(0, 0)
    (k, m) = DEM_TILES
    if layout in TRANSFORMED:
        for i in range(k):
            for j in range(m):
                local, transform = dem_placed_tile(layout, heights, i, j)
                _, triangles = dem_tile_mesh(heights, i, j, None)
                shape = manager.add_mesh(local, np.zeros((0, 3), F32), triangles, material)
                manager.add_instance_xform(shape, transform.ravel())
    elif layout == ONE_MESH:
        local, triangles = dem_tile_mesh(heights, 0, 0, None)
        shape = manager.add_mesh(local, np.zeros((0, 3), F32), triangles, material)
        for i in range(k):
            for j in range(m):
                x, y = dem_offset(i, j)
                manager.add_instance(shape, float(x + spread * i + shift), float(y + spread * j + shift), 0.0)
    else:
        for i in range(k):
            for j in range(m):
                corners, triangles = dem_tile_mesh(heights, i, j, "rounded" if layout.endswith("round") else "exact")
                manager.add_instance(manager.add_mesh(corners, np.zeros((0, 3), F32), triangles, material), 0.0, 0.0, 0.0)
    manager.set_emitter(0, F32([0, 0, 1]), 1)
    manager.build()
    return manager


def dem_seam_targets(heights, n):
    """n points along each inner tile line (on the DEM's edge there), and the inner tile corners."""
    (k, m), c = DEM_TILES, DEM_CELLS
    cell = TILE / c
    points = []
    for axis, tiles, across in ((0, k, m), (1, m, k)):
        s = (np.arange(n * across) + 0.5) / n * TILE  # along the line
        for t in range(1, tiles):
            row = heights[t * c, :] if axis == 0 else heights[:, t * c]
            z = np.interp(s / cell, np.arange(len(row)), row)
            line = np.column_stack([np.full(len(s), t * TILE), s]) if axis == 0 else np.column_stack([s, np.full(len(s), t * TILE)])
            points.append(np.column_stack([line, z]))
    corners = [[i * TILE, j * TILE, heights[i * c, j * c]] for i in range(1, k) for j in range(1, m)]
    return np.concatenate(points) + SEAM_ORIGIN, np.array(corners) + SEAM_ORIGIN


def dem_own_vertices(heights):
    """The tiles' own inner vertices (on no tile line)."""
    (k, m), c = DEM_TILES, DEM_CELLS
    i, j = (a.ravel() for a in np.meshgrid(np.arange(1, k * c), np.arange(1, m * c), indexing="ij"))
    own = (i % c != 0) & (j % c != 0)
    return np.column_stack([i[own] * TILE / c, j[own] * TILE / c, heights[i[own], j[own]]]) + SEAM_ORIGIN


def dem_rays(heights, targets, zenith_step, azimuths):
    """Rays from REACH above and below onto the targets, from the vertical to 40 degrees off it, those that
    are 0.1 mm or more past the surface 1 cm beyond their target (at a ridge a ray aimed a float step off
    its target passes over it by right)."""
    origins, dirs = [], []
    for zenith in np.radians(np.arange(0, 41, zenith_step)):
        for azimuth in np.radians(azimuths):
            for up in (1, -1):
                d = np.array([np.sin(zenith) * np.cos(azimuth), np.sin(zenith) * np.sin(azimuth), -up * np.cos(zenith)])
                beyond = targets + 0.01 * d
                keep = up * (dem_height(heights, beyond[:, 0], beyond[:, 1]) - beyond[:, 2]) >= 1e-4
                origins.append(targets[keep] - REACH * d)
                dirs.append(np.tile(d, (int(keep.sum()), 1)))
    return np.concatenate(origins).astype(F32), np.concatenate(dirs).astype(F32)


def turned_with_the_dem(layout, origins, dirs):
    """Rays aimed at the DEM as laid out untransformed, turned with it where `layout` turns it."""
    if layout != "the DEM turned":
        return origins, dirs
    turn = dem_turn()
    return ((origins - SEAM_ORIGIN) @ turn.T + SEAM_ORIGIN).astype(F32), (dirs @ turn.T).astype(F32)


# per query: points per tile length along the tile lines, the zenith step (degrees) and the azimuths
SEAM_RAYS = {"lidar": (16, 10, (0, 60, 135, 200)), "trace_closest": (24, 5, (0, 30, 60, 95, 135, 200, 250, 315))}


def dem_seam_rays(heights, query, layout=ONE_MESH):
    """Rays at the points along the inner tile lines and at the inner tile corners, and per ray whether it
    is aimed at a corner."""
    n, zenith_step, azimuths = SEAM_RAYS[query]
    lines, corners = (dem_rays(heights, targets, zenith_step, azimuths) for targets in dem_seam_targets(heights, n))
    origins, dirs = turned_with_the_dem(layout, *(np.concatenate([a, b]) for a, b in zip(lines, corners)))
    return origins, dirs, np.arange(len(origins)) >= len(lines[0])


def lavapipe_corner_losses(backend, query, scene, heights, lost_at_corners):
    """How unlikely (a p-value) it is that the rays lost at the tile corners are lost at no higher a rate
    than the same directions lose at the tiles' own inner vertices, where no seam is."""
    _, zenith_step, azimuths = SEAM_RAYS[query]
    origins, dirs = dem_rays(heights, dem_own_vertices(heights), zenith_step, azimuths)
    own = lost_rays(backend, query, scene, origins, dirs, 100.0)
    corners, lost = len(lost_at_corners), int(lost_at_corners.sum())
    # given every ray lost, each is at a corner with the corners' share of the rays when the rates agree
    return scipy.stats.binom.sf(lost - 1, lost + int(own.sum()), corners / (corners + len(own)))


@pytest.mark.parametrize("query", ["trace_closest", "lidar"])
@pytest.mark.parametrize("layout", DEM_LAYOUTS)
@pytest.mark.parametrize("seed", [1, 2])
def test_no_ray_slips_between_dem_tiles(each_backend, seed, layout, query):
    """Rays at the tile lines and corners all meet the DEM. On Vulkan the corners, where the tiles' world
    structures share a vertex on axis-aligned grid lines (all layouts but the DEM turned), are held to
    lavapipe's own triangle test, which lets rays through at such vertices of one mesh (the fan test): no
    more of them are lost than the same directions lose at the tiles' own inner vertices (seed 7 of the
    layout of one mesh loses 1 of its 864 corner rays)."""
    if query == "trace_closest" and not hasattr(each_backend, "trace_closest"):
        pytest.skip(f"the {each_backend.label} scene manager answers no closest-hit queries")
    heights = dem_heights(np.random.default_rng(seed), layout == ONE_MESH)
    scene = dem_ground(each_backend.new_scene(), layout, heights)
    origins, dirs, at_corner = dem_seam_rays(heights, query, layout)
    lost = lost_rays(each_backend, query, scene, origins, dirs, 100.0)
    held = at_corner if each_backend.name == "vulkan" and layout != "the DEM turned" else np.zeros_like(lost)
    assert not lost[~held].any(), f"{lost[~held].sum()} of {len(origins)} rays"
    if held.any():
        assert lavapipe_corner_losses(each_backend, query, scene, heights, lost[held]) > 1e-3, \
            f"{lost[held].sum()} of {held.sum()} rays at the tile corners"


@pytest.mark.parametrize("query", ["trace_closest", "lidar"])
@pytest.mark.parametrize("built", ["apart", "nudged"])
def test_tiles_moved_together_by_a_refit_are_sealed(each_backend, built, query):
    """Instances built apart (no seams) and moved edge to edge, or built edge to edge and the first nudged
    by 0.6 um, within the weld tolerance (its neighbours' corners welded to its own must follow), by
    update_instance_transform and refit_ias()."""
    if query == "trace_closest" and not hasattr(each_backend, "trace_closest"):
        pytest.skip(f"the {each_backend.label} scene manager answers no closest-hit queries")
    heights = dem_heights(np.random.default_rng(1), True)
    scene = dem_ground(each_backend.new_scene(), ONE_MESH, heights, spread=0.01 if built == "apart" else 0.0)
    (k, m) = DEM_TILES
    for i in range(k):
        for j in range(m):
            x, y = dem_offset(i, j)
            if built == "nudged":
                if i + j > 0:
                    continue
                x, y = F32(x + 6e-7), F32(y + 6e-7)
            scene.update_instance_transform(i * m + j, np.array([1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, 0], F32))
    scene.refit_ias()
    origins, dirs, _ = dem_seam_rays(heights, query)
    assert misses(each_backend, query, scene, origins, dirs, 100.0) == 0, f"of {len(origins)} rays"



def pyramid_ground(manager, n, turned, side=0.05):
    """n x n tiles of `side`, instances of one mesh (a square pyramid 1 cm high: the seams are valleys) at
    float offsets, `turned` each by a quarter turn or mirrored (eight ways in turn) about its centre."""
    manager.set_num_bands(1)
    manager.upload_spectral_params(F32([0.3, 1.0]))
    h = side / 2
    corners = np.array([[-h, -h, 0], [h, -h, 0], [h, h, 0], [-h, h, 0], [0, 0, 0.01]], F32)
    shape = manager.add_mesh(corners, np.zeros((0, 3), F32), np.array([[0, 1, 4], [1, 2, 4], [2, 3, 4], [3, 0, 4]],
                                                                       np.int32), manager.add_material(0, 0))
    i, j = (a.ravel() for a in np.meshgrid(np.arange(n), np.arange(n), indexing="ij"))
    transforms = np.zeros((n * n, 3, 4), F32)
    for k in range(8):
        transforms[(i * n + j) % 8 == k, :, :3] = quarter_turn(k if turned else 0)
    transforms[:, 0, 3] = F32(SEAM_ORIGIN[0] + (i + 0.5) * side)
    transforms[:, 1, 3] = F32(SEAM_ORIGIN[1] + (j + 0.5) * side)
    manager.add_instances_xform(shape, transforms.reshape(-1, 12))
    manager.set_emitter(0, F32([0, 0, 1]), 1)
    manager.build()
    return manager


def pyramid_valley_rays(n, count, side=0.05):
    """Pulses from above, up to some 20 degrees off nadir, aimed at points of the inner tile lines (a tenth at
    inner corners): the lowest points of the ground, which every pulse from above must meet."""
    rng = np.random.default_rng(4)
    lines, along = rng.integers(1, n, count) * side, rng.uniform(0, n * side, count)
    across = rng.integers(0, 2, count).astype(bool)
    targets = np.column_stack([np.where(across, lines, along), np.where(across, along, lines), np.zeros(count)])
    targets[:count // 10, :2] = rng.integers(1, n, (count // 10, 2)) * side
    dirs = np.column_stack([rng.normal(0, 0.3, (count, 2)), -np.ones(count)])
    dirs /= np.linalg.norm(dirs, axis=1, keepdims=True)
    return (targets + SEAM_ORIGIN * [1, 1, 0] - REACH * dirs).astype(F32), dirs.astype(F32)


def test_a_ground_of_many_turned_tiles_is_sealed(each_backend):
    """40,000 turned and mirrored tiles on seams, each traced as its own welded structure, build, and the
    pulses aimed at their seams all return; on Vulkan none is lost beyond lavapipe's own triangle test,
    which lets through the same ground placed by translations alone."""
    n, count = 200, 3000
    origins, dirs = pyramid_valley_rays(n, count)
    missed = misses(each_backend, "lidar", pyramid_ground(each_backend.new_scene(), n, True), origins, dirs, 100.0)
    own = 0
    if each_backend.name == "vulkan":
        own = misses(each_backend, "lidar", pyramid_ground(each_backend.new_scene(), n, False), origins, dirs, 100.0)
    assert missed <= own, f"of {count} pulses"


@pytest.mark.parametrize("moved", [False, True])
@pytest.mark.parametrize("layout", DEM_LAYOUTS)
@pytest.mark.parametrize("seed", [3, 4])
def test_no_ray_slips_where_dem_triangles_close_a_fan(each_backend, seed, layout, moved):
    """Rays from every side at each inner vertex of a DEM in tiles, where its triangles close a fan: the
    corners where four tiles meet, the vertices along the tile lines (two tiles' triangles around each) and
    the tiles' own inner vertices; `moved`: after every tile was moved by DEM_MOVE (update_instance_transform
    and refit_ias)."""
    if not hasattr(each_backend, "trace_closest"):
        pytest.skip(f"the {each_backend.label} scene manager answers no closest-hit queries")
    heights = dem_heights(np.random.default_rng(seed), layout == ONE_MESH)
    scene = dem_ground(each_backend.new_scene(), layout, heights)
    k, m = DEM_TILES
    shift = DEM_MOVE if moved else np.zeros(3)
    if moved:
        for tile in range(k * m):
            xf = dem_transform(layout, heights, tile // m, tile % m)
            xf[:, 3] += shift.astype(F32)
            scene.update_instance_transform(tile, xf.ravel())
        scene.refit_ias()
    origins, dirs = dem_vertex_rays(heights, layout, shift)
    assert misses(each_backend, "trace_closest", scene, origins, dirs, 100.0) == 0, f"of {len(origins)} rays"


def dem_vertex_rays(heights, layout, shift):
    """Rays from every side at each inner vertex of the DEM, moved by `shift`."""
    (k, m), c = DEM_TILES, DEM_CELLS
    i, j = (a.ravel() for a in np.meshgrid(np.arange(1, k * c), np.arange(1, m * c), indexing="ij"))
    targets = np.column_stack([i * TILE / c, j * TILE / c, heights[i, j]]) + SEAM_ORIGIN
    origins, dirs = turned_with_the_dem(layout, *dem_rays(heights, targets, 5, range(0, 360, 15)))
    return (origins + shift).astype(F32), dirs


@pytest.mark.parametrize("seed", [3, 4])
def test_tiles_swapped_by_a_refit_close_fans_of_their_new_welds(each_backend, seed):
    """Two inner tiles of one mesh trade places (update_instance_transform and refit_ias()): the DEM stands as
    before, but its welds pair other instances' corners, and the fans about the points where the tiles meet
    are those of the new welds (the fans of the build held the triangles of the old ones, and rays through
    those points slipped between the tiles). Embree's commit places each fan's box anew whatever a refit
    leaves, so a move keeps no stale box: the welds are what the fans must follow."""
    if not hasattr(each_backend, "trace_closest"):
        pytest.skip(f"the {each_backend.label} scene manager answers no closest-hit queries")
    heights = dem_heights(np.random.default_rng(seed), True)
    scene = dem_ground(each_backend.new_scene(), ONE_MESH, heights)
    m = DEM_TILES[1]
    a, b = 1 * m + 1, 2 * m + 1
    scene.update_instance_transform(a, dem_transform(ONE_MESH, heights, 2, 1).ravel())
    scene.update_instance_transform(b, dem_transform(ONE_MESH, heights, 1, 1).ravel())
    scene.refit_ias()
    origins, dirs = dem_vertex_rays(heights, ONE_MESH, np.zeros(3))
    assert misses(each_backend, "trace_closest", scene, origins, dirs, 100.0) == 0, f"of {len(origins)} rays"


def test_sealed_tiles_of_many_triangles_name_their_own_triangles(each_backend):
    """Four instanced tiles of 72 triangles listed out of place, on seams, so welded (and on Vulkan each
    traced over its mesh's reordered structure): rays straight down meet the instance and the triangle
    that hold their point, at the height of that triangle's plane there."""
    if not hasattr(each_backend, "trace_closest"):
        pytest.skip(f"the {each_backend.label} scene manager answers no closest-hit queries")
    rng = np.random.default_rng(5)
    c = 6  # cells a side
    x, y = (a.ravel() for a in np.meshgrid(np.linspace(0, 1, c + 1), np.linspace(0, 1, c + 1), indexing="ij"))
    z = np.where((x % 1 == 0) | (y % 1 == 0), 0.0, rng.uniform(0.0, 0.1, len(x)))  # a flat rim
    corner = (np.arange(c)[:, None] * (c + 1) + np.arange(c)).ravel()
    cells = np.stack([corner, corner + c + 1, corner + c + 2, corner + 1], 1)
    triangles = rng.permutation(np.concatenate([cells[:, [0, 1, 2]], cells[:, [0, 2, 3]]])).astype(np.int32)
    scene = each_backend.new_scene()
    scene.set_num_bands(1)
    scene.upload_spectral_params(F32([0.3, 1.0]))
    tile = scene.add_mesh(np.column_stack([x, y, z]).astype(F32), np.zeros((0, 3), F32), triangles,
                          scene.add_material(0, 0))
    offsets = F32([[0.37, 1.13], [1.37, 1.13], [0.37, 2.13], [1.37, 2.13]])
    transforms = np.tile(F32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0]), (4, 1))
    transforms[:, 3], transforms[:, 7] = offsets[:, 0], offsets[:, 1]
    scene.add_instances_xform(tile, transforms)
    scene.set_emitter(0, F32([0, 0, 1]), 1)
    scene.build()
    points = rng.uniform(0.02, 0.98, (400, 2))
    instance = rng.integers(0, 4, len(points))
    origins = np.column_stack([points + offsets[instance], np.full(len(points), 2.0)]).astype(F32)
    hits = each_backend.trace_closest(scene, origins, np.tile(F32([0, 0, -1]), (len(points), 1)))
    # the triangle holding each point, and its plane's height there, by barycentric coordinates
    a, b, d = (np.column_stack([x, y])[triangles[:, k]] for k in range(3))
    e1, e2, p = b - a, d - a, points[:, None, :] - a[None]
    det = e1[:, 0] * e2[:, 1] - e1[:, 1] * e2[:, 0]
    u = (p[..., 0] * e2[:, 1] - p[..., 1] * e2[:, 0]) / det
    v = (e1[:, 0] * p[..., 1] - e1[:, 1] * p[..., 0]) / det
    inside = (u >= -1e-9) & (v >= -1e-9) & (u + v <= 1 + 1e-9)
    holder = inside.argmax(1)
    heights = (1 - u - v) * z[triangles[:, 0]] + u * z[triangles[:, 1]] + v * z[triangles[:, 2]]
    want_z = heights[np.arange(len(points)), holder]
    near_edge = np.minimum(np.minimum(u, v), 1 - u - v)[np.arange(len(points)), holder] < 1e-4
    wrong = ~np.asarray(hits["hit"], bool) | ~np.isclose(2.0 - np.asarray(hits["t"]), want_z, atol=1e-4)
    wrong |= np.asarray(hits["instance_id"]) != instance
    wrong |= (np.asarray(hits["primitive_id"]) != holder) & ~near_edge
    assert not wrong.any(), f"{wrong.sum()} of {len(points)} rays off their triangle"


def test_a_ground_of_thousands_of_sealed_tiles_of_two_meshes_names_each_hit(each_backend):
    """A flat ground of 48 x 48 tiles meeting at seams, alternately of a two-triangle and a four-triangle mesh
    (so many sealed instances that the backends build them in batches, with the triangle counts changing
    from one to the next): rays straight down meet the ground at its height, on the instance that holds
    their point and on the triangle of that mesh that holds it."""
    if not hasattr(each_backend, "trace_closest"):
        pytest.skip(f"the {each_backend.label} scene manager answers no closest-hit queries")
    side = 48
    scene = each_backend.new_scene()
    scene.set_num_bands(1)
    scene.upload_spectral_params(F32([0.3, 1.0]))
    material = scene.add_material(0, 0)
    square = F32([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]])
    halves = scene.add_mesh(square, np.zeros((0, 3), F32), np.int32([[0, 1, 2], [0, 2, 3]]), material)
    quarters = scene.add_mesh(np.vstack([square, F32([[0.5, 0.5, 0]])]), np.zeros((0, 3), F32),
                              np.int32([[0, 1, 4], [1, 2, 4], [2, 3, 4], [3, 0, 4]]), material)
    i, j = (a.ravel() for a in np.meshgrid(np.arange(side), np.arange(side), indexing="ij"))
    four = (i + j) % 2 == 1
    transforms = np.tile(F32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0]), (side * side, 1))
    transforms[:, 3], transforms[:, 7] = 0.37 + i, 1.13 + j
    scene.add_instances_xform(halves, transforms[~four])
    scene.add_instances_xform(quarters, transforms[four])
    order = np.concatenate([np.flatnonzero(~four), np.flatnonzero(four)])  # instance id -> tile
    scene.set_emitter(0, F32([0, 0, 1]), 1)
    scene.build()
    rng = np.random.default_rng(8)
    n = 600
    instance = rng.integers(0, side * side, n)
    tile = order[instance]
    x, y = rng.uniform(0.0, 1.0, (2, n))
    keep = np.minimum.reduce([np.abs(x - y), np.abs(x + y - 1), x, y, 1 - x, 1 - y]) > 1e-3  # off every edge
    instance, tile, x, y = instance[keep], tile[keep], x[keep], y[keep]
    # the triangle holding (x, y): below or above the diagonal; or the quarter, bottom, right, top, left
    want = np.where(four[tile], np.select([(y < x) & (x + y < 1), (y < x), (x + y > 1)], [0, 1, 2], 3),
                    np.where(y < x, 0, 1))
    origins = np.column_stack([0.37 + i[tile] + x, 1.13 + j[tile] + y, np.full(len(x), 2.0)]).astype(F32)
    hits = each_backend.trace_closest(scene, origins, np.tile(F32([0, 0, -1]), (len(x), 1)))
    wrong = ~np.asarray(hits["hit"], bool) | ~np.isclose(np.asarray(hits["t"]), 2.0, atol=1e-5)
    wrong |= np.asarray(hits["instance_id"]) != instance
    wrong |= np.asarray(hits["primitive_id"]) != want
    assert not wrong.any(), f"{wrong.sum()} of {len(x)} rays off their tile's triangle"


@pytest.mark.parametrize("query", ["trace_closest", "lidar"])
@pytest.mark.parametrize("gap, sealed", [(0.43e-3, True), (0.52e-3, False)], ids=["0.43 mm: sealed", "0.52 mm: apart"])
def test_tiles_a_kilometre_out_are_sealed_within_the_documented_tolerance(each_backend, gap, sealed, query):
    """Two 1 m tiles of one mesh about 1 km from the origin, their facing sides `gap` apart: the welds take
    corners within 4 float steps of their own coordinates (0.48 mm here, docs/terrain-and-stands.md), so the
    tiles 0.43 mm apart are sealed and rays down the middle of the gap meet them, while 0.52 mm apart are two
    tiles with a gap, which those rays pass through."""
    if query == "trace_closest" and not hasattr(each_backend, "trace_closest"):
        pytest.skip(f"the {each_backend.label} scene manager answers no closest-hit queries")
    scene = each_backend.new_scene()
    scene.set_num_bands(1)
    scene.upload_spectral_params(F32([0.3, 1.0]))
    corners = F32([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]])
    tile = scene.add_mesh(corners, np.tile(F32([0, 0, 1]), (4, 1)), np.int32([[0, 1, 2], [0, 2, 3]]),
                          scene.add_material(0, 0))
    scene.add_instance(tile, 1000.0, 0.0, 0.0)
    scene.add_instance(tile, float(F32(1001.0 + gap)), 0.0, 0.0)
    scene.build()
    ys = np.linspace(0.05, 0.95, 19)
    middle = float(F32(1001.0 + gap / 2))
    origins = np.column_stack([np.full(len(ys), middle), ys, np.ones(len(ys))]).astype(F32)
    down = np.tile(F32([0, 0, -1]), (len(ys), 1))
    lost = lost_rays(each_backend, query, scene, origins, down, 10.0)
    assert not lost.any() if sealed else lost.all(), f"{lost.sum()} of {len(ys)} rays through the gap"


FURROW_CELLS = 8  # posts 1/8 m apart in each 1 m tile
FURROW_WAVER = 4e-4  # m: the posts along a furrow up and down by less than a fan's box (the noise of a scan)


def furrow_tile(seed):
    """A 1 m tile of furrows along y: a random height (0 to 0.15 m) per column of posts, 0 on the tile's
    edges, each post FURROW_WAVER up or down in turn along y. Its corners, triangles and inner posts."""
    c = FURROW_CELLS
    rise = np.concatenate([[0.0], np.random.default_rng(seed).uniform(0.0, 0.15, c - 1), [0.0]])
    x, y = (a.ravel() for a in np.meshgrid(np.arange(c + 1) / c, np.arange(c + 1) / c, indexing="ij"))
    z = np.repeat(rise, c + 1) + FURROW_WAVER * np.tile((-1.0) ** np.arange(c + 1), c + 1)
    corners = np.column_stack([x, y, z]).astype(F32)
    a = (np.arange(c)[:, None] * (c + 1) + np.arange(c)[None, :]).ravel()
    triangles = np.concatenate([np.column_stack([a, a + c + 1, a + c + 2]), np.column_stack([a, a + c + 2, a + 1])])
    inner = (x > 0) & (x < 1) & (y > 0) & (y < 1)
    return corners, triangles.astype(np.int32), inner


@pytest.mark.parametrize("seed", [2, 5])
def test_no_ray_slips_at_the_posts_of_furrows_that_waver_along_their_rows(each_backend, seed):
    """4 x 3 tiles of one furrowed mesh: the fans about the posts along a furrow are dealt into one group
    (their boxes a line along y), thin across it but for the furrow's waver, so that a ray running along
    the furrow (30 to 45 degrees off the vertical, from above and below, either way along y) crosses the
    group's box over more of the line than a fan's box holds. Every ray at an inner post meets the ground
    there: the fans the group's callback reaches are the ones about where the ray crosses, whichever way it
    runs along the line. (The DEMs above group only fans at one height, and their rays, within 40 degrees
    of the vertical, cross a group over less of its line than a fan's box.)"""
    if not hasattr(each_backend, "trace_closest"):
        pytest.skip(f"the {each_backend.label} scene manager answers no closest-hit queries")
    corners, triangles, inner = furrow_tile(seed)
    scene = each_backend.new_scene()
    shape, _ = build(scene, dict(vertices=corners, normals=np.tile(F32([0, 0, 1]), (len(corners), 1)), indices=triangles))
    offsets = [(float(F32(SEAM_ORIGIN[0] + i)), float(F32(SEAM_ORIGIN[1] + j))) for j in range(3) for i in range(4)]
    for x, y in offsets:
        scene.add_instance(shape, x, y, 0.0)
    scene.set_emitter(0, F32([0, 0, 1]), 1)
    scene.build()
    targets = np.concatenate([corners[inner].astype(float) + [x, y, 0.0] for x, y in offsets])
    origins, dirs = [], []
    for zenith in np.radians([30, 35, 40, 45]):
        for azimuth in np.radians([75, 85, 95, 105, 255, 265, 275, 285]):
            for up in (1, -1):
                d = np.array([np.sin(zenith) * np.cos(azimuth), np.sin(zenith) * np.sin(azimuth), -up * np.cos(zenith)])
                origins.append(targets - REACH * d)
                dirs.append(np.tile(d, (len(targets), 1)))
    origins, dirs = np.concatenate(origins).astype(F32), np.concatenate(dirs).astype(F32)
    # a ray that slips through from below may meet a furrow beyond: it must meet the ground at its post
    assert misses(each_backend, "trace_closest", scene, origins, dirs, REACH + 0.01) == 0, f"of {len(origins)} rays"
