#pragma once
// Where instances lie seen from above: the plan box of an instance's triangles, exactly (in double), and of a
// scene's instances, measured through each mesh's tree (mesh_sheets.h) where a transform turns the mesh.
#include <array>
#include <cmath>
#include <cstddef>
#include <functional>
#include <vector>

#include "core/mesh_sheets.h"
#include "core/scene_description.h"

namespace vorn::backend {

// x and y bounds; lo > hi when empty.
struct PlanBox {
    double lo[2] = {HUGE_VAL, HUGE_VAL};
    double hi[2] = {-HUGE_VAL, -HUGE_VAL};
};

void extend(PlanBox& box, const PlanBox& by);

// Where the vertices of an instance's triangles lie in world x and y, exactly (in double): from the mesh's
// box where the transform keeps the box's edges along x and y, else by the mesh's tree.
PlanBox instance_plan_box(const HostMesh& mesh, const MeshSurvey& survey, const float transform[12]);

// How far an instance's triangles reach along world axis `axis` (0 x, 1 y): the spread of their vertices,
// before the translation; 0 without triangles.
double instance_width(const HostMesh& mesh, const MeshSurvey& survey, const float transform[12], int axis);

// The scene the ground rule judges: the instances as traced, the tiling, and which meshes it leaves out (the
// boundaries of optical turbid media, which light crosses and nothing stands on).
struct SurveyInput {
    const std::vector<HostMesh>& meshes;
    const std::vector<MeshInstance>& instances;
    const std::vector<char>& left_out;  // per mesh
    RepetitiveConfig tiling;
    std::function<const MeshSurvey&(std::size_t)> mesh_survey;
};

// The instance's box in double: that of its mesh's triangles moved by its transform.
std::array<double, 6> instance_box(const SurveyInput& input, const MeshInstance& instance);

// The plan box of every instance (exact, as instance_plan_box).
PlanBox scene_plan_box(const SurveyInput& input);

// The plan box of instances offered one by one with their boxes (instance_box): each box bounds its
// instance's reach. The few farthest boxes past each side are kept; measure() measures their instances exactly
// from the farthest on, until a box can no longer pass the best, and only where the few run out before it every
// instance whose box could.
class PlanMeasure {
public:
    void offer(std::size_t instance, const std::array<double, 6>& box);
    PlanBox measure(const SurveyInput& input);

private:
    static constexpr std::size_t kKept = 32;
    struct Bound {
        double reach;
        std::size_t instance;
    };
    std::array<std::vector<Bound>, 4> farthest_;  // per side (-x, +x, -y, +y), a heap, the nearest on top
};

}  // namespace vorn::backend
