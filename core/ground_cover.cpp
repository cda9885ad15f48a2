#include "core/ground_cover.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <unordered_set>

#include "core/box_tree.h"

namespace vorn::backend {

namespace {

constexpr double kGroundCover = 0.5;  // of the area a ground covers
constexpr double kGroupCellsPerTriangle = 16.0;
constexpr double kFewestGroupCells = 1024.0;
constexpr double kMostGroupCells = 1048576.0;
constexpr std::size_t kListedGroups = 16;  // groups past which the instances find theirs through a tree

// A triangle of an instance in world plan.
struct PlanTriangle {
    double p[3][2];
    double lo[2], hi[2];
};

PlanTriangle plan_triangle(const HostMesh& mesh, const float* m, std::uint32_t t) {
    PlanTriangle out;
    for (int a = 0; a < 2; ++a) {
        out.lo[a] = HUGE_VAL;
        out.hi[a] = -HUGE_VAL;
    }
    for (int k = 0; k < 3; ++k) {
        const Vec3d v = corner(mesh, mesh.triangles[t], k);
        for (int a = 0; a < 2; ++a) {
            const double w = double(m[4 * a]) * v[0] + double(m[4 * a + 1]) * v[1] + double(m[4 * a + 2]) * v[2] + m[4 * a + 3];
            out.p[k][a] = w;
            out.lo[a] = std::min(out.lo[a], w);
            out.hi[a] = std::max(out.hi[a], w);
        }
    }
    return out;
}

// Calls visit(i, j) for each cell of `window` whose centre the plan triangle holds: edges included where
// `inclusive`, else strictly inside (a surface that only touches another along an edge does not meet it).
// visit returns false to stop; false where it stopped.
template <class Visit>
bool cells_inside(const CellLattice& lattice, const PlanTriangle& t, const CellRange& window, bool inclusive, const Visit& visit) {
    const double area2 = (t.p[1][0] - t.p[0][0]) * (t.p[2][1] - t.p[0][1]) - (t.p[2][0] - t.p[0][0]) * (t.p[1][1] - t.p[0][1]);
    if (area2 == 0.0 || !std::isfinite(area2)) return true;  // upright: it covers nothing seen from above
    const double sign = area2 > 0.0 ? 1.0 : -1.0;
    // a triangle beside the window holds none of its centres (most of those a group reads lie far off)
    if (window.i0 >= window.i1 || window.j0 >= window.j1 || t.hi[0] < lattice.centre(0, window.i0) ||
        t.lo[0] > lattice.centre(0, window.i1 - 1) || t.hi[1] < lattice.centre(1, window.j0) ||
        t.lo[1] > lattice.centre(1, window.j1 - 1)) {
        return true;
    }
    CellRange range = cells_under(lattice, window.lattice, t.lo, t.hi);
    range.i0 = std::max(range.i0, window.i0);
    range.i1 = std::min(range.i1, window.i1);
    range.j0 = std::max(range.j0, window.j0);
    range.j1 = std::min(range.j1, window.j1);
    for (std::int64_t j = range.j0; j < range.j1; ++j) {
        const double y = lattice.centre(1, j);
        for (std::int64_t i = range.i0; i < range.i1; ++i) {
            const double x = lattice.centre(0, i);
            bool inside = true;
            for (int k = 0; k < 3 && inside; ++k) {
                const double* a = t.p[k];
                const double* b = t.p[(k + 1) % 3];
                const double side = sign * ((b[0] - a[0]) * (y - a[1]) - (b[1] - a[1]) * (x - a[0]));
                inside = inclusive ? side >= 0.0 : side > 0.0;
            }
            if (inside && !visit(i, j)) return false;
        }
    }
    return true;
}

// A group of candidate sheets that meet, with its raster where surfaces of other sheets reach over its box.
struct Group {
    std::vector<std::uint32_t> members;  // entries
    std::vector<std::uint32_t> instances;  // of its members, in order
    PlanBox box;
    double triangles = 0.0;
    std::vector<std::uint32_t> over;  // the placed instances whose boxes meet its box (entries of placed)
    bool lone = true;                 // nothing but its own sheets lies over its box
    CellLattice lattice;
    CellRange range;
    std::vector<std::uint8_t> mask;      // over range, row by row: its footprint
    std::vector<std::uint32_t> summed;   // (range + 1)^2 summed-area table of mask
    std::size_t covered = 0;             // cells of its footprint
    std::unordered_set<std::uint64_t> extra;  // cells of the footprints that meet it, outside its own
    bool outweighed = false;             // more of them than its own

