"""The rules of the scene description, the same on every backend: meshes, instances, counts and the
primitive table, materials and bands, sun, sensor, sky and tiling, modes and overrides, and the
refusal of bad input, after which the scene stays usable. Where a backend states its own message or
argument name, or reports less, STYLE holds it."""
import re

import numpy as np
import pytest

QUAD_VERTICES = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]], np.float32)
QUAD_INDICES = np.array([[0, 1, 2], [0, 2, 3]], np.int32)
TRIANGLE = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], np.float32)
ONE_TRIANGLE = np.array([[0, 1, 2]], np.int32)
NO_NORMALS = np.zeros((0, 3), np.float32)
IDENTITY = np.array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0], np.float32)
NADIR_CAMERA = np.array([1, 0, 0, 0.5, 0, 1, 0, 0.5, 0, 0, 1, 5, 0, 0, 0, 1], np.float32)


STYLE = {
    "embree": dict(prefix="Embree", primitive_overflow="Embree primitive count exceeds the signed 32-bit index range"),
    "vulkan": dict(
        prefix="Vulkan", primitive_overflow="Vulkan primitive count exceeds int range"),
    # The OptiX scene manager reports no sensor record, tiling, emissivities or primitive geometry and
    # answers no ray queries, and its per-primitive getters read the scene's tables once a build has made them
    # (the switch, or a mode), refusing before while the scene has triangles.
    "optix": dict(
        prefix="OptiX", primitive_overflow="OptiX primitive count exceeds the signed 32-bit index range",
        tables_always=False, device_meshes=True,
    ),
}
for _style in STYLE.values():
    _style.setdefault("tables_always", True)  # the primitive table needs no build
    _style.setdefault("device_meshes", False)  # has_meshes(): the meshes of a build, or those added


def reported(manager, name):
    """The scene manager's read-back `name`, or None where its backend has none (see STYLE)."""
    return getattr(manager, name, None)


def exactly(message):
    return "^" + re.escape(message) + "$"


def rows_message(name, shape):
    """add_mesh's refusal of an array that is not (N, 3), naming it and its shape."""
    return (f"vertices, normals, and indices must have shape (N, 3): {name} has shape {shape} "
            "(a mesh without vertex normals takes an empty (0, 3) normals array)")


def xform(linear=np.eye(3), translation=(0, 0, 0)):
    m = np.zeros((3, 4), np.float32)
    m[:, :3] = linear
    m[:, 3] = translation
    return m.reshape(12)


def quads(manager, count=2):
    """One unit quad in z = 0 instanced `count` times, one above the other."""
    manager.add_mesh(QUAD_VERTICES, NO_NORMALS, QUAD_INDICES, 0)
    for k in range(count):
        manager.add_instance(0, 0.0, 0.0, float(k))
    return manager


def test_a_new_scene(manager, backend):
    assert not manager.is_built() and manager.geometry_build_revision() == 0
    assert not manager.has_meshes() and not manager.has_gpu_meshes()
    assert manager.num_instances() == 0 and manager.n_primitives() == 0 and manager.total_triangles() == 0
    assert list(manager.get_instance_primitive_offsets()) == [0]
    assert manager.instance_triangle_counts() == []
    # bounds exist from the first build on: a plane set at max_height() before it would sit at 0
    for bounds in (manager.aabb, manager.max_height, manager.min_height):
        with pytest.raises(RuntimeError, match=r"reads the bounds of the built scene: call build\(\) first"):
            bounds()
    assert manager.thermal_mode() is False and manager.band_wavelengths() == []
    assert manager.material_medium_ids() == [] and manager.num_optical_turbid_media() == 0
    temperatures = manager.get_primitive_temperatures()
    assert temperatures.dtype == np.float32 and temperatures.shape == (0,)
    if reported(manager, "sensor_config"):
        assert manager.repetitive_config() == (0, 0.0, 0.0)
        assert manager.get_primitive_emissivities().shape == (0,)
        sensor = manager.sensor_config()
        assert list(sensor) == ["type", "width", "height", "ortho_width", "ortho_height", "fov", "projection_type",
                                "camera_to_world"]
        assert sensor["fov"] == 0.0 and sensor["camera_to_world"].shape == (16,)
        assert not sensor["camera_to_world"].any()
    manager.set_populate_primitive_soa(False)
    assert manager.is_populate_primitive_soa() is STYLE[backend]["tables_always"]


