// Backward image simulation: one path per pixel and sample, traced by __raygen__backward (or
// __raygen__backward_turbid with optical turbid media) in row tiles and batches of samples.
#include <stdexcept>

#include "core/scene_checks.h"
#include "core/workflow_input_checks.h"
#include "optix/optix_context.h"
#include "optix/launch_planning.h"
#include "optix/optix_scene_manager.h"
#include "optix/simulator.h"

namespace vorn {

using optix::DeviceMemory;

namespace {

std::vector<float> scaled(const std::vector<double>& sums, double scale) {
    std::vector<float> out(sums.size());
    for (std::size_t i = 0; i < sums.size(); ++i) out[i] = static_cast<float>(sums[i] * scale);
    return out;
}

}  // namespace

OpticalBackwardResult Simulator::simulate(SceneManager& scene, std::int32_t spp, std::int32_t max_depth,
                                          ProgressCallback progress, const OpticalOutputSelection& outputs) {
    context_->make_current();
    if (!scene.is_built()) throw std::runtime_error("Scene not built. Call scene.build() first.");
    // the progress callable runs between launches: it may not change the scene the launches read
    const backend::SceneDescription::UseGuard in_use(scene.description());
    optix::check_backward_request(scene.description(), outputs);
    backend::require_samples_per_pixel(spp);
    backend::require_path_depths(max_depth, 0);
    backend::require_backward_repetitions(scene.description(), scene.description().sensor(), scene.min_height(),
                                          scene.max_height());
    ensure_main_pipeline();
    optix::LaunchParams params{};
    scene.make_launch_params(params.scene);
    optix::check_observation_bands(params.scene);
    build_main_sbt(scene);
    const OptixShaderBindingTable& sbt = params.scene.num_optical_turbid_media >= 1 ? sbt_turbid_ : sbt_main_;

    const std::int32_t width = params.scene.sensor.width;
    const std::int32_t height = params.scene.sensor.height;
    const std::int32_t bands = params.scene.n_bands;
    const optix::BackwardTiling tiling = optix::plan_backward_tiles(width, height);
    backend::require_sensor_image(width, height);
    ensure_path_buffers(width * tiling.rows_per_tile, bands);

    const std::int64_t pixels = static_cast<std::int64_t>(width) * height;
    const std::uint64_t values = static_cast<std::uint64_t>(pixels) * static_cast<std::uint64_t>(bands);
    if (!film_ || pixels != film_pixels_ || bands != film_bands_) {
        film_.allocate(values * sizeof(float), "film");
        film_pixels_ = pixels;
        film_bands_ = bands;
    }
    const std::int32_t order_slots = outputs.scattering_order ? outputs.max_output_order + 2 : 0;
    DeviceMemory diag_sum;
    DeviceMemory diag_sumsq;
    DeviceMemory aov;
    DeviceMemory order;
    if (outputs.standard_error) {
        diag_sum.allocate(values * sizeof(double), "diagnostic sum alloc");
        diag_sum.zero("diagnostic sum zero");
        diag_sumsq.allocate(values * sizeof(double), "diagnostic sumsq alloc");
        diag_sumsq.zero("diagnostic sumsq zero");
    }
    if (outputs.event_aov) {
        aov.allocate(4 * values * sizeof(double), "AOV alloc");
        aov.zero("AOV zero");
    }
    if (outputs.scattering_order) {
        order.allocate(static_cast<std::uint64_t>(order_slots) * values * sizeof(double), "scattering-order alloc");
        order.zero("scattering-order zero");
    }
    film_.zero("film zero");

    params.film = film_.as<float>();
    params.diag_sum = diag_sum.as<double>();
    params.diag_sumsq = diag_sumsq.as<double>();
    params.aov = aov.as<double>();
    params.order_tally = order.as<double>();
    params.order_slots = order_slots;
    params.max_output_order = outputs.max_output_order;
    params.width = width;
    params.height = height;
    params.hits = hits_.as<void>();
    params.rngs = rngs_.as<void>();
    params.n_paths = width * tiling.rows_per_tile;
    params.n_bands = bands;
    params.tp = tp_.as<float>();
    params.rad = rad_.as<float>();
    params.max_depth = max_depth;
    params.rr_depth = 3;
    params.spp = spp;

    const std::int64_t start = monotonic_ns();
    for (const optix::SampleBatch& batch : optix::plan_sample_batches(spp)) {
        params.sample_offset = batch.sample_offset;
        params.samples_this_launch = batch.samples;
        params.seed = static_cast<std::uint32_t>(batch.sample_offset);
        for (std::int32_t t = 0; t < tiling.tiles; ++t) {
            params.tile_first_row = t * tiling.rows_per_tile;
            params.tile_rows = std::min(tiling.rows_per_tile, height - params.tile_first_row);
            launch(pipeline_main_.get(), sbt, params, static_cast<unsigned int>(width),
                   static_cast<unsigned int>(params.tile_rows), 1, "params", "launch");
        }
        optix::synchronize_device("sync");
        if (progress) progress(batch.completed, spp, elapsed_ms_since(start));
    }

    OpticalBackwardResult result;
    result.width = width;
    result.height = height;
    result.n_bands = bands;
    result.order_slots = order_slots;
    result.execution = make_execution_identity(NativeBackend::optix, NativeWorkflow::optical_backward, "cuda");
    result.payload.resize(values);
    film_.download(result.payload.data(), values * sizeof(float), "download");
    if (outputs.standard_error) {
        std::vector<double> sums(values);
        std::vector<double> squares(values);
        diag_sum.download(sums.data(), values * sizeof(double), "diagnostic sum download");
        diag_sumsq.download(squares.data(), values * sizeof(double), "diagnostic sumsq download");
        result.standard_error = optix::standard_error_from_sums(sums, squares, spp);
    }
    if (outputs.event_aov) {
        std::vector<double> sums(4 * values);
        aov.download(sums.data(), sums.size() * sizeof(double), "AOV download");
        result.event_aov = scaled(sums, optix::per_sample_scale(spp));
    }
    if (outputs.scattering_order) {
        std::vector<double> sums(static_cast<std::uint64_t>(order_slots) * values);
        order.download(sums.data(), sums.size() * sizeof(double), "scattering-order download");
        result.scattering_order = scaled(sums, optix::per_sample_scale(spp));
    }
    return result;
}

}  // namespace vorn
