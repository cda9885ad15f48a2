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

// A temperature below 150 K is most likely given in °C. `name` is the argument. With `active` given only the
// elements whose `active` is 0 count: those a process does not solve (a soil, a trunk), which keep their
// temperature and emit at it, and the message names the element as one.
void warn_cold_temperatures(const float* kelvin, std::size_t count, const char* name,
                            const std::uint8_t* active = nullptr);

// Leaf photosynthesis lives between 233.15 K and 333.15 K (-40 °C to 60 °C): a leaf temperature outside is
// most likely a unit slip (25 for 298 K) or a typo. Elements whose `active` is 0 are no leaves the process
// solves and are passed over (`active` may be null: every element is a leaf).
void warn_leaf_temperatures(const float* kelvin, std::size_t count, const char* name,
                            const std::uint8_t* active = nullptr);

// Air at the ground is never hotter than 333.15 K (60 °C; the hottest measured is 56.7 °C): a value above is
// most likely a typo. `name` is the argument.
void warn_hot_air(float kelvin, const char* name);

// Air pressure is in kPa (101.3 at sea level): a value above 200 is most likely given in Pa or hPa, one above
// 0 but below 30 (lower than on the highest summit) in atm, bar or MPa.
void warn_pressure_kpa(const float* kpa, std::size_t count, const char* name);

// A leaf's electron transport capacity jmax25 lies above its Rubisco capacity vcmax25 (about 1.5 to 2 times):
// a jmax25 below the vcmax25 of the same element or material is most likely the two swapped. Values of 0
// (a limit turned off) are passed over.
void warn_jmax_below_vcmax(const float* vcmax25, const float* jmax25, std::size_t count);

// The absorbed shortwave (W m-2, PAR and NIR) of leaves against their APAR (umol m-2 s-1, element `i` the sum
// of apar[i * apar_stride, (i + 1) * apar_stride)): a joule of PAR holds about 4.6 umol of photons, so
// shortwave numerically above the APAR means NIR absorbed at 3.6 times the PAR or more, which no canopy's
// leaves absorb; most likely the shortwave is given in umol m-2 s-1. Summed over the `active` elements (may
// be null) that absorb PAR.
void warn_shortwave_against_apar(const float* apar, std::size_t apar_stride, const float* shortwave,
                                 std::size_t count, const std::uint8_t* active, const char* apar_name,
                                 const char* shortwave_name);

// The sunlit part of a leaf gets the direct sun on top of the diffuse light its shaded part gets: over the
// `active` elements that are partly sunlit (0 < sunlit_fraction < 1), a sunlit value (APAR, shortwave) whose
// sum lies below the shaded one's is most likely the two arrays swapped.
void warn_sunlit_below_shaded(const float* sunlit, const float* shaded, const float* sunlit_fraction,
                              const std::uint8_t* active, std::size_t count, const char* sunlit_name,
                              const char* shaded_name);

// The mean APAR (umol m-2 s-1) of the `active` elements (may be null) above 3,000, more than the about 2,500
// of PAR that the brightest sun and sky send a leaf facing them: most likely not an absorbed photon flux
// (a spectrum per nm summed as per band, W m-2 converted twice).
void warn_apar_above_sunlight(const float* apar, std::size_t count, const std::uint8_t* active, const char* name);

// The static process's direct-beam part of the absorbed PAR, sunlit_fraction x absorbed_direct summed over the
// active elements, above all they absorb (top and bottom): the direct sun's part cannot exceed the whole;
// most likely absorbed_direct holds the incident direct beam, not the absorbed one. Both in umol m-2 s-1.
void warn_direct_above_absorbed(double direct_par, double absorbed_par);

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
