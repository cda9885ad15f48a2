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

#include "turbid_leaf_rrt_bindings.glsl"
#define VORN_SPECTRAL_TABLE_BINDING VORN_TURBID_LEAF_RRT_BINDING_VornSpectralTable
#define VORN_OPTICAL_MEDIA_BINDING VORN_TURBID_LEAF_RRT_BINDING_VornOpticalMedia
#include "random_streams.glsl"
#include "turbid_leaf_paths.glsl"

const uint kGroupSize = 64u;

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(set = 0, binding = VORN_STRUCTURE_BINDING) uniform accelerationStructureEXT scene;

// role: the element role every triangle of the instance shares (element_instance_roles)
struct InstanceRecord {
    int mesh_id;
    uint primitive_offset;
    uint role;
    uint unused1;
};

struct MaterialRecord {
    int type;
    int spectral_offset;
    int reserved;
    uint unused;
    float params[8];
};

layout(std430, set = 0, binding = VORN_TURBID_LEAF_RRT_BINDING_MeshVertices) readonly buffer MeshVertices { vec4 mesh_vertices[]; };
layout(std430, set = 0, binding = VORN_TURBID_LEAF_RRT_BINDING_MeshNormals) readonly buffer MeshNormals { vec4 mesh_normals[]; };
layout(std430, set = 0, binding = VORN_TURBID_LEAF_RRT_BINDING_MeshTriangles) readonly buffer MeshTriangles { uvec4 mesh_triangles[]; };
// Per mesh: first vertex, first normal, first triangle, material; one closing record of the totals.
layout(std430, set = 0, binding = VORN_TURBID_LEAF_RRT_BINDING_MeshTable) readonly buffer MeshTable { ivec4 mesh_table[]; };
layout(std430, set = 0, binding = VORN_TURBID_LEAF_RRT_BINDING_InstanceTable) readonly buffer InstanceTable { InstanceRecord instance_table[]; };
layout(std430, set = 0, binding = VORN_TURBID_LEAF_RRT_BINDING_Placements) readonly buffer Placements { Placement placements[]; };
layout(std430, set = 0, binding = VORN_TURBID_LEAF_RRT_BINDING_MaterialTable) readonly buffer MaterialTable { MaterialRecord material_table[]; };
layout(std430, set = 0, binding = VORN_TURBID_LEAF_RRT_BINDING_MaterialMedia) readonly buffer MaterialMedia { int material_medium_ids[]; };
layout(std430, set = 0, binding = VORN_TURBID_LEAF_RRT_BINDING_Positions) readonly buffer Positions { vec4 sample_positions[]; };
layout(std430, set = 0, binding = VORN_TURBID_LEAF_RRT_BINDING_Normals) readonly buffer Normals { vec4 sample_normals[]; };
layout(std430, set = 0, binding = VORN_TURBID_LEAF_RRT_BINDING_MediumIds) readonly buffer MediumIds { int sample_medium_ids[]; };
layout(std430, set = 0, binding = VORN_TURBID_LEAF_RRT_BINDING_InstanceIds) readonly buffer InstanceIds { int sample_instance_ids[]; };
layout(std430, set = 0, binding = VORN_TURBID_LEAF_RRT_BINDING_ActiveOffsets) readonly buffer ActiveOffsets { int active_offsets[]; };
layout(std430, set = 0, binding = VORN_TURBID_LEAF_RRT_BINDING_ActiveMediumIds) readonly buffer ActiveMediumIds { int active_medium_ids[]; };
layout(std430, set = 0, binding = VORN_TURBID_LEAF_RRT_BINDING_ActiveInstanceIds) readonly buffer ActiveInstanceIds { int active_instance_ids[]; };
layout(std430, set = 0, binding = VORN_TURBID_LEAF_RRT_BINDING_MediumReflectance) readonly buffer MediumReflectance { float medium_reflectance[]; };
layout(std430, set = 0, binding = VORN_TURBID_LEAF_RRT_BINDING_MediumBackReflectance) readonly buffer MediumBackReflectance { float medium_back_reflectance[]; };
layout(std430, set = 0, binding = VORN_TURBID_LEAF_RRT_BINDING_MediumTransmittance) readonly buffer MediumTransmittance { float medium_transmittance[]; };
layout(std430, set = 0, binding = VORN_TURBID_LEAF_RRT_BINDING_SunIrradiance) readonly buffer SunIrradiance { float sun_irradiance[]; };
layout(std430, set = 0, binding = VORN_TURBID_LEAF_RRT_BINDING_SkyRadiance) readonly buffer SkyRadiance { float sky_diffuse_radiance[]; };
layout(std430, set = 0, binding = VORN_TURBID_LEAF_RRT_BINDING_DirectionalSky) readonly buffer DirectionalSky { float call_sky_table[]; };
layout(std430, set = 0, binding = VORN_TURBID_LEAF_RRT_BINDING_TopOutput) buffer TopOutput { uint top_bits[]; };
layout(std430, set = 0, binding = VORN_TURBID_LEAF_RRT_BINDING_BottomOutput) buffer BottomOutput { uint bottom_bits[]; };
layout(std430, set = 0, binding = VORN_TURBID_LEAF_RRT_BINDING_DirectTopOutput) writeonly buffer DirectTopOutput { float direct_top_output[]; };
layout(std430, set = 0, binding = VORN_TURBID_LEAF_RRT_BINDING_DirectBottomOutput) writeonly buffer DirectBottomOutput { float direct_bottom_output[]; };
layout(std430, set = 0, binding = VORN_TURBID_LEAF_RRT_BINDING_SunlitOutput) writeonly buffer SunlitOutput { float sunlit_output[]; };
layout(std430, set = 0, binding = VORN_TURBID_LEAF_RRT_BINDING_InstanceLongwave) readonly buffer InstanceLongwave { float instance_lw_radiance[]; };
layout(std430, set = 0, binding = VORN_TURBID_LEAF_RRT_BINDING_InstanceEmissivity) readonly buffer InstanceEmissivity { float instance_emissivity[]; };
layout(std430, set = 0, binding = VORN_TURBID_LEAF_RRT_BINDING_PrimitiveTemperature) readonly buffer PrimitiveTemperature { float primitive_temperature[]; };
layout(std430, set = 0, binding = VORN_TURBID_LEAF_RRT_BINDING_PrimitiveEmissivity) readonly buffer PrimitiveEmissivity { float primitive_emissivity[]; };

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
    uint primitive_overrides;  // kPrimitiveTemperatures | kPrimitiveEmissivities of those set
    uint first_item;           // of the dispatch's batch
} pc;

