#pragma once
// UserWarnings for microwave inputs that a model can take but that are almost surely a unit slip, issued
// by every binding that reads them (the CPU evaluators, the OptiX images), so one slip gets the same
// warning wherever it is made; the caller holds the GIL. The values have passed the refusals of
// microwave/microwave_input_checks.h.
#include <string>

#include "microwave/microwave_input_checks.h"
#include "module/python/user_warnings.h"

namespace vorn::microwave {

// Below 10 MHz (wavelengths beyond 30 m) no dielectric model of soil or wood holds: the lowest, the
// refractive mixing model, is fitted from 45 MHz. Every microwave frequency (300 MHz to 300 GHz) written
// in GHz (at most 300) or in MHz (at most 300,000) lies below it.
inline constexpr float kLowestMicrowaveFrequency = 1.0e7f;  // Hz

inline void warn_frequency_slip(float frequency) {
    if (!(frequency < kLowestMicrowaveFrequency)) return;
    const bool ghz = frequency < 1000.0f;  // 1000 GHz lies beyond the microwaves, 1000 MHz within them
    warn_user(WarningId::frequency_in_ghz, "frequency: " + quoted_number(frequency) +
              " Hz lies below 10 MHz, where no soil or wood model holds; frequencies are in Hz (" +
              quoted_number(frequency) + (ghz ? " GHz is " : " MHz is ") + quoted_number(frequency * (ghz ? 1e9 : 1e6)) + " Hz)");
}

// The rms height of ploughed fields, the roughest soils, reaches about 5 cm; 0.1 m is twice that, and an
// rms height written in cm (0.3 to 5) lies above it.
inline constexpr float kLargestSoilRmsHeight = 0.1f;  // m

// A soil row's temperatures below 150 K (most likely in °C) and an rms height above 0.1 m (in cm).
inline void warn_soil_slips(const float* row, const std::string& name) {
    warn_cold_temperatures(&row[7], 1, (name + "[7] (surface soil temperature)").c_str());
    warn_cold_temperatures(&row[8], 1, (name + "[8] (deep soil temperature)").c_str());
    if (row[10] > kLargestSoilRmsHeight) {
        warn_user(WarningId::soil_roughness_in_cm, name + "[10] (rms surface height): " + quoted_number(row[10]) +
                  " m lies above 0.1 m, twice the roughness of a ploughed field; heights are in metres (" +
                  quoted_number(row[10]) + " cm is " + quoted_number(row[10] / 100.0) + " m)");
    }
}

inline void warn_trunk_slips(const float* row, const std::string& name) {
    warn_cold_temperatures(&row[3], 1, (name + "[3] (trunk temperature)").c_str());
}

}  // namespace vorn::microwave
