/*
 * Checks arguments and solver results for values that are probably slips, and turns each finding
 * into a Python UserWarning that quotes the offending number and, for unit slips, what it would be
 * once converted. The single-value checks scan an array and stop at the first offender, so a large
 * array of wrong values gives one message; the plausibility checks sum or count over the elements
 * first and compare once. Both end in warn_user, which attaches the id and calls Python's
 * warnings.warn. That call can throw, so no check does work after it that the caller depends on.
 */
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
    // Index order decides which value the message quotes: the first offender, not the worst. A
    // count of 0 never reads `values`, so the null data() of an empty vector is harmless.
    for (std::size_t i = 0; i < count; ++i) {
        // Values equal to a bound pass. HUGE_VAL or -HUGE_VAL as a bound leaves that side open,
        // since no finite value lies beyond it. NaN would fail both comparisons anyway; the
        // isfinite test is what keeps infinities from being reported.
        if (std::isfinite(values[i]) && (values[i] < low || values[i] > high)) {
            warn_user(id, message(static_cast<double>(values[i])));
            return;
        }
    }
}

}  // namespace

void warn_user(WarningId id, const std::string& message) {
    namespace py = pybind11;
    // PyExc_UserWarning is a reference the interpreter owns, so it is borrowed: the temporary adds
    // a count and gives it back. Calling the class here builds an instance, which can carry an
    // attribute where a plain message string could not.
    py::object warning = py::reinterpret_borrow<py::object>(PyExc_UserWarning)(message);
    // The id must be set before warn runs, because filters, recorders and display hooks see the
    // instance during that call.
    warning.attr("id") = warning_name(id);
    // warnings.warn of the instance keeps the id; called from here, stack level 1 is the caller's line
    py::module_::import("warnings").attr("warn")(warning, py::arg("stacklevel") = 1);
}

void warn_thermal_wavelengths(const std::vector<float>& wavelengths_nm, const char* name) {
    // Exactly 1,000 nm passes. A thermal band given as 10 (µm) is reported, and the message offers
    // 10 * 1000 = 10,000 nm.
    warn_first_outside(WarningId::thermal_wavelength_in_um, wavelengths_nm.data(), wavelengths_nm.size(), 1000.0, HUGE_VAL, [name](double w) {
        return std::string(name) + ": " + quoted_number(w) +
               " nm lies below 1,000 nm, where thermal emission is nil and the radiance 0; wavelengths are in nm (" +
               quoted_number(w) + " µm is " + quoted_number(w * 1000.0) + " nm)";
    });
}

// The mask works the other way round from warn_leaf_temperatures: here a non-zero `active` skips
// the element, and without a mask every element is checked.
void warn_cold_temperatures(const float* kelvin, std::size_t count, const char* name,
                            const std::uint8_t* active) {
    for (std::size_t i = 0; i < count; ++i) {
        const double t = kelvin[i];
        // NaN fails t >= 150.0 and would be reported as cold without the isfinite test, and so
        // would minus infinity.
        if ((active != nullptr && active[i] != 0) || !std::isfinite(t) || t >= 150.0) continue;
        // Only the masked form names the index, since there the value belongs to one element among
        // others that are not checked.
        const std::string which =
            active == nullptr ? std::string(name)
                              : std::string(name) + "[" + std::to_string(i) +
                                    "] of an inactive element (one the process does not solve, such as the soil; it "
                                    "keeps this temperature and emits at it)";
        // A soil given as 25 is read as °C and offered as 25 + 273.15 = 298.15 K.
        warn_user(WarningId::temperature_in_celsius, which + ": " + quoted_number(t) +
                  " K lies below 150 K; temperatures are in kelvin (" + quoted_number(t) + " °C is " +
                  quoted_number(t + 273.15) + " K)");
        return;
    }
}

void warn_leaf_temperatures(const float* kelvin, std::size_t count, const char* name, const std::uint8_t* active) {
    for (std::size_t i = 0; i < count; ++i) {
        const double t = kelvin[i];
        // Inactive elements are skipped first, so whatever placeholder they hold cannot raise this
        // warning. A leaf given as 25 falls below the range and is offered as 298.15 K; one at 340
        // K lies above it and gets the same text.
        if ((active != nullptr && active[i] == 0) || !std::isfinite(t) || (t >= 233.15 && t <= 333.15)) continue;
        warn_user(WarningId::leaf_temperature_out_of_range,
                  std::string(name) + ": leaf temperature " + quoted_number(t) +
                      " K lies outside 233.15 to 333.15 K (-40 to 60 °C), where leaves photosynthesize; temperatures "
                      "are in kelvin (" + quoted_number(t) + " °C is " + quoted_number(t + 273.15) + " K)");
        return;
    }
}

