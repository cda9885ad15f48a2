import numpy as np
import pytest

import vorn_gpu

# Unit quad in z = 0, counter-clockwise seen from +z: its triangle normals point up.
QUAD_VERTICES = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], np.float32)
QUAD_INDICES = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
NO_NORMALS = np.zeros((0, 3), np.float32)
IDENTITY = np.array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0], np.float32)

EMBREE_METHODS = [
    "add_mesh", "add_instance", "add_instance_xform", "add_instances_xform", "update_instance_transform",
    "refit_ias", "refit_instances", "set_num_bands", "add_material", "upload_spectral_params",
    "set_optical_turbid_media", "num_optical_turbid_media", "material_medium_ids", "optical_turbid_medium",
    "sample_combined_free_path", "conditional_hotspot_transmittance", "geometry_build_revision", "set_emitter",
    "update_emitter_direction", "set_sensor", "set_sky", "set_directional_sky", "set_hw_sky", "set_thermal_mode",
    "thermal_mode", "band_wavelengths", "set_repetitive", "build", "is_built", "has_gpu_meshes", "has_meshes",
    "clear_for_reuse", "build_reuse_gas", "build_reuse_geometry", "total_triangles", "num_instances", "max_height",
    "min_height", "aabb", "set_measurement_plane", "n_primitives", "is_populate_primitive_soa",
    "set_populate_primitive_soa", "get_primitive_mat_ids", "get_primitive_areas", "get_primitive_normals",
    "primitive_geometry", "instance_triangle_counts", "get_instance_primitive_offsets", "set_primitive_emissivities",
    "get_primitive_emissivities", "set_primitive_temperatures", "clear_primitive_temperatures",
    "get_primitive_temperatures", "set_primitive_sif_spectra", "clear_primitive_sif_spectra",
    "set_instance_turbid_thermal_state", "clear_instance_turbid_thermal_state", "set_instance_sif_spectra",
    "clear_instance_sif_spectra", "set_instance_sif_source_fields", "clear_instance_sif_source_fields",
    "set_sif_only_mode", "repetitive_config", "sensor_config", "trace_closest",
]

TRIANGLE = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], np.float32)
ONE_TRIANGLE = np.array([[0, 1, 2]], np.int32)


def xform(linear=np.eye(3), translation=(0, 0, 0)):
    m = np.zeros((3, 4), np.float32)
    m[:, :3] = linear
    m[:, 3] = translation
    return m.reshape(12)


@pytest.fixture
def scene():
    return vorn_gpu.EmbreeSceneManager()


def test_class_registers_every_method_in_order():
    names = [k for k in vorn_gpu.EmbreeSceneManager.__dict__ if not k.startswith("__") and k != "_pybind11_conduit_v1_"]
    assert names == EMBREE_METHODS
    assert vorn_gpu.EmbreeSceneManager.add_instances_xform.__doc__.splitlines()[-1].startswith("Batch-add N instances")


def test_fresh_state(scene):
    assert scene.is_built() is False and scene.geometry_build_revision() == 0
    assert scene.num_instances() == 0 and not scene.has_meshes() and not scene.has_gpu_meshes()
    assert scene.max_height() == 0.0 and scene.min_height() == 0.0
    assert scene.aabb() == ((0.0, 0.0, 0.0), (0.0, 0.0, 0.0))
    assert scene.thermal_mode() is False and scene.band_wavelengths() == []
    assert scene.material_medium_ids() == [] and scene.num_optical_turbid_media() == 0
    assert scene.repetitive_config() == (0, 0.0, 0.0)
    temps = scene.get_primitive_temperatures()
    assert temps.dtype == np.float32 and temps.shape == (0,)
    assert scene.n_primitives() == 0 and scene.total_triangles() == 0
    assert scene.get_instance_primitive_offsets() == [0]
    sensor = scene.sensor_config()
    assert list(sensor) == ["type", "width", "height", "ortho_width", "ortho_height", "fov", "projection_type",
                            "camera_to_world"]
    assert sensor["fov"] == 0.0 and not sensor["camera_to_world"].any()
    scene.set_populate_primitive_soa(False)
    assert scene.is_populate_primitive_soa() is True


