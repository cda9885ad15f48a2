#version 460
// Microwave rays through the scene, one invocation a ray: the path of microwave/microwave_path.h through
// its twins (microwave_path.glsl) over the scene adapter below, which answers from the ray query and the
// material tables laid out as microwave/wavefront.h describes them.
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require

#include "microwave_wavefront_bindings.glsl"
#define VORN_COSINE_CDF_BINDING VORN_MICROWAVE_WAVEFRONT_BINDING_VornCosineCdf
#define VORN_AZIMUTH_CDF_BINDING VORN_MICROWAVE_WAVEFRONT_BINDING_VornAzimuthCdf
#define VORN_MUELLER_LUT_BINDING VORN_MICROWAVE_WAVEFRONT_BINDING_VornMuellerLut
#include "medium_transport.glsl"
#include "microwave.glsl"
#include "microwave_path.glsl"
#include "sampling.glsl"
#include "world_geometry.glsl"

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(set = 0, binding = VORN_STRUCTURE_BINDING) uniform accelerationStructureEXT scene;

// Meshes one after the other: object-space vertices (w = 1) and triangles (three vertex indices local
// to the mesh, then 0); each instance's mesh as the first vertex and triangle of that mesh and its scene
// material.
struct MicrowaveInstance {
    int first_vertex;
    int first_triangle;
    int material_id;
    int unused;
};

layout(std430, set = 0, binding = VORN_MICROWAVE_WAVEFRONT_BINDING_Origins) readonly buffer Origins { vec4 origins[]; };
layout(std430, set = 0, binding = VORN_MICROWAVE_WAVEFRONT_BINDING_Directions) readonly buffer Directions { vec4 directions[]; };
layout(std430, set = 0, binding = VORN_MICROWAVE_WAVEFRONT_BINDING_Vertices) readonly buffer Vertices { vec4 vertices[]; };
layout(std430, set = 0, binding = VORN_MICROWAVE_WAVEFRONT_BINDING_Triangles) readonly buffer Triangles { uvec4 triangles[]; };
layout(std430, set = 0, binding = VORN_MICROWAVE_WAVEFRONT_BINDING_Instances) readonly buffer Instances { MicrowaveInstance instances[]; };
layout(std430, set = 0, binding = VORN_MICROWAVE_WAVEFRONT_BINDING_Placements) readonly buffer Placements { Placement placements[]; };
layout(std430, set = 0, binding = VORN_MICROWAVE_WAVEFRONT_BINDING_MaterialMap) readonly buffer MaterialMap { int material_map[]; };
layout(std430, set = 0, binding = VORN_MICROWAVE_WAVEFRONT_BINDING_PassiveSoil) readonly buffer PassiveSoil { float passive_soil[]; };
layout(std430, set = 0, binding = VORN_MICROWAVE_WAVEFRONT_BINDING_ActiveSoil) readonly buffer ActiveSoil { float active_soil[]; };
layout(std430, set = 0, binding = VORN_MICROWAVE_WAVEFRONT_BINDING_SmoothSoil) readonly buffer SmoothSoil { float smooth_soil[]; };
layout(std430, set = 0, binding = VORN_MICROWAVE_WAVEFRONT_BINDING_Vegetation) readonly buffer Vegetation { float vegetation[]; };
layout(std430, set = 0, binding = VORN_MICROWAVE_WAVEFRONT_BINDING_LutInfo) readonly buffer LutInfo { uint lut_info[]; };
layout(std430, set = 0, binding = VORN_MICROWAVE_WAVEFRONT_BINDING_TrunkResponse) readonly buffer TrunkResponse { float trunk_response[]; };
layout(std430, set = 0, binding = VORN_MICROWAVE_WAVEFRONT_BINDING_TrunkParameters) readonly buffer TrunkParameters { float trunk_parameters[]; };
layout(std430, set = 0, binding = VORN_MICROWAVE_WAVEFRONT_BINDING_TrunkDihedral) readonly buffer TrunkDihedral { float trunk_dihedral[]; };
layout(std430, set = 0, binding = VORN_MICROWAVE_WAVEFRONT_BINDING_DihedralGround) readonly buffer DihedralGround { float dihedral_ground[]; };
layout(std430, set = 0, binding = VORN_MICROWAVE_WAVEFRONT_BINDING_Outputs) writeonly buffer Outputs { vec4 outputs[]; };

