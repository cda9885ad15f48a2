#version 460
// Test-only program: evaluates the GLSL twin named by specialisation constant 0 over a table of input
// records and writes one output record per input (layouts: test_glsl_twins.cpp, function by function).
// Built once per header of twins with TWIN_GROUP_<STEM> defined, which keeps that header's cases alone:
// every case sits under the #ifdef of its header's group.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require

#include "twin_harness_bindings.glsl"
#define VORN_SPECTRAL_TABLE_BINDING VORN_TWIN_HARNESS_BINDING_VornSpectralTable
#define VORN_OPTICAL_MEDIA_BINDING VORN_TWIN_HARNESS_BINDING_VornOpticalMedia
#define VORN_COSINE_CDF_BINDING VORN_TWIN_HARNESS_BINDING_VornCosineCdf
#define VORN_AZIMUTH_CDF_BINDING VORN_TWIN_HARNESS_BINDING_VornAzimuthCdf
#define VORN_MATERIALS_BINDING VORN_TWIN_HARNESS_BINDING_VornMaterials
#define VORN_MATERIAL_MEDIUM_IDS_BINDING VORN_TWIN_HARNESS_BINDING_VornMaterialMediumIds
#define VORN_LAYER_HEIGHTS_BINDING VORN_TWIN_HARNESS_BINDING_VornLayerHeights
#define VORN_MUELLER_LUT_BINDING VORN_TWIN_HARNESS_BINDING_VornMuellerLut
#define TURBID_OBSERVATION_SET 0
#define TURBID_OBSERVATION_BINDING VORN_TWIN_HARNESS_BINDING_ObservationCells
#if VORN_TWIN_HARNESS_BINDING_ObservationInstances != TURBID_OBSERVATION_BINDING + 5
#error "the six observation bindings follow each other"
#endif
#define VORN_OWNER_OFFSETS_BINDING VORN_TWIN_HARNESS_BINDING_VornOwnerOffsets
#include "camera.glsl"
#include "element_transport.glsl"
#include "fixed_point.glsl"
#include "forward_photon.glsl"
#include "grid_binning.glsl"
#include "joint_element_math.glsl"
#include "leaf_physiology.glsl"
#include "leaf_transport.glsl"
#include "lidar.glsl"
#include "lidar_beam.glsl"
#include "materials.glsl"
#include "medium_transport.glsl"
#include "microwave.glsl"
#include "optical_turbid_media.glsl"
#include "physical_constants.glsl"
#include "random_streams.glsl"
#include "ray_start.glsl"
#include "sampling.glsl"
#include "sky.glsl"
#include "transport_steps.glsl"
#include "turbid_resident_math.glsl"
#include "turbid_sample_steps.glsl"
#include "turbid_field_math.glsl"
#include "turbid_observation.glsl"
#include "twin_functions.h"

// The tally store of forward_tallies.glsl's twins: the adds in the order they are made.
const int kTwinTallyAdds = 4;
struct ForwardTallies {
    int count;
    int row[kTwinTallyAdds];
    int index[kTwinTallyAdds];
    float value[kTwinTallyAdds];
};

void add_tally(inout ForwardTallies tallies, int row, int index, float value) {
    if (tallies.count == kTwinTallyAdds) return;
    tallies.row[tallies.count] = row;
    tallies.index[tallies.count] = index;
    tallies.value[tallies.count] = value;
    ++tallies.count;
}

#include "forward_tallies.glsl"
#include "backward_path.glsl"
#include "sif_assembly.glsl"
#include "turbid_leaf_paths.glsl"
#include "element_paths.glsl"
#include "lidar_path.glsl"
#include "microwave_path.glsl"

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;
layout(constant_id = 0) const uint kFunction = 0u;

layout(std430, binding = VORN_TWIN_HARNESS_BINDING_Inputs) readonly buffer Inputs { uint inputs[]; };
layout(std430, binding = VORN_TWIN_HARNESS_BINDING_Outputs) buffer Outputs { uint outputs[]; };
layout(push_constant) uniform TwinPush { uint count; } push;

uint in_base;
uint out_base;
uint g_sink_slot;  // where lidar_sink_add writes next
uint twin_instances;

uint w(uint i) { return inputs[in_base + i]; }
int n(uint i) { return int(w(i)); }
float f(uint i) { return uintBitsToFloat(w(i)); }
vec3 v3(uint i) { return vec3(f(i), f(i + 1u), f(i + 2u)); }
uvec2 u64(uint i) { return uvec2(w(i), w(i + 1u)); }
vec4 v4(uint i) { return vec4(f(i), f(i + 1u), f(i + 2u), f(i + 3u)); }
// row-major, as the C++ StokesMatrix
mat4 m4(uint i) {
    mat4 m;
    for (uint r = 0u; r < 4u; ++r) {
        for (uint c = 0u; c < 4u; ++c) m[c][r] = f(i + 4u * r + c);
    }
    return m;
}

void put(uint i, uint value) { outputs[out_base + i] = value; }
void put(uint i, int value) { put(i, uint(value)); }
void put(uint i, bool value) { put(i, value ? 1u : 0u); }
void put(uint i, float value) { put(i, floatBitsToUint(value)); }
void put(uint i, vec3 value) {
    put(i, value.x);
    put(i + 1u, value.y);
    put(i + 2u, value.z);
}
// The LiDAR steps' sink: bin, wavelength and value of each add, from g_sink_slot on.
void lidar_sink_add(int k, int l, float value) {
    put(g_sink_slot, uint(k));
    put(g_sink_slot + 1u, uint(l));
    put(g_sink_slot + 2u, value);
    g_sink_slot += 3u;
}

