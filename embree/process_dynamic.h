#pragma once
// CPU dynamic photosynthesis: photosynthesis, stomatal conductance and leaf temperature of every
// triangle solved together with the longwave exchange between the triangles and the sky, in the damped
// fixed-point loop of the energy-balance process. Shortwave absorption and APAR are inputs.
#include <cstdint>
#include <vector>

#include "embree/scene_manager.h"
#include "module/execution_identity.h"
#include "module/process_contracts.h"

namespace vorn::embree {

struct DynamicPhotosynthesisLoopState {
    std::vector<float> temperature;  // current element temperatures, K
    std::vector<float> absorbed_longwave_top;
    std::vector<float> absorbed_longwave_bottom;
    std::vector<float> absorbed_longwave;
    std::vector<float> max_dt_history;
    std::vector<std::uint8_t> element_converged;
    PhysiologyResult physiology;  // the last physiology pass
    std::int32_t iterations = 0;
    bool converged = false;
    float final_max_temperature_change = 0;
};

// Validates, requires n_elements == the scene's primitive count and a built scene (both refused before
// the scene is touched), installs the request's emissivities as the scene's per-primitive emissivity
// override and runs the coupled solve. The scene keeps that override and the temperature override of
// the last longwave pass.
PhotosynthesisDynamicResult execute_photosynthesis_process_dynamic(EmbreeSceneManager& scene,
                                                                   const PhotosynthesisDynamicRequest& request);

PhotosynthesisDynamicResult run_dynamic_photosynthesis_coupled(const PhotosynthesisDynamicRequest& request,
                                                               EmbreeSceneManager& scene, NativeBackend backend,
                                                               const char* executor);

}  // namespace vorn::embree
