/*
 * Converts between Python dicts and the C++ forms of Turbid states. Readers check array shapes
 * against a sample count given by the caller and copy the values into vectors; writers build
 * dicts, lists and new NumPy arrays. State columns are named through state_field_name in both
 * directions, so input and output share one set of field keys. The functions keep nothing between
 * calls and do not touch a scene.
 */
#include "turbid/python/turbid_state_dicts.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <stdexcept>

#include "module/python/request_values.h"
namespace py = pybind11;

namespace vorn::turbid {

// Looks up its keys by name and ignores others, so the dict from turbid_state_token_to_dict can be
// passed back although it carries extra labels. The stage arrives as a name and becomes an enum
// value before validate sees the whole token.
TurbidStateToken parse_turbid_state_token(const py::dict& d) {
    TurbidStateToken t;
    t.state_id = request::value<std::uint64_t>(d, "state_id");
    t.domain_id = request::value<std::uint64_t>(d, "domain_id");
    t.stage = parse_workflow_stage(request::value<std::string>(d, "stage"));
    t.workflow_revision = request::value<std::uint64_t>(d, "workflow_revision");
    t.domain_revision = request::value<std::uint64_t>(d, "domain_revision");
    t.geometry_revision = request::value<std::uint64_t>(d, "geometry_revision");
    t.transport_revision = request::value<std::uint64_t>(d, "transport_revision");
    t.property_revision = request::value<std::uint64_t>(d, "property_revision");
    t.illumination_revision = request::value<std::uint64_t>(d, "illumination_revision");
    t.microclimate_revision = request::value<std::uint64_t>(d, "microclimate_revision");
    t.sampling_revision = request::value<std::uint64_t>(d, "sampling_revision");
    t.state_revision = request::value<std::uint64_t>(d, "state_revision");
    t.validate();
    return t;
}

// Adds to a dict the caller owns, replacing equal keys and leaving others alone. The spellings
// must match those in parse_turbid_state_token, or a token handed to Python could not be read
// back.
void write_turbid_state_token(py::dict& out, const TurbidStateToken& t) {
    out["state_id"] = t.state_id;
    out["domain_id"] = t.domain_id;
    out["stage"] = workflow_stage_name(t.stage);
    out["workflow_revision"] = t.workflow_revision;
    out["domain_revision"] = t.domain_revision;
    out["geometry_revision"] = t.geometry_revision;
    out["transport_revision"] = t.transport_revision;
    out["property_revision"] = t.property_revision;
    out["illumination_revision"] = t.illumination_revision;
    out["microclimate_revision"] = t.microclimate_revision;
    out["sampling_revision"] = t.sampling_revision;
    out["state_revision"] = t.state_revision;
}

py::dict turbid_state_token_to_dict(const TurbidStateToken& token, const char* backend, const char* executor) {
    py::dict out;
    write_turbid_state_token(out, token);
    out["backend"] = backend;
    out["workflow"] = "turbid_state_residency";
    out["executor"] = executor;
    out["native"] = true;
    return out;
}

// The length must equal n, and no value of n stands for any length, unlike in
// read_contract_float_array; an empty array is accepted when n is 0. For n = 4, shape (4,) passes,
// while (5,) and (4, 1) raise a ValueError that starts with the label.
std::vector<float> read_sample_array(const py::handle& value, std::uint64_t n, const std::string& label) {
    auto array = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(value);
    if (!array || array.ndim() != 1 || static_cast<std::uint64_t>(array.shape(0)) != n) {
        throw py::value_error(label + " must be a one-dimensional sample array");
    }
    return std::vector<float>(array.data(), array.data() + n);
}

// Each field code serves both as the column index and, through state_field_name, as the source of
// the dict key. The enum must therefore run without gaps from 0 to turbid_state_field_count - 1.
// The label puts the side into each error, as in sunlit.converged, so a caller can tell the two
// tables apart.
TurbidStateTable read_turbid_state_table(const py::dict& side, std::uint64_t n, const std::string& label) {
    TurbidStateTable table;
    for (std::size_t f = 0; f < turbid_state_field_count; ++f) {
        const std::string key = state_field_name(static_cast<TurbidStateField>(f));
        // The explicit test gives a ValueError naming the side and the column, where the lookup
        // below would raise a bare KeyError.
        if (!side.contains(key)) throw py::value_error(label + " Turbid state is missing " + key);
        table.columns[f] = read_sample_array(side[key.c_str()], n, label + "." + key);
    }
    if (!side.contains("converged")) throw py::value_error(label + " Turbid state is missing converged");
    // A NumPy bool array becomes bytes 0 and 1. Other byte values are stored as they come, so a 2
    // stays 2.
    auto flags = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>::ensure(side["converged"]);
    if (!flags || flags.ndim() != 1 || static_cast<std::uint64_t>(flags.shape(0)) != n) {
        throw py::value_error(label + ".converged must be a sample array");
    }
    table.converged.assign(flags.data(), flags.data() + n);
    return table;
}

// All three keys are tested before anything is converted, so an incomplete state fails before the
// array copies start. The same n goes to every read, which gives p_sun and both tables equal
// lengths.
TurbidStateData read_turbid_state_data(const py::dict& state, std::uint64_t n) {
    if (!state.contains("p_sun") || !state.contains("sunlit") || !state.contains("shaded")) {
        throw py::value_error("Turbid state requires p_sun, sunlit, and shaded SoA values");
    }
    TurbidStateData data;
    data.p_sun = read_sample_array(state["p_sun"], n, "p_sun");
    data.sunlit = read_turbid_state_table(request::dict(state, "sunlit"), n, "sunlit");
    data.shaded = read_turbid_state_table(request::dict(state, "shaded"), n, "shaded");
    return data;
}

std::vector<TurbidStateField> parse_turbid_aggregation_fields(const py::sequence& fields) {
    const std::size_t count = py::len(fields);
    std::vector<TurbidStateField> parsed;
    parsed.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Applies Python's str() to each entry, so an object that is not a string is looked up by
        // its text.
        const TurbidStateField f = parse_state_field(py::str(fields[i]).cast<std::string>());
        // Compares parsed fields and not their text. A linear search is enough, because rejecting
        // repeats keeps the list no longer than the number of distinct fields.
        if (std::find(parsed.begin(), parsed.end(), f) != parsed.end()) {
            throw py::value_error("duplicate Turbid aggregation field");
        }
        parsed.push_back(f);
    }
    return parsed;
}

