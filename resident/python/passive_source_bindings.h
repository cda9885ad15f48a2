#pragma once
#include <pybind11/pybind11.h>

namespace vorn {

// _test_passive_source_contract_embree(EmbreeSceneManager, mode, a, b, c), all by position.
void bind_test_passive_source_contract_embree(pybind11::module_& m);

}  // namespace vorn
