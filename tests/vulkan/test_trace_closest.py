import pathlib
import re
import shutil
import subprocess

import numpy as np
import pytest

import vorn_gpu
from vulkan_scenes import NO_NORMALS, UNIT_QUAD_INDICES, UNIT_QUAD_VERTICES, icosphere_like

FLT_MAX = float(np.finfo(np.float32).max)
KEYS = ["t", "instance_id", "primitive_id", "global_primitive_id", "hit", "is_back_face", "normal",
        "geometric_normal", "material_id", "reflectance"]


@pytest.fixture
def quads(context, trace_shader):
    """Two unit quads: instance 0 at z = 0, instance 1 at z = 1 shifted by 2 in x; materials 0 and 1."""
    scene = vorn_gpu.VulkanSceneManager(context, trace_shader)
    scene.add_mesh(UNIT_QUAD_VERTICES, NO_NORMALS, UNIT_QUAD_INDICES, 0)
    scene.add_mesh(UNIT_QUAD_VERTICES, NO_NORMALS, UNIT_QUAD_INDICES, 1)
    scene.add_instance(0, 0, 0, 0)
    scene.add_instance(1, 2, 0, 1)
    scene.set_num_bands(2)
    scene.add_material(0, 0)
    scene.add_material(13, 2)
    scene.upload_spectral_params([0.1, 0.2, 0.3, 0.4, 0.5, 0.6])
    scene.build()
    return scene


def test_needs_a_built_scene(context, trace_shader):
    scene = vorn_gpu.VulkanSceneManager(context, trace_shader)
    for n in (0, 1):
        with pytest.raises(RuntimeError, match="^Vulkan: build the scene before tracing rays$"):
            scene.trace_closest(np.zeros((n, 3)), np.ones((n, 3)))


@pytest.mark.parametrize("origins, directions", [
    (np.zeros((2, 4)), np.zeros((2, 4))),
    (np.zeros((2, 3)), np.zeros((3, 3))),
    (np.zeros(3), np.zeros(3)),
])
def test_ray_shapes(quads, origins, directions):
    with pytest.raises(ValueError, match=r"^origins and directions must have matching shape \(N, 3\)$"):
        quads.trace_closest(origins, directions)


def test_no_rays(quads):
    result = quads.trace_closest(np.zeros((0, 3)), np.zeros((0, 3)))
    assert list(result) == KEYS
    assert result["normal"].shape == (0, 3) and result["reflectance"].shape == (0, 2) and result["t"].shape == (0,)


def test_hits_misses_and_faces(quads):
    origins = [[0.25, 0.5, 2.0], [2.5, 0.75, 3.0], [0.75, 0.25, -1.0], [5.0, 5.0, 5.0], [2.75, 0.25, 3.0]]
    directions = [[0, 0, -1], [0, 0, -2], [0, 0, 1], [0, 0, -1], [0, 0, -1]]
    r = quads.trace_closest(origins, directions, t_max=1e30)
    assert r["t"].dtype == np.float32 and r["hit"].dtype == bool and r["instance_id"].dtype == np.int32
    np.testing.assert_array_equal(r["hit"], [True, True, True, False, True])
    np.testing.assert_allclose(r["t"][:3], [2.0, 1.0, 1.0])  # direction of length 2: t in its units
    assert r["t"][3] == FLT_MAX
    np.testing.assert_array_equal(r["instance_id"], [0, 1, 0, -1, 1])
    np.testing.assert_array_equal(r["primitive_id"], [1, 1, 0, -1, 0])
    np.testing.assert_array_equal(r["global_primitive_id"], [1, 3, 0, -1, 2])
    np.testing.assert_array_equal(r["material_id"], [0, 1, 0, -1, 1])
    np.testing.assert_array_equal(r["is_back_face"], [False, False, True, False, False])
    # both normals face the incoming ray; without vertex normals they are the same
    np.testing.assert_allclose(r["geometric_normal"], [[0, 0, 1], [0, 0, 1], [0, 0, -1], [0, 0, 1], [0, 0, 1]])
    np.testing.assert_array_equal(r["normal"], r["geometric_normal"])
    # material 1 is a two-sided leaf: its back spectrum follows the front one
    np.testing.assert_allclose(r["reflectance"], [[0.1, 0.2], [0.3, 0.4], [0.1, 0.2], [0, 0], [0.3, 0.4]])
    below = quads.trace_closest([[2.5, 0.5, 0.0]], [[0, 0, 1]])
    assert below["is_back_face"][0]
    np.testing.assert_allclose(below["reflectance"], [[0.5, 0.6]])


