#version 460
// LiDAR pulses through the scene. Waveform mode: one invocation per (pulse, footprint sample) traces the
// sample's beam ray and adds the energy that surfaces and the leaves of optical turbid media return
// into the range bins of its pulse. Direct mode: one invocation per pulse appends the first surface it
// hits inside the range window as one point. The host convolves the waveforms with the pulse and
// finds their peaks. The beam loop and the direct point are the CPU tracer's (lidar_path.glsl, the twin
// of core/lidar_path.h); the leaves of a bin are binned as the ray walks through the media, bin after bin,
// so their returns need no per-ray bin arrays.
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require

#include "lidar_bindings.glsl"
#define VORN_SPECTRAL_TABLE_BINDING VORN_LIDAR_BINDING_VornSpectralTable
#define VORN_OPTICAL_MEDIA_BINDING VORN_LIDAR_BINDING_VornOpticalMedia
#include "optical_turbid_media.glsl"
#include "lidar_path.glsl"
#include "spectral_table.glsl"
#include "ray_start.glsl"

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(set = 0, binding = VORN_STRUCTURE_BINDING) uniform accelerationStructureEXT scene;

// The device scene tables: meshes in mesh-id order, then a record of the totals, their vertices, normals
// and triangles one after the other.
struct LidarMesh {
    int first_vertex;
    int first_normal;  // a mesh without normals starts where the next one does
    int first_triangle;
    int material_id;
};
struct LidarInstance {
    ivec4 mesh;  // x: mesh id; the placement is in Placements
};

layout(std430, set = 0, binding = VORN_LIDAR_BINDING_Vertices) readonly buffer Vertices { vec4 vertices[]; };
layout(std430, set = 0, binding = VORN_LIDAR_BINDING_Normals) readonly buffer Normals { vec4 normals[]; };
layout(std430, set = 0, binding = VORN_LIDAR_BINDING_Triangles) readonly buffer Triangles { uvec4 triangles[]; };
layout(std430, set = 0, binding = VORN_LIDAR_BINDING_Meshes) readonly buffer Meshes { LidarMesh meshes[]; };
layout(std430, set = 0, binding = VORN_LIDAR_BINDING_Instances) readonly buffer Instances { LidarInstance instances[]; };
layout(std430, set = 0, binding = VORN_LIDAR_BINDING_Placements) readonly buffer Placements { Placement placements[]; };
layout(std430, set = 0, binding = VORN_LIDAR_BINDING_Materials) readonly buffer Materials { SurfaceMaterial materials[]; };
layout(std430, set = 0, binding = VORN_LIDAR_BINDING_PulseOrigins) readonly buffer PulseOrigins { vec4 pulse_origins[]; };
layout(std430, set = 0, binding = VORN_LIDAR_BINDING_PulseDirections) readonly buffer PulseDirections { vec4 pulse_directions[]; };
layout(std430, set = 0, binding = VORN_LIDAR_BINDING_BeamSamples) readonly buffer BeamSamples { vec4 beam_samples[]; };
layout(std430, set = 0, binding = VORN_LIDAR_BINDING_BeamWeights) readonly buffer BeamWeights { float beam_weights[]; };
// f32 values held as their bits: several beam rays of a pulse add into one bin
layout(std430, set = 0, binding = VORN_LIDAR_BINDING_Waveform) buffer Waveform { uint waveform[]; };
layout(std430, set = 0, binding = VORN_LIDAR_BINDING_DirectReturns) writeonly buffer DirectReturns { float direct_returns[]; };
// the direct points, and the beam rays (direct: pulses) whose first surface lay before min_range
layout(std430, set = 0, binding = VORN_LIDAR_BINDING_ReturnCounter) buffer ReturnCounter {
    uint return_counter;
    uint rays_before_window;
};
layout(std430, set = 0, binding = VORN_LIDAR_BINDING_MaterialMedia) readonly buffer MaterialMedia { int material_medium_ids[]; };

layout(push_constant) uniform LidarPush {
    int num_pulses;
    int n_samples;
    int num_bins;
    int num_wavelengths;
    int num_bands;
    int num_materials;
    uint groups_x;
    uint direct_mode;
    float beam_half_angle;
    float pulse_energy;
    float sensor_area;
    float range_resolution;
    float min_range;
    float max_range;
    int num_media;
    float trace_box[6];  // the scene's traced box, where pulses from far off start (start_ray)
} push;

const float kLargestCoordinate = 1.844e18;  // coordinates beyond are not traced, as on the CPU

bool traceable(vec3 origin, vec3 direction) {
    return all(lessThanEqual(abs(origin), vec3(kLargestCoordinate))) &&
           all(lessThanEqual(abs(direction), vec3(kLargestCoordinate)));
}

// --- the Scene of lidar_path.glsl ------------------------------------------------------------------

