#version 460
// Element reverse ray tracing: the radiation arriving at the front (top) and back (bottom) face of every
// triangle of the scene, in up to 32 bands at once. One workgroup serves one primitive; its invocations
// share the primitive's samples and add their sums in shared memory, so no atomic operation is needed and
// the result does not depend on the order in which the device runs the invocations.
//
// Each sample is a point on the triangle with one cosine-weighted ray per face (as the CPU element
// tracers). Band type 0 (shortwave): the ray's path is a random walk of at most max_depth scattering
// events on the band-major split optics (reflectance towards the side the ray arrives from, else back
// reflectance; transmittance), with the sun added at every event that sees it and the sky (directional
// table, else the isotropic value) where the path escapes; the face also receives the direct sun when
// it faces the sun and sees it, which counts towards its sunlit fraction. Band type 1 (longwave): the
// surface a ray meets emits as a grey body at its temperature and emissivity, and an escaping ray brings
// the sky's longwave radiance. Optical turbid media are not seen: every hit is a surface. A periodic scene
// is periodic here as in the CPU tracers: a ray that leaves the tile without a hit re-enters through the
// opposite wall, and the sun is looked for through the tiles.
//
// The shortwave walk is the CPU multiband tracer's. The single-band calls (push word shortwave_rule 1)
// follow the CPU single-band tracer instead: the surface a ray meets reflects the isotropic sky as if it
// saw the whole sky, and the sun when its centroid sees the sun (one_reflection_radiance), with no
// further ray. Each sample draws from the element stream of its primitive and index (the CPU tracers'
// stream of worker 0).
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require

#include "energy_balance_bindings.glsl"
// The call's directional sky is the only table here: the sky twin reads it as its table.
#define VORN_SPECTRAL_TABLE_BINDING VORN_ENERGY_BALANCE_BINDING_VornSpectralTable
// transport_steps.glsl reads media through this binding in steps this program never takes: a zero word is bound
#define VORN_OPTICAL_MEDIA_BINDING VORN_ENERGY_BALANCE_BINDING_VornOpticalMedia
#include "element_transport.glsl"
#include "medium_transport.glsl"
#include "optical_turbid_media.glsl"
#include "transport_steps.glsl"
#include "element_paths.glsl"
#include "random_streams.glsl"
#include "sky.glsl"

const uint kGroupSize = 32u;
const int kMaxBands = 32;
const float kRayNear = 1e-4;
const float kRayFar = 1e30;
const uint kRandomWalk = 0u;
const uint kOneReflection = 1u;

layout(local_size_x = 32, local_size_y = 1, local_size_z = 1) in;

layout(set = 0, binding = VORN_STRUCTURE_BINDING) uniform accelerationStructureEXT scene;

// Three world-space vertices and the unit normal of one primitive; q.w is its role (element_face_lit),
// normal.w the temperature of its material. The structure of the primitive's instance holds its mesh's
// triangles in an order of their own: at primitive first + k, structure_triangle is the mesh's triangle in
// the structure's place k.
struct Primitive {
    vec3 p;
    uint structure_triangle;
    vec4 q;
    vec4 r;
    vec4 normal;
};

layout(std430, set = 0, binding = VORN_ENERGY_BALANCE_BINDING_Primitives) readonly buffer Primitives { Primitive primitives[]; };
layout(std430, set = 0, binding = VORN_ENERGY_BALANCE_BINDING_InstanceOffsets) readonly buffer InstanceOffsets { int instance_primitive_offsets[]; };
layout(std430, set = 0, binding = VORN_ENERGY_BALANCE_BINDING_Temperatures) readonly buffer Temperatures { float temperatures[]; };
layout(std430, set = 0, binding = VORN_ENERGY_BALANCE_BINDING_Emissivities) readonly buffer Emissivities { float emissivities[]; };
// The albedos, band-major; the random walk reads Reflectance, BackReflectance and Transmittance (the host's
// defaults).
layout(std430, set = 0, binding = VORN_ENERGY_BALANCE_BINDING_Albedos) readonly buffer Albedos { float albedos[]; };
layout(std430, set = 0, binding = VORN_ENERGY_BALANCE_BINDING_SunIrradiance) readonly buffer SunIrradiance { float sun_irradiance[]; };
layout(std430, set = 0, binding = VORN_ENERGY_BALANCE_BINDING_SkyRadiance) readonly buffer SkyRadiance { float sky_radiance_of_band[]; };
layout(std430, set = 0, binding = VORN_ENERGY_BALANCE_BINDING_TopOutput) writeonly buffer TopOutput { float top_output[]; };
layout(std430, set = 0, binding = VORN_ENERGY_BALANCE_BINDING_BottomOutput) writeonly buffer BottomOutput { float bottom_output[]; };
layout(std430, set = 0, binding = VORN_ENERGY_BALANCE_BINDING_Reflectance) readonly buffer Reflectance { float reflectance[]; };
layout(std430, set = 0, binding = VORN_ENERGY_BALANCE_BINDING_BackReflectance) readonly buffer BackReflectance { float back_reflectance[]; };
layout(std430, set = 0, binding = VORN_ENERGY_BALANCE_BINDING_Transmittance) readonly buffer Transmittance { float transmittance[]; };
layout(std430, set = 0, binding = VORN_ENERGY_BALANCE_BINDING_SunlitOutput) writeonly buffer SunlitOutput { float sunlit_output[]; };

