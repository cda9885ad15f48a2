#pragma once
// What the ground rule reads of one mesh, measured once (a mesh never changes once added): its sheets, each
// sheet's area seen along the mesh's z axis, its open edges, whether it is closed, and a tree of its triangles.
//
// A sheet is a welded connected part of a mesh (its triangles joined through shared corners): a leaf, a tile of a
// DEM, a ground plane and a scanned plant are each one sheet.
#include <array>
#include <cstdint>
#include <vector>

#include "core/box_tree.h"
#include "core/scene_description.h"

namespace vorn::backend {

using Vec3d = std::array<double, 3>;

inline Vec3d sub(const Vec3d& a, const Vec3d& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline Vec3d cross(const Vec3d& a, const Vec3d& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline double dot(const Vec3d& a, const Vec3d& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Corner k of a triangle of a mesh, in object space.
inline Vec3d corner(const HostMesh& mesh, const std::array<std::int32_t, 3>& triangle, int k) {
    const std::array<float, 3>& v = mesh.vertices[static_cast<std::size_t>(triangle[k])];
    return {v[0], v[1], v[2]};
}

// Twice the area vector of a triangle, (B - A) x (C - A), in object space.
inline Vec3d area_vector2(const HostMesh& mesh, const std::array<std::int32_t, 3>& triangle) {
    const Vec3d a = corner(mesh, triangle, 0);
    return cross(sub(corner(mesh, triangle, 1), a), sub(corner(mesh, triangle, 2), a));
}

// A transform's plan rows crossed, c = r0 x r1: a triangle's area vector s shows |c . s| of area in plan.
inline Vec3d plan_normal(const float m[12]) { return cross({m[0], m[1], m[2]}, {m[4], m[5], m[6]}); }

struct MeshSurvey {
    std::vector<std::uint32_t> sheet_of_triangle;  // welded connected sheet of each triangle, numbered by first triangle
    std::uint32_t sheets = 0;
    std::vector<std::uint32_t> sheet_first;      // sheets + 1 offsets into sheet_triangles
    std::vector<std::uint32_t> sheet_triangles;  // the triangles of each sheet in turn
    // Per sheet, its area seen along the object's z axis, each layer counted: the sum over its triangles of
    // |z component of (B - A) x (C - A)| / 2.
    std::vector<double> plan_area;
    bool closed = false;  // every welded edge shared by two triangles (closed_mesh)
    BoxTree triangles;    // over the triangles' boxes; its root's box is that of the triangles' vertices
    // The open edges of each sheet (welded edges that an odd number of its triangles hold: where the sheet
    // ends), as vertex pairs: those of sheet s at [edge_first[s], edge_first[s + 1]).
    std::vector<std::uint32_t> edge_first;
    std::vector<std::array<std::int32_t, 2>> open_edges;
};
MeshSurvey survey_mesh(const HostMesh& mesh);

// Per sheet of a mesh, its projected area in world plan under a transform whose plan rows cross to c.
std::vector<double> sheet_plan_areas(const HostMesh& mesh, const MeshSurvey& survey, const Vec3d& c);

// One sheet's projected area in world plan under a transform whose plan rows cross to c, summed over its
// triangles in the order sheet_plan_areas sums them.
double sheet_plan_area(const HostMesh& mesh, const MeshSurvey& survey, std::uint32_t sheet, const Vec3d& c);

// The projected area of one sheet of an instance inside the box [lo, hi] of the plan.
double sheet_area_inside(const HostMesh& mesh, const MeshSurvey& survey, const float m[12], std::uint32_t sheet,
                         const double lo[2], const double hi[2]);

}  // namespace vorn::backend
