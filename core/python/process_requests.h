/*
 * Six converters take a Python dict through one plant process each and return a dict. Each follows
 * a fixed order: read the arrays, check ranks and shapes, fill a request of non-owning views,
 * validate it, run the executor, then copy the results out. The photosynthesis, physiology and
 * energy-balance ones also warn about implausible inputs between validation and execution, and may
 * warn about the outcome afterwards. Key lists and field lists are matched by position, so they
 * must be edited together. The *_read templates do the work; the wrappers at the end add naming of
 * missing keys.
 */
#pragma once
// The request converters of the plant-process functions, shared by every backend: dict -> request
// record -> validator -> executor -> payload envelope. They are templates over the backend object and
// its executor, so every backend reads the same keys with the same shape rules and messages and
// returns the same payload keys.
//
// A request array is read in place when it already is a C-contiguous array of the target dtype;
// anything else is converted (forced cast) into an array the converter holds until it returns, and the
// record's views point into those buffers.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "core/argument_rules.h"
#include "module/process_contracts.h"
#include "module/out_of_memory.h"
#include "module/process_energy_sif.h"
#include "module/python/envelopes.h"
#include "module/python/request_keys.h"
#include "module/python/request_values.h"
#include "module/python/user_warnings.h"
#include "core/python/air_warnings.h"

