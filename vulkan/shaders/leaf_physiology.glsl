// GLSL twin of the leaf model (core/leaf_physiology.h, namespace vorn::physiology): photosynthesis
// with Ball-Berry conductance, the fluorescence yield, the leaf energy balances and the per-element
// entries of the physiology solver, the static photosynthesis process and the energy-balance process,
// line by line, with the same names and argument order, under the rules stated in sampling.glsl.
// Reads no table. The records are structs of the same fields; their uint8_t flags are uint (0 or 1).
// GLSL keywords rename three C++ names: the parameter `in` is `leaf`, the parameter `active` and the
// output field `active` are `is_active`. expf, sqrtf and fabsf are
// GLSL's exp, sqrt and abs; fminf and fmaxf come from cmath.glsl for C's NaN rules.
#ifndef VORN_LEAF_PHYSIOLOGY_GLSL
#define VORN_LEAF_PHYSIOLOGY_GLSL

#include "cmath.glsl"
#include "physical_constants.glsl"

const float reference_temperature = 298.15;
const float gas_constant = 8.314;
const float reference_rt = 2478.819;
const float vcmax_activation = 65330.0;
const float jmax_activation = 43540.0;
const float deactivation_energy = 150000.0;
const float entropy_term = 490.0;
const float rd_activation = 46390.0;
const float gamma_star_activation = 37830.0;
const float gamma_star_25 = 42.7;
const float ko_activation = 36380.0;
const float ko_25 = 278.4;
const float kc_activation = 79430.0;
const float kc_25 = 404.9;
const float oxygen = 209.0;
const float guard = 1e-12;
const float air_density = 1.225;
const float air_heat_capacity = 1005.0;
const float psychrometric_constant = 66.0;
const float newton_min_temperature = 200.0;
const float newton_max_temperature = 350.0;

struct LeafPhotosynthesisInput {
    float apar;
    float temperature;
    float co2;
    float relative_humidity;
    float vcmax25;
    float jmax25;
    float rd25;
    float ball_berry_slope;
    float ball_berry_intercept;
    float quantum_yield;
    int max_iterations;
    float tolerance;
};

struct LeafPhotosynthesisOutput {
    float an;
    float gs;
    float ci;
    float phi_f;
    uint converged;
};

struct LeafMicroclimate {
    float absorbed_shortwave;
    float absorbed_longwave;
    float air_temperature;
    float vapor_pressure;
    float pressure;
    float wind;
    float emissivity;
    float sidedness;
    float leaf_width;
    float stomata_sides;
};

struct LeafPhysiologyOutput {
    float an;
    float gs;
    float ci;
    float phi_f;
    uint converged;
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
    float sensible_derivative;
    float latent_coefficient;
    float ground_heat;
    int max_iterations;
    float tolerance;
};

struct LeafEnergyBalanceOutput {
    float temperature;
    float net_radiation;
    float sensible_heat;
    float latent_heat;
    float emitted_longwave;
    uint converged;
};

struct LeafExchange {
    float boundary_resistance;
    float sensible_conductance;
    float latent_conductance;
};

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
    uint is_active;
    uint converged;
};

struct LeafParameters {
    float vcmax25;
    float jmax25;
    float rd25;
    float ball_berry_slope;
    float ball_berry_intercept;
    float quantum_yield;
};

float saturation_vapor_pressure(float temperature) {
    const float celsius = temperature - 273.15;
    return 610.78 * exp(17.27 * celsius / (celsius + 237.3));
}

float saturation_vapor_pressure_slope(float temperature) {
    const float denominator = temperature - 273.15 + 237.3;
    return saturation_vapor_pressure(temperature) * 17.27 * 237.3 / (denominator * denominator);
}

float emitted_longwave(float emissivity, float sidedness, float temperature) {
    const float t2 = temperature * temperature;
    return emissivity * sidedness * kStefanBoltzmann * t2 * t2;
}

