/*
 * Turns a sample set into a dict of NumPy arrays. The records are first split into one flat vector
 * per field, then each vector is copied into a fresh array whose first axis is the sample index,
 * so row i of each per-sample array describes the same sample. Owner offsets and candidate counts
 * take their length from their own vectors instead.
 */
#include "turbid/python/sample_export.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace py = pybind11;

namespace vorn::turbid {

namespace {

// Precondition: the product of shape equals values.size(). A smaller shape would let memcpy write
// past the array, a larger one would leave its tail uninitialised.
template <class T>
py::array_t<T> make_array(const std::vector<py::ssize_t>& shape, const std::vector<T>& values) {
    py::array_t<T> array(shape);
    // An empty vector may return a null data(), which memcpy must not receive even for zero bytes.
    if (!values.empty()) std::memcpy(array.mutable_data(), values.data(), values.size() * sizeof(T));
    return array;
}

}  // namespace

py::array make_u64_array(const std::vector<py::ssize_t>& shape, const std::vector<std::uint64_t>& values) {
    // Starting at 1 means an empty shape needs exactly one value; {2, 3} needs six.
    py::ssize_t count = 1;
    for (py::ssize_t extent : shape) count *= extent;
    // The copy below writes values.size() elements into an array of `count`.
    if (count != static_cast<py::ssize_t>(values.size())) {
        throw std::length_error("uint64 array values do not match its shape");
    }
    return make_array(shape, values);
}

py::dict export_turbid_samples(const TurbidSampleSet& set) {
    const std::size_t n = set.samples.size();
    // Sized up front because the loop writes by index: sample 2 fills positions[6..8] and
    // properties[8..11].
    std::vector<std::uint64_t> ids(n), instances(n), components(n), media(n), properties(4 * n);
    std::vector<float> positions(3 * n), normals(3 * n), weights(n);
    for (std::size_t i = 0; i < n; ++i) {
        const TurbidLeafAreaSample& s = set.samples[i];
        ids[i] = s.sample_id;
        std::copy(s.position, s.position + 3, positions.begin() + 3 * i);
        std::copy(s.normal, s.normal + 3, normals.begin() + 3 * i);
        weights[i] = s.weight;
        instances[i] = s.instance_id;
        components[i] = s.component_id;
        media[i] = s.medium_id;
        std::copy(s.property_ids, s.property_ids + 4, properties.begin() + 4 * i);
    }
    const auto rows = static_cast<py::ssize_t>(n);
    py::dict d;
    d["semantics"] = py::str("scientific_leaf_area_integration_point");
    d["domain_revision"] = py::int_(set.domain_revision);
    d["geometry_revision"] = py::int_(set.geometry_revision);
    d["sampling_revision"] = py::int_(set.sampling_revision);
    d["sample_id"] = make_array<std::uint64_t>({rows}, ids);
    d["position"] = make_array<float>({rows, 3}, positions);
    d["normal"] = make_array<float>({rows, 3}, normals);
    d["weight"] = make_array<float>({rows}, weights);
    d["instance_id"] = make_array<std::uint64_t>({rows}, instances);
    d["component_id"] = make_array<std::uint64_t>({rows}, components);
    d["medium_id"] = make_array<std::uint64_t>({rows}, media);
    d["property_ids"] = make_array<std::uint64_t>({rows, 4}, properties);
    d["owner_offsets"] = make_u64_array({static_cast<py::ssize_t>(set.owner_offsets.size())}, set.owner_offsets);
    d["candidates_tested"] =
        make_array<std::uint32_t>({static_cast<py::ssize_t>(set.candidates_tested.size())}, set.candidates_tested);
    return d;
}

}  // namespace vorn::turbid
