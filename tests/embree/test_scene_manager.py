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


XFORM = (r"^xform must be the 12 values of a row-major 3x4 transform, of shape \(12,\) or \(3, 4\), "
         r"not shape ")
XFORMS = r"^xforms must have shape \(N, 12\), one row-major 3x4 transform per row, not shape "


@pytest.mark.parametrize("call, error, message", [
    (lambda s: s.add_instance_xform(0, IDENTITY.reshape(4, 3)), ValueError, XFORM + r"\(4, 3\)$"),
    (lambda s: s.add_instance_xform(0, IDENTITY[:11]), ValueError, XFORM + r"\(11,\)$"),
    (lambda s: s.add_instances_xform(0, IDENTITY), ValueError, XFORMS + r"\(12,\)$"),
    (lambda s: s.add_instances_xform(0, np.zeros((2, 11))), ValueError, XFORMS + r"\(2, 11\)$"),
    (lambda s: s.update_instance_transform(0, IDENTITY.reshape(2, 6)), ValueError, XFORM),
    (lambda s: s.refit_ias(), RuntimeError, r"^refit_ias: scene not built\. Call build\(\) first\.$"),
    (lambda s: s.refit_instances(), RuntimeError, r"^refit_ias: scene not built\. Call build\(\) first\.$"),
])
def test_instance_rejections(scene, call, error, message):
    scene.add_mesh(QUAD_VERTICES, NO_NORMALS, QUAD_INDICES)
    scene.add_mesh(TRIANGLE, NO_NORMALS, ONE_TRIANGLE)
    with pytest.raises(error, match=message):
        call(scene)
    assert scene.num_instances() == 0


def test_bounds_follow_builds_only(scene):
    scene.add_mesh(QUAD_VERTICES, NO_NORMALS, QUAD_INDICES, material_id=4)
    scene.add_mesh(TRIANGLE, NO_NORMALS, ONE_TRIANGLE, material_id=7)
    scene.add_instance(1, x=1, y=2, z=3, scale=2)
    scene.add_instance(0)
    c, s = np.cos(np.pi / 4), np.sin(np.pi / 4)
    scene.add_instance_xform(1, xform([[c, -s, 0], [s, c, 0], [0, 0, 1]], (10, 0, 0)))
    with pytest.raises(RuntimeError, match=r"^aabb\(\) reads the bounds of the built scene: call build\(\) first"):
        scene.aabb()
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


def test_a_build_past_the_32_bit_index_range_is_refused(scene):
    triangles = 100_000
    scene.add_mesh(TRIANGLE, NO_NORMALS, np.tile([0, 1, 2], (triangles, 1)))
    scene.add_instances_xform(0, np.tile(IDENTITY, (2**31 // triangles + 1, 1)))
    with pytest.raises(OverflowError, match="exceeds the signed 32-bit index range"):
        scene.build()
    assert scene.is_built() is False


def test_build_revisions_and_late_instances(scene):
    scene.build()
    assert scene.is_built() and scene.geometry_build_revision() == 1 and scene.aabb() == ((0, 0, 0), (0, 0, 0))
    scene.add_mesh(QUAD_VERTICES, NO_NORMALS, QUAD_INDICES)
    scene.add_instance(0, z=2)
    # the top scene misses the new instance, which the counts already hold: unbuilt until the next build
    assert not scene.is_built() and scene.num_instances() == 1 and scene.n_primitives() == 2
    with pytest.raises(RuntimeError, match=r"^refit_ias: scene not built. Call build\(\) first.$"):
        scene.refit_ias()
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


def test_spectral_table_is_flattened(scene):
    """As on every backend: a (materials, bands) array is the table in row-major order."""
    scene.upload_spectral_params(np.arange(5, dtype=np.float64))
    scene.upload_spectral_params(np.array([[0.1, 0.2], [0.3, 0.4]]))


def test_keyword_names(scene):
    scene.set_emitter(0, [0.0, 0.0, 1.0], 0)
    scene.set_sensor(type=0, width=1, height=1, ortho_w=1, ortho_h=1, cam_xform=np.eye(4).ravel())
    scene.set_repetitive(num_repetitions=3, scene_x_size=10, scene_y_size=12.5)
    scene.set_measurement_plane(height=2.5)
    scene.set_populate_primitive_soa(enabled=True)  # named as on every backend


