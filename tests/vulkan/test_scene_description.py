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


def test_a_new_scene_manager(scene):
    assert not scene.is_built() and not scene.has_meshes() and not scene.has_gpu_meshes()
    assert scene.num_instances() == 0 and scene.n_primitives() == 0 and scene.total_triangles() == 0
    assert scene.aabb() == ((0.0, 0.0, 0.0), (0.0, 0.0, 0.0))
    assert scene.min_height() == 0.0 and scene.max_height() == 0.0
    assert scene.repetitive_config() == (0, 0.0, 0.0)
    assert scene.geometry_build_revision() == 0
    assert scene.get_instance_primitive_offsets() == [0]
    assert scene.material_medium_ids() == [] and scene.num_optical_turbid_media() == 0
    assert scene.band_wavelengths() == [] and scene.thermal_mode() is False
    assert scene.get_primitive_temperatures().shape == (0,) and scene.get_primitive_emissivities().dtype == np.float32
    config = scene.sensor_config()
    assert list(config) == ["type", "width", "height", "ortho_width", "ortho_height", "fov", "projection_type",
                            "camera_to_world"]
    assert config["camera_to_world"].shape == (16,) and not config["camera_to_world"].any()
    assert scene.is_populate_primitive_soa()
    scene.set_populate_primitive_soa(False)
    assert scene.is_populate_primitive_soa()


@pytest.mark.parametrize("vertices, normals, indices, error, message", [
    (np.zeros((3, 4)), NO_NORMALS, [[0, 1, 2]], ValueError, r"^vertices, normals, and indices must have shape \(N, 3\)$"),
    (UNIT_QUAD_VERTICES, NO_NORMALS, [0, 1, 2], ValueError, r"^vertices, normals, and indices must have shape"),
    (UNIT_QUAD_VERTICES, np.zeros((0,)), [[0, 1, 2]], ValueError, r"^vertices, normals, and indices must have shape"),
    (np.zeros((0, 3)), NO_NORMALS, [[0, 1, 2]], ValueError, r"^mesh must contain at least one vertex$"),
    (UNIT_QUAD_VERTICES, NO_NORMALS, np.zeros((0, 3)), ValueError, r"^mesh must contain at least one triangle$"),
    (UNIT_QUAD_VERTICES, np.zeros((2, 3)), [[0, 1, 2]], ValueError,
     r"^mesh normals must be empty or have one entry per vertex$"),
    (UNIT_QUAD_VERTICES[:3], NO_NORMALS, [[0, 1, 3]], ValueError,
     r"^mesh triangle 0 references a vertex outside the vertex buffer$"),
    (UNIT_QUAD_VERTICES, NO_NORMALS, [[0, 1, 2], [0, -1, 2]], ValueError,
     r"^mesh triangle 1 references a vertex outside the vertex buffer$"),
])
@pytest.mark.parametrize("backend", ["vulkan", "embree"])
def test_rejected_meshes_change_nothing(request, backend, vertices, normals, indices, error, message):
    manager = (request.getfixturevalue("scene") if backend == "vulkan"
               else getattr(vorn_gpu, "EmbreeSceneManager", None))
    if manager is None:
        pytest.skip("EmbreeSceneManager is not registered")
    if backend == "embree":
        manager = manager()
    with pytest.raises(error, match=message):
        manager.add_mesh(vertices, normals, indices, 0)
    assert not manager.has_meshes()


def test_mesh_arrays_are_cast(scene):
    assert scene.add_mesh(UNIT_QUAD_VERTICES.astype(np.float64), np.zeros((0, 3)), UNIT_QUAD_INDICES.astype(np.int64)) == 0
    assert scene.add_mesh(UNIT_QUAD_VERTICES, UNIT_QUAD_VERTICES, UNIT_QUAD_INDICES, 3) == 1
    assert scene.total_triangles() == 4


def test_instances(quad_scene):
    s = quad_scene
    assert s.add_instance(0, 1, 2, 3) == 0
    assert s.add_instance_xform(0, translation(5, 0, 0).reshape(3, 4)) == 1
    assert s.add_instance_xform(0, translation(5, 0, 0)) == 2
    geometry = s.primitive_geometry()
    np.testing.assert_array_equal(geometry["vertices"][0, 1], [2, 2, 3])  # (1, 0, 0) moved by (1, 2, 3)
    np.testing.assert_array_equal(geometry["vertices"][2], geometry["vertices"][4])
    with pytest.raises(TypeError):
        s.add_instance(0, 1.0, 2.0)
    with pytest.raises(TypeError):
        s.add_instance(0.0, 0, 0, 0)
    with pytest.raises(IndexError, match=r"^instance mesh id 1 is outside \[0, 1\)$"):
        s.add_instance(1, 0, 0, 0)
    with pytest.raises(IndexError, match=r"^instance mesh id -1 is outside \[0, 1\)$"):
        s.add_instance_xform(-1, IDENTITY)
    with pytest.raises(ValueError, match="^transform must contain 12 floats$"):
        s.add_instance_xform(0, np.zeros(13))
    with pytest.raises(ValueError, match=r"^transforms must have shape \(N, 12\)$"):
        s.add_instances_xform(0, IDENTITY)
    assert s.add_instances_xform(0, np.stack([IDENTITY, IDENTITY])) == 3
    assert s.num_instances() == 5