@pytest.mark.parametrize("vertices, normals, indices, error, message", [
    (np.zeros((0, 3)), NO_NORMALS, ONE_TRIANGLE, ValueError, "mesh must contain at least one vertex"),
    (TRIANGLE, NO_NORMALS, np.zeros((0, 3)), ValueError, "mesh must contain at least one triangle"),
    (QUAD_VERTICES, np.ones((3, 3)), QUAD_INDICES, ValueError,
     "mesh normals must be empty or have one entry per vertex"),
    (QUAD_VERTICES, NO_NORMALS, [[0, 1, 2], [0, 2, 4]], ValueError,
     "mesh triangle 1 references a vertex outside the vertex buffer"),
    (QUAD_VERTICES, NO_NORMALS, [[0, 1, 2], [2, 3, 0], [-1, 0, 1]], ValueError,
     "mesh triangle 2 references a vertex outside the vertex buffer"),
    (QUAD_VERTICES[:, :2], NO_NORMALS, QUAD_INDICES, ValueError,
     "vertices, normals, and indices must have shape (N, 3)"),
    (QUAD_VERTICES, np.zeros(3), QUAD_INDICES, ValueError, "vertices, normals, and indices must have shape (N, 3)"),
])
def test_mesh_rejections_leave_the_mesh_list_unchanged(scene, vertices, normals, indices, error, message):
    with pytest.raises(error, match=f"^{message}$".replace("(", r"\(").replace(")", r"\)")):
        scene.add_mesh(vertices, normals, indices)
    assert not scene.has_meshes()


def test_mesh_accepts_float64_and_int64(scene):
    assert scene.add_mesh(QUAD_VERTICES.astype(np.float64), NO_NORMALS, QUAD_INDICES.astype(np.int64)) == 0
    assert scene.add_mesh(vertices=TRIANGLE, normals=np.ones((3, 3)), indices=ONE_TRIANGLE, material_id=2) == 1
    assert scene.total_triangles() == 3


@pytest.mark.parametrize("call, error, message", [
    (lambda s: s.add_instance(7), IndexError, r"^instance mesh id 7 is outside \[0, 2\)$"),
    (lambda s: s.add_instance(-1), IndexError, r"^instance mesh id -1 is outside \[0, 2\)$"),
    (lambda s: s.add_instance_xform(5, IDENTITY), IndexError, r"^instance mesh id 5 is outside \[0, 2\)$"),
    (lambda s: s.add_instances_xform(2, IDENTITY.reshape(1, 12)), IndexError,
     r"^instance mesh id 2 is outside \[0, 2\)$"),
    (lambda s: s.add_instance_xform(0, IDENTITY.reshape(3, 4)), ValueError, r"^xform must have shape \(12,\)$"),
    (lambda s: s.add_instance_xform(0, IDENTITY[:11]), ValueError, r"^xform must have shape \(12,\)$"),
    (lambda s: s.add_instances_xform(0, IDENTITY), RuntimeError,
     r"^add_instances_xform: expected \(N, 12\) float32 array$"),
    (lambda s: s.add_instances_xform(0, np.zeros((2, 11))), RuntimeError,
     r"^add_instances_xform: expected \(N, 12\) float32 array$"),
    (lambda s: s.update_instance_transform(-1, IDENTITY), RuntimeError,
     r"^update_instance_transform: id out of range$"),
    (lambda s: s.update_instance_transform(0, IDENTITY), RuntimeError,
     r"^update_instance_transform: id out of range$"),
    (lambda s: s.update_instance_transform(0, IDENTITY.reshape(3, 4)), ValueError, r"^xform must have shape"),
    (lambda s: s.refit_ias(), RuntimeError, r"^refit_ias: scene not built\. Call build\(\) first\.$"),
    (lambda s: s.refit_instances(), RuntimeError, r"^refit_ias: scene not built\. Call build\(\) first\.$"),
])
def test_instance_rejections(scene, call, error, message):
    scene.add_mesh(QUAD_VERTICES, NO_NORMALS, QUAD_INDICES)
    scene.add_mesh(TRIANGLE, NO_NORMALS, ONE_TRIANGLE)
    with pytest.raises(error, match=message):
        call(scene)
    assert scene.num_instances() == 0


