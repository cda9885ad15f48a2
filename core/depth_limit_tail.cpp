#include "core/depth_limit_tail.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace vorn::backend {

namespace {

// A 32 x 32 view's order planes in float32 stay within this many values per pixel (16 MiB).
constexpr std::int64_t kMostOrderValuesPerPixel = 4096;

}  // namespace

OpticalOutputSelection depth_limit_outputs(std::int32_t max_depth, std::int32_t n_bands) {
    OpticalOutputSelection selection;
    const std::int64_t slots = static_cast<std::int64_t>(max_depth) + 3;
    if (max_depth < 2 || n_bands < 1 || slots * n_bands > kMostOrderValuesPerPixel) return selection;
    selection.scattering_order = true;
    selection.max_output_order = max_depth + 1;
    return selection;
}

std::vector<double> depth_limit_tail(const OpticalBackwardResult& image, std::int32_t max_depth) {
    const std::int64_t bands = std::max(image.n_bands, 0);
    std::vector<double> tail(static_cast<std::size_t>(bands), 0.0);
    const std::int64_t pixels = static_cast<std::int64_t>(image.width) * image.height;
    const std::int64_t k_last = max_depth;
    if (k_last < 2 || pixels <= 0 || image.order_slots <= k_last ||
        static_cast<std::int64_t>(image.scattering_order.size()) < image.order_slots * pixels * bands) {
        return tail;
    }
    const std::int64_t block = std::min<std::int64_t>(3, k_last / 2);
    // the pixels' mean of order k in band b
    const auto order = [&](std::int64_t k, std::int64_t b) {
        double sum = 0.0;
        for (std::int64_t p = 0; p < pixels; ++p) {
            sum += image.scattering_order[static_cast<std::size_t>((k * pixels + p) * bands + b)];
        }
        return sum / static_cast<double>(pixels);
    };
    for (std::int64_t b = 0; b < bands; ++b) {
        double last = 0.0, before = 0.0;
        for (std::int64_t k = k_last - block + 1; k <= k_last; ++k) {
            last += order(k, b);
            before += order(k - block, b);
        }
        if (!(last > 0.0)) continue;
        const double fade = before > 0.0 ? last / before : 1.0;
        tail[static_cast<std::size_t>(b)] = fade < 1.0 ? last * fade / (1.0 - fade) : last;
    }
    return tail;
}

}  // namespace vorn::backend
