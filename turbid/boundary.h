#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "turbid/domain.h"
#include "turbid/triangle_pair.h"

namespace vorn::turbid {

// Six times the signed volume of a closed surface, summed about its first vertex with Kahan compensation,
// plus the box of the vertices added so far.
struct VolumeAccumulator {
    bool initialized = false;
    Point3f reference{};
    std::array<double, 3> box_min{};
    std::array<double, 3> box_max{};
    double sum = 0;
    double compensation = 0;
    std::uint64_t count = 0;  // triangles

    void add_vertex(const Point3f& p);
    void add_triangle(const Point3f& p0, const Point3f& p1, const Point3f& p2);
    double compensated_sum() const { return sum - compensation; }
    // Bound on the rounding error of the compensated sum for this triangle count and box extent.
    double rounding_bound() const;
};

struct TriangleBox {
    Triangle3f vertices{};
    std::array<double, 3> min{};
    std::array<double, 3> max{};
    std::uint64_t triangle = 0;
};

// Number of box pairs that overlap on one axis (within tolerance); chooses the sweep axis.
std::uint64_t estimate_overlap_pairs(const std::vector<TriangleBox>& boxes, int axis, double tolerance);

// The whole vertex and triangle spans as one closed boundary; the shell orientation rule is applied under
// every component of the descriptor.
void validate_closed_boundary(const TurbidDomainDescriptor& descriptor);

void validate_part_boundary(const TurbidDomainDescriptor& descriptor, std::uint64_t owner_index,
                            std::uint64_t vertex_begin, std::uint64_t vertex_end, std::uint64_t triangle_begin,
                            std::uint64_t triangle_end);

// True when per-owner offsets are present (and valid), false when both are absent.
bool validate_owner_geometry_offsets(const TurbidDomainDescriptor& descriptor);

void validate_owner_boundary(const TurbidDomainDescriptor& descriptor, std::uint64_t owner_index,
                             bool has_owner_offsets);

// Van Oosterom-Strackee solid angle of a triangle seen from a point, single precision.
float triangle_solid_angle(const Point3f& p0, const Point3f& p1, const Point3f& p2, const Point3f& from);

}  // namespace vorn::turbid