def test_empty_instance_batch_returns_the_count_without_a_mesh_check(scene):
    scene.add_mesh(TRIANGLE, NO_NORMALS, ONE_TRIANGLE)
    scene.add_instance(0)
    assert scene.add_instances_xform(99, np.zeros((0, 12), np.float32)) == 1
    assert scene.add_instances_xform(mesh_id=0, xforms=np.stack([IDENTITY, IDENTITY])) == 1
    assert scene.num_instances() == 3


def test_instanced_primitives_offsets_areas_and_bounds(scene):
    scene.add_mesh(QUAD_VERTICES, NO_NORMALS, QUAD_INDICES, material_id=4)
    scene.add_mesh(TRIANGLE, NO_NORMALS, ONE_TRIANGLE, material_id=7)
    scene.add_instance(1, x=1, y=2, z=3, scale=2)
    scene.add_instance(0)
    c, s = np.cos(np.pi / 4), np.sin(np.pi / 4)
    scene.add_instance_xform(1, xform([[c, -s, 0], [s, c, 0], [0, 0, 1]], (10, 0, 0)))
    assert scene.n_primitives() == 4 and scene.total_triangles() == 3
    assert scene.instance_triangle_counts() == [1, 2, 1]
    assert scene.get_instance_primitive_offsets() == [0, 1, 3, 4]

    geometry = scene.primitive_geometry()
    assert list(geometry) == ["vertices", "normals", "areas", "material_ids", "instance_ids", "primitive_ids"]
    assert geometry["vertices"].shape == (4, 3, 3)
    # scale 2 at (1, 2, 3): rows (2 0 0 1), (0 2 0 2), (0 0 2 3)
    np.testing.assert_allclose(geometry["vertices"][0], [[1, 2, 3], [3, 2, 3], [1, 4, 3]])
    np.testing.assert_allclose(geometry["areas"], [2.0, 0.5, 0.5, 0.5], rtol=1e-6)
    np.testing.assert_array_equal(scene.get_primitive_areas(), geometry["areas"])
    np.testing.assert_array_equal(geometry["material_ids"], [7, 4, 4, 7])
    np.testing.assert_array_equal(scene.get_primitive_mat_ids(), [7, 4, 4, 7])
    np.testing.assert_array_equal(geometry["instance_ids"], [0, 1, 1, 2])
    np.testing.assert_array_equal(geometry["primitive_ids"], [0, 0, 1, 0])
    np.testing.assert_allclose(scene.get_primitive_normals(), np.tile([0, 0, 1], (4, 1)), atol=1e-7)

    assert scene.aabb() == ((0.0, 0.0, 0.0), (0.0, 0.0, 0.0))  # bounds follow builds only
    scene.build()
    np.testing.assert_allclose(scene.aabb(), [[0, 0, 0], [10 + c, 4, 3]], rtol=1e-6)
    assert scene.max_height() == 3.0 and scene.min_height() == 0.0


def test_bounds_are_those_of_the_transformed_mesh_boxes(scene):
    scene.add_mesh(TRIANGLE, NO_NORMALS, ONE_TRIANGLE)
    c, s = np.cos(np.pi / 4), np.sin(np.pi / 4)
    scene.add_instance_xform(0, xform([[c, -s, 0], [s, c, 0], [0, 0, 1]], (10, 0, -1)))
    scene.build()
    # the box corner (1, 1) lands at y = sqrt 2, although no vertex lies above y = sqrt 2 / 2
    np.testing.assert_allclose(scene.aabb(), [[10 - s, 0, -1], [10 + c, 2 * s, -1]], rtol=1e-6)


def test_primitive_table_normals_follow_the_vertex_order(scene):
    scene.add_mesh(TRIANGLE, NO_NORMALS, [[0, 1, 2], [0, 2, 1], [0, 0, 1]])
    scene.add_instance(0)
    geometry = scene.primitive_geometry()
    np.testing.assert_allclose(geometry["normals"], [[0, 0, 1], [0, 0, -1], [0, 0, 1]])
    np.testing.assert_allclose(geometry["areas"], [0.5, 0.5, 0.0])


def test_empty_scene_primitive_arrays(scene):
    assert scene.get_primitive_normals().shape == (0, 3)
    geometry = scene.primitive_geometry()
    assert geometry["vertices"].shape == (0, 3, 3) and geometry["areas"].shape == (0,)
    assert scene.get_primitive_mat_ids().dtype == np.int32 and scene.get_primitive_areas().dtype == np.float32


