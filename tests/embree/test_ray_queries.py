import threading
import time

import numpy as np
import pytest

import vorn_gpu

# Unit quad in z = 0, counter-clockwise seen from +z: its triangle normals point up.
QUAD_VERTICES = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], np.float32)
QUAD_INDICES = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
NO_NORMALS = np.zeros((0, 3), np.float32)
KEYS = ["t", "instance_id", "primitive_id", "global_primitive_id", "hit", "is_back_face", "normal",
        "geometric_normal", "material_id"]


def xform(linear=np.eye(3), translation=(0, 0, 0)):
    m = np.zeros((3, 4), np.float32)
    m[:, :3] = linear
    m[:, 3] = translation
    return m.reshape(12)


@pytest.fixture
def quad_scene():
    """One unit quad of material 3, instanced once at z = 0 and built."""
    scene = vorn_gpu.EmbreeSceneManager()
    scene.add_mesh(QUAD_VERTICES, NO_NORMALS, QUAD_INDICES, material_id=3)
    scene.add_instance(0)
    scene.build()
    return scene


def trace(scene, origin, direction, **kw):
    hits = scene.trace_closest(np.array([origin], np.float32), np.array([direction], np.float32), **kw)
    return {k: v[0] for k, v in hits.items()}


def test_front_and_back_hits_on_the_unit_quad(quad_scene):
    hits = quad_scene.trace_closest([[0.25, 0.5, 2], [0.75, 0.25, 2], [0.25, 0.75, -3]],
                                    [[0, 0, -1], [0, 0, -2], [0, 0, 1]])
    assert list(hits) == KEYS
    assert [hits[k].dtype for k in KEYS] == [np.float32, np.int32, np.int32, np.int32, np.bool_, np.bool_,
                                             np.float32, np.float32, np.int32]
    np.testing.assert_allclose(hits["t"], [2.0, 1.0, 3.0])  # direction of length 2: half the distance
    np.testing.assert_array_equal(hits["hit"], [True, True, True])
    np.testing.assert_array_equal(hits["is_back_face"], [False, False, True])
    np.testing.assert_array_equal(hits["primitive_id"], [1, 0, 1])
    np.testing.assert_array_equal(hits["instance_id"], [0, 0, 0])
    np.testing.assert_array_equal(hits["material_id"], [3, 3, 3])
    # the geometric normal faces the incoming ray; without vertex normals the shading normal equals it
    np.testing.assert_allclose(hits["geometric_normal"], [[0, 0, 1], [0, 0, 1], [0, 0, -1]])
    np.testing.assert_array_equal(hits["normal"], hits["geometric_normal"])


@pytest.mark.parametrize("origin, direction, t_max", [
    ([2, 2, 1], [0, 0, -1], 1e30),   # beside the quad
    ([0.5, 0.5, 1], [0, 0, 1], 1e30),  # away from it
    ([0.5, 0.5, 1], [0, 0, -1], 0.5),  # too short to reach it
])
def test_misses(quad_scene, origin, direction, t_max):
    hit = trace(quad_scene, origin, direction, t_max=t_max)
    assert not hit["hit"] and not hit["is_back_face"]
    assert hit["t"] == np.float32(t_max)
    assert (hit["instance_id"], hit["primitive_id"], hit["global_primitive_id"], hit["material_id"]) == (-1,) * 4
    np.testing.assert_array_equal(hit["normal"], [0, 0, 1])
    np.testing.assert_array_equal(hit["geometric_normal"], [0, 0, 1])


def test_a_ray_without_a_direction_is_refused_not_missed(quad_scene):
    """It answered a miss, as if the scene had nothing there."""
    with pytest.raises(ValueError, match=r"^trace_closest: directions = 0 lies outside \(0, inf\)"):
        trace(quad_scene, [0.5, 0.5, 1], [0, 0, 0])


def test_t_min_skips_near_surfaces(quad_scene):
    assert not trace(quad_scene, [0.5, 0.5, 1], [0, 0, -1], t_min=1.5)["hit"]
    assert trace(quad_scene, [0.5, 0.5, 1], [0, 0, -1], t_min=0.5)["hit"]