void warn_hot_air(float kelvin, const char* name) {
    // The limit is a float like the argument, so 333.15f itself compares equal and passes. NaN and
    // infinity return without a warning.
    if (!(std::isfinite(kelvin) && kelvin > 333.15f)) return;
    warn_user(WarningId::air_too_hot, std::string(name) + ": " + quoted_number(kelvin) +
              " K lies above 333.15 K (60 °C), hotter than any air at the ground; temperatures are in kelvin");
}

void warn_pressure_kpa(const float* kpa, std::size_t count, const char* name) {
    // The two scans have separate ids, so an array holding both 101300 and 1 gives two warnings,
    // while a single value can match only one. This scan leaves the low side open for the next.
    // For 101300 the Pa reading gives 101300 / 1000 = 101.3 kPa; for 1013 the hPa reading gives
    // 1013 / 10 = 101.3 kPa.
    warn_first_outside(WarningId::pressure_in_pa, kpa, count, -HUGE_VAL, 200.0, [name](double p) {
        return std::string(name) + ": " + quoted_number(p) + " kPa lies above 200 kPa; pressure is in kPa (" +
               quoted_number(p) + " Pa is " + quoted_number(p / 1000.0) + " kPa, " + quoted_number(p) + " hPa is " +
               quoted_number(p / 10.0) + " kPa; 101.3 kPa at sea level)";
    });
    // 0 is refused by the argument rules; the air on the highest summit holds about 33 kPa
    warn_first_outside(WarningId::pressure_in_atm, kpa, count, 30.0, HUGE_VAL, [name](double p) {
        // One number cannot tell which unit was meant, so all three readings are given: 1 becomes
        // 101.325 kPa as atm, 100 kPa as bar and 1,000 kPa as MPa, and the user picks the
        // plausible one.
        return std::string(name) + ": " + quoted_number(p) +
               " kPa lies below 30 kPa, thinner than the air on the highest summit (33 kPa); pressure is in kPa (" +
               quoted_number(p) + " atm is " + quoted_number(p * 101.325) + " kPa, " + quoted_number(p) +
               " bar is " + quoted_number(p * 100.0) + " kPa, " + quoted_number(p) + " MPa is " +
               quoted_number(p * 1000.0) + " kPa)";
    });
}

void warn_leaf_width_m(const float* metres, std::size_t count, const char* name) {
    // A width of 5 is reported with both readings, 0.05 m if it was in cm and 0.005 m if in mm.
    // The low side is open, so small, zero or negative widths draw nothing here.
    warn_first_outside(WarningId::leaf_width_in_cm, metres, count, -HUGE_VAL, 1.0, [name](double w) {
        return std::string(name) + ": " + quoted_number(w) + " m lies above 1 m; leaf widths are in m (" +
               quoted_number(w) + " cm is " + quoted_number(w / 100.0) + " m, " + quoted_number(w) + " mm is " +
               quoted_number(w / 1000.0) + " m)";
    });
}

void warn_band_wavelengths_nm(const float* nm, std::size_t count, const char* name) {
    // The limit is 100 and not 400, so a band between 100 and 400 nm passes although it lies
    // outside the range the message names. A band given as 0.55 is offered as 0.55 * 1000 = 550
    // nm.
    warn_first_outside(WarningId::band_wavelength_in_um, nm, count, 100.0, HUGE_VAL, [name](double w) {
        return std::string(name) + ": " + quoted_number(w) +
               " nm lies below 100 nm, far from the 400 to 700 nm that leaves photosynthesize in; wavelengths are "
               "in nm (" + quoted_number(w) + " µm is " + quoted_number(w * 1000.0) + " nm)";
    });
}

void warn_beam_half_angle(float radians, const char* name) {
    // A count of 1 lets the array scan check a single value through its address. The bounds are
    // symmetric, so a large negative angle is reported too. For 0.5 the message gives about 28.6°
    // and the mrad reading 0.0005 rad.
    warn_first_outside(WarningId::lidar_beam_in_mrad, &radians, 1, -0.2, 0.2, [name](double a) {
        return std::string(name) + ": " + quoted_number(a) + " rad (" + quoted_number(a * 57.29577951308232) +
               "°) is a beam wider than any LiDAR's; the half angle is in radians (" + quoted_number(a) +
               " mrad is " + quoted_number(a / 1000.0) + " rad)";
    });
}