def test_ray_interval(quads):
    o, d = [[0.5, 0.5, 2.0]], [[0, 0, -1]]
    assert not quads.trace_closest(o, d, t_max=1.5)["hit"][0]
    assert not quads.trace_closest(o, d, t_min=2.5)["hit"][0]
    assert quads.trace_closest(o, d, t_min=1.5, t_max=2.5)["hit"][0]


def test_reflectance_lookup_errors(quads):
    quads.upload_spectral_params([0.1, 0.2, 0.3])
    with pytest.raises(IndexError, match="^Vulkan LiDAR material spectrum is invalid$"):
        quads.trace_closest([[2.5, 0.5, 2.0]], [[0, 0, -1]])
    quads.set_num_bands(0)
    assert quads.trace_closest([[2.5, 0.5, 2.0]], [[0, 0, -1]])["reflectance"].shape == (1, 0)


def test_reflectances_need_a_spectral_table(context, trace_shader):
    scene = vorn_gpu.VulkanSceneManager(context, trace_shader)
    scene.add_material(0, 0)
    scene.add_instance(scene.add_mesh(UNIT_QUAD_VERTICES, NO_NORMALS, UNIT_QUAD_INDICES, 0), 0, 0, 0)
    scene.build()
    assert not scene.trace_closest([[5.0, 0.5, 1.0]], [[0, 0, -1]])["hit"][0]  # a miss reads no table
    with pytest.raises(IndexError, match="^Vulkan: upload the spectral table before trace_closest reads hit "
                                         "reflectances$"):
        scene.trace_closest([[0.5, 0.5, 1.0]], [[0, 0, -1]])
    scene.upload_spectral_params([0.25])
    np.testing.assert_allclose(scene.trace_closest([[0.5, 0.5, 1.0]], [[0, 0, -1]])["reflectance"], [[0.25]])


def test_mirrored_instance_faces_follow_world_winding(context, trace_shader):
    scene = vorn_gpu.VulkanSceneManager(context, trace_shader)
    scene.add_mesh(UNIT_QUAD_VERTICES, NO_NORMALS, UNIT_QUAD_INDICES, 0)
    scene.add_instance_xform(0, [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0])
    scene.add_instance_xform(0, [-1, 0, 0, 3, 0, 1, 0, 0, 0, 0, 1, 0])  # mirrored in x, at x in [2, 3]
    scene.build()
    origins = [[0.5, 0.5, 1], [2.5, 0.5, 1], [0.5, 0.5, -1], [2.5, 0.5, -1]]
    directions = [[0, 0, -1], [0, 0, -1], [0, 0, 1], [0, 0, 1]]
    r = scene.trace_closest(origins, directions)
    assert r["hit"].all()
    # the mirror turns the quad's winding over: seen from above it is a back face
    np.testing.assert_array_equal(r["is_back_face"], [False, True, True, False])
    geometric = scene.primitive_geometry()["normals"]
    np.testing.assert_allclose(geometric[2], [0, 0, -1])
    assert (np.einsum("ij,ij->i", r["geometric_normal"], directions) < 0).all()


def test_interpolated_normals_of_an_instanced_sphere(context, trace_shader):
    scene = vorn_gpu.VulkanSceneManager(context, trace_shader)
    scene.add_mesh(*icosphere_like(rings=24, segments=48), 0)
    scene.add_instance(0, 10, 0, 0, 2.0)
    scene.build()
    rng = np.random.default_rng(7)
    targets = rng.normal(size=(200, 3))
    targets /= np.linalg.norm(targets, axis=1, keepdims=True)
    origins = np.array([10, 0, 0]) + 5 * targets
    r = scene.trace_closest(origins, -targets)
    assert r["hit"].all()
    np.testing.assert_allclose(r["t"], 3.0, atol=0.02)  # radius 2, faceted
    # the shading normal follows the smooth sphere much more closely than the facets do
    assert np.abs(r["normal"] - targets).max() < 5e-3
    assert np.abs(r["geometric_normal"] - targets).max() > 5e-3


