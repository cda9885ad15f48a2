// The plan measurements the ground rule and the tile-layout warnings read through a mesh's tree: how far turned
// instances reach, against every vertex of their triangles; and the survey after a refit, which casts again
// only the cells under what moved, against a survey cast anew.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "core/ground_survey.h"

namespace {

using vorn::backend::GroundRaster;
using vorn::backend::GroundSurvey;
using vorn::backend::HostMesh;
using vorn::backend::MeshInstance;
using vorn::backend::MeshSurvey;
using vorn::backend::PlanBox;
using vorn::backend::TracedMove;
using Vertices = std::vector<std::array<float, 3>>;
using Triangles = std::vector<std::array<std::int32_t, 3>>;

HostMesh soup(unsigned seed, int triangles) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    Vertices vertices;
    Triangles faces;
    for (int t = 0; t < triangles; ++t) {
        for (int k = 0; k < 3; ++k) vertices.push_back({u(rng), 0.3f * u(rng), 2.0f * u(rng)});
        faces.push_back({3 * t, 3 * t + 1, 3 * t + 2});
    }
    vertices.push_back({50.0f, 50.0f, 50.0f});  // a vertex of no triangle reaches nowhere
    return HostMesh(std::move(vertices), {}, std::move(faces), 0);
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

TEST(GroundSurvey, TheFarthestBoxesNeedNotHoldTheFarthestInstance) {
    // a thin rod along its box's diagonal: turned by about 45 degrees its box reaches 1.41 past the origin and
    // its ends hardly past it; laid as it is and moved by 0.3 its box and its ends reach 1.3. The forty turned
    // ones hold the farthest boxes, the one laid as it is the farthest end.
    const HostMesh rod({{-1.0f, -1.0f, 0.0f}, {1.0f, 1.0f, 0.0f}, {1.0f, 0.99f, 0.0f}, {-0.99f, -1.0f, 0.0f}}, {},
                       {{0, 1, 2}, {0, 3, 1}}, 0);
    const MeshSurvey survey = vorn::backend::survey_mesh(rod);
    std::vector<MeshInstance> instances;
    for (int k = 0; k < 40; ++k) instances.push_back(turned(0.70 + 0.004 * k, 0.0, 0.0f, 0.0f));
    instances.push_back(turned(0.0, 0.0, 0.3f, 0.3f));
    PlanBox want;
    for (const MeshInstance& instance : instances) {
        const PlanBox box = brute_force(rod, instance.transform);
        for (int a = 0; a < 2; ++a) {
            want.lo[a] = std::min(want.lo[a], box.lo[a]);
            want.hi[a] = std::max(want.hi[a], box.hi[a]);
        }
    }
    ASSERT_NEAR(want.hi[0], 1.3, 1e-6);  // the one laid as it is
    const std::vector<HostMesh> meshes{rod};
    const std::vector<char> none;
    const vorn::backend::SurveyInput input{meshes, instances, none, {}, [&](std::size_t) -> const MeshSurvey& { return survey; }};
    const PlanBox got = vorn::backend::scene_plan_box(input);
    for (int a = 0; a < 2; ++a) {
        EXPECT_EQ(got.lo[a], want.lo[a]);
        EXPECT_EQ(got.hi[a], want.hi[a]);
    }
}

// A heap of meshes and instances for the ground rule: a tile of a height field placed side by side, leaves
// tilted every way at every height, boxes (closed), and a plant of leaves in one mesh placed many times.
struct RuleScene {
    std::vector<HostMesh> meshes;
    std::vector<std::unique_ptr<MeshSurvey>> surveys;
    std::vector<MeshInstance> instances;
    std::vector<char> left_out;
    vorn::backend::RepetitiveConfig tiling;

    vorn::backend::SurveyInput input() {
        surveys.resize(meshes.size());
        return {meshes, instances, left_out, tiling, [this](std::size_t m) -> const MeshSurvey& {
                    if (!surveys[m]) surveys[m] = std::make_unique<MeshSurvey>(vorn::backend::survey_mesh(meshes[m]));
                    return *surveys[m];
                }};
    }
};

HostMesh grid_tile(int cells, float size, std::mt19937& rng) {
    std::uniform_real_distribution<float> bump(0.0f, 0.1f);
    Vertices vertices;
    Triangles faces;
    for (int i = 0; i <= cells; ++i) {
        for (int j = 0; j <= cells; ++j) vertices.push_back({size * i / cells, size * j / cells, bump(rng)});
    }
    for (int i = 0; i < cells; ++i) {
        for (int j = 0; j < cells; ++j) {
            const int a = i * (cells + 1) + j;
            faces.push_back({a, a + cells + 1, a + cells + 2});
            faces.push_back({a, a + cells + 2, a + 1});
        }
    }
    return HostMesh(std::move(vertices), {}, std::move(faces), 0);
}

HostMesh cube(float half) {
    Vertices vertices;
    for (int k = 0; k < 8; ++k) vertices.push_back({k & 1 ? half : -half, k & 2 ? half : -half, k & 4 ? half : -half});
    return HostMesh(std::move(vertices), {},
                    {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                     {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}},
                    0);
}

HostMesh plant(int leaves, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-0.4f, 0.4f);
    Vertices vertices;
    Triangles faces;
    for (int k = 0; k < leaves; ++k) {
        const float x = u(rng), y = u(rng), z = 0.6f + u(rng), w = 0.05f + 0.1f * std::fabs(u(rng));
        const int a = static_cast<int>(vertices.size());
        vertices.insert(vertices.end(), {{x, y, z}, {x + w, y, z + u(rng) * w}, {x + w, y + w, z}, {x, y + w, z}});
        faces.push_back({a, a + 1, a + 2});
        faces.push_back({a, a + 2, a + 3});
    }
    return HostMesh(std::move(vertices), {}, std::move(faces), 0);
}

