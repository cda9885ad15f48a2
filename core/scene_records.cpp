/*
 * Checks scene input before it is used, and reports the first broken rule by throwing. Mesh
 * validation runs from cheap size checks to per-element scans, and brings in the zero-area search
 * only once a bad normal has been found, to explain it in the message. The functions keep no state
 * and change none of their arguments, so a throw leaves the caller's arrays as they were.
 */
#include "core/scene_records.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace vorn::backend {

// The test is exact, with no tolerance: a very thin sliver still counts as having area. For
// corners (0,0,0), (1,1,0), (2,2,0) the edges are (1,1,0) and (2,2,0), the z term is 1*2 - 1*2 = 0
// and the others vanish too, so the result is true. A NaN coordinate makes a comparison false,
// hence the result false.
bool spans_no_area(const std::array<float, 3>& a, const std::array<float, 3>& b, const std::array<float, 3>& c) {
    double e[2][3];
    for (int k = 0; k < 3; ++k) {
        // Widening one operand makes the whole subtraction run in double, so the edge is not
        // rounded to float first.
        e[0][k] = static_cast<double>(b[k]) - a[k];
        e[1][k] = static_cast<double>(c[k]) - a[k];
    }
    return e[0][1] * e[1][2] - e[0][2] * e[1][1] == 0.0 && e[0][2] * e[1][0] - e[0][0] * e[1][2] == 0.0 &&
           e[0][0] * e[1][1] - e[0][1] * e[1][0] == 0.0;
}

namespace {

// The first triangle of zero area that has vertex v as a corner, -1 when none has; indices outside the
// vertex buffer are skipped (they are refused after the normals).
std::int64_t zero_area_triangle_at(std::size_t v, const std::vector<std::array<float, 3>>& vertices,
                                   const std::vector<std::array<std::int32_t, 3>>& triangles) {
    const auto inside = [&](std::int32_t i) { return i >= 0 && static_cast<std::size_t>(i) < vertices.size(); };
    for (std::size_t t = 0; t < triangles.size(); ++t) {
        const auto& [i, j, k] = triangles[t];
        // This must come before the corner lookups below, because the caller has not checked the
        // indices yet at this point.
        if (!inside(i) || !inside(j) || !inside(k)) continue;
        if (static_cast<std::size_t>(i) != v && static_cast<std::size_t>(j) != v && static_cast<std::size_t>(k) != v) {
            continue;
        }
        const auto at = [&](std::int32_t n) -> const std::array<float, 3>& { return vertices[static_cast<std::size_t>(n)]; };
        if (spans_no_area(at(i), at(j), at(k))) return static_cast<std::int64_t>(t);
    }
    return -1;
}

}  // namespace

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
            std::string message = "mesh normal " + std::to_string(v) + " is not finite";
            // The scan over the triangles costs time only on this failing path. Vertices are
            // already known to be finite here, so the area test gets usable numbers.
            if (const std::int64_t t = zero_area_triangle_at(v, vertices, triangles); t >= 0) {
                message += ": vertex " + std::to_string(v) + " is a corner of triangle " + std::to_string(t) +
                           ", which spans no area (a repeated corner, or corners on a line), the likely cause: a "
                           "normal divided by the length of its triangles' summed cross products is 0 / 0 there; "
                           "skip zero-area triangles when making normals and give a vertex they alone touch any "
                           "unit normal";
            }
            throw std::invalid_argument(message);
        }
    }
    // A signed 64-bit count keeps the comparison with the 32-bit index signed, so -1 stays below
    // 0.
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
    // With a count of 3 the ids 0 to 2 pass and 3 throws; with a count of 0 every id throws.
    if (mesh_id >= 0 && static_cast<std::uint64_t>(mesh_id) < mesh_count) return;
    throw std::out_of_range("instance mesh id " + std::to_string(mesh_id) + " is outside [0, " +
                            std::to_string(mesh_count) + ")");
}

}  // namespace vorn::backend
