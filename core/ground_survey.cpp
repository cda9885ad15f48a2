#include "core/ground_survey.h"

#include <algorithm>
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
    if (!survey.closed) {
        // each use of a welded edge as (ends, triangle, side); a run of uses of odd length is an open edge
        struct Use {
            std::uint64_t ends;
            std::uint32_t triangle;
            std::uint32_t side;
        };
        std::vector<Use> uses;
        uses.reserve(3 * n);
        for (std::size_t t = 0; t < n; ++t) {
            for (std::uint32_t k = 0; k < 3; ++k) {
                const std::uint32_t a = id(mesh.triangles[t][k]), b = id(mesh.triangles[t][(k + 1) % 3]);
                if (a == b) continue;  // a collapsed edge ends nothing
                uses.push_back({(std::uint64_t{std::min(a, b)} << 32) | std::max(a, b), static_cast<std::uint32_t>(t), k});
            }
        }
        std::sort(uses.begin(), uses.end(), [](const Use& x, const Use& y) {
            return x.ends != y.ends ? x.ends < y.ends : x.triangle < y.triangle;
        });
        std::vector<std::pair<std::uint32_t, std::array<std::int32_t, 2>>> open;  // (sheet, vertices)
        for (std::size_t run = 0; run < uses.size();) {
            std::size_t end = run;
            while (end < uses.size() && uses[end].ends == uses[run].ends) ++end;
            if ((end - run) % 2 == 1) {
                const auto& t = mesh.triangles[uses[run].triangle];
                const std::uint32_t k = uses[run].side;
                open.push_back({survey.sheet_of_triangle[uses[run].triangle], {t[k], t[(k + 1) % 3]}});
            }
            run = end;
        }
        std::stable_sort(open.begin(), open.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
        survey.edge_first.assign(survey.sheets + 1, 0);
        survey.open_edges.reserve(open.size());
        for (const auto& [sheet, ends] : open) {
            ++survey.edge_first[sheet + 1];
            survey.open_edges.push_back(ends);
        }
        for (std::uint32_t s = 0; s < survey.sheets; ++s) survey.edge_first[s + 1] += survey.edge_first[s];
    } else {
        survey.edge_first.assign(survey.sheets + 1, 0);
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

PlanBox scene_plan_box(const SurveyInput& input) {
    PlanBox plan;
    // Each instance's box bounds its reach; the tree measures the reach exactly only of those whose box
    // could pass the best so far, in the order of their boxes.
    struct Bound {
        double reach;
        std::size_t instance;
    };
    std::vector<Bound> bounds[4];
    for (std::size_t i = 0; i < input.instances.size(); ++i) {
        const MeshInstance& instance = input.instances[i];
        const auto m = static_cast<std::size_t>(instance.mesh_id);
        // the box of the triangles, the very floats of the root of survey_mesh's tree (a mesh has triangles)
        const std::array<float, 6>& root = mesh_box(input.meshes[m]);
        const std::array<double, 6> box = world_box(
            std::array<double, 6>{root[0], root[1], root[2], root[3], root[4], root[5]}, instance.transform);
        for (int a = 0; a < 2; ++a) {
            bounds[2 * a].push_back({-box[a], i});
            bounds[2 * a + 1].push_back({box[3 + a], i});
        }
    }
    for (int k = 0; k < 4; ++k) {
        const int a = k / 2;
        const bool upper = k % 2 == 1;
        // farthest first from a heap: the walk stops after a few, so the rest need no order
        const auto after = [](const Bound& x, const Bound& y) {
            return x.reach != y.reach ? x.reach < y.reach : x.instance > y.instance;
        };
        std::vector<Bound>& heap = bounds[k];
        std::make_heap(heap.begin(), heap.end(), after);
        double best = -HUGE_VAL;
        while (!heap.empty()) {
            std::pop_heap(heap.begin(), heap.end(), after);
            const Bound b = heap.back();
            heap.pop_back();
            if (!(b.reach > best)) break;
            const MeshInstance& instance = input.instances[b.instance];
            const auto m = static_cast<std::size_t>(instance.mesh_id);
            const auto [lo, hi] = row_ends(input.meshes[m], mesh_box(input.meshes[m]),
                                           [&]() -> const MeshSurvey& { return input.mesh_survey(m); }, instance.transform, a);
            best = std::max(best, upper ? hi + instance.transform[4 * a + 3] : -(lo + instance.transform[4 * a + 3]));
        }
        if (upper) {
            plan.hi[a] = best;
        } else {
            plan.lo[a] = -best;
        }
    }
    return plan;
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
// (edges and corners count as inside, so a line through a shared edge meets both triangles).
double line_meets(const HostMesh& mesh, std::uint32_t triangle, const Vec& o, const Vec& d) {
    const std::array<std::int32_t, 3>& t = mesh.triangles[triangle];
    const Vec a = corner(mesh, t, 0);
    const Vec e1 = sub(corner(mesh, t, 1), a), e2 = sub(corner(mesh, t, 2), a);
    const Vec q = cross(d, e2);
    const double det = dot(e1, q);
    if (det == 0.0) return -1.0;
    const Vec s = sub(o, a);
    const double u = dot(s, q) / det;
    if (u < 0.0 || u > 1.0) return -1.0;
    const Vec r = cross(s, e1);
    const double v = dot(d, r) / det;
    if (v < 0.0 || u + v > 1.0) return -1.0;
    return dot(e2, r) / det;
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
constexpr std::size_t kCastBlock = 16;  // cells per side of a block cast together

class GroundJudge {
public:
    GroundJudge(const SurveyInput& input, const PlanBox& plan) : input_(input) {
        if (core::tiles_periodically(input.tiling)) {
            tiled_ = true;
            size_[0] = input.tiling.scene_x_size;
            size_[1] = input.tiling.scene_y_size;
        } else if (plan.lo[0] <= plan.hi[0] && plan.lo[1] <= plan.hi[1]) {
            for (int a = 0; a < 2; ++a) {
                origin_[a] = plan.lo[a];
                size_[a] = plan.hi[a] - plan.lo[a];
            }
        }
    }

    GroundSurvey judge() {
        GroundSurvey survey;
        survey.solid.assign(input_.instances.size(), 0);
        for (std::size_t i = 0; i < input_.instances.size(); ++i) {
            survey.solid[i] = input_.mesh_survey(static_cast<std::size_t>(input_.instances[i].mesh_id)).closed ? 1 : 0;
        }
        for (int a = 0; a < 2; ++a) {
            survey.area_origin[a] = origin_[a];
            survey.area_size[a] = size_[a];
        }
        if (!(size_[0] > 0.0 && size_[1] > 0.0 && std::isfinite(size_[0] * size_[1]))) return survey;
        place();
        if (placed_.empty()) return survey;
        cast();
        measure_area();
        score();
        group();
        decide(survey);
        return survey;
    }

private:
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
    struct Hit {
        double t = HUGE_VAL;
        std::int32_t placed = -1;
        std::uint32_t triangle = 0;
    };
    struct Cell {
        std::int32_t sheet = -1;  // entry of sheets_
        float gx = 0.0f, gy = 0.0f;  // dz/dx, dz/dy of the surface there
        double z = 0.0;
    };
    struct Sheet {  // a sheet of a placed instance that is the lowest surface somewhere
        std::uint32_t placed;
        std::uint32_t sheet;
        std::uint32_t cells = 0;
        double area = 0.0;         // projected, every layer
        double inside = -1.0;      // what it covers of the area judged, seen from above (-1 until measured)
        bool small = false;        // too few cells to judge on its own
        bool candidate = false;
        bool ground = false;
    };

    const SurveyInput& input_;
    bool tiled_ = false;
    double origin_[2] = {0.0, 0.0};
    double size_[2] = {0.0, 0.0};  // of the raster: the tile, or the plan box of the scene
    double area_ = 0.0;            // what a ground covers half of: the tile, or the scene's footprint
    std::vector<Placed> placed_;
    std::vector<std::vector<std::uint32_t>> placed_of_mesh_;
    BoxTree top_;
    std::vector<std::array<double, 6>> leaf_boxes_;  // placed_[top_.order[k]].box at k: the leaves' boxes in a row
    double z0_ = 0.0;  // where the vertical lines start, below everything
    std::size_t nx_ = 0, ny_ = 0;
    double hx_ = 0.0, hy_ = 0.0;
    std::vector<Cell> cells_;
    std::vector<Sheet> sheets_;
    std::unordered_map<std::uint64_t, std::uint32_t> sheet_index_;
    std::map<std::pair<std::uint32_t, std::array<std::uint64_t, 3>>, std::vector<double>> tilted_areas_;
    std::map<std::uint32_t, std::vector<double>> mesh_totals_;
    std::map<std::uint32_t, PlanEnvelope> envelopes_;  // of the meshes placed many times
    UnionFind groups_;
    std::vector<double> group_inside_;  // per root of groups_: its members' projected area inside the area

    static std::uint64_t key(std::uint32_t placed, std::uint32_t sheet) { return (std::uint64_t{placed} << 32) | sheet; }
    double cell_area() const { return hx_ * hy_; }
    double centre(int axis, std::size_t k) const { return origin_[axis] + (double(k) + 0.5) * (axis == 0 ? hx_ : hy_); }

    void place();
    void cast();
    Hit lowest(double x, double y) const;
    void object_line(const Placed& p, double x, double y, Vec& o, Vec& d) const;
    template <class Limit, class OnHit>
    void walk(std::uint32_t placed, double x, double y, const Limit& limit, const OnHit& on_hit) const;
    void closest_in(std::uint32_t placed, double x, double y, Hit& best) const;
    bool continues(std::uint32_t p, std::uint32_t sheet, double x, double y, double z, double tolerance) const;
    Cell cell_of(const Hit& hit);
    double sheet_area(const Placed& p, std::uint32_t sheet);
    const std::vector<double>& mesh_sheet_totals(std::uint32_t mesh);
    double sheet_inside(const Placed& p, std::uint32_t sheet);
    double seen_inside(const Placed& p, std::uint32_t sheet);
    void score();
    void measure_area();
    bool meet(std::size_t i, std::size_t j, double shift_x, double shift_y, double tolerance) const;
    void join_open_edges();
    void group();
    void decide(GroundSurvey& survey);
    void cover(GroundSurvey& survey, double covered);
};

void GroundJudge::place() {
    const std::size_t meshes = input_.meshes.size();
    placed_of_mesh_.assign(meshes, {});
    double low = HUGE_VAL, high = -HUGE_VAL;
    for (std::size_t i = 0; i < input_.instances.size(); ++i) {
        const MeshInstance& instance = input_.instances[i];
        const auto m = static_cast<std::size_t>(instance.mesh_id);
        if (m >= meshes || (m < input_.left_out.size() && input_.left_out[m])) continue;
        const MeshSurvey& survey = input_.mesh_survey(m);
        if (survey.triangles.nodes.empty()) continue;
        const float* x = instance.transform;
        const double det = linear_determinant(x);
        if (det == 0.0 || !std::isfinite(det)) continue;
        Placed p{static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(m), &input_.meshes[m], &survey, x, {}, plan_normal(x), {}};
        float cof[9];
        transform_cofactor(x, cof);
        // the inverse is the transposed cofactor matrix over the determinant
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) p.inverse[3 * r + c] = double(cof[3 * c + r]) / det;
        }
        const BoxTreeNode& root = survey.triangles.nodes.front();
        p.box = world_box(std::array<double, 6>{root.lo[0], root.lo[1], root.lo[2], root.hi[0], root.hi[1], root.hi[2]}, x);
        if (p.box[3] < origin_[0] || p.box[0] > origin_[0] + size_[0] || p.box[4] < origin_[1] ||
            p.box[1] > origin_[1] + size_[1] || !std::isfinite(p.box[2]) || !std::isfinite(p.box[5])) {
            continue;
        }
        low = std::min(low, p.box[2]);
        high = std::max(high, p.box[5]);
        placed_of_mesh_[m].push_back(static_cast<std::uint32_t>(placed_.size()));
        placed_.push_back(p);
    }
    if (placed_.empty()) return;
    z0_ = low - 1.0 - 1e-3 * (high - low);
    std::vector<std::array<float, 6>> boxes(placed_.size());
    for (std::size_t k = 0; k < placed_.size(); ++k) {
        for (int a = 0; a < 3; ++a) {
            // rounded outwards, so that the float box holds the double one
            boxes[k][a] = std::nextafter(static_cast<float>(placed_[k].box[a]), -HUGE_VALF);
            boxes[k][3 + a] = std::nextafter(static_cast<float>(placed_[k].box[3 + a]), HUGE_VALF);
        }
    }
    top_ = build_box_tree(boxes);
    leaf_boxes_.resize(top_.order.size());
    for (std::size_t k = 0; k < top_.order.size(); ++k) leaf_boxes_[k] = placed_[top_.order[k]].box;
    for (std::uint32_t m = 0; m < meshes; ++m) {
        if (placed_of_mesh_[m].size() < kEnvelopeInstances) continue;
        // the side an upright instance shows from below: its mesh's from above where it is upside down
        const bool upside_down = std::any_of(placed_of_mesh_[m].begin(), placed_of_mesh_[m].end(),
                                             [&](std::uint32_t k) { return placed_[k].inverse[8] < 0.0; });
        envelopes_.try_emplace(m, input_.meshes[m], input_.mesh_survey(m).triangles, kEnvelopeCells, upside_down);
    }
}

void GroundJudge::cast() {
    const std::size_t wanted = std::clamp(kCellsPerInstance * placed_.size(), kFewestCells, kMostCells);
    const double h = std::sqrt(size_[0] * size_[1] / double(wanted));
    nx_ = std::clamp<std::size_t>(static_cast<std::size_t>(std::ceil(size_[0] / h)), 1, kMostCells);
    ny_ = std::clamp<std::size_t>(static_cast<std::size_t>(std::ceil(size_[1] / h)), 1, kMostCells / nx_);
    hx_ = size_[0] / double(nx_);
    hy_ = size_[1] / double(ny_);
    cells_.assign(nx_ * ny_, Cell{});
    // the lines are cast block by block, so that neighbours share their way down the tree while it is
    // cached; the cells are then filled in rows, the order that numbers the sheets
    std::vector<Hit> hits(nx_ * ny_);
    for (std::size_t bj = 0; bj < ny_; bj += kCastBlock) {
        for (std::size_t bi = 0; bi < nx_; bi += kCastBlock) {
            for (std::size_t j = bj; j < std::min(ny_, bj + kCastBlock); ++j) {
                for (std::size_t i = bi; i < std::min(nx_, bi + kCastBlock); ++i) {
                    hits[j * nx_ + i] = lowest(centre(0, i), centre(1, j));
                }
            }
        }
    }
    for (std::size_t k = 0; k < hits.size(); ++k) {
        if (hits[k].placed >= 0) cells_[k] = cell_of(hits[k]);
    }
}

GroundJudge::Cell GroundJudge::cell_of(const Hit& hit) {
    const Placed& p = placed_[static_cast<std::size_t>(hit.placed)];
    const std::uint32_t sheet = p.survey->sheet_of_triangle[hit.triangle];
    const auto [at, added] = sheet_index_.try_emplace(key(static_cast<std::uint32_t>(hit.placed), sheet),
                                                      static_cast<std::uint32_t>(sheets_.size()));
    if (added) sheets_.push_back(Sheet{static_cast<std::uint32_t>(hit.placed), sheet});
    Cell cell;
    cell.sheet = static_cast<std::int32_t>(at->second);
    ++sheets_[at->second].cells;
    cell.z = z0_ + hit.t;
    // the world plane of the triangle met, for the heights beside the cell's centre
    Vec w[3];
    const std::array<std::int32_t, 3>& t = p.host->triangles[hit.triangle];
    for (int k = 0; k < 3; ++k) {
        const Vec v = corner(*p.host, t, k);
        for (int r = 0; r < 3; ++r) {
            w[k][r] = double(p.transform[4 * r]) * v[0] + double(p.transform[4 * r + 1]) * v[1] +
                      double(p.transform[4 * r + 2]) * v[2] + p.transform[4 * r + 3];
        }
    }
    const Vec n = cross(sub(w[1], w[0]), sub(w[2], w[0]));
    if (n[2] != 0.0) {
        cell.gx = static_cast<float>(-n[0] / n[2]);
        cell.gy = static_cast<float>(-n[1] / n[2]);
    }
    return cell;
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
void GroundJudge::walk(std::uint32_t placed, double x, double y, const Limit& limit, const OnHit& on_hit) const {
    const Placed& p = placed_[placed];
    Vec o, d;
    object_line(p, x, y, o, d);
    walk_mesh(*p.host, p.survey->triangles, o, d, limit, on_hit);
}

void GroundJudge::closest_in(std::uint32_t placed, double x, double y, Hit& best) const {
    const Placed& p = placed_[placed];
    Vec o, d;
    object_line(p, x, y, o, d);
    // an upright instance of a mesh placed many times: the triangle its envelope shows there, where the line
    // meets it (rather than a walk, which through a dense mesh meets thousands of boxes)
    const auto envelope = envelopes_.find(p.mesh);
    std::uint32_t near[5];
    if (envelope != envelopes_.end() && d[0] == 0.0 && d[1] == 0.0 && envelope->second.near(o[0], o[1], d[2] > 0.0, near)) {
        Hit seen;
        for (const std::uint32_t triangle : near) {
            const double t = triangle == PlanEnvelope::kNone ? -1.0 : line_meets(*p.host, triangle, o, d);
            if (t >= 0.0 && t < seen.t) seen = Hit{t, static_cast<std::int32_t>(placed), triangle};
        }
        if (seen.placed >= 0) {
            if (seen.t < best.t) best = seen;
            return;
        }
    }
    walk_mesh(*p.host, p.survey->triangles, o, d, [&] { return best.t; }, [&](std::uint32_t triangle, double t) {
        best = Hit{t, static_cast<std::int32_t>(placed), triangle};
        return false;
    });
}

bool GroundJudge::continues(std::uint32_t placed, std::uint32_t sheet, double x, double y, double z, double tolerance) const {
    const std::vector<std::uint32_t>& sheet_of = placed_[placed].survey->sheet_of_triangle;
    bool found = false;
    walk(placed, x, y, [] { return HUGE_VAL; }, [&](std::uint32_t triangle, double t) {
        found = sheet_of[triangle] == sheet && std::fabs(z0_ + t - z) > tolerance;
        return found;
    });
    return found;
}

GroundJudge::Hit GroundJudge::lowest(double x, double y) const {
    Hit best;
    std::uint32_t stack[128];
    int depth = 0;
    stack[depth++] = 0;
    const auto over = [&](const BoxTreeNode& node) {
        return x >= node.lo[0] && x <= node.hi[0] && y >= node.lo[1] && y <= node.hi[1] && node.lo[2] - z0_ < best.t;
    };
    while (depth > 0) {
        const std::uint32_t at = stack[--depth];
        const BoxTreeNode& node = top_.nodes[at];
        if (!over(node)) continue;
        if (node.count > 0) {
            for (std::uint32_t k = node.first; k < node.first + node.count; ++k) {
                const std::array<double, 6>& box = leaf_boxes_[k];
                if (x >= box[0] && x <= box[3] && y >= box[1] && y <= box[4] && box[2] - z0_ < best.t) {
                    closest_in(top_.order[k], x, y, best);
                }
            }
            continue;
        }
        // the lower child is opened first
        const bool left_lower = top_.nodes[at + 1].lo[2] <= top_.nodes[node.first].lo[2];
        stack[depth++] = left_lower ? node.first : at + 1;
        stack[depth++] = left_lower ? at + 1 : node.first;
    }
    return best;
}

double GroundJudge::sheet_area(const Placed& p, std::uint32_t sheet) {
    if (p.c[0] == 0.0 && p.c[1] == 0.0) return std::fabs(p.c[2]) * p.survey->plan_area[sheet];
    std::array<std::uint64_t, 3> bits;
    for (int a = 0; a < 3; ++a) std::memcpy(&bits[a], &p.c[a], sizeof(double));
    auto [at, added] = tilted_areas_.try_emplace({p.mesh, bits});
    if (added) at->second = sheet_plan_areas(*p.host, *p.survey, p.c);
    return at->second[sheet];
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
    const MeshSurvey& survey = input_.mesh_survey(mesh);
    std::vector<double> totals(survey.sheets, 0.0);
    double level = 0.0;  // the plan scale of the instances that keep the mesh's z axis up
    for (const std::uint32_t k : placed_of_mesh_[mesh]) {
        const Placed& p = placed_[k];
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
        const Placed& p = placed_[e.placed];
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
        const std::uint32_t mesh = placed_[e.placed].mesh;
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
    for (const Cell& cell : cells_) covered += cell.sheet >= 0 ? 1 : 0;
    area_ = double(covered) * cell_area();
}

// Two neighbouring cells whose lowest surfaces are different sheets (the second one's centre moved by the
// shift, across a tile wall): the sheets meet when their planes reach one height between the cells and
// neither goes on under (or over) the other's cell. Their planes meet at the midpoint only where the surface
// goes on without a bend (tiles of one plane, a DEM's posts of other spacings); at a bend the sheets' open
// edges meet (join_open_edges).
bool GroundJudge::meet(std::size_t i, std::size_t j, double shift_x, double shift_y, double tolerance) const {
    const Cell& a = cells_[i];
    const Cell& b = cells_[j];
    const double xi = centre(0, i % nx_), yi = centre(1, i / nx_);
    const double xj = centre(0, j % nx_) + shift_x, yj = centre(1, j / nx_) + shift_y;
    const double mx = 0.5 * (xi + xj), my = 0.5 * (yi + yj);
    const double ha = a.z + double(a.gx) * (mx - xi) + double(a.gy) * (my - yi);
    const double hb = b.z + double(b.gx) * (mx - xj) + double(b.gy) * (my - yj);
    if (!(std::fabs(ha - hb) <= tolerance)) return false;
    const Sheet& sa = sheets_[static_cast<std::size_t>(a.sheet)];
    const Sheet& sb = sheets_[static_cast<std::size_t>(b.sheet)];
    return !continues(sa.placed, sa.sheet, xj, yj, b.z, tolerance) &&
           !continues(sb.placed, sb.sheet, xi - shift_x, yi - shift_y, a.z, tolerance);
}

// Candidate sheets whose open edges meet end to end in world space (within the rounding of float32 corners
// placed by float32 transforms, as the seams are welded) join, whatever the bend between them: tiles of a
// DEM, ridges of a row crop, the two meshes of a slope; across the tile walls too.
void GroundJudge::join_open_edges() {
    struct Edge {
        std::array<double, 3> a, b;
        std::uint32_t sheet;  // entry of sheets_
    };
    std::vector<Edge> edges;
    double reach = 0.0;
    for (std::uint32_t e = 0; e < sheets_.size(); ++e) {
        if (!sheets_[e].candidate) continue;
        const Placed& p = placed_[sheets_[e].placed];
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
    // edges by the cell of their midpoint, cells twice the tolerance wide: a match lies in a neighbouring cell
    const double cell = 2.0 * tolerance;
    const auto cell_of = [&](const Edge& edge, int axis) {
        return static_cast<std::int64_t>(std::floor(0.5 * (edge.a[axis] + edge.b[axis]) / cell));
    };
    const auto key = [](std::int64_t x, std::int64_t y, std::int64_t z) {
        std::uint64_t h = static_cast<std::uint64_t>(x) * 0x9E3779B97F4A7C15ull;
        h ^= static_cast<std::uint64_t>(y) * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
        h ^= static_cast<std::uint64_t>(z) * 0x165667B19E3779F9ull + (h << 6) + (h >> 2);
        return h;
    };
    std::unordered_multimap<std::uint64_t, std::uint32_t> by_cell;
    by_cell.reserve(edges.size());
    for (std::uint32_t k = 0; k < edges.size(); ++k) {
        by_cell.emplace(key(cell_of(edges[k], 0), cell_of(edges[k], 1), cell_of(edges[k], 2)), k);
    }
    const auto near = [&](const std::array<double, 3>& u, const std::array<double, 3>& v) {
        return std::fabs(u[0] - v[0]) <= tolerance && std::fabs(u[1] - v[1]) <= tolerance && std::fabs(u[2] - v[2]) <= tolerance;
    };
    for (const Edge& edge : edges) {
        const std::int64_t c[3] = {cell_of(edge, 0), cell_of(edge, 1), cell_of(edge, 2)};
        for (int dx = -1; dx <= 1; ++dx) {
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dz = -1; dz <= 1; ++dz) {
                    const auto [first, last] = by_cell.equal_range(key(c[0] + dx, c[1] + dy, c[2] + dz));
                    for (auto it = first; it != last; ++it) {
                        const Edge& other = edges[it->second];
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
        const std::int32_t e = cells_[cell].sheet;
        return e >= 0 && sheets_[static_cast<std::size_t>(e)].candidate;
    };
    // one height to within the rounding of the planes' float slopes and corners, far below a leaf's gap
    // above the soil
    const double tolerance = 1e-3 * std::max(hx_, hy_);
    const auto link = [&](std::size_t i, std::size_t j, double shift_x, double shift_y) {
        if (!candidate(j)) return;
        const auto a = static_cast<std::uint32_t>(cells_[i].sheet), b = static_cast<std::uint32_t>(cells_[j].sheet);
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
        sheets_[e].inside = seen_inside(placed_[sheets_[e].placed], sheets_[e].sheet);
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
        const std::uint32_t mesh = placed_[e.placed].mesh;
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
        const std::uint32_t sheets = input_.mesh_survey(mesh).sheets;
        for (const std::uint32_t k : placed_of_mesh_[mesh]) {
            const Placed& p = placed_[k];
            double total = 0.0, ground = 0.0, inside = 0.0;
            for (std::uint32_t s = 0; s < sheets; ++s) {
                const double area = sheet_area(p, s);
                total += area;
                const auto at = sheet_index_.find(key(k, s));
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
    std::map<std::uint32_t, std::vector<std::size_t>> members;
    for (std::uint32_t e = 0; e < sheets_.size(); ++e) {
        if (sheets_[e].candidate) members[groups_.root(e)].push_back(placed_[sheets_[e].placed].instance);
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

GroundSurvey survey_ground(const SurveyInput& input, const PlanBox& plan) { return GroundJudge(input, plan).judge(); }

}  // namespace vorn::backend