namespace vorn::process_binding {

namespace py = pybind11;

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;
using IntArray = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;
using ByteArray = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>;

// execute(backend, r) for a process over `count` `items` (elements, samples): running out of memory there,
// on any backend, is a MemoryError that names the process and its size before what ran out ("energy balance
// process over 8 elements ran out of memory: Vulkan: vkAllocateMemory failed ...").
template <class Backend, class Request, class Execute>
auto execute_naming_memory(const char* process, std::int64_t count, const char* items, Backend& backend,
                           const Request& r, Execute&& execute) {
    // The label is passed as a callable, which leaves it to the helper when to build the string.
    // The plain auto return type hands the executor's result back by value.
    return describing_out_of_memory(
        process, [&] { return std::string(process) + " over " + std::to_string(count) + " " + items; },
        [&] { return execute(backend, r); });
}

// request[key] (KeyError when absent) converted to the array type; no copy when it already is one.
template <class Array>
Array read_array(const py::dict& request, const char* key) {
    // The returned array owns a reference to its buffer, so a caller must keep it in a variable
    // for as long as a view of it is in use.
    return request::value<Array>(request, key);
}

// read_array, then ValueError "<key> must be rank one" for another number of dimensions.
FloatArray read_rank_one_floats(const py::dict& request, const char* key);
// The byte arrays carry flags; the forced cast turns a numpy bool array into 0 and 1 here.
ByteArray read_rank_one_bytes(const py::dict& request, const char* key);

// Scalars: integers refuse Python floats, floats take any real number, flags any truth value.
std::int32_t read_int(const py::dict& request, const char* key);
// The value is narrowed to 32 bits, so a Python 0.1 is the nearest float from here on, in the
// checks as well as in the run.
float read_float(const py::dict& request, const char* key);
// A missing key is an error here too; callers with an optional flag test request.contains first.
bool read_flag(const py::dict& request, const char* key);

// The whole converted array as a view (data pointer, total element count).
template <class T>
ProcessView<T> view_of(const py::array_t<T, py::array::c_style | py::array::forcecast>& array) {
    // The shape is dropped: an array of shape (4, 3) becomes a view of 12 values, so rows and
    // columns have to be recorded in the request separately. The view does not keep the array
    // alive.
    return {array.data(), static_cast<std::uint64_t>(array.size())};
}

// Throws std::invalid_argument, a ValueError in Python. The noreturn mark tells the compiler that
// code after a failed check is not reached.
[[noreturn]] void shape_error(const char* message);

// New one-dimensional numpy arrays owning copies of result vectors.
py::array_t<float> floats_1d(const std::vector<float>& values);
// Masks and convergence flags keep their byte type and reach Python as 0 and 1 style integers, not
// as numpy bools.
py::array_t<std::uint8_t> bytes_1d(const std::vector<std::uint8_t>& values);
py::array_t<std::uint32_t> counts_1d(const std::vector<std::uint32_t>& values);

// Executor: callable (Backend&, const Request&) -> Result carrying its identity.

// The CO2 (`count` values) and the photosynthetic capacities of a request that carries both: unit slips warn.
template <class Request>
void warn_photosynthesis_inputs(const float* co2, std::size_t count, const Request& r) {
    // The CO2 count is separate from the element count because some requests hold one value per
    // element and others a single scalar, passed as its address with a count of 1.
    warn_co2_ppm(co2, count, "co2");
    // a leaf's vcmax25 and jmax25 lie at 10 or more, its rd25 at 0.1 or more; in mol m-2 s-1 they are 1e-4 to 1e-7
    warn_capacity_umol(r.vcmax25.data, static_cast<std::size_t>(r.vcmax25.count), 1.0, "vcmax25");
    // A jmax25 of 100 given in mol m-2 s-1 by mistake would arrive as 1e-4, far under the limit of
    // 1.
    warn_capacity_umol(r.jmax25.data, static_cast<std::size_t>(r.jmax25.count), 1.0, "jmax25");
    // Respiration gets a limit a hundred times lower, because a real rd25 of 0.1 would fall under
    // the limit of 1 used for the capacities. A value of 1 in the wrong unit arrives as 1e-6 and
    // is still caught.
    warn_capacity_umol(r.rd25.data, static_cast<std::size_t>(r.rd25.count), 0.01, "rd25");
    // The two arrays are compared pairwise, and taking the shorter length keeps the reads inside
    // both.
    warn_jmax_below_vcmax(r.vcmax25.data, r.jmax25.data,
                          static_cast<std::size_t>(std::min(r.vcmax25.count, r.jmax25.count)));
}

// Each element's APAR of a physiology request, the sum over its bands.
std::vector<float> element_apar(const PhysiologyRequest& r);

// Each element's APAR and the direct beam's part of it (umol m-2 s-1) of a static-photosynthesis request, as
// the process reads its PAR bands, and which elements carry an active leaf material.
struct StaticLeafLight {
    // The three vectors run in parallel with one entry per element; the two sums stay 0 where
    // `active` is 0.
    std::vector<float> apar;
    std::vector<float> direct;
    // Has the byte layout the warning functions expect of an activity mask, so it is passed to
    // them directly.
    std::vector<std::uint8_t> active;
};
StaticLeafLight static_leaf_light(const PhotosynthesisStaticRequest& r);

// Solves leaf gas exchange per element, with the leaf energy balance as an optional extra that
// needs eight more arrays. The arrays stay in locals until the executor has returned, because the
// request holds nothing but pointers to them.
template <class Backend, class Execute>
py::dict solve_physiology_request_read(Backend& backend, const py::dict& request, Execute&& execute) {
    const FloatArray apar = read_array<FloatArray>(request, "apar");
    const FloatArray temperature = read_array<FloatArray>(request, "temperature");
    // Positions matter twice: they pair with element_fields below, and the warnings pick humidity
    // as elements[1] and pressure as elements[3]. Insert a new key at the end or renumber those
    // uses.
    static constexpr const char* element_keys[] = {"co2",     "relative_humidity", "vpd",  "pressure",
                                                   "wind",    "vcmax25",           "jmax25", "rd25",
                                                   "ball_berry_slope", "ball_berry_intercept", "quantum_yield"};
    // The rank is settled here because apar.shape(0) is the element count that the checks and the
    // vpd fallback rely on.
    if (apar.ndim() != 2) shape_error("apar must have shape [element, band]");
    std::vector<FloatArray> elements;
    for (const char* key : element_keys) {
        // the solve does not read the vapour-pressure deficit: left out, it is 0 for every element
        const bool absent = std::string_view(key) == "vpd" && !request.contains(key);
        // The replacement array takes its length from apar, so it fits whatever the other inputs
        // hold. Its memory is uninitialised until the fill on the next line.
        elements.push_back(absent ? FloatArray(apar.shape(0)) : read_array<FloatArray>(request, key));
        if (absent) std::fill_n(elements.back().mutable_data(), elements.back().size(), 0.0f);
    }
    // Temperature is compared with apar directly. The other element arrays have just their rank
    // tested here, before the validator sees the request.
    if (temperature.ndim() != 1 || temperature.shape(0) != apar.shape(0))
        shape_error("temperature must have shape [element] matching apar");
    for (const FloatArray& a : elements) {
        if (a.ndim() != 1) shape_error("physiology element inputs must be rank one");
    }

    PhysiologyRequest r;
    r.n_elements = static_cast<std::int32_t>(apar.shape(0));
    // The band count is the second dimension, so element i and band b lie at i * n_bands + b in
    // the apar view.
    r.n_bands = static_cast<std::int32_t>(apar.shape(1));
    r.apar = view_of(apar);
    r.temperature = view_of(temperature);
    ProcessView<float>* const element_fields[] = {&r.co2,     &r.relative_humidity, &r.vpd,  &r.pressure,
                                                  &r.wind,    &r.vcmax25,           &r.jmax25, &r.rd25,
                                                  &r.ball_berry_slope, &r.ball_berry_intercept, &r.quantum_yield};
    // Writes through pointers to the request's own fields, so the k-th key lands in the k-th field
    // of the list above.
    for (std::size_t k = 0; k < elements.size(); ++k) *element_fields[k] = view_of(elements[k]);
    r.max_iterations = read_int(request, "max_iterations");
    r.tolerance = read_float(request, "tolerance");
    // A missing flag means false. The contains test has to come first, since read_flag raises on
    // an absent key.
    r.dynamic_energy_balance =
        request.contains("dynamic_energy_balance") && read_flag(request, "dynamic_energy_balance");

    // The warnings below use positions from this list: 0 is the shortwave, 2 the air temperature,
    // 3 the vapour pressure and 6 the leaf width.
    static constexpr const char* dynamic_keys[] = {"absorbed_shortwave", "absorbed_longwave", "air_temperature",
                                                   "vapor_pressure",     "emissivity",        "sidedness",
                                                   "leaf_width",         "stomata_sides"};
    std::vector<FloatArray> dynamic;
    // Without the flag these keys are not looked at, even if present, and the matching views keep
    // their default state.
    if (r.dynamic_energy_balance) {
        for (const char* key : dynamic_keys) dynamic.push_back(read_array<FloatArray>(request, key));
        for (const FloatArray& a : dynamic) {
            if (a.ndim() != 1) shape_error("physiology element inputs must be rank one");
        }
        ProcessView<float>* const dynamic_fields[] = {&r.absorbed_shortwave, &r.absorbed_longwave, &r.air_temperature,
                                                      &r.vapor_pressure,     &r.emissivity,        &r.sidedness,
                                                      &r.leaf_width,         &r.stomata_sides};
        for (std::size_t k = 0; k < dynamic.size(); ++k) *dynamic_fields[k] = view_of(dynamic[k]);
    }
    // Runs ahead of the general validator, so when both would refuse the request, the quantum
    // yield is the argument named.
    core::require_below_high(core::Argument::leaf_quantum_yield, r.quantum_yield.data,
                             static_cast<std::size_t>(r.quantum_yield.count));
    // The warnings below read n values from each array, so they must stay behind this call. It
    // also means that a refused request raises without having warned first.
    validate_physiology_request(r);
    const std::size_t n = static_cast<std::size_t>(r.n_elements);
    warn_quantum_yield(r.quantum_yield.data, n, "quantum_yield");
    warn_leaf_temperatures(temperature.data(), n, "temperature");
    warn_pressure_kpa(elements[3].data(), n, "pressure");
    warn_photosynthesis_inputs(elements[0].data(), n, r);
    // The temporary vector of sums lives until the end of this statement, which covers the call.
    // The null pointer takes the place of an activity mask, which this request does not have.
    warn_apar_above_sunlight(element_apar(r).data(), n, nullptr, "apar");
    if (r.dynamic_energy_balance) {
        warn_cold_temperatures(dynamic[2].data(), n, "air_temperature");
        warn_air_humidity(dynamic[3].data(), n, dynamic[2].data(), n);
        // air holding more vapour than saturates it makes every leaf surface wet: the vapour is named, not the
        // surface's humidity
        if (!warn_vapor_pressure_above_saturation(dynamic[3].data(), n, dynamic[2].data(), n, elements[3].data(), n)) {
            warn_leaf_surface_humidity(elements[1].data(), n, dynamic[3].data(), n, temperature.data(), n, nullptr,
                                       "temperature");
        }
        warn_leaf_width_m(dynamic[6].data(), n, "leaf_width");
        // The band count goes along with apar because apar holds n_bands values per element while
        // the shortwave holds one.
        warn_shortwave_against_apar(r.apar.data, static_cast<std::size_t>(r.n_bands), dynamic[0].data(), n, nullptr,
                                    "apar", "absorbed_shortwave");
    }
    const PhysiologyResult result =
        execute_naming_memory("physiology", r.n_elements, "elements", backend, r, execute);
    // The leaf temperatures are an output worth checking just when the energy balance is on and
    // the solve was free to change them. No key of the dict sets solve_leaf_temperature, and the
    // empty braces again mean that there is no mask.
    if (r.dynamic_energy_balance && r.solve_leaf_temperature) {
        warn_temperature_bounds("physiology", result.temperature, result.converged, {});
    }

    py::dict payload;
    payload["an"] = floats_1d(result.an);
    payload["gs"] = floats_1d(result.gs);
    payload["ci"] = floats_1d(result.ci);
    payload["phi_f"] = floats_1d(result.phi_f);
    payload["converged"] = bytes_1d(result.converged);
    // These keys exist only in the dynamic mode, so a reader of the payload has to test for them
    // or know the flag it sent.
    if (r.dynamic_energy_balance) {
        payload["temperature"] = floats_1d(result.temperature);
        payload["net_radiation"] = floats_1d(result.net_radiation);
        payload["sensible_heat"] = floats_1d(result.sensible_heat);
        payload["latent_heat"] = floats_1d(result.latent_heat);
    }
    // The payload is moved, so it must not be touched after this line; the identity comes from the
    // executor's result.
    return wrap_payload(std::move(payload), result.identity);
}

// Runs photosynthesis at given leaf temperatures from absorbed spectra, with a sunlit and a shaded
// temperature per element. Air CO2 and humidity are single numbers for the whole request, unlike
// in the physiology request.
template <class Backend, class Execute>
py::dict run_photosynthesis_static_request_read(Backend& backend, const py::dict& request, Execute&& execute) {
    const FloatArray absorbed_top = read_array<FloatArray>(request, "absorbed_top");
    const FloatArray absorbed_bottom = read_array<FloatArray>(request, "absorbed_bottom");
    const FloatArray absorbed_direct = read_array<FloatArray>(request, "absorbed_direct");
    const FloatArray wavelengths = read_array<FloatArray>(request, "wavelengths");
    const FloatArray sunlit_fraction = read_array<FloatArray>(request, "sunlit_fraction");
    const IntArray material_ids = read_array<IntArray>(request, "material_ids");
    const ByteArray material_active = read_array<ByteArray>(request, "material_active");
    const ByteArray material_fluorescent = read_array<ByteArray>(request, "material_fluorescent");
    // Paired by index with float_fields below. These arrays have no rank check in this function;
    // their values are passed on as flat views.
    static constexpr const char* float_keys[] = {"temperature_sunlit", "temperature_shaded", "vcmax25", "jmax25",
                                                 "rd25", "ball_berry_slope", "ball_berry_intercept", "quantum_yield"};
    std::vector<FloatArray> floats;
    for (const char* key : float_keys) floats.push_back(read_array<FloatArray>(request, key));
    // The rank is tested first, so the dimensions are read only of a two-dimensional array.
    const auto same_shape = [&](const FloatArray& a) {
        return a.ndim() == 2 && a.shape(0) == absorbed_top.shape(0) && a.shape(1) == absorbed_top.shape(1);
    };
    // absorbed_top is compared with itself first: that amounts to a rank check, and the short
    // circuit then keeps the other two from being compared with an array of the wrong rank.
    if (!same_shape(absorbed_top) || !same_shape(absorbed_bottom) || !same_shape(absorbed_direct))
        shape_error("absorbed spectra must share shape [element, band]");

    PhotosynthesisStaticRequest r;
    r.n_elements = static_cast<std::int32_t>(absorbed_top.shape(0));
    r.n_bands = static_cast<std::int32_t>(absorbed_top.shape(1));
    // The material count comes from the activity table alone, so the other material-indexed inputs
    // have to agree with it.
    r.n_materials = static_cast<std::int32_t>(material_active.size());
    r.absorbed_top = view_of(absorbed_top);
    r.absorbed_bottom = view_of(absorbed_bottom);
    r.absorbed_direct = view_of(absorbed_direct);
    r.wavelengths = view_of(wavelengths);
    r.sunlit_fraction = view_of(sunlit_fraction);
    r.material_ids = view_of(material_ids);
    r.material_active = view_of(material_active);
    r.material_fluorescent = view_of(material_fluorescent);
    ProcessView<float>* const float_fields[] = {&r.temperature_sunlit, &r.temperature_shaded, &r.vcmax25,
                                                &r.jmax25,             &r.rd25,               &r.ball_berry_slope,
                                                &r.ball_berry_intercept, &r.quantum_yield};
    for (std::size_t k = 0; k < floats.size(); ++k) *float_fields[k] = view_of(floats[k]);
    r.co2 = read_float(request, "co2");
    r.relative_humidity = read_float(request, "relative_humidity");
    r.max_iterations = read_int(request, "max_iterations");
    r.tolerance = read_float(request, "tolerance");
    core::require_below_high(core::Argument::leaf_quantum_yield, r.quantum_yield.data,
                             static_cast<std::size_t>(r.quantum_yield.count));
    // static_leaf_light and the warnings below follow this call because they index the views by
    // element, band and material.
    validate_static_photosynthesis_request(r);
    warn_quantum_yield(r.quantum_yield.data, static_cast<std::size_t>(r.quantum_yield.count), "quantum_yield");
    warn_band_wavelengths_nm(wavelengths.data(), static_cast<std::size_t>(wavelengths.size()), "wavelengths");
    // The scalar is passed as an array of length 1, so r must stay in place during the call.
    warn_photosynthesis_inputs(&r.co2, 1, r);
    {
        const std::size_t n = static_cast<std::size_t>(r.n_elements);
        // Kept in an inner block so that its three vectors are released before the executor
        // starts, which matters for large scenes.
        const StaticLeafLight light = static_leaf_light(r);
        // The mask limits the check to elements with an active leaf material; soil or other
        // surfaces may be warmer than a leaf could be.
        warn_leaf_temperatures(r.temperature_sunlit.data, n, "temperature_sunlit", light.active.data());
        warn_leaf_temperatures(r.temperature_shaded.data, n, "temperature_shaded", light.active.data());
        warn_apar_above_sunlight(light.apar.data(), n, light.active.data(), "absorbed_top, absorbed_bottom");
        // The totals are kept in double, because adding many small floats to a large float sum
        // would lose them to rounding.
        double direct = 0.0, absorbed = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            if (light.active[i] == 0) continue;
            // The direct part is weighted by the sunlit fraction and the absorbed total is not.
            // With fractions 0.5 and 0.25, direct values 400 and 200 and absorbed values 300 and
            // 100, the sums are 250 and 400.
            direct += static_cast<double>(r.sunlit_fraction[i]) * light.direct[i];
            absorbed += light.apar[i];
        }
        // The comparison is made once on the scene's totals, so one odd element does not trigger
        // it by itself unless it dominates the sum.
        warn_direct_above_absorbed(direct, absorbed);
    }
    const PhotosynthesisStaticResult result =
        execute_naming_memory("static photosynthesis process", r.n_elements, "elements", backend, r, execute);

