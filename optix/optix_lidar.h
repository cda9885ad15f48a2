#pragma once
// Host side of the OptiX LiDAR workflow: the request, its checks and the plan of one run (range bins,
// beam footprint, pulse kernel, path count and the byte sizes of the simulator's LiDAR buffers), and
// the point records made from what the device returns.
#include <cstdint>
#include <vector>

#include "core/scene_description.h"
#include "module/optical_results.h"
#include "optix/cuda/lidar_postprocess_kernels.h"
#include "optix/launch_records.h"

namespace vorn {

// Distances in scene units (metres), the pulse width in nanoseconds.
struct SimulatorLidarRequest {
    std::vector<float> pulse_origins;     // x, y, z per pulse
    std::vector<float> pulse_directions;  // x, y, z per pulse, traced unit length (unit_directions)
    std::int32_t num_pulses = 0;
    float beam_half_angle_rad = 0.0005f;
    std::int32_t beam_samples_per_dim = 10;
    float pulse_energy = 1.0f;
    float sensor_area = 0.1f;
    float range_resolution = 0.15f;
    float min_range = 0.0f;
    float max_range = 100.0f;
    std::int32_t num_wavelengths = 1;
    float pulse_fwhm_ns = 4.0f;
    float peak_threshold = 1e-8f;
    std::int32_t max_returns_per_pulse = 5;
    bool direct_mode = false;
};

// One point of the direct mode as the device program writes it: 24 bytes.
struct LidarDirectPoint {
    float x;
    float y;
    float z;
    float intensity;
    float pulse_index;
    float range;
};
static_assert(sizeof(LidarDirectPoint) == 24, "direct-mode points are 6 floats");

namespace optix {

struct LidarPlan {
    std::int32_t num_bins = 0;
    // The footprint as (x, y) pairs in the unit disc with weights summing to 1; the single central
    // sample in direct mode.
    std::vector<float> beam_xy;
    std::vector<float> beam_weights;
    std::int32_t beam_samples = 1;
    // The pulse kernel of the waveform mode: 2 x half_width + 1 taps summing to 1.
    std::int32_t half_width = 0;
    std::vector<float> taps;
    std::uint64_t path_count = 0;  // pulses x beam samples (pulses in direct mode)
    // Bytes each grow-only buffer must hold; 0 for the buffers of the other mode.
    std::uint64_t origin_bytes = 0;     // "lidar pulse origins", "lidar pulse directions"
    std::uint64_t beam_xy_bytes = 0;    // "lidar beam xy"
    std::uint64_t beam_weight_bytes = 0;  // "lidar beam weights"
    std::uint64_t waveform_bytes = 0;   // "lidar raw waveform", "lidar convolved waveform"
    std::uint64_t kernel_bytes = 0;     // "lidar convolution kernel"
    std::uint64_t active_range_bytes = 0;  // "lidar active ranges"
    std::uint64_t return_slot_bytes = 0;   // "lidar return slots"
    std::uint64_t peak_count_bytes = 0;    // "lidar peak counts"
    std::uint64_t direct_point_bytes = 0;  // "lidar direct points"
    std::uint64_t direct_count_bytes = 0;  // "lidar direct count"
    std::uint64_t window_count_bytes = 4;  // "lidar rays before window", either mode
};

// The plan of a run with num_pulses >= 1 (the workflow refuses fewer first). Checks, in order, before
// anything is copied or allocated: std::runtime_error "pulse_origins must hold at least 3 * num_pulses
// values" and the same for pulse_directions; std::invalid_argument "LiDAR num_wavelengths must be
// positive", "LiDAR range_resolution must be positive" (also when not finite), "LiDAR max_range must
// not be below min_range" (also for non-finite ends), "LiDAR range window holds more bins than native
// indexing allows"; and std::overflow_error "LiDAR request exceeds native device indexing" when a
// buffer would hold 2^31 or more values or the launch 2^31 or more paths. A negative
// max_returns_per_pulse keeps no return, like 0.
LidarPlan plan_lidar(const SimulatorLidarRequest& request);

// Device addresses of the simulator's LiDAR buffers for one launch; those of the other mode are null.
struct LidarDeviceBuffers {
    const float* origins = nullptr;
    const float* directions = nullptr;
    const float* beam_xy = nullptr;
    const float* beam_weights = nullptr;
    float* raw_waveform = nullptr;
    float* convolved_waveform = nullptr;
    LidarReturnSlot* return_slots = nullptr;
    const float* kernel = nullptr;
    float* direct_points = nullptr;
    std::uint32_t* direct_count = nullptr;
    std::uint32_t* rays_before_window = nullptr;  // either mode
};

// The launch record of a LiDAR run: the scene block, one depth of paths over (beam sample, pulse), and
// the LiDAR region; the fields of the other mode stay zero. The LiDAR program keeps its path state in
// registers, so the record names no per-path scratch.
LaunchParams make_lidar_launch_params(const SceneBlock& scene, const SimulatorLidarRequest& request,
                                      const LidarPlan& plan, const LidarDeviceBuffers& buffers);

// Direct mode: n = min(counter, num_pulses) points of the device's records, each as the 8 values x, y,
// z, intensity, 1, 1, range, pulse index, in pulse order (core::append_lidar_direct_returns).
void append_lidar_direct_points(LidarResult& result, const LidarDirectPoint* points, std::uint32_t counter,
                                std::int32_t num_pulses);

// Waveform mode: for every pulse its first min(peak count, max_returns) slots, pulse after pulse.
std::uint64_t lidar_return_total(const std::int32_t* peak_counts, std::int32_t num_pulses, std::int32_t max_returns);
void append_lidar_waveform_points(LidarResult& result, const std::int32_t* peak_counts, const LidarReturnSlot* slots,
                                  std::int32_t num_pulses, std::int32_t max_returns);

}  // namespace optix

}  // namespace vorn
