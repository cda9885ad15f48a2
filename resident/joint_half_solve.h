#pragma once
// One half (sunlit or shaded) of a joint thermo-physiology element solve and the fourth-power mean of
// an element's halves: shared by the CPU joint solver and the CUDA joint kernels.
#include <math.h>

#include "core/leaf_physiology.h"
#include "module/host_device.h"
#include "resident/leaf_energy_balance_start.h"

namespace vorn::embree {

// |a - b| / max(1e-6, |a|, |b|).
VORN_HOST_DEVICE inline float joint_relative_change(float a, float b) {
    return fabsf(a - b) / fmaxf(1e-6f, fmaxf(fabsf(a), fabsf(b)));
}

// (1 - p) Tsh^4 + p Tsl^4 in double precision.
VORN_HOST_DEVICE inline double fourth_power_mean(float p, float sunlit, float shaded) {
    const double tl = sunlit, th = shaded;
    return (1.0 - p) * th * th * th * th + p * tl * tl * tl * tl;
}

// What one half of an element is solved from: its start, its light and longwave, its previous an and gs
// (Farquhar elements), the microclimate and the element's parameters.
struct JointHalfInput {
    bool farquhar;
    float t0, shortwave, apar, absorbed_longwave, prev_an, prev_gs;
    float co2, relative_humidity, air_temperature, vapor_pressure, pressure, wind_speed, damping;
    float vcmax25, jmax25, rd25, ball_berry_slope, ball_berry_intercept, quantum_yield;
    float emissivity, sidedness, leaf_width, stomata_sides, sensible_derivative, latent_coefficient, ground_heat;
};

struct JointHalfResult {
    float temperature;  // damped
    float an, gs, net_radiation, sensible_heat, latent_heat;
    float temperature_change, energy_residual, physiology_change;
    bool converged;
};

// A Farquhar half runs the coupled leaf model (20 Newton steps, tolerance 0.01, photosynthesis at 20
// iterations and 0.01); any other half the fixed-coefficient balance (20 steps, 0.01). Fluxes belong to
// the solved temperature; the reported temperature is damped towards it.
VORN_HOST_DEVICE inline JointHalfResult solve_joint_half(const JointHalfInput& x) {
    JointHalfResult h{};
    float solved = x.t0;
    if (x.farquhar) {
        physiology::LeafPhotosynthesisInput in{};
        in.apar = x.apar;
        in.temperature = x.t0;
        in.co2 = x.co2;
        in.relative_humidity = x.relative_humidity;
        in.vcmax25 = x.vcmax25;
        in.jmax25 = x.jmax25;
        in.rd25 = x.rd25;
        in.ball_berry_slope = x.ball_berry_slope;
        in.ball_berry_intercept = x.ball_berry_intercept;
        in.quantum_yield = x.quantum_yield;
        in.max_iterations = 20;
        in.tolerance = 0.01f;
        physiology::LeafMicroclimate mc{};
        mc.absorbed_shortwave = x.shortwave;
        mc.absorbed_longwave = x.absorbed_longwave;
        mc.air_temperature = x.air_temperature;
        mc.vapor_pressure = x.vapor_pressure;
        mc.pressure = x.pressure;
        mc.wind = x.wind_speed;
        mc.emissivity = x.emissivity;
        mc.sidedness = x.sidedness;
        mc.leaf_width = x.leaf_width;
        mc.stomata_sides = x.stomata_sides;
        const physiology::LeafPhysiologyOutput out = physiology::solve_coupled_leaf_physiology(in, mc);
        solved = out.temperature;
        h.an = out.an;
        h.gs = out.gs;
        h.net_radiation = out.net_radiation;
        h.sensible_heat = out.sensible_heat;
        h.latent_heat = out.latent_heat;
        h.converged = out.converged != 0;
        h.physiology_change = fmaxf(joint_relative_change(h.gs, x.prev_gs), joint_relative_change(h.an, x.prev_an));
    } else {
        physiology::LeafEnergyBalanceInput in{};
        in.initial_temperature = x.t0;
        in.absorbed_shortwave = x.shortwave;
        in.absorbed_longwave = x.absorbed_longwave;
        in.air_temperature = x.air_temperature;
        in.vapor_pressure = x.vapor_pressure;
        in.emissivity = x.emissivity;
        in.sidedness = x.sidedness;
        in.sensible_derivative = x.sensible_derivative;
        in.latent_coefficient = x.latent_coefficient;
        in.ground_heat = x.ground_heat;
        in.max_iterations = 20;
        in.tolerance = 0.01f;
        const physiology::LeafEnergyBalanceOutput out = solve_leaf_energy_balance_from_any_start(in);
        solved = out.temperature;
        h.net_radiation = out.net_radiation;
        h.sensible_heat = out.sensible_heat;
        h.latent_heat = out.latent_heat;
        h.converged = out.converged != 0;
    }
    h.temperature = x.t0 + x.damping * (solved - x.t0);
    h.temperature_change = fabsf(h.temperature - x.t0);
    h.energy_residual = fabsf(h.net_radiation - h.sensible_heat - h.latent_heat - x.ground_heat);
    return h;
}

}  // namespace vorn::embree