layout(push_constant) uniform EnergyBalancePush {
    uint primitive_count;
    int n_samples;
    int n_bands;
    int band_type;
    uint two_sided;
    int repetitions;
    uint shortwave_rule;  // kRandomWalk or kOneReflection
    uint groups_x;
    float sun_x;
    float sun_y;
    float sun_z;
    float scene_x_size;
    float scene_y_size;
    float sun_present;
    float directional_sky;
    float max_depth;
    uint primitive_overrides;  // kPrimitiveTemperatures | kPrimitiveEmissivities of those set
    uint first_primitive;      // of the dispatch's batch
} pc;

const uint kPrimitiveTemperatures = 1u;
const uint kPrimitiveEmissivities = 2u;

// Loops are kept rolled ([[dont_unroll]]): unrolled to their largest trip counts they make the program
// many times larger and slow to compile on a CPU device, and gain nothing here.
//
// Per invocation, one row of shared memory each: the sums of its samples (top bands at 0, bottom bands
// at kMaxBands, sunlit faces last) and the throughput of its current path per band. Rows of shared
// memory rather than private arrays: a device compiler may turn a private array that is indexed by a
// variable into a chain of selects per access, which makes the program very slow to compile.
const int kSums = 2 * kMaxBands + 1;
const int kSunlitSum = 2 * kMaxBands;
shared float group_sums[kGroupSize * uint(kSums)];
shared float group_throughput[kGroupSize * uint(kMaxBands)];
uint sum_row;
uint throughput_row;

int band_count;
vec3 sun;

RepetitiveConfig transport_tiling() { return RepetitiveConfig(pc.repetitions, pc.scene_x_size, pc.scene_y_size); }

// The closest hit of transport_steps.glsl's scene: its point and the global primitive id, -1 when the
// hit does not map into the table; the path reads no normal of the hit record.
HitRecord transport_closest(vec3 origin, vec3 direction) {
    rayQueryEXT query;
    rayQueryInitializeEXT(query, scene, gl_RayFlagsOpaqueEXT, 0xFF, origin, kRayNear, direction, kRayFar);
    while (rayQueryProceedEXT(query)) {
    }
    HitRecord hit = hit_record();
    hit.t = kRayFar;
    if (rayQueryGetIntersectionTypeEXT(query, true) != gl_RayQueryCommittedIntersectionTriangleEXT) return hit;
    hit.hit = true;
    hit.t = rayQueryGetIntersectionTEXT(query, true);
    hit.position = origin + direction * hit.t;
    const int instance = rayQueryGetIntersectionInstanceCustomIndexEXT(query, true);
    if (instance >= 0 && uint(instance) < uint(instance_primitive_offsets.length())) {
        const int first = instance_primitive_offsets[instance];
        const int k = first + rayQueryGetIntersectionPrimitiveIndexEXT(query, true);
        const int h = k >= 0 && uint(k) < pc.primitive_count ? first + int(primitives[k].structure_triangle) : -1;
        if (h >= 0 && uint(h) < pc.primitive_count) hit.global_primitive_id = h;
    }
    return hit;
}

bool transport_occluded(vec3 origin, vec3 direction, float t_far) {
    rayQueryEXT query;
    rayQueryInitializeEXT(query, scene, gl_RayFlagsOpaqueEXT | gl_RayFlagsTerminateOnFirstHitEXT, 0xFF, origin, kRayNear,
                          direction, t_far);
    while (rayQueryProceedEXT(query)) {
    }
    return rayQueryGetIntersectionTypeEXT(query, true) != gl_RayQueryCommittedIntersectionNoneEXT;
}

// Nothing between kRayNear and kRayFar towards the sun through the periodic tiles.
bool sun_visible(vec3 origin) { return !occluded_through_tiles(transport_tiling(), origin, sun, kRayFar); }

