/*
 * Checks the air, leaf, sky and sun inputs of a request and turns an implausible value into a user
 * message that names the argument, sets the value beside the limit it broke and says which unit or
 * convention is read. The array checks walk their inputs element by element, stretching a
 * one-value array over the longest, and stop at the first offender, so one call gives at most one
 * message however large the request. Limits come from the shared physiology and sky code rather
 * than from constants repeated here. No state is kept between calls.
 */
#include "core/python/air_warnings.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/leaf_physiology.h"
#include "core/physical_constants.h"
#include "core/sky.h"
#include "module/python/user_warnings.h"

namespace vorn {

namespace {

// Value i of an array of `count` values, or its one value that every element shares.
double element_value(const float* values, std::size_t count, std::size_t i) {
    // Needs count of at least 1: for 0 the unsigned count - 1 wraps to the largest value and the
    // clamp no longer holds, which is why the callers return early on an empty array. With count
    // 1, element 7 reads index 0.
    return static_cast<double>(values[std::min(i, count - 1)]);
}

}  // namespace

void warn_air_humidity(const float* vapor_pressure_pa, std::size_t n_vapor, const float* air_kelvin,
                       std::size_t n_air) {
    if (n_vapor == 0 || n_air == 0) return;
    for (std::size_t i = 0; i < std::max(n_vapor, n_air); ++i) {
        const double e = element_value(vapor_pressure_pa, n_vapor, i), t = element_value(air_kelvin, n_air, i);
        // t was widened from a float, so narrowing it back loses nothing and the law sees the
        // request's own temperature.
        const double saturation = physiology::saturation_vapor_pressure(static_cast<float>(t));
        // The negated group also passes over a NaN vapour pressure and a temperature without a
        // usable saturation; exactly 0 Pa stays silent too. With a saturation of 2300 Pa the limit
        // is 23 Pa, so 15 is reported and 1500 is not.
        if (!(e > 0.0 && std::isfinite(saturation) && saturation > 0.0) || e >= 0.01 * saturation) continue;
        warn_user(WarningId::air_too_dry, "vapor_pressure: " + quoted_number(e) + " Pa is " + quoted_number(100.0 * e / saturation) +
                  " % relative humidity at air_temperature " + quoted_number(t) +
                  " K, drier than any air near the ground; vapour pressure is in Pa (" + quoted_number(e) +
                  " hPa is " + quoted_number(e * 100.0) + " Pa, " + quoted_number(e) + " kPa is " +
                  quoted_number(e * 1000.0) + " Pa)");
        return;
    }
}

bool warn_vapor_pressure_above_saturation(const float* vapor_pressure_pa, std::size_t n_vapor,
                                          const float* air_kelvin, std::size_t n_air, const float* pressure_kpa,
                                          std::size_t n_pressure) {
    if (n_vapor == 0 || n_air == 0) return false;
    for (std::size_t i = 0; i < std::max(n_vapor, n_air); ++i) {
        const double e = element_value(vapor_pressure_pa, n_vapor, i), t = element_value(air_kelvin, n_air, i);
        const double saturation = physiology::saturation_vapor_pressure(static_cast<float>(t));
        // A NaN vapour pressure fails the comparison and is skipped. The 10 % margin lets slight
        // supersaturation through: at 2300 Pa saturation, only values above 2530 Pa go on.
        if (!(std::isfinite(saturation) && saturation > 0.0 && e > 1.1 * saturation)) continue;
        const double ratio = e / saturation;
        std::string above = "lies above the " + quoted_number(saturation) +
                            " Pa that saturates air at air_temperature " + quoted_number(t) + " K (" +
                            quoted_number(ratio) + " times it)";
        if (pressure_kpa != nullptr && n_pressure > 0) {
            const double p = element_value(pressure_kpa, n_pressure, i);
            // The factor 1000 brings kPa to Pa: 101.3 kPa is passed above 101300 Pa.
            if (e > 1000.0 * p) above += " and above the air pressure itself, " + quoted_number(p) + " kPa";
        }
        // If a percentage was multiplied by saturation, the ratio is that percentage. For 138000
        // Pa over 2300 Pa the ratio is 60, and the message offers 0.6 x 2300 = 1380 Pa. Above 100
        // no percentage fits, so the hint is dropped.
        const std::string reading =
            ratio <= 100.0 ? "; a relative humidity of " + quoted_number(ratio) + " % is " +
                                 quoted_number(ratio / 100.0) + " x " + quoted_number(saturation) + " Pa = " +
                                 quoted_number(e / 100.0) + " Pa"
                           : "";
        warn_user(WarningId::vapor_pressure_above_saturation,
                  "vapor_pressure: " + quoted_number(e) + " Pa " + above +
                      ", more vapour than any air holds; vapour pressure is in Pa, the relative humidity (0 to 1) "
                      "times the saturation pressure" + reading);
        return true;
    }
    return false;
}

void warn_leaf_surface_humidity(const float* relative_humidity, std::size_t n_humidity,
                                const float* vapor_pressure_pa, std::size_t n_vapor, const float* leaf_kelvin,
                                std::size_t n_leaf, const std::uint8_t* active, const char* leaf_name) {
    // a leaf a few kelvin cooler than the air, with the air's own relative humidity given for its surface,
    // lies up to about 0.2 below the driest surface: a fair stand-in, not a slip
    constexpr double tolerance = 0.25;
    if (n_humidity == 0 || n_vapor == 0 || n_leaf == 0) return;
    for (std::size_t i = 0; i < std::max({n_humidity, n_vapor, n_leaf}); ++i) {
        // Indexed directly, not through element_value: a non-null mask needs one flag for each
        // element of the longest array, and a single shared flag would be read past its end.
        if (active != nullptr && active[i] == 0) continue;
        const double rh = element_value(relative_humidity, n_humidity, i);
        const double e = element_value(vapor_pressure_pa, n_vapor, i);
        const double t = element_value(leaf_kelvin, n_leaf, i);
        const double driest =
            physiology::driest_leaf_surface_humidity(static_cast<float>(t), static_cast<float>(e));
        // A driest humidity of 0.7 warns below 0.45; at 0.25 or less, no humidity of 0 or more can
        // warn.
        if (!(std::isfinite(driest) && rh < driest - tolerance)) continue;
        const std::string which = n_humidity > 1 ? "[" + std::to_string(i) + "]" : "";
        warn_user(WarningId::leaf_surface_drier_than_air, "relative_humidity" + which + ": " + quoted_number(rh) +
                  " at the leaf surface is drier than the air around the leaf: vapor_pressure " + quoted_number(e) +
                  " Pa makes a relative humidity of " + quoted_number(driest) + " over a leaf at " + leaf_name +
                  " " + quoted_number(t) +
                  " K, and the vapour a leaf transpires keeps its surface at least that humid; relative_humidity "
                  "is the humidity at the leaf surface (the ambient air's is a fair stand-in), vapor_pressure that "
                  "of the air around the leaf, in Pa");
        return;
    }
}

void warn_sky_longwave_radiance(float radiance, float air_kelvin, const char* name) {
    // Written as a negation so that a NaN air temperature returns too. This precedes the zero
    // test, so a radiance of 0 under air colder than 150 K gives no message.
    if (!std::isfinite(radiance) || !(air_kelvin >= 150.0f)) return;
    if (radiance == 0.0f) {
        warn_user(WarningId::sky_longwave_zero, std::string(name) + " is 0: the surfaces get no longwave from the sky, which no open sky "
                  "gives; give the sky's longwave radiance sigma T_sky^4 / pi (W m-2 sr-1, about 70 to 130)");
        return;
    }
    const double warmest = air_kelvin + 10.0;
    // For air at 300 K this is sigma 310^4 / pi, about 167 W m-2 sr-1: an irradiance of 400 given
    // by mistake is caught, while 400 / pi, about 127, passes.
    const double limit = core::kStefanBoltzmannDouble * warmest * warmest * warmest * warmest / core::kPiDouble;
    if (!(radiance > limit)) return;
    warn_user(WarningId::sky_longwave_too_bright, std::string(name) + ": " + quoted_number(radiance) + " W m-2 sr-1 lies above the " +
              quoted_number(limit) + " a blackbody sky 10 K warmer than the air (" + quoted_number(air_kelvin) +
              " K) sends down; the sky longwave is a radiance, the irradiance over pi (" + quoted_number(radiance) +
              " W m-2 is " + quoted_number(radiance / core::kPiDouble) + " W m-2 sr-1)");
}

void warn_sun_below_horizon(float sw_direct, float sun_x, float sun_y, float sun_z) {
    // Without direct light the sun's direction has no effect here, so a night request with the sun
    // down stays silent.
    if (!(sw_direct > 0.0f) || core::above_horizon(core::Vec3{sun_x, sun_y, sun_z})) return;
    warn_user(WarningId::process_sun_below_horizon, "sun_dir_z: the sun (" + quoted_number(sun_x) + ", " + quoted_number(sun_y) + ", " +
              quoted_number(sun_z) + ") lies at or below the horizon while sw_direct is " + quoted_number(sw_direct) +
              " W m-2; sun_dir is the direction from the scene towards the sun (z > 0), not the direction the "
              "light travels");
}

}  // namespace vorn
