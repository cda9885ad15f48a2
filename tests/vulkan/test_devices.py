import pytest

import vorn_gpu

DEVICE_KEYS = [
    "device_index", "physical_index", "name", "vendor_id", "device_id", "device_type", "is_discrete",
    "api_version", "device_local_memory_mb", "has_compute_queue", "has_acceleration_structure",
    "has_ray_query", "has_buffer_device_address", "compatible", "unavailable_reason",
]
TYPE_RANK = {2: 0, 1: 1, 3: 2, 4: 3, 0: 4}


def test_lavapipe_is_listed_compatible_and_ranked():
    devices = vorn_gpu.list_vulkan_devices()
    assert devices, "lavapipe must be visible"
    for device in devices:
        assert list(device) == DEVICE_KEYS
        assert device["is_discrete"] == (device["device_type"] == 2)
        assert device["compatible"] == (device["unavailable_reason"] == "")
        if device["compatible"]:
            assert device["has_compute_queue"] and device["has_acceleration_structure"]
            assert device["has_ray_query"] and device["has_buffer_device_address"]
            assert device["api_version"] >= (1 << 22) | (2 << 12)
    compatible = [d for d in devices if d["compatible"]]
    assert [d["device_index"] for d in compatible] == list(range(len(compatible)))
    assert all(d["device_index"] == -1 for d in devices if not d["compatible"])
    # compatible first, then device type rank, then more memory
    keys = [(not d["compatible"], TYPE_RANK[d["device_type"]], -d["device_local_memory_mb"]) for d in devices]
    assert keys == sorted(keys)
    assert any(d["compatible"] and "llvmpipe" in d["name"] for d in devices)


def test_context_opens_the_listed_device(context):
    listed = vorn_gpu.list_vulkan_devices()[0]
    assert context.device_name() == listed["name"]
    assert context.device_index() == 0
    assert context.physical_device_index() == listed["physical_index"]
    assert context.total_vram_mb() == listed["device_local_memory_mb"]
    assert context.api_version() == listed["api_version"]
    assert context.queue_family_index() >= 0
    default = vorn_gpu.VulkanContext()
    assert default.device_name() == context.device_name()


def test_context_index_errors():
    count = sum(d["compatible"] for d in vorn_gpu.list_vulkan_devices())
    with pytest.raises(IndexError, match="^Vulkan device index must be non-negative$"):
        vorn_gpu.VulkanContext(-1)
    with pytest.raises(IndexError, match=rf"^Vulkan compatible device index {count} is outside \[0, {count}\)$"):
        vorn_gpu.VulkanContext(device=count)
    with pytest.raises(TypeError):
        vorn_gpu.VulkanContext(0.0)


def test_registration_order():
    names = [n for n in vars(vorn_gpu) if not n.startswith("__")]
    vulkan = [n for n in names if n in ("HAS_VULKAN", "VulkanContext", "VulkanSceneManager", "list_vulkan_devices")]
    assert vulkan == ["HAS_VULKAN", "VulkanContext", "VulkanSceneManager", "list_vulkan_devices"]


SCENE_METHODS = """add_mesh add_instance add_instance_xform add_instances_xform update_instance_transform refit_ias
refit_instances set_num_bands add_material upload_spectral_params update_spectral_params set_optical_turbid_media
num_optical_turbid_media material_medium_ids optical_turbid_medium sample_combined_free_path
conditional_hotspot_transmittance geometry_build_revision set_emitter update_emitter_direction set_sensor set_sky
set_directional_sky set_hw_sky set_repetitive set_thermal_mode thermal_mode band_wavelengths n_primitives
instance_triangle_counts get_instance_primitive_offsets is_populate_primitive_soa set_populate_primitive_soa
get_primitive_mat_ids get_primitive_areas get_primitive_normals primitive_geometry set_primitive_emissivities
get_primitive_emissivities repetitive_config set_primitive_temperatures clear_primitive_temperatures
get_primitive_temperatures set_primitive_sif_spectra clear_primitive_sif_spectra set_instance_turbid_thermal_state
clear_instance_turbid_thermal_state set_instance_sif_spectra clear_instance_sif_spectra
set_instance_sif_source_fields clear_instance_sif_source_fields set_sif_only_mode set_measurement_plane
clear_for_reuse build_reuse_geometry build_reuse_gas build is_built has_meshes has_gpu_meshes num_instances
total_triangles max_height min_height aabb sensor_config trace_closest""".split()


# The workflow methods after the table, in this order (those that are built so far).
WORKFLOW_METHODS = """trace_closest simulate_backward simulate_flux simulate_forward_radiation simulate_brf
run_energy_balance_gpu run_energy_balance_multiband_gpu run_microwave_wavefront run_turbid_leaf_rrt_gpu
simulate_lidar""".split()


def test_scene_manager_method_table():
    registered = [n for n in vars(vorn_gpu.VulkanSceneManager) if not n.startswith("_")]
    assert registered[:len(SCENE_METHODS)] == SCENE_METHODS
    workflows = registered[len(SCENE_METHODS) - 1:]
    assert workflows == [n for n in WORKFLOW_METHODS if n in workflows]
    assert {"run_energy_balance_gpu", "run_energy_balance_multiband_gpu", "run_turbid_leaf_rrt_gpu"} <= set(workflows)
    assert [n for n in vars(vorn_gpu.VulkanContext) if not n.startswith("_")] == [
        "device_name", "device_index", "physical_device_index", "total_vram_mb", "api_version",
        "queue_family_index"]
