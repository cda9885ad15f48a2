// Forward photons for the downwelling and upwelling flux grid, one photon per launch index, as the CPU
// flux tracer follows them with the same steps of core/forward_photons.h: every surface hit or leaf
// collision records the photon's power as downwelling in its column (and the direct or diffuse split
// when kept) and as upwelling in the column of the previous event when that differs, for the first
// max_bounces events (all when 0); an escaping photon that scattered adds its power as upwelling at the
// column of its last event. Leaves of optical turbid media are met by __raygen__flux itself when the
// scene holds media.
#include "core/grid_binning.h"
#include "optix/programs/photon_paths.h"

using namespace vorn;
using namespace vorn::optix::device;

namespace {

// The column bookkeeping of one photon.
struct FluxColumns {
    int64_t previous = -1;
    int32_t recorded = 0;
};

__device__ float cell_width() { return launch().extent_x / static_cast<float>(launch().flux_nx); }
__device__ float cell_depth() { return launch().extent_y / static_cast<float>(launch().flux_ny); }

__device__ int64_t column_of(Vec3 p) {
    const optix::LaunchParams& lp = launch();
    const int32_t ix = core::grid_cell_index(p.x, static_cast<float>(lp.flux_nx) * cell_width(), lp.flux_nx);
    const int32_t iy = core::grid_cell_index(p.y, static_cast<float>(lp.flux_ny) * cell_depth(), lp.flux_ny);
    if (ix < 0 || iy < 0) return -1;
    return ix + static_cast<int64_t>(lp.flux_nx) * iy;
}

__device__ void flux_record(const Photon& photon, int64_t column, FluxColumns& columns) {
    const optix::LaunchParams& lp = launch();
    if (column >= 0 && (lp.max_bounces == 0 || columns.recorded < lp.max_bounces)) {
        double* split = photon.start.from_sun ? lp.flux_direct : lp.flux_diffuse;
        const int64_t p = columns.previous;
        for (int32_t b = 0; b < lp.n_bands; ++b) {
            const double v = photon.start.power * photon.weights[b];
            if (!(v > 0.0)) continue;
            atomicAdd(lp.flux_down + column * lp.n_bands + b, v);
            if (split != nullptr) atomicAdd(split + column * lp.n_bands + b, v);
            if (p >= 0 && p != column) atomicAdd(lp.flux_up + p * lp.n_bands + b, v);
        }
        ++columns.recorded;
    }
    columns.previous = column;
}

__device__ void flux_escape(const Photon& photon, int32_t depth, const FluxColumns& columns) {
    const optix::LaunchParams& lp = launch();
    if (depth <= 0 || columns.previous < 0) return;
    for (int32_t b = 0; b < lp.n_bands; ++b) {
        const double v = photon.start.power * photon.weights[b];
        if (v > 0.0) atomicAdd(lp.flux_up + columns.previous * lp.n_bands + b, v);
    }
}

// Records and scatters at a surface hit. False: the photon ends.
__device__ bool surface_event(const HitRecord& hit, int32_t depth, Photon& photon, FluxColumns& columns) {
    const optix::LaunchParams& lp = launch();
    const backend::SurfaceMaterial* material = photon_scene().material(hit.material_id);
    if (material == nullptr) return false;
    flux_record(photon, column_of(core::load_vec3(hit.position)), columns);
    return core::scatter_at_surface(*material, hit, lp.scene.spectral_params, lp.n_bands, depth, lp.rr_depth,
                                    photon.rng, photon.weights, photon.origin, photon.direction);
}

__device__ void trace_surfaces(Photon& photon) {
    const PathScene s = photon_scene();
    FluxColumns columns;
    for (int32_t depth = 0; depth < launch().max_depth;) {
        const HitRecord hit = s.closest(photon.origin, photon.direction);
        if (!hit.hit) {
            if (reenter_tile_after_miss(photon)) continue;
            flux_escape(photon, depth, columns);
            return;
        }
        if (!surface_event(hit, depth, photon, columns)) return;
        ++depth;
    }
}

__device__ void trace_media(Photon& photon) {
    const optix::LaunchParams& lp = launch();
    const PathScene s = photon_scene();
    core::ActiveMediumList list = core::collect_enclosing_media(s, photon.origin, photon.direction);
    FluxColumns columns;
    for (int32_t depth = 0; depth < lp.max_depth;) {
        const core::MediumEvent event =
            core::next_medium_event(s, photon.origin, photon.direction, list, photon.reentries, photon.rng);
        switch (event.kind) {
            case core::MediumEventKind::medium_collision: {
                const CollisionOptics optics = collision_optics(event.medium_id);
                if (optics.material == nullptr) return;
                flux_record(photon, column_of(event.position), columns);
                const core::LeafCollision leaf = core::draw_leaf_collision(*optics.medium, photon.direction, photon.rng);
                if (!core::scatter_at_leaf(*optics.material, leaf, event.position, lp.scene.spectral_params,
                                           lp.n_bands, depth, lp.rr_depth, photon.rng, photon.weights, photon.origin,
                                           photon.direction)) {
                    return;
                }
                ++depth;
                break;
            }
            case core::MediumEventKind::periodic_exit:
            case core::MediumEventKind::medium_boundary:
                if (!follow_transport_event(event, list, photon)) return;
                break;
            case core::MediumEventKind::surface:
                if (!surface_event(event.hit, depth, photon, columns)) return;
                ++depth;
                break;
            case core::MediumEventKind::escape:
                flux_escape(photon, depth, columns);
                return;
        }
    }
}

}  // namespace

extern "C" __global__ void __raygen__flux() {
    const optix::LaunchParams& lp = launch();
    Photon photon;
    if (!emit_launch_photon(static_cast<float>(lp.flux_nx) * cell_width(), static_cast<float>(lp.flux_ny) * cell_depth(),
                            photon)) {
        return;
    }
    if (lp.scene.num_optical_turbid_media > 0) {
        trace_media(photon);
    } else {
        trace_surfaces(photon);
    }
}
