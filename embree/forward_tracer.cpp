/*
 * Traces the photons of an fPAR or BRF request on CPU workers and packs their tallies into one
 * result. Control passes through the argument and scene checks, then fills a FparTallyRun that the
 * workers only read, then reserves arrays per worker in a RunTallies. run_photon_neighbourhoods
 * hands each worker lists of photon indices, which it traces into its own arrays. Afterwards the
 * arrays are reduced over the workers. The conditions around the keep calls before the loop and
 * the reduce calls after it belong together, so a change to one side needs the other.
 */
#include "embree/forward_tracer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "core/forward_tallies.h"
#include "core/scene_checks.h"
#include "core/unit_direction.h"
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

ForwardRadiationResult run_forward_cpu(const EmbreeSceneManager& scene, std::int32_t nx, std::int32_t ny,
                                       const std::vector<float>& layer_heights, std::int64_t num_photons,
                                       std::int32_t n_bands, bool per_leaf, float prob_sun,
                                       const float* brf_directions, std::int32_t num_brf_dirs,
                                       std::int32_t max_depth, std::int32_t rr_depth, std::int32_t threads,
                                       const ProgressCallback& progress, std::int32_t terrain_instance_id) {
    backend::require_path_depths(max_depth, rr_depth);
    // From here on max_depth is the value this call returns, and that is what the launch record
    // gets. The caller's own value was checked just before.
    max_depth = max_depth_from_environment(max_depth, "[CPU fwd]");
    backend::require_rising_layer_heights(layer_heights);
    // Tested before the cast below, so that an oversized list throws instead of wrapping to a
    // wrong layer count.
    if (layer_heights.size() - 1 > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::overflow_error("forward layer count exceeds the signed 32-bit range");
    }
    // The heights are layer boundaries, one more than the layers: {0, 1, 2.5} gives 2 layers.
    const auto n_layers = static_cast<std::int32_t>(layer_heights.size() - 1);
    // a grid without columns would be written at index -1
    if (nx < 1 || ny < 1 || n_bands < 1) {
        throw std::invalid_argument("forward grid dimensions and band count must be positive");
    }
    if (num_brf_dirs > 0 && brf_directions == nullptr) {
        throw std::invalid_argument("brf_directions must hold 3 * num_brf_dirs values");
    }
    if (num_brf_dirs > 0) {
        backend::require_directions(brf_directions, static_cast<std::size_t>(num_brf_dirs),
                                    "brf_directions must be nonzero with a finite squared length");
        backend::require_upward_views(brf_directions, static_cast<std::size_t>(num_brf_dirs));
    }
    backend::require_photon_count(num_photons);
    backend::require_terrain_instance(terrain_instance_id, scene.description().instances().size());

    require_forward_scene(scene, n_bands, prob_sun);
    backend::require_forward_footprint(scene.description());
    backend::require_brf_view_repetitions(scene.description(), brf_directions, num_brf_dirs, scene.min_height(),
                                          scene.max_height());
    // Divides by nx, ny and num_photons, so it has to follow the checks above.
    const ForwardExtent extent = forward_extent(scene, nx, ny, num_photons);
    core::FparTallyRun run;
    run.table = scene.description().spectral_params().data();
    run.n_bands = n_bands;
    run.nx = nx;
    run.ny = ny;
    run.cell_width = extent.cell_width;
    run.cell_depth = extent.cell_depth;
    // run holds bare pointers to the heights, the spectral table and the view directions. Their
    // owners must stay alive and unchanged until the last photon is traced.
    run.layer_heights = layer_heights.data();
    run.n_layers = n_layers;
    run.ordered_heights = core::heights_ordered(layer_heights.data(), n_layers);
    // Declared at function scope because the pointer from unit_directions may refer to it, and the
    // workers read that pointer much later.
    std::vector<float> unit_views;
    run.brf_directions =
        num_brf_dirs > 0 ? backend::unit_directions(brf_directions, num_brf_dirs, unit_views) : nullptr;
    // A negative view count becomes 0 here, so the BRF length below is 0 and neither BRF nor
    // albedo is reserved.
    run.num_brf_dirs = std::max(0, num_brf_dirs);
    run.terrain_instance_id = terrain_instance_id;

    // One entry per column, layer and band: 10 x 10 columns with 5 layers and 3 bands need 1500.
    const std::size_t grid_length = checked_tally_length({nx, ny, n_layers, n_bands}, "forward grid tally");
    const std::int32_t n_media = scene.description().num_optical_turbid_media();
    const bool has_media = n_media > 0;
    const std::size_t medium_length = checked_tally_length({n_media, n_bands}, "forward medium tally");
    const std::size_t brf_length = checked_tally_length({run.num_brf_dirs, n_bands}, "forward BRF tally");

    const core::ForwardLaunch launch =
        forward_launch(scene, extent, nx, ny, prob_sun, n_bands, max_depth, rr_depth);
    // This and the plane height are taken from the launch record, so they can be set only once it
    // exists, and must be set before the workers read run.
    run.footprint_only = !core::tiles_periodically(launch.source.tiling);
    run.plane_height = launch.source.measurement_plane_height;
    const ForwardRayQuery rays(scene);

    // read once: the per-worker tallies and the pool must agree even when the processors the process may
    // use change meanwhile
    const int workers = resolve_worker_count(threads);
    // each worker's photon band weights
    PerWorker<ZeroedDoubles> weights(workers, [n_bands] { return padded_doubles(static_cast<std::size_t>(n_bands)); });
    std::printf("Forward fPAR (CPU): %lld photons, grid %dx%dx%d, %d bands, %d threads\n",
                static_cast<long long>(num_photons), nx, ny, n_layers, n_bands, workers);
    std::fflush(stdout);
    const std::int64_t start_ns = monotonic_ns();

    const auto bands = static_cast<std::size_t>(n_bands);
    RunTallies tallies(workers);
    tallies.keep(kTallyGrid, grid_length);
    // the warnings read what entered and what the depth limit ended, whatever the result returns
    tallies.keep(kTallyIncident, bands);
    tallies.keep(kTallyDepthLimited, bands);
    // The split into direct and diffuse, the medium sums and the escaped energy are kept only for
    // scenes with turbid media, which spares other runs two more arrays of the grid's size per
    // worker.
    if (has_media) {
        tallies.keep(kTallyGridDirect, grid_length);
        tallies.keep(kTallyGridDiffuse, grid_length);
        tallies.keep(kTallyMedium, medium_length);
        tallies.keep(kTallyEscaped, bands);
    }
    if (run.num_brf_dirs > 0) {
        tallies.keep(kTallyBrf, brf_length);
        tallies.keep(kTallyAlbedo, bands);
    }
    // A negative id asks for no terrain tally, so nothing is reserved here and both terrain
    // results stay as constructed.
    if (terrain_instance_id >= 0) {
        tallies.keep(kTallyTerrain, bands);
        tallies.keep(kTallyTerrainBelow, bands);
    }
    std::vector<std::int32_t> first_primitive;  // per instance, then the total
    if (per_leaf) {
        first_primitive = scene.description().get_instance_primitive_offsets();
        // With two instances of 100 and 50 triangles the offsets are {0, 100, 150}: the last entry
        // is the total, 150, and the size less one is the number of instances.
        const std::int64_t triangles = first_primitive.back();
        if (triangles > 0) {
            tallies.keep_leaf(checked_tally_length({triangles, n_bands}, "forward leaf tally"));
            // Points into first_primitive, which is therefore declared outside this block and must
            // not be resized while photons are traced.
            run.leaves = {first_primitive.data(), static_cast<std::int64_t>(first_primitive.size()) - 1, triangles};
        }
    }

    run_photon_neighbourhoods(
        scene, workers, launch, num_photons, start_ns,
        [&](int worker, const std::vector<std::int64_t>& photons) {
            // The tally object is made anew for every list of photons but writes to arrays that
            // belong to the worker, so sums carry over from one list to the next without locking.
            WorkerTallies t = tallies.of(worker);
            core::FparTally<ForwardRayQuery, WorkerTallies> tally(run, t, rays, launch.scene);
            double* band_weights = weights.of(worker).data();
            for (const std::int64_t index : photons) {
                // The trace is given the photon's index and not the worker's number, so which
                // worker takes a photon is no input to its path. band_weights is only scratch
                // space, reused from photon to photon.
                core::trace_forward_photon(launch, rays, tally, static_cast<std::uint64_t>(index), band_weights);
            }
        },
        progress);

    ForwardRadiationResult result;
    result.grid = tallies.reduce(kTallyGrid);
    if (has_media) {
        result.grid_direct = tallies.reduce(kTallyGridDirect);
        result.grid_diffuse = tallies.reduce(kTallyGridDiffuse);
        result.escaped = tallies.reduce(kTallyEscaped);
    }
    if (brf_length > 0) result.brf = tallies.reduce(kTallyBrf);
    if (run.num_brf_dirs > 0) result.albedo = tallies.reduce(kTallyAlbedo);
    if (terrain_instance_id >= 0) {
        result.terrain = tallies.reduce(kTallyTerrain);
        result.terrain_below = tallies.reduce(kTallyTerrainBelow);
    }
    result.emitted = tallies.reduce(kTallyIncident);
    // For scenes with media the incident energy is the same vector as the emitted one, so the
    // tally is reduced once and copied.
    if (has_media) result.incident = result.emitted;
    result.depth_limited = tallies.reduce(kTallyDepthLimited);
    if (per_leaf) {
        result.leaf = to_float(tallies.leaf(), workers, medium_length);
        if (medium_length > 0) {
            const std::vector<float> media_sums = tallies.reduce(kTallyMedium);
            // The medium sums follow the triangle values in the same vector: with 150 triangles
            // and 3 bands they start at entry 450. If the scene has no triangles, they are all it
            // holds.
            result.leaf.insert(result.leaf.end(), media_sums.begin(), media_sums.end());
        }
    }
    result.nx = nx;
    result.ny = ny;
    result.nz = n_layers;
    result.n_bands = n_bands;
    // The reported workflow depends only on whether views were requested: none gives
    // optical_forward, one or more gives optical_brf.
    result.execution = num_brf_dirs < 1
                           ? make_execution_identity(NativeBackend::embree, NativeWorkflow::optical_forward, "cpu")
                           : make_execution_identity(NativeBackend::embree, NativeWorkflow::optical_brf, "cpu");
    return result;
}

}  // namespace vorn::embree