// The scene, inputs and sums of element_paths.glsl: a face's sums at g_base of the invocation's row,
// pi times each radiance added, and the walk's throughput.
int g_base;

int element_scene_primitive_temperature_count() {
    return (pc.primitive_overrides & kPrimitiveTemperatures) != 0u ? int(pc.primitive_count) : 0;
}
float element_scene_primitive_temperature(int h) { return temperatures[h]; }
int element_scene_primitive_emissivity_count() {
    return (pc.primitive_overrides & kPrimitiveEmissivities) != 0u ? int(pc.primitive_count) : 0;
}
float element_scene_primitive_emissivity(int h) { return emissivities[h]; }
float element_input_sun_irradiance(int band) { return sun_irradiance[band]; }
float escape_sky_directional(int band, vec3 direction) { return lookup_sky_table(band * kSkyTableBandStride, direction, 0); }
float escape_sky_diffuse(int band) { return sky_radiance_of_band[band]; }
// the call's sky stands in for the scene's: the host always passes one
float escape_scene_sky_radiance(vec3 direction, int band) { return sky_radiance_of_band[band]; }
float element_input_sw_albedo(int index) { return albedos[index]; }
float element_input_sw_reflectance(int index) { return reflectance[index]; }
float element_input_sw_back_reflectance(int index) { return back_reflectance[index]; }
float element_input_sw_transmittance(int index) { return transmittance[index]; }
float element_throughput(int band) { return group_throughput[throughput_row + uint(band)]; }
void set_element_throughput(int band, float value) { group_throughput[throughput_row + uint(band)] = value; }
void add_element_radiance(int band, float value) { group_sums[sum_row + uint(g_base + band)] += kPi * value; }

// The host passes the split optics (the albedos standing in) and the isotropic sky of every band.
RadiationFieldInputs field_inputs() {
    return RadiationFieldInputs(band_count, int(pc.max_depth), pc.sun_present > 0.0, true, pc.directional_sky > 0.0,
                                sun, true, true, int(pc.primitive_count));
}

// The single-band rule at the surface h that a face's ray meets, added to the invocation's sums at
// `base`: pi times the radiance it sends back per band, with one shadow ray from its centroid when some
// band needs the sun.
void add_one_reflection(int h, int base) {
    const Primitive prim = primitives[h];
    const vec3 n = prim.normal.xyz;
    const float c = abs(dot(n, sun));
    bool ask = false;
    [[dont_unroll]] for (int b = 0; b < band_count; ++b) {
        ask = ask || one_reflection_needs_sun(albedos[uint(b) * pc.primitive_count + uint(h)], sun_irradiance[b], c);
    }
    const bool sunlit = ask && sun_visible(one_reflection_sun_origin(prim.p.xyz, prim.q.xyz, prim.r.xyz, n, sun));
    [[dont_unroll]] for (int b = 0; b < band_count; ++b) {
        const float albedo = albedos[uint(b) * pc.primitive_count + uint(h)];
        group_sums[sum_row + uint(base + b)] +=
            kPi * one_reflection_radiance(albedo, sky_radiance_of_band[b], sun_irradiance[b], c, sunlit);
    }
}

