#pragma once
// The paths of element reverse ray tracing, shared by the CPU tracer and the OptiX programs: one surface
// sample of a triangle sends one cosine-weighted ray per face; the single-band engine follows it to the
// first surface (longwave emission, or one reflection of sky and sun with the surface's albedo), the
// multiband engine follows a random walk of up to max_depth scattering events. Each face that sees the sun
// also takes the direct sun.
//
// A periodic scene is periodic here too: a ray that leaves the tile without a hit re-enters through the
// opposite wall, and the sun is looked for through the tiles, as for camera and photon paths. The sky
// follows the horizon rule of every path (above_horizon): a ray that leaves the scene downwards, tiled or
// not, brings nothing, neither the sky's shortwave nor its longwave, as no photon comes up from below. So a
// face under a soil (a buried body) receives only what the scene itself sends it.
//
// Which faces take light (element_face_lit of core/element_transport.h):
// - a triangle that coincides with an earlier one (an exact copy's) takes none, so the pair takes what one
//   takes;
// - a face under the ground (face_under_ground: a tiled ground's faces that look down) takes none, and a ray
//   that meets one brings nothing and ends there: it came from under the ground, where no photon goes. So a
//   sloped or ridged soil's lower faces, which look partly up at the soil's own underside, get nothing back
//   from it, as a flat soil's get nothing.
//
// The scene comes in as a small adapter (ElementScene below), so the same steps run over Embree on the
// CPU and over optixTrace on the device. Nothing allocates; band arrays hold kMaxElementBands values.
#include <math.h>
#include <stdint.h>

#include "core/element_transport.h"
#include "core/random_streams.h"
#include "core/sampling.h"
#include "core/scene_records.h"
#include "core/scene_tables.h"
#include "core/sky.h"
#include "core/transport_steps.h"
#include "core/vec3.h"
#include "module/host_device.h"

