#pragma once
// The CPU executor of the resident Turbid energy-balance workflow: sunlit and shaded leaf temperatures
// of every sample, with the owners' longwave exchange traced through the scene in every iteration.
#include "embree/embree_scene_manager.h"
#include "turbid/turbid_process_contracts.h"
#include "turbid/turbid_state.h"

namespace vorn::embree {

// `source_state` is the radiation- or static-physiology-stage state the contract's source token names.
turbid::TurbidStateData run_turbid_energy_balance(const EmbreeSceneManager& scene, const turbid::TurbidDomain& domain,
                                                  const turbid::TurbidEnergyBalanceContract& contract,
                                                  const turbid::TurbidState& source_state);

}  // namespace vorn::embree
