#version 460
// Turbid leaf reverse ray tracing: for every virtual leaf sample and band, the irradiance on the leaf's
// upper (top) and lower (bottom) face, its direct-sun part and the sample's probability of seeing the
// sun, as the CPU tracer computes them. One invocation traces one ray of one band of one sample: a
// cosine-weighted path from each face through surfaces and the optical turbid media, and, for the
// sample's first ray, the direct sun with its transmittance through media and leaves. In a periodic scene
// paths and sun walks re-enter through the opposite tile wall and probe the media there anew.
//
// Items are numbered sample-major, then band, then ray, so the rays of one (sample, band) are
// neighbours; a workgroup adds up each run of equal (sample, band) in shared memory and adds the run's
// sum to the output with one float addition by compare-and-swap on the value's bits (the context
// enables no float atomics, shaderBufferFloat32AtomicAdd). Runs that span workgroups meet in that
// addition, so the last bits of a sum may depend on the order the device runs the groups in.
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require

#define VORN_SPECTRAL_TABLE_BINDING 7
#define VORN_OPTICAL_MEDIA_BINDING 8
#include "element_transport.glsl"
#include "leaf_transport.glsl"
#include "medium_transport.glsl"
#include "optical_turbid_media.glsl"
#include "random_streams.glsl"
#include "sky.glsl"
#include "transport_steps.glsl"

const uint kGroupSize = 64u;
const float kNoCollision = 3.4028234663852886e38;
const float kDefaultLeafEmissivity = 0.98000001907348633;

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform accelerationStructureEXT scene;

struct InstanceRecord {
    float world_to_object[12];  // row-major 3 x 4
    int mesh_id;
    uint primitive_offset;
    uint unused0;
    uint unused1;
};

struct MaterialRecord {
    int type;
    int spectral_offset;
    int reserved;
    uint unused;
    float params[8];
};

layout(std430, set = 0, binding = 1) readonly buffer MeshVertices { vec4 mesh_vertices[]; };
layout(std430, set = 0, binding = 2) readonly buffer MeshNormals { vec4 mesh_normals[]; };
layout(std430, set = 0, binding = 3) readonly buffer MeshTriangles { uvec4 mesh_triangles[]; };
// Per mesh: first vertex, first normal, first triangle, material; one closing record of the totals.
layout(std430, set = 0, binding = 4) readonly buffer MeshTable { ivec4 mesh_table[]; };
layout(std430, set = 0, binding = 5) readonly buffer InstanceTable { InstanceRecord instance_table[]; };
layout(std430, set = 0, binding = 6) readonly buffer MaterialTable { MaterialRecord material_table[]; };
layout(std430, set = 0, binding = 9) readonly buffer MaterialMedia { int material_medium_ids[]; };
layout(std430, set = 0, binding = 10) readonly buffer Positions { vec4 sample_positions[]; };
layout(std430, set = 0, binding = 11) readonly buffer Normals { vec4 sample_normals[]; };
layout(std430, set = 0, binding = 12) readonly buffer MediumIds { int sample_medium_ids[]; };
layout(std430, set = 0, binding = 13) readonly buffer InstanceIds { int sample_instance_ids[]; };
layout(std430, set = 0, binding = 14) readonly buffer ActiveOffsets { int active_offsets[]; };
layout(std430, set = 0, binding = 15) readonly buffer ActiveMediumIds { int active_medium_ids[]; };
layout(std430, set = 0, binding = 16) readonly buffer ActiveInstanceIds { int active_instance_ids[]; };
layout(std430, set = 0, binding = 17) readonly buffer MediumReflectance { float medium_reflectance[]; };
layout(std430, set = 0, binding = 18) readonly buffer MediumBackReflectance { float medium_back_reflectance[]; };
layout(std430, set = 0, binding = 19) readonly buffer MediumTransmittance { float medium_transmittance[]; };
layout(std430, set = 0, binding = 20) readonly buffer SunIrradiance { float sun_irradiance[]; };
layout(std430, set = 0, binding = 21) readonly buffer SkyRadiance { float sky_diffuse_radiance[]; };
layout(std430, set = 0, binding = 22) readonly buffer DirectionalSky { float call_sky_table[]; };
layout(std430, set = 0, binding = 23) buffer TopOutput { uint top_bits[]; };
layout(std430, set = 0, binding = 24) buffer BottomOutput { uint bottom_bits[]; };
layout(std430, set = 0, binding = 25) writeonly buffer DirectTopOutput { float direct_top_output[]; };
layout(std430, set = 0, binding = 26) writeonly buffer DirectBottomOutput { float direct_bottom_output[]; };
layout(std430, set = 0, binding = 27) writeonly buffer SunlitOutput { float sunlit_output[]; };
layout(std430, set = 0, binding = 28) readonly buffer InstanceLongwave { float instance_lw_radiance[]; };
layout(std430, set = 0, binding = 29) readonly buffer InstanceEmissivity { float instance_emissivity[]; };
layout(std430, set = 0, binding = 30) readonly buffer PrimitiveTemperature { float primitive_temperature[]; };
layout(std430, set = 0, binding = 31) readonly buffer PrimitiveEmissivity { float primitive_emissivity[]; };