MeshInstance placed_at(std::mt19937& rng, double turn, double tilt, float x, float y, float z) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    MeshInstance instance = turned(turn * u(rng), tilt * u(rng), x, y);
    instance.transform[11] = z;
    return instance;
}

RuleScene rule_scene(std::uint32_t seed, bool tiled) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    RuleScene scene;
    scene.meshes = {grid_tile(4, 1.0f, rng), cube(0.2f), plant(30, rng), plant(1, rng)};
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            MeshInstance tile;
            tile.mesh_id = 0;
            tile.transform[0] = tile.transform[5] = tile.transform[10] = 1.0f;
            tile.transform[3] = static_cast<float>(i);
            tile.transform[7] = static_cast<float>(j);
            if (seed % 3 != 0 || (i + j) % 5 != 0) scene.instances.push_back(tile);  // some seeds leave holes
        }
    }
    for (int k = 0; k < 3; ++k) {
        MeshInstance box = placed_at(rng, 3.0, 0.5, 4.0f * u(rng), 4.0f * u(rng), 0.1f + u(rng));
        box.mesh_id = 1;
        scene.instances.push_back(box);
    }
    // plants: upright ones (70 of them, so that the mesh is looked up through its envelope), some tilted
    for (int k = 0; k < 80; ++k) {
        MeshInstance p = placed_at(rng, 3.0, k < 70 ? 0.0 : 0.6, 4.0f * u(rng), 4.0f * u(rng), k % 9 == 0 ? -1.0f : 0.0f);
        p.mesh_id = 2;
        scene.instances.push_back(p);
    }
    for (int k = 0; k < 60; ++k) {
        MeshInstance leaf = placed_at(rng, 3.0, 3.0, 5.0f * u(rng) - 0.5f, 5.0f * u(rng) - 0.5f, 2.0f * u(rng) - 0.5f);
        leaf.mesh_id = 3;
        scene.instances.push_back(leaf);
    }
    scene.left_out.assign(scene.meshes.size(), 0);
    if (tiled) scene.tiling = {4, 4.0f, 4.0f};
    return scene;
}

void expect_same_survey(const GroundSurvey& got, const GroundRaster& got_raster, const GroundSurvey& want,
                        const GroundRaster& want_raster) {
    EXPECT_EQ(got_raster.instance, want_raster.instance);
    EXPECT_EQ(got_raster.triangle, want_raster.triangle);
    EXPECT_EQ(got.solid, want.solid);
    EXPECT_EQ(got.ground, want.ground);
    EXPECT_EQ(got.cover.instances, want.cover.instances);
    EXPECT_EQ(got.cover.covered, want.cover.covered);
    EXPECT_EQ(got.cover.spans, want.cover.spans);
    for (int a = 0; a < 2; ++a) {
        EXPECT_EQ(got.area_origin[a], want.area_origin[a]);
        EXPECT_EQ(got.area_size[a], want.area_size[a]);
    }
}

TEST(GroundSurvey, ASurveyAfterInstancesMovedIsTheSurveyCastAnew) {
    for (const bool tiled : {false, true}) {
        for (std::uint32_t seed = 1; seed <= 12; ++seed) {
            SCOPED_TRACE(testing::Message() << (tiled ? "tiled" : "untiled") << ", seed " << seed);
            RuleScene scene = rule_scene(seed, tiled);
            GroundRaster raster;
            vorn::backend::survey_ground(scene.input(), nullptr, raster);
            // moves of every kind: a leaf or a plant shifted, turned or sunk below everything, a tile lifted or
            // taken away past the area, one instance moved twice
            std::mt19937 rng(100 + seed);
            std::vector<TracedMove> moved;
            const auto move = [&](std::size_t i, const MeshInstance& to) {
                if (std::none_of(moved.begin(), moved.end(), [i](const TracedMove& m) { return m.instance == i; })) {
                    TracedMove m;
                    m.instance = i;
                    std::copy(scene.instances[i].transform, scene.instances[i].transform + 12, m.transform);
                    moved.push_back(m);
                }
                const std::int32_t mesh = scene.instances[i].mesh_id;
                scene.instances[i] = to;
                scene.instances[i].mesh_id = mesh;
            };
            std::uniform_int_distribution<std::size_t> any(0, scene.instances.size() - 1);
            std::uniform_real_distribution<float> u(0.0f, 1.0f);
            const int kind = static_cast<int>(seed % 4);
            for (int n = 0; n < 1 + static_cast<int>(seed % 3); ++n) {
                const std::size_t i = any(rng);
                MeshInstance to = scene.instances[i];
                if (kind == 0) {
                    to.transform[3] += 0.3f * u(rng);
                    to.transform[7] -= 0.2f * u(rng);
                } else if (kind == 1) {
                    to = placed_at(rng, 3.0, 1.0, 4.0f * u(rng), 4.0f * u(rng), to.transform[11]);
                } else if (kind == 2) {
                    to.transform[11] += n == 0 ? -3.0f : 0.5f;
                } else {
                    to.transform[3] += n == 0 ? 9.0f : 0.1f;
                }
                move(i, to);
            }
            move(moved.front().instance, [&] {
                MeshInstance again = scene.instances[moved.front().instance];
                again.transform[7] += 0.05f;
                return again;
            }());
            const GroundSurvey after = vorn::backend::survey_ground(scene.input(), nullptr, raster, &moved);
            GroundRaster anew;
            const GroundSurvey want = vorn::backend::survey_ground(scene.input(), nullptr, anew);
            expect_same_survey(after, raster, want, anew);
        }
    }
}

}  // namespace
