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
#include "core/materials.h"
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
//   instance_role(int32_t instance): the element role every triangle of the instance shares
//       (element_instance_roles of core/element_roles.h), 0 outside the scene;
//   sky_radiance(Vec3 direction, int32_t band): the scene's own sky for a ray that escapes.
//
// A path that meets a face under the ground (face_under_ground of core/element_transport.h) came from under
// the ground, where no photon goes: it brings nothing more, as in the element paths.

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

// The walk of sun_path_transmittance, one hit at a time: from `origin`, `lead` past its point along the
// ray (see kPastSurface), through the media of `list`.
struct SunPathWalk {
    SunPathTransmittance result;
    Vec3 origin;
    float lead = 0.0f;
    ActiveMediumList list;
    int32_t crossings = 0;  // tile re-entries, which take no step
    int32_t steps = 0;
};

VORN_HOST_DEVICE inline SunPathWalk sun_path_walk(Vec3 origin, float lead, const ActiveMediumList& list) {
    SunPathWalk walk;
    walk.origin = origin;
    walk.lead = lead;
    walk.list = list;
    return walk;
}

// What a walk does after a hit: goes on, is over (the sun reached or blocked), or re-entered the tile,
// after which its caller probes the media where it now starts (collect_enclosing_media).
inline constexpr int32_t kSunPathGoesOn = 0;
inline constexpr int32_t kSunPathOver = 1;
inline constexpr int32_t kSunPathReentered = 2;

// Takes the walk towards the sun (`direction`) past `hit`, the closest hit of its ray.
template <class TurbidLeafScene>
VORN_HOST_DEVICE int32_t take_sun_path_hit(const TurbidLeafScene& scene, SunPathWalk& walk, const backend::HitRecord& hit,
                                           Vec3 direction, const TurbidLeafPathInputs& in, int32_t band) {
    const RepetitiveConfig tiling = scene.tiling();
    const PeriodicExit exit = periodic_exit_distance(tiling, walk.origin, direction);
    const TransportStep next = next_transport_step(tiling.num_repetitions, walk.crossings, hit.hit != 0, hit.t,
                                                   hit.hit && scene.boundary_medium(hit.material_id) >= 0, exit);
    SunPathTransmittance& result = walk.result;
    if (!hit.hit && !next.cross_tile) return kSunPathOver;
    if (walk.list.count > 0) {
        result.medium_transmittance *=
            expf(-active_medium_extinction(walk.list, scene.media(), scene.media_count(), direction) *
                 (next.distance + walk.lead));
        if (result.medium_transmittance < 1e-6f) {
            result.medium_transmittance = 0.0f;
            return kSunPathOver;
        }
    }
    if (next.cross_tile) {
        reenter_tile(tiling, exit, direction, walk.origin, walk.lead);
        ++walk.crossings;
        return kSunPathReentered;
    }
    ++walk.steps;
    const int32_t medium = scene.boundary_medium(hit.material_id);
    if (medium >= 0) {
        if (!toggle_active_medium(walk.list, medium, hit.instance_id)) {
            result.medium_transmittance = 0.0f;
            result.surface_transmittance = 0.0f;
            return kSunPathOver;
        }
    } else {
        result.crossed_surface = true;
        const float tau = scene.surface_optics(hit.material_id, band, in.n_bands, hit.is_back_face != 0).transmittance;
        if (!(tau > 0.0f)) {
            result.surface_transmittance = 0.0f;
            return kSunPathOver;
        }
        result.surface_transmittance *= tau;
        if (result.surface_transmittance < 1e-6f) {
            result.surface_transmittance = 0.0f;
            return kSunPathOver;
        }
    }
    walk.origin = load_vec3(hit.position) + direction * kLeafStep;
    walk.lead = kLeafStep;
    return kSunPathGoesOn;
}

// A walk that took kMaxTransportSteps steps without reaching the sun sees none of it.
VORN_HOST_DEVICE inline void end_sun_path_walk(SunPathWalk& walk) {
    walk.result.medium_transmittance = 0.0f;
    walk.result.surface_transmittance = 0.0f;
}

// Transmittance towards the sun through media (medium) and leaf or surface transmission (surface), from
// the point `lead` before `origin` along the ray (see kPastSurface).
template <class TurbidLeafScene>
VORN_HOST_DEVICE SunPathTransmittance sun_path_transmittance(const TurbidLeafScene& scene, Vec3 origin, float lead,
                                                             Vec3 direction, ActiveMediumList list,
                                                             const TurbidLeafPathInputs& in, int32_t band) {
    SunPathWalk walk = sun_path_walk(origin, lead, list);
    while (walk.steps < kMaxTransportSteps) {
        const int32_t taken = take_sun_path_hit(scene, walk, scene.closest(walk.origin, direction), direction, in, band);
        if (taken == kSunPathOver) return walk.result;
        if (taken == kSunPathReentered) walk.list = collect_enclosing_media(scene, walk.origin, direction);
    }
    end_sun_path_walk(walk);
    return walk.result;
}

