#include "core/python/lidar_warnings.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

#include "core/lidar.h"
#include "module/python/user_warnings.h"

namespace vorn::backend {

namespace {

// The ranges along a pulse (from its origin, along its normalised direction) over which its ray lies inside
// the box; `meets` false when it never does ahead of the origin.
struct BoxCrossing {
    bool meets = false;
    double enter = 0.0;
    double leave = 0.0;
};

// A beam that spreads by `spread` (the tangent of its half angle) is taken as its central ray against the box
// grown by the beam's radius at the box's farthest corner, so a beam whose edge rays reach the box meets it.
BoxCrossing cross_box(const std::array<float, 6>& box, const float* origin, const float* direction, double spread) {
    const double length = std::sqrt(static_cast<double>(direction[0]) * direction[0] +
                                    static_cast<double>(direction[1]) * direction[1] +
                                    static_cast<double>(direction[2]) * direction[2]);
    double farthest = 0.0;
    for (int axis = 0; axis < 3; ++axis) {
        const double reach = std::max(std::fabs(box[axis] - static_cast<double>(origin[axis])),
                                      std::fabs(box[axis + 3] - static_cast<double>(origin[axis])));
        farthest += reach * reach;
    }
    const double pad = spread * std::sqrt(farthest);
    double enter = 0.0, leave = std::numeric_limits<double>::infinity();
    for (int axis = 0; axis < 3; ++axis) {
        const double o = origin[axis], d = direction[axis] / length, lo = box[axis] - pad, hi = box[axis + 3] + pad;
        if (d == 0.0) {
            if (o < lo || o > hi) return {};
            continue;
        }
        const double a = (lo - o) / d, b = (hi - o) / d;
        enter = std::max(enter, std::min(a, b));
        leave = std::min(leave, std::max(a, b));
    }
    if (!(enter <= leave)) return {};
    return {true, enter, leave};
}

std::string pulses_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " pulse" : " pulses"); }

std::string metres(double value) { return quoted_number(value) + " m"; }

// The pulses that cannot reach the scene within their window: none pointing at it, or some meeting it only
// beyond one end of the window. Returns whether it warned.
bool warn_unreachable(const std::array<float, 6>& box, const LidarRunRequest& r) {
    const auto pulses = static_cast<std::size_t>(r.num_pulses);
    // the window's ends are inside it, and a surface on the box meets it to float rounding of its range
    const double slack = 1e-5 * std::max({1.0, std::fabs(static_cast<double>(r.min_range)),
                                          std::fabs(static_cast<double>(r.max_range))});
    // the beam's rays leave within u^2 + v^2 <= 1.0001 of the footprint grid, times tan(half angle)
    const double spread =
        r.direct_mode ? 0.0 : 1.0001 * std::fabs(std::tan(static_cast<double>(r.beam_half_angle_rad)));
    std::size_t pointing = 0, beyond = 0, before = 0;
    double nearest_beyond = std::numeric_limits<double>::infinity(), farthest_beyond = 0.0;
    double farthest_before = 0.0;
    for (std::size_t i = 0; i < pulses; ++i) {
        const BoxCrossing c = cross_box(box, r.origins + 3 * i, r.directions + 3 * i, spread);
        if (!c.meets) continue;
        ++pointing;
        if (c.enter > r.max_range + slack) {
            ++beyond;
            nearest_beyond = std::min(nearest_beyond, c.enter);
            farthest_beyond = std::max(farthest_beyond, c.enter);
        } else if (c.leave < r.min_range - slack) {
            ++before;
            farthest_before = std::max(farthest_before, c.leave);
        }
    }
    const std::string scene_box = "the scene's box (" + quoted_number(box[0]) + ", " + quoted_number(box[1]) +
                                  ", " + quoted_number(box[2]) + ") to (" + quoted_number(box[3]) + ", " +
                                  quoted_number(box[4]) + ", " + quoted_number(box[5]) + ")";
    if (pointing == 0) {
        warn_user(WarningId::lidar_pulses_miss_scene, "pulse_directions: " +
                  (pulses == 1 ? std::string("the pulse does not point at ")
                               : "none of the " + pulses_text(pulses) + " points at ") +
                  scene_box + ", so nothing can return; a pulse travels from its origin along its direction "
                  "((0, 0, -1) looks down)");
        return true;
    }
    // "of the 2 pulses that point at <box>, 1 meets it ... from its origin, and returns nothing"
    const auto some = [&](std::size_t k, const char* verb, const std::string& where) {
        return "of " + (pointing == 1 ? std::string("the pulse that points") : "the " + pulses_text(pointing) +
                                                                                     " that point") +
               " at " + scene_box + ", " + std::to_string(k) + " " + verb + (k == 1 ? "s" : "") + " it " + where +
               " from " + (k == 1 ? "its origin, and returns" : "their origins, and return") +
               " nothing; the range window [min_range, max_range] must hold the distance from the sensor to the scene";
    };
    if (beyond > 0) {
        warn_user(WarningId::lidar_beyond_max_range, "max_range: " +
                  some(beyond, "meet",
                       "only beyond max_range " + metres(r.max_range) + ", at " + metres(nearest_beyond) +
                           (farthest_beyond > nearest_beyond ? " to " + metres(farthest_beyond) : "")));
        return true;
    }
    if (before > 0) {
        warn_user(WarningId::lidar_before_min_range, "min_range: " + some(before, "leave", "before min_range " + metres(r.min_range) + ", at " +
                                                             metres(farthest_before) + " at most"));
        return true;
    }
    return false;
}

