#version 460
// Backward optical images: one invocation per pixel follows the samples [sample_offset, sample_offset +
// batch_samples) of its pixel backward from the sensor through surfaces and, in the Turbid entry point,
// optical turbid media, in every band at once, gathering sun light by next-event estimation, sky and
// sun-disk radiance where a path escapes, and thermal or SIF emission. It keeps the running mean of its
// pixel in radiance_mean and, when asked, the sum of squared deviations (squared_deviations, Welford's
// update per sample), the four event planes (event_planes) and the scattering-order planes (order_planes), each
// contribution divided by spp. An invocation owns its pixel, so no tally needs atomics, and a sample's
// random numbers depend only on its pixel and global sample index.
//
// Compiled per band capacity VORN_BAND_CAPACITY (4 ... 128) with workgroup tile VORN_TILE_X x
// VORN_TILE_Y, once with VORN_TURBID 0 (entry point backwardOptical) and once with 1
// (backwardOpticalTurbid); the two are linked into one module. A benchmark build (VORN_COUNT_RAY_QUERIES 1)
// returns each sample's count of ray queries in band 0 in place of its radiance.
#extension GL_EXT_ray_query : require
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require

#if !defined(VORN_BAND_CAPACITY) || !defined(VORN_TILE_X) || !defined(VORN_TILE_Y) || !defined(VORN_TURBID)
#error "define VORN_BAND_CAPACITY, VORN_TILE_X, VORN_TILE_Y and VORN_TURBID"
#endif
#ifndef VORN_COUNT_RAY_QUERIES
#define VORN_COUNT_RAY_QUERIES 0
#endif

// The binding numbers follow the host's list of the programs' bindings.
#include "backward_optical_bindings.glsl"
#define VORN_SPECTRAL_TABLE_BINDING VORN_BACKWARD_SPECTRAL_BINDING
#define VORN_OPTICAL_MEDIA_BINDING VORN_BACKWARD_MEDIA_BINDING
#define TURBID_OBSERVATION_BINDING VORN_BACKWARD_OBSERVATION_CELLS_BINDING
#if VORN_BACKWARD_OBSERVATION_INSTANCE_MAP_BINDING != TURBID_OBSERVATION_BINDING + 5
#error "the six observation bindings follow each other"
#endif
#include "camera.glsl"
#include "materials.glsl"
#include "optical_turbid_media.glsl"
#include "random_streams.glsl"
#include "ray_start.glsl"
#include "sampling.glsl"
#include "sky.glsl"
#include "transport_steps.glsl"
#include "backward_path.glsl"

layout(local_size_x = VORN_TILE_X, local_size_y = VORN_TILE_Y, local_size_z = 1) in;

const int kBandCapacity = VORN_BAND_CAPACITY;

// Records of the scene (vulkan/optical_records.h).
// OpticalBackwardParams of vulkan/backward_optical.h, field for field.
struct BackwardParams {
    int width;
    int height;
    int bands;
    int batch_samples;
    float ortho_width;
    float ortho_height;
    float fov;
    float sensor_reserved;
    int sensor_type;
    int projection_type;
    uint terrain_following;
    int directional_sky_offset;
    float camera_to_world[16];
    float sun_x, sun_y, sun_z;
    uint zero0;
    float parametric_sun_x, parametric_sun_y, parametric_sun_z;
    uint zero1;
    float scene_x_size;
    float scene_y_size;
    float scene_max_z;
    float num_repetitions;
    uint radiance_mode;
    int wavelength_offset;
    uint has_primitive_temperatures;
    int instance_thermal_count;
    uint has_primitive_sif;
    int total_triangles;
    int bands_again;
    uint source_flags;
    int sun_spectral_offset;
    int sky_spectral_offset;
    int max_depth;
    int parametric_sky_offset;
    int sample_offset;
    int spp;
    int row_offset;
    int row_count;
    uint constant_three;  // the depth from which Russian roulette ends paths
    int num_media;
    int num_material_medium_ids;
    int deviation_shift;  // the squared deviations are summed times 2^(-2 deviation_shift)
    uint output_flags;
    int max_output_order;
    int order_slots;
    int wavelength_count;
    float trace_box[6];  // the scene's traced box, where rays from far off start (start_ray)
};

