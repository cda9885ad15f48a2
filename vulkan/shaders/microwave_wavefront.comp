#version 460
// Microwave rays through the scene, in three passes over a per-ray wavefront state: pass 0 starts every
// ray (its direction, throughput, random stream), pass 1 traces it to the end of its path, pass 2 puts
// the atmosphere in front of the scene and writes the four outputs. What a ray computes, and the layout
// of every table, is described in microwave/wavefront.h; the physics is that file's, through the twins
// of microwave.glsl.
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require

#define VORN_COSINE_CDF_BINDING 12
#define VORN_AZIMUTH_CDF_BINDING 13
#define VORN_MUELLER_LUT_BINDING 11
#include "medium_transport.glsl"
#include "microwave.glsl"
#include "sampling.glsl"

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform accelerationStructureEXT scene;

struct MicrowavePrimitive {
    vec4 normal;      // world-space unit normal, 0
    ivec4 material;   // x: the scene material
};

layout(std430, set = 0, binding = 1) readonly buffer Origins { vec4 origins[]; };
layout(std430, set = 0, binding = 2) readonly buffer Directions { vec4 directions[]; };
layout(std430, set = 0, binding = 3) readonly buffer Primitives { MicrowavePrimitive primitives[]; };
layout(std430, set = 0, binding = 4) readonly buffer FirstPrimitive { int first_primitive[]; };
layout(std430, set = 0, binding = 5) readonly buffer MaterialMap { int material_map[]; };
layout(std430, set = 0, binding = 6) readonly buffer PassiveSoil { float passive_soil[]; };
layout(std430, set = 0, binding = 7) readonly buffer ActiveSoil { float active_soil[]; };
layout(std430, set = 0, binding = 8) readonly buffer SmoothSoil { float smooth_soil[]; };
layout(std430, set = 0, binding = 9) readonly buffer Vegetation { float vegetation[]; };
layout(std430, set = 0, binding = 10) readonly buffer LutInfo { uint lut_info[]; };
layout(std430, set = 0, binding = 14) readonly buffer TrunkResponse { float trunk_response[]; };
layout(std430, set = 0, binding = 15) readonly buffer TrunkParameters { float trunk_parameters[]; };
layout(std430, set = 0, binding = 16) readonly buffer TrunkDihedral { float trunk_dihedral[]; };
layout(std430, set = 0, binding = 17) readonly buffer DihedralGround { float dihedral_ground[]; };
layout(std430, set = 0, binding = 18) buffer Wavefront { uint wavefront[]; };
layout(std430, set = 0, binding = 19) writeonly buffer Outputs { vec4 outputs[]; };

layout(push_constant) uniform MicrowavePush {
    uint ray_count;
    uint pass_index;
    uint active_mode;
    int max_depth;
    int soil_count;
    int vegetation_count;
    int response_table_size;
    uint unused0;
    int repetitions;
    uint groups_x;
    int trunk_count;
    uint unused1;
    float air_temperature;
    float atmosphere_tau;
    float tile_x;
    float tile_y;
} push;

const int kMaxSteps = 256;  // segments of one path, transparent crossings and tile walls included

// --- wavefront state: 40 words per ray ------------------------------------------------------------------
const uint kStateWords = 40u;
const uint kPosition = 0u;     // vec3: where the path goes on from
const uint kDirection = 4u;    // vec3: unit direction of the path
const uint kDepth = 7u;        // interactions so far
const uint kThroughput = 8u;   // 16: passive Stokes throughput (row-major); active: one-way t_h, t_v
const uint kSum = 24u;         // vec4: the outputs gathered
const uint kRandom = 28u;      // uvec2 state, uvec2 increment
const uint kStatus = 32u;      // 0 tracing, 1 done, 2 not traceable
const uint kSceneSeen = 33u;   // the first segment hit the scene
const uint kFirstZ = 34u;      // z of the first segment's direction
const uint kCrossings = 35u;   // periodic tile walls crossed

uint state_base;

