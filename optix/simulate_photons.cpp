// Forward photon workflows: fPAR and BRF (__raygen__forward or __raygen__forward_turbid) and flux
// (__raygen__flux), in launches of at most 2,097,152 photons, one photon per launch index.
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "module/forward_tally_rows.h"
#include "core/scene_checks.h"
#include "core/workflow_input_checks.h"
#include "core/unit_direction.h"
#include "optix/optix_context.h"
#include "optix/launch_planning.h"
#include "optix/optix_scene_manager.h"
#include "optix/simulator.h"
#include "optix/workflow_plans.h"

namespace vorn {

using optix::DeviceMemory;

namespace {

// A zeroed f64 tally of `count` values in `buffer`.
void zeroed_tally(DeviceMemory& buffer, std::uint64_t count, const char* allocation_label, const char* zero_label) {
    // Clearing matters because the photon launches add to the tally, and a run may consist of
    // several of them. Zero bytes read as 0.0 in a double, so clearing the memory is enough.
    buffer.allocate(count * sizeof(double), allocation_label);
    buffer.zero(zero_label);
}

// Sums stay in double until the run is over and are narrowed once here. A float sum would stall:
// at 16,777,216, adding 1 changes nothing. The count must be the one the tally was allocated with.
std::vector<float> download_tally(const DeviceMemory& buffer, std::uint64_t count, const char* label) {
    std::vector<double> sums(count);
    buffer.download(sums.data(), count * sizeof(double), label);
    return std::vector<float>(sums.begin(), sums.end());
}

// The rows a launch adds into, placed in device memory for the launch record to point at.
const ForwardTallyRows* upload_tally_rows(DeviceMemory& buffer, const ForwardTallyRows& rows) {
    // The rows are copied as they stand, so every row pointer has to be set before this call;
    // later changes on the host do not reach the device. The returned pointer is a device address,
    // valid while the buffer lives and not to be dereferenced on the host.
    buffer.allocate(sizeof(rows), "tally rows alloc");
    buffer.upload(&rows, sizeof(rows), "tally rows upload");
    return buffer.as<const ForwardTallyRows>();
}

// The per-call tallies of a forward run, freed when it ends.
struct ForwardCallTallies {
    // A member the plan does not ask for stays unallocated, and download_forward_tallies tests for
    // that to decide which results to fill.
    DeviceMemory brf_directions, brf, albedo, escape, incident, depth_limited, terrain_below;
};

// The checks that need neither device nor launch record.
void require_forward_request(const SceneManager& scene, const SimulatorForwardRequest& request) {
    optix::validate_forward_request(request);
    // Without views there is nothing to check, and the data pointer of an empty vector may be
    // null.
    if (request.num_brf_dirs > 0) {
        backend::require_upward_views(request.brf_directions.data(), static_cast<std::size_t>(request.num_brf_dirs));
    }
    backend::require_path_depths(request.max_depth, 0);
    backend::require_terrain_instance(request.terrain_instance_id, scene.description().instances().size());
}

// The checks of the scene's spectra and repetitions the photons will meet.
void require_forward_scene(const SceneManager& scene, std::int32_t bands, const SimulatorForwardRequest& request) {
    // Needs the band count from the scene's launch block, so it runs after make_launch_params.
    // Views are checked over the whole height range of the scene, from lowest to highest.
    backend::require_forward_spectra(scene.description(), bands, request.prob_sun);
    backend::require_forward_repetitions(scene.description(), scene.min_height(), request.prob_sun);
    if (!request.brf_directions.empty()) {
        backend::require_brf_view_repetitions(scene.description(), request.brf_directions.data(), request.num_brf_dirs,
                                              scene.min_height(), scene.max_height());
    }
}

// Fills the tallies that stay in the simulator after the call. Those the plan leaves out are
// released, so sums from an earlier request cannot pass for results of this one.
void allocate_kept_tallies(optix::ForwardTallies& kept, const optix::ForwardPlan& plan,
                           const SimulatorForwardRequest& request) {
    const auto bands = static_cast<std::uint64_t>(plan.bands);
    zeroed_tally(kept.grid, plan.grid_values, "fpar grid", "fpar zero");
    if (plan.decompose) {
        zeroed_tally(kept.grid_direct, plan.grid_values, "fpar direct grid", "fpar direct zero");
        zeroed_tally(kept.grid_diffuse, plan.grid_values, "fpar diffuse grid", "fpar diffuse zero");
    } else {
        kept.grid_direct.release();
        kept.grid_diffuse.release();
    }
    kept.layer_heights.replace(request.layer_heights, "layers alloc", "layers upload");
    if (plan.per_leaf) {
        // The count is widened to 64 bits before multiplying: 10,000,000 leaf primitives in 300
        // bands make 3,000,000,000 values, more than a 32-bit signed integer holds.
        zeroed_tally(kept.leaf_sums, static_cast<std::uint64_t>(plan.leaf_primitives) * bands, "leaf buf", "leaf zero");
        kept.leaf_offsets.replace(plan.leaf_offsets, "leaf off", "leaf off");
    } else {
        kept.leaf_sums.release();
        kept.leaf_offsets.release();
    }
    if (plan.terrain) {
        zeroed_tally(kept.terrain_sums, bands, "terrain buf", "terrain zero");
    } else {
        // The release carries meaning beyond freeing memory: the download takes an allocated
        // terrain tally as the sign that terrain was requested.
        kept.terrain_sums.release();
    }
}

void allocate_call_tallies(ForwardCallTallies& call, const optix::ForwardPlan& plan,
                           const SimulatorForwardRequest& request) {
    const auto bands = static_cast<std::uint64_t>(plan.bands);
    if (plan.brf) {
        // Three floats per view, so 5 views take 60 bytes.
        call.brf_directions.allocate(3 * plan.directions * sizeof(float), "brf dirs");
        // Storage handed to unit_directions. It is declared outside the upload so that a pointer
        // into it stays valid while the bytes are copied.
        std::vector<float> unit_views;
        call.brf_directions.upload(
            backend::unit_directions(request.brf_directions.data(), request.num_brf_dirs, unit_views),
            3 * plan.directions * sizeof(float), "brf dirs up");
        zeroed_tally(call.brf, plan.directions * bands, "brf buf", "brf zero");
    }
    // Depends on the number of directions and not on the brf flag, so the two tallies can be
    // present independently.
    if (plan.directions > 0) zeroed_tally(call.albedo, bands, "albedo buf", "albedo zero");
    zeroed_tally(call.escape, bands, "forward escape buf", "forward escape zero");
    // the warnings read what entered and what the depth limit ended, whatever the result returns
    zeroed_tally(call.incident, bands, "forward incident buf", "forward incident zero");
    zeroed_tally(call.depth_limited, bands, "forward depth limit buf", "forward depth limit zero");
    if (plan.terrain) zeroed_tally(call.terrain_below, bands, "forward terrain below buf", "forward terrain below zero");
}

// Writes addresses and sizes into the launch record and the tally rows. The kept tallies must be
// allocated before, and params.scene filled, since the photon area is worked out from it.
void set_forward_params(optix::LaunchParams& params, ForwardTallyRows& rows, const optix::ForwardTallies& kept,
                        const optix::ForwardPlan& plan, const SimulatorForwardRequest& request,
                        std::pair<float, float> extent) {
    params.max_depth = request.max_depth;
    params.rr_depth = 3;
    rows.row[kTallyGrid] = kept.grid.as<double>();
    rows.row[kTallyGridDirect] = kept.grid_direct.as<double>();
    rows.row[kTallyGridDiffuse] = kept.grid_diffuse.as<double>();
    params.grid_nx = request.nx;
    params.grid_ny = request.ny;
    params.n_layers = plan.layers;
    // An extent of 20 over 8 cells gives a width of 2.5. Both grid counts must be above zero.
    params.cell_dx = extent.first / static_cast<float>(request.nx);
    params.cell_dy = extent.second / static_cast<float>(request.ny);
    params.layer_heights = kept.layer_heights.as<const float>();
    // Takes the photon count of the whole request and not of one launch, so a photon stands for
    // the same area however the run is split.
    params.photon_area = optix::photon_area(params.scene, extent, request.num_photons);
    params.prob_sun = request.prob_sun;
    // The pointer, the primitive count and the per_leaf flag are switched off together, so the
    // record never announces leaves without a tally to add them to.
    rows.row[kTallyLeaf] = plan.per_leaf ? kept.leaf_sums.as<double>() : nullptr;
    params.leaf_offsets = kept.leaf_offsets.as<const std::int32_t>();
    params.n_leaf_primitives = plan.per_leaf ? plan.leaf_primitives : 0;
    params.per_leaf = plan.per_leaf ? 1 : 0;
    rows.row[kTallyTerrain] = kept.terrain_sums.as<double>();
    params.terrain_instance_id = request.terrain_instance_id;
}

// Reads back the sums after the last launch has finished. Grid parts and leaves follow the plan,
// while terrain, BRF and albedo follow whether their buffer was allocated; members not requested
// keep their initial value.
void download_forward_tallies(ForwardRadiationResult& result, const optix::ForwardTallies& kept,
                              const ForwardCallTallies& call, const optix::ForwardPlan& plan) {
    const auto bands = static_cast<std::uint64_t>(plan.bands);
    result.grid = download_tally(kept.grid, plan.grid_values, "download fpar");
    if (plan.decompose) {
        result.grid_direct = download_tally(kept.grid_direct, plan.grid_values, "download fpar direct");
        result.grid_diffuse = download_tally(kept.grid_diffuse, plan.grid_values, "download fpar diffuse");
    }
    if (plan.per_leaf) {
        result.leaf = download_tally(kept.leaf_sums, static_cast<std::uint64_t>(plan.leaf_primitives) * bands,
                                     "download leaf");
    }
    if (kept.terrain_sums) result.terrain = download_tally(kept.terrain_sums, bands, "download terrain");
    if (call.brf) result.brf = download_tally(call.brf, plan.directions * bands, "download brf");
    if (call.albedo) result.albedo = download_tally(call.albedo, bands, "download albedo");
    result.escaped = download_tally(call.escape, bands, "download forward escape");
    result.emitted = download_tally(call.incident, bands, "download forward incident");
    // Entered energy is read back on every run as emitted; incident is a copy of it, filled only
    // on request.
    if (plan.incident) result.incident = result.emitted;
    result.depth_limited = download_tally(call.depth_limited, bands, "download forward depth limit");
    if (call.terrain_below) result.terrain_below = download_tally(call.terrain_below, bands, "download forward terrain below");
}

}  // namespace

// Sets the part of the record that is common to forward and flux runs and constant over their
// launches. Height, path count, seed and offset change per launch and are left to launch_photons.
void Simulator::set_photon_params(optix::LaunchParams& params, std::int64_t num_photons, std::int32_t bands) {
    // Sized for the paths of one launch and not the whole request. This may replace the buffers,
    // so their addresses are taken only afterwards. Elements are 8 bytes here although the record
    // holds tp and rad as float pointers.
    ensure_path_buffers(optix::photon_paths_per_launch(num_photons), bands, sizeof(double));  // double weights
    params.width = optix::kPhotonBlock;
    params.hits = hits_.as<void>();
    params.rngs = rngs_.as<void>();
    params.n_bands = bands;
    params.tp = tp_.as<float>();
    params.rad = rad_.as<float>();
    params.spp = 1;
}

// Splits the run into launches that add to the same tallies, and returns how many were made.
// Filled to the limit of 2,097,152, a request of 5,000,000 photons takes two full launches and a
// third of 805,696. With zero photons nothing is launched and the tallies stay zero.
std::int32_t Simulator::launch_photons(const OptixShaderBindingTable& sbt, optix::LaunchParams& params,
                                       std::int64_t num_photons, const ProgressCallback& progress, std::int64_t start,
                                       const char* what) {
    const std::string upload = std::string("params ") + what;
    const std::string run = std::string("launch ") + what;
    const std::string sync = std::string("sync ") + what;
    std::int64_t done = 0;
    std::int32_t launches = 0;
    for (; done < num_photons; ++launches) {
        const optix::PhotonLaunch next = optix::next_photon_launch(num_photons, done);
        params.height = next.blocks;
        // Launches come in whole blocks, so the index count can exceed the photons left;
        // photons_this_launch carries the true number for the last, partly filled block.
        params.n_paths = optix::kPhotonBlock * next.blocks;
        params.photons_this_launch = static_cast<std::int32_t>(next.photons);
        // Offset and seed both take the launch number, so they differ between the launches of a
        // run and start again from 0 in the next run.
        params.sample_offset = launches;
        params.seed = static_cast<std::uint32_t>(launches);
        // The record is handed over on each pass because the fields above have just changed.
        launch(pipeline_main_.get(), sbt, params, optix::kPhotonBlock, static_cast<unsigned int>(next.blocks), 1,
               upload.c_str(), run.c_str());
        // Waiting here means progress reports photons that are really finished, and the next pass
        // does not overwrite a record still in use.
        optix::synchronize_device(sync.c_str());
        done += next.photons;
        // Called on the same thread between launches. An exception from it leaves the loop and
        // ends the run without a result.
        if (progress) progress(done, num_photons, elapsed_ms_since(start));
    }
    return launches;
}

// Order matters throughout: host checks come first, then the scene block supplies the band count
// for the plan, the plan sizes the tallies, and only allocated tallies have addresses to put in
// the record. The per-call tallies are locals, so they must stay in scope until the download at
// the end.
ForwardRadiationResult Simulator::simulate_forward(SceneManager& scene, const SimulatorForwardRequest& request) {
    context_->make_current();
    if (!scene.is_built()) throw std::runtime_error(scene.description().unbuilt_refusal("Scene not built."));
    // the progress callable runs between launches: it may not change the scene the launches read
    const backend::SceneDescription::UseGuard in_use(scene.description());
    // Placed ahead of the pipeline so a bad request is refused before any costly set-up.
    require_forward_request(scene, request);
    ensure_main_pipeline();
    optix::LaunchParams params{};
    scene.make_launch_params(params.scene);
    // A reference into params and not a copy, so it shows the values the launch will use.
    const optix::SceneBlock& block = params.scene;
    require_forward_scene(scene, block.n_bands, request);
    const backend::ForwardFootprint footprint = backend::require_forward_footprint(scene.description());
    const optix::ForwardPlan plan =
        optix::plan_forward(request, block.n_bands, scene.description().instance_triangle_counts());

    ForwardRadiationResult result;
    result.nx = request.nx;
    result.ny = request.ny;
    result.nz = plan.layers;
    result.n_bands = plan.bands;
    result.execution =
        request.num_brf_dirs < 1
            ? make_execution_identity(NativeBackend::optix, NativeWorkflow::optical_forward, "cuda")
            : make_execution_identity(NativeBackend::optix, NativeWorkflow::optical_brf, "cuda");

    build_main_sbt(scene);
    // A single optical turbid medium in the scene is enough to choose the turbid raygen for all
    // photons.
    const OptixProgramGroup raygen = block.num_optical_turbid_media >= 1 ? pg_forward_turbid_.get() : pg_forward_.get();
    // The copy shares the miss and hit records of the main table and differs only in its raygen
    // record, so it is taken again after each build_main_sbt.
    sbt_forward_ = sbt_main_;
    sbt_forward_.raygenRecord = upload_raygen_record(sbt_rg_forward_, raygen, "sbt rg fwd alloc", "sbt rg fwd upload");

    allocate_kept_tallies(forward_, plan, request);
    set_photon_params(params, request.num_photons, plan.bands);
    ForwardTallyRows tally_rows;
    set_forward_params(params, tally_rows, forward_, plan, request, {footprint.x, footprint.y});
    ForwardCallTallies call;
    allocate_call_tallies(call, plan, request);
    params.brf_directions = call.brf_directions.as<const float>();
    tally_rows.row[kTallyBrf] = call.brf.as<double>();
    tally_rows.row[kTallyAlbedo] = call.albedo.as<double>();
    tally_rows.row[kTallyIncident] = call.incident.as<double>();
    tally_rows.row[kTallyEscaped] = call.escape.as<double>();
    tally_rows.row[kTallyDepthLimited] = call.depth_limited.as<double>();
    tally_rows.row[kTallyTerrainBelow] = call.terrain_below.as<double>();
    params.num_brf_dirs = request.num_brf_dirs;
    // Taking the last entry requires a non-empty list that ends at the top: heights 0, 5, 12 give
    // 12.
    params.top_height = request.layer_heights.back();
    DeviceMemory tally_rows_device;
    // Comes after the last row is set, as the device sees only what is copied here.
    params.tally_rows = upload_tally_rows(tally_rows_device, tally_rows);

    const std::int64_t start = monotonic_ns();
    const std::int32_t launches = launch_photons(sbt_forward_, params, request.num_photons, request.progress, start, "fwd");
    std::cout << "Forward: " << request.num_photons << " photons (" << launches << " batches), " << request.nx << "x"
              << request.ny << "x" << plan.layers << " grid, " << plan.bands << " bands = " << elapsed_ms_since(start)
              << " ms" << std::endl;
    // Needs no further wait, since launch_photons synchronizes after each launch.
    download_forward_tallies(result, forward_, call, plan);
    return result;
}

// Follows the same path as simulate_forward, but its tallies are an array indexed by row, and the
// plan lists which rows to allocate, point at and download. The three loops over that list have to
// stay in step.
FluxResult Simulator::simulate_flux(SceneManager& scene, const SimulatorFluxRequest& request) {
    context_->make_current();
    if (!scene.is_built()) throw std::runtime_error(scene.description().unbuilt_refusal("Scene not built."));
    const backend::SceneDescription::UseGuard in_use(scene.description());
    ensure_main_pipeline();
    std::int32_t max_depth = request.max_depth;
    // getenv gives null for an unset variable. An empty result keeps the requested depth; a value
    // replaces only the local copy, which is what the launch uses.
    if (const std::optional<std::int32_t> depth = optix::max_depth_override(std::getenv("VORN_MAX_DEPTH"))) {
        max_depth = *depth;
        std::cout << "[GPU flux] VORN_MAX_DEPTH=" << max_depth << std::endl;
    }
    optix::LaunchParams params{};
    scene.make_launch_params(params.scene);
    const std::int32_t bands = params.scene.n_bands;
    optix::validate_flux_request(request.num_photons, request.nx, request.ny, bands);
    backend::require_path_depths(request.max_depth, request.rr_depth);
    backend::require_forward_spectra(scene.description(), bands, request.prob_sun);
    backend::require_forward_repetitions(scene.description(), scene.min_height(), request.prob_sun);

    FluxResult result;
    result.nx = request.nx;
    result.ny = request.ny;
    result.n_bands = bands;
    result.execution = make_execution_identity(NativeBackend::optix, NativeWorkflow::optical_flux, "cuda");

    build_main_sbt(scene);
    sbt_flux_ = sbt_main_;
    sbt_flux_.raygenRecord =
        upload_raygen_record(sbt_rg_flux_, pg_flux_.get(), "sbt rg flux alloc", "sbt rg flux upload");
    const auto [extent_x, extent_y] = backend::require_flux_footprint(scene.description());

    // Frees every row, including those an earlier request used and this one does not, before the
    // new ones are allocated.
    for (DeviceMemory& row : flux_rows_) row.release();
    const optix::FluxPlan plan = optix::plan_flux(request, bands);
    // each kept row is downloaded into the result member of its name; the tally adds nothing to the rest
    constexpr auto members = forward_tally_members<FluxResult>();
    const auto label = [](ForwardTallyRow row, const char* what) {
        return std::string(what) + "flux " + kForwardTallyRowTable[row].name;
    };
    for (const ForwardTallyRow row : plan.rows) {
        zeroed_tally(flux_rows_[row], plan.cells, (label(row, "") + " alloc").c_str(), (label(row, "") + " zero").c_str());
    }
    // the warnings read what entered and what the depth limit ended
    const auto band_values = static_cast<std::uint64_t>(bands);
    // These two hold one value per band and not one per cell. They must not appear in plan.rows as
    // well, or this loop would replace their cell-sized buffer with a shorter one.
    for (const ForwardTallyRow row : {kTallyIncident, kTallyDepthLimited}) {
        zeroed_tally(flux_rows_[row], band_values, (label(row, "") + " alloc").c_str(), (label(row, "") + " zero").c_str());
    }

    set_photon_params(params, request.num_photons, bands);
    params.max_depth = max_depth;
    params.rr_depth = request.rr_depth;
    params.photon_area = optix::photon_area(params.scene, {extent_x, extent_y}, request.num_photons);
    params.prob_sun = request.prob_sun;
    ForwardTallyRows tally_rows;
    // Rows outside the plan are left as ForwardTallyRows initializes them.
    for (const ForwardTallyRow row : plan.rows) tally_rows.row[row] = flux_rows_[row].as<double>();
    for (const ForwardTallyRow row : {kTallyIncident, kTallyDepthLimited}) tally_rows.row[row] = flux_rows_[row].as<double>();
    DeviceMemory tally_rows_device;
    params.tally_rows = upload_tally_rows(tally_rows_device, tally_rows);
    params.flux_nx = request.nx;
    params.flux_ny = request.ny;
    params.extent_x = extent_x;
    params.extent_y = extent_y;
    params.max_bounces = request.max_bounces;
    // A limit of 0 is printed as -1, while any other value is printed as it is; the launch record
    // keeps the 0.
    std::cout << "Forward flux (GPU): " << request.num_photons << " photons, grid " << request.nx << "x" << request.ny
              << ", " << bands << " bands, max_bounces_record=" << (request.max_bounces == 0 ? -1 : request.max_bounces)
              << std::endl;

    const std::int64_t start = monotonic_ns();
    const std::int32_t launches = launch_photons(sbt_flux_, params, request.num_photons, request.progress, start, "flux");
    std::cout << "Forward flux (GPU): " << request.num_photons << " photons (" << launches
              << " batches) = " << elapsed_ms_since(start) << " ms" << std::endl;

    for (const ForwardTallyRow row : plan.rows) {
        // The member pointer picks the result field for the row, so results are filled without a
        // branch per quantity. Fields of rows not planned keep their initial value.
        result.*members[row] = download_tally(flux_rows_[row], plan.cells, label(row, "download ").c_str());
    }
    result.emitted = download_tally(flux_rows_[kTallyIncident], band_values, label(kTallyIncident, "download ").c_str());
    result.depth_limited =
        download_tally(flux_rows_[kTallyDepthLimited], band_values, label(kTallyDepthLimited, "download ").c_str());
    return result;
}

}  // namespace vorn