@pytest.mark.parametrize("vertices, normals, indices, message", [
    (np.zeros((0, 3)), NO_NORMALS, ONE_TRIANGLE, "mesh must contain at least one vertex"),
    (TRIANGLE, NO_NORMALS, np.zeros((0, 3)), "mesh must contain at least one triangle"),
    (QUAD_VERTICES, np.ones((3, 3)), QUAD_INDICES, "mesh normals must be empty or have one entry per vertex"),
    (QUAD_VERTICES, NO_NORMALS, [[0, 1, 2], [0, 2, 4]],
     "mesh triangle 1 references a vertex outside the vertex buffer"),
    (QUAD_VERTICES[:3], NO_NORMALS, [[0, 1, 3]], "mesh triangle 0 references a vertex outside the vertex buffer"),
    (QUAD_VERTICES, NO_NORMALS, [[0, 1, 2], [2, 3, 0], [-1, 0, 1]],
     "mesh triangle 2 references a vertex outside the vertex buffer"),
    (QUAD_VERTICES[:, :2], NO_NORMALS, QUAD_INDICES, rows_message("vertices", "(4, 2)")),
    (np.zeros((3, 4)), NO_NORMALS, ONE_TRIANGLE, rows_message("vertices", "(3, 4)")),
    (QUAD_VERTICES, np.zeros(3), QUAD_INDICES, rows_message("normals", "(3,)")),
    (QUAD_VERTICES, NO_NORMALS, [0, 1, 2], rows_message("indices", "(3,)")),
])
def test_rejected_meshes_change_nothing(manager, vertices, normals, indices, message):
    with pytest.raises(ValueError, match=exactly(message)):
        manager.add_mesh(vertices, normals, indices)
    assert not manager.has_meshes()


def test_mesh_arrays_are_cast(manager, backend):
    assert manager.add_mesh(QUAD_VERTICES.astype(np.float64), NO_NORMALS, QUAD_INDICES.astype(np.int64)) == 0
    assert manager.add_mesh(vertices=TRIANGLE, normals=np.ones((3, 3)), indices=ONE_TRIANGLE, material_id=2) == 1
    assert manager.total_triangles() == 3  # each mesh once, on every backend
    assert manager.has_meshes() is not STYLE[backend]["device_meshes"]


@pytest.mark.parametrize("call, message", [
    (lambda m: m.add_instance(7, 0, 0, 0), r"^instance mesh id 7 is outside \[0, 2\)$"),
    (lambda m: m.add_instance(-1, 0, 0, 0), r"^instance mesh id -1 is outside \[0, 2\)$"),
    (lambda m: m.add_instance_xform(5, IDENTITY), r"^instance mesh id 5 is outside \[0, 2\)$"),
    (lambda m: m.add_instances_xform(2, IDENTITY.reshape(1, 12)), r"^instance mesh id 2 is outside \[0, 2\)$"),
])
def test_instances_of_missing_meshes(manager, call, message):
    manager.add_mesh(QUAD_VERTICES, NO_NORMALS, QUAD_INDICES)
    manager.add_mesh(TRIANGLE, NO_NORMALS, ONE_TRIANGLE)
    with pytest.raises(IndexError, match=message):
        call(manager)
    assert manager.num_instances() == 0


def test_instances_and_their_transforms(manager, backend):
    manager.add_mesh(TRIANGLE, NO_NORMALS, ONE_TRIANGLE)
    assert manager.add_instance(0, 1, 2, 3) == 0  # scale 1
    # an empty batch returns the count and looks at nothing, not even the mesh id
    assert manager.add_instances_xform(99, np.zeros((0, 12), np.float32)) == 1
    assert manager.add_instances_xform(0, np.stack([IDENTITY, IDENTITY])) == 1
    assert manager.add_instance_xform(0, IDENTITY) == 3 and manager.num_instances() == 4
    geometry = reported(manager, "primitive_geometry")
    if geometry:
        np.testing.assert_array_equal(geometry()["vertices"][0], [[1, 2, 3], [2, 2, 3], [1, 3, 3]])
    for bad_id in (-1, 4):  # as a mesh id outside the meshes, on every backend
        with pytest.raises(IndexError, match=exactly(f"update_instance_transform: instance id {bad_id} is outside [0, 4)")):
            manager.update_instance_transform(bad_id, IDENTITY)
    manager.update_instance_transform(3, xform(translation=(5, 0, 0)))
    if geometry:
        assert geometry()["vertices"][3, 0, 0] == 5.0
    # the three rows or one row of the same values place the same instance as the flat array
    manager.update_instance_transform(3, xform(translation=(6, 0, 0)).reshape(3, 4))
    assert manager.add_instance_xform(0, xform(translation=(6, 0, 0)).reshape(1, 12)) == 4
    if geometry:
        np.testing.assert_array_equal(geometry()["vertices"][3], geometry()["vertices"][4])
        assert geometry()["vertices"][4, 0, 0] == 6.0


