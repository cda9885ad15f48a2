/*
 * Holds the parts of the request converters that do not depend on a backend type: reading typed
 * arrays and scalars out of a dict, copying result vectors into numpy arrays, and summing light
 * per element. The energy-balance reader expands per-material tables to one value per primitive
 * and points the request's views at the expanded vectors, which the caller owns. The light sums
 * feed the input warnings that the converters raise, and the energy-balance payload is built from
 * a finished result.
 */
#include "core/python/process_requests.h"

#include "core/leaf_physiology.h"

#include <algorithm>
#include <stdexcept>
#include <string>


namespace py = pybind11;

namespace vorn::process_binding {

namespace {

// Shared by the float and byte readers, so both refuse a wrong rank with the same wording.
template <class Array>
Array read_rank_one(const py::dict& request, const char* key) {
    Array array = read_array<Array>(request, key);
    // A scalar (rank 0) and a column of shape (4, 1) are both refused; nothing is flattened on the
    // way in.
    if (array.ndim() != 1) throw std::invalid_argument(std::string(key) + " must be rank one");
    return array;
}

// The array gets its own memory, so it outlives the result record. An empty vector gives an array
// of length 0.
template <class T>
py::array_t<T> copy_1d(const std::vector<T>& values) {
    // The new array's memory is uninitialised until the copy below fills it from end to end.
    py::array_t<T> array(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), array.mutable_data());
    return array;
}

}  // namespace

FloatArray read_rank_one_floats(const py::dict& request, const char* key) {
    return read_rank_one<FloatArray>(request, key);
}

ByteArray read_rank_one_bytes(const py::dict& request, const char* key) {
    return read_rank_one<ByteArray>(request, key);
}

std::int32_t read_int(const py::dict& request, const char* key) { return request::value<std::int32_t>(request, key); }
float read_float(const py::dict& request, const char* key) { return request::value<float>(request, key); }
bool read_flag(const py::dict& request, const char* key) { return request::value<bool>(request, key); }

void shape_error(const char* message) { throw std::invalid_argument(message); }

py::array_t<float> floats_1d(const std::vector<float>& values) { return copy_1d(values); }
py::array_t<std::uint8_t> bytes_1d(const std::vector<std::uint8_t>& values) { return copy_1d(values); }
py::array_t<std::uint32_t> counts_1d(const std::vector<std::uint32_t>& values) { return copy_1d(values); }

// Needs r.precomputed_shortwave set beforehand and `tables` empty, because values are appended.
// `tables` must then outlive `r` and stay unchanged, since the views point into its vectors.
void read_energy_balance_tables(const py::dict& request, EnergyBalanceElementTables& tables,
                                EnergyBalanceProcessRequest& r) {
    const IntArray material_ids = read_array<IntArray>(request, "primitive_material_ids");
    const ByteArray material_active = read_array<ByteArray>(request, "material_active");
    // At least one material is required, but an empty list of primitive ids gets through here and
    // yields zero elements.
    if (material_ids.ndim() != 1 || material_active.ndim() != 1 || material_active.shape(0) < 1)
        shape_error("energy-balance material tables must be nonempty rank one arrays");
    const py::ssize_t m = material_active.shape(0);

    // The order of these keys must match the order of `expanded` below, because the two lists are
    // joined by index alone.
    static constexpr const char* table_keys[] = {
        "material_initial_temperature", "material_emissivity",  "material_sidedness", "material_sensible_derivative",
        "material_latent_coefficient",  "material_ground_heat", "material_sw_albedo"};
    std::vector<FloatArray> material_tables;
    for (const char* key : table_keys) {
        // An albedo that is given in precomputed mode is still read and must still have the right
        // length; in traced mode a missing one goes to the reader and raises KeyError.
        const bool absent = r.precomputed_shortwave && std::string_view(key) == "material_sw_albedo" &&
                            !request.contains(key);
        material_tables.push_back(absent ? FloatArray(m) : read_rank_one_floats(request, key));
        // FloatArray(m) allocates without clearing, so the zeros have to be written explicitly.
        if (absent) std::fill_n(material_tables.back().mutable_data(), m, 0.0f);
    }
    for (const FloatArray& table : material_tables) {
        if (table.shape(0) != m) shape_error("energy-balance material tables must have equal length");
    }

    std::vector<float>* const expanded[] = {
        &tables.initial_temperature, &tables.emissivity,  &tables.sidedness, &tables.sensible_derivative,
        &tables.latent_coefficient,  &tables.ground_heat, &tables.sw_albedo};
    const py::ssize_t n = material_ids.shape(0);
    const std::int32_t* ids = material_ids.data();
    tables.active.reserve(static_cast<std::size_t>(n));
    for (std::vector<float>* v : expanded) v->reserve(static_cast<std::size_t>(n));
    for (py::ssize_t i = 0; i < n; ++i) {
        const std::int32_t id = ids[i];
        // The check covers inactive materials' primitives as well. It can throw with `tables`
        // partly filled, but no view of `r` has been set yet.
        if (id < 0 || id >= m) shape_error("primitive material id is outside material tables");
        tables.active.push_back(material_active.data()[id]);
        // With ids {1, 0, 1} and emissivities {0.90, 0.95}, the expanded vector becomes {0.95,
        // 0.90, 0.95}.
        for (std::size_t k = 0; k < material_tables.size(); ++k) expanded[k]->push_back(material_tables[k].data()[id]);
    }

    r.n_elements = static_cast<std::int32_t>(n);
    // Views are taken after the last push_back, as a growing vector could move its storage and
    // leave them dangling.
    r.active = make_process_view(tables.active);
    r.initial_temperature = make_process_view(tables.initial_temperature);
    r.emissivity = make_process_view(tables.emissivity);
    r.sidedness = make_process_view(tables.sidedness);
    r.sensible_derivative = make_process_view(tables.sensible_derivative);
    r.latent_coefficient = make_process_view(tables.latent_coefficient);
    r.ground_heat = make_process_view(tables.ground_heat);
    r.sw_albedo = make_process_view(tables.sw_albedo);
}

