#pragma once
// Directions that the tracers use as given (the sun, the parametric sky's sun, forward BRF views, LiDAR
// pulses) enter cosines and path lengths unnormalised, so a vector of length 2 doubles a BRF or halves a
// LiDAR range without any other sign. Every backend refuses such a vector with this one rule; workflows
// that normalise their directions (the backward BRF, the element irradiance engines) keep doing so.
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace vorn::backend {

// Largest difference of a unit direction's squared length (summed in single precision) from 1: the
// rounding of a direction computed in float32 or float64 stays far below it, a hand-typed (0.5, 0, 0.87)
// does not.
inline constexpr float kUnitDirectionTolerance = 1e-4f;

// False only for a finite, non-zero vector that is not unit length; a zero or non-finite vector is left
// to the checks that refuse those.
inline bool unit_or_unchecked_direction(float x, float y, float z) {
    const float length2 = x * x + y * y + z * z;
    return !(std::isfinite(length2) && length2 > 0.0f && std::fabs(length2 - 1.0f) > kUnitDirectionTolerance);
}

// std::invalid_argument "<what> must be a unit vector: its squared length is <l>; normalise it".
inline void require_unit_direction(float x, float y, float z, const std::string& what) {
    if (unit_or_unchecked_direction(x, y, z)) return;
    char length2[32];
    std::snprintf(length2, sizeof length2, "%g", static_cast<double>(x * x + y * y + z * z));
    throw std::invalid_argument(what + " must be a unit vector: its squared length is " + length2 + "; normalise it");
}

// `count` consecutive x, y, z triples; the message names the first bad one as <what> <k>.
inline void require_unit_directions(const float* xyz, long long count, const std::string& what) {
    for (long long k = 0; k < count; ++k) {
        const float* d = xyz + 3 * k;
        if (!unit_or_unchecked_direction(d[0], d[1], d[2])) require_unit_direction(d[0], d[1], d[2], what + " " + std::to_string(k));
    }
}

}  // namespace vorn::backend
