// GLSL twin of resident/turbid_sample_steps.h: the leaf-model inputs of the resident Turbid static
// physiology and energy balance and the damped energy-balance update of a sample, line by line, with the
// same names and argument order. The owners are the programs' 40-byte device records
// (resident/vulkan_turbid_processes.h), whose `active` (a GLSL keyword) is `is_active`; the C++ `in` is
// `leaf`; a bool result is a uint.
#ifndef VORN_TURBID_SAMPLE_STEPS_GLSL
#define VORN_TURBID_SAMPLE_STEPS_GLSL

#include "leaf_physiology.glsl"
#include "turbid_resident_math.glsl"

struct StaticPhysiologyOwnerRecord {
    float vcmax25;
    float jmax25;
    float rd25;
    float ball_berry_slope;
    float ball_berry_intercept;
    float quantum_yield;
    uint is_active;
    uint fluorescent;
    float temperature_sunlit;
    float temperature_shaded;
};

struct EnergyBalanceOwnerRecord {
    int transport_medium_id;
    int transport_instance_id;
    uint is_active;
    float emissivity;
    float sidedness;
    float leaf_width;
    float stomata_sides;
    float sensible_derivative;
    float latent_coefficient;
    float ground_heat;
};

LeafPhotosynthesisInput turbid_photosynthesis_input(StaticPhysiologyOwnerRecord owner, float co2,
                                                    float relative_humidity, int max_iterations, float tolerance) {
    LeafPhotosynthesisInput leaf;
    leaf.apar = 0.0;
    leaf.temperature = 0.0;
    leaf.co2 = co2;
    leaf.relative_humidity = relative_humidity;
    leaf.vcmax25 = owner.vcmax25;
    leaf.jmax25 = owner.jmax25;
    leaf.rd25 = owner.rd25;
    leaf.ball_berry_slope = owner.ball_berry_slope;
    leaf.ball_berry_intercept = owner.ball_berry_intercept;
    leaf.quantum_yield = owner.fluorescent != 0u ? owner.quantum_yield : 0.0;
    leaf.max_iterations = max_iterations;
    leaf.tolerance = tolerance;
    return leaf;
}

struct TurbidEnergyBalanceSolve {
    float air_temperature;
    float vapor_pressure;
    int newton_max_iterations;
    float newton_tolerance;
    float damping;
    float convergence_tolerance;
};

LeafEnergyBalanceInput turbid_energy_balance_input(EnergyBalanceOwnerRecord owner, TurbidEnergyBalanceSolve solve,
                                                   float temperature, float shortwave, float longwave) {
    LeafEnergyBalanceInput leaf;
    leaf.initial_temperature = temperature;
    leaf.absorbed_shortwave = shortwave;
    leaf.absorbed_longwave = longwave;
    leaf.air_temperature = solve.air_temperature;
    leaf.vapor_pressure = solve.vapor_pressure;
    leaf.emissivity = owner.emissivity;
    leaf.sidedness = owner.sidedness;
    leaf.sensible_derivative = owner.sensible_derivative;
    leaf.latent_coefficient = owner.latent_coefficient;
    leaf.ground_heat = owner.ground_heat;
    leaf.max_iterations = solve.newton_max_iterations;
    leaf.tolerance = solve.newton_tolerance;
    return leaf;
}

struct TurbidEnergyBalanceUpdate {
    float temperature[2];
    TurbidLeafFluxes fluxes[2];
    float change;
    uint converged;
};

TurbidEnergyBalanceUpdate turbid_energy_balance_update(EnergyBalanceOwnerRecord owner, TurbidEnergyBalanceSolve solve,
                                                       float longwave, float temperature[2], float shortwave[2]) {
    TurbidEnergyBalanceUpdate u;
    u.fluxes[0] = TurbidLeafFluxes(0.0, 0.0, 0.0);
    u.fluxes[1] = TurbidLeafFluxes(0.0, 0.0, 0.0);
    u.change = 0.0;
    if (owner.is_active == 0u) {
        u.temperature[0] = temperature[0];
        u.temperature[1] = temperature[1];
        u.converged = 1u;
        return u;
    }
    bool solved = true;
    float change[2];
    for (uint leaf = 0u; leaf < 2u; ++leaf) {
        const TurbidLeafClassUpdate step = update_turbid_leaf_class(
            turbid_energy_balance_input(owner, solve, temperature[leaf], shortwave[leaf], longwave), solve.damping);
        solved = solved && step.converged != 0u;
        change[leaf] = abs(step.temperature - temperature[leaf]);
        u.temperature[leaf] = step.temperature;
        u.fluxes[leaf] = step.fluxes;
    }
    u.change = change[0] < change[1] ? change[1] : change[0];
    u.converged = solved && u.change < solve.convergence_tolerance ? 1u : 0u;
    return u;
}

#endif
