#pragma once
// The tallies of the forward photon loop (core/forward_photon.h), written once for every backend: the
// fPAR/BRF tally and the flux tally, each a policy of the loop. They add through the caller's tally
// store: add_tally(tallies, row, index, value), found by argument-dependent lookup, adds a positive
// value to entry `index` of one of the rows below; a row the run does not keep takes nothing. The CPU
// adds into a worker's own rows (+=), a device atomically. GLSL twin of flux_record and flux_escape:
// vulkan/shaders/forward_tallies.glsl, whose add_tally is the fixed-point atomic add of its program.
//
// Units: a photon's power times its band weight, so a sum over photons is W per band of the source
// (per m2 of the grid's extent when divided by the cell area).
#include <math.h>
#include <stdint.h>

#include "core/forward_photon.h"
#include "module/forward_tally_rows.h"
#include "core/materials.h"
#include "core/photon_source.h"
#include "core/scene_records.h"
#include "core/vec3.h"
#include "module/host_device.h"

namespace vorn::core {

// power * weight of each band of the photon, where positive, into row[first_band ...].
template <class Tallies>
VORN_HOST_DEVICE inline void add_photon_power(Tallies& tallies, int32_t row, const ForwardPhoton& photon) {
    for (int32_t k = 0; k < photon.band_count; ++k) {
        const double v = photon.power * photon.band_weights[k];
        if (v > 0.0) add_tally(tallies, row, photon.first_band + k, v);
    }
}

// The per-leaf row of the triangle a hit is on: its instance's first primitive plus the primitive, or
// -1 without per-leaf rows (first_primitive null), for an instance past n_instances or a triangle past
// leaf_triangles.
struct LeafRows {
    const int32_t* first_primitive = nullptr;
    int64_t n_instances = 0;
    int64_t leaf_triangles = 0;
};

VORN_HOST_DEVICE inline int64_t leaf_tally_row(const LeafRows& leaves, const backend::HitRecord& hit) {
    if (leaves.first_primitive == nullptr || hit.instance_id < 0 || hit.instance_id >= leaves.n_instances) return -1;
    const int64_t triangle = static_cast<int64_t>(leaves.first_primitive[hit.instance_id]) + hit.primitive_id;
    return triangle >= 0 && triangle < leaves.leaf_triangles ? triangle : -1;
}

// What a leaf collision in medium `medium_id` absorbs, into entry `cell` (a layered cell or a column) of
// the grid and of its direct or diffuse split, and into the medium's row.
template <class Tallies>
VORN_HOST_DEVICE inline void add_leaf_absorption(Tallies& tallies, const float* table, int32_t n_bands,
                                                 const backend::SurfaceMaterial& material, const LeafCollision& leaf,
                                                 const ForwardPhoton& photon, int64_t cell, int32_t medium_id) {
    const int32_t split = photon.from_sun ? kTallyGridDirect : kTallyGridDiffuse;
    const int64_t medium = static_cast<int64_t>(medium_id) * n_bands;
    for (int32_t k = 0; k < photon.band_count; ++k) {
        const int32_t b = photon.first_band + k;
        const double a =
            absorbed_energy(material, table, n_bands, b, leaf.back_face, photon.band_weights[k], photon.power);
        if (!(a > 0.0)) continue;
        add_tally(tallies, kTallyGrid, cell * n_bands + b, a);
        add_tally(tallies, split, cell * n_bands + b, a);
        add_tally(tallies, kTallyMedium, medium + b, a);
    }
}

// ---------------------------------------------------------------------------------------------------
// fPAR and BRF: absorption into the layered grid (and its direct/diffuse split), the terrain instance,
// the leaf triangles and the media; at each surface hit and each leaf collision inside a medium, with
// BRF directions, the estimate of the light scattered into every upward direction that reaches the sky;
// escaping photons add to the escape and, upwards, the albedo sums.

struct FparTallyRun {
    const float* table = nullptr;  // the spectral table
    int32_t n_bands = 0;  // its band stride, and the rows' band count
    int32_t nx = 0;
    int32_t ny = 0;
    float cell_width = 0.0f;
    float cell_depth = 0.0f;
    const float* layer_heights = nullptr;  // n_layers + 1
    int32_t n_layers = 0;
    bool ordered_heights = false;  // heights_ordered holds: layers are found by bisection
    LeafRows leaves;
    const float* brf_directions = nullptr;  // 3 per direction
    int32_t num_brf_dirs = 0;
    int32_t terrain_instance_id = -1;  // -1: none
    // Without periodic tiling the photons light the whole scene, and the BRF and albedo are those of the
    // grid's footprint [0, nx cell_width] x [0, ny cell_depth] on the measurement plane, as a view of that
    // footprint sees it: the light towards a view whose line crosses the plane inside the footprint, and
    // the light that leaves upwards from a scattering event in the footprint's columns.
    bool footprint_only = false;
    float plane_height = 0.0f;
};

inline constexpr float kBrfShadowRayFar = 1e30f;
inline constexpr float kMinBrfCosine = 1e-6f;

// The share of light leaving `origin` along the upward `view` that reaches the sky: 0 when a surface
// stops it, or when it would leave the scene inside a medium; else the transmittance of the leaves of
// every medium on the way, past those the sun photon's own path crossed (`media`, see EventMedia; the
// photon travelled along `direction`). The ray goes on through the periodic tiles as a shadow ray does.
template <class RayQuery>
VORN_HOST_DEVICE float view_transmittance(const SceneTables& scene, const RayQuery& rays, Vec3 origin, Vec3 view,
                                          const EventMedia& media, Vec3 direction) {
    if (scene.media_count <= 0) return rays.occluded_periodic(origin, view, kBrfShadowRayFar) ? 0.0f : 1.0f;
    ActiveMediumList list = *media.current;
    const MediumOpticalDepth record =
        medium_optical_depth(SceneTransport<RayQuery>{scene, rays}, origin, view, list, media.sun_path);
    if (media.sun_path == nullptr) return plain_transmittance(record);
    // the backward tracer's camera ray and sun ray with their roles exchanged
    return hotspot_transmittance(scene.media, scene.media_count, record, *media.sun_path, view, -direction);
}

template <class RayQuery, class Tallies>
class FparTally {
public:
    VORN_HOST_DEVICE FparTally(const FparTallyRun& run, Tallies& tallies, const RayQuery& rays,
                               const SceneTables& scene)
        : r_(run), t_(tallies), rays_(rays), scene_(scene) {}