// Whether the sun an event scatters is looked for (`asked`): the band has sun, it does not graze the
// event's normal `normal` (facing the arriving ray) and the optics scatter it; then its scatter coefficient
// and |cos|. `optics` are the leaf or surface optics the path uses there, after the thermal override.
struct LeafSunQuery {
    bool asked = false;
    float coefficient = 0.0f;
    float cosine = 0.0f;
};

VORN_HOST_DEVICE inline LeafSunQuery leaf_sun_query(const TurbidLeafPathInputs& in, Vec3 normal,
                                                    const SurfaceOptics& optics, Vec3 sun, int32_t band) {
    LeafSunQuery query;
    if (in.sun_irradiance == nullptr || !(in.sun_irradiance[band] > 0.0f)) return query;
    query.cosine = fabsf(dot(normal, sun));
    if (!(query.cosine > 0.0f)) return query;
    query.coefficient = sun_scatter_coefficient(dot(normal, sun), optics);
    query.asked = query.coefficient > 0.0f;
    return query;
}

// Single-scattered sun at an event. The sun ray leaves the event point `step` out (kLeafStep off a
// surface, 0 at a leaf inside a medium, where no surface lies).
template <class TurbidLeafScene>
VORN_HOST_DEVICE float leaf_sun_term(const TurbidLeafScene& scene, const TurbidLeafPathInputs& in, Vec3 point,
                                     float step, Vec3 normal, const SurfaceOptics& optics, const ActiveMediumList& list,
                                     Vec3 sun, int32_t band) {
    const LeafSunQuery query = leaf_sun_query(in, normal, optics, sun, band);
    if (!query.asked) return 0.0f;
    const SunPathTransmittance t = sun_path_transmittance(scene, point + sun * step, step, sun, list, in, band);
    return scattered_sun_radiance(query.coefficient, in.sun_irradiance[band], query.cosine, t.medium_transmittance,
                                  t.surface_transmittance);
}

// Cosine-weighted direction about a unit normal; advances the generator by exactly two steps.
VORN_HOST_DEVICE inline Vec3 sample_cosine_about_normal(Vec3 normal, Pcg32& rng) {
    const float u_phi = rng.next_float();
    const float u_r = rng.next_float();
    return cosine_direction_about(normal, u_phi, u_r);
}

// A scattering event of a path: where it lies, its normal facing the arriving ray, its optics after the
// thermal override, the radiance it emits, and how far out its sun ray and next ray start (kLeafStep
// off a surface, 0 at a leaf inside a medium).
struct TurbidLeafEvent {
    bool found = false;  // false: no medium to collide with, and the path ends
    Vec3 point;
    Vec3 normal;
    SurfaceOptics optics;
    float emission = 0.0f;
    float step = 0.0f;
};

// A collision with a leaf of the media of `list` (total extinction sigma) `distance` along the ray from
// the path's point; draws the medium and the leaf normal.
template <class TurbidLeafScene>
VORN_HOST_DEVICE TurbidLeafEvent leaf_collision(const TurbidLeafScene& scene, const TurbidLeafPathInputs& in,
                                                const ActiveMediumList& list, Vec3 origin, Vec3 direction,
                                                float distance, float sigma, int32_t band, Pcg32& rng) {
    TurbidLeafEvent event;
    const float u_select = rng.next_float();
    float d[3];
    store_vec3(direction, d);
    const int32_t slot = backend::select_turbid_medium(scene.media(), scene.media_count(), list.medium_ids, list.count,
                                                       d, u_select, sigma);
    const int32_t q = list.medium_ids[slot];
    const int32_t j = list.instance_ids[slot];
    // the hosts admit only media of the scene
    if (q < 0 || q >= scene.media_count()) return event;
    event.found = true;
    event.point = origin + direction * distance;
    const Vec3 leaf = sample_leaf_normal_projected(scene.medium(q), direction, rng);
    const bool back = dot(direction, leaf) > 0.0f;
    event.normal = back ? -leaf : leaf;
    if (in.medium_reflectance != nullptr && in.medium_back_reflectance != nullptr && in.medium_transmittance != nullptr) {
        const int64_t index = static_cast<int64_t>(q) * in.n_bands + band;
        event.optics = clamp_surface_optics((back ? in.medium_back_reflectance : in.medium_reflectance)[index],
                                            in.medium_transmittance[index]);
    }
    if (in.thermal_mode) {
        const bool valid = valid_leaf_instance(scene, j);
        const float emissivity =
            in.instance_emissivity != nullptr && valid ? in.instance_emissivity[j] : kLeafDefaultEmissivity;
        event.optics = thermal_surface_optics(clamp_to(emissivity, 0.0f, 1.0f));
        if (in.instance_lw_radiance != nullptr && valid) event.emission = in.instance_lw_radiance[j];
    }
    return event;
}