// The path of one face sample: pi times the radiance arriving along its ray, per band, added to the
// invocation's sums at `base`, and in the shortwave the face's direct sun. Every path runs through this
// one loop with one closest-hit and one shadow query, which keeps the program small: step -1 only asks
// whether the face sees the sun, each later step follows the ray to its next surface.
void trace_face(vec3 origin, vec3 direction, vec3 face_normal, int base, inout Pcg32 rng) {
    g_base = base;
    const RadiationFieldInputs in_ = field_inputs();
    const bool shortwave = pc.band_type == 0;
    const float face_cosine = dot(face_normal, sun);
    [[dont_unroll]] for (int b = 0; b < band_count; ++b) set_element_throughput(b, 1.0);
    const int max_depth = shortwave ? int(pc.max_depth) : 0;
    [[dont_unroll]] for (int step = -1; step <= max_depth; ++step) {
        HitRecord hit = hit_record();
        vec3 n = face_normal;
        vec3 position = origin;
        float reach = 0.0;  // of the hit point (hit_reach)
        bool back_face = false;
        bool ask_sun = shortwave && face_cosine > 0.0;
        if (step >= 0) {
            hit = closest_hit_through_tiles(transport_tiling(), origin, direction);
            if (!hit.hit) {
                if (!above_horizon(direction)) return;
                [[dont_unroll]] for (int b = 0; b < band_count; ++b) {
                    const float sky = escape_sky_radiance(in_.sky_directional_table, in_.sky_diffuse_radiance, direction, b);
                    add_element_radiance(b, sky * element_throughput(b));
                }
                return;
            }
            if (hit.global_primitive_id < 0) return;
            const Primitive met = primitives[hit.global_primitive_id];
            // a ray that meets a face under the ground brings nothing
            if (face_under_ground(uint(met.q.w), met_face_normal(met.normal.xyz, direction))) return;
            if (!shortwave) {
                const float radiance = element_longwave_radiance(hit.global_primitive_id, met.normal.w);
                [[dont_unroll]] for (int b = 0; b < band_count; ++b) add_element_radiance(b, radiance);
                return;
            }
            if (pc.shortwave_rule == kOneReflection) {
                add_one_reflection(hit.global_primitive_id, base);
                return;
            }
            if (step == max_depth) return;
            n = met.normal.xyz;
            back_face = dot(direction, n) > 0.0;
            if (back_face) n = -n;
            position = hit.position;
            reach = hit_reach(position, hit.t);
            ask_sun = in_.sun_irradiance && abs(dot(n, sun)) > 0.0;
        }
        const bool sunlit =
            ask_sun && sun_visible(step >= 0 ? step_off_surface(position, sun, kElementVertexOffset, reach) : origin);
        if (step < 0) {
            // direct sun on the face: E |cos| per band, and one sunlit face
            if (sunlit) {
                group_sums[sum_row + uint(kSunlitSum)] += 1.0;
                [[dont_unroll]] for (int b = 0; b < band_count; ++b) {
                    group_sums[sum_row + uint(base + b)] += sun_irradiance[b] * face_cosine;
                }
            }
            continue;
        }
        if (!radiation_field_event(in_, hit.global_primitive_id, n, back_face, dot(n, sun), sunlit, rng, direction)) return;
        origin = step_off_surface(position, direction, kElementVertexOffset, reach);
    }
}

void main() {
    const uint element = pc.first_primitive + gl_WorkGroupID.y * pc.groups_x + gl_WorkGroupID.x;
    if (element >= pc.primitive_count) return;  // the whole group leaves together
    const uint lane = gl_LocalInvocationID.x;
    band_count = clamp(pc.n_bands, 0, kMaxBands);
    sun = vec3(pc.sun_x, pc.sun_y, pc.sun_z);
    sum_row = lane * uint(kSums);
    throughput_row = lane * uint(kMaxBands);
    [[dont_unroll]] for (int k = 0; k < kSums; ++k) group_sums[sum_row + uint(k)] = 0.0;

    const Primitive prim = primitives[element];
    const vec3 normal = prim.normal.xyz;
    const bool two_sided = pc.two_sided != 0u;
    const int faces = pc.two_sided != 0u ? 2 : 1;
    [[dont_unroll]] for (int i = int(lane); i < pc.n_samples; i += int(kGroupSize)) {
        Pcg32 rng = element_stream(int64_words(i), uvec2(element, 0u));
        const vec3 p = sample_triangle_point(PrimitiveRecord(prim.p.xyz, prim.q.xyz, prim.r.xyz, normal), rng);
        // the top face, then the bottom face, each from its own two draws (drawn too by a face that takes no
        // light, which traces nothing)
        [[dont_unroll]] for (int face = 0; face < faces; ++face) {
            const vec3 face_normal = face == 0 ? normal : -normal;
            const float u_phi = next_float(rng);
            const float u_r = next_float(rng);
            if (!element_face_lit(uint(prim.q.w), face_normal)) continue;
            trace_face(step_off_surface(p, face_normal, kElementFaceOffset, 0.0),
                       cosine_direction_about(face_normal, u_phi, u_r), face_normal, face * kMaxBands, rng);
        }
    }
    barrier();

    // lane b adds up band b over the group's invocations, always in the same order
    const float per_sample = 1.0 / float(pc.n_samples);
    const int b = int(lane);
    if (b < band_count) {
        float top = 0.0;
        float bottom = 0.0;
        [[dont_unroll]] for (uint j = 0u; j < kGroupSize; ++j) {
            top += group_sums[j * uint(kSums) + uint(b)];
            bottom += group_sums[j * uint(kSums) + uint(kMaxBands + b)];
        }
        const uint index = uint(b) * pc.primitive_count + element;
        top_output[index] = top * per_sample;
        if (two_sided) bottom_output[index] = bottom * per_sample;
    }
    if (lane == 0u && pc.band_type == 0) {
        float sunlit = 0.0;
        [[dont_unroll]] for (uint j = 0u; j < kGroupSize; ++j) sunlit += group_sums[j * uint(kSums) + uint(kSunlitSum)];
        sunlit_output[element] = sunlit * per_sample;
    }
}