    py::dict payload;
    payload["temperature"] = floats_1d(result.temperature);
    payload["an"] = floats_1d(result.an);
    payload["gs"] = floats_1d(result.gs);
    payload["phi_f"] = floats_1d(result.phi_f);
    payload["apar"] = floats_1d(result.apar);
    payload["temperature_sunlit"] = floats_1d(result.temperature_sunlit);
    payload["temperature_shaded"] = floats_1d(result.temperature_shaded);
    payload["sunlit_fraction"] = floats_1d(result.sunlit_fraction);
    payload["apar_sunlit"] = floats_1d(result.apar_sunlit);
    payload["apar_shaded"] = floats_1d(result.apar_shaded);
    payload["an_sunlit"] = floats_1d(result.an_sunlit);
    payload["an_shaded"] = floats_1d(result.an_shaded);
    payload["active_mask"] = bytes_1d(result.active_mask);
    payload["converged"] = bytes_1d(result.converged);
    // Convergence is reported per element in the payload; this converter raises no warning for
    // elements that did not converge.
    return wrap_payload(std::move(payload), result.identity);
}

// The detail of an unconverged coupled solve: its largest last temperature change and, when the leaf
// solves of active elements ended unconverged (the change may then be 0, the loop having stopped on them
// alone), how many.
inline std::string coupled_unconverged_detail(float change, const std::vector<std::uint8_t>& converged,
                                              const std::vector<std::uint8_t>& active) {
    // Counts the elements that are unconverged and not known to be inactive. With converged {1, 0,
    // 0} and active {1, 1, 0} the count is 1; with an empty mask it is 2, because an element
    // without a mask entry counts as active.
    std::size_t open = 0;
    for (std::size_t i = 0; i < converged.size(); ++i) {
        if (converged[i] == 0 && !(i < active.size() && active[i] == 0)) ++open;
    }
    // The temperature change is always named, even when it is 0, and the count of open leaf solves
    // follows if there is one.
    std::string detail = "largest last temperature change " + quoted_number(change) + " K";
    if (open > 0) {
        detail += "; the leaf solves of " + std::to_string(open) + (open == 1 ? " element" : " elements") +
                  " did not converge";
    }
    return detail;
}