void warn_quantum_yield(const float* quantum_yield, std::size_t count, const char* name) {
    using namespace physiology;
    // The scale at which the largest fluorescence yield just reaches fluorescence_yield_limit. The
    // message computes the same relation the other way, q / reference * peak, so the yield it
    // quotes exceeds the limit exactly when q exceeds this bound; change the two together.
    const double limit = static_cast<double>(quantum_yield_reference) * fluorescence_yield_limit / fluorescence_yield_peak;
    // a yield the argument rules refuse gets the refusal, not a warning before it
    for (std::size_t i = 0; i < count; ++i) {
        // Written as a negated < so that NaN returns as well. One such value silences the check
        // for the whole array, even if an earlier element lies above `limit`.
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
        // Zero, negative, NaN and infinite values are passed over, and both ends of the range
        // pass.
        if (!(std::isfinite(c) && c > 0.0) || (c >= 1.0 && c <= 1e5)) continue;
        // Below 1 two readings are possible: 0.00042 as a mole fraction is 0.00042 * 1e6 = 420,
        // and 0.042 as a percentage is 0.042 * 1e4 = 420. Above the range only nmol is offered:
        // 420000 / 1000 = 420. The unit of the last number is added once in the message below.
        const std::string reading = c < 1.0 ? quoted_number(c) + " mol mol-1 is " + quoted_number(c * 1e6) +
                                                  " µmol mol-1, " + quoted_number(c) + " % is " + quoted_number(c * 1e4)
                                            : quoted_number(c) + " nmol mol-1 is " + quoted_number(c / 1000.0);
        warn_user(WarningId::co2_not_in_ppm, std::string(name) + ": " + quoted_number(c) +
                  " µmol mol-1 lies outside 1 to 100,000 µmol mol-1, where leaves live; CO2 is in µmol mol-1 (" +
                  reading + " µmol mol-1; about 420 in open air)");
        return;
    }
}

// `lowest` comes from the caller, since the capacities that share this check have different
// plausible minima.
void warn_capacity_umol(const float* capacity, std::size_t count, double lowest, const char* name) {
    // no leaf's capacity reaches 1,000 µmol m-2 s-1 (vcmax25 and jmax25 up to about 400): above, most likely nmol
    constexpr double highest = 1000.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double c = capacity[i];
        // In-range values leave here, so c >= lowest in the choice below can only mean above
        // `highest`. With lowest = 1: 60000 reads as nmol, giving 60; 0.06 reads as mmol, since
        // 0.06 * 1000 = 60 is at least 1; 0.00006 reads as mol, since a thousand times it is only
        // 0.06, giving 60.
        if (!(std::isfinite(c) && c > 0.0) || (c >= lowest && c <= highest)) continue;
        // below the range: mmol when a thousand times the value lies in it, else mol
        const std::string reading =
            c >= lowest ? quoted_number(c) + " nmol m-2 s-1 is " + quoted_number(c / 1000.0)
            : c * 1000.0 >= lowest ? quoted_number(c) + " mmol m-2 s-1 is " + quoted_number(c * 1000.0)
                                   : quoted_number(c) + " mol m-2 s-1 is " + quoted_number(c * 1e6);
        warn_user(WarningId::capacity_in_mol, std::string(name) + ": " + quoted_number(c) + " µmol m-2 s-1 lies outside the " +
                  quoted_number(lowest) + " to 1,000 of photosynthesizing leaves at 25 °C; it is in µmol m-2 s-1 (" +
                  reading + " µmol m-2 s-1)");
        return;
    }
}

void warn_jmax_below_vcmax(const float* vcmax25, const float* jmax25, std::size_t count) {
    // Both arrays must hold `count` values, paired by index.
    for (std::size_t i = 0; i < count; ++i) {
        const double v = vcmax25[i], j = jmax25[i];
        // The comparisons fail on NaN, so a pair with a NaN is passed over, as is one with equal
        // values. A pair of vcmax25 100 and jmax25 60 is reported.
        if (!(v > 0.0 && j > 0.0 && j < v)) continue;
        warn_user(WarningId::jmax_below_vcmax,
                  "jmax25[" + std::to_string(i) + "]: " + quoted_number(j) + " µmol m-2 s-1 lies below vcmax25[" +
                      std::to_string(i) + "] " + quoted_number(v) +
                      "; a leaf's electron transport capacity jmax25 is about 1.5 to 2 times its Rubisco capacity "
                      "vcmax25 at 25 °C, so the two are most likely swapped");
        return;
    }
}

