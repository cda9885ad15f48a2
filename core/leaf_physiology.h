#pragma once
// Per-leaf physics in single precision: Farquhar-von Caemmerer-Berry photosynthesis with Ball-Berry
// stomatal conductance, a fluorescence yield for SIF, the leaf energy balance at fixed exchange
// coefficients and the energy balance coupled to photosynthesis through the stomatal resistance.
// One element per call, no state, no allocation, nothing thrown: the CPU processes call these from
// OpenMP loops and the CUDA kernels compile the very same functions (C++17, device-safe).
//
// Units: K, Pa (vapour pressure), kPa (air pressure), m s-1, m, umol m-2 s-1 (APAR, assimilation),
// umol mol-1 (CO2), mol m-2 s-1 (conductance), W m-2 (energy fluxes).
#include <cmath>
#include <cstdint>

#include "core/physical_constants.h"
#include "module/host_device.h"
#include "module/fluorescence_yield.h"
#include "module/leaf_temperature_bounds.h"

namespace vorn::physiology {

inline constexpr float reference_temperature = 298.15f;
inline constexpr float gas_constant = 8.314f;
inline constexpr float reference_rt = 2478.819f;  // 298.15 * R as one constant
inline constexpr float vcmax_activation = 65330.0f;
inline constexpr float jmax_activation = 43540.0f;
inline constexpr float deactivation_energy = 150000.0f;
inline constexpr float entropy_term = 490.0f;
inline constexpr float rd_activation = 46390.0f;
inline constexpr float gamma_star_activation = 37830.0f;
inline constexpr float gamma_star_25 = 42.7f;
inline constexpr float ko_activation = 36380.0f;
inline constexpr float ko_25 = 278.4f;
inline constexpr float kc_activation = 79430.0f;
inline constexpr float kc_25 = 404.9f;
inline constexpr float oxygen = 209.0f;
inline constexpr float guard = 1e-12f;
inline constexpr float air_density = 1.225f;
inline constexpr float air_heat_capacity = 1005.0f;
inline constexpr float psychrometric_constant = 66.0f;

struct LeafPhotosynthesisInput {
    float apar;
    float temperature;
    float co2;                // ambient ca
    float relative_humidity;  // hs at the leaf surface, 0 to 1
    float vcmax25;
    float jmax25;
    float rd25;
    float ball_berry_slope;      // m
    float ball_berry_intercept;  // g0
    float quantum_yield;         // <= 0 switches the fluorescence yield off
    std::int32_t max_iterations;
    float tolerance;
};

struct LeafPhotosynthesisOutput {
    float an;
    float gs;
    float ci;
    float phi_f;
    std::uint8_t converged;  // the ci iteration met its tolerance
};

struct LeafMicroclimate {
    float absorbed_shortwave;
    float absorbed_longwave;
    float air_temperature;
    float vapor_pressure;  // ambient ea
    float pressure;
    float wind;
    float emissivity;
    float sidedness;      // faces that emit and exchange sensible heat
    float leaf_width;
    float stomata_sides;  // faces that carry stomata
};

struct LeafPhysiologyOutput {
    float an;
    float gs;
    float ci;
    float phi_f;
    std::uint8_t converged;
    float temperature;
    float net_radiation;
    float sensible_heat;
    float latent_heat;
};

struct LeafEnergyBalanceInput {
    float initial_temperature;
    float absorbed_shortwave;
    float absorbed_longwave;
    float air_temperature;
    float vapor_pressure;
    float emissivity;
    float sidedness;
    float sensible_derivative;  // W m-2 K-1
    float latent_coefficient;   // W m-2 Pa-1
    float ground_heat;          // W m-2, a sink
    std::int32_t max_iterations;
    float tolerance;
};

struct LeafEnergyBalanceOutput {
    float temperature;
    float net_radiation;
    float sensible_heat;
    float latent_heat;
    float emitted_longwave;
    std::uint8_t converged;
};

// Tetens saturation vapour pressure (Pa) and its temperature derivative.
VORN_HOST_DEVICE inline float saturation_vapor_pressure(float temperature) {
    const float celsius = temperature - 273.15f;
    return 610.78f * expf(17.27f * celsius / (celsius + 237.3f));
}

VORN_HOST_DEVICE inline float saturation_vapor_pressure_slope(float temperature) {
    const float denominator = temperature - 273.15f + 237.3f;
    return saturation_vapor_pressure(temperature) * 17.27f * 237.3f / (denominator * denominator);
}

// The driest the surface of a leaf at `leaf_temperature` can be in air of vapour pressure `vapor_pressure`,
// as the relative humidity hs that solve_photosynthesis reads there (vapour pressure over saturation at the
// leaf's temperature). The latent heat below carries vapour from the saturated inside of the leaf through the
// stomata and then the surface's boundary layer into the air, so the surface holds at least the air's vapour;
// a leaf below the dew point is wet, at 1.
VORN_HOST_DEVICE inline float driest_leaf_surface_humidity(float leaf_temperature, float vapor_pressure) {
    return fminf(vapor_pressure / saturation_vapor_pressure(leaf_temperature), 1.0f);
}

VORN_HOST_DEVICE inline float emitted_longwave(float emissivity, float sidedness, float temperature) {
    const float t2 = temperature * temperature;
    return emissivity * sidedness * core::kStefanBoltzmann * t2 * t2;
}

// A rate at 25 degC carried to the leaf temperature, with high-temperature deactivation.
VORN_HOST_DEVICE inline float peaked_arrhenius(float value25, float activation, float deactivation, float entropy,
                                               float temperature) {
    return value25 * expf((temperature - reference_temperature) * activation / (temperature * reference_rt)) *
           (1.0f + expf((entropy * reference_temperature - deactivation) / reference_rt)) /
           (1.0f + expf((entropy * temperature - deactivation) / (temperature * gas_constant)));
}

VORN_HOST_DEVICE inline LeafPhotosynthesisOutput solve_photosynthesis(const LeafPhotosynthesisInput& in) {
    const float t = in.temperature;
    const float vcmax = peaked_arrhenius(in.vcmax25, vcmax_activation, deactivation_energy, entropy_term, t);
    const float jmax = peaked_arrhenius(in.jmax25, jmax_activation, deactivation_energy, entropy_term, t);
    const float d = t - reference_temperature;
    const float q = t * reference_rt;
    const float rd = in.rd25 * expf(rd_activation * d / q);
    const float gamma_star = gamma_star_25 * expf(gamma_star_activation * d / q);
    const float ko = ko_25 * expf(ko_activation * d / q);
    const float kc = kc_25 * expf(kc_activation * d / q);
    const float km = kc * (1.0f + oxygen / ko);

    const float ca = in.co2;
    const float g0 = in.ball_berry_intercept;
    float ci = 0.7f * ca;
    float gs = g0;
    float an = -rd;
    std::uint8_t converged = 0;

    // Electron transport: non-rectangular hyperbola with curvature 0.7.
    const float i2 = 0.3f * in.apar;
    const float sum = i2 + jmax;
    const float j = (sum - sqrtf(fmaxf(0.0f, sum * sum - 2.8f * i2 * jmax))) / 1.4f;

    for (std::int32_t iteration = 0; iteration < in.max_iterations; ++iteration) {
        const float wc = vcmax * (ci - gamma_star) / (ci + km + guard);
        const float wj = 0.25f * j * (ci - gamma_star) / (ci + 2.0f * gamma_star + guard);
        an = fminf(wc, wj) - rd;
        const float a_plus = fmaxf(an, 0.0f);
        gs = fmaxf(g0, g0 + in.ball_berry_slope * a_plus * in.relative_humidity / (ca + guard));
        const float ci_next = fminf(ca, fmaxf(10.0f, ca - 1.6f * a_plus / (gs + guard)));
        if (fabsf(ci_next - ci) < in.tolerance) {
            ci = ci_next;
            converged = 1;
            break;
        }
        ci = ci_next;
    }

    float phi_f = 0.0f;
    if (in.quantum_yield > 0.0f) {
        const float x = 0.425f * in.apar;
        float phi = 0.01f;
        if (!(x < 1e-6f)) {
            const float r = fminf(4.0f * fmaxf(an, 0.0f) / x, 0.8f);
            const float jm = in.jmax25 / 0.8f;  // the rate at 25 degC, not the temperature-adjusted one
            const float e = fmaxf(0.0f, x - jm);
            phi = fluorescence_yield_peak / (1.0f + 4.0f * (r / 0.8f) + 2.0f * e / (jm + e + guard));
        }
        phi_f = (in.quantum_yield / quantum_yield_reference) * phi;
    }
    return {an, gs, ci, phi_f, converged};
}

// Boundary-layer resistance (s m-1) and the conductances of one leaf at its temperature.
struct LeafExchange {
    float boundary_resistance;
    float sensible_conductance;  // W m-2 K-1 over all exchanging faces
    float latent_conductance;    // W m-2 Pa-1 through boundary layer and stomata
};

VORN_HOST_DEVICE inline LeafExchange leaf_exchange(const LeafMicroclimate& mc, float temperature, float gs) {
    const float rb = 200.0f * sqrtf(mc.leaf_width / fmaxf(mc.wind, 0.1f));
    const float h = mc.sidedness * air_density * air_heat_capacity / rb;
    const float rs = (mc.pressure * 1000.0f / (gas_constant * temperature)) / fmaxf(gs, guard);
    const float gl = (mc.stomata_sides * air_density * air_heat_capacity / psychrometric_constant) / (rb + rs);
    return {rb, h, gl};
}

// Photosynthesis and heat fluxes at the input's temperature, which is left unchanged.
VORN_HOST_DEVICE inline LeafPhysiologyOutput evaluate_leaf_fluxes(const LeafPhotosynthesisInput& in,
                                                                  const LeafMicroclimate& mc) {
    const LeafPhotosynthesisOutput p = solve_photosynthesis(in);
    const float t = in.temperature;
    const LeafExchange x = leaf_exchange(mc, t, p.gs);
    LeafPhysiologyOutput out;
    out.an = p.an;
    out.gs = p.gs;
    out.ci = p.ci;
    out.phi_f = p.phi_f;
    out.converged = p.converged;
    out.temperature = t;
    out.net_radiation = mc.absorbed_shortwave + mc.absorbed_longwave - emitted_longwave(mc.emissivity, mc.sidedness, t);
    out.sensible_heat = x.sensible_conductance * (t - mc.air_temperature);
    out.latent_heat = (saturation_vapor_pressure(t) - mc.vapor_pressure) * x.latent_conductance;
    return out;
}

// Newton on the leaf temperature with photosynthesis inside; the same limit and tolerance bound each
// inner ci iteration. On return in.temperature holds the final temperature. A vanishing derivative
// leaves nothing to step along, so the solve stops there unconverged.
VORN_HOST_DEVICE inline LeafPhysiologyOutput solve_coupled_leaf_physiology(LeafPhotosynthesisInput& in,
                                                                           const LeafMicroclimate& mc) {
    float t = in.temperature;
    bool temperature_converged = false;
    for (std::int32_t iteration = 0; iteration < in.max_iterations; ++iteration) {
        in.temperature = t;
        const LeafPhotosynthesisOutput p = solve_photosynthesis(in);
        const LeafExchange x = leaf_exchange(mc, t, p.gs);
        const float es = saturation_vapor_pressure(t);
        const float f = mc.absorbed_shortwave + mc.absorbed_longwave - emitted_longwave(mc.emissivity, mc.sidedness, t) -
                        x.sensible_conductance * (t - mc.air_temperature) - x.latent_conductance * (es - mc.vapor_pressure);
        // The conductances are held at this pass's values.
        const float derivative = -4.0f * mc.sidedness * mc.emissivity * core::kStefanBoltzmann * t * t * t -
                                 x.sensible_conductance - x.latent_conductance * saturation_vapor_pressure_slope(t);
        if (!(fabsf(derivative) > guard)) break;
        const float step = fminf(10.0f, fmaxf(-10.0f, f / derivative));
        const float wanted = t - step;
        const float next = fminf(newton_max_temperature, fmaxf(newton_min_temperature, wanted));
        if (fabsf(next - t) < in.tolerance) {
            t = next;
            // held on a bound that cut the step short: the balance lies beyond it, unmet
            temperature_converged = fabsf(wanted - next) < in.tolerance;
            break;
        }
        t = next;
    }
    in.temperature = t;
    LeafPhysiologyOutput out = evaluate_leaf_fluxes(in, mc);
    out.converged = (temperature_converged && out.converged != 0) ? 1 : 0;
    return out;
}

// One element of the physiology solver. Without the leaf energy balance: photosynthesis at the
// input temperature, no fluxes. With it: the heat fluxes at the input temperature, or the solved leaf
// temperature and its fluxes (solve_leaf_temperature). The input is not changed.
VORN_HOST_DEVICE inline LeafPhysiologyOutput solve_physiology_element(const LeafPhotosynthesisInput& in,
                                                                      const LeafMicroclimate& mc,
                                                                      bool dynamic_energy_balance,
                                                                      bool solve_leaf_temperature) {
    if (!dynamic_energy_balance) {
        const LeafPhotosynthesisOutput p = solve_photosynthesis(in);
        LeafPhysiologyOutput out{};
        out.an = p.an;
        out.gs = p.gs;
        out.ci = p.ci;
        out.phi_f = p.phi_f;
        out.converged = p.converged;
        out.temperature = in.temperature;
        return out;
    }
    if (!solve_leaf_temperature) return evaluate_leaf_fluxes(in, mc);
    LeafPhotosynthesisInput copy = in;
    return solve_coupled_leaf_physiology(copy, mc);
}

// Newton at fixed exchange coefficients; the ground heat is a sink outside the net radiation. With
// max_iterations <= 0 the fluxes are evaluated at the initial temperature, unconverged. A vanishing
// derivative (no emission, sensible or latent exchange) has no root to move to and stays unconverged.
VORN_HOST_DEVICE inline LeafEnergyBalanceOutput solve_leaf_energy_balance(const LeafEnergyBalanceInput& in) {
    float t = in.initial_temperature;
    std::uint8_t converged = 0;
    for (std::int32_t iteration = 0; iteration < in.max_iterations; ++iteration) {
        const float es = saturation_vapor_pressure(t);
        const float derivative = -4.0f * in.sidedness * in.emissivity * core::kStefanBoltzmann * t * t * t -
                                 in.sensible_derivative - in.latent_coefficient * saturation_vapor_pressure_slope(t);
        const float f = in.absorbed_shortwave + in.absorbed_longwave - emitted_longwave(in.emissivity, in.sidedness, t) -
                        in.sensible_derivative * (t - in.air_temperature) -
                        in.latent_coefficient * (es - in.vapor_pressure) - in.ground_heat;
        if (!(fabsf(derivative) > guard)) break;
        const float step = fminf(20.0f, fmaxf(-20.0f, f / derivative));
        const float wanted = t - step;
        const float next = fminf(newton_max_temperature, fmaxf(newton_min_temperature, wanted));
        if (fabsf(next - t) < in.tolerance) {
            t = next;
            // held on a bound that cut the step short: the balance lies beyond it, unmet
            converged = fabsf(wanted - next) < in.tolerance ? 1 : 0;
            break;
        }
        t = next;
    }
    LeafEnergyBalanceOutput out;
    out.temperature = t;
    out.emitted_longwave = emitted_longwave(in.emissivity, in.sidedness, t);
    out.net_radiation = in.absorbed_shortwave + in.absorbed_longwave - out.emitted_longwave;
    out.sensible_heat = in.sensible_derivative * (t - in.air_temperature);
    out.latent_heat = in.latent_coefficient * (saturation_vapor_pressure(t) - in.vapor_pressure);
    out.converged = converged;
    return out;
}

// One element of the energy-balance process: an inactive element keeps its temperature and reports
// zero fluxes, unconverged.
VORN_HOST_DEVICE inline LeafEnergyBalanceOutput solve_fixed_energy_element(bool active,
                                                                          const LeafEnergyBalanceInput& in) {
    if (!active) {
        LeafEnergyBalanceOutput out{};
        out.temperature = in.initial_temperature;
        return out;
    }
    return solve_leaf_energy_balance(in);
}

// Per-element result of the static photosynthesis process; the CUDA kernel writes the same record.
struct PhotosynthesisElementOutputs {
    float temperature;
    float an;
    float gs;
    float phi_f;
    float apar;
    float temperature_sunlit;
    float temperature_shaded;
    float sunlit_fraction;
    float apar_sunlit;
    float apar_shaded;
    float an_sunlit;
    float an_shaded;
    std::uint8_t active;
    std::uint8_t converged;
};

// Leaf parameters of one material.
struct LeafParameters {
    float vcmax25;
    float jmax25;
    float rd25;
    float ball_berry_slope;
    float ball_berry_intercept;
    float quantum_yield;
};

// Adds one band of an element's absorbed radiation (W m-2) to its APAR and to the APAR of the direct
// beam (umol m-2 s-1); only bands centred in 400 to 700 nm count as PAR.
VORN_HOST_DEVICE inline void accumulate_par(float wavelength, float absorbed_top, float absorbed_bottom,
                                            float absorbed_direct, float& apar, float& direct) {
    if (!(wavelength >= 400.0f && wavelength <= 700.0f)) return;
    const float c = core::par_photon_factor_float(wavelength);
    apar += (absorbed_top + absorbed_bottom) * c;
    direct += c * absorbed_direct;
}

// Sunlit and shaded fractions of one element solved separately and blended by the sunlit fraction,
// from the element's APAR and direct APAR (accumulate_par over its bands).
VORN_HOST_DEVICE inline PhotosynthesisElementOutputs evaluate_static_photosynthesis_par(
    float apar, float direct, float sunlit_fraction, float temperature_sunlit, float temperature_shaded, bool active,
    bool fluorescent, const LeafParameters& leaf, float co2, float relative_humidity, std::int32_t max_iterations,
    float tolerance) {
    const float f = sunlit_fraction;
    PhotosynthesisElementOutputs o{};
    o.temperature = (1.0f - f) * temperature_shaded + f * temperature_sunlit;
    o.temperature_sunlit = temperature_sunlit;
    o.temperature_shaded = temperature_shaded;
    o.sunlit_fraction = f;
    o.active = active ? 1 : 0;
    if (!active) return o;

    o.apar = apar;
    o.apar_shaded = fmaxf(0.0f, o.apar - f * direct);
    o.apar_sunlit = o.apar_shaded + direct;

    LeafPhotosynthesisInput sunlit{};
    sunlit.co2 = co2;
    sunlit.relative_humidity = relative_humidity;
    sunlit.vcmax25 = leaf.vcmax25;
    sunlit.jmax25 = leaf.jmax25;
    sunlit.rd25 = leaf.rd25;
    sunlit.ball_berry_slope = leaf.ball_berry_slope;
    sunlit.ball_berry_intercept = leaf.ball_berry_intercept;
    sunlit.quantum_yield = fluorescent ? leaf.quantum_yield : 0.0f;
    sunlit.max_iterations = max_iterations;
    sunlit.tolerance = tolerance;
    LeafPhotosynthesisInput shaded = sunlit;
    sunlit.apar = o.apar_sunlit;
    sunlit.temperature = temperature_sunlit;
    shaded.apar = o.apar_shaded;
    shaded.temperature = temperature_shaded;
    const LeafPhotosynthesisOutput s = solve_photosynthesis(sunlit);
    const LeafPhotosynthesisOutput h = solve_photosynthesis(shaded);

    o.an_sunlit = s.an;
    o.an_shaded = h.an;
    o.an = (1.0f - f) * h.an + f * s.an;
    o.gs = (1.0f - f) * h.gs + f * s.gs;
    o.phi_f = fluorescent ? (1.0f - f) * h.phi_f + f * s.phi_f : 0.0f;
    o.converged = (s.converged != 0 && h.converged != 0) ? 1 : 0;
    return o;
}

// evaluate_static_photosynthesis_par over the element's rows of n_bands absorbed values.
VORN_HOST_DEVICE inline PhotosynthesisElementOutputs evaluate_static_photosynthesis_element(
    std::int32_t n_bands, const float* absorbed_top, const float* absorbed_bottom, const float* absorbed_direct,
    const float* wavelengths, float sunlit_fraction, float temperature_sunlit, float temperature_shaded, bool active,
    bool fluorescent, const LeafParameters& leaf, float co2, float relative_humidity, std::int32_t max_iterations,
    float tolerance) {
    float apar = 0.0f;
    float direct = 0.0f;
    if (active) {
        for (std::int32_t b = 0; b < n_bands; ++b)
            accumulate_par(wavelengths[b], absorbed_top[b], absorbed_bottom[b], absorbed_direct[b], apar, direct);
    }
    return evaluate_static_photosynthesis_par(apar, direct, sunlit_fraction, temperature_sunlit, temperature_shaded,
                                              active, fluorescent, leaf, co2, relative_humidity, max_iterations,
                                              tolerance);
}

}  // namespace vorn::physiology