layout(set = 0, binding = VORN_STRUCTURE_BINDING) uniform accelerationStructureEXT scene_structure;
layout(std430, set = 0, binding = VORN_BACKWARD_VERTICES_BINDING) readonly buffer Vertices { vec4 vertices[]; };
layout(std430, set = 0, binding = VORN_BACKWARD_NORMALS_BINDING) readonly buffer Normals { vec4 normals[]; };
layout(std430, set = 0, binding = VORN_BACKWARD_TRIANGLES_BINDING) readonly buffer Triangles { uvec4 triangles[]; };
// first vertex, first normal, first triangle, material of each mesh
layout(std430, set = 0, binding = VORN_BACKWARD_MESHES_BINDING) readonly buffer MeshRanges { ivec4 mesh_ranges[]; };
// each instance's mesh and its placement
layout(std430, set = 0, binding = VORN_BACKWARD_INSTANCES_BINDING) readonly buffer Instances { int instance_mesh_ids[]; };
layout(std430, set = 0, binding = VORN_BACKWARD_PLACEMENTS_BINDING) readonly buffer Placements { Placement placements[]; };
layout(std430, set = 0, binding = VORN_BACKWARD_MATERIALS_BINDING) readonly buffer Materials { SurfaceMaterial materials[]; };
layout(std430, set = 0, binding = VORN_BACKWARD_RADIANCE_MEAN_BINDING) buffer RadianceMean { float radiance_mean[]; };
layout(std430, set = 0, binding = VORN_BACKWARD_PARAMS_BINDING) readonly buffer Params { BackwardParams params; };
layout(std430, set = 0, binding = VORN_BACKWARD_FIRST_PRIMITIVE_BINDING) readonly buffer FirstPrimitive { int first_primitive[]; };
layout(std430, set = 0, binding = VORN_BACKWARD_PRIMITIVE_TEMPERATURES_BINDING) readonly buffer PrimitiveTemperatures { float primitive_temperatures[]; };
layout(std430, set = 0, binding = VORN_BACKWARD_PRIMITIVE_SIF_BINDING) readonly buffer PrimitiveSif { float primitive_sif[]; };  // [band][primitive]
layout(std430, set = 0, binding = VORN_BACKWARD_MEDIUM_IDS_BINDING) readonly buffer MaterialMediumIds { int material_medium_ids[]; };
layout(std430, set = 0, binding = VORN_BACKWARD_SQUARED_DEVIATIONS_BINDING) buffer SquaredDeviations { float squared_deviations[]; };
layout(std430, set = 0, binding = VORN_BACKWARD_EVENT_PLANES_BINDING) buffer EventPlanes { float event_planes[]; };
layout(std430, set = 0, binding = VORN_BACKWARD_ORDER_PLANES_BINDING) buffer OrderPlanes { float order_planes[]; };
layout(std430, set = 0, binding = VORN_BACKWARD_INSTANCE_SUNLIT_TEMPERATURE_BINDING) readonly buffer InstanceSunlit { float instance_sunlit_temperature[]; };
layout(std430, set = 0, binding = VORN_BACKWARD_INSTANCE_SHADED_TEMPERATURE_BINDING) readonly buffer InstanceShaded { float instance_shaded_temperature[]; };
layout(std430, set = 0, binding = VORN_BACKWARD_INSTANCE_SUNLIT_FRACTION_BINDING) readonly buffer InstanceSunlitFraction { float instance_sunlit_fraction[]; };
// NaN: the instance has no Turbid thermal state
layout(std430, set = 0, binding = VORN_BACKWARD_INSTANCE_EMISSIVITY_BINDING) readonly buffer InstanceEmissivity { float instance_emissivity[]; };
layout(std430, set = 0, binding = VORN_BACKWARD_INSTANCE_SIF_BINDING) readonly buffer InstanceSif { float instance_sif[]; };  // [instance][band]
// a byte per instance, four to a word: 1 for the outside of a solid
layout(std430, set = 0, binding = VORN_BACKWARD_SOLID_INSTANCES_BINDING) readonly buffer SolidInstances { uint solid_instances[]; };

const uint kOutputStandardError = 1u;
const uint kOutputEventPlanes = 2u;
const uint kOutputScatteringOrders = 4u;
const uint kSourceInstanceSif = 2u;
const uint kSourcePassiveObservation = 4u;
const float kShadowRayStart = 1e-4;
const float kLargestCoordinate = 1.844e18;
const int kMaxBoundaryCrossings = 128;

// ----- the state of the sample being traced -------------------------------------------------------
// Every ray of a sample is traced at one place (trace_query): the path, the probes for enclosing media,
// the optical-depth walks and the shadow rays to the sun are state machines that ask for their next ray
// and take its hit. Each step of the tracer below is called from one place only, so the program stays
// small for the device compiler, which inlines every call.
BackwardLaunch g_launch;
PixelSums g_sums;
float g_throughput[kBandCapacity];
float g_radiance[kBandCapacity];
PixelPath g_path;
float g_lead;  // how far g_path.origin lies along the ray past the path's point (paths through media)
uint g_pixel_value;  // index of the pixel's first band in an image plane
uint g_plane;        // values per image plane
float g_inverse_spp;

// The ray asked for, and which machine takes its hit.
vec3 g_query_origin;
vec3 g_query_direction;
float g_query_far;
bool g_query_any_hit;  // a shadow ray: any hit within g_query_far
int g_waiting;

// Steps of the tracer (continuations).
const int kRay = 0;  // a ray is asked for
const int kEnd = 1;  // the sample is finished
const int kBegin = 2;
const int kEnterTile = 3;
const int kStep = 4;
const int kSurface = 5;
const int kSurfaceThermal = 6;
const int kSurfaceLight = 7;
const int kSurfaceScatter = 8;
const int kShadow = 9;
const int kCollision = 10;
const int kLeafLight = 11;
const int kLeafThermal = 12;
const int kLeafScatter = 13;
const int kProbe = 14;
const int kStartMedia = 15;
const int kCrossed = 16;
const int kWalk = 17;
const int kWalkProbed = 18;
const int kWalkDone = 19;
const int kShadowStart = 20;
const int kWalkStart = 21;
const int kProbeStart = 22;