    VORN_HOST_DEVICE void on_emit(const ForwardPhoton& photon) {
        add_photon_power(t_, kTallyIncident, photon);
        scattered_in_footprint_ = !r_.footprint_only;
    }

    VORN_HOT_INLINE VORN_HOST_DEVICE void on_surface(const backend::HitRecord& hit,
                                                     const backend::SurfaceMaterial& material,
                                                     const ForwardPhoton& photon, Vec3 direction,
                                                     const EventMedia& media) {
        note_event(load_vec3(hit.position));
        const bool back_face = hit.is_back_face != 0;
        const bool terrain = r_.terrain_instance_id >= 0 && hit.instance_id == r_.terrain_instance_id;
        const int32_t split = photon.from_sun ? kTallyGridDirect : kTallyGridDiffuse;
        const int64_t cell = terrain ? 0 : cell_of(load_vec3(hit.position)) * r_.n_bands;
        const int64_t leaf = terrain ? -1 : leaf_tally_row(r_.leaves, hit);
        // a ground is met from below only by light that came in under it
        if (terrain && back_face) add_photon_power(t_, kTallyTerrainBelow, photon);
        for (int32_t k = 0; k < photon.band_count; ++k) {
            const int32_t b = photon.first_band + k;
            const double a =
                absorbed_energy(material, r_.table, r_.n_bands, b, back_face, photon.band_weights[k], photon.power);
            if (!(a > 0.0)) continue;
            if (terrain) {
                add_tally(t_, kTallyTerrain, b, a);
                continue;
            }
            add_tally(t_, kTallyGrid, cell + b, a);
            add_tally(t_, split, cell + b, a);
            if (leaf >= 0) add_tally(t_, kTallyLeaf, leaf * r_.n_bands + b, a);
        }
        if (r_.num_brf_dirs > 0) {
            const Vec3 g = load_vec3(hit.geometric_normal);
            estimate_brf(material, surface_normal(hit), back_face, load_vec3(hit.position), &g, photon, direction,
                         media);
        }
    }

    VORN_HOST_DEVICE void on_collision(const MediumEvent& event, const CollisionOptics& optics,
                                       const LeafCollision& leaf, const ForwardPhoton& photon, Vec3 direction,
                                       const EventMedia& media) {
        note_event(event.position);
        add_leaf_absorption(t_, r_.table, r_.n_bands, *optics.material, leaf, photon, cell_of(event.position),
                            event.medium_id);
        // no surface lies at a leaf of a medium: its view rays start at the collision itself
        if (r_.num_brf_dirs > 0) {
            estimate_brf(*optics.material, leaf.normal, leaf.back_face, event.position, nullptr, photon, direction,
                         media);
        }
    }

    VORN_HOST_DEVICE void on_escape(const ForwardPhoton& photon, Vec3 direction, int32_t /*depth*/) {
        add_photon_power(t_, kTallyEscaped, photon);
        if (direction.z > 0.0f && scattered_in_footprint_) add_photon_power(t_, kTallyAlbedo, photon);
    }