const uint kPrimitiveTemperatures = 1u;
const uint kPrimitiveEmissivities = 2u;

VORN_DEFINE_LOOKUP_SKY_TABLE(lookup_call_sky_table, call_sky_table)

vec3 sun;
int media_count;

shared uint group_keys[kGroupSize];
shared float group_top[kGroupSize];
shared float group_bottom[kGroupSize];

// --- the scene and inputs of turbid_leaf_paths.glsl ------------------------------------------------

// The TransportScene of transport_steps.glsl; its probes take their hits from the one query of trace_item.
// Medium that a hit material bounds, or -1.
int transport_boundary_medium(int material_id) {
    if (material_id < 0 || uint(material_id) >= pc.n_materials) return -1;
    return material_medium_ids[material_id];
}
int transport_medium_orientation(int medium) { return vorn_optical_media[medium].orientation; }
int transport_media_count() { return media_count; }
RepetitiveConfig transport_tiling() { return RepetitiveConfig(pc.repetitions, pc.scene_x_size, pc.scene_y_size); }

SurfaceOptics leaf_scene_surface_optics(int material_id, int band, int band_stride, bool back_face) {
    if (material_id < 0 || uint(material_id) >= pc.n_materials) return kBlackSurface;
    const MaterialRecord m = material_table[material_id];
    return material_surface_optics(m.type, m.spectral_offset, m.params[0], m.params[1],
                                   int(vorn_spectral_table.length()), band, band_stride, back_face);
}
int leaf_scene_num_instances() { return int(instance_table.length()); }
int leaf_scene_primitive_temperature_count() {
    return (pc.primitive_overrides & kPrimitiveTemperatures) != 0u ? int(primitive_temperature.length()) : 0;
}
float leaf_scene_primitive_temperature(int g) { return primitive_temperature[g]; }
int leaf_scene_primitive_emissivity_count() {
    return (pc.primitive_overrides & kPrimitiveEmissivities) != 0u ? int(primitive_emissivity.length()) : 0;
}
float leaf_scene_primitive_emissivity(int g) { return primitive_emissivity[g]; }

