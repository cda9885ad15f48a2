#include "core/ground_survey.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <unordered_map>
#include <utility>

#include "core/boxes.h"
#include "core/instance_seams.h"
#include "core/medium_transport.h"
#include "core/scene_measurements.h"
#include "core/union_find.h"
#include "core/world_geometry.h"

namespace vorn::backend {

namespace {

using Vec = std::array<double, 3>;

Vec sub(const Vec& a, const Vec& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec cross(const Vec& a, const Vec& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Vec& a, const Vec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

Vec corner(const HostMesh& mesh, const std::array<std::int32_t, 3>& triangle, int k) {
    const std::array<float, 3>& v = mesh.vertices[static_cast<std::size_t>(triangle[k])];
    return {v[0], v[1], v[2]};
}

// Twice the area vector of a triangle, (B - A) x (C - A), in object space.
Vec area_vector2(const HostMesh& mesh, const std::array<std::int32_t, 3>& triangle) {
    const Vec a = corner(mesh, triangle, 0);
    return cross(sub(corner(mesh, triangle, 1), a), sub(corner(mesh, triangle, 2), a));
}

// How far the triangles of a mesh reach along `direction` (object space): the largest direction . v.
double reach(const HostMesh& mesh, const MeshSurvey& survey, const double direction[3]) {
    return box_tree_max(survey.triangles, direction, [&](std::uint32_t t, double) {
        double best = -HUGE_VAL;
        for (int k = 0; k < 3; ++k) best = std::max(best, dot(corner(mesh, mesh.triangles[t], k), {direction[0], direction[1], direction[2]}));
        return best;
    });
}

// The ends of row `axis` of a transform's linear part over a mesh's triangles' vertices: from their box
// (lo then hi) where the row has one term (the box's ends are vertices' ends then), else by the tree of
// survey(), which is measured only then.
template <class Survey>
std::pair<double, double> row_ends(const HostMesh& mesh, const std::array<float, 6>& box, const Survey& survey,
                                   const float transform[12], int axis) {
    const float* row = transform + 4 * axis;
    int terms = 0;
    for (int c = 0; c < 3; ++c) terms += row[c] != 0.0f ? 1 : 0;
    if (terms <= 1) {
        double lo = 0.0, hi = 0.0;
        for (int c = 0; c < 3; ++c) {
            const double u = double(row[c]) * box[c], v = double(row[c]) * box[3 + c];
            lo += std::min(u, v);
            hi += std::max(u, v);
        }
        return {lo, hi};
    }
    const double up[3] = {row[0], row[1], row[2]}, down[3] = {-double(row[0]), -double(row[1]), -double(row[2])};
    const MeshSurvey& measured = survey();
    return {-reach(mesh, measured, down), reach(mesh, measured, up)};
}

std::array<float, 6> root_box(const MeshSurvey& survey) {
    const BoxTreeNode& root = survey.triangles.nodes.front();
    return {root.lo[0], root.lo[1], root.lo[2], root.hi[0], root.hi[1], root.hi[2]};
}

std::pair<double, double> row_ends(const HostMesh& mesh, const MeshSurvey& survey, const float transform[12], int axis) {
    return row_ends(mesh, root_box(survey), [&]() -> const MeshSurvey& { return survey; }, transform, axis);
}

// The box of triangle t's vertices: empty (lo > hi, or NaN) for a triangle the tree leaves out.
std::array<float, 6> triangle_box(const HostMesh& mesh, std::size_t t) {
    constexpr float far = std::numeric_limits<float>::infinity();
    std::array<float, 6> box = {far, far, far, -far, -far, -far};
    for (int k = 0; k < 3; ++k) {
        const std::array<float, 3>& v = mesh.vertices[static_cast<std::size_t>(mesh.triangles[t][k])];
        for (int a = 0; a < 3; ++a) {
            box[a] = std::min(box[a], v[a]);
            box[3 + a] = std::max(box[3 + a], v[a]);
        }
    }
    return box;
}

// The area of the part of the plan triangle p inside the box [lo, hi].
double clipped_area(const std::array<std::array<double, 2>, 3>& triangle, const double lo[2], const double hi[2]) {
    std::array<std::array<double, 2>, 8> polygon{}, next{};
    std::size_t count = 3;
    for (std::size_t k = 0; k < 3; ++k) polygon[k] = triangle[k];
    for (int edge = 0; edge < 4 && count > 0; ++edge) {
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
                const double s = (bound - a[axis]) / (b[axis] - a[axis]);
                std::array<double, 2> cut{a[0] + s * (b[0] - a[0]), a[1] + s * (b[1] - a[1])};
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
    return 0.5 * std::fabs(twice);
}

// A transform's plan rows crossed, c = r0 x r1: a triangle's area vector s shows |c . s| of area in plan.
Vec plan_normal(const float m[12]) {
    return cross({m[0], m[1], m[2]}, {m[4], m[5], m[6]});
}

// Per sheet of a mesh, its projected area in world plan under a transform whose plan rows cross to c.
std::vector<double> sheet_plan_areas(const HostMesh& mesh, const MeshSurvey& survey, const Vec& c) {
    std::vector<double> area(survey.sheets, 0.0);
    if (c[0] == 0.0 && c[1] == 0.0) {
        for (std::uint32_t s = 0; s < survey.sheets; ++s) area[s] = std::fabs(c[2]) * survey.plan_area[s];
        return area;
    }
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
        area[survey.sheet_of_triangle[t]] += 0.5 * std::fabs(dot(c, area_vector2(mesh, mesh.triangles[t])));
    }
    return area;
}

// The projected area of one sheet of an instance inside the box [lo, hi] of the plan.
double sheet_area_inside(const HostMesh& mesh, const MeshSurvey& survey, const float m[12], std::uint32_t sheet,
                         const double lo[2], const double hi[2]) {
    double area = 0.0;
    for (std::uint32_t k = survey.sheet_first[sheet]; k < survey.sheet_first[sheet + 1]; ++k) {
        const std::array<std::int32_t, 3>& t = mesh.triangles[survey.sheet_triangles[k]];
        std::array<std::array<double, 2>, 3> plan;
        for (int v = 0; v < 3; ++v) {
            const Vec p = corner(mesh, t, v);
            for (int a = 0; a < 2; ++a) {
                plan[v][a] = double(m[4 * a]) * p[0] + double(m[4 * a + 1]) * p[1] + double(m[4 * a + 2]) * p[2] + m[4 * a + 3];
            }
        }
        area += clipped_area(plan, lo, hi);
    }
    return area;
}

// Whether a plan box lies inside the area, ends within 1e-5 of the size past an edge counting as on it.
bool box_inside(const PlanBox& box, const double origin[2], const double size[2]) {
    for (int a = 0; a < 2; ++a) {
        const double slack = 1e-5 * size[a];
        if (box.lo[a] < origin[a] - slack || box.hi[a] > origin[a] + size[a] + slack) return false;
    }
    return true;
}

bool box_spans(const PlanBox& box, const double size[2]) {
    for (int a = 0; a < 2; ++a) {
        if (!(box.hi[a] - box.lo[a] >= size[a] - 1e-5 * size[a])) return false;
    }
    return true;
}

void extend(PlanBox& box, const PlanBox& by) {
    for (int a = 0; a < 2; ++a) {
        box.lo[a] = std::min(box.lo[a], by.lo[a]);
        box.hi[a] = std::max(box.hi[a], by.hi[a]);
    }
}

}  // namespace

MeshSurvey survey_mesh(const HostMesh& mesh) {
    MeshSurvey survey;
    const std::vector<std::uint32_t>& ids = mesh.facts.position_ids;
    const auto id = [&ids](std::int32_t v) { return ids[static_cast<std::size_t>(v)]; };
    UnionFind sets;
    sets.reset(mesh.vertices.size());
    for (const auto& t : mesh.triangles) {
        sets.join(id(t[1]), id(t[0]));
        sets.join(id(t[2]), id(t[0]));
    }
    const std::size_t n = mesh.triangles.size();
    std::vector<std::uint32_t> number(mesh.vertices.size(), std::numeric_limits<std::uint32_t>::max());
    survey.sheet_of_triangle.resize(n);
    for (std::size_t t = 0; t < n; ++t) {
        const std::uint32_t root = sets.root(id(mesh.triangles[t][0]));
        if (number[root] == std::numeric_limits<std::uint32_t>::max()) number[root] = survey.sheets++;
        survey.sheet_of_triangle[t] = number[root];
    }
    survey.sheet_first.assign(survey.sheets + 1, 0);
    for (const std::uint32_t s : survey.sheet_of_triangle) ++survey.sheet_first[s + 1];
    for (std::uint32_t s = 0; s < survey.sheets; ++s) survey.sheet_first[s + 1] += survey.sheet_first[s];
    survey.sheet_triangles.resize(n);
    std::vector<std::uint32_t> fill(survey.sheet_first.begin(), survey.sheet_first.end() - 1);
    survey.plan_area.assign(survey.sheets, 0.0);
    std::vector<std::array<float, 6>> boxes(n);
    for (std::size_t t = 0; t < n; ++t) {
        const std::uint32_t s = survey.sheet_of_triangle[t];
        survey.sheet_triangles[fill[s]++] = static_cast<std::uint32_t>(t);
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
        survey.open_edges[edge_fill[survey.sheet_of_triangle[e.triangle]]++] = {t[e.side], t[(e.side + 1) % 3]};
    }
    return survey;
}

PlanBox instance_plan_box(const HostMesh& mesh, const MeshSurvey& survey, const float transform[12]) {
    PlanBox box;
    if (survey.triangles.nodes.empty()) return box;
    for (int a = 0; a < 2; ++a) {
        const auto [lo, hi] = row_ends(mesh, survey, transform, a);
        box.lo[a] = lo + transform[4 * a + 3];
        box.hi[a] = hi + transform[4 * a + 3];
    }
    return box;
}

double instance_width(const HostMesh& mesh, const MeshSurvey& survey, const float transform[12], int axis) {
    if (survey.triangles.nodes.empty()) return 0.0;
    const auto [lo, hi] = row_ends(mesh, survey, transform, axis);
    return hi - lo;
}

namespace {

// The reach of an instance's triangles past side k of the plan (0 -x, 1 +x, 2 -y, 3 +y; past -x the negated
// x): exact, through its mesh's tree where the transform turns the mesh.
double side_reach(const SurveyInput& input, const MeshInstance& instance, int k) {
    const int a = k / 2;
    const auto m = static_cast<std::size_t>(instance.mesh_id);
    const auto [lo, hi] = row_ends(input.meshes[m], mesh_box(input.meshes[m]),
                                   [&]() -> const MeshSurvey& { return input.mesh_survey(m); }, instance.transform, a);
    return k % 2 == 1 ? hi + instance.transform[4 * a + 3] : -(lo + instance.transform[4 * a + 3]);
}

// The instance's box in double: that of its triangles (the very floats of the root of survey_mesh's tree, a
// mesh having triangles) moved by its transform.
std::array<double, 6> instance_box(const SurveyInput& input, const MeshInstance& instance) {
    const std::array<float, 6>& root = mesh_box(input.meshes[static_cast<std::size_t>(instance.mesh_id)]);
    return world_box(std::array<double, 6>{root[0], root[1], root[2], root[3], root[4], root[5]}, instance.transform);
}

}  // namespace

void PlanMeasure::offer(std::size_t instance, const std::array<double, 6>& box) {
    const double bounds[4] = {-box[0], box[3], -box[1], box[4]};
    const auto farther = [](const Bound& x, const Bound& y) { return x.reach > y.reach; };  // the nearest on top
    for (std::size_t k = 0; k < 4; ++k) {
        std::vector<Bound>& kept = farthest_[k];
        if (kept.size() < kKept) {
            kept.push_back({bounds[k], instance});
            std::push_heap(kept.begin(), kept.end(), farther);
        } else if (bounds[k] > kept.front().reach) {
            std::pop_heap(kept.begin(), kept.end(), farther);
            kept.back() = {bounds[k], instance};
            std::push_heap(kept.begin(), kept.end(), farther);
        }
    }
}

PlanBox PlanMeasure::measure(const SurveyInput& input) {
    const auto farther = [](const Bound& x, const Bound& y) { return x.reach > y.reach; };
    PlanBox plan;
    for (std::size_t k = 0; k < 4; ++k) {
        std::vector<Bound>& kept = farthest_[k];
        std::sort_heap(kept.begin(), kept.end(), farther);  // the farthest first
        double best = -HUGE_VAL;
        bool settled = false;
        for (const Bound& b : kept) {
            if (!(b.reach > best)) {
                settled = true;
                break;
            }
            best = std::max(best, side_reach(input, input.instances[b.instance], static_cast<int>(k)));
        }
        // the instances not kept reach no farther than the nearest kept
        if (!settled && kept.size() == kKept && kept.back().reach > best) {
            for (const MeshInstance& instance : input.instances) {
                const std::array<double, 6> box = instance_box(input, instance);
                const double bound[4] = {-box[0], box[3], -box[1], box[4]};
                if (bound[k] > best) best = std::max(best, side_reach(input, instance, static_cast<int>(k)));
            }
        }
        if (k % 2 == 1) {
            plan.hi[k / 2] = best;
        } else {
            plan.lo[k / 2] = -best;
        }
    }
    return plan;
}

PlanBox scene_plan_box(const SurveyInput& input) {
    PlanMeasure measure;
    for (std::size_t i = 0; i < input.instances.size(); ++i) measure.offer(i, instance_box(input, input.instances[i]));
    return measure.measure(input);
}

GroundCover instance_cover(const SurveyInput& input, const GroundSurvey& survey, std::size_t instance) {
    GroundCover cover;
    const MeshInstance& placed = input.instances[instance];
    const auto m = static_cast<std::size_t>(placed.mesh_id);
    const HostMesh& mesh = input.meshes[m];
    const MeshSurvey& sheets = input.mesh_survey(m);
    cover.instances = {instance};
    cover.box = instance_plan_box(mesh, sheets, placed.transform);
    const double hi[2] = {survey.area_origin[0] + survey.area_size[0], survey.area_origin[1] + survey.area_size[1]};
    const double area = survey.area_size[0] * survey.area_size[1];
    if (!(area > 0.0) || !(cover.box.lo[0] <= cover.box.hi[0])) return cover;
    double inside = 0.0;
    if (box_inside(cover.box, survey.area_origin, survey.area_size)) {
        for (const double a : sheet_plan_areas(mesh, sheets, plan_normal(placed.transform))) inside += a;
    } else {
        for (std::uint32_t s = 0; s < sheets.sheets; ++s) {
            inside += sheet_area_inside(mesh, sheets, placed.transform, s, survey.area_origin, hi);
        }
    }
    if (sheets.closed) inside *= 0.5;  // seen from above, its top and bottom cover one place
    cover.covered = std::min(1.0, inside / area);
    cover.spans = box_spans(cover.box, survey.area_size);
    return cover;
}

}  // namespace vorn::backend

namespace vorn::backend {

namespace {

// Where the line o + t d meets triangle `triangle` of a mesh: t, or a negative value where it does not
// (edges and corners count as inside, so a line through a shared edge meets both triangles). Prepared once
// for the lines of one direction.
struct LineTriangle {
    Vec a, e1, e2, q;
    double det;

