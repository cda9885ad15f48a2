#version 460
// Resident static physiology: for every sample, photosynthesis of its sunlit and its shaded leaf at the
// owner's fixed temperatures (resident/turbid_sample_steps.h through its GLSL twin), one invocation per sample.
// The output state is the input radiation state with the temperature blocks and, for active owners,
// the an, gs, ci and phi_f blocks replaced; the convergence word has bit 0 for the sunlit and bit 1 for
// the shaded leaf (3 for inactive owners).
#extension GL_GOOGLE_include_directive : require

#include "turbid_sample_steps.glsl"

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

const uint kBlocks = 30u;
const uint kSunlit = 1u;   // block of field f of the sunlit leaf: 1 + f
const uint kShaded = 15u;  // of the shaded leaf: 15 + f
const uint kApar = 3u;
const uint kTemperature = 6u;
const uint kAn = 7u;
const uint kGs = 8u;
const uint kCi = 9u;
const uint kPhiF = 10u;

#include "turbid_physiology_assemble_bindings.glsl"
layout(std430, binding = VORN_TURBID_PHYSIOLOGY_BINDING_Source) readonly buffer Source { float source[]; };
#define VORN_OWNER_OFFSETS_BINDING VORN_TURBID_PHYSIOLOGY_BINDING_VornOwnerOffsets  // u64 per owner, low word first
#include "physical_constants.glsl"
layout(std430, binding = VORN_TURBID_PHYSIOLOGY_BINDING_Owners) readonly buffer Owners { StaticPhysiologyOwnerRecord owners[]; };
layout(std430, binding = VORN_TURBID_PHYSIOLOGY_BINDING_Co2) readonly buffer Co2 { float co2[]; };
layout(std430, binding = VORN_TURBID_PHYSIOLOGY_BINDING_Humidity) readonly buffer Humidity { float relative_humidity[]; };
layout(std430, binding = VORN_TURBID_PHYSIOLOGY_BINDING_State) writeonly buffer State { float state[]; };
layout(std430, binding = VORN_TURBID_PHYSIOLOGY_BINDING_Convergence) writeonly buffer Convergence { uint convergence[]; };

layout(push_constant) uniform PhysiologyPush {
    uint n;
    uint owner_count;
    uint max_iterations;
    float tolerance;
} pc;

uint owner_start(uint o) { return min(vorn_owner_offsets[o].x, pc.n); }

void main() {
    const uint s = (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * 128u + gl_LocalInvocationID.x;
    if (s >= pc.n || pc.owner_count == 0u) return;
    const uint n = pc.n;
    const uint o = owner_of_sample(pc.owner_count, s);
    const StaticPhysiologyOwnerRecord owner = owners[o];
    for (uint block = 0u; block < kBlocks; ++block) state[block * n + s] = source[block * n + s];
    state[(kSunlit + kTemperature) * n + s] = owner.temperature_sunlit;
    state[(kShaded + kTemperature) * n + s] = owner.temperature_shaded;
    if (owner.is_active == 0u) {
        convergence[s] = 3u;
        return;
    }
    LeafPhotosynthesisInput leaf = turbid_photosynthesis_input(owner, co2[o], relative_humidity[o],
                                                               int(min(pc.max_iterations, 2147483647u)), pc.tolerance);
    uint converged = 0u;
    for (uint side = 0u; side < 2u; ++side) {
        const uint base = side == 0u ? kSunlit : kShaded;
        leaf.apar = source[(base + kApar) * n + s];
        leaf.temperature = side == 0u ? owner.temperature_sunlit : owner.temperature_shaded;
        const LeafPhotosynthesisOutput out_leaf = solve_photosynthesis(leaf);
        state[(base + kAn) * n + s] = out_leaf.an;
        state[(base + kGs) * n + s] = out_leaf.gs;
        state[(base + kCi) * n + s] = out_leaf.ci;
        state[(base + kPhiF) * n + s] = out_leaf.phi_f;
        if (out_leaf.converged != 0u) converged |= 1u << side;
    }
    convergence[s] = converged;
}
