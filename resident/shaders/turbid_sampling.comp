#version 460
// Native Turbid sampling candidates of one owner: invocation g writes candidate first_index + g of the
// owner's stream, computed as the CPU generator (vorn::embree::generate_turbid_candidates) computes it.
// A candidate depends only on the owner and its index, never on the batch.
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

#include "turbid_sampling_bindings.glsl"
layout(std430, binding = VORN_TURBID_SAMPLING_BINDING_Boundary) readonly buffer Boundary { vec4 boundary[]; };  // 3 per triangle
layout(std430, binding = VORN_TURBID_SAMPLING_BINDING_Positions) writeonly buffer Positions { vec4 positions[]; };
layout(std430, binding = VORN_TURBID_SAMPLING_BINDING_Normals) writeonly buffer Normals { vec4 normals[]; };
layout(std430, binding = VORN_TURBID_SAMPLING_BINDING_Indices) writeonly buffer Indices { uint indices[]; };
layout(std430, binding = VORN_TURBID_SAMPLING_BINDING_Status) writeonly buffer Status { uint status[]; };  // 0 out, 1 in, 2 exhausted

layout(push_constant) uniform SamplingPush {
    uint triangle_count;
    uint stream_key;
    uint leaf_angle_distribution;
    int closed_orientation;
    uint first_index;
    uint candidate_count;
    uint reserved0;
    uint reserved1;
    vec3 bounds_min;
    float pad0;
    vec3 bounds_max;
    float pad1;
} push;

vec4 turbid_boundary_vertex(uint k) { return boundary[k]; }

#include "turbid_boundary.glsl"
#include "turbid_candidate_math.glsl"

void main() {
    const uint g = gl_GlobalInvocationID.x;
    if (g >= push.candidate_count) return;
    const uint i = push.first_index + g;
    const uint code = gray_code(i);
    const int axes[3] = int[3](SOBOL_AXIS_X, SOBOL_AXIS_Y, SOBOL_AXIS_Z);
    vec3 position;
    for (int a = 0; a < 3; ++a) {
        const uint u = scramble_bits(sobol_coordinate(axes[a], code), push.stream_key, uint(a));
        precise float extent = push.bounds_max[a] - push.bounds_min[a];
        precise float scaled = unit_interval(u) * extent;
        precise float coordinate = scaled + push.bounds_min[a];
        position[a] = coordinate;
    }
    uint state = 0u;
    float normal[3] = float[3](0.0, 0.0, 1.0);
    if (owner_contains(position, push.triangle_count, push.closed_orientation)) {
        const bool ok = sample_de_wit_normal(push.leaf_angle_distribution, i, push.stream_key, normal);
        state = ok ? 1u : 2u;
    }
    positions[g] = vec4(position, 0.0);
    normals[g] = vec4(normal[0], normal[1], normal[2], 0.0);
    indices[g] = i;
    status[g] = state;
}
