#pragma once
// What the long OptiX workflows size, upload and launch, decided from the request and the scene's counts
// alone: pure host functions, so every decision is tested without a device. A workflow then runs its
// plan with allocations, uploads and launches only.
#include <cstdint>
#include <vector>

#include "module/forward_tally_rows.h"
#include "module/optical_results.h"
#include "optix/launch_planning.h"
#include "optix/workflow_requests.h"

namespace vorn::optix {

// --- backward images --------------------------------------------------------------------------------------------
// One row tile of a batch: the launch of rows [first_row, first_row + rows) of the image.
struct BackwardTile {
    std::int32_t first_row = 0;
    std::int32_t rows = 0;
};

// One backward image of a sensor that require_sensor_image accepts (plan_backward_tiles refuses a
// negative size): the row tiles every sample batch launches, the path scratch, the image's values and
// the per-call tallies the outputs ask for.
struct BackwardPlan {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t bands = 0;
    std::int32_t paths = 0;  // the path scratch of one tile: width x rows per tile
    std::vector<BackwardTile> tiles;
    std::vector<SampleBatch> batches;
    std::int64_t pixels = 0;
    std::uint64_t values = 0;        // pixels x bands, of the film and each tally image
    std::int32_t order_slots = 0;    // scattering-order images, max_output_order + 2 when asked for
    std::uint64_t aov_values = 0;    // 4 images
    std::uint64_t order_values = 0;
    bool standard_error = false;
    bool event_aov = false;
    bool scattering_order = false;
};
BackwardPlan plan_backward(std::int32_t width, std::int32_t height, std::int32_t bands, std::int32_t spp,
                           const OpticalOutputSelection& outputs);

// --- Turbid leaf samples -------------------------------------------------------------------------------------
// Where the programs read a per-instance array from: the caller's device view, a fresh upload of the
// caller's host array, or nowhere (a null pointer the programs guard).
enum class InstanceValues { view, upload, none };

// One Turbid leaf run of a request that validate_turbid_leaf_request accepted.
struct TurbidLeafPlan {
    // element counts the five grow-only buffer groups must hold; the offsets buffer holds samples + 1
    std::uint64_t samples = 0;
    std::uint64_t active = 0;
    std::uint64_t bands = 0;
    std::uint64_t sample_bands = 0;
    std::uint64_t media_bands = 0;
    bool resident = false;        // samples expanded on the device from resident samples
    std::uint64_t owners = 0;     // resident: owners and their active media entries
    std::uint64_t owner_active = 0;
    bool host_active = false;     // host samples: active medium entries to upload
    bool host_instance_ids = false;  // host samples: instance ids to upload, else every id -1
    bool sun = false;             // spectra to upload, else zeros
    bool sky = false;
    bool directional_sky = false;
    std::uint64_t directional_sky_bytes = 0;
    InstanceValues longwave = InstanceValues::none;
    InstanceValues emissivity = InstanceValues::none;
    std::uint64_t instance_bytes = 0;  // of an uploaded per-instance array
    std::uint64_t launch_width = 0;    // samples
    std::uint64_t launch_height = 0;   // bands
    std::uint32_t seed = 0;
};
TurbidLeafPlan plan_turbid_leaf(const TurbidLeafRrtRequest& request, std::int32_t scene_media,
                                std::int32_t scene_instances);

// --- element energy balance of many bands -----------------------------------------------------------------
// One multiband run of a request that validate_energy_balance_multiband_request accepted over
// `primitives` primitives: more than kMaxBandsPerElementLaunch bands run as band chunks (plan_band_chunks),
// each a run of its own; otherwise one launch index per primitive.
struct ElementMultibandPlan {
    bool chunked = false;
    std::uint64_t primitives = 0;
    std::uint64_t bands = 0;
    std::uint64_t values = 0;  // of the top and bottom results: bands x primitives
    bool bottom = false;       // two-sided: the bottom faces' results
    bool directional_sky = false;
    std::uint64_t directional_sky_bytes = 0;
    bool albedos = false;      // present and not empty
    std::uint64_t albedo_bytes = 0;
    bool split_optics = false;
    std::uint64_t split_optics_bytes = 0;  // of each of the three
};
ElementMultibandPlan plan_element_multiband(const EbRrtMultibandRequest& request, std::int32_t primitives);

// --- forward photons -------------------------------------------------------------------------------------------
// The tallies of one forward run of a request that validate_forward_request accepted, over a scene of
// `bands` bands whose instances hold `instance_triangle_counts` triangles.
struct ForwardPlan {
    std::int32_t layers = 0;
    std::int32_t bands = 0;
    std::uint64_t grid_values = 0;    // of the grid tally and, decomposed, its direct and diffuse twins
    bool decompose = false;
    bool per_leaf = false;            // asked for, and the scene has leaves to tally
    std::int32_t leaf_primitives = 0;
    std::vector<std::int32_t> leaf_offsets;  // per instance, with the total last
    bool terrain = false;
    std::uint64_t directions = 0;     // BRF views; albedo is tallied whenever there are any
    bool brf = false;                 // the views are given: upload them and tally the BRF
    bool incident = false;
};
ForwardPlan plan_forward(const SimulatorForwardRequest& request, std::int32_t bands,
                         const std::vector<std::int32_t>& instance_triangle_counts);

// The flux grid's values per tally row (nx x ny x bands) and the rows a flux run keeps: the flux
// columns, their split only when decomposed.
struct FluxPlan {
    std::uint64_t cells = 0;
    std::vector<ForwardTallyRow> rows;
};
FluxPlan plan_flux(const SimulatorFluxRequest& request, std::int32_t bands);

}  // namespace vorn::optix
