/*
 * Runs the forward flux simulation: photons are traced through the scene and their contributions
 * are gathered into grid columns per band, plus leaf, medium, terrain and escape tallies when the
 * scene holds turbid media. Arguments and scene are checked first, then the launch and the tally
 * layout are fixed, and only then do workers trace batches of photon indices. Each worker writes
 * to its own tallies and weight buffer, which are reduced into the result after all photons are
 * done. A tally has to be kept before tracing starts in order to be reduced afterwards.
 */
#include "embree/flux_tracer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "core/forward_tallies.h"
#include "core/scene_checks.h"
#include "core/workflow_input_checks.h"
#include "embree/element_scene_checks.h"
#include "embree/forward_common.h"
#include "embree/photon_scheduler.h"
#include "embree/scene_photon_source.h"
#include "embree/ray_query.h"
#include "embree/thread_tallies.h"
#include "embree/tracer_environment.h"
#include "embree/worker_pool.h"

namespace vorn::embree {

// Throws on bad dimensions, on a grid too large to index and on failed scene checks, all before a
// photon is traced. With decompose the set of returned columns changes, while the tracing call
// stays the same.
FluxResult run_flux_cpu(const EmbreeSceneManager& scene, std::int32_t nx, std::int32_t ny, std::int64_t num_photons,
                        std::int32_t n_bands, float prob_sun, std::int32_t max_bounces, std::int32_t max_depth,
                        std::int32_t rr_depth, std::int32_t threads, const ProgressCallback& progress, bool decompose) {
    if (nx < 1 || ny < 1 || n_bands < 1) {
        throw std::invalid_argument("flux grid dimensions and band count must be positive");
    }
    constexpr std::uint32_t kIndexMax = 2147483647u;
    const auto ux = static_cast<std::uint32_t>(nx);
    const auto uy = static_cast<std::uint32_t>(ny);
    const auto ub = static_cast<std::uint32_t>(n_bands);
    // Dividing first keeps the unsigned products from wrapping: the right side is evaluated only
    // once ux * uy is known to fit. A 20000 x 20000 grid has 400000000 cells and passes the first
    // test, but with 6 bands the limit is 2147483647 / 6 = 357913941 cells, so it throws.
    if (ux > kIndexMax / uy || ux * uy > kIndexMax / ub) {
        throw std::overflow_error("flux grid element count exceeds signed device index range");
    }
    backend::require_photon_count(num_photons);
    backend::require_path_depths(max_depth, rr_depth);
    // Replaced before the launch is built, so the depth returned here is the one that photons are
    // traced with.
    max_depth = max_depth_from_environment(max_depth, "[CPU flux]");

    backend::require_flux_footprint(scene.description());
    // The cell sizes in the tally run and the launch both come from this one extent, which keeps
    // the recorded columns in line with where photons start.
    const ForwardExtent extent = forward_extent(scene, nx, ny, num_photons);
    require_forward_scene(scene, n_bands, prob_sun);
    core::FluxTallyRun run;
    run.table = scene.description().spectral_params().data();
    run.n_bands = n_bands;
    run.nx = nx;
    run.ny = ny;
    run.cell_width = extent.cell_width;
    run.cell_depth = extent.cell_depth;
    run.max_bounces = max_bounces;
    run.terrain_instance_id = 0;  // the CPU flux takes instance 0 for the terrain
    const core::ForwardLaunch launch = forward_launch(scene, extent, nx, ny, prob_sun, n_bands, max_depth, rr_depth);
    const ForwardRayQuery rays(scene);

    // read once: the per-worker tallies and the pool must agree even when the processors the process may
    // use change meanwhile
    const int workers = resolve_worker_count(threads);
    // each worker's photon band weights
    PerWorker<ZeroedDoubles> weights(workers, [n_bands] { return padded_doubles(static_cast<std::size_t>(n_bands)); });
    std::printf("Forward flux (CPU): %lld photons, grid %dx%d, %d bands, max_bounces_record=%d, %d threads\n",
                static_cast<long long>(num_photons), nx, ny, n_bands, max_bounces, workers);
    // Pushes the line out before the long run, as stdout may be buffered when it is not a
    // terminal.
    std::fflush(stdout);
    const std::int64_t start_ns = monotonic_ns();

    const std::int32_t n_media = scene.description().num_optical_turbid_media();
    const bool has_media = n_media > 0;
    const std::size_t column_length = checked_tally_length({nx, ny, n_bands}, "flux grid tally");
    const auto bands = static_cast<std::size_t>(n_bands);
    RunTallies tallies(workers);
    for (const ForwardTallyRowInfo& row : kForwardTallyRowTable) {
        // The same test with the same decompose flag picks the columns to reduce after the run, so
        // the two loops must stay in step.
        if (flux_column_kept(row, decompose)) tallies.keep(row.id, column_length);
    }
    // the warnings read what entered and what the depth limit ended, whatever the result returns
    tallies.keep(kTallyIncident, bands);
    tallies.keep(kTallyDepthLimited, bands);
    // Declared outside the block below because run.leaves keeps a pointer into it that the workers
    // read during tracing.
    std::vector<std::int32_t> first_primitive;  // per instance, then the total
    if (has_media) {
        first_primitive = scene.description().get_instance_primitive_offsets();
        // Offsets {0, 2, 5} mean two instances with 5 triangles in all, hence the size less one as
        // the instance count.
        const std::int64_t triangles = first_primitive.back();
        run.absorption = true;
        run.leaves = {first_primitive.data(), static_cast<std::int64_t>(first_primitive.size()) - 1, triangles};
        tallies.keep(kTallyGrid, column_length);
        tallies.keep(kTallyGridDirect, column_length);
        tallies.keep(kTallyGridDiffuse, column_length);
        tallies.keep_leaf(checked_tally_length({triangles, n_bands}, "flux leaf tally"));
        tallies.keep(kTallyMedium, checked_tally_length({n_media, n_bands}, "flux medium tally"));
        tallies.keep(kTallyTerrain, bands);
        tallies.keep(kTallyEscaped, bands);
    }

    // The callback may run on several workers at once; the worker index selects the tallies and
    // weight buffer that belong to it alone.
    run_photon_neighbourhoods(
        scene, workers, launch, num_photons, start_ns,
        [&](int worker, const std::vector<std::int64_t>& photons) {
            WorkerTallies t = tallies.of(worker);
            double* band_weights = weights.of(worker).data();
            for (const std::int64_t index : photons) {
                // a tally per photon: it follows the columns of that photon's path
                core::FluxTally<WorkerTallies> tally(run, t);
                core::trace_forward_photon(launch, rays, tally, static_cast<std::uint64_t>(index), band_weights);
            }
        },
        progress);

    FluxResult result;
    constexpr auto members = forward_tally_members<FluxResult>();
    for (const ForwardTallyRowInfo& row : kForwardTallyRowTable) {
        // The member table is indexed by the row's id, which ties each reduced column to its field
        // in the result.
        if (flux_column_kept(row, decompose)) result.*members[row.id] = tallies.reduce(row.id);
    }
    if (has_media) {
        result.grid = tallies.reduce(kTallyGrid);
        result.grid_direct = tallies.reduce(kTallyGridDirect);
        result.grid_diffuse = tallies.reduce(kTallyGridDiffuse);
        // Reduced ahead of the leaf array because its size is passed to the conversion. The medium
        // values then follow the triangle values in one array: 5 triangles and 2 media in 3 bands
        // give 15 entries, then 6 more starting at index 15.
        const std::vector<float> media_sums = tallies.reduce(kTallyMedium);
        result.leaf = to_float(tallies.leaf(), workers, media_sums.size());
        result.leaf.insert(result.leaf.end(), media_sums.begin(), media_sums.end());
        result.terrain = tallies.reduce(kTallyTerrain);
        result.escaped = tallies.reduce(kTallyEscaped);
    }
    // Emitted and depth-limited sums are returned for every scene, whereas incident is filled,
    // with the same values as emitted, only when there are media.
    result.emitted = tallies.reduce(kTallyIncident);
    if (has_media) result.incident = result.emitted;
    result.depth_limited = tallies.reduce(kTallyDepthLimited);
    result.nx = nx;
    result.ny = ny;
    result.n_bands = n_bands;
    result.execution = make_execution_identity(NativeBackend::embree, NativeWorkflow::optical_flux, "cpu");
    return result;
}

}  // namespace vorn::embree
