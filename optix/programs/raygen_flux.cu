// Forward photons for the downwelling and upwelling flux grid, one photon per launch index, followed by
// the photon loop the CPU flux tracer runs (core/forward_photon.h) with the flux tally it runs
// (core/forward_tallies.h) over the launch's four grids; this program keeps no absorption.
#include "optix/programs/photon_paths.h"

using namespace vorn;
using namespace vorn::optix::device;

extern "C" __global__ void __raygen__flux() {
    const optix::LaunchParams& lp = launch();
    const float cell_width = lp.extent_x / static_cast<float>(lp.flux_nx);
    const float cell_depth = lp.extent_y / static_cast<float>(lp.flux_ny);
    core::FluxTallyRun run;
    run.table = lp.scene.spectral_params;
    run.n_bands = lp.n_bands;
    run.nx = lp.flux_nx;
    run.ny = lp.flux_ny;
    run.cell_width = cell_width;
    run.cell_depth = cell_depth;
    run.max_bounces = lp.max_bounces;
    LaunchTallies sums{*lp.tally_rows};
    core::FluxTally<LaunchTallies> tally(run, sums);
    trace_launch_photon(static_cast<float>(lp.flux_nx) * cell_width, static_cast<float>(lp.flux_ny) * cell_depth,
                        tally);
}
