#pragma once
// Triangles that Embree traverses but core/watertight_triangle.h intersects: an Embree user geometry whose
// primitives are the triangles. Embree's own triangle test is not watertight where
// non-coplanar triangles meet at a vertex: a ray aimed exactly at the vertex can round every adjacent
// triangle's edge test to the same side and pass through a closed mesh. Hits are reported the way
// Embree reports a triangle hit (t in tfar, u and v the weights of the second and third vertices, the
// unnormalised geometric normal (v1 - v0) x (v2 - v0), the triangle's index as primID, the instance path),
// so readers of Embree's answers need not know which test made them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/watertight_triangle.h"
#include "embree/rtcore_api.h"

namespace vorn::embree {

#if VORN_EMBREE_MAJOR >= 4
using RayQueryContext = RTCRayQueryContext;
#else
using RayQueryContext = RTCIntersectContext;
#endif

// The triangles of one geometry, each as its three corners in a row (one memory access per triangle test,
// where an index buffer would add a second, dependent one); the array belongs to the owner of the
// geometry's scene and must outlive it.
struct WatertightTriangles {
    const float* corners = nullptr;  // x, y, z of the first, second and third vertex per triangle
    std::uint32_t triangle_count = 0;
    // Whether a hit on `triangle` counts, given the ray's direction in the geometry's space and the query's
    // context; null: every hit counts.
    bool (*accept)(const void* owner, const RayQueryContext* context, std::uint32_t triangle,
                   const float direction[3]) = nullptr;
    const void* owner = nullptr;  // passed to accept
};

namespace watertight_detail {

inline const float* vertex(const WatertightTriangles& set, std::uint32_t triangle, int corner) {
    return set.corners + 9 * std::uint64_t{triangle} + 3 * static_cast<unsigned>(corner);
}

// A triangle's box, grown on every side. Embree traverses user geometry without its robust box test: its
// box distances carry rounding of a few units in the 23rd bit of the ray origin's and the box's
// coordinates and of the distance travelled, so a ray aimed at a triangle's edge or vertex may round
// outside an exact box and the triangle test never see it. The margin covers that for rays that start and
// travel within about a kilometre of the space's origin (and boxes further out); a larger box costs only
// a few more triangle tests.
inline void bounds(const RTCBoundsFunctionArguments* args) {
    const auto& set = *static_cast<const WatertightTriangles*>(args->geometryUserPtr);
    float lower[3] = {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
                      std::numeric_limits<float>::infinity()};
    float upper[3] = {-lower[0], -lower[1], -lower[2]};
    for (int corner = 0; corner < 3; ++corner) {
        const float* p = vertex(set, args->primID, corner);
        for (int c = 0; c < 3; ++c) {
            lower[c] = std::min(lower[c], p[c]);
            upper[c] = std::max(upper[c], p[c]);
        }
    }
    constexpr float kReach = 1024.0f;  // m
    float magnitude = 0.0f;
    for (int c = 0; c < 3; ++c) magnitude = std::max({magnitude, std::fabs(lower[c]), std::fabs(upper[c])});
    const float margin = (kReach + magnitude) * 0x1p-21f;
    RTCBounds* out = args->bounds_o;
    out->lower_x = lower[0] - margin;
    out->lower_y = lower[1] - margin;
    out->lower_z = lower[2] - margin;
    out->upper_x = upper[0] + margin;
    out->upper_y = upper[1] + margin;
    out->upper_z = upper[2] + margin;
}

// Whether ray `i` of the N meets the triangle nearer than its tfar, in a way its query accepts.
inline bool hit_of(const WatertightTriangles& set, std::uint32_t triangle, const RayQueryContext* context, RTCRayN* rays,
                   unsigned int n, unsigned int i, core::WatertightHit& hit) {
    const float origin[3] = {RTCRayN_org_x(rays, n, i), RTCRayN_org_y(rays, n, i), RTCRayN_org_z(rays, n, i)};
    const float direction[3] = {RTCRayN_dir_x(rays, n, i), RTCRayN_dir_y(rays, n, i), RTCRayN_dir_z(rays, n, i)};
    const core::WatertightRay ray = core::watertight_ray(origin, direction);
    if (!core::watertight_intersect(ray, vertex(set, triangle, 0), vertex(set, triangle, 1), vertex(set, triangle, 2),
                                    RTCRayN_tnear(rays, n, i), RTCRayN_tfar(rays, n, i), hit)) {
        return false;
    }
    return set.accept == nullptr || set.accept(set.owner, context, triangle, direction);
}

inline void intersect(const RTCIntersectFunctionNArguments* args) {
    const auto& set = *static_cast<const WatertightTriangles*>(args->geometryUserPtr);
    RTCRayN* rays = RTCRayHitN_RayN(args->rayhit, args->N);
    RTCHitN* hits = RTCRayHitN_HitN(args->rayhit, args->N);
    for (unsigned int i = 0; i < args->N; ++i) {
        if (args->valid[i] == 0) continue;
        core::WatertightHit hit;
        const std::uint32_t triangle = args->primID;
        if (!hit_of(set, triangle, args->context, rays, args->N, i, hit)) continue;
        const float* p0 = vertex(set, triangle, 0);
        const float* p1 = vertex(set, triangle, 1);
        const float* p2 = vertex(set, triangle, 2);
        const float e1[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
        const float e2[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
        RTCRayN_tfar(rays, args->N, i) = hit.t;
        RTCHitN_Ng_x(hits, args->N, i) = e1[1] * e2[2] - e1[2] * e2[1];
        RTCHitN_Ng_y(hits, args->N, i) = e1[2] * e2[0] - e1[0] * e2[2];
        RTCHitN_Ng_z(hits, args->N, i) = e1[0] * e2[1] - e1[1] * e2[0];
        RTCHitN_u(hits, args->N, i) = hit.u;
        RTCHitN_v(hits, args->N, i) = hit.v;
        RTCHitN_primID(hits, args->N, i) = triangle;
        RTCHitN_geomID(hits, args->N, i) = args->geomID;
        for (unsigned int level = 0; level < RTC_MAX_INSTANCE_LEVEL_COUNT; ++level) {
            RTCHitN_instID(hits, args->N, i, level) = args->context->instID[level];
        }
    }
}

inline void occluded(const RTCOccludedFunctionNArguments* args) {
    const auto& set = *static_cast<const WatertightTriangles*>(args->geometryUserPtr);
    for (unsigned int i = 0; i < args->N; ++i) {
        if (args->valid[i] == 0) continue;
        core::WatertightHit hit;
        if (hit_of(set, args->primID, args->context, args->ray, args->N, i, hit)) {
            RTCRayN_tfar(args->ray, args->N, i) = -std::numeric_limits<float>::infinity();
        }
    }
}

}  // namespace watertight_detail

// A committed user geometry over `set` (which must stay in place as long as the geometry), or null where
// Embree refuses one; the caller owns the returned handle.
inline RTCGeometry new_watertight_geometry(RTCDevice device, const WatertightTriangles* set) {
    RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_USER);
    if (geometry == nullptr) return nullptr;
    rtcSetGeometryMask(geometry, 0xFFFFFFFFu);
    rtcSetGeometryUserPrimitiveCount(geometry, set->triangle_count);
    rtcSetGeometryUserData(geometry, const_cast<WatertightTriangles*>(set));
    rtcSetGeometryBoundsFunction(geometry, watertight_detail::bounds, nullptr);
    rtcSetGeometryIntersectFunction(geometry, watertight_detail::intersect);
    rtcSetGeometryOccludedFunction(geometry, watertight_detail::occluded);
    rtcCommitGeometry(geometry);
    return geometry;
}

}  // namespace vorn::embree
