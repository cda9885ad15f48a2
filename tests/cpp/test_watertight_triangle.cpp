// The float rejection of the watertight triangle test may only turn away a ray that the exact edge
// functions turn away too: near-degenerate views (the ray through a vertex, along an edge or just beside
// one) at every scale, from products that underflow to products that overflow.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>

#include "core/watertight_triangle.h"

namespace {

using vorn::core::ShearedVertex;

// The edge functions' signs as the exact test sees them: the products of two floats are exact in double,
// so the sign of their difference is too.
bool exact_signs_mixed(ShearedVertex a, ShearedVertex b, ShearedVertex c) {
    const double u = static_cast<double>(c.x) * b.y - static_cast<double>(c.y) * b.x;
    const double v = static_cast<double>(a.x) * c.y - static_cast<double>(a.y) * c.x;
    const double w = static_cast<double>(b.x) * a.y - static_cast<double>(b.y) * a.x;
    return (u < 0.0 || v < 0.0 || w < 0.0) && (u > 0.0 || v > 0.0 || w > 0.0);
}

struct Case {
    const char* name;
    ShearedVertex a, b, c;
    bool miss;  // the exact test's verdict, which the float one must reach where it decides at all
};

TEST(WatertightCertainMiss, DecidesOnlyWhatTheExactSignsDecide) {
    const float tiny = 0x1p-140f;  // subnormal
    const float huge = 0x1p100f;   // products overflow
    const Case cases[] = {
        {"ray through a vertex", {0.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, 1.0f}, false},
        {"ray through an edge", {-1.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, 1.0f}, false},
        {"ray just outside an edge", {-1.0f, 0x1p-23f}, {1.0f, 0x1p-23f}, {0.0f, 1.0f}, true},
        {"triangle seen edge-on", {-1.0f, 0.0f}, {1.0f, 0.0f}, {3.0f, 0.0f}, false},
        {"subnormal corners around the ray", {-tiny, -tiny}, {tiny, -tiny}, {0.0f, tiny}, false},
        {"subnormal corners beside the ray", {tiny, tiny}, {2 * tiny, tiny}, {tiny, 2 * tiny}, true},
        {"overflowing corners around the ray", {-huge, -huge}, {huge, -huge}, {0.0f, huge}, false},
        {"overflowing corners beside the ray", {huge, huge}, {2 * huge, huge}, {huge, 2 * huge}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(exact_signs_mixed(c.a, c.b, c.c), c.miss);
        if (vorn::core::watertight_certain_miss(c.a, c.b, c.c)) {
            EXPECT_TRUE(c.miss);
        }
    }
}

// Corners whose edge passes the ray's point within a few units of the last bit, at scales from products
// below the smallest normal float to products past the largest: where the rounded products of an edge
// function tie although the exact ones differ, the rejection must hold back.
TEST(WatertightCertainMiss, HoldsBackWhereRoundedProductsTie) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_int_distribution<int> ulps(-4, 4);
    std::size_t ties = 0;
    std::size_t rejected = 0;
    for (const int scale : {-75, -70, -64, -40, 0, 40, 63, 64, 70}) {
        const auto at_scale = [&](float x) { return std::ldexp(x, scale); };
        const auto nudge = [&](float x) {
            for (int n = ulps(random); n != 0; n += n > 0 ? -1 : 1) x = std::nextafter(x, n > 0 ? INFINITY : -INFINITY);
            return x;
        };
        for (int k = 0; k < 200000; ++k) {
            const ShearedVertex b{at_scale(unit(random)), at_scale(unit(random))};
            // c nearly on the line from b through the ray's point, beyond it: the ray passes close to edge bc
            const float stretch = -0.25f - 2.0f * std::fabs(unit(random));
            const ShearedVertex c{nudge(b.x * stretch), nudge(b.y * stretch)};
            const ShearedVertex a{at_scale(unit(random)), at_scale(unit(random))};
            const bool exact = exact_signs_mixed(a, b, c);
            ties += c.x * b.y == c.y * b.x && static_cast<double>(c.x) * b.y != static_cast<double>(c.y) * b.x;
            const bool certain = vorn::core::watertight_certain_miss(a, b, c);
            rejected += certain;
            if (certain && !exact) {
                FAIL() << "rejected a ray the exact test lets through: a (" << a.x << ", " << a.y << ") b (" << b.x
                       << ", " << b.y << ") c (" << c.x << ", " << c.y << ")";
            }
        }
    }
    // the cases reach the rounding the rejection must not trust, and it still decides the others
    EXPECT_GT(ties, 10000u);
    EXPECT_GT(rejected, 100000u);
}

}  // namespace