    LineTriangle(const HostMesh& mesh, std::uint32_t triangle, const Vec& d) {
        const std::array<std::int32_t, 3>& t = mesh.triangles[triangle];
        a = corner(mesh, t, 0);
        e1 = sub(corner(mesh, t, 1), a);
        e2 = sub(corner(mesh, t, 2), a);
        q = cross(d, e2);
        det = dot(e1, q);
    }

    double meets(const Vec& o, const Vec& d) const {
        if (det == 0.0) return -1.0;
        const Vec s = sub(o, a);
        const double u = dot(s, q) / det;
        if (u < 0.0 || u > 1.0) return -1.0;
        const Vec r = cross(s, e1);
        const double v = dot(d, r) / det;
        if (v < 0.0 || u + v > 1.0) return -1.0;
        return dot(e2, r) / det;
    }
};

double line_meets(const HostMesh& mesh, std::uint32_t triangle, const Vec& o, const Vec& d) {
    return LineTriangle(mesh, triangle, d).meets(o, d);
}

// Walks the triangles of a mesh that the line o + t d (t >= 0) meets while t < limit(), nearer boxes
// first: on_hit(triangle, t) returns true to stop.
template <class Limit, class OnHit>
void walk_mesh(const HostMesh& mesh, const BoxTree& tree, const Vec& o, const Vec& d, const Limit& limit, const OnHit& on_hit) {
    if (tree.nodes.empty()) return;
    const auto enters = [&](const BoxTreeNode& node, double& t_in) {
        double t0 = 0.0, t1 = limit();
        for (int a = 0; a < 3; ++a) {
            if (d[a] == 0.0) {
                if (o[a] < node.lo[a] || o[a] > node.hi[a]) return false;
                continue;
            }
            double ta = (node.lo[a] - o[a]) / d[a], tb = (node.hi[a] - o[a]) / d[a];
            if (ta > tb) std::swap(ta, tb);
            t0 = std::max(t0, ta);
            t1 = std::min(t1, tb);
            if (t0 > t1) return false;
        }
        t_in = t0;
        return true;
    };
    std::uint32_t stack[128];
    int depth = 0;
    stack[depth++] = 0;
    while (depth > 0) {
        const std::uint32_t at = stack[--depth];
        const BoxTreeNode& node = tree.nodes[at];
        double t_in = 0.0;
        if (!enters(node, t_in)) continue;
        if (node.count == 0) {
            double t_left = 0.0, t_right = 0.0;
            const bool left = enters(tree.nodes[at + 1], t_left), right = enters(tree.nodes[node.first], t_right);
            if (left && right && t_left <= t_right) {
                stack[depth++] = node.first;
                stack[depth++] = at + 1;
            } else {
                if (left) stack[depth++] = at + 1;
                if (right) stack[depth++] = node.first;
            }
            continue;
        }
        for (std::uint32_t k = node.first; k < node.first + node.count; ++k) {
            const double t = line_meets(mesh, tree.order[k], o, d);
            if (t >= 0.0 && t < limit() && on_hit(tree.order[k], t)) return;
        }
    }
}

// The triangles a mesh shows from below (or from above) along its own z axis, over a grid of its plan box:
// a mesh placed many times upright (its z axis along the world's) is looked up here instead of walked.
struct PlanEnvelope {
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    double lo[2] = {0.0, 0.0};
    double step[2] = {1.0, 1.0};
    std::size_t n = 0;
    std::vector<std::uint32_t> lowest, highest;  // per cell, the triangle met first from below / from above

