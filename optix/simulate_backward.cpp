// Backward image simulation: one path per pixel and sample, traced by __raygen__backward (or
// __raygen__backward_turbid with optical turbid media) in row tiles and batches of samples.
#include <stdexcept>

#include "core/scene_checks.h"
#include "core/workflow_input_checks.h"
#include "optix/optix_context.h"
#include "optix/launch_planning.h"
#include "optix/optix_scene_manager.h"
#include "optix/simulator.h"
#include "optix/workflow_plans.h"

namespace vorn {

using optix::DeviceMemory;

namespace {

// Renders an image by launching row tiles within batches of samples, then reads the film and any
// requested tallies back to the host. simulate checks the request, readies the pipeline, scene
// block and shader binding table, and takes sizes, batches and tiles from one plan. The launch
// record is filled once; inside the loops just the sample range, seed and tile rows change. The
// film is a member reused between calls, while the tallies live for one call. Tallies are summed
// in double and become float results after the last launch.
std::vector<float> scaled(const std::vector<double>& sums, double scale) {
    std::vector<float> out(sums.size());
    for (std::size_t i = 0; i < sums.size(); ++i) out[i] = static_cast<float>(sums[i] * scale);
    return out;
}

// The per-call tallies the outputs ask for, zeroed; freed when the call ends.
struct BackwardTallies {
    DeviceMemory sum, sum_of_squares, aov, order;
};

// A tally that was not asked for stays unallocated. The download tests the same plan flags, so a
// condition changed here has to change there too. Fresh device memory has undefined contents,
// hence the zeroing straight after each allocation.
void allocate_backward_tallies(BackwardTallies& tallies, const optix::BackwardPlan& plan) {
    if (plan.standard_error) {
        tallies.sum.allocate(plan.values * sizeof(double), "diagnostic sum alloc");
        tallies.sum.zero("diagnostic sum zero");
        tallies.sum_of_squares.allocate(plan.values * sizeof(double), "diagnostic sumsq alloc");
        tallies.sum_of_squares.zero("diagnostic sumsq zero");
    }
    if (plan.event_aov) {
        tallies.aov.allocate(plan.aov_values * sizeof(double), "AOV alloc");
        tallies.aov.zero("AOV zero");
    }
    if (plan.scattering_order) {
        tallies.order.allocate(plan.order_values * sizeof(double), "scattering-order alloc");
        tallies.order.zero("scattering-order zero");
    }
}

// Expects the launches to have finished. The standard error needs both the sums and the sums of
// squares, while the AOV and scattering-order sums are just multiplied by the per-sample scale.
void download_backward_tallies(OpticalBackwardResult& result, const BackwardTallies& tallies,
                               const optix::BackwardPlan& plan, std::int32_t spp) {
    if (plan.standard_error) {
        std::vector<double> sums(plan.values);
        std::vector<double> squares(plan.values);
        tallies.sum.download(sums.data(), plan.values * sizeof(double), "diagnostic sum download");
        tallies.sum_of_squares.download(squares.data(), plan.values * sizeof(double), "diagnostic sumsq download");
        result.standard_error = optix::standard_error_from_sums(sums, squares, spp);
    }
    if (plan.event_aov) {
        std::vector<double> sums(plan.aov_values);
        tallies.aov.download(sums.data(), sums.size() * sizeof(double), "AOV download");
        result.event_aov = scaled(sums, optix::per_sample_scale(spp));
    }
    if (plan.scattering_order) {
        std::vector<double> sums(plan.order_values);
        tallies.order.download(sums.data(), sums.size() * sizeof(double), "scattering-order download");
        result.scattering_order = scaled(sums, optix::per_sample_scale(spp));
    }
}

// The checks that need neither device nor launch record.
void require_backward_request(const SceneManager& scene, std::int32_t spp, std::int32_t max_depth,
                              const OpticalOutputSelection& outputs) {
    optix::check_backward_request(scene.description(), outputs);
    backend::require_samples_per_pixel(spp);
    backend::require_path_depths(max_depth, 0);
    backend::require_backward_repetitions(scene.description(), scene.description().sensor(), scene.min_height(),
                                          scene.max_height());
}

}  // namespace

OpticalBackwardResult Simulator::simulate(SceneManager& scene, std::int32_t spp, std::int32_t max_depth,
                                          ProgressCallback progress, const OpticalOutputSelection& outputs) {
    // CUDA calls act on the calling thread's current context, so this precedes every allocation,
    // upload and launch below.
    context_->make_current();
    if (!scene.is_built()) throw std::runtime_error(scene.description().unbuilt_refusal("Scene not built. Call scene.build() first."));
    // the progress callable runs between launches: it may not change the scene the launches read
    const backend::SceneDescription::UseGuard in_use(scene.description());
    require_backward_request(scene, spp, max_depth, outputs);
    ensure_main_pipeline();
    optix::LaunchParams params{};
    scene.make_launch_params(params.scene);
    optix::check_observation_bands(params.scene);
    build_main_sbt(scene);
    // One optical turbid medium is enough to select the turbid table; with none the main table is
    // used. Both are launched on the same pipeline, so the table alone decides which records run.
    const OptixShaderBindingTable& sbt = params.scene.num_optical_turbid_media >= 1 ? sbt_turbid_ : sbt_main_;

    const optix::BackwardPlan plan =
        optix::plan_backward(params.scene.sensor.width, params.scene.sensor.height, params.scene.n_bands, spp, outputs);
    backend::require_sensor_image(plan.width, plan.height);
    ensure_path_buffers(plan.paths, plan.bands);
    // The film is kept while pixel and band counts stay the same. The new counts are recorded
    // after the allocation, so one that throws does not leave them describing a film that was
    // never made.
    if (!film_ || plan.pixels != film_pixels_ || plan.bands != film_bands_) {
        film_.allocate(plan.values * sizeof(float), "film");
        film_pixels_ = plan.pixels;
        film_bands_ = plan.bands;
    }
    BackwardTallies tallies;
    allocate_backward_tallies(tallies, plan);
    // A reused film still holds the previous call's image, so it is cleared on every call and not
    // just after an allocation.
    film_.zero("film zero");

    params.film = film_.as<float>();
    params.diag_sum = tallies.sum.as<double>();
    params.diag_sumsq = tallies.sum_of_squares.as<double>();
    params.aov = tallies.aov.as<double>();
    params.order_tally = tallies.order.as<double>();
    params.order_slots = plan.order_slots;
    params.max_output_order = outputs.max_output_order;
    params.width = plan.width;
    params.height = plan.height;
    params.hits = hits_.as<void>();
    params.rngs = rngs_.as<void>();
    params.n_paths = plan.paths;
    params.n_bands = plan.bands;
    params.tp = tp_.as<float>();
    params.rad = rad_.as<float>();
    params.max_depth = max_depth;
    params.rr_depth = 3;
    params.spp = spp;

    const std::int64_t start = monotonic_ns();
    // Batches are the outer loop, so all tiles of the image receive one sample range before the
    // next range starts, and progress always refers to the whole image.
    for (const optix::SampleBatch& batch : plan.batches) {
        params.sample_offset = batch.sample_offset;
        params.samples_this_launch = batch.samples;
        // The seed comes from the batch's offset alone: a batch starting at sample 64 uses seed 64
        // for each of its tiles. Repeating a request with the same batches therefore repeats the
        // seeds.
        params.seed = static_cast<std::uint32_t>(batch.sample_offset);
        for (const optix::BackwardTile& tile : plan.tiles) {
            // Launch indices restart at zero in every tile, so the first row is passed along: with
            // first_row 256 and 128 rows, launch row 5 is image row 261.
            params.tile_first_row = tile.first_row;
            params.tile_rows = tile.rows;
            launch(pipeline_main_.get(), sbt, params, static_cast<unsigned int>(plan.width),
                   static_cast<unsigned int>(tile.rows), 1, "params", "launch");
        }
        // optixLaunch returns before the device has finished. Waiting here makes the completed
        // count and elapsed time given to progress describe finished work.
        optix::synchronize_device("sync");
        if (progress) progress(batch.completed, spp, elapsed_ms_since(start));
    }

    OpticalBackwardResult result;
    result.width = plan.width;
    result.height = plan.height;
    result.n_bands = plan.bands;
    result.order_slots = plan.order_slots;
    result.execution = make_execution_identity(NativeBackend::optix, NativeWorkflow::optical_backward, "cuda");
    result.payload.resize(plan.values);
    // The film is copied as it stands; unlike the AOV and order tallies, no per-sample scale is
    // applied on the host.
    film_.download(result.payload.data(), plan.values * sizeof(float), "download");
    download_backward_tallies(result, tallies, plan, spp);
    return result;
}

}  // namespace vorn
