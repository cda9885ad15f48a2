#pragma once
// The one entry of every backend's simulate_lidar: the pulse arrays' shape, the arguments against the
// shared rules (core/argument_rules.h) and the scene's spectral table are checked here, alike for every
// backend and before any of them sees the call; then the backend runs, and the run's warnings follow.
#include <pybind11/numpy.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/argument_rules.h"
#include "core/python/lidar_warnings.h"
#include "core/python/run_warnings.h"
#include "core/python/stand_warnings.h"
#include "core/scene_checks.h"
#include "core/workflow_input_checks.h"
#include "module/optical_results.h"
#include "module/python/array_shapes.h"
#include "module/python/user_warnings.h"

namespace vorn::backend {

// Refuses what no backend can run, in this order: num_pulses (a count, 0 or more); pulse arrays that are
// not flat or do not hold 3 * num_pulses values each; the range window and pulse shape
// (require_lidar_window); the pulses and the finite beam, energy, area and threshold
// (require_lidar_pulses); the other arguments against their rules; a num_wavelengths the spectral table
// cannot feed (require_lidar_spectra). std::invalid_argument.
inline void require_lidar_request(const SceneDescription& scene, const pybind11::array& origins,
                                  const pybind11::array& directions, const LidarRunRequest& r) {
    using core::Argument;
    core::require_argument(Argument::lidar_num_pulses, r.num_pulses);
    require_flat(origins, "pulse_origins", kFlatPulses);
    require_flat(directions, "pulse_directions", kFlatPulses);
    const auto values = 3 * static_cast<pybind11::ssize_t>(r.num_pulses);
    if (origins.shape(0) != values || directions.shape(0) != values) {
        throw std::invalid_argument(
            "pulse_origins and pulse_directions must be flat arrays with num_pulses * 3 values: their shapes are " +
            shape_text(origins) + " and " + shape_text(directions) + " for " + std::to_string(r.num_pulses) +
            " pulses (np.ravel an (N, 3) array)");
    }
    require_lidar_window("LiDAR", r.num_wavelengths, r.range_resolution, r.min_range, r.max_range, r.pulse_fwhm_ns);
    require_lidar_pulses(r.origins, r.directions, static_cast<std::size_t>(r.num_pulses), r.beam_half_angle_rad,
                         r.pulse_energy, r.sensor_area, r.peak_threshold);
    core::require_argument(Argument::lidar_beam_half_angle, r.beam_half_angle_rad);
    core::require_argument(Argument::lidar_beam_samples, r.beam_samples_per_dim);
    core::require_argument(Argument::lidar_pulse_energy, r.pulse_energy);
    core::require_argument(Argument::lidar_sensor_area, r.sensor_area);
    core::require_argument(Argument::lidar_min_range, r.min_range);
    core::require_argument(Argument::lidar_peak_threshold, r.peak_threshold);
    core::require_argument(Argument::lidar_max_returns, r.max_returns_per_pulse);
    // direct mode reads one value per hit material
    require_lidar_spectra(scene, r.direct_mode ? 1 : r.num_wavelengths);
}

// simulate_lidar of `manager` (its description() and, after the run, its aabb() for the warnings):
// `request` checked (require_lidar_request), the beam-width warning, then `run()`, which gets a request
// of at least one pulse on a built scene (else std::runtime_error "LiDAR: build the scene before LiDAR
// simulation", with what unbuilt it); no pulse is an empty answer of the request's window, whatever the scene.
template <class Manager, class Run>
LidarResult run_lidar_request(const Manager& manager, const pybind11::array& origins,
                              const pybind11::array& directions, const LidarRunRequest& request, Run&& run) {
    require_lidar_request(manager.description(), origins, directions, request);
    // refused before any warning: a refused call says one thing
    if (request.num_pulses > 0 && !manager.is_built()) {
        throw std::runtime_error(manager.description().unbuilt_refusal("LiDAR: build the scene before LiDAR simulation"));
    }
    warn_beam_half_angle(request.beam_half_angle_rad, "beam_half_angle_rad");
    if (request.num_pulses > 0) {
        warn_move_not_refit(manager.description(), "simulate_lidar");
        warn_instance_under_ground(manager.description(), "simulate_lidar");
    }
    if (request.num_pulses == 0) {
        LidarResult empty;
        const float window = (request.max_range - request.min_range) / request.range_resolution;
        empty.num_bins = static_cast<std::int32_t>(window) + 1;
        return empty;
    }
    LidarResult result = run();
    warn_lidar_run(manager.aabb(), request, result);
    return result;
}

}  // namespace vorn::backend