    // Each triangle is laid on the grid: the cells whose centres it covers (edges included) keep it where it
    // lies lower (or higher) than the triangle kept so far, the earlier one on a tie.
    PlanEnvelope(const HostMesh& mesh, const BoxTree& tree, std::size_t cells_per_side, bool from_above) : n(cells_per_side) {
        const BoxTreeNode& root = tree.nodes.front();
        for (int a = 0; a < 2; ++a) {
            lo[a] = root.lo[a];
            step[a] = (double(root.hi[a]) - double(root.lo[a])) / double(n);
        }
        lowest.assign(n * n, kNone);
        if (from_above) highest.assign(n * n, kNone);
        std::vector<double> low(n * n, HUGE_VAL), high(from_above ? n * n : 0, -HUGE_VAL);
        const auto index = [&](double x, int a) {
            const double f = step[a] > 0.0 ? (x - lo[a]) / step[a] - 0.5 : 0.0;
            return std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(std::ceil(f)), 0, static_cast<std::ptrdiff_t>(n) - 1);
        };
        for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
            Vec p[3];
            for (int k = 0; k < 3; ++k) p[k] = corner(mesh, mesh.triangles[t], k);
            const double area2 = (p[1][0] - p[0][0]) * (p[2][1] - p[0][1]) - (p[2][0] - p[0][0]) * (p[1][1] - p[0][1]);
            if (area2 == 0.0) continue;  // upright: no vertical line meets it
            const std::ptrdiff_t i0 = index(std::min({p[0][0], p[1][0], p[2][0]}), 0), i1 = index(std::max({p[0][0], p[1][0], p[2][0]}) + step[0], 0);
            const std::ptrdiff_t j0 = index(std::min({p[0][1], p[1][1], p[2][1]}), 1), j1 = index(std::max({p[0][1], p[1][1], p[2][1]}) + step[1], 1);
            for (std::ptrdiff_t j = j0; j <= j1; ++j) {
                const double y = lo[1] + (double(j) + 0.5) * step[1];
                for (std::ptrdiff_t i = i0; i <= i1; ++i) {
                    const double x = lo[0] + (double(i) + 0.5) * step[0];
                    // barycentric weights of (x, y) from the signed areas of the sub-triangles
                    const double w1 = ((x - p[0][0]) * (p[2][1] - p[0][1]) - (p[2][0] - p[0][0]) * (y - p[0][1])) / area2;
                    const double w2 = ((p[1][0] - p[0][0]) * (y - p[0][1]) - (x - p[0][0]) * (p[1][1] - p[0][1])) / area2;
                    if (w1 < 0.0 || w2 < 0.0 || w1 + w2 > 1.0) continue;
                    const double z = p[0][2] + w1 * (p[1][2] - p[0][2]) + w2 * (p[2][2] - p[0][2]);
                    const auto cell = static_cast<std::size_t>(j) * n + static_cast<std::size_t>(i);
                    if (z < low[cell]) {
                        low[cell] = z;
                        lowest[cell] = static_cast<std::uint32_t>(t);
                    }
                    if (from_above && z > high[cell]) {
                        high[cell] = z;
                        highest[cell] = static_cast<std::uint32_t>(t);
                    }
                }
            }
        }
    }

    // The triangles of the cell over object plan point (u, v) and of its four neighbours, seen from below or
    // above (kNone for none); false off the grid.
    bool near(double u, double v, bool from_below, std::uint32_t out[5]) const {
        const double fi = (u - lo[0]) / step[0], fj = (v - lo[1]) / step[1];
        const std::vector<std::uint32_t>& seen = from_below ? lowest : highest;
        if (seen.empty() || !(fi >= 0.0 && fj >= 0.0 && fi < double(n) && fj < double(n))) return false;
        const auto i = static_cast<std::ptrdiff_t>(fi), j = static_cast<std::ptrdiff_t>(fj), side = static_cast<std::ptrdiff_t>(n);
        const std::ptrdiff_t di[5] = {0, -1, 1, 0, 0}, dj[5] = {0, 0, 0, -1, 1};
        for (int k = 0; k < 5; ++k) {
            const std::ptrdiff_t a = i + di[k], b = j + dj[k];
            out[k] = a >= 0 && b >= 0 && a < side && b < side ? seen[static_cast<std::size_t>(b * side + a)] : kNone;
        }
        return true;
    }
};

constexpr double kLowestShare = 0.5;        // of a sheet's layers' area where it must be the lowest surface
constexpr double kGroundCover = 0.5;        // of the area a ground covers
constexpr double kJudgedCells = 4.0;        // a sheet's own cells it takes to judge it apart from its mesh
constexpr std::size_t kCellsPerInstance = 4;
constexpr std::size_t kEnvelopeInstances = 64;  // placements of a mesh that pay for its envelope
constexpr std::size_t kEnvelopeCells = 64;      // per side
constexpr std::size_t kFewestCells = 4096;  // a few milliseconds for a small scene
constexpr std::size_t kMostCells = std::size_t{1} << 20;
constexpr std::size_t kBlock = 16;           // cells per side of a block of the raster, whose highest hit is kept
constexpr std::size_t kHeightBands = 1024;   // of the placed instances' heights, cast from the lowest up
constexpr std::size_t kWalkedTriangles = 8;  // triangles per cell of its box past which an instance is walked
constexpr std::size_t kSpannedCells = 8;     // cells across past which a triangle is laid row by row
constexpr std::size_t kFetchedAhead = 16;      // instances whose boxes are fetched ahead of the one cast
constexpr std::size_t kTiltedAreas = std::size_t{1} << 20;  // sheet areas of tilted placements kept, at most

// The largest float not above x (finite).
float float_below(double x) {
    const float f = static_cast<float>(x);
    return double(f) > x ? std::nextafter(f, -HUGE_VALF) : f;
}

// A rectangle of cells, [i0, i1) x [j0, j1).
struct CellRange {
    std::size_t i0 = 0, i1 = 0, j0 = 0, j1 = 0;
    bool empty() const { return i0 >= i1 || j0 >= j1; }
    CellRange within(const CellRange& r) const {
        return {std::max(i0, r.i0), std::min(i1, r.i1), std::max(j0, r.j0), std::min(j1, r.j1)};
    }
};

// The raster is cast object by object: the placed instances from the lowest up, each over the cells under its
// box. A cell takes the hit nearest to the line's start, of equal ones the least (instance, triangle), so the
// cells are what they are in whatever order the instances come, and a cast of some cells again is one of all.
// An instance whose box lies above every hit of the cells below it is passed over by blocks of cells.
class GroundJudge {
public:
    GroundJudge(const SurveyInput& input, const PlanBox* plan, GroundRaster& raster) : input_(input), raster_(raster) {
        tiled_ = core::tiles_periodically(input.tiling);
        if (tiled_) {
            size_[0] = input.tiling.scene_x_size;
            size_[1] = input.tiling.scene_y_size;
        } else if (plan != nullptr) {
            take_area(*plan);
        }
        surveys_.assign(input.meshes.size(), nullptr);
        closed_.assign(input.meshes.size(), -1);
    }

    GroundSurvey judge(const PlanBox* plan, const std::vector<TracedMove>* moved) {
        GroundSurvey survey;
        // untiled, the area is the instances' plan box: measured in the pass over them where not given
        PlanMeasure measure;
        const bool measuring = !tiled_ && plan == nullptr;
        if (tiled_ || measuring || has_area()) {
            scan(measuring ? &measure : nullptr, survey.solid);
        } else {
            for (const MeshInstance& instance : input_.instances) survey.solid.push_back(closed(instance));
        }
        if (measuring) {
            survey.plan = measure.measure(input_);
            take_area(survey.plan);
        }
        for (int a = 0; a < 2; ++a) {
            survey.area_origin[a] = origin_[a];
            survey.area_size[a] = size_[a];
        }
        if (!has_area() || placed_.empty()) {
            raster_ = GroundRaster{};
            return survey;
        }
        cast(moved);
        number_sheets();
        measure_area();
        score();
        group();
        decide(survey);
        return survey;
    }

private:
    bool has_area() const { return size_[0] > 0.0 && size_[1] > 0.0 && std::isfinite(size_[0] * size_[1]); }
    void take_area(const PlanBox& plan) {
        if (!(plan.lo[0] <= plan.hi[0] && plan.lo[1] <= plan.hi[1])) return;
        for (int a = 0; a < 2; ++a) {
            origin_[a] = plan.lo[a];
            size_[a] = plan.hi[a] - plan.lo[a];
        }
    }

    struct Placed {
        std::uint32_t instance;
        std::uint32_t mesh;
        const HostMesh* host;
        const MeshSurvey* survey;
        const float* transform;
        double inverse[9];  // of the linear part, row-major
        Vec c;              // plan_normal
        std::array<double, 6> box;
    };
    struct Sheet {  // a sheet of a placed instance that is the lowest surface somewhere
        std::uint32_t instance;
        std::uint32_t sheet;
        std::uint32_t cells = 0;
        double area = 0.0;         // projected, every layer
        double inside = -1.0;      // what it covers of the area judged, seen from above (-1 until measured)
        bool small = false;        // too few cells to judge on its own
        bool candidate = false;
        bool ground = false;
    };
    struct Surface {  // of a cell's lowest hit
        double z;
        float gx, gy;  // dz/dx, dz/dy there
    };

    const SurveyInput& input_;
    GroundRaster& raster_;
    bool tiled_ = false;
    double origin_[2] = {0.0, 0.0};
    double size_[2] = {0.0, 0.0};  // of the raster: the tile, or the plan box of the scene
    double area_ = 0.0;            // what a ground covers half of: the tile, or the scene's footprint
    std::vector<const MeshSurvey*> surveys_;
    std::vector<std::int8_t> closed_;  // per mesh: 1 closed, 0 open, -1 not yet read
    // the placed instances in order, their boxes rounded outwards to float, and per mesh its placed instances
    std::vector<std::uint32_t> placed_;
    std::vector<std::array<float, 6>> placed_boxes_;
    std::vector<std::uint32_t> mesh_first_, mesh_placed_;
    double low_ = HUGE_VAL, high_ = -HUGE_VAL;  // the placed instances' reach in z
    std::vector<std::uint8_t> upside_down_;      // per mesh
    double z0_ = 0.0;  // where the vertical lines start, below everything
    double slack_ = 0.0;  // beyond the rounding of a line's distance to a hit
    std::size_t nx_ = 0, ny_ = 0;
    double hx_ = 0.0, hy_ = 0.0;
    // while casting: per cell its hit's distance (+inf where it is to be cast, -inf where it is kept), and per
    // block how many of its cells to be cast are still without a hit and the farthest hit it took
    std::vector<double> t_;
    std::vector<std::uint32_t> open_;
    std::vector<double> reach_;
    std::size_t bx_ = 0;
    std::map<std::uint32_t, PlanEnvelope> envelopes_;  // of the meshes placed many times
    std::vector<std::int32_t> cell_sheet_;  // per cell its entry of sheets_, -1 for none
    std::vector<Sheet> sheets_;
    std::unordered_map<std::uint64_t, std::uint32_t> sheet_index_;
    std::map<std::pair<std::uint32_t, std::array<std::uint64_t, 3>>, std::vector<double>> tilted_areas_;
    std::size_t tilted_kept_ = 0;
    std::map<std::uint32_t, std::vector<double>> mesh_totals_;
    UnionFind groups_;
    std::vector<double> group_inside_;  // per root of groups_: its members' projected area inside the area

