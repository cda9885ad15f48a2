#pragma once
// The values no soil, trunk or view can have, refused (std::invalid_argument) by every entry point that
// reads them: the CPU evaluators and the OptiX images' soil and trunk rows, so one slip gets the same
// answer wherever it is made. `name` is what the caller passed the row as ("parameters",
// "mw_soil_params[2]"); a message names the value by its position in the row and by what it is.
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>

#include "core/argument_rules.h"
#include "module/quoted_number.h"

namespace vorn::microwave {

// Values of a soil and of a trunk row (SoilRecord, TrunkRecord).
inline constexpr std::size_t kSoilRowValues = 12;
inline constexpr std::size_t kTrunkRowValues = 7;

// The models divide by the frequency: 0, a negative or a non-finite frequency has no model behind it,
// and one outside the shared rule's range no wave the models could describe.
inline void require_frequency(float frequency) {
    if (!(frequency > 0.0f) || !std::isfinite(frequency)) {
        throw std::invalid_argument("frequency must be positive and finite");
    }
    core::require_argument(core::Argument::microwave_frequency, frequency);
}

// Cosines of incidence angles: an angle (40 for 40 degrees) lies outside [-1, 1]. A cosine computed from
// unit vectors may overshoot 1 by a few float steps, which is let through (the models take |c|).
inline void require_cosines(std::span<const float> cosines, const char* name) {
    for (std::size_t i = 0; i < cosines.size(); ++i) {
        const float c = cosines[i];
        if (!std::isfinite(c)) throw std::invalid_argument(std::string(name) + " must be finite");
        if (std::fabs(c) > 1.0f + 1e-5f) {
            throw std::invalid_argument(std::string(name) + "[" + std::to_string(i) + "]: " + quoted_number(c) +
                                        " lies outside [-1, 1]; these are cosines of incidence angles, not angles "
                                        "(the cosine of " + quoted_number(c) + " degrees is " +
                                        quoted_number(std::cos(c * 3.14159265358979 / 180.0)) + ")");
        }
    }
}

namespace detail {

inline void require_finite_row(const float* row, std::size_t count, const std::string& name, const char* what) {
    for (std::size_t i = 0; i < count; ++i) {
        if (!std::isfinite(row[i])) throw std::invalid_argument(name + ": " + what + " parameters must be finite");
    }
}

// A temperature in kelvin: at or below 0 it is no temperature (-5 is most likely -5 °C).
inline void require_kelvin(float t, const std::string& name, std::size_t index, const char* what) {
    if (!(t > 0.0f)) {
        throw std::invalid_argument(name + "[" + std::to_string(index) + "] (" + what + "): " + quoted_number(t) +
                                    " K is no temperature; temperatures are in kelvin (" + quoted_number(t) + " °C is " +
                                    quoted_number(t + 273.15) + " K)");
    }
}

}  // namespace detail

// A soil row (SoilRecord order); value 11 is carried, never read. Sand and clay are fractions of the
// soil's solids, moisture the water's volume fraction and Q the share of one polarisation's reflectivity
// that goes to the other: each lies in [0, 1], and sand and clay together make at most the whole soil.
inline void require_soil_row(const float* row, const std::string& name) {
    detail::require_finite_row(row, kSoilRowValues - 1, name, "soil");
    const float sand = row[0], clay = row[1];
    if (!(sand >= 0.0f && sand <= 1.0f) || !(clay >= 0.0f && clay <= 1.0f)) {
        throw std::invalid_argument(name + ": soil sand and clay fractions must lie between 0 and 1 (sand " +
                                    quoted_number(sand) + ", clay " + quoted_number(clay) + ")");
    }
    // float rounding of fractions that add up to 1 exactly (0.7 + 0.3) stays within 1e-6
    if (static_cast<double>(sand) + static_cast<double>(clay) > 1.0 + 1e-6) {
        throw std::invalid_argument(name + ": soil sand and clay fractions add up to " +
                                    quoted_number(static_cast<double>(sand) + clay) +
                                    ", more than the whole soil (sand " + quoted_number(sand) + " + clay " + quoted_number(clay) +
                                    " must be at most 1)");
    }
    if (!(row[2] >= 0.0f && row[2] <= 1.0f)) {
        throw std::invalid_argument(name + ": soil moisture must lie between 0 and 1 (" + quoted_number(row[2]) +
                                    " m3/m3)");
    }
    if (!(row[6] >= 0.0f && row[6] <= 1.0f)) {
        throw std::invalid_argument(name + "[6] (polarisation mixing factor Q): " + quoted_number(row[6]) +
                                    " must lie between 0 and 1");
    }
    detail::require_kelvin(row[7], name, 7, "surface soil temperature");
    detail::require_kelvin(row[8], name, 8, "deep soil temperature");
    if (row[10] < 0.0f) {
        throw std::invalid_argument(name + "[10] (rms surface height): " + quoted_number(row[10]) + " m must not be negative");
    }
}

// A trunk row (TrunkRecord order).
inline void require_trunk_row(const float* row, const std::string& name) {
    detail::require_finite_row(row, kTrunkRowValues, name, "trunk");
    detail::require_kelvin(row[3], name, 3, "trunk temperature");
}

// Values of a vegetation row as the images read it: tau, albedo, temperature, e', e'', unused, tau_h, tau_v.
inline constexpr std::size_t kVegetationRowValues = 8;

// A vegetation row: finite, and optical depths (values 0, 6 and 7) not negative: a negative depth
// transmits more than crosses it, beyond any float once it is large.
inline void require_vegetation_row(const float* row, const std::string& name) {
    detail::require_finite_row(row, kVegetationRowValues, name, "vegetation");
    for (const std::size_t k : {std::size_t{0}, std::size_t{6}, std::size_t{7}}) {
        if (row[k] < 0.0f) {
            throw std::invalid_argument(name + "[" + std::to_string(k) + "] (optical depth): " + quoted_number(row[k]) +
                                        " must not be negative");
        }
    }
}

}  // namespace vorn::microwave