float leaf_input_sun_irradiance(int band) { return sun_irradiance[band]; }
float escape_sky_directional(int band, vec3 direction) {
    return lookup_call_sky_table(band * kSkyTableBandStride, direction, 0);
}
float escape_sky_diffuse(int band) { return sky_diffuse_radiance[band]; }
// the call's sky stands in for the scene's: the host always passes one
float escape_scene_sky_radiance(vec3 direction, int band) { return sky_diffuse_radiance[band]; }
// media past the rows of the medium optics see no light
float leaf_input_medium_reflectance(int index) {
    return uint(index) < pc.n_media * pc.n_bands ? medium_reflectance[index] : 0.0;
}
float leaf_input_medium_back_reflectance(int index) {
    return uint(index) < pc.n_media * pc.n_bands ? medium_back_reflectance[index] : 0.0;
}
float leaf_input_medium_transmittance(int index) {
    return uint(index) < pc.n_media * pc.n_bands ? medium_transmittance[index] : 0.0;
}
float leaf_input_instance_lw_radiance(int instance) { return instance_lw_radiance[instance]; }
float leaf_input_instance_emissivity(int instance) { return instance_emissivity[instance]; }

int leaf_active_offset(int sample_index) { return active_offsets[sample_index]; }
int leaf_active_medium_id(int a) { return active_medium_ids[a]; }
int leaf_active_instance_id(int a) { return active_instance_ids[a]; }

TurbidLeafPathInputs path_inputs() {
    return TurbidLeafPathInputs(int(pc.n_bands), int(pc.max_depth), true, pc.directional == 0u, pc.directional != 0u,
                                true, pc.thermal_mode != 0u, true, true, sun);
}

// --- surface hits --------------------------------------------------------------------------------

HitRecord closest_surface(vec3 origin, vec3 direction) {
    rayQueryEXT query;
    rayQueryInitializeEXT(query, scene, gl_RayFlagsOpaqueEXT, 0xFF, origin, kTransportNear, direction, kTransportFar);
    while (rayQueryProceedEXT(query)) {
    }
    HitRecord hit = hit_record();
    hit.t = kTransportFar;
    if (rayQueryGetIntersectionTypeEXT(query, true) != gl_RayQueryCommittedIntersectionTriangleEXT) return hit;
    hit.hit = true;
    hit.t = rayQueryGetIntersectionTEXT(query, true);
    hit.position = origin + hit.t * direction;
    hit.instance_id = rayQueryGetIntersectionInstanceCustomIndexEXT(query, true);
    const vec2 uv = rayQueryGetIntersectionBarycentricsEXT(query, true);

    const InstanceRecord instance = instance_table[hit.instance_id];
    const ivec4 mesh = mesh_table[instance.mesh_id];
    // the structure holds the mesh's triangles in its own order; the table names the mesh's triangle
    const int triangle = int(mesh_triangles[mesh.z + rayQueryGetIntersectionPrimitiveIndexEXT(query, true)].w);
    const ivec4 next_mesh = mesh_table[instance.mesh_id + 1];
    hit.material_id = mesh.w;
    hit.primitive_id = triangle;
    hit.global_primitive_id = int(instance.primitive_offset) + triangle;
    const ivec3 tri = ivec3(mesh_triangles[mesh.z + triangle].xyz);
    const bool has_normals = next_mesh.y > mesh.y;
    vec3 n[3] = vec3[3](vec3(0.0), vec3(0.0), vec3(0.0));
    if (has_normals) {
        for (int k = 0; k < 3; ++k) n[k] = mesh_normals[mesh.y + tri[k]].xyz;
    }
    set_instanced_hit_normals(hit, placement_transform(placements[hit.instance_id]),
                              mesh_vertices[mesh.x + tri.x].xyz, mesh_vertices[mesh.x + tri.y].xyz,
                              mesh_vertices[mesh.x + tri.z].xyz, has_normals, n[0], n[1], n[2], uv.x, uv.y, direction);
    return hit;
}

HitRecord transport_closest(vec3 origin, vec3 direction) { return closest_surface(origin, direction); }

// --- one ray of one band of one sample ---------------------------------------------------------------