    static std::uint64_t key(std::uint32_t instance, std::uint32_t sheet) { return (std::uint64_t{instance} << 32) | sheet; }
    double cell_area() const { return hx_ * hy_; }
    double centre(int axis, std::size_t k) const { return origin_[axis] + (double(k) + 0.5) * (axis == 0 ? hx_ : hy_); }
    std::size_t block_of(std::size_t cell) const { return (cell / nx_ / kBlock) * bx_ + (cell % nx_) / kBlock; }

    const MeshSurvey& mesh_survey(std::uint32_t mesh) {
        if (surveys_[mesh] == nullptr) surveys_[mesh] = &input_.mesh_survey(mesh);
        return *surveys_[mesh];
    }
    // 1 for an instance of a closed mesh, the outside of a solid
    std::uint8_t closed(const MeshInstance& instance) {
        const auto m = static_cast<std::uint32_t>(instance.mesh_id);
        if (closed_[m] < 0) closed_[m] = mesh_survey(m).closed ? 1 : 0;
        return static_cast<std::uint8_t>(closed_[m]);
    }
    const MeshSurvey* placed_survey(const MeshInstance& instance);
    bool placed(const MeshInstance& instance, const std::array<double, 6>& box, bool& upside_down);
    Placed place(std::uint32_t instance);
    void scan(PlanMeasure* plan, std::vector<std::uint8_t>& solid);
    CellRange cells_within(const double lo[2], const double hi[2]) const;
    CellRange rough_cells(const std::array<float, 6>& box) const;
    std::pair<std::size_t, std::size_t> cells_within(int axis, double lo, double hi) const;
    void cast(const std::vector<TracedMove>* moved);
    void cast_instance(std::uint32_t instance, const std::array<float, 6>& rough, const std::vector<CellRange>& cast);
    bool passed_over(const CellRange& cells, double t_low) const;
    bool may_beat(std::size_t cell, double t_low) const;
    bool offer(std::size_t cell, double t, std::uint32_t instance, std::uint32_t triangle);
    double limit(std::size_t cell, std::uint32_t instance) const;
    void object_line(const Placed& p, double x, double y, Vec& o, Vec& d) const;
    void walk_cell(const Placed& p, std::size_t cell, double x, double y);
    void raster_triangles(const Placed& p, const CellRange& cells, double t_low);
    template <class Limit, class OnHit>
    void walk(const Placed& p, double x, double y, const Limit& limit, const OnHit& on_hit) const;
    bool continues(std::uint32_t instance, std::uint32_t sheet, double x, double y, double z, double tolerance);
    void number_sheets();
    Surface surface(std::size_t cell);
    double sheet_area(const Placed& p, std::uint32_t sheet);
    const std::vector<double>& mesh_sheet_totals(std::uint32_t mesh);
    double sheet_inside(const Placed& p, std::uint32_t sheet);
    double seen_inside(const Placed& p, std::uint32_t sheet);
    std::pair<const std::uint32_t*, const std::uint32_t*> placements(std::uint32_t mesh) const {
        return {mesh_placed_.data() + mesh_first_[mesh], mesh_placed_.data() + mesh_first_[mesh + 1]};
    }
    void score();
    void measure_area();
    bool meet(std::size_t i, std::size_t j, double shift_x, double shift_y, double tolerance);
    void join_open_edges();
    void group();
    void decide(GroundSurvey& survey);
    void cover(GroundSurvey& survey, double covered);
};

// The survey of an instance's mesh where the rule places it: null for a mesh left out or without triangles.
const MeshSurvey* GroundJudge::placed_survey(const MeshInstance& instance) {
    const auto m = static_cast<std::size_t>(instance.mesh_id);
    if (m >= input_.meshes.size() || (m < input_.left_out.size() && input_.left_out[m])) return nullptr;
    const MeshSurvey& survey = mesh_survey(static_cast<std::uint32_t>(m));
    return survey.triangles.nodes.empty() ? nullptr : &survey;
}

// Whether the rule places an instance of box `box` (instance_box): its mesh kept, its transform invertible,
// its box finite and, tiled, reaching the tile. Untiled the area is the plan box, which every box reaches.
bool GroundJudge::placed(const MeshInstance& instance, const std::array<double, 6>& box, bool& upside_down) {
    if (placed_survey(instance) == nullptr) return false;
    const float* x = instance.transform;
    const double det = linear_determinant(x);
    if (det == 0.0 || !std::isfinite(det) || !std::isfinite(box[2]) || !std::isfinite(box[5])) return false;
    if (tiled_ && (box[3] < origin_[0] || box[0] > origin_[0] + size_[0] || box[4] < origin_[1] || box[1] > origin_[1] + size_[1])) {
        return false;
    }
    // the world's z axis points down the mesh's: the inverse's last entry, cofactor over determinant, is negative
    const auto cofactor = static_cast<float>(double(x[0]) * x[5] - double(x[1]) * x[4]);
    upside_down = double(cofactor) / det < 0.0;
    return true;
}

GroundJudge::Placed GroundJudge::place(std::uint32_t instance) {
    const MeshInstance& placed = input_.instances[instance];
    const float* x = placed.transform;
    Placed p{instance, static_cast<std::uint32_t>(placed.mesh_id), &input_.meshes[static_cast<std::size_t>(placed.mesh_id)],
             placed_survey(placed), x, {}, plan_normal(x), {}};
    const double det = linear_determinant(x);
    float cof[9];
    transform_cofactor(x, cof);
    // the inverse is the transposed cofactor matrix over the determinant
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) p.inverse[3 * r + c] = double(cof[3 * c + r]) / det;
    }
    const BoxTreeNode& root = p.survey->triangles.nodes.front();
    p.box = world_box(std::array<double, 6>{root.lo[0], root.lo[1], root.lo[2], root.hi[0], root.hi[1], root.hi[2]}, x);
    return p;
}

// The placed instances and what the raster follows from them, and per instance whether it is a solid; each instance
// offered to `plan`, where given.
void GroundJudge::scan(PlanMeasure* plan, std::vector<std::uint8_t>& solid) {
    const std::size_t meshes = input_.meshes.size();
    upside_down_.assign(meshes, 0);
    mesh_first_.assign(meshes + 1, 0);
    placed_.reserve(input_.instances.size());
    placed_boxes_.reserve(input_.instances.size());
    solid.resize(input_.instances.size());
    std::vector<std::uint32_t> mesh_of;  // per entry of placed_
    mesh_of.reserve(input_.instances.size());
    for (std::size_t i = 0; i < input_.instances.size(); ++i) {
        const MeshInstance& instance = input_.instances[i];
        solid[i] = closed(instance);
        const std::array<double, 6> box = instance_box(input_, instance);
        if (plan != nullptr) plan->offer(i, box);
        bool down = false;
        if (!placed(instance, box, down)) continue;
        const auto m = static_cast<std::size_t>(instance.mesh_id);
        mesh_of.push_back(static_cast<std::uint32_t>(m));
        low_ = std::min(low_, box[2]);
        high_ = std::max(high_, box[5]);
        upside_down_[m] = upside_down_[m] || down;
        ++mesh_first_[m + 1];
        placed_.push_back(static_cast<std::uint32_t>(i));
        std::array<float, 6> rough;
        for (int a = 0; a < 3; ++a) {
            // rounded outwards, so that the float box holds the double one
            rough[a] = float_below(box[a]);
            rough[3 + a] = -float_below(-box[3 + a]);
        }
        placed_boxes_.push_back(rough);
    }
    for (std::size_t m = 0; m < meshes; ++m) mesh_first_[m + 1] += mesh_first_[m];
    mesh_placed_.resize(placed_.size());
    std::vector<std::uint32_t> fill(mesh_first_.begin(), mesh_first_.end() - 1);
    for (std::size_t e = 0; e < placed_.size(); ++e) mesh_placed_[fill[mesh_of[e]]++] = placed_[e];
}

std::pair<std::size_t, std::size_t> GroundJudge::cells_within(int axis, double lo, double hi) const {
    const std::size_t n = axis == 0 ? nx_ : ny_;
    const double per_cell = axis == 0 ? 1.0 / hx_ : 1.0 / hy_;
    const auto clamped = [n](double k) { return k <= 0.0 ? std::size_t{0} : k >= double(n) ? n : static_cast<std::size_t>(k); };
    // from an estimate, set right by the centres themselves
    std::size_t first = clamped(std::ceil((lo - origin_[axis]) * per_cell - 0.5));
    while (first > 0 && centre(axis, first - 1) >= lo) --first;
    while (first < n && centre(axis, first) < lo) ++first;
    std::size_t last = clamped(std::floor((hi - origin_[axis]) * per_cell - 0.5) + 1.0);
    while (last < n && centre(axis, last) <= hi) ++last;
    while (last > first && centre(axis, last - 1) > hi) --last;
    return {first, std::max(first, last)};
}

// The cells whose centres lie in the plan box [lo, hi] (edges included).
CellRange GroundJudge::cells_within(const double lo[2], const double hi[2]) const {
    const auto [i0, i1] = cells_within(0, lo[0], hi[0]);
    const auto [j0, j1] = cells_within(1, lo[1], hi[1]);
    return {i0, i1, j0, j1};
}

