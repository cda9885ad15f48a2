#pragma once
#include <pybind11/pybind11.h>

namespace vorn {

// Per backend, in the order embree, optix, vulkan: _test_passive_source_contract_*,
// _execute_turbid_radiation_field_*, _execute_turbid_static_physiology_*, _execute_turbid_energy_balance_*
// (the CPU and Vulkan backends' now; the OptiX backend's join with them). All arguments positional.
void register_turbid_process_bindings(pybind11::module_& m);

}  // namespace vorn
