#include "embree/element_rt.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/element_transport.h"
#include "core/random_streams.h"
#include "core/sky.h"
#include "embree/element_scene_checks.h"
#include "embree/turbid_transport.h"
#include "embree/worker_pool.h"

namespace vorn::embree {

namespace {

constexpr float kDefaultEmissivity = 0.97f;
constexpr float kFaceOffset = 1e-4f;
constexpr float kVertexOffset = 2e-4f;

// Uniform point on the triangle from the first two draws of the sample's stream.
Vec3 sample_triangle_point(const PrimitiveRecord& prim, Pcg32& rng) {
    const float u1 = rng.next_float();
    const float u2 = rng.next_float();
    return triangle_point(load_vec3(prim.vertex0), load_vec3(prim.vertex1), load_vec3(prim.vertex2), u1, u2);
}

Vec3 normalised_sun(float x, float y, float z) { return normalize(Vec3{x, y, z}); }

}  // namespace

float element_ray_radiance(const EmbreeSceneManager& scene, const std::vector<PrimitiveRecord>& primitives,
                           Vec3 origin, Vec3 direction, std::int32_t band_type, const float* sun_irradiance,
                           const float* sky_diffuse_radiance, float sky_lw_radiance, Vec3 sun,
                           const float* sw_albedos) {
    const bool longwave = band_type == 1;
    const HitRecord hit = closest_transport_hit(scene, origin, direction);
    const float sky_sw = sky_diffuse_radiance != nullptr ? sky_diffuse_radiance[0] : 0.0f;
    if (!hit.hit) return longwave ? sky_lw_radiance : sky_sw;

    const std::int32_t h = hit.global_primitive_id;
    const bool in_table = h >= 0 && static_cast<std::size_t>(h) < primitives.size();
    if (longwave) {
        float temperature = 0.0f;
        const auto& temperatures = scene.primitive_temperatures();
        const auto& emissivities = scene.primitive_emissivities();
        if (h >= 0 && static_cast<std::size_t>(h) < temperatures.size()) {
            temperature = temperatures[static_cast<std::size_t>(h)];
        } else if (in_table) {
            const SurfaceMaterial* material = material_or_null(scene, primitives[static_cast<std::size_t>(h)].material_id);
            if (material != nullptr) temperature = material->params[2];
        }
        const float emissivity = h >= 0 && static_cast<std::size_t>(h) < emissivities.size()
                                     ? emissivities[static_cast<std::size_t>(h)]
                                     : kDefaultEmissivity;
        return grey_body_radiance(emissivity, temperature);
    }

    if (sw_albedos == nullptr || !in_table) return 0.0f;
    const float rho = sw_albedos[h];
    if (!(rho > 0.0f)) return 0.0f;
    float radiance = rho * sky_sw;
    if (sun_irradiance != nullptr && sun_irradiance[0] > 0.0f) {
        const PrimitiveRecord& prim = primitives[static_cast<std::size_t>(h)];
        const Vec3 n = load_vec3(prim.normal);
        const float c = std::fabs(dot(n, sun));
        if (c > 0.0f) {
            const Vec3 centroid = (load_vec3(prim.vertex0) + load_vec3(prim.vertex1) + load_vec3(prim.vertex2)) / 3.0f;
            const Vec3 side = dot(n, sun) >= 0.0f ? n : -n;
            if (sun_visible(scene, centroid + side * kFaceOffset, sun)) {
                radiance += rho * sun_irradiance[0] * c / kPi;
            }
        }
    }
    return radiance;
}

void radiation_field_path_radiance(const EmbreeSceneManager& scene, const std::vector<PrimitiveRecord>& primitives,
                                   Vec3 origin, Vec3 direction, double* out, Pcg32& rng,
                                   const RadiationFieldInputs& in) {
    if (in.max_depth < 0) return;
    const std::int32_t bands = in.n_bands;
    const std::int64_t stride = in.n_elements;
    const bool split = in.sw_reflectance != nullptr && in.sw_back_reflectance != nullptr &&
                       in.sw_transmittance != nullptr;
    double throughput[kMaxElementBands];
    for (std::int32_t b = 0; b < bands; ++b) throughput[b] = 1.0;
    const Vec3 s = in.sun;

    for (std::int32_t depth = 0;; ++depth) {
        const HitRecord hit = closest_transport_hit(scene, origin, direction);
        if (!hit.hit) {
            const std::vector<float>& table = scene.spectral_params();
            for (std::int32_t b = 0; b < bands; ++b) {
                double sky = 0.0;
                if (in.sky_directional_table != nullptr) {
                    sky = lookup_sky_table(in.sky_directional_table, b * kSkyTableBandStride, direction, 0);
                } else if (in.sky_diffuse_radiance != nullptr) {
                    sky = in.sky_diffuse_radiance[b];
                } else {
                    sky = sky_radiance(scene.sky(), table.data(), direction, b);
                }
                out[b] += sky * throughput[b];
            }
            return;
        }
        const std::int32_t h = hit.global_primitive_id;
        if (depth == in.max_depth || h < 0 || static_cast<std::size_t>(h) >= primitives.size()) return;

        Vec3 n = load_vec3(primitives[static_cast<std::size_t>(h)].normal);
        const bool back_face = dot(direction, n) > 0.0f;
        if (back_face) n = -n;
        const Vec3 position = load_vec3(hit.position);
        const float ns = dot(n, s);
        bool sunlit = false;
        if (in.sun_irradiance != nullptr && std::fabs(ns) > 0.0f) {
            sunlit = sun_visible(scene, position + s * kVertexOffset, s);
        }

        float reflectance[kMaxElementBands];
        float transmittance[kMaxElementBands];
        float r_max = 0.0f;
        float t_max = 0.0f;
        for (std::int32_t b = 0; b < bands; ++b) {
            const std::int64_t index = b * stride + h;
            float r = 0.0f;
            float t = 0.0f;
            if (split) {
                r = (back_face ? in.sw_back_reflectance : in.sw_reflectance)[index];
                t = in.sw_transmittance[index];
            } else if (in.sw_albedos != nullptr) {
                r = in.sw_albedos[index];
            }
            const SurfaceOptics optics = clamp_surface_optics(r, t);
            reflectance[b] = optics.reflectance;
            transmittance[b] = optics.transmittance;
            r_max = std::max(r_max, optics.reflectance);
            t_max = std::max(t_max, optics.transmittance);
            if (sunlit) {
                out[b] += static_cast<double>(sun_scatter_coefficient(ns, optics)) * throughput[b] *
                          in.sun_irradiance[b] * std::fabs(ns) / kPi;
            }
        }

        if (r_max + t_max <= 1e-8f) return;
        const ElementScatter scatter = choose_element_scatter(r_max, t_max, rng);
        const bool reflect = scatter.reflect;
        const float p = scatter.probability;
        if (p <= 1e-8f) return;

        double largest = 0.0;
        for (std::int32_t b = 0; b < bands; ++b) {
            throughput[b] *= static_cast<double>(reflect ? reflectance[b] : transmittance[b]) / p;
            largest = std::max(largest, throughput[b]);
        }
        if (largest <= 1e-6) return;

        const float u_phi = rng.next_float();
        const float u_r = rng.next_float();
        direction = cosine_direction_about(reflect ? n : -n, u_phi, u_r);
        origin = position + direction * kVertexOffset;
    }
}

ElementRadiationResult run_element_rt_cpu(const EmbreeSceneManager& scene, std::int32_t n_samples,
                                          std::int32_t /*max_depth*/, std::int32_t band_type,
                                          const float* sun_irradiance, const float* sky_diffuse_radiance,
                                          float sky_lw_radiance, float sun_x, float sun_y, float sun_z,
                                          bool two_sided, const float* sw_albedos,
                                          const float* /*sw_reflectance*/, const float* /*sw_back_reflectance*/,
                                          const float* /*sw_transmittance*/, std::int32_t n_threads) {
    ElementRadiationResult result;
    const std::int32_t n = scene.n_primitives();
    if (n < 1) return result;
    const auto count = static_cast<std::size_t>(n);
    result.top.assign(count, 0.0f);
    if (two_sided) result.bottom.assign(count, 0.0f);
    if (n_samples <= 0) return result;
    require_built_scene(scene);

    const EmbreeSceneManager::UseGuard in_use(scene);
    WorkerPool pool(n_threads);
    const std::vector<PrimitiveRecord> primitives = scene.build_primitive_table();
    const Vec3 sun = normalised_sun(sun_x, sun_y, sun_z);
    const double scale = kPi / static_cast<double>(n_samples);
    const bool direct_sun = band_type == 0 && sun_irradiance != nullptr && sun_irradiance[0] > 0.0f;

    // An element is handled whole by the worker that takes it, so its entries have one writer.
    pool.for_each_index(n, [&](int worker, std::int64_t e) {
        const PrimitiveRecord& prim = primitives[static_cast<std::size_t>(e)];
        const Vec3 normal = load_vec3(prim.normal);
        const float ns = dot(normal, sun);
        double top = 0.0;
        double bottom = 0.0;
        for (std::int32_t i = 0; i < n_samples; ++i) {
            Pcg32 rng = element_stream(i, e, worker);
            const Vec3 p = sample_triangle_point(prim, rng);
            const Vec3 top_origin = p + normal * kFaceOffset;
            {
                const float u_phi = rng.next_float();
                const float u_r = rng.next_float();
                const Vec3 d = cosine_direction_about(normal, u_phi, u_r);
                top += element_ray_radiance(scene, primitives, top_origin, d, band_type, sun_irradiance,
                                            sky_diffuse_radiance, sky_lw_radiance, sun, sw_albedos) *
                       scale;
            }
            const Vec3 bottom_origin = p - normal * kFaceOffset;
            if (two_sided) {
                const float u_phi = rng.next_float();
                const float u_r = rng.next_float();
                const Vec3 d = cosine_direction_about(-normal, u_phi, u_r);
                bottom += element_ray_radiance(scene, primitives, bottom_origin, d, band_type, sun_irradiance,
                                               sky_diffuse_radiance, sky_lw_radiance, sun, sw_albedos) *
                          scale;
            }
            if (!direct_sun) continue;
            const double direct = std::fabs(ns) * static_cast<double>(sun_irradiance[0]) / n_samples;
            if (ns > 0.0f && sun_visible(scene, top_origin, sun)) top += direct;
            if (two_sided && -ns > 0.0f && sun_visible(scene, bottom_origin, sun)) bottom += direct;
        }
        result.top[static_cast<std::size_t>(e)] = static_cast<float>(top);
        if (two_sided) result.bottom[static_cast<std::size_t>(e)] = static_cast<float>(bottom);
    });
    return result;
}

ElementRadiationResult run_radiation_field_cpu(const EmbreeSceneManager& scene, std::int32_t n_bands,
                                               std::int32_t n_samples, std::int32_t max_depth,
                                               const float* sun_irradiance, const float* sky_diffuse_radiance,
                                               const float* sky_directional_table, float sun_x, float sun_y,
                                               float sun_z, bool two_sided, const float* sw_albedos,
                                               const float* sw_reflectance, const float* sw_back_reflectance,
                                               const float* sw_transmittance, std::int32_t n_threads) {
    if (n_bands > kMaxElementBands) {
        throw std::invalid_argument("radiation field n_bands must not exceed 64");
    }
    ElementRadiationResult result;
    const std::int32_t n = scene.n_primitives();
    if (n < 1 || n_bands < 1) return result;
    const auto count = static_cast<std::size_t>(n);
    const std::size_t tally = count * static_cast<std::size_t>(n_bands);
    result.top.assign(tally, 0.0f);
    if (two_sided) result.bottom.assign(tally, 0.0f);
    result.sunlit_fraction.assign(count, 0.0f);
    if (n_samples <= 0) return result;
    require_built_scene(scene);
    if (sky_directional_table == nullptr && sky_diffuse_radiance == nullptr) require_scene_sky_in_table(scene, n_bands);

    const EmbreeSceneManager::UseGuard in_use(scene);
    WorkerPool pool(n_threads);
    const std::vector<PrimitiveRecord> primitives = scene.build_primitive_table();
    RadiationFieldInputs inputs;
    inputs.n_bands = n_bands;
    inputs.max_depth = max_depth;
    inputs.sun_irradiance = sun_irradiance;
    inputs.sky_diffuse_radiance = sky_diffuse_radiance;
    inputs.sky_directional_table = sky_directional_table;
    inputs.sun = normalised_sun(sun_x, sun_y, sun_z);
    inputs.sw_albedos = sw_albedos;
    inputs.sw_reflectance = sw_reflectance;
    inputs.sw_back_reflectance = sw_back_reflectance;
    inputs.sw_transmittance = sw_transmittance;
    inputs.n_elements = n;
    const Vec3 sun = inputs.sun;
    const double scale = kPi / static_cast<double>(n_samples);
    const double per_sample = 1.0 / static_cast<double>(n_samples);

    pool.for_each_index(n, [&](int worker, std::int64_t e) {
        const PrimitiveRecord& prim = primitives[static_cast<std::size_t>(e)];
        const Vec3 normal = load_vec3(prim.normal);
        const float ns = dot(normal, sun);
        double top[kMaxElementBands] = {};
        double bottom[kMaxElementBands] = {};
        double sunlit = 0.0;
        for (std::int32_t i = 0; i < n_samples; ++i) {
            Pcg32 rng = element_stream(i, e, worker);
            const Vec3 p = sample_triangle_point(prim, rng);
            const Vec3 top_origin = p + normal * kFaceOffset;
            double path[kMaxElementBands];
            {
                const float u_phi = rng.next_float();
                const float u_r = rng.next_float();
                std::fill(path, path + n_bands, 0.0);
                radiation_field_path_radiance(scene, primitives, top_origin, cosine_direction_about(normal, u_phi, u_r),
                                              path, rng, inputs);
                for (std::int32_t b = 0; b < n_bands; ++b) top[b] += path[b] * scale;
            }
            const Vec3 bottom_origin = p - normal * kFaceOffset;
            if (two_sided) {
                const float u_phi = rng.next_float();
                const float u_r = rng.next_float();
                std::fill(path, path + n_bands, 0.0);
                radiation_field_path_radiance(scene, primitives, bottom_origin,
                                              cosine_direction_about(-normal, u_phi, u_r), path, rng, inputs);
                for (std::int32_t b = 0; b < n_bands; ++b) bottom[b] += path[b] * scale;
            }
            if (sun_irradiance == nullptr) continue;
            const double cosine = std::fabs(ns);
            const auto add_direct = [&](double* face) {
                sunlit += per_sample;
                for (std::int32_t b = 0; b < n_bands; ++b) face[b] += sun_irradiance[b] * cosine * per_sample;
            };
            if (ns > 0.0f && sun_visible(scene, top_origin, sun)) add_direct(top);
            if (two_sided && -ns > 0.0f && sun_visible(scene, bottom_origin, sun)) add_direct(bottom);
        }
        for (std::int32_t b = 0; b < n_bands; ++b) {
            const std::size_t index = static_cast<std::size_t>(b) * count + static_cast<std::size_t>(e);
            result.top[index] = static_cast<float>(top[b]);
            if (two_sided) result.bottom[index] = static_cast<float>(bottom[b]);
        }
        result.sunlit_fraction[static_cast<std::size_t>(e)] = static_cast<float>(sunlit);
    });
    return result;
}

}  // namespace vorn::embree