// Couples leaf temperature, longwave exchange and photosynthesis in an iterative solve. In the
// conditional mode it also takes separate light and shortwave values for the sunlit and the shaded
// part of each element.
template <class Backend, class Execute>
py::dict run_photosynthesis_dynamic_request_read(Backend& backend, const py::dict& request, Execute&& execute) {
    const ByteArray active = read_rank_one_bytes(request, "active");
    const ByteArray fluorescent = read_rank_one_bytes(request, "fluorescent");
    // The order pairs with float_fields below and fixes three literal positions:
    // initial_temperature is 2, leaf_width is 5 and the conditional group starts at 13.
    static constexpr const char* float_keys[] = {
        "apar",    "absorbed_shortwave", "initial_temperature", "emissivity",       "sidedness",
        "leaf_width", "stomata_sides",   "vcmax25",             "jmax25",           "rd25",
        "ball_berry_slope", "ball_berry_intercept", "quantum_yield", "sunlit_fraction", "apar_sunlit",
        "apar_shaded", "shortwave_sunlit", "shortwave_shaded"};
    // the last five only serve the conditional mode: left out without it, they are empty
    constexpr std::size_t first_conditional = 13;
    // Read before the arrays, because it decides which of them may be missing.
    const bool conditional = request.contains("conditional") && read_flag(request, "conditional");
    std::vector<FloatArray> floats;
    for (std::size_t k = 0; k < std::size(float_keys); ++k) {
        // A conditional key that is present is read and rank-checked even when the mode is off.
        // With the mode on, a missing one goes to the reader and raises KeyError.
        const bool absent = k >= first_conditional && !conditional && !request.contains(float_keys[k]);
        floats.push_back(absent ? FloatArray(0) : read_rank_one_floats(request, float_keys[k]));
    }

    PhotosynthesisDynamicRequest r;
    // The activity mask sets the element count; the float arrays are not compared with it in this
    // function before validation.
    r.n_elements = static_cast<std::int32_t>(active.shape(0));
    r.active = view_of(active);
    r.fluorescent = view_of(fluorescent);
    ProcessView<float>* const float_fields[] = {
        &r.apar,       &r.absorbed_shortwave, &r.initial_temperature, &r.emissivity,      &r.sidedness,
        &r.leaf_width, &r.stomata_sides,      &r.vcmax25,             &r.jmax25,          &r.rd25,
        &r.ball_berry_slope, &r.ball_berry_intercept, &r.quantum_yield, &r.sunlit_fraction, &r.apar_sunlit,
        &r.apar_shaded, &r.shortwave_sunlit, &r.shortwave_shaded};
    // For the arrays left out this stores a view of zero values, which must not be indexed; the
    // conditional block below is guarded for that reason.
    for (std::size_t k = 0; k < floats.size(); ++k) *float_fields[k] = view_of(floats[k]);
    r.conditional = conditional;
    r.co2 = read_float(request, "co2");
    r.relative_humidity = read_float(request, "relative_humidity");
    r.air_temperature = read_float(request, "air_temperature");
    r.vapor_pressure = read_float(request, "vapor_pressure");
    r.pressure = read_float(request, "pressure");
    r.wind = read_float(request, "wind");
    r.sky_lw_radiance = read_float(request, "sky_lw_radiance");
    r.n_samples = read_int(request, "n_samples");
    // Two loops have their own limits: max_iterations and convergence_tolerance belong to the
    // coupled solve, and the physiology_ pair to the leaf solve inside it.
    r.max_iterations = read_int(request, "max_iterations");
    r.convergence_tolerance = read_float(request, "convergence_tolerance");
    r.damping = read_float(request, "damping");
    r.physiology_max_iterations = read_int(request, "physiology_max_iterations");
    r.physiology_tolerance = read_float(request, "physiology_tolerance");
    core::require_below_high(core::Argument::leaf_quantum_yield, r.quantum_yield.data,
                             static_cast<std::size_t>(r.quantum_yield.count));
    // From here on n values may be read from each per-element array that the mode requires, which
    // the warnings below depend on.
    validate_dynamic_photosynthesis_request(r);
    warn_quantum_yield(r.quantum_yield.data, static_cast<std::size_t>(r.quantum_yield.count), "quantum_yield");
    const std::size_t n = static_cast<std::size_t>(r.n_elements);
    // the active elements are leaves; the others keep their temperature and emit at it
    warn_leaf_temperatures(floats[2].data(), n, "initial_temperature", active.data());
    warn_cold_temperatures(floats[2].data(), n, "initial_temperature", active.data());
    // Air temperature is one number for the scene, so it is checked as an array of length 1 and
    // without a mask.
    warn_cold_temperatures(&r.air_temperature, 1, "air_temperature");
    warn_pressure_kpa(&r.pressure, 1, "pressure");
    warn_air_humidity(&r.vapor_pressure, 1, &r.air_temperature, 1);
    // If the vapour pressure itself has been reported, the surface humidity check is skipped, so
    // one wrong input does not produce two warnings.
    if (!warn_vapor_pressure_above_saturation(&r.vapor_pressure, 1, &r.air_temperature, 1, &r.pressure, 1)) {
        // One humidity and one vapour pressure are set against n leaf temperatures, hence the
        // counts of 1 beside n.
        warn_leaf_surface_humidity(&r.relative_humidity, 1, &r.vapor_pressure, 1, floats[2].data(), n,
                                   active.data(), "initial_temperature");
    }
    warn_leaf_width_m(floats[5].data(), n, "leaf_width");
    warn_photosynthesis_inputs(&r.co2, 1, r);
    warn_apar_above_sunlight(r.apar.data, n, active.data(), "apar");
    // The band count is 1 because apar already holds one total per element here, unlike in the
    // physiology request.
    warn_shortwave_against_apar(r.apar.data, 1, r.absorbed_shortwave.data, n, active.data(), "apar",
                                "absorbed_shortwave");
    // Outside this mode the five arrays may be empty while n is not, so reading n values from them
    // would run past their end.
    if (r.conditional) {
        warn_shortwave_against_apar(r.apar_sunlit.data, 1, r.shortwave_sunlit.data, n, active.data(), "apar_sunlit",
                                    "shortwave_sunlit");
        warn_shortwave_against_apar(r.apar_shaded.data, 1, r.shortwave_shaded.data, n, active.data(), "apar_shaded",
                                    "shortwave_shaded");
        // The sunlit fraction goes along so that the comparison can take account of elements
        // without a sunlit or without a shaded part.
        warn_sunlit_below_shaded(r.apar_sunlit.data, r.apar_shaded.data, r.sunlit_fraction.data, active.data(), n,
                                 "apar_sunlit", "apar_shaded");
        warn_sunlit_below_shaded(r.shortwave_sunlit.data, r.shortwave_shaded.data, r.sunlit_fraction.data,
                                 active.data(), n, "shortwave_sunlit", "shortwave_shaded");
    }
    warn_sky_longwave_radiance(r.sky_lw_radiance, r.air_temperature, "sky_lw_radiance");
    // Comes last before the run and does not stop it: a request with no active element is still
    // executed.
    warn_no_element_active(active.data(), static_cast<std::size_t>(active.size()), "photosynthesis_dynamic", "active");
    const PhotosynthesisDynamicResult result =
        execute_naming_memory("dynamic photosynthesis process", r.n_elements, "elements", backend, r, execute);
    // The order of the operands matters. The temperature-bounds warning is tried first, since it
    // says more about the cause, and the general one follows only if it returned false; a
    // converged run skips both.
    if (!result.converged &&
        !warn_temperature_bounds("photosynthesis_dynamic", result.temperature, result.element_converged,
                                 result.active_mask)) {
        // Receives the iteration count and the detail text, so the message tells a slow
        // temperature loop from leaf solves that stayed open.
        warn_unconverged("photosynthesis_dynamic", result.iterations,
                         coupled_unconverged_detail(result.final_max_temperature_change, result.element_converged,
                                                    result.active_mask));
    }

    py::dict payload;
    payload["temperature"] = floats_1d(result.temperature);
    payload["an"] = floats_1d(result.an);
    payload["gs"] = floats_1d(result.gs);
    payload["ci"] = floats_1d(result.ci);
    payload["phi_f"] = floats_1d(result.phi_f);
    payload["apar"] = floats_1d(result.apar);
    payload["temperature_sunlit"] = floats_1d(result.temperature_sunlit);
    payload["temperature_shaded"] = floats_1d(result.temperature_shaded);
    payload["sunlit_fraction"] = floats_1d(result.sunlit_fraction);
    payload["apar_sunlit"] = floats_1d(result.apar_sunlit);
    payload["apar_shaded"] = floats_1d(result.apar_shaded);
    payload["an_sunlit"] = floats_1d(result.an_sunlit);
    payload["an_shaded"] = floats_1d(result.an_shaded);
    payload["absorbed_longwave_top"] = floats_1d(result.absorbed_longwave_top);
    payload["absorbed_longwave_bottom"] = floats_1d(result.absorbed_longwave_bottom);
    payload["absorbed_longwave"] = floats_1d(result.absorbed_longwave);
    payload["emitted_longwave"] = floats_1d(result.emitted_longwave);
    payload["net_radiation"] = floats_1d(result.net_radiation);
    payload["sensible_heat"] = floats_1d(result.sensible_heat);
    payload["latent_heat"] = floats_1d(result.latent_heat);
    payload["active_mask"] = bytes_1d(result.active_mask);
    payload["element_converged"] = bytes_1d(result.element_converged);
    // The last three entries are scalars for the whole solve; element_converged above holds the
    // same question answered per element.
    payload["iterations"] = py::int_(result.iterations);
    payload["converged"] = py::bool_(result.converged);
    payload["final_max_temperature_change"] = py::float_(result.final_max_temperature_change);
    return wrap_payload(std::move(payload), result.identity);
}

