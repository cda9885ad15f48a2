#version 460
// One step of the energy-balance process: per element the leaf energy balance at fixed exchange
// coefficients (solve_fixed_energy_element of the leaf model), Newton from the current temperature;
// with max_iterations 0 the fluxes at that temperature.
#extension GL_GOOGLE_include_directive : require

#include "element_dispatch.glsl"
#include "leaf_physiology.glsl"
#include "energy_balance_process_bindings.glsl"

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

layout(std430, binding = VORN_ENERGY_BALANCE_PROCESS_BINDING_ActiveFlags) readonly buffer ActiveFlags { uint active_flags[]; };
layout(std430, binding = VORN_ENERGY_BALANCE_PROCESS_BINDING_Temperature) readonly buffer Temperature { float temperature[]; };
layout(std430, binding = VORN_ENERGY_BALANCE_PROCESS_BINDING_AbsorbedShortwave) readonly buffer AbsorbedShortwave { float absorbed_shortwave[]; };
layout(std430, binding = VORN_ENERGY_BALANCE_PROCESS_BINDING_AbsorbedLongwave) readonly buffer AbsorbedLongwave { float absorbed_longwave[]; };
layout(std430, binding = VORN_ENERGY_BALANCE_PROCESS_BINDING_Emissivity) readonly buffer Emissivity { float emissivity[]; };
layout(std430, binding = VORN_ENERGY_BALANCE_PROCESS_BINDING_Sidedness) readonly buffer Sidedness { float sidedness[]; };
layout(std430, binding = VORN_ENERGY_BALANCE_PROCESS_BINDING_SensibleDerivative) readonly buffer SensibleDerivative { float sensible_derivative[]; };
layout(std430, binding = VORN_ENERGY_BALANCE_PROCESS_BINDING_LatentCoefficient) readonly buffer LatentCoefficient { float latent_coefficient[]; };
layout(std430, binding = VORN_ENERGY_BALANCE_PROCESS_BINDING_GroundHeat) readonly buffer GroundHeat { float ground_heat[]; };
layout(std430, binding = VORN_ENERGY_BALANCE_PROCESS_BINDING_TemperatureOut) writeonly buffer TemperatureOut { float temperature_out[]; };
layout(std430, binding = VORN_ENERGY_BALANCE_PROCESS_BINDING_NetRadiationOut) writeonly buffer NetRadiationOut { float net_radiation_out[]; };
layout(std430, binding = VORN_ENERGY_BALANCE_PROCESS_BINDING_SensibleHeatOut) writeonly buffer SensibleHeatOut { float sensible_heat_out[]; };
layout(std430, binding = VORN_ENERGY_BALANCE_PROCESS_BINDING_LatentHeatOut) writeonly buffer LatentHeatOut { float latent_heat_out[]; };
layout(std430, binding = VORN_ENERGY_BALANCE_PROCESS_BINDING_EmittedLongwaveOut) writeonly buffer EmittedLongwaveOut { float emitted_longwave_out[]; };
layout(std430, binding = VORN_ENERGY_BALANCE_PROCESS_BINDING_ConvergedOut) writeonly buffer ConvergedOut { uint converged_out[]; };

layout(push_constant) uniform EnergyBalanceProcessPush {
    int n_elements;
    int max_iterations;
    float tolerance;
    float air_temperature;
    float vapor_pressure;
} push;

void main() {
    const uint e = element_index();
    if (push.n_elements <= 0 || e >= uint(push.n_elements)) return;
    LeafEnergyBalanceInput leaf;
    leaf.initial_temperature = temperature[e];
    leaf.absorbed_shortwave = absorbed_shortwave[e];
    leaf.absorbed_longwave = absorbed_longwave[e];
    leaf.air_temperature = push.air_temperature;
    leaf.vapor_pressure = push.vapor_pressure;
    leaf.emissivity = emissivity[e];
    leaf.sidedness = sidedness[e];
    leaf.sensible_derivative = sensible_derivative[e];
    leaf.latent_coefficient = latent_coefficient[e];
    leaf.ground_heat = ground_heat[e];
    leaf.max_iterations = push.max_iterations;
    leaf.tolerance = push.tolerance;
    const LeafEnergyBalanceOutput o = solve_fixed_energy_element(active_flags[e] != 0u, leaf);
    temperature_out[e] = o.temperature;
    net_radiation_out[e] = o.net_radiation;
    sensible_heat_out[e] = o.sensible_heat;
    latent_heat_out[e] = o.latent_heat;
    emitted_longwave_out[e] = o.emitted_longwave;
    converged_out[e] = o.converged;
}