def test_shading_normals_are_interpolated_and_turned_to_the_geometric_side():
    scene = vorn_gpu.EmbreeSceneManager()
    tilted = np.array([[1, 0, 1], [-1, 0, 1], [-1, 0, 1], [1, 0, 1]], np.float32)  # x tilt from +1 to -1
    scene.add_mesh(QUAD_VERTICES, tilted, QUAD_INDICES)
    scene.add_mesh(QUAD_VERTICES, -tilted, QUAD_INDICES)  # pointing below the triangle
    scene.add_instance(0)
    scene.add_instance(1, z=-1)
    scene.build()
    above = trace(scene, [0.5, 0.5, 2], [0, 0, -1])
    np.testing.assert_allclose(above["normal"], [0, 0, 1], atol=1e-6)  # (1-u-v) n0 + u n1 + v n2 at x = 0.5
    edge = trace(scene, [0.9, 0.5, 2], [0, 0, -1])
    np.testing.assert_allclose(edge["normal"], np.array([-0.8, 0, 1]) / np.hypot(0.8, 1), atol=1e-5)
    lower = trace(scene, [0.9, 0.5, -0.5], [0, 0, -1])
    assert lower["instance_id"] == 1 and lower["global_primitive_id"] == 2 + lower["primitive_id"]
    assert lower["normal"][2] > 0  # flipped from the mesh's downward normals to the ray's side
    np.testing.assert_allclose(lower["normal"], edge["normal"], atol=1e-5)


@pytest.mark.parametrize("linear", [
    np.diag([-1.0, 1.0, 1.0]),  # mirror: the world winding of the quad turns clockwise seen from +z
    np.diag([1.0, -2.0, 1.0]),  # mirror and stretch
])
def test_mirrored_instances_report_their_world_winding(linear):
    scene = vorn_gpu.EmbreeSceneManager()
    scene.add_mesh(QUAD_VERTICES, NO_NORMALS, QUAD_INDICES)
    scene.add_instance_xform(0, xform(linear))
    scene.build()
    table_normal = scene.get_primitive_normals()[0]
    np.testing.assert_allclose(table_normal, [0, 0, -1])
    origin = scene.primitive_geometry()["vertices"][0].mean(axis=0) + [0, 0, 1]
    hit = trace(scene, origin, [0, 0, -1])
    assert hit["hit"] and hit["is_back_face"]  # arrives on the side opposite to the world normal
    np.testing.assert_allclose(hit["geometric_normal"], -table_normal)


def test_normals_of_non_uniformly_scaled_instances_are_perpendicular_to_the_world_triangle():
    scene = vorn_gpu.EmbreeSceneManager()
    slope = np.array([[0, 0, 0], [1, 0, 1], [0, 1, 0]], np.float32)  # a 45 degree ramp
    scene.add_mesh(slope, NO_NORMALS, [[0, 1, 2]])
    scene.add_instance_xform(0, xform(np.diag([1.0, 1.0, 4.0])))
    scene.build()
    hit = trace(scene, [0.5, 0.25, 5], [0, 0, -1])
    expected = scene.get_primitive_normals()[0]  # from the world-space vertices
    np.testing.assert_allclose(hit["geometric_normal"], expected, atol=1e-6)
    np.testing.assert_allclose(expected, np.array([-4, 0, 1]) / np.sqrt(17), atol=1e-6)


def test_global_primitive_ids_across_instances_and_late_instances():
    scene = vorn_gpu.EmbreeSceneManager()
    scene.add_mesh(QUAD_VERTICES, NO_NORMALS, QUAD_INDICES, material_id=1)
    scene.add_mesh(QUAD_VERTICES[:3], NO_NORMALS, [[0, 1, 2]], material_id=2)
    scene.add_instance(1, x=5)
    scene.add_instance(0, x=10)
    scene.build()
    hits = scene.trace_closest([[10.25, 0.75, 1], [5.75, 0.25, 1], [20.5, 0.5, 1]], np.tile([0, 0, -1], (3, 1)))
    np.testing.assert_array_equal(hits["hit"], [True, True, False])
    np.testing.assert_array_equal(hits["global_primitive_id"], [2, 0, -1])
    np.testing.assert_array_equal(hits["material_id"], [1, 2, -1])
    scene.add_instance(0, x=20)  # not in the Embree scenes until the next build, which the queries wait for
    with pytest.raises(RuntimeError, match="^Embree: build the scene before tracing rays: an instance was added after "
                                           "the last build$"):
        trace(scene, [20.5, 0.5, 1], [0, 0, -1])
    scene.build()
    assert trace(scene, [20.5, 0.5, 1], [0, 0, -1])["global_primitive_id"] in (3, 4)


def test_moved_instances_reach_queries_at_the_refit(quad_scene):
    quad_scene.update_instance_transform(0, xform(translation=(5, 0, 0)))
    before = quad_scene.trace_closest([[0.5, 0.5, 1], [5.5, 0.5, 1]], [[0, 0, -1], [0, 0, -1]])
    np.testing.assert_array_equal(before["hit"], [True, False])
    assert quad_scene.aabb() == ((0.0, 0.0, 0.0), (1.0, 1.0, 0.0))
    quad_scene.refit_ias()
    after = quad_scene.trace_closest([[0.5, 0.5, 1], [5.5, 0.5, 1]], [[0, 0, -1], [0, 0, -1]])
    np.testing.assert_array_equal(after["hit"], [False, True])
    assert quad_scene.aabb() == ((5.0, 0.0, 0.0), (6.0, 1.0, 0.0))
    assert quad_scene.geometry_build_revision() == 2


