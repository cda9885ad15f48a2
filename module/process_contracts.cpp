#include "module/process_contracts.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "module/buffer_checks.h"

namespace vorn {

namespace process_detail {

void fail(std::string_view message) { throw std::invalid_argument(std::string(message)); }

void fail(std::string_view subject, std::string_view suffix) {
    std::string message(subject);
    message += suffix;
    throw std::invalid_argument(message);
}

void require_length(const void* data, std::uint64_t count, std::uint64_t expected, std::string_view name) {
    if (data == nullptr || count != expected) fail(name, " buffer length mismatch");
}

void require_lengths_then_finite(std::initializer_list<NamedView> views, std::uint64_t length) {
    for (const NamedView& v : views) require_length(v.view, length, v.name);
    for (const NamedView& v : views) require_finite(v.view, v.name);
}

void require_each_length_and_finite(std::initializer_list<NamedView> views, std::uint64_t length) {
    for (const NamedView& v : views) {
        require_length(v.view, length, v.name);
        require_finite(v.view, v.name);
    }
}

}  // namespace process_detail

using process_detail::fail;
using process_detail::require_each_length_and_finite;
using process_detail::require_lengths_then_finite;
using process_detail::require_length;

std::uint64_t checked_extent_product(std::initializer_list<std::uint64_t> extents, std::string_view name) {
    std::uint64_t product = 1;
    for (const std::uint64_t factor : extents) {
        if (factor != 0 && product > std::numeric_limits<std::uint64_t>::max() / factor)
            fail(name, " size overflows size_t");
        product *= factor;
    }
    return product;
}

void require_finite(const float* values, std::uint64_t count, std::string_view name) {
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!std::isfinite(values[i])) fail(name, " contains a non-finite value");
    }
}

namespace {

using U64 = std::uint64_t;

U64 u64(std::int32_t value) { return static_cast<U64>(value); }

bool unit_interval(float value) { return value >= 0.0f && value <= 1.0f; }
bool flag_value(std::uint8_t value) { return value <= 1; }

void require_nonnegative(const ProcessView<float>& view, std::string_view message) {
    for (U64 i = 0; i < view.count; ++i) {
        if (!(view[i] >= 0.0f)) fail(message);
    }
}

}  // namespace

std::uint64_t physiology_apar_extent(const PhysiologyRequest& request) {
    if (request.n_bands <= 0) fail("n_bands must be positive");
    if (request.n_elements <= 0) fail("n_elements must be positive");
    return checked_extent_product({u64(request.n_elements), u64(request.n_bands)}, "APAR");
}

std::uint64_t photosynthesis_spectrum_extent(const PhotosynthesisStaticRequest& request) {
    if (request.n_elements <= 0) fail("photosynthesis n_elements must be positive");
    if (request.n_bands <= 0) fail("photosynthesis n_bands must be positive");
    return checked_extent_product({u64(request.n_elements), u64(request.n_bands)}, "photosynthesis spectrum");
}

namespace {

// The coupled loops hand their physiology passes the dynamic-photosynthesis emissivities, where a
// leaf that neither emits nor absorbs longwave (emissivity 0) is valid.
void validate_physiology_request_with(const PhysiologyRequest& r, bool zero_emissivity_allowed) {
    if (r.n_elements < 1) fail("n_elements must be positive");
    if (r.n_bands < 1) fail("n_bands must be positive");
    const U64 n = u64(r.n_elements);
    const U64 apar_extent = checked_extent_product({n, u64(r.n_bands)}, "APAR");
    if (r.max_iterations < 1) fail("max_iterations must be positive");
    if (!std::isfinite(r.tolerance) || !(r.tolerance > 0.0f)) fail("tolerance must be finite and positive");

    require_length(r.apar, apar_extent, "apar");
    const std::initializer_list<process_detail::NamedView> element_views = {
        {r.temperature, "temperature"},
        {r.co2, "co2"},
        {r.relative_humidity, "relative_humidity"},
        {r.vpd, "vpd"},
        {r.pressure, "pressure"},
        {r.wind, "wind"},
        {r.vcmax25, "vcmax25"},
        {r.jmax25, "jmax25"},
        {r.rd25, "rd25"},
        {r.ball_berry_slope, "ball_berry_slope"},
        {r.ball_berry_intercept, "ball_berry_intercept"},
        {r.quantum_yield, "quantum_yield"},
    };
    for (const auto& v : element_views) require_length(v.view, n, v.name);
    process_detail::require_finite(r.apar, "apar");
    for (const auto& v : element_views) process_detail::require_finite(v.view, v.name);
    if (r.dynamic_energy_balance) {
        require_lengths_then_finite({{r.absorbed_shortwave, "absorbed_shortwave"},
                                     {r.absorbed_longwave, "absorbed_longwave"},
                                     {r.air_temperature, "air_temperature"},
                                     {r.vapor_pressure, "vapor_pressure"},
                                     {r.emissivity, "emissivity"},
                                     {r.sidedness, "sidedness"},
                                     {r.leaf_width, "leaf_width"},
                                     {r.stomata_sides, "stomata_sides"}},
                                    n);
    }

    require_nonnegative(r.apar, "apar cannot be negative");

    for (U64 i = 0; i < n; ++i) {
        const bool inside = r.temperature[i] > 0.0f && r.co2[i] > 0.0f && r.pressure[i] > 0.0f &&
                            r.vpd[i] >= 0.0f && r.wind[i] >= 0.0f && r.vcmax25[i] >= 0.0f && r.jmax25[i] >= 0.0f &&
                            r.rd25[i] >= 0.0f && r.ball_berry_slope[i] >= 0.0f && r.ball_berry_intercept[i] >= 0.0f &&
                            unit_interval(r.relative_humidity[i]) && unit_interval(r.quantum_yield[i]);
        if (!inside) fail("physiology input is outside its physical domain");
        if (r.dynamic_energy_balance) {
            const bool emissivity_inside =
                (r.emissivity[i] > 0.0f || (zero_emissivity_allowed && r.emissivity[i] == 0.0f)) &&
                r.emissivity[i] <= 1.0f;
            const bool dynamic_inside = r.absorbed_shortwave[i] >= 0.0f && r.absorbed_longwave[i] >= 0.0f &&
                                        r.air_temperature[i] > 0.0f && r.vapor_pressure[i] >= 0.0f &&
                                        emissivity_inside && r.sidedness[i] > 0.0f && r.leaf_width[i] > 0.0f &&
                                        r.stomata_sides[i] > 0.0f;
            if (!dynamic_inside) fail("dynamic physiology input is outside its physical domain");
        }
    }
}

}  // namespace