def test_primitive_counts_past_the_32_bit_index_range(scene):
    triangles = 100_000
    scene.add_mesh(TRIANGLE, NO_NORMALS, np.tile([0, 1, 2], (triangles, 1)))
    instances = 2**31 // triangles + 1
    scene.add_instances_xform(0, np.tile(IDENTITY, (instances, 1)))
    for call in (scene.n_primitives, scene.get_instance_primitive_offsets, scene.build, scene.get_primitive_areas):
        with pytest.raises(OverflowError, match="exceeds the signed 32-bit index range"):
            call()
    assert scene.is_built() is False
    with pytest.raises(OverflowError):
        scene.set_primitive_temperatures(np.zeros(3, np.float32))


def test_build_revisions_and_late_instances(scene):
    scene.build()
    assert scene.is_built() and scene.geometry_build_revision() == 1 and scene.aabb() == ((0, 0, 0), (0, 0, 0))
    scene.add_mesh(QUAD_VERTICES, NO_NORMALS, QUAD_INDICES)
    scene.add_instance(0, z=2)
    assert scene.is_built() and scene.num_instances() == 1 and scene.n_primitives() == 2
    scene.build()
    scene.refit_ias()
    scene.refit_instances()
    assert scene.geometry_build_revision() == 4 and scene.max_height() == 2.0


def test_build_reuse_on_a_never_built_scene_stays_unbuilt(scene):
    scene.add_mesh(QUAD_VERTICES, NO_NORMALS, QUAD_INDICES)
    scene.add_instance(0)
    scene.build_reuse_gas()
    scene.build_reuse_geometry()
    assert scene.is_built() is False
    with pytest.raises(RuntimeError, match="^Embree: build the scene before tracing rays$"):
        scene.trace_closest(np.zeros((0, 3)), np.zeros((0, 3)))
    scene.build()
    scene.build_reuse_gas()
    assert scene.is_built() and scene.geometry_build_revision() == 1


@pytest.mark.parametrize("linear", [np.zeros((3, 3)), np.diag([1, 1, 0])])
def test_untraceable_transforms_are_refused_at_build(scene, linear):
    scene.add_mesh(QUAD_VERTICES, NO_NORMALS, QUAD_INDICES)
    scene.add_instance(0)
    scene.add_instance_xform(0, xform(linear))
    assert scene.get_primitive_areas().shape == (4,)  # the primitive table does not need Embree
    with pytest.raises(ValueError, match="^Embree: instance 1 has a singular or non-finite transform"):
        scene.build()
    assert scene.is_built() is False
    scene.update_instance_transform(1, xform(np.eye(3), (3, 0, 0)))
    scene.build()
    scene.update_instance_transform(1, xform(linear))
    with pytest.raises(ValueError, match="instance 1 has a singular"):
        scene.refit_ias()
    assert scene.geometry_build_revision() == 1


def test_material_parameters_and_bands(scene):
    assert scene.add_material(0, 4, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]) == 0
    assert scene.add_material(type=13, offset=0) == 1
    with pytest.raises(RuntimeError):
        scene.add_material(0, 0, [1.0, "x"])
    assert scene.add_material(1, 0) == 3  # the failed call appended its material first
    scene.set_num_bands(0)
    with pytest.raises(ValueError, match="^Embree band count must not be negative$"):
        scene.set_num_bands(-1)
    with pytest.raises(TypeError):
        scene.set_num_bands(n=3)  # positional only
    scene.upload_spectral_params(np.arange(5, dtype=np.float64))
    with pytest.raises(ValueError, match="^array has incorrect number of dimensions: 2; expected 1$"):
        scene.upload_spectral_params(np.zeros((2, 2)))


@pytest.mark.parametrize("direction, message", [
    (np.array([0, 1], np.float32), "^direction must have at least 3 elements$"),
    (np.zeros((1, 3), np.float32), "^array has incorrect number of dimensions: 2; expected 1$"),
])
def test_emitter_direction_needs_three_values(scene, direction, message):
    with pytest.raises(ValueError, match=message):
        scene.set_emitter(0, direction, 0)
    with pytest.raises(ValueError, match=message):
        scene.update_emitter_direction(direction)
    scene.set_emitter(0, np.array([0, 0, 1, 9], np.float32), 2)
    scene.update_emitter_direction([0.0, 0.6, 0.8])


