/*
 * Turns a photon budget and a list of directions into reflectance values by running the backward
 * tracer once per direction, or twice when the depth-limit probe asks for it. The budget first
 * becomes a sample count shared by all views, then the footprint is checked, and the loop builds a
 * sheared camera for each direction, renders, averages the pixels per band and scales the mean by
 * footprint area and the direction's upward cosine. The probe render feeds a separate per-band sum
 * that never alters the reflectance.
 */
#include "embree/brf.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "core/depth_limit_tail.h"
#include "core/scene_checks.h"
#include "core/workflow_input_checks.h"
#include "embree/backward_tracer.h"

namespace vorn::embree {

// The clamp lets the work differ from the budget: 1,000,000 photons over 5 directions give
// 1,000,000 / 5120 = 195 samples, while 1,000 photons over one direction still give 16. The inner
// maximum avoids dividing by zero when there are no directions.
std::int64_t brf_samples_per_pixel(std::int64_t num_photons, std::int64_t n_directions) {
    const std::int64_t spp = num_photons / std::max<std::int64_t>(1, n_directions * kBrfPixels);
    return std::clamp(spp, kBrfMinSpp, kBrfMaxSpp);
}

BrfResult run_brf_cpu(const EmbreeSceneManager& scene, const float* directions, std::int64_t n_values,
                      std::int64_t num_photons, std::int32_t max_depth, const BrfProgress& after_direction) {
    backend::require_photon_count(num_photons);
    if (max_depth < 1) throw std::invalid_argument("BRF photon count and maximum depth must be positive");
    const std::int64_t n_dirs = n_values / 3;
    const std::int64_t spp = brf_samples_per_pixel(num_photons, n_dirs);

    // Held across the progress calls too: a callable that tries to change the scene between two views
    // is refused, so every direction sees the same scene.
    const EmbreeSceneManager::UseGuard in_use(scene);
    const SensorConfig& caller_sensor = scene.description().sensor();
    BrfResult result;
    result.n_directions = static_cast<std::int32_t>(n_dirs);
    result.n_bands = scene.description().n_bands();
    const std::int64_t bands = std::max(result.n_bands, 0);
    result.brf.assign(static_cast<std::size_t>(n_dirs * bands), 0.0f);
    std::vector<double> depth_limited(static_cast<std::size_t>(bands), 0.0);
    result.execution = make_execution_identity(NativeBackend::embree, NativeWorkflow::optical_brf, "cpu");

    // every view covers the same footprint [0, W] x [0, H] of the measurement plane
    const backend::ForwardFootprint footprint = backend::forward_footprint(scene.description());
    const float w = footprint.x;
    const float h = footprint.y;
    // Written as a negated conjunction so that a NaN extent fails too; the product is tested
    // because two finite sides can overflow to infinity.
    if (!(w > 0.0f && h > 0.0f && std::isfinite(w * h))) {
        throw std::invalid_argument("BRF needs periodic tiling or a sensor footprint (ortho_w, ortho_h) above zero");
    }
    const float plane = scene.description().measurement_plane_height();
    // the cameras stand above everything in the scene and above the caller's camera
    const float m = std::max(std::max(1.0f, scene.max_height() - scene.min_height() + 1.0f),
                             std::fabs(caller_sensor.camera_to_world[11] - plane));
    const float area = w * h;

    const backend::DepthLimitProbe probe = backend::depth_limit_probe(max_depth, spp, result.n_bands);
    const auto start = std::chrono::steady_clock::now();
    for (std::int64_t k = 0; k < n_dirs; ++k) {
        float dx = directions[3 * k];
        float dy = directions[3 * k + 1];
        float dz = directions[3 * k + 2];
        const float norm2 = dx * dx + dy * dy + dz * dz;
        // Checked inside the loop, so a bad direction throws only after the earlier ones were
        // rendered and reported, and their results are lost.
        if (!(norm2 > 0.0f)) throw std::invalid_argument("BRF observation directions must be nonzero");
        const float inv = 1.0f / std::sqrt(norm2);
        dx *= inv;
        dy *= inv;
        dz *= inv;
        // The lower bound on dz also keeps m / dz below a thousand times m.
        if (!(dz > 0.001f)) throw std::invalid_argument("BRF observation directions must point upward");

        SensorConfig view = caller_sensor;
        view.type = 0;
        view.width = kBrfImageSide;
        view.height = kBrfImageSide;
        view.ortho_width = w;
        view.ortho_height = h;
        // Distance along the direction that climbs exactly m: with m = 10 and dz = 0.5 it is 20,
        // which puts the camera 10 above the plane.
        const float reach = m / dz;
        // The x and y axes stay horizontal instead of turning with the view, so the image is the
        // footprint shifted along the direction, and its centre projects back to (w / 2, h / 2) on
        // the plane.
        const float camera_to_world[16] = {1.0f, 0.0f, dx, dx * reach + w / 2.0f,  //
                                           0.0f, 1.0f, dy, dy * reach + h / 2.0f,  //
                                           0.0f, 0.0f, dz, dz * reach + plane,     //
                                           0.0f, 0.0f, 0.0f, 1.0f};
        std::copy(camera_to_world, camera_to_world + 16, view.camera_to_world);

        const OpticalBackwardResult image = run_backward_cpu(scene, view, static_cast<std::int32_t>(spp), max_depth, 3, 0,
                                                             ProgressCallback{}, OpticalOutputSelection{});
        const std::vector<double> tail =
            probe.spp > 0 ? backend::depth_limit_tail(run_backward_cpu(scene, view, probe.spp, probe.max_depth, 3, 0,
                                                                       ProgressCallback{}, probe.outputs),
                                                      max_depth)
                          : std::vector<double>(static_cast<std::size_t>(bands), 0.0);
        for (std::int64_t b = 0; b < bands; ++b) {
            // Scaled like the reflectance below, so the two can be compared.
            depth_limited[static_cast<std::size_t>(b)] += tail[static_cast<std::size_t>(b)] * area * dz;
            double sum = 0.0;
            for (std::int64_t p = 0; p < kBrfPixels; ++p) sum += image.payload[static_cast<std::size_t>(p * bands + b)];
            // 0x1p-10 is 1 / 1024, the inverse of kBrfPixels, and must change together with
            // kBrfImageSide.
            const float mean = static_cast<float>(sum * 0x1p-10);
            result.brf[static_cast<std::size_t>(k * bands + b)] = mean * area * dz;
        }
        if (after_direction) {
            const auto elapsed_ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
            // Capped because the 16-sample minimum can trace more than was requested: 16,384
            // samples for a budget of 1,000.
            after_direction(std::min<std::int64_t>(spp * kBrfPixels * (k + 1), num_photons), num_photons,
                            static_cast<float>(static_cast<double>(elapsed_ns) / 1e6));
        }
    }
    result.depth_limited.assign(depth_limited.begin(), depth_limited.end());
    return result;
}

}  // namespace vorn::embree
