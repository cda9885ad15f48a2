/*
 * Checks the buffer sizes and value ranges of leaf physiology and photosynthesis requests, and
 * throws std::invalid_argument describing the first violation found. The validators go from coarse
 * to fine: counts must be positive before they are widened to unsigned sizes, buffer lengths must
 * match those counts, and then values are tested for finiteness and range. The order matters,
 * because the element loops near the end of a validator index the buffers with no further bounds
 * test. DomainCheck carries the message and element index through those loops, so a refusal can
 * name the entry, its value and the allowed range. Requests are only read, and no state is kept
 * between calls.
 */
#include "module/process_contracts.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

#include "module/input_bounds.h"
#include "module/buffer_checks.h"
#include "module/quoted_number.h"

namespace vorn {

namespace process_detail {

void fail(std::string_view message) { throw std::invalid_argument(std::string(message)); }

// Joins the two parts without a separator, so a suffix has to bring its own leading space, as "
// buffer length mismatch" does.
void fail(std::string_view subject, std::string_view suffix) {
    std::string message(subject);
    message += suffix;
    throw std::invalid_argument(message);
}

// Builds "<message>: <name>[<element>] = <value> (allowed <range>)". A check made with kScalar
// leaves the brackets out, so the fifth element reads "co2[4] = ..." while a scalar reads "co2 =
// ...". It throws unconditionally; the comparison belongs to the caller.
void DomainCheck::refuse(const char* name, double value, const char* range) const {
    const std::string number = quoted_number(value);
    std::string message(message_);
    message.append(": ").append(name);
    if (element_ != kScalar) message.append("[").append(std::to_string(element_)).append("]");
    message.append(" = ").append(number).append(" (allowed ").append(range).append(")");
    throw std::invalid_argument(message);
}

// The test is written as the accepted case, so a NaN, for which the comparison is false, is
// refused as well. The bound itself is accepted.
void DomainCheck::at_most(const char* name, double value, float bound) const {
    if (value <= bound) return;
    // The range text is only put together once a value has failed, which keeps passing values free
    // of string work inside the element loops. The temporary string lives until refuse has thrown,
    // so the pointer from c_str() stays valid while it is used.
    refuse(name, value, ("<= " + quoted_number(bound)).c_str());
}

// Runs the lower test before the upper one, and each reports its own range, so the message shows
// which end was broken.
void DomainCheck::temperature(const char* name, double value) const {
    positive(name, value);
    at_most(name, value, core::kMaxTemperature);
}

// Demands an exact match: a buffer that is too long is refused just like one that is too short. A
// null pointer is refused even when the expected length is 0.
void require_length(const void* data, std::uint64_t count, std::uint64_t expected, std::string_view name) {
    if (data == nullptr || count != expected) fail(name, " buffer length mismatch");
}

// Makes two passes so that every length is known to be right before any value is read. A wrong
// length in the last view is therefore reported ahead of a NaN in the first.
void require_lengths_then_finite(std::initializer_list<NamedView> views, std::uint64_t length) {
    for (const NamedView& v : views) require_length(v.view, length, v.name);
    for (const NamedView& v : views) require_finite(v.view, v.name);
}

// Finishes one view before starting the next, so a NaN in the first view is reported ahead of a
// wrong length in the second. The same requests pass as with the two-pass form; only the error
// seen first differs when several inputs are bad.
void require_each_length_and_finite(std::initializer_list<NamedView> views, std::uint64_t length) {
    for (const NamedView& v : views) {
        require_length(v.view, length, v.name);
        require_finite(v.view, v.name);
    }
}

}  // namespace process_detail

using process_detail::DomainCheck;
using process_detail::fail;
using process_detail::require_each_length_and_finite;
using process_detail::require_lengths_then_finite;
using process_detail::require_length;

// Multiplies the extents in order and throws before a product could wrap around. An empty list
// gives 1.
std::uint64_t checked_extent_product(std::initializer_list<std::uint64_t> extents, std::string_view name) {
    std::uint64_t product = 1;
    for (const std::uint64_t factor : extents) {
        // Dividing the maximum by the factor finds the overflow without causing it. With product
        // 2^33 and factor 2^31 the quotient is 2^33 - 1, which is smaller than the product, so the
        // call is refused; with factor 2^30 the result 2^63 fits. A zero factor must skip the
        // division, and it makes the product 0 from then on.
        if (factor != 0 && product > std::numeric_limits<std::uint64_t>::max() / factor)
            fail(name, " size overflows size_t");
        product *= factor;
    }
    return product;
}

// Stops at the first infinity or NaN and names the buffer but not the position. With a count of 0
// the pointer is never read.
void require_finite(const float* values, std::uint64_t count, std::string_view name) {
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!std::isfinite(values[i])) fail(name, " contains a non-finite value");
    }
}

