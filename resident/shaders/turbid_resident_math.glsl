// GLSL twin of resident/turbid_resident_math.h: the radiation state of one band of a sample
// (turbid/turbid_radiation_sample.h), the leaf energy balance from any start, the damped
// leaf-class update and an owner's emission, line by line, with the same names and argument order,
// under the rules stated in vulkan/shaders/sampling.glsl. A C++
// double is a double-float here (double_float.glsl: vec2 hi + lo, about 48 significant bits), which
// the device computes without 64-bit floats; results the host rounds to float are the hi words. The
// C++ `in` is `leaf` (a GLSL keyword); the uint8_t flag is a uint.
#ifndef VORN_TURBID_RESIDENT_MATH_GLSL
#define VORN_TURBID_RESIDENT_MATH_GLSL

#include "double_float.glsl"
#include "leaf_physiology.glsl"

bool df_less(vec2 a, vec2 b) { return a.x < b.x || (a.x == b.x && a.y < b.y); }

vec2 larger(vec2 a, vec2 b) { return df_less(a, b) ? b : a; }

struct TurbidRadiationFaces {
    vec2 sunlit_top;
    vec2 sunlit_bottom;
    vec2 shaded_top;
    vec2 shaded_bottom;
};

TurbidRadiationFaces turbid_radiation_faces(float reflectance, float back_reflectance, float transmittance, float top,
                                            float bottom, float direct_top, float direct_bottom, vec2 p) {
    const vec2 zero = vec2(0.0);
    const vec2 a_top = larger(df_add(df_two_sum(1.0, -reflectance), df_from(-transmittance)), zero);
    const vec2 a_bottom = larger(df_add(df_two_sum(1.0, -back_reflectance), df_from(-transmittance)), zero);
    const vec2 d_top = df_mul_f(a_top, direct_top);
    const vec2 d_bottom = df_mul_f(a_bottom, direct_bottom);
    const vec2 f_top = larger(df_sub(df_mul_f(a_top, top), df_mul(p, d_top)), zero);
    const vec2 f_bottom = larger(df_sub(df_mul_f(a_bottom, bottom), df_mul(p, d_bottom)), zero);
    return TurbidRadiationFaces(df_add(f_top, d_top), df_add(f_bottom, d_bottom), f_top, f_bottom);
}

bool turbid_par_band(float wavelength) { return wavelength >= 400.0 && wavelength <= 700.0; }

// The double of the C++ is a double-float here (hi, lo).
vec2 joint_fourth_power_mean(float p, float sunlit, float shaded) {
    const vec2 tl2 = df_two_prod(sunlit, sunlit);
    const vec2 th2 = df_two_prod(shaded, shaded);
    return df_add(df_mul(df_two_sum(1.0, -p), df_mul(th2, th2)), df_mul_f(df_mul(tl2, tl2), p));
}

struct OwnerEmission {
    vec2 emitted;
    vec2 weight;
};

void add_owner_emission(inout OwnerEmission e, float emissivity, float weight, float p, float sunlit, float shaded) {
    e.emitted = df_add(e.emitted, df_mul_f(df_mul(joint_fourth_power_mean(p, sunlit, shaded),
                                                  df_mul_f(kStefanBoltzmannDouble, emissivity)),
                                           weight));
    e.weight = df_add(e.weight, df_from(weight));
}

float owner_emitted_radiance(OwnerEmission e) {
    return e.weight.x > 0.0 ? df_mul_f(df_div(e.emitted, e.weight), kInvPi).x : 0.0;
}

float element_emitted_radiance(float emissivity, float p, float sunlit, float shaded) {
    OwnerEmission e = OwnerEmission(vec2(0.0), vec2(0.0));
    add_owner_emission(e, emissivity, 1.0, p, sunlit, shaded);
    return owner_emitted_radiance(e);
}

LeafEnergyBalanceOutput solve_leaf_energy_balance_from_any_start(LeafEnergyBalanceInput leaf) {
    if (leaf.initial_temperature <= 0.0 && leaf.max_iterations > 0) {
        leaf.initial_temperature = newton_min_temperature;
        leaf.max_iterations -= 1;
    }
    return solve_leaf_energy_balance(leaf);
}

struct TurbidLeafFluxes {
    float emitted_longwave;
    float sensible_heat;
    float latent_heat;
};

TurbidLeafFluxes turbid_leaf_fluxes(LeafEnergyBalanceInput leaf, float t) {
    return TurbidLeafFluxes(emitted_longwave(leaf.emissivity, leaf.sidedness, t),
                            (t - leaf.air_temperature) * leaf.sensible_derivative,
                            (saturation_vapor_pressure(t) - leaf.vapor_pressure) * leaf.latent_coefficient);
}

struct TurbidLeafClassUpdate {
    float temperature;
    TurbidLeafFluxes fluxes;
    uint converged;
};

TurbidLeafClassUpdate update_turbid_leaf_class(LeafEnergyBalanceInput leaf, float damping) {
    const LeafEnergyBalanceOutput solved = solve_leaf_energy_balance_from_any_start(leaf);
    const float t = (1.0 - damping) * leaf.initial_temperature + damping * solved.temperature;
    return TurbidLeafClassUpdate(t, turbid_leaf_fluxes(leaf, t), solved.converged);
}

#endif
