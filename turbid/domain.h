#pragma once
#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "turbid/sampling_config.h"

namespace vorn::turbid {

// Medium, geometry and alias identifiers use the largest u64 for "none".
inline constexpr std::uint64_t no_id = std::numeric_limits<std::uint64_t>::max();

// A read-only (pointer, count) view. Vertex and triangle views count rows of three values.
template <class T>
struct TurbidSpan {
    const T* data = nullptr;
    std::uint64_t count = 0;
};

struct TurbidComponent {
    std::uint64_t instance_id = no_id;
    std::uint64_t component_id = no_id;
    std::uint64_t medium_id = no_id;
    std::array<float, 12> object_to_world = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};  // row-major 3 x 4
    std::array<float, 3> bounds_min = {0, 0, 0};                                   // world space
    std::array<float, 3> bounds_max = {0, 0, 0};
    float leaf_area_density = 0;  // leaf area per volume
    float leaf_length = 0;
    float leaf_width = 0;
    std::uint8_t sidedness = 2;
    std::uint8_t leaf_angle_distribution = 0;  // DeWitLeafAngleDistribution
    std::uint8_t boundary_geometry_kind = 0;   // 0: closed triangle boundary
    std::uint64_t geometry_id = no_id;
    std::int8_t closed_orientation = 1;
    std::uint64_t parent_medium_id = no_id;
    std::uint64_t related_medium_id = no_id;
    std::array<std::uint64_t, 4> property_ids = {0, 0, 0, 0};
};

struct TurbidDomainDescriptor {
    std::uint64_t domain_key = 0;  // 0: none given by the caller
    std::uint32_t contract_revision = 1;
    std::uint8_t medium_kind = 0;  // 0: continuous statistical medium
    std::uint64_t domain_revision = 0;
    std::uint64_t geometry_revision = 0;
    std::uint64_t transport_revision = 0;
    std::uint64_t property_revision = 0;
    std::uint64_t illumination_revision = 0;
    std::uint64_t microclimate_revision = 0;
    TurbidSpan<TurbidComponent> components;
    TurbidSpan<std::uint64_t> overlap_offsets;  // components + 1 entries into overlap_medium_ids
    TurbidSpan<std::uint64_t> overlap_medium_ids;
    TurbidSamplingConfig sampling_config;
    std::uint64_t sampling_revision = 0;
    TurbidSpan<float> vertices;           // rows (x, y, z)
    TurbidSpan<std::uint32_t> triangles;  // rows of three vertex indices
    TurbidSpan<std::uint64_t> component_vertex_offsets;
    TurbidSpan<std::uint64_t> component_triangle_offsets;
    TurbidSpan<std::uint64_t> component_part_offsets;
    TurbidSpan<std::uint64_t> part_vertex_offsets;
    TurbidSpan<std::uint64_t> part_triangle_offsets;
    std::uint32_t candidate_limit = 0;  // 0: the sampling plan's default
};

void validate_domain_descriptor(const TurbidDomainDescriptor& descriptor);

// The owning copy of a descriptor; the embedded descriptor always points into this object's own vectors.
class TurbidDomainDefinition {
public:
    std::vector<TurbidComponent> components;
    std::vector<std::uint64_t> overlap_offsets;
    std::vector<std::uint64_t> overlap_medium_ids;
    std::vector<float> vertices;
    std::vector<std::uint32_t> triangles;
    std::vector<std::uint64_t> component_vertex_offsets;
    std::vector<std::uint64_t> component_triangle_offsets;
    std::vector<std::uint64_t> component_part_offsets;
    std::vector<std::uint64_t> part_vertex_offsets;
    std::vector<std::uint64_t> part_triangle_offsets;
    TurbidDomainDescriptor descriptor;

    TurbidDomainDefinition() = default;
    explicit TurbidDomainDefinition(const TurbidDomainDescriptor& source);  // validates the source
    TurbidDomainDefinition(const TurbidDomainDefinition& other);
    TurbidDomainDefinition(TurbidDomainDefinition&& other) noexcept;
    TurbidDomainDefinition& operator=(const TurbidDomainDefinition& other);
    TurbidDomainDefinition& operator=(TurbidDomainDefinition&& other) noexcept;
    ~TurbidDomainDefinition() = default;

    void refresh_spans();
    std::uint64_t geometry_fingerprint() const;
};

}  // namespace vorn::turbid