namespace {

using U64 = std::uint64_t;

// The conversion wraps a negative value, so -1 would become 2^64 - 1 and pass for a huge extent.
// Callers test that a count is positive before they widen it.
U64 u64(std::int32_t value) { return static_cast<U64>(value); }


// The leaf's carboxylation, electron transport and respiration rates and its Ball-Berry slope and
// intercept, none of them negative.
void require_leaf_rates(const DomainCheck& check, float vcmax25, float jmax25, float rd25, float slope,
                        float intercept) {
    // All five lower limits are tested before the first upper limit, so a negative intercept is
    // reported ahead of a vcmax25 that is too large. The index in the message is that of the check
    // passed in: an element in some callers, a material in another.
    check.nonnegative("vcmax25", vcmax25);
    check.nonnegative("jmax25", jmax25);
    check.nonnegative("rd25", rd25);
    check.nonnegative("ball_berry_slope", slope);
    check.nonnegative("ball_berry_intercept", intercept);
    check.at_most("vcmax25", vcmax25, core::kMaxFlux);
    check.at_most("jmax25", jmax25, core::kMaxFlux);
    check.at_most("rd25", rd25, core::kMaxFlux);
    check.at_most("ball_berry_slope", slope, core::kMaxCoefficient);
    check.at_most("ball_berry_intercept", intercept, core::kMaxCoefficient);
}

// Absorbed fluxes of every element (tested >= 0 before): at most core::kMaxFlux.
void require_bounded_fluxes(const DomainCheck& check, const ProcessView<float>& view, const char* name) {
    // The index i is not handed to the check, so the message carries whatever index the caller
    // gave it. With a kScalar check it names the buffer and the value but not the position.
    for (U64 i = 0; i < view.count; ++i) check.at_most(name, view[i], core::kMaxFlux);
}

void require_nonnegative(const ProcessView<float>& view, std::string_view message) {
    for (U64 i = 0; i < view.count; ++i) {
        // Negating >= instead of testing < 0 makes a NaN fail too. Negative zero passes.
        if (!(view[i] >= 0.0f)) fail(message);
    }
}

}  // namespace

std::uint64_t physiology_apar_extent(const PhysiologyRequest& request) {
    if (request.n_bands <= 0) fail("n_bands must be positive");
    if (request.n_elements <= 0) fail("n_elements must be positive");
    // Both counts are known to be positive here, so widening keeps their values. The result is the
    // number of floats a request's apar buffer must hold: 100 elements with 4 bands need 400.
    return checked_extent_product({u64(request.n_elements), u64(request.n_bands)}, "APAR");
}

