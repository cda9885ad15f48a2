#pragma once
// Triangles that Embree traverses but core/watertight_triangle.h intersects: an Embree user geometry whose
// primitives are the triangles. Embree's own triangle test is not watertight where
// non-coplanar triangles meet at a vertex: a ray aimed exactly at the vertex can round every adjacent
// triangle's edge test to the same side and pass through a closed mesh. Hits are reported the way
// Embree reports a triangle hit (t in tfar, u and v the weights of the second and third vertices, the
// unnormalised geometric normal (v1 - v0) x (v2 - v0), the triangle's index as primID, the instance path),
// so readers of Embree's answers need not know which test made them.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/watertight_triangle.h"
#include "embree/rtcore_api.h"

namespace vorn::embree {

// The triangles of one geometry, each as its three corners in a row (one memory access per triangle test,
// where an index buffer would add a second, dependent one); the array belongs to the owner of the
// geometry's scene and must outlive it.
struct WatertightTriangles {
    const float* corners = nullptr;  // x, y, z of the first, second and third vertex per triangle
    std::uint32_t triangle_count = 0;
};

namespace watertight_detail {

inline const float* vertex(const WatertightTriangles& set, std::uint32_t triangle, int corner) {
    return set.corners + 9 * std::uint64_t{triangle} + 3 * static_cast<unsigned>(corner);
}

inline void bounds(const RTCBoundsFunctionArguments* args) {
    const auto& set = *static_cast<const WatertightTriangles*>(args->geometryUserPtr);
    float lower[3];
    float upper[3];
    core::watertight_bounds(vertex(set, args->primID, 0), vertex(set, args->primID, 1), vertex(set, args->primID, 2),
                            lower, upper);
    RTCBounds* out = args->bounds_o;
    out->lower_x = lower[0];
    out->lower_y = lower[1];
    out->lower_z = lower[2];
    out->upper_x = upper[0];
    out->upper_y = upper[1];
    out->upper_z = upper[2];
}

// Whether ray `i` of the N meets the triangle nearer than its tfar.
inline bool hit_of(const WatertightTriangles& set, std::uint32_t triangle, RTCRayN* rays, unsigned int n,
                   unsigned int i, core::WatertightHit& hit) {
    const float origin[3] = {RTCRayN_org_x(rays, n, i), RTCRayN_org_y(rays, n, i), RTCRayN_org_z(rays, n, i)};
    const float direction[3] = {RTCRayN_dir_x(rays, n, i), RTCRayN_dir_y(rays, n, i), RTCRayN_dir_z(rays, n, i)};
    const core::WatertightRay ray = core::watertight_ray(origin, direction);
    return core::watertight_intersect(ray, vertex(set, triangle, 0), vertex(set, triangle, 1), vertex(set, triangle, 2),
                                      RTCRayN_tnear(rays, n, i), RTCRayN_tfar(rays, n, i), hit);
}

inline void intersect(const RTCIntersectFunctionNArguments* args) {
    const auto& set = *static_cast<const WatertightTriangles*>(args->geometryUserPtr);
    RTCRayN* rays = RTCRayHitN_RayN(args->rayhit, args->N);
    RTCHitN* hits = RTCRayHitN_HitN(args->rayhit, args->N);
    for (unsigned int i = 0; i < args->N; ++i) {
        if (args->valid[i] == 0) continue;
        core::WatertightHit hit;
        const std::uint32_t triangle = args->primID;
        if (!hit_of(set, triangle, rays, args->N, i, hit)) continue;
        float normal[3];
        core::watertight_normal(vertex(set, triangle, 0), vertex(set, triangle, 1), vertex(set, triangle, 2), normal);
        RTCRayN_tfar(rays, args->N, i) = hit.t;
        RTCHitN_Ng_x(hits, args->N, i) = normal[0];
        RTCHitN_Ng_y(hits, args->N, i) = normal[1];
        RTCHitN_Ng_z(hits, args->N, i) = normal[2];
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
        if (hit_of(set, args->primID, args->ray, args->N, i, hit)) {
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
