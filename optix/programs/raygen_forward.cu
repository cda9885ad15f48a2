// Forward photons for fPAR and BRF, one photon per launch index: emitted by the shared photon source and
// followed through surfaces and, for __raygen__forward_turbid, the leaves of optical turbid media by the
// photon paths the CPU tracer runs (core/forward_photon_paths.h). Absorption goes to the
// layered grid (and its direct/diffuse split when kept), to the terrain instance or to the leaf
// triangles; each surface event with BRF directions adds the reflected estimate of every unoccluded
// upward direction; escaping photons add to the escape and, upwards, the albedo sums.
#include "optix/programs/photon_paths.h"

using namespace vorn;
using namespace vorn::optix::device;

namespace {

constexpr float kShadowRayFar = 1e16f;
constexpr float kMinBrfCosine = 1e-6f;

__device__ void record_escape(const Photon& photon) {
    const optix::LaunchParams& lp = launch();
    add_photon_power(lp.escape_sums, photon);
    if (photon.direction.z > 0.0f) add_photon_power(lp.albedo_sums, photon);
}

__device__ int64_t grid_cell(Vec3 p) {
    const optix::LaunchParams& lp = launch();
    return core::fpar_cell(p, lp.cell_dx, lp.cell_dy, lp.grid_nx, lp.grid_ny, lp.layer_heights, lp.n_layers);
}

__device__ double* split_grid(const Photon& photon) {
    return photon.start.from_sun ? launch().fpar_direct : launch().fpar_diffuse;
}

// The hit's triangle in the per-leaf tally, or -1.
__device__ int64_t leaf_row(const HitRecord& hit) {
    const optix::LaunchParams& lp = launch();
    if (!lp.per_leaf || lp.leaf_sums == nullptr || lp.leaf_offsets == nullptr || hit.instance_id < 0 ||
        static_cast<uint32_t>(hit.instance_id) >= lp.scene.num_instances) {
        return -1;
    }
    const int64_t triangle = static_cast<int64_t>(lp.leaf_offsets[hit.instance_id]) + hit.primitive_id;
    return triangle >= 0 && triangle < lp.n_leaf_primitives ? triangle : -1;
}

__device__ void estimate_brf(const backend::SurfaceMaterial& material, const HitRecord& hit, const Photon& photon) {
    const optix::LaunchParams& lp = launch();
    const core::OrthonormalFrame frame = core::make_onb(core::load_vec3(hit.normal));
    const Vec3 wo = core::to_local(frame, -photon.direction);
    const Vec3 point = core::load_vec3(hit.position);
    const Vec3 g = core::load_vec3(hit.geometric_normal);
    const PathScene s = photon_scene();
    for (int32_t j = 0; j < lp.num_brf_dirs; ++j) {
        const Vec3 view = core::load_vec3(lp.brf_directions + 3 * static_cast<int64_t>(j));
        if (!(view.z > 0.0f)) continue;
        if (s.occluded_periodic(core::offset_ray_origin(point, g, view), view, kShadowRayFar)) continue;
        const Vec3 wi = core::to_local(frame, view);
        const float c = fabsf(wi.z);
        if (c < kMinBrfCosine) continue;
        for (int32_t b = 0; b < lp.n_bands; ++b) {
            const float f = core::eval_material(material, b, wo, wi, lp.scene.spectral_params, lp.n_bands,
                                                hit.is_back_face != 0, false);
            const double value =
                static_cast<double>(f) * photon.weights[b] * static_cast<double>(c) * photon.start.power;
            if (value > 0.0) atomicAdd(lp.brf_sums + static_cast<int64_t>(j) * lp.n_bands + b, value);
        }
    }
}

// What a photon leaves on the launch's tallies at its events.
struct FparEvents {
    // Absorption and the BRF estimate at a surface hit.
    __device__ void surface(const HitRecord& hit, const backend::SurfaceMaterial& material, const Photon& photon) const {
        const optix::LaunchParams& lp = launch();
        const bool back_face = hit.is_back_face != 0;
        const bool terrain = lp.terrain_instance_id >= 0 && hit.instance_id == lp.terrain_instance_id;
        double* split = split_grid(photon);
        const int64_t cell = terrain ? 0 : grid_cell(core::load_vec3(hit.position)) * lp.n_bands;
        const int64_t leaf = terrain ? -1 : leaf_row(hit);
        for (int32_t b = 0; b < lp.n_bands; ++b) {
            const double a = core::absorbed_energy(material, lp.scene.spectral_params, lp.n_bands, b, back_face,
                                                   photon.weights[b], photon.start.power);
            if (!(a > 0.0)) continue;
            if (terrain) {
                if (lp.terrain_sums != nullptr) atomicAdd(lp.terrain_sums + b, a);
                continue;
            }
            atomicAdd(lp.fpar + cell + b, a);
            if (split != nullptr) atomicAdd(split + cell + b, a);
            if (leaf >= 0) atomicAdd(lp.leaf_sums + leaf * lp.n_bands + b, a);
        }
        if (lp.num_brf_dirs > 0 && lp.brf_sums != nullptr) estimate_brf(material, hit, photon);
    }

    // Absorption at a leaf collision.
    __device__ void leaf(const core::MediumEvent& collision, const backend::SurfaceMaterial& material,
                         const core::LeafCollision& leaf, const Photon& photon) const {
        const optix::LaunchParams& lp = launch();
        const int64_t cell = grid_cell(collision.position) * lp.n_bands;
        double* split = split_grid(photon);
        for (int32_t b = 0; b < lp.n_bands; ++b) {
            const double a = core::absorbed_energy(material, lp.scene.spectral_params, lp.n_bands, b, leaf.back_face,
                                                   photon.weights[b], photon.start.power);
            if (!(a > 0.0)) continue;
            atomicAdd(lp.fpar + cell + b, a);
            if (split != nullptr) atomicAdd(split + cell + b, a);
        }
    }

    __device__ void escape(int32_t /*depth*/, const Photon& photon) const { record_escape(photon); }
};

__device__ bool emit(Photon& photon) {
    const optix::LaunchParams& lp = launch();
    if (!emit_launch_photon(static_cast<float>(lp.grid_nx) * lp.cell_dx, static_cast<float>(lp.grid_ny) * lp.cell_dy,
                            photon)) {
        return false;
    }
    add_photon_power(lp.incident_sums, photon);
    return true;
}

}  // namespace

extern "C" __global__ void __raygen__forward() {
    Photon photon;
    if (!emit(photon)) return;
    FparEvents events;
    core::trace_photon_surfaces(photon_scene(), events, photon_run(), photon);
}

extern "C" __global__ void __raygen__forward_turbid() {
    Photon photon;
    if (!emit(photon)) return;
    FparEvents events;
    core::trace_photon_media(photon_scene(), events, photon_run(), photon);
}
