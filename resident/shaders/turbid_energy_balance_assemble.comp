#version 460
// Resident Turbid energy balance, four modes of one program (push constant `mode`):
//   0 solve, one invocation per sample: the leaf energy balance of the sunlit and the shaded leaf from
//     their current temperatures with the sample's absorbed shortwave (absorbed_sw_direct of the source
//     state: both faces) and longwave, the damped update (turbid_resident_math.glsl), the output state
//     blocks, the convergence word and the sample's temperature change;
//   1 emit, one invocation per owner: the owner's leaf-area-weighted mean emitted radiance
//     emissivity sigma (p Tsunlit^4 + (1 - p) Tshaded^4) / pi into its transport instance, summed in
//     double-float;
//   2 absorb, one invocation per sample: absorbed longwave = owner emissivity (top + bottom);
//   3 status, one invocation per sample: the largest temperature change (atomic maximum on the bits of
//     non-negative floats) and the all-converged flag over the active owners' samples.
// Binding 15 of the layout is never used.
#extension GL_GOOGLE_include_directive : require

#include "turbid_sample_steps.glsl"

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

const uint kSunlit = 1u;   // block of field f of the sunlit leaf: 1 + f
const uint kShaded = 15u;  // of the shaded leaf: 15 + f
const uint kAbsorbedSwTop = 0u;
const uint kAbsorbedSwDirect = 2u;
const uint kApar = 3u;
const uint kAbsorbedLwTop = 4u;
const uint kAbsorbedLwBottom = 5u;
const uint kTemperature = 6u;
const uint kSensible = 11u;
const uint kLatent = 12u;
const uint kEmitted = 13u;
const uint kWeights = 29u;

#include "turbid_energy_balance_assemble_bindings.glsl"
layout(std430, binding = VORN_TURBID_ENERGY_BINDING_Source) readonly buffer Source { float source[]; };
#define VORN_OWNER_OFFSETS_BINDING VORN_TURBID_ENERGY_BINDING_VornOwnerOffsets  // u64 per owner, low word first
#include "physical_constants.glsl"
layout(std430, binding = VORN_TURBID_ENERGY_BINDING_Owners) readonly buffer Owners { EnergyBalanceOwnerRecord owners[]; };
layout(std430, binding = VORN_TURBID_ENERGY_BINDING_SampleLongwave) buffer SampleLongwave { float sample_longwave[]; };
layout(std430, binding = VORN_TURBID_ENERGY_BINDING_TopLongwave) readonly buffer TopLongwave { float top_longwave[]; };
layout(std430, binding = VORN_TURBID_ENERGY_BINDING_BottomLongwave) readonly buffer BottomLongwave { float bottom_longwave[]; };
layout(std430, binding = VORN_TURBID_ENERGY_BINDING_SourceWeights) readonly buffer SourceWeights { float source_blocks[]; };
layout(std430, binding = VORN_TURBID_ENERGY_BINDING_SunlitTemperature) buffer SunlitTemperature { float temperature_sunlit[]; };
layout(std430, binding = VORN_TURBID_ENERGY_BINDING_ShadedTemperature) buffer ShadedTemperature { float temperature_shaded[]; };
layout(std430, binding = VORN_TURBID_ENERGY_BINDING_InstanceSource) buffer InstanceSource { float instance_source[]; };
layout(std430, binding = VORN_TURBID_ENERGY_BINDING_State) buffer State { float state[]; };
layout(std430, binding = VORN_TURBID_ENERGY_BINDING_Convergence) buffer Convergence { uint convergence[]; };
layout(std430, binding = VORN_TURBID_ENERGY_BINDING_SampleChange) buffer SampleChange { float sample_change[]; };
layout(std430, binding = VORN_TURBID_ENERGY_BINDING_LargestChange) buffer LargestChange { uint largest_change_bits; };
layout(std430, binding = VORN_TURBID_ENERGY_BINDING_AllConverged) buffer AllConverged { uint all_converged; };

layout(push_constant) uniform EnergyPush {
    uint n;
    uint owner_count;
    uint mode;
    float air_temperature;
    float vapor_pressure;
    uint newton_max_iterations;
    float newton_tolerance;
    float damping;
    float convergence_tolerance;
} pc;

uint owner_start(uint o) { return min(vorn_owner_offsets[o].x, pc.n); }

