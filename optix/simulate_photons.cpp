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

namespace vorn {

using optix::DeviceMemory;

namespace {

// A zeroed f64 tally of `count` values in `buffer`.
void zeroed_tally(DeviceMemory& buffer, std::uint64_t count, const char* allocation_label, const char* zero_label) {
    buffer.allocate(count * sizeof(double), allocation_label);
    buffer.zero(zero_label);
}

std::vector<float> download_tally(const DeviceMemory& buffer, std::uint64_t count, const char* label) {
    std::vector<double> sums(count);
    buffer.download(sums.data(), count * sizeof(double), label);
    return std::vector<float>(sums.begin(), sums.end());
}

// The rows a launch adds into, placed in device memory for the launch record to point at.
const core::ForwardTallyRows* upload_tally_rows(DeviceMemory& buffer, const core::ForwardTallyRows& rows) {
    buffer.allocate(sizeof(rows), "tally rows alloc");
    buffer.upload(&rows, sizeof(rows), "tally rows upload");
    return buffer.as<const core::ForwardTallyRows>();
}

}  // namespace

ForwardRadiationResult Simulator::simulate_forward(SceneManager& scene, const SimulatorForwardRequest& request) {
    context_->make_current();
    if (!scene.is_built()) throw std::runtime_error("Scene not built.");
    // the progress callable runs between launches: it may not change the scene the launches read
    const backend::SceneDescription::UseGuard in_use(scene.description());
    optix::validate_forward_request(request);
    if (request.num_brf_dirs > 0) {
        backend::require_upward_views(request.brf_directions.data(), static_cast<std::size_t>(request.num_brf_dirs));
    }
    backend::require_forward_photons(request.num_photons);
    backend::require_path_depths(request.max_depth, 0);
    backend::require_terrain_instance(request.terrain_instance_id, scene.description().instances().size());
    ensure_main_pipeline();
    optix::LaunchParams params{};
    scene.make_launch_params(params.scene);
    const optix::SceneBlock& block = params.scene;
    backend::require_forward_spectra(scene.description(), block.n_bands, request.prob_sun);
    backend::require_forward_repetitions(scene.description(), scene.min_height(), request.prob_sun);
    if (!request.brf_directions.empty()) {
        backend::require_brf_view_repetitions(scene.description(), request.brf_directions.data(), request.num_brf_dirs,
                                              scene.min_height(), scene.max_height());
    }

    const std::int32_t layers = static_cast<std::int32_t>(request.layer_heights.size()) - 1;
    const std::int32_t bands = block.n_bands;
    ForwardRadiationResult result;
    result.nx = request.nx;
    result.ny = request.ny;
    result.nz = layers;
    result.n_bands = bands;
    result.execution =
        request.num_brf_dirs < 1
            ? make_execution_identity(NativeBackend::optix, NativeWorkflow::optical_forward, "cuda")
            : make_execution_identity(NativeBackend::optix, NativeWorkflow::optical_brf, "cuda");

    build_main_sbt(scene);
    const OptixProgramGroup raygen = block.num_optical_turbid_media >= 1 ? pg_forward_turbid_.get() : pg_forward_.get();
    sbt_forward_ = sbt_main_;
    sbt_forward_.raygenRecord = upload_raygen_record(sbt_rg_forward_, raygen, "sbt rg fwd alloc", "sbt rg fwd upload");

    // kept buffers
    const std::uint64_t b = static_cast<std::uint64_t>(bands);
    const std::uint64_t grid_values = static_cast<std::uint64_t>(layers) * static_cast<std::uint64_t>(request.ny) *
                                      static_cast<std::uint64_t>(request.nx) * b;
    zeroed_tally(fpar_, grid_values, "fpar grid", "fpar zero");
    if (request.decompose) {
        zeroed_tally(fpar_direct_, grid_values, "fpar direct grid", "fpar direct zero");
        zeroed_tally(fpar_diffuse_, grid_values, "fpar diffuse grid", "fpar diffuse zero");
    } else {
        fpar_direct_.release();
        fpar_diffuse_.release();
    }
    layer_heights_.replace(request.layer_heights, "layers alloc", "layers upload");
    const std::vector<std::int32_t> leaf_offsets =
        optix::leaf_primitive_offsets(scene.description().instance_triangle_counts());
    const std::int32_t primitives = leaf_offsets.back();
    const bool per_leaf = request.per_leaf && primitives >= 1;
    if (per_leaf) {
        zeroed_tally(leaf_sums_, static_cast<std::uint64_t>(primitives) * b, "leaf buf", "leaf zero");
        leaf_offsets_.replace(leaf_offsets, "leaf off", "leaf off");
    } else {
        leaf_sums_.release();
        leaf_offsets_.release();
    }
    if (request.terrain_instance_id >= 0) {
        zeroed_tally(terrain_sums_, b, "terrain buf", "terrain zero");
    } else {
        terrain_sums_.release();
    }

    const std::int32_t paths = optix::photon_paths_per_launch(request.num_photons);
    ensure_path_buffers(paths, bands, sizeof(double));  // the photon programs keep double weights
    const auto [extent_x, extent_y] = optix::forward_scene_extent(block);
    params.width = optix::kPhotonBlock;
    params.hits = hits_.as<void>();
    params.rngs = rngs_.as<void>();
    params.n_bands = bands;
    params.tp = tp_.as<float>();
    params.rad = rad_.as<float>();
    params.max_depth = request.max_depth;
    params.rr_depth = 3;
    params.spp = 1;
    core::ForwardTallyRows tally_rows;
    tally_rows.row[core::kTallyGrid] = fpar_.as<double>();
    tally_rows.row[core::kTallyGridDirect] = fpar_direct_.as<double>();
    tally_rows.row[core::kTallyGridDiffuse] = fpar_diffuse_.as<double>();
    params.grid_nx = request.nx;
    params.grid_ny = request.ny;
    params.n_layers = layers;
    params.cell_dx = extent_x / static_cast<float>(request.nx);
    params.cell_dy = extent_y / static_cast<float>(request.ny);
    params.layer_heights = layer_heights_.as<const float>();
    params.photon_area = static_cast<double>(extent_x) * static_cast<double>(extent_y) /
                         static_cast<double>(request.num_photons);
    params.prob_sun = request.prob_sun;
    tally_rows.row[core::kTallyLeaf] = per_leaf ? leaf_sums_.as<double>() : nullptr;
    params.leaf_offsets = leaf_offsets_.as<const std::int32_t>();
    params.n_leaf_primitives = per_leaf ? primitives : 0;
    params.per_leaf = per_leaf ? 1 : 0;
    tally_rows.row[core::kTallyTerrain] = terrain_sums_.as<double>();
    params.terrain_instance_id = request.terrain_instance_id;

    // per-call buffers
    DeviceMemory brf_directions;
    DeviceMemory brf_sums;
    DeviceMemory albedo_sums;
    DeviceMemory escape_sums;
    DeviceMemory incident_sums;
    const std::uint64_t directions = request.num_brf_dirs > 0 ? static_cast<std::uint64_t>(request.num_brf_dirs) : 0;
    if (directions > 0 && !request.brf_directions.empty()) {
        brf_directions.allocate(3 * directions * sizeof(float), "brf dirs");
        std::vector<float> unit_views;
        brf_directions.upload(backend::unit_directions(request.brf_directions.data(), request.num_brf_dirs, unit_views),
                              3 * directions * sizeof(float), "brf dirs up");
        zeroed_tally(brf_sums, directions * b, "brf buf", "brf zero");
    }
    if (directions > 0) zeroed_tally(albedo_sums, b, "albedo buf", "albedo zero");
    zeroed_tally(escape_sums, b, "forward escape buf", "forward escape zero");
    if (request.track_incident) zeroed_tally(incident_sums, b, "forward incident buf", "forward incident zero");
    params.brf_directions = brf_directions.as<const float>();
    tally_rows.row[core::kTallyBrf] = brf_sums.as<double>();
    tally_rows.row[core::kTallyAlbedo] = albedo_sums.as<double>();
    tally_rows.row[core::kTallyIncident] = incident_sums.as<double>();
    tally_rows.row[core::kTallyEscaped] = escape_sums.as<double>();
    params.num_brf_dirs = request.num_brf_dirs;
    params.top_height = request.layer_heights.back();
    DeviceMemory tally_rows_device;
    params.tally_rows = upload_tally_rows(tally_rows_device, tally_rows);

    const std::int64_t start = monotonic_ns();
    std::int64_t done = 0;
    std::int32_t launches = 0;
    for (; done < request.num_photons; ++launches) {
        const optix::PhotonLaunch next = optix::next_photon_launch(request.num_photons, done);
        params.height = next.blocks;
        params.n_paths = optix::kPhotonBlock * next.blocks;
        params.photons_this_launch = static_cast<std::int32_t>(next.photons);
        params.sample_offset = launches;
        params.seed = static_cast<std::uint32_t>(launches);
        launch(pipeline_main_.get(), sbt_forward_, params, optix::kPhotonBlock, static_cast<unsigned int>(next.blocks),
               1, "params fwd", "launch fwd");
        optix::synchronize_device("sync fwd");
        done += next.photons;
        if (request.progress) request.progress(done, request.num_photons, elapsed_ms_since(start));
    }
    std::cout << "Forward: " << request.num_photons << " photons (" << launches << " batches), " << request.nx << "x"
              << request.ny << "x" << layers << " grid, " << bands << " bands = " << elapsed_ms_since(start) << " ms"
              << std::endl;

    result.grid = download_tally(fpar_, grid_values, "download fpar");
    if (request.decompose) {
        result.grid_direct = download_tally(fpar_direct_, grid_values, "download fpar direct");
        result.grid_diffuse = download_tally(fpar_diffuse_, grid_values, "download fpar diffuse");
    }
    if (per_leaf) result.leaf = download_tally(leaf_sums_, static_cast<std::uint64_t>(primitives) * b, "download leaf");
    if (terrain_sums_) result.terrain = download_tally(terrain_sums_, b, "download terrain");
    if (brf_sums) result.brf = download_tally(brf_sums, directions * b, "download brf");
    if (albedo_sums) result.albedo = download_tally(albedo_sums, b, "download albedo");
    result.escaped = download_tally(escape_sums, b, "download forward escape");
    if (incident_sums) result.incident = download_tally(incident_sums, b, "download forward incident");
    return result;
}

FluxResult Simulator::simulate_flux(SceneManager& scene, const SimulatorFluxRequest& request) {
    context_->make_current();
    if (!scene.is_built()) throw std::runtime_error("Scene not built.");
    const backend::SceneDescription::UseGuard in_use(scene.description());
    ensure_main_pipeline();
    std::int32_t max_depth = request.max_depth;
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
    const auto [extent_x, extent_y] = optix::flux_scene_extent(params.scene);

    for (DeviceMemory& row : flux_rows_) row.release();
    const std::uint64_t cells = static_cast<std::uint64_t>(request.nx) * static_cast<std::uint64_t>(request.ny) *
                                static_cast<std::uint64_t>(bands);
    // The rows the run keeps, the flux columns (the split when asked for), each downloaded into the result
    // member of its name; the tally adds nothing to the rest.
    constexpr auto members = forward_tally_members<FluxResult>();
    struct KeptRow {
        core::ForwardTallyRow row;
        std::vector<float> FluxResult::*result;
        std::string label;
    };
    std::vector<KeptRow> kept;
    for (const core::ForwardTallyRowInfo& row : core::kForwardTallyRowTable) {
        if (core::flux_column_kept(row, request.decompose)) kept.push_back({row.id, members[row.id], std::string("flux ") + row.name});
    }
    for (const KeptRow& k : kept) {
        zeroed_tally(flux_rows_[k.row], cells, (k.label + " alloc").c_str(), (k.label + " zero").c_str());
    }

    ensure_path_buffers(optix::photon_paths_per_launch(request.num_photons), bands, sizeof(double));
    params.width = optix::kPhotonBlock;
    params.hits = hits_.as<void>();
    params.rngs = rngs_.as<void>();
    params.n_bands = bands;
    params.tp = tp_.as<float>();
    params.rad = rad_.as<float>();
    params.max_depth = max_depth;
    params.rr_depth = request.rr_depth;
    params.spp = 1;
    params.photon_area = static_cast<double>(extent_x) * static_cast<double>(extent_y) /
                         static_cast<double>(request.num_photons);
    params.prob_sun = request.prob_sun;
    core::ForwardTallyRows tally_rows;
    for (const KeptRow& k : kept) tally_rows.row[k.row] = flux_rows_[k.row].as<double>();
    DeviceMemory tally_rows_device;
    params.tally_rows = upload_tally_rows(tally_rows_device, tally_rows);
    params.flux_nx = request.nx;
    params.flux_ny = request.ny;
    params.extent_x = extent_x;
    params.extent_y = extent_y;
    params.max_bounces = request.max_bounces;
    std::cout << "Forward flux (GPU): " << request.num_photons << " photons, grid " << request.nx << "x" << request.ny
              << ", " << bands << " bands, max_bounces_record=" << (request.max_bounces == 0 ? -1 : request.max_bounces)
              << std::endl;

    const std::int64_t start = monotonic_ns();
    std::int64_t done = 0;
    std::int32_t launches = 0;
    for (; done < request.num_photons; ++launches) {
        const optix::PhotonLaunch next = optix::next_photon_launch(request.num_photons, done);
        params.height = next.blocks;
        params.n_paths = optix::kPhotonBlock * next.blocks;
        params.photons_this_launch = static_cast<std::int32_t>(next.photons);
        params.sample_offset = launches;
        params.seed = static_cast<std::uint32_t>(launches);
        launch(pipeline_main_.get(), sbt_flux_, params, optix::kPhotonBlock, static_cast<unsigned int>(next.blocks), 1,
               "params flux", "launch flux");
        optix::synchronize_device("sync flux");
        done += next.photons;
        if (request.progress) request.progress(done, request.num_photons, elapsed_ms_since(start));
    }
    std::cout << "Forward flux (GPU): " << request.num_photons << " photons (" << launches
              << " batches) = " << elapsed_ms_since(start) << " ms" << std::endl;

    for (const KeptRow& k : kept) {
        result.*k.result = download_tally(flux_rows_[k.row], cells, ("download " + k.label).c_str());
    }
    return result;
}

}  // namespace vorn
