/*
 * Generates triangle meshes for a flat grid, a sphere refined from an icosahedron, and an open
 * cylinder wall without end caps. Each builder checks its inputs and keeps the vertex count within
 * 32-bit indices, then writes positions and normals as flat triples in the same vertex order,
 * followed by index triples that refer to that order. Unusable values throw std::invalid_argument
 * and oversized meshes std::overflow_error. The builders share helpers but no state.
 */
#include "module/meshes.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>

namespace vorn {

namespace {

// Kept as a 64-bit value so that vertex counts computed in 64 bits are compared before anything is
// narrowed.
constexpr std::int64_t kMaxIndex = std::numeric_limits<std::int32_t>::max();
// core::kTwoPi's value (module/ sits below core/): twice the float pi is exact.
constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

void push3(std::vector<float>& v, float x, float y, float z) {
    v.push_back(x);
    v.push_back(y);
    v.push_back(z);
}

// The narrowing loses nothing as long as the caller has bounded its vertex count first, as the
// builders below do.
void push_tri(std::vector<std::int32_t>& v, std::int64_t a, std::int64_t b, std::int64_t c) {
    v.push_back(static_cast<std::int32_t>(a));
    v.push_back(static_cast<std::int32_t>(b));
    v.push_back(static_cast<std::int32_t>(c));
}

// Cells along one axis: ceil(extent / edge) in single precision, at least 1. An edge of 0 or below
// sets no limit, whatever the sign of the extent.
std::int32_t cells_along(float half, float max_tri_edge, const char* axis) {
    if (!(max_tri_edge > 0.0f)) return 1;
    // Rounding up keeps a cell no longer than the edge limit: half 5 and edge 3 give ceil(10 / 3)
    // = 4 cells of 2.5.
    const float q = std::ceil((half + half) / max_tri_edge);
    // A zero or negative extent gives q below 1 and still gets one cell, so nx and ny are never 0
    // where the vertex loop divides by them.
    if (!std::isfinite(q) || q < 1.0f) return 1;
    // The limit is 2^31, which a float holds exactly; 2147483647 would round up to it. The next
    // float below, 2147483520, still converts to std::int32_t.
    if (q >= 2147483648.0f)
        throw std::overflow_error(std::string("make_ground_plane: ") + axis +
                                  " cell count exceeds the 32-bit index range");
    return static_cast<std::int32_t>(q);
}

void require_finite(float value, const char* what) {
    if (!std::isfinite(value)) throw std::invalid_argument(std::string(what) + " must be finite");
}

// A side of the plane spans 2 * half; vertices lie within it, so a finite span keeps them finite.
void require_span(float half, const char* what) {
    require_finite(half, what);
    // A finite half can still double to infinity: 2e38 passes the first check, but 4e38 is beyond
    // the largest float.
    if (!std::isfinite(half + half)) {
        throw std::invalid_argument(std::string(what) + " must be at most half the largest float");
    }
}

}  // namespace

ProceduralMesh build_ground_plane_mesh(float half_w, float half_h, float max_tri_edge) {
    require_span(half_w, "make_ground_plane: half_w");
    require_span(half_h, "make_ground_plane: half_h");
    // 0 or below sets no limit; a NaN or infinity is no edge length at all
    require_finite(max_tri_edge, "make_ground_plane: max_tri_edge");
    const std::int32_t nx = cells_along(half_w, max_tri_edge, "x");
    const std::int32_t ny = cells_along(half_h, max_tri_edge, "y");
    // Widening before the + 1 avoids 32-bit overflow. Each factor is at most 2^31, so the product
    // stays within 2^62.
    const std::int64_t vertices = (std::int64_t{nx} + 1) * (std::int64_t{ny} + 1);
    if (vertices > kMaxIndex)
        throw std::overflow_error("make_ground_plane: vertex count exceeds the 32-bit index range");

    ProceduralMesh mesh;
    mesh.positions.reserve(static_cast<std::size_t>(vertices) * 3);
    mesh.normals.reserve(static_cast<std::size_t>(vertices) * 3);
    const float width = half_w + half_w;
    const float height = half_h + half_h;
    for (std::int32_t i = 0; i <= ny; ++i) {
        for (std::int32_t j = 0; j <= nx; ++j) {
            // Dividing before scaling makes the last column's ratio exactly 1, so the border lands
            // on half_w, just as column 0 lands on -half_w.
            const float x = static_cast<float>(j) / static_cast<float>(nx) * width - half_w;
            const float y = static_cast<float>(i) / static_cast<float>(ny) * height - half_h;
            push3(mesh.positions, x, y, 0.0f);
            push3(mesh.normals, 0.0f, 0.0f, 1.0f);
        }
    }
    mesh.indices.reserve(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny) * 6);
    for (std::int64_t r = 0; r < ny; ++r) {
        for (std::int64_t c = 0; c < nx; ++c) {
            // Vertices lie row by row, nx + 1 to a row, so d and e sit one row above a and b. With
            // nx = 2, cell r = 0, c = 1 has a = 1, b = 2, d = 4, e = 5 and gives triangles (1, 2,
            // 4) and (2, 5, 4).
            const std::int64_t a = r * (nx + 1) + c, b = a + 1, d = a + nx + 1, e = d + 1;
            push_tri(mesh.indices, a, b, d);
            push_tri(mesh.indices, b, e, d);
        }
    }
    return mesh;
}

