#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <stdexcept>
#include <vector>

#include <cmath>
#include <cstring>
#include <random>

#include "embree/ray_query.h"
#include "embree/embree_scene_manager.h"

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
    scene.description().set_thermal_mode(true, {});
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

}  // namespace

namespace {

using vorn::embree::meshes_to_flatten;

TEST(EmbreeScene, FlatteningTakesTheMeshesThatAddFewestTrianglesWithinTheBudget) {
    // triangles, vertices and instance counts of three meshes: they add 20, 200 and 0 triangles
    const std::vector<std::uint64_t> triangles{10, 100, 5};
    const std::vector<std::uint64_t> vertices{30, 300, 15};
    const std::vector<std::uint64_t> uses{3, 3, 1};
    EXPECT_EQ(meshes_to_flatten(triangles, vertices, uses, 220), (std::vector<char>{1, 1, 1}));
    EXPECT_EQ(meshes_to_flatten(triangles, vertices, uses, 219), (std::vector<char>{1, 0, 1}));
    EXPECT_EQ(meshes_to_flatten(triangles, vertices, uses, 0), (std::vector<char>{0, 0, 1}));
    // a mesh no instance uses, and one whose copies need vertex indices past 32 bits, stay as they are
    EXPECT_EQ(meshes_to_flatten({1, 1}, {3, std::uint64_t{1} << 31}, {0, 2}, 100), (std::vector<char>{0, 0}));
    // counts whose product overflows 64 bits do not slip under the budget
    EXPECT_EQ(meshes_to_flatten({std::uint64_t{1} << 40}, {3}, {std::uint64_t{1} << 30}, 100), std::vector<char>{0});
}

// A plant of separate triangles (with vertex normals), instanced under rotations, a non-uniform scale and
// a mirror, over a ground instanced once.
void add_plants(EmbreeSceneManager& scene) {
    std::mt19937 generator(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<std::array<float, 3>> vertices;
    std::vector<std::array<float, 3>> normals;
    std::vector<std::array<std::int32_t, 3>> triangles;
    for (int t = 0; t < 12; ++t) {
        const float c[3] = {0.8f * u(generator), 0.8f * u(generator), 2.0f + 0.8f * u(generator)};
        for (int k = 0; k < 3; ++k) {
            vertices.push_back({c[0] + 0.3f * u(generator), c[1] + 0.3f * u(generator), c[2] + 0.3f * u(generator)});
            normals.push_back({u(generator), u(generator), 1.0f});
        }
        triangles.push_back({3 * t, 3 * t + 1, 3 * t + 2});
    }
    scene.description().add_instance(
        scene.description().add_mesh({{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}}, {}, {{0, 1, 2}, {0, 2, 3}}, 0),
        0, 0, 0, 1);
    const std::int32_t plant = scene.description().add_mesh(vertices, normals, triangles, 1);
    for (int i = 0; i < 15; ++i) {
        const float a = 0.4f * static_cast<float>(i);
        const float sx = i == 4 ? -1.0f : (i == 7 ? 1.5f : 1.0f);  // a mirror and a stretch
        const float m[12] = {sx * std::cos(a), -std::sin(a), 0, 1.0f + 2.0f * static_cast<float>(i % 4),
                             sx * std::sin(a), std::cos(a), 0, 1.0f + 2.0f * static_cast<float>(i / 4),
                             0, 0, 1, 0};
        scene.description().add_instance_xform(plant, m);
    }
}

void expect_same_answers(const EmbreeSceneManager& flat, const EmbreeSceneManager& instanced) {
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
            EXPECT_NEAR(a.normal[c], b.normal[c], 1e-5f) << "ray " << r;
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
    add_plants(flat);
    add_plants(instanced);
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

}  // namespace
