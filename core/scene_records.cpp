#include "core/scene_records.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace vorn::backend {

void validate_mesh(const std::vector<std::array<float, 3>>& vertices, const std::vector<std::array<float, 3>>& normals,
                   const std::vector<std::array<std::int32_t, 3>>& triangles) {
    if (vertices.empty()) throw std::invalid_argument("mesh must contain at least one vertex");
    if (triangles.empty()) throw std::invalid_argument("mesh must contain at least one triangle");
    if (!normals.empty() && normals.size() != vertices.size()) {
        throw std::invalid_argument("mesh normals must be empty or have one entry per vertex");
    }
    // A vertex that is not finite makes its triangles vanish from every acceleration structure.
    for (std::size_t v = 0; v < vertices.size(); ++v) {
        if (!std::isfinite(vertices[v][0]) || !std::isfinite(vertices[v][1]) || !std::isfinite(vertices[v][2])) {
            throw std::invalid_argument("mesh vertex " + std::to_string(v) + " is not finite");
        }
    }
    // A non-finite vertex normal leaves its triangles without a shading normal, unasked.
    for (std::size_t v = 0; v < normals.size(); ++v) {
        if (!std::isfinite(normals[v][0]) || !std::isfinite(normals[v][1]) || !std::isfinite(normals[v][2])) {
            throw std::invalid_argument("mesh normal " + std::to_string(v) + " is not finite");
        }
    }
    const auto vertex_count = static_cast<std::int64_t>(vertices.size());
    for (std::size_t t = 0; t < triangles.size(); ++t) {
        for (const std::int32_t index : triangles[t]) {
            if (index < 0 || index >= vertex_count) {
                throw std::invalid_argument("mesh triangle " + std::to_string(t) +
                                            " references a vertex outside the vertex buffer");
            }
        }
    }
}

void check_instance_mesh_id(std::int32_t mesh_id, std::uint64_t mesh_count) {
    if (mesh_id >= 0 && static_cast<std::uint64_t>(mesh_id) < mesh_count) return;
    throw std::out_of_range("instance mesh id " + std::to_string(mesh_id) + " is outside [0, " +
                            std::to_string(mesh_count) + ")");
}

}  // namespace vorn::backend