// The work of an item, in the order of the CPU tracer (turbid_leaf_ray): the path from the upper face,
// the path from the lower face, then (first ray only) the direct sun. A path meets surfaces, medium
// boundaries and leaves (free paths through the active media); at every scattering event the sunlight
// the event scatters is found by a walk towards the sun (take_sun_path_hit). These walks need no random
// draws, so the path draws its scattering choice first and resumes after the walk.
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
    const TurbidLeafPathInputs in_ = path_inputs();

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

    // the walk towards the sun and what it serves: an event's scattered sun (walk_sun), after which the
    // path resumes at (resume_origin, resume_direction) or ends, or the direct sun
    bool walking = false;
    SunPathWalk walk = sun_path_walk(x, 0.0, initial);
    LeafSunQuery walk_sun = LeafSunQuery(false, 0.0, 0.0);
    bool resume = false;
    vec3 resume_origin = vec3(0.0);
    float resume_lead = 0.0;
    vec3 resume_direction = vec3(0.0);

    [[dont_unroll]] while (phase != kFinished) {
        bool path_done = false;
        bool walk_done = false;
        if (!probing && walking && walk.steps >= kMaxTransportSteps) {
            end_sun_path_walk(walk);
            walk_done = true;
        } else {
            const vec3 ray_direction = walking ? sun : direction;
            const HitRecord hit =
                closest_surface(probing ? probe.origin : (walking ? walk.origin : origin), ray_direction);
            if (probing) {
                if (take_enclosing_media_hit(probe, hit, ray_direction)) {
                    probing = false;
                    if (walking) {
                        walk.list = probe.list;
                    } else {
                        list = probe.list;
                    }
                }
            } else if (walking) {
                const int taken = take_sun_path_hit(walk, hit, sun, in_, band);
                walk_done = taken == kSunPathOver;
                if (taken == kSunPathReentered) {
                    probing = true;
                    probe = enclosing_media_probe(walk.origin);
                }
            } else {
                // one step of the path
                const RepetitiveConfig tiles = transport_tiling();
                const PeriodicExit exit_ = periodic_exit_distance(tiles, origin, direction);
                const TransportStep next = next_transport_step(tiles.num_repetitions, crossings, hit.hit, hit.t,
                                                               hit.hit && transport_boundary_medium(hit.material_id) >= 0, exit_);
                bool crossed = false;
                float t_collision = kLeafNoCollision;
                float sigma = 0.0;
                if (list.count > 0) {
                    const float u = next_float(rng);
                    sigma = active_medium_extinction(list, media_count, direction);
                    if (sigma > 0.0) t_collision = exponential_free_path(u, sigma);
                }
                TurbidLeafEvent event = TurbidLeafEvent(false, vec3(0.0), vec3(0.0), kBlackSurface, 0.0, 0.0);
                if (list.count > 0 && next.distance + lead > t_collision) {
                    event = leaf_collision(in_, list, origin, direction, t_collision - lead, sigma, band, rng);
                    path_done = !event.found;
                } else if (next.cross_tile) {
                    reenter_tile(tiles, exit_, direction, origin, lead);
                    ++crossings;
                    crossed = true;
                    probing = true;
                    probe = enclosing_media_probe(origin);
                } else if (!hit.hit) {
                    if (above_horizon(direction)) {
                        radiance += escape_sky_radiance(in_.sky_directional_table, in_.sky_diffuse_radiance, direction, band);
                    }
                    path_done = true;
                } else {
                    const int medium = transport_boundary_medium(hit.material_id);
                    if (medium < 0 && face_under_ground(instance_table[hit.instance_id].role, hit.geometric_normal)) {
                        // it came from under the ground: nothing more
                        path_done = true;
                    } else if (medium < 0) {
                        event = leaf_surface_event(in_, hit, band);
                    } else if (toggle_active_medium(list, medium, hit.instance_id)) {
                        origin = hit.position + direction * kLeafStep;
                        lead = kLeafStep;
                    } else {
                        path_done = true;
                    }
                }
                if (event.found) {
                    radiance += event.emission;
                    // the sun's part of the event waits for its walk; the scattering choice is made now
                    walk_sun = leaf_sun_query(in_, event.normal, event.optics, sun, band);
                    const int side = scatter_event_side(event.optics, next_float(rng));
                    resume = side != 0;
                    if (resume) {
                        resume_direction = sample_cosine_about_normal(side > 0 ? event.normal : -event.normal, rng);
                        resume_origin = event.point + resume_direction * event.step;
                        resume_lead = event.step;
                    }
                    if (walk_sun.asked) {
                        walking = true;
                        walk = sun_path_walk(event.point + sun * event.step, event.step, list);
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
                const LeafDirectSun direct = leaf_direct_sun(in_, sun, n, band, walk.result);
                if (direct.top) {
                    sums.top += direct.total;
                    if (direct.unobstructed) direct_top_output[output_index] = direct.direct;
                } else {
                    sums.bottom += direct.total;
                    if (direct.unobstructed) direct_bottom_output[output_index] = direct.direct;
                }
                if (band == 0) sunlit_output[sample_index] = direct.sunlit_probability;
                phase = kFinished;
                continue;
            }
            radiance += scattered_sun_radiance(walk_sun.coefficient, sun_irradiance[band], walk_sun.cosine,
                                               walk.result.medium_transmittance, walk.result.surface_transmittance);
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
                    walk = sun_path_walk(x, 0.0, initial);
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
    const uint item = pc.first_item + (gl_WorkGroupID.y * pc.groups_x + gl_WorkGroupID.x) * kGroupSize + lane;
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

        const ActiveMediumList initial = leaf_sample_media(int(s), sample_medium_ids[s], sample_instance_ids[s]);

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
