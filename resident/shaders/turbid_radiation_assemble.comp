#version 460
// The resident Turbid radiation passes around the leaf reverse ray tracing of a domain's samples:
//   phase 0, one invocation per sample: unpack the resident sample records and the owners' medium tables
//            into the per-sample arrays the tracer reads (Positions to ActiveInstanceIds; writes nothing
//            else, so it may run again on the same inputs);
//   phase 1, one invocation per sample: the radiation state of the sample (30-block state, convergence
//            word, sample-major absorbed direct and diffuse spectra) from the tracer's band-major
//            irradiances and the owner's optics;
//   phase 2, one invocation per (owner, band): the leaf-area-weighted group means.
// Sums and the per-band terms run in double-float (turbid_resident_math.glsl) as the host assembly runs
// them in double. Every index derived from buffer contents is checked against the bound arrays.
#extension GL_GOOGLE_include_directive : require

#include "turbid_resident_math.glsl"

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

// TurbidLeafAreaSample: 24 words; position at words 2 to 4, normal at 5 to 7, weight at 8.
const uint kSampleWords = 24u;

#include "turbid_radiation_assemble_bindings.glsl"
layout(std430, binding = VORN_TURBID_RADIATION_BINDING_Samples) readonly buffer Samples { uint sample_words[]; };
#define VORN_OWNER_OFFSETS_BINDING VORN_TURBID_RADIATION_BINDING_VornOwnerOffsets  // u64 per owner, low word first
#include "physical_constants.glsl"
layout(std430, binding = VORN_TURBID_RADIATION_BINDING_Top) readonly buffer Top { float rrt_top[]; };  // band-major
layout(std430, binding = VORN_TURBID_RADIATION_BINDING_Bottom) readonly buffer Bottom { float rrt_bottom[]; };
layout(std430, binding = VORN_TURBID_RADIATION_BINDING_DirectTop) readonly buffer DirectTop { float rrt_direct_top[]; };
layout(std430, binding = VORN_TURBID_RADIATION_BINDING_DirectBottom) readonly buffer DirectBottom { float rrt_direct_bottom[]; };
layout(std430, binding = VORN_TURBID_RADIATION_BINDING_Sunlit) readonly buffer Sunlit { float rrt_sunlit[]; };
layout(std430, binding = VORN_TURBID_RADIATION_BINDING_Reflectance) readonly buffer Reflectance { float owner_reflectance[]; };  // owner x band
layout(std430, binding = VORN_TURBID_RADIATION_BINDING_BackReflectance) readonly buffer BackReflectance { float owner_back_reflectance[]; };
layout(std430, binding = VORN_TURBID_RADIATION_BINDING_Transmittance) readonly buffer Transmittance { float owner_transmittance[]; };
layout(std430, binding = VORN_TURBID_RADIATION_BINDING_Wavelengths) readonly buffer Wavelengths { float wavelengths[]; };
layout(std430, binding = VORN_TURBID_RADIATION_BINDING_State) buffer State { float state[]; };  // 30 blocks of n
layout(std430, binding = VORN_TURBID_RADIATION_BINDING_Convergence) writeonly buffer Convergence { uint convergence[]; };
layout(std430, binding = VORN_TURBID_RADIATION_BINDING_DirectSpectrum) buffer DirectSpectrum { float direct_spectrum[]; };  // sample-major
layout(std430, binding = VORN_TURBID_RADIATION_BINDING_DiffuseSpectrum) buffer DiffuseSpectrum { float diffuse_spectrum[]; };

