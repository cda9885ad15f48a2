#pragma once
// The paths of Turbid leaf reverse ray tracing, shared by the CPU tracer and the OptiX program: a ray
// leaves a virtual leaf and walks through surfaces and optical turbid media, taking the single-scattered
// sun at every event and the sky where it escapes; the direct sun reaches the leaf through the media and
// leaf transmission between it and the sun. In a periodic scene both re-enter through the opposite tile
// wall as camera and photon paths do, and probe the media there anew.
//
// The scene comes in as a small adapter (TurbidLeafScene below), so the same steps run over Embree on the
// CPU and over optixTrace on the device. Nothing allocates; lists hold at most kMaxOverlappingMedia media.
#include <math.h>
#include <stdint.h>

#include "core/element_transport.h"
#include "core/leaf_transport.h"
#include "core/medium_transport.h"
#include "core/optical_turbid_media.h"
#include "core/sampling.h"
#include "core/scene_records.h"
#include "core/scene_tables.h"
#include "core/sky.h"
#include "core/transport_steps.h"
#include "core/vec3.h"
#include "module/host_device.h"

namespace vorn::core {

// TurbidLeafScene, the scene as these paths see it (a class with these members):
//   closest(Vec3 origin, Vec3 direction): the closest hit between kTransportNear and kTransportFar, a
//       backend::HitRecord;
//   boundary_medium(int32_t material_id): the medium a material bounds, or -1;
//   media(), media_count(): the optical turbid media table; medium(int32_t id): one of its media;
//   medium_orientation(int32_t medium), tiling(): as the TransportScene of core/transport_steps.h;
//   surface_optics(int32_t material_id, int32_t band, int32_t band_stride, bool back_face): a material's
//       optics in one band (everything absorbed for a material outside the scene);
//   num_instances(): instances of the scene;
//   primitive_temperatures(), primitive_temperature_count(), primitive_emissivities(),
//       primitive_emissivity_count(): the per-primitive overrides, count 0 when unset (primitive_override_set);
//   sky_radiance(Vec3 direction, int32_t band): the scene's own sky for a ray that escapes.

inline constexpr float kLeafDefaultEmissivity = 0.98f;
inline constexpr float kLeafStep = kPastSurface;
inline constexpr float kLeafNoCollision = 3.4028235e38f;

// What every path of one run reads besides the scene; optional arrays are null when absent.
struct TurbidLeafPathInputs {
    int32_t n_bands = 0;  // also the band stride of medium optics and material spectra
    int32_t max_depth = 0;
    const float* sun_irradiance = nullptr;         // n_bands
    const float* sky_diffuse_radiance = nullptr;   // n_bands
    const float* sky_directional_table = nullptr;  // n_bands x 16 x 32
    const float* medium_reflectance = nullptr;     // medium * n_bands + band
    const float* medium_back_reflectance = nullptr;
    const float* medium_transmittance = nullptr;
    bool thermal_mode = false;
    const float* instance_lw_radiance = nullptr;  // per instance
    const float* instance_emissivity = nullptr;   // per instance
    float sun_direction[3] = {0.0f, 0.0f, 1.0f};  // towards the sun, as given
};

struct SunPathTransmittance {
    float medium_transmittance = 1.0f;
    float surface_transmittance = 1.0f;
    bool crossed_surface = false;
};

template <class TurbidLeafScene>
VORN_HOST_DEVICE bool valid_leaf_instance(const TurbidLeafScene& scene, int32_t instance) {
    return instance >= 0 && instance < scene.num_instances();
}

template <class TurbidLeafScene>
VORN_HOST_DEVICE double leaf_escape_radiance(const TurbidLeafScene& scene, const TurbidLeafPathInputs& in,
                                             Vec3 direction, int32_t band) {
    if (in.sky_directional_table != nullptr) {
        return lookup_sky_table(in.sky_directional_table, band * kSkyTableBandStride, direction, 0);
    }
    if (in.sky_diffuse_radiance != nullptr) return in.sky_diffuse_radiance[band];
    return scene.sky_radiance(direction, band);
}

// Transmittance towards the sun through media (medium) and leaf or surface transmission (surface), from
// the point `lead` before `origin` along the ray (see kPastSurface).
template <class TurbidLeafScene>
VORN_HOST_DEVICE SunPathTransmittance sun_path_transmittance(const TurbidLeafScene& scene, Vec3 origin, float lead,
                                                             Vec3 direction, ActiveMediumList list,
                                                             const TurbidLeafPathInputs& in, int32_t band) {
    SunPathTransmittance result;
    const RepetitiveConfig tiling = scene.tiling();
    int32_t crossings = 0;
    // tile crossings, bounded by num_repetitions, take no step
    for (int step = 0; step < kMaxTransportSteps;) {
        const backend::HitRecord hit = scene.closest(origin, direction);
        const PeriodicExit exit = periodic_exit_distance(tiling, origin, direction);
        const TransportStep next = next_transport_step(tiling.num_repetitions, crossings, hit.hit != 0, hit.t,
                                                       hit.hit && scene.boundary_medium(hit.material_id) >= 0, exit);
        if (!hit.hit && !next.cross_tile) return result;
        if (list.count > 0) {
            result.medium_transmittance *= expf(
                -active_medium_extinction(list, scene.media(), scene.media_count(), direction) * (next.distance + lead));
            if (result.medium_transmittance < 1e-6f) {
                result.medium_transmittance = 0.0f;
                return result;
            }
        }
        if (next.cross_tile) {
            reenter_tile_among_media(scene, exit, direction, origin, lead, list);
            ++crossings;
            continue;
        }
        ++step;
        const int32_t medium = scene.boundary_medium(hit.material_id);
        if (medium >= 0) {
            if (!toggle_active_medium(list, medium, hit.instance_id)) {
                result.medium_transmittance = 0.0f;
                result.surface_transmittance = 0.0f;
                return result;
            }
        } else {
            result.crossed_surface = true;
            const float tau = scene.surface_optics(hit.material_id, band, in.n_bands, hit.is_back_face != 0).transmittance;
            if (!(tau > 0.0f)) {
                result.surface_transmittance = 0.0f;
                return result;
            }
            result.surface_transmittance *= tau;
            if (result.surface_transmittance < 1e-6f) {
                result.surface_transmittance = 0.0f;
                return result;
            }
        }
        origin = load_vec3(hit.position) + direction * kLeafStep;
        lead = kLeafStep;
    }
    result.medium_transmittance = 0.0f;
    result.surface_transmittance = 0.0f;
    return result;
}

// Single-scattered sun at an event with normal `normal` facing the arriving ray; `optics` are the leaf or
// surface optics the path uses there, after the thermal override. The sun ray leaves the event point
// `step` out (kLeafStep off a surface, 0 at a leaf inside a medium, where no surface lies).
template <class TurbidLeafScene>
VORN_HOST_DEVICE float leaf_sun_term(const TurbidLeafScene& scene, const TurbidLeafPathInputs& in, Vec3 point,
                                     float step, Vec3 normal, const SurfaceOptics& optics, const ActiveMediumList& list,
                                     Vec3 sun, int32_t band) {
    if (in.sun_irradiance == nullptr || !(in.sun_irradiance[band] > 0.0f)) return 0.0f;
    const float cosine = fabsf(dot(normal, sun));
    if (!(cosine > 0.0f)) return 0.0f;
    const float f = sun_scatter_coefficient(dot(normal, sun), optics);
    if (!(f > 0.0f)) return 0.0f;
    const SunPathTransmittance t = sun_path_transmittance(scene, point + sun * step, step, sun, list, in, band);
    return scattered_sun_radiance(f, in.sun_irradiance[band], cosine, t.medium_transmittance,
                                  t.surface_transmittance);
}

// Cosine-weighted direction about a unit normal; advances the generator by exactly two steps.
VORN_HOST_DEVICE inline Vec3 sample_cosine_about_normal(Vec3 normal, Pcg32& rng) {
    const float u_phi = rng.next_float();
    const float u_r = rng.next_float();
    return cosine_direction_about(normal, u_phi, u_r);
}

// Radiance arriving along one ray in band `band`; the list and the generator follow the path.
template <class TurbidLeafScene>
VORN_HOST_DEVICE float turbid_leaf_path_radiance(const TurbidLeafScene& scene, Vec3 origin, Vec3 direction,
                                                 ActiveMediumList& list, int32_t band, const TurbidLeafPathInputs& in,
                                                 Pcg32& rng) {
    float radiance = 0.0f;
    if (in.max_depth <= 0) return radiance;
    const Vec3 sun = normalize(load_vec3(in.sun_direction));
    const bool medium_optics =
        in.medium_reflectance != nullptr && in.medium_back_reflectance != nullptr && in.medium_transmittance != nullptr;
    float lead = 0.0f;  // how far the origin lies along the ray past the path's point (see kPastSurface)
    const RepetitiveConfig tiling = scene.tiling();
    int32_t crossings = 0;  // tile re-entries, which take no step

    for (int32_t step = 0; step < in.max_depth;) {
        const backend::HitRecord hit = scene.closest(origin, direction);
        const PeriodicExit exit = periodic_exit_distance(tiling, origin, direction);
        const TransportStep next = next_transport_step(tiling.num_repetitions, crossings, hit.hit != 0, hit.t,
                                                       hit.hit && scene.boundary_medium(hit.material_id) >= 0, exit);
        float t_collision = kLeafNoCollision;
        float sigma = 0.0f;
        if (list.count > 0) {
            const float u = rng.next_float();
            sigma = active_medium_extinction(list, scene.media(), scene.media_count(), direction);
            if (sigma > 0.0f) t_collision = exponential_free_path(u, sigma);
        }

        if (list.count > 0 && next.distance + lead > t_collision) {
            const float u_select = rng.next_float();
            float d[3];
            store_vec3(direction, d);
            const int32_t slot = backend::select_turbid_medium(scene.media(), scene.media_count(), list.medium_ids,
                                                               list.count, d, u_select, sigma);
            const int32_t q = list.medium_ids[slot];
            const int32_t j = list.instance_ids[slot];
            const Vec3 point = origin + direction * (t_collision - lead);
            Vec3 leaf = sample_leaf_normal_projected(scene.medium(q), direction, rng);
            const bool back = dot(direction, leaf) > 0.0f;
            if (back) leaf = -leaf;

            SurfaceOptics optics;
            if (q >= 0 && medium_optics) {
                const int64_t index = static_cast<int64_t>(q) * in.n_bands + band;
                optics = clamp_surface_optics((back ? in.medium_back_reflectance : in.medium_reflectance)[index],
                                              in.medium_transmittance[index]);
            }
            if (in.thermal_mode) {
                const bool valid = valid_leaf_instance(scene, j);
                const float emissivity =
                    in.instance_emissivity != nullptr && valid ? in.instance_emissivity[j] : kLeafDefaultEmissivity;
                optics = thermal_surface_optics(clamp_to(emissivity, 0.0f, 1.0f));
                if (in.instance_lw_radiance != nullptr && valid) radiance += in.instance_lw_radiance[j];
            }
            radiance += leaf_sun_term(scene, in, point, 0.0f, leaf, optics, list, sun, band);

            const int32_t side = scatter_event_side(optics, rng.next_float());
            if (side == 0) return radiance;
            direction = sample_cosine_about_normal(side > 0 ? leaf : -leaf, rng);
            origin = point;
            lead = 0.0f;
            ++step;
            continue;
        }

        if (next.cross_tile) {
            reenter_tile_among_media(scene, exit, direction, origin, lead, list);
            ++crossings;
            continue;
        }
        if (!hit.hit) {
            radiance += static_cast<float>(leaf_escape_radiance(scene, in, direction, band));
            return radiance;
        }

        const Vec3 point = load_vec3(hit.position);
        const int32_t medium = scene.boundary_medium(hit.material_id);
        if (medium >= 0) {
            if (!toggle_active_medium(list, medium, hit.instance_id)) return radiance;
            origin = point + direction * kLeafStep;
            lead = kLeafStep;
            ++step;
            continue;
        }

        // The hit normal already faces the arriving ray; the back-face flag picks the leaf side.
        const Vec3 normal = load_vec3(hit.normal);
        const bool back_face = hit.is_back_face != 0;
        SurfaceOptics optics = scene.surface_optics(hit.material_id, band, in.n_bands, back_face);
        if (in.thermal_mode) {
            const bool valid = valid_leaf_instance(scene, hit.instance_id);
            float emissivity = in.instance_emissivity != nullptr && valid ? in.instance_emissivity[hit.instance_id]
                                                                         : kLeafDefaultEmissivity;
            emissivity = clamp_to(emissivity, 0.0f, 1.0f);
            float emission =
                in.instance_lw_radiance != nullptr && valid ? in.instance_lw_radiance[hit.instance_id] : 0.0f;
            const int64_t g = hit.global_primitive_id;
            if (!(emission > 0.0f) &&
                primitive_override_set(scene.primitive_temperatures(), scene.primitive_temperature_count(), g)) {
                if (primitive_override_set(scene.primitive_emissivities(), scene.primitive_emissivity_count(), g)) {
                    emissivity = scene.primitive_emissivities()[g];
                }
                emission = grey_body_radiance(emissivity, scene.primitive_temperatures()[g]);
            }
            radiance += emission;
            optics = thermal_surface_optics(emissivity);
        }
        radiance += leaf_sun_term(scene, in, point, kLeafStep, normal, optics, list, sun, band);

        const int32_t side = scatter_event_side(optics, rng.next_float());
        if (side == 0) return radiance;
        direction = sample_cosine_about_normal(side > 0 ? normal : -normal, rng);
        origin = point + direction * kLeafStep;
        lead = kLeafStep;
        ++step;
    }
    return radiance;
}

// The media around a leaf sample: its listed active entries (at most kMaxOverlappingMedia), else its own
// medium when it has one.
VORN_HOST_DEVICE inline ActiveMediumList leaf_sample_media(const int32_t* active_offsets, const int32_t* active_medium_ids,
                                                           const int32_t* active_instance_ids, int64_t sample,
                                                           int32_t own_medium, int32_t own_instance) {
    ActiveMediumList initial;
    if (active_offsets != nullptr && active_medium_ids != nullptr && active_instance_ids != nullptr) {
        for (int32_t a = active_offsets[sample]; a < active_offsets[sample + 1] && initial.count < kMaxOverlappingMedia;
             ++a) {
            initial.medium_ids[initial.count] = active_medium_ids[a];
            initial.instance_ids[initial.count] = active_instance_ids[a];
            initial.path_lengths[initial.count] = 0.0f;
            ++initial.count;
        }
    }
    if (initial.count == 0 && own_medium >= 0) toggle_active_medium(initial, own_medium, own_instance);
    return initial;
}

// What the first ray of a sample and band adds besides its two diffuse rays: the direct sun.
struct LeafDirectSun {
    bool present = false;      // the band has sun
    bool top = true;           // the sun falls on the face along the sample normal
    double total = 0.0;        // irradiance added to that face's total
    bool unobstructed = false; // no surface between the leaf and the sun
    float direct = 0.0f;       // the face's direct irradiance when unobstructed
    float sunlit_probability = 0.0f;
};

// One ray r of sample (x, n, initial media) in one band, drawn from `rng`: pi / rays_per_sample times the
// radiance along a cosine-weighted ray about n (top) and about -n (bottom), and for r = 0 the direct sun.
// Every ray starts at x itself: a virtual leaf has no surface to step off.
template <class TurbidLeafScene>
VORN_HOST_DEVICE LeafDirectSun turbid_leaf_ray(const TurbidLeafScene& scene, const TurbidLeafPathInputs& in, Vec3 x,
                                               Vec3 n, const ActiveMediumList& initial, int32_t band, int32_t ray,
                                               int32_t rays_per_sample, Pcg32& rng, double& top, double& bottom) {
    const double scale = kPi / static_cast<double>(rays_per_sample);
    {
        const Vec3 d = sample_cosine_about_normal(n, rng);
        ActiveMediumList list = initial;
        top += turbid_leaf_path_radiance(scene, x, d, list, band, in, rng) * scale;
    }
    {
        const Vec3 d = sample_cosine_about_normal(-n, rng);
        ActiveMediumList list = initial;
        bottom += turbid_leaf_path_radiance(scene, x, d, list, band, in, rng) * scale;
    }
    LeafDirectSun sun_part;
    if (ray != 0 || in.sun_irradiance == nullptr || !(in.sun_irradiance[band] > 0.0f)) return sun_part;
    const Vec3 sun = normalize(load_vec3(in.sun_direction));
    const SunPathTransmittance t = sun_path_transmittance(scene, x, 0.0f, sun, initial, in, band);
    const float c = dot(sun, n);
    const double irradiance = static_cast<double>(fabsf(c)) * in.sun_irradiance[band] * t.surface_transmittance;
    sun_part.present = true;
    sun_part.top = c >= 0.0f;
    sun_part.total = irradiance * t.medium_transmittance;
    (sun_part.top ? top : bottom) += sun_part.total;
    sun_part.unobstructed = !t.crossed_surface;
    sun_part.direct = static_cast<float>(irradiance);
    sun_part.sunlit_probability = t.crossed_surface ? 0.0f : t.medium_transmittance;
    return sun_part;
}

}  // namespace vorn::core