float peaked_arrhenius(float value25, float activation, float deactivation, float entropy, float temperature) {
    return value25 * exp((temperature - reference_temperature) * activation / (temperature * reference_rt)) *
           (1.0 + exp((entropy * reference_temperature - deactivation) / reference_rt)) /
           (1.0 + exp((entropy * temperature - deactivation) / (temperature * gas_constant)));
}

LeafPhotosynthesisOutput solve_photosynthesis(LeafPhotosynthesisInput leaf) {
    const float t = leaf.temperature;
    const float vcmax = peaked_arrhenius(leaf.vcmax25, vcmax_activation, deactivation_energy, entropy_term, t);
    const float jmax = peaked_arrhenius(leaf.jmax25, jmax_activation, deactivation_energy, entropy_term, t);
    const float d = t - reference_temperature;
    const float q = t * reference_rt;
    const float rd = leaf.rd25 * exp(rd_activation * d / q);
    const float gamma_star = gamma_star_25 * exp(gamma_star_activation * d / q);
    const float ko = ko_25 * exp(ko_activation * d / q);
    const float kc = kc_25 * exp(kc_activation * d / q);
    const float km = kc * (1.0 + oxygen / ko);

    const float ca = leaf.co2;
    const float g0 = leaf.ball_berry_intercept;
    float ci = 0.7 * ca;
    float gs = g0;
    float an = -rd;
    uint converged = 0u;

    const float i2 = 0.3 * leaf.apar;
    const float sum = i2 + jmax;
    const float j = (sum - sqrt(fmaxf(0.0, sum * sum - 2.8 * i2 * jmax))) / 1.4;

    for (int iteration = 0; iteration < leaf.max_iterations; ++iteration) {
        const float wc = vcmax * (ci - gamma_star) / (ci + km + guard);
        const float wj = 0.25 * j * (ci - gamma_star) / (ci + 2.0 * gamma_star + guard);
        an = fminf(wc, wj) - rd;
        const float a_plus = fmaxf(an, 0.0);
        gs = fmaxf(g0, g0 + leaf.ball_berry_slope * a_plus * leaf.relative_humidity / (ca + guard));
        const float ci_next = fminf(ca, fmaxf(10.0, ca - 1.6 * a_plus / (gs + guard)));
        if (abs(ci_next - ci) < leaf.tolerance) {
            ci = ci_next;
            converged = 1u;
            break;
        }
        ci = ci_next;
    }

    float phi_f = 0.0;
    if (leaf.quantum_yield > 0.0) {
        const float x = 0.425 * leaf.apar;
        float phi = 0.01;
        if (!(x < 1e-6)) {
            const float r = fminf(4.0 * fmaxf(an, 0.0) / x, 0.8);
            const float jm = leaf.jmax25 / 0.8;
            const float e = fmaxf(0.0, x - jm);
            phi = 0.05 / (1.0 + 4.0 * (r / 0.8) + 2.0 * e / (jm + e + guard));
        }
        phi_f = (leaf.quantum_yield / 0.03) * phi;
    }
    return LeafPhotosynthesisOutput(an, gs, ci, phi_f, converged);
}

LeafExchange leaf_exchange(LeafMicroclimate mc, float temperature, float gs) {
    const float rb = 200.0 * sqrt(mc.leaf_width / fmaxf(mc.wind, 0.1));
    const float h = mc.sidedness * air_density * air_heat_capacity / rb;
    const float rs = (mc.pressure * 1000.0 / (gas_constant * temperature)) / fmaxf(gs, guard);
    const float gl = (mc.stomata_sides * air_density * air_heat_capacity / psychrometric_constant) / (rb + rs);
    return LeafExchange(rb, h, gl);
}

