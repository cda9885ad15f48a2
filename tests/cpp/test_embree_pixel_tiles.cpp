// The tiles of the CPU backward tracer: however many pixels and passes one call takes, every pixel's sums
// are those of its passes taken one at a time, in pass order, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "embree/backward_pixel_path.h"
#include "embree/backward_tracer.h"
#include "embree/ray_query.h"
#include "embree/embree_scene_manager.h"

namespace {

using vorn::embree::EmbreeSceneManager;

// Leaning walls over a ground, lit by the sun, seen by a nadir orthographic camera of width x 3 pixels.
void build_walls(EmbreeSceneManager& scene, int width) {
    auto& d = scene.description();
    d.upload_spectral_params({0.3f, 0.6f, 1.0f});
    d.add_material(0, 0);
    d.add_material(0, 1);
    d.add_instance(d.add_mesh({{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}}, {}, {{0, 1, 2}, {0, 2, 3}}, 0), 0, 0, 0,
                   1);
    const std::int32_t wall = d.add_mesh({{0, 0, 0}, {0, 10, 0}, {0.6f, 10, 2}, {0.6f, 0, 2}}, {}, {{0, 1, 2}, {0, 2, 3}}, 1);
    for (int k = 0; k < 5; ++k) d.add_instance(wall, 1.0f + 1.7f * static_cast<float>(k), 0, 0, 1);
    const float length = std::sqrt(0.5f * 0.5f + 0.1f * 0.1f + 0.86f * 0.86f);
    const float sun[3] = {0.5f / length, 0.1f / length, 0.86f / length};
    d.set_emitter(0, sun, 2);
    vorn::backend::SensorConfig sensor;
    sensor.width = width;
    sensor.height = 3;
    sensor.ortho_width = 10.0f;
    sensor.ortho_height = 10.0f;
    const float camera[16] = {1, 0, 0, 5, 0, 1, 0, 5, 0, 0, 1, 20, 0, 0, 0, 1};
    std::memcpy(sensor.camera_to_world, camera, sizeof(camera));
    d.set_sensor(sensor);
    scene.build();
}

TEST(EmbreePixelTiles, PassesAndPixelsTakenTogetherSumAsTakenOneByOne) {
    EmbreeSceneManager scene;
    constexpr int kWidth = 7;
    constexpr int kPasses = 19;  // more than one lockstep group per pixel, not a multiple of it
    build_walls(scene, kWidth);
    const vorn::embree::EmbreeRayQuery rays(scene);
    const auto render = [&](bool together) {
        const std::size_t n = static_cast<std::size_t>(kWidth) * 3;
        std::vector<double> sum(n, 0.0), sumsq(n, 0.0), events(4 * n, 0.0);
        vorn::core::BackwardLaunch launch = vorn::embree::backward_launch(scene);
        launch.n_values = static_cast<std::int64_t>(n);
        launch.max_depth = 8;
        launch.rr_depth = 3;
        launch.event_aov = true;
        launch.tallies.sum = sum.data();
        launch.tallies.sumsq = sumsq.data();
        launch.tallies.events = events.data();
        vorn::embree::PixelPathScratch scratch;
        if (together) {
            vorn::embree::trace_pixel_tile(launch, rays, {0, 0, kWidth, 3}, 0, kPasses, scratch);
        } else {
            for (int pass = 0; pass < kPasses; ++pass) {
                for (int y = 0; y < 3; ++y) {
                    for (int x = 0; x < kWidth; ++x) vorn::embree::trace_pixel_tile(launch, rays, {x, y, 1, 1}, pass, 1, scratch);
                }
            }
        }
        sum.insert(sum.end(), sumsq.begin(), sumsq.end());
        sum.insert(sum.end(), events.begin(), events.end());
        return sum;
    };
    const std::vector<double> together = render(true);
    const std::vector<double> one_by_one = render(false);
    ASSERT_EQ(together.size(), one_by_one.size());
    EXPECT_EQ(std::memcmp(together.data(), one_by_one.data(), together.size() * sizeof(double)), 0);
    double total = 0.0;
    for (std::size_t k = 0; k < 21; ++k) total += together[k];
    EXPECT_GT(total, 0.0);
}

}  // namespace