def test_empty_batches_and_shape_checks(quad_scene):
    empty = quad_scene.trace_closest(np.zeros((0, 3)), np.zeros((0, 3)))
    assert list(empty) == KEYS
    assert empty["normal"].shape == (0, 3) and all(len(v) == 0 for v in empty.values())
    for origins, directions in (((5, 3), (4, 3)), ((3,), (3,)), ((2, 4), (2, 4))):
        with pytest.raises(ValueError, match=r"^origins and directions must have matching shape \(N, 3\)$"):
            quad_scene.trace_closest(np.zeros(origins), np.zeros(directions))
    with pytest.raises(RuntimeError, match="^Embree: build the scene before tracing rays$"):
        vorn_gpu.EmbreeSceneManager().trace_closest(np.zeros((0, 3)), np.zeros((0, 3)))


@pytest.mark.parametrize("origin, direction, kw", [
    ([np.nan, 0, 1], [0, 0, -1], {}),
    ([0, 0, 1], [0, np.inf, -1], {}),
    ([3e18, 0, 1], [0, 0, -1], {}),
    ([0, 0, 1], [0, 0, -1], {"t_min": -1.0}),
    ([0, 0, 1], [0, 0, -1], {"t_max": float("nan")}),
])
def test_rays_embree_cannot_take_are_refused(quad_scene, origin, direction, kw):
    with pytest.raises(ValueError, match=r"^Embree: ray \d needs a finite origin and direction"):
        quad_scene.trace_closest([[0.5, 0.5, 1], origin], [[0, 0, -1], direction], **kw)


@pytest.mark.parametrize("bad_rows", [[4999], [3000, 1500], [1024, 2047, 0], [2, 4000]])
def test_a_large_batch_names_its_lowest_unusable_ray(quad_scene, bad_rows):
    """Rays are checked by the workers block by block; the error still names the lowest bad row."""
    origins, directions = big_batch(5000)
    for row in bad_rows:
        directions[row, 1] = np.nan
    with pytest.raises(ValueError, match=rf"^Embree: ray {min(bad_rows)} needs a finite origin and direction"):
        quad_scene.trace_closest(origins, directions)


def big_batch(n):
    rng = np.random.default_rng(1)
    origins = np.column_stack([rng.random(n), rng.random(n), np.full(n, 1.0)]).astype(np.float32)
    directions = np.tile(np.array([0, 0, -1], np.float32), (n, 1))
    return origins, directions


def test_two_threads_trace_one_scene_concurrently(quad_scene):
    origins, directions = big_batch(400_000)
    spans, results = [None, None], [None, None]
    barrier = threading.Barrier(2)

    def worker(i):
        barrier.wait()
        start = time.perf_counter()
        results[i] = quad_scene.trace_closest(origins, directions)
        spans[i] = (start, time.perf_counter())

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # with the interpreter lock held across the batch the two calls could only run one after the other
    assert max(s[0] for s in spans) < min(s[1] for s in spans)
    for r in results:
        assert r["hit"].all() and np.allclose(r["t"], 1.0)


def test_the_scene_refuses_changes_while_a_batch_runs(quad_scene):
    origins, directions = big_batch(1_000_000)
    done = threading.Event()
    refusals = []

    def tracer():
        quad_scene.trace_closest(origins, directions)
        done.set()

    thread = threading.Thread(target=tracer)
    thread.start()
    while not done.is_set():
        try:
            quad_scene.build()
        except RuntimeError as error:
            refusals.append(str(error))
        time.sleep(0.001)
    thread.join()
    assert refusals and set(refusals) == {
        "Embree: the scene cannot be changed while a ray query or workflow runs on it"}
    quad_scene.build()  # accepted again once the batch is over


def test_large_batches_match_row_by_row_queries(quad_scene):
    """Batches larger than a worker's block go to several workers; every row is the one it gets alone."""
    rng = np.random.default_rng(4)
    n = 5000
    origins = np.column_stack([rng.uniform(-0.5, 1.5, n), rng.uniform(-0.5, 1.5, n), rng.uniform(-2, 2, n)])
    directions = np.column_stack([rng.normal(size=n) * 0.2, rng.normal(size=n) * 0.2, -np.sign(origins[:, 2])])
    batch = quad_scene.trace_closest(origins.astype(np.float32), directions.astype(np.float32))
    assert batch["hit"].any() and not batch["hit"].all()
    for i in rng.choice(n, 200, replace=False):
        alone = quad_scene.trace_closest(origins[i:i + 1].astype(np.float32), directions[i:i + 1].astype(np.float32))
        for key, column in batch.items():
            np.testing.assert_array_equal(column[i], alone[key][0], err_msg=key)