// Casts the raster: the cells under where the moved instances stood and stand, where the raster of the same
// grid and line start holds the rest; else all of them.
void GroundJudge::cast(const std::vector<TracedMove>* moved) {
    const std::size_t wanted = std::clamp(kCellsPerInstance * placed_.size(), kFewestCells, kMostCells);
    const double h = std::sqrt(size_[0] * size_[1] / double(wanted));
    nx_ = std::clamp<std::size_t>(static_cast<std::size_t>(std::ceil(size_[0] / h)), 1, kMostCells);
    ny_ = std::clamp<std::size_t>(static_cast<std::size_t>(std::ceil(size_[1] / h)), 1, kMostCells / nx_);
    hx_ = size_[0] / double(nx_);
    hy_ = size_[1] / double(ny_);
    z0_ = low_ - 1.0 - 1e-3 * (high_ - low_);
    slack_ = 1e-9 * (1.0 + std::fabs(z0_) + std::fabs(high_) + std::fabs(origin_[0]) + std::fabs(origin_[1]) + size_[0] + size_[1]);
    std::vector<std::uint32_t> placements(input_.meshes.size());
    for (std::size_t m = 0; m < placements.size(); ++m) placements[m] = mesh_first_[m + 1] - mesh_first_[m];
    // the meshes placed many times are looked up through their envelopes: the side an upright instance shows
    // from below is its mesh's from above where it is upside down
    for (std::uint32_t m = 0; m < placements.size(); ++m) {
        if (placements[m] >= kEnvelopeInstances) envelopes_.try_emplace(m, input_.meshes[m], mesh_survey(m).triangles, kEnvelopeCells, upside_down_[m] != 0);
    }
    const std::size_t cells = nx_ * ny_;
    const bool kept = moved != nullptr && raster_.instance.size() == cells && raster_.nx == nx_ && raster_.ny == ny_ &&
                      raster_.low == low_ && raster_.high == high_ && raster_.placements == placements &&
                      raster_.upside_down == upside_down_ && raster_.origin[0] == origin_[0] &&
                      raster_.origin[1] == origin_[1] && raster_.size[0] == size_[0] && raster_.size[1] == size_[1];
    std::vector<CellRange> cast;
    if (kept) {
        for (const TracedMove& move : *moved) {
            MeshInstance before = input_.instances[move.instance];
            std::copy(move.transform, move.transform + 12, before.transform);
            const MeshInstance* const stands[2] = {&before, &input_.instances[move.instance]};
            for (const MeshInstance* at : stands) {
                const std::array<double, 6> box = instance_box(input_, *at);
                bool down = false;
                if (!placed(*at, box, down)) continue;
                const double lo[2] = {box[0], box[1]}, hi[2] = {box[3], box[4]};
                const CellRange range = cells_within(lo, hi);
                if (!range.empty()) cast.push_back(range);
            }
        }
    } else {
        raster_ = GroundRaster{};
        raster_.instance.assign(cells, -1);
        raster_.triangle.assign(cells, 0);
        cast.push_back({0, nx_, 0, ny_});
    }
    raster_.nx = nx_;
    raster_.ny = ny_;
    raster_.low = low_;
    raster_.high = high_;
    raster_.placements = std::move(placements);
    raster_.upside_down = upside_down_;
    for (int a = 0; a < 2; ++a) {
        raster_.origin[a] = origin_[a];
        raster_.size[a] = size_[a];
    }
    if (cast.empty()) return;
    bx_ = (nx_ + kBlock - 1) / kBlock;
    open_.assign(bx_ * ((ny_ + kBlock - 1) / kBlock), 0);
    reach_.assign(open_.size(), -HUGE_VAL);
    t_.assign(cells, -HUGE_VAL);
    for (const CellRange& r : cast) {
        for (std::size_t j = r.j0; j < r.j1; ++j) {
            for (std::size_t i = r.i0; i < r.i1; ++i) {
                const std::size_t k = j * nx_ + i;
                if (t_[k] == HUGE_VAL) continue;
                t_[k] = HUGE_VAL;
                raster_.instance[k] = -1;
                raster_.triangle[k] = 0;
                ++open_[block_of(k)];
            }
        }
    }
    // the placed instances over the cells cast, dealt into bands of their lowest point, lowest first: the
    // lower ones' hits let the boxes of most above them be passed over
    std::vector<std::uint32_t> band_first(kHeightBands + 1, 0);
    std::vector<std::uint32_t> over;  // entries of placed_
    std::vector<std::uint16_t> band;
    const double band_height = (high_ - low_) / double(kHeightBands);
    double cast_lo[2] = {HUGE_VAL, HUGE_VAL}, cast_hi[2] = {-HUGE_VAL, -HUGE_VAL};  // the centres of the cells cast
    for (const CellRange& r : cast) {
        cast_lo[0] = std::min(cast_lo[0], centre(0, r.i0));
        cast_hi[0] = std::max(cast_hi[0], centre(0, r.i1 - 1));
        cast_lo[1] = std::min(cast_lo[1], centre(1, r.j0));
        cast_hi[1] = std::max(cast_hi[1], centre(1, r.j1 - 1));
    }
    for (std::uint32_t e = 0; e < placed_.size(); ++e) {
        const std::array<float, 6>& b = placed_boxes_[e];
        if (b[0] > cast_hi[0] || b[3] < cast_lo[0] || b[1] > cast_hi[1] || b[4] < cast_lo[1]) continue;
        if (kept) {
            const double lo[2] = {b[0], b[1]}, hi[2] = {b[3], b[4]};
            const CellRange range = cells_within(lo, hi);
            if (!std::any_of(cast.begin(), cast.end(), [&](const CellRange& r) { return !range.within(r).empty(); })) continue;
        }
        const double f = band_height > 0.0 ? (double(b[2]) - low_) / band_height : 0.0;
        const auto k = static_cast<std::uint16_t>(std::clamp(f, 0.0, double(kHeightBands - 1)));
        over.push_back(e);
        band.push_back(k);
        ++band_first[k + 1u];
    }
    for (std::size_t k = 0; k < kHeightBands; ++k) band_first[k + 1] += band_first[k];
    std::vector<std::uint32_t> order(over.size());
    for (std::size_t n = 0; n < over.size(); ++n) order[band_first[band[n]]++] = over[n];
    for (std::size_t n = 0; n < order.size(); ++n) {
        // the boxes are read in height order, across memory: fetched some instances ahead
        if (n + kFetchedAhead < order.size()) {
            __builtin_prefetch(&placed_boxes_[order[n + kFetchedAhead]]);
            __builtin_prefetch(&placed_[order[n + kFetchedAhead]]);
        }
        cast_instance(placed_[order[n]], placed_boxes_[order[n]], cast);
    }
    t_ = {};
    open_ = {};
    reach_ = {};
}

// The cells under a box, and a few beside them: cheaper than cells_within, for what may pass over cells.
CellRange GroundJudge::rough_cells(const std::array<float, 6>& box) const {
    CellRange range;
    const auto span = [](double lo, double hi, std::size_t n, std::size_t& first, std::size_t& last) {
        if (!(hi >= 0.0 && lo <= double(n) - 1.0)) return;  // no centre between
        first = lo <= 0.0 ? 0 : static_cast<std::size_t>(lo);
        last = hi >= double(n) - 1.0 ? n : static_cast<std::size_t>(hi) + 2;
    };
    // a centre k lies at k + 0.5 cells from the origin
    span((double(box[0]) - origin_[0]) / hx_ - 0.5, (double(box[3]) - origin_[0]) / hx_ - 0.5, nx_, range.i0, range.i1);
    span((double(box[1]) - origin_[1]) / hy_ - 0.5, (double(box[4]) - origin_[1]) / hy_ - 0.5, ny_, range.j0, range.j1);
    return range;
}

// Whether the cells of `cells` (cast or kept) let an instance whose lines first meet it at t_low pass over them
// all: each block they lie in has every cell to be cast hit nearer.
bool GroundJudge::passed_over(const CellRange& cells, double t_low) const {
    const std::size_t by0 = cells.j0 / kBlock, by1 = (cells.j1 - 1) / kBlock;
    const std::size_t bx0 = cells.i0 / kBlock, bx1 = (cells.i1 - 1) / kBlock;
    for (std::size_t by = by0; by <= by1; ++by) {
        for (std::size_t bx = bx0; bx <= bx1; ++bx) {
            const std::size_t b = by * bx_ + bx;
            if (open_[b] > 0 || !(t_low > reach_[b] + slack_)) return false;
        }
    }
    return true;
}

// Whether an instance whose lines first meet its box at t_low may take the cell: it is to be cast, and the
// hit it holds is not nearer than that.
bool GroundJudge::may_beat(std::size_t cell, double t_low) const {
    const double held = t_[cell];
    return held == HUGE_VAL || (held > -HUGE_VAL && t_low <= held + slack_);
}

// Gives the cell the hit where it comes before the one it holds.
bool GroundJudge::offer(std::size_t cell, double t, std::uint32_t instance, std::uint32_t triangle) {
    const double held = t_[cell];
    const std::int32_t by = raster_.instance[cell];
    if (!(t < held || (t == held && (by < 0 || instance < static_cast<std::uint32_t>(by) ||
                                     (instance == static_cast<std::uint32_t>(by) && triangle < raster_.triangle[cell]))))) {
        return false;
    }
    const std::size_t b = block_of(cell);
    if (by < 0) --open_[b];
    reach_[b] = std::max(reach_[b], t);
    t_[cell] = t;
    raster_.instance[cell] = static_cast<std::int32_t>(instance);
    raster_.triangle[cell] = triangle;
    return true;
}

// How far a line of the cell may look for a hit of `instance` that comes before the one the cell holds: to
// its distance, or just past it where a tie would go to the instance.
double GroundJudge::limit(std::size_t cell, std::uint32_t instance) const {
    const std::int32_t by = raster_.instance[cell];
    if (by < 0) return HUGE_VAL;
    return instance <= static_cast<std::uint32_t>(by) ? std::nextafter(t_[cell], HUGE_VAL) : t_[cell];
}

