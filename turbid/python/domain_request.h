#pragma once
// Reading a Turbid domain request dict: the parse result owns the converted arrays and a descriptor that
// points into them.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "turbid/domain.h"

namespace vorn::turbid {

struct TurbidDomainRequest {
    std::vector<TurbidComponent> components;
    std::vector<std::uint64_t> overlap_offsets;
    std::vector<std::uint64_t> overlap_medium_ids;
    pybind11::array_t<float> vertices;
    pybind11::array_t<std::uint32_t> triangles;
    pybind11::array_t<std::uint64_t> component_vertex_offsets;
    pybind11::array_t<std::uint64_t> component_triangle_offsets;
    pybind11::array_t<std::uint64_t> component_part_offsets;
    pybind11::array_t<std::uint64_t> part_vertex_offsets;
    pybind11::array_t<std::uint64_t> part_triangle_offsets;
    TurbidDomainDescriptor descriptor;  // valid while this request lives

    TurbidDomainRequest() = default;
    TurbidDomainRequest(TurbidDomainRequest&&) = default;  // moving keeps every buffer in place
    TurbidDomainRequest& operator=(TurbidDomainRequest&&) = default;
    TurbidDomainRequest(const TurbidDomainRequest&) = delete;
    TurbidDomainRequest& operator=(const TurbidDomainRequest&) = delete;
};

// sample_budget 0 takes the quality's default. Checks only the shapes; the content is validated when a
// definition or a sampling plan is made from the descriptor.
TurbidDomainRequest parse_turbid_domain_request(const pybind11::dict& request, const std::string& quality,
                                                std::uint64_t seed, std::uint32_t sample_budget,
                                                std::uint64_t candidate_limit);

// Key readers: each leaves `value` unchanged when the key is absent.
void read_object_to_world(const pybind11::dict& d, const char* key, std::array<float, 12>& value);
void read_fixed_floats(const pybind11::dict& d, const char* key, std::array<float, 3>& value);
void read_sidedness(const pybind11::dict& d, const char* key, std::uint8_t& value);
void read_closed_orientation(const pybind11::dict& d, const char* key, std::int8_t& value);
void read_contract_revision(const pybind11::dict& d, const char* key, std::uint32_t& value);
void read_optional_u64(const pybind11::dict& d, const char* key, std::uint64_t& value);

}  // namespace vorn::turbid
