/*
 * Estimates, per band, what reaches the two faces of sample leaves by tracing rays through the
 * scene on a worker pool. The request is checked and its arrays are bundled into path inputs; each
 * worker then takes a sample, builds its starting list of media, and traces that sample's rays
 * band by band. Results are band-major arrays shared by all workers, where a worker writes only
 * the entries of the sample it holds, so no locking is needed. The scene must be built before a
 * run that traces rays.
 */
#include "embree/embree_turbid_leaf_rrt.h"

#include <cmath>
#include <stdexcept>

#include "core/element_roles.h"
#include "core/random_streams.h"
#include "core/scene_checks.h"
#include "core/turbid_leaf_paths.h"
#include "core/workflow_input_checks.h"
#include "embree/element_scene_checks.h"
#include "embree/path_scene.h"
#include "embree/worker_pool.h"

namespace vorn::embree {

// Hands on the request's pointers rather than copies of the arrays, so the caller's arrays must
// outlive the tracing. The sun direction is copied as given, without normalising it here.
TurbidLeafPathInputs turbid_leaf_path_inputs(const TurbidLeafRrtCpuRequest& request) {
    TurbidLeafPathInputs in;
    in.n_bands = request.n_bands;
    in.max_depth = request.max_depth;
    in.sun_irradiance = request.sun_irradiance;
    in.sky_diffuse_radiance = request.sky_diffuse_radiance;
    in.sky_directional_table = request.sky_directional_table;
    in.medium_reflectance = request.medium_reflectance;
    in.medium_back_reflectance = request.medium_back_reflectance;
    in.medium_transmittance = request.medium_transmittance;
    in.thermal_mode = request.thermal_mode;
    in.instance_lw_radiance = request.instance_lw_radiance;
    in.instance_emissivity = request.instance_emissivity;
    for (int c = 0; c < 3; ++c) in.sun_direction[c] = request.sun_direction[c];
    return in;
}

TurbidLeafRrtResult run_turbid_leaf_rrt_cpu(const EmbreeSceneManager& scene, const TurbidLeafRrtCpuRequest& request) {
    const std::int64_t start_ns = monotonic_ns();
    TurbidLeafRrtResult result;
    const std::int32_t n_samples = request.n_samples;
    const std::int32_t n_bands = request.n_bands;
    if (n_samples < 1 || n_bands < 1) return result;
    const std::size_t samples = static_cast<std::size_t>(n_samples);
    // Widened before multiplying, so large sample and band counts do not overflow 32 bits; 1000
    // samples in 3 bands give 3000 entries.
    const std::size_t tally = samples * static_cast<std::size_t>(n_bands);
    result.top.assign(tally, 0.0f);
    result.bottom.assign(tally, 0.0f);
    result.direct_top.assign(tally, 0.0f);
    result.direct_bottom.assign(tally, 0.0f);
    result.sunlit_probability.assign(samples, 0.0f);
    // The tallies are already sized, so a request without rays returns zeros of full length, and
    // does so before any scene check can throw.
    if (request.rays_per_sample <= 0) return result;
    require_built_scene(scene);
    backend::require_leaf_path_spectra(scene.description(), n_bands);
    if (backend::sun_shines(request.sun_irradiance, static_cast<std::size_t>(n_bands))) {
        require_sun_ray_repetitions(scene, load_vec3(request.sun_direction));
    }
    // The scene's own sky is checked only when the request brings neither form of sky radiance.
    if (request.sky_directional_table == nullptr && request.sky_diffuse_radiance == nullptr) {
        require_scene_sky_in_table(scene, n_bands);
    }

    // Declared before the pool and the view, so it is destroyed after both and covers their whole
    // lifetime.
    const EmbreeSceneManager::UseGuard in_use(scene);
    WorkerPool pool(0);
    // The view receives the address of this vector, which must therefore stay alive and unchanged
    // while rays are traced.
    const std::vector<std::uint8_t> instance_roles = backend::element_instance_roles(scene.description());
    const EmbreePathScene view(scene, nullptr, nullptr, nullptr, &instance_roles);
    const TurbidLeafPathInputs inputs = turbid_leaf_path_inputs(request);

    // A sample is handled whole by the worker that takes it, so its entries have one writer, and its rays'
    // streams are keyed by the sample alone: identical calls give identical results whatever the workers,
    // and the device programs draw the same numbers.
    const std::int64_t rays_per_item = std::int64_t{n_bands} * request.rays_per_sample;
    pool.for_each_index(n_samples, items_per_batch(rays_per_item), [&](int, std::int64_t k) {
        const Vec3 x = load_vec3(request.positions + 3 * k);
        const Vec3 n = normalize(load_vec3(request.normals + 3 * k));
        const std::int32_t own_instance = request.instance_ids != nullptr ? request.instance_ids[k] : -1;
        const ActiveMediumList initial =
            leaf_sample_media(request.active_medium_offsets, request.active_medium_ids, request.active_instance_ids, k,
                              request.medium_ids[k], own_instance);

        for (std::int32_t b = 0; b < n_bands; ++b) {
            double top = 0.0;
            double bottom = 0.0;
            // Band-major: with 100 samples, band 2 of sample 5 lands at 2 * 100 + 5 = 205.
            const std::size_t index = static_cast<std::size_t>(b) * samples + static_cast<std::size_t>(k);
            for (std::int32_t r = 0; r < request.rays_per_sample; ++r) {
                Pcg32 rng = leaf_sample_stream(b, k, r, request.seed);
                const LeafDirectSun sun =
                    turbid_leaf_ray(view, inputs, x, n, initial, b, r, request.rays_per_sample, rng, top, bottom);
                if (!sun.present) continue;
                // Assigned, not summed: if several rays of a sample report the sun, the last one's
                // value stands. The probability has one entry per sample, so band 0 alone writes
                // it.
                if (sun.unobstructed) (sun.top ? result.direct_top : result.direct_bottom)[index] = sun.direct;
                if (b == 0) result.sunlit_probability[static_cast<std::size_t>(k)] = sun.sunlit_probability;
            }
            // Summed in double over the rays and narrowed once; no division by the ray count
            // happens here, as the ray call itself is given that count.
            result.top[index] = static_cast<float>(top);
            result.bottom[index] = static_cast<float>(bottom);
        }
    }, report_batches(request.batch_report, n_samples, start_ns));
    return result;
}

}  // namespace vorn::embree