void GroundJudge::cast_instance(std::uint32_t instance, const std::array<float, 6>& rough, const std::vector<CellRange>& cast) {
    const CellRange reach = rough_cells(rough);
    if (std::all_of(cast.begin(), cast.end(), [&](const CellRange& r) {
            const CellRange cells = reach.within(r);
            return cells.empty() || passed_over(cells, double(rough[2]) - z0_);
        })) {
        return;
    }
    const Placed p = place(instance);
    const double lo[2] = {p.box[0], p.box[1]}, hi[2] = {p.box[3], p.box[4]};
    const CellRange under = cells_within(lo, hi);
    const double t_low = p.box[2] - z0_;
    // an upright instance of a mesh placed many times: the triangle its envelope shows at each cell, where the
    // line meets it (rather than a walk, which through a dense mesh meets thousands of boxes); a mesh of
    // fewer triangles than the cells under it is laid on them triangle by triangle; a larger one walked
    const bool upright = p.inverse[2] == 0.0 && p.inverse[5] == 0.0;
    const std::size_t cells_under = (under.i1 - under.i0) * (under.j1 - under.j0);
    const bool laid = !(upright && envelopes_.count(p.mesh) > 0) && p.host->triangles.size() <= kWalkedTriangles * cells_under;
    for (const CellRange& r : cast) {
        const CellRange cells = under.within(r);
        if (cells.empty()) continue;
        if (laid) {
            raster_triangles(p, cells, t_low);
            continue;
        }
        for (std::size_t j = cells.j0; j < cells.j1; ++j) {
            for (std::size_t i = cells.i0; i < cells.i1; ++i) {
                const std::size_t k = j * nx_ + i;
                if (may_beat(k, t_low)) walk_cell(p, k, centre(0, i), centre(1, j));
            }
        }
    }
}

// Where the line y = const crosses a plan triangle: its x from..to, a rounding wider on either side (a line
// a rounding outside may still meet the triangle in the mesh's own space); empty (from > to) where it
// misses it.
std::pair<double, double> row_span(const std::array<std::array<double, 2>, 3>& plan, double y) {
    double reach = 1.0;
    for (const std::array<double, 2>& p : plan) reach = std::max({reach, std::fabs(p[0]), std::fabs(p[1])});
    const double pad = 1e-9 * reach;
    double from = HUGE_VAL, to = -HUGE_VAL;
    for (std::size_t k = 0; k < 3; ++k) {
        const std::array<double, 2>& a = plan[k];
        const std::array<double, 2>& b = plan[(k + 1) % 3];
        const double low = std::min(a[1], b[1]), high = std::max(a[1], b[1]);
        if (!(low - pad <= y && y <= high + pad)) continue;
        if (high - low <= pad) {
            from = std::min({from, a[0], b[0]});
            to = std::max({to, a[0], b[0]});
            continue;
        }
        const double x = a[0] + (std::clamp(y, low, high) - a[1]) / (b[1] - a[1]) * (b[0] - a[0]);
        from = std::min(from, x);
        to = std::max(to, x);
    }
    return {from - pad, to + pad};
}

// Each triangle of an instance on the cells of `cells` under its plan box, each cell's line tested against it.
void GroundJudge::raster_triangles(const Placed& p, const CellRange& cells, double t_low) {
    const float* m = p.transform;
    const Vec direction{p.inverse[2], p.inverse[5], p.inverse[8]};  // of every line in the mesh's space
    for (std::uint32_t t = 0; t < p.host->triangles.size(); ++t) {
        double lo[2] = {HUGE_VAL, HUGE_VAL}, hi[2] = {-HUGE_VAL, -HUGE_VAL};
        std::array<std::array<double, 2>, 3> plan;
        for (int k = 0; k < 3; ++k) {
            const Vec v = corner(*p.host, p.host->triangles[t], k);
            for (int a = 0; a < 2; ++a) {
                const double w = double(m[4 * a]) * v[0] + double(m[4 * a + 1]) * v[1] + double(m[4 * a + 2]) * v[2] + m[4 * a + 3];
                plan[static_cast<std::size_t>(k)][static_cast<std::size_t>(a)] = w;
                lo[a] = std::min(lo[a], w);
                hi[a] = std::max(hi[a], w);
            }
        }
        // a line a rounding outside the plan triangle may still meet it in the mesh's own space
        for (int a = 0; a < 2; ++a) {
            const double pad = 1e-9 * (1.0 + std::fabs(lo[a]) + std::fabs(hi[a]));
            lo[a] -= pad;
            hi[a] += pad;
        }
        const CellRange covered = cells_within(lo, hi).within(cells);
        if (covered.empty()) continue;
        const LineTriangle triangle(*p.host, t, direction);
        // a triangle over many cells is laid row by row over the stretch it spans there
        const bool by_rows = (covered.i1 - covered.i0) > kSpannedCells;
        for (std::size_t j = covered.j0; j < covered.j1; ++j) {
            std::size_t i0 = covered.i0, i1 = covered.i1;
            if (by_rows) {
                const auto [from, to] = row_span(plan, centre(1, j));
                std::tie(i0, i1) = cells_within(0, from, to);
                i0 = std::max(i0, covered.i0);
                i1 = std::min(i1, covered.i1);
            }
            for (std::size_t i = i0; i < i1; ++i) {
                const std::size_t k = j * nx_ + i;
                if (!may_beat(k, t_low)) continue;
                Vec o, d;
                object_line(p, centre(0, i), centre(1, j), o, d);
                const double hit = triangle.meets(o, d);
                if (hit >= 0.0) offer(k, hit, p.instance, t);
            }
        }
    }
}

void GroundJudge::object_line(const Placed& p, double x, double y, Vec& o, Vec& d) const {
    const float* m = p.transform;
    const Vec w{x - m[3], y - m[7], z0_ - m[11]};
    o = {p.inverse[0] * w[0] + p.inverse[1] * w[1] + p.inverse[2] * w[2],
         p.inverse[3] * w[0] + p.inverse[4] * w[1] + p.inverse[5] * w[2],
         p.inverse[6] * w[0] + p.inverse[7] * w[1] + p.inverse[8] * w[2]};
    d = {p.inverse[2], p.inverse[5], p.inverse[8]};
}

template <class Limit, class OnHit>
void GroundJudge::walk(const Placed& p, double x, double y, const Limit& limit, const OnHit& on_hit) const {
    Vec o, d;
    object_line(p, x, y, o, d);
    walk_mesh(*p.host, p.survey->triangles, o, d, limit, on_hit);
}

// The line of a cell through one instance: the hit its envelope shows there where it has one, else a walk of
// its mesh's tree.
void GroundJudge::walk_cell(const Placed& p, std::size_t cell, double x, double y) {
    Vec o, d;
    object_line(p, x, y, o, d);
    const auto envelope = envelopes_.find(p.mesh);
    std::uint32_t near[5];
    if (envelope != envelopes_.end() && d[0] == 0.0 && d[1] == 0.0 && envelope->second.near(o[0], o[1], d[2] > 0.0, near)) {
        double seen = HUGE_VAL;
        std::uint32_t shown = PlanEnvelope::kNone;
        for (const std::uint32_t triangle : near) {
            const double t = triangle == PlanEnvelope::kNone ? -1.0 : line_meets(*p.host, triangle, o, d);
            if (t >= 0.0 && (t < seen || (t == seen && triangle < shown))) {
                seen = t;
                shown = triangle;
            }
        }
        if (shown != PlanEnvelope::kNone) {
            offer(cell, seen, p.instance, shown);
            return;
        }
    }
    walk_mesh(*p.host, p.survey->triangles, o, d, [&] { return limit(cell, p.instance); }, [&](std::uint32_t triangle, double t) {
        offer(cell, t, p.instance, triangle);
        return false;
    });
}

bool GroundJudge::continues(std::uint32_t instance, std::uint32_t sheet, double x, double y, double z, double tolerance) {
    const Placed p = place(instance);
    const std::vector<std::uint32_t>& sheet_of = p.survey->sheet_of_triangle;
    bool found = false;
    walk(p, x, y, [] { return HUGE_VAL; }, [&](std::uint32_t triangle, double t) {
        found = sheet_of[triangle] == sheet && std::fabs(z0_ + t - z) > tolerance;
        return found;
    });
    return found;
}

// The sheets the cells show, numbered as the cells in rows first show them.
void GroundJudge::number_sheets() {
    cell_sheet_.assign(raster_.instance.size(), -1);
    std::uint64_t last = ~std::uint64_t{0};
    std::int32_t last_entry = -1;
    for (std::size_t k = 0; k < raster_.instance.size(); ++k) {
        const std::int32_t instance = raster_.instance[k];
        if (instance < 0) continue;
        const auto i = static_cast<std::uint32_t>(instance);
        const std::uint32_t sheet = mesh_survey(static_cast<std::uint32_t>(input_.instances[i].mesh_id)).sheet_of_triangle[raster_.triangle[k]];
        const std::uint64_t at = key(i, sheet);
        if (at != last) {
            const auto [entry, added] = sheet_index_.try_emplace(at, static_cast<std::uint32_t>(sheets_.size()));
            if (added) sheets_.push_back(Sheet{i, sheet});
            last = at;
            last_entry = static_cast<std::int32_t>(entry->second);
        }
        cell_sheet_[k] = last_entry;
        ++sheets_[static_cast<std::size_t>(last_entry)].cells;
    }
}

