#pragma once
#include <pybind11/pybind11.h>

namespace vorn {

// Per backend: _build_turbid_field_*, _lookup_turbid_field_*, _debug_turbid_field_*,
// _debug_turbid_field_residency_*, _build_turbid_thermal_source_*, _build_turbid_sif_source_*.
void register_turbid_field_bindings(pybind11::module_& m);

}  // namespace vorn
