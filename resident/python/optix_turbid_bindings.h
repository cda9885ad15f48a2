#pragma once
#include <pybind11/pybind11.h>

namespace vorn {

// The OptiX backend's nine Turbid domain functions, in registration order.
void register_optix_turbid_domain_functions(pybind11::module_& m);
// _build_turbid_state_optix, _aggregate_turbid_state_optix, _debug_turbid_state_residency_optix,
// _test_turbid_weighted_reduction_optix.
void register_optix_turbid_state_functions(pybind11::module_& m);
// The six _optix TurbidField functions (build, lookup, diagnostics, residency, thermal and SIF sources).
void register_optix_turbid_field_functions(pybind11::module_& m);

}  // namespace vorn
