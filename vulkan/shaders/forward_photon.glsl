// GLSL twin of the steps of core/forward_photon.h: the scene's tables, the next free-path event, surface
// and leaf scattering, absorption, tile re-entry, boundary crossings and the cells of the tallies. Same
// names and argument order as the C++, under the rules stated in sampling.glsl, photon_source.glsl
// (double is float; a span of band weights is `float band_weights[VORN_PATH_BANDS]`) and
// transport_steps.glsl; a reference out-parameter record is `inout`. The C++ photon loop is a template
// over the ray query and the tallies; a device program writes its loop with these steps, its own ray
// query (and transport_steps.glsl's TransportScene functions) and its own tallies.
//
// Tables: the pointer fields of SceneTables are dropped and the steps read the bound tables: the
// spectral table and the optical turbid media of spectral_table.glsl and optical_turbid_media.glsl, the
// materials (SurfaceMaterial records) at VORN_MATERIALS_BINDING as `vorn_materials[]`, the material
// medium ids at VORN_MATERIAL_MEDIUM_IDS_BINDING as `vorn_material_medium_ids[]` and the layer heights
// (the C++ `const float* heights` of height_layer and layered_grid_cell) at VORN_LAYER_HEIGHTS_BINDING as
// `vorn_layer_heights[]`: define the five bindings (and optionally VORN_TWIN_TABLE_SET) before including
// this file. A pointer the C++ returns into a table is an index, -1 for null. Cell indices are int: the
// hosts refuse grids of more than 2^31 - 1 cells.
#ifndef VORN_FORWARD_PHOTON_GLSL
#define VORN_FORWARD_PHOTON_GLSL

#include "optical_turbid_media.glsl"
#include "grid_binning.glsl"
#include "materials.glsl"
#include "medium_transport.glsl"
#include "photon_source.glsl"
#include "sampling.glsl"
#include "scene_records.glsl"
#include "transport_steps.glsl"

#ifndef VORN_MATERIALS_BINDING
#error "define VORN_MATERIALS_BINDING before including forward_photon.glsl"
#endif
#ifndef VORN_MATERIAL_MEDIUM_IDS_BINDING
#error "define VORN_MATERIAL_MEDIUM_IDS_BINDING before including forward_photon.glsl"
#endif
#ifndef VORN_LAYER_HEIGHTS_BINDING
#error "define VORN_LAYER_HEIGHTS_BINDING before including forward_photon.glsl"
#endif

layout(std430, set = VORN_TWIN_TABLE_SET, binding = VORN_MATERIALS_BINDING) readonly buffer VornMaterials {
    SurfaceMaterial vorn_materials[];
};
layout(std430, set = VORN_TWIN_TABLE_SET, binding = VORN_MATERIAL_MEDIUM_IDS_BINDING) readonly buffer
    VornMaterialMediumIds {
    int vorn_material_medium_ids[];
};
layout(std430, set = VORN_TWIN_TABLE_SET, binding = VORN_LAYER_HEIGHTS_BINDING) readonly buffer VornLayerHeights {
    float vorn_layer_heights[];
};

// The counts of the tables a path reads, and the tiling.
struct SceneTables {
    int material_count;
    int media_count;
    int material_medium_id_count;
    RepetitiveConfig tiling;
};

int medium_at(SceneTables scene, int medium_id) {
    if (medium_id < 0 || medium_id >= scene.media_count) return -1;
    return medium_id;
}

int material_at(SceneTables scene, int material_id) {
    if (material_id < 0 || material_id >= scene.material_count) return -1;
    return material_id;
}

int boundary_medium(SceneTables scene, int material_id) {
    if (material_id < 0 || material_id >= scene.material_medium_id_count) return -1;
    return vorn_material_medium_ids[material_id];
}

// The record of core/medium_transport.h; declared here, after HitRecord.
const int kMediumEventEscape = 0;  // MediumEventKind
const int kMediumEventSurface = 1;
const int kMediumEventBoundary = 2;
const int kMediumEventPeriodicExit = 3;
const int kMediumEventCollision = 4;