layout(push_constant) uniform TurbidLeafRrtPush {
    uint n_samples;
    uint n_bands;
    uint rays_per_sample;
    uint max_depth;
    uint n_media;  // rows of the medium optics
    uint n_materials;
    uint directional_count;
    uint directional;
    float sun_x;
    float sun_y;
    float sun_z;
    uint groups_x;
    uint thermal_mode;
    uint seed;
    int repetitions;  // the periodic tiling; 0 for none
    float scene_x_size;
    float scene_y_size;
} pc;

VORN_DEFINE_LOOKUP_SKY_TABLE(lookup_call_sky_table, call_sky_table)

vec3 sun;
int media_count;

shared uint group_keys[kGroupSize];
shared float group_top[kGroupSize];
shared float group_bottom[kGroupSize];

// --- the media that contain the current point of a path --------------------------------------------

float active_medium_extinction(ActiveMediumList list, vec3 direction) {
    float sigma = 0.0;
    [[dont_unroll]] for (int i = 0; i < list.count; ++i) sigma += active_slot_extinction(media_count, list.medium_ids[i], direction);
    return sigma;
}

// Medium that a hit material bounds, or -1.
int boundary_medium(int material_id) {
    if (material_id < 0 || uint(material_id) >= pc.n_materials) return -1;
    return material_medium_ids[material_id];
}

RepetitiveConfig tiling() { return RepetitiveConfig(pc.repetitions, pc.scene_x_size, pc.scene_y_size); }

// The TransportScene of transport_steps.glsl; its probes take their hits from the one query of trace_item.
int transport_boundary_medium(int material_id) { return boundary_medium(material_id); }
int transport_medium_orientation(int medium) { return vorn_optical_media[medium].orientation; }
int transport_media_count() { return media_count; }
RepetitiveConfig transport_tiling() { return tiling(); }

// --- surface hits --------------------------------------------------------------------------------

struct SurfaceHit {
    bool hit;
    float t;
    vec3 position;
    vec3 normal;  // the shading normal, on the side the ray arrives from
    bool back_face;
    int material_id;
    int instance_id;
    int primitive_id;  // global
};

// Row-major 3x4 world-to-object of the instance applied as the transpose of its linear part: the
// normal matrix of the instance transform.
vec3 world_normal(InstanceRecord instance, vec3 n) {
    const float w[12] = instance.world_to_object;
    return vec3(w[0] * n.x + w[4] * n.y + w[8] * n.z, w[1] * n.x + w[5] * n.y + w[9] * n.z,
                w[2] * n.x + w[6] * n.y + w[10] * n.z);
}

