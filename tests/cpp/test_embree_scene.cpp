#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <cmath>
#include <cstring>
#include <random>

#include "core/box_meetings.h"
#include "embree/ray_query.h"
#include "embree/closed_fans.h"
#include "embree/corner_fans.h"
#include "embree/embree_scene_manager.h"
#include "embree/flattened_meshes.h"
#include "embree/mesh_clusters.h"
#include "embree/scene_build_plan.h"

namespace {

using vorn::embree::EmbreeSceneManager;

// Axis-aligned quad in the plane x = x0 over y in [0, 10], z in [0, height].
void add_wall(EmbreeSceneManager& scene, float x0, float height) {
    const std::int32_t mesh =
        scene.description().add_mesh({{x0, 0, 0}, {x0, 10, 0}, {x0, 10, height}, {x0, 0, height}}, {}, {{0, 1, 2}, {0, 2, 3}}, 0);
    scene.description().add_instance(mesh, 0, 0, 0, 1);
}

TEST(EmbreeQueries, QueriesRefuseAnUnbuiltScene) {
    EmbreeSceneManager scene;
    add_wall(scene, 1, 1);
    scene.build_reuse_gas();  // nothing built before: stays unbuilt
    const float o[3] = {0, 5, 0.5f};
    const float d[3] = {1, 0, 0};
    EXPECT_THROW(scene.intersect_closest(o, d, 1e-4f, 1e30f), std::runtime_error);
    EXPECT_THROW(scene.occluded(o, d, 10), std::runtime_error);
    EXPECT_THROW(scene.occluded_periodic(o, d, 10), std::runtime_error);
    scene.build();
    EXPECT_TRUE(scene.intersect_closest(o, d, 1e-4f, 1e30f).hit);
}

TEST(EmbreeQueries, ClosestHitAndOcclusion) {
    EmbreeSceneManager scene;
    add_wall(scene, 1, 1);
    scene.build();
    const float o[3] = {0, 5, 0.5f};
    const float towards[3] = {2, 0, 0};
    const auto hit = scene.intersect_closest(o, towards, 1e-4f, 1e30f);
    EXPECT_TRUE(hit.hit);
    EXPECT_FLOAT_EQ(hit.t, 0.5f);
    EXPECT_FLOAT_EQ(hit.position[0], 1.0f);
    EXPECT_EQ(hit.global_primitive_id, hit.primitive_id);
    const auto miss = scene.intersect_closest(o, towards, 1e-4f, 0.25f);
    EXPECT_FALSE(miss.hit);
    EXPECT_EQ(miss.t, 0.25f);
    EXPECT_TRUE(scene.occluded(o, towards, 1.0f));
    EXPECT_FALSE(scene.occluded(o, towards, 0.4f));
    // Rays that Embree's assertions would abort on are answered as misses.
    const float nan_origin[3] = {0, std::numeric_limits<float>::quiet_NaN(), 0.5f};
    EXPECT_FALSE(scene.intersect_closest(nan_origin, towards, 1e-4f, 1e30f).hit);
    EXPECT_FALSE(scene.occluded(nan_origin, towards, 1.0f));
}

TEST(EmbreeQueries, PeriodicShadowRaysReEnterTheTile) {
    EmbreeSceneManager scene;
    add_wall(scene, 1, 0.5f);  // blocks only low rays
    scene.build();
    // Leaves through x = 10 and meets the wall again after 1.5 + 10 k, at heights 0.94, 0.54, 0.14.
    const float o[3] = {9.5f, 5, 1};
    const float d[3] = {1, 0, -0.04f};
    EXPECT_FALSE(scene.occluded(o, d, 100));
    EXPECT_FALSE(scene.occluded_periodic(o, d, 100));  // no tiling: equals occluded
    scene.description().set_repetitive(2, 10, 10);
    EXPECT_FALSE(scene.occluded_periodic(o, d, 100));
    scene.description().set_repetitive(3, 10, 10);
    EXPECT_TRUE(scene.occluded_periodic(o, d, 100));
    EXPECT_FALSE(scene.occluded_periodic(o, d, 21.0f));  // ends before the third crossing
    scene.description().set_repetitive(0, 10, 10);  // no crossings
    EXPECT_FALSE(scene.occluded_periodic(o, d, 100));

    // A ray parallel to both tile faces never leaves the tile.
    const float up[3] = {0, 0, 1};
    scene.description().set_repetitive(3, 10, 10);
    EXPECT_FALSE(scene.occluded_periodic(o, up, 100));
}

TEST(EmbreeScene, MovedInstancesWaitForTheRefit) {
    EmbreeSceneManager scene;
    add_wall(scene, 1, 1);
    const float moved[12] = {1, 0, 0, 4, 0, 1, 0, 0, 0, 0, 1, 0};
    scene.description().update_instance_transform(0, moved);  // before any build: only stored
    EXPECT_EQ(scene.description().instances()[0].transform[3], 4.0f);
    scene.build();
    const float o[3] = {0, 5, 0.5f};
    const float d[3] = {1, 0, 0};
    EXPECT_FLOAT_EQ(scene.intersect_closest(o, d, 1e-4f, 1e30f).t, 5.0f);
    const float back[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    scene.description().update_instance_transform(0, back);
    EXPECT_FLOAT_EQ(scene.intersect_closest(o, d, 1e-4f, 1e30f).t, 5.0f);
    scene.refit_ias();
    EXPECT_FLOAT_EQ(scene.intersect_closest(o, d, 1e-4f, 1e30f).t, 1.0f);
    EXPECT_EQ(scene.geometry_build_revision(), 2u);
}

TEST(EmbreeScene, MutatorsRefuseWhileTheSceneIsInUse) {
    EmbreeSceneManager scene;
    add_wall(scene, 1, 1);
    scene.build();
    {
        const EmbreeSceneManager::UseGuard outer(scene);
        const EmbreeSceneManager::UseGuard inner(scene);
        EXPECT_TRUE(scene.description().in_use());
        EXPECT_THROW(scene.build(), std::runtime_error);
        EXPECT_THROW(scene.refit_ias(), std::runtime_error);
        EXPECT_THROW(scene.clear_for_reuse(), std::runtime_error);
        EXPECT_THROW(scene.description().add_instance(0, 0, 0, 0, 1), std::runtime_error);
        EXPECT_THROW(scene.description().set_num_bands(2), std::runtime_error);
        const float o[3] = {0, 5, 0.5f};
        const float d[3] = {1, 0, 0};
        EXPECT_TRUE(scene.intersect_closest(o, d, 1e-4f, 1e30f).hit);  // queries are fine
    }
    EXPECT_FALSE(scene.description().in_use());
    EXPECT_EQ(scene.description().num_instances(), 1);
    scene.build();
}

TEST(EmbreeScene, FreshStateAndSkySettings) {
    EmbreeSceneManager scene;
    EXPECT_EQ(scene.description().n_bands(), 1);
    EXPECT_EQ(scene.description().sky().sky_spectral_offset, -1);
    EXPECT_EQ(scene.description().sky().directional_sky_offset, -1);
    EXPECT_EQ(scene.description().sky().hw_sky_offset, -1);
    EXPECT_EQ(scene.description().sky().hw_sun_direction[2], 1.0f);
    EXPECT_EQ(scene.description().radiance_mode(), 0);

    scene.description().set_sky(5);
    scene.description().set_directional_sky(7);
    EXPECT_EQ(scene.description().sky().sky_spectral_offset, 5);
    EXPECT_EQ(scene.description().sky().directional_sky_offset, 7);
    scene.description().set_sky(5);
    EXPECT_EQ(scene.description().sky().directional_sky_offset, -1);
    const float sun[3] = {0, 0.6f, 0.8f};
    scene.description().set_hw_sky(3, sun);
    EXPECT_EQ(scene.description().sky().sky_spectral_offset, -1);
    EXPECT_EQ(scene.description().sky().hw_sky_offset, 3);
    EXPECT_EQ(scene.description().sky().hw_sun_direction[1], 0.6f);
}

TEST(EmbreeScene, RadianceModeFollowsThermalAndSifOnly) {
    EmbreeSceneManager scene;
    scene.description().set_thermal_mode(true, {10000});
    EXPECT_EQ(scene.description().radiance_mode(), 1);
    scene.description().set_sif_only_mode(true);
    EXPECT_EQ(scene.description().radiance_mode(), 2);
    scene.description().set_sif_only_mode(false);
    EXPECT_EQ(scene.description().radiance_mode(), 1);
    scene.description().set_thermal_mode(false, {});
    EXPECT_EQ(scene.description().radiance_mode(), 0);
    scene.description().set_sif_only_mode(true);
    scene.description().set_thermal_mode(true, {10000});
    EXPECT_EQ(scene.description().radiance_mode(), 2);
}

TEST(EmbreeScene, SifBandCountIsSharedAndClearForReuseResetsTheOpticalSetUp) {
    EmbreeSceneManager scene;
    add_wall(scene, 1, 1);
    scene.description().set_primitive_sif_spectra(std::vector<float>(6, 0.0f), 3);
    scene.description().set_instance_sif_spectra(std::vector<float>(2, 0.0f), 2);
    EXPECT_EQ(scene.description().n_sif_bands(), 2);
    scene.description().clear_instance_sif_spectra();
    EXPECT_EQ(scene.description().n_sif_bands(), 0);
    EXPECT_EQ(scene.description().primitive_sif_spectra().size(), 6u);

    const std::int32_t material = scene.description().add_material(13, 4);
    scene.description().set_material_param(material, 7, 2.5f);
    EXPECT_EQ(scene.description().materials()[0].params[7], 2.5f);
    EXPECT_THROW(scene.description().set_material_param(material, 8, 1.0f), std::out_of_range);
    const float direction[3] = {0, 0, 1};
    scene.description().set_emitter(1, direction, 9);
    const float sun[3] = {1, 0, 0};
    scene.description().set_hw_sky(2, sun);
    scene.description().set_sif_only_mode(true);
    scene.clear_for_reuse();
    EXPECT_TRUE(scene.description().materials().empty());
    EXPECT_EQ(scene.description().n_bands(), 0);
    EXPECT_EQ(scene.description().emitter().spectral_offset, 0);
    EXPECT_EQ(scene.description().emitter().direction[2], 0.0f);
    EXPECT_EQ(scene.description().sky().hw_sky_offset, -1);
    EXPECT_EQ(scene.description().sky().hw_sun_direction[0], 0.0f);
    EXPECT_EQ(scene.description().sky().hw_sun_direction[2], 1.0f);
    EXPECT_FALSE(scene.description().sif_only_mode());
    EXPECT_EQ(scene.description().radiance_mode(), 0);
    EXPECT_EQ(scene.description().num_instances(), 1);
}

bool same_record(const vorn::backend::HitRecord& single, const vorn::backend::HitRecord& lane) {
    return std::memcmp(&single.t, &lane.t, sizeof(float)) == 0 &&
           std::memcmp(single.position, lane.position, sizeof(single.position)) == 0 &&
           std::memcmp(single.normal, lane.normal, sizeof(single.normal)) == 0 &&
           std::memcmp(single.geometric_normal, lane.geometric_normal, sizeof(single.geometric_normal)) == 0 &&
           single.material_id == lane.material_id && single.primitive_id == lane.primitive_id &&
           single.global_primitive_id == lane.global_primitive_id && single.instance_id == lane.instance_id &&
           single.hit == lane.hit && single.is_back_face == lane.is_back_face;
}

// Camera packets must not change a pixel, nor trace_closest's chunks of rows a hit: every lane's and
// row's record equals the single ray's, bit for bit, over hits, misses, partial packets and rays Embree
// cannot take.
TEST(EmbreeQueries, PacketAndRowHitsEqualSingleRayHits) {
    EmbreeSceneManager scene;
    for (int k = 0; k < 6; ++k) add_wall(scene, 1.0f + 0.7f * static_cast<float>(k), 1.0f + 0.3f * static_cast<float>(k));
    scene.build();
    const vorn::embree::EmbreeRayQuery rays(scene);
    std::mt19937 generator(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    using vorn::core::Vec3;
    for (int n = 1; n <= vorn::embree::EmbreeRayQuery::kPacketSize; ++n) {
        Vec3 origins[vorn::embree::EmbreeRayQuery::kPacketSize];
        Vec3 directions[vorn::embree::EmbreeRayQuery::kPacketSize];
        for (int i = 0; i < n; ++i) {
            origins[i] = Vec3{0.0f, 5.0f + 4.0f * u(generator), 1.0f + u(generator)};
            directions[i] = vorn::core::normalize(Vec3{1.0f, 0.3f * u(generator), 0.5f * u(generator)});
        }
        if (n == 3) origins[1].x = std::numeric_limits<float>::quiet_NaN();  // refused, reported as a miss
        if (n == 5) directions[4] = Vec3{-1.0f, 0.0f, 0.0f};               // a miss
        vorn::backend::HitRecord packet[vorn::embree::EmbreeRayQuery::kPacketSize];
        rays.closest_hits(n, origins, directions, 1e-4f, 1e30f, packet);
        float origin_rows[3 * vorn::embree::EmbreeRayQuery::kPacketSize];
        float direction_rows[3 * vorn::embree::EmbreeRayQuery::kPacketSize];
        for (int i = 0; i < n; ++i) {
            vorn::core::store_vec3(origins[i], origin_rows + 3 * i);
            vorn::core::store_vec3(directions[i], direction_rows + 3 * i);
        }
        vorn::backend::HitRecord rows[vorn::embree::EmbreeRayQuery::kPacketSize];
        rays.closest_hit_rows(static_cast<std::size_t>(n), origin_rows, direction_rows, 1e-4f, 1e30f, rows);
        for (int i = 0; i < n; ++i) {
            const vorn::backend::HitRecord single = rays.closest_hit(origins[i], directions[i], 1e-4f, 1e30f);
            EXPECT_TRUE(same_record(single, packet[i])) << "lane " << i << " of " << n;
            EXPECT_TRUE(same_record(single, rows[i])) << "row " << i << " of " << n;
        }
    }
}

using Vertices = std::vector<std::array<float, 3>>;
using Triangles = std::vector<std::array<std::int32_t, 3>>;

// `columns` x `rows` unit squares on z = 0 from (x0, y0) with shared corners; cut(column, row, corners)
// gives the triangles of a square from its corners a, b, c, d (counterclockwise from the lowest x and y).
struct CutCells {
    Vertices vertices;
    Triangles triangles;
};
template <class Cut>
CutCells cut_cells(int columns, int rows, float x0, float y0, Cut&& cut) {
    CutCells cells;
    for (int y = 0; y <= rows; ++y) {
        for (int x = 0; x <= columns; ++x) {
            cells.vertices.push_back({x0 + static_cast<float>(x), y0 + static_cast<float>(y), 0.0f});
        }
    }
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < columns; ++x) {
            const std::int32_t a = y * (columns + 1) + x;
            for (const auto& t : cut(x, y, std::array<std::int32_t, 4>{a, a + 1, a + columns + 2, a + columns + 1})) {
                cells.triangles.push_back(t);
            }
        }
    }
    return cells;
}

// A ray through a shared edge or vertex meets every triangle there at the same distance: the one with the
// lowest index answers, whatever order the triangles come in (which changes how they are grouped and the
// hierarchy over them), alone, in a packet or in a chunk of rows. A grid of 6 x 6 unit squares on z = 0,
// each cut along one of its diagonals, the triangles shuffled; vertical rays through every vertex, edge
// midpoint and square centre (exact in float, so the ties are exact).
TEST(EmbreeQueries, ExactTiesGoToTheLowestTriangleIndex) {
    constexpr int kSide = 6;
    const CutCells grid = cut_cells(kSide, kSide, 0.0f, 0.0f, [](int x, int y, const std::array<std::int32_t, 4>& q) {
        return (x + y) % 2 == 0 ? Triangles{{q[0], q[1], q[2]}, {q[0], q[2], q[3]}}
                                : Triangles{{q[0], q[1], q[3]}, {q[1], q[2], q[3]}};
    });
    const Vertices& vertices = grid.vertices;
    const Triangles& cut = grid.triangles;
    // whether triangle t holds point (x, y) / 2, edges and corners included (exact in integers)
    const auto holds = [&](const std::array<std::int32_t, 3>& t, int x, int y) {
        long long side[3];
        for (int k = 0; k < 3; ++k) {
            const auto& p = vertices[static_cast<std::size_t>(t[static_cast<std::size_t>(k)])];
            const auto& q = vertices[static_cast<std::size_t>(t[static_cast<std::size_t>((k + 1) % 3)])];
            const long long px = 2 * static_cast<long long>(p[0]);
            const long long py = 2 * static_cast<long long>(p[1]);
            const long long qx = 2 * static_cast<long long>(q[0]);
            const long long qy = 2 * static_cast<long long>(q[1]);
            side[k] = (qx - px) * (y - py) - (qy - py) * (x - px);
        }
        return (side[0] >= 0 && side[1] >= 0 && side[2] >= 0) || (side[0] <= 0 && side[1] <= 0 && side[2] <= 0);
    };
    std::mt19937 generator(3);
    for (int shuffle = 0; shuffle < 4; ++shuffle) {
        SCOPED_TRACE(shuffle);
        std::vector<std::array<std::int32_t, 3>> triangles = cut;
        if (shuffle > 0) std::shuffle(triangles.begin(), triangles.end(), generator);
        EmbreeSceneManager scene;
        scene.description().add_instance(scene.description().add_mesh(vertices, {}, triangles, 0), 0, 0, 0, 1);
        scene.build();
        const vorn::embree::EmbreeRayQuery rays(scene);
        constexpr int kPacket = vorn::embree::EmbreeRayQuery::kPacketSize;
        std::vector<float> origin_rows;
        std::vector<float> direction_rows;
        std::vector<std::int32_t> expected;
        for (int y = 0; y <= 2 * kSide; ++y) {
            for (int x = 0; x <= 2 * kSide; ++x) {
                std::int32_t lowest = -1;
                for (std::size_t t = 0; t < triangles.size() && lowest < 0; ++t) {
                    if (holds(triangles[t], x, y)) lowest = static_cast<std::int32_t>(t);
                }
                ASSERT_GE(lowest, 0);
                expected.push_back(lowest);
                origin_rows.insert(origin_rows.end(), {0.5f * static_cast<float>(x), 0.5f * static_cast<float>(y), 3.0f});
                direction_rows.insert(direction_rows.end(), {0.0f, 0.0f, -1.0f});
            }
        }
        const std::size_t n = expected.size();
        std::vector<vorn::backend::HitRecord> rows(n);
        for (std::size_t k = 0; k < n; k += vorn::embree::EmbreeRayQuery::kRowChunk) {
            rays.closest_hit_rows(std::min(n - k, vorn::embree::EmbreeRayQuery::kRowChunk), origin_rows.data() + 3 * k,
                                  direction_rows.data() + 3 * k, 1e-4f, 1e30f, rows.data() + k);
        }
        for (std::size_t k = 0; k < n; k += kPacket) {
            const int count = static_cast<int>(std::min<std::size_t>(kPacket, n - k));
            vorn::core::Vec3 origins[kPacket];
            vorn::core::Vec3 directions[kPacket];
            for (int i = 0; i < count; ++i) {
                origins[i] = vorn::core::load_vec3(origin_rows.data() + 3 * (k + static_cast<std::size_t>(i)));
                directions[i] = vorn::core::load_vec3(direction_rows.data() + 3 * (k + static_cast<std::size_t>(i)));
            }
            vorn::backend::HitRecord packet[kPacket];
            rays.closest_hits(count, origins, directions, 1e-4f, 1e30f, packet);
            for (int i = 0; i < count; ++i) {
                const std::size_t r = k + static_cast<std::size_t>(i);
                const vorn::backend::HitRecord single = rays.closest_hit(origins[i], directions[i], 1e-4f, 1e30f);
                ASSERT_TRUE(single.hit) << "ray " << r;
                EXPECT_EQ(single.t, 3.0f) << "ray " << r;
                EXPECT_EQ(single.primitive_id, expected[r]) << "ray " << r;
                EXPECT_TRUE(same_record(single, packet[i])) << "lane of ray " << r;
                EXPECT_TRUE(same_record(single, rows[r])) << "row " << r;
            }
        }
    }
}

}  // namespace

