#pragma once
// The forward photon of every backend: its launch record (the scene's tables as pointers and counts, the
// source, the path settings), the steps of a path (the next free-path event over core/transport_steps.h,
// surface and leaf scattering, absorption, tile re-entry, boundary crossings) and the one photon loop that
// the fPAR/BRF and flux tracers share, their tallies passed in as a policy. GLSL twin of the steps:
// vulkan/shaders/forward_photon.glsl (the device program writes the loop itself, with its own tallies).
#include <math.h>
#include <stdint.h>

#include "core/grid_binning.h"
#include "core/materials.h"
#include "core/medium_transport.h"
#include "core/optical_turbid_media.h"
#include "core/photon_source.h"
#include "core/sampling.h"
#include "core/scene_records.h"
#include "core/scene_tables.h"
#include "core/transport_steps.h"
#include "core/vec3.h"
#include "module/host_device.h"

namespace vorn::core {

inline constexpr float kMinScatterPdf = 1e-8f;
inline constexpr double kMinBandWeight = 1e-8;
inline constexpr int32_t kMaxBoundaryCrossings = 128;

// The TransportScene of core/transport_steps.h over the tables and a ray query. A medium outside the
// table (the tables refuse such ids when they are set) bounds nothing.
template <class RayQuery>
struct SceneTransport {
    const SceneTables& scene;
    const RayQuery& rays;