// Gives the length that each of the three absorbed spectra must have in a static request. The
// counts are tested before the multiplication for the same reason as in physiology_apar_extent.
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
    // Both conditions are needed: infinity would pass the comparison with zero, and a finite
    // tolerance of zero would pass the first test.
    if (!std::isfinite(r.tolerance) || !(r.tolerance > 0.0f)) fail("tolerance must be finite and positive");

    require_length(r.apar, apar_extent, "apar");
    // The list is kept in a variable because it is walked twice, for lengths and then for
    // finiteness, with apar handled beside it each time. A new per-element input added here gets
    // both tests, but its range still has to be checked in the element loop below.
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
    // These eight buffers are looked at only when the energy balance is on. Without it they may be
    // null or of any length, so nothing outside this condition may read them.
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

    // Tests the sign over the whole buffer at once, which leaves only the upper limit for the
    // element loop. A negative apar is thus reported before any other range error, and without its
    // position.
    require_nonnegative(r.apar, "apar cannot be negative");

    for (U64 i = 0; i < n; ++i) {
        // A fresh check for each element gives the messages their index. All lengths were matched
        // to n above, which is what permits the plain indexing from here on.
        const DomainCheck element("physiology input is outside its physical domain", static_cast<std::int64_t>(i));
        element.temperature("temperature", r.temperature[i]);
        element.positive("co2", r.co2[i]);
        element.at_most("co2", r.co2[i], core::kMaxCo2);
        element.positive("pressure", r.pressure[i]);
        element.nonnegative("vpd", r.vpd[i]);
        element.nonnegative("wind", r.wind[i]);
        require_leaf_rates(element, r.vcmax25[i], r.jmax25[i], r.rd25[i], r.ball_berry_slope[i],
                           r.ball_berry_intercept[i]);
        element.fraction("relative_humidity", r.relative_humidity[i]);
        element.fraction("quantum_yield", r.quantum_yield[i]);
        // The bands of one element lie next to each other: with 4 bands, element 2 and band 1 are
        // read at 2 * 4 + 1 = 9. The index in a refusal is the element, here 2, and not the flat
        // position or the band.
        for (U64 b = 0; b < u64(r.n_bands); ++b) element.at_most("apar", r.apar[i * u64(r.n_bands) + b], core::kMaxFlux);
        if (r.dynamic_energy_balance) {
            // A second check with the same index but its own wording tells the reader that the
            // refused value belongs to the energy balance inputs.
            const DomainCheck dynamic("dynamic physiology input is outside its physical domain",
                                      static_cast<std::int64_t>(i));
            dynamic.nonnegative("absorbed_shortwave", r.absorbed_shortwave[i]);
            dynamic.at_most("absorbed_shortwave", r.absorbed_shortwave[i], core::kMaxFlux);
            dynamic.nonnegative("absorbed_longwave", r.absorbed_longwave[i]);
            dynamic.at_most("absorbed_longwave", r.absorbed_longwave[i], core::kMaxFlux);
            dynamic.temperature("air_temperature", r.air_temperature[i]);
            dynamic.nonnegative("vapor_pressure", r.vapor_pressure[i]);
            dynamic.at_most("vapor_pressure", r.vapor_pressure[i], core::kMaxVaporPressure);
            const float e = r.emissivity[i];
            if (zero_emissivity_allowed) {
                dynamic.fraction("emissivity", e);
            } else {
                // The interval is open at zero and closed at one, so 1.0 passes and 0.0 does not.
                // The condition and the range text are separate arguments and have to be changed
                // together.
                dynamic.test(e > 0.0f && e <= 1.0f, "emissivity", e, "(0, 1]");
            }
            dynamic.positive("sidedness", r.sidedness[i]);
            dynamic.at_most("sidedness", r.sidedness[i], core::kMaxLeafSides);
            dynamic.positive("leaf_width", r.leaf_width[i]);
            dynamic.positive("stomata_sides", r.stomata_sides[i]);
            dynamic.at_most("stomata_sides", r.stomata_sides[i], core::kMaxLeafSides);
        }
    }
}

}  // namespace