struct MediumEvent {
    int kind;
    HitRecord hit;
    float exit_distance;
    int exit_axis;
    float distance;
    vec3 position;
    int medium_id;
    int instance_id;
};

MediumEvent medium_event_record() {
    return MediumEvent(kMediumEventEscape, hit_record(), kNoDistance, -1, kNoDistance, vec3(0.0), -1, -1);
}

MediumEvent medium_event(SceneTables scene, HitRecord hit, vec3 origin, float lead, vec3 direction,
                         ActiveMediumList list, int periodic_crossings, inout Pcg32 rng) {
    MediumEvent event = medium_event_record();
    event.hit = hit;
    const PeriodicExit exit_ = periodic_exit_distance(scene.tiling, origin, direction);
    event.exit_distance = exit_.distance;
    event.exit_axis = exit_.axis;

    const bool boundary = hit.hit && boundary_medium(scene, hit.material_id) >= 0;
    const TransportStep next = next_transport_step(scene.tiling.num_repetitions, periodic_crossings, hit.hit, hit.t,
                                                   boundary, exit_);

    if (list.count > 0) {
        const float u_distance = next_float(rng);
        const CombinedFreePathSample free_path = sample_combined_free_path_native(
            scene.media_count, list.medium_ids, list.count, direction, u_distance, 0.0);
        if (free_path.sigma_total > 0.0 && next.distance + lead > free_path.distance) {
            // the same extinction sum as the free path's, so a slot is always found
            const int chosen = select_active_medium(list, scene.media_count, direction, next_float(rng));
            const int slot = chosen > 0 ? chosen : 0;
            event.kind = kMediumEventCollision;
            event.distance = free_path.distance - lead;
            event.position = origin + event.distance * direction;
            event.medium_id = list.medium_ids[slot];
            event.instance_id = list.instance_ids[slot];
            return event;
        }
    }
    if (next.cross_tile) {
        event.kind = kMediumEventPeriodicExit;
        event.distance = exit_.distance;
        event.position = origin + exit_.distance * direction;
        return event;
    }
    if (event.hit.hit) {
        const int medium_at_hit = boundary_medium(scene, event.hit.material_id);
        event.kind = medium_at_hit >= 0 ? kMediumEventBoundary : kMediumEventSurface;
        event.distance = event.hit.t;
        event.position = event.hit.position;
        event.medium_id = medium_at_hit;
        event.instance_id = event.hit.instance_id;
    }
    return event;
}

const float kMinScatterPdf = 1e-8;
const float kMinBandWeight = 1e-8;
const int kMaxBoundaryCrossings = 128;

struct ForwardLaunch {
    SceneTables scene;
    PhotonSource source;
    float source_extent_x;  // the source plane of the periodic geometry
    float source_extent_y;
    float photon_area;  // of the grid's extent, per photon
    float prob_sun;
    int n_bands;     // the spectral table's band stride
    int first_band;  // the bands one path carries
    int band_count;
    int max_depth;
    int rr_depth;
};

struct PhotonPath {
    vec3 origin;
    vec3 direction;
    float lead;
    int reentries;
    int boundary_crossings;
};

float material_albedo(SurfaceMaterial material, int n_bands, int band, bool back_face) {
    const int o = material.spectral_offset;
    switch (material.type) {
        case kMaterialDiffuse:
        case kMaterialRpv:
            return spectral_value(o, 0, n_bands, band);
        case kMaterialDiffuseTransmitting:
            return spectral_value(o, 2, n_bands, band) + spectral_value(o, back_face ? 1 : 0, n_bands, band);
        default:
            return 0.0;
    }
}

float absorbed_energy(SurfaceMaterial material, int n_bands, int band, bool back_face, float weight, float power) {
    const float keep = 1.0 - material_albedo(material, n_bands, band, back_face);
    return (0.0 < keep ? keep : 0.0) * weight * power;
}

