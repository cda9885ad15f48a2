/*
 * Computes the array sizes of the SIF processes and checks energy-balance and SIF requests,
 * refusing a bad one by exception. The validators go from cheap to detailed: counts first, then
 * the sizes derived from them, buffer lengths, finiteness and finally the domain of the values.
 * That order matters, because the views are indexed without a bounds check and the later loops
 * rely on the lengths proved before them. The functions share no state and only read the request,
 * so they can be called in any order.
 */
#include "module/process_energy_sif.h"

#include <cmath>

#include "module/input_bounds.h"
#include "module/buffer_checks.h"

namespace vorn {

using process_detail::DomainCheck;
using process_detail::fail;
using process_detail::require_length;

namespace {

using U64 = std::uint64_t;

// Callers test the sign first: a count of -1 would turn into 2^64 - 1 here and spoil every product
// built on it.
U64 u64(std::int32_t value) { return static_cast<U64>(value); }

// Both ends are included, and NaN gives false because it fails each comparison.
bool unit_interval(float value) { return value >= 0.0f && value <= 1.0f; }

}  // namespace

// The sign tests must precede the product, since u64() does not catch a negative count. With 1000
// elements and 200 bands the result is 200000.
std::uint64_t sif_process_spectrum_extent(const SifFinalizeRequest& request) {
    if (request.n_elements <= 0) fail("SIF n_elements must be positive");
    if (request.n_bands <= 0) fail("SIF n_bands must be positive");
    return checked_extent_product({u64(request.n_elements), u64(request.n_bands)}, "SIF process spectrum");
}

std::uint64_t sif_selected_spectrum_extent(const SifFinalizeRequest& request) {
    if (request.n_elements <= 0) fail("SIF n_elements must be positive");
    // This also covers a bad n_bands: if it is zero or negative, no selected count can be at least
    // 1 and at most n_bands.
    if (request.n_selected_bands < 1 || request.n_selected_bands > request.n_bands)
        fail("SIF selected-band count must be in [1, n_bands]");
    return checked_extent_product({u64(request.n_elements), u64(request.n_selected_bands)}, "SIF selected spectrum");
}

std::uint64_t sif_orientation_bin_count(const SifSourceAssemblyRequest& request) {
    if (request.theta_bins <= 0 || request.phi_bins <= 0) fail("SIF orientation dimensions must be positive");
    return checked_extent_product({u64(request.theta_bins), u64(request.phi_bins)}, "SIF orientation");
}

// Four factors can leave u64 even though each count fits 32 bits, so the product is checked. For
// example 2 instances, stride 64, 6 x 12 = 72 bins and 10 bands give 92160.
std::uint64_t sif_joint_field_extent(const SifSourceAssemblyRequest& request) {
    if (request.n_instances <= 0) fail("n_instances must be positive");
    if (request.cell_stride <= 0) fail("SIF cell_stride must be positive");
    // The theta and phi tests run inside this call, so a bad bin count is reported before a bad
    // n_bands.
    const U64 bins = sif_orientation_bin_count(request);
    if (request.n_bands <= 0) fail("n_bands must be positive");
    return checked_extent_product({u64(request.n_instances), u64(request.cell_stride), bins, u64(request.n_bands)},
                                  "SIF joint field");
}

// Runs from arrays to scalars to single elements, so a short buffer is reported before a bad
// scalar, and a bad scalar before a bad element value.
void validate_energy_balance_request(const EnergyBalanceProcessRequest& r) {
    if (r.n_elements < 1) fail("energy balance n_elements must be positive");
    const U64 n = u64(r.n_elements);
    // Flags are bytes, so only the length is tested here; their values are tested in the element
    // loop.
    require_length(r.active, n, "active");

    // For ground_heat this finiteness test is the only limit on the values, as the element loop
    // has no rule for it.
    process_detail::require_each_length_and_finite({{r.initial_temperature, "initial_temperature"},
                                                    {r.emissivity, "emissivity"},
                                                    {r.sidedness, "sidedness"},
                                                    {r.sensible_derivative, "sensible_derivative"},
                                                    {r.latent_coefficient, "latent_coefficient"},
                                                    {r.ground_heat, "ground_heat"},
                                                    {r.sw_albedo, "sw_albedo"}},
                                                   n);
    // Without the flag these two views are neither measured nor read and may stay empty. The
    // element loop must test the same flag before it indexes them.
    if (r.precomputed_shortwave) {
        process_detail::require_lengths_then_finite(
            {{r.absorbed_shortwave_top, "absorbed_shortwave_top"}, {r.absorbed_shortwave_bottom, "absorbed_shortwave_bottom"}},
            n);
    }

    // The domain rules below do not replace this pass: an infinite convergence_tolerance, for
    // instance, would satisfy "> 0".
    for (const float value : {r.air_temperature, r.vapor_pressure, r.sky_lw_radiance, r.sw_direct,
                              r.sw_diffuse_radiance, r.sun_dir_x, r.sun_dir_y, r.sun_dir_z, r.convergence_tolerance,
                              r.damping, r.newton_tolerance}) {
        if (!std::isfinite(value)) fail("energy balance scalar must be finite");
    }
    // The squared length stands in for the length, so the bound of 1e-12 means a length above
    // 1e-6. The direction (0, 0, 1) gives 1 and passes; (1e-7, 0, 0) gives 1e-14 and is refused.
    const float sun_length_squared = r.sun_dir_x * r.sun_dir_x + r.sun_dir_y * r.sun_dir_y + r.sun_dir_z * r.sun_dir_z;
    const DomainCheck scalars("energy balance scalar is outside its domain", DomainCheck::kScalar);
    scalars.temperature("air_temperature", r.air_temperature);
    // Each lower bound comes before its at_most, which states only the upper limit in its message.
    scalars.nonnegative("vapor_pressure", r.vapor_pressure);
    scalars.at_most("vapor_pressure", r.vapor_pressure, core::kMaxVaporPressure);
    scalars.nonnegative("sky_lw_radiance", r.sky_lw_radiance);
    scalars.at_most("sky_lw_radiance", r.sky_lw_radiance, core::kMaxFlux);
    scalars.nonnegative("sw_direct", r.sw_direct);
    scalars.at_most("sw_direct", r.sw_direct, core::kMaxFlux);
    scalars.nonnegative("sw_diffuse_radiance", r.sw_diffuse_radiance);
    scalars.at_most("sw_diffuse_radiance", r.sw_diffuse_radiance, core::kMaxFlux);
    scalars.test(r.n_samples >= 1, "n_samples", r.n_samples, ">= 1");
    scalars.test(sun_length_squared > 1e-12f, "sun_dir_x^2 + sun_dir_y^2 + sun_dir_z^2", sun_length_squared,
                 "> 1e-12");
    scalars.test(r.max_iterations >= 1, "max_iterations", r.max_iterations, ">= 1");
    scalars.positive("convergence_tolerance", r.convergence_tolerance);
    // Zero is excluded because the new temperature would then have no weight and the iteration
    // could not move; 1 takes the new temperature undamped.
    scalars.test(r.damping > 0.0f && r.damping <= 1.0f, "damping", r.damping, "(0, 1]");
    scalars.test(r.newton_max_iterations >= 1, "newton_max_iterations", r.newton_max_iterations, ">= 1");
    scalars.positive("newton_tolerance", r.newton_tolerance);

    // All rules run on one element before the next, so a bad albedo in element 2 is reported
    // before a bad flag in element 5. Inactive elements are held to the same rules.
    for (U64 i = 0; i < n; ++i) {
        const DomainCheck element("energy balance element is outside its domain", static_cast<std::int64_t>(i));
        element.flag("active", r.active[i]);
        element.temperature("initial_temperature", r.initial_temperature[i]);
        element.fraction("emissivity", r.emissivity[i]);
        // The range is continuous, so 1.5 passes as well as 1 and 2.
        element.test(r.sidedness[i] >= 1.0f && r.sidedness[i] <= 2.0f, "sidedness", r.sidedness[i], "[1, 2]");
        element.nonnegative("sensible_derivative", r.sensible_derivative[i]);
        element.at_most("sensible_derivative", r.sensible_derivative[i], core::kMaxCoefficient);
        element.nonnegative("latent_coefficient", r.latent_coefficient[i]);
        element.at_most("latent_coefficient", r.latent_coefficient[i], core::kMaxCoefficient);
        element.fraction("sw_albedo", r.sw_albedo[i]);
        if (r.precomputed_shortwave) {
            element.nonnegative("absorbed_shortwave_top", r.absorbed_shortwave_top[i]);
            element.at_most("absorbed_shortwave_top", r.absorbed_shortwave_top[i], core::kMaxFlux);
            element.nonnegative("absorbed_shortwave_bottom", r.absorbed_shortwave_bottom[i]);
            element.at_most("absorbed_shortwave_bottom", r.absorbed_shortwave_bottom[i], core::kMaxFlux);
        }
    }
}

// All lengths are tested before any value is read, so a wrong size is reported ahead of a NaN in
// an earlier array.
void validate_sif_finalization_request(const SifFinalizeRequest& r) {
    if (r.n_elements < 1) fail("SIF n_elements must be positive");
    if (r.n_bands < 1) fail("SIF n_bands must be positive");
    if (r.n_selected_bands < 1 || r.n_selected_bands > r.n_bands)
        fail("SIF selected-band count must be in [1, n_bands]");
    if (r.n_materials < 1) fail("SIF n_materials must be positive");
    const U64 n = u64(r.n_elements);
    const U64 spectrum = checked_extent_product({n, u64(r.n_bands)}, "SIF process spectrum");
    require_device_index(spectrum, "SIF process spectrum");
    const U64 selected = checked_extent_product({n, u64(r.n_selected_bands)}, "SIF selected spectrum");
    require_device_index(selected, "SIF selected spectrum");

    require_length(r.absorbed_top, spectrum, "absorbed_top");
    require_length(r.absorbed_bottom, spectrum, "absorbed_bottom");
    require_length(r.material_ids, n, "material_ids");
    require_length(r.material_phi_f, u64(r.n_materials), "material_phi_f");
    require_length(r.selected_band_indices, u64(r.n_selected_bands), "selected_band_indices");
    process_detail::require_finite(r.absorbed_top, "absorbed_top");
    process_detail::require_finite(r.absorbed_bottom, "absorbed_bottom");
    process_detail::require_finite(r.material_phi_f, "material_phi_f");

    // A null pointer means "no per-element yield" and must come with count 0.
    const bool has_element_phi_f = r.element_phi_f.data != nullptr;
    // A non-null view must hold exactly n values; one with count 0 fails here because n is at
    // least 1.
    if (has_element_phi_f) {
        require_length(r.element_phi_f, n, "element_phi_f");
        process_detail::require_finite(r.element_phi_f, "element_phi_f");
    } else if (r.element_phi_f.count != 0) {
        fail("element_phi_f", " buffer length mismatch");
    }

    // A full pass for negative values comes before the pass for the upper bound, so a negative
    // value anywhere wins over one that is too large.
    for (U64 i = 0; i < spectrum; ++i) {
        if (!(r.absorbed_top[i] >= 0.0f) || !(r.absorbed_bottom[i] >= 0.0f))
            fail("SIF absorbed spectra cannot be negative");
    }
    // With kScalar the message carries the array name and the value but no index.
    const DomainCheck spectra("SIF absorbed spectra are outside their domain", DomainCheck::kScalar);
    for (U64 i = 0; i < spectrum; ++i) {
        spectra.at_most("absorbed_top", r.absorbed_top[i], core::kMaxFlux);
        spectra.at_most("absorbed_bottom", r.absorbed_bottom[i], core::kMaxFlux);
    }
    for (U64 k = 0; k < r.material_phi_f.count; ++k) {
        if (!unit_interval(r.material_phi_f[k])) fail("material_phi_f must be in [0, 1]");
    }
    for (U64 i = 0; i < n; ++i) {
        // With 3 materials the ids -1 to 2 pass and 3 is refused.
        if (r.material_ids[i] < -1 || r.material_ids[i] >= r.n_materials) fail("material_ids is out of range");
        if (has_element_phi_f && !unit_interval(r.element_phi_f[i])) fail("element_phi_f must be in [0, 1]");
    }
    // Starting at -1 lets band 0 come first. Comparing with the previous band refuses duplicates
    // as well as disorder: 2, 5, 5 fails at the third entry.
    std::int32_t previous = -1;
    for (U64 k = 0; k < r.selected_band_indices.count; ++k) {
        const std::int32_t band = r.selected_band_indices[k];
        if (band < 0 || band >= r.n_bands || band <= previous)
            fail("selected_band_indices must be strictly increasing and in range");
        previous = band;
    }
}

// Sizes of every input and output array are formed before a view is touched, so an oversized
// request fails without reading its data.
void validate_sif_source_assembly_request(const SifSourceAssemblyRequest& r) {
    if (r.n_instances < 1) fail("n_instances must be positive");
    if (r.n_samples < 1) fail("n_samples must be positive");
    if (r.n_bands < 1) fail("n_bands must be positive");
    if (r.cell_stride < 1) fail("SIF cell_stride must be positive");
    const U64 bins = sif_orientation_bin_count(r);
    // Stride and bins are at least 1, so this extent is no smaller than the spatial and
    // orientation ones. Once it has been formed, those two products below cannot overflow.
    const U64 joint = sif_joint_field_extent(r);

    const U64 instances = u64(r.n_instances);
    const U64 samples = u64(r.n_samples);
    const U64 bands = u64(r.n_bands);
    const U64 stride = u64(r.cell_stride);
    const U64 sample_xyz = checked_extent_product({samples, 3}, "sample xyz");
    const U64 bounds_xyz = checked_extent_product({instances, 3}, "bounds xyz");
    const U64 source = checked_extent_product({bands, samples}, "SIF source");
    const U64 spatial = checked_extent_product({instances, stride, bands}, "SIF spatial field");
    const U64 orientation = checked_extent_product({instances, bins, bands}, "SIF orientation field");
    require_device_index(sample_xyz, "sample xyz");
    require_device_index(bounds_xyz, "bounds xyz");
    require_device_index(source, "SIF source");
    require_device_index(spatial, "SIF spatial field");
    require_device_index(orientation, "SIF orientation field");
    require_device_index(joint, "SIF joint field");

    require_length(r.positions, sample_xyz, "positions");
    require_length(r.normals, sample_xyz, "normals");
    require_length(r.instance_ids, samples, "instance_ids");
    require_length(r.grid_dims, bounds_xyz, "grid_dims");
    require_length(r.source_band_major, source, "source_band_major");
    require_length(r.direct_source_band_major, source, "direct_source_band_major");
    require_length(r.bounds_min, bounds_xyz, "bounds_min");
    require_length(r.bounds_max, bounds_xyz, "bounds_max");
    process_detail::require_finite(r.positions, "positions");
    process_detail::require_finite(r.normals, "normals");
    process_detail::require_finite(r.source_band_major, "source_band_major");
    process_detail::require_finite(r.direct_source_band_major, "direct_source_band_major");
    process_detail::require_finite(r.bounds_min, "bounds_min");
    process_detail::require_finite(r.bounds_max, "bounds_max");

    // Unlike material_ids, there is no -1 here: each sample must belong to an instance.
    for (U64 s = 0; s < samples; ++s) {
        if (r.instance_ids[s] < 0 || r.instance_ids[s] >= r.n_instances) fail("instance_ids is out of range");
    }
    for (U64 i = 0; i < source; ++i) {
        if (!(r.source_band_major[i] >= 0.0f) || !(r.direct_source_band_major[i] >= 0.0f))
            fail("SIF source cannot be negative");
    }
    const DomainCheck bounded("SIF source is outside its domain", DomainCheck::kScalar);
    for (U64 i = 0; i < source; ++i) {
        bounded.at_most("source", r.source_band_major[i], core::kMaxFlux);
        bounded.at_most("direct_source", r.direct_source_band_major[i], core::kMaxFlux);
    }
    for (U64 u = 0; u < instances; ++u) {
        const std::int32_t nx = r.grid_dims[3 * u];
        const std::int32_t ny = r.grid_dims[3 * u + 1];
        const std::int32_t nz = r.grid_dims[3 * u + 2];
        if (nx <= 0 || ny <= 0 || nz <= 0) fail("SIF grid_dims must be positive");
        // Three 32-bit factors can exceed u64, so the product is checked before it is compared
        // with the stride. With a stride of 64, a 4 x 4 x 4 grid fits exactly, while 5 x 4 x 4 =
        // 80 cells is refused.
        const U64 cells = checked_extent_product({u64(nx), u64(ny), u64(nz)}, "SIF instance cell");
        require_device_index(cells, "SIF instance cell");
        if (cells > stride) fail("SIF grid_dims must be positive and fit cell_stride");
        for (U64 axis = 0; axis < 3; ++axis) {
            // The comparison is strict on each axis, so a box that is flat in one direction is
            // refused; its cells would have zero width there.
            if (!(r.bounds_max[3 * u + axis] > r.bounds_min[3 * u + axis]))
                fail("SIF instance bounds must have positive extent");
        }
    }
}

}  // namespace vorn
