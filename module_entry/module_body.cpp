// The module body: every Python name of vorn_gpu is registered here, in one fixed order. Each step
// belongs to one subsystem; a subsystem that has not landed yet registers nothing in its step.
#include "module_entry/module_body.h"

#include "core/argument_rules.h"
#include "embree/python/cpu_workflow_bindings.h"
#include "embree/python/element_bindings.h"
#include "embree/python/forward_bindings.h"
#include "embree/python/lidar_bindings.h"
#include "embree/python/embree_process_bindings.h"
#include "embree/python/embree_scene_manager_bindings.h"
#include "microwave/python/microwave_bindings.h"
#include "module_entry/stub_docstrings.h"
#include "module/python/mesh_bindings.h"
#include "optix/python/optix_context_bindings.h"
#include "optix/python/optix_process_bindings.h"
#include "optix/python/optix_scene_manager_bindings.h"
#include "optix/python/simulator_bindings.h"
#include "optix/python/simulator_lidar_bindings.h"
#include "optix/python/simulator_microwave_bindings.h"
#include "resident/python/debug_turbid_samples_bindings.h"
#include "resident/python/joint_bindings.h"
#include "resident/python/turbid_domain_bindings.h"
#include "resident/python/turbid_field_bindings.h"
#include "resident/python/turbid_process_bindings.h"
#include "resident/python/turbid_state_bindings.h"
#include "vulkan/python/vulkan_context_bindings.h"
#include "vulkan/python/vulkan_process_bindings.h"
#include "vulkan/python/vulkan_scene_manager_bindings.h"

#if defined(VORN_EMULATED_DEVICE_BINDINGS)
#include "optix/emulation/python/emulated_device_bindings.h"
#endif
#if defined(VORN_VULKAN_FAULT_INJECTION)
#include "vulkan/python/vulkan_fault_bindings.h"
#endif

namespace py = pybind11;