bool russian_roulette(inout float band_weights[VORN_PATH_BANDS], int band_count, inout Pcg32 rng) {
    float largest = 0.0;
    for (int k = 0; k < band_count; ++k) {
        const float w = band_weights[k];
        largest = largest < w ? w : largest;
    }
    const float q = russian_roulette_survival(largest, rng);
    if (q == 0.0) return false;
    const float scale = 1.0 / q;
    for (int k = 0; k < band_count; ++k) band_weights[k] *= scale;
    return true;
}

bool update_band_weights(SurfaceMaterial material, int n_bands, int first_band, int band_count, vec3 wo, vec3 wi,
                         float pdf, bool back_face, inout float band_weights[VORN_PATH_BANDS]) {
    bool alive = false;
    const float cos_pdf = abs(wi.z) / pdf;
    for (int k = 0; k < band_count; ++k) {
        const float f = eval_material(material.type, material.spectral_offset, first_band + k, wo, wi, n_bands,
                                      back_face, false);
        band_weights[k] = f * cos_pdf * band_weights[k];
        if (band_weights[k] > kMinBandWeight) alive = true;
    }
    return alive;
}

bool scatter_at_surface(SurfaceMaterial material, HitRecord hit, int n_bands, int first_band, int band_count,
                        int depth, int rr_depth, inout Pcg32 rng, inout float band_weights[VORN_PATH_BANDS],
                        inout vec3 origin, inout vec3 direction) {
    const OrthonormalFrame frame = surface_frame(hit);
    const vec3 wo = to_local(frame, -direction);
    const vec3 u = next_float3_reversed(rng);
    vec3 wi;
    float pdf = 0.0;
    sample_material(material.type, material.params[0], material.params[1], u, wi, pdf);
    if (!(pdf >= kMinScatterPdf)) return false;
    if (!update_band_weights(material, n_bands, first_band, band_count, wo, wi, pdf, hit.is_back_face, band_weights)) {
        return false;
    }
    if (depth >= rr_depth && !russian_roulette(band_weights, band_count, rng)) return false;
    direction = normalize(to_world(frame, wi));
    origin = offset_hit_origin(hit.position, hit.geometric_normal, direction, hit_reach(hit.position, hit.t));
    return true;
}

struct LeafCollision {
    vec3 normal;  // faces the incoming photon
    bool back_face;
};

LeafCollision draw_leaf_collision(int medium, vec3 direction, inout Pcg32 rng) {
    LeafCollision leaf = LeafCollision(vec3(0.0), false);
    leaf.normal = sample_leaf_normal_projected(vorn_optical_media[medium].leaf_angle_type, direction, rng);
    if (dot(leaf.normal, -direction) < 0.0) {
        leaf.normal = -leaf.normal;
        leaf.back_face = true;
    }
    return leaf;
}

bool scatter_at_leaf(SurfaceMaterial material, LeafCollision leaf, vec3 point, int n_bands, int first_band,
                     int band_count, int depth, int rr_depth, inout Pcg32 rng,
                     inout float band_weights[VORN_PATH_BANDS], inout vec3 origin, inout vec3 direction) {
    const OrthonormalFrame frame = make_onb(leaf.normal);
    const vec3 wo = to_local(frame, -direction);
    const vec3 u = next_float3_reversed(rng);
    vec3 wi;
    float pdf = 0.0;
    if (material.type == kMaterialDiffuseTransmitting) {
        float reflect_ = 0.0;
        float transmit = 0.0;
        for (int k = 0; k < band_count; ++k) {
            reflect_ += spectral_value(material.spectral_offset, leaf.back_face ? 1 : 0, n_bands, first_band + k);
            transmit += spectral_value(material.spectral_offset, 2, n_bands, first_band + k);
        }
        const float inv_n = 1.0 / float(band_count);
        sample_leaf_lobe(inv_n * reflect_, inv_n * transmit, u, wi, pdf);
    } else {
        sample_material(material.type, material.params[0], material.params[1], u, wi, pdf);
    }
    if (!(pdf >= kMinScatterPdf) || !(abs(wi.z) > 0.0)) return false;
    if (!update_band_weights(material, n_bands, first_band, band_count, wo, wi, pdf, leaf.back_face, band_weights)) {
        return false;
    }
    if (depth >= rr_depth && !russian_roulette(band_weights, band_count, rng)) return false;
    direction = normalize(to_world(frame, wi));
    origin = point;
    return true;
}

