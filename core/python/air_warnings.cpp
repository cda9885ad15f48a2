#include "core/python/air_warnings.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/leaf_physiology.h"
#include "core/physical_constants.h"
#include "module/python/user_warnings.h"

namespace vorn {

void warn_air_humidity(const float* vapor_pressure_pa, std::size_t n_vapor, const float* air_kelvin,
                       std::size_t n_air, const float* relative_humidity, std::size_t n_humidity) {
    const std::size_t n = std::max({n_vapor, n_air, relative_humidity != nullptr ? n_humidity : 0});
    if (n_vapor == 0 || n_air == 0) return;
    const auto at = [](const float* values, std::size_t count, std::size_t i) {
        return static_cast<double>(values[std::min(i, count - 1)]);
    };
    for (std::size_t i = 0; i < n; ++i) {
        const double e = at(vapor_pressure_pa, n_vapor, i), t = at(air_kelvin, n_air, i);
        const double saturation = physiology::saturation_vapor_pressure(static_cast<float>(t));
        if (!(e > 0.0 && std::isfinite(saturation) && saturation > 0.0) || e >= 0.005 * saturation) continue;
        warn_user("vapor_pressure: " + warning_number(e) + " Pa is " + warning_number(100.0 * e / saturation) +
                  " % relative humidity at air_temperature " + warning_number(t) +
                  " K, drier than any air near the ground; vapour pressure is in Pa (" + warning_number(e) +
                  " kPa is " + warning_number(e * 1000.0) + " Pa)");
        return;
    }
    if (relative_humidity == nullptr || n_humidity == 0) return;
    for (std::size_t i = 0; i < n; ++i) {
        const double e = at(vapor_pressure_pa, n_vapor, i), t = at(air_kelvin, n_air, i);
        const double rh = at(relative_humidity, n_humidity, i);
        const double saturation = physiology::saturation_vapor_pressure(static_cast<float>(t));
        if (!(std::isfinite(saturation) && saturation > 0.0 && std::isfinite(e) && std::isfinite(rh))) continue;
        const double implied = e / saturation;
        if (!(std::fabs(rh - implied) > 0.25)) continue;
        warn_user("relative_humidity: " + warning_number(rh) + " disagrees with the " + warning_number(implied) +
                  " that vapor_pressure " + warning_number(e) + " Pa at air_temperature " + warning_number(t) +
                  " K make; the stomata see the relative humidity and the latent heat the vapour pressure, so give "
                  "both for the same air (relative humidity = vapour pressure / saturation vapour pressure at the "
                  "air temperature)");
        return;
    }
}

void warn_sky_longwave_radiance(float radiance, float air_kelvin, const char* name) {
    if (!std::isfinite(radiance) || !(air_kelvin >= 150.0f)) return;
    if (radiance == 0.0f) {
        warn_user(std::string(name) + " is 0: the surfaces get no longwave from the sky, which no open sky "
                  "gives; give the sky's longwave radiance sigma T_sky^4 / pi (W m-2 sr-1, about 70 to 130)");
        return;
    }
    const double warmest = air_kelvin + 10.0;
    const double limit = core::kStefanBoltzmannDouble * warmest * warmest * warmest * warmest / core::kPiDouble;
    if (!(radiance > limit)) return;
    warn_user(std::string(name) + ": " + warning_number(radiance) + " W m-2 sr-1 lies above the " +
              warning_number(limit) + " a blackbody sky 10 K warmer than the air (" + warning_number(air_kelvin) +
              " K) sends down; the sky longwave is a radiance, the irradiance over pi (" + warning_number(radiance) +
              " W m-2 is " + warning_number(radiance / core::kPiDouble) + " W m-2 sr-1)");
}

}  // namespace vorn
