#pragma once
// What every backend makes of its raw LiDAR waveforms on the host: each pulse's waveform convolved with
// the pulse shape, and its peaks as returns along the pulse.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "module/optical_results.h"

namespace vorn::core {

// Raw waveforms of `num_pulses` pulses (n_bins x n_wavelengths each, wavelength fastest) taken over and
// convolved in place with `taps` (2 half_width + 1 of them), one pulse at a time, so the result holds the
// one array; then per pulse its peaks (find_lidar_peaks) as points at their bins' ranges from the pulse's
// origin along its direction (3 values per pulse each, directions of unit length).
LidarResult lidar_waveform_returns(std::vector<float>&& waveform, std::int64_t num_pulses, std::int32_t n_bins,
                                   std::int32_t n_wavelengths, const float* taps, std::int64_t half_width,
                                   const float* origins, const float* directions, float peak_threshold,
                                   std::int32_t max_returns_per_pulse, float range_resolution, float min_range);

// Appends the direct-mode returns of `count` device records of 6 floats each (x, y, z, intensity, pulse
// index, range) as points of 8 values (x, y, z, intensity, 1, 1, range, pulse index), in pulse order: a
// device appends its records in the order its threads finish, which would differ from call to call.
void append_lidar_direct_returns(LidarResult& result, const float* records, std::size_t count);

}  // namespace vorn::core