    VORN_HOST_DEVICE void on_depth_limit(const ForwardPhoton& photon) { add_photon_power(t_, kTallyDepthLimited, photon); }

private:
    VORN_HOST_DEVICE float footprint_width() const { return static_cast<float>(r_.nx) * r_.cell_width; }
    VORN_HOST_DEVICE float footprint_depth() const { return static_cast<float>(r_.ny) * r_.cell_depth; }

    // Whether the last scattering event before an escape lies in the footprint's columns (always with tiling;
    // never before the first event, since light that no event scattered is not reflected).
    VORN_HOST_DEVICE void note_event(Vec3 p) {
        scattered_in_footprint_ = !r_.footprint_only || (p.x >= 0.0f && p.x <= footprint_width() && p.y >= 0.0f &&
                                                         p.y <= footprint_depth());
    }

    // Whether the line of the upward `view` through `p` crosses the measurement plane inside the footprint:
    // the lines a view of the footprint looks along (always with tiling).
    VORN_HOST_DEVICE bool seen_in_footprint(Vec3 p, Vec3 view) const {
        if (!r_.footprint_only) return true;
        const float t = (r_.plane_height - p.z) / view.z;
        const float x = p.x + view.x * t;
        const float y = p.y + view.y * t;
        return x >= 0.0f && x <= footprint_width() && y >= 0.0f && y <= footprint_depth();
    }

    VORN_HOST_DEVICE int64_t cell_of(Vec3 p) const {
        return layered_grid_cell(p, r_.cell_width, r_.cell_depth, r_.nx, r_.ny, r_.layer_heights, r_.n_layers,
                                 r_.ordered_heights);
    }

    // f(wo, view) |cos| times the photon's weight and the view's transmittance to the sky, for each upward
    // view, at a scattering point whose material frame is `normal`; a surface's view rays start off it
    // along its geometric normal (`offset_normal`, null at a leaf of a medium).
    VORN_HOST_DEVICE void estimate_brf(const backend::SurfaceMaterial& material, Vec3 normal, bool back_face,
                                       Vec3 point, const Vec3* offset_normal, const ForwardPhoton& photon,
                                       Vec3 direction, const EventMedia& media) {
        const OrthonormalFrame frame = make_onb(normal);
        const Vec3 wo = to_local(frame, -direction);
        for (int32_t j = 0; j < r_.num_brf_dirs; ++j) {
            const Vec3 view = load_vec3(r_.brf_directions + 3 * static_cast<int64_t>(j));
            if (!(view.z > 0.0f) || !seen_in_footprint(point, view)) continue;
            const Vec3 origin = offset_normal != nullptr ? offset_ray_origin(point, *offset_normal, view) : point;
            const float transmittance = view_transmittance(scene_, rays_, origin, view, media, direction);
            if (!(transmittance > 0.0f)) continue;
            const Vec3 wi = to_local(frame, view);
            const float c = fabsf(wi.z);
            if (c < kMinBrfCosine) continue;
            for (int32_t k = 0; k < photon.band_count; ++k) {
                const int32_t b = photon.first_band + k;
                const float f = eval_material(material, b, wo, wi, r_.table, r_.n_bands, back_face, false);
                const double value = static_cast<double>(f) * photon.band_weights[k] * static_cast<double>(c) *
                                     photon.power * static_cast<double>(transmittance);
                if (value > 0.0) add_tally(t_, kTallyBrf, static_cast<int64_t>(j) * r_.n_bands + b, value);
            }
        }
    }

