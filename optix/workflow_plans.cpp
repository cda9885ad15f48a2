/*
 * Turns launch requests into plain plan records: element counts, byte sizes, launch dimensions and
 * flags for the optional inputs and outputs. Each planner depends on its arguments and fixed
 * tables or limits, keeps no state between calls, and starts no launch itself. Pointers in the
 * requests are tested for null to choose a mode, not read through. Most products are widened to 64
 * bits before multiplying, so large scenes do not wrap.
 */
#include "optix/workflow_plans.h"

#include <algorithm>

#include "optix/launch_planning.h"

namespace vorn::optix {

namespace {

// A view wins over host values even when both are given. Host values count only if the scene has
// instances, so an empty scene yields none rather than an upload of zero bytes.
InstanceValues instance_values(const float* view, const float* host, std::int32_t instances) {
    if (view != nullptr) return InstanceValues::view;
    return host != nullptr && instances > 0 ? InstanceValues::upload : InstanceValues::none;
}

}  // namespace

BackwardPlan plan_backward(std::int32_t width, std::int32_t height, std::int32_t bands, std::int32_t spp,
                           const OpticalOutputSelection& outputs) {
    BackwardPlan plan;
    plan.width = width;
    plan.height = height;
    plan.bands = bands;
    const BackwardTiling tiling = plan_backward_tiles(width, height);
    // Sized for a full tile; a shorter last tile uses only part of it.
    plan.paths = width * tiling.rows_per_tile;
    for (std::int32_t t = 0; t < tiling.tiles; ++t) {
        const std::int32_t first = t * tiling.rows_per_tile;
        // The last tile is cut to the rows that remain: height 10 with 4 rows per tile gives {0,
        // 4}, {4, 4} and {8, 2}.
        plan.tiles.push_back({first, std::min(tiling.rows_per_tile, height - first)});
    }
    plan.batches = plan_sample_batches(spp);
    plan.pixels = static_cast<std::int64_t>(width) * height;
    plan.values = static_cast<std::uint64_t>(plan.pixels) * static_cast<std::uint64_t>(bands);
    // A max_output_order of 3 gives 5 slots. Without scattering order the count is 0, which makes
    // order_values 0 too.
    plan.order_slots = outputs.scattering_order ? outputs.max_output_order + 2 : 0;
    // Computed even when event_aov is off, so the flag, not a nonzero size, tells whether this
    // output was requested.
    plan.aov_values = 4 * plan.values;
    plan.order_values = static_cast<std::uint64_t>(plan.order_slots) * plan.values;
    plan.standard_error = outputs.standard_error;
    plan.event_aov = outputs.event_aov;
    plan.scattering_order = outputs.scattering_order;
    return plan;
}

// scene_media is cast to unsigned without a clamp and must not be negative, whereas
// scene_instances is clamped at 0 where its size is computed.
TurbidLeafPlan plan_turbid_leaf(const TurbidLeafRrtRequest& request, std::int32_t scene_media,
                                std::int32_t scene_instances) {
    TurbidLeafPlan plan;
    plan.samples = static_cast<std::uint64_t>(request.n_samples);
    plan.active = static_cast<std::uint64_t>(request.n_active);
    plan.bands = static_cast<std::uint64_t>(request.n_bands);
    plan.sample_bands = plan.samples * plan.bands;
    plan.media_bands = plan.bands * static_cast<std::uint64_t>(scene_media);
    plan.resident = request.resident_samples != nullptr;
    // Only one branch runs, so the fields of the other mode keep their initial values. Resident
    // samples take precedence, and host instance ids passed beside them are not recorded.
    if (plan.resident) {
        plan.owners = static_cast<std::uint64_t>(request.owner_count);
        plan.owner_active = static_cast<std::uint64_t>(std::max(0, request.owner_active_count));
    } else {
        plan.host_active = plan.active > 0;
        plan.host_instance_ids = request.instance_ids != nullptr;
    }
    plan.sun = request.sun_irradiance != nullptr;
    plan.sky = request.sky_diffuse_radiance != nullptr;
    plan.directional_sky = request.sky_directional_table != nullptr;
    if (plan.directional_sky) plan.directional_sky_bytes = std::uint64_t{request.sky_directional_count} * sizeof(float);
    // Longwave and emissivity are decided separately, so one may be a view while the other is
    // uploaded. instance_bytes is the size of one such array and is set whichever source is
    // chosen.
    plan.longwave = instance_values(request.instance_lw_radiance_view, request.instance_lw_radiance, scene_instances);
    plan.emissivity = instance_values(request.instance_emissivity_view, request.instance_emissivity, scene_instances);
    plan.instance_bytes = static_cast<std::uint64_t>(std::max(0, scene_instances)) * sizeof(float);
    // One launch column per sample and one row per band: 1000 samples in 4 bands launch as 1000 by
    // 4.
    plan.launch_width = plan.samples;
    plan.launch_height = plan.bands;
    plan.seed = fold_turbid_seed(request.seed);
    return plan;
}

ElementMultibandPlan plan_element_multiband(const EbRrtMultibandRequest& request, std::int32_t primitives) {
    ElementMultibandPlan plan;
    // Exactly kMaxBandsPerElementLaunch bands still fit a single launch. The sizes below cover all
    // bands, chunked or not.
    plan.chunked = request.n_bands > kMaxBandsPerElementLaunch;
    plan.primitives = static_cast<std::uint64_t>(primitives);
    plan.bands = static_cast<std::uint64_t>(request.n_bands);
    plan.values = plan.bands * plan.primitives;
    plan.bottom = request.two_sided;
    plan.directional_sky = request.sky_directional_table != nullptr;
    if (plan.directional_sky) plan.directional_sky_bytes = std::uint64_t{request.sky_directional_count} * sizeof(float);
    // Albedos need both a pointer and a positive count, while the directional sky and split optics
    // flags depend on the pointer alone.
    plan.albedos = request.sw_albedos != nullptr && request.sw_albedo_count > 0;
    if (plan.albedos) plan.albedo_bytes = std::uint64_t{request.sw_albedo_count} * sizeof(float);
    plan.split_optics = request.sw_reflectance != nullptr;
    if (plan.split_optics) plan.split_optics_bytes = std::uint64_t{request.split_optics_count} * sizeof(float);
    return plan;
}

ForwardPlan plan_forward(const SimulatorForwardRequest& request, std::int32_t bands,
                         const std::vector<std::int32_t>& instance_triangle_counts) {
    ForwardPlan plan;
    // Heights are layer boundaries, so 5 heights make 4 layers. At least one height is required:
    // an empty list gives -1, which becomes huge in the unsigned product below.
    plan.layers = static_cast<std::int32_t>(request.layer_heights.size()) - 1;
    plan.bands = bands;
    plan.grid_values = static_cast<std::uint64_t>(plan.layers) * static_cast<std::uint64_t>(request.ny) *
                       static_cast<std::uint64_t>(request.nx) * static_cast<std::uint64_t>(bands);
    plan.decompose = request.decompose;
    plan.leaf_offsets = leaf_primitive_offsets(instance_triangle_counts);
    // The last offset serves as the total primitive count, and per-leaf output is dropped when
    // that total is 0.
    plan.leaf_primitives = plan.leaf_offsets.back();
    plan.per_leaf = request.per_leaf && plan.leaf_primitives >= 1;
    plan.terrain = request.terrain_instance_id >= 0;
    // A negative count becomes 0 before the cast. The count may stay positive while brf is false,
    // when no directions were supplied.
    plan.directions = request.num_brf_dirs > 0 ? static_cast<std::uint64_t>(request.num_brf_dirs) : 0;
    plan.brf = plan.directions > 0 && !request.brf_directions.empty();
    plan.incident = request.track_incident;
    return plan;
}

FluxPlan plan_flux(const SimulatorFluxRequest& request, std::int32_t bands) {
    FluxPlan plan;
    plan.cells = static_cast<std::uint64_t>(request.nx) * static_cast<std::uint64_t>(request.ny) *
                 static_cast<std::uint64_t>(bands);
    // Rows keep the order of the table, and decompose decides through flux_column_kept which of
    // them stay.
    for (const ForwardTallyRowInfo& row : kForwardTallyRowTable) {
        if (flux_column_kept(row, request.decompose)) plan.rows.push_back(row.id);
    }
    return plan;
}

}  // namespace vorn::optix
