#pragma once
// Host side of the Vulkan LiDAR (lidar.spv): the request checks, the plan of one run (bins, footprint,
// pulse kernel, dispatch) and the push-constant block. The program reads the scene as the device scene
// tables hold it (vulkan/device_scene_tables.h).
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/scene_description.h"
#include "module/optical_results.h"
#include "vulkan/device_scene_tables.h"
#include "vulkan/pipelines.h"
#include "vulkan/vulkan_lidar_bindings.h"

namespace vorn::vulkan {

struct LidarRequest {
    std::span<const float> pulse_origins;     // 3 per pulse
    std::span<const float> pulse_directions;  // 3 per pulse, traced unit length (unit_directions)
    std::int32_t num_pulses = 0;
    float beam_half_angle_rad = 0.0f;
    std::int32_t beam_samples_per_dim = 0;
    float pulse_energy = 0.0f;
    float sensor_area = 0.0f;
    float range_resolution = 0.0f;
    float min_range = 0.0f;
    float max_range = 0.0f;
    std::int32_t num_wavelengths = 0;
    float pulse_fwhm_ns = 0.0f;
    float peak_threshold = 0.0f;
    std::int32_t max_returns_per_pulse = 0;
    bool direct_mode = false;
};

// What one run needs besides the scene: the window's bins, the footprint (one central sample in direct
// mode), the pulse kernel and the dispatch.
struct LidarPlan {
    std::int32_t num_bins = 0;
    std::vector<float> beam_u;
    std::vector<float> beam_v;
    std::vector<float> beam_weight;
    std::int64_t kernel_half_width = 0;
    std::vector<float> kernel;
    std::uint64_t waveform_values = 0;  // pulses x bins x wavelengths
    std::uint64_t invocations = 0;      // pulses, or pulses x footprint samples
    std::uint32_t groups_x = 0;
    std::uint32_t groups_y = 0;
};

// Checks a request in order, before anything is copied or allocated (std::invalid_argument):
// "Vulkan LiDAR num_pulses must be positive", "Vulkan LiDAR pulse origin/direction arrays must have
// [num_pulses * 3]", "Vulkan LiDAR num_wavelengths must be positive", "Vulkan LiDAR range_resolution
// must be positive" (also when not finite), "Vulkan LiDAR max_range must exceed min_range", "Vulkan LiDAR
// pulse_fwhm_ns must be positive", "Vulkan LiDAR range window holds more bins than a 32-bit index allows",
// "Vulkan LiDAR beam footprint exceeds the device's storage-buffer range", "Vulkan LiDAR request exceeds
// the device's storage-buffer range" (waveform, pulses or footprint larger than one binding may be) and
// "Vulkan LiDAR work exceeds one dispatch" (more than 2^32 - 1 invocations). Then plans the run.
LidarPlan plan_lidar(const LidarRequest& request, std::uint64_t max_storage_buffer_range);

// 60 bytes, the layout of lidar.comp's push-constant block.
struct LidarPushConstants {
    std::int32_t num_pulses;
    std::int32_t n_samples;
    std::int32_t num_bins;
    std::int32_t num_wavelengths;
    std::int32_t num_bands;  // the scene's, at least 1
    std::int32_t num_materials;
    std::uint32_t groups_x;
    std::uint32_t direct_mode;
    float beam_half_angle_rad;
    float pulse_energy;
    float sensor_area;
    float range_resolution;
    float min_range;
    float max_range;
    std::int32_t num_media;
    float trace_box[6];  // the scene's traced box, where pulses from far off start (core::start_ray)
};
static_assert(sizeof(LidarPushConstants) == workflow_push_constant_bytes(WorkflowPipeline::lidar),
              "lidar.spv reads the push-constant block of its pipeline shape");

// The run's device-free steps around the one dispatch; `r.pulse_directions` are the traced (unit) ones.
// The pulses and footprint samples as the program reads them, one vec4 each.
struct LidarPulseRecords {
    std::vector<std::array<float, 4>> origins;
    std::vector<std::array<float, 4>> directions;
    std::vector<std::array<float, 4>> samples;  // (u, v) on the footprint
};
LidarPulseRecords lidar_pulse_records(const LidarRequest& r, const LidarPlan& plan);
LidarPushConstants lidar_push_constants(const LidarRequest& r, const LidarPlan& plan, std::int32_t scene_bands,
                                        std::int32_t materials, std::int32_t media,
                                        const std::array<float, 6>& box);
// One binding of the run in the program's binding order after the structure: its name and bytes (zeros
// for no data). A slot with nothing to hold keeps one zero record, since a binding is never empty.
struct LidarSlot {
    std::string_view name;
    const void* data;
    std::uint64_t bytes;
};
inline constexpr std::size_t kLidarSlots = std::size(kLidarBindings);
using LidarSlots = std::array<LidarSlot, kLidarSlots>;
// Every binding of the run, pointing into `scene`, `description`, `records` and `plan`; the output the mode
// does not write (the waveforms in direct mode, the direct returns otherwise) keeps one zero record. A
// scene table larger than `range_limit`: runtime error "Vulkan LiDAR scene exceeds the device's
// storage-buffer range"; any other slot: the request's "... exceeds the device's storage-buffer range"
// (std::invalid_argument).
LidarSlots lidar_slots(const DeviceSceneTables& scene, const backend::SceneDescription& description,
                       const LidarPulseRecords& records, const LidarPlan& plan, bool direct_mode,
                       std::uint64_t range_limit);
// Direct mode: one point per record (x, y, z, intensity, pulse, range), as return 1 of 1, in pulse order.
LidarResult lidar_direct_points(std::span<const float> records, std::int32_t num_bins);
// Waveform mode: the `raw` bins convolved with the pulse kernel, and each pulse's peaks placed along it.
LidarResult lidar_waveform_points(const LidarRequest& r, const LidarPlan& plan, std::vector<float>&& raw);

}  // namespace vorn::vulkan
