"""The OptiX SceneManager class as Python sees it: its scene-description methods in their registration
order, each with its arguments, defaults and the docstring text that the type stub starts with. A scene manager needs a context, and a context
needs an NVIDIA driver; the rules behind the methods are tested on the host description (tests/cpp)."""
import pytest

import vorn_gpu

from optix_fixtures import without_driver

# (method, arguments: "name", "name=default", "/" for a positional-only one or "*" before the keyword-only
# ones: an argument's other name, which the other backends' scripts use), in registration order:
# geometry, materials, spectra and build; illumination, sensor, thermal and SIF settings; optical
# turbid media.
METHODS = [
    ("add_mesh", "vertices normals indices material_id=0"),
    ("add_instance", "mesh_id x=0 y=0 z=0 scale=1.0"),
    ("add_instance_xform", "mesh_id xform=None * transform=None"),
    ("add_instances_xform", "mesh_id xforms=None * transforms=None"),
    ("update_instance_transform", "id=None xform=None * instance_id=None transform=None"),
    ("add_material", "type offset scalar_params=[]"),
    ("upload_spectral_params", "parameters"),
    ("update_spectral_params", "offset parameters"),
    ("set_num_bands", "/"),
    ("build", ""),
    ("build_reuse_gas", ""),
    ("build_reuse_geometry", ""),
    ("refit_ias", ""),
    ("refit_instances", ""),
    ("clear_for_reuse", ""),
    ("is_built", ""),
    ("geometry_build_revision", ""),
    ("has_meshes", ""),
    ("has_gpu_meshes", ""),
    ("num_instances", ""),
    ("total_triangles", ""),
    ("n_primitives", ""),
    ("instance_triangle_counts", ""),
    ("max_height", ""),
    ("min_height", ""),
    ("aabb", ""),
    ("get_instance_primitive_offsets", ""),
    ("get_primitive_areas", ""),
    ("get_primitive_normals", ""),
    ("get_primitive_mat_ids", ""),
    ("set_emitter", "type direction spectral_offset"),
    ("update_emitter_direction", "direction"),
    ("num_emitters", ""),
    ("set_sensor", "type width height ortho_w ortho_h cam_xform=None fov=60.0 projection_type=0 terrain_following=False "
                   "* camera_transform=None"),
    ("set_sky", "spectral_offset"),
    ("set_directional_sky", "spectral_offset"),
    ("set_hw_sky", "spectral_offset sun_x sun_y sun_z"),
    ("set_repetitive", "num_repetitions=None scene_x_size=None scene_y_size=None * count=None"),
    ("set_measurement_plane", "height"),
    ("set_thermal_mode", "enabled wavelengths"),
    ("thermal_mode", ""),
    ("band_wavelengths", ""),
    ("set_sif_only_mode", "enabled"),
    ("set_populate_primitive_soa", "enabled"),
    ("is_populate_primitive_soa", ""),
    ("set_primitive_temperatures", "temperatures"),
    ("clear_primitive_temperatures", ""),
    ("get_primitive_temperatures", ""),
    ("set_primitive_emissivities", "emissivities"),
    ("clear_primitive_emissivities", ""),
    ("set_primitive_sif_spectra", "spectra n_sif_bands"),
    ("clear_primitive_sif_spectra", ""),
    ("set_instance_turbid_thermal_state", "temperature_sunlit temperature_shaded sunlit_fraction emissivity"),
    ("clear_instance_turbid_thermal_state", ""),
    ("set_instance_sif_spectra", "spectra n_sif_bands"),
    ("clear_instance_sif_spectra", ""),
    ("set_instance_sif_source_fields", "spatial_spectra orientation_spectra joint_spectra direct_joint_spectra "
     "bounds_min bounds_max grid_dims n_sif_bands spatial_cell_stride orientation_theta_bins orientation_phi_bins"),
    ("clear_instance_sif_source_fields", ""),
    ("set_optical_turbid_media",
     "leaf_area_density leaf_angle_types orientations leaf_characteristic_lengths material_medium_ids"),
    ("num_optical_turbid_media", ""),
    ("material_medium_ids", ""),
    ("optical_turbid_medium", "medium_id"),
    ("sample_combined_free_path", "active_medium_ids direction distance_sample selection_sample"),
    ("conditional_hotspot_transmittance",
     "medium_id optical_depth initial_medium_distance observation_distance source_direction observation_direction"),
]

