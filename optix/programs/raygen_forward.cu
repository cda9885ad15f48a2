// Forward photons for fPAR and BRF, one photon per launch index, followed by the photon loop the CPU
// tracer runs (core/forward_photon.h) with the fPAR/BRF tally it runs (core/forward_tallies.h) over the
// launch's sums. __raygen__forward_turbid runs the same loop: the loop meets the leaves of optical
// turbid media itself.
#include "optix/programs/photon_paths.h"

using namespace vorn;
using namespace vorn::optix::device;

namespace {

// The per-leaf rows cover every instance of the scene the traced IAS was built from, whether or not the
// scene block carries its instance tables.
__device__ core::FparTallyRun fpar_run() {
    const optix::LaunchParams& lp = launch();
    core::FparTallyRun run;
    run.table = lp.scene.spectral_params;
    run.n_bands = lp.n_bands;
    run.nx = lp.grid_nx;
    run.ny = lp.grid_ny;
    run.cell_width = lp.cell_dx;
    run.cell_depth = lp.cell_dy;
    run.layer_heights = lp.layer_heights;
    run.n_layers = lp.n_layers;
    if (lp.per_leaf && lp.tally_rows->row[vorn::kTallyLeaf] != nullptr && lp.leaf_offsets != nullptr) {
        run.leaves = {lp.leaf_offsets, INT64_MAX, lp.n_leaf_primitives};
    }
    run.brf_directions = lp.brf_directions;
    run.num_brf_dirs = lp.tally_rows->row[vorn::kTallyBrf] != nullptr ? lp.num_brf_dirs : 0;
    run.terrain_instance_id = lp.terrain_instance_id;
    run.footprint_only = !core::tiles_periodically(launch_scene_tables().tiling);
    run.plane_height = lp.scene.measurement_plane_height;
    return run;
}

__device__ void trace_fpar_photon() {
    const optix::LaunchParams& lp = launch();
    const core::FparTallyRun run = fpar_run();
    LaunchTallies sums{*lp.tally_rows};
    const PathScene rays = photon_scene();
    const core::SceneTables tables = launch_scene_tables();
    core::FparTally<PathScene, LaunchTallies> tally(run, sums, rays, tables);
    trace_launch_photon(static_cast<float>(lp.grid_nx) * lp.cell_dx, static_cast<float>(lp.grid_ny) * lp.cell_dy,
                        tally);
}

}  // namespace

extern "C" __global__ void __raygen__forward() { trace_fpar_photon(); }

extern "C" __global__ void __raygen__forward_turbid() { trace_fpar_photon(); }
