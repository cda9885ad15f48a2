/*
 * Turns the Python request dict into a JointThermoPhysiologyRequest, copying every array into
 * vectors so that the request no longer depends on numpy memory. The length of stable_ids fixes
 * the element count n, which is then the expected length of the other per-element arrays. Scalars
 * follow, five of them from the nested microclimate dict, and the elements are refreshed before
 * the whole request is validated. The warning calls come last and see only a request that passed
 * validation. Reads run in source order, so of several bad keys the first one read is the one
 * reported.
 */
#include "module/python/joint_request_dict.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <string>

#include "module/python/request_values.h"
#include "module/python/user_warnings.h"
namespace py = pybind11;

namespace vorn {

namespace {

// Shared body of the typed readers below. An expected_length of 0 accepts any length; with 3, an
// array of shape (2,) fails on length and one of shape (3, 1) fails on rank.
template <class T>
std::vector<T> read_joint_array(const py::handle& value, const char* name, std::uint64_t expected_length) {
    using Array = py::array_t<T, py::array::c_style | py::array::forcecast>;
    // ensure() gives an empty object and clears numpy's error instead of throwing, so the caller
    // sees the ValueError below with the key's name in it. The forcecast flag lets lossy casts
    // through: 2.7 read as an integer type becomes 2.
    Array array = Array::ensure(value);
    // The null test has to come first, because ndim() and shape() need a real array behind them.
    if (!array || array.ndim() != 1 ||
        (expected_length != 0 && static_cast<std::uint64_t>(array.shape(0)) != expected_length)) {
        throw py::value_error(std::string(name) + " must be a contiguous one-dimensional array");
    }
    const T* data = array.data();
    // The pointer range is valid because c_style guarantees contiguous storage. It has to be
    // copied, since `array` may be the only owner of that buffer and goes away on return.
    return std::vector<T>(data, data + array.shape(0));
}

}  // namespace

std::vector<std::uint64_t> read_joint_u64_array(const py::handle& value, const char* name, std::uint64_t expected) {
    return read_joint_array<std::uint64_t>(value, name, expected);
}
std::vector<std::uint8_t> read_joint_u8_array(const py::handle& value, const char* name, std::uint64_t expected) {
    return read_joint_array<std::uint8_t>(value, name, expected);
}
std::vector<std::uint32_t> read_joint_u32_array(const py::handle& value, const char* name, std::uint64_t expected) {
    return read_joint_array<std::uint32_t>(value, name, expected);
}
std::vector<float> read_joint_float_array(const py::handle& value, const char* name, std::uint64_t expected) {
    return read_joint_array<float>(value, name, expected);
}
std::vector<std::int32_t> read_joint_i32_array(const py::handle& value, const char* name, std::uint64_t expected) {
    return read_joint_array<std::int32_t>(value, name, expected);
}

JointThermoPhysiologyRequest parse_joint_thermo_physiology_request(const py::dict& d) {
    JointThermoPhysiologyRequest r;
    // Read first and with no expected length, since this array is what defines n for the others.
    const std::vector<std::uint64_t> stable_ids = read_joint_u64_array(d["stable_ids"], "stable_ids", 0);
    const std::uint64_t n = stable_ids.size();
    const auto representation = read_joint_u8_array(d["representation_codes"], "representation_codes", n);
    const auto modes = read_joint_u8_array(d["mode_codes"], "mode_codes", n);
    const auto local = read_joint_u32_array(d["local_indices"], "local_indices", n);
    const auto farquhar = read_joint_u32_array(d["farquhar_indices"], "farquhar_indices", n);
    const auto areas = read_joint_float_array(d["areas"], "areas", n);
    const auto dynamic = read_joint_u8_array(d["dynamic"], "dynamic", n);
    r.element_storage.reserve(n);
    // Element i is assembled from entry i of seven parallel arrays, so their order must agree. Any
    // non-zero byte in `dynamic` counts as true.
    for (std::uint64_t i = 0; i < n; ++i) {
        r.element_storage.push_back(make_joint_element(stable_ids[i], representation[i], modes[i], local[i],
                                                       farquhar[i], areas[i], dynamic[i] != 0));
    }
    r.domain_ids = read_joint_u64_array(d["domain_ids"], "domain_ids", n);
    r.owner_ids = read_joint_u64_array(d["owner_ids"], "owner_ids", n);
    r.transport_medium_ids = read_joint_i32_array(d["transport_medium_ids"], "transport_medium_ids", n);
    r.transport_instance_ids = read_joint_i32_array(d["transport_instance_ids"], "transport_instance_ids", n);
    // This list is not per element, so its length is left free instead of being held to n.
    r.terrain_primitive_indices = read_joint_u32_array(d["terrain_primitive_indices"], "terrain_primitive_indices", 0);
    // joint_float_arrays pairs each key with a pointer to the vector member it fills, so a pair
    // added there is read here too, as a required key of length n.
    for (const auto& [name, member] : joint_float_arrays) r.*member = read_joint_float_array(d[name], name, n);
    r.max_iterations = request::value<std::int32_t>(d, "max_iterations");
    r.convergence_tolerance = request::value<float>(d, "convergence_tolerance");
    r.energy_tolerance = request::value<float>(d, "energy_tolerance");
    r.physiology_tolerance = request::value<float>(d, "physiology_tolerance");
    r.damping = request::value<float>(d, "damping");
    // A real dict is borrowed as it is. Anything else goes through Python's dict() constructor, so
    // [("co2", 400.0)] is accepted as pairs, while a number fails there and its error is replaced
    // by a TypeError naming microclimate.
    const py::object microclimate_object = d["microclimate"];
    py::dict microclimate;
    if (py::isinstance<py::dict>(microclimate_object)) {
        microclimate = py::reinterpret_borrow<py::dict>(microclimate_object);
    } else {
        try {
            microclimate = py::dict(microclimate_object);  // any mapping, or pairs
        } catch (const py::error_already_set&) {
            request::wrong_type("microclimate", "a dict", microclimate_object);
        }
    }
    r.air_temperature = request::value<float>(microclimate, "air_temperature");
    r.co2 = request::value<float>(microclimate, "co2");
    r.relative_humidity = request::value<float>(microclimate, "relative_humidity");
    r.pressure = request::value<float>(microclimate, "pressure");
    r.wind_speed = request::value<float>(microclimate, "wind_speed");
    // From here on the values come from the outer dict again: vapor_pressure is a key of the
    // request, not of microclimate.
    r.vapor_pressure = request::value<float>(d, "vapor_pressure");
    r.sky_lw_radiance = request::value<float>(d, "sky_lw_radiance");
    r.rays_per_element = request::value<std::int32_t>(d, "rays_per_element");
    r.max_depth = request::value<std::int32_t>(d, "max_depth");
    // Runs once element_storage is complete and before validation, so validation sees the
    // refreshed elements.
    r.refresh_elements();
    validate_joint_thermo_physiology_request(r);
    // The scalar checks pass the address of one float with a count of 1, using the same
    // pointer-and-count form as the arrays below.
    warn_cold_temperatures(&r.air_temperature, 1, "microclimate air_temperature");
    warn_pressure_kpa(&r.pressure, 1, "microclimate pressure");
    warn_quantum_yield(r.quantum_yield.data(), r.quantum_yield.size(), "quantum_yield");
    warn_co2_ppm(&r.co2, 1, "microclimate co2");
    warn_capacity_umol(r.vcmax25.data(), r.vcmax25.size(), 1.0, "vcmax25");
    warn_capacity_umol(r.jmax25.data(), r.jmax25.size(), 1.0, "jmax25");
    warn_capacity_umol(r.rd25.data(), r.rd25.size(), 0.01, "rd25");
    // The two vectors are compared pairwise, and the smaller size keeps the index inside both.
    warn_jmax_below_vcmax(r.vcmax25.data(), r.jmax25.data(), std::min(r.vcmax25.size(), r.jmax25.size()));
    return r;
}

}  // namespace vorn
