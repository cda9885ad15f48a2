#version 460
// Test-only program: evaluates the GLSL twin named by specialisation constant 0 over a table of input
// records and writes one output record per input (layouts: test_glsl_twins.cpp, function by function).
#extension GL_GOOGLE_include_directive : require

#define VORN_SPECTRAL_TABLE_BINDING 2
#define VORN_OPTICAL_MEDIA_BINDING 3
#include "camera.glsl"
#include "materials.glsl"
#include "optical_turbid_media.glsl"
#include "planck.glsl"
#include "sampling.glsl"
#include "sky.glsl"
#include "twin_functions.h"

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;
layout(constant_id = 0) const uint kFunction = 0u;

layout(std430, binding = 0) readonly buffer Inputs { uint inputs[]; };
layout(std430, binding = 1) writeonly buffer Outputs { uint outputs[]; };
layout(push_constant) uniform TwinPush { uint count; } push;

uint in_base;
uint out_base;

uint w(uint i) { return inputs[in_base + i]; }
int n(uint i) { return int(w(i)); }
float f(uint i) { return uintBitsToFloat(w(i)); }
vec3 v3(uint i) { return vec3(f(i), f(i + 1u), f(i + 2u)); }
uvec2 u64(uint i) { return uvec2(w(i), w(i + 1u)); }

void put(uint i, uint value) { outputs[out_base + i] = value; }
void put(uint i, int value) { put(i, uint(value)); }
void put(uint i, bool value) { put(i, value ? 1u : 0u); }
void put(uint i, float value) { put(i, floatBitsToUint(value)); }
void put(uint i, vec3 value) {
    put(i, value.x);
    put(i + 1u, value.y);
    put(i + 2u, value.z);
}

Pcg32 seeded(uint i) {
    Pcg32 rng;
    seed(rng, u64(i), u64(i + 2u));
    return rng;
}

int[kMaxOverlappingMedia] active_ids(uint i) {
    int ids[kMaxOverlappingMedia];
    for (uint k = 0u; k < uint(kMaxOverlappingMedia); ++k) ids[k] = n(i + k);
    return ids;
}

void camera(bool fisheye_only) {
    float m[16];
    for (uint k = 0u; k < 16u; ++k) m[k] = f(3u + k);
    vec3 origin;
    vec3 direction;
    if (fisheye_only) {
        generate_fisheye_ray(n(1u), n(2u), m, f(19u), n(22u), n(23u), n(24u), f(25u), f(26u), origin, direction);
        put(0u, origin);
        put(3u, direction);
    } else {
        put(0u, generate_camera_ray(n(0u), n(1u), n(2u), m, f(19u), f(20u), f(21u), n(22u), n(23u), n(24u), f(25u),
                                    f(26u), origin, direction));
        put(1u, origin);
        put(4u, direction);
    }
}