struct VulkanRadiationGroupRecord {
    float leaf_area;
    float p_sun;
    float absorbed_sw_direct;
    float absorbed_sw_diffuse;
    uint support;
    uint unused;
};
layout(std430, binding = VORN_TURBID_RADIATION_BINDING_Groups) writeonly buffer Groups { VulkanRadiationGroupRecord groups[]; };
layout(std430, binding = VORN_TURBID_RADIATION_BINDING_OwnerMediumIds) readonly buffer OwnerMediumIds { int owner_medium_ids[]; };
layout(std430, binding = VORN_TURBID_RADIATION_BINDING_OwnerInstanceIds) readonly buffer OwnerInstanceIds { int owner_instance_ids[]; };
layout(std430, binding = VORN_TURBID_RADIATION_BINDING_OwnerActiveOffsets) readonly buffer OwnerActiveOffsets { uint owner_active_offsets[]; };
layout(std430, binding = VORN_TURBID_RADIATION_BINDING_OwnerActiveMediumIds) readonly buffer OwnerActiveMediumIds { int owner_active_medium_ids[]; };
layout(std430, binding = VORN_TURBID_RADIATION_BINDING_OwnerActiveInstanceIds) readonly buffer OwnerActiveInstanceIds { int owner_active_instance_ids[]; };
layout(std430, binding = VORN_TURBID_RADIATION_BINDING_Positions) writeonly buffer Positions { vec4 positions[]; };
layout(std430, binding = VORN_TURBID_RADIATION_BINDING_Normals) writeonly buffer Normals { vec4 normals[]; };
layout(std430, binding = VORN_TURBID_RADIATION_BINDING_MediumIds) writeonly buffer MediumIds { int medium_ids[]; };
layout(std430, binding = VORN_TURBID_RADIATION_BINDING_InstanceIds) writeonly buffer InstanceIds { int instance_ids[]; };
layout(std430, binding = VORN_TURBID_RADIATION_BINDING_ActiveOffsets) writeonly buffer ActiveOffsets { int active_offsets[]; };
layout(std430, binding = VORN_TURBID_RADIATION_BINDING_ActiveMediumIds) writeonly buffer ActiveMediumIds { int active_medium_ids[]; };
layout(std430, binding = VORN_TURBID_RADIATION_BINDING_ActiveInstanceIds) writeonly buffer ActiveInstanceIds { int active_instance_ids[]; };

layout(push_constant) uniform AssemblePush {
    uint n;
    uint owners;
    uint n_bands;
    uint phase;
} pc;

float sample_float(uint s, uint word) { return uintBitsToFloat(sample_words[s * kSampleWords + word]); }

// The first sample of owner o, within the samples.
uint owner_start(uint o) { return min(vorn_owner_offsets[o].x, pc.n); }

uint owner_list_length(uint o) { return owner_active_offsets[o + 1u] - owner_active_offsets[o]; }

void unpack(uint s) {
    const uint o = owner_of_sample(pc.owners, s);
    positions[s] = vec4(sample_float(s, 2u), sample_float(s, 3u), sample_float(s, 4u), 0.0);
    normals[s] = vec4(sample_float(s, 5u), sample_float(s, 6u), sample_float(s, 7u), 0.0);
    medium_ids[s] = owner_medium_ids[o];
    instance_ids[s] = owner_instance_ids[o];

    // Where the sample's list starts among the owners' expanded lists, clamped to the arrays so that
    // the tracer never reads past them.
    const uint capacity = uint(active_medium_ids.length());
    uint start = 0u;
    for (uint j = 0u; j < o; ++j) start += (owner_start(j + 1u) - owner_start(j)) * owner_list_length(j);
    const uint c = owner_list_length(o);
    start += (s - owner_start(o)) * c;
    const uint first = min(start, capacity);
    const uint end = min(start + c, capacity);
    active_offsets[s] = int(first);
    if (s + 1u == pc.n) active_offsets[pc.n] = int(end);
    const uint list = owner_active_offsets[o];
    for (uint a = first; a < end; ++a) {
        active_medium_ids[a] = owner_active_medium_ids[list + (a - start)];
        active_instance_ids[a] = owner_active_instance_ids[list + (a - start)];
    }
}

float rounded(vec2 x) { return x.x; }

