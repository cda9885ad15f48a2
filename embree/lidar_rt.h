#pragma once
// CPU LiDAR: discrete returns (direct mode, one ray per pulse) or full waveforms (a Gaussian beam of
// rays per pulse, surface and medium returns binned by range, convolved with the pulse shape, peaks as
// points). Ranges in scene length units; the pulse width in nanoseconds.
#include <cstdint>
#include <vector>

#include "core/vec3.h"
#include "embree/embree_scene_manager.h"
#include "embree/turbid_transport.h"
#include "module/optical_results.h"
#include "module/progress.h"

namespace vorn::embree {

// Throws std::invalid_argument for a non-positive range resolution, max_range below min_range, negative
// pulse or wavelength counts and a window of more bins than a 32-bit index holds; origins and
// directions hold 3 values per pulse, each pulse traced along its direction's unit vector
// (unit_directions).
LidarResult run_lidar_cpu(const EmbreeSceneManager& scene, const float* origins, const float* directions,
                          std::int32_t num_pulses, float beam_half_angle_rad, std::int32_t beam_samples_per_dim,
                          float pulse_energy, float sensor_area, float range_resolution, float min_range,
                          float max_range, std::int32_t num_wavelengths, float pulse_fwhm_ns, float peak_threshold,
                          std::int32_t max_returns_per_pulse, bool direct_mode, std::int32_t num_threads,
                          const ProgressCallback& progress);

}  // namespace vorn::embree