def test_primitive_tables(manager, backend):
    manager.add_mesh(QUAD_VERTICES, NO_NORMALS, QUAD_INDICES, material_id=4)
    # the second triangle runs clockwise, the third is degenerate
    manager.add_mesh(TRIANGLE, NO_NORMALS, [[0, 1, 2], [0, 2, 1], [0, 0, 1]], material_id=7)
    geometry = reported(manager, "primitive_geometry")
    if geometry:
        assert geometry()["vertices"].shape == (0, 3, 3)  # meshes without instances
    manager.add_instance(1, 1, 2, 3, 2)
    manager.add_instance(0, 0, 0, 0)
    c, s = np.cos(np.pi / 4), np.sin(np.pi / 4)
    manager.add_instance_xform(1, xform([[c, -s, 0], [s, c, 0], [0, 0, 1]], (10, 0, 0)))
    assert manager.n_primitives() == 8
    assert manager.total_triangles() == 5
    assert manager.instance_triangle_counts() == [3, 2, 3]
    if not STYLE[backend]["tables_always"]:
        with pytest.warns(UserWarning, match="^build: 1 triangle has zero area"):
            manager.build()  # the tables of the build
    assert list(manager.get_instance_primitive_offsets()) == [0, 3, 5, 8]
    if not geometry:
        # the table's columns that the scene reports, with the values below
        np.testing.assert_allclose(manager.get_primitive_areas(), [2.0, 2.0, 0.0, 0.5, 0.5, 0.5, 0.5, 0.0], rtol=1e-6)
        np.testing.assert_array_equal(manager.get_primitive_mat_ids(), [7, 7, 7, 4, 4, 7, 7, 7])
        np.testing.assert_allclose(manager.get_primitive_normals(), [[0, 0, 1], [0, 0, -1], [0, 0, 1], [0, 0, 1],
                                                                     [0, 0, 1], [0, 0, 1], [0, 0, -1], [0, 0, 1]],
                                   atol=1e-7)
        return

    g = geometry()
    assert list(g) == ["vertices", "normals", "areas", "material_ids", "instance_ids", "primitive_ids"]
    assert g["vertices"].dtype == np.float32 and g["material_ids"].dtype == np.int32
    # scale 2 at (1, 2, 3): rows (2 0 0 1), (0 2 0 2), (0 0 2 3)
    np.testing.assert_allclose(g["vertices"][0], [[1, 2, 3], [3, 2, 3], [1, 4, 3]])
    np.testing.assert_allclose(g["areas"], [2.0, 2.0, 0.0, 0.5, 0.5, 0.5, 0.5, 0.0], rtol=1e-6)
    np.testing.assert_allclose(g["normals"], [[0, 0, 1], [0, 0, -1], [0, 0, 1], [0, 0, 1], [0, 0, 1], [0, 0, 1],
                                              [0, 0, -1], [0, 0, 1]], atol=1e-7)
    np.testing.assert_array_equal(g["material_ids"], [7, 7, 7, 4, 4, 7, 7, 7])
    np.testing.assert_array_equal(g["instance_ids"], [0, 0, 0, 1, 1, 2, 2, 2])
    np.testing.assert_array_equal(g["primitive_ids"], [0, 1, 2, 0, 1, 0, 1, 2])
    np.testing.assert_array_equal(manager.get_primitive_areas(), g["areas"])
    np.testing.assert_array_equal(manager.get_primitive_mat_ids(), g["material_ids"])
    np.testing.assert_array_equal(manager.get_primitive_normals(), g["normals"])


@pytest.mark.parametrize("getter, rows", [("get_instance_primitive_offsets", 3), ("get_primitive_areas", 4),
                                          ("get_primitive_normals", 4), ("get_primitive_mat_ids", 4)])
def test_a_per_primitive_getter_gives_every_row_or_names_the_switch(manager, backend, getter, rows):
    """A scene built without set_populate_primitive_soa(True): a backend that makes the table at a build
    (OptiX) refuses to read it as a scene without triangles, naming the switch; the others compute it."""
    quads(manager)
    manager.set_populate_primitive_soa(False)
    manager.build()
    if not STYLE[backend]["tables_always"]:
        with pytest.raises(RuntimeError, match=exactly(
                f"{getter}: no build() has made the per-primitive tables of the scene's 4 primitives; call "
                "set_populate_primitive_soa(True) before build()")):
            getattr(manager, getter)()
        manager.set_populate_primitive_soa(True)
        manager.build()
    assert len(getattr(manager, getter)()) == rows


def test_empty_primitive_arrays(manager):
    assert manager.get_primitive_normals().shape == (0, 3)
    if reported(manager, "primitive_geometry"):
        assert manager.primitive_geometry()["areas"].shape == (0,)
    assert manager.get_primitive_mat_ids().dtype == np.int32 and manager.get_primitive_areas().dtype == np.float32


