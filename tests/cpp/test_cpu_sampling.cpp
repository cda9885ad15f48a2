#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/optical_turbid_media.h"
#include "core/sampling.h"

namespace {

using vorn::core::Pcg32;
using vorn::core::Vec3;

// The published PCG32 minimal C implementation (pcg32_random_r / pcg32_srandom_r), written out here
// independently of the tracers' generator.
struct ReferencePcg {
    std::uint64_t state;
    std::uint64_t inc;
};

std::uint32_t reference_random(ReferencePcg* rng) {
    std::uint64_t oldstate = rng->state;
    rng->state = oldstate * 6364136223846793005ULL + rng->inc;
    std::uint32_t xorshifted = static_cast<std::uint32_t>(((oldstate >> 18u) ^ oldstate) >> 27u);
    std::uint32_t rot = static_cast<std::uint32_t>(oldstate >> 59u);
    return (xorshifted >> rot) | (xorshifted << ((-rot) & 31));
}

void reference_srandom(ReferencePcg* rng, std::uint64_t initstate, std::uint64_t initseq) {
    rng->state = 0U;
    rng->inc = (initseq << 1u) | 1u;
    reference_random(rng);
    rng->state += initstate;
    reference_random(rng);
}

TEST(Pcg32, MatchesThePublishedDemoSequence) {
    // pcg32-demo, seeded with (42, 54)
    Pcg32 rng;
    rng.seed(42u, 54u);
    const std::uint32_t expected[] = {0xa15c02b7u, 0x7b47f409u, 0xba1d3330u, 0x83d2f293u, 0xbfa4784bu, 0xcbed606eu};
    for (std::uint32_t value : expected) EXPECT_EQ(rng.next_u32(), value);
}

TEST(Pcg32, MatchesTheReferenceForManySeeds) {
    const std::uint64_t seeds[][2] = {{0, 0},         {1, 0},
                                      {0, 1},         {123456789, 7919 * 3 + 1},
                                      {~0ull, ~0ull}, {0x853c49e6748fea9bull, 0xda3e39cb94b95bdbull}};
    for (const auto& s : seeds) {
        Pcg32 rng;
        rng.seed(s[0], s[1]);
        ReferencePcg ref;
        reference_srandom(&ref, s[0], s[1]);
        EXPECT_EQ(rng.state, ref.state);
        EXPECT_EQ(rng.inc, ref.inc);
        for (int i = 0; i < 1000; ++i) ASSERT_EQ(rng.next_u32(), reference_random(&ref)) << "draw " << i;
        // next_float is the u32 rounded to float times 2^-32
        EXPECT_EQ(rng.next_float(), std::ldexp(static_cast<float>(reference_random(&ref)), -32));
    }
}

TEST(Pcg32, SeedingZeroNeverLeavesStateZero) {
    Pcg32 rng;
    rng.seed(0, 0);
    EXPECT_EQ(rng.inc, 1u);
    EXPECT_EQ(rng.state, 6364136223846793006ull);
}

TEST(Pcg32, LargestOutputBecomesExactlyOne) {
    // A state whose XSH-RR output is 0xFFFFFFFF: rotation 0 (top five bits clear) and
    // ((s >> 18) ^ s) >> 27 all ones, i.e. bits 41..58 set and 27..40 clear.
    Pcg32 rng;
    rng.state = ((1ull << 18) - 1) << 41;
    Pcg32 copy = rng;
    EXPECT_EQ(copy.next_u32(), 0xFFFFFFFFu);
    EXPECT_EQ(rng.next_float(), 1.0f);
}

TEST(Pcg32, FloatsAreUniform) {
    Pcg32 rng;
    rng.seed(2024, 17);
    constexpr int kBins = 64;
    constexpr int kDraws = 640000;
    std::vector<int> counts(kBins, 0);
    double sum = 0.0;
    for (int i = 0; i < kDraws; ++i) {
        const float u = rng.next_float();
        ASSERT_GE(u, 0.0f);
        ASSERT_LE(u, 1.0f);
        sum += u;
        counts[std::min(kBins - 1, static_cast<int>(u * kBins))]++;
    }
    const double expected = static_cast<double>(kDraws) / kBins;
    double chi2 = 0.0;
    for (int c : counts) chi2 += (c - expected) * (c - expected) / expected;
    // 63 degrees of freedom: mean 63, standard deviation 11.2
    EXPECT_LT(chi2, 63.0 + 5.0 * 11.2);
    EXPECT_NEAR(sum / kDraws, 0.5, 5.0 / std::sqrt(12.0 * kDraws));
}

TEST(Pcg32, ReversedTripleTakesTheFirstDrawLast) {
    Pcg32 a;
    a.seed(5, 6);
    Pcg32 b = a;
    const Vec3 u = vorn::core::next_float3_reversed(a);
    const float first = b.next_float();
    const float second = b.next_float();
    const float third = b.next_float();
    EXPECT_EQ(u.z, first);
    EXPECT_EQ(u.y, second);
    EXPECT_EQ(u.x, third);
}

Vec3 unit_from_angles(double theta, double phi) {
    return {static_cast<float>(std::sin(theta) * std::cos(phi)), static_cast<float>(std::sin(theta) * std::sin(phi)),
            static_cast<float>(std::cos(theta))};
}

TEST(Frame, ZenithNormalAndTiesTakeTheSecondBranch) {
    const auto f = vorn::core::make_onb({0.0f, 0.0f, 1.0f});
    EXPECT_FLOAT_EQ(f.tangent.x, 1.0f);
    EXPECT_FLOAT_EQ(f.tangent.y, 0.0f);
    EXPECT_FLOAT_EQ(f.tangent.z, 0.0f);
    EXPECT_FLOAT_EQ(f.bitangent.x, 0.0f);
    EXPECT_FLOAT_EQ(f.bitangent.y, 1.0f);
    EXPECT_FLOAT_EQ(f.bitangent.z, 0.0f);
    const float z = std::sqrt(1.0f - 2.0f * 0.36f);
    const auto tie = vorn::core::make_onb({0.6f, -0.6f, z});
    EXPECT_EQ(tie.bitangent.x, 0.0f);
}

TEST(Frame, IsOrthonormalAndRoundTrips) {
    Pcg32 rng;
    rng.seed(11, 3);
    for (int i = 0; i < 500; ++i) {
        const Vec3 n = unit_from_angles(std::acos(2.0 * rng.next_float() - 1.0), 6.283185307 * rng.next_float());
        const auto f = vorn::core::make_onb(n);
        EXPECT_NEAR(vorn::core::dot(f.tangent, f.tangent), 1.0f, 1e-5f);
        EXPECT_NEAR(vorn::core::dot(f.bitangent, f.bitangent), 1.0f, 1e-5f);
        EXPECT_NEAR(vorn::core::dot(f.tangent, f.bitangent), 0.0f, 1e-5f);
        EXPECT_NEAR(vorn::core::dot(f.tangent, n), 0.0f, 1e-5f);
        EXPECT_NEAR(vorn::core::dot(f.bitangent, n), 0.0f, 1e-5f);
        const Vec3 v{0.3f, -0.7f, 0.2f};
        const Vec3 local = vorn::core::to_local(f, v);
        EXPECT_NEAR(local.z, vorn::core::dot(v, n), 1e-6f);
        const Vec3 back = vorn::core::to_world(f, local);
        EXPECT_NEAR(back.x, v.x, 1e-5f);
        EXPECT_NEAR(back.y, v.y, 1e-5f);
        EXPECT_NEAR(back.z, v.z, 1e-5f);
    }
}

float step_ulps(float p, int ulps) {
    const float target = ulps > 0 ? INFINITY : -INFINITY;
    for (int i = 0; i < std::abs(ulps); ++i) p = std::nextafter(p, target);
    return p;
}

TEST(OffsetRayOrigin, SmallComponentsMoveInFloatSpaceLargeOnesByUlps) {
    using vorn::core::offset_ray_origin;
    // near zero: a fixed step of 2^-16 along the normal; n = 0 leaves the component alone
    const Vec3 small = offset_ray_origin({0.01f, -0.02f, 0.0f}, {0.6f, 0.0f, 0.8f}, {0.0f, 0.0f, 1.0f});
    EXPECT_FLOAT_EQ(small.x, 0.01f + 0.6f / 65536.0f);
    EXPECT_EQ(small.y, -0.02f);
    EXPECT_FLOAT_EQ(small.z, 0.8f / 65536.0f);
    // large: trunc(256 n) ulps away from the surface, towards the side of the new direction
    const Vec3 large = offset_ray_origin({1.0f, -2.0f, 100.0f}, {0.6f, 0.0f, 0.8f}, {0.0f, 0.0f, 1.0f});
    EXPECT_EQ(large.x, step_ulps(1.0f, 153));
    EXPECT_EQ(large.y, -2.0f);
    EXPECT_EQ(large.z, step_ulps(100.0f, 204));
    // a negative coordinate moves towards +inf for a positive normal component
    const Vec3 negative = offset_ray_origin({-3.0f, 0.5f, -0.5f}, {0.5f, 0.0f, 0.5f}, {1.0f, 0.0f, 0.0f});
    EXPECT_EQ(negative.x, step_ulps(-3.0f, 128));
    EXPECT_EQ(negative.z, step_ulps(-0.5f, 128));
    // a new direction against the normal flips it first
    const Vec3 flipped = offset_ray_origin({1.0f, 1.0f, 1.0f}, {0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, -1.0f});
    EXPECT_EQ(flipped.z, step_ulps(1.0f, -256));
    EXPECT_EQ(flipped.x, 1.0f);
}

// Where the surface's point is the float nearest it on either side: the new origin lies on the side of the
// step's direction whichever way the point was rounded, by at least the float steps of the numbers it came
// from, and near the origin the step is the fixed one, bit for bit.
TEST(OffsetRayOrigin, StepsOffASurfaceSurviveTheRoundingOfTheirPointAtAnyScale) {
    using vorn::core::hit_reach;
    using vorn::core::offset_hit_origin;
    using vorn::core::step_off_surface;
    const Vec3 up{0.0f, 0.0f, 1.0f};
    for (const float scale : {1.0f, 1e3f, 1e6f, 1e10f, 1e12f}) {
        // a face sample of a level leaf at height `scale`: 1e-4 is lost beside 1e10
        for (const int ulps : {-1, 0, 1}) {
            const Vec3 p{0.3f * scale, 0.4f * scale, step_ulps(scale, ulps)};
            const Vec3 top = step_off_surface(p, up, 1e-4f);
            const Vec3 bottom = step_off_surface(p, -1.0f * up, 1e-4f);
            EXPECT_GT(top.z, step_ulps(scale, 1)) << scale;
            EXPECT_LT(bottom.z, step_ulps(scale, -1)) << scale;
        }
        // the ground z = 0 met from `scale` above: the hit lies within float steps of the ray's numbers
        const float t = scale;
        for (const float z : {-t * 0x1p-22f, 0.0f, t * 0x1p-22f}) {
            const Vec3 hit{0.3f * scale, 0.4f * scale, z};
            EXPECT_GT(offset_hit_origin(hit, up, up, hit_reach(hit, t)).z, t * 0x1p-22f) << scale;
            EXPECT_LT(offset_hit_origin(hit, up, -1.0f * up, hit_reach(hit, t)).z, -t * 0x1p-22f) << scale;
        }
    }
    // near the origin, the fixed step, and for a hit near its ray's start offset_ray_origin's, bit for bit
    const Vec3 p{0.3f, -0.4f, 0.5f};
    EXPECT_EQ(step_off_surface(p, up, 1e-4f).z, p.z + 1e-4f);
    const Vec3 n{0.6f, 0.0f, 0.8f};
    const Vec3 near = offset_hit_origin(p, n, up, hit_reach(p, 1.0f));
    const Vec3 plain = vorn::core::offset_ray_origin(p, n, up);
    EXPECT_EQ(near.x, plain.x);
    EXPECT_EQ(near.y, plain.y);
    EXPECT_EQ(near.z, plain.z);
}

TEST(CosineHemisphere, MomentsMatchTheCosineDensity) {
    Pcg32 rng;
    rng.seed(99, 1);
    constexpr int kN = 200000;
    double sum_z = 0.0;
    double sum_z2 = 0.0;
    for (int i = 0; i < kN; ++i) {
        const float u1 = rng.next_float();
        const float u2 = rng.next_float();
        const Vec3 d = vorn::core::sample_cosine_hemisphere(u1, u2);
        ASSERT_GE(d.z, 0.0f);
        ASSERT_NEAR(vorn::core::dot(d, d), 1.0f, 1e-5f);
        sum_z += d.z;
        sum_z2 += d.z * d.z;
    }
    // p(w) = cos/pi: E[cos] = 2/3 (variance 1/2 - 4/9), E[cos^2] = 1/2 (variance 1/3 - 1/4)
    EXPECT_NEAR(sum_z / kN, 2.0 / 3.0, 5.0 * std::sqrt((0.5 - 4.0 / 9.0) / kN));
    EXPECT_NEAR(sum_z2 / kN, 0.5, 5.0 * std::sqrt((1.0 / 3.0 - 0.25) / kN));
    const Vec3 quarter = vorn::core::sample_cosine_hemisphere(0.25f, 0.25f);
    EXPECT_NEAR(quarter.x, 0.0f, 1e-6f);
    EXPECT_NEAR(quarter.y, 0.5f, 1e-6f);
    EXPECT_NEAR(quarter.z, std::sqrt(0.75f), 1e-6f);
    EXPECT_FLOAT_EQ(vorn::core::cosine_hemisphere_pdf(quarter), quarter.z / 3.14159265f);
}

TEST(AngleFunctions, FollowSphericalAnglesWithGuards) {
    using namespace vorn::core;
    const Vec3 zenith{0.0f, 0.0f, 1.0f};
    EXPECT_EQ(cos_phi(zenith), 1.0f);
    EXPECT_EQ(sin_phi(zenith), 0.0f);
    EXPECT_EQ(tan_theta(zenith), 0.0f);
    EXPECT_EQ(tan_theta(Vec3{0.6f, 0.8f, 0.0f}), 0.0f);
    const double thetas[] = {0.3, 1.0, 1.4};
    const double phis[] = {-2.5, 0.4, 2.0};
    for (double theta : thetas) {
        for (double phi : phis) {
            const Vec3 w = unit_from_angles(theta, phi);
            EXPECT_NEAR(cos_phi(w), std::cos(phi), 1e-5);
            EXPECT_NEAR(sin_phi(w), std::sin(phi), 1e-5);
            EXPECT_NEAR(tan_theta(w), std::tan(theta), 1e-4 * (1.0 + std::tan(theta)));
        }
    }
}

// Cumulative de Wit leaf inclination distributions on [0, pi/2].
double leaf_angle_cdf(int type, double t) {
    const double k = 2.0 / 3.14159265358979323846;
    switch (type) {
        case 0:
            return 1.0 - std::cos(t);
        case 1:
            return k * (t + std::sin(2.0 * t) / 2.0);
        case 2:
            return k * (t - std::sin(2.0 * t) / 2.0);
        case 3:
            return k * (t - std::sin(4.0 * t) / 4.0);
        case 4:
            return k * (t + std::sin(4.0 * t) / 4.0);
        default:
            return k * t;
    }
}

class LeafNormal : public ::testing::TestWithParam<int> {};

TEST_P(LeafNormal, InclinationsFollowTheDeWitDistribution) {
    const int type = GetParam();
    Pcg32 rng;
    rng.seed(static_cast<std::uint64_t>(1000 + type), 7);
    constexpr int kN = 100000;
    constexpr int kBins = 9;
    std::vector<int> counts(kBins, 0);
    double azimuth_cos = 0.0;
    for (int i = 0; i < kN; ++i) {
        const Vec3 n = vorn::core::sample_leaf_normal(type, rng);
        ASSERT_GE(n.z, 0.0f);
        ASSERT_NEAR(vorn::core::dot(n, n), 1.0f, 1e-5f);
        const double theta = std::acos(std::min(1.0, static_cast<double>(n.z)));
        counts[std::min(kBins - 1, static_cast<int>(theta / (3.14159265358979323846 / 2.0) * kBins))]++;
        if (n.z < 0.999f) azimuth_cos += n.x / std::sqrt(n.x * n.x + n.y * n.y);
    }
    for (int b = 0; b < kBins; ++b) {
        const double lo = b * (3.14159265358979323846 / 2.0) / kBins;
        const double hi = (b + 1) * (3.14159265358979323846 / 2.0) / kBins;
        const double p = leaf_angle_cdf(type, hi) - leaf_angle_cdf(type, lo);
        EXPECT_NEAR(static_cast<double>(counts[b]) / kN, p, 5.0 * std::sqrt(p * (1.0 - p) / kN) + 1e-4) << "bin " << b;
    }
    // uniform azimuth: E[cos phi] = 0, variance 1/2
    EXPECT_NEAR(azimuth_cos / kN, 0.0, 5.0 * std::sqrt(0.5 / kN));
}

INSTANTIATE_TEST_SUITE_P(AllTypes, LeafNormal, ::testing::Range(0, 6));

TEST(LeafNormalDraws, SphericalAndUniformCostTwoDraws) {
    for (int type : {0, 5}) {
        Pcg32 rng;
        rng.seed(3, 4);
        Pcg32 expected = rng;
        expected.next_u32();
        expected.next_u32();
        vorn::core::sample_leaf_normal(type, rng);
        EXPECT_EQ(rng.state, expected.state) << "type " << type;
    }
}

TEST(LeafNormalProjected, WeightsNormalsByTheirProjection) {
    // Spherical leaves seen along z: p(theta) ~ cos(theta) sin(theta), so E[|n.d|] = 2/3.
    vorn::backend::OpticalTurbidMedium medium{};
    medium.leaf_angle_type = 0;
    const Vec3 d{0.0f, 0.0f, -1.0f};
    Pcg32 rng;
    rng.seed(77, 5);
    constexpr int kN = 100000;
    double sum = 0.0;
    for (int i = 0; i < kN; ++i) {
        const Vec3 n = vorn::core::sample_leaf_normal_projected(medium, d, rng);
        sum += std::fabs(vorn::core::dot(n, d));
    }
    // variance of cos under that density: 1/2 - 4/9
    EXPECT_NEAR(sum / kN, 2.0 / 3.0, 5.0 * std::sqrt((0.5 - 4.0 / 9.0) / kN));
}

}  // namespace