layout(push_constant) uniform MicrowavePush {
    uint ray_count;
    uint unused2;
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

// --- scene --------------------------------------------------------------------------------------------

// The material kind of a scene material and its index within the kind.
int material_kind(int material, out int index) {
    index = -1;
    if (material < 0 || material >= int(material_map.length())) return kMicrowaveNone;
    const int m = material_map[material];
    if (m < 0) return kMicrowaveNone;
    if (m < push.soil_count) {
        index = m;
        return kMicrowaveSoilKind;
    }
    if (m - push.soil_count < push.vegetation_count) {
        index = m - push.soil_count;
        return kMicrowaveVegetationKind;
    }
    if (m - push.soil_count - push.vegetation_count < push.trunk_count) {
        index = m - push.soil_count - push.vegetation_count;
        return kMicrowaveTrunkKind;
    }
    return kMicrowaveNone;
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

// --- the scene adapter of microwave_path.glsl ----------------------------------------------------------

// The closest surface with the hit record every program makes (set_instanced_hit_normals); the path
// reads only its geometric normal, so the vertex normals are not bound.
bool microwave_scene_closest(vec3 point, vec3 dir, inout MicrowaveSurface s) {
    rayQueryEXT query;
    rayQueryInitializeEXT(query, scene, gl_RayFlagsOpaqueEXT, 0xFF, point, kTransportNear, dir, kTransportFar);
    while (rayQueryProceedEXT(query)) {
    }
    if (rayQueryGetIntersectionTypeEXT(query, true) != gl_RayQueryCommittedIntersectionTriangleEXT) return false;
    const int instance = rayQueryGetIntersectionInstanceCustomIndexEXT(query, true);
    const MicrowaveInstance placed = instances[instance];
    // the structure holds the mesh's triangles in its own order; the table names the mesh's triangle
    const uint triangle = triangles[placed.first_triangle + rayQueryGetIntersectionPrimitiveIndexEXT(query, true)].w;
    const uvec4 corners = triangles[placed.first_triangle + int(triangle)];
    const vec2 uv = rayQueryGetIntersectionBarycentricsEXT(query, true);
    HitRecord record = hit_record();
    set_instanced_hit_normals(record, placement_transform(placements[instance]),
                              vertices[placed.first_vertex + corners.x].xyz,
                              vertices[placed.first_vertex + corners.y].xyz,
                              vertices[placed.first_vertex + corners.z].xyz, false, vec3(0.0), vec3(0.0), vec3(0.0),
                              uv.x, uv.y, dir);
    s.t = rayQueryGetIntersectionTEXT(query, true);
    s.normal = record.geometric_normal;
    s.kind = material_kind(placed.material_id, s.index);
    return true;
}

vec4 microwave_scene_soil_emission(int soil, float mu) { return response4_passive_soil(soil, mu); }
vec2 microwave_scene_soil_smooth(int soil, float mu) { return response2_smooth_soil(soil, mu); }
vec4 microwave_scene_soil_backscatter(int soil, float mu) { return response4_active_soil(soil, mu); }
vec4 microwave_scene_trunk_emission(int trunk, float mu) { return response4_trunk(trunk, mu); }

MicrowaveVegetation microwave_scene_vegetation(int v) {
    const int at = v * 8;
    return MicrowaveVegetation(vegetation[at + 6], vegetation[at + 7], vegetation[at + 1], vegetation[at + 2],
                               vegetation[at + 3], vegetation[at + 4]);
}

MicrowaveLut microwave_scene_vegetation_lut(int v) { return lut_of(v); }
MicrowaveLut microwave_scene_trunk_lut(int trunk) { return lut_of(push.vegetation_count + trunk); }

vec2 microwave_scene_trunk_ground(int trunk, int soil, vec3 ground_normal, vec3 dir) {
    const vec3 to_ground = vec3(-dir.x, -dir.y, dir.z);
    const vec2 ground = response2_dihedral_ground(soil, abs(dot(to_ground, ground_normal)));
    const int at = trunk * 8;
    const float axis_azimuth = atan2f(trunk_parameters[at + 5], trunk_parameters[at + 4]);
    const bool vertical = !(sqrt(fmaxf(0.0, 1.0 - trunk_parameters[at + 6] * trunk_parameters[at + 6])) >= 1e-6);
    const vec2 hv = dihedral(trunk, abs(dir.z), atan2f(dir.y, dir.x) - (vertical ? 0.0 : axis_azimuth));
    return hv * ground;
}

void main() {
    const uint ray = (gl_WorkGroupID.y * push.groups_x + gl_WorkGroupID.x) * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
    if (ray >= push.ray_count) return;
    const RepetitiveConfig tiling = RepetitiveConfig(push.repetitions, push.tile_x, push.tile_y);
    if (push.active_mode != 0u) {
        outputs[ray] = trace_microwave_active(tiling, origins[ray].xyz, directions[ray].xyz, push.atmosphere_tau);
        return;
    }
    uvec2 seed_state;
    uvec2 seed_sequence;
    microwave_ray_seed(ray, seed_state, seed_sequence);
    Pcg32 rng;
    seed(rng, seed_state, seed_sequence);
    outputs[ray] = trace_microwave_passive(tiling, origins[ray].xyz, directions[ray].xyz, push.max_depth,
                                           push.air_temperature, push.atmosphere_tau, rng);
}
