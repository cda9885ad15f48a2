// The host plan of an OptiX LiDAR run and the points made from its device results.
#include "optix/optix_lidar.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "core/lidar.h"
#include "core/lidar_returns.h"
#include "core/materials.h"
#include "core/workflow_input_checks.h"

namespace vorn::optix {

namespace {

// The largest signed 32-bit value, 2147483647: the launch record holds path and slot counts as
// std::int32_t, so a larger count would not survive the cast.
constexpr std::uint64_t kDeviceIndexLimit = 0x7FFFFFFFull;

// Takes the count in 64 bits, so the caller's product must be formed in 64 bits before it gets
// here. A count equal to the limit passes.
void require_device_values(std::uint64_t values) {
    if (values > kDeviceIndexLimit) throw std::overflow_error("LiDAR request exceeds native device indexing");
}

}  // namespace

// Every check comes before the buffer or count it guards, so a refused request costs no large
// allocation. The window and pulse checks also come before the casts to unsigned below, where a
// negative count would turn into a huge one.
LidarPlan plan_lidar(const SimulatorLidarRequest& r) {
    // The product in 64 bits: a wrapped 32-bit one could pass a short array.
    const std::uint64_t pulse_values = 3 * static_cast<std::uint64_t>(std::max(r.num_pulses, 0));
    if (r.pulse_origins.size() < pulse_values)
        throw std::runtime_error("pulse_origins must hold at least 3 * num_pulses values");
    if (r.pulse_directions.size() < pulse_values)
        throw std::runtime_error("pulse_directions must hold at least 3 * num_pulses values");
    backend::require_lidar_window("LiDAR", r.num_wavelengths, r.range_resolution, r.min_range, r.max_range,
                                  r.pulse_fwhm_ns);
    // pulse_values / 3 gives back the pulse count, with a negative one already raised to 0.
    backend::require_lidar_pulses(r.pulse_origins.data(), r.pulse_directions.data(), pulse_values / 3,
                                  r.beam_half_angle_rad, r.pulse_energy, r.sensor_area, r.peak_threshold);

    const auto pulses = static_cast<std::uint64_t>(r.num_pulses);
    const auto wavelengths = static_cast<std::uint64_t>(r.num_wavelengths);
    LidarPlan plan;
    // The division is cut to a whole number and one bin is added, so a distance of exactly
    // max_range still has a bin. The default window gives 100 / 0.15 = 666.67, so 667 bins;
    // min_range equal to max_range gives one.
    plan.num_bins = static_cast<std::int32_t>((r.max_range - r.min_range) / r.range_resolution) + 1;
    const auto bins = static_cast<std::uint64_t>(plan.num_bins);
    // Three 4-byte floats per pulse. The same size serves the origins and the directions.
    plan.origin_bytes = 12 * pulses;

    // One central ray of full weight per pulse, and no waveform. Returning here leaves the sizes
    // of the waveform buffers at 0, and the path count needs no limit check because it equals the
    // std::int32_t num_pulses.
    if (r.direct_mode) {
        plan.beam_xy = {0.0f, 0.0f};
        plan.beam_weights = {1.0f};
        plan.beam_samples = 1;
        plan.path_count = pulses;
        plan.beam_xy_bytes = 8;
        plan.beam_weight_bytes = 4;
        plan.direct_point_bytes = sizeof(LidarDirectPoint) * pulses;
        plan.direct_count_bytes = 4;
        return plan;
    }

    const std::int64_t per_dim = r.beam_samples_per_dim;
    // Bounds the grid in 64 bits before the sample count is taken and the vectors are sized by it.
    // 46339 per dimension passes, as 46340 squared is 2147395600; 46340 is refused, as 46341
    // squared is 2147488281.
    if (per_dim > 0) require_device_values(static_cast<std::uint64_t>((per_dim + 1) * (per_dim + 1)));
    const std::int64_t samples = core::lidar_beam_sample_count(r.beam_samples_per_dim);
    // One path per pair of pulse and beam sample: 1000 pulses with 80 samples each make 80000
    // paths. The check comes before make_lidar_launch_params narrows the count to 32 bits.
    plan.path_count = pulses * static_cast<std::uint64_t>(samples);
    require_device_values(plan.path_count);
    std::vector<float> u(static_cast<std::size_t>(samples)), v(u.size());
    plan.beam_weights.resize(u.size());
    core::fill_lidar_beam(r.beam_samples_per_dim, u.data(), v.data(), plan.beam_weights.data());
    // The footprint is filled as two separate arrays but uploaded as pairs, so it is interleaved
    // here: u0, v0, u1, v1. That is why beam_xy_bytes counts 8 bytes per sample and the weights 4.
    for (std::size_t k = 0; k < u.size(); ++k) {
        plan.beam_xy.push_back(u[k]);
        plan.beam_xy.push_back(v[k]);
    }
    plan.beam_samples = static_cast<std::int32_t>(samples);

    const float sigma = core::lidar_pulse_sigma(r.pulse_fwhm_ns);
    plan.half_width = static_cast<std::int32_t>(core::lidar_kernel_half_width(sigma, r.range_resolution, plan.num_bins));
    // An odd number of taps leaves one in the middle: a half width of 3 gives 7 taps with the
    // centre at index 3. make_lidar_launch_params derives the tap count by the same formula, so
    // the two must change together.
    plan.taps.resize(static_cast<std::size_t>(2 * plan.half_width + 1));
    core::fill_lidar_pulse_kernel(sigma, r.range_resolution, plan.half_width, plan.taps.data());

    // One float per pulse, bin and wavelength: 1000 pulses, 667 bins and 2 wavelengths make
    // 1334000 values, or 5336000 bytes in each waveform buffer.
    const std::uint64_t waveform_values = pulses * bins * wavelengths;
    // A negative return limit is raised to 0 before the cast, which would otherwise make it an
    // enormous slot count.
    const std::uint64_t slots = pulses * static_cast<std::uint64_t>(std::max(r.max_returns_per_pulse, 0));
    require_device_values(waveform_values);
    require_device_values(slots);
    plan.beam_xy_bytes = 8 * static_cast<std::uint64_t>(samples);
    plan.beam_weight_bytes = 4 * static_cast<std::uint64_t>(samples);
    plan.waveform_bytes = 4 * waveform_values;
    plan.kernel_bytes = 4 * plan.taps.size();
    plan.active_range_bytes = 8 * pulses;
    plan.return_slot_bytes = sizeof(LidarReturnSlot) * slots;
    plan.peak_count_bytes = 4 * pulses;
    return plan;
}

LaunchParams make_lidar_launch_params(const SceneBlock& scene, const SimulatorLidarRequest& request,
                                      const LidarPlan& plan, const LidarDeviceBuffers& buffers) {
    // Zeroed first, so whatever the chosen mode does not set below reaches the device as 0 or
    // null.
    LaunchParams params{};
    params.scene = scene;
    params.n_paths = static_cast<std::int32_t>(plan.path_count);
    params.n_bands = scene.n_bands;
    params.max_depth = 1;
    params.rr_depth = 999;
    params.seed = 1;
    params.lidar_origins = buffers.origins;
    params.lidar_directions = buffers.directions;
    params.lidar_num_pulses = request.num_pulses;
    params.lidar_beam_offsets = buffers.beam_xy;
    params.lidar_beam_weights = buffers.beam_weights;
    params.lidar_beam_samples = plan.beam_samples;
    params.beam_half_angle = request.beam_half_angle_rad;
    params.pulse_energy = request.pulse_energy;
    params.sensor_area = request.sensor_area;
    params.range_resolution = request.range_resolution;
    params.min_range = request.min_range;
    params.max_range = request.max_range;
    params.n_bins = plan.num_bins;
    params.num_wavelengths = request.num_wavelengths;
    params.lidar_reserved_one = 1;
    params.direct_mode = request.direct_mode ? 1 : 0;
    params.lidar_rays_before_window = buffers.rays_before_window;
    if (request.direct_mode) {
        params.lidar_direct_points = buffers.direct_points;
        params.lidar_direct_count = buffers.direct_count;
        // Matches direct_point_bytes, which the plan sized for one point per pulse.
        params.lidar_direct_capacity = request.num_pulses;
        return params;
    }
    params.lidar_raw_waveform = buffers.raw_waveform;
    params.lidar_convolved_waveform = buffers.convolved_waveform;
    params.lidar_return_slots = buffers.return_slots;
    // A 32-bit product that fits because plan_lidar refused requests with more slots. The plan
    // must therefore come from this same request.
    params.lidar_return_slot_count = request.num_pulses * std::max(request.max_returns_per_pulse, 0);
    params.lidar_kernel = buffers.kernel;
    params.lidar_kernel_taps = 2 * plan.half_width + 1;
    params.lidar_kernel_half_width = plan.half_width;
    params.peak_threshold = request.peak_threshold;
    params.max_returns_per_pulse = request.max_returns_per_pulse;
    return params;
}

void append_lidar_direct_points(LidarResult& result, const LidarDirectPoint* points, std::uint32_t counter,
                                std::int32_t num_pulses) {
    // The point buffer holds one record per pulse, so the counter is cut to that: a counter of 12
    // with 10 pulses reads 10 records.
    const std::uint64_t n = std::min<std::uint64_t>(counter, static_cast<std::uint64_t>(std::max(num_pulses, 0)));
    // The records are handed on as a flat float array, so a field moved within the struct would be
    // read as another value without any error.
    static_assert(offsetof(LidarDirectPoint, pulse_index) == 4 * sizeof(float));
    core::append_lidar_direct_returns(result, reinterpret_cast<const float*>(points), static_cast<std::size_t>(n));
}

// Sums the counts after clamping each to the slots a pulse has: counts 2, 7 and 0 with a limit of
// 5 give 2 + 5 + 0 = 7.
std::uint64_t lidar_return_total(const std::int32_t* peak_counts, std::int32_t num_pulses, std::int32_t max_returns) {
    std::uint64_t total = 0;
    for (std::int32_t p = 0; p < num_pulses; ++p)
        total += static_cast<std::uint64_t>(std::clamp(peak_counts[p], 0, std::max(max_returns, 0)));
    return total;
}

void append_lidar_waveform_points(LidarResult& result, const std::int32_t* peak_counts, const LidarReturnSlot* slots,
                                  std::int32_t num_pulses, std::int32_t max_returns) {
    const std::uint64_t total = lidar_return_total(peak_counts, num_pulses, max_returns);
    // Eight floats per return, on top of the points the result already holds.
    result.points.reserve(result.points.size() + 8 * total);
    for (std::int32_t p = 0; p < num_pulses; ++p) {
        // Must stay the same clamp as in lidar_return_total, or num_returns would no longer match
        // the records appended.
        const std::int32_t kept = std::clamp(peak_counts[p], 0, std::max(max_returns, 0));
        for (std::int32_t k = 0; k < kept; ++k) {
            // Each pulse owns max_returns slots however few it filled, so return 1 of pulse 2 with
            // a limit of 5 is slot 11. A limit of 0 or below never gets here, as kept is then 0.
            const LidarReturnSlot& s = slots[static_cast<std::uint64_t>(p) * static_cast<std::uint64_t>(max_returns) +
                                             static_cast<std::uint64_t>(k)];
            const float record[8] = {s.x, s.y, s.z, s.intensity, s.return_number, s.num_returns, s.range,
                                     s.pulse_index};
            result.points.insert(result.points.end(), record, record + 8);
        }
    }
    result.num_returns += static_cast<std::int32_t>(total);
}

}  // namespace vorn::optix
