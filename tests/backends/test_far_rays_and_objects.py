"""What lies far off, and where a ray starts, changes nothing near the origin.

- Rays from 1-100 km aimed at random posts of random sealed grounds (tiles of one mesh placed by translations,
  and a mesh per tile in world coordinates) all meet the ground: by the closest-hit query where a backend
  answers one and by LiDAR pulses in direct mode on every backend. lavapipe's own triangle test may let
  through the share of rays aimed at posts from afar that the terrain page's table gives, no more.
- A small quad 10^2-10^7 m from the origin in a random direction changes no closest hit of rays near the
  origin (bit for bit), no element irradiance and no image pixel there: a seam's weld tolerance is that of
  its own coordinates, and a ray from near the scene starts where it is given, whatever the scene's box.
  For the element runs and images the quad lies below the scene, where no path from the scene reaches it.
"""
import math
import re
from pathlib import Path

import numpy as np
import pytest
import scipy.stats
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

F32, I32 = np.float32, np.int32


def lavapipe_far_share():
    """The share of rays aimed at posts from afar that the terrain page lets lavapipe's triangle test lose on
    any ground (the grounds drawn here are as finely cut and as steep as the page's worst)."""
    page = re.sub(r"\s+", " ", (Path(__file__).resolve().parents[2] / "docs" / "terrain-and-stands.md").read_text())
    row = re.search(r"\| lavapipe \(Vulkan on the CPU\) \|.*? from 35 m to 100 km at most 1 in [\d,]+, but up to 1 in "
                    r"([\d,]+) on a finely cut steep ground \(posts 0.25 m apart on slopes of 60°\) \|", page)
    return 1.0 / float(row.group(1).replace(",", ""))


FAR_SETTINGS = settings(max_examples=max(6, settings().max_examples // 10), deadline=None,
                        suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])


def normals(V, I):
    V = np.asarray(V, np.float64)
    N = np.zeros_like(V)
    f = np.cross(V[I[:, 1]] - V[I[:, 0]], V[I[:, 2]] - V[I[:, 0]])
    for k in range(3):
        np.add.at(N, I[:, k], f)
    return (N / np.maximum(np.linalg.norm(N, axis=1, keepdims=True), 1e-30)).astype(F32)


def grid_triangles(cells):
    a = (np.arange(cells)[:, None] * (cells + 1) + np.arange(cells)[None, :]).ravel()
    return np.concatenate([np.column_stack([a, a + cells + 1, a + cells + 2]),
                           np.column_stack([a, a + cells + 2, a + 1])]).astype(I32)


@st.composite
def grounds(draw):
    """A sealed ground: tiles x tiles tiles of cells x cells cells of side `side`, heights a smooth relief
    that is periodic over a tile where one mesh is placed by translations."""
    return dict(layout=draw(st.sampled_from(["instances", "meshes"])), tiles=draw(st.integers(2, 4)),
                cells=draw(st.integers(2, 6)), side=draw(st.sampled_from([0.25, 0.5, 1.0, 1.7])),
                relief=draw(st.floats(0.0, 0.3)), seed=draw(st.integers(0, 2**16)))


def add_ground(scene, g):
    """Adds the ground; the world position of every post that is no corner of the ground's rim, as placed in
    float (a translation adds the post's own coordinate to the tile's float offset)."""
    n, c, s = g["tiles"], g["cells"], g["side"]
    width = c * s
    u = np.arange(c + 1) * s
    lx, ly = (a.ravel() for a in np.meshgrid(u, u, indexing="ij"))
    triangles = grid_triangles(c)
    material = scene.add_material(0, 0)
    posts = []
    if g["layout"] == "instances":
        z = g["relief"] * np.sin(2 * np.pi * lx / width) * np.sin(2 * np.pi * ly / width)
        V = F32(np.column_stack([lx, ly, z]))
        mesh = scene.add_mesh(V, normals(V, triangles), triangles, material)
        for i in range(n):
            for j in range(n):
                scene.add_instance(mesh, float(F32(i * width)), float(F32(j * width)), 0.0)
                posts.append(np.column_stack([F32(i * width) + V[:, 0], F32(j * width) + V[:, 1], V[:, 2]]))
    else:
        for i in range(n):
            for j in range(n):
                gx, gy = lx + i * width, ly + j * width
                z = g["relief"] * np.sin(1.3 * gx + 0.4) * np.cos(0.7 * gy)
                V = F32(np.column_stack([gx, gy, z]))
                scene.add_instance(scene.add_mesh(V, normals(V, triangles), triangles, material), 0.0, 0.0, 0.0)
                posts.append(V)
    posts = np.unique(np.concatenate(posts).astype(np.float64), axis=0)
    low, high = 1e-3 * s, n * width - 1e-3 * s  # the rim's posts lie at float roundings of 0 and n * width
    inner = (posts[:, 0] > low) & (posts[:, 0] < high) & (posts[:, 1] > low) & (posts[:, 1] < high)
    return posts[inner]