// Machines that wait for a hit.
const int kWaitTerrain = 0;
const int kWaitPath = 1;
const int kWaitShadow = 2;
const int kWaitProbe = 3;
const int kWaitWalk = 4;

// The surface hit or leaf collision being handled.
HitRecord g_hit;
OrthonormalFrame g_frame;
vec3 g_wo;
int g_material;
bool g_back_face;

// The sun seen from a point: visibility (shadow machine) or transmittance (walk machine), and the step
// that takes it.
float g_sun;
int g_sun_then;
vec3 g_sun_origin;
vec3 g_shadow_point;
float g_shadow_remaining;
int g_shadow_repetition;

int bands() { return params.bands; }
vec3 sun_direction() { return vec3(params.sun_x, params.sun_y, params.sun_z); }
int repetitions() { return int(params.num_repetitions); }

// The sums of backward_path.glsl: the sample's throughput and radiance in private arrays, its event
// and order contributions added straight into the pixel's planes, divided by spp.
float pixel_throughput(PixelSums s, int band) { return g_throughput[band]; }
void set_pixel_throughput(PixelSums s, int band, float value) { g_throughput[band] = value; }
void add_pixel_radiance(PixelSums s, int band, float value) { g_radiance[band] += value; }
void add_pixel_event(PixelSums s, int event_, int band, float value) {
    event_planes[uint(event_) * g_plane + g_pixel_value + uint(band)] += value * g_inverse_spp;
}
void add_pixel_order(PixelSums s, int slot, int band, float value) {
    order_planes[uint(slot) * g_plane + g_pixel_value + uint(band)] += value * g_inverse_spp;
}
vec4 backward_instance_thermal(int k) {
    return vec4(instance_sunlit_temperature[k], instance_shaded_temperature[k], instance_sunlit_fraction[k],
                instance_emissivity[k]);
}
float backward_primitive_sif(int index) { return primitive_sif[index]; }

BackwardLaunch launch_of_params() {
    return BackwardLaunch(
        SkyConfig(params.sky_spectral_offset, params.directional_sky_offset, params.parametric_sky_offset,
                  vec3(params.parametric_sun_x, params.parametric_sun_y, params.parametric_sun_z)),
        params.bands, int(params.constant_three), params.order_slots, int(params.radiance_mode),
        sun_direction(), params.sun_spectral_offset, params.total_triangles, instance_mesh_ids.length(),
        params.wavelength_offset, params.wavelength_count,
        params.has_primitive_sif != 0u ? params.total_triangles * params.bands : 0, params.bands,
        params.instance_thermal_count, transport_tiling());
}

// ----- the one ray query -------------------------------------------------------------------------------
// A ray the device can trace: finite, within the CPU backend's coordinate bound, and with a direction
// (a scene without a sun has a zero sun direction).
bool traceable(vec3 origin, vec3 direction) {
    const vec3 o = abs(origin);
    const vec3 d = abs(direction);
    return o.x <= kLargestCoordinate && o.y <= kLargestCoordinate && o.z <= kLargestCoordinate &&
           d.x <= kLargestCoordinate && d.y <= kLargestCoordinate && d.z <= kLargestCoordinate &&
           d.x + d.y + d.z > 0.0;
}

// The asked-for ray. A closest hit (between kTransportNear and g_query_far) comes with the CPU
// backend's hit record (set_instanced_hit_normals) without the interpolated normal, which no step reads
// (surface_normal). A shadow ray (from kShadowRayStart) only reports whether it hit.
HitRecord trace_query() {
    HitRecord record = hit_record();
    record.t = g_query_far;
    const vec3 origin = g_query_origin;
    const vec3 direction = g_query_direction;
    const float near = g_query_any_hit ? kShadowRayStart : kTransportNear;
    if (!traceable(origin, direction) || !(g_query_far >= near)) return record;
    // a closest hit from far off is sought from just before the scene's box; a shadow ray starts on a surface
    const RayStart start = g_query_any_hit ? RayStart(origin, 0.0, near, g_query_far, false)
                                           : start_ray(params.trace_box, origin, direction, near, g_query_far);
    if (start.misses) return record;
    rayQueryEXT query;
    const uint flags = gl_RayFlagsOpaqueEXT | (g_query_any_hit ? gl_RayFlagsTerminateOnFirstHitEXT : 0u);
    rayQueryInitializeEXT(query, scene_structure, flags, 0xFF, start.origin, start.t_near, direction, start.t_far);
    while (rayQueryProceedEXT(query)) {
    }
    if (rayQueryGetIntersectionTypeEXT(query, true) != gl_RayQueryCommittedIntersectionTriangleEXT) return record;
    record.hit = true;
    if (g_query_any_hit) return record;
    const float t = rayQueryGetIntersectionTEXT(query, true);
    record.t = t + start.skipped;
    record.position = start.origin + t * direction;
    const int instance_index = rayQueryGetIntersectionInstanceCustomIndexEXT(query, true);
    const vec2 barycentrics = rayQueryGetIntersectionBarycentricsEXT(query, true);
    const ivec4 range = mesh_ranges[instance_mesh_ids[instance_index]];
    // the structure holds the mesh's triangles in its own order; the table names the mesh's triangle
    const int primitive = int(triangles[range.z + rayQueryGetIntersectionPrimitiveIndexEXT(query, true)].w);
    record.instance_id = instance_index;
    record.primitive_id = primitive;
    record.global_primitive_id = first_primitive[instance_index] + primitive;
    record.material_id = range.w;
    const uvec4 triangle = triangles[range.z + primitive];
    set_instanced_hit_normals(record, placement_transform(placements[instance_index]),
                              vertices[range.x + int(triangle.x)].xyz, vertices[range.x + int(triangle.y)].xyz,
                              vertices[range.x + int(triangle.z)].xyz, false,
                              normals[range.y + int(triangle.x)].xyz, normals[range.y + int(triangle.y)].xyz,
                              normals[range.y + int(triangle.z)].xyz, barycentrics.x, barycentrics.y, direction);
    return record;
}