// Each level splits a face into four, giving 20 * 4^s faces; one level makes 80 faces and 72
// vertices. A subdivision count of 0 or below skips the loop and returns the plain icosahedron.
ProceduralMesh build_sphere_mesh(float radius, const std::array<float, 3>& center, std::int32_t subdivisions) {
    // 12 + 20 (4^s - 1) vertices must fit a signed 32-bit index.
    if (subdivisions > 13)
        throw std::overflow_error("make_sphere: subdivisions above 13 exceed the 32-bit index range");
    require_finite(radius, "make_sphere: radius");
    for (float c : center) require_finite(c, "make_sphere: center");

    // The golden ratio, about 1.618, makes the 12 base points corners of a regular icosahedron.
    // They lie about 1.902 from the origin until normalized.
    const float phi = (std::sqrt(5.0f) + 1.0f) * 0.5f;
    const float base[12][3] = {{-1, phi, 0}, {1, phi, 0}, {-1, -phi, 0}, {1, -phi, 0},
                               {0, -1, phi}, {0, 1, phi}, {0, -1, -phi}, {0, 1, -phi},
                               {phi, 0, -1}, {phi, 0, 1}, {-phi, 0, -1}, {-phi, 0, 1}};
    std::vector<std::array<float, 3>> points;
    // Pushing a point out to the unit sphere is what rounds the mesh; without it, subdivision
    // would only divide the flat faces. The returned index is that of the point just added.
    auto add_normalized = [&points](float x, float y, float z) {
        const float len = std::sqrt(x * x + y * y + z * z);
        points.push_back({x / len, y / len, z / len});
        return static_cast<std::int32_t>(points.size() - 1);
    };
    for (const auto& p : base) add_normalized(p[0], p[1], p[2]);

    std::vector<std::array<std::int32_t, 3>> faces = {
        {0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4},
        {11, 10, 2}, {10, 7, 6}, {7, 1, 8},  {3, 9, 4},  {3, 4, 2},   {3, 2, 6}, {3, 6, 8},
        {3, 8, 9},  {4, 9, 5},  {2, 4, 11}, {6, 2, 10}, {8, 6, 7},   {9, 8, 1}};

    for (std::int32_t level = 0; level < subdivisions; ++level) {
        std::vector<std::array<std::int32_t, 3>> next;
        next.reserve(faces.size() * 4);
        points.reserve(points.size() + faces.size() * 3);
        for (const auto& f : faces) {
            // Every face appends its own midpoints: neighbours store an edge midpoint twice.
            auto midpoint = [&](std::int32_t u, std::int32_t v) {
                const auto p = points[static_cast<std::size_t>(u)];
                const auto q = points[static_cast<std::size_t>(v)];
                // The sum is the same in either order, so two faces that walk a shared edge in
                // opposite directions get identical midpoints and the duplicates leave no gap.
                return add_normalized(0.5f * (p[0] + q[0]), 0.5f * (p[1] + q[1]), 0.5f * (p[2] + q[2]));
            };
            const std::int32_t ab = midpoint(f[0], f[1]);
            const std::int32_t bc = midpoint(f[1], f[2]);
            const std::int32_t ca = midpoint(f[2], f[0]);
            // Three corner triangles and a central one, each keeping the winding of its parent.
            next.push_back({f[0], ab, ca});
            next.push_back({f[1], bc, ab});
            next.push_back({f[2], ca, bc});
            next.push_back({ab, bc, ca});
        }
        faces.swap(next);
    }

    ProceduralMesh mesh;
    mesh.positions.reserve(points.size() * 3);
    mesh.normals.reserve(points.size() * 3);
    for (const auto& u : points) {
        // The unit point serves as the normal unchanged, while radius and center shape the
        // position alone.
        push3(mesh.positions, radius * u[0] + center[0], radius * u[1] + center[1], radius * u[2] + center[2]);
        push3(mesh.normals, u[0], u[1], u[2]);
    }
    // Finite inputs can still overflow when combined, for example a radius of 3e38 around a center
    // coordinate of 3e38, so the finished coordinates are tested.
    for (float v : mesh.positions) {
        if (!std::isfinite(v)) {
            throw std::invalid_argument("make_sphere: radius and center place vertices beyond the largest float");
        }
    }
    mesh.indices.reserve(faces.size() * 3);
    for (const auto& f : faces) push_tri(mesh.indices, f[0], f[1], f[2]);
    return mesh;
}

