#pragma once
#include <array>
#include <cstdint>
#include <vector>

namespace vorn::turbid {

// One placed component of one domain, identified scene-wide by owner_id.
struct TurbidSceneOwner {
    std::uint64_t owner_id = 0;
    std::uint64_t instance_id = 0;
    std::uint64_t component_id = 0;
    std::uint64_t medium_id = 0;
    std::uint64_t domain_key = 0;
};

// An authoritative closed part volume of an owner; periodic copies carry an alias medium and a shift.
struct TurbidScenePart {
    std::uint64_t part_id = 0;
    std::uint64_t owner_id = 0;
    std::uint64_t medium_id = 0;
    std::uint64_t alias_medium_id = 0;
    std::uint64_t domain_key = 0;
    std::int32_t backend_instance_id = 0;
    std::array<float, 3> shift = {0, 0, 0};
    std::array<float, 3> bounds_min = {0, 0, 0};
    std::array<float, 3> bounds_max = {0, 0, 0};
    double volume = 0;
    std::uint64_t vertex_offset = 0;  // rows of the relation's vertex table
    std::uint64_t vertex_count = 0;
    std::uint64_t triangle_offset = 0;  // rows of the relation's triangle table
    std::uint64_t triangle_count = 0;
};

struct TurbidGlobalOverlap {
    std::uint64_t first_medium_id = 0;  // first < second
    std::uint64_t second_medium_id = 0;
};

struct TurbidSceneRelations {
    std::uint32_t contract_revision = 1;
    std::uint64_t relation_revision = 1;
    std::vector<TurbidSceneOwner> owners;
    std::vector<TurbidScenePart> parts;
    std::vector<TurbidGlobalOverlap> overlaps;
    std::vector<float> vertices;           // rows (x, y, z)
    std::vector<std::uint32_t> triangles;  // rows of three indices into vertices
    std::uint64_t fingerprint = 0;         // set when the relations are installed

    // Identity hash of the content (owners, parts, overlaps, geometry); revisions do not enter.
    std::uint64_t compute_fingerprint() const;
};

void validate_scene_relations(const TurbidSceneRelations& relations);

// |sum of (A - P) . ((B - P) x (C - P))| / 6 over a closed triangle range, Neumaier-compensated in double.
double closed_volume(const float* vertices, const std::uint32_t* triangles, std::uint64_t triangle_count,
                     std::uint64_t reference_vertex);

}  // namespace vorn::turbid
