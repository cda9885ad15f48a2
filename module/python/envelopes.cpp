/*
 * Converts native results into the Python dicts that callers receive, and parses the names of
 * requested optical outputs. Result dicts carry an `_execution` entry that execution_dict builds
 * from the run's identity. Values pass through make_float_array_shaped, which throws
 * std::logic_error when the extents do not multiply to the number of values. The converters taking
 * a result by rvalue hand its vectors over to numpy without copying, so that result is spent
 * afterwards; backward_result_to_dict copies instead.
 */
#include "module/python/envelopes.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace vorn {

namespace {

// A null workflow_name selects the native name of identity.workflow; any other value replaces it
// in the dict only.
py::dict execution_dict(const ExecutionIdentity& identity, const char* workflow_name) {
    py::dict d;
    d["backend"] = py::str(native_backend_name(identity.backend));
    d["workflow"] = py::str(workflow_name ? workflow_name : native_workflow_name(identity.workflow));
    d["executor"] = py::str(identity.executor);
    d["native"] = py::bool_(identity.native);
    return d;
}

}  // namespace

py::dict identity_to_dict(const ExecutionIdentity& identity) { return execution_dict(identity, nullptr); }

py::dict wrap_payload(py::object payload, const ExecutionIdentity& identity) {
    py::dict envelope;
    envelope["payload"] = std::move(payload);
    envelope["_execution"] = identity_to_dict(identity);
    return envelope;
}

// Same envelope as wrap_payload, except that the workflow entry is the fixed debug name and not
// the one the identity holds.
py::dict wrap_turbid_sampling_debug(py::object payload, const ExecutionIdentity& identity) {
    py::dict execution = execution_dict(identity, "_turbid_sampling_debug");
    py::dict envelope;
    envelope["payload"] = std::move(payload);
    envelope["_execution"] = std::move(execution);
    return envelope;
}

// Names may come in any order and repeat, since each only sets a flag; an unknown one throws
// std::invalid_argument.
OpticalOutputSelection parse_optical_outputs(py::iterable outputs, std::int32_t max_output_order) {
    OpticalOutputSelection selection;
    // A str is one name, not the names of its characters.
    const py::list names = py::isinstance<py::str>(outputs) ? py::list(py::make_tuple(outputs)) : py::list(outputs);
    for (py::handle item : names) {
        const std::string name = py::cast<std::string>(item);
        if (name == "radiance") continue;  // the radiance image is always produced
        if (name == "standard_error") {
            selection.standard_error = true;
        } else if (name == "event_aov") {
            selection.event_aov = true;
        } else if (name == "scattering_order") {
            selection.scattering_order = true;
        } else {
            throw std::invalid_argument("unknown optical output name: " + name);
        }
    }
    // The limit matters only when scattering orders are requested, so a negative value passes
    // otherwise and is stored unchanged.
    if (selection.scattering_order && max_output_order < 0)
        throw std::invalid_argument("max_output_order must be non-negative");
    selection.max_output_order = max_output_order;
    return selection;
}

// Copies the values, so the source may go away afterwards. An empty shape has the product 1 and
// therefore needs exactly one value.
py::array_t<float> make_float_array_shaped(const std::vector<std::size_t>& shape, const float* values,
                                           std::size_t count) {
    std::size_t total = 1;
    for (std::size_t extent : shape) total *= extent;
    if (total != count) throw std::logic_error("array shape does not match the number of values");
    py::array_t<float> array(std::vector<py::ssize_t>(shape.begin(), shape.end()));
    if (count) std::memcpy(array.mutable_data(), values, count * sizeof(float));
    return array;
}

py::array_t<float> make_float_array_shaped(const std::vector<std::size_t>& shape, const std::vector<float>& values) {
    return make_float_array_shaped(shape, values.data(), values.size());
}