ProceduralMesh build_cylinder_mesh(float radius, float height, std::int32_t segments) {
    require_finite(radius, "make_cylinder: radius");
    require_finite(height, "make_cylinder: height");
    ProceduralMesh mesh;
    // A negative count yields an empty mesh, while 0 throws, since the angle below is divided by
    // segments.
    if (segments < 0) return mesh;
    if (segments == 0) throw std::invalid_argument("make_cylinder: segments must not be 0");
    // Two vertices for each of segments + 1 rings, so the largest accepted count is 1073741822.
    if (2 * (std::int64_t{segments} + 1) > kMaxIndex)
        throw std::overflow_error("make_cylinder: segments exceed the 32-bit index range");

    const std::size_t rings = static_cast<std::size_t>(segments) + 1;
    mesh.positions.reserve(rings * 6);
    mesh.normals.reserve(rings * 6);
    for (std::int32_t i = 0; i <= segments; ++i) {
        // the seam ring (i == segments) repeats ring 0
        const float angle = (static_cast<float>(i) * kTwoPi) / static_cast<float>(segments);
        const float c = std::cos(angle), s = std::sin(angle);
        // Ring i stores its bottom vertex at index 2i and its top one at 2i + 1; the index loop
        // depends on this alternation. Both share a horizontal normal because the wall is
        // vertical.
        push3(mesh.positions, c * radius, s * radius, 0.0f);
        push3(mesh.normals, c, s, 0.0f);
        push3(mesh.positions, c * radius, s * radius, height);
        push3(mesh.normals, c, s, 0.0f);
    }
    mesh.indices.reserve(static_cast<std::size_t>(segments) * 6);
    for (std::int64_t j = 0; j < segments; ++j) {
        // b is the bottom vertex of ring j + 1, so b - 2 and b - 1 belong to ring j. For j = 1, b
        // = 4 and the triangles are (2, 4, 3) and (3, 4, 5). The last segment ends on the seam
        // ring, so no index has to wrap to 0.
        const std::int64_t b = 2 * j + 2;
        push_tri(mesh.indices, b - 2, b, b - 1);
        push_tri(mesh.indices, b - 1, b, b + 1);
    }
    return mesh;
}

}  // namespace vorn