LeafPhysiologyOutput evaluate_leaf_fluxes(LeafPhotosynthesisInput leaf, LeafMicroclimate mc) {
    const LeafPhotosynthesisOutput p = solve_photosynthesis(leaf);
    const float t = leaf.temperature;
    const LeafExchange x = leaf_exchange(mc, t, p.gs);
    LeafPhysiologyOutput o;
    o.an = p.an;
    o.gs = p.gs;
    o.ci = p.ci;
    o.phi_f = p.phi_f;
    o.converged = p.converged;
    o.temperature = t;
    o.net_radiation = mc.absorbed_shortwave + mc.absorbed_longwave - emitted_longwave(mc.emissivity, mc.sidedness, t);
    o.sensible_heat = x.sensible_conductance * (t - mc.air_temperature);
    o.latent_heat = (saturation_vapor_pressure(t) - mc.vapor_pressure) * x.latent_conductance;
    return o;
}

LeafPhysiologyOutput solve_coupled_leaf_physiology(inout LeafPhotosynthesisInput leaf, LeafMicroclimate mc) {
    float t = leaf.temperature;
    bool temperature_converged = false;
    for (int iteration = 0; iteration < leaf.max_iterations; ++iteration) {
        leaf.temperature = t;
        const LeafPhotosynthesisOutput p = solve_photosynthesis(leaf);
        const LeafExchange x = leaf_exchange(mc, t, p.gs);
        const float es = saturation_vapor_pressure(t);
        const float f = mc.absorbed_shortwave + mc.absorbed_longwave - emitted_longwave(mc.emissivity, mc.sidedness, t) -
                        x.sensible_conductance * (t - mc.air_temperature) - x.latent_conductance * (es - mc.vapor_pressure);
        const float derivative = -4.0 * mc.sidedness * mc.emissivity * kStefanBoltzmann * t * t * t -
                                 x.sensible_conductance - x.latent_conductance * saturation_vapor_pressure_slope(t);
        if (!(abs(derivative) > guard)) break;
        const float step = fminf(10.0, fmaxf(-10.0, f / derivative));
        const float wanted = t - step;
        const float next = fminf(newton_max_temperature, fmaxf(newton_min_temperature, wanted));
        if (abs(next - t) < leaf.tolerance) {
            t = next;
            // held on a bound that cut the step short: the balance lies beyond it, unmet
            temperature_converged = abs(wanted - next) < leaf.tolerance;
            break;
        }
        t = next;
    }
    leaf.temperature = t;
    LeafPhysiologyOutput o = evaluate_leaf_fluxes(leaf, mc);
    o.converged = (temperature_converged && o.converged != 0u) ? 1u : 0u;
    return o;
}

LeafPhysiologyOutput solve_physiology_element(LeafPhotosynthesisInput leaf, LeafMicroclimate mc,
                                              bool dynamic_energy_balance, bool solve_leaf_temperature) {
    if (!dynamic_energy_balance) {
        const LeafPhotosynthesisOutput p = solve_photosynthesis(leaf);
        return LeafPhysiologyOutput(p.an, p.gs, p.ci, p.phi_f, p.converged, leaf.temperature, 0.0, 0.0, 0.0);
    }
    if (!solve_leaf_temperature) return evaluate_leaf_fluxes(leaf, mc);
    LeafPhotosynthesisInput copy = leaf;
    return solve_coupled_leaf_physiology(copy, mc);
}

