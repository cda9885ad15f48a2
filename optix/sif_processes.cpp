// The host plans of the SIF units: the checks before any device work and the table sizes.
#include "optix/sif_processes.h"

#include <stdexcept>

namespace vorn::optix {

// Refuses SIF finalisation requests with unusable counts and sizes the tables of the source
// assembly, as host arithmetic only, keeping nothing between calls.
void require_sif_finalization_counts(const SifFinalizeRequest& request) {
    if (request.n_elements < 1) throw std::invalid_argument("SIF n_elements must be positive");
    (void)sif_process_spectrum_extent(request);
    if (request.n_selected_bands < 1 || request.n_selected_bands > request.n_bands)
        throw std::invalid_argument("SIF selected-band count must be in [1, n_bands]");
    (void)sif_selected_spectrum_extent(request);
    if (request.n_materials < 1) throw std::invalid_argument("SIF n_materials must be positive");
}

// The counts are widened to 64 bits before multiplying, so the products are formed in that width.
// With 2 instances, a stride of 3, 4 bins and 5 bands, spatial_cells is 6, orientation_cells 8 and
// joint_cells 6 x 4 = 24, giving spatial 30, orientation 40 and totals 10.
SifAssemblyExtents sif_assembly_extents(const SifSourceAssemblyRequest& request) {
    const auto instances = static_cast<std::uint64_t>(request.n_instances);
    const auto stride = static_cast<std::uint64_t>(request.cell_stride);
    const auto bands = static_cast<std::uint64_t>(request.n_bands);
    SifAssemblyExtents e;
    e.orientation_bins = sif_orientation_bin_count(request);
    e.spatial_cells = instances * stride;
    e.orientation_cells = instances * e.orientation_bins;
    e.joint_cells = e.spatial_cells * e.orientation_bins;
    e.spatial = e.spatial_cells * bands;
    e.orientation = e.orientation_cells * bands;
    e.joint = sif_joint_field_extent(request);
    e.totals = instances * bands;
    return e;
}

}  // namespace vorn::optix
