import gc

import numpy as np
import pytest

import vorn_gpu
from vulkan_scenes import IDENTITY, NO_NORMALS, UNIT_QUAD_INDICES, UNIT_QUAD_VERTICES, translation


@pytest.fixture
def scene(context, trace_shader):
    return vorn_gpu.VulkanSceneManager(context, trace_shader)


@pytest.fixture
def quad_scene(scene):
    scene.add_mesh(UNIT_QUAD_VERTICES, NO_NORMALS, UNIT_QUAD_INDICES, 0)
    return scene


def test_instance_arguments(quad_scene):
    s = quad_scene
    # flat or as the three rows; the transpose's shape is refused, naming the argument as given (by position,
    # its first name, as on every backend)
    with pytest.raises(ValueError, match=r"^xform must be the 12 values of a row-major 3x4 transform, of shape "
                                         r"\(12,\) or \(3, 4\), not shape \(4, 3\)$"):
        s.add_instance_xform(0, translation(5, 0, 0).reshape(4, 3))
    assert s.add_instance_xform(0, translation(5, 0, 0).reshape(3, 4)) == 0
    assert s.add_instance_xform(0, translation(5, 0, 0)) == 1
    geometry = s.primitive_geometry()
    np.testing.assert_array_equal(geometry["vertices"][0], geometry["vertices"][2])
    assert s.add_instance(0, 1.0, 2.0) == 2  # z and scale default to 0 and 1, as on every backend
    with pytest.raises(TypeError):
        s.add_instance(0.0, 0, 0, 0)
    with pytest.raises(ValueError, match=r"^xform must be the 12 values of a row-major 3x4 transform, of shape "
                                         r"\(12,\) or \(3, 4\), not shape \(13,\)$"):
        s.add_instance_xform(0, np.zeros(13))
    with pytest.raises(ValueError, match=r"^xforms must have shape \(N, 12\), one row-major 3x4 transform per "
                                         r"row, not shape \(12,\)$"):
        s.add_instances_xform(0, IDENTITY)
    assert s.num_instances() == 3


def test_empty_instance_batch_is_a_no_op(quad_scene):
    quad_scene.build()
    assert quad_scene.add_instances_xform(7, np.zeros((0, 12))) == 1
    assert quad_scene.is_built()
    quad_scene.add_instances_xform(0, IDENTITY[None, :])
    assert not quad_scene.is_built()


def test_update_instance_transform(quad_scene):
    quad_scene.build()
    with pytest.raises(IndexError, match=r"^update_instance_transform: instance id 1 is outside \[0, 1\)$"):
        quad_scene.update_instance_transform(1, IDENTITY)
    with pytest.raises(ValueError, match=r"^xform must be the 12 values of a row-major 3x4 transform, of shape "
                                         r"\(12,\) or \(3, 4\), not shape \(11,\)$"):
        quad_scene.update_instance_transform(0, np.zeros(11))
    assert quad_scene.is_built()
    quad_scene.update_instance_transform(0, translation(0, 0, 4))
    assert not quad_scene.is_built()
    quad_scene.refit_instances()
    assert quad_scene.is_built() and quad_scene.geometry_build_revision() == 2
    assert quad_scene.aabb() == ((0.0, 0.0, 4.0), (1.0, 1.0, 4.0))


def test_positional_only_arguments(scene):
    scene.set_num_bands(3)
    scene.set_measurement_plane(1.5)
    with pytest.raises(TypeError):
        scene.set_num_bands(n=3)
    with pytest.raises(TypeError):
        scene.set_measurement_plane(plane=1.5)  # its keyword is height
    scene.set_populate_primitive_soa(enabled=True)  # named as on every backend


def test_spectral_updates(quad_scene):
    s = quad_scene
    s.build()
    assert s.add_material(1, 0) == 0
    assert s.is_built()  # materials are read by the workflows, not by the structures
    s.upload_spectral_params(np.arange(4).reshape(2, 2))  # flattened
    s.update_spectral_params(4, [])
    s.update_spectral_params(2, [9, 9])
    for offset, values in [(-1, [1.0]), (3, [1.0, 2.0]), (5, [])]:
        with pytest.raises(IndexError, match="^update_spectral_params: offset and values reach outside the spectral table$"):
            s.update_spectral_params(offset, values)


def test_build_lifecycle(scene):
    with pytest.raises(RuntimeError, match="^Vulkan: cannot build an empty scene$"):
        scene.build()
    with pytest.raises(RuntimeError, match="^Vulkan: no acceleration structures to reuse; call build first$"):
        scene.build_reuse_gas()
    with pytest.raises(RuntimeError, match="^Vulkan: build the scene before updating instance transforms$"):
        scene.refit_ias()
    scene.add_mesh(UNIT_QUAD_VERTICES, NO_NORMALS, UNIT_QUAD_INDICES)
    scene.add_mesh(UNIT_QUAD_VERTICES + 1, NO_NORMALS, UNIT_QUAD_INDICES)
    scene.build()
    assert scene.num_instances() == 2 and scene.is_built()
    assert scene.aabb() == ((0.0, 0.0, 0.0), (2.0, 2.0, 1.0))
    assert (scene.min_height(), scene.max_height()) == (0.0, 1.0)
    scene.build()
    assert scene.num_instances() == 2 and scene.geometry_build_revision() == 2
    scene.add_instance(0, 0, 0, 10)
    assert not scene.is_built()
    with pytest.raises(RuntimeError, match=r"^max_height\(\) reads the bounds of the built scene"):
        scene.max_height()
    # the kept structures miss the added instance
    with pytest.raises(RuntimeError, match=r"but an instance was added after the last build; call build\(\)$"):
        scene.build_reuse_geometry()
    assert not scene.is_built() and scene.geometry_build_revision() == 2
    scene.build()
    scene.clear_for_reuse()
    assert not scene.is_built() and scene.has_meshes() and scene.num_instances() == 3
    scene.build_reuse_gas()
    assert scene.is_built()


def test_refit_refuses_a_mesh_without_structure(scene):
    scene.add_mesh(UNIT_QUAD_VERTICES, NO_NORMALS, UNIT_QUAD_INDICES)
    scene.build()
    scene.add_mesh(UNIT_QUAD_VERTICES, NO_NORMALS, UNIT_QUAD_INDICES)
    scene.add_instance(1, 0, 0, 5)
    with pytest.raises(RuntimeError, match="^Vulkan: build the scene before updating instance transforms$"):
        scene.refit_ias()
    assert scene.geometry_build_revision() == 1 and not scene.is_built()
    scene.build()
    scene.refit_ias()
    assert scene.is_built() and scene.geometry_build_revision() == 3


def test_context_outlives_its_scene_managers(trace_shader):
    context = vorn_gpu.VulkanContext(0)
    scene = vorn_gpu.VulkanSceneManager(context, trace_shader)
    del context
    gc.collect()
    scene.add_mesh(UNIT_QUAD_VERTICES, NO_NORMALS, UNIT_QUAD_INDICES)
    scene.build()
    hits = scene.trace_closest([[0.5, 0.5, 1.0]], [[0, 0, -1]])
    assert hits["hit"][0]
    with pytest.raises(TypeError):
        vorn_gpu.VulkanSceneManager(object(), trace_shader)
