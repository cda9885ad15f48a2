#version 460
// Joint thermo-physiology on Vulkan, one invocation per element:
//   pass 0 (publish): the element's temperatures into the solve's longwave sources: the fourth-power mean
//     temperature of its halves into its mesh primitive or the terrain primitives, its halves, sunlit
//     fraction, emissivity and grey-body radiance into its transport instance (a Turbid owner);
//   pass 1 (solve, commit) and 2 (solve, no commit): the element's absorbed longwave from this step's
//     transport, then, for dynamic elements, the sunlit and shaded leaf solves (joint_element_math.glsl),
//     the damped temperatures (kept by pass 2), the fluxes and physiology, and the three residuals and
//     the convergence flag folded into the status by atomic operations.
// Value buffer: 20 blocks of n floats (block b of element i at b n + i). Only the one element the host
// chose publishes into a given primitive or instance, so the sources do not depend on the order the
// invocations run in. Indices from the request are checked against the bound arrays.
#extension GL_GOOGLE_include_directive : require

#include "joint_element_math.glsl"

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

const uint kTemperature = 0u;
const uint kAn = 1u;
const uint kGs = 2u;
const uint kAbsorbedLongwave = 3u;
const uint kNetRadiation = 4u;
const uint kSensibleHeat = 5u;
const uint kLatentHeat = 6u;
const uint kSunlitFraction = 7u;
const uint kTemperatureSunlit = 8u;  // sunlit block; the shaded one follows it
const uint kAnSunlit = 10u;
const uint kGsSunlit = 12u;
const uint kNetRadiationSunlit = 14u;
const uint kSensibleHeatSunlit = 16u;
const uint kLatentHeatSunlit = 18u;

const uint kMesh = 0u;
const uint kTurbid = 1u;
const uint kTerrain = 2u;
const uint kFarquhar = 3u;
const uint kDynamicBit = 1u;
const uint kPublishesBit = 2u;
const uint kSampleWords = 24u;  // TurbidLeafAreaSample; weight at word 8

struct DeviceJointElement {
    uint representation_code;
    uint mode_code;
    uint local_index;
    uint flags;  // bit 0 dynamic, bit 1 the element publishes into its primitive, instance or the terrain
};