namespace {

using vorn::embree::instances_to_flatten;
using Counts = std::vector<std::uint64_t>;

TEST(EmbreeScene, LargeMeshesStayInstancedAndManyInstancesTakeFewerClusters) {
    // a mesh past the flattening size keeps its instances however large the budget; used once, it is flattened
    const std::uint64_t large = vorn::embree::kMostFlattenedMeshTriangles + 1;
    EXPECT_EQ(instances_to_flatten({large, large - 1}, {3 * large, 3 * large}, {2, 2}, UINT64_MAX / 2), (Counts{0, 2}));
    EXPECT_EQ(instances_to_flatten({large}, {3 * large}, {1}, 0), (Counts{1}));
    // the clusters of a mesh's instances stay within kMostClusterInstances top-level instances
    using vorn::embree::cluster_count;
    using vorn::embree::kMostClusterInstances;
    EXPECT_EQ(cluster_count(10000, 1), 32u);
    EXPECT_EQ(cluster_count(10000, kMostClusterInstances / 32), 32u);
    EXPECT_EQ(cluster_count(10000, kMostClusterInstances / 8), 8u);
    EXPECT_EQ(cluster_count(10000, kMostClusterInstances * 4), 1u);
    EXPECT_EQ(cluster_count(64, kMostClusterInstances / 32), 2u);
}

TEST(EmbreeScene, FlatteningTakesTheMeshesThatAddFewestTrianglesAndThenWhatTheBudgetHolds) {
    // triangles, vertices and instance counts of three meshes: flattening them adds 20, 200 and 0 triangles
    const Counts triangles{10, 100, 5};
    const Counts vertices{30, 300, 15};
    const Counts uses{3, 3, 1};
    EXPECT_EQ(instances_to_flatten(triangles, vertices, uses, 220), (Counts{3, 3, 1}));
    // past the budget the last mesh keeps what the rest holds (a copy each: it stays instanced too)
    EXPECT_EQ(instances_to_flatten(triangles, vertices, uses, 219), (Counts{3, 1, 1}));
    EXPECT_EQ(instances_to_flatten(triangles, vertices, uses, 119), (Counts{3, 0, 1}));
    EXPECT_EQ(instances_to_flatten(triangles, vertices, uses, 19), (Counts{1, 0, 1}));
    EXPECT_EQ(instances_to_flatten(triangles, vertices, uses, 0), (Counts{0, 0, 1}));
    // a mesh no instance uses stays as it is, and no more copies than 32-bit vertex indices reach
    EXPECT_EQ(instances_to_flatten({1, 1}, {3, std::uint64_t{1} << 31}, {0, 2}, 100), (Counts{0, 1}));
    // counts whose product overflows 64 bits do not slip under the budget
    EXPECT_EQ(instances_to_flatten({std::uint64_t{1} << 40}, {3}, {std::uint64_t{1} << 30}, 100), Counts{0});
}

using Box = std::array<float, 6>;

// The copies of a partly flattened mesh go to its instances whose boxes overlap the others' most;
// a wholly flattened or wholly instanced mesh takes all or none, whatever the overlaps.
TEST(EmbreeScene, FlattenedCopiesGoToTheMostCrowdedInstances) {
    // mesh 0: a crowd of three unit boxes (0, 2, 3) and two apart (1, 4); mesh 1: two overlapping boxes
    const std::vector<std::int32_t> mesh_of{0, 0, 0, 0, 0, 1, 1};
    const std::vector<Box> boxes{{0, 0, 0, 1, 1, 1},         {5, 5, 0, 6, 6, 1},       {0.5f, 0, 0, 1.5f, 1, 1},
                                 {0.2f, 0.5f, 0, 1.2f, 1.5f, 1}, {9, 0, 0, 10, 1, 1}, {0, 0, 0, 1, 1, 1},
                                 {0, 0, 0, 1, 1, 1}};
    using Chosen = std::vector<char>;
    // overlap volumes 0.9, 0.85 and 0.75 in the crowd
    EXPECT_EQ(vorn::embree::flattened_instances(mesh_of, boxes, {2, 2}), (Chosen{1, 0, 1, 0, 0, 1, 1}));
    EXPECT_EQ(vorn::embree::flattened_instances(mesh_of, boxes, {4, 0}), (Chosen{1, 1, 1, 1, 0, 0, 0}));
    EXPECT_EQ(vorn::embree::flattened_instances(mesh_of, boxes, {5, 1}), (Chosen{1, 1, 1, 1, 1, 1, 0}));
}

// The binned overlap volumes equal the sums over every pair, each overlap counted once, for boxes of
// mixed sizes (some far larger than the median, some flat) spread more along one axis than the others.
TEST(EmbreeScene, OverlapVolumesSumEveryOverlappingPairOnce) {
    std::mt19937 generator(11);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<Box> boxes;
    for (int i = 0; i < 400; ++i) {
        const float size = i % 50 == 0 ? 30.0f : 1.0f + u(generator);
        const float lo[3] = {40 * u(generator), 3 * u(generator), 4 * u(generator)};
        const float height = i % 7 == 0 ? 0.0f : size * u(generator);
        boxes.push_back({lo[0], lo[1], lo[2], lo[0] + size * u(generator), lo[1] + size * u(generator), lo[2] + height});
    }
    std::vector<std::uint32_t> candidates;
    for (std::uint32_t i = 0; i < boxes.size(); i += 1 + i % 2) candidates.push_back(i);
    const std::vector<double> volumes = vorn::embree::overlap_volumes(boxes, candidates);
    std::vector<double> expected(boxes.size(), 0.0);
    for (const std::uint32_t a : candidates) {
        for (const std::uint32_t b : candidates) {
            if (a == b) continue;
            double volume = 1.0;
            for (int c = 0; c < 3; ++c) {
                volume *= std::max(0.0, double{std::min(boxes[a][3 + c], boxes[b][3 + c])} - std::max(boxes[a][c], boxes[b][c]));
            }
            expected[a] += volume;
        }
    }
    int overlapping = 0;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        EXPECT_NEAR(volumes[i], expected[i], 1e-9 * (1.0 + expected[i])) << "box " << i;
        overlapping += expected[i] > 0.0 ? 1 : 0;
    }
    EXPECT_GT(overlapping, 50);
}

}  // namespace