// Lends the vector's own buffer to the array instead of copying it. The vector moves to the heap,
// and a capsule set as the array's base deletes it once numpy drops the last reference.
py::array_t<float> make_float_array_shaped(const std::vector<std::size_t>& shape, std::vector<float>&& values) {
    std::size_t total = 1;
    for (std::size_t extent : shape) total *= extent;
    if (total != values.size()) throw std::logic_error("array shape does not match the number of values");
    // an empty vector has no buffer to lend
    if (values.empty()) return make_float_array_shaped(shape, values.data(), 0);
    auto owned = std::make_unique<std::vector<float>>(std::move(values));
    const py::capsule base(owned.get(), [](void* p) { delete static_cast<std::vector<float>*>(p); });
    // Released only after the capsule exists: had its construction thrown, the unique_ptr would
    // still free the vector. From here on the capsule is the sole owner.
    std::vector<float>& kept = *owned.release();
    return py::array_t<float>(std::vector<py::ssize_t>(shape.begin(), shape.end()), kept.data(), base);
}

namespace {

// Clamps negative counts to 0, which keeps the cast from wrapping to a huge extent.
std::size_t extent_of(std::int32_t n) { return static_cast<std::size_t>(n > 0 ? n : 0); }

// Adds `key` as an array of `shape` (a leading dimension of 0 takes what the values fill) unless empty.
void put_nonempty(py::dict& d, const char* key, std::vector<std::size_t> shape, std::vector<float>&& values) {
    if (values.empty()) return;
    // Only two-dimensional shapes get their row count this way: 12 values with shape {0, 3} become
    // 4 rows. With 13 values the division still gives 4, and the size check then throws because 4
    // * 3 is not 13.
    if (shape.front() == 0 && shape.size() == 2 && shape[1] > 0) shape.front() = values.size() / shape[1];
    d[key] = make_float_array_shaped(shape, std::move(values));
}

}  // namespace

// Walks the shared tally row table, so a row's name, extent and member come from one place. Rows
// without a member in FluxResult, or kept for warnings, are skipped.
py::dict flux_result_to_dict(FluxResult&& r, bool decompose) {
    const std::size_t bands = extent_of(r.n_bands);
    const std::vector<std::size_t> columns{extent_of(r.ny), extent_of(r.nx), bands};
    constexpr auto members = forward_tally_members<FluxResult>();
    py::dict d;
    // each row under its name: the flux columns always (the split when asked for), the rest where kept
    for (const ForwardTallyRowInfo& row : kForwardTallyRowTable) {
        if (members[row.id] == nullptr || (row.keepers & kKeptForWarnings) != 0) continue;
        std::vector<float>& values = r.*members[row.id];
        // A kept column row is added even when its vector is empty, so its size must match ny * nx
        // * bands or the call throws; the other extents are left out when empty.
        if (row.extent == kExtentColumns) {
            if (flux_column_kept(row, decompose)) d[row.name] = make_float_array_shaped(columns, std::move(values));
        } else if (row.extent == kExtentCells) {
            put_nonempty(d, row.name, columns, std::move(values));
        } else {
            put_nonempty(d, row.name, row.extent == kExtentBands ? std::vector<std::size_t>{bands}
                                                                       : std::vector<std::size_t>{0, bands},
                         std::move(values));
        }
    }
    // Still valid after the moves above, which took only the value vectors.
    d["_execution"] = identity_to_dict(r.execution);
    return d;
}