LeafEnergyBalanceOutput solve_leaf_energy_balance(LeafEnergyBalanceInput leaf) {
    float t = leaf.initial_temperature;
    uint converged = 0u;
    for (int iteration = 0; iteration < leaf.max_iterations; ++iteration) {
        const float es = saturation_vapor_pressure(t);
        const float derivative = -4.0 * leaf.sidedness * leaf.emissivity * kStefanBoltzmann * t * t * t -
                                 leaf.sensible_derivative - leaf.latent_coefficient * saturation_vapor_pressure_slope(t);
        const float f = leaf.absorbed_shortwave + leaf.absorbed_longwave -
                        emitted_longwave(leaf.emissivity, leaf.sidedness, t) -
                        leaf.sensible_derivative * (t - leaf.air_temperature) -
                        leaf.latent_coefficient * (es - leaf.vapor_pressure) - leaf.ground_heat;
        if (!(abs(derivative) > guard)) break;
        const float step = fminf(20.0, fmaxf(-20.0, f / derivative));
        const float wanted = t - step;
        const float next = fminf(newton_max_temperature, fmaxf(newton_min_temperature, wanted));
        if (abs(next - t) < leaf.tolerance) {
            t = next;
            // held on a bound that cut the step short: the balance lies beyond it, unmet
            converged = abs(wanted - next) < leaf.tolerance ? 1u : 0u;
            break;
        }
        t = next;
    }
    LeafEnergyBalanceOutput o;
    o.temperature = t;
    o.emitted_longwave = emitted_longwave(leaf.emissivity, leaf.sidedness, t);
    o.net_radiation = leaf.absorbed_shortwave + leaf.absorbed_longwave - o.emitted_longwave;
    o.sensible_heat = leaf.sensible_derivative * (t - leaf.air_temperature);
    o.latent_heat = leaf.latent_coefficient * (saturation_vapor_pressure(t) - leaf.vapor_pressure);
    o.converged = converged;
    return o;
}

LeafEnergyBalanceOutput solve_fixed_energy_element(bool is_active, LeafEnergyBalanceInput leaf) {
    if (!is_active) return LeafEnergyBalanceOutput(leaf.initial_temperature, 0.0, 0.0, 0.0, 0.0, 0u);
    return solve_leaf_energy_balance(leaf);
}

void accumulate_par(float wavelength, float absorbed_top, float absorbed_bottom, float absorbed_direct,
                    inout float apar, inout float direct) {
    if (!(wavelength >= 400.0 && wavelength <= 700.0)) return;
    const float c = par_photon_factor_float(wavelength);
    apar += (absorbed_top + absorbed_bottom) * c;
    direct += c * absorbed_direct;
}

PhotosynthesisElementOutputs evaluate_static_photosynthesis_par(
    float apar, float direct, float sunlit_fraction, float temperature_sunlit, float temperature_shaded, bool is_active,
    bool fluorescent, LeafParameters leaf, float co2, float relative_humidity, int max_iterations, float tolerance) {
    const float f = sunlit_fraction;
    PhotosynthesisElementOutputs o =
        PhotosynthesisElementOutputs(0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0u, 0u);
    o.temperature = (1.0 - f) * temperature_shaded + f * temperature_sunlit;
    o.temperature_sunlit = temperature_sunlit;
    o.temperature_shaded = temperature_shaded;
    o.sunlit_fraction = f;
    o.is_active = is_active ? 1u : 0u;
    if (!is_active) return o;

    o.apar = apar;
    o.apar_shaded = fmaxf(0.0, o.apar - f * direct);
    o.apar_sunlit = o.apar_shaded + direct;

    LeafPhotosynthesisInput sunlit;
    sunlit.co2 = co2;
    sunlit.relative_humidity = relative_humidity;
    sunlit.vcmax25 = leaf.vcmax25;
    sunlit.jmax25 = leaf.jmax25;
    sunlit.rd25 = leaf.rd25;
    sunlit.ball_berry_slope = leaf.ball_berry_slope;
    sunlit.ball_berry_intercept = leaf.ball_berry_intercept;
    sunlit.quantum_yield = fluorescent ? leaf.quantum_yield : 0.0;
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
    o.an = (1.0 - f) * h.an + f * s.an;
    o.gs = (1.0 - f) * h.gs + f * s.gs;
    o.phi_f = fluorescent ? (1.0 - f) * h.phi_f + f * s.phi_f : 0.0;
    o.converged = (s.converged != 0u && h.converged != 0u) ? 1u : 0u;
    return o;
}

#endif
