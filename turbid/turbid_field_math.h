#pragma once
// Cell codes, orientation bins and observation sources of TurbidFields: plain functions that the host field
// builder and the GPU field kernels share.
#include <cmath>
#include <cstdint>

#include "core/physical_constants.h"
#include "module/host_device.h"

namespace vorn::turbid {

inline constexpr std::uint32_t turbid_field_max_depth = 10;
inline constexpr std::uint32_t turbid_field_bins = 32;  // 4 zenith x 8 azimuth over the upper hemisphere

// Quantised position of a point along one axis of its owner box: 0 to 1023, points outside clamped.
VORN_HOST_DEVICE inline std::uint32_t quantise_axis(float point, float lo, float hi) {
    const float extent = hi - lo;
    const float offset = point - lo;
    const double t = extent > 0 ? static_cast<double>(offset) / static_cast<double>(extent) : 0.0;
    const double below_one = static_cast<double>(nextafterf(1.0f, 0.0f));
    const double clamped = fmax(fmin(t, below_one), 0.0);
    return static_cast<std::uint32_t>(clamped * 1024.0);
}

// Path of the depth-`depth` cell holding the point: 3 bits per level, first level highest, digit x | y << 1 | z << 2.
VORN_HOST_DEVICE inline std::uint64_t morton_code_of(const float point[3], const float lo[3], const float hi[3],
                                                     std::uint32_t depth) {
    const std::uint32_t qx = quantise_axis(point[0], lo[0], hi[0]);
    const std::uint32_t qy = quantise_axis(point[1], lo[1], hi[1]);
    const std::uint32_t qz = quantise_axis(point[2], lo[2], hi[2]);
    std::uint64_t path = 0;
    for (std::uint32_t i = 0; i < depth; ++i) {
        const std::uint32_t s = 9 - i;
        const std::uint64_t digit = ((qx >> s) & 1u) | (((qy >> s) & 1u) << 1) | (((qz >> s) & 1u) << 2);
        path = (path << 3) | digit;
    }
    return path;
}

// Index of the depth-`depth` cell of `code` along one axis (0 x, 1 y, 2 z): that axis's bits of the
// code's digits, first level first.
VORN_HOST_DEVICE inline std::uint64_t cell_axis_index(std::uint64_t code, std::uint32_t depth, int axis) {
    std::uint64_t index = 0;
    for (std::uint32_t level = 0; level < depth; ++level) {
        const std::uint64_t digit = (code >> (3 * (depth - 1 - level))) & 7u;
        index = (index << 1) | ((digit >> axis) & 1u);
    }
    return index;
}

// Orientation bin of a leaf normal folded onto the upper hemisphere (a normal and its negation share a
// bin), or -1 for a zero normal.
VORN_HOST_DEVICE inline int orientation_bin_of(double x, double y, double z) {
    if (z < 0) {
        x = -x;
        y = -y;
        z = -z;
    }
    // The fold turns zero components into negative zeros, and atan2(-0, -0) is -pi: without this
    // (0, 0, -1) would land half a turn away from (0, 0, 1).
    x += 0.0;
    y += 0.0;
    const double length = sqrt(x * x + y * y + z * z);
    if (!(length > 0)) return -1;
    const double pi = core::kPiDouble;
    const double c = fmin(z / length, 1.0);
    const double theta = acos(fmax(c, 0.0));
    double phi = atan2(y, x);
    if (phi < 0) phi += 2.0 * pi;
    std::uint32_t theta_bin = static_cast<std::uint32_t>(theta / (pi / 2.0) * 4.0);
    std::uint32_t phi_bin = static_cast<std::uint32_t>(phi / (2.0 * pi) * 8.0);
    if (theta_bin > 3) theta_bin = 3;
    if (phi_bin > 7) phi_bin = 7;
    return static_cast<int>(theta_bin * 8 + phi_bin);
}

// Of the orientation bins set in `populated` (bit k for bin k), the one whose centre direction is closest
// to the normal folded onto the upper hemisphere (the first of equals), or -1 for none or a zero normal.
VORN_HOST_DEVICE inline int nearest_populated_bin(const float normal[3], std::uint32_t populated) {
    double n[3] = {normal[0], normal[1], normal[2]};
    if (n[2] < 0) {
        for (double& v : n) v = -v;
    }
    const double length = sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (!(length > 0)) return -1;
    for (double& v : n) v /= length;
    const double pi = core::kPiDouble;
    int best = -1;
    double best_dot = 0;
    for (std::uint32_t k = 0; k < turbid_field_bins; ++k) {
        if (((populated >> k) & 1u) == 0) continue;
        const double theta = (k / 8 + 0.5) * pi / 8;
        const double phi = (k % 8 + 0.5) * pi / 4;
        const double dot = sin(theta) * cos(phi) * n[0] + sin(theta) * sin(phi) * n[1] + cos(theta) * n[2];
        if (best < 0 || dot > best_dot) {
            best = static_cast<int>(k);
            best_dot = dot;
        }
    }
    return best;
}

// State fields the observation sources read (TurbidStateField values).
inline constexpr std::uint32_t turbid_state_temperature = 6;
inline constexpr std::uint32_t turbid_state_phi_f = 10;

// A sample's value of one field channel from its sunlit share p and its sunlit and shaded values; the
// sunlit product is formed in single precision.
VORN_HOST_DEVICE inline double field_channel_value(float p, float sunlit, float shaded) {
    return static_cast<double>(shaded) * (1.0 - p) + static_cast<double>(p * sunlit);
}

// The sample's second moment of the source channel with sunlit value a and shaded value b.
VORN_HOST_DEVICE inline double field_second_moment(float p, double a, double b) {
    return (1.0 - p) * b * b + p * a * a;
}

// Thermal observation source of a sample (W m-2 sr-1 nm-1): emissivity e times its sunlit and shaded
// leaves' Planck radiances at the wavelength (nm), weighted by the sunlit share p.
VORN_HOST_DEVICE inline double thermal_source_value(double wavelength_nm, double e, double p, double t_sunlit,
                                                    double t_shaded) {
    return e * (p * core::planck_spectral_radiance(wavelength_nm, t_sunlit) +
                (1 - p) * core::planck_spectral_radiance(wavelength_nm, t_shaded));
}

// Front and back SIF of a sample at one emission wavelength: the absorbed excitation of its sunlit and
// shaded leaves (count bands, times their fluorescence yields) through the emission row of each matrix.
VORN_HOST_DEVICE inline void sif_source_values(double p, double phi_sunlit, double phi_shaded, const float* direct,
                                               const float* diffuse, const float* front_row, const float* back_row,
                                               std::uint32_t count, double& front, double& back) {
    front = 0;
    back = 0;
    for (std::uint32_t k = 0; k < count; ++k) {
        const double y = p * phi_sunlit * direct[k] + (1 - p) * phi_shaded * diffuse[k];
        front += front_row[k] * y;
        back += back_row[k] * y;
    }
}

}  // namespace vorn::turbid
