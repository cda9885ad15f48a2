#pragma once
// UserWarnings for a LiDAR run whose pulses cannot reach the scene within their range window, or from which
// no pulse returned, naming the argument to look at; written once for every backend's simulate_lidar. They
// come after the run, so a run that refuses its arguments refuses first; the caller holds the GIL.
#include <array>
#include <cstdint>

#include "module/optical_results.h"

namespace vorn::backend {

// The request as the binding passed it on: `num_pulses` x, y, z triples of origins and directions (any
// nonzero length; the tracers normalise them) and the window and peak settings.
struct LidarRunRequest {
    const float* origins = nullptr;
    const float* directions = nullptr;
    std::int32_t num_pulses = 0;
    float beam_half_angle_rad = 0.0f;  // the beam's rays spread this far around a pulse in waveform mode
    float min_range = 0.0f;
    float max_range = 0.0f;
    float range_resolution = 0.0f;
    float peak_threshold = 0.0f;
    std::int32_t num_wavelengths = 0;
    std::int32_t max_returns_per_pulse = 0;
    bool direct_mode = false;
    std::int32_t beam_samples_per_dim = 0;
    float pulse_energy = 0.0f;
    float sensor_area = 0.0f;
    float pulse_fwhm_ns = 0.0f;
};

// After a run over a scene whose bounds are `bounds` (min x, y, z, then max x, y, z): when no pulse's ray
// meets that box, pulse_directions; when pulses meet it only beyond max_range or only before min_range, that
// end of the window (with how many pulses and the ranges at which they meet it); when some pulses returned
// but rays met their first surface before min_range (LidarResult::rays_before_window), min_range; when
// nothing returned, max_returns_per_pulse 0, a window of fewer bins than a peak needs, returns only in the
// window's end bins (which cannot be peaks), returns no stronger than peak_threshold, or pulses that meet the
// box but return nothing (with the rays stopped before the window, if any). A pulse meets the box when a ray
// of its beam can. At most one warning.
void warn_lidar_run(const std::array<float, 6>& bounds, const LidarRunRequest& request, const LidarResult& result);

}  // namespace vorn::backend