// The per-primitive copies of the energy-balance material tables; the request views point into them.
struct EnergyBalanceElementTables {
    // Entry i of each vector belongs to primitive i, copied from the material that its id names,
    // so the eight vectors have equal length once filled.
    std::vector<std::uint8_t> active;
    // A start value per primitive, taken from its material: primitives of one material begin at
    // the same temperature.
    std::vector<float> initial_temperature;
    std::vector<float> emissivity;
    std::vector<float> sidedness;
    std::vector<float> sensible_derivative;
    std::vector<float> latent_coefficient;
    std::vector<float> ground_heat;
    // Holds zeros when the shortwave is precomputed and the request leaves the albedo out.
    std::vector<float> sw_albedo;
};

// Reads "primitive_material_ids", "material_active" and the seven material tables, checks them and
// expands them through the material ids; fills n_elements and the eight element views of `r`. With
// r.precomputed_shortwave set the albedo, which only the traced shortwave reads, may be left out (0).
void read_energy_balance_tables(const py::dict& request, EnergyBalanceElementTables& tables,
                                EnergyBalanceProcessRequest& r);

// Copies each vector, so `result` may be destroyed afterwards. The identity is not part of the
// returned dict.
py::dict energy_balance_payload(const EnergyBalanceProcessResult& result);