py::dict turbid_moments_to_dict(const TurbidMoments& m) {
    py::dict out;
    out["mean"] = m.mean;
    out["sunlit_mean"] = m.sunlit_mean;
    out["shaded_mean"] = m.shaded_mean;
    out["second_moment"] = m.second_moment;
    out["variance"] = m.variance;
    return out;
}

py::list turbid_group_aggregates_to_list(const std::vector<TurbidGroupAggregate>& groups) {
    py::list out;
    for (const TurbidGroupAggregate& g : groups) {
        // Each group needs its own dict because the list stores references; one shared dict would
        // make every entry show the last group.
        py::dict group;
        group["instance_id"] = g.instance_id;
        group["component_id"] = g.component_id;
        group["leaf_area"] = g.leaf_area;
        group["support"] = g.support;
        group["converged"] = g.converged;
        group["p_sun"] = g.p_sun;
        py::dict fields;
        for (const TurbidStateFieldMoments& f : g.fields) {
            fields[py::str(state_field_name(f.field))] = turbid_moments_to_dict(f.moments);
        }
        group["fields"] = fields;
        out.append(group);
    }
    return out;
}

// Field names become keys beside sample_id and p_sun, each with a sunlit and a shaded array. The
// ids come from the caller, who must pass them in the same order as the rows in values.
py::dict turbid_sample_values_to_dict(const std::vector<std::uint64_t>& sample_ids, const TurbidSampleValues& values) {
    py::dict out;
    out["sample_id"] = array_of(sample_ids);
    out["p_sun"] = array_of(values.p_sun);
    for (const TurbidSampleFieldValues& f : values.fields) {
        py::dict sides;
        sides["sunlit"] = array_of(f.sunlit);
        sides["shaded"] = array_of(f.shaded);
        out[py::str(state_field_name(f.field))] = sides;
    }
    return out;
}

// States keep the order of the report, and the counters sit beside them at the top level. With no
// resident states the list is empty and the counters are still present.
py::dict turbid_state_residency_to_dict(const TurbidStateResidency& residency) {
    py::list states;
    for (const TurbidStateResidencyEntry& e : residency.states) {
        py::dict entry;
        entry["state_id"] = e.state_id;
        entry["domain_id"] = e.domain_id;
        entry["state_revision"] = e.state_revision;
        entry["buffer_generation_id"] = e.buffer_generation_id;
        states.append(entry);
    }
    const TurbidStateResidencyCounters& c = residency.counters;
    py::dict out;
    out["states"] = states;
    out["allocation_count"] = c.allocation_count;
    out["upload_count"] = c.upload_count;
    out["free_count"] = c.free_count;
    out["generation_count"] = c.generation_count;
    out["commit_count"] = c.commit_count;
    out["aggregate_download_count"] = c.aggregate_download_count;
    out["sample_download_count"] = c.sample_download_count;
    out["device_reduction_count"] = c.device_reduction_count;
    return out;
}

}  // namespace vorn::turbid
