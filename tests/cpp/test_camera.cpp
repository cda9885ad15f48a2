#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "core/camera.h"
#include "core/scene_records.h"

namespace {

using vorn::backend::SensorConfig;
using vorn::core::Vec3;

constexpr double kPiD = 3.14159265358979323846;

// Camera at `position` with the identity orientation: looking down -z (a nadir view), +y up the image.
SensorConfig make_sensor(std::int32_t type, std::int32_t width, std::int32_t height, double fov_degrees,
                         Vec3 position = {1.0f, 2.0f, 10.0f}) {
    SensorConfig s;
    s.type = type;
    s.width = width;
    s.height = height;
    const float m[16] = {1, 0, 0, position.x, 0, 1, 0, position.y, 0, 0, 1, position.z, 0, 0, 0, 1};
    for (int i = 0; i < 16; ++i) s.camera_to_world[i] = m[i];
    s.fov = static_cast<float>(fov_degrees * kPiD / 180.0);
    s.ortho_width = 4.0f;
    s.ortho_height = 2.0f;
    return s;
}

void expect_vec(Vec3 a, Vec3 b, float tol = 1e-5f) {
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

double degrees_between(Vec3 a, Vec3 b) {
    const double c =
        (static_cast<double>(a.x) * b.x + static_cast<double>(a.y) * b.y + static_cast<double>(a.z) * b.z) /
        (vorn::core::length(a) * vorn::core::length(b));
    return std::acos(std::min(1.0, std::max(-1.0, c))) * 180.0 / kPiD;
}

TEST(PerspectiveCamera, CentreLooksDownTheAxisAndEdgesSpanTheVerticalFov) {
    const SensorConfig s = make_sensor(1, 7, 5, 40.0);
    Vec3 o;
    Vec3 d;
    ASSERT_TRUE(vorn::core::generate_camera_ray(s, 3, 2, 0.5f, 0.5f, o, d));
    expect_vec(o, {1.0f, 2.0f, 10.0f});
    expect_vec(d, {0.0f, 0.0f, -1.0f});
    // centre column, bottom edge of row 0 and top edge of the last row: fov/2 each, on -y and +y
    ASSERT_TRUE(vorn::core::generate_camera_ray(s, 3, 0, 0.5f, 0.0f, o, d));
    EXPECT_NEAR(degrees_between(d, {0.0f, 0.0f, -1.0f}), 20.0, 1e-3);
    EXPECT_LT(d.y, 0.0f);
    ASSERT_TRUE(vorn::core::generate_camera_ray(s, 3, 4, 0.5f, 1.0f, o, d));
    EXPECT_NEAR(degrees_between(d, {0.0f, 0.0f, -1.0f}), 20.0, 1e-3);
    EXPECT_GT(d.y, 0.0f);
    // corner (0, 0): tangents scale with the aspect ratio horizontally
    ASSERT_TRUE(vorn::core::generate_camera_ray(s, 0, 0, 0.0f, 0.0f, o, d));
    const double t = std::tan(20.0 * kPiD / 180.0);
    EXPECT_NEAR(d.x / -d.z, -t * 7.0 / 5.0, 1e-5);
    EXPECT_NEAR(d.y / -d.z, -t, 1e-5);
    EXPECT_NEAR(vorn::core::length(d), 1.0f, 1e-6f);
}

TEST(PerspectiveCamera, FollowsTheCameraToWorldMatrix) {
    // camera at (5, 0, 1) looking along +x: camera -z maps to world +x, camera +y to world +z
    SensorConfig s = make_sensor(1, 3, 3, 60.0);
    const float m[16] = {0, 0, -1, 5, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1};
    for (int i = 0; i < 16; ++i) s.camera_to_world[i] = m[i];
    Vec3 o;
    Vec3 d;
    ASSERT_TRUE(vorn::core::generate_camera_ray(s, 1, 1, 0.5f, 0.5f, o, d));
    expect_vec(o, {5.0f, 0.0f, 1.0f});
    expect_vec(d, {1.0f, 0.0f, 0.0f});
    ASSERT_TRUE(vorn::core::generate_camera_ray(s, 1, 2, 0.5f, 1.0f, o, d));
    EXPECT_NEAR(degrees_between(d, {1.0f, 0.0f, 0.0f}), 30.0, 1e-3);
    EXPECT_GT(d.z, 0.0f);
}

TEST(OrthographicCamera, OriginsSpanTheViewAndShareOneDirection) {
    const SensorConfig s = make_sensor(0, 4, 2, 0.0);
    Vec3 o;
    Vec3 d;
    ASSERT_TRUE(vorn::core::generate_camera_ray(s, 0, 0, 0.0f, 0.0f, o, d));
    expect_vec(o, {1.0f - 2.0f, 2.0f - 1.0f, 10.0f});
    expect_vec(d, {0.0f, 0.0f, -1.0f});
    ASSERT_TRUE(vorn::core::generate_camera_ray(s, 3, 1, 1.0f, 1.0f, o, d));
    expect_vec(o, {1.0f + 2.0f, 2.0f + 1.0f, 10.0f});
    expect_vec(d, {0.0f, 0.0f, -1.0f});
    ASSERT_TRUE(vorn::core::generate_camera_ray(s, 1, 0, 0.5f, 0.5f, o, d));
    expect_vec(o, {1.0f - 0.5f, 2.0f - 0.5f, 10.0f});
}

TEST(PushbroomCamera, FansAcrossTrackAndStepsAlongTrack) {
    const SensorConfig s = make_sensor(3, 11, 4, 30.0);
    Vec3 o;
    Vec3 d;
    ASSERT_TRUE(vorn::core::generate_camera_ray(s, 10, 0, 1.0f, 0.0f, o, d));
    // u = 0.5: alpha = fov/2 across track (x); v = -0.5: origin half the ortho height along -y
    EXPECT_NEAR(degrees_between(d, {0.0f, 0.0f, -1.0f}), 15.0, 1e-3);
    EXPECT_GT(d.x, 0.0f);
    EXPECT_NEAR(d.y, 0.0f, 1e-7f);
    expect_vec(o, {1.0f, 2.0f - 1.0f, 10.0f});
}

TEST(FisheyeCamera, ProjectionsAndTheImageCircle) {
    for (std::int32_t projection : {0, 1, 2, 3}) {
        SensorConfig s = make_sensor(4, 9, 9, 180.0);
        s.projection_type = projection;
        Vec3 o;
        Vec3 d;
        ASSERT_TRUE(vorn::core::generate_camera_ray(s, 4, 4, 0.5f, 0.5f, o, d)) << projection;
        expect_vec(d, {0.0f, 0.0f, -1.0f});
        expect_vec(o, {1.0f, 2.0f, 10.0f});
        // corner: r = sqrt(2)/2 lies outside the circle (theta > fov/2): no ray, zero direction
        EXPECT_FALSE(vorn::core::generate_camera_ray(s, 0, 0, 0.0f, 0.0f, o, d)) << projection;
        Vec3 fo;
        Vec3 fd;
        vorn::core::generate_fisheye_ray(s, 0, 0, 0.0f, 0.0f, fo, fd);
        EXPECT_EQ(vorn::core::dot(fd, fd), 0.0f);
    }
    // equidistant: the zenith angle grows linearly with the radius, theta = fov * r
    SensorConfig s = make_sensor(4, 10, 10, 120.0);
    s.projection_type = 1;
    Vec3 o;
    Vec3 d;
    ASSERT_TRUE(vorn::core::generate_camera_ray(s, 7, 5, 0.5f, 0.0f, o, d));  // u = 0.25, v = 0
    EXPECT_NEAR(degrees_between(d, {0.0f, 0.0f, -1.0f}), 120.0 * 0.25, 1e-3);
    EXPECT_GT(d.x, 0.0f);
    // equisolid: theta = 2 asin(2 r sin(fov/4))
    s.projection_type = 0;
    ASSERT_TRUE(vorn::core::generate_camera_ray(s, 5, 8, 0.0f, 0.0f, o, d));  // u = 0, v = 0.3
    EXPECT_NEAR(degrees_between(d, {0.0f, 0.0f, -1.0f}),
                2.0 * std::asin(0.6 * std::sin(30.0 * kPiD / 180.0)) * 180.0 / kPiD, 1e-3);
    EXPECT_GT(d.y, 0.0f);
}

TEST(Camera, OtherTypesProduceNoRay) {
    for (std::int32_t type : {2, 5, -1}) {
        const SensorConfig s = make_sensor(type, 4, 4, 45.0);
        Vec3 o{9.0f, 9.0f, 9.0f};
        Vec3 d{9.0f, 9.0f, 9.0f};
        EXPECT_FALSE(vorn::core::generate_camera_ray(s, 1, 1, 0.5f, 0.5f, o, d));
        expect_vec(o, {0.0f, 0.0f, 0.0f}, 0.0f);
        expect_vec(d, {0.0f, 0.0f, 0.0f}, 0.0f);
    }
}

TEST(TerrainFollowing, RebasesAboveTheGroundBeneathTheZeroCrossing) {
    using vorn::core::TerrainProbe;
    const Vec3 d = vorn::core::normalize(Vec3{0.0f, 0.6f, -0.8f});
    Vec3 probed_from;
    // ground 3 units below the probe start
    Vec3 o{1.0f, 2.0f, 8.0f};
    vorn::core::apply_terrain_following(o, d, [&](Vec3 start) {
        probed_from = start;
        return TerrainProbe{true, 3.0f};
    });
    // the view ray crosses z = 0 at y = 2 + 8 * 0.75 = 8
    expect_vec(probed_from, {1.0f, 8.0f, 8.0f});
    expect_vec(o, Vec3{1.0f, 8.0f, 5.0f} - 100000.0f * d, 1e-2f);
    // empty ground: the probe start, at the camera's height above the crossing
    o = Vec3{1.0f, 2.0f, 8.0f};
    vorn::core::apply_terrain_following(o, d, [](Vec3) { return TerrainProbe{}; });
    expect_vec(o, {1.0f, 8.0f, 8.0f});
    // a horizontal view has no crossing: the origin stays finite and unchanged
    o = Vec3{1.0f, 2.0f, 8.0f};
    vorn::core::apply_terrain_following(o, Vec3{1.0f, 0.0f, 0.0f}, [](Vec3) { return TerrainProbe{true, 1.0f}; });
    expect_vec(o, {1.0f, 2.0f, 8.0f}, 0.0f);
}

}  // namespace
