#pragma once
// CPU executors of the physiology solver and the static photosynthesis process: one OpenMP pass over
// the leaf elements around the leaf model. The scene is not read; it is part of the signature so that
// every CPU process executor has the same shape.
#include "module/process_contracts.h"

namespace vorn::embree {

class EmbreeSceneManager;

// Photosynthesis per element from the band sum of its APAR; with dynamic_energy_balance also the leaf
// temperature (solve_leaf_temperature) or the heat fluxes at the given temperature.
PhysiologyResult solve_physiology(const EmbreeSceneManager& scene, const PhysiologyRequest& request);

// solve_physiology for the passes of the coupled dynamic-photosynthesis loop, whose leaves may have
// emissivity 0 (validate_coupled_physiology_request).
PhysiologyResult solve_coupled_physiology_pass(const EmbreeSceneManager& scene, const PhysiologyRequest& request);

// Sunlit and shaded fractions of each element solved separately and blended by the sunlit fraction.
PhotosynthesisStaticResult execute_photosynthesis_process_static(const EmbreeSceneManager& scene,
                                                                 const PhotosynthesisStaticRequest& request);

}  // namespace vorn::embree