SurfaceHit closest_surface(vec3 origin, vec3 direction) {
    rayQueryEXT query;
    rayQueryInitializeEXT(query, scene, gl_RayFlagsOpaqueEXT, 0xFF, origin, kTransportNear, direction, kTransportFar);
    while (rayQueryProceedEXT(query)) {
    }
    SurfaceHit hit = SurfaceHit(false, kTransportFar, vec3(0.0), vec3(0.0, 0.0, 1.0), false, -1, -1, -1);
    if (rayQueryGetIntersectionTypeEXT(query, true) != gl_RayQueryCommittedIntersectionTriangleEXT) return hit;
    hit.hit = true;
    hit.t = rayQueryGetIntersectionTEXT(query, true);
    hit.position = origin + hit.t * direction;
    hit.instance_id = rayQueryGetIntersectionInstanceCustomIndexEXT(query, true);
    const int triangle = rayQueryGetIntersectionPrimitiveIndexEXT(query, true);
    const vec2 uv = rayQueryGetIntersectionBarycentricsEXT(query, true);

    const InstanceRecord instance = instance_table[hit.instance_id];
    const ivec4 mesh = mesh_table[instance.mesh_id];
    const ivec4 next_mesh = mesh_table[instance.mesh_id + 1];
    hit.material_id = mesh.w;
    hit.primitive_id = int(instance.primitive_offset) + triangle;
    const uvec4 tri = mesh_triangles[mesh.z + triangle];
    const vec3 v0 = mesh_vertices[mesh.x + int(tri.x)].xyz;
    const vec3 v1 = mesh_vertices[mesh.x + int(tri.y)].xyz;
    const vec3 v2 = mesh_vertices[mesh.x + int(tri.z)].xyz;
    // The normal matrix (the inverse transpose) turns a mirroring instance's normals over; the winding's
    // normal (its cofactor matrix, as on the CPU) keeps them, which is what facing is judged against.
    const bool mirrored = determinant(mat3(rayQueryGetIntersectionObjectToWorldEXT(query, true))) < 0.0;
    const vec3 normal = world_normal(instance, cross(v1 - v0, v2 - v0));
    const vec3 geometric = mirrored ? -normal : normal;
    const bool has_normals = next_mesh.y > mesh.y;
    vec3 shading = vec3(0.0);
    if (has_normals) {
        const float w = 1.0 - uv.x - uv.y;
        const vec3 interpolated = w * mesh_normals[mesh.y + int(tri.x)].xyz + uv.x * mesh_normals[mesh.y + int(tri.y)].xyz +
                                  uv.y * mesh_normals[mesh.y + int(tri.z)].xyz;
        shading = world_normal(instance, interpolated);
    }
    HitRecord record = hit_record();
    set_hit_normals(record, geometric, has_normals, shading, direction);
    hit.back_face = record.is_back_face;
    hit.normal = record.normal;
    return hit;
}

// The hit as the transport steps read it.
HitRecord transport_hit(SurfaceHit hit) {
    HitRecord record = hit_record();
    record.hit = hit.hit;
    record.t = hit.t;
    record.position = hit.position;
    record.normal = hit.normal;
    record.material_id = hit.material_id;
    record.instance_id = hit.instance_id;
    record.global_primitive_id = hit.primitive_id;
    record.is_back_face = hit.back_face;
    return record;
}

HitRecord transport_closest(vec3 origin, vec3 direction) {
    return transport_hit(closest_surface(origin, direction));
}

SurfaceOptics surface_optics(int material_id, int band, bool back_face) {
    if (material_id < 0 || uint(material_id) >= pc.n_materials) return kBlackSurface;
    const MaterialRecord m = material_table[material_id];
    return material_surface_optics(m.type, m.spectral_offset, m.params[0], m.params[1],
                                   int(vorn_spectral_table.length()), band, int(pc.n_bands), back_face);
}

// --- one ray of one band of one sample ---------------------------------------------------------------

float escape_radiance(vec3 direction, int band) {
    if (pc.directional != 0u) return lookup_call_sky_table(band * kSkyTableBandStride, direction, 0);
    return sky_diffuse_radiance[band];
}