def test_query_buffers_grow_and_are_reused(quads):
    rng = np.random.default_rng(1)
    for n in (10, 100, 50, 1000):
        origins = np.column_stack([rng.uniform(0, 3, n), rng.uniform(0, 1, n), np.full(n, 5.0)])
        r = quads.trace_closest(origins, np.tile([0, 0, -1.0], (n, 1)))
        on_first = (origins[:, 0] < 1)
        on_second = (origins[:, 0] > 2)
        np.testing.assert_array_equal(r["hit"], on_first | on_second)
        np.testing.assert_allclose(r["t"][on_first], 5.0)
        np.testing.assert_allclose(r["t"][on_second], 4.0)


# --- a caller's own trace program ---------------------------------------------------------------------

TRACE_SOURCE = pathlib.Path(__file__).resolve().parents[2] / "vulkan" / "shaders" / "trace_closest.comp"
STORE = "    hits[index] = result;\n"


def own_trace_program(tmp_path, overrides):
    """The backend's trace program with `overrides` (GLSL statements on its hit record `result`) before the
    record is stored, compiled as a caller would, to a SPIR-V file under tmp_path."""
    compiler = shutil.which("glslangValidator")
    assert compiler, "glslangValidator (Debian's glslang-tools, which the build needs) is not on PATH"
    source = TRACE_SOURCE.read_text()
    assert source.count(STORE) == 1
    (tmp_path / "own_trace.comp").write_text(source.replace(STORE, overrides + "\n" + STORE))
    program = tmp_path / "own_trace.spv"
    subprocess.run([compiler, "--quiet", "-V", "--target-env", "vulkan1.2", "-o", str(program),
                    str(tmp_path / "own_trace.comp")], check=True)
    return str(program)


GARBAGE_HITS = [
    ("result.instance_index = 123456789;", "instance 123456789, outside the scene's 2 instances"),
    ("result.instance_index = -1;", "instance -1, outside the scene's 2 instances"),
    ("result.primitive_index = 7;", r"triangle 7 of instance 0, whose mesh has 2 triangles"),
    ("result.t = uintBitsToFloat(0x7fc00000u);", r"t = nan, outside the ray's interval \[0.0001, 1e\+30\]"),
    ("result.t = -result.t;", r"t = -2, outside the ray's interval \[0.0001, 1e\+30\]"),
    ("result.t = 2e30;", r"t = 2e\+30, outside the ray's interval \[0.0001, 1e\+30\]"),
    ("result.u = uintBitsToFloat(0x7f800000u);", "barycentrics u = inf, v = .*, which are not finite"),
]


@pytest.mark.parametrize("overrides, problem", GARBAGE_HITS, ids=[g[1].split(",")[0] for g in GARBAGE_HITS])
def test_hits_of_a_callers_trace_program_are_checked_against_the_scene(context, tmp_path, overrides, problem):
    """Such records were handed on as hits (instance 123456789, t NaN): a hit must name an instance and a
    triangle of the scene at a finite t inside the ray's interval."""
    program = own_trace_program(tmp_path, "if (result.hit != 0u) { " + overrides + " }")
    scene = vorn_gpu.VulkanSceneManager(context, program)
    scene.add_mesh(UNIT_QUAD_VERTICES, NO_NORMALS, UNIT_QUAD_INDICES, 0)
    scene.add_instance(0, 0, 0, 0)
    scene.add_instance(0, 2, 0, 1)
    scene.add_material(0, 0)
    scene.build()
    origins, directions = [[5.0, 5.0, 5.0], [0.25, 0.5, 2.0]], [[0, 0, -1], [0, 0, -1]]  # a miss, a hit
    with pytest.raises(RuntimeError, match=f"^Vulkan: the trace program {re.escape(program)} returned a hit of ray 1 "
                                           f"on {problem}$"):
        scene.trace_closest(origins, directions, t_max=1e30)
    # the miss alone is taken; its record is the program's own
    assert not scene.trace_closest(origins[:1], directions[:1])["hit"][0]


def test_a_callers_trace_program_that_keeps_to_the_scene_is_taken(context, tmp_path):
    program = own_trace_program(tmp_path, "result.unused0 = 7u;")
    scene = vorn_gpu.VulkanSceneManager(context, program)
    scene.add_mesh(UNIT_QUAD_VERTICES, NO_NORMALS, UNIT_QUAD_INDICES, 0)
    scene.add_instance(0, 0, 0, 0)
    scene.add_material(0, 0)
    scene.upload_spectral_params([0.3])
    scene.build()
    r = scene.trace_closest([[0.25, 0.5, 2.0]], [[0, 0, -1]])
    assert r["hit"][0] and r["t"][0] == 2.0 and r["primitive_id"][0] == 1