namespace vorn::core {

// The per-path band arrays of the multiband walk hold this many values.
inline constexpr int32_t kMaxElementBands = 64;
inline constexpr float kElementDefaultEmissivity = 0.97f;
inline constexpr float kElementFaceOffset = 1e-4f;    // a face sample's rays start this far off the triangle
inline constexpr float kElementVertexOffset = 2e-4f;  // a scattered ray starts this far past the hit point

// ElementScene, the scene as these paths see it (a class with these members):
//   closest(Vec3 origin, Vec3 direction): the closest hit between kTransportNear and kTransportFar, a
//       backend::HitRecord (hit, t, position, global_primitive_id);
//   sun_visible(Vec3 origin, Vec3 sun): nothing between 1e-4 and 1e30 along the ray through the periodic
//       tiles;
//   tiling(): the periodic tiling (RepetitiveConfig);
//   primitive(const HitRecord& hit, PrimitiveRecord& storage): the world-space triangle of the hit's
//       global primitive id (in storage or the adapter's own table), or null when the id lies outside the
//       scene's primitives;
//   material(int32_t id): the material, or null for an id outside the materials;
//   primitive_temperatures(), primitive_temperature_count(), primitive_emissivities(),
//       primitive_emissivity_count(): the per-primitive overrides (K; emissivity), count 0 when unset
//       (primitive_override_set);
//   sky_radiance(Vec3 direction, int32_t band): the scene's own sky for a ray that escapes;
//   element_role(int32_t h): the role of global primitive h (element_path_roles), 0 outside the table.

// Inputs of one multiband walk that stay fixed for the whole run.
struct RadiationFieldInputs {
    int32_t n_bands = 0;
    int32_t max_depth = 0;
    const float* sun_irradiance = nullptr;
    const float* sky_diffuse_radiance = nullptr;
    const float* sky_directional_table = nullptr;
    Vec3 sun;  // normalised
    const float* sw_albedos = nullptr;
    const float* sw_reflectance = nullptr;
    const float* sw_back_reflectance = nullptr;
    const float* sw_transmittance = nullptr;
    int32_t n_elements = 0;
};

// Uniform point on a triangle from the first two draws of the sample's stream.
VORN_HOST_DEVICE inline Vec3 sample_triangle_point(const backend::PrimitiveRecord& prim, Pcg32& rng) {
    const float u1 = rng.next_float();
    const float u2 = rng.next_float();
    return triangle_point(load_vec3(prim.vertex0), load_vec3(prim.vertex1), load_vec3(prim.vertex2), u1, u2);
}

// Longwave radiance of the surface of primitive h: grey-body emission at its temperature override, else at
// `material_temperature` (its material's, 0 without one), with its emissivity override, else the default.
template <class ElementScene>
VORN_HOST_DEVICE float element_longwave_radiance(const ElementScene& scene, int32_t h, float material_temperature) {
    const float temperature =
        primitive_override_set(scene.primitive_temperatures(), scene.primitive_temperature_count(), h)
            ? scene.primitive_temperatures()[h]
            : material_temperature;
    const float emissivity =
        primitive_override_set(scene.primitive_emissivities(), scene.primitive_emissivity_count(), h)
            ? scene.primitive_emissivities()[h]
            : kElementDefaultEmissivity;
    return grey_body_radiance(emissivity, temperature);
}

// Radiance arriving along one ray in the single-band engine; sun is the normalised sun direction.
// band_type 1 is longwave, any other value shortwave.
template <class ElementScene>
VORN_HOST_DEVICE float element_ray_radiance(const ElementScene& scene, Vec3 origin, Vec3 direction,
                                            int32_t band_type, const float* sun_irradiance,
                                            const float* sky_diffuse_radiance, float sky_lw_radiance, Vec3 sun,
                                            const float* sw_albedos) {
    const bool longwave = band_type == 1;
    const backend::HitRecord hit = closest_hit_through_tiles(scene, scene.tiling(), origin, direction);
    const float sky_sw = sky_diffuse_radiance != nullptr ? sky_diffuse_radiance[0] : 0.0f;
    if (!hit.hit) return !above_horizon(direction) ? 0.0f : longwave ? sky_lw_radiance : sky_sw;

    const int32_t h = hit.global_primitive_id;
    backend::PrimitiveRecord storage;
    const backend::PrimitiveRecord* prim = scene.primitive(hit, storage);
    if (prim != nullptr && face_under_ground(scene.element_role(h), met_face_normal(load_vec3(prim->normal), direction))) {
        return 0.0f;
    }
    if (longwave) {
        const backend::SurfaceMaterial* material = prim != nullptr ? scene.material(prim->material_id) : nullptr;
        return element_longwave_radiance(scene, h, material != nullptr ? material->params[2] : 0.0f);
    }

    if (sw_albedos == nullptr || prim == nullptr) return 0.0f;
    const float rho = sw_albedos[h];
    const float sun_e = sun_irradiance != nullptr ? sun_irradiance[0] : 0.0f;
    const Vec3 n = load_vec3(prim->normal);
    const float c = fabsf(dot(n, sun));
    bool sunlit = false;
    if (one_reflection_needs_sun(rho, sun_e, c)) {
        sunlit = scene.sun_visible(
            one_reflection_sun_origin(load_vec3(prim->vertex0), load_vec3(prim->vertex1), load_vec3(prim->vertex2), n, sun),
            sun);
    }
    return one_reflection_radiance(rho, sky_sw, sun_e, c, sunlit);
}

// Shortwave optics of primitive h in one band for a ray that meets its back face or not: the split
// reflectances and transmittance when given, else the albedo (no transmission), else black.
VORN_HOST_DEVICE inline SurfaceOptics element_surface_optics(const RadiationFieldInputs& in, int32_t h, int32_t band,
                                                             bool back_face) {
    const int64_t index = band * static_cast<int64_t>(in.n_elements) + h;
    float r = 0.0f;
    float t = 0.0f;
    if (in.sw_reflectance != nullptr && in.sw_back_reflectance != nullptr && in.sw_transmittance != nullptr) {
        r = (back_face ? in.sw_back_reflectance : in.sw_reflectance)[index];
        t = in.sw_transmittance[index];
    } else if (in.sw_albedos != nullptr) {
        r = in.sw_albedos[index];
    }
    return clamp_surface_optics(r, t);
}

// One scattering event of a walk at primitive h (normal n facing the arriving ray, ns its cosine with the
// sun): the sun it scatters when `sunlit`, added to out[b] per unit throughput[b], then the choice of
// reflection or transmission, which weights the throughput, and the next direction. False: the walk
// ends (nothing scattered, or a throughput too small to follow).
VORN_HOST_DEVICE inline bool radiation_field_event(const RadiationFieldInputs& in, int32_t h, Vec3 n, bool back_face,
                                                   float ns, bool sunlit, double* throughput, double* out, Pcg32& rng,
                                                   Vec3& direction) {
    const int32_t bands = in.n_bands;
    float r_max = 0.0f;
    float t_max = 0.0f;
    for (int32_t b = 0; b < bands; ++b) {
        const SurfaceOptics optics = element_surface_optics(in, h, b, back_face);
        r_max = fmaxf(r_max, optics.reflectance);
        t_max = fmaxf(t_max, optics.transmittance);
        if (sunlit) {
            out[b] += static_cast<double>(sun_scatter_coefficient(ns, optics)) * throughput[b] *
                      in.sun_irradiance[b] * fabsf(ns) / kPi;
        }
    }
    if (r_max + t_max <= 1e-8f) return false;
    const ElementScatter scatter = choose_element_scatter(r_max, t_max, rng);
    const bool reflect = scatter.reflect;
    const float p = scatter.probability;
    if (p <= 1e-8f) return false;

    double largest = 0.0;
    for (int32_t b = 0; b < bands; ++b) {
        const SurfaceOptics optics = element_surface_optics(in, h, b, back_face);
        throughput[b] *= static_cast<double>(reflect ? optics.reflectance : optics.transmittance) / p;
        largest = fmax(largest, throughput[b]);
    }
    if (largest <= 1e-6) return false;

    const float u_phi = rng.next_float();
    const float u_r = rng.next_float();
    direction = cosine_direction_about(reflect ? n : -n, u_phi, u_r);
    return true;
}

// Adds the radiance of one random walk per band into out[0 .. n_bands-1] (out is not cleared).
template <class ElementScene>
VORN_HOST_DEVICE void radiation_field_path_radiance(const ElementScene& scene, Vec3 origin, Vec3 direction,
                                                    double* out, Pcg32& rng, const RadiationFieldInputs& in) {
    if (in.max_depth < 0) return;
    const int32_t bands = in.n_bands;
    double throughput[kMaxElementBands];
    for (int32_t b = 0; b < bands; ++b) throughput[b] = 1.0;
    const Vec3 s = in.sun;

    for (int32_t depth = 0;; ++depth) {
        const backend::HitRecord hit = closest_hit_through_tiles(scene, scene.tiling(), origin, direction);
        if (!hit.hit) {
            if (!above_horizon(direction)) return;
            for (int32_t b = 0; b < bands; ++b) {
                out[b] += escape_sky_radiance(scene, in.sky_directional_table, in.sky_diffuse_radiance, direction, b) *
                          throughput[b];
            }
            return;
        }
        const int32_t h = hit.global_primitive_id;
        if (depth == in.max_depth) return;
        backend::PrimitiveRecord storage;
        const backend::PrimitiveRecord* prim = scene.primitive(hit, storage);
        if (prim == nullptr) return;

        Vec3 n = load_vec3(prim->normal);
        const bool back_face = dot(direction, n) > 0.0f;
        if (back_face) n = -n;
        if (face_under_ground(scene.element_role(h), n)) return;
        const Vec3 position = load_vec3(hit.position);
        const float reach = hit_reach(position, hit.t);
        const float ns = dot(n, s);
        bool sunlit = false;
        if (in.sun_irradiance != nullptr && fabsf(ns) > 0.0f) {
            sunlit = scene.sun_visible(step_off_surface(position, s, kElementVertexOffset, reach), s);
        }
        if (!radiation_field_event(in, h, n, back_face, ns, sunlit, throughput, out, rng, direction)) return;
        origin = step_off_surface(position, direction, kElementVertexOffset, reach);
    }
}

// Inputs of one single-band run that stay fixed for the whole run.
struct ElementBandInputs {
    int32_t band_type = 0;
    const float* sun_irradiance = nullptr;  // first value used
    const float* sky_diffuse_radiance = nullptr;
    float sky_lw_radiance = 0.0f;
    Vec3 sun;  // normalised
    bool two_sided = false;
    const float* sw_albedos = nullptr;
    int32_t n_samples = 0;
};

// One surface sample of the single-band engine on global primitive `element` (`prim`), drawn from `rng`:
// adds to top (and bottom when two-sided) pi / n_samples times the radiance along each face's ray, and for
// band type 0 the direct sun on each face that faces the sun and sees it, E |cos| / n_samples; a face that
// takes no light (element_face_lit) gets nothing.
template <class ElementScene>
VORN_HOST_DEVICE void element_band_sample(const ElementScene& scene, int32_t element,
                                          const backend::PrimitiveRecord& prim, const ElementBandInputs& in, Pcg32& rng,
                                          double& top, double& bottom) {
    const Vec3 normal = load_vec3(prim.normal);
    const float ns = dot(normal, in.sun);
    const double scale = kPi / static_cast<double>(in.n_samples);
    const bool direct_sun = in.band_type == 0 && in.sun_irradiance != nullptr && in.sun_irradiance[0] > 0.0f;
    const uint32_t role = scene.element_role(element);
    const bool top_lit = element_face_lit(role, normal);
    const bool bottom_lit = in.two_sided && element_face_lit(role, -normal);
    const Vec3 p = sample_triangle_point(prim, rng);
    const Vec3 top_origin = step_off_surface(p, normal, kElementFaceOffset);
    {
        // a face that takes no light still draws its ray's numbers, so the other face's stay its own
        const float u_phi = rng.next_float();
        const float u_r = rng.next_float();
        const Vec3 d = cosine_direction_about(normal, u_phi, u_r);
        if (top_lit) {
            top += element_ray_radiance(scene, top_origin, d, in.band_type, in.sun_irradiance,
                                        in.sky_diffuse_radiance, in.sky_lw_radiance, in.sun, in.sw_albedos) *
                   scale;
        }
    }
    const Vec3 bottom_origin = step_off_surface(p, -normal, kElementFaceOffset);
    if (in.two_sided) {
        const float u_phi = rng.next_float();
        const float u_r = rng.next_float();
        const Vec3 d = cosine_direction_about(-normal, u_phi, u_r);
        if (bottom_lit) {
            bottom += element_ray_radiance(scene, bottom_origin, d, in.band_type, in.sun_irradiance,
                                           in.sky_diffuse_radiance, in.sky_lw_radiance, in.sun, in.sw_albedos) *
                      scale;
        }
    }
    if (!direct_sun) return;
    const double direct = fabsf(ns) * static_cast<double>(in.sun_irradiance[0]) / in.n_samples;
    if (top_lit && ns > 0.0f && scene.sun_visible(top_origin, in.sun)) top += direct;
    if (bottom_lit && -ns > 0.0f && scene.sun_visible(bottom_origin, in.sun)) bottom += direct;
}

// One surface sample of the multiband engine on global primitive `element` (`prim`), drawn from `rng`: adds
// to top[b] (and bottom[b] when two-sided) pi / n_samples times each face's walk, and the direct sun
// E_b |cos| / n_samples on each face that faces the sun and sees it, which adds 1 / n_samples to `sunlit`;
// a face that takes no light (element_face_lit) gets nothing.
template <class ElementScene>
VORN_HOST_DEVICE void radiation_field_sample(const ElementScene& scene, int32_t element,
                                             const backend::PrimitiveRecord& prim, const RadiationFieldInputs& in,
                                             bool two_sided, int32_t n_samples, Pcg32& rng, double* top, double* bottom,
                                             double& sunlit) {
    const int32_t n_bands = in.n_bands;
    const Vec3 normal = load_vec3(prim.normal);
    const float ns = dot(normal, in.sun);
    const double scale = kPi / static_cast<double>(n_samples);
    const double per_sample = 1.0 / static_cast<double>(n_samples);
    const uint32_t role = scene.element_role(element);
    const bool top_lit = element_face_lit(role, normal);
    const bool bottom_lit = two_sided && element_face_lit(role, -normal);
    const Vec3 p = sample_triangle_point(prim, rng);
    const Vec3 top_origin = step_off_surface(p, normal, kElementFaceOffset);
    double path[kMaxElementBands];
    {
        // a face that takes no light still draws its ray's direction
        const float u_phi = rng.next_float();
        const float u_r = rng.next_float();
        if (top_lit) {
            for (int32_t b = 0; b < n_bands; ++b) path[b] = 0.0;
            radiation_field_path_radiance(scene, top_origin, cosine_direction_about(normal, u_phi, u_r), path, rng,
                                          in);
            for (int32_t b = 0; b < n_bands; ++b) top[b] += path[b] * scale;
        }
    }
    const Vec3 bottom_origin = step_off_surface(p, -normal, kElementFaceOffset);
    if (two_sided) {
        const float u_phi = rng.next_float();
        const float u_r = rng.next_float();
        if (bottom_lit) {
            for (int32_t b = 0; b < n_bands; ++b) path[b] = 0.0;
            radiation_field_path_radiance(scene, bottom_origin, cosine_direction_about(-normal, u_phi, u_r), path,
                                          rng, in);
            for (int32_t b = 0; b < n_bands; ++b) bottom[b] += path[b] * scale;
        }
    }
    if (in.sun_irradiance == nullptr) return;
    const double cosine = fabsf(ns);
    if (top_lit && ns > 0.0f && scene.sun_visible(top_origin, in.sun)) {
        sunlit += per_sample;
        for (int32_t b = 0; b < n_bands; ++b) top[b] += in.sun_irradiance[b] * cosine * per_sample;
    }
    if (bottom_lit && -ns > 0.0f && scene.sun_visible(bottom_origin, in.sun)) {
        sunlit += per_sample;
        for (int32_t b = 0; b < n_bands; ++b) bottom[b] += in.sun_irradiance[b] * cosine * per_sample;
    }
}

}  // namespace vorn::core