// Cosine-weighted direction about `normal` from the next two draws (azimuth first).
vec3 sample_cosine_about_normal(vec3 normal, inout Pcg32 rng) {
    const float u_phi = next_float(rng);
    const float u_r = next_float(rng);
    return cosine_direction_about(normal, u_phi, u_r);
}

// A walk from a scattering event (or the sample) towards the sun: the transmittance of the media it
// crosses and of the surfaces it passes, and whether it passed any surface.
struct SunWalk {
    vec3 origin;
    float lead;  // how far the origin lies along the ray past the walk's point
    ActiveMediumList list;
    int steps;
    int crossings;    // tile re-entries
    bool reentered;   // the walk just re-entered: its media are to be probed
    float medium_transmittance;
    float surface_transmittance;
    bool crossed_surface;
};

// The walk leaves `point` `step` out: kPastSurface off a surface, 0 from a leaf or sample in a medium.
SunWalk start_sun_walk(vec3 point, float step, ActiveMediumList list) {
    return SunWalk(point + sun * step, step, list, 0, 0, false, 1.0, 1.0, false);
}

// Takes the walk past its next closest hit; true when it is over (the sun is reached or blocked).
bool advance_sun_walk(inout SunWalk walk, SurfaceHit hit, int band) {
    const RepetitiveConfig tiles = tiling();
    const PeriodicExit exit_ = periodic_exit_distance(tiles, walk.origin, sun);
    const TransportStep next = next_transport_step(tiles.num_repetitions, walk.crossings, hit.hit, hit.t,
                                                   hit.hit && boundary_medium(hit.material_id) >= 0, exit_);
    if (!hit.hit && !next.cross_tile) return true;
    if (walk.list.count > 0) {
        walk.medium_transmittance *= exp(-active_medium_extinction(walk.list, sun) * (next.distance + walk.lead));
        if (walk.medium_transmittance < 1e-6) {
            walk.medium_transmittance = 0.0;
            return true;
        }
    }
    if (next.cross_tile) {
        walk.origin = tile_reentry_origin(tiles, walk.origin + exit_.distance * sun, sun, exit_.axis);
        walk.lead = -kTileReentryBack;
        ++walk.crossings;  // bounded by the repetitions, not by the walk's steps
        walk.reentered = true;
        return false;
    }
    ++walk.steps;
    const int medium = boundary_medium(hit.material_id);
    if (medium >= 0) {
        if (!toggle_active_medium(walk.list, medium, hit.instance_id)) {
            walk.medium_transmittance = 0.0;
            walk.surface_transmittance = 0.0;
            return true;
        }
    } else {
        walk.crossed_surface = true;
        const float tau = surface_optics(hit.material_id, band, hit.back_face).transmittance;
        if (!(tau > 0.0)) {
            walk.surface_transmittance = 0.0;
            return true;
        }
        walk.surface_transmittance *= tau;
        if (walk.surface_transmittance < 1e-6) {
            walk.surface_transmittance = 0.0;
            return true;
        }
    }
    walk.origin = hit.position + sun * kPastSurface;
    walk.lead = kPastSurface;
    return false;
}

// The work of an item, in the order of the CPU tracer: the path from the upper face, the path from the
// lower face, then (first ray only) the direct sun. A path meets surfaces, medium boundaries and leaves
// (free paths through the active media); at every scattering event the sunlight the event scatters is
// found by a walk towards the sun through media (extinction) and surfaces (their transmittance). These
// walks need no random draws, so the path draws its scattering choice first and resumes after the walk.
//
// All of it runs in one loop that makes one closest-hit query per turn, for the path or for the walk
// towards the sun: every query site of a ray-query program is compiled into a traversal of its own.
const int kTopPath = 0;
const int kBottomPath = 1;
const int kDirectSun = 2;
const int kFinished = 3;

struct ItemSums {
    float top;
    float bottom;
};

