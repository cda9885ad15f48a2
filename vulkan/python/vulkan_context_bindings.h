#pragma once
#include <pybind11/pybind11.h>

namespace vorn::vulkan {
// class VulkanContext(device=0)
void bind_vulkan_context(pybind11::module_& m);
// list_vulkan_devices() -> list of device dicts in ranked order
void bind_list_vulkan_devices(pybind11::module_& m);
}  // namespace vorn::vulkan
