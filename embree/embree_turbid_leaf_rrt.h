#pragma once
// Turbid leaf reverse ray tracing: the irradiance on both faces of virtual leaves inside optical turbid
// media, from diffuse rays traced through surfaces and media and the direct sun with its transmittance.
#include <cstdint>

#include "core/turbid_leaf_paths.h"
#include "embree/embree_scene_manager.h"
#include "module/optical_results.h"
#include "module/progress.h"

namespace vorn::embree {

// Views on caller-owned arrays; the engine only reads them and checks none of their lengths (the
// Python function and the subsystem-6 callers do). A null optional array counts as absent.
struct TurbidLeafRrtCpuRequest {
    const float* positions = nullptr;                 // 3 per sample
    const float* normals = nullptr;                   // 3 per sample; normalised by the engine
    const std::int32_t* medium_ids = nullptr;         // the sample's own medium, -1 for none
    const std::int32_t* instance_ids = nullptr;       // null: -1 for every sample
    const std::int32_t* active_medium_offsets = nullptr;  // n_samples + 1
    const std::int32_t* active_medium_ids = nullptr;
    const std::int32_t* active_instance_ids = nullptr;
    std::int32_t n_samples = 0;
    std::int32_t n_active = 0;  // length of active_medium_ids
    std::int32_t n_bands = 0;   // also the band stride of medium optics and material spectra
    std::int32_t rays_per_sample = 64;
    std::int32_t max_depth = 8;
    std::uint64_t seed = 0;
    const float* sun_irradiance = nullptr;         // n_bands
    const float* sky_diffuse_radiance = nullptr;   // n_bands
    const float* sky_directional_table = nullptr;  // n_bands x 16 x 32
    const float* medium_reflectance = nullptr;       // medium * n_bands + band
    const float* medium_back_reflectance = nullptr;  // same index
    const float* medium_transmittance = nullptr;     // same index
    bool thermal_mode = false;
    const float* instance_lw_radiance = nullptr;  // per instance
    const float* instance_emissivity = nullptr;   // per instance
    float sun_direction[3] = {0.0f, 0.0f, 1.0f};  // towards the sun; normalised by the engine
    // Runs on the calling thread after each batch of samples (samples done, samples in all, milliseconds):
    // the run's Ctrl-C check; its exception ends the run. May be empty.
    ProgressCallback batch_report;
};

// Five zero-filled tallies, band-major (band b, sample s at b n_samples + s), sunlit_probability per
// sample; all empty-sized work (no samples, no bands) returns them at once.
TurbidLeafRrtResult run_turbid_leaf_rrt_cpu(const EmbreeSceneManager& scene, const TurbidLeafRrtCpuRequest& request);

// The path inputs of a request.
TurbidLeafPathInputs turbid_leaf_path_inputs(const TurbidLeafRrtCpuRequest& request);

}  // namespace vorn::embree
