#version 460
// LiDAR pulses through the scene. Waveform mode: one invocation per (pulse, footprint sample) traces the
// sample's beam ray and adds the energy that surfaces and the leaves of optical turbid media return
// into the range bins of its pulse. Direct mode: one invocation per pulse appends the first surface it
// hits inside the range window as one point. The host convolves the waveforms with the pulse and
// finds their peaks. The returned energy is the CPU tracer's (core/lidar.h through lidar.glsl); the
// leaves of a bin are binned as the ray walks through the media, bin after bin, so their returns need
// no per-ray bin arrays.
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require

#define VORN_SPECTRAL_TABLE_BINDING 7
#define VORN_OPTICAL_MEDIA_BINDING 15
#include "lidar.glsl"
#include "lidar_beam.glsl"
#include "medium_transport.glsl"
#include "optical_turbid_media.glsl"
#include "spectral_table.glsl"
#include "world_geometry.glsl"

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform accelerationStructureEXT scene;

// Meshes in mesh-id order, their vertices, normals and triangles one after the other.
struct LidarMesh {
    int first_vertex;
    int first_normal;  // -1: the mesh has no normals
    int first_triangle;
    int material_id;
};
struct LidarInstance {
    vec4 world_to_object[3];  // rows of the row-major 3x4 inverse of the instance transform
    ivec4 mesh;               // x: mesh id
};

layout(std430, set = 0, binding = 1) readonly buffer Vertices { vec4 vertices[]; };
layout(std430, set = 0, binding = 2) readonly buffer Normals { vec4 normals[]; };
layout(std430, set = 0, binding = 3) readonly buffer Triangles { uvec4 triangles[]; };
layout(std430, set = 0, binding = 4) readonly buffer Meshes { LidarMesh meshes[]; };
layout(std430, set = 0, binding = 5) readonly buffer Instances { LidarInstance instances[]; };
layout(std430, set = 0, binding = 6) readonly buffer Materials { SurfaceMaterial materials[]; };
layout(std430, set = 0, binding = 8) readonly buffer PulseOrigins { vec4 pulse_origins[]; };
layout(std430, set = 0, binding = 9) readonly buffer PulseDirections { vec4 pulse_directions[]; };
layout(std430, set = 0, binding = 10) readonly buffer BeamSamples { vec4 beam_samples[]; };
layout(std430, set = 0, binding = 11) readonly buffer BeamWeights { float beam_weights[]; };
// f32 values held as their bits: several beam rays of a pulse add into one bin
layout(std430, set = 0, binding = 12) buffer Waveform { uint waveform[]; };
layout(std430, set = 0, binding = 13) writeonly buffer DirectReturns { float direct_returns[]; };
layout(std430, set = 0, binding = 14) buffer ReturnCounter { uint return_counter; };
layout(std430, set = 0, binding = 16) readonly buffer MaterialMedia { int material_medium_ids[]; };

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
} push;

const float kLargestCoordinate = 1.844e18;  // coordinates beyond are not traced, as on the CPU

struct SurfaceHit {
    bool hit;
    float t;
    int instance;
    int primitive;
    vec2 barycentrics;  // weights of the triangle's second and third vertex
    bool back_face;
};

vec3 to_world_normal(int instance, vec3 v);

bool traceable(vec3 origin, vec3 direction) {
    return all(lessThanEqual(abs(origin), vec3(kLargestCoordinate))) &&
           all(lessThanEqual(abs(direction), vec3(kLargestCoordinate)));
}

