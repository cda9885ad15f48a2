#pragma once
#include <pybind11/pybind11.h>

#include <memory>

#include "embree/scene_manager.h"

namespace vorn::embree {

using EmbreeSceneManagerClass = pybind11::class_<EmbreeSceneManager, std::unique_ptr<EmbreeSceneManager>>;

// The Python class EmbreeSceneManager with every method, in registration order.
EmbreeSceneManagerClass register_embree_scene_manager_class(pybind11::module_& m);

}  // namespace vorn::embree