void warn_shortwave_against_apar(const float* apar, std::size_t apar_stride, const float* shortwave,
                                 std::size_t count, const std::uint8_t* active, const char* apar_name,
                                 const char* shortwave_name) {
    // The sums are in double so that adding up many float elements does not lose small ones.
    double par = 0.0, sw = 0.0;
    std::size_t leaves = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (active != nullptr && active[i] == 0) continue;
        double a = 0.0;
        // The bands of one element lie next to each other: with a stride of 2, element 3 adds
        // apar[6] and apar[7], while `shortwave` has one value per element.
        for (std::size_t b = 0; b < apar_stride; ++b) a += apar[i * apar_stride + b];
        // An element with either figure unusable is left out of both sums; dropping it from one
        // alone would compare different sets of leaves.
        if (!(a > 0.0) || !std::isfinite(a) || !std::isfinite(shortwave[i])) continue;
        par += a;
        sw += shortwave[i];
        ++leaves;
    }
    // Both sums cover the same leaves, so comparing them is comparing their means. Two leaves with
    // APAR 500 and 300 and shortwave 900 and 700 have means of 400 and 800: that warns, and the
    // message puts the PAR at 400 / 4.6, about 87 W m-2.
    if (leaves == 0 || !(sw > par)) return;
    const double n = static_cast<double>(leaves);
    warn_user(WarningId::shortwave_in_umol,
              std::string(shortwave_name) + ": the leaves absorb " + quoted_number(sw / n) +
                  " W m-2 of shortwave for " + quoted_number(par / n) + " µmol m-2 s-1 of " + apar_name +
                  " (means over the leaves that absorb PAR), more shortwave in W m-2 than PAR in µmol m-2 s-1: that "
                  "PAR carries about " + quoted_number(par / n / 4.6) +
                  " W m-2, and the NIR would be 3.6 times it or more, which no leaf absorbs; the absorbed shortwave "
                  "is in W m-2, not µmol m-2 s-1");
}

void warn_sunlit_below_shaded(const float* sunlit, const float* shaded, const float* sunlit_fraction,
                              const std::uint8_t* active, std::size_t count, const char* sunlit_name,
                              const char* shaded_name) {
    double lit = 0.0, shade = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double f = sunlit_fraction[i];
        // An element wholly in the sun or wholly in the shade has only one of the two parts, so
        // its other value says nothing about a swap. A NaN fraction is skipped by the same test.
        if ((active != nullptr && active[i] == 0) || !(f > 0.0 && f < 1.0)) continue;
        lit += sunlit[i];
        shade += shaded[i];
    }
    // The sums are of the values as given, not weighted by the sunlit fraction. No counted element
    // leaves 0 < 0, which is false, and a NaN in either array makes its sum NaN and the comparison
    // false, so neither case warns.
    if (!(lit < shade)) return;
    warn_user(WarningId::sunlit_below_shaded,
              std::string(sunlit_name) + ", " + shaded_name +
                  ": over the partly sunlit elements the sunlit parts get " + quoted_number(lit) +
                  " in sum and the shaded parts " + quoted_number(shade) +
                  ", less in the sun than in the shade; the sunlit part gets the direct sun on top of the diffuse "
                  "light of the shaded part, so the two arrays are most likely swapped");
}

void warn_apar_above_sunlight(const float* apar, std::size_t count, const std::uint8_t* active, const char* name) {
    // a leaf facing a sun of 1,000 W m-2 direct under a bright sky absorbs about 2,200 µmol m-2 s-1 of PAR
    constexpr double brightest = 3000.0;
    double sum = 0.0;
    std::size_t leaves = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // An active element with APAR 0 still counts and lowers the mean.
        if ((active != nullptr && active[i] == 0) || !std::isfinite(apar[i])) continue;
        sum += apar[i];
        ++leaves;
    }
    // The mean is tested, not the maximum: values of 5000, 500 and 500 average 2000 and pass, so
    // one odd element does not warn.
    if (leaves == 0 || !(sum / static_cast<double>(leaves) > brightest)) return;
    warn_user(WarningId::apar_above_sunlight,
              std::string(name) + ": the leaves absorb " + quoted_number(sum / static_cast<double>(leaves)) +
                  " µmol m-2 s-1 of PAR on average, above the 3,000 that no leaf absorbs under the brightest sun "
                  "and sky (about 2,500 µmol m-2 s-1 of PAR reach the ground); APAR is the absorbed photon flux in "
                  "µmol m-2 s-1 of leaf, a band's W m-2 (integrated over the band, not per nm) times about 4.6");
}