namespace {

// A plant of separate triangles (with vertex normals; 12 unless given), instanced under rotations, a non-uniform scale and
// a mirror, over a ground instanced once.
void add_plants(vorn::backend::SceneDescription& description, int plant_triangles = 12) {
    std::mt19937 generator(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<std::array<float, 3>> vertices;
    std::vector<std::array<float, 3>> normals;
    std::vector<std::array<std::int32_t, 3>> triangles;
    for (int t = 0; t < plant_triangles; ++t) {
        const float c[3] = {0.8f * u(generator), 0.8f * u(generator), 2.0f + 0.8f * u(generator)};
        for (int k = 0; k < 3; ++k) {
            vertices.push_back({c[0] + 0.3f * u(generator), c[1] + 0.3f * u(generator), c[2] + 0.3f * u(generator)});
            normals.push_back({u(generator), u(generator), 1.0f});
        }
        triangles.push_back({3 * t, 3 * t + 1, 3 * t + 2});
    }
    description.add_instance(
        description.add_mesh({{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}}, {}, {{0, 1, 2}, {0, 2, 3}}, 0),
        0, 0, 0, 1);
    const std::int32_t plant = description.add_mesh(vertices, normals, triangles, 1);
    for (int i = 0; i < 15; ++i) {
        const float a = 0.4f * static_cast<float>(i);
        const float sx = i == 4 ? -1.0f : (i == 7 ? 1.5f : 1.0f);  // a mirror and a stretch
        const float m[12] = {sx * std::cos(a), -std::sin(a), 0, 1.0f + 2.0f * static_cast<float>(i % 4),
                             sx * std::sin(a), std::cos(a), 0, 1.0f + 2.0f * static_cast<float>(i / 4),
                             0, 0, 1, 0};
        description.add_instance_xform(plant, m);
    }
}

// Shading normals within `normal_tolerance`: the two round the barycentric coordinates differently, and
// the vertex normals of add_plants turn fast across its small triangles.
void expect_same_answers(const EmbreeSceneManager& flat, const EmbreeSceneManager& instanced,
                         float normal_tolerance = 1e-5f) {
    std::mt19937 generator(5);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    int hits = 0;
    for (int r = 0; r < 4000; ++r) {
        const float o[3] = {10 * u(generator), 10 * u(generator), 4 + u(generator)};
        const float d[3] = {u(generator) - 0.5f, u(generator) - 0.5f, -1};
        const auto a = flat.intersect_closest(o, d, 1e-4f, 1e30f);
        const auto b = instanced.intersect_closest(o, d, 1e-4f, 1e30f);
        ASSERT_EQ(a.hit, b.hit) << "ray " << r;
        EXPECT_EQ(a.instance_id, b.instance_id) << "ray " << r;
        EXPECT_EQ(a.primitive_id, b.primitive_id) << "ray " << r;
        EXPECT_EQ(a.global_primitive_id, b.global_primitive_id) << "ray " << r;
        EXPECT_EQ(a.material_id, b.material_id) << "ray " << r;
        EXPECT_EQ(a.is_back_face, b.is_back_face) << "ray " << r;
        EXPECT_NEAR(a.t, b.t, 1e-5f * a.t) << "ray " << r;
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(a.normal[c], b.normal[c], normal_tolerance) << "ray " << r;
            EXPECT_NEAR(a.geometric_normal[c], b.geometric_normal[c], 1e-5f) << "ray " << r;
        }
        hits += a.instance_id > 0 ? 1 : 0;
        EXPECT_EQ(flat.occluded(o, d, 1e30f), instanced.occluded(o, d, 1e30f)) << "ray " << r;
    }
    EXPECT_GT(hits, 100);
}

// Instances held as world-space triangles answer every query as the instances of the same mesh do:
// instance, triangle and material ids, sides, distances and normals, before and after a refit moves one.
TEST(EmbreeScene, FlattenedMeshesAnswerAsTheirInstances) {
    EmbreeSceneManager flat;
    EmbreeSceneManager instanced;
    add_plants(flat.description());
    add_plants(instanced.description());
    instanced.set_flattening_budget(0);  // the plant stays instanced; the ground, used once, is flattened
    flat.build();
    instanced.build();
    ASSERT_EQ(flat.flattened_meshes().size(), 2u);
    ASSERT_EQ(instanced.flattened_meshes().size(), 1u);
    EXPECT_EQ(flat.instance_build_info()[5].flattened_slot, 4);
    EXPECT_EQ(instanced.instance_build_info()[5].flattened_slot, -1);
    expect_same_answers(flat, instanced);

    const float moved[12] = {0, -1, 0, 8.5f, -1, 0, 0, 8.5f, 0, 0, 1, 1};  // mirrored, lifted
    for (EmbreeSceneManager* scene : {&flat, &instanced}) {
        scene->description().update_instance_transform(5, moved);
        scene->refit_ias();
    }
    expect_same_answers(flat, instanced);
    // the moved plant answers at its new place under its own id
    int moved_hits = 0;
    for (int k = 0; k < 12; ++k) {
        const auto& tri = flat.description().meshes()[1].triangles[static_cast<std::size_t>(k)];
        float centre[3] = {0, 0, 0};
        for (int v = 0; v < 3; ++v) {
            for (int c = 0; c < 3; ++c) centre[c] += flat.description().meshes()[1].vertices[static_cast<std::size_t>(tri[v])][c] / 3;
        }
        float world[3];
        vorn::backend::transform_point(moved, centre, world);
        const float o[3] = {world[0], world[1], 10};
        const float d[3] = {0, 0, -1};
        moved_hits += flat.intersect_closest(o, d, 1e-4f, 1e30f).instance_id == 5 ? 1 : 0;
    }
    EXPECT_GT(moved_hits, 0);
}

// A plant split into clusters answers as its flattened copies do, wholly instanced or with its first
// copies flattened and the others instanced, before and after a refit moves a copy of each kind.
TEST(EmbreeScene, ClusteredInstancesAnswerAsTheirFlattenedCopies) {
    constexpr int kPlantTriangles = 160;
    for (const std::uint64_t budget : {std::uint64_t{0}, std::uint64_t{6 * kPlantTriangles}}) {
        SCOPED_TRACE(budget);
        EmbreeSceneManager flat;
        EmbreeSceneManager instanced;
        add_plants(flat.description(), kPlantTriangles);
        add_plants(instanced.description(), kPlantTriangles);
        instanced.set_flattening_budget(budget);
        flat.build();
        instanced.build();
        ASSERT_EQ(instanced.mesh_clusters()[1].size(), 5u);
        // the plant's copies are the instances 1 to 15: none or six of them flattened
        std::int32_t a_flattened = -1;
        std::int32_t an_instanced = -1;
        int flattened = 0;
        for (std::int32_t i = 1; i <= 15; ++i) {
            const bool held_flat = instanced.instance_build_info()[static_cast<std::size_t>(i)].flattened_slot >= 0;
            (held_flat ? a_flattened : an_instanced) = i;
            flattened += held_flat ? 1 : 0;
        }
        EXPECT_EQ(flattened, budget == 0 ? 0 : 6);
        ASSERT_GT(an_instanced, 0);
        expect_same_answers(flat, instanced, 1e-4f);

        const float moved[12] = {0, -1, 0, 8.5f, -1, 0, 0, 8.5f, 0, 0, 1, 1};  // mirrored, lifted
        const float shifted[12] = {1, 0, 0, 2.5f, 0, 1, 0, 8.0f, 0, 0, 1, 0.5f};
        for (EmbreeSceneManager* scene : {&flat, &instanced}) {
            scene->description().update_instance_transform(budget == 0 ? 5 : a_flattened, moved);
            scene->description().update_instance_transform(an_instanced, shifted);
            scene->refit_ias();
        }
        expect_same_answers(flat, instanced, 1e-4f);
    }
}

// The top scene takes Embree's robust flag (x1.15-1.34 per ray) only where its triangles or boxes need
// it: the boxes of a mesh's clusters, flattened meshes whose shared edges the default test does not seal
// when it holds no others.
TEST(EmbreeScene, TheTopSceneIsRobustOnlyWhereItsTrianglesOrBoxesNeedIt) {
    using Triangles = std::vector<std::array<std::int32_t, 3>>;
    const std::vector<std::array<float, 3>> square{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    const std::vector<std::array<float, 3>> pyramid{{0, 0, 1}, {-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}};
    struct Case {
        const char* name;
        std::vector<std::array<float, 3>> vertices;
        Triangles triangles;
        int plant_triangles;  // add_plants beside it, 0: none
        std::uint64_t budget;
        bool robust;
    };
    const std::vector<Case> cases{
        {"a quad cut from one end of its diagonal", square, {{0, 1, 2}, {0, 2, 3}}, 0, 1u << 22, false},
        {"a quad cut from both ends of its diagonal", square, {{0, 1, 2}, {2, 3, 0}}, 0, 1u << 22, true},
        {"a closed fan, the watertight geometry's", pyramid, {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 4, 1}}, 0, 1u << 22, false},
        {"plants flattened", square, {{0, 1, 2}, {0, 2, 3}}, 160, 1u << 22, false},
        {"plants instanced in clusters", square, {{0, 1, 2}, {0, 2, 3}}, 160, 0, true},
        // the quad in a robust scene of its own under the top
        {"plants flattened beside a quad cut from both ends", square, {{0, 1, 2}, {2, 3, 0}}, 160, 1u << 22, false},
        {"plants in clusters beside a quad cut from both ends", square, {{0, 1, 2}, {2, 3, 0}}, 160, 0, true},
    };
    for (const Case& c : cases) {
        EmbreeSceneManager scene;
        scene.description().add_instance(scene.description().add_mesh(c.vertices, {}, c.triangles, 0), 0, 0, 0, 1);
        if (c.plant_triangles > 0) add_plants(scene.description(), c.plant_triangles);
        scene.set_flattening_budget(c.budget);
        scene.build();
        const bool robust = (rtcGetSceneFlags(scene.top_scene()) & RTC_SCENE_FLAG_ROBUST) != 0;
        EXPECT_EQ(robust, c.robust) << c.name;
    }
}

using vorn::embree::TriangleTest;

// `columns` x `rows` unit cells on the ground from (x0, y0), shared corners, each cut (a, b, c), (c, d, a)
// (a the corner of lowest x and y), instanced once where they stand: Embree's default test seals none of
// the edges they share. One row has no inner vertex, so no closed fan: Embree's own triangles with the
// robust flag.
std::int32_t add_cut_cells(vorn::backend::SceneDescription& description, int columns, int rows, float x0, float y0) {
    const CutCells cells = cut_cells(columns, rows, x0, y0, [](int, int, const std::array<std::int32_t, 4>& q) {
        return Triangles{{q[0], q[1], q[2]}, {q[2], q[3], q[0]}};
    });
    const std::int32_t mesh = description.add_mesh(cells.vertices, {}, cells.triangles, 1);
    description.add_instance(mesh, 0, 0, 0, 1);
    return mesh;
}

// 16 separate flat leaf quads of 0.2 x 0.1 m at 2 m over the ground, each cut (a, b, c), (a, c, d) (sealed).
std::int32_t add_leaves(vorn::backend::SceneDescription& description) {
    Vertices vertices;
    Triangles triangles;
    for (int k = 0; k < 16; ++k) {
        const float x = 0.5f * static_cast<float>(k % 4);
        const float y = 0.5f * static_cast<float>(k / 4);
        const std::int32_t a = static_cast<std::int32_t>(vertices.size());
        for (const auto& corner : {std::array<float, 2>{0, 0}, {0.2f, 0}, {0.2f, 0.1f}, {0, 0.1f}}) {
            vertices.push_back({x + corner[0], y + corner[1], 2.0f});
        }
        triangles.push_back({a, a + 1, a + 2});
        triangles.push_back({a, a + 2, a + 3});
    }
    const std::int32_t mesh = description.add_mesh(vertices, {}, triangles, 2);
    description.add_instance(mesh, 0, 0, 0, 1);
    return mesh;
}

// Flattened meshes that qualify for an unflagged scene (sealed, or closing fans and so in the watertight
// geometry) stay in an unflagged top; those that need the robust flag go into one robust scene of their
// own, unless they are all the top holds or the top takes the flag for clusters anyway.
TEST(EmbreeScenePlan, OnlyTheMeshesThatNeedTheRobustFlagGoIntoARobustScene) {
    struct Case {
        const char* name;
        bool leaves;
        int rows;  // of the cut cells: 1, a ribbon, robust; more, a ground closing fans, watertight
        int plant_triangles;  // add_plants, instanced in clusters
        bool robust_top;
        bool robust_scene;
    };
    const std::vector<Case> cases{
        {"leaves beside a ribbon", true, 1, 0, false, true},
        {"a ribbon alone", false, 1, 0, true, false},
        {"leaves beside a tessellated ground", true, 3, 0, false, false},
        {"leaves beside a ribbon, plants in clusters", true, 1, 160, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vorn::backend::SceneDescription description{vorn::embree::kEmbreeSceneRules};
        const std::int32_t cells = add_cut_cells(description, 8, c.rows, 4.0f, 0.0f);
        const std::int32_t leaves = c.leaves ? add_leaves(description) : -1;
        if (c.plant_triangles > 0) add_plants(description, c.plant_triangles);
        const vorn::embree::SceneBuildPlan plan =
            vorn::embree::plan_scene_build(*description.staged(), c.plant_triangles > 0 ? 0 : vorn::embree::kFlattenedTriangleBudget);
        EXPECT_EQ(plan.robust_top, c.robust_top);
        for (const vorn::embree::FlattenedMesh& flat : plan.flattened) {
            if (flat.mesh_id == cells) {
                EXPECT_EQ(flat.test, c.rows == 1 ? TriangleTest::robust : TriangleTest::watertight);
                EXPECT_EQ(flat.in_robust_scene, c.robust_scene);
                EXPECT_EQ(plan.robust_scene_id, c.robust_scene ? flat.geom_id : -1);
            } else if (flat.mesh_id == leaves) {
                EXPECT_EQ(flat.test, TriangleTest::sealed);
                EXPECT_FALSE(flat.in_robust_scene);
            }
        }
    }
}

// Hits in the robust scene name their instance and triangle as hits in the top scene do, before and
// after a refit moves the instance whose triangles it holds.
TEST(EmbreeScene, HitsInTheRobustSceneAnswerAsTheirInstances) {
    EmbreeSceneManager scene;
    vorn::backend::SceneDescription& description = scene.description();
    add_leaves(description);
    const std::int32_t ribbon = add_cut_cells(description, 8, 1, 4.0f, 0.0f);
    description.add_instance(ribbon, 0, 3, 0, 1);  // a second copy, beside the first
    scene.build();
    ASSERT_EQ(scene.flattened_meshes().size(), 2u);
    ASSERT_TRUE(scene.flattened_meshes()[1].in_robust_scene);
    ASSERT_NE(scene.robust_scene_instance(), RTC_INVALID_GEOMETRY_ID);
    const auto expect_hits = [&]() {
        for (std::int32_t i = 0; i < 3; ++i) {
            const auto& info = scene.instance_build_info()[static_cast<std::size_t>(i)];
            const auto& mesh = description.meshes()[static_cast<std::size_t>(info.mesh_id)];
            for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
                float centre[3] = {0, 0, 0};
                for (const std::int32_t v : mesh.triangles[t]) {
                    for (int c = 0; c < 3; ++c) centre[c] += mesh.vertices[static_cast<std::size_t>(v)][c] / 3;
                }
                float world[3];
                vorn::backend::transform_point(description.instances()[static_cast<std::size_t>(i)].transform, centre, world);
                const float o[3] = {world[0], world[1], 10};
                const float d[3] = {0, 0, -1};
                const auto hit = scene.intersect_closest(o, d, 1e-4f, 1e30f);
                ASSERT_EQ(hit.hit, 1) << "instance " << i << " triangle " << t;
                EXPECT_EQ(hit.instance_id, i) << "triangle " << t;
                EXPECT_EQ(hit.primitive_id, static_cast<std::int32_t>(t)) << "instance " << i;
                EXPECT_EQ(hit.global_primitive_id, info.first_primitive + static_cast<std::int32_t>(t));
                EXPECT_EQ(hit.material_id, mesh.material_id);
                EXPECT_FLOAT_EQ(hit.t, 10 - world[2]);
                EXPECT_FLOAT_EQ(std::fabs(hit.geometric_normal[2]), 1.0f);
                EXPECT_TRUE(scene.occluded(o, d, 1e30f));
            }
        }
    };
    expect_hits();
    const float moved[12] = {1, 0, 0, 0.5f, 0, 1, 0, -2.0f, 0, 0, 1, 0};
    description.update_instance_transform(2, moved);
    scene.refit_ias();
    expect_hits();
}

// A unit square on z = 0 cut (a, b, c), (a, c, d): one tile.
std::int32_t add_tile(vorn::backend::SceneDescription& description) {
    return description.add_mesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {}, {{0, 1, 2}, {0, 2, 3}}, 0);
}