def ground_scene(backend, g):
    scene = backend.new_scene()
    scene.set_num_bands(1)
    scene.upload_spectral_params(F32([0.3, 1.0]))
    posts = add_ground(scene, g)
    scene.set_emitter(0, F32([0, 0, 1]), 1)
    scene.build()
    return scene, posts


def far_rays(posts, rng, count, distance):
    """Rays from `distance` away aimed at random posts, zenith 0-60 degrees."""
    aim = posts[rng.integers(0, len(posts), count)]
    zenith, azimuth = np.radians(rng.uniform(0, 60, count)), rng.uniform(0, 2 * np.pi, count)
    d = np.column_stack([np.sin(zenith) * np.cos(azimuth), np.sin(zenith) * np.sin(azimuth), -np.cos(zenith)])
    return F32(aim - distance * d), F32(d)


def allowed_leaks(backend, count):
    """Rays that may slip through: none, and on lavapipe the docs' share at a one-in-a-million chance."""
    return int(scipy.stats.binom.isf(1e-6, count, lavapipe_far_share())) if backend.name == "vulkan" else 0


@pytest.mark.parametrize("query", ["trace_closest", "lidar"])
@FAR_SETTINGS
@given(g=grounds(), km=st.floats(0.0, 2.0), seed=st.integers(0, 2**16))
def test_rays_from_kilometres_away_meet_a_sealed_ground(each_backend, query, g, km, seed):
    if query == "trace_closest" and not hasattr(each_backend, "trace_closest"):
        pytest.skip(f"the {each_backend.label} scene manager answers no closest-hit queries")
    distance = 1000.0 * 10.0**km
    scene, posts = ground_scene(each_backend, g)
    rng = np.random.default_rng(seed)
    if query == "trace_closest":
        origins, directions = far_rays(posts, rng, 4000, distance)
        lost = ~np.asarray(each_backend.trace_closest(scene, origins, directions)["hit"]).astype(bool)
    else:
        # the emulated OptiX device traces pulses slowly
        origins, directions = far_rays(posts, rng, 60 if each_backend.name == "optix" else 600, distance)
        result = each_backend.lidar(scene, origins.ravel(), directions.ravel(), len(origins), direct_mode=True,
                                    min_range=0.9 * distance, max_range=1.1 * distance,
                                    range_resolution=1e-3 * distance)
        lost = np.ones(len(origins), bool)
        lost[np.asarray(result["points"][:, 7], int)] = False
    assert lost.sum() <= allowed_leaks(each_backend, len(lost)), (
        f"{lost.sum()} of {len(lost)} rays from {distance:.0f} m slipped through, e.g. from {origins[lost][:3]}")


def leaf_xform(x, y, z, angle, tilt):
    c, s, ct, st_ = math.cos(angle), math.sin(angle), math.cos(tilt), math.sin(tilt)
    m = np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]]) @ np.array([[1, 0, 0], [0, ct, -st_], [0, st_, ct]])
    return F32(np.column_stack([m, [x, y, z]])).ravel()


QUAD_I = I32([[0, 1, 2], [0, 2, 3]])


def near_scene(backend, g, leaves, far):
    """The ground, leaves over it and, where `far` is given, a 0.3 m quad with its corner there; a nadir
    camera 2.5 m over the ground's top and a sun at zenith 30 degrees."""
    scene = backend.new_scene()
    scene.set_num_bands(1)
    scene.upload_spectral_params(F32([0.3, 0.4, 0.35, 0.2, 1.0, 0.2]))
    add_ground(scene, g)
    scene.add_material(13, 1, [0.4, 0.2])
    leaf = scene.add_mesh(F32([[-0.06, -0.04, 0], [0.06, -0.04, 0.01], [0.06, 0.04, 0.02], [-0.06, 0.04, 0.0]]),
                          np.tile(F32([0, 0, 1]), (4, 1)), QUAD_I, 1)
    for p in leaves:
        scene.add_instance_xform(leaf, leaf_xform(*p))
    if far is not None:
        quad = F32([[0, 0, 0], [0.3, 0, 0.05], [0.3, 0.3, 0.1], [0, 0.3, 0.02]]) + F32(far)
        scene.add_instance(scene.add_mesh(quad, np.tile(F32([0, 0, 1]), (4, 1)), QUAD_I, 0), 0.0, 0.0, 0.0)
    t = math.radians(30.0)
    scene.set_emitter(0, F32([math.sin(t), 0.0, math.cos(t)]), 4)
    scene.set_sky(5)
    extent = g["tiles"] * g["cells"] * g["side"]
    camera = np.eye(4, dtype=F32)
    camera[:3, 3] = extent / 2, extent / 2, 2.5 + g["relief"]
    scene.set_sensor(0, 8, 8, 0.8 * extent, 0.8 * extent, camera.ravel())
    scene.build()
    return scene, extent


