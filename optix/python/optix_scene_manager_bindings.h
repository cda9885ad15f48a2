#pragma once
#include <pybind11/pybind11.h>

namespace vorn::optix {
// class SceneManager(context): the scene-description methods in their registration order
void bind_optix_scene_manager(pybind11::module_& m);
}  // namespace vorn::optix