def test_sensor_record(scene):
    scene.set_sensor(1, 64, 32, 2.0, 3.0, np.arange(12, dtype=np.float32))
    s = scene.sensor_config()
    assert (s["type"], s["width"], s["height"], s["projection_type"]) == (1, 64, 32, 0)
    assert (s["ortho_width"], s["ortho_height"]) == (2.0, 3.0)
    assert s["fov"] == pytest.approx(1.0471976, abs=1e-7)
    assert s["camera_to_world"].dtype == np.float32
    np.testing.assert_array_equal(s["camera_to_world"], list(range(12)) + [0, 0, 0, 0])
    scene.set_sensor(type=0, width=1, height=1, ortho_w=1, ortho_h=1, cam_xform=np.arange(16), fov=90,
                     projection_type=2, terrain_following=True)
    s = scene.sensor_config()
    assert s["fov"] == pytest.approx(np.pi / 2) and s["projection_type"] == 2
    np.testing.assert_array_equal(s["camera_to_world"], range(16))
    with pytest.raises(ValueError, match="^array has incorrect number of dimensions: 2; expected 1$"):
        scene.set_sensor(0, 1, 1, 0, 0, np.eye(4))


def test_modes_and_settings_read_back(scene):
    scene.set_thermal_mode(True, [8000, 10500.5])
    assert scene.thermal_mode() is True and scene.band_wavelengths() == [8000.0, 10500.5]
    with pytest.raises(RuntimeError):
        scene.set_thermal_mode(False, ["a"])
    scene.set_repetitive(num_repetitions=3, scene_x_size=10, scene_y_size=12.5)
    assert scene.repetitive_config() == (3, 10.0, 12.5)
    scene.set_sky(5)
    scene.set_directional_sky(spectral_offset=7)
    scene.set_hw_sky(spectral_offset=1, sun_x=0, sun_y=0, sun_z=1)
    scene.set_sif_only_mode(enabled=True)
    scene.set_measurement_plane(height=2.5)


def two_instance_scene(scene):
    scene.add_mesh(QUAD_VERTICES, NO_NORMALS, QUAD_INDICES)
    scene.add_instance(0)
    scene.add_instance(0, z=1)
    return scene


@pytest.mark.parametrize("call, message", [
    (lambda s: s.set_primitive_temperatures(np.zeros(3)), "^Embree primitive temperature count must equal n_primitives\\(\\)$"),
    (lambda s: s.set_primitive_temperatures(np.zeros((2, 2))), "^temperatures must be 1D$"),
    (lambda s: s.set_primitive_emissivities(np.zeros(5)), "^Embree primitive emissivity count must equal n_primitives\\(\\)$"),
    (lambda s: s.set_primitive_emissivities(np.zeros((4, 1))), "^emissivities must be 1D$"),
    (lambda s: s.set_primitive_sif_spectra(np.zeros(8), 0), "^Embree SIF band count must be positive$"),
    (lambda s: s.set_primitive_sif_spectra(np.zeros(7), 2), "^Embree primitive SIF spectrum size must equal bands \\* n_primitives\\(\\)$"),
    (lambda s: s.set_instance_sif_spectra(np.zeros(4), -1), "^Embree instance SIF band count must be positive$"),
    (lambda s: s.set_instance_sif_spectra(np.zeros(5), 2), "^Embree instance SIF spectrum size must equal bands \\* num_instances\\(\\)$"),
    (lambda s: s.set_instance_turbid_thermal_state(np.zeros(2), np.zeros(2), np.zeros(1), np.zeros(2)),
     "^Embree instance turbid thermal state: every array length must equal num_instances\\(\\)$"),
])
def test_override_length_checks(scene, call, message):
    two_instance_scene(scene)
    with pytest.raises(ValueError, match=message):
        call(scene)
    assert scene.get_primitive_temperatures().size == 0 and scene.get_primitive_emissivities().size == 0