namespace vorn {

namespace {

// Steps 1-4: private Turbid functions (domains, states, fields, processes).
void register_turbid_steps(py::module_& m) {
    register_turbid_domain_bindings(m);
    register_turbid_state_bindings(m);
    register_turbid_field_bindings(m);
    register_turbid_process_bindings(m);
}

// Step 5: joint thermo-physiology entries.
void register_joint_step(py::module_& m) { register_joint_thermo_physiology_bindings(m); }

// The shared rules of the arguments every backend refuses outside their range, for the docs' table of
// refusals and the tests of their endpoints: one dict per row, with the range as its refusals print it
// and its endpoints as the checks compare them.
void register_argument_rules(py::module_& m) {
    m.def("_argument_rules", [] {
        py::list rows;
        for (const core::ArgumentRule& rule : core::kArgumentRules) {
            py::dict row;
            row["call"] = rule.call;
            row["argument"] = rule.argument;
            row["range"] = core::rule_range_text(rule);
            row["low"] = rule.low;
            row["high"] = rule.high;
            row["low_open"] = rule.low_open;
            row["high_open"] = rule.high_open;
            row["unit"] = rule.unit;
            row["when"] = rule.when;
            row["give"] = rule.give;
            rows.append(row);
        }
        return rows;
    });
}

// Step 8: microwave reference evaluators.
void register_microwave_step(py::module_& m) {
    bind_evaluate_microwave_soil(m, "_evaluate_microwave_soil", py::arg("frequency"), py::arg("parameters"),
                                 py::arg("cosines"), py::arg("active") = false);
    bind_evaluate_microwave_soil_reflectivity(m, "_evaluate_microwave_soil_reflectivity", py::arg("frequency"),
                                              py::arg("parameters"), py::arg("cosines"),
                                              py::arg("allow_hallikainen") = false);
    bind_evaluate_microwave_trunk_ground(m, "_evaluate_microwave_trunk_ground", py::arg("frequency"),
                                         py::arg("soil_parameters"), py::arg("trunk_parameters"),
                                         py::arg("directions_to_trunk"), py::arg("directions_to_ground"),
                                         py::arg("ground_normals"));
    bind_evaluate_microwave_trunk(m, "_evaluate_microwave_trunk", py::arg("frequency"), py::arg("parameters"),
                                  py::arg("cosines"));
}

// Step 9: Vulkan ray-query backend (and in a test build, its memory-call refusals: the private submodule
// _vulkan_fault_injection).
void register_vulkan_step(py::module_& m) {
    m.attr("HAS_VULKAN") = py::bool_(true);
    vulkan::bind_vulkan_context(m);
    vulkan::bind_vulkan_scene_manager(m);
    vulkan::bind_solve_physiology_vulkan(m);
    vulkan::bind_execute_photosynthesis_process_static_vulkan(m);
    vulkan::bind_execute_photosynthesis_process_dynamic_vulkan(m);
    vulkan::bind_execute_energy_balance_process_vulkan(m);
    vulkan::bind_finalize_sif_process_vulkan(m);
    vulkan::bind_assemble_sif_source_vulkan(m);
    bind_debug_turbid_samples_vulkan(m, "_debug_turbid_samples_vulkan", py::arg("context"), py::arg("scene"),
                                     py::arg("shader_path"), py::arg("request"), py::arg("quality"), py::arg("seed"),
                                     py::arg("sample_budget") = 0, py::arg("max_candidates") = 0);
    vulkan::bind_list_vulkan_devices(m);
#if defined(VORN_VULKAN_FAULT_INJECTION)
    vulkan::bind_vulkan_fault_injection(m);  // test builds only
#endif
}

// Step 10: OptiX/CUDA backend, then the procedural mesh generators (and in a test build on the emulated
// device, its controls: the private submodule _emulated_device).
void register_optix_step(py::module_& m) {
    m.attr("HAS_OPTIX") = py::bool_(true);
    optix::bind_optix_context(m);
    optix::bind_optix_scene_manager(m);
    optix::SimulatorClass simulator = optix::bind_optix_simulator(m);
    optix::bind_simulator_lidar(simulator);
    optix::bind_simulator_microwave(simulator);
    optix::bind_solve_physiology_optix(m);
    optix::bind_execute_photosynthesis_process_static_optix(m);
    optix::bind_execute_photosynthesis_process_dynamic_optix(m);
    optix::bind_execute_energy_balance_process_optix(m);
    optix::bind_finalize_sif_process_optix(m);
    optix::bind_assemble_sif_source_optix(m);
    bind_debug_turbid_samples_optix(m, "_debug_turbid_samples_optix", py::arg("context"), py::arg("scene"),
                                    py::arg("ptx_path"), py::arg("request"), py::arg("quality"), py::arg("seed"),
                                    py::arg("sample_budget") = 0, py::arg("max_candidates") = 0);
    optix::bind_device_info(m);
    bind_make_ground_plane(m);
    bind_make_sphere(m);
    bind_make_cylinder(m);
#if defined(VORN_EMULATED_DEVICE_BINDINGS)
    emulation::bind_emulated_device(m);  // test builds only
#endif
}

// Step 11: CPU (Embree) backend.
void register_embree_step(py::module_& m) {
    m.attr("HAS_EMBREE") = py::bool_(true);
    embree::bind_embree_scene_manager(m);
    embree::bind_simulate_cpu(m);
    embree::bind_simulate_brf_cpu(m);
    embree::bind_simulate_forward_cpu(m);
    embree::bind_simulate_flux_cpu(m);
    embree::bind_run_energy_balance_multiband_cpu(m);
    embree::bind_run_energy_balance_cpu(m);
    embree::bind_run_turbid_leaf_rrt_cpu(m);
    embree::bind_solve_physiology_cpu(m);
    embree::bind_execute_photosynthesis_process_static_cpu(m);
    embree::bind_execute_photosynthesis_process_dynamic_cpu(m);
    embree::bind_execute_energy_balance_process_cpu(m);
    embree::bind_finalize_sif_process_cpu(m);
    embree::bind_assemble_sif_source_cpu(m);
    embree::bind_simulate_lidar_cpu(m);
    bind_debug_turbid_samples_embree(m, "_debug_turbid_samples_embree", py::arg("scene"), py::arg("request"),
                                     py::arg("quality"), py::arg("seed"), py::arg("sample_budget") = 0,
                                     py::arg("max_candidates") = 0);
}

}  // namespace

void register_module_bindings(py::module_& m) {
    register_turbid_steps(m);
    register_joint_step(m);
    m.attr("__doc__") = py::str("VORN - multi-backend 3D Radiative Transfer Model");
    m.attr("__version__") = py::str("3.0.0rc1");
    register_argument_rules(m);
    register_microwave_step(m);
    register_vulkan_step(m);
    register_optix_step(m);
    register_embree_step(m);
    attach_stub_docstrings(m);
}

}  // namespace vorn