// The six walls of the unit cube from (x0, 0, 0), each a mesh of its own instanced once.
void add_walls(vorn::backend::SceneDescription& description, float x0) {
    const auto corner = [&](int i) {
        return std::array<float, 3>{x0 + static_cast<float>(i & 1), static_cast<float>((i >> 1) & 1), static_cast<float>(i >> 2)};
    };
    for (const std::array<int, 4>& f : {std::array<int, 4>{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3},
                                        {0, 4, 6, 2}, {1, 3, 7, 5}}) {
        description.add_instance(description.add_mesh({corner(f[0]), corner(f[1]), corner(f[2]), corner(f[3])}, {},
                                                      {{0, 1, 2}, {0, 2, 3}}, 0),
                                 0, 0, 0, 1);
    }
}

// Instances whose boundary edges meet another's in world space are held flattened, as robust triangles
// with corner fans, past the flattening budget too; meshes that meet nothing keep the test they had, and
// so do the leaves beside them.
TEST(EmbreeScenePlan, InstancesThatMeetAtASeamAreFlattenedIntoRobustTrianglesWithCornerFans) {
    struct Case {
        const char* name;
        int layout;  // 0: 3 x 3 tile meshes; 1: one tile mesh instanced 3 x 3; 2: a box of wall meshes
        float gap;   // between neighbouring tiles (m)
        bool seams;
    };
    const std::vector<Case> cases{
        {"3 x 3 tile meshes", 0, 0.0f, true},
        {"one tile mesh instanced 3 x 3", 1, 0.0f, true},
        {"3 x 3 tile meshes apart", 0, 0.25f, false},
        {"one tile mesh instanced 3 x 3 apart", 1, 0.25f, false},
        {"six wall meshes of a box", 2, 0.0f, true},
    };
    for (const Case& c : cases) {
        for (const std::uint64_t budget : {vorn::embree::kFlattenedTriangleBudget, std::uint64_t{0}}) {
            SCOPED_TRACE(std::string(c.name) + (budget == 0 ? ", no flattening budget" : ""));
            vorn::backend::SceneDescription description{vorn::embree::kEmbreeSceneRules};
            const std::int32_t leaves = add_leaves(description);
            const std::int32_t shared_tile = c.layout == 1 ? add_tile(description) : -1;
            if (c.layout == 2) add_walls(description, 3.0f);
            for (int k = 0; c.layout != 2 && k < 9; ++k) {
                const std::int32_t tile = c.layout == 1 ? shared_tile : add_tile(description);
                description.add_instance(tile, (1.0f + c.gap) * static_cast<float>(k % 3) + 0.5f,
                                         (1.0f + c.gap) * static_cast<float>(k / 3) - 0.25f, 0, 1);
            }
            const vorn::embree::SceneBuildPlan plan = vorn::embree::plan_scene_build(*description.staged(), budget);
            const bool tiles_flattened = c.seams || budget != 0 || c.layout != 1;
            for (std::size_t i = 1; i < plan.instances.size(); ++i) {
                EXPECT_EQ(plan.instances[i].flattened_slot >= 0, tiles_flattened) << "instance " << i;
            }
            for (const vorn::embree::FlattenedMesh& flat : plan.flattened) {
                const bool sealed_tile = flat.mesh_id != leaves && c.seams;
                EXPECT_EQ(flat.test, sealed_tile ? TriangleTest::robust : TriangleTest::sealed) << "mesh " << flat.mesh_id;
                EXPECT_EQ(flat.corner_fans, sealed_tile) << "mesh " << flat.mesh_id;
                EXPECT_EQ(flat.in_robust_scene || plan.robust_top, sealed_tile) << "mesh " << flat.mesh_id;
            }
            EXPECT_EQ(plan.fan_geom_id >= 0, c.seams);
            if (c.seams) {
                EXPECT_EQ(static_cast<std::size_t>(plan.fan_geom_id) + 1, plan.geometries.size());
            }
        }
    }
}