// Solves surface temperatures for a scene whose properties are given per material. The shortwave
// either comes with the request or is traced from a sun and a sky, and the mode flag decides which
// group of keys may be missing.
template <class Backend, class Execute>
py::dict run_energy_balance_process_request_read(Backend& backend, const py::dict& request, Execute&& execute) {
    // Declared before the request, so it is destroyed after it and the views in `r` never outlive
    // the vectors they point into.
    EnergyBalanceElementTables tables;
    EnergyBalanceProcessRequest r;
    // Must be set before the tables are read, because the reader looks at it to decide whether a
    // missing albedo is allowed.
    r.precomputed_shortwave = read_flag(request, "precomputed_shortwave");
    read_energy_balance_tables(request, tables, r);
    // the given shortwave and the traced one's sun and sky serve one mode each: the other's keys may be left out
    const bool traced = !r.precomputed_shortwave;
    // In traced mode a missing array becomes an empty one. In precomputed mode the same key goes
    // to the reader and a missing one raises KeyError.
    const auto optional_floats = [&](const char* key) {
        return traced && !request.contains(key) ? FloatArray(0) : read_rank_one_floats(request, key);
    };
    // The mirror image of the lambda above: the default applies in precomputed mode, while traced
    // mode demands the key. A value that is present is read in both modes.
    const auto optional_float = [&](const char* key, float absent) {
        return r.precomputed_shortwave && !request.contains(key) ? absent : read_float(request, key);
    };
    // Named locals, not temporaries: the views stored below point into these buffers until the
    // executor has returned.
    const FloatArray sw_top = optional_floats("absorbed_shortwave_top");
    const FloatArray sw_bottom = optional_floats("absorbed_shortwave_bottom");
    r.absorbed_shortwave_top = view_of(sw_top);
    r.absorbed_shortwave_bottom = view_of(sw_bottom);
    r.air_temperature = read_float(request, "air_temperature");
    r.vapor_pressure = read_float(request, "vapor_pressure");
    r.sky_lw_radiance = read_float(request, "sky_lw_radiance");
    r.sw_direct = optional_float("sw_direct", 0.0f);
    r.sw_diffuse_radiance = optional_float("sw_diffuse_radiance", 0.0f);
    r.sun_dir_x = optional_float("sun_dir_x", 0.0f);
    r.sun_dir_y = optional_float("sun_dir_y", 0.0f);
    // The default direction is (0, 0, 1), a unit vector, so an untouched request does not carry a
    // direction of length 0.
    r.sun_dir_z = optional_float("sun_dir_z", 1.0f);
    r.n_samples = read_int(request, "n_samples");
    r.max_iterations = read_int(request, "max_iterations");
    r.convergence_tolerance = read_float(request, "convergence_tolerance");
    r.damping = read_float(request, "damping");
    // A second pair of limits next to the one of the outer loop, read from separate keys so that
    // each can be tightened alone.
    r.newton_max_iterations = read_int(request, "newton_max_iterations");
    r.newton_tolerance = read_float(request, "newton_tolerance");
    validate_energy_balance_request(r);
    // The check runs over the expanded values and without a mask, so inactive primitives count as
    // well; the key in the message is the material table the user filled in.
    warn_cold_temperatures(tables.initial_temperature.data(), tables.initial_temperature.size(),
                           "material_initial_temperature");
    warn_cold_temperatures(&r.air_temperature, 1, "air_temperature");
    warn_hot_air(r.air_temperature, "air_temperature");
    warn_air_humidity(&r.vapor_pressure, 1, &r.air_temperature, 1);
    // There is no air pressure in this request, hence the null pointer with a count of 0. The
    // result is ignored because no further check depends on it.
    warn_vapor_pressure_above_saturation(&r.vapor_pressure, 1, &r.air_temperature, 1, nullptr, 0);
    warn_sky_longwave_radiance(r.sky_lw_radiance, r.air_temperature, "sky_lw_radiance");
    warn_no_element_active(tables.active.data(), tables.active.size(), "energy balance", "material_active");
    // In precomputed mode the sun's direction may be nothing but the default, so judging it would
    // say nothing about the input.
    if (!r.precomputed_shortwave) warn_sun_below_horizon(r.sw_direct, r.sun_dir_x, r.sun_dir_y, r.sun_dir_z);
    const EnergyBalanceProcessResult result =
        execute_naming_memory("energy balance process", r.n_elements, "elements", backend, r, execute);
    // At most one of the two warnings follows an unconverged run: when the bounds warning reports
    // true, the short circuit skips the general one.
    if (!result.converged &&
        !warn_temperature_bounds("energy balance", result.temperature, result.element_converged, result.active_mask)) {
        warn_unconverged("energy balance", result.iterations,
                         coupled_unconverged_detail(result.final_max_temperature_change, result.element_converged,
                                                    result.active_mask));
    }
    return wrap_payload(energy_balance_payload(result), result.identity);
}

