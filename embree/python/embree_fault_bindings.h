#pragma once
#include <pybind11/pybind11.h>

namespace vorn::embree {
// vorn_gpu._embree_fault_injection: the allocation refusals and held bytes of a test build
// (embree/embree_fault_injection.h); a user's build has no such submodule.
void bind_embree_fault_injection(pybind11::module_& m);
}  // namespace vorn::embree