// The corner fans of a ground of 3 x 3 tiles whose offsets round: at every point two or more tiles share,
// the triangles of all of them that hold it (at a unit quad's corners two where its diagonal ends, else
// one), none at the ground's four corners, which one tile holds; a tile of 2 x 2 cells adds the fan of
// its own inner vertex in each copy. Tiles apart share no point: only their own fans are left.
TEST(CornerFans, HoldTheTrianglesOfEveryTileAroundAPointTilesShare) {
    struct Case {
        const char* name;
        int cells;  // per side of a tile (1 m each)
        float gap;
        std::uint32_t fans;
        std::vector<std::uint32_t> members;  // how many fans hold 3, 4, ... 8 triangles
    };
    const std::vector<Case> cases{
        {"unit quads", 1, 0.0f, 4 + 8, {8, 0, 0, 4, 0, 0}},
        {"unit quads apart", 1, 0.25f, 0, {0, 0, 0, 0, 0, 0}},
        // 9 own inner vertices, 4 points where four tiles meet, 12 along the tile lines, 8 on the rim
        {"tiles of 2 x 2 cells", 2, 0.0f, 9 + 4 + 12 + 8, {8, 0, 0, 25, 0, 0}},
        {"tiles of 2 x 2 cells apart", 2, 0.25f, 9, {0, 0, 0, 9, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vorn::backend::SceneDescription description{vorn::embree::kEmbreeSceneRules};
        const CutCells cells = cut_cells(c.cells, c.cells, 0.0f, 0.0f, [](int, int, const std::array<std::int32_t, 4>& q) {
            return Triangles{{q[0], q[1], q[2]}, {q[2], q[3], q[0]}};
        });
        const std::int32_t tile = description.add_mesh(cells.vertices, {}, cells.triangles, 0);
        const float width = static_cast<float>(c.cells) + c.gap;
        for (int k = 0; k < 9; ++k) {
            description.add_instance(tile, 0.37f + width * static_cast<float>(k % 3), 1.13f + width * static_cast<float>(k / 3), 0, 1);
        }
        vorn::embree::SceneBuildPlan plan = vorn::embree::plan_scene_build(*description.staged(), vorn::embree::kFlattenedTriangleBudget);
        for (vorn::embree::FlattenedMesh& flat : plan.flattened) flat.corner_fans = true;  // apart too: their own fans
        const vorn::embree::CornerFans fans = vorn::embree::corner_fans(description.meshes(), description.staged()->seams(), plan.flattened);
        EXPECT_EQ(fans.count(), c.fans);
        std::vector<std::uint32_t> members(6, 0);
        for (std::uint32_t f = 0; f < fans.count(); ++f) {
            const std::uint32_t held = fans.first[f + 1] - fans.first[f];
            ASSERT_GE(held, 3u);
            ASSERT_LE(held, 8u);
            ++members[held - 3];
        }
        EXPECT_EQ(members, c.members);
    }
}

// The fans of a ground of 40 x 10 unit tiles share Embree's primitives in lines: each group's box holds
// its fans' boxes and is no wider than two of them across the axes other than its line's, so a ray meets
// it hardly more often than a fan, and it holds at most kFansPerGroup fans. Tiles added row by row put
// the corners of a row in a line (at least four fans a group); added in a shuffled order, the groups are
// as thin.
TEST(CornerFans, BoxesAreAFewFloatStepsWideWhereverTheScenePointLies) {
    // from the origin to map coordinates: the box holds its point strictly, and on every side of it spans
    // no more float steps of that coordinate (or of a kilometre's, near the origin) than a few: a ground far
    // out, at a height of metres, gets boxes as thin in z as at the origin
    for (const float at : {0.0f, 0.37f, 83.5f, 1024.0f, 1.0e4f, 3.3e5f, 1.0e6f, 4.2e6f}) {
        for (const float sign : {1.0f, -1.0f}) {
            const float p[3] = {sign * at, 0.5f * at, -0.3f};
            float box[6];
            vorn::embree::fan_box(p, box);
            for (int c = 0; c < 3; ++c) {
                const float step = std::ldexp(1.0f, std::ilogb(std::max(std::fabs(p[c]), 1024.0f)) - 23);
                EXPECT_LT(box[c], p[c]) << at;
                EXPECT_GT(box[c + 3], p[c]) << at;
                EXPECT_LE(p[c] - box[c], 8.0f * step) << at;
                EXPECT_LE(box[c + 3] - p[c], 8.0f * step) << at;
            }
        }
    }
}

TEST(CornerFans, ShareEmbreePrimitivesOnlyAlongALine) {
    constexpr int kColumns = 40;
    constexpr int kRows = 10;
    for (const bool shuffled : {false, true}) {
        SCOPED_TRACE(shuffled ? "tiles in a shuffled order" : "tiles row by row");
        std::vector<int> order(kColumns * kRows);
        for (int k = 0; k < kColumns * kRows; ++k) order[static_cast<std::size_t>(k)] = k;
        if (shuffled) std::shuffle(order.begin(), order.end(), std::mt19937(7));
        vorn::backend::SceneDescription description{vorn::embree::kEmbreeSceneRules};
        const std::int32_t tile = description.add_mesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {}, {{0, 1, 2}, {0, 2, 3}}, 0);
        for (const int k : order) {
            description.add_instance(tile, 0.37f + static_cast<float>(k % kColumns), 1.13f + static_cast<float>(k / kColumns), 0, 1);
        }
        const vorn::embree::SceneBuildPlan plan = vorn::embree::plan_scene_build(*description.staged(), vorn::embree::kFlattenedTriangleBudget);
        ASSERT_EQ(plan.flattened.size(), 1u);
        const vorn::embree::FlattenedMesh& flat = plan.flattened[0];
        const vorn::backend::HostMesh& mesh = description.meshes()[0];
        std::vector<float> corners;  // the flattened copies' triangles, as the build writes them
        for (const std::int32_t instance : flat.instances) {
            const auto i = static_cast<std::size_t>(instance);
            for (const auto& triangle : mesh.triangles) {
                for (const std::int32_t v : triangle) {
                    float at[3];
                    description.staged()->seams().place(description.meshes(), description.instances()[i], i, static_cast<std::size_t>(v), at);
                    corners.insert(corners.end(), at, at + 3);
                }
            }
        }
        const float* sources[] = {corners.data()};
        const vorn::embree::CornerFans fans = vorn::embree::corner_fans(description.meshes(), description.staged()->seams(), plan.flattened);
        const vorn::embree::FanGroups groups = vorn::embree::group_fans(fans, sources);
        ASSERT_EQ(fans.count(), (kColumns + 1) * (kRows + 1) - 4u);
        ASSERT_EQ(groups.first.front(), 0u);
        ASSERT_EQ(groups.first.back(), fans.count());
        ASSERT_EQ(groups.fan_box.size(), 6 * std::size_t{fans.count()});
        ASSERT_EQ(groups.box.size(), 6 * std::size_t{groups.count()});
        for (std::uint32_t g = 0; g < groups.count(); ++g) {
            const std::uint32_t held = groups.first[g + 1] - groups.first[g];
            ASSERT_GE(held, 1u);
            ASSERT_LE(held, vorn::embree::kFansPerGroup);
            std::array<float, 3> lower{}, upper{};
            float width = 0.0f;
            for (std::uint32_t k = groups.first[g]; k < groups.first[g + 1]; ++k) {
                const float* box = &groups.fan_box[6 * std::size_t{k}];
                const std::uint32_t m = fans.first[k];
                const float* point = &corners[9 * std::size_t{fans.triangle[m]} + 3 * fans.centre[k]];
                for (int c = 0; c < 3; ++c) {
                    ASSERT_LT(box[c], point[c]);
                    ASSERT_GT(box[c + 3], point[c]);
                    lower[c] = k == groups.first[g] ? box[c] : std::min(lower[c], box[c]);
                    upper[c] = k == groups.first[g] ? box[c + 3] : std::max(upper[c], box[c + 3]);
                }
                width = std::max(width, box[3] - box[0]);
            }
            for (int c = 0; c < 3; ++c) {
                EXPECT_LE(groups.box[6 * std::size_t{g} + c], lower[c]) << "group " << g;
                EXPECT_GE(groups.box[6 * std::size_t{g} + c + 3], upper[c]) << "group " << g;
                if (c != groups.axis[g]) {
                    EXPECT_LE(upper[c] - lower[c], 2.0f * width) << "group " << g << " axis " << c;
                }
            }
        }
        if (!shuffled) {
            EXPECT_LE(4 * groups.count(), fans.count());
        }
    }
}

// The seam rule: tiles whose float offsets put neighbouring edges a float step or so apart meet, and their
// shared corners weld to one position; tiles a little further apart do not meet; a plant whose leaf edges
// lie off its box's faces meets nothing, even instanced twice at one place, where every leaf edge of one
// copy lies on one of the other's.
TEST(InstanceSeams, EdgesMeetWithinTheToleranceOnTheirBoxFacesOnly) {
    for (const float gap : {0.0f, 1e-4f}) {
        SCOPED_TRACE(gap == 0.0f ? "tiles edge to edge" : "tiles 0.1 mm apart");
        vorn::backend::SceneDescription description{vorn::embree::kEmbreeSceneRules};
        const float w = 0.7f;
        const std::int32_t tile = description.add_mesh({{0, 0, 0}, {w, 0, 0}, {w, w, 0}, {0, w, 0}}, {}, {{0, 1, 2}, {0, 2, 3}}, 0);
        for (int k = 0; k < 12; ++k) {
            description.add_instance(tile, static_cast<float>(0.37 + (k % 4) * (0.7 + gap)),
                                     static_cast<float>(1.13 + (k / 4) * (0.7 + gap)), 0, 1);
        }
        const vorn::backend::InstanceSeams seams(description.meshes(), description.instances());
        EXPECT_EQ(seams.count(), gap == 0.0f ? 12u : 0u);
        if (gap != 0.0f) continue;
        // the right corners of tile 0 and the left ones of tile 1: a float step apart as moved, one weld
        float right[3];
        float left[3];
        float moved[3];
        seams.place(description.meshes(), description.instances()[0], 0, 1, right);
        seams.place(description.meshes(), description.instances()[1], 1, 0, left);
        vorn::backend::transform_point(description.instances()[0].transform, description.meshes()[0].vertices[1].data(), moved);
        EXPECT_NE(moved[0], description.instances()[1].transform[3]);
        for (int c = 0; c < 3; ++c) EXPECT_EQ(right[c], left[c]) << "coordinate " << c;
    }
    vorn::backend::SceneDescription description{vorn::embree::kEmbreeSceneRules};
    add_plants(description);
    const float here[12] = {1, 0, 0, 3, 0, 1, 0, 4, 0, 0, 1, 0};
    description.add_instance_xform(1, here);
    description.add_instance_xform(1, here);
    const vorn::backend::InstanceSeams seams(description.meshes(), description.instances());
    EXPECT_EQ(seams.count(), 0u);
}

// A ground of a mesh per tile in world coordinates, each tile's corners listed from a different one and
// every other tile a fan about a centre listed first: the corners of every tile at one point of the grid
// take one weld, no two points share one, and a centre takes none.
TEST(InstanceSeams, TilesOfAMeshEachWeldTheCornersTheyShare) {
    vorn::backend::SceneDescription description{vorn::embree::kEmbreeSceneRules};
    const float w = 0.7f;
    for (int k = 0; k < 12; ++k) {
        const float x = 0.37f + static_cast<float>(k % 4) * w;
        const float y = 1.13f + static_cast<float>(k / 4) * w;
        std::vector<std::array<float, 3>> corners{{x, y, 0}, {x + w, y, 0}, {x + w, y + w, 0}, {x, y + w, 0}};
        std::rotate(corners.begin(), corners.begin() + k % 4, corners.end());
        std::vector<std::array<std::int32_t, 3>> triangles{{0, 1, 2}, {0, 2, 3}};
        if (k % 2 == 1) {
            corners.insert(corners.begin(), {x + 0.5f * w, y + 0.5f * w, 0});
            triangles = {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 4, 1}};
        }
        description.add_instance(description.add_mesh(corners, {}, triangles, 0), 0, 0, 0, 1);
    }
    const vorn::backend::InstanceSeams seams(description.meshes(), description.instances());
    EXPECT_EQ(seams.count(), 12u);
    std::map<std::array<long, 2>, std::uint64_t> weld_at;
    std::set<std::uint64_t> welds;
    for (std::size_t i = 0; i < 12; ++i) {
        const std::int32_t mesh = description.instances()[i].mesh_id;
        const auto& vertices = description.meshes()[static_cast<std::size_t>(mesh)].vertices;
        for (std::size_t v = 0; v < vertices.size(); ++v) {
            const std::uint64_t weld = seams.weld_of(i, mesh, v);
            SCOPED_TRACE("instance " + std::to_string(i) + " vertex " + std::to_string(v));
            if (vertices.size() == 5 && v == 0) {
                EXPECT_EQ(weld, UINT64_MAX);
                continue;
            }
            ASSERT_NE(weld, UINT64_MAX);
            const std::array<long, 2> point{std::lround((vertices[v][0] - 0.37f) / w), std::lround((vertices[v][1] - 1.13f) / w)};
            const auto [at, first] = weld_at.emplace(point, weld);
            EXPECT_EQ(at->second, weld);
            if (first) {
                EXPECT_TRUE(welds.insert(weld).second) << "weld " << weld << " of two points";
            }
        }
    }
    EXPECT_EQ(seams.weld_count(), 20u);  // 5 x 4 points
}

