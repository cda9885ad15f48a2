#pragma once
#include <pybind11/pybind11.h>

namespace vorn {

// TURBID_MAX_SAMPLE_BUDGET, _test_turbid_domain_id_exhaustion, then each backend's nine domain functions.
void register_turbid_domain_bindings(pybind11::module_& m);

}  // namespace vorn