// Both entry points run the same checks. They differ only for an emissivity of exactly 0, and only
// when dynamic_energy_balance is set, because emissivity is not read otherwise.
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
    // The product needs a test of its own because counts that each fit 32 bits can multiply far
    // beyond them: 70,000 elements with 70,000 bands make 4.9 billion values.
    require_device_index(spectrum, "photosynthesis spectrum");

    require_length(r.absorbed_top, spectrum, "absorbed_top");
    require_length(r.absorbed_bottom, spectrum, "absorbed_bottom");
    require_length(r.absorbed_direct, spectrum, "absorbed_direct");
    // n_bands is read from the absorbed spectra, so a band count that disagrees is named with both
    if (r.wavelengths.data == nullptr || r.wavelengths.count != b) {
        // Written out instead of calling require_length so that the text can carry both counts,
        // for example 3 wavelengths for the 4 bands of absorbed_top.
        fail("wavelengths buffer length mismatch: " + std::to_string(r.wavelengths.count) + " wavelengths for the " +
             std::to_string(b) + " bands of absorbed_top (one band centre in nm per band)");
    }
    // Lengths now follow two different counts: n for what is stored per element and m for what is
    // stored per material. The ids in material_ids connect the two.
    require_length(r.sunlit_fraction, n, "sunlit_fraction");
    require_length(r.material_ids, n, "material_ids");
    require_length(r.material_active, m, "material_active");
    require_length(r.material_fluorescent, m, "material_fluorescent");
    // Length and finiteness errors call these buffers element_temperature and
    // element_temperature_shaded, while the range errors in the element loop use the field names
    // temperature_sunlit and temperature_shaded.
    require_length(r.temperature_sunlit, n, "element_temperature");
    require_length(r.temperature_shaded, n, "element_temperature_shaded");

    // The leaf parameters are stored once per material, so their length is m. Their values are
    // read here already, before those of the spectra, so a NaN in vcmax25 is reported ahead of one
    // in absorbed_top.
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

    const DomainCheck scalars("photosynthesis scalar input is outside its physical domain", DomainCheck::kScalar);
    // The scalars have not been through a finiteness pass as the buffers have, so the test
    // includes it; infinity would satisfy the comparison with zero alone.
    scalars.test(std::isfinite(r.co2) && r.co2 > 0.0f, "co2", r.co2, "finite and > 0");
    scalars.at_most("co2", r.co2, core::kMaxCo2);
    scalars.fraction("relative_humidity", r.relative_humidity);
    scalars.test(r.max_iterations >= 1, "max_iterations", r.max_iterations, ">= 1");
    scalars.test(std::isfinite(r.tolerance) && r.tolerance > 0.0f, "tolerance", r.tolerance, "finite and > 0");

    // The three spectra share one text, so a negative value is reported without saying which
    // buffer held it. The upper limits that follow do name the buffer.
    require_nonnegative(r.absorbed_top, "photosynthesis absorbed spectra cannot be negative");
    require_nonnegative(r.absorbed_bottom, "photosynthesis absorbed spectra cannot be negative");
    require_nonnegative(r.absorbed_direct, "photosynthesis absorbed spectra cannot be negative");
    const DomainCheck spectra("photosynthesis absorbed spectra are outside their domain", DomainCheck::kScalar);
    require_bounded_fluxes(spectra, r.absorbed_top, "absorbed_top");
    require_bounded_fluxes(spectra, r.absorbed_bottom, "absorbed_bottom");
    require_bounded_fluxes(spectra, r.absorbed_direct, "absorbed_direct");

    // The text is the same for each element, so it is built once ahead of the loop. With 3
    // materials it reads "[-1, 2]".
    const std::string material_range = "[-1, " + std::to_string(r.n_materials - 1) + "]";
    for (U64 i = 0; i < n; ++i) {
        const DomainCheck element("photosynthesis element input is outside its domain", static_cast<std::int64_t>(i));
        // An id of -1 is accepted although it is no position in the material arrays. Code that
        // looks up a material by id has to handle that value first.
        element.test(r.material_ids[i] >= -1 && r.material_ids[i] < r.n_materials, "material_ids", r.material_ids[i],
                     material_range.c_str());
        element.fraction("sunlit_fraction", r.sunlit_fraction[i]);
        element.temperature("temperature_sunlit", r.temperature_sunlit[i]);
        element.temperature("temperature_shaded", r.temperature_shaded[i]);
    }
    // Every material is checked, whatever its material_active flag says, so the parameters of an
    // inactive one must still lie within their ranges.
    for (U64 k = 0; k < m; ++k) {
        const DomainCheck material("photosynthesis material input is outside its domain", static_cast<std::int64_t>(k));
        material.flag("material_active", r.material_active[k]);
        material.flag("material_fluorescent", r.material_fluorescent[k]);
        require_leaf_rates(material, r.vcmax25[k], r.jmax25[k], r.rd25[k], r.ball_berry_slope[k],
                           r.ball_berry_intercept[k]);
        material.fraction("quantum_yield", r.quantum_yield[k]);
    }
}