// The height and the slopes of the cell's lowest surface at its centre.
GroundJudge::Surface GroundJudge::surface(std::size_t cell) {
    const Placed p = place(static_cast<std::uint32_t>(raster_.instance[cell]));
    const std::uint32_t triangle = raster_.triangle[cell];
    Vec o, d;
    object_line(p, centre(0, cell % nx_), centre(1, cell / nx_), o, d);
    Surface s{z0_ + line_meets(*p.host, triangle, o, d), 0.0f, 0.0f};
    // the world plane of the triangle met, for the heights beside the cell's centre
    Vec w[3];
    const std::array<std::int32_t, 3>& t = p.host->triangles[triangle];
    for (int k = 0; k < 3; ++k) {
        const Vec v = corner(*p.host, t, k);
        for (int r = 0; r < 3; ++r) {
            w[k][r] = double(p.transform[4 * r]) * v[0] + double(p.transform[4 * r + 1]) * v[1] +
                      double(p.transform[4 * r + 2]) * v[2] + p.transform[4 * r + 3];
        }
    }
    const Vec n = cross(sub(w[1], w[0]), sub(w[2], w[0]));
    if (n[2] != 0.0) {
        s.gx = static_cast<float>(-n[0] / n[2]);
        s.gy = static_cast<float>(-n[1] / n[2]);
    }
    return s;
}

// A placement's projected area of a sheet. A tilted placement's areas of all its sheets are kept per tilt
// while they fit in kTiltedAreas values (the placements of one tilt read them again); past that each is
// measured where read, over the sheet's triangles in the order the whole would be.
double GroundJudge::sheet_area(const Placed& p, std::uint32_t sheet) {
    if (p.c[0] == 0.0 && p.c[1] == 0.0) return std::fabs(p.c[2]) * p.survey->plan_area[sheet];
    std::array<std::uint64_t, 3> bits;
    for (int a = 0; a < 3; ++a) std::memcpy(&bits[a], &p.c[a], sizeof(double));
    const auto at = tilted_areas_.find({p.mesh, bits});
    if (at != tilted_areas_.end()) return at->second[sheet];
    if (tilted_kept_ + p.survey->sheets <= kTiltedAreas) {
        tilted_kept_ += p.survey->sheets;
        return tilted_areas_.emplace(std::make_pair(p.mesh, bits), sheet_plan_areas(*p.host, *p.survey, p.c)).first->second[sheet];
    }
    double area = 0.0;
    for (std::uint32_t k = p.survey->sheet_first[sheet]; k < p.survey->sheet_first[sheet + 1]; ++k) {
        area += 0.5 * std::fabs(dot(p.c, area_vector2(*p.host, p.host->triangles[p.survey->sheet_triangles[k]])));
    }
    return area;
}

double GroundJudge::sheet_inside(const Placed& p, std::uint32_t sheet) {
    PlanBox box;
    for (int a = 0; a < 2; ++a) {
        box.lo[a] = p.box[a];
        box.hi[a] = p.box[3 + a];
    }
    if (box_inside(box, origin_, size_)) return sheet_area(p, sheet);
    const double hi[2] = {origin_[0] + size_[0], origin_[1] + size_[1]};
    return sheet_area_inside(*p.host, *p.survey, p.transform, sheet, origin_, hi);
}

// What a sheet covers of the area seen from above: a closed sheet shows each place twice in its layers (its top
// and its bottom), a ground sheet (the lowest over most of its layers) about once.
double GroundJudge::seen_inside(const Placed& p, std::uint32_t sheet) {
    return sheet_inside(p, sheet) * (p.survey->closed ? 0.5 : 1.0);
}

const std::vector<double>& GroundJudge::mesh_sheet_totals(std::uint32_t mesh) {
    auto [at, added] = mesh_totals_.try_emplace(mesh);
    if (!added) return at->second;
    const MeshSurvey& survey = mesh_survey(mesh);
    std::vector<double> totals(survey.sheets, 0.0);
    double level = 0.0;  // the plan scale of the instances that keep the mesh's z axis up
    const auto [first, last] = placements(mesh);
    for (const std::uint32_t* k = first; k != last; ++k) {
        const Placed p = place(*k);
        if (p.c[0] == 0.0 && p.c[1] == 0.0) {
            level += std::fabs(p.c[2]);
            continue;
        }
        for (std::uint32_t s = 0; s < survey.sheets; ++s) totals[s] += sheet_area(p, s);
    }
    for (std::uint32_t s = 0; s < survey.sheets; ++s) totals[s] += level * survey.plan_area[s];
    at->second = std::move(totals);
    return at->second;
}

// Judges each sheet that is the lowest somewhere: on its own cells when it has enough of them, else with the
// other instances of its mesh.
void GroundJudge::score() {
    struct Class {
        double lowest = 0.0;  // the cells of all its sheets, times their layers
        bool judged = false;
        bool candidate = false;
    };
    std::map<std::pair<std::uint32_t, std::uint32_t>, Class> classes;
    for (Sheet& e : sheets_) {
        const Placed p = place(e.instance);
        e.area = sheet_area(p, e.sheet);
        const double lowest = double(e.cells) * cell_area() * (p.survey->closed ? 2.0 : 1.0);
        classes[{p.mesh, e.sheet}].lowest += lowest;
        if (!(e.area > 0.0)) continue;
        e.small = e.area < kJudgedCells * cell_area();
        // the share inside the area is measured only where the whole cannot decide
        e.candidate = !e.small && (lowest >= kLowestShare * e.area || lowest >= kLowestShare * sheet_inside(p, e.sheet));
    }
    for (Sheet& e : sheets_) {
        if (!e.small) continue;
        const auto mesh = static_cast<std::uint32_t>(input_.instances[e.instance].mesh_id);
        Class& c = classes[{mesh, e.sheet}];
        if (!c.judged) {
            c.judged = true;
            c.candidate = c.lowest >= kLowestShare * mesh_sheet_totals(mesh)[e.sheet];
        }
        e.candidate = c.candidate;
    }
}

// The area a ground must cover half of: the tile; without tiling the scene's footprint, the cells over which
// any surface lies, which neither the scene's empty corners (a field turned about z) nor a far object's
// empty surroundings enlarge.
void GroundJudge::measure_area() {
    if (tiled_) {
        area_ = size_[0] * size_[1];
        return;
    }
    std::size_t covered = 0;
    for (const std::int32_t sheet : cell_sheet_) covered += sheet >= 0 ? 1 : 0;
    area_ = double(covered) * cell_area();
}

// Two neighbouring cells whose lowest surfaces are different sheets (the second one's centre moved by the
// shift, across a tile wall): the sheets meet when their planes reach one height between the cells and
// neither goes on under (or over) the other's cell. Their planes meet at the midpoint only where the surface
// goes on without a bend (tiles of one plane, a DEM's posts of other spacings); at a bend the sheets' open
// edges meet (join_open_edges).
bool GroundJudge::meet(std::size_t i, std::size_t j, double shift_x, double shift_y, double tolerance) {
    const Surface a = surface(i);
    const Surface b = surface(j);
    const double xi = centre(0, i % nx_), yi = centre(1, i / nx_);
    const double xj = centre(0, j % nx_) + shift_x, yj = centre(1, j / nx_) + shift_y;
    const double mx = 0.5 * (xi + xj), my = 0.5 * (yi + yj);
    const double ha = a.z + double(a.gx) * (mx - xi) + double(a.gy) * (my - yi);
    const double hb = b.z + double(b.gx) * (mx - xj) + double(b.gy) * (my - yj);
    if (!(std::fabs(ha - hb) <= tolerance)) return false;
    const Sheet& sa = sheets_[static_cast<std::size_t>(cell_sheet_[i])];
    const Sheet& sb = sheets_[static_cast<std::size_t>(cell_sheet_[j])];
    return !continues(sa.instance, sa.sheet, xj, yj, b.z, tolerance) &&
           !continues(sb.instance, sb.sheet, xi - shift_x, yi - shift_y, a.z, tolerance);
}

