#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <stdexcept>
#include <vector>

#include <cmath>
#include <cstring>
#include <random>

#include "embree/ray_query.h"
#include "embree/scene_manager.h"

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

// Camera packets must not change a pixel: every lane's record equals the single ray's, bit for bit,
// over hits, misses, partial packets and rays Embree cannot take.
TEST(EmbreeQueries, PacketHitsEqualSingleRayHits) {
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
        for (int i = 0; i < n; ++i) {
            EXPECT_TRUE(same_record(rays.closest_hit(origins[i], directions[i], 1e-4f, 1e30f), packet[i]))
                << "lane " << i << " of " << n;
        }
    }
}

// The packets of paths advancing in lockstep must not change a pixel either: unrelated rays from inside
// the scene, each lane's closest hit and occlusion equal to the single ray's.
TEST(EmbreeQueries, StreamQueriesEqualSingleRayQueries) {
    EmbreeSceneManager scene;
    for (int k = 0; k < 6; ++k) add_wall(scene, 1.0f + 0.7f * static_cast<float>(k), 1.0f + 0.3f * static_cast<float>(k));
    scene.build();
    const vorn::embree::EmbreeRayQuery rays(scene);
    constexpr int kStream = vorn::embree::EmbreeRayQuery::kStreamSize;
    std::mt19937 generator(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    using vorn::core::Vec3;
    const Vec3 sun = vorn::core::normalize(Vec3{0.6f, 0.2f, 0.3f});
    for (int n = 1; n <= kStream; ++n) {
        Vec3 origins[kStream];
        Vec3 directions[kStream];
        for (int i = 0; i < n; ++i) {
            origins[i] = Vec3{2.0f + 3.0f * u(generator), 5.0f + 4.0f * u(generator), 1.0f + u(generator)};
            directions[i] = vorn::core::normalize(Vec3{u(generator), u(generator), u(generator)});
        }
        if (n == 7) origins[2].y = std::numeric_limits<float>::infinity();  // refused: a miss, not occluded
        vorn::backend::HitRecord hits[kStream];
        bool blocked[kStream];
        rays.closest_hits_incoherent(n, origins, directions, 1e-4f, 1e30f, hits);
        rays.occluded_each(n, origins, sun, 1e16f, blocked);
        int occluded = 0;
        for (int i = 0; i < n; ++i) {
            EXPECT_TRUE(same_record(rays.closest_hit(origins[i], directions[i], 1e-4f, 1e30f), hits[i]))
                << "lane " << i << " of " << n;
            EXPECT_EQ(blocked[i], rays.occluded(origins[i], sun, 1e16f)) << "lane " << i << " of " << n;
            occluded += blocked[i] ? 1 : 0;
        }
        if (n == kStream) {
            EXPECT_GT(occluded, 0);
        }
    }
}

}  // namespace
