#pragma once
#include <pybind11/pybind11.h>

namespace vorn::vulkan {
// class VulkanSceneManager(context, trace_shader): the scene-description methods in registration
// order, then the closest-hit query.
void bind_vulkan_scene_manager(pybind11::module_& m);
}  // namespace vorn::vulkan
