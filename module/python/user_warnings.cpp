#include "module/python/user_warnings.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>

#include "module/fluorescence_yield.h"
#include "module/leaf_temperature_bounds.h"

namespace vorn {

namespace {

// Warns (as `id`) with `message(value)` for the first finite value outside [low, high], if any.
template <class Message>
void warn_first_outside(WarningId id, const float* values, std::size_t count, double low, double high,
                        Message&& message) {
    for (std::size_t i = 0; i < count; ++i) {
        if (std::isfinite(values[i]) && (values[i] < low || values[i] > high)) {
            warn_user(id, message(static_cast<double>(values[i])));
            return;
        }
    }
}

}  // namespace

void warn_user(WarningId id, const std::string& message) {
    namespace py = pybind11;
    py::object warning = py::reinterpret_borrow<py::object>(PyExc_UserWarning)(message);
    warning.attr("id") = warning_name(id);
    // warnings.warn of the instance keeps the id; called from here, stack level 1 is the caller's line
    py::module_::import("warnings").attr("warn")(warning, py::arg("stacklevel") = 1);
}

void warn_thermal_wavelengths(const std::vector<float>& wavelengths_nm, const char* name) {
    warn_first_outside(WarningId::thermal_wavelength_in_um, wavelengths_nm.data(), wavelengths_nm.size(), 1000.0, HUGE_VAL, [name](double w) {
        return std::string(name) + ": " + quoted_number(w) +
               " nm lies below 1,000 nm, where thermal emission is nil and the radiance 0; wavelengths are in nm (" +
               quoted_number(w) + " µm is " + quoted_number(w * 1000.0) + " nm)";
    });
}

void warn_cold_temperatures(const float* kelvin, std::size_t count, const char* name) {
    warn_first_outside(WarningId::temperature_in_celsius, kelvin, count, 150.0, HUGE_VAL, [name](double t) {
        return std::string(name) + ": " + quoted_number(t) + " K lies below 150 K; temperatures are in kelvin (" +
               quoted_number(t) + " °C is " + quoted_number(t + 273.15) + " K)";
    });
}

void warn_leaf_temperatures(const float* kelvin, std::size_t count, const char* name) {
    warn_first_outside(WarningId::leaf_temperature_out_of_range, kelvin, count, 233.15, 333.15, [name](double t) {
        return std::string(name) + ": leaf temperature " + quoted_number(t) +
               " K lies outside 233.15 to 333.15 K (-40 to 60 °C), where leaves photosynthesize; temperatures are "
               "in kelvin (" + quoted_number(t) + " °C is " + quoted_number(t + 273.15) + " K)";
    });
}

void warn_hot_air(float kelvin, const char* name) {
    if (!(std::isfinite(kelvin) && kelvin > 333.15f)) return;
    warn_user(WarningId::air_too_hot, std::string(name) + ": " + quoted_number(kelvin) +
              " K lies above 333.15 K (60 °C), hotter than any air at the ground; temperatures are in kelvin");
}

void warn_pressure_kpa(const float* kpa, std::size_t count, const char* name) {
    warn_first_outside(WarningId::pressure_in_pa, kpa, count, -HUGE_VAL, 200.0, [name](double p) {
        return std::string(name) + ": " + quoted_number(p) + " kPa lies above 200 kPa; pressure is in kPa (" +
               quoted_number(p) + " Pa is " + quoted_number(p / 1000.0) + " kPa, " + quoted_number(p) + " hPa is " +
               quoted_number(p / 10.0) + " kPa; 101.3 kPa at sea level)";
    });
}

void warn_leaf_width_m(const float* metres, std::size_t count, const char* name) {
    warn_first_outside(WarningId::leaf_width_in_cm, metres, count, -HUGE_VAL, 1.0, [name](double w) {
        return std::string(name) + ": " + quoted_number(w) + " m lies above 1 m; leaf widths are in m (" +
               quoted_number(w) + " cm is " + quoted_number(w / 100.0) + " m, " + quoted_number(w) + " mm is " +
               quoted_number(w / 1000.0) + " m)";
    });
}

void warn_band_wavelengths_nm(const float* nm, std::size_t count, const char* name) {
    warn_first_outside(WarningId::band_wavelength_in_um, nm, count, 100.0, HUGE_VAL, [name](double w) {
        return std::string(name) + ": " + quoted_number(w) +
               " nm lies below 100 nm, far from the 400 to 700 nm that leaves photosynthesize in; wavelengths are "
               "in nm (" + quoted_number(w) + " µm is " + quoted_number(w * 1000.0) + " nm)";
    });
}

void warn_beam_half_angle(float radians, const char* name) {
    warn_first_outside(WarningId::lidar_beam_in_mrad, &radians, 1, -0.2, 0.2, [name](double a) {
        return std::string(name) + ": " + quoted_number(a) + " rad (" + quoted_number(a * 57.29577951308232) +
               "°) is a beam wider than any LiDAR's; the half angle is in radians (" + quoted_number(a) +
               " mrad is " + quoted_number(a / 1000.0) + " rad)";
    });
}

void warn_quantum_yield(const float* quantum_yield, std::size_t count, const char* name) {
    using namespace physiology;
    const double limit = static_cast<double>(quantum_yield_reference) * fluorescence_yield_limit / fluorescence_yield_peak;
    // a yield the argument rules refuse gets the refusal, not a warning before it
    for (std::size_t i = 0; i < count; ++i) {
        if (!(static_cast<double>(quantum_yield[i]) < largest_quantum_yield)) return;
    }
    warn_first_outside(WarningId::quantum_yield_too_high, quantum_yield, count, -HUGE_VAL, limit, [name](double q) {
        return std::string(name) + ": " + quoted_number(q) + " gives fluorescence yields phi_f up to " +
               quoted_number(q / quantum_yield_reference * fluorescence_yield_peak) + ", above the about " +
               quoted_number(fluorescence_yield_limit) +
               " a leaf reaches with every reaction centre closed; it scales the model's leaf yield by " + name +
               " / " + quoted_number(quantum_yield_reference) + ", so " + quoted_number(quantum_yield_reference) +
               " gives that leaf as it is (phi_f 0.01 to 0.03 in daylight)";
    });
}

void warn_co2_ppm(const float* co2, std::size_t count, const char* name) {
    // 0 is a leaf in air without CO2, which a user may mean; a slip of units lands above 0 and below 1
    // (mol mol-1, %) or above 100,000 (nmol mol-1)
    for (std::size_t i = 0; i < count; ++i) {
        const double c = co2[i];
        if (!(std::isfinite(c) && c > 0.0) || (c >= 1.0 && c <= 1e5)) continue;
        const std::string reading = c < 1.0 ? quoted_number(c) + " mol mol-1 is " + quoted_number(c * 1e6) +
                                                  " µmol mol-1, " + quoted_number(c) + " % is " + quoted_number(c * 1e4)
                                            : quoted_number(c) + " nmol mol-1 is " + quoted_number(c / 1000.0);
        warn_user(WarningId::co2_not_in_ppm, std::string(name) + ": " + quoted_number(c) +
                  " µmol mol-1 lies outside 1 to 100,000 µmol mol-1, where leaves live; CO2 is in µmol mol-1 (" +
                  reading + " µmol mol-1; about 420 in open air)");
        return;
    }
}

void warn_capacity_umol(const float* capacity, std::size_t count, double lowest, const char* name) {
    // no leaf's capacity reaches 1,000 µmol m-2 s-1 (vcmax25 and jmax25 up to about 400): above, most likely nmol
    constexpr double highest = 1000.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double c = capacity[i];
        if (!(std::isfinite(c) && c > 0.0) || (c >= lowest && c <= highest)) continue;
        const std::string reading = c < lowest ? quoted_number(c) + " mol m-2 s-1 is " + quoted_number(c * 1e6)
                                               : quoted_number(c) + " nmol m-2 s-1 is " + quoted_number(c / 1000.0);
        warn_user(WarningId::capacity_in_mol, std::string(name) + ": " + quoted_number(c) + " µmol m-2 s-1 lies outside the " +
                  quoted_number(lowest) + " to 1,000 of photosynthesizing leaves at 25 °C; it is in µmol m-2 s-1 (" +
                  reading + " µmol m-2 s-1)");
        return;
    }
}

