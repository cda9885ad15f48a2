#version 460
// Leaf-area-weighted moments of resident TurbidState fields: one invocation per (owner, requested field).
// State layout (per block sample_count floats): block 0 p_sun, 1 + f sunlit field f, 15 + f shaded field f,
// 29 leaf-area weights. Sums run in double-float in sample order; results are rounded to float once.
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

struct DeviceTurbidStateMoments {
    float leaf_area;
    float mean;
    float sunlit_mean;
    float shaded_mean;
    float second_moment;
    uint support;
    uint converged;  // samples whose convergence word is 3 (sunlit and shaded converged)
    float p_sun;
};

#include "turbid_state_kernel_bindings.glsl"
layout(std430, binding = VORN_TURBID_STATE_BINDING_State) readonly buffer State { float state[]; };
layout(std430, binding = VORN_TURBID_STATE_BINDING_Convergence) readonly buffer Convergence { uint convergence[]; };
layout(std430, binding = VORN_TURBID_STATE_BINDING_OwnerOffsets) readonly buffer OwnerOffsets { uvec2 owner_offsets[]; };  // u64, low word first
layout(std430, binding = VORN_TURBID_STATE_BINDING_Fields) readonly buffer Fields { uint fields[]; };
layout(std430, binding = VORN_TURBID_STATE_BINDING_Moments) writeonly buffer Moments { DeviceTurbidStateMoments moments[]; };

layout(push_constant) uniform StatePush {
    uint sample_count;
    uint owner_count;
    uint field_count;
    uint reserved;
} push;

#include "double_float.glsl"

void main() {
    // Workgroups beyond the per-dimension limit continue along y.
    const uint item = (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * 128u + gl_LocalInvocationID.x;
    if (item >= push.owner_count * push.field_count) return;
    const uint owner = item / push.field_count;
    const uint field = fields[item % push.field_count];
    const uint n = push.sample_count;
    const uint begin = owner_offsets[owner].x;
    const uint end = owner_offsets[owner + 1u].x;

    vec2 area = vec2(0.0);
    vec2 sunlit_share = vec2(0.0);  // sum w p
    vec2 mixture = vec2(0.0);       // sum w (p s + (1 - p) h)
    vec2 sunlit = vec2(0.0);        // sum w p s
    vec2 shaded = vec2(0.0);        // sum w (1 - p) h
    vec2 second = vec2(0.0);        // sum w (p s^2 + (1 - p) h^2)
    uint converged = 0u;
    for (uint k = begin; k < end; ++k) {
        const float w = state[29u * n + k];
        const float p = state[k];
        const float s = state[(field + 1u) * n + k];
        const float h = state[(field + 15u) * n + k];
        const vec2 ps = df_two_prod(p, s);
        const vec2 qh = df_mul_f(df_two_sum(1.0, -p), h);
        area = df_add(area, df_from(w));
        sunlit_share = df_add(sunlit_share, df_two_prod(w, p));
        mixture = df_add(mixture, df_mul_f(df_add(ps, qh), w));
        sunlit = df_add(sunlit, df_mul_f(ps, w));
        shaded = df_add(shaded, df_mul_f(qh, w));
        second = df_add(second, df_mul_f(df_add(df_mul_f(ps, s), df_mul_f(qh, h)), w));
        if (convergence[k] == 3u) ++converged;
    }

    DeviceTurbidStateMoments out_moments;
    out_moments.leaf_area = area.x;
    out_moments.support = end - begin;
    out_moments.converged = converged;
    out_moments.mean = 0.0;
    out_moments.sunlit_mean = 0.0;
    out_moments.shaded_mean = 0.0;
    out_moments.second_moment = 0.0;
    out_moments.p_sun = 0.0;
    if (area.x > 0.0) {
        const vec2 p_sun = df_div(sunlit_share, area);
        vec2 sunlit_mean = df_div(sunlit, area);
        vec2 shaded_mean = df_div(shaded, area);
        if (p_sun.x > 0.0) sunlit_mean = df_div(sunlit_mean, p_sun);
        const vec2 p_shade = df_sub(df_from(1.0), p_sun);
        if (p_shade.x > 0.0) shaded_mean = df_div(shaded_mean, p_shade);
        out_moments.mean = df_div(mixture, area).x;
        out_moments.sunlit_mean = sunlit_mean.x;
        out_moments.shaded_mean = shaded_mean.x;
        out_moments.second_moment = df_div(second, area).x;
        out_moments.p_sun = p_sun.x;
    }
    moments[item] = out_moments;
}