uint word(uint i) { return wavefront[state_base + i]; }
float value(uint i) { return uintBitsToFloat(word(i)); }
vec3 vector(uint i) { return vec3(value(i), value(i + 1u), value(i + 2u)); }
vec4 vector4(uint i) { return vec4(value(i), value(i + 1u), value(i + 2u), value(i + 3u)); }
void store(uint i, uint w) { wavefront[state_base + i] = w; }
void store(uint i, float f) { store(i, floatBitsToUint(f)); }
void store(uint i, vec3 v) {
    store(i, v.x);
    store(i + 1u, v.y);
    store(i + 2u, v.z);
}
void store(uint i, vec4 v) {
    store(i, v.xyz);
    store(i + 3u, v.w);
}
mat4 throughput() {
    mat4 m;
    for (uint r = 0u; r < 4u; ++r) {
        for (uint c = 0u; c < 4u; ++c) m[c][r] = value(kThroughput + 4u * r + c);
    }
    return m;
}
void store_throughput(mat4 m) {
    for (uint r = 0u; r < 4u; ++r) {
        for (uint c = 0u; c < 4u; ++c) store(kThroughput + 4u * r + c, m[c][r]);
    }
}

// --- scene --------------------------------------------------------------------------------------------

struct SurfaceHit {
    bool hit;
    float t;
    int instance;
    int primitive;
};

SurfaceHit closest_hit(vec3 origin, vec3 direction) {
    SurfaceHit h = SurfaceHit(false, kTransportFar, -1, -1);
    if (!microwave_traceable(origin, direction)) return h;
    rayQueryEXT query;
    rayQueryInitializeEXT(query, scene, gl_RayFlagsOpaqueEXT, 0xFF, origin, kTransportNear, direction, kTransportFar);
    while (rayQueryProceedEXT(query)) {
    }
    if (rayQueryGetIntersectionTypeEXT(query, true) != gl_RayQueryCommittedIntersectionTriangleEXT) return h;
    h.hit = true;
    h.t = rayQueryGetIntersectionTEXT(query, true);
    h.instance = rayQueryGetIntersectionInstanceCustomIndexEXT(query, true);
    h.primitive = rayQueryGetIntersectionPrimitiveIndexEXT(query, true);
    return h;
}

// The next surface along a path: through tile walls while the path may still cross them (the point
// then moves to the opposite wall). False when the path leaves the scene.
bool next_surface(inout vec3 point, vec3 direction, inout SurfaceHit h) {
    const RepetitiveConfig tiling = RepetitiveConfig(push.repetitions, push.tile_x, push.tile_y);
    const bool tiled = tiling.num_repetitions > 0 && tiling.scene_x_size > 0.0 && tiling.scene_y_size > 0.0;
    for (int step = 0; step < kMaxSteps; ++step) {
        h = closest_hit(point, direction);
        if (!tiled) return h.hit;
        int axis;
        const float wall = microwave_tile_wall(tiling, point, direction, axis);
        const bool crossing_left = word(kCrossings) < uint(tiling.num_repetitions) && axis != -1;
        if (!tile_wall_comes_first(crossing_left, h.hit, h.t, false, wall)) return h.hit;
        point = tile_reentry_origin(tiling, point + wall * direction, direction, axis);
        store(kCrossings, word(kCrossings) + 1u);
    }
    return false;
}

// Kinds of microwave material; the index within its kind is returned alongside.
const int kNone = 0;
const int kSoil = 1;
const int kVegetation = 2;
const int kTrunk = 3;

int material_kind(SurfaceHit h, out int index, out vec3 normal) {
    const int primitive = first_primitive[h.instance] + h.primitive;
    normal = primitives[primitive].normal.xyz;
    const int material = primitives[primitive].material.x;
    index = -1;
    if (material < 0 || material >= int(material_map.length())) return kNone;
    const int m = material_map[material];
    if (m < 0) return kNone;
    if (m < push.soil_count) {
        index = m;
        return kSoil;
    }
    if (m - push.soil_count < push.vegetation_count) {
        index = m - push.soil_count;
        return kVegetation;
    }
    if (m - push.soil_count - push.vegetation_count < push.trunk_count) {
        index = m - push.soil_count - push.vegetation_count;
        return kTrunk;
    }
    return kNone;
}

// --- tables ------------------------------------------------------------------------------------------

vec4 response4_passive_soil(int soil, float mu) {
    const ResponseCell c = response_table_cell(mu, push.response_table_size);
    const int at = (soil * push.response_table_size + c.row) * 4;
    vec4 r;
    for (int k = 0; k < 4; ++k) r[k] = interpolate_response(passive_soil[at + k], passive_soil[at + 4 + k], c.weight);
    return r;
}