    const FparTallyRun& r_;
    Tallies& t_;
    const RayQuery& rays_;
    const SceneTables& scene_;
    bool scattered_in_footprint_ = true;  // of the photon being traced
};

// ---------------------------------------------------------------------------------------------------
// Flux: every surface hit or leaf collision records the photon's power as downwelling in its column (and
// the direct or diffuse split) and as upwelling in the column of the previous event when that differs,
// for the first max_bounces events (all when 0); an escaping photon that scattered adds its power as
// upwelling at the column of its last event. With `absorption` it also tallies what the events absorb,
// by column, as the fPAR tally does by cell.

struct FluxTallyRun {
    const float* table = nullptr;
    int32_t n_bands = 0;
    int32_t nx = 0;
    int32_t ny = 0;
    float cell_width = 0.0f;
    float cell_depth = 0.0f;
    int32_t max_bounces = 0;  // events recorded per photon; 0: all
    bool absorption = false;
    int32_t terrain_instance_id = -1;
    LeafRows leaves;
};

// The column bookkeeping of one photon's path.
struct FluxColumns {
    int64_t previous_column = -1;
    int32_t recorded = 0;
};

// Downwelling at the event's column, upwelling for the column the photon came from.
template <class Tallies>
VORN_HOST_DEVICE inline void flux_record(Tallies& tallies, const FluxTallyRun& run, const ForwardPhoton& photon,
                                         int64_t column, FluxColumns& columns) {
    if (column >= 0 && (run.max_bounces == 0 || columns.recorded < run.max_bounces)) {
        const int32_t split = photon.from_sun ? kTallyDownwellingDirect : kTallyDownwellingDiffuse;
        const int64_t p = columns.previous_column;
        for (int32_t k = 0; k < photon.band_count; ++k) {
            const int32_t b = photon.first_band + k;
            const double v = photon.power * photon.band_weights[k];
            if (!(v > 0.0)) continue;
            add_tally(tallies, kTallyDownwelling, column * run.n_bands + b, v);
            add_tally(tallies, split, column * run.n_bands + b, v);
            if (p >= 0 && p != column) add_tally(tallies, kTallyUpwelling, p * run.n_bands + b, v);
        }
        ++columns.recorded;
    }
    columns.previous_column = column;
}

// An escaping photon: upwelling at its last event's column once it scattered, and the escape sum.
template <class Tallies>
VORN_HOST_DEVICE inline void flux_escape(Tallies& tallies, const FluxTallyRun& run, const ForwardPhoton& photon,
                                         int32_t depth, const FluxColumns& columns) {
    const int64_t p = columns.previous_column;
    for (int32_t k = 0; k < photon.band_count; ++k) {
        const int32_t b = photon.first_band + k;
        const double v = photon.power * photon.band_weights[k];
        if (!(v > 0.0)) continue;
        if (depth > 0 && p >= 0) add_tally(tallies, kTallyUpwelling, p * run.n_bands + b, v);
        add_tally(tallies, kTallyEscaped, b, v);
    }
}

// One per photon: it follows the columns of that photon's path.
template <class Tallies>
class FluxTally {
public:
    VORN_HOST_DEVICE FluxTally(const FluxTallyRun& run, Tallies& tallies) : r_(run), t_(tallies) {}

    VORN_HOST_DEVICE void on_emit(const ForwardPhoton& photon) { add_photon_power(t_, kTallyIncident, photon); }

    VORN_HOST_DEVICE void on_surface(const backend::HitRecord& hit, const backend::SurfaceMaterial& material,
                                     const ForwardPhoton& photon, Vec3 /*direction*/, const EventMedia& /*media*/) {
        const int64_t column = column_of(load_vec3(hit.position));
        flux_record(t_, r_, photon, column, columns_);
        if (!r_.absorption) return;
        const bool terrain = r_.terrain_instance_id >= 0 && hit.instance_id == r_.terrain_instance_id;
        const int64_t leaf = leaf_tally_row(r_.leaves, hit);
        const int32_t split = photon.from_sun ? kTallyGridDirect : kTallyGridDiffuse;
        for (int32_t k = 0; k < photon.band_count; ++k) {
            const int32_t b = photon.first_band + k;
            const double a = absorbed_energy(material, r_.table, r_.n_bands, b, hit.is_back_face != 0,
                                             photon.band_weights[k], photon.power);
            if (!(a > 0.0)) continue;
            if (terrain) {
                add_tally(t_, kTallyTerrain, b, a);
            } else if (column >= 0) {
                add_tally(t_, kTallyGrid, column * r_.n_bands + b, a);
                add_tally(t_, split, column * r_.n_bands + b, a);
                if (leaf >= 0) add_tally(t_, kTallyLeaf, leaf * r_.n_bands + b, a);
            }
        }
    }

    VORN_HOST_DEVICE void on_collision(const MediumEvent& event, const CollisionOptics& optics,
                                       const LeafCollision& leaf, const ForwardPhoton& photon, Vec3 /*direction*/,
                                       const EventMedia& /*media*/) {
        const int64_t column = column_of(event.position);
        flux_record(t_, r_, photon, column, columns_);
        if (column < 0 || !r_.absorption) return;
        add_leaf_absorption(t_, r_.table, r_.n_bands, *optics.material, leaf, photon, column, event.medium_id);
    }

    VORN_HOST_DEVICE void on_escape(const ForwardPhoton& photon, Vec3 /*direction*/, int32_t depth) {
        flux_escape(t_, r_, photon, depth, columns_);
    }

    VORN_HOST_DEVICE void on_depth_limit(const ForwardPhoton& photon) { add_photon_power(t_, kTallyDepthLimited, photon); }

private:
    VORN_HOST_DEVICE int64_t column_of(Vec3 p) const {
        return flux_grid_column(p, r_.cell_width, r_.cell_depth, r_.nx, r_.ny);
    }

    const FluxTallyRun& r_;
    Tallies& t_;
    FluxColumns columns_;
};

}  // namespace vorn::core