// A surface hit that bounds no medium. Its normal (surface_normal) already faces the arriving ray; the
// back-face flag picks the leaf side.
template <class TurbidLeafScene>
VORN_HOST_DEVICE TurbidLeafEvent leaf_surface_event(const TurbidLeafScene& scene, const TurbidLeafPathInputs& in,
                                                    const backend::HitRecord& hit, int32_t band) {
    TurbidLeafEvent event;
    event.found = true;
    event.point = load_vec3(hit.position);
    event.normal = surface_normal(hit);
    event.step = kLeafStep;
    event.optics = scene.surface_optics(hit.material_id, band, in.n_bands, hit.is_back_face != 0);
    if (in.thermal_mode) {
        const bool valid = valid_leaf_instance(scene, hit.instance_id);
        float emissivity = in.instance_emissivity != nullptr && valid ? in.instance_emissivity[hit.instance_id]
                                                                     : kLeafDefaultEmissivity;
        emissivity = clamp_to(emissivity, 0.0f, 1.0f);
        float emission = in.instance_lw_radiance != nullptr && valid ? in.instance_lw_radiance[hit.instance_id] : 0.0f;
        const int64_t g = hit.global_primitive_id;
        if (!(emission > 0.0f) &&
            primitive_override_set(scene.primitive_temperatures(), scene.primitive_temperature_count(), g)) {
            if (primitive_override_set(scene.primitive_emissivities(), scene.primitive_emissivity_count(), g)) {
                emissivity = scene.primitive_emissivities()[g];
            }
            emission = grey_body_radiance(emissivity, scene.primitive_temperatures()[g]);
        }
        event.emission = emission;
        event.optics = thermal_surface_optics(emissivity);
    }
    return event;
}

// Radiance arriving along one ray in band `band`; the list and the generator follow the path.
template <class TurbidLeafScene>
VORN_HOST_DEVICE float turbid_leaf_path_radiance(const TurbidLeafScene& scene, Vec3 origin, Vec3 direction,
                                                 ActiveMediumList& list, int32_t band, const TurbidLeafPathInputs& in,
                                                 Pcg32& rng) {
    float radiance = 0.0f;
    if (in.max_depth <= 0) return radiance;
    const Vec3 sun = normalize(load_vec3(in.sun_direction));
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

        TurbidLeafEvent event;
        if (list.count > 0 && next.distance + lead > t_collision) {
            event = leaf_collision(scene, in, list, origin, direction, t_collision - lead, sigma, band, rng);
            if (!event.found) return radiance;
        } else if (next.cross_tile) {
            reenter_tile_among_media(scene, exit, direction, origin, lead, list);
            ++crossings;
            continue;
        } else if (!hit.hit) {
            if (above_horizon(direction)) {
                radiance += static_cast<float>(
                    escape_sky_radiance(scene, in.sky_directional_table, in.sky_diffuse_radiance, direction, band));
            }
            return radiance;
        } else {
            const int32_t medium = scene.boundary_medium(hit.material_id);
            if (medium >= 0) {
                if (!toggle_active_medium(list, medium, hit.instance_id)) return radiance;
                origin = load_vec3(hit.position) + direction * kLeafStep;
                lead = kLeafStep;
                ++step;
                continue;
            }
            if (face_under_ground(scene.instance_role(hit.instance_id), load_vec3(hit.geometric_normal))) return radiance;
            event = leaf_surface_event(scene, in, hit, band);
        }
        radiance += event.emission;
        radiance += leaf_sun_term(scene, in, event.point, event.step, event.normal, event.optics, list, sun, band);

        const int32_t side = scatter_event_side(event.optics, rng.next_float());
        if (side == 0) return radiance;
        direction = sample_cosine_about_normal(side > 0 ? event.normal : -event.normal, rng);
        origin = event.point + direction * event.step;
        lead = event.step;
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

// The direct sun on a leaf sample of normal n in a band with sun, through the transmittance `t` of its way
// to the sun.
VORN_HOST_DEVICE inline LeafDirectSun leaf_direct_sun(const TurbidLeafPathInputs& in, Vec3 sun, Vec3 n, int32_t band,
                                                      const SunPathTransmittance& t) {
    LeafDirectSun sun_part;
    const float c = dot(sun, n);
    const double irradiance = static_cast<double>(fabsf(c)) * in.sun_irradiance[band] * t.surface_transmittance;
    sun_part.present = true;
    sun_part.top = c >= 0.0f;
    sun_part.total = irradiance * t.medium_transmittance;
    sun_part.unobstructed = !t.crossed_surface;
    sun_part.direct = static_cast<float>(irradiance);
    sun_part.sunlit_probability = t.crossed_surface ? 0.0f : t.medium_transmittance;
    return sun_part;
}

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
    if (ray != 0 || in.sun_irradiance == nullptr || !(in.sun_irradiance[band] > 0.0f)) return {};
    const Vec3 sun = normalize(load_vec3(in.sun_direction));
    const LeafDirectSun sun_part =
        leaf_direct_sun(in, sun, n, band, sun_path_transmittance(scene, x, 0.0f, sun, initial, in, band));
    (sun_part.top ? top : bottom) += sun_part.total;
    return sun_part;
}

}  // namespace vorn::core