void warn_no_element_active(const std::uint8_t* active, std::size_t count, const char* what, const char* name) {
    if (count == 0 || std::any_of(active, active + count, [](std::uint8_t a) { return a != 0; })) return;
    warn_user(WarningId::no_element_active, std::string(what) + ": " + name +
              " marks no element, so nothing is solved and every result is its input or 0; set it to 1 for the "
              "elements (leaves) to solve");
}

void warn_unconverged(const char* what, int iterations, const std::string& detail) {
    warn_user(WarningId::solve_unconverged, std::string(what) + " stopped unconverged after " + std::to_string(iterations) + " iterations" +
              (detail.empty() ? std::string() : " (" + detail + ")") +
              ": the result is the last iterate; raise the iteration limit or loosen the tolerance");
}

bool warn_temperature_bounds(const char* what, const std::vector<float>& temperature,
                             const std::vector<std::uint8_t>& converged, const std::vector<std::uint8_t>& active) {
    // a damped fixed point nears a bound in float steps (3e-5 K at 350 K) and may stop a few short of it
    constexpr float on_bound = 1e-3f;
    std::size_t at_min = 0, at_max = 0;
    for (std::size_t i = 0; i < temperature.size() && i < converged.size(); ++i) {
        if (converged[i] != 0 || (i < active.size() && active[i] == 0)) continue;
        if (temperature[i] >= physiology::newton_max_temperature - on_bound) ++at_max;
        if (temperature[i] <= physiology::newton_min_temperature + on_bound) ++at_min;
    }
    if (at_min + at_max == 0) return false;
    const auto elements = [](std::size_t n) { return std::to_string(n) + (n == 1 ? " element" : " elements"); };
    std::string where;
    if (at_max > 0) {
        where = elements(at_max) + " at the upper bound " + quoted_number(physiology::newton_max_temperature) + " K";
    }
    if (at_min > 0) {
        where += (where.empty() ? "" : " and ") + elements(at_min) + " at the lower bound " +
                 quoted_number(physiology::newton_min_temperature) + " K";
    }
    warn_user(WarningId::temperature_on_solver_bound, std::string(what) + ": the temperature solve stopped with " + where +
              " and their energy balance unmet, so they are not converged and their temperatures are not solutions; "
              "the balance lies outside " + quoted_number(physiology::newton_min_temperature) + " to " +
              quoted_number(physiology::newton_max_temperature) +
              " K: check the absorbed shortwave, the sky and air temperatures and the exchange coefficients");
    return true;
}

}  // namespace vorn