// The tolerance is four float steps of the coordinates where the tiles meet, no fewer and no more: two tiles
// 100 m out along y whose facing edges lie 0.9 of it apart along x weld, 1.1 of it apart do not (the gap
// spans hundreds of float steps of x there, so each side of the edge is resolved). A tile far off changes
// neither: at 10^7 m its four float steps are 4.8 m, and posts 0.25 m apart near the origin stay apart.
TEST(InstanceSeams, TheToleranceIsFourFloatStepsOfTheSeamsCoordinates) {
    const float reach = 100.0f + 0.7f;  // the y of the seam's upper end
    const double tolerance = 4.0 * std::ldexp(1.0, -23) * reach;
    for (const float far : {0.0f, 1e7f}) {
        for (const double share : {0.9, 1.1}) {
            SCOPED_TRACE(std::to_string(share) + (far > 0.0f ? " with a tile 10^7 m away" : ""));
            vorn::backend::SceneDescription description{vorn::embree::kEmbreeSceneRules};
            const float w = 0.7f;
            const std::int32_t tile = description.add_mesh({{0, 0, 0}, {w, 0, 0}, {w, w, 0}, {0, w, 0}}, {}, {{0, 1, 2}, {0, 2, 3}}, 0);
            description.add_instance(tile, 0.0f, 100.0f, 0, 1);
            const auto second = static_cast<float>(0.7 + share * tolerance);
            description.add_instance(tile, second, 100.0f, 0, 1);
            // a row of small tiles near the origin, 0.25 m wide, edge to edge: sealed, each post its own
            const std::int32_t small = description.add_mesh({{0, 0, 0}, {0.25f, 0, 0}, {0.25f, 0.25f, 0}, {0, 0.25f, 0}}, {},
                                                            {{0, 1, 2}, {0, 2, 3}}, 0);
            for (int k = 0; k < 4; ++k) description.add_instance(small, 0.25f * static_cast<float>(k), 0.0f, 0, 1);
            if (far > 0.0f) description.add_instance(tile, far, far, 0, 1);
            float right[3];
            float left[3];
            vorn::backend::transform_point(description.instances()[0].transform, description.meshes()[0].vertices[1].data(), right);
            vorn::backend::transform_point(description.instances()[1].transform, description.meshes()[0].vertices[0].data(), left);
            ASSERT_NEAR((left[0] - right[0]) / tolerance, share, 0.01);  // the gap as placed in float
            const vorn::backend::InstanceSeams seams(description.meshes(), description.instances());
            EXPECT_EQ(seams.on_seam()[0] + seams.on_seam()[1], share < 1.0 ? 2 : 0);
            EXPECT_EQ(seams.count(), (share < 1.0 ? 2u : 0u) + 4u);
            // the small tiles' posts: 2 x 5 weld points, as many as posts
            std::set<std::uint64_t> posts;
            for (std::size_t i = 2; i < 6; ++i) {
                for (std::size_t v = 0; v < 4; ++v) posts.insert(seams.weld_of(i, small, v));
            }
            EXPECT_EQ(posts.size(), 10u);
        }
    }
}