int ask_closest(vec3 origin, vec3 direction, int waiting) {
    g_query_origin = origin;
    g_query_direction = direction;
    g_query_far = kTransportFar;
    g_query_any_hit = false;
    g_waiting = waiting;
    return kRay;
}

// The scene as the shared transport steps see it (the steppers trace nothing themselves).
int transport_boundary_medium(int material_id) {
    if (material_id < 0 || material_id >= params.num_material_medium_ids) return -1;
    return material_medium_ids[material_id];
}
int transport_medium_orientation(int medium) {
    return medium >= 0 && medium < params.num_media ? vorn_optical_media[medium].orientation : 0;
}
int transport_media_count() { return params.num_media; }
RepetitiveConfig transport_tiling() {
    return RepetitiveConfig(repetitions(), params.scene_x_size, params.scene_y_size);
}

// A query of the sun from `origin` (a shadow ray or, with media, a walk through them), whose answer
// g_sun step `then` takes. The machines start at one place each, whoever asks.
int ask_sun(vec3 origin, int then, int machine) {
    g_sun_origin = origin;
    g_sun_then = then;
    return machine;
}

// ----- shadow rays to the sun: occlusion through the tile walls --------------------------------------
// The ray from g_sun_origin and, while repetitions are left, from where it re-enters through the
// opposite wall; g_sun becomes 1 when nothing hides the sun, else 0.
int start_shadow() {
    g_shadow_point = g_sun_origin;
    g_shadow_remaining = kBackwardSunRayFar;
    g_shadow_repetition = 0;
    return kShadow;
}

int ask_shadow() {
    // after a re-entry the query starts just before the wall (occluded_through_tiles)
    const float back = g_shadow_repetition > 0 ? kTileReentryBack : 0.0;
    g_query_origin = g_shadow_point - back * sun_direction();
    g_query_direction = sun_direction();
    g_query_far = g_shadow_remaining + back;
    g_query_any_hit = true;
    g_waiting = kWaitShadow;
    return kRay;
}

int take_shadow(HitRecord hit) {
    g_sun = 0.0;
    if (hit.hit) return g_sun_then;
    g_sun = 1.0;
    const RepetitiveConfig tiles = transport_tiling();
    if (tiles.num_repetitions <= 0 || tiles.scene_x_size <= 0.0 || tiles.scene_y_size <= 0.0 ||
        g_shadow_repetition >= tiles.num_repetitions) {
        return g_sun_then;
    }
    const PeriodicExit exit_ = periodic_exit_distance(tiles, g_shadow_point, sun_direction());
    if (exit_.axis < 0) return g_sun_then;
    g_shadow_point = wrap_to_opposite_wall(tiles, g_shadow_point + exit_.distance * sun_direction(), sun_direction(),
                                           exit_.axis);
    g_shadow_remaining -= exit_.distance;
    g_shadow_repetition += 1;
    if (g_shadow_remaining <= 0.0) return g_sun_then;
    return kShadow;
}

// ----- scattering ------------------------------------------------------------------------------------
// Updates the throughput for the sampled direction wi (and plays Russian roulette); the path continues
// from `position` moved off along the new direction by `offset_normal`. Ends the sample when the path ends.
int scatter(vec3 wi, float pdf, vec3 position, vec3 offset_normal, bool leaf) {
    if (!(pdf >= kBackwardMinPdf) || wi.z == 0.0) return kEnd;
    if (!update_throughput(g_launch, materials[g_material], g_wo, wi, pdf, g_back_face, g_path.depth, g_path.rng,
                           g_sums)) {
        return kEnd;
    }
    g_path.direction = normalize(to_world(g_frame, wi));
    // a leaf collision has no surface to step off
    g_path.origin =
        leaf ? position : offset_hit_origin(position, offset_normal, g_path.direction, hit_reach(position, g_hit.t));
    g_lead = 0.0;
    g_path.depth += 1;
    return kStep;
}

