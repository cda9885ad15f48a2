#pragma once
// The per-index candidate algorithm of native Turbid sampling: scrambled Sobol points, fixed-point de Wit
// inversion and CORDIC sines. Angles, sines and cosines are integers; the only floating-point steps are
// exact conversions and single correctly rounded products, so every backend that runs these functions
// (the GLSL twins in resident/shaders/turbid_candidate_math.glsl among them) draws the same bits.
// All u32 arithmetic is modulo 2^32.
#include <cstdint>

#include "module/host_device.h"
#include "turbid/boundary_math.h"

namespace vorn::turbid {

// Sobol coordinates in the order of their scramble indices: position x, y, z (0, 1, 2), leaf zenith (3)
// and leaf azimuth (5); index 4 is unused.
enum class SobolAxis : int { x = 0, y = 1, z = 2, zenith = 3, azimuth = 5 };

// Direction numbers of the Joe-Kuo dimensions 1 to 4 and 6, from their primitive polynomials.
VORN_HOST_DEVICE inline void sobol_directions(SobolAxis axis, std::uint32_t v[32]) {
    switch (axis) {
        case SobolAxis::x:
            for (int k = 0; k < 32; ++k) v[k] = 0x80000000u >> k;
            break;
        case SobolAxis::y:
            v[0] = 0x80000000u;
            for (int k = 1; k < 32; ++k) v[k] = v[k - 1] ^ (v[k - 1] >> 1);
            break;
        case SobolAxis::z:
            v[0] = 0x80000000u;
            v[1] = 0xC0000000u;
            for (int k = 2; k < 32; ++k) v[k] = v[k - 1] ^ v[k - 2] ^ (v[k - 2] >> 2);
            break;
        case SobolAxis::zenith:
            v[0] = 0x80000000u;
            v[1] = 0xC0000000u;
            v[2] = 0x20000000u;
            for (int k = 3; k < 32; ++k) v[k] = v[k - 2] ^ v[k - 3] ^ (v[k - 3] >> 3);
            break;
        case SobolAxis::azimuth:
            v[0] = 0x80000000u;
            v[1] = 0x40000000u;
            v[2] = 0x60000000u;
            v[3] = 0x30000000u;
            for (int k = 4; k < 32; ++k) v[k] = v[k - 3] ^ v[k - 4] ^ (v[k - 4] >> 4);
            break;
    }
}

// Coordinate of the point whose Gray code is g.
VORN_HOST_DEVICE inline std::uint32_t sobol_coordinate(SobolAxis axis, std::uint32_t g) {
    std::uint32_t v[32];
    sobol_directions(axis, v);
    std::uint32_t out = 0;
    for (int k = 0; k < 32; ++k) {
        if ((g >> k) & 1u) out ^= v[k];
    }
    return out;
}

VORN_HOST_DEVICE inline std::uint32_t gray_code(std::uint32_t i) { return i ^ (i >> 1); }

// Nested bit scramble: each bit's flip depends on the key, the dimension and the scrambled higher bits, so
// the map is a bijection that keeps the Sobol stratification.
VORN_HOST_DEVICE inline std::uint32_t scramble_bits(std::uint32_t value, std::uint32_t key, std::uint32_t dimension) {
    const std::uint32_t h0 = dimension * 0x9E3779B9u;
    std::uint32_t c = 0x378D82F5u;
    std::uint32_t prefix = 0;
    std::uint32_t out = 0;
    for (int b = 31; b >= 0; --b) {
        std::uint32_t h = c ^ h0 ^ prefix ^ key;
        c += 0x7A143595u;
        h ^= h >> 16;
        h *= 0x7FEB352Du;
        h ^= h >> 15;
        h *= 0x846CA68Bu;
        const std::uint32_t bit = ((value >> b) ^ (h >> 16) ^ h) & 1u;
        out |= bit << b;
        prefix = (prefix << 1) | bit;
    }
    return out;
}

// A u32 mapped into [2^-33, 1 - 2^-24] in single precision; never 0 or 1.
VORN_HOST_DEVICE inline float unit_interval(std::uint32_t u) {
    const float t = static_cast<float>(u) * 0x1p-32f + 0x1p-33f;
    return t < 0.99999994f ? t : 0.99999994f;
}

// |sin z| in units of 2^-30 for z in radians x 2^30, |z| <= pi/2, by 24 rotation-mode CORDIC steps.
VORN_HOST_DEVICE inline std::uint32_t cordic_abs_sin(std::int32_t z) {
    if (z == 0) return 0;
    constexpr std::int32_t atan_table[10] = {0x3243F6A9, 0x1DAC6705, 0x0FADBAFD, 0x07F56EA7, 0x03FEAB77,
                                             0x01FFD55C, 0x00FFFAAB, 0x007FFF55, 0x003FFFEB, 0x001FFFFD};
    std::int32_t x = 0x26DD3B6A;  // CORDIC gain 0.6072529... x 2^30
    std::int32_t y = 0;
    for (int k = 0; k < 24; ++k) {
        const std::int32_t delta = k <= 9 ? atan_table[k] : (std::int32_t{1} << (30 - k));
        const std::int32_t dx = x >> k;
        const std::int32_t dy = y >> k;
        if (z >= 0) {
            x -= dy;
            y += dx;
            z -= delta;
        } else {
            x += dy;
            y -= dx;
            z += delta;
        }
    }
    return static_cast<std::uint32_t>(y < 0 ? -static_cast<std::int64_t>(y) : y);
}

VORN_HOST_DEVICE inline std::uint32_t saturating_add(std::uint32_t a, std::uint32_t e) {
    return e > 0xFFFFFFFFu - a ? 0xFFFFFFFFu : a + e;
}

VORN_HOST_DEVICE inline std::uint32_t floored_sub(std::uint32_t a, std::uint32_t e) { return e > a ? 0u : a - e; }

// F(theta) x 2^32 of the de Wit distributions 1 to 4 at theta = a x (pi/2) / 2^32.
VORN_HOST_DEVICE inline std::uint32_t de_wit_cdf_fixed(std::uint8_t distribution, std::uint32_t a) {
    if (distribution == 1 || distribution == 2) {
        // Planophile / erectophile: a +- sin(2 theta) x 2^32 / pi, with 2 theta folded into [0, pi/2].
        const std::uint64_t c = a <= 0x80000000u ? a : 0x100000000ull - a;
        const auto angle = static_cast<std::int32_t>((c * 0xC90FDAA2ull) >> 32);
        const std::uint64_t s = cordic_abs_sin(angle);
        const auto e = static_cast<std::uint32_t>((s * 0x517CC1B7ull) >> 30);
        return distribution == 1 ? saturating_add(a, e) : floored_sub(a, e);
    }
    // Plagiophile / extremophile: a -+ sin(4 theta) x 2^32 / (2 pi), with 4 theta folded into [0, pi/2].
    std::uint64_t c;
    bool negative;
    if (a <= 0x40000000u) {
        c = a;
        negative = false;
    } else if (a <= 0x80000000u) {
        c = 0x80000000ull - a;
        negative = false;
    } else if (a <= 0xC0000000u) {
        c = a - 0x80000000ull;
        negative = true;
    } else {
        c = 0x100000000ull - a;
        negative = true;
    }
    const auto angle = static_cast<std::int32_t>(c + ((c * 0x921FB544ull) >> 32));
    const std::uint64_t s = cordic_abs_sin(angle);
    const auto e = static_cast<std::uint32_t>((s * 0x28BE60DCull) >> 30);
    if (distribution == 3) return negative ? saturating_add(a, e) : floored_sub(a, e);
    return negative ? floored_sub(a, e) : saturating_add(a, e);
}

// Smallest fixed-point angle whose CDF reaches u, by 32 bisection steps. The CORDIC error leaves the
// extremophile F(max) a few units short of 2^32 - 1; for u above it the search stays at the top of the
// range (theta = pi/2) instead of wrapping round to 0.
VORN_HOST_DEVICE inline std::uint32_t de_wit_inverse_fixed(std::uint8_t distribution, std::uint32_t u) {
    std::uint32_t lo = 0;
    std::uint32_t hi = 0xFFFFFFFFu;
    for (int step = 0; step < 32; ++step) {
        const std::uint32_t mid = lo + ((hi - lo) >> 1);
        if (de_wit_cdf_fixed(distribution, mid) >= u) {
            hi = mid;
        } else if (mid != 0xFFFFFFFFu) {
            lo = mid + 1;
        }
    }
    return lo;
}

// pi/2 in radians x 2^30.
constexpr std::int32_t half_pi_fixed = 0x6487ED51;

// A zenith angle a x (pi/2) / 2^32 in radians x 2^30.
VORN_HOST_DEVICE inline std::int32_t zenith_radians_fixed(std::uint32_t a) {
    return static_cast<std::int32_t>((a * 0xC90FDAA2ull) >> 33);
}

// sqrt(1 - c^2) x 2^30 for c = cos x 2^30 in [0, 2^30]: the largest s with s^2 + c^2 <= 2^60.
VORN_HOST_DEVICE inline std::uint32_t complement_sine_fixed(std::uint32_t c) {
    const std::uint64_t target = (std::uint64_t{1} << 60) - std::uint64_t{c} * c;
    std::uint32_t lo = 0;
    std::uint32_t hi = 1u << 30;
    while (lo < hi) {
        const std::uint32_t mid = lo + ((hi - lo + 1u) >> 1);
        if (std::uint64_t{mid} * mid <= target) {
            lo = mid;
        } else {
            hi = mid - 1u;
        }
    }
    return lo;
}

// cos phi and sin phi x 2^30 of the azimuth phi = b x 2 pi / 2^32, folded into the first quadrant.
VORN_HOST_DEVICE inline void azimuth_cos_sin_fixed(std::uint32_t b, std::int32_t& cos_phi, std::int32_t& sin_phi) {
    const std::uint32_t quadrant = b >> 30;
    const auto z = static_cast<std::int32_t>((std::uint64_t{b & 0x3FFFFFFFu} * 0xC90FDAA2ull) >> 31);
    const auto s = static_cast<std::int32_t>(cordic_abs_sin(z));
    const auto c = static_cast<std::int32_t>(cordic_abs_sin(half_pi_fixed - z));
    if (quadrant == 0) {
        cos_phi = c;
        sin_phi = s;
    } else if (quadrant == 1) {
        cos_phi = -s;
        sin_phi = c;
    } else if (quadrant == 2) {
        cos_phi = -c;
        sin_phi = -s;
    } else {
        cos_phi = s;
        sin_phi = -c;
    }
}

// v x 2^-30 for |v| <= 2^30, from its top 24 bits: the conversion and the scaling are exact.
VORN_HOST_DEVICE inline float unit_fixed_to_float(std::int32_t v) {
    const std::uint32_t m = v < 0 ? static_cast<std::uint32_t>(-static_cast<std::int64_t>(v))
                                  : static_cast<std::uint32_t>(v);
    const float magnitude = static_cast<float>((m < (1u << 30) ? m : (1u << 30)) >> 6) * 0x1p-24f;
    return v < 0 ? -magnitude : magnitude;
}

// Leaf normal of candidate i in the upper hemisphere. The direct inversion always succeeds.
VORN_HOST_DEVICE inline bool sample_de_wit_normal(std::uint8_t distribution, std::uint32_t i, std::uint32_t key,
                                                  float normal[3]) {
    const std::uint32_t g = gray_code(i);
    const std::uint32_t u = scramble_bits(sobol_coordinate(SobolAxis::zenith, g), key, 3);
    std::uint32_t sin_theta;
    std::uint32_t cos_theta;
    if (distribution == 0) {
        // Spherical: cos theta is uniform.
        cos_theta = u >> 2;
        sin_theta = complement_sine_fixed(cos_theta);
    } else {
        const std::uint32_t a = distribution == 5 ? u : de_wit_inverse_fixed(distribution, u);
        const std::int32_t z = zenith_radians_fixed(a);
        sin_theta = cordic_abs_sin(z);
        cos_theta = cordic_abs_sin(half_pi_fixed - z);
    }
    std::int32_t cos_phi;
    std::int32_t sin_phi;
    azimuth_cos_sin_fixed(scramble_bits(sobol_coordinate(SobolAxis::azimuth, g), key, 5), cos_phi, sin_phi);
    const float s = unit_fixed_to_float(static_cast<std::int32_t>(sin_theta < (1u << 30) ? sin_theta : (1u << 30)));
    normal[0] = unit_fixed_to_float(cos_phi) * s;
    normal[1] = unit_fixed_to_float(sin_phi) * s;
    normal[2] = unit_fixed_to_float(static_cast<std::int32_t>(cos_theta < (1u << 30) ? cos_theta : (1u << 30)));
    return true;
}

// Candidate `index` of an owner's stream, the reference of every backend's generator: a scrambled Sobol
// point in the owner's box [lo, hi] and, inside the closed boundary (`triangle_count` triangles of
// (x, y, z, w) vertices), a leaf normal. Returns the status: 0 outside (normal (0, 0, 1)), 1 accepted,
// 2 when the leaf-angle draw exhausted its attempts. Depends only on the owner and the index.
VORN_HOST_DEVICE inline std::uint32_t turbid_candidate(const float* boundary, std::uint64_t triangle_count,
                                                       const float lo[3], const float hi[3], std::uint32_t key,
                                                       std::uint8_t leaf_angle_distribution, int closed_orientation,
                                                       std::uint32_t index, float position[3], float normal[3]) {
    const std::uint32_t g = gray_code(index);
    const SobolAxis axes[3] = {SobolAxis::x, SobolAxis::y, SobolAxis::z};
    for (int a = 0; a < 3; ++a) {
        const std::uint32_t u = scramble_bits(sobol_coordinate(axes[a], g), key, static_cast<std::uint32_t>(a));
        const float extent = hi[a] - lo[a];
        const float scaled = unit_interval(u) * extent;
        position[a] = scaled + lo[a];
    }
    normal[0] = 0.0f;
    normal[1] = 0.0f;
    normal[2] = 1.0f;
    if (!closed_boundary_contains(boundary, triangle_count, closed_orientation, position)) return 0;
    return sample_de_wit_normal(leaf_angle_distribution, index, key, normal) ? 1u : 2u;
}

}  // namespace vorn::turbid