#include "joint_thermo_physiology_bindings.glsl"
layout(std430, binding = VORN_JOINT_BINDING_Elements) readonly buffer Elements { DeviceJointElement elements[]; };
layout(std430, binding = VORN_JOINT_BINDING_Emissivity) readonly buffer Emissivity { float emissivity[]; };
layout(std430, binding = VORN_JOINT_BINDING_Sidedness) readonly buffer Sidedness { float sidedness[]; };
layout(std430, binding = VORN_JOINT_BINDING_SensibleDerivative) readonly buffer SensibleDerivative { float sensible_derivative[]; };
layout(std430, binding = VORN_JOINT_BINDING_LatentCoefficient) readonly buffer LatentCoefficient { float latent_coefficient[]; };
layout(std430, binding = VORN_JOINT_BINDING_GroundHeat) readonly buffer GroundHeat { float ground_heat[]; };
layout(std430, binding = VORN_JOINT_BINDING_AbsorbedShortwave) readonly buffer AbsorbedShortwave { float absorbed_shortwave[]; };
layout(std430, binding = VORN_JOINT_BINDING_Apar) readonly buffer Apar { float apar[]; };
layout(std430, binding = VORN_JOINT_BINDING_LeafWidth) readonly buffer LeafWidth { float leaf_width[]; };
layout(std430, binding = VORN_JOINT_BINDING_StomataSides) readonly buffer StomataSides { float stomata_sides[]; };
layout(std430, binding = VORN_JOINT_BINDING_Vcmax25) readonly buffer Vcmax25 { float vcmax25[]; };
layout(std430, binding = VORN_JOINT_BINDING_Jmax25) readonly buffer Jmax25 { float jmax25[]; };
layout(std430, binding = VORN_JOINT_BINDING_Rd25) readonly buffer Rd25 { float rd25[]; };
layout(std430, binding = VORN_JOINT_BINDING_BallBerrySlope) readonly buffer BallBerrySlope { float ball_berry_slope[]; };
layout(std430, binding = VORN_JOINT_BINDING_BallBerryIntercept) readonly buffer BallBerryIntercept { float ball_berry_intercept[]; };
layout(std430, binding = VORN_JOINT_BINDING_QuantumYield) readonly buffer QuantumYield { float quantum_yield[]; };
layout(std430, binding = VORN_JOINT_BINDING_Values) buffer Values { float values[]; };
layout(std430, binding = VORN_JOINT_BINDING_MeshTop) readonly buffer MeshTop { float mesh_top[]; };
layout(std430, binding = VORN_JOINT_BINDING_MeshBottom) readonly buffer MeshBottom { float mesh_bottom[]; };
layout(std430, binding = VORN_JOINT_BINDING_TurbidTop) readonly buffer TurbidTop { float turbid_top[]; };
layout(std430, binding = VORN_JOINT_BINDING_TurbidBottom) readonly buffer TurbidBottom { float turbid_bottom[]; };
layout(std430, binding = VORN_JOINT_BINDING_Samples) readonly buffer Samples { uint sample_words[]; };
layout(std430, binding = VORN_JOINT_BINDING_OwnerOffsets) readonly buffer OwnerOffsets { uvec2 owner_offsets[]; };  // u64, low word first
layout(std430, binding = VORN_JOINT_BINDING_TerrainIndices) readonly buffer TerrainIndices { uint terrain_indices[]; };
layout(std430, binding = VORN_JOINT_BINDING_PrimitiveAreas) readonly buffer PrimitiveAreas { float primitive_areas[]; };
layout(std430, binding = VORN_JOINT_BINDING_TransportInstances) readonly buffer TransportInstances { int transport_instance_ids[]; };
layout(std430, binding = VORN_JOINT_BINDING_PrimitiveTemperatures) buffer PrimitiveTemperatures { float primitive_temperatures[]; };
layout(std430, binding = VORN_JOINT_BINDING_PrimitiveEmissivities) buffer PrimitiveEmissivities { float primitive_emissivities[]; };
layout(std430, binding = VORN_JOINT_BINDING_InstanceRadiance) buffer InstanceRadiance { float instance_radiance[]; };
layout(std430, binding = VORN_JOINT_BINDING_InstanceEmissivities) buffer InstanceEmissivities { float instance_emissivities[]; };
layout(std430, binding = VORN_JOINT_BINDING_InstanceSunlit) buffer InstanceSunlit { float instance_temperature_sunlit[]; };
layout(std430, binding = VORN_JOINT_BINDING_InstanceShaded) buffer InstanceShaded { float instance_temperature_shaded[]; };
layout(std430, binding = VORN_JOINT_BINDING_InstanceFractions) buffer InstanceFractions { float instance_sunlit_fraction[]; };
layout(std430, binding = VORN_JOINT_BINDING_status) buffer Status {
    uint max_temperature_change;  // bits of a non-negative float
    uint max_energy_residual;
    uint max_physiology_change;
    uint all_converged;
} status;
layout(std430, binding = VORN_JOINT_BINDING_ShortwaveSunlit) readonly buffer ShortwaveSunlit { float absorbed_shortwave_sunlit[]; };
layout(std430, binding = VORN_JOINT_BINDING_ShortwaveShaded) readonly buffer ShortwaveShaded { float absorbed_shortwave_shaded[]; };
layout(std430, binding = VORN_JOINT_BINDING_AparSunlit) readonly buffer AparSunlit { float apar_sunlit[]; };
layout(std430, binding = VORN_JOINT_BINDING_AparShaded) readonly buffer AparShaded { float apar_shaded[]; };

layout(push_constant) uniform JointPush {
    uint pass_kind;
    uint n;
    uint owner_count;
    uint terrain_count;
    uint primitive_count;
    uint instance_count;
    uint blocks;
    uint reserved0;
    float air_temperature;
    float co2;
    float relative_humidity;
    float vapor_pressure;
    float pressure;
    float wind_speed;
    float damping;
    uint reserved1;
} pc;

float value(uint block, uint i) { return values[block * pc.n + i]; }
void set_value(uint block, uint i, float x) { values[block * pc.n + i] = x; }

void publish(uint i, DeviceJointElement element) {
    if ((element.flags & kPublishesBit) == 0u) return;
    const float f = value(kSunlitFraction, i);
    const float sunlit = value(kTemperatureSunlit, i);
    const float shaded = value(kTemperatureSunlit + 1u, i);
    const uint primitives = min(pc.primitive_count, uint(primitive_temperatures.length()));
    if (element.representation_code == kMesh) {
        if (element.local_index < primitives) {
            primitive_temperatures[element.local_index] = joint_published_temperature(f, sunlit, shaded);
        }
    } else if (element.representation_code == kTerrain) {
        const float t = joint_published_temperature(f, sunlit, shaded);
        const uint count = min(pc.terrain_count, uint(terrain_indices.length()));
        for (uint k = 0u; k < count; ++k) {
            const uint p = terrain_indices[k];
            if (p < primitives) primitive_temperatures[p] = t;
        }
    } else {
        const int instance = transport_instance_ids[i];
        if (instance < 0 || uint(instance) >= min(pc.instance_count, uint(instance_radiance.length()))) return;
        instance_temperature_sunlit[instance] = sunlit;
        instance_temperature_shaded[instance] = shaded;
        instance_sunlit_fraction[instance] = f;
        instance_emissivities[instance] = emissivity[i];
        instance_radiance[instance] = element_emitted_radiance(emissivity[i], f, sunlit, shaded);
    }
}