ItemSums trace_item(vec3 x, vec3 n, ActiveMediumList initial, int band, bool direct_sun, uint output_index,
                    uint sample_index, float scale, inout Pcg32 rng) {
    ItemSums sums = ItemSums(0.0, 0.0);
    const bool thermal = pc.thermal_mode != 0u;

    int phase = kTopPath;
    vec3 direction = sample_cosine_about_normal(n, rng);
    vec3 origin = x;
    float lead = 0.0;  // how far the origin lies along the ray past the path's point
    ActiveMediumList list = initial;
    uint step = 0u;
    int crossings = 0;  // tile re-entries of the path, which take no step
    // the probe for the media where the path or the walk re-entered the tile
    bool probing = false;
    EnclosingMediaProbe probe = enclosing_media_probe(x);
    float radiance = 0.0;

    // the walk towards the sun and what it serves: an event's scattered sun (coefficient f, cosine),
    // after which the path resumes at (resume_origin, resume_direction) or ends, or the direct sun
    bool walking = false;
    SunWalk walk = start_sun_walk(x, 0.0, initial);
    float walk_coefficient = 0.0;
    float walk_cosine = 0.0;
    bool resume = false;
    vec3 resume_origin = vec3(0.0);
    float resume_lead = 0.0;
    vec3 resume_direction = vec3(0.0);

    [[dont_unroll]] while (phase != kFinished) {
        bool path_done = false;
        bool walk_done = false;
        if (!probing && walking && walk.steps >= kMaxTransportSteps) {
            walk.medium_transmittance = 0.0;
            walk.surface_transmittance = 0.0;
            walk_done = true;
        } else {
            const vec3 ray_direction = walking ? sun : direction;
            const SurfaceHit hit =
                closest_surface(probing ? probe.origin : (walking ? walk.origin : origin), ray_direction);
            if (probing) {
                if (take_enclosing_media_hit(probe, transport_hit(hit), ray_direction)) {
                    probing = false;
                    if (walking) {
                        walk.list = probe.list;
                    } else {
                        list = probe.list;
                    }
                }
            } else if (walking) {
                walk_done = advance_sun_walk(walk, hit, band);
                if (walk.reentered) {
                    walk.reentered = false;
                    probing = true;
                    probe = enclosing_media_probe(walk.origin);
                }
            } else {
                // one step of the path
                const RepetitiveConfig tiles = tiling();
                const PeriodicExit exit_ = periodic_exit_distance(tiles, origin, direction);
                const TransportStep next = next_transport_step(tiles.num_repetitions, crossings, hit.hit, hit.t,
                                                               hit.hit && boundary_medium(hit.material_id) >= 0, exit_);
                bool crossed = false;
                float t_collision = kNoCollision;
                float sigma = 0.0;
                if (list.count > 0) {
                    const float u = next_float(rng);
                    sigma = active_medium_extinction(list, direction);
                    if (sigma > 0.0) t_collision = exponential_free_path(u, sigma);
                }
                bool event = false;
                bool leaf_event = false;
                vec3 point = vec3(0.0);
                vec3 normal = vec3(0.0, 0.0, 1.0);
                SurfaceOptics optics = kBlackSurface;
                if (list.count > 0 && next.distance + lead > t_collision) {
                    // a leaf of one of the active media
                    const float u_select = next_float(rng);
                    const int slot =
                        select_turbid_medium(media_count, list.medium_ids, list.count, direction, u_select, sigma);
                    const int q = list.medium_ids[slot];
                    const int j = list.instance_ids[slot];
                    if (q < 0 || q >= media_count) {
                        path_done = true;  // the host admits only media of the scene
                    } else {
                        event = true;
                        leaf_event = true;
                        point = origin + direction * (t_collision - lead);
                        normal = sample_leaf_normal_projected(vorn_optical_media[q].leaf_angle_type, direction, rng);
                        const bool back = dot(direction, normal) > 0.0;
                        if (back) normal = -normal;
                        if (uint(q) < pc.n_media) {
                            const uint index = uint(q) * pc.n_bands + uint(band);
                            optics = clamp_surface_optics(
                                back ? medium_back_reflectance[index] : medium_reflectance[index],
                                medium_transmittance[index]);
                        }
                        if (thermal) {
                            const bool valid = j >= 0;
                            const float emissivity = valid ? instance_emissivity[j] : kDefaultLeafEmissivity;
                            optics = thermal_surface_optics(clamp_to(emissivity, 0.0, 1.0));
                            if (valid) radiance += instance_lw_radiance[j];
                        }
                    }
                } else if (next.cross_tile) {
                    origin = tile_reentry_origin(tiles, origin + exit_.distance * direction, direction, exit_.axis);
                    lead = -kTileReentryBack;
                    ++crossings;
                    crossed = true;
                    probing = true;
                    probe = enclosing_media_probe(origin);
                } else if (!hit.hit) {
                    radiance += escape_radiance(direction, band);
                    path_done = true;
                } else {
                    const int medium = boundary_medium(hit.material_id);
                    if (medium >= 0) {
                        if (toggle_active_medium(list, medium, hit.instance_id)) {
                            origin = hit.position + direction * kPastSurface;
                            lead = kPastSurface;
                        } else {
                            path_done = true;
                        }
                    } else {
                        event = true;
                        point = hit.position;
                        normal = hit.normal;
                        optics = surface_optics(hit.material_id, band, hit.back_face);
                        if (thermal) {
                            float emissivity = clamp_to(instance_emissivity[hit.instance_id], 0.0, 1.0);
                            float emission = instance_lw_radiance[hit.instance_id];
                            const int g = hit.primitive_id;
                            if (!(emission > 0.0) && g >= 0 && primitive_temperature[g] > 0.0) {
                                emissivity = primitive_emissivity[g];
                                emission = grey_body_radiance(emissivity, primitive_temperature[g]);
                            }
                            radiance += emission;
                            optics = thermal_surface_optics(emissivity);
                        }
                    }
                }
                if (event) {
                    // the sun's part of the event waits for its walk; the scattering choice is made now
                    const float signed_cosine = dot(normal, sun);
                    const float cosine = abs(signed_cosine);
                    const float f = sun_scatter_coefficient(signed_cosine, optics);
                    const int side = scatter_event_side(optics, next_float(rng));
                    resume = side != 0;
                    // a leaf inside a medium has no surface to step off
                    const float step_off = leaf_event ? 0.0 : kPastSurface;
                    if (resume) {
                        resume_direction = sample_cosine_about_normal(side > 0 ? normal : -normal, rng);
                        resume_origin = point + resume_direction * step_off;
                        resume_lead = step_off;
                    }
                    if (sun_irradiance[band] > 0.0 && cosine > 0.0 && f > 0.0) {
                        walking = true;
                        walk = start_sun_walk(point, step_off, list);
                        walk_coefficient = f;
                        walk_cosine = cosine;
                    } else if (resume) {
                        origin = resume_origin;
                        lead = resume_lead;
                        direction = resume_direction;
                    } else {
                        path_done = true;
                    }
                }
                if (!path_done && !crossed && ++step >= pc.max_depth && !walking) path_done = true;
            }
        }

        if (walk_done) {
            walking = false;
            if (phase == kDirectSun) {
                const float c = dot(sun, n);
                const float irradiance = abs(c) * sun_irradiance[band] * walk.surface_transmittance;
                if (c >= 0.0) {
                    sums.top += irradiance * walk.medium_transmittance;
                    if (!walk.crossed_surface) direct_top_output[output_index] = irradiance;
                } else {
                    sums.bottom += irradiance * walk.medium_transmittance;
                    if (!walk.crossed_surface) direct_bottom_output[output_index] = irradiance;
                }
                if (band == 0) sunlit_output[sample_index] = walk.crossed_surface ? 0.0 : walk.medium_transmittance;
                phase = kFinished;
                continue;
            }
            radiance += scattered_sun_radiance(walk_coefficient, sun_irradiance[band], walk_cosine,
                                               walk.medium_transmittance, walk.surface_transmittance);
            if (!resume || step >= pc.max_depth) {
                path_done = true;
            } else {
                origin = resume_origin;
                lead = resume_lead;
                direction = resume_direction;
            }
        }

        if (path_done) {
            if (phase == kTopPath) {
                sums.top += radiance * scale;
                phase = kBottomPath;
                direction = sample_cosine_about_normal(-n, rng);
                origin = x;
                lead = 0.0;
                list = initial;
                step = 0u;
                crossings = 0;
                radiance = 0.0;
            } else {
                sums.bottom += radiance * scale;
                phase = direct_sun ? kDirectSun : kFinished;
                if (direct_sun) {
                    walking = true;
                    walk = start_sun_walk(x, 0.0, initial);
                }
            }
        }
    }
    return sums;
}