void require_scene_element_count(std::string_view process, std::int32_t n_elements, std::int32_t n_primitives,
                                 std::string_view field) {
    // Only exact equality passes; a request covering part of the scene is refused. The caller
    // supplies the process and field names, and the message sets the two counts side by side.
    if (n_elements == n_primitives) return;
    std::string message(process);
    message.append(" element count must match the scene: ")
        .append(field)
        .append(" holds ")
        .append(std::to_string(n_elements))
        .append(" elements, the scene has ")
        .append(std::to_string(n_primitives))
        .append(" primitives (one element per triangle of every instance, the ground's included)");
    throw std::invalid_argument(message);
}

void validate_dynamic_photosynthesis_request(const PhotosynthesisDynamicRequest& r) {
    if (r.n_elements < 1) fail("dynamic photosynthesis n_elements must be positive");
    const U64 n = u64(r.n_elements);
    require_length(r.active, n, "active");
    require_length(r.fluorescent, n, "fluorescent");

    // These inputs hold one value per element, leaf parameters included, where the static request
    // keeps its leaf parameters per material. That is why no material ids are checked here.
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
    // The sunlit and shaded inputs are examined only in conditional mode; otherwise they may be
    // null. The element loop repeats the condition before it reads them.
    if (r.conditional) {
        require_each_length_and_finite({{r.sunlit_fraction, "sunlit_fraction"},
                                        {r.apar_sunlit, "apar_sunlit"},
                                        {r.apar_shaded, "apar_shaded"},
                                        {r.shortwave_sunlit, "shortwave_sunlit"},
                                        {r.shortwave_shaded, "shortwave_shaded"}},
                                       n);
    }

    // Infinity would pass the tests below that have only a lower limit, so finiteness is settled
    // for all float scalars first. The message does not say which scalar failed. The braced list
    // needs elements of one type, so an integer field cannot simply be added to it.
    for (const float value : {r.co2, r.relative_humidity, r.air_temperature, r.vapor_pressure, r.pressure, r.wind,
                              r.sky_lw_radiance, r.convergence_tolerance, r.damping, r.physiology_tolerance}) {
        if (!std::isfinite(value)) fail("dynamic photosynthesis scalar must be finite");
    }
    const DomainCheck scalars("dynamic photosynthesis scalar is outside its domain", DomainCheck::kScalar);
    scalars.positive("co2", r.co2);
    scalars.at_most("co2", r.co2, core::kMaxCo2);
    scalars.fraction("relative_humidity", r.relative_humidity);
    scalars.temperature("air_temperature", r.air_temperature);
    scalars.nonnegative("vapor_pressure", r.vapor_pressure);
    scalars.at_most("vapor_pressure", r.vapor_pressure, core::kMaxVaporPressure);
    // Pressure and wind get a lower limit only, so the finiteness loop above is what keeps
    // infinity out of them. Zero wind is accepted, zero pressure is not.
    scalars.positive("pressure", r.pressure);
    scalars.nonnegative("wind", r.wind);
    scalars.nonnegative("sky_lw_radiance", r.sky_lw_radiance);
    scalars.at_most("sky_lw_radiance", r.sky_lw_radiance, core::kMaxFlux);
    scalars.test(r.n_samples >= 1, "n_samples", r.n_samples, ">= 1");
    scalars.test(r.max_iterations >= 1, "max_iterations", r.max_iterations, ">= 1");
    scalars.positive("convergence_tolerance", r.convergence_tolerance);
    // Zero is refused and exactly 1 is accepted.
    scalars.test(r.damping > 0.0f && r.damping <= 1.0f, "damping", r.damping, "(0, 1]");
    scalars.test(r.physiology_max_iterations >= 1, "physiology_max_iterations", r.physiology_max_iterations, ">= 1");
    scalars.positive("physiology_tolerance", r.physiology_tolerance);

    // Inactive elements are not skipped: their values must be in range as well, so placeholders
    // such as a temperature of 0 are refused.
    for (U64 i = 0; i < n; ++i) {
        const DomainCheck element("dynamic photosynthesis element is outside its domain", static_cast<std::int64_t>(i));
        element.flag("active", r.active[i]);
        element.flag("fluorescent", r.fluorescent[i]);
        element.nonnegative("apar", r.apar[i]);
        element.at_most("apar", r.apar[i], core::kMaxFlux);
        element.nonnegative("absorbed_shortwave", r.absorbed_shortwave[i]);
        element.at_most("absorbed_shortwave", r.absorbed_shortwave[i], core::kMaxFlux);
        element.temperature("initial_temperature", r.initial_temperature[i]);
        // Zero passes here, as it does in validate_coupled_physiology_request but not in
        // validate_physiology_request. The two have to stay in step if physiology passes are given
        // these values.
        element.fraction("emissivity", r.emissivity[i]);
        // Stricter at the low end than the physiology request, which takes any positive sidedness:
        // 0.5 is refused here, while 1, 1.5 and 2 pass.
        element.test(r.sidedness[i] >= 1.0f && r.sidedness[i] <= 2.0f, "sidedness", r.sidedness[i], "[1, 2]");
        element.positive("leaf_width", r.leaf_width[i]);
        element.positive("stomata_sides", r.stomata_sides[i]);
        element.at_most("stomata_sides", r.stomata_sides[i], core::kMaxLeafSides);
        require_leaf_rates(element, r.vcmax25[i], r.jmax25[i], r.rd25[i], r.ball_berry_slope[i],
                           r.ball_berry_intercept[i]);
        element.fraction("quantum_yield", r.quantum_yield[i]);
        if (r.conditional) {
            // Uses the same element index with separate wording, so a refused sunlit or shaded
            // value can be told from the element's ordinary inputs.
            const DomainCheck conditional("conditional photosynthesis input is outside its domain",
                                          static_cast<std::int64_t>(i));
            conditional.fraction("sunlit_fraction", r.sunlit_fraction[i]);
            conditional.nonnegative("apar_sunlit", r.apar_sunlit[i]);
            conditional.nonnegative("apar_shaded", r.apar_shaded[i]);
            conditional.nonnegative("shortwave_sunlit", r.shortwave_sunlit[i]);
            conditional.nonnegative("shortwave_shaded", r.shortwave_shaded[i]);
            // The lower limits of all four fluxes come first, so a negative shortwave_shaded is
            // reported ahead of an apar_sunlit above kMaxFlux.
            conditional.at_most("apar_sunlit", r.apar_sunlit[i], core::kMaxFlux);
            conditional.at_most("apar_shaded", r.apar_shaded[i], core::kMaxFlux);
            conditional.at_most("shortwave_sunlit", r.shortwave_sunlit[i], core::kMaxFlux);
            conditional.at_most("shortwave_shaded", r.shortwave_shaded[i], core::kMaxFlux);
        }
    }
}

}  // namespace vorn