// Corners whose sums differ in size weld within the larger tolerance, in whichever order their instances
// come: a row of three 1 m tiles at x = 1 km, the middle one a mesh drawn 99 km out and moved back (its
// corners' tolerance 9.5 cm, 7.8 mm off its neighbours' corners, whose own tolerance is 0.48 mm); with the
// contacts as a build passes them, and without.
TEST(InstanceSeams, CornersOfSumsOfDifferentSizesWeldWithinTheLargerTolerance) {
    const float off = 0.0078125f;  // a float step of 99,000
    for (const bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "the row added from its right end" : "the row added from its left end");
        vorn::backend::SceneDescription description{vorn::embree::kEmbreeSceneRules};
        const std::int32_t near = description.add_mesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {}, {{0, 1, 2}, {0, 2, 3}}, 0);
        const float x0 = -99000.0f + off;
        const std::int32_t drawn_far = description.add_mesh({{x0, 0, 0}, {x0 + 1, 0, 0}, {x0 + 1, 1, 0}, {x0, 1, 0}}, {},
                                                            {{0, 1, 2}, {0, 2, 3}}, 0);
        const std::array<std::pair<std::int32_t, float>, 3> row{{{near, 1000.0f}, {drawn_far, 100001.0f}, {near, 1002.0f + off}}};
        for (int k = 0; k < 3; ++k) {
            const auto& [mesh, x] = row[static_cast<std::size_t>(reversed ? 2 - k : k)];
            description.add_instance(mesh, x, 0.0f, 0, 1);
        }
        const std::size_t middle = 1;
        const std::size_t left = reversed ? 2 : 0;
        const std::size_t right = reversed ? 0 : 2;
        const vorn::backend::InstanceContacts contacts =
            vorn::backend::measure_instance_contacts(description.meshes(), description.instances());
        for (const bool with_contacts : {false, true}) {
            SCOPED_TRACE(with_contacts ? "with the contacts" : "without the contacts");
            const vorn::backend::InstanceSeams seams(description.meshes(), description.instances(),
                                                     with_contacts ? &contacts : nullptr);
            EXPECT_EQ(seams.count(), 3u);
            // the left tile's right corners are the middle one's left corners; its own left ones are not
            EXPECT_EQ(seams.weld_of(left, near, 1), seams.weld_of(middle, drawn_far, 0));
            EXPECT_EQ(seams.weld_of(left, near, 2), seams.weld_of(middle, drawn_far, 3));
            EXPECT_EQ(seams.weld_of(middle, drawn_far, 1), seams.weld_of(right, near, 0));
            EXPECT_EQ(seams.weld_of(middle, drawn_far, 2), seams.weld_of(right, near, 3));
            EXPECT_NE(seams.weld_of(left, near, 0), seams.weld_of(left, near, 1));
            EXPECT_EQ(seams.weld_count(), 8u);
        }
    }
}

