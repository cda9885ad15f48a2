#pragma once
#include <array>

namespace vorn::turbid {

using Point3f = std::array<float, 3>;
using Triangle3f = std::array<Point3f, 3>;
using Point2d = std::array<double, 2>;

// Every tolerance scales with the pair's longest edge L, so answers do not depend on the scene's units.
struct TrianglePairTolerances {
    double distance = 0;    // 2e-6 L
    double area = 0;        // 2e-6 L^2
    double volume = 0;      // 2^-46 L^3
    double parametric = 0;  // 2e-6
    double angular = 0;     // 2e-6
};

TrianglePairTolerances triangle_pair_tolerances(const Triangle3f& first, const Triangle3f& second);

bool point_in_triangle_2d(double x, double y, const std::array<Point2d, 3>& triangle_2d, double tolerance);

bool segment_intersects_triangle(const Point3f& start, const Point3f& end, const Triangle3f& triangle,
                                 const TrianglePairTolerances& tolerances);
bool segment_triangle_hit(const Point3f& start, const Point3f& end, const Triangle3f& triangle,
                          const TrianglePairTolerances& tolerances, Point3f& hit);

// Two triangles without a shared vertex: true when they intersect or touch within tolerance.
bool triangles_intersect(const Triangle3f& first, const Triangle3f& second);

// `first` has the lower triangle index; the shared points (at most two) are in first's vertex order.
// True when the pair meets anywhere beyond the vertex or edge it legitimately shares.
bool triangles_intersect_beyond_shared(const Triangle3f& first, const Triangle3f& second,
                                       const Point3f* shared_points, int shared_count);

}  // namespace vorn::turbid