// Picks the requested bands out of the absorbed spectra and gives each element its fluorescence
// yield, from the material table or from an optional array per element.
template <class Backend, class Execute>
py::dict finalize_sif_process_request_read(Backend& backend, const py::dict& request, Execute&& execute) {
    const FloatArray absorbed_top = read_array<FloatArray>(request, "absorbed_top");
    const FloatArray absorbed_bottom = read_array<FloatArray>(request, "absorbed_bottom");
    const IntArray material_ids = read_array<IntArray>(request, "material_ids");
    const FloatArray material_phi_f = read_array<FloatArray>(request, "material_phi_f");
    const IntArray selected = read_array<IntArray>(request, "selected_band_indices");
    // The ranks are tested before the dimensions, so a one-dimensional array gives this message
    // instead of an indexing error.
    if (absorbed_top.ndim() != 2 || absorbed_bottom.ndim() != 2 || absorbed_top.shape(0) != absorbed_bottom.shape(0) ||
        absorbed_top.shape(1) != absorbed_bottom.shape(1))
        shape_error("absorbed_top and absorbed_bottom must have matching shape [element, band]");
    if (material_ids.ndim() != 1 || material_ids.shape(0) != absorbed_top.shape(0))
        shape_error("material_ids must have shape [element]");
    if (material_phi_f.ndim() != 1 || selected.ndim() != 1)
        shape_error("material_phi_f and selected_band_indices must be rank one");

    SifFinalizeRequest r;
    r.n_elements = static_cast<std::int32_t>(absorbed_top.shape(0));
    r.n_bands = static_cast<std::int32_t>(absorbed_top.shape(1));
    // Counts the picks and not the bands of the spectra; the two differ whenever a subset is
    // selected.
    r.n_selected_bands = static_cast<std::int32_t>(selected.shape(0));
    r.n_materials = static_cast<std::int32_t>(material_phi_f.shape(0));
    r.absorbed_top = view_of(absorbed_top);
    r.absorbed_bottom = view_of(absorbed_bottom);
    r.material_ids = view_of(material_ids);
    r.material_phi_f = view_of(material_phi_f);
    r.selected_band_indices = view_of(selected);
    // Declared outside the block below because the view taken inside it is read later, by the
    // validator and by the executor.
    FloatArray element_phi_f;
    // A key holding None is treated like a missing key, and the request's view then keeps its
    // default state.
    if (request.contains("element_phi_f") && !py::object(request["element_phi_f"]).is_none()) {
        element_phi_f = read_array<FloatArray>(request, "element_phi_f");
        if (element_phi_f.ndim() != 1) shape_error("element_phi_f must have shape [element]");
        r.element_phi_f = view_of(element_phi_f);
    }
    validate_sif_finalization_request(r);
    const SifFinalizeResult result =
        execute_naming_memory("SIF finalization", r.n_elements, "elements", backend, r, execute);

    const std::size_t rows = static_cast<std::size_t>(r.n_elements);
    // The output has one column per selected band: 100 elements with 40 bands and 2 selected give
    // arrays of shape (100, 2).
    const std::size_t columns = static_cast<std::size_t>(r.n_selected_bands);
    py::dict payload;
    payload["phi_f"] = floats_1d(result.phi_f);
    payload["absorbed_top"] = make_float_array_shaped({rows, columns}, result.absorbed_top);
    payload["absorbed_bottom"] = make_float_array_shaped({rows, columns}, result.absorbed_bottom);
    return wrap_payload(std::move(payload), result.identity);
}

