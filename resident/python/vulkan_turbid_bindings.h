#pragma once
#include <pybind11/pybind11.h>

namespace vorn {

// The Vulkan backend's nine Turbid domain functions, in registration order.
void register_vulkan_turbid_domain_functions(pybind11::module_& m);
// _build_turbid_state_vulkan, _aggregate_turbid_state_vulkan, _debug_turbid_state_residency_vulkan,
// _test_turbid_weighted_reduction_vulkan.
void register_vulkan_turbid_state_functions(pybind11::module_& m);
// The six _vulkan TurbidField functions (build, lookup, diagnostics, residency, thermal and SIF sources).
void register_vulkan_turbid_field_functions(pybind11::module_& m);

}  // namespace vorn