// --- outputs ----------------------------------------------------------------------------------------

void add_top(uint index, float value) {
    if (value == 0.0) return;
    uint expected = top_bits[index];
    [[dont_unroll]] for (;;) {
        const uint seen = atomicCompSwap(top_bits[index], expected, floatBitsToUint(uintBitsToFloat(expected) + value));
        if (seen == expected) return;
        expected = seen;
    }
}

void add_bottom(uint index, float value) {
    if (value == 0.0) return;
    uint expected = bottom_bits[index];
    [[dont_unroll]] for (;;) {
        const uint seen =
            atomicCompSwap(bottom_bits[index], expected, floatBitsToUint(uintBitsToFloat(expected) + value));
        if (seen == expected) return;
        expected = seen;
    }
}

void main() {
    const uint lane = gl_LocalInvocationID.x;
    const uint item = (gl_WorkGroupID.y * pc.groups_x + gl_WorkGroupID.x) * kGroupSize + lane;
    const uint rays = pc.rays_per_sample;
    const uint key = item / rays;  // sample * n_bands + band
    const bool in_range = key < pc.n_samples * pc.n_bands;
    sun = vec3(pc.sun_x, pc.sun_y, pc.sun_z);
    media_count = int(vorn_optical_media.length());

    ItemSums sums = ItemSums(0.0, 0.0);
    if (in_range) {
        const uint ray = item - key * rays;
        const uint band_index = key % pc.n_bands;
        const uint s = key / pc.n_bands;
        const int band = int(band_index);
        const vec3 x = sample_positions[s].xyz;
        const vec3 n = normalize(sample_normals[s].xyz);

        ActiveMediumList initial = empty_active_medium_list();
        [[dont_unroll]] for (int a = active_offsets[s]; a < active_offsets[s + 1u] && initial.count < kMaxOverlappingMedia;
                             ++a) {
            initial.medium_ids[initial.count] = active_medium_ids[a];
            initial.instance_ids[initial.count] = active_instance_ids[a];
            ++initial.count;
        }
        const int own_medium = sample_medium_ids[s];
        if (initial.count == 0 && own_medium >= 0) toggle_active_medium(initial, own_medium, sample_instance_ids[s]);

        Pcg32 rng = leaf_sample_stream(uvec2(band_index, 0u), uvec2(s, 0u), uvec2(ray, 0u), uvec2(pc.seed, 0u));
        const bool direct_sun = ray == 0u && sun_irradiance[band] > 0.0;
        sums = trace_item(x, n, initial, band, direct_sun, band_index * pc.n_samples + s, s, kPi / float(rays), rng);
    }

    group_keys[lane] = in_range ? key : 0xFFFFFFFFu;
    group_top[lane] = sums.top;
    group_bottom[lane] = sums.bottom;
    barrier();
    // the first item of each run of one (sample, band) adds up the run
    if (!in_range || (lane > 0u && group_keys[lane - 1u] == key)) return;
    float run_top = 0.0;
    float run_bottom = 0.0;
    [[dont_unroll]] for (uint k = lane; k < kGroupSize && group_keys[k] == key; ++k) {
        run_top += group_top[k];
        run_bottom += group_bottom[k];
    }
    const uint index = (key % pc.n_bands) * pc.n_samples + key / pc.n_bands;
    add_top(index, run_top);
    add_bottom(index, run_bottom);
}