void main() {
    const uint index = gl_GlobalInvocationID.x;
    if (index >= push.count) return;
    in_base = index * TWIN_WORDS;
    out_base = index * TWIN_WORDS;

    switch (kFunction) {
        case TWIN_PCG32: {
            Pcg32 rng = seeded(0u);
            for (uint k = 0u; k < 4u; ++k) put(k, next_u32(rng));
            for (uint k = 0u; k < 4u; ++k) put(4u + k, next_float(rng));
            put(8u, rng.state.x);
            put(9u, rng.state.y);
            put(10u, rng.inc.x);
            put(11u, rng.inc.y);
            break;
        }
        case TWIN_NEXT_FLOAT3_REVERSED: {
            Pcg32 rng = seeded(0u);
            put(0u, next_float3_reversed(rng));
            break;
        }
        case TWIN_FRAME: {
            const OrthonormalFrame frame = make_onb(v3(0u));
            put(0u, frame.tangent);
            put(3u, frame.bitangent);
            put(6u, frame.normal);
            put(9u, to_local(frame, v3(3u)));
            put(12u, to_world(frame, v3(3u)));
            break;
        }
        case TWIN_OFFSET_RAY_ORIGIN:
            put(0u, offset_ray_origin(v3(0u), v3(3u), v3(6u)));
            break;
        case TWIN_COSINE_HEMISPHERE: {
            const vec3 d = sample_cosine_hemisphere(f(0u), f(1u));
            put(0u, d);
            put(3u, cosine_hemisphere_pdf(d));
            break;
        }
        case TWIN_SPHERICAL_ANGLES:
            put(0u, sin_theta(v3(0u)));
            put(1u, cos_phi(v3(0u)));
            put(2u, sin_phi(v3(0u)));
            put(3u, tan_theta(v3(0u)));
            break;
        case TWIN_LEAF_ANGLE_ACCEPTANCE:
            put(0u, leaf_angle_acceptance(n(0u), f(1u)));
            break;
        case TWIN_SAMPLE_LEAF_NORMAL: {
            Pcg32 rng = seeded(1u);
            put(0u, sample_leaf_normal(n(0u), rng));
            put(3u, next_u32(rng));
            break;
        }
        case TWIN_SAMPLE_LEAF_NORMAL_PROJECTED: {
            Pcg32 rng = seeded(1u);
            put(0u, sample_leaf_normal_projected(n(0u), v3(5u), rng));
            put(3u, next_u32(rng));
            break;
        }
        case TWIN_MATERIAL_SPECTRAL_EXTENT: {
            const uvec2 extent = material_spectral_extent(n(0u), n(1u));
            put(0u, extent.x);
            put(1u, extent.y);
            break;
        }
        case TWIN_EVAL_RPV:
            put(0u, eval_rpv(f(0u), f(1u), f(2u), f(3u), v3(4u), v3(7u)));
            break;
        case TWIN_EVAL_MATERIAL:
            put(0u, eval_material(n(0u), n(1u), n(2u), v3(3u), v3(6u), n(9u), w(10u) != 0u, w(11u) != 0u));
            break;
        case TWIN_SAMPLE_MATERIAL: {
            vec3 wi;
            float pdf;
            sample_material(n(0u), f(1u), f(2u), v3(3u), wi, pdf);
            put(0u, wi);
            put(3u, pdf);
            break;
        }
        case TWIN_LOOKUP_SKY_TABLE:
            put(0u, lookup_sky_table(n(0u), v3(1u), n(4u)));
            break;
        case TWIN_EVAL_PARAMETRIC_SKY:
            put(0u, eval_parametric_sky(n(0u), v3(1u), v3(4u), n(7u)));
            break;
        case TWIN_SKY_RADIANCE:
            put(0u, sky_radiance(n(0u), n(1u), n(2u), v3(3u), v3(6u), n(9u)));
            break;
        case TWIN_SUN_DISK:
            put(0u, sees_sun_disk(v3(0u), v3(3u)));
            put(1u, sun_disk_radiance(n(6u), n(7u)));
            break;
        case TWIN_GENERATE_CAMERA_RAY:
            camera(false);
            break;
        case TWIN_GENERATE_FISHEYE_RAY:
            camera(true);
            break;
        case TWIN_MEDIUM_EXTINCTION:
            put(0u, medium_extinction(n(0u), v3(1u)));
            put(1u, active_slot_extinction(n(4u), n(0u), v3(1u)));
            break;
        case TWIN_SELECT_TURBID_MEDIUM:
            put(0u, select_turbid_medium(n(0u), active_ids(1u), n(9u), v3(10u), f(13u), f(14u)));
            break;
        case TWIN_COMBINED_FREE_PATH: {
            const CombinedFreePathSample s = sample_combined_free_path_native(n(0u), active_ids(1u), n(9u), v3(10u),
                                                                              f(13u), f(14u));
            put(0u, s.distance);
            put(1u, s.sigma_total);
            put(2u, s.selected_slot);
            put(3u, s.medium_id);
            break;
        }
        case TWIN_HOTSPOT_TRANSMITTANCE: {
            const HotspotSourcePath path = HotspotSourcePath(f(0u), f(1u), w(2u) != 0u);
            put(0u, conditional_hotspot_transmittance_native(path, n(3u), v3(4u), v3(7u), f(10u)));
            break;
        }
        case TWIN_PLANCK_RADIANCE:
            put(0u, planck_radiance(f(0u), f(1u)));
            break;
        case TWIN_CMATH:
            put(0u, asinf(f(1u)));
            put(1u, acosf(f(1u)));
            put(2u, atanf(f(0u)));
            put(3u, atan2f(f(1u), f(0u)));
            put(4u, logf(f(0u)));
            put(5u, expm1f(f(0u)));
            put(6u, fminf(f(0u), f(1u)));
            put(7u, fmaxf(f(0u), f(1u)));
            break;
        default:
            break;
    }
}
