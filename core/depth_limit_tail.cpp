/*
 * Plans a deeper render of a view and later averages, per band, what it gathered past the view's
 * own depth limit; both steps derive the slot layout from max_depth, so the second needs the value
 * given to the first, not the probe's deeper limit.
 */
#include "core/depth_limit_tail.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace vorn::backend {

namespace {

// A 32 x 32 view's order planes in float32 stay within this many values per pixel (16 MiB).
constexpr std::int64_t kMostOrderValuesPerPixel = 4096;
constexpr std::int64_t kProbeShare = 8;  // the probe renders one sample per this many of the view's
constexpr std::int64_t kProbeDepthBeyond = 32;

}  // namespace

DepthLimitProbe depth_limit_probe(std::int32_t max_depth, std::int64_t spp, std::int32_t n_bands) {
    DepthLimitProbe probe;
    // the orders 0 .. max_depth, then the rest
    const std::int64_t slots = static_cast<std::int64_t>(max_depth) + 2;
    if (max_depth < 1 || spp < 1 || n_bands < 1 || slots * n_bands > kMostOrderValuesPerPixel) return probe;
    probe.spp = static_cast<std::int32_t>(std::max<std::int64_t>(1, spp / kProbeShare));
    // The test above keeps max_depth at 4094 or less, so this narrowing cannot overflow; a limit
    // of 4 gives 40.
    probe.max_depth = static_cast<std::int32_t>(2 * static_cast<std::int64_t>(max_depth) + kProbeDepthBeyond);
    probe.outputs.scattering_order = true;
    probe.outputs.max_output_order = max_depth;
    return probe;
}

std::vector<double> depth_limit_tail(const OpticalBackwardResult& probe, std::int32_t max_depth) {
    const std::int64_t bands = std::max(probe.n_bands, 0);
    std::vector<double> tail(static_cast<std::size_t>(bands), 0.0);
    const std::int64_t pixels = static_cast<std::int64_t>(probe.width) * probe.height;
    const std::int64_t rest = static_cast<std::int64_t>(max_depth) + 1;
    // For max_depth 4 the probe must hold 6 slots; with another count the last plane would not be
    // the one indexed below.
    if (max_depth < 1 || pixels <= 0 || probe.order_slots != rest + 1 ||
        static_cast<std::int64_t>(probe.scattering_order.size()) < probe.order_slots * pixels * bands) {
        return tail;
    }
    for (std::int64_t b = 0; b < bands; ++b) {
        double sum = 0.0;
        for (std::int64_t p = 0; p < pixels; ++p) {
            // Values run by order, then pixel, then band: with max_depth 4, 1024 pixels and 3
            // bands, the rest starts at 15360.
            sum += probe.scattering_order[static_cast<std::size_t>((rest * pixels + p) * bands + b)];
        }
        tail[static_cast<std::size_t>(b)] = sum / static_cast<double>(pixels);
    }
    return tail;
}

}  // namespace vorn::backend