void validate_physiology_request(const PhysiologyRequest& r) { validate_physiology_request_with(r, false); }

void validate_coupled_physiology_request(const PhysiologyRequest& r) { validate_physiology_request_with(r, true); }

void validate_static_photosynthesis_request(const PhotosynthesisStaticRequest& r) {
    if (r.n_elements < 1) fail("photosynthesis n_elements must be positive");
    if (r.n_bands < 1) fail("photosynthesis n_bands must be positive");
    if (r.n_materials < 1) fail("photosynthesis n_materials must be positive");
    const U64 n = u64(r.n_elements);
    const U64 b = u64(r.n_bands);
    const U64 m = u64(r.n_materials);
    const U64 spectrum = checked_extent_product({n, b}, "photosynthesis spectrum");
    require_device_index(spectrum, "photosynthesis spectrum");

    require_length(r.absorbed_top, spectrum, "absorbed_top");
    require_length(r.absorbed_bottom, spectrum, "absorbed_bottom");
    require_length(r.absorbed_direct, spectrum, "absorbed_direct");
    require_length(r.wavelengths, b, "wavelengths");
    require_length(r.sunlit_fraction, n, "sunlit_fraction");
    require_length(r.material_ids, n, "material_ids");
    require_length(r.material_active, m, "material_active");
    require_length(r.material_fluorescent, m, "material_fluorescent");
    require_length(r.temperature_sunlit, n, "element_temperature");
    require_length(r.temperature_shaded, n, "element_temperature_shaded");

    require_each_length_and_finite({{r.vcmax25, "vcmax25"},
                                    {r.jmax25, "jmax25"},
                                    {r.rd25, "rd25"},
                                    {r.ball_berry_slope, "ball_berry_slope"},
                                    {r.ball_berry_intercept, "ball_berry_intercept"},
                                    {r.quantum_yield, "quantum_yield"}},
                                   m);

    process_detail::require_finite(r.absorbed_top, "absorbed_top");
    process_detail::require_finite(r.absorbed_bottom, "absorbed_bottom");
    process_detail::require_finite(r.absorbed_direct, "absorbed_direct");
    process_detail::require_finite(r.wavelengths, "wavelengths");
    process_detail::require_finite(r.sunlit_fraction, "sunlit_fraction");
    process_detail::require_finite(r.temperature_sunlit, "element_temperature");
    process_detail::require_finite(r.temperature_shaded, "element_temperature_shaded");

    const bool scalars_inside = std::isfinite(r.co2) && r.co2 > 0.0f && std::isfinite(r.relative_humidity) &&
                                unit_interval(r.relative_humidity) && r.max_iterations >= 1 &&
                                std::isfinite(r.tolerance) && r.tolerance > 0.0f;
    if (!scalars_inside) fail("photosynthesis scalar input is outside its physical domain");

    require_nonnegative(r.absorbed_top, "photosynthesis absorbed spectra cannot be negative");
    require_nonnegative(r.absorbed_bottom, "photosynthesis absorbed spectra cannot be negative");
    require_nonnegative(r.absorbed_direct, "photosynthesis absorbed spectra cannot be negative");

    for (U64 i = 0; i < n; ++i) {
        const bool inside = r.material_ids[i] >= -1 && r.material_ids[i] < r.n_materials &&
                            unit_interval(r.sunlit_fraction[i]) && r.temperature_sunlit[i] > 0.0f &&
                            r.temperature_shaded[i] > 0.0f;
        if (!inside) fail("photosynthesis element input is outside its domain");
    }
    for (U64 k = 0; k < m; ++k) {
        const bool inside = flag_value(r.material_active[k]) && flag_value(r.material_fluorescent[k]) &&
                            r.vcmax25[k] >= 0.0f && r.jmax25[k] >= 0.0f && r.rd25[k] >= 0.0f &&
                            r.ball_berry_slope[k] >= 0.0f && r.ball_berry_intercept[k] >= 0.0f &&
                            unit_interval(r.quantum_yield[k]);
        if (!inside) fail("photosynthesis material input is outside its domain");
    }
}

