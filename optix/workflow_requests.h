#pragma once
// The request and result records of the OptiX simulator's optical workflows, filled by the Python
// binding (or, for the energy-balance and Turbid leaf forms, by the process executors and resident
// workflows) and read by vorn::Simulator. Pointers point into caller-owned host arrays that stay valid
// for the call.
#include <cstdint>
#include <vector>

#include "module/progress.h"

namespace vorn {

struct SimulatorForwardRequest {
    std::int32_t nx = 0;
    std::int32_t ny = 0;
    std::vector<float> layer_heights;  // L + 1 boundaries, bottom to top
    std::int64_t num_photons = 10000000;
    bool per_leaf = false;
    std::vector<float> brf_directions;  // 3 per direction, traced unit length (unit_directions)
    std::int32_t num_brf_dirs = 0;
    float prob_sun = 1.0f;
    bool decompose = false;
    bool track_incident = false;
    std::int32_t max_depth = 0;
    std::int32_t terrain_instance_id = -1;
    ProgressCallback progress;
};

struct SimulatorFluxRequest {
    std::int32_t nx = 0;
    std::int32_t ny = 0;
    std::int64_t num_photons = 0;
    float prob_sun = 1.0f;
    std::int32_t max_bounces = 0;
    std::int32_t max_depth = 0;  // replaced by a positive VORN_MAX_DEPTH
    std::int32_t rr_depth = 0;
    bool decompose = false;
    ProgressCallback progress;
};

// Single-band element reverse ray tracing. band_type 0 is the shortwave pass (sun, sky diffuse,
// albedos), 1 the longwave pass (sky longwave).
struct EbRrtRequest {
    std::int32_t band_type = 0;
    std::int32_t n_samples = 0;
    float sun_irradiance = 0.0f;
    float sky_diffuse_radiance = 0.0f;
    float sky_lw_radiance = 0.0f;
    float sun_dir_x = 0.0f;
    float sun_dir_y = 0.0f;
    float sun_dir_z = 1.0f;
    bool two_sided = true;
    const float* sw_albedos = nullptr;  // one per primitive
    std::uint32_t sw_albedo_count = 0;
    ProgressCallback batch_report;  // between launches (Simulator::launch_in_chunks); may be empty
};
using EnergyBalanceRequest = EbRrtRequest;

// Device pointers into the simulator's buffers, valid until its next single-band call.
struct EbRrtDeviceResult {
    float* top = nullptr;     // one per primitive
    float* bottom = nullptr;  // one per primitive; null when one-sided
    std::int32_t count = 0;
};

// Multiband element reverse ray tracing; band-major arrays ([band][primitive]).
struct EbRrtMultibandRequest {
    std::int32_t n_bands = 0;
    std::int32_t n_samples = 0;
    std::int32_t max_depth = 0;
    float sun_dir_x = 0.0f;
    float sun_dir_y = 0.0f;
    float sun_dir_z = 1.0f;
    bool two_sided = true;
    const float* sun_irradiance = nullptr;        // n_bands, or null for zero
    const float* sky_diffuse_radiance = nullptr;  // n_bands, or null for zero
    const float* sky_directional_table = nullptr;  // [n_bands][16][32]
    std::uint32_t sky_directional_count = 0;
    const float* sw_albedos = nullptr;
    std::uint32_t sw_albedo_count = 0;
    const float* sw_reflectance = nullptr;  // the three together, or none
    const float* sw_back_reflectance = nullptr;
    const float* sw_transmittance = nullptr;
    std::uint32_t split_optics_count = 0;
    ProgressCallback batch_report;  // as above
};
using EnergyBalanceMultibandRequest = EbRrtMultibandRequest;

// Turbid leaf reverse ray tracing from host leaf samples, or, when `resident_samples` is set, from the
// scene's device-resident Turbid samples (which the workflow unpacks on the device first).
struct TurbidLeafRrtRequest {
    const float* positions = nullptr;  // 3 per sample
    const float* normals = nullptr;    // 3 per sample
    const std::int32_t* medium_ids = nullptr;
    const std::int32_t* instance_ids = nullptr;  // null: -1 for every sample
    const std::int32_t* active_medium_offsets = nullptr;  // n_samples + 1
    const std::int32_t* active_medium_ids = nullptr;
    const std::int32_t* active_instance_ids = nullptr;
    const void* resident_samples = nullptr;  // device TurbidLeafAreaSample records
    const void* resident_owner_offsets = nullptr;  // device, per owner
    const std::int32_t* owner_medium_ids = nullptr;
    const std::int32_t* owner_instance_ids = nullptr;
    const std::int32_t* owner_active_offsets = nullptr;  // owners + 1
    const std::int32_t* owner_active_medium_ids = nullptr;
    const std::int32_t* owner_active_instance_ids = nullptr;
    std::int32_t owner_count = 0;
    std::int32_t owner_active_count = 0;
    std::int32_t n_active = 0;
    std::int32_t n_samples = 0;
    std::int32_t n_bands = 0;
    std::int32_t rays_per_sample = 64;
    std::int32_t max_depth = 8;
    std::uint64_t seed = 0;
    float sun_dir_x = 0.0f;
    float sun_dir_y = 0.0f;
    float sun_dir_z = 1.0f;
    const float* sun_irradiance = nullptr;        // n_bands, or null for zero
    const float* sky_diffuse_radiance = nullptr;  // n_bands, or null for zero
    const float* sky_directional_table = nullptr;  // [n_bands][16][32]
    std::uint32_t sky_directional_count = 0;
    const float* medium_reflectance = nullptr;  // [media][n_bands]
    const float* medium_back_reflectance = nullptr;
    const float* medium_transmittance = nullptr;
    bool thermal_mode = false;
    const float* instance_lw_radiance = nullptr;  // one per scene instance
    const float* instance_emissivity = nullptr;
    const float* instance_lw_radiance_view = nullptr;  // device; used instead of the host array
    const float* instance_emissivity_view = nullptr;
    ProgressCallback batch_report;  // as above
};

// Device pointers into the simulator's buffers, band-major ([band][sample]), valid until its next
// Turbid leaf call.
struct TurbidLeafRrtDeviceResult {
    float* top = nullptr;
    float* bottom = nullptr;
    float* direct_top = nullptr;
    float* direct_bottom = nullptr;
    float* sunlit_probability = nullptr;  // one per sample
    std::int32_t n_samples = 0;
    std::int32_t n_bands = 0;
};

}  // namespace vorn
