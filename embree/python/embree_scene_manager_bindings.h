#pragma once
#include <pybind11/pybind11.h>

namespace vorn::embree {

// class EmbreeSceneManager(): the scene-description methods in registration order, then the
// closest-hit query.
void bind_embree_scene_manager(pybind11::module_& m);

}  // namespace vorn::embree