// One row per geometry id tells what a hit under it belongs to: an instance's own id names it, a
// flattened mesh's its triangles' copies, a further cluster's its instance and where the cluster starts.
TEST(EmbreeScenePlan, EveryGeometryIdHasOneRow) {
    vorn::backend::SceneDescription description{vorn::embree::kEmbreeSceneRules};
    add_plants(description, 160);
    add_leaves(description);
    // the plants instanced in clusters, the leaves and the ground flattened
    const vorn::embree::SceneBuildPlan plan = vorn::embree::plan_scene_build(*description.staged(), 0);
    std::size_t cluster_rows = 0;
    for (std::size_t i = 0; i < plan.instances.size(); ++i) {
        const vorn::embree::InstanceBuildInfo& info = plan.instances[i];
        const vorn::embree::GeometryRow& row = plan.geometries.at(static_cast<std::size_t>(info.geom_id));
        EXPECT_EQ(plan.geometries[i].instance, static_cast<std::int32_t>(i));
        if (info.flattened_slot >= 0) {
            ASSERT_GE(row.flattened, 0) << "instance " << i;
            EXPECT_EQ(plan.flattened[static_cast<std::size_t>(row.flattened)].geom_id, info.geom_id);
            EXPECT_EQ(plan.flattened[static_cast<std::size_t>(row.flattened)].instances[static_cast<std::size_t>(info.flattened_slot)],
                      static_cast<std::int32_t>(i));
            continue;
        }
        EXPECT_EQ(row.instance, static_cast<std::int32_t>(i));
        EXPECT_EQ(row.cluster_first, 0u);
        EXPECT_EQ(row.flattened, -1);
        const vorn::embree::MeshClusters& clusters = plan.mesh_clusters[static_cast<std::size_t>(info.mesh_id)];
        for (std::size_t k = 1; k < clusters.size(); ++k) {
            const vorn::embree::GeometryRow& cluster =
                plan.geometries.at(static_cast<std::size_t>(info.cluster_geom_id) + k - 1);
            EXPECT_EQ(cluster.instance, static_cast<std::int32_t>(i));
            EXPECT_EQ(cluster.cluster_first, clusters.first[k]);
            EXPECT_EQ(cluster.flattened, -1);
            ++cluster_rows;
        }
    }
    EXPECT_GT(cluster_rows, 0u);
    ASSERT_EQ(plan.flattened.size(), 2u);
    EXPECT_EQ(plan.geometries.size(), plan.instances.size() + plan.flattened.size() + cluster_rows);
}

// Clusters split the triangles into near-equal runs of neighbours, every triangle in one of them.
TEST(EmbreeScene, ClustersAreRunsOfNeighbouringTriangles) {
    // triangles along x in a shuffled order (centroid x = their rank), along y a smaller spread
    constexpr std::size_t kTriangles = 103;
    std::vector<std::size_t> rank(kTriangles);
    for (std::size_t t = 0; t < kTriangles; ++t) rank[t] = (t * 37) % kTriangles;
    const vorn::embree::MeshClusters clusters = vorn::embree::cluster_triangles(kTriangles, 4, [&](std::size_t t) {
        return std::array<float, 3>{static_cast<float>(rank[t]), static_cast<float>(t % 5), 0.0f};
    });
    ASSERT_EQ(clusters.size(), 4u);
    EXPECT_EQ(clusters.first, (std::vector<std::uint32_t>{0, 25, 51, 77, 103}));
    std::vector<int> seen(kTriangles, 0);
    for (std::size_t c = 0; c < clusters.size(); ++c) {
        for (std::uint32_t p = clusters.first[c]; p < clusters.first[c + 1]; ++p) {
            ++seen[clusters.order[p]];
            EXPECT_GE(rank[clusters.order[p]], clusters.first[c]);
            EXPECT_LT(rank[clusters.order[p]], clusters.first[c + 1]);
        }
    }
    EXPECT_EQ(seen, std::vector<int>(kTriangles, 1));
    // fewer triangles than clusters: one each
    EXPECT_EQ(vorn::embree::cluster_triangles(2, 4, [](std::size_t t) {
                  return std::array<float, 3>{static_cast<float>(t), 0.0f, 0.0f};
              }).first,
              (std::vector<std::uint32_t>{0, 1, 2}));
}

}  // namespace

// A point is enclosed when the triangles holding it loop around it, whichever indices name its copies;
// Embree's default test seals a mesh whose shared edges each run from the first corner of every triangle
// holding it.
TEST(EmbreeScene, ClosedFansAndSealedEdgesAreFoundByPosition) {
    using Vertices = std::vector<std::array<float, 3>>;
    using Triangles = std::vector<std::array<std::int32_t, 3>>;
    Vertices ring{{0, 0, 0}};  // a centre and six points around it
    for (int k = 0; k < 6; ++k) {
        const double a = k * 3.14159265358979 / 3;
        ring.push_back({static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)), 0.1f * static_cast<float>(k % 2)});
    }
    Triangles fan;
    for (int k = 0; k < 6; ++k) fan.push_back({0, 1 + k, 1 + (k + 1) % 6});
    // every triangle of the fan with its own copies of its corners, the centre's written once as -0
    Vertices copies;
    Triangles separate;
    for (const auto& t : fan) {
        for (int c = 0; c < 3; ++c) {
            copies.push_back(ring[static_cast<std::size_t>(t[c])]);
            if (t[c] == 0 && separate.size() == 3) copies.back() = {-0.0f, 0, -0.0f};
        }
        const auto first = static_cast<std::int32_t>(copies.size() - 3);
        separate.push_back({first, first + 1, first + 2});
    }
    const Vertices square{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 1, 0}, {2, 2, 0}, {1, 2, 0}};
    const Vertices tetrahedron{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    struct Case {
        const char* name;
        Vertices vertices;
        Triangles triangles;
        bool closed;
        bool sealed;
    };
    const std::vector<Case> cases{
        {"a quad", square, {{0, 1, 2}, {0, 2, 3}}, false, true},
        {"a quad cut along its other diagonal", square, {{1, 2, 3}, {1, 3, 0}}, false, true},
        {"a quad whose second triangle starts at the diagonal's far end", square, {{0, 1, 2}, {2, 3, 0}}, false, false},
        {"a quad whose first triangle starts off the diagonal", square, {{1, 2, 0}, {0, 2, 3}}, false, false},
        {"two quads touching at a corner", square, {{0, 1, 2}, {0, 2, 3}, {2, 4, 5}, {2, 5, 6}}, false, true},
        {"two quads sharing an edge", square, {{0, 1, 2}, {0, 2, 3}, {1, 4, 2}}, false, false},
        {"a quad and a triangle of no area", square, {{0, 1, 2}, {0, 2, 3}, {0, 2, 2}}, false, true},
        {"a fan", ring, fan, true, true},
        {"a fan missing a triangle", ring, Triangles(fan.begin(), fan.end() - 1), false, true},
        {"a fan of separate triangles", copies, separate, true, true},
        {"a tetrahedron", tetrahedron, {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}}, true, false},
    };
    for (const Case& c : cases) {
        const vorn::backend::HostMesh mesh(c.vertices, {}, c.triangles, 0);
        EXPECT_EQ(vorn::embree::has_closed_fan(mesh), c.closed) << c.name;
        EXPECT_EQ(vorn::embree::default_test_seals(mesh), c.sealed) << c.name;
    }
}
