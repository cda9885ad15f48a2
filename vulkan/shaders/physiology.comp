#version 460
// The physiology solver: one leaf element per invocation, photosynthesis from the band sum of its
// APAR and, with the leaf energy balance, the heat fluxes at its temperature or its solved
// temperature (solve_physiology_element of the leaf model).
#extension GL_GOOGLE_include_directive : require

#include "element_dispatch.glsl"
#include "leaf_physiology.glsl"

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

layout(std430, binding = 0) readonly buffer Apar { float apar[]; };  // element-major, n_bands per element
layout(std430, binding = 1) readonly buffer Temperature { float temperature[]; };
layout(std430, binding = 2) readonly buffer Co2 { float co2[]; };
layout(std430, binding = 3) readonly buffer RelativeHumidity { float relative_humidity[]; };
layout(std430, binding = 4) readonly buffer Vcmax25 { float vcmax25[]; };
layout(std430, binding = 5) readonly buffer Jmax25 { float jmax25[]; };
layout(std430, binding = 6) readonly buffer Rd25 { float rd25[]; };
layout(std430, binding = 7) readonly buffer BallBerrySlope { float ball_berry_slope[]; };
layout(std430, binding = 8) readonly buffer BallBerryIntercept { float ball_berry_intercept[]; };
layout(std430, binding = 9) readonly buffer QuantumYield { float quantum_yield[]; };
layout(std430, binding = 10) writeonly buffer AnOut { float an_out[]; };
layout(std430, binding = 11) writeonly buffer GsOut { float gs_out[]; };
layout(std430, binding = 12) writeonly buffer CiOut { float ci_out[]; };
layout(std430, binding = 13) writeonly buffer PhiFOut { float phi_f_out[]; };
layout(std430, binding = 14) writeonly buffer ConvergedOut { uint converged_out[]; };
layout(std430, binding = 15) readonly buffer AbsorbedShortwave { float absorbed_shortwave[]; };
layout(std430, binding = 16) readonly buffer AbsorbedLongwave { float absorbed_longwave[]; };
layout(std430, binding = 17) readonly buffer AirTemperature { float air_temperature[]; };
layout(std430, binding = 18) readonly buffer VaporPressure { float vapor_pressure[]; };
layout(std430, binding = 19) readonly buffer Pressure { float pressure[]; };
layout(std430, binding = 20) readonly buffer Wind { float wind[]; };
layout(std430, binding = 21) readonly buffer Emissivity { float emissivity[]; };
layout(std430, binding = 22) readonly buffer Sidedness { float sidedness[]; };
layout(std430, binding = 23) readonly buffer LeafWidth { float leaf_width[]; };
layout(std430, binding = 24) readonly buffer StomataSides { float stomata_sides[]; };
layout(std430, binding = 25) writeonly buffer TemperatureOut { float temperature_out[]; };
layout(std430, binding = 26) writeonly buffer NetRadiationOut { float net_radiation_out[]; };
layout(std430, binding = 27) writeonly buffer SensibleHeatOut { float sensible_heat_out[]; };
layout(std430, binding = 28) writeonly buffer LatentHeatOut { float latent_heat_out[]; };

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
