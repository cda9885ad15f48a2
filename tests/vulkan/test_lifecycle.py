import gc
import shutil

import numpy as np
import pytest

import vorn_gpu
from vulkan_scenes import NO_NORMALS, UNIT_QUAD_INDICES, UNIT_QUAD_VERTICES, icosphere_like


def quad_scene(context, path):
    scene = vorn_gpu.VulkanSceneManager(context, str(path))
    scene.add_mesh(UNIT_QUAD_VERTICES, NO_NORMALS, UNIT_QUAD_INDICES)
    return scene


def test_fifty_scene_managers_come_and_go(context, trace_shader):
    sphere = icosphere_like()
    rng = np.random.default_rng(0)
    for i in range(50):
        scene = vorn_gpu.VulkanSceneManager(context, trace_shader)
        scene.add_mesh(*sphere, 0)
        for k in range(i % 5 + 1):
            scene.add_instance(0, 3.0 * k, 0, 0)
        scene.build()
        n = int(rng.integers(1, 300))
        hits = scene.trace_closest(np.tile([0, 0, 5.0], (n, 1)), np.tile([0, 0, -1.0], (n, 1)))
        assert hits["hit"].all() and np.allclose(hits["t"], 4.0, atol=1e-3)
        if i % 3 == 0:
            scene.update_instance_transform(0, [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1])
            scene.refit_ias()
            assert np.allclose(scene.trace_closest([[0, 0, 5.0]], [[0, 0, -1.0]])["t"], 3.0, atol=1e-3)
        if i % 4 == 0:
            scene.build()
        del scene  # goes with its last reference; a collection of cycles after the loop frees anything else
    gc.collect()


def test_missing_trace_shader_fails_the_build(context, tmp_path, trace_shader):
    path = tmp_path / "trace.spv"
    scene = quad_scene(context, path)
    with pytest.raises(RuntimeError, match="^Vulkan shader not found: " + str(path) + "$"):
        scene.build()
    assert not scene.is_built()
    # structures were built; reusing them still needs the program
    with pytest.raises(RuntimeError, match="^Vulkan shader not found: "):
        scene.build_reuse_geometry()
    assert not scene.is_built()
    with pytest.raises(RuntimeError, match="^Vulkan: build the scene before tracing rays: the last build\\(\\) failed$"):
        scene.trace_closest([[0.5, 0.5, 1]], [[0, 0, -1]])
    shutil.copyfile(trace_shader, path)
    scene.build_reuse_geometry()
    assert scene.trace_closest([[0.5, 0.5, 1]], [[0, 0, -1]])["hit"][0]


@pytest.mark.parametrize("content", [b"", b"\x03\x02\x23\x07\x00\x00", b"\x00" * 64, None])
def test_corrupt_trace_shader(context, tmp_path, content):
    path = tmp_path / "trace.spv"
    if content is None:
        path.mkdir()
    else:
        path.write_bytes(content)
    scene = quad_scene(context, path)
    with pytest.raises(RuntimeError, match="^Invalid SPIR-V shader: " + str(path) + "$"):
        scene.build()
    assert not scene.is_built()


def test_instances_beyond_24_bit_ids_are_refused(context, trace_shader):
    scene = quad_scene(context, trace_shader)
    scene.build()
    many = np.zeros((1 << 24, 12), np.float32)
    many[:, [0, 5, 10]] = 1
    scene.add_instances_xform(0, many)
    del many
    assert scene.num_instances() == (1 << 24) + 1
    for call in (scene.build, scene.refit_ias):
        with pytest.raises(OverflowError, match="exceeds the 16777216 instances a top-level structure can identify"):
            call()
    # the structures of the last build are kept, but they miss the instances added since
    with pytest.raises(RuntimeError, match="^Vulkan: build_reuse_gas\\(\\) keeps the geometry of the last build, but "
                                           "an instance was added after the last build; call build\\(\\)$"):
        scene.build_reuse_gas()
    assert not scene.is_built()