@st.composite
def far_placements(draw, below):
    """A point 10^2-10^7 m from the origin in a random direction (below the scene: downwards)."""
    distance = 10.0 ** draw(st.floats(2.0, 7.0))
    v = np.array([draw(st.floats(-1.0, 1.0)) for _ in range(3)])
    if np.linalg.norm(v) < 0.1:
        v = np.array([0.3, -0.5, 0.8])
    v /= np.linalg.norm(v)
    if below:
        v[2] = -abs(v[2]) - 0.05
        v /= np.linalg.norm(v)
    return tuple(distance * v)


LEAVES = st.lists(st.tuples(st.floats(0.2, 0.8), st.floats(0.2, 0.8), st.floats(0.35, 1.0), st.floats(0, 6.3),
                            st.floats(0, 1.2)), min_size=1, max_size=5)


def placed_leaves(leaves, extent):
    return [(x * extent, y * extent, z, a, t) for x, y, z, a, t in leaves]


# Besides the drawn examples, one where a tolerance read from the scene's farthest corner (0.48 m at 10^6 m)
# would weld posts 0.25 m apart: every backend's answers then move.
FAULT_GROUND = dict(layout="meshes", tiles=3, cells=2, side=0.25, relief=0.05, seed=0)
FAULT_LEAVES = [(0.3, 0.5, 0.5, 0.3, 0.4), (0.7, 0.4, 0.8, 1.1, 0.2)]


@FAR_SETTINGS
@given(g=grounds(), leaves=LEAVES, far=far_placements(below=False), seed=st.integers(0, 2**16))
@example(g=FAULT_GROUND, leaves=FAULT_LEAVES, far=(6e5, 0.0, 8e5), seed=1)
def test_a_far_object_changes_no_closest_hit_near_the_origin(each_backend, g, leaves, far, seed):
    if not hasattr(each_backend, "trace_closest"):
        pytest.skip(f"the {each_backend.label} scene manager answers no closest-hit queries")
    rng = np.random.default_rng(seed)
    hits = []
    for placed in (None, far):
        scene, extent = near_scene(each_backend, g, placed_leaves(leaves, g["tiles"] * g["cells"] * g["side"]),
                                   placed)
        if not hits:
            # rays from up to 3 m over the scene, down and slanted, and from beside it
            origins = F32(np.column_stack([rng.uniform(0, extent, 400), rng.uniform(0, extent, 400),
                                           rng.uniform(0.2, 3.0, 400)]))
            d = rng.normal(size=(400, 3))
            d[:, 2] = -np.abs(d[:, 2])
            directions = F32(d / np.linalg.norm(d, axis=1, keepdims=True))
        r = each_backend.trace_closest(scene, origins, directions)
        hits.append({k: np.asarray(r[k]) for k in ("hit", "t", "instance_id", "primitive_id")})
    for key in hits[0]:
        np.testing.assert_array_equal(hits[1][key], hits[0][key], err_msg=f"{key} with a quad at {far}")


@FAR_SETTINGS
@given(g=grounds(), leaves=LEAVES, far=far_placements(below=True))
@example(g=FAULT_GROUND, leaves=FAULT_LEAVES, far=(6e5, 0.0, -8e5))
def test_a_far_object_changes_no_element_irradiance_or_pixel_near_the_origin(each_backend, g, leaves, far):
    results = []
    for placed in (None, far):
        scene, extent = near_scene(each_backend, g, placed_leaves(leaves, g["tiles"] * g["cells"] * g["side"]),
                                   placed)
        sw, _ = each_backend.element_irradiance(scene, 0, 8, sun_irradiance=500.0, sky_diffuse_radiance=30.0,
                                                sky_lw_radiance=100.0, sun_dir=(0.5, 0.0, 0.8660254))
        _, lw = each_backend.element_irradiance(scene, 1, 16, sky_lw_radiance=100.0)
        near = g["tiles"] ** 2 * 2 * g["cells"] ** 2 + 2 * len(leaves)  # the primitives before the quad's
        image = each_backend.backward(scene, spp=2, max_depth=2)
        results.append((np.asarray(sw)[:near], np.asarray(lw)[:near], np.asarray(image["payload"])))
    for name, without, with_quad in zip(("shortwave", "longwave", "image"), results[0], results[1]):
        np.testing.assert_array_equal(with_quad, without, err_msg=f"{name} with a quad at {far}")
