/*
 * Turns raw waveforms into a flat list of return points, 8 floats each, and appends returns that
 * arrive as finished records. The waveform path goes pulse by pulse: the block is copied aside,
 * convolved back into place, searched for peaks, and each peak is set along the pulse's ray. Both
 * paths write the same point layout and keep num_returns in step with points.
 */
#include "core/lidar_returns.h"

#include <algorithm>
#include <cstddef>
#include <numeric>

#include "core/lidar.h"

namespace vorn::core {

LidarResult lidar_waveform_returns(std::vector<float>&& waveform, std::int64_t num_pulses, std::int32_t n_bins,
                                   std::int32_t n_wavelengths, const float* taps, std::int64_t half_width,
                                   const float* origins, const float* directions, float peak_threshold,
                                   std::int32_t max_returns_per_pulse, float range_resolution, float min_range) {
    LidarResult result;
    result.num_bins = n_bins;
    result.waveform = std::move(waveform);
    const std::size_t block = static_cast<std::size_t>(n_bins) * static_cast<std::size_t>(n_wavelengths);
    // One pulse's scratch, reused for each pulse: the convolution reads the untouched samples here
    // while it overwrites the pulse in the result.
    std::vector<float> raw(block);
    // Bounds the peak buffers by the bin count: a limit of 500 with 200 bins gives 200 entries, a
    // negative limit gives none.
    const auto capacity = static_cast<std::size_t>(std::clamp(max_returns_per_pulse, 0, n_bins));
    std::vector<std::int32_t> peaks(capacity);
    std::vector<float> totals(capacity);
    for (std::int64_t p = 0; p < num_pulses; ++p) {
        float* pulse = result.waveform.data() + static_cast<std::size_t>(p) * block;
        std::copy(pulse, pulse + block, raw.begin());
        convolve_lidar_waveform(raw.data(), pulse, n_bins, n_wavelengths, taps, half_width);
        const std::int32_t found = find_lidar_peaks(pulse, n_bins, n_wavelengths, peak_threshold,
                                                    max_returns_per_pulse, peaks.data(), totals.data());
        const float* o = origins + 3 * p;
        const float* d = directions + 3 * p;
        for (std::int32_t j = 0; j < found; ++j) {
            const auto k = static_cast<std::size_t>(j);
            const float range = lidar_return_range(peaks[k], range_resolution, min_range);
            // Returns are numbered from 1 beside the pulse's total, so the second of three peaks
            // stores 2 and 3.
            result.points.insert(result.points.end(),
                                 {o[0] + d[0] * range, o[1] + d[1] * range, o[2] + d[2] * range, totals[k],
                                  static_cast<float>(j + 1), static_cast<float>(found), range,
                                  static_cast<float>(p)});
        }
    }
    result.num_returns = static_cast<std::int32_t>(result.points.size() / 8);
    return result;
}

void append_lidar_direct_returns(LidarResult& result, const float* records, std::size_t count) {
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Sorts indices by the pulse index in column 4 and leaves the records untouched; records with
    // equal pulse indices keep their order in the input.
    std::stable_sort(order.begin(), order.end(),
                     [records](std::size_t a, std::size_t b) { return records[6 * a + 4] < records[6 * b + 4]; });
    result.points.reserve(result.points.size() + 8 * count);
    for (const std::size_t i : order) {
        const float* r = records + 6 * i;
        result.points.insert(result.points.end(), {r[0], r[1], r[2], r[3], 1.0f, 1.0f, r[5], r[4]});
    }
    result.num_returns += static_cast<std::int32_t>(count);
}

}  // namespace vorn::core
