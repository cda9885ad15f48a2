#pragma once
#include <pybind11/pybind11.h>

namespace vorn::vulkan {
// vorn_gpu._vulkan_fault_injection: the memory-call refusals and live-buffer counts of a test build
// (vulkan/fault_injection.h); a user's build has no such submodule.
void bind_vulkan_fault_injection(pybind11::module_& m);
}  // namespace vorn::vulkan