vec4 response4_active_soil(int soil, float mu) {
    const ResponseCell c = response_table_cell(mu, push.response_table_size);
    const int at = (soil * push.response_table_size + c.row) * 4;
    vec4 r;
    for (int k = 0; k < 4; ++k) r[k] = interpolate_response(active_soil[at + k], active_soil[at + 4 + k], c.weight);
    return r;
}

vec4 response4_trunk(int trunk, float mu) {
    const ResponseCell c = response_table_cell(mu, push.response_table_size);
    const int at = (trunk * push.response_table_size + c.row) * 4;
    vec4 r;
    for (int k = 0; k < 4; ++k) {
        r[k] = interpolate_response(trunk_response[at + k], trunk_response[at + 4 + k], c.weight);
    }
    return r;
}

vec2 response2_smooth_soil(int soil, float mu) {
    const ResponseCell c = response_table_cell(mu, push.response_table_size);
    const int at = (soil * push.response_table_size + c.row) * 2;
    return vec2(interpolate_response(smooth_soil[at], smooth_soil[at + 2], c.weight),
                interpolate_response(smooth_soil[at + 1], smooth_soil[at + 3], c.weight));
}

vec2 response2_dihedral_ground(int soil, float mu) {
    const ResponseCell c = response_table_cell(mu, push.response_table_size);
    const int at = (soil * push.response_table_size + c.row) * 2;
    return vec2(interpolate_response(dihedral_ground[at], dihedral_ground[at + 2], c.weight),
                interpolate_response(dihedral_ground[at + 1], dihedral_ground[at + 3], c.weight));
}

// (HH, VV) of a trunk's double bounce, bilinear in incidence cosine and azimuth.
vec2 dihedral(int trunk, float mu, float azimuth) {
    const DihedralCell c = dihedral_table_cell(mu, azimuth);
    const int base = trunk * (2 * kDihedralCosines * kDihedralAzimuths);
    vec2 r;
    for (int p = 0; p < 2; ++p) {
        const int a = base + (c.row * kDihedralAzimuths + c.column) * 2 + p;
        const int b = base + (c.row * kDihedralAzimuths + c.next_column) * 2 + p;
        const int a1 = a + kDihedralAzimuths * 2;
        const int b1 = b + kDihedralAzimuths * 2;
        const float lower = interpolate_response(trunk_dihedral[a], trunk_dihedral[b], c.column_weight);
        const float upper = interpolate_response(trunk_dihedral[a1], trunk_dihedral[b1], c.column_weight);
        r[p] = interpolate_response(lower, upper, c.row_weight);
    }
    return r;
}

// An entry's scattering tables (vegetation entries first, then trunks), when present and inside their
// arrays.
bool fits(uint first, uint count, uint length) { return first <= length && count <= length - first; }

MicrowaveLut lut_of(int entry) {
    MicrowaveLut l = MicrowaveLut(false, 0, 0, 0, 0, 0, 0);
    const uint at = uint(entry) * 8u;
    const uint n_cti = lut_info[at];
    const uint n_cts = lut_info[at + 1u];
    const uint n_dphi = lut_info[at + 2u];
    if ((lut_info[at + 6u] & 1u) == 0u || n_cti == 0u || n_cts == 0u || n_dphi == 0u) return l;
    // every product stays far below 2^32 once each count is below 2^16 and the matrices fit an array
    if (n_cti > 0xFFFFu || n_cts > 0xFFFFu || n_dphi > 0xFFFFu) return l;
    const uint cells = n_cti * n_cts;
    if (cells > 0x0FFFFFFFu / n_dphi) return l;
    const uint matrices = cells * n_dphi;
    if (!fits(lut_info[at + 3u], matrices * 16u, uint(vorn_mueller_lut.length())) ||
        !fits(lut_info[at + 4u], cells, uint(vorn_cosine_cdf.length())) ||
        !fits(lut_info[at + 5u], matrices, uint(vorn_azimuth_cdf.length()))) {
        return l;
    }
    return MicrowaveLut(true, int(n_cti), int(n_cts), int(n_dphi), int(lut_info[at + 3u]), int(lut_info[at + 4u]),
                        int(lut_info[at + 5u]));
}

// --- passes -------------------------------------------------------------------------------------------

