#pragma once
#include <pybind11/pybind11.h>

namespace vorn {

// Per backend: _build_turbid_state_*, _aggregate_turbid_state_*, _debug_turbid_state_residency_*,
// _test_turbid_weighted_reduction_*.
void register_turbid_state_bindings(pybind11::module_& m);

}  // namespace vorn