TurbidEnergyBalanceSolve energy_balance_solve() {
    return TurbidEnergyBalanceSolve(pc.air_temperature, pc.vapor_pressure,
                                    int(min(pc.newton_max_iterations, 2147483647u)), pc.newton_tolerance, pc.damping,
                                    pc.convergence_tolerance);
}

void write_fluxes(uint base, uint s, TurbidLeafFluxes fluxes) {
    state[(base + kSensible) * pc.n + s] = fluxes.sensible_heat;
    state[(base + kLatent) * pc.n + s] = fluxes.latent_heat;
    state[(base + kEmitted) * pc.n + s] = fluxes.emitted_longwave;
}

void solve(uint s) {
    const uint n = pc.n;
    const EnergyBalanceOwnerRecord owner = owners[owner_of_sample(pc.owner_count, s)];
    const float longwave = sample_longwave[s];
    // Shortwave, PAR and leaf area as the source holds them; the longwave of this pass on both leaves.
    state[s] = source[s];
    for (uint f = kAbsorbedSwTop; f <= kApar; ++f) {
        state[(kSunlit + f) * n + s] = source[(kSunlit + f) * n + s];
        state[(kShaded + f) * n + s] = source[(kShaded + f) * n + s];
    }
    state[kWeights * n + s] = source[kWeights * n + s];
    state[(kSunlit + kAbsorbedLwTop) * n + s] = longwave;
    state[(kShaded + kAbsorbedLwTop) * n + s] = longwave;
    state[(kSunlit + kAbsorbedLwBottom) * n + s] = source[(kSunlit + kAbsorbedLwBottom) * n + s];
    state[(kShaded + kAbsorbedLwBottom) * n + s] = source[(kShaded + kAbsorbedLwBottom) * n + s];

    const float temperature[2] = float[2](temperature_sunlit[s], temperature_shaded[s]);
    const float shortwave[2] = float[2](source[(kSunlit + kAbsorbedSwDirect) * n + s],
                                        source[(kShaded + kAbsorbedSwDirect) * n + s]);
    const TurbidEnergyBalanceUpdate u = turbid_energy_balance_update(owner, energy_balance_solve(), longwave,
                                                                     temperature, shortwave);
    temperature_sunlit[s] = u.temperature[0];
    temperature_shaded[s] = u.temperature[1];
    state[(kSunlit + kTemperature) * n + s] = u.temperature[0];
    state[(kShaded + kTemperature) * n + s] = u.temperature[1];
    write_fluxes(kSunlit, s, u.fluxes[0]);
    write_fluxes(kShaded, s, u.fluxes[1]);
    convergence[s] = u.converged != 0u ? 3u : 0u;
    sample_change[s] = u.change;
}

void emit(uint o) {
    const EnergyBalanceOwnerRecord owner = owners[o];
    const int instance = owner.transport_instance_id;
    if (instance < 0 || uint(instance) >= uint(instance_source.length())) return;
    const uint n = pc.n;
    const uint first = owner_start(o);
    const uint end = max(first, owner_start(o + 1u));
    OwnerEmission emission = OwnerEmission(vec2(0.0), vec2(0.0));
    for (uint s = first; s < end; ++s) {
        add_owner_emission(emission, owner.emissivity, source_blocks[kWeights * n + s], source_blocks[s],
                           temperature_sunlit[s], temperature_shaded[s]);
    }
    instance_source[instance] = owner_emitted_radiance(emission);
}

void absorb(uint s) {
    sample_longwave[s] = owners[owner_of_sample(pc.owner_count, s)].emissivity * (top_longwave[s] + bottom_longwave[s]);
}

void status(uint s) {
    if (owners[owner_of_sample(pc.owner_count, s)].is_active == 0u) return;
    atomicMax(largest_change_bits, floatBitsToUint(sample_change[s]));
    if ((convergence[s] & 3u) != 3u) atomicAnd(all_converged, 0u);
}

void main() {
    const uint item = (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * 128u + gl_LocalInvocationID.x;
    if (pc.owner_count == 0u) return;
    if (pc.mode == 1u) {
        if (item < pc.owner_count) emit(item);
        return;
    }
    if (item >= pc.n) return;
    if (pc.mode == 0u) {
        solve(item);
    } else if (pc.mode == 2u) {
        absorb(item);
    } else if (pc.mode == 3u) {
        status(item);
    }
}
