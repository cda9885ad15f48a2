// Forward photons for fPAR and BRF, one photon per launch index: emitted by the shared photon source,
// absorbed and scattered at surfaces and, for __raygen__forward_turbid, at leaves of optical turbid
// media, as the CPU tracer does with the same steps of core/forward_photons.h. Absorption goes to the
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

// Absorption, BRF estimate and scattering at a surface hit. False: the photon ends.
__device__ bool surface_event(const HitRecord& hit, int32_t depth, Photon& photon) {
    const optix::LaunchParams& lp = launch();
    const backend::SurfaceMaterial* material = photon_scene().material(hit.material_id);
    if (material == nullptr) return false;
    const float* table = lp.scene.spectral_params;
    const bool back_face = hit.is_back_face != 0;
    const bool terrain = lp.terrain_instance_id >= 0 && hit.instance_id == lp.terrain_instance_id;
    double* split = split_grid(photon);
    const int64_t cell = terrain ? 0 : grid_cell(core::load_vec3(hit.position)) * lp.n_bands;
    const int64_t leaf = terrain ? -1 : leaf_row(hit);
    for (int32_t b = 0; b < lp.n_bands; ++b) {
        const double a =
            core::absorbed_energy(*material, table, lp.n_bands, b, back_face, photon.weights[b], photon.start.power);
        if (!(a > 0.0)) continue;
        if (terrain) {
            if (lp.terrain_sums != nullptr) atomicAdd(lp.terrain_sums + b, a);
            continue;
        }
        atomicAdd(lp.fpar + cell + b, a);
        if (split != nullptr) atomicAdd(split + cell + b, a);
        if (leaf >= 0) atomicAdd(lp.leaf_sums + leaf * lp.n_bands + b, a);
    }
    if (lp.num_brf_dirs > 0 && lp.brf_sums != nullptr) estimate_brf(*material, hit, photon);
    return core::scatter_at_surface(*material, hit, table, lp.n_bands, depth, lp.rr_depth, photon.rng, photon.weights,
                                    photon.origin, photon.direction);
}

__device__ bool emit(Photon& photon) {
    const optix::LaunchParams& lp = launch();
    return emit_launch_photon(static_cast<float>(lp.grid_nx) * lp.cell_dx, static_cast<float>(lp.grid_ny) * lp.cell_dy,
                              photon);
}

}  // namespace

extern "C" __global__ void __raygen__forward() {
    Photon photon;
    if (!emit(photon)) return;
    add_photon_power(launch().incident_sums, photon);
    const PathScene s = photon_scene();
    for (int32_t depth = 0; depth < launch().max_depth;) {
        const HitRecord hit = s.closest(photon.origin, photon.direction);
        if (!hit.hit) {
            if (reenter_tile_after_miss(photon)) continue;
            record_escape(photon);
            return;
        }
        if (!surface_event(hit, depth, photon)) return;
        ++depth;
    }
}

extern "C" __global__ void __raygen__forward_turbid() {
    Photon photon;
    if (!emit(photon)) return;
    const optix::LaunchParams& lp = launch();
    add_photon_power(lp.incident_sums, photon);
    const PathScene s = photon_scene();
    core::ActiveMediumList list = core::collect_enclosing_media(s, photon.origin, photon.direction);
    for (int32_t depth = 0; depth < lp.max_depth;) {
        const core::MediumEvent event =
            core::next_medium_event(s, photon.origin, photon.direction, list, photon.reentries, photon.rng);
        switch (event.kind) {
            case core::MediumEventKind::medium_collision: {
                const CollisionOptics optics = collision_optics(event.medium_id);
                if (optics.material == nullptr) return;
                const core::LeafCollision leaf = core::draw_leaf_collision(*optics.medium, photon.direction, photon.rng);
                const int64_t cell = grid_cell(event.position) * lp.n_bands;
                double* split = split_grid(photon);
                for (int32_t b = 0; b < lp.n_bands; ++b) {
                    const double a = core::absorbed_energy(*optics.material, lp.scene.spectral_params, lp.n_bands, b,
                                                           leaf.back_face, photon.weights[b], photon.start.power);
                    if (!(a > 0.0)) continue;
                    atomicAdd(lp.fpar + cell + b, a);
                    if (split != nullptr) atomicAdd(split + cell + b, a);
                }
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
                if (!surface_event(event.hit, depth, photon)) return;
                ++depth;
                break;
            case core::MediumEventKind::escape:
                record_escape(photon);
                return;
        }
    }
}
