// World-space triangles and hit normals of any size float32 holds: a triangle of sides past 4e9 m squares its
// cross product's components past the largest float, and keeps its normal and its area all the same.
#include <gtest/gtest.h>

#include <cmath>

#include "core/world_geometry.h"

namespace {

using vorn::backend::PrimitiveRecord;

TEST(WorldTriangle, ATriangleOfAnySizeHasItsNormalAndArea) {
    const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    for (const float scale : {1e-3f, 1.0f, 1e9f, 1e10f, 1e12f, 1e18f}) {
        // a right triangle of legs 1.5 and 1 tilted about x by 30 degrees: area 0.75, normal (0, -0.5, 0.866)
        const float c = std::cos(0.5235988f), s = std::sin(0.5235988f);
        const float a[3] = {0, 0, 0}, b[3] = {1.5f * scale, 0, 0}, d[3] = {0, c * scale, s * scale};
        PrimitiveRecord record;
        vorn::backend::world_triangle(identity, a, b, d, record);
        EXPECT_NEAR(record.normal[0], 0.0f, 1e-6f) << scale;
        EXPECT_NEAR(record.normal[1], -s, 1e-6f) << scale;
        EXPECT_NEAR(record.normal[2], c, 1e-6f) << scale;
        EXPECT_NEAR(record.area / (0.75 * double(scale) * scale), 1.0, 1e-6) << scale;
    }
}

TEST(WorldTriangle, ANormalWhoseSquaredLengthOverflowsIsMadeUnit) {
    float v[3] = {3e19f, -4e19f, 1.2e20f};
    ASSERT_TRUE(vorn::backend::normalize_in_place(v));
    EXPECT_NEAR(v[0], 3.0f / 13.0f, 1e-6f);
    EXPECT_NEAR(v[1], -4.0f / 13.0f, 1e-6f);
    EXPECT_NEAR(v[2], 12.0f / 13.0f, 1e-6f);
    float infinite[3] = {INFINITY, 0.0f, 1.0f};
    EXPECT_FALSE(vorn::backend::normalize_in_place(infinite));
    EXPECT_EQ(infinite[2], 1.0f);  // left as it was
}

}  // namespace