void assemble(uint s) {
    const uint o = owner_of_sample(pc.owners, s);
    const uint n = pc.n;
    const uint bands = pc.n_bands;
    const float sunlit = rrt_sunlit[s];
    const float p = sunlit < 0.0 ? 0.0 : (1.0 < sunlit ? 1.0 : sunlit);  // NaN stays NaN, as on the host
    const vec2 p_df = df_from(p);
    state[s] = p;
    vec2 lit_top = vec2(0.0);
    vec2 lit_bottom = vec2(0.0);
    vec2 shade_top = vec2(0.0);
    vec2 shade_bottom = vec2(0.0);
    vec2 lit_par = vec2(0.0);
    vec2 shade_par = vec2(0.0);
    for (uint b = 0u; b < bands; ++b) {
        const uint optics = o * bands + b;
        const uint k = b * n + s;
        const TurbidRadiationFaces faces = turbid_radiation_faces(
            owner_reflectance[optics], owner_back_reflectance[optics], owner_transmittance[optics], rrt_top[k],
            rrt_bottom[k], rrt_direct_top[k], rrt_direct_bottom[k], p_df);
        const vec2 lit = df_add(faces.sunlit_top, faces.sunlit_bottom);
        const vec2 shade = df_add(faces.shaded_top, faces.shaded_bottom);
        lit_top = df_add(lit_top, faces.sunlit_top);
        lit_bottom = df_add(lit_bottom, faces.sunlit_bottom);
        shade_top = df_add(shade_top, faces.shaded_top);
        shade_bottom = df_add(shade_bottom, faces.shaded_bottom);
        const float wavelength = wavelengths[b];
        if (turbid_par_band(wavelength)) {
            const vec2 factor = par_photon_factor(wavelength);
            lit_par = df_add(lit_par, df_mul(lit, factor));
            shade_par = df_add(shade_par, df_mul(shade, factor));
        }
        direct_spectrum[s * bands + b] = rounded(lit);
        diffuse_spectrum[s * bands + b] = rounded(shade);
    }
    // Blocks 1 + field (sunlit) and 15 + field (shaded) of absorbed_sw_top, absorbed_sw_bottom,
    // absorbed_sw_direct (the total of both faces) and apar; block 29 the leaf-area weight.
    state[1u * n + s] = rounded(lit_top);
    state[2u * n + s] = rounded(lit_bottom);
    state[3u * n + s] = rounded(df_add(lit_top, lit_bottom));
    state[4u * n + s] = rounded(lit_par);
    state[15u * n + s] = rounded(shade_top);
    state[16u * n + s] = rounded(shade_bottom);
    state[17u * n + s] = rounded(df_add(shade_top, shade_bottom));
    state[18u * n + s] = rounded(shade_par);
    state[29u * n + s] = sample_float(s, 8u);
    convergence[s] = 3u;
}

void reduce_group(uint item) {
    const uint o = item / pc.n_bands;
    const uint b = item % pc.n_bands;
    const uint n = pc.n;
    const uint first = owner_start(o);
    const uint end = max(first, owner_start(o + 1u));
    vec2 leaf_area = vec2(0.0);
    for (uint s = first; s < end; ++s) leaf_area = df_add(leaf_area, df_from(state[29u * n + s]));
    vec2 p_sun = vec2(0.0);
    vec2 direct = vec2(0.0);
    vec2 diffuse = vec2(0.0);
    // An owner whose samples carry no leaf area has no mean; it reports zeros rather than NaN.
    if (leaf_area.x > 0.0) {
        for (uint s = first; s < end; ++s) {
            const vec2 w = df_div(df_from(state[29u * n + s]), leaf_area);
            p_sun = df_add(p_sun, df_mul_f(w, state[s]));
            direct = df_add(direct, df_mul_f(w, direct_spectrum[s * pc.n_bands + b]));
            diffuse = df_add(diffuse, df_mul_f(w, diffuse_spectrum[s * pc.n_bands + b]));
        }
    }
    groups[item] = VulkanRadiationGroupRecord(leaf_area.x, p_sun.x, direct.x, diffuse.x, end - first, 0u);
}

void main() {
    // Workgroups beyond the per-dimension limit continue along y.
    const uint item = (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * 128u + gl_LocalInvocationID.x;
    if (pc.owners == 0u) return;
    if (pc.phase == 0u) {
        if (item < pc.n) unpack(item);
    } else if (pc.phase == 1u) {
        if (item < pc.n) assemble(item);
    } else if (pc.phase == 2u) {
        if (item < pc.owners * pc.n_bands) reduce_group(item);
    }
}
