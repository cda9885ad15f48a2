#pragma once
// The photon source of the CPU forward tracers: the shared source of core/photon_source.h read off
// the CPU scene.
#include <cstdint>

#include "core/photon_source.h"
#include "embree/embree_scene_manager.h"

namespace vorn::embree {

// The sources' geometry of the scene as it is now.
core::PhotonSource photon_source_scene(const EmbreeSceneManager& scene);

}  // namespace vorn::embree
