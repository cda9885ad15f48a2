// Forward photons for the downwelling and upwelling flux grid, one photon per launch index, followed by
// the photon paths the CPU flux tracer runs (core/forward_photon_paths.h): every surface hit or leaf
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

// What a photon leaves on the launch's grids at its events.
struct FluxEvents {
    FluxColumns columns;

    __device__ void surface(const HitRecord& hit, const backend::SurfaceMaterial& /*material*/, const Photon& photon) {
        flux_record(photon, column_of(core::load_vec3(hit.position)), columns);
    }
    __device__ void leaf(const core::MediumEvent& collision, const backend::SurfaceMaterial& /*material*/,
                         const core::LeafCollision& /*leaf*/, const Photon& photon) {
        flux_record(photon, column_of(collision.position), columns);
    }
    __device__ void escape(int32_t depth, const Photon& photon) { flux_escape(photon, depth, columns); }
};

}  // namespace

extern "C" __global__ void __raygen__flux() {
    const optix::LaunchParams& lp = launch();
    Photon photon;
    if (!emit_launch_photon(static_cast<float>(lp.flux_nx) * cell_width(), static_cast<float>(lp.flux_ny) * cell_depth(),
                            photon)) {
        return;
    }
    FluxEvents events;
    if (lp.scene.num_optical_turbid_media > 0) {
        core::trace_photon_media(photon_scene(), events, photon_run(), photon);
    } else {
        core::trace_photon_surfaces(photon_scene(), events, photon_run(), photon);
    }
}