SurfaceHit closest_hit(vec3 origin, vec3 direction) {
    SurfaceHit h = SurfaceHit(false, kTransportFar, -1, -1, vec2(0.0), false);
    if (!traceable(origin, direction)) return h;
    rayQueryEXT query;
    rayQueryInitializeEXT(query, scene, gl_RayFlagsOpaqueEXT, 0xFF, origin, kTransportNear, direction, kTransportFar);
    while (rayQueryProceedEXT(query)) {
    }
    if (rayQueryGetIntersectionTypeEXT(query, true) != gl_RayQueryCommittedIntersectionTriangleEXT) return h;
    h.hit = true;
    h.t = rayQueryGetIntersectionTEXT(query, true);
    h.instance = rayQueryGetIntersectionInstanceCustomIndexEXT(query, true);
    h.primitive = rayQueryGetIntersectionPrimitiveIndexEXT(query, true);
    h.barycentrics = rayQueryGetIntersectionBarycentricsEXT(query, true);
    // Facing as the CPU judges it (set_hit_normals): against the winding's world normal. The normal matrix
    // (the inverse transpose) turns a mirroring instance's normals over; the winding's normal keeps them.
    const LidarMesh mesh = meshes[instances[h.instance].mesh.x];
    const uvec3 tri = triangles[mesh.first_triangle + h.primitive].xyz;
    const vec3 p = vertices[mesh.first_vertex + int(tri.x)].xyz;
    const vec3 q = vertices[mesh.first_vertex + int(tri.y)].xyz;
    const vec3 r = vertices[mesh.first_vertex + int(tri.z)].xyz;
    const bool mirrored = determinant(mat3(rayQueryGetIntersectionObjectToWorldEXT(query, true))) < 0.0;
    const vec3 normal = to_world_normal(h.instance, cross(q - p, r - p));
    HitRecord record = hit_record();
    set_hit_normals(record, mirrored ? -normal : normal, false, vec3(0.0), direction);
    h.back_face = record.is_back_face;
    return h;
}

vec3 hit_position(vec3 origin, vec3 direction, float t) { return origin + t * direction; }

int hit_mesh(SurfaceHit h) { return instances[h.instance].mesh.x; }

int hit_material(SurfaceHit h) { return meshes[hit_mesh(h)].material_id; }

// The normal matrix of an instance (transpose of the inverse of its linear part) applied to v.
vec3 to_world_normal(int instance, vec3 v) {
    return v.x * instances[instance].world_to_object[0].xyz + v.y * instances[instance].world_to_object[1].xyz +
           v.z * instances[instance].world_to_object[2].xyz;
}

// Unit shading normal in world space: the interpolated vertex normals where the mesh has them and they
// do not cancel, else the triangle's geometric normal. Its orientation is not used.
vec3 shading_normal(SurfaceHit h) {
    const LidarMesh mesh = meshes[hit_mesh(h)];
    const uvec3 tri = triangles[mesh.first_triangle + h.primitive].xyz;
    if (mesh.first_normal >= 0) {
        const float u = h.barycentrics.x;
        const float v = h.barycentrics.y;
        const vec3 n = (1.0 - u - v) * normals[mesh.first_normal + int(tri.x)].xyz +
                       u * normals[mesh.first_normal + int(tri.y)].xyz + v * normals[mesh.first_normal + int(tri.z)].xyz;
        const vec3 world = to_world_normal(h.instance, n);
        const float l = sqrt(dot(world, world));
        if (l > 0.0) return world / l;
    }
    const vec3 p = vertices[mesh.first_vertex + int(tri.x)].xyz;
    const vec3 q = vertices[mesh.first_vertex + int(tri.y)].xyz;
    const vec3 r = vertices[mesh.first_vertex + int(tri.z)].xyz;
    const vec3 g = to_world_normal(h.instance, cross(q - p, r - p));
    const float l = sqrt(dot(g, g));
    return l > 0.0 ? g / l : vec3(0.0, 0.0, 1.0);
}

bool valid_material(int material_id) { return material_id >= 0 && material_id < push.num_materials; }

void add_to_waveform(uint index, float value) {
    uint expected = waveform[index];
    for (;;) {
        const uint desired = floatBitsToUint(uintBitsToFloat(expected) + value);
        const uint actual = atomicCompSwap(waveform[index], expected, desired);
        if (actual == expected) break;
        expected = actual;
    }
}

// --- optical turbid media along a ray --------------------------------------------------------------

// Medium that a hit material bounds, or -1.
int boundary_medium(int material_id) {
    if (material_id < 0 || material_id >= int(material_medium_ids.length())) return -1;
    const int medium = material_medium_ids[material_id];
    return medium < push.num_media ? medium : -1;
}

