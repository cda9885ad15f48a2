/*
 * Attaches one Python test function that forwards a mode and three floats to the common
 * passive-source evaluation with Embree's identity strings; its scene argument is not read.
 */
#include "resident/python/passive_source_bindings.h"

#include <cstdint>

#include "embree/scene_manager.h"
#include "turbid/python/passive_source_contract.h"

namespace py = pybind11;

namespace vorn {

void bind_test_passive_source_contract_embree(py::module_& m) {
    m.def("_test_passive_source_contract_embree",
          [](const embree::EmbreeSceneManager& /*scene*/, std::int32_t mode, float a, float b, float c) {
              return turbid::evaluate_passive_source_contract(mode, a, b, c, "embree",
                                                              "embree.cpp.passive_source_contract");
          });
}

}  // namespace vorn
