/*
 * Converts a Python dict into a domain request that holds both the data and a descriptor whose
 * spans point into that data. Parsing fills the arrays and vectors first and takes a span only
 * once its container has reached its final size. Optional keys leave the default already present
 * in the target, which is why the small readers take their value by reference. Wrong shapes and
 * counts raise Python value errors, but agreement between tables, such as offsets against row
 * counts, is not checked here.
 */
#include "turbid/domain_request.h"

#include <pybind11/stl.h>

#include <limits>
#include <stdexcept>

#include "module/python/request_values.h"

namespace py = pybind11;

namespace vorn::turbid {

namespace {

using FloatRows = py::array_t<float, py::array::c_style | py::array::forcecast>;
using IndexRows = py::array_t<std::uint32_t, py::array::c_style | py::array::forcecast>;
using Offsets = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>;

// An absent key leaves `value` as it was, while a present key must give exactly N numbers: 11
// values for a 3 x 4 transform raise an error before any element is written.
template <std::size_t N>
void read_floats(const py::dict& d, const char* key, std::array<float, N>& value) {
    if (!d.contains(key)) return;
    const py::sequence values = request::sequence(d, key);
    if (values.size() != N) {
        throw py::value_error(std::string(key) + " must contain " + std::to_string(N) + " values");
    }
    for (std::size_t i = 0; i < N; ++i) value[i] = request::cast<float>(values[i], key);
}

template <class T>
TurbidSpan<T> span_of(const std::vector<T>& v) {
    return {v.empty() ? nullptr : v.data(), v.size()};
}

// The span borrows the array's buffer, so the array must outlive it. The null-handle test comes
// first because size() reads through the handle.
TurbidSpan<std::uint64_t> span_of(const py::array_t<std::uint64_t>& a) {
    if (!a) return {};
    return {a.size() == 0 ? nullptr : a.data(), static_cast<std::uint64_t>(a.size())};
}

}  // namespace

// Without the key the component keeps its identity transform.
void read_object_to_world(const py::dict& d, const char* key, std::array<float, 12>& value) { read_floats(d, key, value); }

void read_fixed_floats(const py::dict& d, const char* key, std::array<float, 3>& value) { read_floats(d, key, value); }

void read_sidedness(const py::dict& d, const char* key, std::uint8_t& value) {
    if (d.contains(key)) value = request::value<std::uint8_t>(d, key);
}

// Without the key the orientation stays 1; the signed type admits negative values.
void read_closed_orientation(const py::dict& d, const char* key, std::int8_t& value) {
    if (d.contains(key)) value = request::value<std::int8_t>(d, key);
}

void read_contract_revision(const py::dict& d, const char* key, std::uint32_t& value) {
    if (d.contains(key)) value = request::value<std::uint32_t>(d, key);
}

// The fallback is whatever the caller stored beforehand: 0 for domain_key, but 1 for the
// revisions, which the parser assigns before calling this.
void read_optional_u64(const py::dict& d, const char* key, std::uint64_t& value) {
    if (d.contains(key)) value = request::value<std::uint64_t>(d, key);
}

TurbidDomainRequest parse_turbid_domain_request(const py::dict& request, const std::string& quality,
                                                std::uint64_t seed, std::uint32_t sample_budget,
                                                std::uint64_t candidate_limit) {
    if (!request.contains("components") || !request.contains("vertices") || !request.contains("triangles")) {
        throw py::value_error("Turbid sampling diagnostic requires components, vertices, and triangles");
    }
    TurbidDomainRequest r;
    // ensure() converts other element types and layouts to contiguous float32 and gives a null
    // handle on failure, so the null test must precede ndim() and shape(). The result may be a new
    // array, and storing it in the request keeps its buffer alive for the spans.
    const FloatRows vertices = FloatRows::ensure(request["vertices"]);
    const IndexRows triangles = IndexRows::ensure(request["triangles"]);
    if (!vertices || vertices.ndim() != 2 || vertices.shape(1) != 3) {
        throw py::value_error("vertices must have float32 shape [n, 3]");
    }
    if (!triangles || triangles.ndim() != 2 || triangles.shape(1) != 3) {
        throw py::value_error("triangles must have uint32 shape [n, 3]");
    }
    r.vertices = vertices;
    r.triangles = triangles;

    // Pairs each key with the member it fills, so that one loop applies the same one-dimensional
    // check to all of them.
    const struct {
        const char* key;
        py::array_t<std::uint64_t>* target;
        const char* shape;
    } offset_keys[] = {
        {"component_vertex_offsets", &r.component_vertex_offsets, " must have uint64 shape [owners+1]"},
        {"component_triangle_offsets", &r.component_triangle_offsets, " must have uint64 shape [owners+1]"},
        {"component_part_offsets", &r.component_part_offsets, " must have uint64 shape [owners+1]"},
        {"part_vertex_offsets", &r.part_vertex_offsets, " must have uint64 shape [parts+1]"},
        {"part_triangle_offsets", &r.part_triangle_offsets, " must have uint64 shape [parts+1]"},
    };
    for (const auto& entry : offset_keys) {
        // A missing key leaves the array empty and its span at count 0.
        if (!request.contains(entry.key)) continue;
        const Offsets offsets = Offsets::ensure(request[entry.key]);
        if (!offsets || offsets.ndim() != 1) throw py::value_error(std::string(entry.key) + entry.shape);
        *entry.target = offsets;
    }

    const py::sequence items = request::sequence(request, "components");
    r.components.reserve(items.size());
    for (const py::handle item : items) {
        const py::dict c = request::entry_dict(item, "components");
        // Starts from the struct's defaults; parent_medium_id and related_medium_id are not read
        // from the dict and so stay no_id.
        TurbidComponent component;
        component.instance_id = request::value<std::uint64_t>(c, "instance_id");
        component.component_id = request::value<std::uint64_t>(c, "component_id");
        component.medium_id = request::value<std::uint64_t>(c, "medium_id");
        component.geometry_id = request::value<std::uint64_t>(c, "geometry_id");
        read_object_to_world(c, "object_to_world", component.object_to_world);
        read_fixed_floats(c, "bounds_min", component.bounds_min);
        read_fixed_floats(c, "bounds_max", component.bounds_max);
        component.leaf_area_density = request::value<float>(c, "leaf_area_density");
        component.leaf_length = request::value<float>(c, "leaf_length");
        component.leaf_width = request::value<float>(c, "leaf_width");
        read_sidedness(c, "sidedness", component.sidedness);
        component.leaf_angle_distribution =
            static_cast<std::uint8_t>(parse_de_wit_lad(request::value<std::string>(c, "leaf_angle_distribution")));
        read_closed_orientation(c, "closed_orientation", component.closed_orientation);
        if (c.contains("property_ids")) {
            const auto ids = request::value<std::vector<std::uint64_t>>(c, "property_ids");
            // The size must be checked before the copy, because the target holds exactly four
            // elements.
            if (ids.size() != 4) throw py::value_error("property_ids must contain four stable identifiers");
            std::copy(ids.begin(), ids.end(), component.property_ids.begin());
        }
        r.components.push_back(component);
    }

    if (request.contains("overlap_offsets")) {
        r.overlap_offsets = request::value<std::vector<std::uint64_t>>(request, "overlap_offsets");
    } else {
        // Gives each component an empty overlap range: two components yield {0, 0, 0}, which keeps
        // the components + 1 layout valid for readers of entries k and k + 1.
        r.overlap_offsets.assign(r.components.size() + 1, 0);
    }
    if (request.contains("overlap_medium_ids")) {
        r.overlap_medium_ids = request::value<std::vector<std::uint64_t>>(request, "overlap_medium_ids");
    }

    TurbidDomainDescriptor& d = r.descriptor;
    read_contract_revision(request, "contract_revision", d.contract_revision);
    read_optional_u64(request, "domain_key", d.domain_key);
    // Revisions start at 1 here instead of the descriptor's 0, so these assignments must come
    // before the optional reads that may replace them.
    d.domain_revision = d.geometry_revision = d.transport_revision = d.property_revision = 1;
    d.illumination_revision = d.microclimate_revision = d.sampling_revision = 1;
    read_optional_u64(request, "domain_revision", d.domain_revision);
    read_optional_u64(request, "geometry_revision", d.geometry_revision);
    read_optional_u64(request, "transport_revision", d.transport_revision);
    read_optional_u64(request, "property_revision", d.property_revision);
    read_optional_u64(request, "illumination_revision", d.illumination_revision);
    read_optional_u64(request, "microclimate_revision", d.microclimate_revision);
    // Taken only after the last push_back, since a vector that grows moves its storage and would
    // leave the span dangling.
    d.components = span_of(r.components);
    d.overlap_offsets = span_of(r.overlap_offsets);
    d.overlap_medium_ids = span_of(r.overlap_medium_ids);
    read_optional_u64(request, "sampling_revision", d.sampling_revision);

    d.sampling_config =
        TurbidSamplingConfig(static_cast<std::uint8_t>(parse_sampling_quality(quality)), sample_budget, seed);

    // The count is in rows, not floats: 24 floats in shape [8, 3] give a count of 8.
    d.vertices = {r.vertices.shape(0) == 0 ? nullptr : r.vertices.data(),
                  static_cast<std::uint64_t>(r.vertices.shape(0))};
    d.triangles = {r.triangles.shape(0) == 0 ? nullptr : r.triangles.data(),
                   static_cast<std::uint64_t>(r.triangles.shape(0))};
    d.component_vertex_offsets = span_of(r.component_vertex_offsets);
    d.component_triangle_offsets = span_of(r.component_triangle_offsets);
    d.component_part_offsets = span_of(r.component_part_offsets);
    d.part_vertex_offsets = span_of(r.part_vertex_offsets);
    d.part_triangle_offsets = span_of(r.part_triangle_offsets);

    // The check must precede the narrowing cast: 4294967296 would otherwise wrap to 0, which
    // selects the sampling plan's default limit instead of a huge one.
    if (candidate_limit > std::numeric_limits<std::uint32_t>::max()) {
        throw std::overflow_error("Turbid candidate limit exceeds uint32 candidate indexing");
    }
    d.candidate_limit = static_cast<std::uint32_t>(candidate_limit);
    return r;
}

}  // namespace vorn::turbid