def test_primitive_counts_past_the_32_bit_index_range(manager, backend):
    triangles = 100_000
    manager.add_mesh(TRIANGLE, NO_NORMALS, np.tile([0, 1, 2], (triangles, 1)))
    manager.add_instances_xform(0, np.tile(IDENTITY, (2**31 // triangles + 1, 1)))
    # (the tables of a backend that makes them at a build stay empty: no build takes such a scene)
    tables = (manager.get_instance_primitive_offsets, manager.get_primitive_areas)
    if not STYLE[backend]["tables_always"]:
        tables = ()
    for call in (manager.n_primitives, *tables, lambda: manager.set_primitive_temperatures(np.zeros(3, np.float32))):
        with pytest.raises(OverflowError, match=exactly(STYLE[backend]["primitive_overflow"])):
            call()


def test_materials_and_bands(manager, backend):
    assert manager.add_material(0, 4, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]) == 0
    assert manager.add_material(type=13, offset=0) == 1
    with pytest.raises(TypeError, match="scalar_params must be a list of floats"):
        manager.add_material(1, 0, (0.5,))  # a list only
    with pytest.raises(RuntimeError):
        manager.add_material(0, 0, [1.0, "x"])
    assert manager.add_material(1, 0) == 3  # the failed call appended its material first
    # so the media map needs one entry for it too
    with pytest.raises(ValueError, match=exactly("material_medium_ids length must equal the material count.")):
        manager.set_optical_turbid_media([], [], [], [], [-1, -1, -1])
    manager.set_optical_turbid_media([], [], [], [], [-1] * 4)
    manager.set_num_bands(0)
    with pytest.raises(ValueError, match=exactly("set_num_bands: the band count must not be negative")):
        manager.set_num_bands(-1)
    with pytest.raises(TypeError):
        manager.set_num_bands(n=3)  # positional only


def test_optical_turbid_media(manager):
    manager.add_material(0, 0)
    manager.add_material(0, 0)
    manager.set_optical_turbid_media([1.0], [0], [1], [0.1], [0, 0])
    assert manager.num_optical_turbid_media() == 1 and manager.material_medium_ids() == [0, 0]
    medium = manager.optical_turbid_medium(0)
    assert medium["material_id"] == 1 and len(medium["projection_g"]) == 91
    assert medium["projection_g"][45] == pytest.approx(0.5, abs=1e-3)
    with pytest.raises(ValueError, match=exactly("Optical turbid-medium orientation must be -1 or 1.")):
        manager.set_optical_turbid_media([1.0], [0], [0], [0.1], [0, 0])
    assert manager.num_optical_turbid_media() == 1
    with pytest.raises(IndexError):
        manager.optical_turbid_medium(1)
    sample = manager.sample_combined_free_path([0], (0, 0, 1), 0.5, 0.5)
    assert sample["distance"] == pytest.approx(np.log(2) / 0.5, rel=1e-3)
    assert manager.conditional_hotspot_transmittance(0, 3.0, 1.0, 2.0, (0, 0, 1), (0, 0, 1)) == 1.0


def test_emitter_direction_needs_three_values(manager):
    for short in (np.array([0, 1], np.float32), [1.0, 2.0]):
        for call in (lambda: manager.set_emitter(0, short, 0), lambda: manager.update_emitter_direction(short)):
            with pytest.raises(ValueError, match=exactly("direction must be 3 values x, y, z, not shape (2,)")):
                call()
    with pytest.raises(ValueError, match=exactly("array has incorrect number of dimensions: 2; expected 1: direction "
                                                 "must be 3 values x, y, z, not shape (1, 3)")):
        manager.set_emitter(1, np.zeros((1, 3)), 0)
    manager.set_emitter(0, np.array([0.0, 9.0, 0.0, 9.0, 1.0, 9.0])[::2], 2)  # strided
    manager.set_emitter(0, np.array([0, 0, 1, 9], np.float32), 2)  # values past the third are not read
    manager.update_emitter_direction([0.0, 0.6, 0.8])


def test_sensor_record(manager, backend):
    if not reported(manager, "sensor_config"):
        with pytest.raises(ValueError, match="^array has incorrect number of dimensions: 2; expected 1: .* not shape "
                                             r"\(4, 4\)$"):
            manager.set_sensor(0, 1, 1, 1.0, 1.0, np.eye(4))
        pytest.skip(f"the {STYLE[backend]['prefix']} scene manager reports no sensor record")
    manager.set_sensor(1, 64, 32, 2.0, 3.0, np.arange(12, dtype=np.float32) ** 2)  # independent axes
    s = manager.sensor_config()
    assert (s["type"], s["width"], s["height"], s["projection_type"]) == (1, 64, 32, 0)
    assert (s["ortho_width"], s["ortho_height"]) == (2.0, 3.0)
    # degrees to radians in single precision, rounded alike on every backend
    assert s["fov"] == float(np.float32(60) * np.float32(3.1415927) / np.float32(180))
    assert s["camera_to_world"].dtype == np.float32
    np.testing.assert_array_equal(s["camera_to_world"], [k * k for k in range(12)] + [0, 0, 0, 0])
    matrix = np.r_[np.arange(12) ** 2, 0, 0, 0, 1]
    manager.set_sensor(0, 1, 1, 1.0, 1.0, matrix, 90, 2, True)
    s = manager.sensor_config()
    assert s["fov"] == pytest.approx(np.pi / 2) and s["projection_type"] == 2
    np.testing.assert_array_equal(s["camera_to_world"], matrix)
    with pytest.raises(ValueError, match="^array has incorrect number of dimensions: 2; expected 1: .* not shape "
                                         r"\(4, 4\)$"):
        manager.set_sensor(0, 1, 1, 1.0, 1.0, np.eye(4))


def test_settings_read_back(manager, backend):
    manager.set_thermal_mode(True, [8000, 10500.5])
    assert manager.thermal_mode() is True and manager.band_wavelengths() == [8000.0, 10500.5]
    with pytest.raises(TypeError, match="^set_thermal_mode: wavelengths entries must be a real number, not str$"):
        manager.set_thermal_mode(False, ["a"])
    with pytest.raises(TypeError):
        manager.set_thermal_mode(False, (1.0,))  # a list only
    assert manager.band_wavelengths() == [8000.0, 10500.5]
    tiling = reported(manager, "repetitive_config") or (lambda: None)
    manager.set_repetitive(num_repetitions=3, scene_x_size=10, scene_y_size=12.5)
    assert tiling() in ((3, 10.0, 12.5), None)
    manager.set_repetitive(0, 0, 0)  # no tiling again
    assert tiling() in ((0, 0.0, 0.0), None)
    manager.set_sky(spectral_offset=5)
    manager.set_directional_sky(spectral_offset=7)
    manager.set_hw_sky(spectral_offset=1, sun_x=0, sun_y=0, sun_z=1)
    manager.set_sif_only_mode(enabled=True)
    manager.set_measurement_plane(2.5)


@pytest.mark.parametrize("call", [
    lambda m: m.set_emitter(type=0, direction=[0.0, 0.6, 0.8], spectral_offset=2),
    lambda m: m.set_emitter(0, direction=[0.0, 0.6, 0.8], spectral_offset=2),
    lambda m: m.update_emitter_direction(direction=[0.0, 0.6, 0.8]),
    lambda m: m.set_measurement_plane(height=2.5),
], ids=["set_emitter", "set_emitter-mixed", "update_emitter_direction", "set_measurement_plane"])
def test_sun_and_measurement_plane_take_keywords_on_every_backend(manager, call):
    """One rule for the three scene managers: each once took keywords on one and was positional-only on
    another. A keyword of another name is refused."""
    call(manager)
    with pytest.raises(TypeError):
        manager.set_measurement_plane(plane=2.5)
    with pytest.raises(TypeError):
        manager.update_emitter_direction(sun=[0.0, 0.0, 1.0])


def two_instances(manager):
    return quads(manager, 2)


@pytest.mark.parametrize("call, message", [
    (lambda m: m.set_primitive_temperatures(np.zeros(3)),
     "set_primitive_temperatures: array length 3 does not match n_primitives() = 4"),
    (lambda m: m.set_primitive_temperatures(np.zeros((2, 2))), "temperatures must be 1D"),
    (lambda m: m.set_primitive_emissivities(np.zeros(5)),
     "set_primitive_emissivities: array length 5 does not match n_primitives() = 4"),
    (lambda m: m.set_primitive_emissivities(np.zeros((4, 1))), "emissivities must be 1D"),
    (lambda m: m.set_primitive_sif_spectra(np.zeros(8), 0), "set_primitive_sif_spectra: n_sif_bands must be positive"),
    (lambda m: m.set_primitive_sif_spectra(np.zeros(7), 2),
     "set_primitive_sif_spectra: array length 7 != n_sif_bands * n_primitives = 2 * 4 = 8"),
    (lambda m: m.set_instance_sif_spectra(np.zeros(4), -1), "set_instance_sif_spectra: n_sif_bands must be positive"),
    (lambda m: m.set_instance_sif_spectra(np.zeros(5), 2),
     "set_instance_sif_spectra: array length 5 != n_sif_bands * num_instances = 4"),
    (lambda m: m.set_instance_turbid_thermal_state(np.zeros(2), np.zeros(2), np.zeros(1), np.zeros(2)),
     "set_instance_turbid_thermal_state: every array length must equal num_instances()"),
])
def test_override_length_checks_keep_the_previous_values(manager, backend, call, message):
    two_instances(manager)
    manager.set_primitive_temperatures([300.0] * 4)
    style = STYLE[backend]
    with pytest.raises(ValueError, match=exactly(message.format(style["prefix"]))):
        call(manager)
    np.testing.assert_array_equal(manager.get_primitive_temperatures(), [300.0] * 4)
    if reported(manager, "get_primitive_emissivities"):
        assert manager.get_primitive_emissivities().size == 0


def test_overrides_store_copies_and_clear(manager):
    two_instances(manager)
    temperatures = np.array([300, 301, 302, 303], np.float32)
    manager.set_primitive_temperatures(temperatures)
    manager.set_primitive_emissivities(emissivities=[0.9, 0.95, 0.97, 0.98])
    temperatures[0] = 0
    np.testing.assert_array_equal(manager.get_primitive_temperatures(), [300, 301, 302, 303])
    if reported(manager, "get_primitive_emissivities"):
        np.testing.assert_allclose(manager.get_primitive_emissivities(), [0.9, 0.95, 0.97, 0.98], rtol=1e-6)
    manager.clear_primitive_temperatures()
    assert manager.get_primitive_temperatures().size == 0
    manager.set_primitive_sif_spectra(np.zeros((3, 4)), 3)  # flattened, band-major
    manager.set_instance_sif_spectra(spectra=np.zeros((2, 2)), n_sif_bands=2)
    manager.set_instance_turbid_thermal_state(temperature_sunlit=[300, 301], temperature_shaded=np.ones((1, 2)),
                                              sunlit_fraction=[0.5, 0.5], emissivity=[0.98, 0.97])
    for clear in ("clear_primitive_sif_spectra", "clear_instance_sif_spectra", "clear_instance_turbid_thermal_state",
                  "clear_instance_sif_source_fields"):
        getattr(manager, clear)()


def source_fields(n=2, b=1, s=2, t=3, p=4, **changes):
    fields = dict(spatial_spectra=np.zeros(s * n * b), orientation_spectra=np.zeros(t * p * b * n),
                  joint_spectra=np.zeros(s * t * p * b * n), direct_joint_spectra=np.zeros(s * t * p * b * n),
                  bounds_min=np.zeros(3 * n), bounds_max=np.ones(3 * n), grid_dims=np.ones(3 * n, np.int32),
                  n_sif_bands=b, spatial_cell_stride=s, orientation_theta_bins=t, orientation_phi_bins=p)
    fields.update(changes)
    return fields


SIF = "set_instance_sif_source_fields: "
SIF_JOINT = "give one value per cell, orientation bin, band and instance"
SIF_GRID = "; give each instance's cells along x, y and z, at least 1 each and at most spatial_cell_stride = 2 in all"


@pytest.mark.parametrize("changes, message", [
    (dict(orientation_phi_bins=0),
     "orientation_phi_bins = 0 lies outside [1, 2147483647]; give the azimuth bins of the orientation spectra, at "
     "least 1"),
    (dict(n_sif_bands=-1), "n_sif_bands = -1 lies outside [1, 2147483647]; give the number of bands each spectrum "
                           "holds, at least 1"),
    (dict(spatial_spectra=np.zeros(5), n_sif_bands=0),
     "n_sif_bands = 0 lies outside [1, 2147483647]; give the number of bands each spectrum holds, at least 1"),
    (dict(spatial_spectra=np.zeros(5)), "spatial_spectra holds 5 values, not n_sif_bands * spatial_cell_stride * "
                                        "num_instances = 1 * 2 * 2 = 4; give one value per cell, band and instance"),
    (dict(orientation_spectra=np.zeros(5)),
     "orientation_spectra holds 5 values, not orientation_theta_bins * orientation_phi_bins * n_sif_bands * "
     "num_instances = 3 * 4 * 1 * 2 = 24; give one value per orientation bin, band and instance"),
    (dict(joint_spectra=np.zeros(5)), "joint_spectra holds 5 values, not spatial_cell_stride * orientation_theta_bins"
                                      " * orientation_phi_bins * n_sif_bands * num_instances = 2 * 3 * 4 * 1 * 2 = 48; "
                                      + SIF_JOINT),
    (dict(direct_joint_spectra=np.zeros(5)),
     "direct_joint_spectra holds 5 values, not spatial_cell_stride * orientation_theta_bins * orientation_phi_bins "
     "* n_sif_bands * num_instances = 2 * 3 * 4 * 1 * 2 = 48; " + SIF_JOINT),
    (dict(grid_dims=np.zeros(5, np.int32)),
     "grid_dims holds 5 values, not 3 * num_instances = 3 * 2 = 6; give x, y and z of each instance"),
    (dict(bounds_max=np.ones(5)),
     "bounds_max holds 5 values, not 3 * num_instances = 3 * 2 = 6; give x, y and z of each instance"),
    # an instance's cells are read at the stride: more would read the next instance's
    (dict(grid_dims=np.array([1, 2, 1, 2, 1, 2], np.int32)), "grid_dims of instance 1 = (2, 1, 2)" + SIF_GRID),
    (dict(grid_dims=np.array([2, 1, 1, 1, 0, 1], np.int32)), "grid_dims of instance 1 = (1, 0, 1)" + SIF_GRID),
    (dict(grid_dims=np.array([1, 1, 1, 65536, 65536, 65536], np.int32)),
     "grid_dims of instance 1 = (65536, 65536, 65536)" + SIF_GRID),
])
def test_instance_sif_source_field_checks(manager, changes, message):
    """One ValueError naming the argument on every backend: OptiX raised RuntimeErrors, and only the CPU
    and OptiX looked at the instance grids."""
    two_instances(manager)
    manager.set_instance_sif_source_fields(**source_fields())
    with pytest.raises(ValueError, match=exactly(SIF + message)):
        manager.set_instance_sif_source_fields(**source_fields(**changes))
    manager.clear_instance_sif_source_fields()


def test_clear_for_reuse_keeps_geometry_sensor_tiling_and_overrides(manager, backend):
    two_instances(manager)
    manager.build()
    manager.add_material(0, 0)
    manager.set_optical_turbid_media([1.0], [0], [1], [0.1], [0])
    manager.set_thermal_mode(True, [10000])
    manager.set_primitive_temperatures(np.full(4, 300, np.float32))
    manager.set_repetitive(2, 5, 5)
    manager.set_sensor(0, 8, 8, 1, 1, np.eye(4).ravel(), fov=30)
    bounds = manager.aabb()
    manager.clear_for_reuse()
    assert manager.num_optical_turbid_media() == 0 and manager.material_medium_ids() == []
    assert manager.thermal_mode() is False and manager.band_wavelengths() == []
    assert manager.num_instances() == 2 and manager.has_meshes() and manager.geometry_build_revision() == 1
    if reported(manager, "sensor_config"):
        assert manager.repetitive_config() == (2, 5.0, 5.0)
        assert manager.sensor_config()["width"] == 8
    np.testing.assert_array_equal(manager.get_primitive_temperatures(), np.full(4, 300))
    assert manager.add_material(0, 0) == 0  # the material list starts again
    # every scene waits for a rebuild over the kept geometry
    assert not manager.is_built()
    manager.build_reuse_gas()
    assert manager.aabb() == bounds
    if reported(manager, "trace_closest"):
        hits = manager.trace_closest([[0.5, 0.5, 5]], [[0, 0, -1]])
        assert hits["hit"][0] and hits["t"][0] == pytest.approx(4.0)


@pytest.mark.parametrize("linear", [np.zeros((3, 3)), np.diag([1, 1, 0])])
def test_untraceable_transforms_are_refused_at_build(manager, backend, linear):
    quads(manager, 1)
    manager.add_instance_xform(0, xform(linear))
    if STYLE[backend]["tables_always"]:
        assert manager.get_primitive_areas().shape == (4,)  # the primitive table needs no build
    message = f"^{STYLE[backend]['prefix']}: instance 1 has a singular or non-finite transform and cannot be traced$"
    with pytest.raises(ValueError, match=message):
        manager.build()
    assert not manager.is_built()
    manager.update_instance_transform(1, xform(translation=(3, 0, 0)))
    manager.build()
    manager.update_instance_transform(1, xform(linear))
    with pytest.raises(ValueError, match=message):
        manager.refit_ias()
    assert manager.geometry_build_revision() == 1


def unusable(manager):
    """A scene that still takes edits, builds and traces (where it answers ray queries, else holds the quad's
    bounds): None, else what went wrong."""
    manager.update_instance_transform(0, IDENTITY)
    manager.build()
    if not reported(manager, "trace_closest"):
        return None if manager.aabb() == ((0.0, 0.0, 0.0), (1.0, 1.0, 0.0)) else manager.aabb()
    hits = manager.trace_closest([[0.5, 0.5, 5]], [[0, 0, -1]])
    if not (hits["hit"][0] and hits["t"][0] == pytest.approx(5.0)):
        return hits


def snapshot(manager):
    """What a refused call must leave: instances, their world corners (or the primitive table the scene
    reports), tiling and sensor where the scene reports them."""
    if not reported(manager, "primitive_geometry"):
        return (manager.num_instances(), manager.get_primitive_areas().tolist(),
                manager.get_primitive_normals().tolist(), manager.aabb())
    return (manager.num_instances(), manager.primitive_geometry()["vertices"].tolist(), manager.repetitive_config(),
            {k: np.asarray(v).tolist() for k, v in manager.sensor_config().items()})


def nan_at(values, index):
    values = np.array(values, np.float32)
    values.flat[index] = np.nan
    return values


def ray_query(call):
    """Marks a call that needs the scene's ray queries."""
    call.ray_query = True
    return call


# Bad input that a backend once stored or answered with NaN, zeros or sky: each is refused with a clear
# error naming the argument, and leaves the scene as it was.
BAD_INPUT = [
    pytest.param(lambda m: m.add_instance(0, 0, 0, 0, float("nan")),
     "add_instance: scale must be finite and non-zero", id="scale NaN"),
    pytest.param(lambda m: m.add_instance(0, 0, 0, 0, 0.0),
     "add_instance: scale must be finite and non-zero", id="scale 0"),
    pytest.param(lambda m: m.add_instance(0, float("inf"), 0, 0),
     "add_instance: x, y and z must be finite", id="x infinite"),
    pytest.param(lambda m: m.add_instance_xform(0, nan_at(IDENTITY, 5)),
     "add_instance_xform: the transform must hold finite values", id="xform NaN"),
    pytest.param(lambda m: m.add_instances_xform(0, np.stack([IDENTITY, nan_at(IDENTITY, 11)])),
     "add_instances_xform: transform row 1 must hold finite values", id="xforms row NaN"),
    pytest.param(lambda m: m.update_instance_transform(0, np.where(IDENTITY == 1, np.inf, 0).astype(np.float32)),
     "update_instance_transform: the transform must hold finite values", id="update infinite"),
    pytest.param(lambda m: m.set_num_bands(-1), "set_num_bands: the band count must not be negative", id="bands -1"),
    pytest.param(lambda m: m.set_sensor(0, 8, 8, float("nan"), 1.0, NADIR_CAMERA),
     "set_sensor: ortho_w must be finite and positive for sensor type 0", id="ortho_w NaN"),
    pytest.param(lambda m: m.set_sensor(0, 8, 8, 1.0, 0.0, NADIR_CAMERA),
     "set_sensor: ortho_h must be finite and positive for sensor type 0", id="ortho_h 0"),
    pytest.param(lambda m: m.set_sensor(0, 8, 8, -1.0, 1.0, NADIR_CAMERA),
     "set_sensor: ortho_w must be finite and positive for sensor type 0", id="ortho_w negative"),
    pytest.param(lambda m: m.set_sensor(3, 8, 8, 0.0, 0.0, NADIR_CAMERA, fov=20),
     "set_sensor: ortho_h must be finite and positive for sensor type 3", id="pushbroom ortho_h 0"),
    pytest.param(lambda m: m.set_sensor(1, 8, 8, 0.0, 0.0, NADIR_CAMERA, fov=0.0),
     "set_sensor: fov must be finite and positive for sensor type 1", id="perspective fov 0"),
    pytest.param(lambda m: m.set_sensor(4, 8, 8, 0.0, 0.0, NADIR_CAMERA, fov=float("nan")),
     "set_sensor: fov must be finite and positive for sensor type 4", id="fisheye fov NaN"),
    *[pytest.param(lambda m, t=t: m.set_sensor(t, 8, 8, 1.0, 1.0, NADIR_CAMERA),
                   f"set_sensor: type {t} is none of the sensor types 0 (orthographic), 1 (perspective), "
                   "3 (pushbroom) and 4 (fisheye)", id=f"sensor type {t}") for t in (2, 5, 7, -1)],
    pytest.param(lambda m: m.set_sensor(0, 8, 8, 1.0, 1.0, NADIR_CAMERA[:9]),
     "{camera} must hold 12 or 16 values", id="camera 9 values"),
    pytest.param(lambda m: m.set_sensor(0, 8, 8, 1.0, 1.0, np.arange(20)),
     "{camera} must hold 12 or 16 values", id="camera 20 values"),
    pytest.param(lambda m: m.set_sensor(0, 8, 8, 1.0, 1.0, nan_at(NADIR_CAMERA, 3)),
     "set_sensor: the camera transform must hold finite values", id="camera NaN"),
    pytest.param(lambda m: m.set_repetitive(3, 0.0, 10.0),
     "set_repetitive: scene_x_size must be finite and positive", id="tile x 0"),
    pytest.param(lambda m: m.set_repetitive(3, 10.0, -1.0),
     "set_repetitive: scene_y_size must be finite and positive", id="tile y negative"),
    pytest.param(lambda m: m.set_repetitive(3, float("inf"), 10.0),
     "set_repetitive: scene_x_size must be finite and positive", id="tile x infinite"),
    pytest.param(lambda m: m.set_repetitive(0, 10.0, 0.0),
     "set_repetitive: scene_y_size must be finite and positive", id="untiled y 0"),
    pytest.param(lambda m: m.set_repetitive(-1, 10.0, 10.0),
     "set_repetitive: num_repetitions = -1 lies outside [0, 1000000]; give the tile walls one path may cross",
     id="repetitions -1"),
    pytest.param(ray_query(lambda m: m.trace_closest([[0.5, 0.5, 5], [np.nan, 0, 5]], [[0, 0, -1], [0, 0, -1]])),
     "{prefix}: ray 1 ", id="ray origin NaN"),
    pytest.param(ray_query(lambda m: m.trace_closest([[0.5, 0.5, 5]], [[0, np.inf, -1]])),
     "{prefix}: ray 0 ", id="ray direction infinite"),
    pytest.param(ray_query(lambda m: m.trace_closest([[0.5, 0.5, 5]], [[0, 0, -1]], t_min=-1.0)),
     "{prefix}: ray 0 ", id="t_min negative"),
    pytest.param(ray_query(lambda m: m.trace_closest([[0.5, 0.5, 5]], [[0, 0, -1]], t_max=float("nan"))),
     "{prefix}: ray 0 ", id="t_max NaN"),
    pytest.param(ray_query(lambda m: m.trace_closest([[0.5, 0.5, 5]], [[0, 0, -1]], t_max=float("inf"))),
     "{prefix}: ray 0 ", id="t_max infinite"),
    pytest.param(ray_query(lambda m: m.trace_closest([[0.5, 0.5, 5]], [[0, 0, -1]], t_min=2.0, t_max=1.0)),
     "{prefix}: ray 0 ", id="t_max below t_min"),
]


@pytest.mark.parametrize("call, message", BAD_INPUT)
def test_bad_input_is_refused_and_the_scene_stays_usable(manager, backend, call, message):
    if getattr(call, "ray_query", False) and not reported(manager, "trace_closest"):
        pytest.skip(f"the {STYLE[backend]['prefix']} scene manager answers no ray queries")
    quads(manager, 1)
    manager.set_sensor(0, 8, 8, 1.0, 1.0, NADIR_CAMERA)
    manager.set_repetitive(2, 1.0, 1.0)
    manager.build()
    before = snapshot(manager)
    style = STYLE[backend]
    expected = message.format(prefix=style["prefix"], camera="cam_xform")  # the name given: by position, the first
    with pytest.raises(ValueError, match="^" + re.escape(expected)):
        call(manager)
    assert snapshot(manager) == before
    assert unusable(manager) is None
    manager.set_num_bands(2)