    std::size_t width() const { return static_cast<std::size_t>(range.i1 - range.i0); }
    bool in_footprint(std::int64_t i, std::int64_t j) const {
        if (i < range.i0 || i >= range.i1 || j < range.j0 || j >= range.j1) return false;
        return mask[static_cast<std::size_t>(j - range.j0) * width() + static_cast<std::size_t>(i - range.i0)] != 0;
    }
    // Whether every cell of [i0, i1) x [j0, j1) lies in its footprint.
    bool holds(std::int64_t i0, std::int64_t i1, std::int64_t j0, std::int64_t j1) const {
        if (i0 >= i1 || j0 >= j1) return true;
        if (i0 < range.i0 || i1 > range.i1 || j0 < range.j0 || j1 > range.j1) return false;
        if (covered == mask.size()) return true;  // a footprint that fills its box (a soil plane)
        const std::size_t w = width() + 1;
        const auto at = [&](std::int64_t i, std::int64_t j) {
            return std::int64_t{summed[static_cast<std::size_t>(j - range.j0) * w + static_cast<std::size_t>(i - range.i0)]};
        };
        return at(i1, j1) - at(i0, j1) - at(i1, j0) + at(i0, j0) == (i1 - i0) * (j1 - j0);
    }
};

// The lattice of a group's raster: square cells of a power-of-two side, about kGroupCellsPerTriangle per
// triangle over its box.
CellLattice group_lattice(const PlanBox& box, double triangles) {
    CellLattice lattice;
    const double wx = box.hi[0] - box.lo[0], wy = box.hi[1] - box.lo[1];
    const double target = std::clamp(kGroupCellsPerTriangle * triangles, kFewestGroupCells, kMostGroupCells);
    double side = wx > 0.0 && wy > 0.0 ? std::sqrt(wx * wy / target) : std::max(wx, wy) / target;
    if (!(side > 0.0) || !std::isfinite(side)) side = 1.0;
    int exponent = static_cast<int>(std::lround(std::log2(side)));
    for (;; ++exponent) {
        lattice.step[0] = lattice.step[1] = std::ldexp(1.0, exponent);
        lattice.exponent = exponent;
        const auto [i0, i1] = lattice.cells_within(0, box.lo[0], box.hi[0]);
        const auto [j0, j1] = lattice.cells_within(1, box.lo[1], box.hi[1]);
        if (double(i1 - i0) * double(j1 - j0) <= 4.0 * kMostGroupCells) return lattice;
    }
}

void draw_footprint(GroundScene& scene, const SheetTable& sheets, Group& group) {
    group.lattice = group_lattice(group.box, group.triangles);
    const double lo[2] = {group.box.lo[0], group.box.lo[1]}, hi[2] = {group.box.hi[0], group.box.hi[1]};
    group.range = cells_under(group.lattice, 0, lo, hi);
    const std::size_t w = group.width(), h = static_cast<std::size_t>(group.range.j1 - group.range.j0);
    group.mask.assign(w * h, 0);
    for (const std::uint32_t e : group.members) {
        const SheetEntry& entry = sheets.entries[e];
        const Placed p = scene.place(entry.instance);
        const MeshSurvey& survey = *p.survey;
        for (std::uint32_t k = survey.sheet_first[entry.sheet]; k < survey.sheet_first[entry.sheet + 1]; ++k) {
            const PlanTriangle t = plan_triangle(*p.host, p.transform, survey.sheet_triangles[k]);
            cells_inside(group.lattice, t, group.range, true, [&](std::int64_t i, std::int64_t j) {
                std::uint8_t& cell = group.mask[static_cast<std::size_t>(j - group.range.j0) * w + static_cast<std::size_t>(i - group.range.i0)];
                group.covered += cell == 0 ? 1 : 0;
                cell = 1;
                return true;
            });
        }
    }
    group.summed.assign((w + 1) * (h + 1), 0);
    for (std::size_t j = 0; j < h; ++j) {
        std::uint32_t row = 0;
        for (std::size_t i = 0; i < w; ++i) {
            row += group.mask[j * w + i];
            group.summed[(j + 1) * (w + 1) + i + 1] = group.summed[j * (w + 1) + i + 1] + row;
        }
    }
}

// The sheets of a placed instance with a triangle whose box may reach over the plan box `box` (seen along
// world z through the instance's height), ascending: found through its mesh's tree of triangles, in the mesh's
// own space, so that a crown of thousands of leaves beside a small group is not walked leaf by leaf. False
// where its transform has no inverse: any sheet may reach over the box then.
bool sheets_near(const Placed& p, const PlanBox& box, std::vector<std::uint32_t>& out) {
    out.clear();
    if (!std::all_of(std::begin(p.inverse), std::end(p.inverse), [](double v) { return std::isfinite(v); })) return false;
    const MeshSurvey& survey = *p.survey;
    if (survey.triangles.nodes.empty()) return true;
    const float* m = p.transform;
    double lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    for (int corner = 0; corner < 8; ++corner) {
        const double w[3] = {((corner & 1) ? box.hi[0] : box.lo[0]) - double(m[3]),
                             ((corner & 2) ? box.hi[1] : box.lo[1]) - double(m[7]),
                             ((corner & 4) ? p.box[5] : p.box[2]) - double(m[11])};
        for (int a = 0; a < 3; ++a) {
            const double v = p.inverse[3 * a] * w[0] + p.inverse[3 * a + 1] * w[1] + p.inverse[3 * a + 2] * w[2];
            lo[a] = std::min(lo[a], v);
            hi[a] = std::max(hi[a], v);
        }
    }
    // the float rounding of the corners and of the transform that places them
    for (int a = 0; a < 3; ++a) {
        if (!(lo[a] <= hi[a])) return false;
        const double pad = 1e-5 * (hi[a] - lo[a] + std::max(std::fabs(lo[a]), std::fabs(hi[a]))) + 1e-30;
        lo[a] -= pad;
        hi[a] += pad;
    }
    const BoxTree& tree = survey.triangles;
    std::vector<std::uint32_t> stack{0};
    while (!stack.empty()) {
        const BoxTreeNode& node = tree.nodes[stack.back()];
        const std::uint32_t at = stack.back();
        stack.pop_back();
        bool apart = false;
        for (int a = 0; a < 3; ++a) apart = apart || double(node.hi[a]) < lo[a] || double(node.lo[a]) > hi[a];
        if (apart) continue;
        if (node.count == 0) {
            stack.push_back(at + 1);
            stack.push_back(node.first);
            continue;
        }
        for (std::uint32_t k = node.first; k < node.first + node.count; ++k) out.push_back(survey.sheet_of_triangle[tree.order[k]]);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return true;
}

// Adds to the group's extra cells the footprint outside its own of each sheet of an instance over its box that
// meets its footprint, and of every other sheet of its own instances: an instance is one object, whose other
// parts stand with the group (a lone plant's lowest leaf with the plant's other leaves).
void add_meeting_sheets(GroundScene& scene, const SheetTable& sheets, UnionFind& groups, std::uint32_t root, Group& group,
                        std::uint32_t entry) {
    // an instance whose cells all lie in the footprint adds none: at once where the footprint fills the
    // group's box and the instance's box lies in it (a soil plane under a crown's million leaves)
    const std::array<float, 6>& rough = scene.placed_boxes[entry];
    const double lo[2] = {rough[0], rough[1]}, hi[2] = {rough[3], rough[4]};
    if (group.covered == group.mask.size() && lo[0] >= group.box.lo[0] && hi[0] <= group.box.hi[0] &&
        lo[1] >= group.box.lo[1] && hi[1] <= group.box.hi[1]) {
        return;
    }
    const CellRange under = cells_under(group.lattice, 0, lo, hi);
    if (group.holds(under.i0, under.i1, under.j0, under.j1)) return;
    const std::uint32_t instance = scene.placed[entry];
    const Placed p = scene.place(instance);
    const MeshSurvey& survey = *p.survey;
    std::vector<PlanTriangle> plan;
    // every sheet of its own instances counts; of another, only those that reach over its box may meet it
    const bool own = std::binary_search(group.instances.begin(), group.instances.end(), instance);
    std::vector<std::uint32_t> near;
    const bool narrowed = !own && sheets_near(p, group.box, near);
    const std::size_t count = narrowed ? near.size() : survey.sheets;
    for (std::size_t n = 0; n < count && !group.outweighed; ++n) {
        const std::uint32_t s = narrowed ? near[n] : static_cast<std::uint32_t>(n);
        const std::int32_t entry = sheets.find(instance, s);
        if (entry >= 0 && sheets.entries[static_cast<std::size_t>(entry)].candidate &&
            groups.root(static_cast<std::uint32_t>(entry)) == root) {
            continue;  // its own
        }
        plan.clear();
        for (std::uint32_t k = survey.sheet_first[s]; k < survey.sheet_first[s + 1]; ++k) {
            plan.push_back(plan_triangle(*p.host, p.transform, survey.sheet_triangles[k]));
        }
        bool meets = own;
        for (const PlanTriangle& t : plan) {
            if (meets) break;
            if (!cells_inside(group.lattice, t, group.range, false, [&](std::int64_t i, std::int64_t j) {
                    meets = group.in_footprint(i, j);
                    return !meets;
                })) {
                break;
            }
        }
        if (!meets) continue;
        for (const PlanTriangle& t : plan) {
            const CellRange all = cells_under(group.lattice, 0, t.lo, t.hi);
            const bool done = cells_inside(group.lattice, t, all, false, [&](std::int64_t i, std::int64_t j) {
                if (group.in_footprint(i, j)) return true;
                group.extra.insert((static_cast<std::uint64_t>(static_cast<std::uint32_t>(j)) << 32) | static_cast<std::uint32_t>(i));
                // past its own footprint's size the group covers less than half: no need to count on
                group.outweighed = group.extra.size() > group.covered;
                return !group.outweighed;
            });
            if (!done) break;
        }
    }
}

// The groups whose plan boxes meet each placed instance's box: through a tree of the groups' boxes where
// there are many.
template <class Visit>
void for_each_overlap(GroundScene& scene, const std::vector<Group*>& judged, const Visit& visit) {
    const auto meets = [](const std::array<float, 6>& b, const PlanBox& g) {
        return !(double(b[3]) < g.lo[0] || double(b[0]) > g.hi[0] || double(b[4]) < g.lo[1] || double(b[1]) > g.hi[1]);
    };
    if (judged.size() <= kListedGroups) {
        for (std::size_t e = 0; e < scene.placed.size(); ++e) {
            for (std::size_t g = 0; g < judged.size(); ++g) {
                if (meets(scene.placed_boxes[e], judged[g]->box)) visit(g, static_cast<std::uint32_t>(e));
            }
        }
        return;
    }
    std::vector<std::array<float, 6>> boxes(judged.size());
    for (std::size_t g = 0; g < judged.size(); ++g) {
        const PlanBox& b = judged[g]->box;
        boxes[g] = {std::nextafter(static_cast<float>(b.lo[0]), -HUGE_VALF), std::nextafter(static_cast<float>(b.lo[1]), -HUGE_VALF), 0.0f,
                    std::nextafter(static_cast<float>(b.hi[0]), HUGE_VALF), std::nextafter(static_cast<float>(b.hi[1]), HUGE_VALF), 0.0f};
    }
    const BoxTree tree = build_box_tree(boxes);
    // The tree splits at medians, so a walk holds no more nodes than one per level and one, under 64 for
    // fewer than 2^32 groups: a stack of its own for each of a million instances, without a vector's growth.
    std::array<std::uint32_t, 64> stack{};
    for (std::size_t e = 0; e < scene.placed.size(); ++e) {
        const std::array<float, 6>& b = scene.placed_boxes[e];
        std::size_t top = 0;
        stack[top++] = 0;
        while (top > 0) {
            const std::uint32_t at = stack[--top];
            const BoxTreeNode& node = tree.nodes[at];
            if (b[3] < node.lo[0] || b[0] > node.hi[0] || b[4] < node.lo[1] || b[1] > node.hi[1]) continue;
            if (node.count == 0) {
                stack[top++] = at + 1;
                stack[top++] = node.first;
                continue;
            }
            for (std::uint32_t k = node.first; k < node.first + node.count; ++k) {
                if (meets(b, judged[tree.order[k]]->box)) visit(tree.order[k], static_cast<std::uint32_t>(e));
            }
        }
    }
}

void judge_untiled(GroundScene& scene, SheetTable& sheets, UnionFind& groups) {
    std::map<std::uint32_t, Group> by_root;
    for (std::uint32_t e = 0; e < sheets.entries.size(); ++e) {
        if (!sheets.entries[e].candidate) continue;
        Group& group = by_root[groups.root(e)];
        group.members.push_back(e);
        const SheetEntry& entry = sheets.entries[e];
        const Placed p = scene.place(entry.instance);
        // the sheet's own plan box, not its instance's: a leaf of a crown is judged over itself
        PlanBox box;
        for (std::uint32_t k = p.survey->sheet_first[entry.sheet]; k < p.survey->sheet_first[entry.sheet + 1]; ++k) {
            const PlanTriangle t = plan_triangle(*p.host, p.transform, p.survey->sheet_triangles[k]);
            PlanBox own;
            own.lo[0] = t.lo[0];
            own.lo[1] = t.lo[1];
            own.hi[0] = t.hi[0];
            own.hi[1] = t.hi[1];
            extend(box, own);
        }
        extend(group.box, box);
        group.triangles += double(p.survey->sheet_first[entry.sheet + 1] - p.survey->sheet_first[entry.sheet]);
    }
    std::vector<Group*> judged;
    std::vector<std::uint32_t> roots;
    for (auto& [root, group] : by_root) {
        for (const std::uint32_t e : group.members) group.instances.push_back(sheets.entries[e].instance);
        std::sort(group.instances.begin(), group.instances.end());
        group.instances.erase(std::unique(group.instances.begin(), group.instances.end()), group.instances.end());
        judged.push_back(&group);
        roots.push_back(root);
    }
    // which instances lie over each group's box: a group with none but its own sheets is its own area
    for_each_overlap(scene, judged, [&](std::size_t g, std::uint32_t entry) {
        Group& group = *judged[g];
        group.over.push_back(entry);
        if (!group.lone) return;
        const std::uint32_t instance = scene.placed[entry];
        const MeshSurvey& survey = scene.mesh_survey(static_cast<std::uint32_t>(scene.input.instances[instance].mesh_id));
        for (std::uint32_t s = 0; s < survey.sheets && group.lone; ++s) {
            const std::int32_t entry = sheets.find(instance, s);
            group.lone = entry >= 0 && sheets.entries[static_cast<std::size_t>(entry)].candidate &&
                         groups.root(static_cast<std::uint32_t>(entry)) == roots[g];
        }
    });
    for (std::size_t g = 0; g < judged.size(); ++g) {
        Group& group = *judged[g];
        bool ground = true;
        if (!group.lone) {
            draw_footprint(scene, sheets, group);
            for (const std::uint32_t entry : group.over) {
                if (group.outweighed) break;
                add_meeting_sheets(scene, sheets, groups, roots[g], group, entry);
            }
            ground = group.covered > 0 && !group.outweighed &&
                     double(group.covered) >= kGroundCover * double(group.covered + group.extra.size());
        }
        for (const std::uint32_t e : group.members) sheets.entries[e].ground = ground;
        group = Group{};  // its raster is let go before the next is drawn
    }
}

}  // namespace

void judge_groups(GroundScene& scene, SheetTable& sheets, UnionFind& groups, std::vector<double>& group_inside) {
    group_inside.assign(sheets.entries.size(), 0.0);
    if (!scene.tiled) {
        judge_untiled(scene, sheets, groups);
        return;
    }
    const double area = scene.tile[0] * scene.tile[1];
    for (std::uint32_t e = 0; e < sheets.entries.size(); ++e) {
        SheetEntry& entry = sheets.entries[e];
        if (!entry.candidate) continue;
        entry.inside = sheets.seen_inside(scene.place(entry.instance), entry.sheet);
        group_inside[groups.root(e)] += entry.inside;
    }
    for (std::uint32_t e = 0; e < sheets.entries.size(); ++e) {
        SheetEntry& entry = sheets.entries[e];
        entry.ground = entry.candidate && area > 0.0 && group_inside[groups.root(e)] >= kGroundCover * area;
    }
}

}  // namespace vorn::backend