MediumEvent surface_event(SceneTables scene, HitRecord hit, ForwardPhoton photon, PhotonPath path) {
    MediumEvent event = medium_event_record();
    event.hit = hit;
    if (!hit.hit) {
        if (photon.periodic && path.reentries < photon.num_repetitions) {
            const PeriodicExit exit_ = periodic_exit_distance(scene.tiling, path.origin, path.direction);
            if (exit_.axis >= 0) {
                event.kind = kMediumEventPeriodicExit;
                event.exit_distance = exit_.distance;
                event.exit_axis = exit_.axis;
                event.distance = exit_.distance;
            }
        }
        return event;
    }
    event.kind = kMediumEventSurface;
    event.distance = hit.t;
    event.position = hit.position;
    event.instance_id = hit.instance_id;
    return event;
}

// PathMove
const int kPathEnded = 0;
const int kPathMoved = 1;
const int kPathReentered = 2;

int follow_transport_event(SceneTables scene, MediumEvent event, bool media, inout ActiveMediumList list,
                           inout PhotonPath path) {
    if (event.kind == kMediumEventPeriodicExit) {
        path.origin = tile_reentry_origin(scene.tiling, path.origin + event.exit_distance * path.direction,
                                          path.direction, event.exit_axis);
        path.lead = -kTileReentryBack;
        ++path.reentries;
        return media ? kPathReentered : kPathMoved;
    }
    if (++path.boundary_crossings > kMaxBoundaryCrossings) return kPathEnded;
    if (!toggle_active_medium(list, event.medium_id, event.instance_id)) return kPathEnded;
    path.origin = event.position + kPastSurface * path.direction;
    path.lead = kPastSurface;
    return kPathMoved;
}

struct CollisionOptics {
    int medium;
    int material;
};

CollisionOptics collision_optics(SceneTables scene, int medium_id) {
    const int medium = medium_at(scene, medium_id);
    if (medium < 0) return CollisionOptics(-1, -1);
    const int material = material_at(scene, vorn_optical_media[medium].material_id);
    if (material < 0) return CollisionOptics(-1, -1);
    return CollisionOptics(medium, material);
}

int clamped_column(float coordinate, float cell_size, int n) {
    const float t = trunc(coordinate / cell_size);
    if (!(t >= 0.0)) return 0;
    if (t >= float(n - 1)) return n - 1;
    return int(t);
}

int height_layer(float z, int n_layers) {
    for (int l = 0; l < n_layers; ++l) {
        if (vorn_layer_heights[l] <= z && z < vorn_layer_heights[l + 1]) return l;
    }
    return z < vorn_layer_heights[0] ? 0 : n_layers - 1;
}

int layered_grid_cell(vec3 p, float cell_width, float cell_depth, int nx, int ny, int n_layers) {
    const int ix = clamped_column(p.x, cell_width, nx);
    const int iy = clamped_column(p.y, cell_depth, ny);
    const int iz = height_layer(p.z, n_layers);
    return (iz * ny + iy) * nx + ix;
}

int flux_grid_column(vec3 p, float cell_width, float cell_depth, int nx, int ny) {
    const int ix = grid_cell_index(p.x, float(nx) * cell_width, nx);
    const int iy = grid_cell_index(p.y, float(ny) * cell_depth, ny);
    if (ix < 0 || iy < 0) return -1;
    return ix + nx * iy;
}

#endif