// The input is laid out element by element: with 3 bands, element 1 sums the entries 3, 4 and 5.
// With no bands the sum stays 0.
std::vector<float> element_apar(const PhysiologyRequest& r) {
    const std::size_t n = static_cast<std::size_t>(r.n_elements), bands = static_cast<std::size_t>(r.n_bands);
    std::vector<float> apar(n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t b = 0; b < bands; ++b) apar[i] += r.apar[i * bands + b];
    }
    return apar;
}

// Indexes the material table with the request's ids, so it must run after the request has been
// validated.
StaticLeafLight static_leaf_light(const PhotosynthesisStaticRequest& r) {
    const std::size_t n = static_cast<std::size_t>(r.n_elements), bands = static_cast<std::size_t>(r.n_bands);
    StaticLeafLight light{std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f), std::vector<std::uint8_t>(n, 0)};
    for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t m = r.material_ids[i];
        // A negative id marks the element inactive, and the short circuit keeps it from being used
        // as an index.
        light.active[i] = m >= 0 && r.material_active[static_cast<std::size_t>(m)] != 0 ? 1 : 0;
        // Inactive elements keep 0 in both sums, so readers need the mask to tell them from dark
        // leaves.
        if (light.active[i] == 0) continue;
        for (std::size_t b = 0; b < bands; ++b) {
            const std::size_t k = i * bands + b;
            // The wavelength goes along with the three absorbed values, so the weight of a band is
            // decided in accumulate_par and not here.
            physiology::accumulate_par(r.wavelengths[b], r.absorbed_top[k], r.absorbed_bottom[k], r.absorbed_direct[k],
                                       light.apar[i], light.direct[i]);
        }
    }
    return light;
}

// The result's identity is left out on purpose of the dict's layout: the caller adds it through
// wrap_payload.
py::dict energy_balance_payload(const EnergyBalanceProcessResult& result) {
    py::dict payload;
    payload["temperature"] = floats_1d(result.temperature);
    payload["absorbed_shortwave_top"] = floats_1d(result.absorbed_shortwave_top);
    payload["absorbed_shortwave_bottom"] = floats_1d(result.absorbed_shortwave_bottom);
    payload["absorbed_shortwave"] = floats_1d(result.absorbed_shortwave);
    payload["absorbed_longwave_top"] = floats_1d(result.absorbed_longwave_top);
    payload["absorbed_longwave_bottom"] = floats_1d(result.absorbed_longwave_bottom);
    payload["absorbed_longwave"] = floats_1d(result.absorbed_longwave);
    payload["emitted_longwave"] = floats_1d(result.emitted_longwave);
    payload["net_radiation"] = floats_1d(result.net_radiation);
    payload["sensible_heat"] = floats_1d(result.sensible_heat);
    payload["latent_heat"] = floats_1d(result.latent_heat);
    payload["ground_heat"] = floats_1d(result.ground_heat);
    payload["active_mask"] = bytes_1d(result.active_mask);
    payload["element_converged"] = bytes_1d(result.element_converged);
    payload["iterations"] = py::int_(result.iterations);
    payload["converged"] = py::bool_(result.converged);
    payload["final_max_temperature_change"] = py::float_(result.final_max_temperature_change);
    py::list history;
    for (std::size_t k = 0; k < result.max_dt_history.size(); ++k) {
        py::dict entry;
        // Iterations count from 1, so the first history value is reported as iteration 1.
        entry["iteration"] = py::int_(k + 1);
        entry["max_dT"] = py::float_(result.max_dt_history[k]);
        history.append(std::move(entry));
    }
    payload["history"] = std::move(history);
    return payload;
}

}  // namespace vorn::process_binding
