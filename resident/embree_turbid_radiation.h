#pragma once
// The CPU executor of the resident Turbid radiation workflow.
#include "embree/embree_scene_manager.h"
#include "turbid/turbid_process_contracts.h"
#include "turbid/turbid_state.h"

namespace vorn::embree {

// Shortwave absorbed by the sunlit and the shaded leaf of every sample of `domain`, traced through the
// built scene; returns the radiation-stage state for the caller to publish. Changes nothing.
turbid::TurbidStateData run_turbid_radiation(const EmbreeSceneManager& scene, const turbid::TurbidDomain& domain,
                                             const turbid::TurbidRadiationContract& contract);

}  // namespace vorn::embree