// The closest hit as the CPU scene records it (set_instanced_hit_normals): facing judged against the
// winding's world normal, the shading normal interpolated from the vertex normals where the mesh has them.
HitRecord transport_closest(vec3 origin, vec3 direction) {
    HitRecord record = hit_record();
    record.t = kTransportFar;
    if (!traceable(origin, direction)) return record;
    const RayStart start = start_ray(push.trace_box, origin, direction, kTransportNear, kTransportFar);
    if (start.misses) return record;
    rayQueryEXT query;
    rayQueryInitializeEXT(query, scene, gl_RayFlagsOpaqueEXT, 0xFF, start.origin, start.t_near, direction, start.t_far);
    while (rayQueryProceedEXT(query)) {
    }
    if (rayQueryGetIntersectionTypeEXT(query, true) != gl_RayQueryCommittedIntersectionTriangleEXT) return record;
    record.hit = true;
    const float t = rayQueryGetIntersectionTEXT(query, true);
    record.t = t + start.skipped;
    record.position = start.origin + t * direction;
    const int instance = rayQueryGetIntersectionInstanceCustomIndexEXT(query, true);
    const vec2 uv = rayQueryGetIntersectionBarycentricsEXT(query, true);
    const int mesh_id = instances[instance].mesh.x;
    const LidarMesh mesh = meshes[mesh_id];
    // the structure holds the mesh's triangles in its own order; the table names the mesh's triangle
    const int primitive = int(triangles[mesh.first_triangle + rayQueryGetIntersectionPrimitiveIndexEXT(query, true)].w);
    record.instance_id = instance;
    record.primitive_id = primitive;
    record.material_id = mesh.material_id;
    const ivec3 tri = ivec3(triangles[mesh.first_triangle + primitive].xyz);
    const bool has_normals = meshes[mesh_id + 1].first_normal > mesh.first_normal;
    vec3 n[3] = vec3[3](vec3(0.0), vec3(0.0), vec3(0.0));
    if (has_normals) {
        for (int k = 0; k < 3; ++k) n[k] = normals[mesh.first_normal + tri[k]].xyz;
    }
    set_instanced_hit_normals(record, placement_transform(placements[instance]),
                              vertices[mesh.first_vertex + tri.x].xyz, vertices[mesh.first_vertex + tri.y].xyz,
                              vertices[mesh.first_vertex + tri.z].xyz, has_normals, n[0], n[1], n[2], uv.x, uv.y,
                              direction);
    return record;
}

// Medium that a hit material bounds, or -1.
int transport_boundary_medium(int material_id) {
    if (material_id < 0 || material_id >= int(material_medium_ids.length())) return -1;
    const int medium = material_medium_ids[material_id];
    return medium < push.num_media ? medium : -1;
}
int transport_medium_orientation(int medium) { return vorn_optical_media[medium].orientation; }
int transport_media_count() { return push.num_media; }

bool lidar_scene_has_material(int material_id) { return material_id >= 0 && material_id < push.num_materials; }
SurfaceMaterial lidar_scene_material(int material_id) {
    SurfaceMaterial material = SurfaceMaterial(0, 0, 0, 0u, float[8](0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0));
    if (lidar_scene_has_material(material_id)) material = materials[material_id];
    return material;
}

void add_to_waveform(uint index, float value) {
    uint expected = waveform[index];
    for (;;) {
        const uint desired = floatBitsToUint(uintBitsToFloat(expected) + value);
        const uint actual = atomicCompSwap(waveform[index], expected, desired);
        if (actual == expected) break;
        expected = actual;
    }
}

// The beam ray's pulse waveform, which lidar_sink_add adds the returns of the lidar_beam.glsl steps to.
uint g_waveform_base;

void lidar_sink_add(int k, int l, float value) {
    add_to_waveform(g_waveform_base + uint(k) * uint(push.num_wavelengths) + uint(l), value);
}

LidarPathSettings path_settings() {
    return LidarPathSettings(push.min_range, push.max_range, push.range_resolution, push.num_bins,
                             push.num_wavelengths, push.sensor_area, int(vorn_spectral_table.length()),
                             push.num_bands);
}

void trace_beam_ray(uint pulse, uint sample_index) {
    const vec3 origin = pulse_origins[pulse].xyz;
    const vec3 direction = lidar_beam_direction(pulse_directions[pulse].xyz, beam_samples[sample_index].x,
                                                beam_samples[sample_index].y, tan(push.beam_half_angle));
    g_waveform_base = pulse * uint(push.num_bins) * uint(push.num_wavelengths);
    if (trace_lidar_beam_sample(origin, direction, lidar_weighted_energy(beam_weights[sample_index], push.pulse_energy),
                                path_settings())) {
        atomicAdd(rays_before_window, 1u);
    }
}

// The first surface of any kind along the pulse, as one point: x, y, z, intensity, pulse, range.
void direct_return(uint pulse) {
    LidarDirectPoint point;
    if (!lidar_direct_point(pulse_origins[pulse].xyz, pulse_directions[pulse].xyz, path_settings(), push.pulse_energy,
                            point)) {
        if (point.before_window) atomicAdd(rays_before_window, 1u);
        return;
    }
    const uint slot = atomicAdd(return_counter, 1u);
    if (slot >= uint(push.num_pulses)) return;
    const uint at = slot * 6u;
    direct_returns[at] = point.position.x;
    direct_returns[at + 1u] = point.position.y;
    direct_returns[at + 2u] = point.position.z;
    direct_returns[at + 3u] = point.intensity;
    direct_returns[at + 4u] = float(pulse);
    direct_returns[at + 5u] = point.range;
}

void main() {
    const uint index = (gl_WorkGroupID.y * push.groups_x + gl_WorkGroupID.x) * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
    if (push.direct_mode != 0u) {
        if (index < uint(push.num_pulses)) direct_return(index);
        return;
    }
    const uint samples = uint(push.n_samples);
    if (index >= uint(push.num_pulses) * samples) return;
    trace_beam_ray(index / samples, index % samples);
}
