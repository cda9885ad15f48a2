/*
 * Converts between Python dicts or numpy arrays and the C++ values of the Turbid field code, in
 * both directions. The parsers check their input and throw before a caller has staged or looked up
 * anything with it, and the writers turn tokens, counters and per-cell data into dicts and arrays.
 * A token dict written here carries all the keys that its parser reads back, so a Python caller
 * can hand it in again as it came. The functions keep no state between calls.
 */
#include "turbid/python/turbid_field_dicts.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "module/python/request_values.h"
#include "turbid/python/turbid_state_dicts.h"

namespace py = pybind11;

namespace vorn::turbid {

namespace {

// The keys copied out of a field token dict to form the state token dict.
// turbid_field_token_to_dict has to write each of them, or a token it returned could no longer be
// parsed.
constexpr const char* state_token_keys[] = {
    "state_id",           "domain_id",         "stage",          "workflow_revision",
    "domain_revision",    "geometry_revision", "transport_revision", "property_revision",
    "illumination_revision", "microclimate_revision", "sampling_revision", "state_revision"};

}  // namespace

// Splits one flat dict into the field's own three numbers and the nested state token. The
// domain_id key is used twice, once for the field and once among the state keys, so both parts
// start from the same domain number. Other keys, such as backend or native, are ignored.
TurbidFieldToken parse_turbid_field_token(const py::dict& d) {
    TurbidFieldToken t;
    t.field_id = request::value<std::uint64_t>(d, "field_id");
    t.domain_id = request::value<std::uint64_t>(d, "domain_id");
    t.field_revision = request::value<std::uint64_t>(d, "field_revision");
    py::dict state;
    // The fresh dict receives just the state keys, so the state parser sees none of the field's
    // additions. A missing key stops the copy here, before that parser runs.
    for (const char* key : state_token_keys) state[key] = d[key];
    t.state_token = parse_turbid_state_token(state);
    return t;
}

// Puts the state token's values on the same level as the field's own, which is the layout
// parse_turbid_field_token expects. The one domain_id key comes from the field token and also
// supplies the state token's domain when the dict is parsed again.
py::dict turbid_field_token_to_dict(const TurbidFieldToken& token, const char* backend, const char* executor) {
    const TurbidStateToken& s = token.state_token;
    py::dict out;
    out["field_id"] = token.field_id;
    out["domain_id"] = token.domain_id;
    out["field_revision"] = token.field_revision;
    out["state_id"] = s.state_id;
    out["stage"] = workflow_stage_name(s.stage);
    out["workflow_revision"] = s.workflow_revision;
    out["domain_revision"] = s.domain_revision;
    out["geometry_revision"] = s.geometry_revision;
    out["transport_revision"] = s.transport_revision;
    out["property_revision"] = s.property_revision;
    out["illumination_revision"] = s.illumination_revision;
    out["microclimate_revision"] = s.microclimate_revision;
    out["sampling_revision"] = s.sampling_revision;
    out["state_revision"] = s.state_revision;
    // Both bin counts are literals, not read from the token, and the parser does not look at them.
    out["orientation_theta_bins"] = 4;
    out["orientation_phi_bins"] = 8;
    out["backend"] = backend;
    // The thermal and SIF builders overwrite this value with their own workflow name after the
    // call.
    out["workflow"] = "turbid_field_assembly";
    out["executor"] = executor;
    out["native"] = true;
    return out;
}

// The position in the result is the channel: index 0 is source, 1 is direct and 2 is diffuse. Each
// holds the number parse_state_field gives for the named state field, narrowed to one byte.
std::array<std::uint8_t, 3> parse_turbid_field_channels(const py::dict& channels) {
    constexpr const char* keys[] = {"source", "direct", "diffuse"};
    // This loop finishes before a value is read, so {"source": 5} is reported as missing direct
    // and not as a wrong type for source.
    for (const char* key : keys) {
        if (!channels.contains(key)) throw py::value_error(std::string("Turbid field channels are missing ") + key);
    }
    std::array<std::uint8_t, 3> out{};
    for (int c = 0; c < 3; ++c) {
        out[c] = static_cast<std::uint8_t>(parse_state_field(request::value<std::string>(channels, keys[c])));
    }
    return out;
}

// The array type guarantees C order and float elements, so v[i] can step straight through the
// data. A bare number arrives without dimensions and is refused; a scalar has to come as a
// one-element array. The returned vector is a copy that does not depend on the array's lifetime.
std::vector<float> validate_spectral_axis(const FloatArray& values, const char* name, bool unit_interval) {
    if (values.ndim() != 1 || values.size() == 0) {
        throw py::value_error(std::string(name) + " must be a non-empty one-dimensional array");
    }
    const float* v = values.data();
    const auto n = static_cast<std::size_t>(values.size());
    for (std::size_t i = 0; i < n; ++i) {
        // The finite test is needed beside the range test, because infinity is greater than zero
        // and would otherwise pass as a wavelength. Zero fails in both modes, while exactly 1 is
        // accepted with unit_interval.
        if (!std::isfinite(v[i]) || !(v[i] > 0) || (unit_interval && v[i] > 1)) {
            throw py::value_error(std::string(name) + " contains a value outside its domain");
        }
        // Each value is compared with the one before it, so {400, 500, 500} fails at index 2 and a
        // single value passes. With unit_interval order does not matter and repeats are allowed,
        // as in {0.9, 0.9}.
        if (!unit_interval && i >= 1 && !(v[i] > v[i - 1])) {
            throw py::value_error(std::string(name) + " must be strictly increasing");
        }
    }
    return std::vector<float>(v, v + n);
}

py::dict turbid_field_residency_to_dict(const TurbidFieldResidency& residency) {
    py::list fields;
    for (const TurbidFieldResidencyEntry& e : residency.fields) {
        py::dict entry;
        entry["field_id"] = e.field_id;
        entry["domain_id"] = e.domain_id;
        entry["field_revision"] = e.field_revision;
        entry["buffer_generation_id"] = e.buffer_generation_id;
        fields.append(entry);
    }
    py::dict out;
    out["fields"] = fields;
    const TurbidFieldResidencyCounters& c = residency.counters;
    out["allocation_count"] = c.allocation_count;
    out["upload_count"] = c.upload_count;
    out["free_count"] = c.free_count;
    out["generation_count"] = c.generation_count;
    out["commit_count"] = c.commit_count;
    out["device_assembly_count"] = c.device_assembly_count;
    out["device_lookup_count"] = c.device_lookup_count;
    return out;
}

// Turns the cell structs into one array per property, so index c means the same cell in
// morton_code, parent_index, depth and sample_count. The allocation, upload and commit counters
// come from the residency as a whole and are not specific to this field.
py::dict turbid_field_diagnostics_dict(const TurbidField& field, const TurbidFieldResidency& residency,
                                       double integrated_source, const std::vector<float>& front,
                                       const std::vector<float>& back) {
    const std::size_t cells = field.cells.size();
    std::vector<std::uint64_t> keys(cells);
    std::vector<std::uint32_t> parents(cells), depths(cells), counts(cells);
    for (std::size_t c = 0; c < cells; ++c) {
        keys[c] = field.cells[c].sort_key;
        parents[c] = field.cells[c].parent;
        depths[c] = field.cells[c].depth;
        counts[c] = field.cells[c].sample_count;
    }
    const auto triple = [](const std::array<float, 3>& v) { return py::make_tuple(v[0], v[1], v[2]); };
    const TurbidFieldResidencyCounters& c = residency.counters;
    py::dict out;
    out["cell_count"] = cells;
    out["morton_code"] = array_of(keys);
    out["parent_index"] = array_of(parents);
    out["depth"] = array_of(depths);
    out["sample_count"] = array_of(counts);
    out["owner_cell_offsets"] = array_of(field.owner_cell_offsets);
    out["max_leaf_samples"] = field.max_leaf_samples;
    out["ancestor_fallback_count"] = field.ancestor_fallback_count;
    out["integrated_source"] = integrated_source;
    out["resident_bytes"] = field.resident_bytes;
    out["minimum_resident_bytes"] = field.minimum_resident_bytes;
    out["fallback_probe_position"] = triple(field.fallback_probe_position);
    out["fallback_probe_normal"] = triple(field.fallback_probe_normal);
    out["allocation_count"] = c.allocation_count;
    out["upload_count"] = c.upload_count;
    out["free_count"] = c.free_count;
    out["generation_count"] = c.generation_count;
    out["commit_count"] = c.commit_count;
    out["device_assembly_count"] = c.device_assembly_count;
    out["device_lookup_count"] = c.device_lookup_count;
    out["topology_source"] = field.topology_source;
    out["host_plan_cell_count"] = field.host_plan_cell_count;
    out["device_key_generation_count"] = field.device_key_generation_count;
    out["device_sort_count"] = field.device_sort_count;
    out["device_split_count"] = field.device_split_count;
    out["device_classify_invocation_count"] = field.device_classify_invocation_count;
    out["device_scan_invocation_count"] = field.device_scan_invocation_count;
    out["device_fill_invocation_count"] = field.device_fill_invocation_count;
    // The source keys are written with or without a source, so a reader needs no key test. Without
    // one the band count is 0 and both spectra are empty arrays, whatever front and back contain.
    const bool has_source = field.spectral_source_kind != TurbidFieldSpectralSource::none;
    out["spectral_band_count"] = has_source ? field.spectral_wavelengths.size() : 0;
    out["spectral_source_front"] = has_source ? array_of(front) : array_of(std::vector<float>{});
    out["spectral_source_back"] = has_source ? array_of(back) : array_of(std::vector<float>{});
    out["spectral_source_resident"] = has_source;
    out["device_spectral_source_required"] = field.device_spectral_source_required;
    // The entry is found by field id, and the loop runs to the end, so a later entry with the same
    // id would win. A field without an entry is reported with generation 0.
    std::uint64_t generation = 0;
    for (const TurbidFieldResidencyEntry& e : residency.fields) {
        if (e.field_id == field.field_id) generation = e.buffer_generation_id;
    }
    out["buffer_generation_id"] = generation;
    return out;
}

}  // namespace vorn::turbid
