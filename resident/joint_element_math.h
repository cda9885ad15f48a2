#pragma once
// The leaf solve of one half (sunlit or shaded) of a joint thermo-physiology element, shared by the CPU
// solver and the device program of the Vulkan driver (GLSL twin: resident/shaders/joint_element_math.glsl).
// Farquhar elements solve energy balance, photosynthesis and stomatal conductance together; every other
// dynamic element solves the fixed-coefficient balance. Plain values in, a plain record out.
//
// Units: K, W m-2, umol m-2 s-1 (APAR, assimilation), mol m-2 s-1 (conductance), umol mol-1 (CO2),
// Pa (vapour pressure), kPa (air pressure), m s-1.
#include <cmath>
#include <cstdint>

#include "core/leaf_physiology.h"
#include "module/host_device.h"
#include "resident/turbid_resident_math.h"

namespace vorn {

// |a - b| / max(1e-6, |a|, |b|).
VORN_HOST_DEVICE inline float joint_relative_change(float a, float b) {
    return fabsf(a - b) / fmaxf(1e-6f, fmaxf(fabsf(a), fabsf(b)));
}

// The temperature an element publishes (joint_fourth_power_mean: resident/turbid_resident_math.h) into the primitives it stands for (its mesh primitive, or every
// terrain primitive): the fourth root of the halves' fourth-power mean, so that a primitive at it emits
// eps sigma T^4, what the sunlit and shaded parts emit together. A linear mean of the halves would emit
// less whenever they differ.
VORN_HOST_DEVICE inline float joint_published_temperature(float p, float sunlit, float shaded) {
    return static_cast<float>(pow(joint_fourth_power_mean(p, sunlit, shaded), 0.25));
}

// One element's leaf parameters; `farquhar` is 1 for mode code 3, else 0.
struct JointLeafParameters {
    std::uint32_t farquhar;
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

// The solved half: its damped temperature, the fluxes and physiology at the solved (undamped)
// temperature, and the three residuals of the iteration.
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
    std::uint8_t converged;
};

inline constexpr std::int32_t joint_leaf_iterations = 20;
inline constexpr float joint_leaf_tolerance = 0.01f;

// The half starts at t0 with its absorbed shortwave and APAR; previous_an and previous_gs are what the
// half reported last (0 before the first solve).
VORN_HOST_DEVICE inline JointHalfResult solve_joint_half(const JointLeafParameters& leaf, const JointMicroclimate& air,
                                                        float absorbed_longwave, float t0, float shortwave, float apar,
                                                        float previous_an, float previous_gs) {
    JointHalfResult h{};
    float solved = t0;
    if (leaf.farquhar != 0) {
        physiology::LeafPhotosynthesisInput in{};
        in.apar = apar;
        in.temperature = t0;
        in.co2 = air.co2;
        in.relative_humidity = air.relative_humidity;
        in.vcmax25 = leaf.vcmax25;
        in.jmax25 = leaf.jmax25;
        in.rd25 = leaf.rd25;
        in.ball_berry_slope = leaf.ball_berry_slope;
        in.ball_berry_intercept = leaf.ball_berry_intercept;
        in.quantum_yield = leaf.quantum_yield;
        in.max_iterations = joint_leaf_iterations;
        in.tolerance = joint_leaf_tolerance;
        physiology::LeafMicroclimate mc{};
        mc.absorbed_shortwave = shortwave;
        mc.absorbed_longwave = absorbed_longwave;
        mc.air_temperature = air.air_temperature;
        mc.vapor_pressure = air.vapor_pressure;
        mc.pressure = air.pressure;
        mc.wind = air.wind_speed;
        mc.emissivity = leaf.emissivity;
        mc.sidedness = leaf.sidedness;
        mc.leaf_width = leaf.leaf_width;
        mc.stomata_sides = leaf.stomata_sides;
        const physiology::LeafPhysiologyOutput out = physiology::solve_coupled_leaf_physiology(in, mc);
        solved = out.temperature;
        h.an = out.an;
        h.gs = out.gs;
        h.net_radiation = out.net_radiation;
        h.sensible_heat = out.sensible_heat;
        h.latent_heat = out.latent_heat;
        h.converged = out.converged;
        const float gs_change = joint_relative_change(h.gs, previous_gs);
        const float an_change = joint_relative_change(h.an, previous_an);
        h.physiology_change = gs_change < an_change ? an_change : gs_change;
    } else {
        physiology::LeafEnergyBalanceInput in{};
        in.initial_temperature = t0;
        in.absorbed_shortwave = shortwave;
        in.absorbed_longwave = absorbed_longwave;
        in.air_temperature = air.air_temperature;
        in.vapor_pressure = air.vapor_pressure;
        in.emissivity = leaf.emissivity;
        in.sidedness = leaf.sidedness;
        in.sensible_derivative = leaf.sensible_derivative;
        in.latent_coefficient = leaf.latent_coefficient;
        in.ground_heat = leaf.ground_heat;
        in.max_iterations = joint_leaf_iterations;
        in.tolerance = joint_leaf_tolerance;
        const physiology::LeafEnergyBalanceOutput out = physiology::solve_leaf_energy_balance_from_any_start(in);
        solved = out.temperature;
        h.net_radiation = out.net_radiation;
        h.sensible_heat = out.sensible_heat;
        h.latent_heat = out.latent_heat;
        h.converged = out.converged;
    }
    h.temperature = t0 + air.damping * (solved - t0);
    h.temperature_change = fabsf(h.temperature - t0);
    h.energy_residual = fabsf(h.net_radiation - h.sensible_heat - h.latent_heat - leaf.ground_heat);
    return h;
}

}  // namespace vorn