py::dict forward_radiation_result_to_dict(ForwardRadiationResult&& r) {
    const std::size_t bands = extent_of(r.n_bands);
    const std::vector<std::size_t> volume{extent_of(r.nz), extent_of(r.ny), extent_of(r.nx), bands};
    py::dict d;
    // The grid is required and must fill the whole volume, whereas the entries below appear only
    // if they hold values.
    d["grid"] = make_float_array_shaped(volume, std::move(r.grid));
    put_nonempty(d, "leaf", {0, bands}, std::move(r.leaf));
    put_nonempty(d, "brf", {0, bands}, std::move(r.brf));
    put_nonempty(d, "albedo", {bands}, std::move(r.albedo));
    put_nonempty(d, "terrain", {bands}, std::move(r.terrain));
    put_nonempty(d, "escaped", {bands}, std::move(r.escaped));
    put_nonempty(d, "incident", {bands}, std::move(r.incident));
    put_nonempty(d, "grid_direct", volume, std::move(r.grid_direct));
    put_nonempty(d, "grid_diffuse", volume, std::move(r.grid_diffuse));
    d["_execution"] = identity_to_dict(r.execution);
    return d;
}

// The pulse and wavelength counts come from the caller because they fix the waveform's outer
// dimensions; the bin and return counts come from the result.
py::dict lidar_result_to_dict(LidarResult&& result, std::int32_t num_pulses, std::int32_t num_wavelengths,
                              const ExecutionIdentity& identity) {
    const std::vector<std::size_t> shape{static_cast<std::size_t>(num_pulses > 0 ? num_pulses : 0),
                                         static_cast<std::size_t>(result.num_bins > 0 ? result.num_bins : 0),
                                         static_cast<std::size_t>(num_wavelengths > 0 ? num_wavelengths : 0)};
    py::dict d;
    // An empty waveform still yields an array of the full shape without allocating it: 1000
    // pulses, 200 bins and 2 wavelengths show 400000 elements backed by a single float32.
    if (result.waveform.empty()) {
        // every element the one zero (strides 0), read-only as numpy's broadcast views are
        const py::module_ numpy = py::module_::import("numpy");
        d["waveform"] = numpy.attr("broadcast_to")(numpy.attr("float32")(0), py::tuple(py::cast(shape)));
    } else {
        d["waveform"] = make_float_array_shaped(shape, std::move(result.waveform));
    }
    // Each return takes 8 consecutive values, so 3 returns need exactly 24.
    d["points"] = make_float_array_shaped({static_cast<std::size_t>(result.num_returns > 0 ? result.num_returns : 0), 8},
                                          std::move(result.points));
    d["num_bins"] = py::int_(result.num_bins);
    d["num_returns"] = py::int_(result.num_returns);
    d["_execution"] = identity_to_dict(identity);
    return d;
}

// Height, width and band count are cast without clamping, so they must not be negative. Optional
// blocks are recognised by their vectors being non-empty.
py::dict backward_result_to_dict(const OpticalBackwardResult& result) {
    const auto h = static_cast<std::size_t>(result.height);
    const auto w = static_cast<std::size_t>(result.width);
    const auto b = static_cast<std::size_t>(result.n_bands);
    const std::vector<std::size_t> image{h, w, b};
    const std::size_t n = h * w * b;

    py::dict d;
    d["payload"] = make_float_array_shaped(image, result.payload);
    if (!result.standard_error.empty()) d["standard_error"] = make_float_array_shaped(image, result.standard_error);
    if (!result.event_aov.empty()) {
        // The block holds four whole images one after another, in the order of `kinds`. For a 2 x
        // 3 image with one band n is 6, so 24 values are needed and "medium" starts at value 6.
        if (result.event_aov.size() != 4 * n) throw std::logic_error("event AOV block has the wrong size");
        static const char* const kinds[4] = {"surface", "medium", "environment", "emission"};
        py::dict aov;
        for (std::size_t k = 0; k < 4; ++k)
            aov[kinds[k]] = make_float_array_shaped(image, result.event_aov.data() + k * n, n);
        d["event_aov"] = std::move(aov);
    }
    if (!result.scattering_order.empty()) {
        // The order slot is the outermost dimension, so each slot is one contiguous image.
        d["scattering_order"] = make_float_array_shaped(
            {static_cast<std::size_t>(result.order_slots), h, w, b}, result.scattering_order);
    }
    d["_execution"] = identity_to_dict(result.execution);
    return d;
}

}  // namespace vorn
