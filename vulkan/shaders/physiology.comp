#version 460
// The physiology solver: one leaf element per invocation, photosynthesis from the band sum of its
// APAR and, with the leaf energy balance, the heat fluxes at its temperature or its solved
// temperature (solve_physiology_element of the leaf model).
#extension GL_GOOGLE_include_directive : require

#include "element_dispatch.glsl"
#include "leaf_physiology.glsl"
#include "physiology_bindings.glsl"

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

layout(std430, binding = VORN_PHYSIOLOGY_BINDING_Apar) readonly buffer Apar { float apar[]; };  // element-major, n_bands per element
layout(std430, binding = VORN_PHYSIOLOGY_BINDING_Temperature) readonly buffer Temperature { float temperature[]; };
layout(std430, binding = VORN_PHYSIOLOGY_BINDING_Co2) readonly buffer Co2 { float co2[]; };
layout(std430, binding = VORN_PHYSIOLOGY_BINDING_RelativeHumidity) readonly buffer RelativeHumidity { float relative_humidity[]; };
layout(std430, binding = VORN_PHYSIOLOGY_BINDING_Vcmax25) readonly buffer Vcmax25 { float vcmax25[]; };
layout(std430, binding = VORN_PHYSIOLOGY_BINDING_Jmax25) readonly buffer Jmax25 { float jmax25[]; };
layout(std430, binding = VORN_PHYSIOLOGY_BINDING_Rd25) readonly buffer Rd25 { float rd25[]; };
layout(std430, binding = VORN_PHYSIOLOGY_BINDING_BallBerrySlope) readonly buffer BallBerrySlope { float ball_berry_slope[]; };
layout(std430, binding = VORN_PHYSIOLOGY_BINDING_BallBerryIntercept) readonly buffer BallBerryIntercept { float ball_berry_intercept[]; };
layout(std430, binding = VORN_PHYSIOLOGY_BINDING_QuantumYield) readonly buffer QuantumYield { float quantum_yield[]; };
layout(std430, binding = VORN_PHYSIOLOGY_BINDING_AnOut) writeonly buffer AnOut { float an_out[]; };
layout(std430, binding = VORN_PHYSIOLOGY_BINDING_GsOut) writeonly buffer GsOut { float gs_out[]; };
layout(std430, binding = VORN_PHYSIOLOGY_BINDING_CiOut) writeonly buffer CiOut { float ci_out[]; };
layout(std430, binding = VORN_PHYSIOLOGY_BINDING_PhiFOut) writeonly buffer PhiFOut { float phi_f_out[]; };
layout(std430, binding = VORN_PHYSIOLOGY_BINDING_ConvergedOut) writeonly buffer ConvergedOut { uint converged_out[]; };
layout(std430, binding = VORN_PHYSIOLOGY_BINDING_AbsorbedShortwave) readonly buffer AbsorbedShortwave { float absorbed_shortwave[]; };
layout(std430, binding = VORN_PHYSIOLOGY_BINDING_AbsorbedLongwave) readonly buffer AbsorbedLongwave { float absorbed_longwave[]; };
layout(std430, binding = VORN_PHYSIOLOGY_BINDING_AirTemperature) readonly buffer AirTemperature { float air_temperature[]; };
layout(std430, binding = VORN_PHYSIOLOGY_BINDING_VaporPressure) readonly buffer VaporPressure { float vapor_pressure[]; };
layout(std430, binding = VORN_PHYSIOLOGY_BINDING_Pressure) readonly buffer Pressure { float pressure[]; };
layout(std430, binding = VORN_PHYSIOLOGY_BINDING_Wind) readonly buffer Wind { float wind[]; };
layout(std430, binding = VORN_PHYSIOLOGY_BINDING_Emissivity) readonly buffer Emissivity { float emissivity[]; };
layout(std430, binding = VORN_PHYSIOLOGY_BINDING_Sidedness) readonly buffer Sidedness { float sidedness[]; };
layout(std430, binding = VORN_PHYSIOLOGY_BINDING_LeafWidth) readonly buffer LeafWidth { float leaf_width[]; };
layout(std430, binding = VORN_PHYSIOLOGY_BINDING_StomataSides) readonly buffer StomataSides { float stomata_sides[]; };
layout(std430, binding = VORN_PHYSIOLOGY_BINDING_TemperatureOut) writeonly buffer TemperatureOut { float temperature_out[]; };
layout(std430, binding = VORN_PHYSIOLOGY_BINDING_NetRadiationOut) writeonly buffer NetRadiationOut { float net_radiation_out[]; };
layout(std430, binding = VORN_PHYSIOLOGY_BINDING_SensibleHeatOut) writeonly buffer SensibleHeatOut { float sensible_heat_out[]; };
layout(std430, binding = VORN_PHYSIOLOGY_BINDING_LatentHeatOut) writeonly buffer LatentHeatOut { float latent_heat_out[]; };

layout(push_constant) uniform PhysiologyPush {
    int n_elements;
    int n_bands;
    int max_iterations;
    float tolerance;
    uint dynamic_energy_balance;
    uint solve_leaf_temperature;
} push;

void main() {
    const uint e = element_index();
    if (push.n_elements <= 0 || e >= uint(push.n_elements)) return;

    float element_apar = 0.0;
    const uint row = e * uint(max(push.n_bands, 0));
    for (int b = 0; b < push.n_bands; ++b) element_apar += apar[row + uint(b)];

    LeafPhotosynthesisInput leaf;
    leaf.apar = element_apar;
    leaf.temperature = temperature[e];
    leaf.co2 = co2[e];
    leaf.relative_humidity = relative_humidity[e];
    leaf.vcmax25 = vcmax25[e];
    leaf.jmax25 = jmax25[e];
    leaf.rd25 = rd25[e];
    leaf.ball_berry_slope = ball_berry_slope[e];
    leaf.ball_berry_intercept = ball_berry_intercept[e];
    leaf.quantum_yield = quantum_yield[e];
    leaf.max_iterations = push.max_iterations;
    leaf.tolerance = push.tolerance;

    const bool dynamic = push.dynamic_energy_balance != 0u;
    LeafMicroclimate mc = LeafMicroclimate(0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0);
    if (dynamic) {
        mc.absorbed_shortwave = absorbed_shortwave[e];
        mc.absorbed_longwave = absorbed_longwave[e];
        mc.air_temperature = air_temperature[e];
        mc.vapor_pressure = vapor_pressure[e];
        mc.pressure = pressure[e];
        mc.wind = wind[e];
        mc.emissivity = emissivity[e];
        mc.sidedness = sidedness[e];
        mc.leaf_width = leaf_width[e];
        mc.stomata_sides = stomata_sides[e];
    }
    const LeafPhysiologyOutput o = solve_physiology_element(leaf, mc, dynamic, push.solve_leaf_temperature != 0u);
    an_out[e] = o.an;
    gs_out[e] = o.gs;
    ci_out[e] = o.ci;
    phi_f_out[e] = o.phi_f;
    converged_out[e] = o.converged;
    temperature_out[e] = o.temperature;
    net_radiation_out[e] = o.net_radiation;
    sensible_heat_out[e] = o.sensible_heat;
    latent_heat_out[e] = o.latent_heat;
}
