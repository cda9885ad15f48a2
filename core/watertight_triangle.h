#pragma once
// Ray-triangle intersection that lets no ray through a closed or tessellated surface, at its shared edges
// or at its vertices (Woop, Benthin and Wald, "Watertight Ray/Triangle Intersection", JCGT 2(1), 2013).
// The ray's frame is sheared so the ray runs along +z from the origin; every vertex is projected into it
// by one and the same sequence of operations, so the triangles around a vertex or along an edge all see
// that vertex at the same point. The 2D edge functions are then evaluated in double precision, where the
// products of two floats are exact and so is the sign of their difference: the triangles of a fan agree
// on which side of every shared edge the ray passes, even when it passes exactly through the vertex.
// Most triangles a traversal offers are missed: the same products compared in float, whose order rounding
// never reverses, turn nearly all of those away first.
#include <math.h>

#include "module/host_device.h"

namespace vorn::core {

// A ray prepared for the test: its origin and direction, the axis it runs closest to (z of the sheared
// frame) and the shear that maps its direction onto that axis.
struct WatertightRay {
    float origin[3];
    float direction[3];
    int kx;
    int ky;
    int kz;
    float shear_x;
    float shear_y;
};

// A ray with a zero direction meets nothing (no triangle faces it).
VORN_HOST_DEVICE inline WatertightRay watertight_ray(const float origin[3], const float direction[3]) {
    WatertightRay ray;
    for (int c = 0; c < 3; ++c) {
        ray.origin[c] = origin[c];
        ray.direction[c] = direction[c];
    }
    const float ax = fabsf(direction[0]);
    const float ay = fabsf(direction[1]);
    const float az = fabsf(direction[2]);
    ray.kz = ax > ay ? (ax > az ? 0 : 2) : (ay > az ? 1 : 2);
    ray.kx = ray.kz == 2 ? 0 : ray.kz + 1;
    ray.ky = ray.kx == 2 ? 0 : ray.kx + 1;
    // keeps the sheared frame right-handed, so a triangle's winding keeps its sign
    if (direction[ray.kz] < 0.0f) {
        const int k = ray.kx;
        ray.kx = ray.ky;
        ray.ky = k;
    }
    // one division per ray: every triangle sees the same shear, which is all the test needs of it
    const float scale = 1.0f / direction[ray.kz];
    ray.shear_x = direction[ray.kx] * scale;
    ray.shear_y = direction[ray.ky] * scale;
    return ray;
}

// A vertex seen along the ray: its coordinates across the ray in the sheared frame.
struct ShearedVertex {
    float x;
    float y;
};

VORN_HOST_DEVICE inline ShearedVertex shear_vertex(const WatertightRay& ray, const float p[3]) {
    const float along = p[ray.kz] - ray.origin[ray.kz];
    return {(p[ray.kx] - ray.origin[ray.kx]) - ray.shear_x * along,
            (p[ray.ky] - ray.origin[ray.ky]) - ray.shear_y * along};
}

// Whether the ray certainly passes outside a triangle whose corners it sees at a, b and c: two of the edge
// functions of watertight_intersect certainly of opposite signs, told in float by the order of the two
// products each is the difference of. Rounding never reverses the order of two values (at most it makes
// them equal, also where they underflow, overflow or are flushed to zero), and a comparison gives the
// compiler no sum to fuse a product into: where the rounded products are strictly ordered, the exact ones
// are ordered alike, so a triangle rejected here is one the exact test rejects.
VORN_HOST_DEVICE inline bool watertight_certain_miss(const ShearedVertex& a, const ShearedVertex& b,
                                                     const ShearedVertex& c) {
    const float u1 = c.x * b.y;
    const float u2 = c.y * b.x;
    const float v1 = a.x * c.y;
    const float v2 = a.y * c.x;
    const float w1 = b.x * a.y;
    const float w2 = b.y * a.x;
    const bool negative = (u1 < u2) | (v1 < v2) | (w1 < w2);
    const bool positive = (u1 > u2) | (v1 > v2) | (w1 > w2);
    return negative & positive;
}

struct WatertightHit {
    float t;
    float u;  // barycentric weight of the second vertex
    float v;  // barycentric weight of the third vertex
};

// Whether the ray meets triangle (p0, p1, p2) at a distance t with t_near <= t <= t_far, from either
// side; a point on an edge or at a vertex belongs to every triangle that holds it. A triangle of no area
// in the ray's view (degenerate, or seen edge-on) is never met.
VORN_HOST_DEVICE inline bool watertight_intersect(const WatertightRay& ray, const float p0[3], const float p1[3],
                                                  const float p2[3], float t_near, float t_far, WatertightHit& hit) {
    const ShearedVertex a = shear_vertex(ray, p0);
    const ShearedVertex b = shear_vertex(ray, p1);
    const ShearedVertex c = shear_vertex(ray, p2);
    if (watertight_certain_miss(a, b, c)) return false;
    // twice the signed areas the ray's point makes with each edge, exact in sign
    const double u = static_cast<double>(c.x) * b.y - static_cast<double>(c.y) * b.x;
    const double v = static_cast<double>(a.x) * c.y - static_cast<double>(a.y) * c.x;
    const double w = static_cast<double>(b.x) * a.y - static_cast<double>(b.y) * a.x;
    if ((u < 0.0 || v < 0.0 || w < 0.0) && (u > 0.0 || v > 0.0 || w > 0.0)) return false;
    const double det = u + v + w;
    if (det == 0.0) return false;
    // The distance from the triangle's plane in double precision, where the differences of float coordinates
    // are exact: it puts the hit point on the plane to the rounding of its own coordinates, which a distance
    // interpolated over the sheared corners would not for far, grazing hits (their corners' sheared
    // coordinates round at the scale of the distance).
    const double e1[3] = {static_cast<double>(p1[0]) - p0[0], static_cast<double>(p1[1]) - p0[1],
                          static_cast<double>(p1[2]) - p0[2]};
    const double e2[3] = {static_cast<double>(p2[0]) - p0[0], static_cast<double>(p2[1]) - p0[1],
                          static_cast<double>(p2[2]) - p0[2]};
    const double normal[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                              e1[0] * e2[1] - e1[1] * e2[0]};
    const double facing = normal[0] * ray.direction[0] + normal[1] * ray.direction[1] + normal[2] * ray.direction[2];
    if (facing == 0.0) return false;
    const double t = (normal[0] * (static_cast<double>(p0[0]) - ray.origin[0]) +
                      normal[1] * (static_cast<double>(p0[1]) - ray.origin[1]) +
                      normal[2] * (static_cast<double>(p0[2]) - ray.origin[2])) /
                     facing;
    if (!(t >= static_cast<double>(t_near) && t <= static_cast<double>(t_far))) return false;
    const double inverse = 1.0 / det;
    hit.t = static_cast<float>(t);  // rounding keeps it inside the interval, whose ends are floats
    hit.u = static_cast<float>(v * inverse);
    hit.v = static_cast<float>(w * inverse);
    return true;
}

// A triangle's box for a traversal that does not round its box tests outward, grown on every side (Embree
// traverses user geometry so): its box distances carry rounding of a few units in the 23rd bit of the ray
// origin's and the box's coordinates and of the distance travelled, so a ray aimed at a triangle's edge or
// vertex could round outside an exact box and the triangle test never see it. The margin covers that for
// rays that start and travel within about a kilometre of the space's origin (and boxes further out); a
// larger box costs only a few more triangle tests.
VORN_HOST_DEVICE inline void watertight_bounds(const float p0[3], const float p1[3], const float p2[3],
                                               float lower[3], float upper[3]) {
    constexpr float kReach = 1024.0f;  // m
    float magnitude = 0.0f;
    for (int c = 0; c < 3; ++c) {
        lower[c] = fminf(p0[c], fminf(p1[c], p2[c]));
        upper[c] = fmaxf(p0[c], fmaxf(p1[c], p2[c]));
        magnitude = fmaxf(magnitude, fmaxf(fabsf(lower[c]), fabsf(upper[c])));
    }
    const float margin = (kReach + magnitude) * 0x1p-21f;
    for (int c = 0; c < 3; ++c) {
        lower[c] -= margin;
        upper[c] += margin;
    }
}

// The unnormalised geometric normal (p1 - p0) x (p2 - p0) a hit reports.
VORN_HOST_DEVICE inline void watertight_normal(const float p0[3], const float p1[3], const float p2[3],
                                               float normal[3]) {
    const float e1[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
    const float e2[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
    normal[0] = e1[1] * e2[2] - e1[2] * e2[1];
    normal[1] = e1[2] * e2[0] - e1[0] * e2[2];
    normal[2] = e1[0] * e2[1] - e1[1] * e2[0];
}

}  // namespace vorn::core
