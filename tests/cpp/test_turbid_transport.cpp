#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <tuple>
#include <vector>

#include "embree/turbid_transport.h"

namespace {

using vorn::core::ActiveMediumList;
using vorn::embree::collect_enclosing_media;
using vorn::embree::EmbreeSceneManager;
using vorn::embree::medium_optical_depth;
using vorn::core::MediumOpticalDepth;
using vorn::core::Vec3;

constexpr float kTile = 1.0f;
constexpr float kBase = 0.5f;     // slab from z = 0.5 ...
constexpr float kTop = 1.5f;      // ... to z = 1.5
constexpr float kDensity = 1.0f;  // spherical leaves: extinction 0.5 in every direction
constexpr float kDegree = 3.14159265358979f / 180.0f;

// A spherical-leaf slab whose box reaches `overhang` past every wall of the unit periodic tile.
void build_slab(EmbreeSceneManager& scene, float overhang) {
    const float lo = -overhang;
    const float hi = kTile + overhang;
    std::vector<std::array<float, 3>> vertices;
    for (float z : {kBase, kTop}) {
        for (float y : {lo, hi}) {
            for (float x : {lo, hi}) vertices.push_back({x, y, z});
        }
    }
    // outward-facing triangles
    const std::vector<std::array<std::int32_t, 3>> triangles = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6},
                                                                {0, 1, 4}, {1, 5, 4}, {2, 6, 3}, {3, 6, 7},
                                                                {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
    scene.description().add_material(0, 0);
    scene.description().add_instance(scene.description().add_mesh(vertices, {}, triangles, 0), 0, 0, 0, 1);
    scene.description().set_optical_turbid_media({kDensity}, {0}, {1}, {0.0f}, {0});
    scene.description().set_repetitive(20, kTile, kTile);
    scene.build();
}

// overhang, start height, sun zenith and azimuth in degrees
using SkyRayCase = std::tuple<float, float, float, float>;

class OpticalDepthToTheSky : public testing::TestWithParam<SkyRayCase> {};

TEST_P(OpticalDepthToTheSky, IsBeersLawThroughTheSlabAcrossTileWalls) {
    const auto [overhang, z, zenith, azimuth] = GetParam();
    EmbreeSceneManager scene;
    build_slab(scene, overhang);
    const float theta = zenith * kDegree;
    const float phi = azimuth * kDegree;
    const Vec3 sun{std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
    Vec3 origin{0.3f, 0.6f, z};
    ActiveMediumList list = collect_enclosing_media(scene, origin, sun);
    ASSERT_EQ(list.count, z > kBase ? 1 : 0);
    // the slab (medium 0, instance 0) as the camera ray of a backward path would have tracked it
    ActiveMediumList tracked;
    tracked.count = 1;

    const MediumOpticalDepth record = medium_optical_depth(scene, origin, sun, list, &tracked);
    // The length inside the slab, less the steps taken past its bottom face and past each tile wall crossed
    // inside it: a run r along one axis crosses at most floor(r / tile) + 1 walls.
    const float inside = (kTop - std::fmax(z, kBase)) / std::cos(theta);
    const float run = inside * std::sin(theta);
    const float walls = std::floor(run * std::fabs(std::cos(phi)) / kTile) +
                        std::floor(run * std::fabs(std::sin(phi)) / kTile) + 2.0f;
    const float skipped = (walls + 1.0f) * vorn::core::kPastSurface;
    const float sigma = 0.5f * kDensity;
    EXPECT_FALSE(record.blocked);
    EXPECT_GE(record.tracked_distances[0], inside - skipped);
    EXPECT_LE(record.tracked_distances[0], inside + 1e-5f);
    EXPECT_NEAR(record.tracked_optical_depths[0], sigma * record.tracked_distances[0], 1e-5f);
    EXPECT_NEAR(record.optical_depth, record.tracked_optical_depths[0], 1e-5f);
    EXPECT_EQ(list.count, 0);  // the ray ends above the slab
}

INSTANTIATE_TEST_SUITE_P(BoxAtOrPastTheWalls, OpticalDepthToTheSky,
                         testing::Combine(testing::Values(0.0f, 0.5f), testing::Values(0.1f, 0.9f),
                                          testing::Values(60.0f, 75.0f), testing::Values(0.0f, 135.0f, 250.0f)));

}  // namespace
