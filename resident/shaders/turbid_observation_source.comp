#version 460
// The front and back spectral observation sources of a TurbidField, one invocation per (cell, bin,
// band): element (cell x 32 + bin) x bands + band of either source array.
//   pass 0: a leaf cell's value is the leaf-area-weighted mean over its samples in the bin (0 for an
//           empty bin);
//   pass 1, once per level from 9 up to 0: a cell of that level with children gets the mean of its
//           children's values weighted by their bin weights (the assembled, rolled-up bins).
// Thermal (kind 1): front = back = emissivity x (p B(T_sunlit) + (1 - p) B(T_shaded)). SIF (kind 2):
// e_k = p phi_f,sunlit direct_k + (1 - p) phi_f,shaded diffuse_k over the excitation bands k, then
// front_j = sum_k e_k forward[j, k] and back_j = sum_k e_k backward[j, k]. Sums in double-float.
// A leaf's samples are found by scanning its owner's samples for those in the cell and the bin (the
// source kernel is given no sample order); the scan stops once the bin's count is reached.
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

#include "physical_constants.glsl"
#include "turbid_field_math.glsl"
#include "turbid_field_records.glsl"

#include "turbid_observation_source_bindings.glsl"
layout(std430, binding = VORN_TURBID_SOURCE_BINDING_Samples) readonly buffer Samples { float samples[]; };  // 24 words each
layout(std430, binding = VORN_TURBID_SOURCE_BINDING_State) readonly buffer State { float state[]; };
layout(std430, binding = VORN_TURBID_SOURCE_BINDING_Direct) readonly buffer Direct { float direct_spectrum[]; };    // sample-major
layout(std430, binding = VORN_TURBID_SOURCE_BINDING_Diffuse) readonly buffer Diffuse { float diffuse_spectrum[]; };  // sample-major
layout(std430, binding = VORN_TURBID_SOURCE_BINDING_OwnerOffsets) readonly buffer OwnerOffsets { uvec2 owner_offsets[]; };
layout(std430, binding = VORN_TURBID_SOURCE_BINDING_Cells) readonly buffer Cells { DeviceTurbidFieldCell cells[]; };
layout(std430, binding = VORN_TURBID_SOURCE_BINDING_Bounds) readonly buffer Bounds { vec4 bounds[]; };  // min, max per owner
layout(std430, binding = VORN_TURBID_SOURCE_BINDING_Bins) readonly buffer Bins { DeviceTurbidFieldBin bins[]; };
layout(std430, binding = VORN_TURBID_SOURCE_BINDING_Wavelengths) readonly buffer Wavelengths { float wavelengths[]; };
// thermal: emissivity per band; SIF: forward matrix (band-major, excitation fastest)
layout(std430, binding = VORN_TURBID_SOURCE_BINDING_First) readonly buffer First { float first_matrix[]; };
layout(std430, binding = VORN_TURBID_SOURCE_BINDING_Second) readonly buffer Second { float second_matrix[]; };  // SIF: backward
layout(std430, binding = VORN_TURBID_SOURCE_BINDING_Front) buffer Front { float front[]; };
layout(std430, binding = VORN_TURBID_SOURCE_BINDING_Back) buffer Back { float back[]; };

layout(push_constant) uniform SourcePush {
    uint pass;
    uint kind;  // 1 thermal, 2 SIF
    uint sample_count;
    uint cell_count;
    uint band_count;
    uint excitation_count;
    uint level;
    uint reserved;
} push;

#define FIELD_CELLS cells
#include "turbid_field_search.glsl"

const uint kThermal = 1u;
const uint kTemperature = 6u;
const uint kPhiF = 10u;

float column(uint block, uint s) { return state[block * push.sample_count + s]; }

