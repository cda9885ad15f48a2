// The plan measurements the ground rule and the tile-layout warnings read through a mesh's tree: how far turned
// instances reach, against every vertex of their triangles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "core/ground_survey.h"

namespace {

using vorn::backend::HostMesh;
using vorn::backend::MeshInstance;
using vorn::backend::MeshSurvey;
using vorn::backend::PlanBox;

HostMesh soup(unsigned seed, int triangles) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    HostMesh mesh;
    for (int t = 0; t < triangles; ++t) {
        for (int k = 0; k < 3; ++k) mesh.vertices.push_back({u(rng), 0.3f * u(rng), 2.0f * u(rng)});
        mesh.triangles.push_back({3 * t, 3 * t + 1, 3 * t + 2});
    }
    mesh.vertices.push_back({50.0f, 50.0f, 50.0f});  // a vertex of no triangle reaches nowhere
    vorn::backend::measure_mesh_facts(mesh);
    return mesh;
}

// A turn by `a` about z after a tilt by `b` about x, then a translation.
MeshInstance turned(double a, double b, float x, float y) {
    const double ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b);
    MeshInstance instance;
    const double m[3][3] = {{ca, -sa * cb, sa * sb}, {sa, ca * cb, -ca * sb}, {0.0, sb, cb}};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) instance.transform[4 * r + c] = static_cast<float>(m[r][c]);
    }
    instance.transform[3] = x;
    instance.transform[7] = y;
    return instance;
}

PlanBox brute_force(const HostMesh& mesh, const float* m) {
    PlanBox box;
    for (const auto& t : mesh.triangles) {
        for (const int v : t) {
            const auto& p = mesh.vertices[static_cast<std::size_t>(v)];
            for (int a = 0; a < 2; ++a) {
                const double w = double(m[4 * a]) * p[0] + double(m[4 * a + 1]) * p[1] + double(m[4 * a + 2]) * p[2];
                box.lo[a] = std::min(box.lo[a], w + m[4 * a + 3]);
                box.hi[a] = std::max(box.hi[a], w + m[4 * a + 3]);
            }
        }
    }
    return box;
}

TEST(GroundSurvey, TurnedInstancesReachAsFarAsTheirTrianglesVertices) {
    const HostMesh mesh = soup(7, 2000);
    const MeshSurvey survey = vorn::backend::survey_mesh(mesh);
    std::vector<MeshInstance> instances;
    for (int k = 0; k < 40; ++k) instances.push_back(turned(0.37 * k, 0.11 * k, 3.0f * static_cast<float>(k % 7), -2.0f * static_cast<float>(k / 7)));
    instances.push_back(turned(0.0, 0.0, 0.5f, 0.25f));  // the box decides
    PlanBox all;
    for (const MeshInstance& instance : instances) {
        const PlanBox want = brute_force(mesh, instance.transform);
        const PlanBox got = vorn::backend::instance_plan_box(mesh, survey, instance.transform);
        for (int a = 0; a < 2; ++a) {
            EXPECT_EQ(got.lo[a], want.lo[a]);
            EXPECT_EQ(got.hi[a], want.hi[a]);
            // the width is taken before the translation, the box after it: they part by a rounding
            EXPECT_NEAR(vorn::backend::instance_width(mesh, survey, instance.transform, a), want.hi[a] - want.lo[a], 1e-12);
            all.lo[a] = std::min(all.lo[a], want.lo[a]);
            all.hi[a] = std::max(all.hi[a], want.hi[a]);
        }
    }
    const std::vector<HostMesh> meshes{mesh};
    const std::vector<char> none;
    // the mesh's box is that of its triangles' vertices: the root of its tree
    const auto& root = survey.triangles.nodes.front();
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(mesh.facts.box[a], root.lo[a]);
        EXPECT_EQ(mesh.facts.box[3 + a], root.hi[a]);
    }
    const vorn::backend::SurveyInput input{meshes, instances, none, {}, [&](std::size_t) -> const MeshSurvey& { return survey; }};
    const PlanBox scene = vorn::backend::scene_plan_box(input);
    for (int a = 0; a < 2; ++a) {
        EXPECT_EQ(scene.lo[a], all.lo[a]);
        EXPECT_EQ(scene.hi[a], all.hi[a]);
    }
}

}  // namespace
