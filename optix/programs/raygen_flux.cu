// Forward photons for the downwelling and upwelling flux grid, one photon per launch index, followed by
// the photon loop the CPU flux tracer runs (core/forward_photon.h) with the tally below as its policy:
// every surface hit or leaf collision records the photon's power as downwelling in its column (and the
// direct or diffuse split when kept) and as upwelling in the column of the previous event when that
// differs, for the first max_bounces events (all when 0); an escaping photon that scattered adds its
// power as upwelling at the column of its last event.
#include "optix/programs/photon_paths.h"

using namespace vorn;
using namespace vorn::optix::device;

namespace {

__device__ float cell_width() { return launch().extent_x / static_cast<float>(launch().flux_nx); }
__device__ float cell_depth() { return launch().extent_y / static_cast<float>(launch().flux_ny); }

// The flux grids as the policy of the shared photon loop; one per photon, since it keeps the column
// bookkeeping of its path.
class FluxTally {
public:
    __device__ void on_emit(const ForwardPhoton& /*photon*/) {}

    __device__ void on_surface(const HitRecord& hit, const backend::SurfaceMaterial& /*material*/,
                               const ForwardPhoton& photon, Vec3 /*direction*/) {
        record(photon, column_of(core::load_vec3(hit.position)));
    }
    __device__ void on_collision(const MediumEvent& event, const CollisionOptics& /*optics*/,
                                 const LeafCollision& /*leaf*/, const ForwardPhoton& photon) {
        record(photon, column_of(event.position));
    }
    __device__ void on_escape(const ForwardPhoton& photon, Vec3 /*direction*/, int32_t depth) {
        if (depth <= 0 || previous_ < 0) return;
        const optix::LaunchParams& lp = launch();
        for (int32_t k = 0; k < photon.band_count; ++k) {
            const double v = photon.power * photon.band_weights[k];
            if (v > 0.0) atomicAdd(lp.flux_up + previous_ * lp.n_bands + photon.first_band + k, v);
        }
    }

private:
    __device__ static int64_t column_of(Vec3 p) {
        const optix::LaunchParams& lp = launch();
        return core::flux_grid_column(p, cell_width(), cell_depth(), lp.flux_nx, lp.flux_ny);
    }

    // Downwelling at the event's column, upwelling for the column the photon came from.
    __device__ void record(const ForwardPhoton& photon, int64_t column) {
        const optix::LaunchParams& lp = launch();
        if (column >= 0 && (lp.max_bounces == 0 || recorded_ < lp.max_bounces)) {
            double* split = photon.from_sun ? lp.flux_direct : lp.flux_diffuse;
            const int64_t p = previous_;
            for (int32_t k = 0; k < photon.band_count; ++k) {
                const int32_t b = photon.first_band + k;
                const double v = photon.power * photon.band_weights[k];
                if (!(v > 0.0)) continue;
                atomicAdd(lp.flux_down + column * lp.n_bands + b, v);
                if (split != nullptr) atomicAdd(split + column * lp.n_bands + b, v);
                if (p >= 0 && p != column) atomicAdd(lp.flux_up + p * lp.n_bands + b, v);
            }
            ++recorded_;
        }
        previous_ = column;
    }

    int64_t previous_ = -1;
    int32_t recorded_ = 0;
};

}  // namespace

extern "C" __global__ void __raygen__flux() {
    const optix::LaunchParams& lp = launch();
    FluxTally tally;
    trace_launch_photon(static_cast<float>(lp.flux_nx) * cell_width(), static_cast<float>(lp.flux_ny) * cell_depth(),
                        tally);
}