// The front (x) and back (y) value of band j for sample s, as double-floats in (x, y) and (z, w).
vec4 sample_source(uint s, uint j) {
    const float p = column(0u, s);
    const vec2 q = df_two_sum(1.0, -p);
    if (push.kind == kThermal) {
        const float lambda = wavelengths[j];
        const float sunlit = planck_radiance(lambda, column(kTemperature + 1u, s));
        const float shaded = planck_radiance(lambda, column(kTemperature + 15u, s));
        const vec2 v = df_mul_f(df_add(df_two_prod(p, sunlit), df_mul_f(q, shaded)), first_matrix[j]);
        return vec4(v, v);
    }
    const uint a = push.excitation_count;
    const vec2 sunlit = df_two_prod(p, column(kPhiF + 1u, s));
    const vec2 shaded = df_mul_f(q, column(kPhiF + 15u, s));
    vec2 f = vec2(0.0);
    vec2 b = vec2(0.0);
    for (uint k = 0u; k < a; ++k) {
        const vec2 e = df_add(df_mul_f(sunlit, direct_spectrum[s * a + k]), df_mul_f(shaded, diffuse_spectrum[s * a + k]));
        f = df_add(f, df_mul_f(e, first_matrix[j * a + k]));
        b = df_add(b, df_mul_f(e, second_matrix[j * a + k]));
    }
    return vec4(f, b);
}

bool is_leaf(uint c) { return !(c + 1u < push.cell_count && cells[c + 1u].parent == c); }

void leaf_sources(uint c, uint bin, uint j, uint t) {
    const DeviceTurbidFieldBin target = bins[c * turbid_field_bins + bin];
    front[t] = 0.0;
    back[t] = 0.0;
    if (!(target.weight > 0.0)) return;
    const DeviceTurbidFieldCell cell = cells[c];
    const vec3 lo = bounds[2u * cell.owner].xyz;
    const vec3 hi = bounds[2u * cell.owner + 1u].xyz;
    vec2 weight = vec2(0.0);
    vec2 f = vec2(0.0);
    vec2 b = vec2(0.0);
    uint found = 0u;
    const uint end = owner_offsets[cell.owner + 1u].x;
    for (uint s = owner_offsets[cell.owner].x; s < end && found < target.count; ++s) {
        const vec3 position = vec3(samples[24u * s + 2u], samples[24u * s + 3u], samples[24u * s + 4u]);
        if (morton_code_of(position, lo, hi, cell.depth).x != cell.morton_low) continue;
        if (orientation_bin_of(samples[24u * s + 5u], samples[24u * s + 6u], samples[24u * s + 7u]) != int(bin)) {
            continue;
        }
        ++found;
        const float w = samples[24u * s + 8u];
        const vec4 v = sample_source(s, j);
        weight = df_add(weight, df_from(w));
        f = df_add(f, df_mul_f(v.xy, w));
        b = df_add(b, df_mul_f(v.zw, w));
    }
    if (weight.x > 0.0) {
        front[t] = df_div(f, weight).x;
        back[t] = df_div(b, weight).x;
    }
}

void rollup(uint c, uint bin, uint j, uint t) {
    const DeviceTurbidFieldCell cell = cells[c];
    const uvec2 owned = field_owner_cells(cell.owner, push.cell_count);
    const uint bands = push.band_count;
    vec2 weight = vec2(0.0);
    vec2 f = vec2(0.0);
    vec2 b = vec2(0.0);
    for (uint digit = 0u; digit < 8u; ++digit) {
        const uint k = field_find_cell(c + 1u, owned.y, (cell.morton_low << 3) | digit, cell.depth + 1u);
        if (k == kNoParent) continue;
        const float w = bins[k * turbid_field_bins + bin].weight;
        const uint element = (k * turbid_field_bins + bin) * bands + j;
        weight = df_add(weight, df_from(w));
        f = df_add(f, df_two_prod(w, front[element]));
        b = df_add(b, df_two_prod(w, back[element]));
    }
    front[t] = weight.x > 0.0 ? df_div(f, weight).x : 0.0;
    back[t] = weight.x > 0.0 ? df_div(b, weight).x : 0.0;
}

void main() {
    const uint t = (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * 128u + gl_LocalInvocationID.x;
    const uint bands = push.band_count;
    if (t / turbid_field_bins / bands >= push.cell_count) return;
    const uint c = t / (turbid_field_bins * bands);
    const uint bin = (t / bands) % turbid_field_bins;
    const uint j = t % bands;
    if (push.pass == 0u) {
        if (is_leaf(c)) {
            leaf_sources(c, bin, j, t);
        } else {
            front[t] = 0.0;
            back[t] = 0.0;
        }
    } else if (cells[c].depth == push.level && !is_leaf(c)) {
        rollup(c, bin, j, t);
    }
}