def test_overrides_store_copies(scene):
    two_instance_scene(scene)
    temps = np.array([300, 301, 302, 303], np.float32)
    scene.set_primitive_temperatures(temps)
    scene.set_primitive_emissivities(emissivities=[0.9, 0.95, 0.97, 0.98])
    temps[0] = 0
    np.testing.assert_array_equal(scene.get_primitive_temperatures(), [300, 301, 302, 303])
    np.testing.assert_allclose(scene.get_primitive_emissivities(), [0.9, 0.95, 0.97, 0.98], rtol=1e-6)
    scene.clear_primitive_temperatures()
    assert scene.get_primitive_temperatures().size == 0
    scene.set_primitive_sif_spectra(np.zeros((3, 4)), 3)
    scene.set_instance_sif_spectra(spectra=np.zeros((2, 2)), n_sif_bands=2)
    scene.set_instance_turbid_thermal_state(temperature_sunlit=[300, 301], temperature_shaded=np.ones((1, 2)),
                                            sunlit_fraction=[0.5, 0.5], emissivity=[0.98, 0.97])
    for clear in ("clear_primitive_sif_spectra", "clear_instance_sif_spectra", "clear_instance_turbid_thermal_state",
                  "clear_instance_sif_source_fields"):
        getattr(scene, clear)()


def sif_fields(h=2, bands=2, stride=4, theta=2, phi=3, grid=(2, 2, 1)):
    return dict(spatial_spectra=np.zeros(bands * stride * h), orientation_spectra=np.zeros(theta * phi * bands * h),
                joint_spectra=np.zeros(theta * phi * bands * stride * h),
                direct_joint_spectra=np.zeros(theta * phi * bands * stride * h),
                bounds_min=np.zeros((h, 3)), bounds_max=np.ones((h, 3)), grid_dims=np.tile(grid, h),
                n_sif_bands=bands, spatial_cell_stride=stride, orientation_theta_bins=theta, orientation_phi_bins=phi)


@pytest.mark.parametrize("change, message", [
    (dict(n_sif_bands=0), "dimensions must be positive"),
    (dict(orientation_phi_bins=-1), "dimensions must be positive"),
    (dict(spatial_spectra=np.zeros(15)), "array length mismatch"),
    (dict(grid_dims=np.zeros(5, np.int32)), "array length mismatch"),
    (dict(bounds_max=np.ones(5)), "array length mismatch"),
    (dict(grid_dims=np.array([2, 2, 1, 2, 3, 1])), "invalid instance grid"),
    (dict(grid_dims=np.array([2, 2, 1, 1, 0, 1])), "invalid instance grid"),
    (dict(grid_dims=np.array([2, 2, 1, 65536, 65536, 65536])), "invalid instance grid"),
])
def test_sif_source_field_checks(scene, change, message):
    two_instance_scene(scene)
    scene.set_instance_sif_source_fields(**sif_fields())
    args = sif_fields()
    args.update(change)
    with pytest.raises(ValueError, match=f"^Embree instance SIF source fields: {message}$"):
        scene.set_instance_sif_source_fields(**args)


def test_clear_for_reuse_keeps_geometry_and_overrides(scene):
    two_instance_scene(scene)
    scene.build()
    scene.add_material(0, 0)
    scene.set_optical_turbid_media([1.0], [0], [1], [0.1], [0])
    scene.set_thermal_mode(True, [10000])
    scene.set_primitive_temperatures(np.full(4, 300, np.float32))
    scene.set_repetitive(2, 5, 5)
    scene.set_sensor(0, 8, 8, 1, 1, np.eye(4).ravel(), fov=30)
    bounds = scene.aabb()
    scene.clear_for_reuse()
    assert scene.num_optical_turbid_media() == 0 and scene.material_medium_ids() == []
    assert scene.thermal_mode() is False and scene.band_wavelengths() == []
    assert scene.is_built() and scene.geometry_build_revision() == 1 and scene.num_instances() == 2
    assert scene.aabb() == bounds and scene.repetitive_config() == (2, 5.0, 5.0)
    assert scene.sensor_config()["width"] == 8
    np.testing.assert_array_equal(scene.get_primitive_temperatures(), np.full(4, 300))
    assert scene.add_material(0, 0) == 0  # the material list starts again
    hits = scene.trace_closest([[0.5, 0.5, 5]], [[0, 0, -1]])
    assert hits["hit"][0] and hits["t"][0] == pytest.approx(4.0)