float absorbed_longwave(uint i, DeviceJointElement element) {
    const float e = emissivity[i];
    if (element.representation_code == kMesh) {
        const uint p = element.local_index;
        if (p >= min(pc.primitive_count, uint(mesh_top.length()))) return 0.0;
        return e * (mesh_top[p] + mesh_bottom[p]);
    }
    vec2 weighted = vec2(0.0);
    vec2 total = vec2(0.0);
    if (element.representation_code == kTurbid) {
        const uint o = element.local_index;
        if (o >= pc.owner_count) return 0.0;
        const uint samples = min(uint(turbid_top.length()), uint(sample_words.length()) / kSampleWords);
        const uint first = min(owner_offsets[o].x, samples);
        const uint end = min(owner_offsets[o + 1u].x, samples);
        for (uint s = first; s < end; ++s) {
            const float w = uintBitsToFloat(sample_words[s * kSampleWords + 8u]);
            weighted = df_add(weighted, df_mul_f(df_add(df_from(turbid_top[s]), df_from(turbid_bottom[s])), w));
            total = df_add(total, df_from(w));
        }
    } else if (element.representation_code == kTerrain) {
        const uint primitives = min(pc.primitive_count, uint(mesh_top.length()));
        const uint count = min(pc.terrain_count, uint(terrain_indices.length()));
        for (uint k = 0u; k < count; ++k) {
            const uint p = terrain_indices[k];
            if (p >= primitives) continue;
            weighted = df_add(weighted, df_mul_f(df_add(df_from(mesh_top[p]), df_from(mesh_bottom[p])), primitive_areas[p]));
            total = df_add(total, df_from(primitive_areas[p]));
        }
    } else {
        return 0.0;
    }
    if (!(total.x > 0.0)) return 0.0;
    return df_mul_f(df_div(weighted, total), e).x;
}

void solve(uint i, DeviceJointElement element, bool commit) {
    const float longwave = absorbed_longwave(i, element);
    set_value(kAbsorbedLongwave, i, longwave);
    if ((element.flags & kDynamicBit) == 0u) return;

    const JointLeafParameters leaf = JointLeafParameters(
        element.mode_code == kFarquhar ? 1u : 0u, emissivity[i], sidedness[i], sensible_derivative[i],
        latent_coefficient[i], ground_heat[i], leaf_width[i], stomata_sides[i], vcmax25[i], jmax25[i], rd25[i],
        ball_berry_slope[i], ball_berry_intercept[i], quantum_yield[i]);
    const JointMicroclimate air = JointMicroclimate(pc.air_temperature, pc.co2, pc.relative_humidity,
                                                    pc.vapor_pressure, pc.pressure, pc.wind_speed, pc.damping);
    const float f = value(kSunlitFraction, i);
    JointHalfResult halves[2];
    float temperatures[2];
    for (uint side = 0u; side < 2u; ++side) {
        const float t0 = value(kTemperatureSunlit + side, i);
        halves[side] = solve_joint_half(leaf, air, longwave, t0,
                                        side == 0u ? absorbed_shortwave_sunlit[i] : absorbed_shortwave_shaded[i],
                                        side == 0u ? apar_sunlit[i] : apar_shaded[i], value(kAnSunlit + side, i),
                                        value(kGsSunlit + side, i));
        temperatures[side] = commit ? halves[side].temperature : t0;
        if (commit) set_value(kTemperatureSunlit + side, i, temperatures[side]);
        set_value(kAnSunlit + side, i, halves[side].an);
        set_value(kGsSunlit + side, i, halves[side].gs);
        set_value(kNetRadiationSunlit + side, i, halves[side].net_radiation);
        set_value(kSensibleHeatSunlit + side, i, halves[side].sensible_heat);
        set_value(kLatentHeatSunlit + side, i, halves[side].latent_heat);
        atomicMax(status.max_temperature_change, floatBitsToUint(commit ? halves[side].temperature_change : 0.0));
        atomicMax(status.max_energy_residual, floatBitsToUint(halves[side].energy_residual));
        atomicMax(status.max_physiology_change, floatBitsToUint(halves[side].physiology_change));
        if (halves[side].converged == 0u) atomicAnd(status.all_converged, 0u);
    }
    const float g = 1.0 - f;
    set_value(kTemperature, i, f * temperatures[0] + g * temperatures[1]);
    set_value(kAn, i, f * halves[0].an + g * halves[1].an);
    set_value(kGs, i, f * halves[0].gs + g * halves[1].gs);
    set_value(kNetRadiation, i, f * halves[0].net_radiation + g * halves[1].net_radiation);
    set_value(kSensibleHeat, i, f * halves[0].sensible_heat + g * halves[1].sensible_heat);
    set_value(kLatentHeat, i, f * halves[0].latent_heat + g * halves[1].latent_heat);
}

void main() {
    const uint i = (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * 128u + gl_LocalInvocationID.x;
    if (i >= pc.n) return;
    const DeviceJointElement element = elements[i];
    if (pc.pass_kind == 0u) {
        publish(i, element);
    } else {
        solve(i, element, pc.pass_kind == 1u);
    }
}