// Media containing `origin`: along one probe ray, the first boundary hit of each instance tells
// whether the origin lies inside it.
ActiveMediumList collect_enclosing_media(vec3 origin, vec3 direction) {
    ActiveMediumList list = empty_active_medium_list();
    int seen[kMaxTransportSteps];
    int seen_count = 0;
    for (int step = 0; step < kMaxTransportSteps; ++step) {
        const SurfaceHit h = closest_hit(origin, direction);
        if (!h.hit) break;
        const int medium = boundary_medium(hit_material(h));
        if (medium >= 0) {
            bool known = false;
            for (int k = 0; k < seen_count; ++k) known = known || seen[k] == h.instance;
            if (!known) {
                seen[seen_count++] = h.instance;
                const int orientation = vorn_optical_media[medium].orientation;
                const bool leaving = (orientation == 1 && h.back_face) || (orientation == -1 && !h.back_face);
                if (leaving && find_active_medium(list, medium, h.instance) < 0) {
                    if (list.count == kMaxActiveMedia) break;
                    list.medium_ids[list.count] = medium;
                    list.instance_ids[list.count] = h.instance;
                    list.path_lengths[list.count] = 0.0;
                    ++list.count;
                }
            }
        }
        origin = hit_position(origin, direction, h.t) + kPastSurface * direction;
    }
    return list;
}

// Leaves seen so far along a beam ray, in bins of increasing range.
struct LeafBins {
    float optical_depth;       // extinction x resolution over every binned bin
    float extinction_before;   // extinction over every binned bin but the last
    float extinction_total;    // extinction over every binned bin
    int last_bin;              // -1 before the first
    float last_extinction;
};

// The beam ray's pulse waveform, which lidar_sink_add adds the returns of the lidar_beam.glsl steps to.
uint g_waveform_base;

void lidar_sink_add(int k, int l, float value) {
    add_to_waveform(g_waveform_base + uint(k) * uint(push.num_wavelengths) + uint(l), value);
}

int table_size() { return int(vorn_spectral_table.length()); }

// The material of `material_id`, and whether there is one.
bool has_material(int material_id) { return valid_material(material_id); }
SurfaceMaterial material_or_none(int material_id) {
    SurfaceMaterial material = SurfaceMaterial(0, 0, 0, 0u, float[8](0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0));
    if (valid_material(material_id)) material = materials[material_id];
    return material;
}

// Backscatter at wavelength l of the leaves of `medium`, seen with extinction `sigma` along the ray.
float medium_backscatter(int medium, float sigma, float mu, int l) {
    const int material_id = vorn_optical_media[medium].material_id;
    return lidar_medium_backscatter(vorn_optical_media[medium], has_material(material_id), material_or_none(material_id),
                                    sigma, mu, l, table_size(), push.num_bands);
}

// The bins whose centres lie on the path interval [a, b) inside the media of `list`: their returns go
// into the pulse's waveform and their extinction into `bins`.
void bin_leaves(ActiveMediumList list, float a, float b, vec3 direction, float energy, inout LeafBins bins) {
    if (list.count == 0) return;
    const LidarBinSpan span = lidar_bin_span(a, b, push.min_range, push.max_range, push.range_resolution, push.num_bins);
    const float mu = lidar_beam_mu(direction);
    float sigma[kMaxActiveMedia];
    float extinction = 0.0;
    for (int j = 0; j < list.count; ++j) {
        sigma[j] = medium_extinction(list.medium_ids[j], direction);
        if (sigma[j] > 0.0) extinction += sigma[j];
    }
    for (int k = span.first; k <= span.last; ++k) {
        const float scale = lidar_bin_return_scale(k, extinction, bins.optical_depth, energy, push.sensor_area,
                                                   push.range_resolution, push.min_range);
        if (scale > 0.0) {
            for (int l = 0; l < push.num_wavelengths; ++l) {
                float returned = 0.0;
                for (int j = 0; j < list.count; ++j) returned += medium_backscatter(list.medium_ids[j], sigma[j], mu, l);
                add_lidar_medium_event(k, l, returned, scale);
            }
        }
        bins.optical_depth += extinction * push.range_resolution;
        bins.extinction_before = bins.extinction_total;
        bins.extinction_total += extinction;
        bins.last_bin = k;
        bins.last_extinction = extinction;
    }
}

