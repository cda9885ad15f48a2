#include "module/python/user_warnings.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

// the one saturation vapour pressure the leaf solvers use, so the warning agrees with them
#include "core/leaf_physiology.h"

namespace vorn {

namespace {

// Warns with `message(value)` for the first finite value outside [low, high], if any.
template <class Message>
void warn_first_outside(const float* values, std::size_t count, double low, double high, Message&& message) {
    for (std::size_t i = 0; i < count; ++i) {
        if (std::isfinite(values[i]) && (values[i] < low || values[i] > high)) {
            warn_user(message(static_cast<double>(values[i])));
            return;
        }
    }
}

}  // namespace

void warn_user(const std::string& message) {
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0) throw pybind11::error_already_set();
}

std::string warning_number(double value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.6g", value);
    return text;
}

void warn_thermal_wavelengths(const std::vector<float>& wavelengths_nm, const char* name) {
    warn_first_outside(wavelengths_nm.data(), wavelengths_nm.size(), 1000.0, HUGE_VAL, [name](double w) {
        return std::string(name) + ": " + warning_number(w) +
               " nm lies below 1,000 nm, where thermal emission is nil and the radiance 0; wavelengths are in nm (" +
               warning_number(w) + " µm is " + warning_number(w * 1000.0) + " nm)";
    });
}

void warn_cold_temperatures(const float* kelvin, std::size_t count, const char* name) {
    warn_first_outside(kelvin, count, 150.0, HUGE_VAL, [name](double t) {
        return std::string(name) + ": " + warning_number(t) + " K lies below 150 K; temperatures are in kelvin (" +
               warning_number(t) + " °C is " + warning_number(t + 273.15) + " K)";
    });
}

void warn_leaf_temperatures(const float* kelvin, std::size_t count, const char* name) {
    warn_first_outside(kelvin, count, 233.15, 333.15, [name](double t) {
        return std::string(name) + ": leaf temperature " + warning_number(t) +
               " K lies outside 233.15 to 333.15 K (-40 to 60 °C), where leaves photosynthesize; temperatures are "
               "in kelvin (" + warning_number(t) + " °C is " + warning_number(t + 273.15) + " K)";
    });
}

void warn_pressure_kpa(const float* kpa, std::size_t count, const char* name) {
    warn_first_outside(kpa, count, -HUGE_VAL, 200.0, [name](double p) {
        return std::string(name) + ": " + warning_number(p) + " kPa lies above 200 kPa; pressure is in kPa (" +
               warning_number(p) + " Pa is " + warning_number(p / 1000.0) + " kPa; 101.3 kPa at sea level)";
    });
}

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

void warn_leaf_width_m(const float* metres, std::size_t count, const char* name) {
    warn_first_outside(metres, count, -HUGE_VAL, 1.0, [name](double w) {
        return std::string(name) + ": " + warning_number(w) + " m lies above 1 m; leaf widths are in m (" +
               warning_number(w) + " cm is " + warning_number(w / 100.0) + " m)";
    });
}

void warn_band_wavelengths_nm(const float* nm, std::size_t count, const char* name) {
    warn_first_outside(nm, count, 100.0, HUGE_VAL, [name](double w) {
        return std::string(name) + ": " + warning_number(w) +
               " nm lies below 100 nm, far from the 400 to 700 nm that leaves photosynthesize in; wavelengths are "
               "in nm (" + warning_number(w) + " µm is " + warning_number(w * 1000.0) + " nm)";
    });
}

void warn_beam_half_angle(float radians, const char* name) {
    warn_first_outside(&radians, 1, -0.2, 0.2, [name](double a) {
        return std::string(name) + ": " + warning_number(a) + " rad (" + warning_number(a * 57.29577951308232) +
               "°) is a beam wider than any LiDAR's; the half angle is in radians (" + warning_number(a) +
               " mrad is " + warning_number(a / 1000.0) + " rad)";
    });
}

void warn_unconverged(const char* what, int iterations, const std::string& detail) {
    warn_user(std::string(what) + " stopped unconverged after " + std::to_string(iterations) + " iterations" +
              (detail.empty() ? std::string() : " (" + detail + ")") +
              ": the result is the last iterate; raise the iteration limit or loosen the tolerance");
}

}  // namespace vorn