// ----- surfaces ---------------------------------------------------------------------------------------
// Whether instance k is the outside of a solid (the bound solid_instances); past the table, an open sheet.
bool bound_instance_solid(int k) {
    return k >= 0 && uint(k) < 4u * uint(solid_instances.length()) &&
           ((solid_instances[k >> 2] >> (8u * uint(k & 3))) & 0xffu) != 0u;
}

// Emission and the sun query of a hit that bounds no medium.
int begin_surface() {
    g_path.interactions += 1;
    // mesh material ids are checked against the material table before tracing
    g_material = g_hit.material_id;
    const SurfaceMaterial material = materials[g_material];
    g_back_face = g_hit.is_back_face;
    g_frame = surface_frame(g_hit);
    g_wo = to_local(g_frame, -g_path.direction);
    const vec3 sun = sun_direction();
    const vec3 sun_origin =
        offset_hit_origin(g_hit.position, g_hit.geometric_normal, sun, hit_reach(g_hit.position, g_hit.t));

    if (g_launch.radiance_mode == kRadianceSifOnly) {
        add_primitive_sif(g_launch, g_hit.global_primitive_id, g_path.interactions, g_sums);
        return kSurfaceScatter;
    }
    if (g_launch.radiance_mode == kRadianceThermal) {
        const int g = g_hit.global_primitive_id;
        float temperature = material.params[2];
        if (params.has_primitive_temperatures != 0u && g >= 0 && g < params.total_triangles &&
            !isnan(primitive_temperatures[g])) {
            temperature = primitive_temperatures[g];
        } else if (material.params[3] > 0.0 && material.params[4] > 0.0) {
            // a sun at or below the horizon lights nothing (the ground of the world blocks it, which a scene's
            // ground seen from below cannot); above it, a thin surface is sunlit when the sun reaches its side
            // facing the sun, from where the shadow ray starts
            if (above_horizon(sun) &&
                seen_face_can_be_sunlit(material, bound_instance_solid(g_hit.instance_id), g_back_face,
                                        dot(g_hit.geometric_normal, sun))) {
                return ask_sun(sun_origin, kSurfaceThermal, kShadowStart);
            }
            temperature = material.params[4];
        }
        if (temperature > 0.0) {
            add_blended_emission(g_launch, temperature, temperature, 0.0, material.spectral_offset, false,
                                 g_path.interactions, g_sums);
        }
        return kSurfaceScatter;
    }
    if (takes_sun_light(material, dot(surface_normal(g_hit), sun))) {
#if VORN_TURBID
        return ask_sun(sun_origin, kSurfaceLight, kWalkStart);
#else
        return ask_sun(sun_origin, kSurfaceLight, kShadowStart);
#endif
    }
    return kSurfaceScatter;
}

int surface_thermal() {
    const SurfaceMaterial material = materials[g_material];
    const float temperature = g_sun > 0.0 ? material.params[3] : material.params[4];
    if (temperature > 0.0) {
        add_blended_emission(g_launch, temperature, temperature, 0.0, material.spectral_offset, false,
                             g_path.interactions, g_sums);
    }
    return kSurfaceScatter;
}

int surface_light() {
    add_sun_light(g_launch, materials[g_material], g_frame, g_wo, g_back_face,
                  dot(surface_normal(g_hit), sun_direction()), g_sun, kEventSurface, g_path.interactions, g_sums);
    return kSurfaceScatter;
}

int surface_scatter() {
    const SurfaceMaterial material = materials[g_material];
    vec3 wi;
    float pdf = 0.0;
    sample_material(material.type, material.params[0], material.params[1], next_float3_reversed(g_path.rng), wi, pdf);
    return scatter(wi, pdf, g_hit.position, g_hit.geometric_normal, false);
}

// ----- camera samples ----------------------------------------------------------------------------------
// Seeds the generator and makes the camera ray; no ray ends the sample, which then adds nothing.
int begin_sample(int x, int y, int pass) {
    VORN_LOOP for (int b = 0; b < bands(); ++b) {
        g_throughput[b] = 1.0;
        g_radiance[b] = 0.0;
    }
    g_path.depth = 0;
    g_path.interactions = 0;
    g_path.periodic_crossings = 0;
    // the pixel index wraps like the 32-bit integer it is
    g_path.rng = pixel_stream(int(uint(x) + uint(y) * uint(params.width)), int64_words(pass));
    const float jitter_x = next_float(g_path.rng);
    const float jitter_y = next_float(g_path.rng);
    if (!generate_camera_ray(params.sensor_type, params.width, params.height, params.camera_to_world, params.fov,
                             params.ortho_width, params.ortho_height, params.projection_type, x, y, jitter_x, jitter_y,
                             g_path.origin, g_path.direction)) {
        return kEnd;
    }
    if (params.terrain_following != 0u && params.sensor_type == kSensorOrthographic) {
        // re-based just above the terrain beneath, so that a flat view keeps its range to the ground; a
        // ray parallel to z = 0 keeps its origin
        const float t0 = -g_path.origin.z / g_path.direction.z;
        if (!isinf(t0) && !isnan(t0)) {
            g_path.origin = vec3(g_path.origin.x + t0 * g_path.direction.x, g_path.origin.y + t0 * g_path.direction.y, g_path.origin.z);
            return ask_closest(g_path.origin, vec3(0.0, 0.0, -1.0), kWaitTerrain);
        }
    }
    return kEnterTile;
}

