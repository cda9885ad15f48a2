// GLSL twins of core/ray_start.h (where a ray from far outside the scene is traced from) against their C++
// functions, and what the start keeps of a ray.
#include <cstring>

#include "twin_fixture.h"

namespace {

std::vector<std::array<float, 6>> start_boxes() {
    const float inf = std::numeric_limits<float>::infinity();
    return {{0, 0, -0.3f, 128, 128, 0.3f},     {-5, -5, 0, 5, 5, 20},   {1e6f, 2e6f, 0, 1e6f + 50, 2e6f + 50, 3},
            {0, 0, 0, 0, 0, 0},                {0, 0, 0, -1, -1, -1},  {-inf, -inf, 0, inf, inf, 1}};
}

std::vector<std::array<float, 6>> start_rays() {
    // origin, direction: from far above, from 10 m, from inside, beside the box, parallel to a side, slanted
    // from 30 km, a direction not of unit length, and one running away
    return {{64, 64, 30000, 0, 0, -1},        {64, 64, 10, 0, 0, -1},        {3, 4, 0.1f, 0.6f, 0, -0.8f},
            {-500, 64, 20000, 0, 0, -1},      {-100, 64, 0.1f, 1, 0, 0},     {-100, 64, 5, 1, 0, 0},
            {-17320, 3, 10000, 0.866f, 0, -0.5f}, {64, 64, 30000, 0, 0, -7},  {64, 64, 30000, 0, 0, 1},
            {1e6f + 20, 2e6f + 10, 5e4f, 0.1f, 0.1f, -0.99f}};
}

}  // namespace

TEST_F(GlslTwins, StartRay) {
    std::vector<Row> inputs;
    for (const auto& box : start_boxes()) {
        for (const auto& ray : start_rays()) {
            for (const auto& bounds : std::vector<std::array<float, 2>>{{1e-4f, 3.4e38f}, {0, 1000}, {25000, 3.4e38f}}) {
                Words w;
                for (float x : box) w.f(x);
                for (float x : ray) w.f(x);
                inputs.push_back(w.f(bounds[0]).f(bounds[1]).row);
            }
        }
    }
    // a few comparisons and divisions (Vulkan's 2.5 ulp), a sum that may be fused on the device
    check(TWIN_START_RAY, inputs,
          [](Reader in) {
              float box[6];
              for (float& x : box) x = in.f();
              const Vec3 o{in.f(), in.f(), in.f()};
              const Vec3 d{in.f(), in.f(), in.f()};
              const float t_near = in.f();
              const phys::RayStart start = phys::start_ray(box, o, d, t_near, in.f());
              return Words().v(start.origin).f(start.skipped).f(start.t_near).f(start.t_far).b(start.misses).row;
          },
          "ffffffx", {8, 0});
}

// A ray from far off starts before the box, where the given ray is, within float steps of its coordinates;
// a ray from near, from inside, or with nothing to meet, starts as given or misses.
TEST(RayStart, FarRaysStartJustBeforeTheBoxAndNearOnesAsGiven) {
    const float ground[6] = {0, 0, -0.3f, 128, 128, 0.3f};
    const phys::RayStart far = phys::start_ray(ground, {64, 64, 30000}, {0, 0, -1}, 1e-4f, 3.4e38f);
    ASSERT_FALSE(far.misses);
    EXPECT_GT(far.origin.z, 0.3f);
    EXPECT_LT(far.origin.z, 0.3f + 60000.0f * 0x1p-18f);  // some 16 float steps of the start's sums back
    EXPECT_EQ(far.origin.x, 64.0f);
    EXPECT_NEAR(far.skipped + far.origin.z, 30000.0f, 30000.0f * 0x1p-22f);
    EXPECT_EQ(far.t_near, 0.0f);
    for (const Vec3 origin : {Vec3{64, 64, 10}, Vec3{3, 4, 0.1f}}) {
        const phys::RayStart near = phys::start_ray(ground, origin, {0, 0, -1}, 1e-4f, 3.4e38f);
        EXPECT_FALSE(near.misses);
        EXPECT_EQ(near.skipped, 0.0f);
        EXPECT_EQ(std::memcmp(&near.origin, &origin, sizeof(origin)), 0);
        EXPECT_EQ(near.t_near, 1e-4f);
    }
    EXPECT_TRUE(phys::start_ray(ground, {-500, 64, 20000}, {0, 0, -1}, 1e-4f, 3.4e38f).misses);
    EXPECT_TRUE(phys::start_ray(ground, {64, 64, 30000}, {0, 0, -1}, 1e-4f, 1000.0f).misses);
    // running away from the box: nothing to skip
    EXPECT_EQ(phys::start_ray(ground, {64, 64, 30000}, {0, 0, 1}, 1e-4f, 3.4e38f).skipped, 0.0f);
    // a caller's own t_near beyond the box's side: as given
    EXPECT_EQ(phys::start_ray(ground, {64, 64, 30000}, {0, 0, -1}, 29999.9f, 3.4e38f).skipped, 0.0f);
}
