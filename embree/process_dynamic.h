#pragma once
// CPU dynamic photosynthesis: photosynthesis, stomatal conductance and leaf temperature of every
// triangle solved together with the longwave exchange between the triangles and the sky, in the damped
// fixed-point loop of the coupled drivers. Shortwave absorption and APAR are inputs.
#include "embree/embree_scene_manager.h"
#include "module/process_contracts.h"

namespace vorn::embree {

// Validates, requires n_elements == the scene's primitive count and a built scene (both refused before
// the scene is touched), installs the request's emissivities as the scene's per-primitive emissivity
// override and runs the coupled solve. On success the scene keeps that override and the temperature
// override of the last longwave pass; on any failure both overrides are as they were before the call.
PhotosynthesisDynamicResult execute_photosynthesis_process_dynamic(EmbreeSceneManager& scene,
                                                                   const PhotosynthesisDynamicRequest& request);

}  // namespace vorn::embree