DOCSTRINGS = {
    "add_instances_xform": "Batch-add N instances of one mesh from a (N, 12) row-major float32 array. Returns the "
                           "index of the FIRST added instance.",
    "n_primitives": "Total triangle count across all instances (after build).",
    "get_instance_primitive_offsets": "Return the primitive prefix sum for each backend instance.",
    "get_primitive_areas": "Return per-primitive areas (m²) as a numpy array.",
    "get_primitive_normals": "Return world-space per-primitive unit normals.",
    "get_primitive_mat_ids": "Return per-primitive material IDs as a numpy array (materialised on demand from "
                             "instance + mesh metadata).",
    "set_populate_primitive_soa": "Enable per-primitive SoA + per-instance lookup tables for the next build(). "
                                  "Required by EB / SIF / RRT-based paths.",
    "is_populate_primitive_soa": "Whether the per-primitive SoA will be (or has been) populated on the next build "
                                 "(true if explicitly enabled or implied by thermal/SIF mode).",
    "set_primitive_temperatures": "Upload per-primitive temperatures (K). Length must equal n_primitives(). "
                                  "Closesthit thermal mode reads these in preference to mat.params[2..4] when set.",
    "clear_primitive_temperatures": "Clear the per-primitive temperature override (kernel reverts to "
                                    "mat.params[2..4]).",
    "get_primitive_temperatures": "Return host-side per-primitive temperatures (mostly for testing).",
    "set_primitive_emissivities": "Upload per-primitive longwave emissivities. Length must equal n_primitives(). "
                                  "Used by the EB reverse-RT kernel for ε in the Lambertian emission term "
                                  "ε σ T⁴ / π.",
    "clear_primitive_emissivities": "Clear the per-primitive emissivity override.",
    "set_instance_turbid_thermal_state": "Upload conditional TurbidBoundary thermal state by instance.",
    "set_primitive_sif_spectra": "Upload per-primitive SIF emission spectra. spectra: "
                                 "float32[n_sif_bands * n_primitives] SoA (band-major). After upload, the backward "
                                 "kernel emits SIF from each hit primitive in SIF-only mode (set_sif_only_mode), "
                                 "with n_sif_bands equal to the band count; other modes emit no SIF.",
    "clear_primitive_sif_spectra": "Clear the per-primitive SIF emission spectra.",
    "set_instance_sif_spectra": "Upload per-instance TurbidBoundary SIF spectra in band-major layout "
                                "[n_sif_bands * num_instances].",
    "set_sif_only_mode": "Enable/disable SIF-only mode. When true the backward kernel returns pure SIF emission and "
                         "suppresses optical reflectance (BSDF/NEE/sky).",
}


def split_arguments(inside):
    """Top-level comma-separated parts of a signature's argument list."""
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(inside):
        if ch in "([":
            depth += 1
        elif ch in ")]":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(inside[start:i].strip())
            start = i + 1
    parts.append(inside[start:].strip())
    return [p for p in parts if p]


def registered_arguments(method):
    """The arguments of the binding layer's signature line in the form of METHODS."""
    line = method.__doc__.splitlines()[0]
    parts = split_arguments(line[line.index("(") + 1:line.rindex(") ->")])[1:]  # without self
    positional = parts.index("/") if "/" in parts else 0
    arguments = []
    for i, part in enumerate(parts):
        name = part.split(":", 1)[0].strip()
        default = part.split(" = ", 1)[1] if " = " in part else None
        if i < positional:
            arguments.append("/")
        elif name != "/":
            arguments.append(name if default is None else f"{name}={default}")
    return " ".join(arguments)


def test_methods_are_registered_in_order():
    registered = [name for name in vars(vorn_gpu.SceneManager) if not name.startswith("_")]
    assert registered == [name for name, _ in METHODS]


@pytest.mark.parametrize("name, arguments", METHODS, ids=[name for name, _ in METHODS])
def test_method_arguments_and_docstring(name, arguments):
    method = getattr(vorn_gpu.SceneManager, name)
    assert registered_arguments(method) == arguments
    docstring = method.__doc__.split("\n", 1)[1].strip()
    assert docstring.startswith(DOCSTRINGS.get(name, ""))


def test_the_constructor_takes_one_context_by_position():
    assert registered_arguments(vorn_gpu.SceneManager.__init__) == "/"
    for arguments in [(), (None,), ("context",), (0,)]:
        with pytest.raises(TypeError):
            vorn_gpu.SceneManager(*arguments)


@without_driver
def test_without_a_driver_no_context_exists_to_hold_a_scene():
    with pytest.raises(RuntimeError, match=r"^Failed to set CUDA device: "):
        vorn_gpu.SceneManager(vorn_gpu.OptiXContext())
