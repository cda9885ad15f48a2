/*
 * Decides whether two triangles touch or cross, optionally ignoring contact at vertices or an edge
 * they share. Both pair tests move the triangles to the first one's first vertex and derive
 * tolerances from the longest edge. Nearly coplanar pairs are then projected to 2D and compared by
 * edges and containment; for other pairs each edge is tested as a segment against the opposite
 * triangle. Contact within tolerance counts as intersection.
 */
#include "turbid/triangle_pair.h"

#include <algorithm>
#include <cmath>

namespace vorn::turbid {

namespace {

// Differences and cross products of single-precision vectors stay single precision; dot products,
// squared lengths and every comparison with a tolerance run in double.
Point3f sub(const Point3f& a, const Point3f& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

Point3f cross(const Point3f& a, const Point3f& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Widening before the multiplication makes each product of two floats exact in double; only the
// additions round.
double dot(const Point3f& a, const Point3f& b) {
    return static_cast<double>(a[0]) * b[0] + static_cast<double>(a[1]) * b[1] + static_cast<double>(a[2]) * b[2];
}

double length2(const Point3f& a) { return dot(a, a); }

// Small coordinates near the origin leave more float digits for the cross products that follow.
Triangle3f translate(const Triangle3f& t, const Point3f& origin) {
    return {sub(t[0], origin), sub(t[1], origin), sub(t[2], origin)};
}

struct Projection {
    int u = 0;
    int v = 1;
    Point2d operator()(const Point3f& p) const { return {static_cast<double>(p[u]), static_cast<double>(p[v])}; }
};

// Near-coplanarity of the pair; on success `projection` drops the dominant axis of first's normal.
bool coplanar(const Triangle3f& a, const Triangle3f& b, const TrianglePairTolerances& tol, Projection& projection) {
    const Point3f na = cross(sub(a[1], a[0]), sub(a[2], a[0]));
    const Point3f nb = cross(sub(b[1], b[0]), sub(b[2], b[0]));
    const double cx = static_cast<double>(na[1]) * nb[2] - static_cast<double>(na[2]) * nb[1];
    const double cy = static_cast<double>(na[2]) * nb[0] - static_cast<double>(na[0]) * nb[2];
    const double cz = static_cast<double>(na[0]) * nb[1] - static_cast<double>(na[1]) * nb[0];
    const double na2 = length2(na);
    // Compares the squared sine of the angle between the normals without dividing. A triangle of
    // zero area has a zero normal, so it passes this test as parallel.
    if (cx * cx + cy * cy + cz * cz > na2 * length2(nb) * tol.angular * tol.angular) return false;
    // The normal is not unit length, so its length is multiplied into the tolerance instead. One
    // vertex is enough because the planes are already known to be nearly parallel.
    if (std::abs(dot(sub(b[0], a[0]), na)) > std::sqrt(na2) * tol.distance) return false;
    const double ax = std::abs(na[0]);
    const double ay = std::abs(na[1]);
    const double az = std::abs(na[2]);
    // Dropping the largest normal component keeps the projected triangle from collapsing. A normal
    // of (0.1, 0.2, 0.9) drops axis 2 and keeps u = 0 and v = 1.
    const int k = (ax >= ay && ax >= az) ? 0 : (ay >= az ? 1 : 2);
    projection.u = (k + 1) % 3;
    projection.v = (k + 2) % 3;
    return true;
}

// Twice the signed area of the triangle a, b, p, positive when p lies left of a to b: a = (0,0), b
// = (1,0), p = (0,1) gives 1. It equals distance times edge length, which is why callers compare
// it with an area tolerance.
double orientation(const Point2d& p, const Point2d& a, const Point2d& b) {
    return (p[1] - a[1]) * (b[0] - a[0]) - (p[0] - a[0]) * (b[1] - a[1]);
}

bool on_edge(const Point2d& p, const Point2d& a, const Point2d& b, const TrianglePairTolerances& tol) {
    if (std::abs(orientation(p, a, b)) > tol.area) return false;
    // The area test only places p near the infinite line; this box limits it to the segment. For
    // an edge of zero length the box alone decides.
    for (int k = 0; k < 2; ++k) {
        if (p[k] < std::min(a[k], b[k]) - tol.distance || p[k] > std::max(a[k], b[k]) + tol.distance) return false;
    }
    return true;
}

// Each segment must have its ends clearly on opposite sides of the other. Ends within tolerance of
// the line do not count here and are left to on_edge.
bool proper_crossing(const Point2d& a0, const Point2d& a1, const Point2d& b0, const Point2d& b1,
                     const TrianglePairTolerances& tol) {
    auto opposite = [&](double o0, double o1) {
        return (o0 > tol.area && o1 < -tol.area) || (o0 < -tol.area && o1 > tol.area);
    };
    return opposite(orientation(b0, a0, a1), orientation(b1, a0, a1)) &&
           opposite(orientation(a0, b0, b1), orientation(a1, b0, b1));
}

// A proper crossing of two edges, or an edge endpoint (other than an excluded shared point) lying on an
// edge of the other triangle.
template <class Excluded>
bool edges_touch(const std::array<Point2d, 3>& pa, const std::array<Point2d, 3>& pb, const TrianglePairTolerances& tol,
                 const Excluded& excluded) {
    for (int i = 0; i < 3; ++i) {
        const Point2d& a0 = pa[i];
        const Point2d& a1 = pa[(i + 1) % 3];
        for (int j = 0; j < 3; ++j) {
            const Point2d& b0 = pb[j];
            const Point2d& b1 = pb[(j + 1) % 3];
            // A proper crossing counts without asking `excluded`; that exemption covers only
            // endpoints. A triangle lying wholly inside the other has no edge contact, so callers
            // test containment themselves.
            if (proper_crossing(a0, a1, b0, b1, tol)) return true;
            for (const Point2d* end : {&a0, &a1}) {
                if (on_edge(*end, b0, b1, tol) && !excluded(*end)) return true;
            }
            for (const Point2d* end : {&b0, &b1}) {
                if (on_edge(*end, a0, a1, tol) && !excluded(*end)) return true;
            }
        }
    }
    return false;
}

std::array<Point2d, 3> project(const Triangle3f& t, const Projection& p) { return {p(t[0]), p(t[1]), p(t[2])}; }

// Solves start + t * d = triangle[0] + u * e1 + v * e2 (Moeller-Trumbore). For the triangle
// (0,0,0), (1,0,0), (0,1,0) and a segment from (0.25,0.25,1) to (0.25,0.25,-1), det is 2, u and v
// are 0.25 and t is 0.5, so the hit is at z = 0. A null `hit` skips the point, and `hit` is
// written only on success.
bool hit_with(const Point3f& start, const Point3f& end, const Triangle3f& triangle, const TrianglePairTolerances& tol,
              Point3f* hit) {
    const Point3f d = sub(end, start);
    const Point3f e1 = sub(triangle[1], triangle[0]);
    const Point3f e2 = sub(triangle[2], triangle[0]);
    const Point3f p = cross(d, e2);
    const double det = dot(e1, p);
    // Rejects segments nearly parallel to the plane before any division by det. Since equality
    // also rejects, a zero det from a degenerate triangle or segment never gets through, even with
    // zero tolerances.
    if (std::abs(det) <= std::max(tol.angular * std::sqrt(length2(p)) * std::sqrt(length2(e1)), tol.volume)) {
        return false;
    }
    const Point3f s = sub(start, triangle[0]);
    const double u = dot(s, p) / det;
    if (u < -tol.parametric || u > 1 + tol.parametric) return false;
    const Point3f q = cross(s, e1);
    const double v = dot(d, q) / det;
    // There is no separate upper limit on v: u + v covers the edge opposite triangle[0].
    if (v < -tol.parametric || u + v > 1 + tol.parametric) return false;
    const double t = dot(e2, q) / det;
    if (t < -tol.parametric || t > 1 + tol.parametric) return false;
    if (hit != nullptr) {
        const float tf = static_cast<float>(t);
        *hit = {start[0] + tf * d[0], start[1] + tf * d[1], start[2] + tf * d[2]};
    }
    return true;
}

}  // namespace

// Each tolerance scales with the dimension it is compared in. A longest edge of 10 gives a
// distance of 2e-5, an area of 2e-4 and a volume of about 1.4e-11, while the parametric and
// angular limits are pure ratios.
TrianglePairTolerances triangle_pair_tolerances(const Triangle3f& first, const Triangle3f& second) {
    double longest2 = 0;
    for (const Triangle3f* t : {&first, &second}) {
        const Triangle3f& x = *t;
        longest2 = std::max({longest2, length2(sub(x[0], x[2])), length2(sub(x[2], x[1])), length2(sub(x[1], x[0]))});
    }
    const double longest = std::sqrt(longest2);
    TrianglePairTolerances tol;
    tol.distance = 2e-6 * longest;
    tol.area = 2e-6 * longest2;
    tol.volume = 1.4210854715202004e-14 * longest2 * longest;
    tol.parametric = 2e-6;
    tol.angular = 2e-6;
    return tol;
}

// All three signs must agree within tolerance, in either direction, so the winding of the triangle
// does not matter. The tolerance is in the area units of orientation(), not a distance.
bool point_in_triangle_2d(double x, double y, const std::array<Point2d, 3>& t, double tolerance) {
    const Point2d p = {x, y};
    const double o0 = orientation(p, t[0], t[1]);
    const double o1 = orientation(p, t[1], t[2]);
    const double o2 = orientation(p, t[2], t[0]);
    return (o0 >= -tolerance && o1 >= -tolerance && o2 >= -tolerance) ||
           (o0 <= tolerance && o1 <= tolerance && o2 <= tolerance);
}

bool segment_intersects_triangle(const Point3f& start, const Point3f& end, const Triangle3f& triangle,
                                 const TrianglePairTolerances& tolerances) {
    return hit_with(start, end, triangle, tolerances, nullptr);
}

bool segment_triangle_hit(const Point3f& start, const Point3f& end, const Triangle3f& triangle,
                          const TrianglePairTolerances& tolerances, Point3f& hit) {
    return hit_with(start, end, triangle, tolerances, &hit);
}

bool triangles_intersect(const Triangle3f& first_in, const Triangle3f& second_in) {
    const Point3f origin = first_in[0];
    const Triangle3f a = translate(first_in, origin);
    const Triangle3f b = translate(second_in, origin);
    const TrianglePairTolerances tol = triangle_pair_tolerances(a, b);
    for (int axis = 0; axis < 3; ++axis) {
        const double min_a = std::min({a[0][axis], a[1][axis], a[2][axis]});
        const double max_a = std::max({a[0][axis], a[1][axis], a[2][axis]});
        const double min_b = std::min({b[0][axis], b[1][axis], b[2][axis]});
        const double max_b = std::max({b[0][axis], b[1][axis], b[2][axis]});
        // Boxes must be apart by more than the distance tolerance, so pairs that merely touch go
        // on to the exact tests.
        if (max_a < min_b - tol.distance || max_b < min_a - tol.distance) return false;
    }
    Projection projection;
    if (coplanar(a, b, tol, projection)) {
        const auto pa = project(a, projection);
        const auto pb = project(b, projection);
        if (edges_touch(pa, pb, tol, [](const Point2d&) { return false; })) return true;
        // Without edge contact, coplanar triangles are either apart or one contains the other, so
        // one vertex of each settles it.
        if (point_in_triangle_2d(pa[0][0], pa[0][1], pb, tol.area)) return true;
        return point_in_triangle_2d(pb[0][0], pb[0][1], pa, tol.area);
    }
    // When triangles in different planes meet, an edge of one reaches the other, so these six
    // segment tests suffice.
    for (int i = 0; i < 3; ++i) {
        if (segment_intersects_triangle(a[i], a[(i + 1) % 3], b, tol)) return true;
        if (segment_intersects_triangle(b[i], b[(i + 1) % 3], a, tol)) return true;
    }
    return false;
}

bool triangles_intersect_beyond_shared(const Triangle3f& first_in, const Triangle3f& second_in,
                                       const Point3f* shared_in, int shared_count) {
    // With no shared points the pointer is never read and may be null. Otherwise it must supply at
    // least one point, or two when the count is 2 or more; further points are ignored.
    if (shared_count <= 0) return triangles_intersect(first_in, second_in);
    const int shared_n = std::min(shared_count, 2);
    const Point3f origin = first_in[0];
    const Triangle3f a = translate(first_in, origin);
    const Triangle3f b = translate(second_in, origin);
    std::array<Point3f, 2> shared{};
    // Shared points need the same translation as the triangles, or the comparisons below would mix
    // two frames.
    for (int k = 0; k < shared_n; ++k) shared[k] = sub(shared_in[k], origin);
    const TrianglePairTolerances tol = triangle_pair_tolerances(a, b);

    Projection projection;
    if (coplanar(a, b, tol, projection)) {
        const auto pa = project(a, projection);
        const auto pb = project(b, projection);
        std::array<Point2d, 2> ps{};
        for (int k = 0; k < shared_n; ++k) ps[k] = projection(shared[k]);
        auto is_shared = [&](const Point2d& p) {
            for (int k = 0; k < shared_n; ++k) {
                if (std::abs(p[0] - ps[k][0]) <= tol.distance && std::abs(p[1] - ps[k][1]) <= tol.distance) return true;
            }
            return false;
        };
        // All three vertices are tried, since a shared one lies on both triangles and proves
        // nothing. Two triangles on opposite sides of a common edge pass this loop and the edge
        // test without a contact.
        for (int i = 0; i < 3; ++i) {
            if (!is_shared(pa[i]) && point_in_triangle_2d(pa[i][0], pa[i][1], pb, tol.area)) return true;
            if (!is_shared(pb[i]) && point_in_triangle_2d(pb[i][0], pb[i][1], pa, tol.area)) return true;
        }
        return edges_touch(pa, pb, tol, is_shared);
    }

    const double distance2 = tol.distance * tol.distance;
    auto accepted = [&](const Point3f& x) {
        const Point3f from0 = sub(x, shared[0]);
        if (length2(from0) <= distance2) return true;
        if (shared_n == 1) return false;
        if (length2(sub(x, shared[1])) <= distance2) return true;
        const Point3f e = sub(shared[1], shared[0]);
        const double e2 = length2(e);
        const double j = dot(from0, e);
        // The projection onto the shared edge must fall between its ends. With ends (0,0,0) and
        // (2,0,0), the point (1,0,0) gives e2 = 4 and j = 2, which is inside.
        if (j < -tol.parametric * e2 || j > (1 + tol.parametric) * e2) return false;
        // The cross product's length is the edge length times the distance from the line, so
        // multiplying the limit by e2 avoids a division.
        return length2(cross(e, from0)) <= e2 * distance2;
    };
    for (int i = 0; i < 3; ++i) {
        Point3f hit{};
        // A hit on the shared part does not end the search, because a later edge may still meet
        // the other triangle elsewhere. A shared edge lies in the other triangle's plane, so
        // hit_with treats it as parallel.
        if (segment_triangle_hit(a[i], a[(i + 1) % 3], b, tol, hit) && !accepted(hit)) return true;
        if (segment_triangle_hit(b[i], b[(i + 1) % 3], a, tol, hit) && !accepted(hit)) return true;
    }
    return false;
}

}  // namespace vorn::turbid
