#pragma once
// The per-pulse and per-bin bodies of the LiDAR waveform post-processing kernels (unit
// lidar_postprocess); the kernels are loops over them and the host tests run the same bodies.
//
// Waveforms: value of (pulse p, bin b, wavelength w) at (p x n_bins + b) x n_wavelengths + w; bin b is
// centred at range min_range + (b + 0.5) x bin_width. Active ranges: (first, last) active bin per
// pulse, (n_bins, -1) for a pulse without signal. Taps: 2 x half_width + 1 weights, tap k + half_width
// for the bin at offset k. Origins and directions: 3 per pulse, directions unit length (the host
// normalises them).
#include <stdint.h>

#include "core/lidar.h"
#include "module/host_device.h"

namespace vorn {

// One return of one pulse; slot k of pulse p at p x max_slots + k.
struct LidarReturnSlot {
    float x;  // origin + range x direction
    float y;
    float z;
    float intensity;      // wavelength sum of the convolved waveform at the peak bin
    float return_number;  // 1 for the nearest peak of the pulse
    float num_returns;    // peaks found for the pulse, at most max_slots
    float range;
    float pulse_index;
};
static_assert(sizeof(LidarReturnSlot) == 32, "return slots are 8 floats");

// The first and last bin of pulse p where any wavelength received signal (> 0).
VORN_HOST_DEVICE inline void find_lidar_active_range(const float* raw, int32_t* ranges, int64_t p, int32_t n_bins,
                                                     int32_t n_wavelengths) {
    int32_t first = n_bins;
    int32_t last = -1;
    if (n_bins >= 1 && n_wavelengths >= 1) {
        const float* block = raw + p * n_bins * n_wavelengths;
        for (int32_t b = 0; b < n_bins; ++b) {
            bool active = false;
            for (int32_t w = 0; w < n_wavelengths; ++w) active = active || block[int64_t{b} * n_wavelengths + w] > 0.0f;
            if (!active) continue;
            if (first == n_bins) first = b;
            last = b;
        }
    }
    ranges[2 * p] = first;
    ranges[2 * p + 1] = last;
}

// Work item `index` = p x n_bins + b: the convolution of bin b of pulse p as the CPU tracer convolves it
// (core::convolve_lidar_bin), inside the pulse's active span widened by the half width, outside which
// every tap meets zeros. Bins outside the span are left as they are (the caller clears the output first).
VORN_HOST_DEVICE inline void convolve_lidar_active_bin(const float* raw, float* convolved, const float* taps,
                                                       const int32_t* ranges, uint64_t index, int32_t n_bins,
                                                       int32_t n_wavelengths, int32_t half_width) {
    const int64_t p = static_cast<int64_t>(index / static_cast<uint64_t>(n_bins));
    const int64_t b = static_cast<int64_t>(index % static_cast<uint64_t>(n_bins));
    const int64_t first = ranges[2 * p];
    const int64_t last = ranges[2 * p + 1];
    if (last < first || n_wavelengths < 1) return;
    const int64_t lower = first - half_width > 0 ? first - half_width : 0;
    const int64_t upper = last + half_width < n_bins - 1 ? last + half_width : n_bins - 1;
    if (b < lower || b > upper) return;
    const int64_t block = p * n_bins * n_wavelengths;
    core::convolve_lidar_bin(raw + block, convolved + block, n_bins, n_wavelengths, taps, half_width, b);
}

struct LidarPeakSearch {
    int32_t n_bins;
    int32_t n_wavelengths;
    int32_t half_width;
    float min_range;
    float bin_width;
    float peak_threshold;
    int32_t max_slots;
};

// The returns of pulse p: the peaks (lidar_bin_is_peak) of its convolved waveform inside its active span
// widened by the half width, in increasing range, at most max_slots of them. Writes the pulse's peak
// count and its first `count` slots.
VORN_HOST_DEVICE inline void extract_lidar_peak_slots(const float* convolved, const int32_t* ranges,
                                                      const float* origins, const float* directions,
                                                      LidarReturnSlot* slots, int32_t* peak_counts, int64_t p,
                                                      const LidarPeakSearch& s) {
    const int64_t first = ranges[2 * p];
    const int64_t last = ranges[2 * p + 1];
    if (last < first || s.max_slots < 1) {
        peak_counts[p] = 0;
        return;
    }
    const int64_t start = first - s.half_width > 1 ? first - s.half_width : 1;
    const int64_t stop = last + s.half_width < s.n_bins - 2 ? last + s.half_width : s.n_bins - 2;
    const float* block = convolved + p * s.n_bins * s.n_wavelengths;
    int32_t count = 0;
    if (start <= stop && s.n_wavelengths >= 1) {
        for (int64_t b = start; b <= stop && count < s.max_slots; ++b) {
            if (core::lidar_bin_is_peak(block, b, s.n_wavelengths, s.peak_threshold)) ++count;
        }
    }
    peak_counts[p] = count;
    int32_t written = 0;
    for (int64_t b = start; b <= stop && written < count; ++b) {
        if (!core::lidar_bin_is_peak(block, b, s.n_wavelengths, s.peak_threshold)) continue;
        const float range = fmaf(static_cast<float>(b) + 0.5f, s.bin_width, s.min_range);
        LidarReturnSlot& slot = slots[p * s.max_slots + written];
        slot.x = fmaf(range, directions[3 * p], origins[3 * p]);
        slot.y = fmaf(range, directions[3 * p + 1], origins[3 * p + 1]);
        slot.z = fmaf(range, directions[3 * p + 2], origins[3 * p + 2]);
        slot.intensity = core::lidar_bin_total(block, b, s.n_wavelengths);
        slot.return_number = static_cast<float>(written + 1);
        slot.num_returns = static_cast<float>(count);
        slot.range = range;
        slot.pulse_index = static_cast<float>(p);
        ++written;
    }
}

}  // namespace vorn
