#pragma once
// World-space helpers of the scene manager's host-side geometry (bounds, hits).
#include <cmath>

#include "core/vec3.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vorn::vulkan {

using core::Vec3;

// Row-major 3x4 transform applied to an object-space point.
inline Vec3 transform_point(const float* t, const Float3& p) {
    return {t[0] * p[0] + t[1] * p[1] + t[2] * p[2] + t[3], t[4] * p[0] + t[5] * p[1] + t[6] * p[2] + t[7],
            t[8] * p[0] + t[9] * p[1] + t[10] * p[2] + t[11]};
}

// World-space corners of triangle `k` of an instance's mesh.
struct WorldTriangle {
    Vec3 p, q, r;
};
inline WorldTriangle world_triangle(const MeshInstance& instance, const HostMesh& mesh, std::size_t k) {
    const Index3& tri = mesh.triangles[k];
    return {transform_point(instance.transform, mesh.vertices[static_cast<std::size_t>(tri[0])]),
            transform_point(instance.transform, mesh.vertices[static_cast<std::size_t>(tri[1])]),
            transform_point(instance.transform, mesh.vertices[static_cast<std::size_t>(tri[2])])};
}

}  // namespace vorn::vulkan
