#pragma once
// Warnings on the air and the sun of a process request that read the solvers' own laws (saturation vapour
// pressure, Stefan-Boltzmann, the horizon), so a warning and the solve that follows agree on what they hold.
#include <cstddef>
#include <cstdint>

namespace vorn {

// Vapour pressure is in Pa, over air at `air_kelvin`; the arrays hold `count` elements, or one value that
// every element shares. A vapour pressure above 0 that makes under 1 % relative humidity at the air
// temperature (drier than any air near the ground) is most likely given in hPa or kPa.
void warn_air_humidity(const float* vapor_pressure_pa, std::size_t n_vapor, const float* air_kelvin,
                       std::size_t n_air);

// No air holds more vapour than saturates it at its temperature, nor more than the air pressure itself: a
// vapour pressure above 1.1 times saturation at `air_kelvin` is most likely a relative humidity in % times the
// saturation pressure, or another unit. `pressure_kpa` (may be null, as in the energy balance) adds the air
// pressure to the message when the vapour pressure passes it. Arrays as warn_air_humidity's; returns whether it
// warned.
bool warn_vapor_pressure_above_saturation(const float* vapor_pressure_pa, std::size_t n_vapor,
                                          const float* air_kelvin, std::size_t n_air, const float* pressure_kpa,
                                          std::size_t n_pressure);

// A `relative_humidity` (the leaf surface's hs) more than 0.25 below the driest that surface can be over the
// ambient `vapor_pressure` at the leaf temperature the request gives, `leaf_kelvin` (named `leaf_name`;
// driest_leaf_surface_humidity) cannot hold together with that vapour pressure: one of the two is most likely
// that of other air, or in other units. Each array holds `count` values or one that every element shares;
// elements whose `active` is 0 are passed over (`active` may be null).
void warn_leaf_surface_humidity(const float* relative_humidity, std::size_t n_humidity,
                                const float* vapor_pressure_pa, std::size_t n_vapor, const float* leaf_kelvin,
                                std::size_t n_leaf, const std::uint8_t* active, const char* leaf_name);

// The longwave radiance (W m-2 sr-1) that the sky sends down, against air at `air_kelvin`: 0 leaves the
// surfaces without the sky's longwave, which no open sky does; above sigma (T_air + 10 K)^4 / pi -- a sky
// radiates at most as a blackbody at the air temperature, as the air cools with height, and the 10 K allow
// for a warm inversion or cloud base -- it is most likely the irradiance sigma T^4 where the radiance
// sigma T^4 / pi is read.
void warn_sky_longwave_radiance(float radiance, float air_kelvin, const char* name);

// A traced shortwave pass with direct sun (`sw_direct` above 0) from a direction (sun_x, sun_y, sun_z) at or
// below the horizon (core::above_horizon): most likely the sun's direction of travel where the direction
// towards the sun is read.
void warn_sun_below_horizon(float sw_direct, float sun_x, float sun_y, float sun_z);

}  // namespace vorn
