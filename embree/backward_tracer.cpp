#include "embree/backward_tracer.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/scene_checks.h"
#include "embree/backward_pixel_path.h"
#include "embree/element_scene_checks.h"
#include "embree/forward_common.h"
#include "embree/worker_pool.h"

namespace vorn::embree {

namespace {

std::vector<double> zeroed_tally(std::size_t length) { return std::vector<double>(length, 0.0); }

std::vector<float> scaled(const std::vector<double>& sums, double factor) {
    std::vector<float> out(sums.size());
    for (std::size_t i = 0; i < sums.size(); ++i) out[i] = static_cast<float>(sums[i] * factor);
    return out;
}

}  // namespace

void require_backward_scene(const EmbreeSceneManager& scene) {
    if (!scene.is_built()) throw std::runtime_error("Embree: build the scene before tracing rays");
    backend::require_backward_spectra(scene.description());
}

OpticalBackwardResult run_backward_cpu(const EmbreeSceneManager& scene, std::int32_t spp, std::int32_t max_depth,
                                       std::int32_t rr_depth, std::int32_t num_threads,
                                       const ProgressCallback& progress, const OpticalOutputSelection& selection) {
    return run_backward_cpu(scene, scene.sensor(), spp, max_depth, rr_depth, num_threads, progress, selection);
}

OpticalBackwardResult run_backward_cpu(const EmbreeSceneManager& scene, const SensorConfig& sensor,
                                       std::int32_t spp, std::int32_t max_depth, std::int32_t rr_depth,
                                       std::int32_t num_threads, const ProgressCallback& progress,
                                       const OpticalOutputSelection& selection) {
    max_depth = max_depth_from_environment(max_depth, "[CPU bwd]");
    // zero passes would divide the image by zero
    if (spp <= 0) throw std::invalid_argument("spp must be positive");
    require_backward_scene(scene);
    if (sensor.width < 0 || sensor.height < 0) throw std::invalid_argument("sensor width and height must not be negative");
    const std::int32_t bands = scene.n_bands();
    const std::size_t n = checked_tally_length({sensor.width, sensor.height, bands}, "backward image");
    std::int64_t order_slots = 0;
    if (selection.scattering_order) {
        order_slots = static_cast<std::int64_t>(selection.max_output_order) + 2;
        if (order_slots > INT32_MAX) throw std::overflow_error("max_output_order exceeds the scattering-order slots");
    }

    OpticalBackwardResult result;
    result.width = sensor.width;
    result.height = sensor.height;
    result.n_bands = bands;
    result.execution = make_execution_identity(NativeBackend::embree, NativeWorkflow::optical_backward, "cpu");
    result.payload.assign(n, 0.0f);

    WorkerPool pool(num_threads);
    const std::int64_t start_ns = monotonic_ns();
    std::vector<double> sum = zeroed_tally(n);
    std::vector<double> sumsq = selection.standard_error ? zeroed_tally(n) : std::vector<double>{};
    std::vector<double> events =
        selection.event_aov ? zeroed_tally(checked_tally_length({kEventPlanes, static_cast<std::int64_t>(n)},
                                                                "backward event AOV"))
                            : std::vector<double>{};
    std::vector<double> orders =
        order_slots > 0 ? zeroed_tally(checked_tally_length({order_slots, static_cast<std::int64_t>(n)},
                                                            "backward scattering orders"))
                        : std::vector<double>{};

    BackwardContext context;
    context.scene = &scene;
    context.table = scene.spectral_params().data();
    context.materials = scene.materials().data();
    context.sensor = sensor;
    context.terrain_following = scene.terrain_following();
    context.n_bands = bands;
    context.n_values = static_cast<std::int64_t>(n);
    context.max_depth = max_depth;
    context.rr_depth = rr_depth;
    context.event_aov = selection.event_aov;
    context.order_slots = static_cast<std::int32_t>(order_slots);
    context.radiance_mode = scene.radiance_mode();
    context.sun = load_vec3(scene.emitter().direction);
    context.sun_offset = scene.emitter().spectral_offset;
    context.n_primitives = scene.n_primitives();
    context.n_instances = scene.num_instances();
    context.max_height = scene.max_height();
    context.tallies.sum = sum.data();
    context.tallies.sumsq = sumsq.empty() ? nullptr : sumsq.data();
    context.tallies.events = events.empty() ? nullptr : events.data();
    context.tallies.orders = orders.empty() ? nullptr : orders.data();
    const turbid::ResidentSpectralSources resident_sources(scene.turbid_fields(), scene.turbid_domains(),
                                                           scene.turbid_states());
    context.resident_sources = &resident_sources;

    std::vector<PixelPathScratch> scratch(static_cast<std::size_t>(pool.size()));
    const bool media = scene.num_optical_turbid_media() > 0;
    const std::int32_t width = sensor.width;
    {
        // a progress callable that tries to change the scene is refused instead of racing the workers
        const EmbreeSceneManager::UseGuard in_use(scene);
        pool.run_passes(
            spp, sensor.height,
            [&](int worker, int pass, int row) {
                PixelPathScratch& s = scratch[static_cast<std::size_t>(worker)];
                for (std::int32_t x = 0; x < width; ++x) {
                    if (media) {
                        trace_pixel_media(context, x, row, pass, s);
                    } else {
                        trace_pixel(context, x, row, pass, s);
                    }
                }
            },
            progress ? std::function<void(int)>{[&](int pass) {
                progress(pass + 1, spp, elapsed_ms_since(start_ns));
            }}
                     : std::function<void(int)>{});
    }

    const double inv = 1.0 / static_cast<double>(spp);
    result.payload = scaled(sum, inv);
    if (selection.standard_error) {
        result.standard_error.assign(n, 0.0f);
        if (spp > 1) {
            for (std::size_t k = 0; k < n; ++k) {
                const double variance = (sumsq[k] - sum[k] * sum[k] * inv) / static_cast<double>(spp - 1);
                result.standard_error[k] = static_cast<float>(std::sqrt(std::max(0.0, variance) * inv));
            }
        }
    }
    if (selection.event_aov) result.event_aov = scaled(events, inv);
    if (order_slots > 0) {
        result.order_slots = static_cast<std::int32_t>(order_slots);
        result.scattering_order = scaled(orders, inv);
    }
    return result;
}

}  // namespace vorn::embree
