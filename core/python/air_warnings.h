#pragma once
// Warnings on the air of a process request that read the leaf solvers' own laws (saturation vapour
// pressure, Stefan-Boltzmann), so a warning and the solve that follows agree on what the air holds.
#include <cstddef>

namespace vorn {

// Vapour pressure is in Pa and relative humidity a fraction, over air at `air_kelvin`; the arrays hold
// `count` elements, or one value that every element shares (`relative_humidity` may be null where the
// call takes none). A vapour pressure above 0 that makes under 0.5 % relative humidity at the air
// temperature (drier than any air near the ground) is most likely given in kPa; else a relative humidity
// more than 0.25 from the one that vapour pressure and air temperature make means that one of the three
// is not what the user meant.
void warn_air_humidity(const float* vapor_pressure_pa, std::size_t n_vapor, const float* air_kelvin,
                       std::size_t n_air, const float* relative_humidity, std::size_t n_humidity);

// The longwave radiance (W m-2 sr-1) that the sky sends down, against air at `air_kelvin`: 0 leaves the
// surfaces without the sky's longwave, which no open sky does; above sigma (T_air + 10 K)^4 / pi -- a sky
// radiates at most as a blackbody at the air temperature, as the air cools with height, and the 10 K allow
// for a warm inversion or cloud base -- it is most likely the irradiance sigma T^4 where the radiance
// sigma T^4 / pi is read.
void warn_sky_longwave_radiance(float radiance, float air_kelvin, const char* name);

}  // namespace vorn
