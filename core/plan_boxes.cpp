#include "core/plan_boxes.h"

#include <algorithm>
#include <utility>

#include "core/boxes.h"

namespace vorn::backend {

namespace {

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

// The reach of an instance's triangles past side k of the plan (0 -x, 1 +x, 2 -y, 3 +y; past -x the negated
// x): exact, through its mesh's tree where the transform turns the mesh.
double side_reach(const SurveyInput& input, const MeshInstance& instance, int k) {
    const int a = k / 2;
    const auto m = static_cast<std::size_t>(instance.mesh_id);
    const auto [lo, hi] = row_ends(input.meshes[m], mesh_box(input.meshes[m]),
                                   [&]() -> const MeshSurvey& { return input.mesh_survey(m); }, instance.transform, a);
    return k % 2 == 1 ? hi + instance.transform[4 * a + 3] : -(lo + instance.transform[4 * a + 3]);
}

}  // namespace

void extend(PlanBox& box, const PlanBox& by) {
    for (int a = 0; a < 2; ++a) {
        box.lo[a] = std::min(box.lo[a], by.lo[a]);
        box.hi[a] = std::max(box.hi[a], by.hi[a]);
    }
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

// The very floats of the root of survey_mesh's tree, a mesh having triangles, moved by the transform.
std::array<double, 6> instance_box(const SurveyInput& input, const MeshInstance& instance) {
    const std::array<float, 6>& root = mesh_box(input.meshes[static_cast<std::size_t>(instance.mesh_id)]);
    return world_box(std::array<double, 6>{root[0], root[1], root[2], root[3], root[4], root[5]}, instance.transform);
}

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

}  // namespace vorn::backend
