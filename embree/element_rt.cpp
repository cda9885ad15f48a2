#include "embree/element_rt.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/element_paths.h"
#include "core/element_roles.h"
#include "core/random_streams.h"
#include "core/workflow_input_checks.h"
#include "embree/element_scene_checks.h"
#include "embree/path_scene.h"
#include "embree/worker_pool.h"

namespace vorn::embree {

namespace {

Vec3 normalised_sun(float x, float y, float z) { return normalize(Vec3{x, y, z}); }

}  // namespace

ElementRadiationResult run_element_rt_cpu(const EmbreeSceneManager& scene, std::int32_t n_samples,
                                          std::int32_t max_depth, std::int32_t band_type,
                                          const float* sun_irradiance, const float* sky_diffuse_radiance,
                                          float sky_lw_radiance, float sun_x, float sun_y, float sun_z,
                                          bool two_sided, const float* sw_albedos,
                                          const float* /*sw_reflectance*/, const float* /*sw_back_reflectance*/,
                                          const float* /*sw_transmittance*/, std::int32_t n_threads,
                                          const ProgressCallback& batch_report) {
    const std::int64_t start_ns = monotonic_ns();
    backend::require_element_run(n_samples, max_depth);
    backend::require_band_type(band_type);
    ElementRadiationResult result;
    const std::int32_t n = scene.description().n_primitives();
    if (n < 1) return result;
    const auto count = static_cast<std::size_t>(n);
    result.top.assign(count, 0.0f);
    if (two_sided) result.bottom.assign(count, 0.0f);
    if (n_samples <= 0) return result;
    require_built_scene(scene);
    const Vec3 sun = normalised_sun(sun_x, sun_y, sun_z);
    // a shining sun's shadow rays are traced in the shortwave only
    if (band_type != 1 && backend::sun_shines(sun_irradiance, 1)) require_sun_ray_repetitions(scene, sun);

    const EmbreeSceneManager::UseGuard in_use(scene);
    WorkerPool pool(n_threads);
    // what the last build or refit traced, whole: its roles, scenes and primitives, in that order, so that the
    // scratch of measuring the roles and of building the scenes is given back before the primitive table takes
    // its room (with it first, the process peaked at it plus that scratch)
    const std::shared_ptr<const TracedScene> traced = scene.description().traced_record();
    const std::vector<std::uint8_t> roles = backend::element_path_roles(*traced, scene.description().ground_terms());
    const BuiltScenes& traced_scenes = scene.element_scenes(*traced);
    const std::vector<PrimitiveRecord> primitives = scene.description().build_primitive_table();
    const EmbreePathScene view(scene, &primitives, &roles, &traced_scenes);
    ElementBandInputs inputs;
    inputs.band_type = band_type;
    inputs.sun_irradiance = sun_irradiance;
    inputs.sky_diffuse_radiance = sky_diffuse_radiance;
    inputs.sky_lw_radiance = sky_lw_radiance;
    inputs.sun = sun;
    inputs.two_sided = two_sided;
    inputs.sw_albedos = sw_albedos;
    inputs.n_samples = n_samples;

    // An element is handled whole by the worker that takes it, so its entries have one writer, and its
    // samples' streams are keyed by the element alone: identical calls give identical results whatever
    // the workers, and the device programs draw the same numbers.
    pool.for_each_index(n, items_per_batch(n_samples), [&](int, std::int64_t e) {
        const PrimitiveRecord& prim = primitives[static_cast<std::size_t>(e)];
        double top = 0.0;
        double bottom = 0.0;
        for (std::int32_t i = 0; i < n_samples; ++i) {
            Pcg32 rng = element_stream(i, e);
            element_band_sample(view, static_cast<std::int32_t>(e), prim, inputs, rng, top, bottom);
        }
        result.top[static_cast<std::size_t>(e)] = static_cast<float>(top);
        if (two_sided) result.bottom[static_cast<std::size_t>(e)] = static_cast<float>(bottom);
    }, report_batches(batch_report, n, start_ns));
    return result;
}

ElementRadiationResult run_radiation_field_cpu(const EmbreeSceneManager& scene, std::int32_t n_bands,
                                               std::int32_t n_samples, std::int32_t max_depth,
                                               const float* sun_irradiance, const float* sky_diffuse_radiance,
                                               const float* sky_directional_table, float sun_x, float sun_y,
                                               float sun_z, bool two_sided, const float* sw_albedos,
                                               const float* sw_reflectance, const float* sw_back_reflectance,
                                               const float* sw_transmittance, std::int32_t n_threads,
                                               const ProgressCallback& batch_report) {
    const std::int64_t start_ns = monotonic_ns();
    backend::require_element_run(n_samples, max_depth);
    if (n_bands > kMaxElementBands) {
        throw std::invalid_argument("radiation field n_bands must not exceed 64");
    }
    ElementRadiationResult result;
    const std::int32_t n = scene.description().n_primitives();
    if (n < 1 || n_bands < 1) return result;
    const auto count = static_cast<std::size_t>(n);
    const std::size_t tally = count * static_cast<std::size_t>(n_bands);
    result.top.assign(tally, 0.0f);
    if (two_sided) result.bottom.assign(tally, 0.0f);
    result.sunlit_fraction.assign(count, 0.0f);
    if (n_samples <= 0) return result;
    require_built_scene(scene);
    if (sky_directional_table == nullptr && sky_diffuse_radiance == nullptr) require_scene_sky_in_table(scene, n_bands);
    const Vec3 sun = normalised_sun(sun_x, sun_y, sun_z);
    // with a sun, every face's sunlit fraction comes from its shadow rays, whatever the irradiance
    if (sun_irradiance != nullptr) require_sun_ray_repetitions(scene, sun);

    const EmbreeSceneManager::UseGuard in_use(scene);
    WorkerPool pool(n_threads);
    // what the last build or refit traced, whole: its roles, scenes and primitives, in that order, so that the
    // scratch of measuring the roles and of building the scenes is given back before the primitive table takes
    // its room (with it first, the process peaked at it plus that scratch)
    const std::shared_ptr<const TracedScene> traced = scene.description().traced_record();
    const std::vector<std::uint8_t> roles = backend::element_path_roles(*traced, scene.description().ground_terms());
    const BuiltScenes& traced_scenes = scene.element_scenes(*traced);
    const std::vector<PrimitiveRecord> primitives = scene.description().build_primitive_table();
    const EmbreePathScene view(scene, &primitives, &roles, &traced_scenes);
    RadiationFieldInputs inputs;
    inputs.n_bands = n_bands;
    inputs.max_depth = max_depth;
    inputs.sun_irradiance = sun_irradiance;
    inputs.sky_diffuse_radiance = sky_diffuse_radiance;
    inputs.sky_directional_table = sky_directional_table;
    inputs.sun = sun;
    inputs.sw_albedos = sw_albedos;
    inputs.sw_reflectance = sw_reflectance;
    inputs.sw_back_reflectance = sw_back_reflectance;
    inputs.sw_transmittance = sw_transmittance;
    inputs.n_elements = n;

    pool.for_each_index(n, items_per_batch(n_samples), [&](int, std::int64_t e) {
        const PrimitiveRecord& prim = primitives[static_cast<std::size_t>(e)];
        double top[kMaxElementBands] = {};
        double bottom[kMaxElementBands] = {};
        double sunlit = 0.0;
        for (std::int32_t i = 0; i < n_samples; ++i) {
            Pcg32 rng = element_stream(i, e);
            radiation_field_sample(view, static_cast<std::int32_t>(e), prim, inputs, two_sided, n_samples, rng, top, bottom,
                                   sunlit);
        }
        for (std::int32_t b = 0; b < n_bands; ++b) {
            const std::size_t index = static_cast<std::size_t>(b) * count + static_cast<std::size_t>(e);
            result.top[index] = static_cast<float>(top[b]);
            if (two_sided) result.bottom[index] = static_cast<float>(bottom[b]);
        }
        result.sunlit_fraction[static_cast<std::size_t>(e)] = static_cast<float>(sunlit);
    }, report_batches(batch_report, n, start_ns));
    return result;
}

}  // namespace vorn::embree
