// GLSL twin of resident/joint_element_math.h: the leaf solve of one half of a joint thermo-physiology
// element, line by line, with the same names and argument order, under the rules stated in
// vulkan/shaders/sampling.glsl (the uint8_t flag is a uint; fabsf is abs; fmaxf is cmath.glsl's).
#ifndef VORN_JOINT_ELEMENT_MATH_GLSL
#define VORN_JOINT_ELEMENT_MATH_GLSL

#include "leaf_physiology.glsl"
#include "turbid_resident_math.glsl"

float joint_relative_change(float a, float b) { return abs(a - b) / fmaxf(1e-6, fmaxf(abs(a), abs(b))); }

// The fourth root of a double-float, to about a float's last bit: a float estimate and one Newton step on
// its residual in double-float.
float joint_fourth_root(vec2 e) {
    const float t = sqrt(sqrt(e.x));
    if (!(t > 0.0) || isinf(t)) return t;
    const vec2 square = df_two_prod(t, t);
    const vec2 residual = df_sub(df_mul(square, square), e);
    return t - residual.x / (4.0 * t * t * t);
}

float joint_published_temperature(float p, float sunlit, float shaded) {
    return joint_fourth_root(joint_fourth_power_mean(p, sunlit, shaded));
}

struct JointLeafParameters {
    uint farquhar;
    float emissivity;
    float sidedness;
    float sensible_derivative;
    float latent_coefficient;
    float ground_heat;
    float leaf_width;
    float stomata_sides;
    float vcmax25;
    float jmax25;
    float rd25;
    float ball_berry_slope;
    float ball_berry_intercept;
    float quantum_yield;
};

struct JointMicroclimate {
    float air_temperature;
    float co2;
    float relative_humidity;
    float vapor_pressure;
    float pressure;
    float wind_speed;
    float damping;
};

struct JointHalfResult {
    float temperature;
    float an;
    float gs;
    float net_radiation;
    float sensible_heat;
    float latent_heat;
    float temperature_change;
    float energy_residual;
    float physiology_change;
    uint converged;
};

const int joint_leaf_iterations = 20;
const float joint_leaf_tolerance = 0.01;

JointHalfResult solve_joint_half(JointLeafParameters leaf, JointMicroclimate air, float absorbed_longwave, float t0,
                                 float shortwave, float apar, float previous_an, float previous_gs) {
    JointHalfResult h = JointHalfResult(0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0u);
    float solved = t0;
    if (leaf.farquhar != 0u) {
        LeafPhotosynthesisInput photosynthesis = LeafPhotosynthesisInput(
            apar, t0, air.co2, air.relative_humidity, leaf.vcmax25, leaf.jmax25, leaf.rd25, leaf.ball_berry_slope,
            leaf.ball_berry_intercept, leaf.quantum_yield, joint_leaf_iterations, joint_leaf_tolerance);
        const LeafMicroclimate mc = LeafMicroclimate(shortwave, absorbed_longwave, air.air_temperature,
                                                     air.vapor_pressure, air.pressure, air.wind_speed, leaf.emissivity,
                                                     leaf.sidedness, leaf.leaf_width, leaf.stomata_sides);
        const LeafPhysiologyOutput o = solve_coupled_leaf_physiology(photosynthesis, mc);
        solved = o.temperature;
        h.an = o.an;
        h.gs = o.gs;
        h.net_radiation = o.net_radiation;
        h.sensible_heat = o.sensible_heat;
        h.latent_heat = o.latent_heat;
        h.converged = o.converged;
        const float gs_change = joint_relative_change(h.gs, previous_gs);
        const float an_change = joint_relative_change(h.an, previous_an);
        h.physiology_change = gs_change < an_change ? an_change : gs_change;
    } else {
        const LeafEnergyBalanceInput balance = LeafEnergyBalanceInput(
            t0, shortwave, absorbed_longwave, air.air_temperature, air.vapor_pressure, leaf.emissivity,
            leaf.sidedness, leaf.sensible_derivative, leaf.latent_coefficient, leaf.ground_heat,
            joint_leaf_iterations, joint_leaf_tolerance);
        const LeafEnergyBalanceOutput o = solve_leaf_energy_balance_from_any_start(balance);
        solved = o.temperature;
        h.net_radiation = o.net_radiation;
        h.sensible_heat = o.sensible_heat;
        h.latent_heat = o.latent_heat;
        h.converged = o.converged;
    }
    h.temperature = t0 + air.damping * (solved - t0);
    h.temperature_change = abs(h.temperature - t0);
    h.energy_residual = abs(h.net_radiation - h.sensible_heat - h.latent_heat - leaf.ground_heat);
    return h;
}

#endif
