#pragma once
// The physical range of each kind of input the workflows and processes take, in one place. The upper
// bounds lie far beyond anything a canopy, its soil or its sky reaches, and far enough below the
// largest float (3.4e38) that the sums, squares and fourth powers the transports and leaf solvers form
// from them stay finite: sigma T^4 at kMaxTemperature is 5.7e8 W m-2, and a radiance of kMaxFlux
// summed over 2^31 samples is 2e21.
#include <string>

#include "module/quoted_number.h"

namespace vorn::core {

// K: above the surface of the sun (5772 K), which no scene surface reaches.
inline constexpr float kMaxTemperature = 1.0e4f;
// Any radiance, irradiance or absorbed flux (W m-2, per sr, per nm or per band), photon flux and
// leaf rate (umol m-2 s-1): eight orders of magnitude above full sunlight.
inline constexpr float kMaxFlux = 1.0e12f;
// Coefficients that multiply a flux or a temperature difference: the Ball-Berry slope and intercept,
// the sensible-heat derivative (W m-2 K-1) and the latent-heat coefficient (W m-2 Pa-1).
inline constexpr float kMaxCoefficient = 1.0e12f;
// umol mol-1: a mole fraction of one, air that is all CO2.
inline constexpr float kMaxCo2 = 1.0e6f;
// Pa: the critical pressure of water, above which there is no vapour.
inline constexpr float kMaxVaporPressure = 2.2064e7f;
// Leaf sides that emit, or that bear stomata: one or both.
inline constexpr float kMaxLeafSides = 2.0f;

// [low, high], or (low, high] when low_open.
struct PhysicalRange {
    float low;
    float high;
    bool low_open;
};

inline constexpr PhysicalRange kFractionRange{0.0f, 1.0f, false};
inline constexpr PhysicalRange kFluxRange{0.0f, kMaxFlux, false};
inline constexpr PhysicalRange kTemperatureRange{0.0f, kMaxTemperature, true};
inline constexpr PhysicalRange kCoefficientRange{0.0f, kMaxCoefficient, false};

// False for NaN.
inline bool in_range(float value, PhysicalRange range) {
    const bool above_low = range.low_open ? value > range.low : value >= range.low;
    return above_low && value <= range.high;
}

// "[0, 1e+12]", "(0, 10000]".
inline std::string range_text(PhysicalRange range) {
    std::string text(1, range.low_open ? '(' : '[');
    text.append(quoted_number(range.low)).append(", ").append(quoted_number(range.high)).append("]");
    return text;
}

}  // namespace vorn::core