void start_ray(uint ray) {
    const vec3 origin = origins[ray].xyz;
    const vec3 d = directions[ray].xyz;
    vec3 direction;
    const bool valid = microwave_ray_direction(origin, d, direction);
    store(kPosition, origin);
    store(3u, 0u);
    store(kDirection, direction);
    store(kDepth, 0u);
    if (push.active_mode != 0u) {
        for (uint k = 0u; k < 16u; ++k) store(kThroughput + k, 0u);
        store(kThroughput, 1.0);
        store(kThroughput + 1u, 1.0);
    } else {
        store_throughput(stokes_identity());
    }
    store(kSum, vec4(0.0));
    uvec2 seed_state;
    uvec2 seed_sequence;
    microwave_ray_seed(ray, seed_state, seed_sequence);
    Pcg32 rng;
    seed(rng, seed_state, seed_sequence);
    store(kRandom, rng.state.x);
    store(kRandom + 1u, rng.state.y);
    store(kRandom + 2u, rng.inc.x);
    store(kRandom + 3u, rng.inc.y);
    store(kStatus, valid ? 0u : 2u);
    store(kSceneSeen, 0u);
    store(kFirstZ, direction.z);
    store(kCrossings, 0u);
    for (uint k = 36u; k < kStateWords; ++k) store(k, 0u);
}

// Backward path of a passive ray: emission of every interaction through the throughput so far.
void trace_passive() {
    Pcg32 rng;
    rng.state = uvec2(word(kRandom), word(kRandom + 1u));
    rng.inc = uvec2(word(kRandom + 2u), word(kRandom + 3u));
    vec3 point = vector(kPosition);
    vec3 dir = vector(kDirection);
    mat4 P = throughput();
    vec4 sum = vector4(kSum);
    int depth = int(word(kDepth));
    for (int step = 0; step < kMaxSteps; ++step) {
        SurfaceHit h;
        if (!next_surface(point, dir, h)) {
            const float sky = sky_brightness(push.air_temperature, push.atmosphere_tau, dir.z);
            add_unpolarised(sum, P, sky, sky);
            break;
        }
        if (step == 0) store(kSceneSeen, 1u);
        int index;
        vec3 normal;
        const int kind = material_kind(h, index, normal);
        const vec3 p = point + h.t * dir;
        if (kind == kNone) {
            point = p + kPastSurface * dir;
            continue;
        }
        const vec3 n = dot(normal, dir) < 0.0 ? normal : -normal;  // towards where the ray came from
        const float mu = abs(dot(dir, n));

        if (kind == kVegetation) {
            const int at = index * 8;
            if (microwave_vegetation_crossing(rng, P, vegetation[at + 6], vegetation[at + 7], mu)) {
                point = p + kPastSurface * dir;
                continue;
            }
            const float emitted = (1.0 - vegetation[at + 1]) * vegetation[at + 2];
            add_unpolarised(sum, P, emitted, emitted);
            if (++depth >= push.max_depth) break;
            const MicrowaveLut lut = lut_of(index);
            if (lut.present) {
                if (!microwave_lut_scatter(lut, rng, P, dir)) break;
            } else {
                microwave_sheet_scatter(rng, P, dir, n, mu, vegetation[at + 1], vegetation[at + 3], vegetation[at + 4]);
            }
            point = p + kPastSurface * dir;
            continue;
        }

        // Soil or trunk: emission and reflection in the surface's local basis.
        const vec4 row = kind == kSoil ? response4_passive_soil(index, mu) : response4_trunk(index, mu);
        const mat4 p_local = stokes_product(P, local_to_global(n, -dir));
        add_unpolarised(sum, p_local, row.x, row.y);
        if (++depth >= push.max_depth) break;
        vec2 specular = row.zw;
        if (kind == kSoil) {
            const vec2 smooth_part = response2_smooth_soil(index, mu);
            specular = vec2(coherent_reflectivity(row.z, smooth_part.x), coherent_reflectivity(row.w, smooth_part.y));
        }
        vec3 next_dir = dir;
        if (!microwave_surface_reflection(rng, p_local, row.z, row.w, specular.x, specular.y, n, dir, P, next_dir)) {
            break;
        }
        point = offset_ray_origin(p, n, next_dir);
        dir = next_dir;
    }
    store(kSum, sum);
    store_throughput(P);
    store(kDepth, uint(depth));
    store(kRandom, rng.state.x);
    store(kRandom + 1u, rng.state.y);
    store(kStatus, 1u);
}

