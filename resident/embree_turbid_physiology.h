#pragma once
// The CPU executor of the resident Turbid static-physiology workflow.
#include "embree/embree_scene_manager.h"
#include "turbid/turbid_process_contracts.h"
#include "turbid/turbid_state.h"

namespace vorn::embree {

// Photosynthesis, conductance, ci and fluorescence yield of the sunlit and shaded leaf of every sample
// at the owners' prescribed temperatures, driven by a radiation-stage state of the same domain.
turbid::TurbidStateData run_turbid_static_physiology(const EmbreeSceneManager& scene,
                                                     const turbid::TurbidDomain& domain,
                                                     const turbid::StaticPhysiologyContract& contract,
                                                     const turbid::TurbidState& radiation_state);

// The per-sample solve behind the executor, without the scene check.
turbid::TurbidStateData assemble_turbid_static_physiology_cpu(const turbid::TurbidDomain& domain,
                                                              const turbid::StaticPhysiologyContract& contract,
                                                              const turbid::TurbidState& radiation_state);

}  // namespace vorn::embree
