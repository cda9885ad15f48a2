#pragma once
// World-space helpers of the scene manager's host-side geometry (bounds, hits).
#include <cmath>

#include "core/vec3.h"
#include "core/world_geometry.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vorn::vulkan {

using core::Vec3;

// Row-major 3x4 transform applied to an object-space point.
inline Vec3 transform_point(const float* t, const Float3& p) {
    float w[3];
    backend::transform_point(t, p.data(), w);
    return {w[0], w[1], w[2]};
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