int take_terrain(HitRecord probe) {
    if (probe.hit) g_path.origin = vec3(g_path.origin.xy, g_path.origin.z - probe.t) - kTerrainFollowingBackoff * g_path.direction;
    return kEnterTile;
}

#if VORN_TURBID
// ----- paths through optical turbid media --------------------------------------------------------------
#define TURBID_OBSERVATION_SET 0
#include "turbid_observation.glsl"

ActiveMediumList g_current;  // media containing the path point
ActiveMediumList g_tracked;  // media met along the camera ray, with the length travelled in each
int g_boundary_crossings;
EnclosingMediaProbe g_probe;
vec3 g_probe_origin;
vec3 g_probe_direction;
int g_probe_then;
OpticalDepthWalk g_walk;
bool g_walk_tracked;  // a walk from the camera ray gathers the depths of the tracked media
vec3 g_point;         // the leaf collision
int g_instance;
LeafThermalState g_thermal;  // of the leaf collision in thermal mode; g_sun becomes its weight
PeriodicExit g_exit;

// The media enclosing `origin`, probed along `direction`, into g_probe.list for step `then`.
int ask_probe(vec3 origin, vec3 direction, int then) {
    g_probe_origin = origin;
    g_probe_direction = direction;
    g_probe_then = then;
    return kProbeStart;
}

int start_probe() {
    g_probe = enclosing_media_probe(g_probe_origin);
    return kProbe;
}

// The sun's transmittance from g_sun_origin through the media, with the hotspot correction along the
// camera ray, into g_sun.
int start_sun_walk() {
    g_walk = optical_depth_walk(g_sun_origin, g_current);
    g_walk_tracked = g_path.depth == 0;
    return kWalk;
}

int walk() {
    if (!optical_depth_walk_continues(g_walk)) return kWalkDone;
    return ask_closest(g_walk.origin, sun_direction(), kWaitWalk);
}

int take_walk(HitRecord hit) {
    if (take_optical_depth_hit(g_walk, hit, sun_direction(), g_walk_tracked, g_tracked)) {
        return ask_probe(g_walk.origin, sun_direction(), kWalkProbed);
    }
    return kWalk;
}

int walk_done() {
    g_sun = g_walk_tracked
                ? hotspot_transmittance(params.num_media, g_walk.result, g_tracked, sun_direction(), -g_path.direction)
                : plain_transmittance(g_walk.result);
    return g_sun_then;
}

int start_media() {
    g_current = g_probe.list;
    g_tracked = g_current;
    g_boundary_crossings = 0;
    g_lead = 0.0;
    return kStep;
}

// Re-entry through the opposite tile wall: the media there, tracked along the camera ray.
int crossed() {
    g_current = g_probe.list;
    if (g_path.depth == 0) {
        VORN_LOOP for (int i = 0; i < g_current.count; ++i) {
            if (!track_medium(g_tracked, g_current.medium_ids[i], g_current.instance_ids[i])) return kEnd;
        }
    }
    g_path.periodic_crossings += 1;
    return kStep;
}

// The next event of the path: a leaf collision before the hit or tile wall, a tile crossing, an escape,
// a medium boundary or a surface.
int take_path_hit(HitRecord hit) {
    g_exit = periodic_exit_distance(transport_tiling(), g_path.origin, g_path.direction);
    const bool boundary = hit.hit && transport_boundary_medium(hit.material_id) >= 0;
    const TransportStep next =
        next_transport_step(repetitions(), g_path.periodic_crossings, hit.hit, hit.t, boundary, g_exit);

    if (g_current.count > 0) {
        const float u = next_float(g_path.rng);  // drawn even when no collision follows
        const float sigma = active_medium_extinction(g_current, params.num_media, g_path.direction);
        if (sigma > 0.0) {
            const float free_path = free_path_length(u, sigma);
            if (free_path < next.distance + g_lead) {
                g_point = g_path.origin + (free_path - g_lead) * g_path.direction;
                if (g_path.depth == 0) track_camera_segment(g_tracked, g_current, free_path);
                return kCollision;
            }
        }
    }

    if (g_path.depth == 0 && (hit.hit || next.cross_tile)) {
        track_camera_segment(g_tracked, g_current, next.distance + g_lead);
    }

    if (next.cross_tile) {
        reenter_tile(transport_tiling(), g_exit, g_path.direction, g_path.origin, g_lead);
        return ask_probe(g_path.origin, g_path.direction, kCrossed);
    }
    if (!hit.hit) {
        add_environment(g_launch, g_path, g_sums);
        return kEnd;
    }
    const int medium = transport_boundary_medium(hit.material_id);
    if (medium < 0) {
        g_hit = hit;
        return kSurface;
    }
    if (++g_boundary_crossings > kMaxBoundaryCrossings) return kEnd;
    if (g_path.depth == 0 && find_active_medium(g_current, medium, hit.instance_id) < 0 &&
        !track_medium(g_tracked, medium, hit.instance_id)) {
        return kEnd;
    }
    if (!toggle_active_medium(g_current, medium, hit.instance_id)) return kEnd;
    g_path.origin = hit.position + kPastSurface * g_path.direction;
    g_lead = kPastSurface;
    return kStep;
}