void warn_direct_above_absorbed(double direct_par, double absorbed_par) {
    // A NaN in either sum, or a negative absorbed sum, fails the first test and returns without a
    // warning. Equal sums pass, as when all the absorbed light is direct.
    if (!(direct_par > absorbed_par && absorbed_par >= 0.0) || !std::isfinite(direct_par)) return;
    warn_user(WarningId::direct_above_absorbed,
              "absorbed_direct: the direct sun's part of the leaves' absorbed PAR, sunlit_fraction x absorbed_direct, "
              "sums to " + quoted_number(direct_par) + " µmol m-2 s-1 over the active elements, above the " +
                  quoted_number(absorbed_par) +
                  " they absorb in all through absorbed_top and absorbed_bottom; the direct part is the light "
                  "absorbed from the direct beam per m2 of the sunlit part, not the incident beam");
}

void warn_no_element_active(const std::uint8_t* active, std::size_t count, const char* what, const char* name) {
    // An empty mask is settled before `active` is touched. Any non-zero byte counts as active, not
    // only 1.
    if (count == 0 || std::any_of(active, active + count, [](std::uint8_t a) { return a != 0; })) return;
    warn_user(WarningId::no_element_active, std::string(what) + ": " + name +
              " marks no element, so nothing is solved and every result is its input or 0; set it to 1 for the "
              "elements (leaves) to solve");
}

void warn_unconverged(const char* what, int iterations, const std::string& detail) {
    // Nothing is tested here: the caller has already decided that the solve stopped short. An
    // empty `detail` drops its parentheses as well.
    warn_user(WarningId::solve_unconverged, std::string(what) + " stopped unconverged after " + std::to_string(iterations) + " iterations" +
              (detail.empty() ? std::string() : " (" + detail + ")") +
              ": the result is the last iterate; raise the iteration limit or loosen the tolerance");
}

bool warn_temperature_bounds(const char* what, const std::vector<float>& temperature,
                             const std::vector<std::uint8_t>& converged, const std::vector<std::uint8_t>& active) {
    // a damped fixed point nears a bound in float steps (3e-5 K at 350 K) and may stop a few short of it
    constexpr float on_bound = 1e-3f;
    std::size_t at_min = 0, at_max = 0;
    // The loop stops at the end of the shorter array, and elements beyond the end of `active`
    // count as active.
    for (std::size_t i = 0; i < temperature.size() && i < converged.size(); ++i) {
        // A converged element is passed over even when it sits on a bound, because its balance is
        // met there.
        if (converged[i] != 0 || (i < active.size() && active[i] == 0)) continue;
        // The margin turns "on the bound" into a band of 0.001 K, about 33 float steps at 350 K. A
        // NaN temperature fails both comparisons and is counted at neither bound.
        if (temperature[i] >= physiology::newton_max_temperature - on_bound) ++at_max;
        if (temperature[i] <= physiology::newton_min_temperature + on_bound) ++at_min;
    }
    if (at_min + at_max == 0) return false;
    const auto elements = [](std::size_t n) { return std::to_string(n) + (n == 1 ? " element" : " elements"); };
    std::string where;
    if (at_max > 0) {
        where = elements(at_max) + " at the upper bound " + quoted_number(physiology::newton_max_temperature) + " K";
    }
    // The joining word appears only when the upper bound was reported first, as in "2 elements at
    // the upper bound ... and 1 element at the lower bound ...".
    if (at_min > 0) {
        where += (where.empty() ? "" : " and ") + elements(at_min) + " at the lower bound " +
                 quoted_number(physiology::newton_min_temperature) + " K";
    }
    warn_user(WarningId::temperature_on_solver_bound, std::string(what) + ": the temperature solve stopped with " + where +
              " and their energy balance unmet, so they are not converged and their temperatures are not solutions; "
              "the balance lies outside " + quoted_number(physiology::newton_min_temperature) + " to " +
              quoted_number(physiology::newton_max_temperature) +
              " K: check the absorbed shortwave, the sky and air temperatures and the exchange coefficients");
    // Reached only when warn_user comes back: with a filter that turns the warning into an error,
    // the caller gets the exception instead of a result.
    return true;
}

}  // namespace vorn
