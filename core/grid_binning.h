#pragma once
// Binning of points into the cells of a box and of leaf normals into zenith-azimuth bins, shared by
// the CPU flux and SIF binning and the device programs that mirror them (vulkan/shaders/grid_binning.glsl).
#include <cmath>
#include <cstdint>

#include "core/physical_constants.h"
#include "module/host_device.h"

namespace vorn::core {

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

// Orientation bin t * phi_bins + p of a leaf normal (any length), zenith t over [0, pi/2] and azimuth
// p over [0, 2 pi), or -1 for a zero or NaN normal. A normal and its negation share a bin: the leaf is
// one surface whichever face points up.
VORN_HOST_DEVICE inline std::int32_t orientation_bin(float x, float y, float z, std::int32_t theta_bins,
                                                     std::int32_t phi_bins) {
    const float length = sqrtf(x * x + y * y + z * z);
    if (!(length > 0.0f)) return -1;
    x /= length;
    y /= length;
    z /= length;
    if (z < 0.0f) {
        x = -x;
        y = -y;
        z = -z;
    }
    const float theta = acosf(fminf(1.0f, z));
    float phi = atan2f(y, x);
    if (phi < 0.0f) phi += kTwoPi;
    std::int32_t t = static_cast<std::int32_t>(theta / kHalfPi * static_cast<float>(theta_bins));
    if (t > theta_bins - 1) t = theta_bins - 1;
    std::int32_t p = static_cast<std::int32_t>(phi / kTwoPi * static_cast<float>(phi_bins));
    if (p > phi_bins - 1) p = phi_bins - 1;
    return t * phi_bins + p;
}

}  // namespace vorn::core