void put(uint i, SurfaceOptics value) {
    put(i, value.reflectance);
    put(i + 1u, value.transmittance);
    put(i + 2u, value.absorptance);
}
void put(uint i, Pcg32 rng) {
    put(i, rng.state.x);
    put(i + 1u, rng.state.y);
    put(i + 2u, rng.inc.x);
    put(i + 3u, rng.inc.y);
}
void put(uint i, vec4 value) {
    put(i, value.xyz);
    put(i + 3u, value.w);
}
// row-major, as the C++ StokesMatrix
void put(uint i, mat4 m) {
    for (uint r = 0u; r < 4u; ++r) {
        for (uint c = 0u; c < 4u; ++c) put(i + 4u * r + c, m[c][r]);
    }
}
void put(uint i, TabulatedSample t) {
    put(i, t.bin);
    put(i + 1u, t.probability);
    put(i + 2u, t.remainder);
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

// The scene of the ray-tracing transport steps: horizontal planes in the spectral-table buffer (their
// count, then z, material, instance and facing (+1 normal up, -1 down) per plane, then the
// material-to-medium map: its length and the medium of each material); the tiling and the media count
// come with each record.
int g_repetitions;
float g_x_size;
float g_y_size;
int g_media_count;

HitRecord transport_closest(vec3 origin, vec3 direction) {
    HitRecord best = hit_record();
    best.t = kTransportFar;
    const int planes = int(vorn_spectral_table[0]);
    for (int k = 0; k < planes; ++k) {
        if (direction.z == 0.0) continue;
        const float t = (vorn_spectral_table[1 + 4 * k] - origin.z) / direction.z;
        if (!(t >= kTransportNear && t <= kTransportFar) || (best.hit && !(t < best.t))) continue;
        best.hit = true;
        best.t = t;
        best.position = origin + t * direction;
        best.material_id = int(vorn_spectral_table[2 + 4 * k]);
        best.instance_id = int(vorn_spectral_table[3 + 4 * k]);
        best.is_back_face = direction.z * vorn_spectral_table[4 + 4 * k] > 0.0;
    }
    return best;
}

bool transport_occluded(vec3 origin, vec3 direction, float t_far) {
    const int planes = int(vorn_spectral_table[0]);
    for (int k = 0; k < planes; ++k) {
        if (direction.z == 0.0) continue;
        const float t = (vorn_spectral_table[1 + 4 * k] - origin.z) / direction.z;
        if (t >= kTransportNear && t <= t_far) return true;
    }
    return false;
}

int transport_boundary_medium(int material_id) {
    const int map = 1 + 4 * int(vorn_spectral_table[0]);
    if (material_id < 0 || material_id >= int(vorn_spectral_table[map])) return -1;
    return int(vorn_spectral_table[map + 1 + material_id]);
}

int transport_medium_orientation(int medium) {
    return medium >= 0 && medium < g_media_count ? vorn_optical_media[medium].orientation : 0;
}
int transport_media_count() { return g_media_count; }
RepetitiveConfig transport_tiling() { return RepetitiveConfig(g_repetitions, g_x_size, g_y_size); }

// The microwave scene over the planes: a plane's material modulo 4 is its kind, its instance the index
// within the kind; materials answer with simple laws of mu (MicrowavePlaneScene of test_glsl_twins.cpp).
bool microwave_scene_closest(vec3 point, vec3 dir, inout MicrowaveSurface s) {
    const HitRecord hit = transport_closest(point, dir);
    if (!hit.hit) return false;
    s.t = hit.t;
    s.kind = hit.material_id % 4;
    s.index = hit.instance_id;
    s.normal = vec3(0.0, 0.0, 1.0);
    return true;
}
vec4 microwave_scene_soil_emission(int soil, float mu) {
    return vec4(280.0 + float(soil), 270.0, 0.2 + 0.5 * mu, 0.3 + 0.25 * mu);
}
vec2 microwave_scene_soil_smooth(int soil, float mu) { return vec2(0.25 * mu, 0.125); }
vec4 microwave_scene_soil_backscatter(int soil, float mu) { return vec4(0.5 * mu, 0.0625, 0.0625, 0.25 + mu); }
vec4 microwave_scene_trunk_emission(int trunk, float mu) { return vec4(290.0, 285.0, 0.375 * mu, 0.25); }
MicrowaveVegetation microwave_scene_vegetation(int vegetation) {
    return MicrowaveVegetation(0.25 * float(vegetation + 1), 0.5, 0.375, 295.0, 5.0, 1.5);
}
MicrowaveLut microwave_scene_vegetation_lut(int vegetation) { return MicrowaveLut(false, 0, 0, 0, 0, 0, 0); }
MicrowaveLut microwave_scene_trunk_lut(int trunk) { return MicrowaveLut(false, 0, 0, 0, 0, 0, 0); }
vec2 microwave_scene_trunk_ground(int trunk, int soil, vec3 ground_normal, vec3 dir) {
    return vec2(0.25 * abs(dir.z) + float(soil), 0.125 * ground_normal.z);
}

// A list entry as one word: medium in the high half, instance in the low half.
uint packed_entry(ActiveMediumList list, int k) {
    return (uint(list.medium_ids[k]) << 16) | (uint(list.instance_ids[k]) & 0xffffu);
}

ActiveMediumList unpacked_list(uint i, uint entries) {
    ActiveMediumList list = empty_active_medium_list();
    list.count = n(i);
    for (uint k = 0u; k < entries; ++k) {
        list.medium_ids[k] = int(w(i + 1u + k) >> 16);
        list.instance_ids[k] = int(w(i + 1u + k) & 0xffffu);
    }
    return list;
}

void put_list(uint i, ActiveMediumList list) {
    put(i, list.count);
    for (int k = 0; k < kMaxOverlappingMedia; ++k) put(i + 1u + uint(k), k < list.count ? packed_entry(list, k) : 0u);
}

void read_tiling(uint i) {
    g_repetitions = n(i);
    g_x_size = f(i + 1u);
    g_y_size = f(i + 2u);
    g_media_count = n(i + 3u);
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

SceneTables scene_tables(uint i) {
    return SceneTables(n(i), n(i + 1u), n(i + 2u), RepetitiveConfig(n(i + 3u), f(i + 4u), f(i + 5u)));
}

ActiveMediumList medium_list(uint i, int slots) {
    ActiveMediumList list = empty_active_medium_list();
    list.count = n(i);
    for (int k = 0; k < slots; ++k) {
        list.medium_ids[k] = n(i + 1u + uint(k));
        list.instance_ids[k] = n(i + 1u + uint(slots + k));
    }
    return list;
}

// hit, t, position, material_id, instance_id, is_back_face: 8 words.
HitRecord hit_at(uint i) {
    HitRecord hit = hit_record();
    hit.hit = w(i) != 0u;
    hit.t = f(i + 1u);
    hit.position = v3(i + 2u);
    hit.material_id = n(i + 5u);
    hit.instance_id = n(i + 6u);
    hit.is_back_face = w(i + 7u) != 0u;
    return hit;
}

void put_list(uint i, ActiveMediumList list, int slots) {
    put(i, list.count);
    for (int k = 0; k < slots; ++k) {
        put(i + 1u + uint(k), list.medium_ids[k]);
        put(i + 1u + uint(slots + k), list.instance_ids[k]);
    }
}

void put_rng(uint i, Pcg32 rng) {
    put(i, rng.state.x);
    put(i + 1u, rng.state.y);
}

void photon_source_twins() {
    switch (kFunction) {
#ifdef TWIN_GROUP_PHOTON_SOURCE
        case TWIN_PHOTON_STREAM: {
            Pcg32 rng = photon_stream(u64(0u));
            for (uint k = 0u; k < 4u; ++k) put(k, next_u32(rng));
            put_rng(4u, rng);
            put(6u, rng.inc.x);
            put(7u, rng.inc.y);
            break;
        }
        case TWIN_PHOTON_SOURCE_RULES: {
            PhotonSource source;
            source.sun_direction = vec3(0.0, 0.0, f(5u));
            source.sky = SkyConfig(n(2u), n(3u), n(4u), vec3(0.0, 0.0, 1.0));
            put(0u, wrap_into_tile(f(0u), f(1u)));
            put(1u, has_sky(source.sky));
            put(2u, sun_can_emit(source, f(6u)));
            break;
        }
        case TWIN_BOX_SUN_ENTRY:
        case TWIN_BOX_SKY_ENTRY: {
            const BoxEntrySample s = kFunction == TWIN_BOX_SUN_ENTRY
                                         ? sample_box_sun_entry(v3(0u), v3(3u), v3(6u), f(9u), f(10u), f(11u))
                                         : sample_box_sky_entry(v3(0u), v3(3u), f(6u), f(7u), f(8u), f(9u), f(10u));
            put(0u, s.position);
            put(3u, s.direction);
            put(6u, s.area_factor);
            break;
        }
        case TWIN_EMIT_PHOTON: {
            PhotonSource source;
            source.sun_direction = v3(0u);
            source.sun_spectral_offset = n(3u);
            source.sky = SkyConfig(n(4u), n(5u), n(6u), v3(7u));
            source.tiling = RepetitiveConfig(n(10u), f(11u), f(12u));
            source.box_min = v3(13u);
            source.box_max = v3(16u);
            source.measurement_plane_height = f(19u);
            ForwardPhoton photon = empty_forward_photon();
            Pcg32 rng;
            rng.state = uvec2(0u);
            rng.inc = uvec2(1u, 0u);
            put(0u, emit_photon(source, u64(20u), f(22u), f(23u), f(24u), f(25u), n(26u), n(27u), rng, photon));
            put(1u, photon.band_weights[0]);
            put(2u, photon.position);
            put(5u, photon.direction);
            put(8u, photon.power);
            put(9u, photon.from_sun);
            put(10u, photon.periodic);
            put(11u, photon.num_repetitions);
            put(12u, photon.first_band);
            put(13u, photon.band_count);
            put_rng(14u, rng);
            break;
        }
#endif
        default:
            break;
    }
}

void medium_transport_twins() {
    switch (kFunction) {
#ifdef TWIN_GROUP_FORWARD_PHOTON
        case TWIN_MEDIUM_TABLES: {
            const SceneTables scene = scene_tables(0u);
            put(0u, boundary_medium(scene, n(6u)));
            put(1u, medium_at(scene, n(7u)));
            put(2u, material_at(scene, n(7u)));
            const CollisionOptics optics = collision_optics(scene, n(7u));
            put(3u, optics.medium);
            put(4u, optics.material);
            break;
        }
        case TWIN_MEDIUM_EVENT: {
            const SceneTables scene = scene_tables(0u);
            Pcg32 rng = seeded(24u);
            const MediumEvent event =
                medium_event(scene, hit_at(6u), v3(14u), f(21u), v3(17u), medium_list(28u, 1), n(20u), rng);
            put(0u, event.kind);
            put(1u, event.exit_distance);
            put(2u, event.exit_axis);
            put(3u, event.distance);
            put(4u, event.position);
            put(7u, event.medium_id);
            put(8u, event.instance_id);
            put_rng(9u, rng);
            break;
        }
#endif
        default:
            break;
    }
}

void forward_step_twins() {
    switch (kFunction) {
#ifdef TWIN_GROUP_FORWARD_PHOTON
        case TWIN_ABSORPTION: {
            const SurfaceMaterial material = vorn_materials[n(0u)];
            put(0u, material_albedo(material, n(1u), n(2u), w(3u) != 0u));
            put(1u, absorbed_energy(material, n(1u), n(2u), w(3u) != 0u, f(4u), f(5u)));
            float weights[VORN_PATH_BANDS];
            weights[0] = f(4u);
            Pcg32 rng = seeded(6u);
            put(2u, russian_roulette(weights, n(10u), rng));
            put(3u, weights[0]);
            put_rng(4u, rng);
            break;
        }
        case TWIN_SCATTER_AT_SURFACE:
        case TWIN_SCATTER_AT_LEAF: {
            const SurfaceMaterial material = vorn_materials[n(0u)];
            float weights[VORN_PATH_BANDS];
            weights[0] = f(1u);
            Pcg32 rng = seeded(2u);
            vec3 origin = v3(6u);
            vec3 direction = v3(9u);
            bool alive;
            if (kFunction == TWIN_SCATTER_AT_SURFACE) {
                HitRecord hit = hit_at(16u);
                hit.normal = v3(24u);
                hit.geometric_normal = v3(27u);
                alive = scatter_at_surface(material, hit, n(12u), n(13u), 1, n(14u), n(15u), rng, weights, origin,
                                           direction);
            } else {
                const LeafCollision leaf = LeafCollision(v3(16u), w(19u) != 0u);
                alive = scatter_at_leaf(material, leaf, v3(20u), n(12u), n(13u), 1, n(14u), n(15u), rng, weights,
                                        origin, direction);
            }
            put(0u, alive);
            put(1u, weights[0]);
            put(2u, origin);
            put(5u, direction);
            put_rng(8u, rng);
            break;
        }
        case TWIN_DRAW_LEAF_COLLISION: {
            Pcg32 rng = seeded(4u);
            const LeafCollision leaf = draw_leaf_collision(n(0u), v3(1u), rng);
            put(0u, leaf.normal);
            put(3u, leaf.back_face);
            put_rng(4u, rng);
            break;
        }
        case TWIN_SURFACE_EVENT: {
            const SceneTables scene = scene_tables(0u);
            ForwardPhoton photon = empty_forward_photon();
            photon.periodic = w(14u) != 0u;
            photon.num_repetitions = n(15u);
            const PhotonPath path = PhotonPath(v3(16u), v3(19u), 0.0, n(22u), n(23u));
            const MediumEvent event = surface_event(scene, hit_at(6u), photon, path);
            put(0u, event.kind);
            put(1u, event.exit_distance);
            put(2u, event.exit_axis);
            put(3u, event.distance);
            put(4u, event.position);
            put(7u, event.instance_id);
            break;
        }
        case TWIN_FOLLOW_TRANSPORT_EVENT: {
            const SceneTables scene = scene_tables(0u);
            MediumEvent event = medium_event_record();
            event.kind = n(6u);
            event.exit_distance = f(7u);
            event.exit_axis = n(8u);
            event.position = v3(9u);
            event.medium_id = n(12u);
            event.instance_id = n(13u);
            ActiveMediumList list = medium_list(14u, 2);
            PhotonPath path = PhotonPath(v3(19u), v3(22u), 0.0, n(25u), n(26u));
            put(0u, follow_transport_event(scene, event, w(27u) != 0u, list, path));
            put(1u, path.origin);
            put(4u, path.reentries);
            put(5u, path.boundary_crossings);
            put_list(6u, list, 2);
            put(11u, path.lead);
            break;
        }
        case TWIN_TALLY_CELLS:
            put(0u, clamped_column(f(0u), f(1u), n(2u)));
            put(1u, height_layer(f(3u), n(4u)));
            put(2u, layered_grid_cell(v3(5u), f(8u), f(9u), n(10u), n(11u), n(4u)));
            put(3u, flux_grid_column(v3(5u), f(8u), f(9u), n(10u), n(11u)));
            break;
#endif
#ifdef TWIN_GROUP_FORWARD_TALLIES
        case TWIN_FLUX_TALLY: {
            const FluxTallyRun run = FluxTallyRun(n(0u), 1, 1, 1.0, 1.0, n(1u), false, -1);
            ForwardPhoton photon = empty_forward_photon();
            photon.from_sun = w(5u) != 0u;
            photon.first_band = n(6u);
            photon.band_count = 1;
            photon.power = f(8u);
            photon.band_weights[0] = f(9u);
            FluxColumns columns = FluxColumns(n(3u), n(4u));
            ForwardTallies tallies;
            tallies.count = 0;
            if (w(11u) != 0u) {
                flux_escape(tallies, run, photon, n(10u), columns);
            } else {
                flux_record(tallies, run, photon, n(2u), columns);
            }
            put(0u, tallies.count);
            for (int k = 0; k < tallies.count; ++k) {
                put(1u + 3u * uint(k), tallies.row[k]);
                put(2u + 3u * uint(k), tallies.index[k]);
                put(3u + 3u * uint(k), tallies.value[k]);
            }
            put(13u, columns.previous_column);
            put(14u, columns.recorded);
            break;
        }
        case TWIN_LEAF_ABSORPTION: {
            // bands, material, back face, from_sun, first band, power, weight, cell, medium
            ForwardPhoton photon = empty_forward_photon();
            photon.from_sun = w(3u) != 0u;
            photon.first_band = n(4u);
            photon.band_count = 1;
            photon.power = f(5u);
            photon.band_weights[0] = f(6u);
            ForwardTallies tallies;
            tallies.count = 0;
            add_leaf_absorption(tallies, n(0u), vorn_materials[n(1u)], LeafCollision(vec3(0.0), w(2u) != 0u), photon,
                                n(7u), n(8u));
            put(0u, tallies.count);
            for (int k = 0; k < tallies.count; ++k) {
                put(1u + 3u * uint(k), tallies.row[k]);
                put(2u + 3u * uint(k), tallies.index[k]);
                put(3u + 3u * uint(k), tallies.value[k]);
            }
            break;
        }
        case TWIN_FIXED_POINT: {
            const uvec2 words = fixed_point_words(f(0u));
            put(0u, words.x);
            put(1u, words.y);
            // every record's value also goes into the tally at words 2 and 3 of record 0
            VORN_ADD_FIXED_POINT(outputs, 1u, words);
            break;
        }
#endif
        default:
            break;
    }
}

LeafPhotosynthesisInput photosynthesis_input(uint i) {
    return LeafPhotosynthesisInput(f(i), f(i + 1u), f(i + 2u), f(i + 3u), f(i + 4u), f(i + 5u), f(i + 6u), f(i + 7u),
                                   f(i + 8u), f(i + 9u), n(i + 10u), f(i + 11u));
}

LeafMicroclimate microclimate(uint i) {
    return LeafMicroclimate(f(i), f(i + 1u), f(i + 2u), f(i + 3u), f(i + 4u), f(i + 5u), f(i + 6u), f(i + 7u),
                            f(i + 8u), f(i + 9u));
}

void put(uint i, LeafPhysiologyOutput o) {
    put(i, o.an);
    put(i + 1u, o.gs);
    put(i + 2u, o.ci);
    put(i + 3u, o.phi_f);
    put(i + 4u, o.converged);
    put(i + 5u, o.temperature);
    put(i + 6u, o.net_radiation);
    put(i + 7u, o.sensible_heat);
    put(i + 8u, o.latent_heat);
}

void put(uint i, vec2 double_float) {
    put(i, double_float.x);
    put(i + 1u, double_float.y);
}

LeafEnergyBalanceInput energy_input(uint i) {
    return LeafEnergyBalanceInput(f(i), f(i + 1u), f(i + 2u), f(i + 3u), f(i + 4u), f(i + 5u), f(i + 6u), f(i + 7u),
                                  f(i + 8u), f(i + 9u), n(i + 10u), f(i + 11u));
}

// Records: the twin_functions.h ids 131 to 134, layouts in test_glsl_twins.cpp.
void resident_math() {
    switch (kFunction) {
#ifdef TWIN_GROUP_TURBID_RESIDENT_MATH
        case TWIN_TURBID_RADIATION_FACES: {
            const TurbidRadiationFaces faces =
                turbid_radiation_faces(f(0u), f(1u), f(2u), f(3u), f(4u), f(5u), f(6u), vec2(f(7u), f(8u)));
            put(0u, faces.sunlit_top);
            put(2u, faces.sunlit_bottom);
            put(4u, faces.shaded_top);
            put(6u, faces.shaded_bottom);
            break;
        }
        case TWIN_TURBID_PAR:
            put(0u, turbid_par_band(f(0u)));
            break;
        case TWIN_TURBID_LEAF_CLASS: {
            const LeafEnergyBalanceInput leaf = energy_input(0u);
            const TurbidLeafClassUpdate u = update_turbid_leaf_class(leaf, f(12u));
            put(0u, u.temperature);
            put(1u, u.fluxes.emitted_longwave);
            put(2u, u.fluxes.sensible_heat);
            put(3u, u.fluxes.latent_heat);
            put(4u, u.converged);
            const LeafEnergyBalanceOutput o = solve_leaf_energy_balance_from_any_start(leaf);
            put(5u, o.temperature);
            put(6u, o.net_radiation);
            put(7u, o.sensible_heat);
            put(8u, o.latent_heat);
            put(9u, o.emitted_longwave);
            put(10u, o.converged);
            break;
        }
        case TWIN_OWNER_EMISSION: {
            OwnerEmission e = OwnerEmission(vec2(0.0), vec2(0.0));
            for (uint k = 0u; k < w(1u); ++k) {
                add_owner_emission(e, f(0u), f(2u + 4u * k), f(3u + 4u * k), f(4u + 4u * k), f(5u + 4u * k));
            }
            put(0u, e.emitted.x);
            put(1u, e.weight.x);
            put(2u, owner_emitted_radiance(e));
            put(3u, element_emitted_radiance(f(0u), f(3u), f(4u), f(5u)));
            break;
        }
#endif
#ifdef TWIN_GROUP_JOINT_ELEMENT_MATH
        case TWIN_JOINT_PUBLISHED_TEMPERATURE: {
            const vec2 mean = joint_fourth_power_mean(f(0u), f(1u), f(2u));
            put(0u, mean.x);
            put(1u, mean.y);
            put(2u, joint_published_temperature(f(0u), f(1u), f(2u)));
            break;
        }
        case TWIN_JOINT_HALF: {
            const JointLeafParameters leaf =
                JointLeafParameters(w(0u), f(1u), f(2u), f(3u), f(4u), f(5u), f(6u), f(7u), f(8u), f(9u), f(10u),
                                    f(11u), f(12u), f(13u));
            const JointMicroclimate air = JointMicroclimate(f(14u), f(15u), f(16u), f(17u), f(18u), f(19u), f(20u));
            const JointHalfResult h = solve_joint_half(leaf, air, f(21u), f(22u), f(23u), f(24u), f(25u), f(26u));
            put(0u, h.temperature);
            put(1u, h.an);
            put(2u, h.gs);
            put(3u, h.net_radiation);
            put(4u, h.sensible_heat);
            put(5u, h.latent_heat);
            put(6u, h.temperature_change);
            put(7u, h.energy_residual);
            put(8u, h.physiology_change);
            put(9u, h.converged);
            break;
        }
#endif
#ifdef TWIN_GROUP_TURBID_SAMPLE_STEPS
        case TWIN_TURBID_PHOTOSYNTHESIS_INPUT: {
            const StaticPhysiologyOwnerRecord owner = StaticPhysiologyOwnerRecord(
                f(0u), f(1u), f(2u), f(3u), f(4u), f(5u), w(6u), w(7u), f(8u), f(9u));
            const LeafPhotosynthesisInput leaf = turbid_photosynthesis_input(owner, f(10u), f(11u), n(12u), f(13u));
            put(0u, leaf.apar);
            put(1u, leaf.temperature);
            put(2u, leaf.co2);
            put(3u, leaf.relative_humidity);
            put(4u, leaf.vcmax25);
            put(5u, leaf.jmax25);
            put(6u, leaf.rd25);
            put(7u, leaf.ball_berry_slope);
            put(8u, leaf.ball_berry_intercept);
            put(9u, leaf.quantum_yield);
            put(10u, leaf.max_iterations);
            put(11u, leaf.tolerance);
            break;
        }
        case TWIN_TURBID_ENERGY_BALANCE_UPDATE: {
            const EnergyBalanceOwnerRecord owner = EnergyBalanceOwnerRecord(
                n(0u), n(1u), w(2u), f(3u), f(4u), f(5u), f(6u), f(7u), f(8u), f(9u));
            const TurbidEnergyBalanceSolve solve =
                TurbidEnergyBalanceSolve(f(10u), f(11u), n(12u), f(13u), f(14u), f(15u));
            const float temperature[2] = float[2](f(17u), f(18u));
            const float shortwave[2] = float[2](f(19u), f(20u));
            const LeafEnergyBalanceInput leaf = turbid_energy_balance_input(owner, solve, f(17u), f(19u), f(16u));
            put(0u, leaf.initial_temperature);
            put(1u, leaf.absorbed_shortwave);
            put(2u, leaf.absorbed_longwave);
            put(3u, leaf.air_temperature);
            put(4u, leaf.vapor_pressure);
            put(5u, leaf.emissivity);
            put(6u, leaf.sidedness);
            put(7u, leaf.sensible_derivative);
            put(8u, leaf.latent_coefficient);
            put(9u, leaf.ground_heat);
            put(10u, leaf.max_iterations);
            put(11u, leaf.tolerance);
            const TurbidEnergyBalanceUpdate u = turbid_energy_balance_update(owner, solve, f(16u), temperature, shortwave);
            for (uint leaf_class = 0u; leaf_class < 2u; ++leaf_class) {
                put(12u + 4u * leaf_class, u.temperature[leaf_class]);
                put(13u + 4u * leaf_class, u.fluxes[leaf_class].emitted_longwave);
                put(14u + 4u * leaf_class, u.fluxes[leaf_class].sensible_heat);
                put(15u + 4u * leaf_class, u.fluxes[leaf_class].latent_heat);
            }
            put(20u, u.change);
            put(21u, u.converged);
            break;
        }
#endif
        default:
            break;
    }
}

// Records: the twin_functions.h ids 121 to 126, layouts in test_glsl_twins.cpp.
void leaf_model() {
    switch (kFunction) {
#ifdef TWIN_GROUP_LEAF_PHYSIOLOGY
        case TWIN_LEAF_TERMS: {
            put(0u, saturation_vapor_pressure(f(0u)));
            put(1u, saturation_vapor_pressure_slope(f(0u)));
            put(2u, emitted_longwave(f(1u), f(2u), f(0u)));
            put(3u, peaked_arrhenius(f(3u), f(4u), f(5u), f(6u), f(0u)));
            const LeafExchange x = leaf_exchange(microclimate(7u), f(0u), f(17u));
            put(4u, x.boundary_resistance);
            put(5u, x.sensible_conductance);
            put(6u, x.latent_conductance);
            break;
        }
        case TWIN_SOLVE_PHOTOSYNTHESIS: {
            const LeafPhotosynthesisOutput o = solve_photosynthesis(photosynthesis_input(0u));
            put(0u, o.an);
            put(1u, o.gs);
            put(2u, o.ci);
            put(3u, o.phi_f);
            put(4u, o.converged);
            break;
        }
        case TWIN_LEAF_PHYSIOLOGY: {
            LeafPhotosynthesisInput leaf = photosynthesis_input(0u);
            const LeafMicroclimate mc = microclimate(12u);
            const int mode = n(24u);
            if (mode == 0) put(0u, solve_physiology_element(leaf, mc, w(22u) != 0u, w(23u) != 0u));
            if (mode == 1) put(0u, evaluate_leaf_fluxes(leaf, mc));
            if (mode == 2) put(0u, solve_coupled_leaf_physiology(leaf, mc));
            put(9u, leaf.temperature);
            break;
        }
        case TWIN_FIXED_ENERGY: {
            const LeafEnergyBalanceInput leaf = LeafEnergyBalanceInput(
                f(1u), f(2u), f(3u), f(4u), f(5u), f(6u), f(7u), f(8u), f(9u), f(10u), n(11u), f(12u));
            const LeafEnergyBalanceOutput o = solve_fixed_energy_element(w(0u) != 0u, leaf);
            put(0u, o.temperature);
            put(1u, o.net_radiation);
            put(2u, o.sensible_heat);
            put(3u, o.latent_heat);
            put(4u, o.emitted_longwave);
            put(5u, o.converged);
            break;
        }
        case TWIN_STATIC_PHOTOSYNTHESIS: {
            float apar = 0.0;
            float direct = 0.0;
            const bool is_active = w(17u) != 0u;
            if (is_active) {
                for (int b = 0; b < n(16u); ++b) {
                    const uint k = 4u * uint(b);
                    accumulate_par(f(k), f(k + 1u), f(k + 2u), f(k + 3u), apar, direct);
                }
            }
            const LeafParameters leaf = LeafParameters(f(21u), f(22u), f(23u), f(24u), f(25u), f(26u));
            const PhotosynthesisElementOutputs o = evaluate_static_photosynthesis_par(
                apar, direct, f(19u), f(20u), f(27u), is_active, w(18u) != 0u, leaf, f(28u), f(29u), n(30u), f(31u));
            put(0u, o.temperature);
            put(1u, o.an);
            put(2u, o.gs);
            put(3u, o.phi_f);
            put(4u, o.apar);
            put(5u, o.temperature_sunlit);
            put(6u, o.temperature_shaded);
            put(7u, o.sunlit_fraction);
            put(8u, o.apar_sunlit);
            put(9u, o.apar_shaded);
            put(10u, o.an_sunlit);
            put(11u, o.an_shaded);
            put(12u, o.is_active);
            put(13u, o.converged);
            break;
        }
#endif
#ifdef TWIN_GROUP_GRID_BINNING
        case TWIN_GRID_BINNING:
            put(0u, grid_cell_index(f(0u), f(1u), n(2u)));
            put(1u, orientation_bin(f(3u), f(4u), f(5u), n(6u), n(7u)));
            break;
#endif
        default:
            resident_math();
            break;
    }
}

// ----- backward_path.glsl: the sums of one sample in three bands, and launch records in the spectral table
const int kTwinBands = 3;
float g_pixel_throughput[kTwinBands];
float g_pixel_radiance[kTwinBands];
float g_pixel_events[kEventPlanes * kTwinBands];
float g_pixel_orders[3 * kTwinBands];
int g_primitive_sif_offset;
int g_instance_thermal_offset;

float pixel_throughput(PixelSums s, int band) { return g_pixel_throughput[band]; }
void set_pixel_throughput(PixelSums s, int band, float value) { g_pixel_throughput[band] = value; }
void add_pixel_radiance(PixelSums s, int band, float value) { g_pixel_radiance[band] += value; }
void add_pixel_event(PixelSums s, int event_, int band, float value) {
    g_pixel_events[event_ * kTwinBands + band] += value;
}
void add_pixel_order(PixelSums s, int slot, int band, float value) { g_pixel_orders[slot * kTwinBands + band] += value; }
// four tables of n_instances values from g_instance_thermal_offset on: sunlit, shaded, fraction, emissivity
vec4 backward_instance_thermal(int k) {
    const int n = int(twin_instances);
    const int o = g_instance_thermal_offset;
    return vec4(vorn_spectral_table[o + k], vorn_spectral_table[o + n + k], vorn_spectral_table[o + 2 * n + k],
                vorn_spectral_table[o + 3 * n + k]);
}
float backward_primitive_sif(int index) { return vorn_spectral_table[g_primitive_sif_offset + index]; }

// The launch record of 24 values at table[at] (layout in test_glsl_twins.cpp); its integers are floats.
BackwardLaunch twin_launch(int at) {
    int words[24];
    for (int k = 0; k < 24; ++k) words[k] = int(vorn_spectral_table[at + k]);
    g_primitive_sif_offset = words[12];
    g_instance_thermal_offset = words[15];
    twin_instances = uint(words[9]);
    return BackwardLaunch(SkyConfig(words[17], words[18], words[19],
                                    vec3(vorn_spectral_table[at + 20], vorn_spectral_table[at + 21],
                                         vorn_spectral_table[at + 22])),
                          words[0], words[1], words[2], words[3],
                          vec3(vorn_spectral_table[at + 4], vorn_spectral_table[at + 5], vorn_spectral_table[at + 6]),
                          words[7], words[8], words[9], words[10], words[11], words[13], words[14], words[16],
                          RepetitiveConfig(words[23], 1.0, 1.0));
}

// Sums of a sample: throughput from word 3 on, nothing gathered yet.
void start_twin_sums(uint i) {
    for (int b = 0; b < kTwinBands; ++b) {
        g_pixel_throughput[b] = f(i + uint(b));
        g_pixel_radiance[b] = 0.0;
        for (int e = 0; e < kEventPlanes; ++e) g_pixel_events[e * kTwinBands + b] = 0.0;
        for (int o = 0; o < 3; ++o) g_pixel_orders[o * kTwinBands + b] = 0.0;
    }
}

void put_twin_sums() {
    for (int b = 0; b < kTwinBands; ++b) {
        put(uint(b), g_pixel_radiance[b]);
        for (int e = 0; e < kEventPlanes; ++e) put(uint(3 + e * kTwinBands + b), g_pixel_events[e * kTwinBands + b]);
        for (int o = 0; o < 3; ++o) put(uint(15 + o * kTwinBands + b), g_pixel_orders[o * kTwinBands + b]);
    }
}

// Records: the twin_functions.h ids 400 to 403, layouts in test_glsl_twins.cpp.
void backward_path_twins() {
    switch (kFunction) {
#ifdef TWIN_GROUP_BACKWARD_PATH
        case TWIN_BACKWARD_SOURCES: {
            const BackwardLaunch c = twin_launch(n(0u));
            const PixelSums s = PixelSums(w(1u) != 0u, w(2u) != 0u);
            start_twin_sums(3u);
            const int interactions = n(10u);
            if (n(11u) == 0) {
                add_environment(c, PixelPath(vec3(0.0), v3(6u), seeded(12u), n(9u), interactions, 0), s);
            } else if (n(11u) == 1) {
                add_blended_emission(c, f(12u), f(13u), f(14u), n(15u), w(16u) != 0u, interactions, s);
            } else {
                add_primitive_sif(c, n(12u), interactions, s);
            }
            put_twin_sums();
            break;
        }
        case TWIN_BACKWARD_SUN_LIGHT: {
            const BackwardLaunch c = twin_launch(n(0u));
            const PixelSums s = PixelSums(w(1u) != 0u, w(2u) != 0u);
            start_twin_sums(3u);
            add_sun_light(c, vorn_materials[n(6u)], make_onb(v3(7u)), v3(10u), w(13u) != 0u, f(14u), f(15u), n(16u),
                          n(17u), s);
            put_twin_sums();
            break;
        }
        case TWIN_BACKWARD_THROUGHPUT: {
            const BackwardLaunch c = twin_launch(n(0u));
            const PixelSums s = PixelSums(false, false);
            start_twin_sums(1u);
            Pcg32 rng = seeded(14u);
            put(0u, update_throughput(c, vorn_materials[n(4u)], v3(5u), v3(8u), f(11u), w(12u) != 0u, n(13u), rng, s));
            for (int b = 0; b < kTwinBands; ++b) put(uint(1 + b), g_pixel_throughput[b]);
            put(4u, rng);
            break;
        }
        case TWIN_BACKWARD_LEAF: {
            const BackwardLaunch c = twin_launch(n(0u));
            const SurfaceMaterial material = vorn_materials[n(1u)];
            const LeafThermalState state = leaf_thermal_state(c, material, n(2u));
            put(0u, state.t_sunlit);
            put(1u, state.t_shaded);
            put(2u, state.w);
            put(3u, state.emissivity);
            put(4u, state.single);
            vec3 wi = vec3(0.0);
            float pdf = 0.0;
            sample_leaf_scattering(c, material, w(3u) != 0u, v3(4u), wi, pdf);
            put(5u, wi);
            put(8u, pdf);
            put(9u, takes_sun_light(material, f(6u)));
            put(10u, seen_face_can_be_sunlit(material, w(7u) != 0u, w(3u) != 0u, f(6u)));
            break;
        }
#endif
        default:
            break;
    }
}

// ----- sif_assembly.glsl: arrays read from the record, adds and writes recorded from g_sink_slot on
vec3 sif_position(int i) { return v3(0u); }
vec3 sif_normal(int i) { return v3(3u); }
int sif_instance_id(int i) { return n(6u); }
ivec3 sif_grid_dims(int k) { return ivec3(n(7u), n(8u), n(9u)); }
vec3 sif_bounds_min(int k) { return v3(10u); }
vec3 sif_bounds_max(int k) { return v3(13u); }
float sif_source(int index) { return f(19u); }
float sif_direct_source(int index) { return f(20u); }
void sif_add_value(int table, int index, float value) {
    put(g_sink_slot, table);
    put(g_sink_slot + 1u, index);
    put(g_sink_slot + 2u, value);
    g_sink_slot += 3u;
}
void sif_add_count(int table, int index) {
    put(g_sink_slot, table);
    put(g_sink_slot + 1u, index);
    g_sink_slot += 2u;
}
// the tables of one instance, one band, two cells and two bins from word 2 on
float sif_value(int table, int index) {
    switch (table) {
        case kSifJoint:
            return f(2u + uint(index));
        case kSifDirectJoint:
            return f(6u + uint(index));
        case kSifSpatialMeans:
            return f(10u + uint(index));
        case kSifOrientationMeans:
            return f(12u + uint(index));
        case kSifInstanceTotal:
            return f(14u + uint(index));
        default:
            return f(15u + uint(index));
    }
}
uint sif_count(int table, int index) { return table == kSifJointCounts ? w(16u + uint(index)) : w(20u + uint(index)); }
void sif_set_value(int table, int index, float value) { sif_add_value(table, index, value); }
// two elements of three bands from word 1 on
float sif_absorbed_top(int index) { return f(12u + uint(index)); }
float sif_absorbed_bottom(int index) { return f(18u + uint(index)); }
int sif_material_id(int i) { return n(4u + uint(i)); }
float sif_material_phi_f(int m) { return f(6u + uint(m)); }
int sif_selected_band(int j) { return n(8u + uint(j)); }
float sif_element_phi_f(int i) { return f(10u + uint(i)); }
void sif_set_phi_f(int i, float value) { put(0u, value); }
void sif_set_selected(int index, float top, float bottom) {
    put(g_sink_slot, index);
    put(g_sink_slot + 1u, top);
    put(g_sink_slot + 2u, bottom);
    g_sink_slot += 3u;
}

// ----- turbid_leaf_paths.glsl: the scene of planes (read_tiling) and a block of the spectral table with
// the inputs and the rest of the scene (layout in test_glsl_twins.cpp)
int g_leaf_block;
int g_leaf_instances;
int g_leaf_temperatures;
int g_leaf_emissivities;

// escape_sky_radiance of sky.glsl over a block's skies: diffuse, directional table, the scene's
int g_sky_diffuse;
int g_sky_directional;
int g_sky_scene;
float escape_sky_directional(int band, vec3 direction) {
    return lookup_sky_table(g_sky_directional + band * kSkyTableBandStride, direction, 0);
}
float escape_sky_diffuse(int band) { return vorn_spectral_table[g_sky_diffuse + band]; }
float escape_scene_sky_radiance(vec3 direction, int band) { return vorn_spectral_table[g_sky_scene + band]; }

TurbidLeafPathInputs leaf_inputs(uint i, vec3 sun) {
    g_leaf_block = n(i);
    g_sky_diffuse = g_leaf_block + 3;
    g_sky_directional = g_leaf_block + 111;
    g_sky_scene = g_leaf_block + 108;
    g_leaf_instances = n(i + 3u);
    g_leaf_temperatures = n(i + 4u);
    g_leaf_emissivities = n(i + 5u);
    const uint flags = w(i + 2u);
    return TurbidLeafPathInputs(n(i + 1u), 4, (flags & 1u) != 0u, (flags & 2u) != 0u, (flags & 4u) != 0u,
                                (flags & 8u) != 0u, (flags & 16u) != 0u, (flags & 32u) != 0u, (flags & 64u) != 0u, sun);
}
float leaf_block(int k) { return vorn_spectral_table[g_leaf_block + k]; }

SurfaceOptics leaf_scene_surface_optics(int material_id, int band, int band_stride, bool back_face) {
    if (material_id < 0 || material_id >= 5) return kBlackSurface;
    return clamp_surface_optics(leaf_block(63 + (material_id * 3 + band) * 2 + (back_face ? 1 : 0)),
                                leaf_block(93 + material_id * 3 + band));
}
int leaf_scene_num_instances() { return g_leaf_instances; }
int leaf_scene_primitive_temperature_count() { return g_leaf_temperatures; }
float leaf_scene_primitive_temperature(int g) { return leaf_block(43 + g); }
int leaf_scene_primitive_emissivity_count() { return g_leaf_emissivities; }
float leaf_scene_primitive_emissivity(int g) { return leaf_block(47 + g); }
float leaf_input_sun_irradiance(int band) { return leaf_block(band); }
float leaf_input_medium_reflectance(int index) { return leaf_block(6 + index); }
float leaf_input_medium_back_reflectance(int index) { return leaf_block(15 + index); }
float leaf_input_medium_transmittance(int index) { return leaf_block(24 + index); }
float leaf_input_instance_lw_radiance(int instance) { return leaf_block(33 + instance); }
float leaf_input_instance_emissivity(int instance) { return leaf_block(38 + instance); }
int leaf_active_offset(int sample_index) { return int(leaf_block(51 + sample_index)); }
int leaf_active_medium_id(int a) { return int(leaf_block(55 + a)); }
int leaf_active_instance_id(int a) { return int(leaf_block(59 + a)); }

void put(uint i, TurbidLeafEvent event) {
    put(i, event.found);
    put(i + 1u, event.point);
    put(i + 4u, event.normal);
    put(i + 7u, event.optics);
    put(i + 10u, event.emission);
    put(i + 11u, event.step);
}

void put(uint i, LeafSunQuery query) {
    put(i, query.asked);
    put(i + 1u, query.coefficient);
    put(i + 2u, query.cosine);
}

// ----- element_paths.glsl: a block of the spectral table with the inputs and the scene's overrides and
// sky (layout in test_glsl_twins.cpp), the walk's sums of three bands
int g_element_block;
int g_element_temperatures;
int g_element_emissivities;
float g_element_throughput[3];
float g_element_out[3];

RadiationFieldInputs element_inputs(uint i) {
    g_element_block = n(i);
    g_sky_diffuse = g_element_block + 3;
    g_sky_directional = g_element_block + 65;
    g_sky_scene = g_element_block + 62;
    const uint flags = w(i + 2u);
    return RadiationFieldInputs(n(i + 1u), 4, (flags & 1u) != 0u, (flags & 2u) != 0u, (flags & 4u) != 0u,
                                vec3(0.0, 0.0, 1.0), (flags & 8u) != 0u, (flags & 16u) != 0u, n(i + 3u));
}
float element_block(int k) { return vorn_spectral_table[g_element_block + k]; }
int element_scene_primitive_temperature_count() { return g_element_temperatures; }
float element_scene_primitive_temperature(int h) { return element_block(54 + h); }
int element_scene_primitive_emissivity_count() { return g_element_emissivities; }
float element_scene_primitive_emissivity(int h) { return element_block(58 + h); }
float element_input_sun_irradiance(int band) { return element_block(band); }
float element_input_sw_albedo(int index) { return element_block(6 + index); }
float element_input_sw_reflectance(int index) { return element_block(18 + index); }
float element_input_sw_back_reflectance(int index) { return element_block(30 + index); }
float element_input_sw_transmittance(int index) { return element_block(42 + index); }
float element_throughput(int band) { return g_element_throughput[band]; }
void set_element_throughput(int band, float value) { g_element_throughput[band] = value; }
void add_element_radiance(int band, float value) { g_element_out[band] += value; }

// ----- lidar_path.glsl over the scene of planes and the materials table
bool lidar_scene_has_material(int material_id) {
    return material_id >= 0 && material_id < int(vorn_materials.length());
}
SurfaceMaterial lidar_scene_material(int material_id) {
    SurfaceMaterial material = SurfaceMaterial(0, 0, 0, 0u, float[8](0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0));
    if (lidar_scene_has_material(material_id)) material = vorn_materials[material_id];
    return material;
}

// Records: the twin_functions.h ids 411 to 413, layouts in test_glsl_twins.cpp.
void element_path_twins() {
    switch (kFunction) {
#ifdef TWIN_GROUP_ELEMENT_PATHS
        case TWIN_ELEMENT_EVENT: {
            const RadiationFieldInputs in_ = element_inputs(0u);
            for (int b = 0; b < 3; ++b) {
                g_element_throughput[b] = f(15u + uint(b));
                g_element_out[b] = 0.0;
            }
            Pcg32 rng = seeded(11u);
            vec3 direction = vec3(0.0);
            put(0u, radiation_field_event(in_, n(4u), v3(5u), w(8u) != 0u, f(9u), w(10u) != 0u, rng, direction));
            for (int b = 0; b < 3; ++b) {
                put(uint(1 + b), g_element_throughput[b]);
                put(uint(4 + b), g_element_out[b]);
            }
            put(7u, direction);
            put_rng(10u, rng);
            break;
        }
        case TWIN_ELEMENT_SOURCES: {
            const RadiationFieldInputs in_ = element_inputs(0u);
            g_element_temperatures = n(11u);
            g_element_emissivities = n(12u);
            put(0u, element_surface_optics(in_, n(4u), n(5u), w(6u) != 0u));
            put(3u, escape_sky_radiance(in_.sky_directional_table, in_.sky_diffuse_radiance, v3(7u), n(5u)));
            put(4u, element_longwave_radiance(n(4u), f(10u)));
            Pcg32 rng = seeded(13u);
            put(5u, sample_triangle_point(PrimitiveRecord(v3(17u), v3(20u), v3(23u), vec3(0.0)), rng));
            put_rng(8u, rng);
            break;
        }
#endif
#ifdef TWIN_GROUP_LIDAR_PATH
        case TWIN_LIDAR_PATH: {
            read_tiling(7u);
            const LidarPathSettings s = LidarPathSettings(f(11u), f(12u), f(13u), n(14u), n(15u), f(16u), n(17u),
                                                          n(18u));
            if (n(19u) == 0) {
                g_sink_slot = 0u;
                put(30u, trace_lidar_beam_sample(v3(0u), v3(3u), f(6u), s));
            } else {
                LidarDirectPoint point;
                put(0u, lidar_direct_point(v3(0u), v3(3u), s, f(20u), point));
                put(1u, point.position);
                put(4u, point.intensity);
                put(5u, point.range);
                put(6u, point.before_window);
            }
            break;
        }
#endif
        default:
            break;
    }
}

// Records: the twin_functions.h ids 407 to 410, layouts in test_glsl_twins.cpp.
void turbid_leaf_twins() {
    switch (kFunction) {
#ifdef TWIN_GROUP_TURBID_LEAF_PATHS
        case TWIN_SUN_PATH_WALK: {
            // the loop of sun_path_transmittance over the steps
            read_tiling(6u);
            const TurbidLeafPathInputs in_ = leaf_inputs(16u, v3(3u));
            const vec3 d = v3(3u);
            SunPathWalk walk = sun_path_walk(v3(0u), f(14u), unpacked_list(10u, 3u));
            bool over = false;
            while (walk.steps < kMaxTransportSteps) {
                const int taken = take_sun_path_hit(walk, transport_closest(walk.origin, d), d, in_, n(15u));
                if (taken == kSunPathOver) {
                    over = true;
                    break;
                }
                if (taken == kSunPathReentered) walk.list = collect_enclosing_media(walk.origin, d);
            }
            if (!over) end_sun_path_walk(walk);
            put(0u, walk.result.medium_transmittance);
            put(1u, walk.result.surface_transmittance);
            put(2u, walk.result.crossed_surface);
            break;
        }
        case TWIN_LEAF_COLLISION: {
            read_tiling(0u);
            const TurbidLeafPathInputs in_ = leaf_inputs(21u, v3(27u));
            Pcg32 rng = seeded(17u);
            const TurbidLeafEvent event =
                leaf_collision(in_, unpacked_list(4u, 3u), v3(8u), v3(11u), f(14u), f(15u), n(16u), rng);
            put(0u, event);
            put(12u, leaf_sun_query(in_, event.normal, event.optics, v3(27u), n(16u)));
            if (event.found) put(15u, sample_cosine_about_normal(event.normal, rng));
            put_rng(18u, rng);
            break;
        }
        case TWIN_LEAF_SURFACE_EVENT: {
            const TurbidLeafPathInputs in_ = leaf_inputs(11u, v3(20u));
            HitRecord hit = hit_record();
            hit.hit = true;
            hit.position = v3(0u);
            hit.normal = v3(3u);
            hit.is_back_face = w(6u) != 0u;
            hit.material_id = n(7u);
            hit.instance_id = n(8u);
            hit.global_primitive_id = n(9u);
            const TurbidLeafEvent event = leaf_surface_event(in_, hit, n(10u));
            put(0u, event);
            put(12u, escape_sky_radiance(in_.sky_directional_table, in_.sky_diffuse_radiance, v3(17u), n(10u)));
            put(13u, valid_leaf_instance(n(8u)));
            put(14u, leaf_sun_query(in_, event.normal, event.optics, v3(20u), n(10u)));
            break;
        }
        case TWIN_LEAF_SAMPLE: {
            const TurbidLeafPathInputs in_ = leaf_inputs(3u, v3(9u));
            put_list(0u, leaf_sample_media(n(0u), n(1u), n(2u)));
            const LeafDirectSun direct =
                leaf_direct_sun(in_, v3(9u), v3(12u), n(15u), SunPathTransmittance(f(16u), f(17u), w(18u) != 0u));
            put(9u, direct.present);
            put(10u, direct.top);
            put(11u, direct.total);
            put(12u, direct.unobstructed);
            put(13u, direct.direct);
            put(14u, direct.sunlit_probability);
            break;
        }
#endif
        default:
            break;
    }
}

// Records: the twin_functions.h ids 404 to 406, layouts in test_glsl_twins.cpp.
void sif_assembly_twins() {
    switch (kFunction) {
#ifdef TWIN_GROUP_SIF_ASSEMBLY
        case TWIN_SIF_ELEMENT: {
            // one band, n_instances elements of which this record's is element 0
            const SifAssemblyArrays r = SifAssemblyArrays(n(21u), 1, 1, n(18u), n(16u), n(17u), n(16u) * n(17u));
            const SifElementBin e = sif_element_bin(r, 0);
            put(0u, e.cell);
            put(1u, e.bin);
            g_sink_slot = 2u;
            if (e.cell >= 0) {
                const SifAssemblySums all = SifAssemblySums(0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
                accumulate_sif_element(r, sif_instance_sums(all, r, sif_instance_id(0)), e, 0);
            }
            break;
        }
        case TWIN_SIF_MEANS: {
            g_sink_slot = 0u;
            if (n(1u) == 0) {
                finalize_sif_entry(n(0u), 4, 1, kSifJoint, kSifJointMeans, kSifInstanceTotal, kSifJointCounts,
                                   kSifInstanceCounts);
            } else {
                finalize_sif_joint_entry(SifAssemblyArrays(1, 0, 1, 2, 1, 2, 2), n(0u), kSifJoint, kSifDirectJoint,
                                         kSifJointMeans, kSifDirectJointMeans, kSifSpatialMeans, kSifOrientationMeans,
                                         kSifInstanceTotal, kSifInstanceDirectTotal, kSifJointCounts,
                                         kSifInstanceCounts);
            }
            break;
        }
        case TWIN_SIF_FINALIZE_ELEMENT:
            g_sink_slot = 1u;
            finalize_sif_element(SifFinalizeArrays(n(1u), n(2u), n(3u)), n(0u));
            break;
#endif
        default:
            break;
    }
}

void main() {
    const uint index = gl_GlobalInvocationID.x;
    if (index >= push.count) return;
    in_base = index * TWIN_WORDS;
    out_base = index * TWIN_WORDS;

    switch (kFunction) {
#ifdef TWIN_GROUP_SAMPLING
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
        case TWIN_STEP_OFF_SURFACE:
            put(0u, step_off_surface(v3(0u), v3(3u), f(6u), f(7u)));
            break;
        case TWIN_OFFSET_HIT_ORIGIN: {
            const float reach = hit_reach(v3(0u), f(9u));
            put(0u, reach);
            put(1u, offset_hit_origin(v3(0u), v3(3u), v3(6u), reach));
            break;
        }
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
#endif
#ifdef TWIN_GROUP_MATERIALS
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
        case TWIN_SURFACE_FRAME: {
            HitRecord hit = hit_record();
            set_hit_normals(hit, v3(0u), true, v3(3u), v3(6u));
            const OrthonormalFrame frame = surface_frame(hit);
            put(0u, surface_normal(hit));
            put(3u, frame.tangent);
            put(6u, frame.bitangent);
            put(9u, frame.normal);
            put(12u, to_local(frame, -v3(6u)));
            break;
        }
#endif
#ifdef TWIN_GROUP_SKY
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
        case TWIN_ABOVE_HORIZON:
            put(0u, above_horizon(v3(0u)));
            break;
#endif
#ifdef TWIN_GROUP_CAMERA
        case TWIN_GENERATE_CAMERA_RAY:
            camera(false);
            break;
        case TWIN_GENERATE_FISHEYE_RAY:
            camera(true);
            break;
#endif
#ifdef TWIN_GROUP_OPTICAL_TURBID_MEDIA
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
#endif
#ifdef TWIN_GROUP_PHYSICAL_CONSTANTS
        case TWIN_PLANCK_RADIANCE:
            put(0u, planck_radiance(f(0u), f(1u)));
            break;
        case TWIN_PAR_PHOTON_FACTOR:
            put(0u, par_photon_factor(f(0u)));
            put(2u, par_photon_factor_float(f(0u)));
            break;
        case TWIN_OWNER_OF_SAMPLE:
            put(0u, owner_of_sample(w(0u), w(1u)));
            break;
#endif
#ifdef TWIN_GROUP_WORLD_GEOMETRY
        case TWIN_WORLD_GEOMETRY: {
            float m[12];
            for (uint k = 0u; k < 12u; ++k) m[k] = f(k);
            float cofactor[9];
            transform_cofactor(m, cofactor);
            for (uint k = 0u; k < 9u; ++k) put(k, cofactor[k]);
            vec3 v = v3(12u);
            vec3 result;
            float m3[9];
            for (uint k = 0u; k < 9u; ++k) m3[k] = m[k];
            apply_matrix3(m3, v, result);
            put(9u, result);
            transform_point(m, v, result);
            put(12u, result);
            put(15u, normalize_in_place(v));
            put(16u, v);
            break;
        }
        case TWIN_SET_HIT_NORMALS: {
            HitRecord record = hit_record();
            set_hit_normals(record, v3(0u), w(3u) != 0u, v3(4u), v3(7u));
            put(0u, record.normal);
            put(3u, record.geometric_normal);
            put(6u, record.is_back_face);
            break;
        }
        case TWIN_SET_INSTANCED_HIT_NORMALS: {
            // the transform is the record's first word's in the spectral-table buffer, 12 floats each
            float m[12];
            for (int k = 0; k < 12; ++k) m[k] = vorn_spectral_table[12 * n(0u) + k];
            HitRecord record = hit_record();
            set_instanced_hit_normals(record, m, v3(1u), v3(4u), v3(7u), w(10u) != 0u, v3(11u), v3(14u), v3(17u), f(20u),
                                      f(21u), v3(22u));
            put(0u, record.normal);
            put(3u, record.geometric_normal);
            put(6u, record.is_back_face);
            break;
        }
#endif
#ifdef TWIN_GROUP_RAY_START
        case TWIN_START_RAY: {
            float box[6];
            for (uint k = 0u; k < 6u; ++k) box[k] = f(k);
            const RayStart start = start_ray(box, v3(6u), v3(9u), f(12u), f(13u));
            put(0u, start.origin);
            put(3u, start.skipped);
            put(4u, start.t_near);
            put(5u, start.t_far);
            put(6u, start.misses);
            break;
        }
#endif
#ifdef TWIN_GROUP_CMATH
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
#endif
#ifdef TWIN_GROUP_ELEMENT_TRANSPORT
        case TWIN_TRIANGLE_POINT:
            put(0u, triangle_point(v3(0u), v3(3u), v3(6u), f(9u), f(10u)));
            break;
        case TWIN_COSINE_DIRECTION_ABOUT:
            put(0u, cosine_direction_about(v3(0u), f(3u), f(4u)));
            break;
        case TWIN_GREY_BODY_RADIANCE:
            put(0u, grey_body_radiance(f(0u), f(1u)));
            break;
        case TWIN_SURFACE_OPTICS: {
            const SurfaceOptics optics = clamp_surface_optics(f(0u), f(1u));
            put(0u, optics);
            put(3u, sun_scatter_coefficient(f(2u), optics));
            put(4u, clamp_to(f(3u), f(4u), f(5u)));
            break;
        }
        case TWIN_CHOOSE_ELEMENT_SCATTER: {
            Pcg32 rng = seeded(2u);
            const ElementScatter scatter = choose_element_scatter(f(0u), f(1u), rng);
            put(0u, scatter.reflect);
            put(1u, scatter.probability);
            put(2u, next_u32(rng));
            break;
        }
        case TWIN_ONE_REFLECTION:
            // albedo, sky radiance, sun irradiance, sun cosine, sunlit; corners a, b, c, normal, sun
            put(0u, one_reflection_needs_sun(f(0u), f(2u), f(3u)));
            put(1u, one_reflection_radiance(f(0u), f(1u), f(2u), f(3u), w(4u) != 0u));
            put(2u, one_reflection_sun_origin(v3(5u), v3(8u), v3(11u), v3(14u), v3(17u)));
            break;
        case TWIN_ELEMENT_FACE_LIT:
            // role, face normal, direction
            put(0u, element_face_lit(w(0u), v3(1u)));
            put(1u, face_under_ground(w(0u), v3(1u)));
            put(2u, met_face_normal(v3(1u), v3(4u)));
            break;
#endif
#ifdef TWIN_GROUP_LEAF_TRANSPORT
        case TWIN_MATERIAL_SURFACE_OPTICS:
            put(0u, material_surface_optics(n(0u), n(1u), f(2u), f(3u), n(4u), n(5u), n(6u), w(7u) != 0u));
            break;
        case TWIN_LEAF_EVENT:
            put(0u, thermal_surface_optics(f(0u)));
            put(3u, scattered_sun_radiance(f(1u), f(2u), f(3u), f(4u), f(5u)));
            put(4u, scatter_event_side(SurfaceOptics(f(6u), f(7u), f(8u)), f(9u)));
            put(5u, exponential_free_path(f(10u), f(11u)));
            break;
#endif
#ifdef TWIN_GROUP_RANDOM_STREAMS
        case TWIN_PIXEL_STREAM: {
            Pcg32 rng = pixel_stream(n(0u), u64(1u));
            put(0u, rng.state.x);
            put(1u, rng.state.y);
            put(2u, rng.inc.x);
            put(3u, rng.inc.y);
            put(4u, next_u32(rng));
            break;
        }
        case TWIN_RANDOM_STREAMS:
            put(0u, element_stream(u64(0u), u64(2u)));
            put(4u, leaf_sample_stream(u64(0u), u64(2u), u64(4u), u64(6u)));
            break;
#endif
#ifdef TWIN_GROUP_TRANSPORT_STEPS
        case TWIN_MEDIUM_LISTS: {
            // ops of 3 words: code (0 toggle in A, 1 track in B, 2 camera segment of B inside A), medium,
            // instance (or the segment length)
            ActiveMediumList a = empty_active_medium_list();
            ActiveMediumList b = empty_active_medium_list();
            uint results = 0u;
            for (uint k = 0u; k < uint(n(0u)); ++k) {
                const uint at = 1u + 3u * k;
                bool ok = true;
                if (n(at) == 0) ok = toggle_active_medium(a, n(at + 1u), n(at + 2u));
                if (n(at) == 1) ok = track_medium(b, n(at + 1u), n(at + 2u));
                if (n(at) == 2) track_camera_segment(b, a, f(at + 2u));
                if (ok) results |= 1u << k;
            }
            put(0u, results);
            put_list(1u, a);
            put_list(10u, b);
            for (int k = 0; k < kMaxOverlappingMedia; ++k) put(19u + uint(k), k < b.count ? b.path_lengths[k] : 0.0);
            put(27u, find_active_medium(a, n(31u) >> 16, n(31u) & 0xffff));
            break;
        }
        case TWIN_ACTIVE_EXTINCTION: {
            const ActiveMediumList list = unpacked_list(0u, 8u);
            put(0u, active_medium_extinction(list, n(9u), v3(10u)));
            put(1u, select_active_medium(list, n(9u), v3(10u), f(13u)));
            break;
        }
        case TWIN_PERIODIC_STEPS: {
            const RepetitiveConfig tiling = RepetitiveConfig(n(8u), f(0u), f(1u));
            const PeriodicExit e = periodic_exit_distance(tiling, v3(2u), v3(5u));
            put(0u, e.distance);
            put(1u, e.axis);
            put(2u, wrap_to_opposite_wall(tiling, v3(2u) + e.distance * v3(5u), v3(5u), e.axis));
            const TransportStep step = next_transport_step(n(8u), n(9u), w(10u) != 0u, f(11u), w(12u) != 0u, e);
            put(5u, step.cross_tile);
            put(6u, step.distance);
            break;
        }
        case TWIN_ENTER_PERIODIC_TILE:
            put(0u, enter_periodic_tile(RepetitiveConfig(n(0u), f(1u), f(2u)), f(3u), v3(4u), v3(7u)));
            break;
        case TWIN_TRACKED_HOTSPOT: {
            // a record with three tracked entries and the tracked list of three
            MediumOpticalDepth record = medium_optical_depth_record();
            record.optical_depth = f(0u);
            record.blocked = w(1u) != 0u;
            for (uint k = 0u; k < 3u; ++k) {
                record.tracked_distances[k] = f(2u + k);
                record.tracked_optical_depths[k] = f(5u + k);
            }
            ActiveMediumList tracked = unpacked_list(8u, 3u);
            for (uint k = 0u; k < 3u; ++k) tracked.path_lengths[k] = f(12u + k);
            put(0u, hotspot_transmittance(n(21u), record, tracked, v3(15u), v3(18u)));
            put(1u, plain_transmittance(record));
            break;
        }
        case TWIN_ROULETTE_FREE_PATH: {
            Pcg32 rng = seeded(0u);
            put(0u, russian_roulette_survival(f(4u), rng));
            put(1u, next_u32(rng));
            put(2u, free_path_length(f(5u), f(6u)));
            break;
        }
        case TWIN_CLOSEST_HIT_THROUGH_TILES: {
            read_tiling(6u);
            const HitRecord hit = closest_hit_through_tiles(transport_tiling(), v3(0u), v3(3u));
            put(0u, hit.hit);
            put(1u, hit.t);
            put(2u, hit.position);
            put(5u, hit.material_id);
            put(6u, hit.instance_id);
            put(7u, hit.is_back_face);
            put(8u, occluded_through_tiles(transport_tiling(), v3(0u), v3(3u), kTransportFar));
            put(9u, occluded_through_tiles(transport_tiling(), v3(0u), v3(3u), 2.5));
            break;
        }
        case TWIN_COLLECT_ENCLOSING_MEDIA:
            read_tiling(6u);
            put_list(0u, collect_enclosing_media(v3(0u), v3(3u)));
            break;
        case TWIN_MEDIUM_OPTICAL_DEPTH: {
            read_tiling(6u);
            vec3 origin = v3(0u);
            ActiveMediumList list = unpacked_list(10u, 3u);
            ActiveMediumList tracked = unpacked_list(15u, 3u);
            for (uint k = 0u; k < 3u; ++k) tracked.path_lengths[k] = f(19u + k);
            const MediumOpticalDepth record = medium_optical_depth(origin, v3(3u), list, w(14u) != 0u, tracked);
            put(0u, record.optical_depth);
            put(1u, record.blocked);
            for (uint k = 0u; k < 3u; ++k) {
                put(2u + k, record.tracked_distances[k]);
                put(5u + k, record.tracked_optical_depths[k]);
            }
            put(8u, origin);
            put_list(11u, list);
            break;
        }
#endif
#ifdef TWIN_GROUP_LIDAR
        case TWIN_LIDAR_BEAM_DIRECTION:
            put(0u, lidar_beam_direction(v3(0u), f(3u), f(4u), f(5u)));
            break;
        case TWIN_LIDAR_BINS: {
            // range, a, b, min_range, max_range, resolution, n_bins, bin
            put(0u, lidar_range_bin(f(0u), f(3u), f(4u), f(5u), n(6u)));
            const LidarBinSpan span = lidar_bin_span(f(1u), f(2u), f(3u), f(4u), f(5u), n(6u));
            put(1u, span.first);
            put(2u, span.last);
            put(3u, lidar_return_range(n(7u), f(5u), f(3u)));
            put(4u, lidar_bin_centre(n(7u), f(5u), f(3u)));
            break;
        }
        case TWIN_LIDAR_RETURNS: {
            // beam weight, energy, area, range, cosine, depth, extinction before, resolution, extinction,
            // reflectance
            const float energy = lidar_weighted_energy(f(0u), f(1u));
            put(0u, energy);
            put(1u, lidar_surface_return_scale(f(2u), f(3u), energy, f(4u)));
            put(2u, lidar_transmittance(f(5u)));
            put(3u, lidar_surface_optical_depth(f(6u), f(7u), f(8u)));
            put(4u, lidar_medium_return_scale(f(8u), f(5u), energy, f(2u), f(7u), f(3u)));
            put(5u, lidar_direct_intensity(f(4u), f(9u), f(1u), f(2u), f(3u)));
            break;
        }
        case TWIN_LIDAR_LEAF_BACKSCATTER:
            put(0u, lidar_backscatter_projection(n(0u), f(1u)));
            put(1u, lidar_leaf_backscatter(n(0u), f(1u), f(2u), f(3u), f(4u)));
            break;
#endif
#ifdef TWIN_GROUP_LIDAR_BEAM
        case TWIN_LIDAR_BEAM_EVENTS: {
            // medium, material (-1 none), sigma, direction (3), l, n_bands, extinction before, resolution,
            // extinction at the bin, back face, k, range, cosine, weighted energy, transmittance, sensor area,
            // wavelengths (at most 4), optical depth, min range, returned
            const int material_id = n(1u);
            SurfaceMaterial material = SurfaceMaterial(0, 0, 0, 0u, float[8](0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0));
            if (material_id >= 0) material = vorn_materials[material_id];
            const int table_size = int(vorn_spectral_table.length());
            put(0u, lidar_beam_mu(v3(3u)));
            put(1u, lidar_medium_backscatter(vorn_optical_media[n(0u)], material_id >= 0, material, f(2u),
                                             lidar_beam_mu(v3(3u)), n(6u), table_size, n(7u)));
            put(2u, lidar_surface_transmittance(f(8u), f(9u), f(10u)));
            const float scale = lidar_bin_return_scale(n(12u), f(10u), f(19u), f(15u), f(17u), f(9u), f(20u));
            put(3u, scale);
            g_sink_slot = 4u;
            add_lidar_surface_event(material_id >= 0, material, w(11u) != 0u, n(12u), f(13u), f(14u), f(15u), f(16u),
                                    f(17u), table_size, n(7u), n(18u));
            add_lidar_medium_event(n(12u), n(6u), f(21u), scale);
            break;
        }
#endif
#ifdef TWIN_GROUP_MEDIUM_TRANSPORT
        case TWIN_ACTIVE_MEDIUM_LIST: {
            // count, 8 medium ids, 8 instance ids, 8 path lengths, then the pair to find and toggle
            ActiveMediumList list = empty_active_medium_list();
            list.count = n(0u);
            for (uint k = 0u; k < 8u; ++k) {
                list.medium_ids[k] = n(1u + k);
                list.instance_ids[k] = n(9u + k);
                list.path_lengths[k] = f(17u + k);
            }
            put(0u, find_active_medium(list, n(25u), n(26u)));
            put(1u, toggle_active_medium(list, n(25u), n(26u)));
            put(2u, list.count);
            for (uint k = 0u; k < 8u; ++k) {
                put(3u + k, list.medium_ids[k]);
                put(11u + k, list.instance_ids[k]);
            }
            for (uint k = 0u; k < 8u; ++k) put(19u + k, list.path_lengths[k]);
            break;
        }
        case TWIN_TILE_WALL: {
            put(0u, tile_wall_comes_first(w(0u) != 0u, w(1u) != 0u, f(2u), w(3u) != 0u, f(4u)));
            const RepetitiveConfig tiling = RepetitiveConfig(n(5u), f(6u), f(7u));
            put(1u, wrap_to_opposite_wall(tiling, v3(8u), v3(11u), n(14u)));
            break;
        }
#endif
#ifdef TWIN_GROUP_WAVEFRONT
        case TWIN_FRESNEL_REFLECTIVITIES: {
            const vec2 g = fresnel_reflectivities(f(0u), vec2(f(1u), f(2u)));
            put(0u, g.x);
            put(1u, g.y);
            put(2u, incidence_cosine(f(0u)));
            break;
        }
        case TWIN_RESPONSE_TABLE: {
            const ResponseCell cell = response_table_cell(f(0u), n(1u));
            put(0u, cell.row);
            put(1u, cell.weight);
            put(2u, interpolate_response(f(2u), f(3u), f(4u)));
            put(3u, coherent_reflectivity(f(2u), f(3u)));
            break;
        }
        case TWIN_DIHEDRAL_TABLE_CELL: {
            const DihedralCell cell = dihedral_table_cell(f(0u), f(1u));
            put(0u, cell.row);
            put(1u, cell.row_weight);
            put(2u, cell.column);
            put(3u, cell.next_column);
            put(4u, cell.column_weight);
            break;
        }
        case TWIN_ATMOSPHERE:
            put(0u, slab_transmissivity(f(0u), f(1u)));
            put(1u, sky_brightness(f(2u), f(0u), f(1u)));
            put(2u, through_atmosphere(f(3u), f(2u), f(4u)));
            break;
        case TWIN_TABULATED_CDF:
            put(0u, sample_cosine_cdf(n(0u), n(1u), f(2u)));
            put(3u, sample_azimuth_cdf(n(0u), n(1u), f(2u)));
            break;
        case TWIN_LUT_BINS:
            put(0u, lut_cosine_bin(f(0u), n(2u)));
            put(1u, lut_azimuth_bin(f(1u), n(2u)));
            put(2u, lut_cosine_of(n(3u), f(4u), n(2u)));
            put(3u, lut_azimuth_of(n(3u), f(4u), n(2u)));
            break;
        case TWIN_POLARIZATION: {
            const vec3 k = v3(0u);
            const vec3 h = polarization_h(k);
            const vec3 v = polarization_v(h, k);
            const vec3 h_local = local_polarization_h(v3(3u), k);
            put(0u, h);
            put(3u, v);
            put(6u, h_local);
            put(9u, stokes_rotation(h, v, h_local));
            put(25u, coherent_stokes_diagonal(f(6u), f(7u)));
            break;
        }
        case TWIN_MICROWAVE_RAY_SEED: {
            uvec2 state;
            uvec2 sequence;
            microwave_ray_seed(w(0u), state, sequence);
            put(0u, state.x);
            put(1u, state.y);
            put(2u, sequence.x);
            put(3u, sequence.y);
            break;
        }
        case TWIN_MICROWAVE_TILE_WALK: {
            int axis;
            put(0u, microwave_tile_wall(RepetitiveConfig(n(0u), f(1u), f(2u)), v3(3u), v3(6u), axis));
            put(1u, axis);
            vec3 direction;
            put(2u, microwave_ray_direction(v3(3u), v3(6u), direction));
            put(3u, direction);
            put(6u, microwave_traceable(v3(3u), v3(6u)));
            break;
        }
        case TWIN_STOKES_PRODUCT:
            put(0u, stokes_product(m4(0u), m4(16u)));
            put(16u, stokes_product(stokes_identity(), m4(0u)));
            break;
        case TWIN_STOKES_COLUMNS: {
            // matrix, diagonal, scale, sum, a, b
            put(0u, stokes_scale_columns(m4(0u), v4(16u), f(20u)));
            vec4 sum = v4(21u);
            add_unpolarised(sum, m4(0u), f(25u), f(26u));
            put(16u, sum);
            break;
        }
        case TWIN_STOKES_BASES:
            put(0u, local_to_global(v3(0u), v3(3u)));
            put(16u, global_to_local(v3(0u), v3(3u)));
            break;
        case TWIN_LUT_MUELLER:
            // n_cti, n_cts, n_dphi, first matrix value, k_i, k_s; then k_i mirrored about k_s
            put(0u, lut_mueller(MicrowaveLut(true, n(0u), n(1u), n(2u), n(3u), 0, 0), v3(4u), v3(7u)));
            put(16u, microwave_reflect(v3(4u), v3(7u)));
            break;
        case TWIN_VEGETATION_CROSSING: {
            // stream, throughput, tau_h, tau_v, mu; then the next draw
            Pcg32 rng = seeded(0u);
            mat4 p = m4(4u);
            put(16u, microwave_vegetation_crossing(rng, p, f(20u), f(21u), f(22u)));
            put(0u, p);
            put(17u, next_u32(rng));
            break;
        }
        case TWIN_LUT_SCATTER: {
            // n_cti, n_cts, n_dphi, first Mueller, cosine and azimuth values, stream, throughput, direction
            const MicrowaveLut lut = MicrowaveLut(true, n(0u), n(1u), n(2u), n(3u), n(4u), n(5u));
            Pcg32 rng = seeded(6u);
            mat4 p = m4(10u);
            vec3 dir = v3(26u);
            put(19u, microwave_lut_scatter(lut, rng, p, dir));
            put(0u, p);
            put(16u, dir);
            put(20u, next_u32(rng));
            break;
        }
        case TWIN_SHEET_SCATTER: {
            // stream, throughput, direction, normal, mu, omega, eps_re, eps_im
            Pcg32 rng = seeded(0u);
            mat4 p = m4(4u);
            vec3 dir = v3(20u);
            microwave_sheet_scatter(rng, p, dir, v3(23u), f(26u), f(27u), f(28u), f(29u));
            put(0u, p);
            put(16u, dir);
            put(19u, next_u32(rng));
            break;
        }
        case TWIN_SURFACE_REFLECTION: {
            // stream, local throughput, r_h, r_v, specular_h, specular_v, normal, direction
            Pcg32 rng = seeded(0u);
            mat4 p = stokes_identity();
            vec3 next_dir = vec3(0.0);
            put(19u, microwave_surface_reflection(rng, m4(4u), f(20u), f(21u), f(22u), f(23u), v3(24u), v3(27u), p,
                                                  next_dir));
            put(0u, p);
            put(16u, next_dir);
            put(20u, next_u32(rng));
            break;
        }
        case TWIN_ACTIVE_BACKSCATTER: {
            // t_h, t_v, sum, sigma, mu, Mueller matrix, i_h, i_v, bounce (h, v), mu_ray
            const vec4 two_way = microwave_two_way(f(0u), f(1u));
            put(0u, two_way);
            vec4 sum = v4(2u);
            add_soil_backscatter(sum, two_way, v4(6u), f(31u), f(10u));
            put(4u, sum);
            sum = v4(2u);
            add_vegetation_backscatter(sum, two_way, m4(11u), f(27u), f(28u), f(31u));
            put(8u, sum);
            sum = v4(2u);
            add_trunk_backscatter(sum, two_way, m4(11u), f(31u));
            put(12u, sum);
            sum = v4(2u);
            add_trunk_ground_backscatter(sum, two_way, vec2(f(29u), f(30u)), f(31u));
            put(16u, sum);
            break;
        }
        case TWIN_MICROWAVE_ATMOSPHERE: {
            // scene seen, first z, air temperature, tau, sum
            vec4 sum = v4(4u);
            microwave_passive_atmosphere(sum, w(0u) != 0u, f(1u), f(2u), f(3u));
            put(0u, sum);
            sum = v4(4u);
            microwave_active_atmosphere(sum, w(0u) != 0u, f(1u), f(3u));
            put(4u, sum);
            break;
        }
#endif
#ifdef TWIN_GROUP_MICROWAVE_PATH
        case TWIN_MICROWAVE_PATH: {
            read_tiling(6u);
            if (w(10u) != 0u) {
                put(0u, trace_microwave_active(transport_tiling(), v3(0u), v3(3u), f(14u)));
                put(4u, 0u);
                break;
            }
            Pcg32 rng = seeded(15u);
            put(0u, trace_microwave_passive(transport_tiling(), v3(0u), v3(3u), n(11u), f(12u), f(13u), rng));
            put(4u, next_u32(rng));
            break;
        }
#endif
#ifdef TWIN_GROUP_TURBID_FIELD_MATH
        case TWIN_QUANTISE_AXIS:
            put(0u, quantise_axis(f(0u), f(1u), f(2u)));
            break;
        case TWIN_MORTON_CODE: {
            const uvec2 code = morton_code_of(v3(0u), v3(3u), v3(6u), w(9u));
            put(0u, code.x);
            put(1u, code.y);
            break;
        }
        case TWIN_ORIENTATION_BIN:
            put(0u, orientation_bin_of(f(0u), f(1u), f(2u)));
            break;
        case TWIN_NEAREST_POPULATED_BIN:
            put(0u, nearest_populated_bin(v3(0u), w(3u)));
            break;
#endif
#ifdef TWIN_GROUP_TURBID_OBSERVATION
        case TWIN_OBSERVED_SOURCE: {
            // instance, point, leaf normal, band, bands, back face: owner, slot and the source value
            const int owner = observed_owner(n(0u));
            put(0u, owner);
            if (owner < 0) break;
            const int slot = observed_source_slot(uint(owner), v3(1u), v3(4u));
            put(1u, slot);
            if (slot >= 0) put(2u, observed_source(slot, w(7u), w(8u), w(9u) != 0u));
            break;
        }
#endif
        default:
            photon_source_twins();
            medium_transport_twins();
            forward_step_twins();
            leaf_model();
            backward_path_twins();
            sif_assembly_twins();
            turbid_leaf_twins();
            element_path_twins();
            break;
    }
}
