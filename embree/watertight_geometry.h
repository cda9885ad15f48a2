#pragma once
// Triangles that Embree traverses but core/watertight_triangle.h intersects: an Embree user geometry whose
// primitives are pairs of neighbouring triangles. Embree's own triangle test is not watertight where
// non-coplanar triangles meet at a vertex: a ray aimed exactly at the vertex can round every adjacent
// triangle's edge test to the same side and pass through a closed mesh. Hits are reported the way
// Embree reports a triangle hit (t in tfar, u and v the weights of the second and third vertices, the
// unnormalised geometric normal (v1 - v0) x (v2 - v0), the triangle's index as primID, the instance path),
// so readers of Embree's answers need not know which test made them.
//
// Of triangles met at exactly the same distance (a ray through a shared edge or vertex) the one with the
// lowest (instance path, geometry, triangle) ids is reported, whatever order the traversal visits them in:
// the answer does not depend on how the triangles are grouped, on the hierarchy Embree builds over them,
// nor on whether the ray is traced alone or in a packet.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/watertight_triangle.h"
#include "embree/rtcore_api.h"

namespace vorn::embree {

// Triangles per user primitive: two, the halves of a quad as meshes list them. One callback then tests
// both against a ray prepared once, from corners next to each other in memory, and the hierarchy holds
// half the boxes, each no larger than the quad's. (Groups of spatial neighbours cut through the quads of
// a canopy's leaves at every split: larger boxes, slower than one triangle each.)
inline constexpr std::uint32_t kGroupTriangles = 2;

// The triangles of one geometry in pairs: slot s holds the corners of one triangle in a row (x, y, z of
// its first, second and third vertex), slots 2 g and 2 g + 1 form group g, and ids[s] is the index of the
// slot's triangle reported on a hit. A triangle without a partner shares its group with its first corner
// three times over, a triangle no ray meets. The arrays belong to the owner of the geometry's scene and
// must outlive it.
struct WatertightTriangles {
    const float* corners = nullptr;
    const std::uint32_t* ids = nullptr;
    std::uint32_t group_count = 0;
};

// Marks the second slot of a triangle without a partner in grouped_triangle_order.
inline constexpr std::uint32_t kNoPartner = UINT32_MAX;

// The order of `count` triangles (0 .. count - 1) in the slots of their groups: triangle t shares a group
// with t + 1 where the two share a corner (adjacent(t, t + 1)), else it is alone in its group, whose
// second slot is kNoPartner.
template <class Adjacent>
std::vector<std::uint32_t> grouped_triangle_order(std::size_t count, Adjacent&& adjacent) {
    std::vector<std::uint32_t> slots;
    slots.reserve(count + count / 2);
    for (std::size_t t = 0; t < count; ++t) {
        slots.push_back(static_cast<std::uint32_t>(t));
        if (t + 1 < count && adjacent(t, t + 1)) {
            slots.push_back(static_cast<std::uint32_t>(++t));
        } else {
            slots.push_back(kNoPartner);
        }
    }
    return slots;
}

// Writes the corners of the slots `order` lists (kNoPartner as grouped_triangle_order places it), each
// triangle's from corner(triangle, k, out) writing its corner k into out[0 .. 2].
template <class Corner>
void write_grouped_corners(const std::uint32_t* order, std::size_t slots, float* corners, Corner&& corner) {
    for (std::size_t s = 0; s < slots; ++s) {
        float* out = corners + 9 * s;
        if (order[s] == kNoPartner) {
            for (int k = 0; k < 3; ++k) std::copy_n(out - 9, 3, out + 3 * k);
            continue;
        }
        for (int k = 0; k < 3; ++k) corner(order[s], k, out + 3 * k);
    }
}

namespace watertight_detail {

inline const float* vertex(const WatertightTriangles& set, std::uint64_t slot, int corner) {
    return set.corners + 9 * slot + 3 * static_cast<unsigned>(corner);
}

inline void write_bounds(const float lower[3], const float upper[3], RTCBounds* out) {
    out->lower_x = lower[0];
    out->lower_y = lower[1];
    out->lower_z = lower[2];
    out->upper_x = upper[0];
    out->upper_y = upper[1];
    out->upper_z = upper[2];
}

inline void bounds(const RTCBoundsFunctionArguments* args) {
    const auto& set = *static_cast<const WatertightTriangles*>(args->geometryUserPtr);
    float lower[3];
    float upper[3];
    const std::uint64_t first = std::uint64_t{args->primID} * kGroupTriangles;
    core::watertight_bounds(vertex(set, first, 0), vertex(set, first, 1), vertex(set, first, 2), lower, upper);
    for (std::uint64_t s = first + 1; s < first + kGroupTriangles; ++s) {
        float lo[3];
        float hi[3];
        core::watertight_bounds(vertex(set, s, 0), vertex(set, s, 1), vertex(set, s, 2), lo, hi);
        for (int c = 0; c < 3; ++c) {
            lower[c] = std::min(lower[c], lo[c]);
            upper[c] = std::max(upper[c], hi[c]);
        }
    }
    write_bounds(lower, upper, args->bounds_o);
}

// Ray `i` of the N, prepared for the triangle test.
inline core::WatertightRay ray_of(RTCRayN* rays, unsigned int n, unsigned int i) {
    const float origin[3] = {RTCRayN_org_x(rays, n, i), RTCRayN_org_y(rays, n, i), RTCRayN_org_z(rays, n, i)};
    const float direction[3] = {RTCRayN_dir_x(rays, n, i), RTCRayN_dir_y(rays, n, i), RTCRayN_dir_z(rays, n, i)};
    return core::watertight_ray(origin, direction);
}

// Whether a triangle met at exactly the distance of hit `i`'s present answer, with the instance path of
// `context`, geometry `geometry` and index `triangle`, comes before it: ids compared from the outermost
// instance inward, then the geometry's, then the triangle's. An empty answer (geometry id
// RTC_INVALID_GEOMETRY_ID, the largest) comes after every triangle.
inline bool precedes(const RTCIntersectContext* context, unsigned int geometry, unsigned int triangle, RTCHitN* hits,
                     unsigned int n, unsigned int i) {
    for (unsigned int level = 0; level < RTC_MAX_INSTANCE_LEVEL_COUNT; ++level) {
        const unsigned int present = RTCHitN_instID(hits, n, i, level);
        if (context->instID[level] != present) return context->instID[level] < present;
    }
    const unsigned int present = RTCHitN_geomID(hits, n, i);
    if (geometry != present) return geometry < present;
    return triangle < RTCHitN_primID(hits, n, i);
}

// Makes triangle (p0, p1, p2), reported as triangle `triangle` of geometry `geometry`, ray `i`'s hit where
// the ray meets it nearer than its present hit, or as near and with ids that come first (precedes).
inline void offer(const RTCIntersectContext* context, const core::WatertightRay& ray, float t_near, const float* p0,
                  const float* p1, const float* p2, unsigned int geometry, unsigned int triangle, RTCRayN* rays,
                  RTCHitN* hits, unsigned int n, unsigned int i) {
    core::WatertightHit hit;
    const float t_far = RTCRayN_tfar(rays, n, i);
    if (!core::watertight_intersect(ray, p0, p1, p2, t_near, t_far, hit)) return;
    if (hit.t == t_far && !precedes(context, geometry, triangle, hits, n, i)) return;
    float normal[3];
    core::watertight_normal(p0, p1, p2, normal);
    RTCRayN_tfar(rays, n, i) = hit.t;
    RTCHitN_Ng_x(hits, n, i) = normal[0];
    RTCHitN_Ng_y(hits, n, i) = normal[1];
    RTCHitN_Ng_z(hits, n, i) = normal[2];
    RTCHitN_u(hits, n, i) = hit.u;
    RTCHitN_v(hits, n, i) = hit.v;
    RTCHitN_primID(hits, n, i) = triangle;
    RTCHitN_geomID(hits, n, i) = geometry;
    for (unsigned int level = 0; level < RTC_MAX_INSTANCE_LEVEL_COUNT; ++level) {
        RTCHitN_instID(hits, n, i, level) = context->instID[level];
    }
}

inline void intersect(const RTCIntersectFunctionNArguments* args) {
    const auto& set = *static_cast<const WatertightTriangles*>(args->geometryUserPtr);
    const unsigned int n = args->N;
    RTCRayN* rays = RTCRayHitN_RayN(args->rayhit, n);
    RTCHitN* hits = RTCRayHitN_HitN(args->rayhit, n);
    const std::uint64_t first = std::uint64_t{args->primID} * kGroupTriangles;
    for (unsigned int i = 0; i < n; ++i) {
        if (args->valid[i] == 0) continue;
        const core::WatertightRay ray = ray_of(rays, n, i);
        const float t_near = RTCRayN_tnear(rays, n, i);
        for (std::uint64_t s = first; s < first + kGroupTriangles; ++s) {
            offer(args->context, ray, t_near, vertex(set, s, 0), vertex(set, s, 1), vertex(set, s, 2), args->geomID,
                  set.ids[s], rays, hits, n, i);
        }
    }
}

inline void occluded(const RTCOccludedFunctionNArguments* args) {
    const auto& set = *static_cast<const WatertightTriangles*>(args->geometryUserPtr);
    const unsigned int n = args->N;
    const std::uint64_t first = std::uint64_t{args->primID} * kGroupTriangles;
    for (unsigned int i = 0; i < n; ++i) {
        if (args->valid[i] == 0) continue;
        const core::WatertightRay ray = ray_of(args->ray, n, i);
        const float t_near = RTCRayN_tnear(args->ray, n, i);
        const float t_far = RTCRayN_tfar(args->ray, n, i);
        for (std::uint64_t s = first; s < first + kGroupTriangles; ++s) {
            core::WatertightHit hit;
            if (core::watertight_intersect(ray, vertex(set, s, 0), vertex(set, s, 1), vertex(set, s, 2), t_near, t_far,
                                           hit)) {
                RTCRayN_tfar(args->ray, n, i) = -std::numeric_limits<float>::infinity();
                break;
            }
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
    rtcSetGeometryUserPrimitiveCount(geometry, set->group_count);
    rtcSetGeometryUserData(geometry, const_cast<WatertightTriangles*>(set));
    rtcSetGeometryBoundsFunction(geometry, watertight_detail::bounds, nullptr);
    rtcSetGeometryIntersectFunction(geometry, watertight_detail::intersect);
    rtcSetGeometryOccludedFunction(geometry, watertight_detail::occluded);
    rtcCommitGeometry(geometry);
    return geometry;
}

// Fans held beside Embree's own robust triangles. That test seals every edge two triangles share (both
// measure the ray against it by the same operations, once with each sign), but not a point where a fan of
// triangles closes: each edge through the point is measured in float on its own, and a ray through the
// point, or within a few float steps of it, can fall outside every triangle of the fan. A fan here holds
// the triangles around one such point and a box about the point only: the rays that pass near it meet
// the fan's triangles in the watertight test too, and every other ray costs a box missed. Members are
// triangles of Embree triangle geometries (corners nine floats a triangle, as those hold them, read in
// place), reported as their own geometry's hits. Embree's primitives are groups of fans
// (embree/corner_fans.h, FanGroups), each fan's box tested in the group's callback.
struct WatertightFans {
    const float* const* corners = nullptr;        // per source geometry, its triangles' corners
    const std::uint32_t* geometry_ids = nullptr;  // per source geometry, the geometry id its hits report
    const std::uint32_t* first = nullptr;         // per fan, its first member; one past the last fan too
    const std::uint32_t* source = nullptr;        // per member, its source geometry
    const std::uint32_t* triangle = nullptr;      // per member, its triangle there
    const std::uint32_t* group_first = nullptr;   // per group, its first fan; one past the last group too
    const float* group_box = nullptr;             // per group, its box: lower x, y, z, upper x, y, z
    const std::uint8_t* group_axis = nullptr;     // per group, the axis its line runs along
    const float* box = nullptr;                   // per fan, its box
    std::uint32_t group_count = 0;
};

namespace fan_detail {

inline const float* member_corner(const WatertightFans& fans, std::uint32_t member, int corner) {
    return fans.corners[fans.source[member]] + 9 * std::uint64_t{fans.triangle[member]} + 3 * static_cast<unsigned>(corner);
}

inline void bounds(const RTCBoundsFunctionArguments* args) {
    const auto& fans = *static_cast<const WatertightFans*>(args->geometryUserPtr);
    const float* box = fans.group_box + 6 * std::uint64_t{args->primID};
    watertight_detail::write_bounds(box, box + 3, args->bounds_o);
}

// A ray as the fans' box test takes it.
struct BoxRay {
    float origin[3];
    float direction[3];
    float inverse[3];
};

inline BoxRay box_ray(RTCRayN* rays, unsigned int n, unsigned int i) {
    const float origin[3] = {RTCRayN_org_x(rays, n, i), RTCRayN_org_y(rays, n, i), RTCRayN_org_z(rays, n, i)};
    const float direction[3] = {RTCRayN_dir_x(rays, n, i), RTCRayN_dir_y(rays, n, i), RTCRayN_dir_z(rays, n, i)};
    BoxRay ray;
    for (int c = 0; c < 3; ++c) {
        ray.origin[c] = origin[c];
        ray.direction[c] = direction[c];
        ray.inverse[c] = 1.0f / direction[c];
    }
    return ray;
}

// The coordinates along `axis` of the ray's stretch t_near .. t_far inside `box`, lower then upper;
// empty (lower above upper) where it misses the box. An axis the ray runs along a face of (0 times
// infinity) bounds nothing: the stretch may hold more of the ray than the box does, never less.
inline void stretch_along(const BoxRay& ray, const float* box, int axis, float t_near, float t_far, float out[2]) {
    for (int c = 0; c < 3; ++c) {
        const float a = (box[c] - ray.origin[c]) * ray.inverse[c];
        const float b = (box[c + 3] - ray.origin[c]) * ray.inverse[c];
        const float enter = a < b ? a : b;
        const float leave = a < b ? b : a;
        if (enter > t_near) t_near = enter;
        if (leave < t_far) t_far = leave;
    }
    if (!(t_near <= t_far)) {
        out[0] = 1.0f;
        out[1] = 0.0f;
        return;
    }
    const float from = ray.origin[axis] + t_near * ray.direction[axis];
    const float to = ray.origin[axis] + t_far * ray.direction[axis];
    out[0] = std::min(from, to);
    out[1] = std::max(from, to);
}

// Each fan of the group whose box the ray's stretch inside the group's box reaches along the group's
// line: where the group is thin across it, those are the fans whose boxes the ray may meet.
template <class Visit>
void fans_reached(const WatertightFans& fans, unsigned int group, const BoxRay& ray, float t_near, float t_far,
                  Visit&& visit) {
    const int axis = fans.group_axis[group];
    float along[2];
    stretch_along(ray, fans.group_box + 6 * std::uint64_t{group}, axis, t_near, t_far, along);
    for (std::uint32_t fan = fans.group_first[group]; fan < fans.group_first[group + 1]; ++fan) {
        const float* box = fans.box + 6 * std::uint64_t{fan};
        if (box[axis + 3] < along[0] || box[axis] > along[1]) continue;
        if (!visit(fan)) return;
    }
}

inline void intersect(const RTCIntersectFunctionNArguments* args) {
    const auto& fans = *static_cast<const WatertightFans*>(args->geometryUserPtr);
    const unsigned int n = args->N;
    RTCRayN* rays = RTCRayHitN_RayN(args->rayhit, n);
    RTCHitN* hits = RTCRayHitN_HitN(args->rayhit, n);
    for (unsigned int i = 0; i < n; ++i) {
        if (args->valid[i] == 0) continue;
        const float t_near = RTCRayN_tnear(rays, n, i);
        fans_reached(fans, args->primID, box_ray(rays, n, i), t_near, RTCRayN_tfar(rays, n, i), [&](std::uint32_t fan) {
            const core::WatertightRay ray = watertight_detail::ray_of(rays, n, i);
            for (std::uint32_t m = fans.first[fan]; m < fans.first[fan + 1]; ++m) {
                watertight_detail::offer(args->context, ray, t_near, member_corner(fans, m, 0), member_corner(fans, m, 1),
                                         member_corner(fans, m, 2), fans.geometry_ids[fans.source[m]], fans.triangle[m],
                                         rays, hits, n, i);
            }
            return true;
        });
    }
}

inline void occluded(const RTCOccludedFunctionNArguments* args) {
    const auto& fans = *static_cast<const WatertightFans*>(args->geometryUserPtr);
    const unsigned int n = args->N;
    for (unsigned int i = 0; i < n; ++i) {
        if (args->valid[i] == 0) continue;
        const float t_near = RTCRayN_tnear(args->ray, n, i);
        const float t_far = RTCRayN_tfar(args->ray, n, i);
        bool blocked = false;
        fans_reached(fans, args->primID, box_ray(args->ray, n, i), t_near, t_far, [&](std::uint32_t fan) {
            const core::WatertightRay ray = watertight_detail::ray_of(args->ray, n, i);
            for (std::uint32_t m = fans.first[fan]; !blocked && m < fans.first[fan + 1]; ++m) {
                core::WatertightHit hit;
                blocked = core::watertight_intersect(ray, member_corner(fans, m, 0), member_corner(fans, m, 1),
                                                     member_corner(fans, m, 2), t_near, t_far, hit);
            }
            return !blocked;
        });
        if (blocked) RTCRayN_tfar(args->ray, n, i) = -std::numeric_limits<float>::infinity();
    }
}

}  // namespace fan_detail

// Points `geometry`, a user geometry made by new_fan_geometry, at `fans` (which must stay in place as long
// as it does); committed, so its scene's next commit takes the fans' boxes.
inline void set_fans(RTCGeometry geometry, const WatertightFans* fans) {
    rtcSetGeometryUserPrimitiveCount(geometry, fans->group_count);
    rtcSetGeometryUserData(geometry, const_cast<WatertightFans*>(fans));
    rtcCommitGeometry(geometry);
}

// A committed user geometry over `fans`, or null where Embree refuses one; the caller owns the handle.
inline RTCGeometry new_fan_geometry(RTCDevice device, const WatertightFans* fans) {
    RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_USER);
    if (geometry == nullptr) return nullptr;
    rtcSetGeometryMask(geometry, 0xFFFFFFFFu);
    rtcSetGeometryBoundsFunction(geometry, fan_detail::bounds, nullptr);
    rtcSetGeometryIntersectFunction(geometry, fan_detail::intersect);
    rtcSetGeometryOccludedFunction(geometry, fan_detail::occluded);
    set_fans(geometry, fans);
    return geometry;
}

}  // namespace vorn::embree