// The strongest waveform peak of any pulse when the threshold is left out (0 when there is none); `energy`
// tells whether any bin holds energy at all.
float strongest_peak(const LidarResult& result, std::int32_t num_pulses, std::int32_t num_wavelengths, bool& energy) {
    const std::int64_t bins = result.num_bins;
    const std::size_t block = static_cast<std::size_t>(bins) * static_cast<std::size_t>(num_wavelengths);
    energy = false;
    if (block == 0 || result.waveform.size() < block * static_cast<std::size_t>(num_pulses)) return 0.0f;
    for (std::size_t k = 0; k < block * static_cast<std::size_t>(num_pulses) && !energy; ++k) {
        energy = result.waveform[k] > 0.0f;
    }
    float strongest = 0.0f;
    for (std::int32_t p = 0; p < num_pulses; ++p) {
        const float* waveform = result.waveform.data() + static_cast<std::size_t>(p) * block;
        for (std::int64_t j = 1; j + 1 < bins; ++j) {
            if (core::lidar_bin_is_peak(waveform, j, num_wavelengths, 0.0f)) {
                strongest = std::max(strongest, core::lidar_bin_total(waveform, j, num_wavelengths));
            }
        }
    }
    return strongest;
}

// "K of the N beam rays (P %) met their first surface nearer than min_range X m, which stops them, so neither
// that surface nor what lies behind it returns": the rays a window that starts inside the scene cuts off.
std::string rays_stopped_before_window(const LidarRunRequest& r, const LidarResult& result) {
    const std::int64_t rays =
        static_cast<std::int64_t>(r.num_pulses) * (r.direct_mode ? 1 : core::lidar_beam_sample_count(r.beam_samples_per_dim));
    const double share = static_cast<double>(result.rays_before_window) / static_cast<double>(std::max<std::int64_t>(rays, 1));
    return std::to_string(result.rays_before_window) + " of the " + std::to_string(rays) +
           (r.direct_mode ? " pulses" : " beam rays") + " (" + quoted_number(100.0 * share) +
           " %) met their first surface nearer than min_range " + metres(r.min_range) +
           ", which stops them, so neither that surface nor what lies behind it returns";
}

}  // namespace

void warn_lidar_run(const std::array<float, 6>& bounds, const LidarRunRequest& r, const LidarResult& result) {
    if (r.num_pulses <= 0) return;
    if (warn_unreachable(bounds, r)) return;
    if (result.num_returns > 0) {
        // a window that starts inside the canopy loses its top while the ground still returns
        if (result.rays_before_window > 0) {
            warn_user(WarningId::lidar_first_surface_before_min_range, "min_range: " +
                      rays_stopped_before_window(r, result) +
                      " (a window that starts inside the canopy loses its top); give min_range below the distance "
                      "from the sensor to the nearest surface");
        }
        return;
    }
    const std::string none = r.num_pulses == 1 ? std::string("the pulse returned nothing")
                                               : "none of the " + pulses_text(static_cast<std::size_t>(r.num_pulses)) +
                                                     " returned anything";
    if (r.max_returns_per_pulse < 1) {
        warn_user(WarningId::lidar_no_point_kept, "max_returns_per_pulse: " + std::to_string(r.max_returns_per_pulse) +
                  " keeps no point of any pulse, so " + none);
        return;
    }
    if (!r.direct_mode && result.num_bins < 3) {
        warn_user(WarningId::lidar_window_too_coarse, "range_resolution: the range window [" + metres(r.min_range) + ", " + metres(r.max_range) +
                  "] holds " + std::to_string(result.num_bins) + " bins of " + metres(r.range_resolution) +
                  ", and a return is a bin above both its neighbours, so " + none +
                  "; give a finer range_resolution or a wider window");
        return;
    }
    if (!r.direct_mode) {
        bool energy = false;
        const float strongest = strongest_peak(result, r.num_pulses, r.num_wavelengths, energy);
        if (energy && strongest == 0.0f) {
            warn_user(WarningId::lidar_returns_in_end_bins, "min_range, max_range: " + none + ": what returned lies in the end bins of the range window [" +
                      metres(r.min_range) + ", " + metres(r.max_range) +
                      "], and a return is a bin above both its neighbours; widen the window past the scene");
            return;
        }
        if (strongest > 0.0f) {
            warn_user(WarningId::lidar_below_peak_threshold, "peak_threshold: " + none + ": the strongest waveform peak, " + quoted_number(strongest) +
                      ", is no stronger than peak_threshold " + quoted_number(r.peak_threshold) +
                      " (a surface's return falls with the square of its range); lower peak_threshold below the "
                      "returns you want");
            return;
        }
    }
    warn_user(WarningId::lidar_nothing_returned, "pulse_origins, pulse_directions: " + none +
              ": the pulses meet the scene's box within the range window but no surface in it returned energy " +
              (result.rays_before_window > 0 ? "(" + rays_stopped_before_window(r, result) + ")"
                                             : std::string("(they pass by the geometry, or what they hit has "
                                                           "reflectance 0 in the bands read)")));
}

}  // namespace vorn::backend
