// The module body: every Python name of vorn_gpu is registered here, in one fixed order. Each step
// belongs to one subsystem; a subsystem that has not landed yet registers nothing in its step.
#include "module/entry/module_body.h"

#include "module/python/mesh_bindings.h"

namespace py = pybind11;

namespace vorn {

namespace {

// Steps 1-4: private Turbid functions (domains, states, fields, processes).
void register_turbid_steps(py::module_& /*m*/) {}

// Step 5: joint thermo-physiology entries.
void register_joint_step(py::module_& /*m*/) {}

// Step 8: microwave reference evaluators.
void register_microwave_step(py::module_& /*m*/) {}

// Step 9: Vulkan ray-query backend.
void register_vulkan_step(py::module_& m) { m.attr("HAS_VULKAN") = py::bool_(true); }

// Step 10: OptiX/CUDA backend, then the procedural mesh generators.
void register_optix_step(py::module_& m) {
    m.attr("HAS_OPTIX") = py::bool_(true);
    bind_make_ground_plane(m);
    bind_make_sphere(m);
    bind_make_cylinder(m);
}

// Step 11: CPU (Embree) backend.
void register_embree_step(py::module_& m) { m.attr("HAS_EMBREE") = py::bool_(true); }

}  // namespace

void register_module_bindings(py::module_& m) {
    register_turbid_steps(m);
    register_joint_step(m);
    m.attr("__doc__") = py::str("VORN - multi-backend 3D Radiative Transfer Model");
    m.attr("__version__") = py::str("3.0.0rc1");
    register_microwave_step(m);
    register_vulkan_step(m);
    register_optix_step(m);
    register_embree_step(m);
}

}  // namespace vorn