def test_empty_instance_batch_is_a_no_op(quad_scene):
    quad_scene.build()
    assert quad_scene.add_instances_xform(7, np.zeros((0, 12))) == 1
    assert quad_scene.is_built()
    quad_scene.add_instances_xform(0, IDENTITY[None, :])
    assert not quad_scene.is_built()


def test_update_instance_transform(quad_scene):
    quad_scene.build()
    with pytest.raises(IndexError, match="^Vulkan instance id is outside the scene$"):
        quad_scene.update_instance_transform(1, IDENTITY)
    with pytest.raises(ValueError, match="^transform must contain 12 floats$"):
        quad_scene.update_instance_transform(0, np.zeros(11))
    assert quad_scene.is_built()
    quad_scene.update_instance_transform(0, translation(0, 0, 4))
    assert not quad_scene.is_built()
    assert quad_scene.aabb() == ((0.0, 0.0, 0.0), (1.0, 1.0, 0.0))
    quad_scene.refit_instances()
    assert quad_scene.is_built() and quad_scene.geometry_build_revision() == 2
    assert quad_scene.aabb() == ((0.0, 0.0, 4.0), (1.0, 1.0, 4.0))


def test_positional_only_arguments(scene):
    scene.set_num_bands(3)
    scene.set_measurement_plane(1.5)
    with pytest.raises(TypeError):
        scene.set_num_bands(n=3)
    with pytest.raises(TypeError):
        scene.set_measurement_plane(plane=1.5)
    with pytest.raises(TypeError):
        scene.set_populate_primitive_soa(enabled=True)


def test_materials_and_spectra(quad_scene):
    s = quad_scene
    s.build()
    assert s.add_material(1, 0) == 0
    assert s.add_material(0, 5, [0.1] * 10) == 1
    assert s.is_built()
    with pytest.raises(TypeError):
        s.add_material(1, 0, (0.5,))
    with pytest.raises(RuntimeError):
        s.add_material(0, 0, [0.5, "x"])
    # the failed call still added its material: the media map needs one entry per material
    with pytest.raises(ValueError, match="^material_medium_ids length must equal the material count.$"):
        s.set_optical_turbid_media([], [], [], [], [-1, -1])
    s.set_optical_turbid_media([], [], [], [], [-1, -1, -1])
    s.upload_spectral_params(np.arange(4))
    s.update_spectral_params(4, [])
    s.update_spectral_params(2, [9, 9])
    for offset, values in [(-1, [1.0]), (3, [1.0, 2.0]), (5, [])]:
        with pytest.raises(IndexError, match="^Vulkan spectral update is outside the buffer$"):
            s.update_spectral_params(offset, values)


def test_optical_turbid_media_table(scene):
    scene.add_material(0, 0)
    scene.add_material(0, 0)
    scene.set_optical_turbid_media([1.0], [0], [1], [0.1], [0, 0])
    assert scene.num_optical_turbid_media() == 1 and scene.material_medium_ids() == [0, 0]
    medium = scene.optical_turbid_medium(0)
    assert medium["material_id"] == 1 and len(medium["projection_g"]) == 91
    assert medium["projection_g"][45] == pytest.approx(0.5, abs=1e-3)
    with pytest.raises(ValueError, match=r"^Optical turbid-medium orientation must be -1 or 1.$"):
        scene.set_optical_turbid_media([1.0], [0], [0], [0.1], [0, 0])
    assert scene.num_optical_turbid_media() == 1
    with pytest.raises(IndexError):
        scene.optical_turbid_medium(1)
    sample = scene.sample_combined_free_path([0], (0, 0, 1), 0.5, 0.5)
    assert sample["distance"] == pytest.approx(np.log(2) / 0.5, rel=1e-3)
    assert scene.conditional_hotspot_transmittance(0, 3.0, 1.0, 2.0, (0, 0, 1), (0, 0, 1)) == 1.0