// A leaf collision at g_point: the leaf, its emission, and the sun query of its light or temperature.
int begin_collision() {
    g_path.interactions += 1;
    const float u = next_float(g_path.rng);
    // no slot without extinction
    const int slot = select_active_medium(g_current, params.num_media, g_path.direction, u);
    if (slot < 0) return kEnd;
    const int medium_id = g_current.medium_ids[slot];
    g_instance = g_current.instance_ids[slot];
    if (medium_id < 0 || medium_id >= params.num_media) return kEnd;
    g_material = vorn_optical_media[medium_id].material_id;
    if (g_material < 0) return kEnd;
    const SurfaceMaterial material = materials[g_material];

    const int leaf_angle_type = vorn_optical_media[medium_id].leaf_angle_type;
    const vec3 leaf_normal = sample_leaf_normal_projected(leaf_angle_type, g_path.direction, g_path.rng);
    g_back_face = dot(leaf_normal, -g_path.direction) < 0.0;
    g_frame = make_onb(g_back_face ? -leaf_normal : leaf_normal);
    g_wo = to_local(g_frame, -g_path.direction);
    // from the collision point itself: no surface lies there to step off
    const vec3 sun_origin = g_point;

    // A resident TurbidField that emits in this mode replaces the emission of the instances it covers.
    if ((params.source_flags & kSourcePassiveObservation) != 0u) {
        const int owner = observed_owner(g_instance);
        if (owner >= 0) {
            const int source = observed_source_slot(uint(owner), g_point, leaf_normal);
            if (source >= 0) {
                VORN_LOOP for (int b = 0; b < bands(); ++b) {
                    const float value = observed_source(source, uint(b), uint(bands()), g_back_face);
                    add_contribution(g_launch, g_sums, b, value * g_throughput[b], kEventEmission, g_path.interactions);
                }
            }
            return kLeafScatter;
        }
    }

    if (g_launch.radiance_mode == kRadianceOptical) {
        if (abs(to_local(g_frame, sun_direction()).z) > 0.0) return ask_sun(sun_origin, kLeafLight, kWalkStart);
    } else if (g_launch.radiance_mode == kRadianceThermal) {
        // blended by the sun's transmittance when the temperatures differ
        g_thermal = leaf_thermal_state(g_launch, material, g_instance);
        g_sun = g_thermal.w;
        if (abs(g_thermal.t_sunlit - g_thermal.t_shaded) > 1e-6) {
            // a sun at or below the horizon lights no leaf, as no surface
            if (above_horizon(sun_direction())) return ask_sun(sun_origin, kLeafThermal, kWalkStart);
            g_sun = 0.0;
        }
        return kLeafThermal;
    } else if (g_launch.radiance_mode == kRadianceSifOnly) {
        if ((params.source_flags & kSourceInstanceSif) != 0u && g_instance >= 0) {
            VORN_LOOP for (int b = 0; b < bands(); ++b) {
                const float value = instance_sif[g_instance * bands() + b];
                add_contribution(g_launch, g_sums, b, value * g_throughput[b], kEventEmission, g_path.interactions);
            }
        }
    }
    return kLeafScatter;
}

int leaf_light() {
    add_sun_light(g_launch, materials[g_material], g_frame, g_wo, g_back_face,
                  abs(to_local(g_frame, sun_direction()).z), g_sun, kEventMedium, g_path.interactions, g_sums);
    return kLeafScatter;
}

int leaf_thermal() {
    if (g_thermal.t_sunlit > 0.0 && g_thermal.t_shaded > 0.0) {
        add_blended_emission(g_launch, g_thermal.t_shaded, g_thermal.t_sunlit, g_sun, g_thermal.emissivity,
                             g_thermal.single, g_path.interactions, g_sums);
    }
    return kLeafScatter;
}

int leaf_scatter() {
    vec3 wi;
    float pdf = 0.0;
    sample_leaf_scattering(g_launch, materials[g_material], g_back_face, next_float3_reversed(g_path.rng), wi, pdf);
    return scatter(wi, pdf, g_point, vec3(0.0), true);
}
#else
// Without media the path takes its hit, or re-enters through the tile wall ahead, or escapes.
int take_path_hit(HitRecord hit) {
    if (hit.hit) {
        g_hit = hit;
        return kSurface;
    }
    if (g_path.periodic_crossings < repetitions()) {
        const PeriodicExit exit_ = periodic_exit_distance(transport_tiling(), g_path.origin, g_path.direction);
        if (exit_.axis >= 0) {
            g_path.origin =
                tile_reentry_origin(transport_tiling(), g_path.origin + exit_.distance * g_path.direction, g_path.direction, exit_.axis);
            g_path.periodic_crossings += 1;
            return kStep;
        }
    }
    add_environment(g_launch, g_path, g_sums);
    return kEnd;
}
#endif

