#pragma once
// Python warnings for values that are possible but almost surely a slip (a unit, a forgotten call):
// the run goes on, and the user learns which argument to look at.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "module/python/warning_ids.h"
#include "module/quoted_number.h"

namespace vorn {

// Issues a UserWarning attributed to the Python line that made the call, with the stable id of its kind
// as its `id` attribute; the caller holds the GIL. A warnings filter that turns it into an error raises
// that error here (pybind11::error_already_set).
void warn_user(WarningId id, const std::string& message);

// The slips of single values, each naming the argument and the likely slip.

// Thermal emission at ordinary temperatures is nil below 1,000 nm: a wavelength there is most likely
// given in µm. `name` is the argument.
void warn_thermal_wavelengths(const std::vector<float>& wavelengths_nm, const char* name);

// A temperature below 150 K is most likely given in °C. `name` is the argument.
void warn_cold_temperatures(const float* kelvin, std::size_t count, const char* name);

// Leaf photosynthesis lives between 233.15 K and 333.15 K (-40 °C to 60 °C): a leaf temperature outside is
// most likely a unit slip (25 for 298 K) or a typo.
void warn_leaf_temperatures(const float* kelvin, std::size_t count, const char* name);

// Air at the ground is never hotter than 333.15 K (60 °C; the hottest measured is 56.7 °C): a value above is
// most likely a typo. `name` is the argument.
void warn_hot_air(float kelvin, const char* name);

// Air pressure is in kPa (101.3 at sea level): a value above 200 is most likely given in Pa.
void warn_pressure_kpa(const float* kpa, std::size_t count, const char* name);

// Leaf widths are in m: one above 1 m is most likely given in cm.
void warn_leaf_width_m(const float* metres, std::size_t count, const char* name);

// Band centres for photosynthesis are in nm: one below 100 nm, where no leaf photosynthesizes, is most
// likely given in µm.
void warn_band_wavelengths_nm(const float* nm, std::size_t count, const char* name);

// A LiDAR beam's half angle is in radians: above 0.2 rad (11.5°) a beam is wider than any LiDAR's, and
// the value is most likely given in mrad.
void warn_beam_half_angle(float radians, const char* name);

// A fluorescence quantum-yield scale that lets the leaf fluorescence yield phi_f pass the about 0.1 of a leaf
// with every reaction centre closed (module/fluorescence_yield.h): most likely a fraction of the absorbed
// light given for the scale. `name` is the argument.
void warn_quantum_yield(const float* quantum_yield, std::size_t count, const char* name);

// CO2 is in µmol mol-1 (about 420 in open air): a value above 0 but below 1 is most likely a mole fraction
// (mol mol-1) or a percentage, one above 100,000 nmol mol-1. `name` is the argument.
void warn_co2_ppm(const float* co2, std::size_t count, const char* name);

// Photosynthetic capacities (vcmax25, jmax25, rd25) are in µmol m-2 s-1: a value above 0 but below `lowest`
// is most likely given in mol m-2 s-1, one above 1,000 in nmol m-2 s-1. `name` is the argument.
void warn_capacity_umol(const float* capacity, std::size_t count, double lowest, const char* name);

// A process whose `name` mask (`what`'s elements to solve) marks none solves nothing.
void warn_no_element_active(const std::uint8_t* active, std::size_t count, const char* what, const char* name);

// A coupled solve that stopped at its iteration limit: its result is the last iterate, not a solution.
// `what` names the solve, `detail` the remaining change or residual (may be empty).
void warn_unconverged(const char* what, int iterations, const std::string& detail);

// Elements whose leaf temperature solve ended on a bound of [newton_min_temperature, newton_max_temperature]
// and did not converge: their balance lies beyond the bound, unmet. One warning names each bound and how
// many elements sit on it; returns whether it warned. `active` may be empty (every element counts).
bool warn_temperature_bounds(const char* what, const std::vector<float>& temperature,
                             const std::vector<std::uint8_t>& converged, const std::vector<std::uint8_t>& active);

}  // namespace vorn
