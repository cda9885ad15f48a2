#pragma once
// Directions that the tracers use as they are (the sun, the parametric sky's sun, forward BRF views,
// LiDAR pulses) enter cosines and path lengths unnormalised: a vector of length 2 would double a BRF or
// halve a LiDAR range. Every backend takes them through here instead, so that only their direction
// counts. One that is unit length within the tolerance is used exactly as passed (unit input gives the
// same bits as ever); any other finite non-zero one is normalised. A zero or non-finite vector passes
// unchanged, left to the checks that refuse those.
#include <cmath>
#include <cstdint>
#include <vector>

namespace vorn::backend {

// Largest difference of a unit direction's squared length (summed in single precision) from 1: the
// rounding of a direction computed in float32 or float64 stays far below it, a hand-typed (0.5, 0, 0.87)
// does not.
inline constexpr float kUnitDirectionTolerance = 1e-4f;

// Whether (x, y, z) is used as passed: unit length within the tolerance, or without a direction at all.
inline bool direction_used_as_passed(float x, float y, float z) {
    const float length2 = x * x + y * y + z * z;
    return !(std::isfinite(length2) && length2 > 0.0f) || std::fabs(length2 - 1.0f) <= kUnitDirectionTolerance;
}

// `d` (x, y, z) made unit length in place, in double precision rounded to float, unless used as passed.
inline void normalise_direction(float d[3]) {
    if (direction_used_as_passed(d[0], d[1], d[2])) return;
    const double x = d[0], y = d[1], z = d[2];
    const double length = std::sqrt(x * x + y * y + z * z);
    d[0] = static_cast<float>(x / length);
    d[1] = static_cast<float>(y / length);
    d[2] = static_cast<float>(z / length);
}

// The `count` consecutive x, y, z triples at `xyz` as the tracers must see them: `xyz` itself when every
// one is used as passed, else `scratch` filled with all of them, each normalised (normalise_direction).
inline const float* unit_directions(const float* xyz, std::int64_t count, std::vector<float>& scratch) {
    std::int64_t k = 0;
    while (k < count && direction_used_as_passed(xyz[3 * k], xyz[3 * k + 1], xyz[3 * k + 2])) ++k;
    if (k >= count) return xyz;
    scratch.assign(xyz, xyz + 3 * count);
    for (; k < count; ++k) normalise_direction(scratch.data() + 3 * k);
    return scratch.data();
}

}  // namespace vorn::backend
