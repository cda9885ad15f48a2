/*
 * Declares the binders that attach a sample-drawing debug function for Embree, OptiX and Vulkan.
 * The caller passes the Python name and the argument objects, so names and defaults are decided at
 * the call. The two limits are py::arg_v, pybind11's argument with a default value, while the
 * others must be supplied by the Python caller.
 */
#pragma once
#include <pybind11/pybind11.h>

namespace vorn {

// Each attaches `name`: samples a domain request on its backend without building or storing anything and
// returns the sample dict wrapped with the sampler's execution identity. Returns m.
pybind11::module_& bind_debug_turbid_samples_embree(pybind11::module_& m, const char* name,
                                                    const pybind11::arg& scene, const pybind11::arg& request,
                                                    const pybind11::arg& quality, const pybind11::arg& seed,
                                                    const pybind11::arg_v& sample_budget,
                                                    const pybind11::arg_v& max_candidates);
// Python arguments bind in the order context, scene, ptx_path, request, quality, seed and then the
// two limits.
pybind11::module_& bind_debug_turbid_samples_optix(pybind11::module_& m, const char* name,
                                                   const pybind11::arg& context, const pybind11::arg& scene,
                                                   const pybind11::arg& ptx_path, const pybind11::arg& request,
                                                   const pybind11::arg& quality, const pybind11::arg& seed,
                                                   const pybind11::arg_v& sample_budget,
                                                   const pybind11::arg_v& max_candidates);
// Here shader_path stands where the OptiX binder has ptx_path, so positional calls have the same
// shape on both GPU backends.
pybind11::module_& bind_debug_turbid_samples_vulkan(pybind11::module_& m, const char* name,
                                                    const pybind11::arg& context, const pybind11::arg& scene,
                                                    const pybind11::arg& shader_path, const pybind11::arg& request,
                                                    const pybind11::arg& quality, const pybind11::arg& seed,
                                                    const pybind11::arg_v& sample_budget,
                                                    const pybind11::arg_v& max_candidates);

}  // namespace vorn
