"""The module body registers every name once, in one fixed order (steps 1 to 11)."""
import vorn_gpu

BACKENDS = ("embree", "optix", "vulkan")


def per_backend(*stems):
    return [f"{stem}_{b}" for b in BACKENDS for stem in stems]


EXPECTED_ORDER = (
    ["TURBID_MAX_SAMPLE_BUDGET", "_test_turbid_domain_id_exhaustion"]
    + per_backend("_preflight_turbid_sampling", "_set_turbid_commit_failure", "_debug_turbid_residency",
                  "_build_turbid_domains", "_build_turbid_domain", "_extend_turbid_samples",
                  "_turbid_domain_revisions", "_debug_turbid_domain_samples", "_debug_turbid_scene_relations")
    + per_backend("_build_turbid_state", "_aggregate_turbid_state", "_debug_turbid_state_residency",
                  "_test_turbid_weighted_reduction")
    + per_backend("_build_turbid_field", "_lookup_turbid_field", "_debug_turbid_field",
                  "_debug_turbid_field_residency", "_build_turbid_thermal_source", "_build_turbid_sif_source")
    + per_backend("_test_passive_source_contract", "_execute_turbid_radiation_field",
                  "_execute_turbid_static_physiology", "_execute_turbid_energy_balance")
    + per_backend("_execute_joint_thermo_physiology")
    + ["__doc__", "__version__", "_argument_rules",
       "_evaluate_microwave_soil", "_evaluate_microwave_soil_reflectivity", "_evaluate_microwave_trunk_ground",
       "_evaluate_microwave_trunk",
       "HAS_VULKAN", "VulkanContext", "VulkanSceneManager", "_traced_scene",
       "solve_physiology_vulkan", "execute_photosynthesis_process_static_vulkan",
       "execute_photosynthesis_process_dynamic_vulkan", "execute_energy_balance_process_vulkan",
       "finalize_sif_process_vulkan", "assemble_sif_source_vulkan", "_debug_turbid_samples_vulkan",
       "list_vulkan_devices", "_vulkan_fault_injection",
       "HAS_OPTIX", "OptiXContext", "SceneManager", "Simulator",
       "solve_physiology_optix", "execute_photosynthesis_process_static_optix",
       "execute_photosynthesis_process_dynamic_optix", "execute_energy_balance_process_optix",
       "finalize_sif_process_optix", "assemble_sif_source_optix", "_debug_turbid_samples_optix", "device_info",
       "make_ground_plane", "make_sphere", "make_cylinder", "_emulated_device",
       "HAS_EMBREE", "EmbreeSceneManager",
       "simulate_cpu", "simulate_brf_cpu", "simulate_forward_cpu", "simulate_flux_cpu",
       "run_energy_balance_multiband_cpu", "run_energy_balance_cpu", "run_turbid_leaf_rrt_cpu",
       "solve_physiology_cpu", "execute_photosynthesis_process_static_cpu",
       "execute_photosynthesis_process_dynamic_cpu", "execute_energy_balance_process_cpu",
       "finalize_sif_process_cpu", "assemble_sif_source_cpu", "simulate_lidar_cpu",
       "_debug_turbid_samples_embree", "_embree_fault_injection"]
)

# CPython's own module attributes, set before the body runs.
STANDARD = {"__name__", "__loader__", "__package__", "__spec__", "__file__"}


def test_registered_names_follow_the_fixed_order():
    assert len(EXPECTED_ORDER) == len(set(EXPECTED_ORDER))
    # __doc__ exists from module creation; its place in the order is checked by its value elsewhere
    registered = [name for name in vars(vorn_gpu) if name not in STANDARD | {"__doc__"}]
    unknown = [name for name in registered if name not in EXPECTED_ORDER]
    assert unknown == []
    positions = [EXPECTED_ORDER.index(name) for name in registered]
    assert positions == sorted(positions), registered


def test_turbid_sample_budget_attribute():
    assert type(vorn_gpu.TURBID_MAX_SAMPLE_BUDGET) is int
    assert vorn_gpu.TURBID_MAX_SAMPLE_BUDGET == 4194303