def test_emitter_and_sensor(scene):
    scene.set_emitter(1, np.array([0.0, 9.0, 0.0, 9.0, 1.0, 9.0])[::2], 3)
    scene.update_emitter_direction([0.0, 1.0, 0.0])
    with pytest.raises(ValueError, match="^array has incorrect number of dimensions: 2; expected 1$"):
        scene.set_emitter(1, np.zeros((1, 3)), 0)
    with pytest.raises(ValueError):
        scene.update_emitter_direction([1.0, 2.0])
    scene.set_sensor(1, 64, 32, 2.0, 3.0, np.arange(12), fov=60)
    config = scene.sensor_config()
    assert (config["type"], config["width"], config["height"]) == (1, 64, 32)
    assert config["fov"] == float(np.float32(60) * np.float32(0.017453292))
    np.testing.assert_array_equal(config["camera_to_world"], list(range(12)) + [0] * 4)
    with pytest.raises(ValueError, match="^array has incorrect number of dimensions: 2; expected 1$"):
        scene.set_sensor(1, 64, 32, 2.0, 3.0, np.eye(4))
    scene.set_repetitive(3, 10.0, 20.0)
    assert scene.repetitive_config() == (3, 10.0, 20.0)
    scene.set_thermal_mode(True, [10.5, 11])
    assert scene.thermal_mode() and scene.band_wavelengths() == [10.5, 11.0]
    scene.set_sky(2)
    scene.set_directional_sky(5)
    scene.set_hw_sky(1, 0.0, 0.0, 1.0)
    scene.set_sif_only_mode(True)


def test_per_primitive_and_per_instance_overrides(quad_scene):
    s = quad_scene
    s.add_instance(0, 0, 0, 0)
    s.add_instance(0, 2, 0, 0)
    s.set_primitive_temperatures([300.0] * 4)
    with pytest.raises(ValueError, match=r"^Vulkan primitive temperature count must equal n_primitives\(\)$"):
        s.set_primitive_temperatures([1.0] * 3)
    with pytest.raises(ValueError, match="^temperatures must be 1D$"):
        s.set_primitive_temperatures(np.ones((2, 2)))
    np.testing.assert_array_equal(s.get_primitive_temperatures(), [300.0] * 4)
    s.clear_primitive_temperatures()
    assert s.get_primitive_temperatures().size == 0
    with pytest.raises(ValueError, match=r"^Vulkan primitive emissivity count must equal n_primitives\(\)$"):
        s.set_primitive_emissivities([1.0] * 5)
    with pytest.raises(ValueError, match="^emissivities must be 1D$"):
        s.set_primitive_emissivities(np.ones((4, 1)))
    s.set_primitive_emissivities([0.9] * 4)
    np.testing.assert_allclose(s.get_primitive_emissivities(), [0.9] * 4)
    with pytest.raises(ValueError, match="^Vulkan SIF band count must be positive$"):
        s.set_primitive_sif_spectra([1.0] * 3, 0)
    with pytest.raises(ValueError, match=r"^Vulkan primitive SIF spectrum size must equal bands \* n_primitives\(\)$"):
        s.set_primitive_sif_spectra([1.0] * 7, 2)
    s.set_primitive_sif_spectra(np.ones((4, 2)), 2)
    s.clear_primitive_sif_spectra()
    with pytest.raises(ValueError, match=r"every array length must equal num_instances\(\)$"):
        s.set_instance_turbid_thermal_state([1, 1], [1, 1], [1], [1, 1])
    s.set_instance_turbid_thermal_state([1, 1], [1, 1], [1, 1], [1, 1])
    s.clear_instance_turbid_thermal_state()
    with pytest.raises(ValueError, match="^Vulkan instance SIF band count must be positive$"):
        s.set_instance_sif_spectra([], -1)
    with pytest.raises(ValueError, match=r"^Vulkan instance SIF spectrum size must equal bands \* num_instances\(\)$"):
        s.set_instance_sif_spectra([1.0] * 3, 2)
    s.set_instance_sif_spectra([1.0] * 4, 2)
    s.clear_instance_sif_spectra()


def source_fields(n=2, b=1, s=2, t=3, p=4, **changes):
    fields = dict(spatial_spectra=np.zeros(s * n * b), orientation_spectra=np.zeros(t * p * b * n),
                  joint_spectra=np.zeros(s * t * p * b * n), direct_joint_spectra=np.zeros(s * t * p * b * n),
                  bounds_min=np.zeros(3 * n), bounds_max=np.zeros(3 * n), grid_dims=np.zeros(3 * n, np.int32),
                  n_sif_bands=b, spatial_cell_stride=s, orientation_theta_bins=t, orientation_phi_bins=p)
    fields.update(changes)
    return fields