    VORN_HOST_DEVICE backend::HitRecord closest(Vec3 origin, Vec3 direction) const {
        return rays.closest_hit(origin, direction, kTransportNear, kTransportFar);
    }
    VORN_HOST_DEVICE int32_t boundary_medium(int32_t material_id) const {
        return core::boundary_medium(scene, material_id);
    }
    VORN_HOST_DEVICE int32_t medium_orientation(int32_t medium) const {
        const backend::OpticalTurbidMedium* record = medium_at(scene, medium);
        return record != nullptr ? record->orientation : 0;
    }
    VORN_HOST_DEVICE const backend::OpticalTurbidMedium* media() const { return scene.media; }
    VORN_HOST_DEVICE int32_t media_count() const { return scene.media_count; }
    // id inside [0, media_count)
    VORN_HOST_DEVICE const backend::OpticalTurbidMedium& medium(int32_t id) const { return scene.media[id]; }
    VORN_HOST_DEVICE const backend::SurfaceMaterial* material(int32_t id) const { return material_at(scene, id); }
    VORN_HOST_DEVICE const backend::RepetitiveConfig& tiling() const { return scene.tiling; }
};

// Media containing `origin`, from one probe along `direction`.
template <class RayQuery>
VORN_HOST_DEVICE ActiveMediumList collect_enclosing_media(const SceneTables& scene, const RayQuery& rays, Vec3 origin,
                                                          Vec3 direction) {
    return collect_enclosing_media(SceneTransport<RayQuery>{scene, rays}, origin, direction);
}

// One free-path step from `origin` given the closest hit along `direction`: a collision inside the listed
// media, a tile exit, a medium boundary, a surface or an escape. The free path runs from the path's point,
// `lead` before the origin (kPastSurface). Draws from `rng` only with a non-empty list: once per step and a
// second time for a collision.
VORN_HOST_DEVICE inline MediumEvent medium_event(const SceneTables& scene, const backend::HitRecord& hit, Vec3 origin,
                                                 float lead, Vec3 direction, const ActiveMediumList& list,
                                                 int32_t periodic_crossings, Pcg32& rng) {
    MediumEvent event;
    event.hit = hit;
    const PeriodicExit exit = periodic_exit_distance(scene.tiling, origin, direction);
    event.exit_distance = exit.distance;
    event.exit_axis = exit.axis;

    const bool boundary = hit.hit && boundary_medium(scene, hit.material_id) >= 0;
    const TransportStep next = next_transport_step(scene.tiling.num_repetitions, periodic_crossings, hit.hit != 0,
                                                   hit.t, boundary, exit);

    if (list.count > 0) {
        const float d[3] = {direction.x, direction.y, direction.z};
        const float u_distance = rng.next_float();
        const backend::CombinedFreePathSample free_path = backend::sample_combined_free_path_native(
            scene.media, scene.media_count, list.medium_ids, list.count, d, u_distance, 0.0f);
        if (free_path.sigma_total > 0.0f && next.distance + lead > free_path.distance) {
            // the same extinction sum as the free path's, so a slot is always found
            const int32_t chosen = select_active_medium(list, scene.media, scene.media_count, direction,
                                                        rng.next_float());
            const int32_t slot = chosen > 0 ? chosen : 0;
            event.kind = MediumEventKind::medium_collision;
            event.distance = free_path.distance - lead;
            event.position = origin + event.distance * direction;
            event.medium_id = list.medium_ids[slot];
            event.instance_id = list.instance_ids[slot];
            return event;
        }
    }
    if (next.cross_tile) {
        event.kind = MediumEventKind::periodic_exit;
        event.distance = exit.distance;
        event.position = origin + exit.distance * direction;
        return event;
    }
    if (event.hit.hit) {
        const int32_t medium_at_hit = boundary_medium(scene, event.hit.material_id);
        event.kind = medium_at_hit >= 0 ? MediumEventKind::medium_boundary : MediumEventKind::surface;
        event.distance = event.hit.t;
        event.position = load_vec3(event.hit.position);
        event.medium_id = medium_at_hit;
        event.instance_id = event.hit.instance_id;
    }
    return event;
}

// Everything a forward photon of one run reads, fixed before the first photon.
struct ForwardLaunch {
    SceneTables scene;
    PhotonSource source;
    float source_extent_x = 0.0f;  // the source plane of the periodic geometry
    float source_extent_y = 0.0f;
    double photon_area = 0.0;  // of the grid's extent, per photon
    float prob_sun = 1.0f;
    int32_t n_bands = 0;  // the spectral table's band stride
    int32_t first_band = 0;  // the bands one path carries
    int32_t band_count = 0;
    int32_t max_depth = 0;
    int32_t rr_depth = 0;
};

// Where a photon is and how often it crossed tile walls and medium boundaries; neither counts as a
// scattering event.
struct PhotonPath {
    Vec3 origin;
    Vec3 direction;
    float lead = 0.0f;  // how far the origin lies along the ray past the photon's point (see kPastSurface)
    int32_t reentries = 0;
    int32_t boundary_crossings = 0;
};

// Light a surface does not absorb in band b: reflectance (diffuse, RPV rho0) or, for the two-sided
// leaf, transmittance plus the reflectance of the face that was hit; 0 for other types.
VORN_HOST_DEVICE inline double material_albedo(const backend::SurfaceMaterial& material, const float* table,
                                               int32_t n_bands, int32_t band, bool back_face) {
    const int32_t o = material.spectral_offset;
    switch (material.type) {
        case kMaterialDiffuse:
        case kMaterialRpv:
            return spectral_value(table, o, 0, n_bands, band);
        case kMaterialDiffuseTransmitting:
            return static_cast<double>(spectral_value(table, o, 2, n_bands, band) +
                                       spectral_value(table, o, back_face ? 1 : 0, n_bands, band));
        default:
            return 0.0;
    }
}

// Energy a leaf or surface keeps of the weight of one band: max(0, 1 - albedo) * weight * power.
VORN_HOST_DEVICE inline double absorbed_energy(const backend::SurfaceMaterial& material, const float* table,
                                               int32_t n_bands, int32_t band, bool back_face, double weight,
                                               double power) {
    const double keep = 1.0 - material_albedo(material, table, n_bands, band, back_face);
    return (0.0 < keep ? keep : 0.0) * weight * power;
}

// Roulette with survival probability min(0.95, largest weight); survivors are reweighted by 1/q.
VORN_HOST_DEVICE inline bool russian_roulette(double* band_weights, int32_t band_count, Pcg32& rng) {
    float largest = 0.0f;
    for (int32_t k = 0; k < band_count; ++k) {
        const float w = static_cast<float>(band_weights[k]);
        largest = largest < w ? w : largest;
    }
    const float q = russian_roulette_survival(largest, rng);
    if (q == 0.0f) return false;
    const double scale = 1.0 / static_cast<double>(q);
    for (int32_t k = 0; k < band_count; ++k) band_weights[k] *= scale;
    return true;
}

// band_weights[k] *= f(wo, wi) |wi.z| / pdf in band first_band + k; false when no weight stays above 1e-8.
VORN_HOT_INLINE VORN_HOST_DEVICE bool update_band_weights(const backend::SurfaceMaterial& material,
                                                          const float* table, int32_t n_bands, int32_t first_band,
                                                          int32_t band_count, Vec3 wo, Vec3 wi, float pdf,
                                                          bool back_face, double* band_weights) {
    bool alive = false;
    const double cos_pdf = static_cast<double>(fabsf(wi.z)) / static_cast<double>(pdf);
    for (int32_t k = 0; k < band_count; ++k) {
        double& w = band_weights[k];
        const float f = eval_material(material, first_band + k, wo, wi, table, n_bands, back_face, false);
        w = static_cast<double>(f) * cos_pdf * w;
        if (w > kMinBandWeight) alive = true;
    }
    return alive;
}

// The scattering of a photon at a surface hit after its tallies: samples the material, updates the
// weights, plays roulette from rr_depth on and sets the new direction and offset origin. False: the
// photon ends. The material's frame is the face's own (surface_frame).
VORN_HOT_INLINE VORN_HOST_DEVICE bool scatter_at_surface(const backend::SurfaceMaterial& material,
                                                         const backend::HitRecord& hit, const float* table,
                                                         int32_t n_bands, int32_t first_band, int32_t band_count,
                                                         int32_t depth, int32_t rr_depth, Pcg32& rng,
                                                         double* band_weights, Vec3& origin, Vec3& direction) {
    const OrthonormalFrame frame = surface_frame(hit);
    const Vec3 wo = to_local(frame, -direction);
    const Vec3 u = next_float3_reversed(rng);
    Vec3 wi;
    float pdf = 0.0f;
    sample_material(material, u, wi, pdf);
    if (!(pdf >= kMinScatterPdf)) return false;
    if (!update_band_weights(material, table, n_bands, first_band, band_count, wo, wi, pdf, hit.is_back_face != 0,
                             band_weights)) {
        return false;
    }
    if (depth >= rr_depth && !russian_roulette(band_weights, band_count, rng)) return false;
    direction = normalize(to_world(frame, wi));
    // off by the rounding of the ray that found the hit too: a hit met from far away lies within that of its
    // surface, on either side
    const Vec3 position = load_vec3(hit.position);
    origin = offset_hit_origin(position, load_vec3(hit.geometric_normal), direction, hit_reach(position, hit.t));
    return true;
}

// The leaf a photon meets inside a medium.
struct LeafCollision {
    Vec3 normal;  // faces the incoming photon
    bool back_face = false;
};

VORN_HOST_DEVICE inline LeafCollision draw_leaf_collision(const backend::OpticalTurbidMedium& medium, Vec3 direction,
                                                          Pcg32& rng) {
    LeafCollision leaf;
    leaf.normal = sample_leaf_normal_projected(medium, direction, rng);
    if (dot(leaf.normal, -direction) < 0.0f) {
        leaf.normal = -leaf.normal;
        leaf.back_face = true;
    }
    return leaf;
}

// scatter_at_surface at a leaf collision inside a medium: the new origin is the collision point itself (no
// surface lies there to step off). The leaf lobes are chosen by the leaf's optics averaged over
// the bands the path carries.
VORN_HOST_DEVICE inline bool scatter_at_leaf(const backend::SurfaceMaterial& material, const LeafCollision& leaf,
                                             Vec3 point, const float* table, int32_t n_bands, int32_t first_band,
                                             int32_t band_count, int32_t depth, int32_t rr_depth, Pcg32& rng,
                                             double* band_weights, Vec3& origin, Vec3& direction) {
    const OrthonormalFrame frame = make_onb(leaf.normal);
    const Vec3 wo = to_local(frame, -direction);
    const Vec3 u = next_float3_reversed(rng);
    Vec3 wi;
    float pdf = 0.0f;
    if (material.type == kMaterialDiffuseTransmitting) {
        float reflect = 0.0f;
        float transmit = 0.0f;
        for (int32_t k = 0; k < band_count; ++k) {
            reflect += spectral_value(table, material.spectral_offset, leaf.back_face ? 1 : 0, n_bands, first_band + k);
            transmit += spectral_value(table, material.spectral_offset, 2, n_bands, first_band + k);
        }
        const float inv_n = 1.0f / static_cast<float>(band_count);
        sample_leaf_lobe(inv_n * reflect, inv_n * transmit, u, wi, pdf);
    } else {
        sample_material(material, u, wi, pdf);
    }
    if (!(pdf >= kMinScatterPdf) || !(fabsf(wi.z) > 0.0f)) return false;
    if (!update_band_weights(material, table, n_bands, first_band, band_count, wo, wi, pdf, leaf.back_face,
                             band_weights)) {
        return false;
    }
    if (depth >= rr_depth && !russian_roulette(band_weights, band_count, rng)) return false;
    direction = normalize(to_world(frame, wi));
    origin = point;
    return true;
}

// The event of a path without media given the closest hit from path.origin: a surface, a re-entry
// through the tile wall ahead after a miss (periodic photons with re-entries left), or an escape.
VORN_HOST_DEVICE inline MediumEvent surface_event(const SceneTables& scene, const backend::HitRecord& hit,
                                                  const ForwardPhoton& photon, const PhotonPath& path) {
    MediumEvent event;
    event.hit = hit;
    if (!hit.hit) {
        if (photon.periodic && path.reentries < photon.num_repetitions) {
            const PeriodicExit exit = periodic_exit_distance(scene.tiling, path.origin, path.direction);
            if (exit.axis >= 0) {
                event.kind = MediumEventKind::periodic_exit;
                event.exit_distance = exit.distance;
                event.exit_axis = exit.axis;
                event.distance = exit.distance;
            }
        }
        return event;
    }
    event.kind = MediumEventKind::surface;
    event.distance = hit.t;
    event.position = load_vec3(hit.position);
    event.instance_id = hit.instance_id;
    return event;
}

// How a path goes on after an event that moves it without scattering.
enum class PathMove : int32_t {
    ended = 0,
    moved = 1,
    reentered = 2,  // through the tile wall into a path with media: the caller collects them anew
};

// A tile exit (re-entry at the opposite wall) or a medium boundary crossing (toggle). Ends the photon
// after kMaxBoundaryCrossings crossings or at a ninth medium.
VORN_HOST_DEVICE inline PathMove follow_transport_event(const SceneTables& scene, const MediumEvent& event, bool media,
                                                        ActiveMediumList& list, PhotonPath& path) {
    if (event.kind == MediumEventKind::periodic_exit) {
        path.origin = tile_reentry_origin(scene.tiling, path.origin + event.exit_distance * path.direction,
                                          path.direction, event.exit_axis);
        path.lead = -kTileReentryBack;
        ++path.reentries;
        return media ? PathMove::reentered : PathMove::moved;
    }
    if (++path.boundary_crossings > kMaxBoundaryCrossings) return PathMove::ended;
    if (!toggle_active_medium(list, event.medium_id, event.instance_id)) return PathMove::ended;
    path.origin = event.position + kPastSurface * path.direction;
    path.lead = kPastSurface;
    return PathMove::moved;
}

// Medium and leaf material of a collision; both null when either id lies outside its table.
struct CollisionOptics {
    const backend::OpticalTurbidMedium* medium = nullptr;
    const backend::SurfaceMaterial* material = nullptr;
};

VORN_HOST_DEVICE inline CollisionOptics collision_optics(const SceneTables& scene, int32_t medium_id) {
    const backend::OpticalTurbidMedium* medium = medium_at(scene, medium_id);
    if (medium == nullptr) return {};
    const backend::SurfaceMaterial* material = material_at(scene, medium->material_id);
    if (material == nullptr) return {};
    return {medium, material};
}

// The cells the tracers tally into. Column of `coordinate` in a row of n cells of cell_size: the edge
// cells take what lies beyond, and a NaN (from a zero-sized extent) the first.
VORN_HOST_DEVICE inline int32_t clamped_column(float coordinate, float cell_size, int32_t n) {
    const float t = truncf(coordinate / cell_size);
    if (!(t >= 0.0f)) return 0;
    if (t >= static_cast<float>(n - 1)) return n - 1;
    return static_cast<int32_t>(t);
}

// Layer of height z: the first l with heights[l] <= z < heights[l + 1]; when none matches, 0 below
// heights[0] and n_layers - 1 otherwise (above the top, NaN, or heights out of order).
VORN_HOST_DEVICE inline int32_t height_layer(float z, const float* heights, int32_t n_layers) {
    for (int32_t l = 0; l < n_layers; ++l) {
        if (heights[l] <= z && z < heights[l + 1]) return l;
    }
    return z < heights[0] ? 0 : n_layers - 1;
}

// True when heights[0 .. n_layers] hold no NaN and never decrease: then height_layer's layer is the last l
// below n_layers with heights[l] <= z, which bisect_height_layer finds.
VORN_HOST_DEVICE inline bool heights_ordered(const float* heights, int32_t n_layers) {
    for (int32_t l = 0; l <= n_layers; ++l) {
        if (heights[l] != heights[l]) return false;
        if (l > 0 && !(heights[l - 1] <= heights[l])) return false;
    }
    return true;
}

// height_layer in log2(n_layers) steps, for heights that heights_ordered accepts.
VORN_HOST_DEVICE inline int32_t bisect_height_layer(float z, const float* heights, int32_t n_layers) {
    if (!(z >= heights[0])) return z < heights[0] ? 0 : n_layers - 1;
    // invariant: heights[low] <= z, and no layer above high qualifies
    int32_t low = 0;
    int32_t high = n_layers - 1;
    while (low < high) {
        const int32_t mid = low + (high - low + 1) / 2;
        // selects: the side a height falls is not predictable
        const bool at_or_above = heights[mid] <= z;
        low = at_or_above ? mid : low;
        high = at_or_above ? high : mid - 1;
    }
    return low;
}

// Cell (layer * ny + row) * nx + column of the radiation field's layered grid; every point has one. With
// ordered_heights (heights_ordered holds) the layer is found by bisection, with the same result.
VORN_HOST_DEVICE inline int64_t layered_grid_cell(Vec3 p, float cell_width, float cell_depth, int32_t nx, int32_t ny,
                                                  const float* heights, int32_t n_layers,
                                                  bool ordered_heights = false) {
    const int32_t ix = clamped_column(p.x, cell_width, nx);
    const int32_t iy = clamped_column(p.y, cell_depth, ny);
    const int32_t iz = ordered_heights ? bisect_height_layer(p.z, heights, n_layers)
                                       : height_layer(p.z, heights, n_layers);
    return (static_cast<int64_t>(iz) * ny + iy) * nx + ix;
}

// Column row * nx + column of the flux grid over [0, nx cell_width] x [0, ny cell_depth], or -1 outside.
VORN_HOST_DEVICE inline int64_t flux_grid_column(Vec3 p, float cell_width, float cell_depth, int32_t nx, int32_t ny) {
    const int32_t ix = grid_cell_index(p.x, static_cast<float>(nx) * cell_width, nx);
    const int32_t iy = grid_cell_index(p.y, static_cast<float>(ny) * cell_depth, ny);
    if (ix < 0 || iy < 0) return -1;
    return ix + static_cast<int64_t>(nx) * iy;
}

// The media around a scattering event: those that contain it and, at a sun photon's first event, those
// its path from the sun crossed, with the length it travelled inside each (null otherwise): a view ray
// close to the sun's direction meets the same leaves again (hotspot). Both null in a scene without media.
struct EventMedia {
    const ActiveMediumList* current = nullptr;
    const ActiveMediumList* sun_path = nullptr;
};

// Tally, the policy that records a photon's energy (a class with these members):
//   on_emit(const ForwardPhoton&): the photon leaves its source;
//   on_surface(const backend::HitRecord&, const backend::SurfaceMaterial&, const ForwardPhoton&, Vec3 direction,
//              const EventMedia& media):
//       a surface hit before the photon scatters there (direction: of the incoming photon);
//   on_collision(const MediumEvent&, const CollisionOptics&, const LeafCollision&, const ForwardPhoton&,
//                Vec3 direction, const EventMedia& media):
//       a leaf collision inside a medium before the photon scatters there;
//   on_escape(const ForwardPhoton&, Vec3 direction, int32_t depth): the photon leaves the scene after
//       depth scattering events;
//   on_depth_limit(const ForwardPhoton&): max_depth scattering events ended the photon, with the weights
//       it would have gone on with.
// A photon that ends otherwise (absorbed by roulette, an unknown material) is not reported.

// The path of an emitted photon; kMedia: the scene has media (the loop of a scene without them keeps no
// medium list and draws no free paths).
template <bool kMedia, class RayQuery, class Tally>
VORN_HOST_DEVICE void follow_forward_photon(const ForwardLaunch& launch, const RayQuery& rays, Tally& tally,
                                            ForwardPhoton& photon, Pcg32& rng) {
    const SceneTables& scene = launch.scene;
    const float* table = scene.spectral_table;
    PhotonPath path{photon.position, photon.direction};
    ActiveMediumList list;
    if (kMedia) list = core::collect_enclosing_media(scene, rays, path.origin, path.direction);
    // the media of the sun photon's path to its first event, while it is on that path
    ActiveMediumList sun_path = list;
    bool on_sun_path = kMedia && photon.from_sun;
    for (int32_t depth = 0; depth < launch.max_depth;) {
        const backend::HitRecord hit = rays.closest_hit(path.origin, path.direction, kTransportNear, kTransportFar);
        const MediumEvent event = kMedia ? medium_event(scene, hit, path.origin, path.lead, path.direction, list,
                                                        path.reentries, rng)
                                         : surface_event(scene, hit, photon, path);
        on_sun_path = on_sun_path && depth == 0;
        if (on_sun_path && event.kind != MediumEventKind::escape) {
            track_camera_segment(sun_path, list, event.distance + path.lead);
        }
        // without media the lists stay out of the tallies' reach, so nothing has to fill them per photon
        const EventMedia media{kMedia ? &list : nullptr, on_sun_path ? &sun_path : nullptr};
        switch (event.kind) {
            case MediumEventKind::medium_collision: {
                const CollisionOptics optics = collision_optics(scene, event.medium_id);
                if (optics.material == nullptr) return;
                const LeafCollision leaf = draw_leaf_collision(*optics.medium, path.direction, rng);
                tally.on_collision(event, optics, leaf, photon, path.direction, media);
                if (!scatter_at_leaf(*optics.material, leaf, event.position, table, launch.n_bands, photon.first_band,
                                     photon.band_count, depth, launch.rr_depth, rng, photon.band_weights,
                                     path.origin, path.direction)) {
                    return;
                }
                path.lead = 0.0f;
                ++depth;
                break;
            }
            case MediumEventKind::periodic_exit:
            case MediumEventKind::medium_boundary: {
                if (on_sun_path && event.kind == MediumEventKind::medium_boundary &&
                    find_active_medium(list, event.medium_id, event.instance_id) < 0) {
                    on_sun_path = track_medium(sun_path, event.medium_id, event.instance_id);
                }
                const PathMove move = follow_transport_event(scene, event, kMedia, list, path);
                if (move == PathMove::ended) return;
                if (move == PathMove::reentered) {
                    list = core::collect_enclosing_media(scene, rays, path.origin, path.direction);
                    for (int32_t i = 0; on_sun_path && i < list.count; ++i) {
                        on_sun_path = track_medium(sun_path, list.medium_ids[i], list.instance_ids[i]);
                    }
                }
                break;
            }
            case MediumEventKind::surface: {
                // the event's copy of the hit is the hit itself: reading that copy back right after it was
                // written stalls on the store
                const backend::SurfaceMaterial* material = material_at(scene, hit.material_id);
                if (material == nullptr) return;
                tally.on_surface(hit, *material, photon, path.direction, media);
                if (!scatter_at_surface(*material, hit, table, launch.n_bands, photon.first_band,
                                        photon.band_count, depth, launch.rr_depth, rng, photon.band_weights,
                                        path.origin, path.direction)) {
                    return;
                }
                path.lead = 0.0f;
                ++depth;
                break;
            }
            case MediumEventKind::escape:
                tally.on_escape(photon, path.direction, depth);
                return;
        }
    }
    tally.on_depth_limit(photon);
}

// Traces photon `photon_index` of the run: band_weights is the caller's storage of launch.band_count
// values. A scene with media follows the free-path events of the media; one without follows the closest
// hits and re-enters the tile only after a miss.
template <class RayQuery, class Tally>
VORN_HOST_DEVICE void trace_forward_photon(const ForwardLaunch& launch, const RayQuery& rays, Tally& tally,
                                           uint64_t photon_index, double* band_weights) {
    ForwardPhoton photon;
    photon.band_weights = band_weights;
    Pcg32 rng;
    if (!emit_photon(launch.source, launch.scene.spectral_table, photon_index, launch.source_extent_x,
                     launch.source_extent_y, launch.photon_area, launch.prob_sun, launch.first_band,
                     launch.band_count, rng, photon)) {
        return;
    }
    tally.on_emit(photon);
    if (launch.scene.media_count > 0) {
        follow_forward_photon<true>(launch, rays, tally, photon, rng);
    } else {
        follow_forward_photon<false>(launch, rays, tally, photon, rng);
    }
}

}  // namespace vorn::core