// Gathers fluorescence sources at sample points into fields on a grid per instance and on bins of
// direction. Samples are the unit of work here, so the memory message counts samples and not
// elements.
template <class Backend, class Execute>
py::dict assemble_sif_source_request_read(Backend& backend, const py::dict& request, Execute&& execute) {
    const FloatArray positions = read_array<FloatArray>(request, "positions");
    const FloatArray normals = read_array<FloatArray>(request, "normals");
    const IntArray instance_ids = read_array<IntArray>(request, "instance_ids");
    const IntArray grid_dims = read_array<IntArray>(request, "grid_dims");
    const FloatArray source = read_array<FloatArray>(request, "source");
    const FloatArray direct_source = read_array<FloatArray>(request, "direct_source");
    const FloatArray bounds_min = read_array<FloatArray>(request, "bounds_min");
    const FloatArray bounds_max = read_array<FloatArray>(request, "bounds_max");
    // Shared by the four arrays of points; the rank test comes first so that shape(1) exists when
    // it is read.
    const auto rows_of_three = [](const FloatArray& a) { return a.ndim() == 2 && a.shape(1) == 3; };
    if (!rows_of_three(positions) || !rows_of_three(normals) || positions.shape(0) != normals.shape(0))
        shape_error("positions and normals must have matching shape [sample, 3]");
    if (instance_ids.ndim() != 1 || instance_ids.shape(0) != positions.shape(0))
        shape_error("instance_ids must have shape [sample]");
    // The number of rows sets the instance count, and both bounds arrays are held to it just
    // below.
    if (grid_dims.ndim() != 2 || grid_dims.shape(1) != 3) shape_error("grid_dims must have shape [instance, 3]");
    const py::ssize_t n_instances = grid_dims.shape(0);
    if (!rows_of_three(bounds_min) || !rows_of_three(bounds_max) || bounds_min.shape(0) != n_instances ||
        bounds_max.shape(0) != n_instances)
        shape_error("bounds arrays must have shape [instance, 3]");
    // Bands come first here, the reverse of the absorbed spectra in the other requests. With 1000
    // samples and 5 bands the shape is (5, 1000), and a transposed array fails the last comparison
    // unless both counts are equal.
    if (source.ndim() != 2 || direct_source.ndim() != 2 || source.shape(0) != direct_source.shape(0) ||
        source.shape(1) != direct_source.shape(1) || source.shape(1) != positions.shape(0))
        shape_error("source arrays must have matching shape [band, sample]");

    SifSourceAssemblyRequest r;
    r.cell_stride = read_int(request, "cell_stride");
    r.theta_bins = read_int(request, "theta_bins");
    r.phi_bins = read_int(request, "phi_bins");
    r.n_instances = static_cast<std::int32_t>(n_instances);
    r.n_samples = static_cast<std::int32_t>(positions.shape(0));
    // Taken from the first dimension because the sources are band-major; sample s of band b lies
    // at b * n_samples + s.
    r.n_bands = static_cast<std::int32_t>(source.shape(0));
    r.positions = view_of(positions);
    r.normals = view_of(normals);
    r.instance_ids = view_of(instance_ids);
    r.grid_dims = view_of(grid_dims);
    r.source_band_major = view_of(source);
    r.direct_source_band_major = view_of(direct_source);
    r.bounds_min = view_of(bounds_min);
    r.bounds_max = view_of(bounds_max);
    validate_sif_source_assembly_request(r);
    const SifSourceAssemblyResult result =
        execute_naming_memory("SIF source assembly", r.n_samples, "samples", backend, r, execute);

    // The fields and counts are returned flat, so Python has to restore their dimensions from the
    // grid and bin numbers it sent.
    py::dict payload;
    payload["spatial_field"] = floats_1d(result.spatial_field);
    payload["orientation_field"] = floats_1d(result.orientation_field);
    payload["joint_field"] = floats_1d(result.joint_field);
    payload["direct_joint_field"] = floats_1d(result.direct_joint_field);
    // Counts stay unsigned 32-bit integers; subtracting them in numpy wraps around below 0.
    payload["spatial_counts"] = counts_1d(result.spatial_counts);
    payload["orientation_counts"] = counts_1d(result.orientation_counts);
    payload["joint_counts"] = counts_1d(result.joint_counts);
    return wrap_payload(std::move(payload), result.identity);
}

// The converters as the backends call them: a missing key is named with its line of the type stub.
template <class Backend, class Execute>
py::dict solve_physiology_request(Backend& backend, const py::dict& request, Execute&& execute) {
    // The name is looked up as the request's type in the stub, so it has to change together with
    // that type. The whole converter runs inside the callback, which puts the executor under the
    // same wrapper.
    return request::naming_missing_keys("_PhysiologyRequest", [&] {
        return solve_physiology_request_read(backend, request, execute);
    });
}

template <class Backend, class Execute>
py::dict run_photosynthesis_static_request(Backend& backend, const py::dict& request, Execute&& execute) {
    // `execute` is captured by reference and passed on as an lvalue, which is enough because the
    // callback finishes before this function returns.
    return request::naming_missing_keys("_PhotosynthesisStaticRequest", [&] {
        return run_photosynthesis_static_request_read(backend, request, execute);
    });
}

template <class Backend, class Execute>
py::dict run_photosynthesis_dynamic_request(Backend& backend, const py::dict& request, Execute&& execute) {
    // The conditional keys are covered as well: one missing while the mode is on raises inside the
    // callback and gets the same treatment.
    return request::naming_missing_keys("_PhotosynthesisDynamicRequest", [&] {
        return run_photosynthesis_dynamic_request_read(backend, request, execute);
    });
}

template <class Backend, class Execute>
py::dict run_energy_balance_process_request(Backend& backend, const py::dict& request, Execute&& execute) {
    // Keys that depend on the shortwave mode reach this wrapper as missing only in the mode that
    // needs them.
    return request::naming_missing_keys("_EnergyBalanceRequest", [&] {
        return run_energy_balance_process_request_read(backend, request, execute);
    });
}

template <class Backend, class Execute>
py::dict finalize_sif_process_request(Backend& backend, const py::dict& request, Execute&& execute) {
    // A missing element_phi_f does not get here as an error, since the converter tests for it
    // first.
    return request::naming_missing_keys("_SifFinalizeRequest", [&] {
        return finalize_sif_process_request_read(backend, request, execute);
    });
}

template <class Backend, class Execute>
py::dict assemble_sif_source_request(Backend& backend, const py::dict& request, Execute&& execute) {
    // Each key of this request is required, so leaving one out ends in the wrapper before a shape
    // is checked.
    return request::naming_missing_keys("_SifSourceRequest", [&] {
        return assemble_sif_source_request_read(backend, request, execute);
    });
}

}  // namespace vorn::process_binding