@pytest.mark.parametrize("changes, message", [
    (dict(orientation_phi_bins=0), "dimensions must be positive"),
    (dict(spatial_spectra=np.zeros(5)), "spatial spectra size mismatch"),
    (dict(orientation_spectra=np.zeros(5)), "orientation spectra size mismatch"),
    (dict(joint_spectra=np.zeros(5)), "joint spectra size mismatch"),
    (dict(direct_joint_spectra=np.zeros(5)), "direct joint spectra size mismatch"),
    (dict(grid_dims=np.zeros(5, np.int32)), "bounds / grid dims size mismatch"),
    (dict(spatial_spectra=np.zeros(5), n_sif_bands=0), "dimensions must be positive"),
])
def test_instance_sif_source_field_checks(quad_scene, changes, message):
    quad_scene.add_instance(0, 0, 0, 0)
    quad_scene.add_instance(0, 0, 0, 1)
    quad_scene.set_instance_sif_source_fields(**source_fields())
    with pytest.raises(ValueError, match="^Vulkan instance SIF source fields: " + message + "$"
                       if "dimensions" in message else "^Vulkan instance SIF " + message + "$"):
        quad_scene.set_instance_sif_source_fields(**source_fields(**changes))
    quad_scene.clear_instance_sif_source_fields()


def test_primitive_tables(quad_scene):
    s = quad_scene
    s.add_mesh(np.array([[0, 0, 0], [1, 0, 0], [0, 2, 0]], np.float32), NO_NORMALS, [[0, 1, 2]], 4)
    assert s.primitive_geometry()["vertices"].shape == (0, 3, 3)
    s.add_instance(0, 0, 0, 0)
    s.add_instance(0, 0, 0, 1)
    s.add_instance_xform(1, np.array([2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0], np.float32))
    assert s.n_primitives() == 5 and s.total_triangles() == 3
    assert s.instance_triangle_counts() == [2, 2, 1]
    assert s.get_instance_primitive_offsets() == [0, 2, 4, 5]
    g = s.primitive_geometry()
    assert list(g) == ["vertices", "normals", "areas", "material_ids", "instance_ids", "primitive_ids"]
    np.testing.assert_array_equal(g["instance_ids"], [0, 0, 1, 1, 2])
    np.testing.assert_array_equal(g["primitive_ids"], [0, 1, 0, 1, 0])
    np.testing.assert_array_equal(g["material_ids"], [0, 0, 0, 0, 4])
    np.testing.assert_allclose(g["areas"], [0.5, 0.5, 0.5, 0.5, 2.0])
    np.testing.assert_allclose(g["normals"], [[0, 0, 1]] * 5)
    np.testing.assert_array_equal(s.get_primitive_areas(), g["areas"])
    np.testing.assert_array_equal(s.get_primitive_mat_ids(), g["material_ids"])
    np.testing.assert_array_equal(s.get_primitive_normals(), g["normals"])
    assert g["material_ids"].dtype == np.int32 and g["vertices"].dtype == np.float32


def test_degenerate_triangle(scene):
    scene.add_mesh(np.ones((3, 3), np.float32), NO_NORMALS, [[0, 1, 2]])
    scene.add_instance(0, 0, 0, 0)
    assert scene.get_primitive_areas()[0] == 0.0
    np.testing.assert_array_equal(scene.get_primitive_normals(), [[0, 0, 1]])


def test_tables_match_the_cpu_scene_manager(context, trace_shader):
    if not hasattr(vorn_gpu, "EmbreeSceneManager"):
        pytest.skip("EmbreeSceneManager is not registered")
    rng = np.random.default_rng(3)
    managers = [vorn_gpu.VulkanSceneManager(context, trace_shader), vorn_gpu.EmbreeSceneManager()]
    mesh = (rng.uniform(-1, 1, (6, 3)).astype(np.float32), NO_NORMALS, np.array([[0, 1, 2], [3, 4, 5], [1, 3, 5]]))
    transforms = np.stack([translation(*rng.uniform(-5, 5, 3), scale=rng.uniform(0.5, 2)) for _ in range(4)])
    for m in managers:
        m.add_mesh(*mesh, 2)
        m.add_mesh(UNIT_QUAD_VERTICES, NO_NORMALS, UNIT_QUAD_INDICES, 1)
        m.add_instances_xform(0, transforms)
        m.add_instance(1, 1, 2, 3, 0.5)
    vk, cpu = (m.primitive_geometry() for m in managers)
    for key in vk:
        np.testing.assert_allclose(vk[key], cpu[key], rtol=1e-6, atol=1e-6, err_msg=key)
    assert managers[0].get_instance_primitive_offsets() == managers[1].get_instance_primitive_offsets()
    assert managers[0].instance_triangle_counts() == managers[1].instance_triangle_counts()
    for m in managers:
        m.build()
    np.testing.assert_allclose(managers[0].aabb(), managers[1].aabb(), rtol=1e-6)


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
    assert not scene.is_built() and scene.max_height() == 1.0
    scene.build_reuse_geometry()
    assert scene.is_built() and scene.geometry_build_revision() == 2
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
    assert scene.geometry_build_revision() == 1 and scene.aabb() == ((0.0, 0.0, 0.0), (1.0, 1.0, 0.0))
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