// The trunk-ground double bounce: the ray mirrored about the horizontal meets the soil.
vec2 trunk_ground(int trunk, vec3 p, vec3 dir) {
    if (!(dir.z < 0.0)) return vec2(0.0);
    const vec3 to_ground = vec3(-dir.x, -dir.y, dir.z);
    vec3 point = p + kPastSurface * to_ground;
    for (int step = 0; step < kMaxSteps; ++step) {
        SurfaceHit h;
        if (!next_surface(point, to_ground, h)) return vec2(0.0);
        int index;
        vec3 normal;
        const int kind = material_kind(h, index, normal);
        if (kind == kNone || kind == kVegetation) {
            point += (h.t + kPastSurface) * to_ground;
            continue;
        }
        if (kind != kSoil) return vec2(0.0);
        const vec2 ground = response2_dihedral_ground(index, abs(dot(to_ground, normal)));
        const int at = trunk * 8;
        const float axis_azimuth = atan2f(trunk_parameters[at + 5], trunk_parameters[at + 4]);
        const bool vertical = !(sqrt(fmaxf(0.0, 1.0 - trunk_parameters[at + 6] * trunk_parameters[at + 6])) >= 1e-6);
        const vec2 hv = dihedral(trunk, abs(dir.z), atan2f(dir.y, dir.x) - (vertical ? 0.0 : axis_azimuth));
        return hv * ground;
    }
    return vec2(0.0);
}

// Single-bounce backscatter of every surface along an active ray, up to the first opaque one.
void trace_active() {
    vec3 point = vector(kPosition);
    const vec3 dir = vector(kDirection);
    vec2 t = vec2(value(kThroughput), value(kThroughput + 1u));  // one-way transmissivities (h, v)
    vec4 sum = vector4(kSum);
    const float mu_ray = incidence_cosine(dir.z);
    for (int step = 0; step < kMaxSteps; ++step) {
        SurfaceHit h;
        if (!next_surface(point, dir, h)) break;
        if (step == 0) store(kSceneSeen, 1u);
        int index;
        vec3 normal;
        const int kind = material_kind(h, index, normal);
        const vec3 p = point + h.t * dir;
        point = p + kPastSurface * dir;
        if (kind == kNone) continue;
        const float mu = incidence_cosine(dot(dir, normal));
        const vec4 two_way = microwave_two_way(t.x, t.y);
        if (kind == kSoil) {
            add_soil_backscatter(sum, two_way, response4_active_soil(index, mu), mu_ray, mu);
            break;
        }
        if (kind == kVegetation) {
            const int at = index * 8;
            const vec2 crossing = vec2(slab_transmissivity(vegetation[at + 6], mu),
                                       slab_transmissivity(vegetation[at + 7], mu));
            const MicrowaveLut lut = lut_of(index);
            if (lut.present) {
                add_vegetation_backscatter(sum, two_way, lut_mueller(lut, dir, -dir), 1.0 - crossing.x,
                                           1.0 - crossing.y, mu_ray);
            }
            t *= crossing;
            continue;
        }
        // a trunk
        const MicrowaveLut lut = lut_of(push.vegetation_count + index);
        if (lut.present) add_trunk_backscatter(sum, two_way, lut_mueller(lut, dir, -dir), mu_ray);
        add_trunk_ground_backscatter(sum, two_way, trunk_ground(index, p, dir), mu_ray);
        break;
    }
    store(kSum, sum);
    store(kStatus, 1u);
}

void finish_ray(uint ray) {
    if (word(kStatus) == 2u) {
        outputs[ray] = vec4(0.0);
        return;
    }
    vec4 sum = vector4(kSum);
    const bool scene_seen = word(kSceneSeen) != 0u;
    if (push.active_mode != 0u) {
        microwave_active_atmosphere(sum, scene_seen, value(kFirstZ), push.atmosphere_tau);
    } else {
        microwave_passive_atmosphere(sum, scene_seen, value(kFirstZ), push.air_temperature, push.atmosphere_tau);
    }
    outputs[ray] = sum;
}

void main() {
    const uint ray = (gl_WorkGroupID.y * push.groups_x + gl_WorkGroupID.x) * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
    if (ray >= push.ray_count) return;
    state_base = ray * kStateWords;
    if (push.pass_index == 0u) {
        start_ray(ray);
    } else if (push.pass_index == 1u) {
        if (word(kStatus) != 0u) return;
        if (push.active_mode != 0u) {
            trace_active();
        } else {
            trace_passive();
        }
    } else {
        finish_ray(ray);
    }
}