// Runs the steps of the tracer that trace nothing, up to the next ray or the end of the sample.
int run(int step, int x, int y, int pass) {
    while (step != kRay && step != kEnd) {
        switch (step) {
            case kBegin:
                step = begin_sample(x, y, pass);
                break;
            case kEnterTile:
                g_path.origin = enter_periodic_tile(transport_tiling(), params.scene_max_z, g_path.origin, g_path.direction);
#if VORN_TURBID
                step = ask_probe(g_path.origin, g_path.direction, kStartMedia);
#else
                step = kStep;
#endif
                break;
            case kStep:
                step = g_path.depth < params.max_depth ? ask_closest(g_path.origin, g_path.direction, kWaitPath) : kEnd;
                break;
            case kSurface:
                step = begin_surface();
                break;
            case kSurfaceThermal:
                step = surface_thermal();
                break;
            case kSurfaceLight:
                step = surface_light();
                break;
            case kSurfaceScatter:
                step = surface_scatter();
                break;
            case kShadowStart:
                step = start_shadow();
                break;
            case kShadow:
                step = ask_shadow();
                break;
#if VORN_TURBID
            case kProbeStart:
                step = start_probe();
                break;
            case kProbe:
                step = ask_closest(g_probe.origin, g_probe_direction, kWaitProbe);
                break;
            case kWalkStart:
                step = start_sun_walk();
                break;
            case kStartMedia:
                step = start_media();
                break;
            case kCrossed:
                step = crossed();
                break;
            case kCollision:
                step = begin_collision();
                break;
            case kLeafLight:
                step = leaf_light();
                break;
            case kLeafThermal:
                step = leaf_thermal();
                break;
            case kLeafScatter:
                step = leaf_scatter();
                break;
            case kWalk:
                step = walk();
                break;
            case kWalkProbed:
                g_walk.list = g_probe.list;
                step = kWalk;
                break;
            case kWalkDone:
                step = walk_done();
                break;
#endif
            default:
                step = kEnd;
                break;
        }
    }
    return step;
}

// The machine that asked for the last ray takes its hit.
int take(HitRecord hit) {
    switch (g_waiting) {
        case kWaitTerrain:
            return take_terrain(hit);
        case kWaitPath:
            return take_path_hit(hit);
        case kWaitShadow:
            return take_shadow(hit);
#if VORN_TURBID
        case kWaitProbe:
            return take_enclosing_media_hit(g_probe, hit, g_probe_direction) ? g_probe_then : kProbe;
        case kWaitWalk:
            return take_walk(hit);
#endif
        default:
            return kEnd;
    }
}

// Welford's update of the pixel's running mean (and sum of squared deviations) with sample `pass`.
void finish_sample(int pass) {
    const float count = float(pass + 1);
    const bool deviations = (params.output_flags & kOutputStandardError) != 0u;
    VORN_LOOP for (int b = 0; b < bands(); ++b) {
        const uint k = g_pixel_value + uint(b);
        const float r = g_radiance[b];
        const float mean = radiance_mean[k];
        const float delta = r - mean;
        const float updated = mean + delta / count;
        radiance_mean[k] = updated;
        if (deviations) {
            squared_deviations[k] += ldexp(delta, -params.deviation_shift) * ldexp(r - updated, -params.deviation_shift);
        }
    }
}

void main() {
    const int x = int(gl_GlobalInvocationID.x);
    const int row = int(gl_GlobalInvocationID.y);
    if (x >= params.width || row >= params.row_count) return;
    const int y = params.row_offset + row;
    g_plane = uint(params.width) * uint(params.height) * uint(params.bands);
    g_pixel_value = (uint(y) * uint(params.width) + uint(x)) * uint(params.bands);
    g_inverse_spp = 1.0 / float(params.spp);
    g_launch = launch_of_params();
    g_sums = PixelSums((params.output_flags & kOutputEventPlanes) != 0u, (params.output_flags & kOutputScatteringOrders) != 0u);
    // One loop over the rays of every sample of the batch: an invocation whose sample ends goes on with
    // its next one rather than waiting for the longest path among its neighbours.
    const int last = params.sample_offset + params.batch_samples - 1;
    int pass = params.sample_offset;
    int step = kBegin;
#if VORN_COUNT_RAY_QUERIES
    int queries = 0;
#endif
    for (;;) {
        step = run(step, x, y, pass);
        if (step == kRay) {
#if VORN_COUNT_RAY_QUERIES
            queries += 1;
#endif
            step = take(trace_query());
            continue;
        }
#if VORN_COUNT_RAY_QUERIES
        // a benchmark build: the sample's ray queries stand in for its radiance, so the image's mean over
        // pixels of band 0 is the queries per sample
        VORN_LOOP for (int b = 0; b < bands(); ++b) g_radiance[b] = b == 0 ? float(queries) : 0.0;
        queries = 0;
#endif
        finish_sample(pass);
        if (pass == last) break;
        pass += 1;
        step = kBegin;
    }
}
