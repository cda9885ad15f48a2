#pragma once
// The geometry of a set of triangle corners: Embree's own triangles where its test suffices (no closed
// fan, see embree/closed_fans.h: its default test where default_test_seals the mesh, else in a scene with
// the robust flag), the watertight user geometry of embree/watertight_geometry.h where it does not. Both
// report a hit alike (t, u and v of the second and third corners, the unnormalised normal
// (v1 - v0) x (v2 - v0), the triangle's index as primID), so readers need not know which answered.
#include <cstdint>

#include "embree/rtcore_api.h"
#include "embree/watertight_geometry.h"

namespace vorn::embree {

// Corners as a vertex buffer: Embree reads a vertex with one 16-byte load, so the array holding them
// must have one float to spare past the last corner.
inline constexpr std::size_t kCornerPadding = 1;

// A committed geometry of Embree's own triangles over `corners`, `triangles` triangles of three corners in
// a row, kept in place (with kCornerPadding) as long as the geometry lives; null where Embree refuses one.
// The caller owns the returned handle.
inline RTCGeometry new_native_triangle_geometry(RTCDevice device, const float* corners, std::uint32_t triangles) {
    RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    if (geometry == nullptr) return nullptr;
    rtcSetGeometryMask(geometry, 0xFFFFFFFFu);
    rtcSetSharedGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, corners, 0, 3 * sizeof(float),
                               3 * std::size_t{triangles});
    auto* indices = static_cast<std::uint32_t*>(rtcSetNewGeometryBuffer(
        geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 3 * sizeof(std::uint32_t), triangles));
    if (indices == nullptr) {
        rtcReleaseGeometry(geometry);
        return nullptr;
    }
    for (std::uint32_t k = 0; k < 3 * triangles; ++k) indices[k] = k;
    rtcCommitGeometry(geometry);
    return geometry;
}

// After the corners of a committed geometry were rewritten: its bounds follow them at the next commit of
// its scene.
inline void commit_moved_triangles(RTCGeometry geometry, bool watertight) {
    if (!watertight) rtcUpdateGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX, 0);
    rtcCommitGeometry(geometry);
}

}  // namespace vorn::embree