// --- returns -----------------------------------------------------------------------------------------

// The Lambertian return of a surface at `range` into its bin, through the leaves binned before it.
void surface_return(SurfaceHit h, vec3 direction, float range, float energy, LeafBins bins) {
    const int k = lidar_range_bin(range, push.min_range, push.max_range, push.range_resolution, push.num_bins);
    if (k < 0) return;
    float transmittance = 1.0;
    if (push.num_media > 0) {
        const bool binned = bins.last_bin == k;
        transmittance = lidar_surface_transmittance(binned ? bins.extinction_before : bins.extinction_total,
                                                    push.range_resolution, binned ? bins.last_extinction : 0.0);
    }
    const float c = abs(dot(shading_normal(h), direction));
    const int material_id = hit_material(h);
    add_lidar_surface_event(has_material(material_id), material_or_none(material_id), h.back_face, k, range, c, energy,
                            transmittance, push.sensor_area, table_size(), push.num_bands, push.num_wavelengths);
}

void trace_beam_ray(uint pulse, uint sample_index) {
    const vec3 origin = pulse_origins[pulse].xyz;
    const vec3 direction = lidar_beam_direction(pulse_directions[pulse].xyz, beam_samples[sample_index].x,
                                                beam_samples[sample_index].y, tan(push.beam_half_angle));
    const float energy = lidar_weighted_energy(beam_weights[sample_index], push.pulse_energy);
    g_waveform_base = pulse * uint(push.num_bins) * uint(push.num_wavelengths);
    LeafBins bins = LeafBins(0.0, 0.0, 0.0, -1, 0.0);

    if (push.num_media == 0) {
        const SurfaceHit h = closest_hit(origin, direction);
        if (h.hit) {
            const vec3 p = hit_position(origin, direction, h.t);
            surface_return(h, direction, length(p - origin), energy, bins);
        }
        return;
    }

    ActiveMediumList list = collect_enclosing_media(origin, direction);
    vec3 point = origin;
    float travelled = 0.0;
    for (int step = 0; step < kMaxTransportSteps; ++step) {
        const SurfaceHit h = closest_hit(point, direction);
        if (!h.hit) return;
        if (travelled + h.t > push.max_range) {
            bin_leaves(list, travelled, push.max_range, direction, energy, bins);
            return;
        }
        bin_leaves(list, travelled, travelled + h.t, direction, energy, bins);
        const int medium = boundary_medium(hit_material(h));
        if (medium < 0) {
            surface_return(h, direction, travelled + h.t, energy, bins);
            return;
        }
        if (!toggle_active_medium(list, medium, h.instance)) return;
        point = hit_position(point, direction, h.t) + direction * kPastSurface;
        travelled += h.t + kPastSurface;
    }
}

// The first surface of any kind along the pulse, as one point: x, y, z, intensity, pulse, range.
void direct_return(uint pulse) {
    const vec3 origin = pulse_origins[pulse].xyz;
    const vec3 direction = pulse_directions[pulse].xyz;
    const SurfaceHit h = closest_hit(origin, direction);
    if (!h.hit) return;
    const vec3 p = hit_position(origin, direction, h.t);
    const float range = length(p - origin);
    if (!(range >= push.min_range && range <= push.max_range)) return;
    const int material_id = hit_material(h);
    const float reflectance =
        valid_material(material_id) ? table_value_or_zero(table_size(), uint(materials[material_id].spectral_offset)) : 0.0;
    const float intensity = lidar_direct_intensity(abs(dot(shading_normal(h), direction)), reflectance,
                                                   push.pulse_energy, push.sensor_area, range);
    const uint slot = atomicAdd(return_counter, 1u);
    if (slot >= uint(push.num_pulses)) return;
    const uint at = slot * 6u;
    direct_returns[at] = p.x;
    direct_returns[at + 1u] = p.y;
    direct_returns[at + 2u] = p.z;
    direct_returns[at + 3u] = intensity;
    direct_returns[at + 4u] = float(pulse);
    direct_returns[at + 5u] = range;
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
