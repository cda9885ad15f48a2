#pragma once
// Binning of a coordinate into one of N equal cells along an axis, shared by the CPU flux and SIF
// binning and the device code that mirrors them.
#include <cmath>
#include <cstdint>

#include "module/host_device.h"

namespace vorn::embree {

// Cell of offset v (from the grid's lower edge) on an axis of extent E split into N cells, or -1.
// Points up to E * 2^-20 outside the axis fall into the edge cells; a point on a cell edge falls into
// the cell above the edge even when the division rounds below it.
VORN_HOST_DEVICE inline std::int32_t grid_cell_index(float v, float extent, std::int32_t n) {
    constexpr float smallest_normal = 1.17549435e-38f;
    constexpr float largest = 3.4028235e38f;
    constexpr float slack = 9.5367431640625e-7f;  // 2^-20
    if (n <= 0 || !(extent >= smallest_normal && extent <= largest)) return -1;
    if (std::isnan(v) || v > largest || v < -largest) return -1;
    if (v < -extent * slack || v > extent + extent * slack) return -1;
    const float s = v < 0.0f ? 0.0f : fminf(extent, v);
    const float cells = static_cast<float>(n);
    std::int32_t k = static_cast<std::int32_t>(s / extent * cells);
    if (k >= n) k = n - 1;
    if (k > 0 && s < static_cast<float>(k) * extent / cells) return k - 1;
    if (k < n - 1 && s == static_cast<float>(k + 1) * extent / cells) k = k + 1;
    return k > 0 ? k : 0;
}

}  // namespace vorn::embree
