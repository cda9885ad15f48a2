// Forward photons for fPAR and BRF, one photon per launch index, followed by the photon loop the CPU
// tracer runs (core/forward_photon.h) with the tallies below as its policy. Absorption goes to the
// layered grid (and its direct/diffuse split when kept), to the terrain instance or to the leaf
// triangles; each surface event with BRF directions adds the reflected estimate of every unoccluded
// upward direction; escaping photons add to the escape and, upwards, the albedo sums.
// __raygen__forward_turbid runs the same loop: the loop meets the leaves of optical turbid media itself.
#include "optix/programs/photon_paths.h"

using namespace vorn;
using namespace vorn::optix::device;

namespace {

constexpr float kShadowRayFar = 1e16f;
constexpr float kMinBrfCosine = 1e-6f;

__device__ int64_t grid_cell(Vec3 p) {
    const optix::LaunchParams& lp = launch();
    return core::layered_grid_cell(p, lp.cell_dx, lp.cell_dy, lp.grid_nx, lp.grid_ny, lp.layer_heights, lp.n_layers);
}

__device__ double* split_grid(const ForwardPhoton& photon) {
    return photon.from_sun ? launch().fpar_direct : launch().fpar_diffuse;
}

// The hit's triangle in the per-leaf tally, or -1. The offsets cover every instance of the scene the
// traced IAS was built from, whether or not the scene block carries its instance tables.
__device__ int64_t leaf_row(const HitRecord& hit) {
    const optix::LaunchParams& lp = launch();
    if (!lp.per_leaf || lp.leaf_sums == nullptr || lp.leaf_offsets == nullptr || hit.instance_id < 0) return -1;
    const int64_t triangle = static_cast<int64_t>(lp.leaf_offsets[hit.instance_id]) + hit.primitive_id;
    return triangle >= 0 && triangle < lp.n_leaf_primitives ? triangle : -1;
}

// The fPAR and BRF tallies as the policy of the shared photon loop.
class FparTally {
public:
    __device__ void on_emit(const ForwardPhoton& photon) { add_photon_power(launch().incident_sums, photon); }

    // Absorption and the BRF estimate at a surface hit.
    __device__ void on_surface(const HitRecord& hit, const backend::SurfaceMaterial& material,
                               const ForwardPhoton& photon, Vec3 direction) {
        const optix::LaunchParams& lp = launch();
        const bool back_face = hit.is_back_face != 0;
        const bool terrain = lp.terrain_instance_id >= 0 && hit.instance_id == lp.terrain_instance_id;
        double* split = split_grid(photon);
        const int64_t cell = terrain ? 0 : grid_cell(core::load_vec3(hit.position)) * lp.n_bands;
        const int64_t leaf = terrain ? -1 : leaf_row(hit);
        for (int32_t k = 0; k < photon.band_count; ++k) {
            const int32_t b = photon.first_band + k;
            const double a = core::absorbed_energy(material, lp.scene.spectral_params, lp.n_bands, b, back_face,
                                                   photon.band_weights[k], photon.power);
            if (!(a > 0.0)) continue;
            if (terrain) {
                if (lp.terrain_sums != nullptr) atomicAdd(lp.terrain_sums + b, a);
                continue;
            }
            atomicAdd(lp.fpar + cell + b, a);
            if (split != nullptr) atomicAdd(split + cell + b, a);
            if (leaf >= 0) atomicAdd(lp.leaf_sums + leaf * lp.n_bands + b, a);
        }
        if (lp.num_brf_dirs > 0 && lp.brf_sums != nullptr) estimate_brf(material, hit, photon, direction);
    }

    // Absorption at a leaf collision.
    __device__ void on_collision(const MediumEvent& event, const CollisionOptics& optics, const LeafCollision& leaf,
                                 const ForwardPhoton& photon) {
        const optix::LaunchParams& lp = launch();
        const int64_t cell = grid_cell(event.position) * lp.n_bands;
        double* split = split_grid(photon);
        for (int32_t k = 0; k < photon.band_count; ++k) {
            const int32_t b = photon.first_band + k;
            const double a = core::absorbed_energy(*optics.material, lp.scene.spectral_params, lp.n_bands, b,
                                                   leaf.back_face, photon.band_weights[k], photon.power);
            if (!(a > 0.0)) continue;
            atomicAdd(lp.fpar + cell + b, a);
            if (split != nullptr) atomicAdd(split + cell + b, a);
        }
    }

    __device__ void on_escape(const ForwardPhoton& photon, Vec3 direction, int32_t /*depth*/) {
        add_photon_power(launch().escape_sums, photon);
        if (direction.z > 0.0f) add_photon_power(launch().albedo_sums, photon);
    }

private:
    __device__ void estimate_brf(const backend::SurfaceMaterial& material, const HitRecord& hit,
                                 const ForwardPhoton& photon, Vec3 direction) const {
        const optix::LaunchParams& lp = launch();
        const core::OrthonormalFrame frame = core::make_onb(core::load_vec3(hit.normal));
        const Vec3 wo = core::to_local(frame, -direction);
        const Vec3 point = core::load_vec3(hit.position);
        const Vec3 g = core::load_vec3(hit.geometric_normal);
        const PathScene rays = photon_scene();
        for (int32_t j = 0; j < lp.num_brf_dirs; ++j) {
            const Vec3 view = core::load_vec3(lp.brf_directions + 3 * static_cast<int64_t>(j));
            if (!(view.z > 0.0f)) continue;
            if (rays.occluded_periodic(core::offset_ray_origin(point, g, view), view, kShadowRayFar)) continue;
            const Vec3 wi = core::to_local(frame, view);
            const float c = fabsf(wi.z);
            if (c < kMinBrfCosine) continue;
            for (int32_t k = 0; k < photon.band_count; ++k) {
                const int32_t b = photon.first_band + k;
                const float f = core::eval_material(material, b, wo, wi, lp.scene.spectral_params, lp.n_bands,
                                                    hit.is_back_face != 0, false);
                const double value =
                    static_cast<double>(f) * photon.band_weights[k] * static_cast<double>(c) * photon.power;
                if (value > 0.0) atomicAdd(lp.brf_sums + static_cast<int64_t>(j) * lp.n_bands + b, value);
            }
        }
    }
};

__device__ void trace_fpar_photon() {
    const optix::LaunchParams& lp = launch();
    FparTally tally;
    trace_launch_photon(static_cast<float>(lp.grid_nx) * lp.cell_dx, static_cast<float>(lp.grid_ny) * lp.cell_dy,
                        tally);
}

}  // namespace

extern "C" __global__ void __raygen__forward() { trace_fpar_photon(); }

extern "C" __global__ void __raygen__forward_turbid() { trace_fpar_photon(); }