void GroundJudge::join_open_edges() {
    struct Edge {
        std::array<double, 3> a, b;
        std::uint32_t sheet;  // entry of sheets_
    };
    std::vector<Edge> edges;
    double reach = 0.0;
    for (std::uint32_t e = 0; e < sheets_.size(); ++e) {
        if (!sheets_[e].candidate) continue;
        const Placed p = place(sheets_[e].instance);
        const MeshSurvey& survey = *p.survey;
        const std::uint32_t s = sheets_[e].sheet;
        for (std::uint32_t k = survey.edge_first[s]; k < survey.edge_first[s + 1]; ++k) {
            Edge edge{{}, {}, e};
            for (int end = 0; end < 2; ++end) {
                const std::array<float, 3>& v = p.host->vertices[static_cast<std::size_t>(survey.open_edges[k][end])];
                std::array<double, 3>& w = end == 0 ? edge.a : edge.b;
                for (int r = 0; r < 3; ++r) {
                    w[r] = double(p.transform[4 * r]) * v[0] + double(p.transform[4 * r + 1]) * v[1] +
                           double(p.transform[4 * r + 2]) * v[2] + p.transform[4 * r + 3];
                    reach = std::max(reach, std::fabs(w[r]));
                }
            }
            edges.push_back(edge);
        }
    }
    if (edges.size() < 2) return;
    const double tolerance = double(seam_tolerance(static_cast<float>(reach)));
    // an edge on a tile wall also stands on the opposite wall, where the tiles repeat
    if (tiled_) {
        const std::size_t count = edges.size();
        for (std::size_t k = 0; k < count; ++k) {
            for (int axis = 0; axis < 2; ++axis) {
                const double wall = origin_[axis] + size_[axis];
                if (std::fabs(edges[k].a[axis] - wall) <= tolerance && std::fabs(edges[k].b[axis] - wall) <= tolerance) {
                    Edge copy = edges[k];
                    copy.a[axis] -= size_[axis];
                    copy.b[axis] -= size_[axis];
                    edges.push_back(copy);
                }
            }
        }
    }
    // edges by the cell of their midpoint, cells twice the tolerance wide: a match's midpoint lies within the
    // tolerance of the edge's, in its cell or, along each axis, the neighbour on the nearer side; an open
    // hash table of the cells, each the head of a list of its edges
    const double cell = 2.0 * tolerance;
    const auto key = [](std::int64_t x, std::int64_t y, std::int64_t z) {
        std::uint64_t h = static_cast<std::uint64_t>(x) * 0x9E3779B97F4A7C15ull;
        h ^= static_cast<std::uint64_t>(y) * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
        h ^= static_cast<std::uint64_t>(z) * 0x165667B19E3779F9ull + (h << 6) + (h >> 2);
        return h;
    };
    constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
    const std::size_t slots = std::bit_ceil(2 * edges.size());
    std::vector<std::pair<std::uint64_t, std::uint32_t>> heads(slots, {0, kEmpty});
    std::vector<std::uint32_t> next(edges.size(), kEmpty);
    const auto slot_of = [&](std::uint64_t k) {
        std::size_t at = static_cast<std::size_t>(k) & (slots - 1);
        while (heads[at].second != kEmpty && heads[at].first != k) at = (at + 1) & (slots - 1);
        return at;
    };
    std::vector<std::array<double, 3>> scaled(edges.size());  // midpoints in cells
    for (std::uint32_t k = 0; k < edges.size(); ++k) {
        std::int64_t c[3];
        for (int a = 0; a < 3; ++a) {
            scaled[k][static_cast<std::size_t>(a)] = 0.5 * (edges[k].a[static_cast<std::size_t>(a)] + edges[k].b[static_cast<std::size_t>(a)]) / cell;
            c[a] = static_cast<std::int64_t>(std::floor(scaled[k][static_cast<std::size_t>(a)]));
        }
        const std::uint64_t at_key = key(c[0], c[1], c[2]);
        std::pair<std::uint64_t, std::uint32_t>& head = heads[slot_of(at_key)];
        next[k] = head.second;
        head = {at_key, k};
    }
    const auto near = [&](const std::array<double, 3>& u, const std::array<double, 3>& v) {
        return std::fabs(u[0] - v[0]) <= tolerance && std::fabs(u[1] - v[1]) <= tolerance && std::fabs(u[2] - v[2]) <= tolerance;
    };
    for (std::uint32_t k = 0; k < edges.size(); ++k) {
        const Edge& edge = edges[k];
        // per axis the cells a match may lie in: this one and the nearer neighbour, both where the midpoint
        // lies within rounding of the cell's middle
        std::int64_t from[3], to[3];
        for (int a = 0; a < 3; ++a) {
            const double at = scaled[k][static_cast<std::size_t>(a)];
            const auto c = static_cast<std::int64_t>(std::floor(at));
            const double part = at - double(c);
            from[a] = part > 0.5 + 1e-6 ? c : c - 1;
            to[a] = part < 0.5 - 1e-6 ? c : c + 1;
        }
        for (std::int64_t x = from[0]; x <= to[0]; ++x) {
            for (std::int64_t y = from[1]; y <= to[1]; ++y) {
                for (std::int64_t z = from[2]; z <= to[2]; ++z) {
                    for (std::uint32_t o = heads[slot_of(key(x, y, z))].second; o != kEmpty; o = next[o]) {
                        const Edge& other = edges[o];
                        if (other.sheet == edge.sheet || groups_.root(other.sheet) == groups_.root(edge.sheet)) continue;
                        if ((near(edge.a, other.a) && near(edge.b, other.b)) || (near(edge.a, other.b) && near(edge.b, other.a))) {
                            groups_.join(edge.sheet, other.sheet);
                        }
                    }
                }
            }
        }
    }
}

void GroundJudge::group() {
    groups_.reset(sheets_.size());
    join_open_edges();
    const auto candidate = [&](std::size_t cell) {
        const std::int32_t e = cell_sheet_[cell];
        return e >= 0 && sheets_[static_cast<std::size_t>(e)].candidate;
    };
    // one height to within the rounding of the planes' float slopes and corners, far below a leaf's gap
    // above the soil
    const double tolerance = 1e-3 * std::max(hx_, hy_);
    const auto link = [&](std::size_t i, std::size_t j, double shift_x, double shift_y) {
        if (!candidate(j)) return;
        const auto a = static_cast<std::uint32_t>(cell_sheet_[i]), b = static_cast<std::uint32_t>(cell_sheet_[j]);
        if (groups_.root(a) != groups_.root(b) && meet(i, j, shift_x, shift_y, tolerance)) groups_.join(a, b);
    };
    for (std::size_t j = 0; j < ny_; ++j) {
        for (std::size_t i = 0; i < nx_; ++i) {
            const std::size_t at = j * nx_ + i;
            if (!candidate(at)) continue;
            if (i + 1 < nx_) link(at, at + 1, 0.0, 0.0);
            if (j + 1 < ny_) link(at, at + nx_, 0.0, 0.0);
            // the last column's neighbour across the wall is the first, where the tiles repeat
            if (tiled_ && i + 1 == nx_ && nx_ > 1) link(at, at + 1 - nx_, size_[0], 0.0);
            if (tiled_ && j + 1 == ny_ && ny_ > 1) link(at, i, 0.0, size_[1]);
        }
    }
    group_inside_.assign(sheets_.size(), 0.0);
    for (std::uint32_t e = 0; e < sheets_.size(); ++e) {
        if (!sheets_[e].candidate) continue;
        sheets_[e].inside = seen_inside(place(sheets_[e].instance), sheets_[e].sheet);
        group_inside_[groups_.root(e)] += sheets_[e].inside;
    }
    for (std::uint32_t e = 0; e < sheets_.size(); ++e) {
        sheets_[e].ground = sheets_[e].candidate && area_ > 0.0 && group_inside_[groups_.root(e)] >= kGroundCover * area_;
    }
}

void GroundJudge::decide(GroundSurvey& survey) {
    // a mesh's sheet too small to judge alone is ground where most of its mesh's candidates are
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::array<double, 2>> shares;  // ground, candidate area
    std::vector<char> any_ground(input_.meshes.size(), 0);
    for (const Sheet& e : sheets_) {
        if (!e.candidate) continue;
        const auto mesh = static_cast<std::uint32_t>(input_.instances[e.instance].mesh_id);
        std::array<double, 2>& share = shares[{mesh, e.sheet}];
        share[0] += e.ground ? e.area : 0.0;
        share[1] += e.area;
        any_ground[mesh] = any_ground[mesh] || e.ground;
    }
    const auto mesh_ground = [&](std::uint32_t mesh, std::uint32_t sheet) {
        const auto at = shares.find({mesh, sheet});
        return at != shares.end() && at->second[0] > 0.0 && at->second[0] >= 0.5 * at->second[1];
    };
    double covered = 0.0;
    for (std::uint32_t mesh = 0; mesh < any_ground.size(); ++mesh) {
        if (!any_ground[mesh]) continue;
        const std::uint32_t sheets = mesh_survey(mesh).sheets;
        const auto [first, last] = placements(mesh);
        for (const std::uint32_t* k = first; k != last; ++k) {
            const Placed p = place(*k);
            double total = 0.0, ground = 0.0, inside = 0.0;
            for (std::uint32_t s = 0; s < sheets; ++s) {
                const double area = sheet_area(p, s);
                total += area;
                const auto at = sheet_index_.find(key(*k, s));
                const bool small = at == sheet_index_.end() ? area < kJudgedCells * cell_area() : sheets_[at->second].small;
                if (!((at != sheet_index_.end() && sheets_[at->second].ground) || (small && mesh_ground(mesh, s)))) continue;
                ground += area;
                inside += seen_inside(p, s);
            }
            if (!(total > 0.0 && ground >= 0.5 * total)) continue;
            survey.solid[p.instance] = 1;
            survey.ground.push_back(p.instance);
            covered += inside;
        }
    }
    std::sort(survey.ground.begin(), survey.ground.end());
    cover(survey, covered);
}

void GroundJudge::cover(GroundSurvey& survey, double covered) {
    const double area = area_;
    const auto box_of = [&](const std::vector<std::size_t>& instances) {
        PlanBox box;
        for (const std::size_t i : instances) {
            const auto m = static_cast<std::size_t>(input_.instances[i].mesh_id);
            extend(box, instance_plan_box(input_.meshes[m], input_.mesh_survey(m), input_.instances[i].transform));
        }
        return box;
    };
    GroundCover& cover = survey.cover;
    if (!(area > 0.0)) return;  // nothing seen from above
    if (!survey.ground.empty()) {
        cover.instances = survey.ground;
        cover.box = box_of(cover.instances);
        cover.covered = std::min(1.0, covered / area);
        cover.spans = box_spans(cover.box, size_);
        return;
    }
    // no ground: the group of candidates that spans the area and covers most of it, a ground placed beside it
    // (of groups that cover as much, the one of the first sheet, however the groups were joined)
    std::vector<std::pair<std::uint32_t, std::vector<std::size_t>>> members;  // per group, its root and instances
    std::unordered_map<std::uint32_t, std::size_t> group_of;                   // root: entry of members
    for (std::uint32_t e = 0; e < sheets_.size(); ++e) {
        if (!sheets_[e].candidate) continue;
        const std::uint32_t root = groups_.root(e);
        const auto [at, added] = group_of.try_emplace(root, members.size());
        if (added) members.push_back({root, {}});
        members[at->second].second.push_back(sheets_[e].instance);
    }
    for (auto& [root, instances] : members) {
        std::sort(instances.begin(), instances.end());
        instances.erase(std::unique(instances.begin(), instances.end()), instances.end());
        const double share = std::min(1.0, group_inside_[root] / area);
        if (!(share > cover.covered) && !cover.instances.empty()) continue;
        const PlanBox box = box_of(instances);
        if (!box_spans(box, size_)) continue;
        cover = GroundCover{instances, box, share, true};
    }
}

}  // namespace

GroundSurvey survey_ground(const SurveyInput& input, const PlanBox* plan, GroundRaster& raster,
                           const std::vector<TracedMove>* moved) {
    return GroundJudge(input, plan, raster).judge(plan, moved);
}

}  // namespace vorn::backend