void validate_dynamic_photosynthesis_request(const PhotosynthesisDynamicRequest& r) {
    if (r.n_elements < 1) fail("dynamic photosynthesis n_elements must be positive");
    const U64 n = u64(r.n_elements);
    require_length(r.active, n, "active");
    require_length(r.fluorescent, n, "fluorescent");

    require_each_length_and_finite({{r.apar, "apar"},
                                    {r.absorbed_shortwave, "absorbed_shortwave"},
                                    {r.initial_temperature, "initial_temperature"},
                                    {r.emissivity, "emissivity"},
                                    {r.sidedness, "sidedness"},
                                    {r.leaf_width, "leaf_width"},
                                    {r.stomata_sides, "stomata_sides"},
                                    {r.vcmax25, "vcmax25"},
                                    {r.jmax25, "jmax25"},
                                    {r.rd25, "rd25"},
                                    {r.ball_berry_slope, "ball_berry_slope"},
                                    {r.ball_berry_intercept, "ball_berry_intercept"},
                                    {r.quantum_yield, "quantum_yield"}},
                                   n);
    if (r.conditional) {
        require_each_length_and_finite({{r.sunlit_fraction, "sunlit_fraction"},
                                        {r.apar_sunlit, "apar_sunlit"},
                                        {r.apar_shaded, "apar_shaded"},
                                        {r.shortwave_sunlit, "shortwave_sunlit"},
                                        {r.shortwave_shaded, "shortwave_shaded"}},
                                       n);
    }

    for (const float value : {r.co2, r.relative_humidity, r.air_temperature, r.vapor_pressure, r.pressure, r.wind,
                              r.sky_lw_radiance, r.convergence_tolerance, r.damping, r.physiology_tolerance}) {
        if (!std::isfinite(value)) fail("dynamic photosynthesis scalar must be finite");
    }
    const bool scalars_inside = r.co2 > 0.0f && unit_interval(r.relative_humidity) && r.air_temperature > 0.0f &&
                                r.vapor_pressure >= 0.0f && r.pressure > 0.0f && r.wind >= 0.0f &&
                                r.sky_lw_radiance >= 0.0f && r.n_samples >= 1 && r.max_iterations >= 1 &&
                                r.convergence_tolerance > 0.0f && r.damping > 0.0f && r.damping <= 1.0f &&
                                r.physiology_max_iterations >= 1 && r.physiology_tolerance > 0.0f;
    if (!scalars_inside) fail("dynamic photosynthesis scalar is outside its domain");

    for (U64 i = 0; i < n; ++i) {
        const bool inside = flag_value(r.active[i]) && flag_value(r.fluorescent[i]) && r.apar[i] >= 0.0f &&
                            r.absorbed_shortwave[i] >= 0.0f && r.initial_temperature[i] > 0.0f &&
                            unit_interval(r.emissivity[i]) && r.sidedness[i] >= 1.0f && r.sidedness[i] <= 2.0f &&
                            r.leaf_width[i] > 0.0f && r.stomata_sides[i] > 0.0f && r.vcmax25[i] >= 0.0f &&
                            r.jmax25[i] >= 0.0f && r.rd25[i] >= 0.0f && r.ball_berry_slope[i] >= 0.0f &&
                            r.ball_berry_intercept[i] >= 0.0f && unit_interval(r.quantum_yield[i]);
        if (!inside) fail("dynamic photosynthesis element is outside its domain");
        if (r.conditional) {
            const bool conditional_inside = unit_interval(r.sunlit_fraction[i]) && r.apar_sunlit[i] >= 0.0f &&
                                            r.apar_shaded[i] >= 0.0f && r.shortwave_sunlit[i] >= 0.0f &&
                                            r.shortwave_shaded[i] >= 0.0f;
            if (!conditional_inside) fail("conditional photosynthesis input is outside its domain");
        }
    }
}

}  // namespace vorn
