/*
 * Splits a mesh into sheets, sets of triangles connected through shared positions, and measures
 * the area they cover in plan (x and y). survey_mesh runs first: it numbers the sheets and groups
 * triangles and open edges by sheet, with offset arrays marking where each group starts. The area
 * functions then walk one sheet's range of that survey, so they need the same unchanged mesh it
 * was built from. Areas are summed triangle by triangle, so parts that overlap in plan count more
 * than once.
 */
#include "core/mesh_sheets.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/scene_measurements.h"
#include "core/union_find.h"

namespace vorn::backend {

namespace {

// The box of triangle t's vertices: empty (lo > hi, or NaN) for a triangle the tree leaves out.
std::array<float, 6> triangle_box(const HostMesh& mesh, std::size_t t) {
    constexpr float far = std::numeric_limits<float>::infinity();
    std::array<float, 6> box = {far, far, far, -far, -far, -far};
    for (int k = 0; k < 3; ++k) {
        const std::array<float, 3>& v = mesh.vertices[static_cast<std::size_t>(mesh.triangles[t][k])];
        for (int a = 0; a < 3; ++a) {
            // The running bound must stay the first argument: a comparison with NaN is false, and
            // std::min and std::max then return that argument. A NaN coordinate thus leaves the
            // box as it was, and an axis without any number keeps lo = inf and hi = -inf.
            box[a] = std::min(box[a], v[a]);
            box[3 + a] = std::max(box[3 + a], v[a]);
        }
    }
    return box;
}

// The area of the part of the plan triangle inside the box [lo, hi].
double clipped_area(const std::array<std::array<double, 2>, 3>& triangle, const double lo[2], const double hi[2]) {
    // Clips the triangle against the four box sides in turn. Each side adds at most one corner to
    // a convex polygon, so 3 + 4 = 7 corners fit. For corners (0,0), (2,0), (0,2) and the unit
    // box, x <= 1 leaves (0,0), (1,0), (1,1), (0,2), and y <= 1 then leaves the unit square, area
    // 1.
    std::array<std::array<double, 2>, 8> polygon{}, next{};
    std::size_t count = 3;
    for (std::size_t k = 0; k < 3; ++k) polygon[k] = triangle[k];
    for (int edge = 0; edge < 4 && count > 0; ++edge) {
        // Sides go lower x, upper x, lower y, upper y.
        const int axis = edge / 2;
        const bool upper = edge % 2 == 1;
        const double bound = upper ? hi[axis] : lo[axis];
        const auto inside = [&](const std::array<double, 2>& p) { return upper ? p[axis] <= bound : p[axis] >= bound; };
        std::size_t kept = 0;
        for (std::size_t k = 0; k < count; ++k) {
            const std::array<double, 2>& a = polygon[k];
            const std::array<double, 2>& b = polygon[(k + 1) % count];
            if (inside(a)) next[kept++] = a;
            if (inside(a) != inside(b)) {
                // The divisor is not zero, since a and b lie on different sides of the bound.
                const double s = (bound - a[axis]) / (b[axis] - a[axis]);
                std::array<double, 2> cut{a[0] + s * (b[0] - a[0]), a[1] + s * (b[1] - a[1])};
                // Set exactly, so that rounding in the interpolation cannot leave the cut off the
                // bound.
                cut[axis] = bound;
                next[kept++] = cut;
            }
        }
        polygon = next;
        count = kept;
    }
    double twice = 0.0;
    for (std::size_t k = 0; k < count; ++k) {
        const std::array<double, 2>& a = polygon[k];
        const std::array<double, 2>& b = polygon[(k + 1) % count];
        twice += a[0] * b[1] - a[1] * b[0];
    }
    // The absolute value makes the winding irrelevant; a corner kept twice adds nothing to the
    // sum, and an emptied polygon gives 0.
    return 0.5 * std::fabs(twice);
}

}  // namespace

MeshSurvey survey_mesh(const HostMesh& mesh) {
    MeshSurvey survey;
    const std::vector<std::uint32_t>& ids = mesh.facts.position_ids;
    const auto id = [&ids](std::int32_t v) { return ids[static_cast<std::size_t>(v)]; };
    UnionFind sets;
    sets.reset(mesh.vertices.size());
    for (const auto& t : mesh.triangles) {
        // Joins position ids, not vertex indices, so triangles whose vertices are duplicated along
        // a seam still connect. Sharing a single position is enough.
        sets.join(id(t[1]), id(t[0]));
        sets.join(id(t[2]), id(t[0]));
    }
    const std::size_t n = mesh.triangles.size();
    std::vector<std::uint32_t> number(mesh.vertices.size(), std::numeric_limits<std::uint32_t>::max());
    survey.sheet_of_triangle.resize(n);
    for (std::size_t t = 0; t < n; ++t) {
        const std::uint32_t root = sets.root(id(mesh.triangles[t][0]));
        // Sheets are numbered in the order their first triangle appears, which makes the numbering
        // independent of the root the union picks.
        if (number[root] == std::numeric_limits<std::uint32_t>::max()) number[root] = survey.sheets++;
        survey.sheet_of_triangle[t] = number[root];
    }
    survey.sheet_first.assign(survey.sheets + 1, 0);
    // Counts go one slot late so that the running sum turns them into starts: sheets of 2 and 3
    // triangles give 0, 2, 3 and then 0, 2, 5. Sheet s spans sheet_first[s] up to sheet_first[s +
    // 1].
    for (const std::uint32_t s : survey.sheet_of_triangle) ++survey.sheet_first[s + 1];
    for (std::uint32_t s = 0; s < survey.sheets; ++s) survey.sheet_first[s + 1] += survey.sheet_first[s];
    survey.sheet_triangles.resize(n);
    // Next free slot of each sheet, a copy so that sheet_first keeps the starts. Filling in
    // triangle order leaves each sheet's triangles ascending.
    std::vector<std::uint32_t> fill(survey.sheet_first.begin(), survey.sheet_first.end() - 1);
    survey.plan_area.assign(survey.sheets, 0.0);
    std::vector<std::array<float, 6>> boxes(n);
    for (std::size_t t = 0; t < n; ++t) {
        const std::uint32_t s = survey.sheet_of_triangle[t];
        survey.sheet_triangles[fill[s]++] = static_cast<std::uint32_t>(t);
        // The absolute value is taken per triangle, so faces turned up and down add instead of
        // cancelling.
        survey.plan_area[s] += 0.5 * std::fabs(area_vector2(mesh, mesh.triangles[t])[2]);
        boxes[t] = triangle_box(mesh, t);
    }
    survey.closed = closed_mesh(mesh);
    survey.triangles = build_box_tree(boxes);
    // the open edges of the mesh's facts (none for a closed mesh), by sheet in their order there
    const std::vector<MeshFacts::OpenEdge>& open = mesh.facts.open_edges;
    survey.edge_first.assign(survey.sheets + 1, 0);
    for (const MeshFacts::OpenEdge& e : open) ++survey.edge_first[survey.sheet_of_triangle[e.triangle] + 1];
    for (std::uint32_t s = 0; s < survey.sheets; ++s) survey.edge_first[s + 1] += survey.edge_first[s];
    survey.open_edges.resize(open.size());
    std::vector<std::uint32_t> edge_fill(survey.edge_first.begin(), survey.edge_first.end() - 1);
    for (const MeshFacts::OpenEdge& e : open) {
        const auto& t = mesh.triangles[e.triangle];
        // An edge runs from corner `side` to the next one, so side 2 joins corners 2 and 0. The
        // stored pair holds vertex indices, not position ids.
        survey.open_edges[edge_fill[survey.sheet_of_triangle[e.triangle]]++] = {t[e.side], t[(e.side + 1) % 3]};
    }
    return survey;
}

std::vector<double> sheet_plan_areas(const HostMesh& mesh, const MeshSurvey& survey, const Vec3d& c) {
    std::vector<double> area(survey.sheets, 0.0);
    // With only c[2] left, each triangle's term is |c[2]| times its surveyed plan area, so the
    // stored sum is scaled without visiting the triangles.
    if (c[0] == 0.0 && c[1] == 0.0) {
        for (std::uint32_t s = 0; s < survey.sheets; ++s) area[s] = std::fabs(c[2]) * survey.plan_area[s];
        return area;
    }
    for (std::uint32_t s = 0; s < survey.sheets; ++s) area[s] = sheet_plan_area(mesh, survey, s, c);
    return area;
}

double sheet_plan_area(const HostMesh& mesh, const MeshSurvey& survey, std::uint32_t sheet, const Vec3d& c) {
    if (c[0] == 0.0 && c[1] == 0.0) return std::fabs(c[2]) * survey.plan_area[sheet];
    double area = 0.0;
    for (std::uint32_t k = survey.sheet_first[sheet]; k < survey.sheet_first[sheet + 1]; ++k) {
        area += 0.5 * std::fabs(dot(c, area_vector2(mesh, mesh.triangles[survey.sheet_triangles[k]])));
    }
    return area;
}

double sheet_area_inside(const HostMesh& mesh, const MeshSurvey& survey, const float m[12], std::uint32_t sheet,
                         const double lo[2], const double hi[2]) {
    double area = 0.0;
    for (std::uint32_t k = survey.sheet_first[sheet]; k < survey.sheet_first[sheet + 1]; ++k) {
        const std::array<std::int32_t, 3>& t = mesh.triangles[survey.sheet_triangles[k]];
        std::array<std::array<double, 2>, 3> plan;
        for (int v = 0; v < 3; ++v) {
            const Vec3d p = corner(mesh, t, v);
            for (int a = 0; a < 2; ++a) {
                // Applies the first two rows of the row-major 3x4 transform m, with the
                // translation in each row's fourth entry; the z row is not needed in plan. The box
                // is therefore given in the transformed frame.
                plan[v][a] = double(m[4 * a]) * p[0] + double(m[4 * a + 1]) * p[1] + double(m[4 * a + 2]) * p[2] + m[4 * a + 3];
            }
        }
        area += clipped_area(plan, lo, hi);
    }
    return area;
}

}  // namespace vorn::backend
