/*
 * Checks the leaf projection table G(theta), the extinction looked up from it, the sampling of
 * free paths through several overlapping media, and the transmittance of a source path that is
 * correlated with an observation path. Reference values come from brute-force integration, closed
 * forms or a second evaluation in double precision, so the tested functions are not compared with
 * themselves. Two small builders make media with artificial tables, a ramp or a constant, for
 * which the expected extinction can be worked out by hand. The projection table is computed once
 * and shared by the tests that read it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/optical_turbid_media.h"

namespace {

using vorn::backend::CombinedFreePathSample;
using vorn::backend::HotspotSourcePath;
using vorn::backend::OpticalTurbidMedium;
using vorn::backend::ProjectionGTable;

constexpr double kPi = 3.14159265358979323846;
// Largest finite float, the distance reported when no interaction is sampled. It is not infinity,
// and the tests compare it exactly.
constexpr float kNoDistance = std::numeric_limits<float>::max();

const ProjectionGTable& g_table() {
    // A function-local static is built on first use, so the parameterised cases pay for the table
    // once.
    static const ProjectionGTable table = vorn::backend::compute_projection_g_table();
    return table;
}

// G(theta) straight from its definition: the mean |cos| between the direction and leaf normals whose
// inclination follows the de Wit density and whose azimuth is uniform, by a 2D midpoint rule.
double brute_force_g(int type, double theta) {
    // Midpoints of 1000 by 2000 cells leave a discretisation error that has to stay below the 2e-5
    // tolerance of the comparison; coarser grids need that checked again.
    const int n_incl = 1000;
    const int n_azim = 2000;
    const double d_incl = (kPi / 2) / n_incl;
    const double d_azim = 2 * kPi / n_azim;
    double sum = 0;
    for (int i = 0; i < n_incl; ++i) {
        const double tl = (i + 0.5) * d_incl;
        // Each density integrates to 1 over [0, pi/2]. For case 1 the cosine term integrates to 0,
        // which leaves 2/pi * pi/2 = 1, so no later normalisation is needed.
        double density = 0;
        switch (type) {
            case 0: density = std::sin(tl); break;
            case 1: density = 2 / kPi * (1 + std::cos(2 * tl)); break;
            case 2: density = 2 / kPi * (1 - std::cos(2 * tl)); break;
            case 3: density = 2 / kPi * (1 - std::cos(4 * tl)); break;
            case 4: density = 2 / kPi * (1 + std::cos(4 * tl)); break;
            default: density = 2 / kPi;
        }
        double mean_abs_cos = 0;
        for (int k = 0; k < n_azim; ++k) {
            const double phi = (k + 0.5) * d_azim;
            // Dot product of the direction, placed at azimuth 0, with the leaf normal. The
            // absolute value counts both faces of the leaf alike.
            mean_abs_cos += std::fabs(std::cos(theta) * std::cos(tl) + std::sin(theta) * std::sin(tl) * std::cos(phi));
        }
        // Dividing by n_azim turns the azimuth sum into a mean, while d_incl is the width of the
        // inclination cell.
        sum += density * mean_abs_cos / n_azim * d_incl;
    }
    return sum;
}

class ProjectionG : public testing::TestWithParam<int> {};

TEST_P(ProjectionG, MatchesTheDefinitionAndIsNormalised) {
    const int type = GetParam();
    const auto& g = g_table()[static_cast<std::size_t>(type)];
    for (int degree : {0, 17, 45, 63, 90}) {
        EXPECT_NEAR(g[static_cast<std::size_t>(degree)], brute_force_g(type, degree * kPi / 180), 2e-5)
            << "type " << type << " at " << degree << " degrees";
    }
    // Every leaf angle distribution projects, on average over the hemisphere, half its area:
    // integral of G(theta) sin(theta) over [0, pi/2] = 1/2 (Simpson over the 1-degree table).
    const double h = kPi / 180;
    double integral = 0;
    for (int j = 0; j <= 90; ++j) {
        // Simpson weights 1, 4, 2, ..., 4, 1. The rule needs an even number of intervals, which
        // the 90 one-degree steps provide; the factor h / 3 follows in the final check.
        const double w = (j == 0 || j == 90) ? 1 : (j % 2 ? 4 : 2);
        integral += w * g[static_cast<std::size_t>(j)] * std::sin(j * h);
    }
    EXPECT_NEAR(integral * h / 3, 0.5, 1e-5);
}

// The upper bound of Range is exclusive, so types 0 to 5 run, and 5 takes the default branch of
// the reference density.
INSTANTIATE_TEST_SUITE_P(LeafAngleTypes, ProjectionG, testing::Range(0, 6));

TEST(ProjectionG, ClosedForms) {
    const auto& g = g_table();
    // With density sin(tl) the leaf normals are spread evenly over the hemisphere, so G is one
    // half in any direction.
    for (int j = 0; j <= 90; ++j) EXPECT_NEAR(g[0][static_cast<std::size_t>(j)], 0.5, 1e-6) << j << " degrees";
    // Seen vertically, |cos| is cos(tl), and 2/pi * (1 + 1/3) = 8/(3 pi), about 0.849.
    EXPECT_NEAR(g[1][0], 8 / (3 * kPi), 1e-6);          // planophile, vertical view
    // Seen horizontally, the azimuth mean of |cos(phi)| gives 2/pi and the inclination integral
    // 4/(3 pi); their product is about 0.270.
    EXPECT_NEAR(g[1][90], 8 / (3 * kPi * kPi), 1e-6);   // planophile, horizontal view
    EXPECT_NEAR(g[5][0], 2 / kPi, 1e-6);                // uniform
    EXPECT_NEAR(g[5][90], 4 / (kPi * kPi), 1e-6);
}

// A medium whose table is G(theta) = theta in degrees makes the interpolation visible.
OpticalTurbidMedium ramp_medium(float leaf_area_density) {
    OpticalTurbidMedium m{};
    m.leaf_area_density = leaf_area_density;
    // The 91 entries stand for whole degrees 0 to 90, both ends included.
    for (int i = 0; i < 91; ++i) m.projection_g[i] = static_cast<float>(i);
    return m;
}

// Extinction `sigma` in every direction.
OpticalTurbidMedium flat_medium(float sigma, float leaf_length = 0.1f) {
    OpticalTurbidMedium m{};
    m.leaf_area_density = sigma;
    m.leaf_characteristic_length = leaf_length;
    // With a constant table the extinction equals leaf_area_density whatever the direction.
    for (float& g : m.projection_g) g = 1.0f;
    return m;
}

TEST(MediumExtinction, InterpolatesTheTableByZenithAngle) {
    const OpticalTurbidMedium m = ramp_medium(2.0f);
    // Only the z component counts, and directions are not normalised: normalising down would give
    // about 16.7 degrees instead of 0. A z of 7 is treated like 1.
    const float up[3] = {0, 0, 1}, down[3] = {0.3f, 0, -1}, steep[3] = {0, 0, 7}, flat[3] = {1, 0, 0};
    EXPECT_FLOAT_EQ(vorn::backend::medium_extinction(m, up), 0.0f);
    EXPECT_FLOAT_EQ(vorn::backend::medium_extinction(m, down), 0.0f);
    EXPECT_FLOAT_EQ(vorn::backend::medium_extinction(m, steep), 0.0f);
    EXPECT_NEAR(vorn::backend::medium_extinction(m, flat), 180.0f, 1e-3f);
    // A NaN z must give 0 and not spread into the extinction.
    const float nan_z[3] = {0, 0, std::numeric_limits<float>::quiet_NaN()};
    EXPECT_FLOAT_EQ(vorn::backend::medium_extinction(m, nan_z), 0.0f);
    // Fractional angles fall between entries: 10.25 degrees gives 2 * 10.25 = 20.5, and 89.75 uses
    // the last interval of the table.
    for (double degrees : {10.25, 45.5, 89.75}) {
        const double t = degrees * kPi / 180;
        const float dir[3] = {static_cast<float>(std::sin(t)), 0, static_cast<float>(std::cos(t))};
        const float mirrored[3] = {dir[0], 0, -dir[2]};
        EXPECT_NEAR(vorn::backend::medium_extinction(m, dir), 2 * degrees, 1e-3) << degrees;
        // Flipping the sign of z must give the identical float, since leaves project the same from
        // above and below.
        EXPECT_EQ(vorn::backend::medium_extinction(m, dir), vorn::backend::medium_extinction(m, mirrored));
    }
}

struct FreePathFixture : testing::Test {
    // The position in this vector is the medium id: id 0 has extinction 1, id 1 has 3 and id 2 has
    // 0.
    std::vector<OpticalTurbidMedium> media{flat_medium(1.0f), flat_medium(3.0f), flat_medium(0.0f)};
    const float dir[3] = {0.2f, 0.1f, 0.9f};

    CombinedFreePathSample sample(const std::vector<std::int32_t>& ids, float u_distance, float u_selection,
                                  const OpticalTurbidMedium* table = nullptr, int count = -1) const {
        // A null table with the default count selects the fixture's media. An explicit count, as
        // in the call with count 0, passes the null table through.
        if (table == nullptr && count < 0) {
            table = media.data();
            count = static_cast<int>(media.size());
        }
        return vorn::backend::sample_combined_free_path_native(table, count, ids.data(),
                                                               static_cast<std::int32_t>(ids.size()), dir, u_distance,
                                                               u_selection);
    }
};

void expect_no_interaction(const CombinedFreePathSample& s, float sigma_total) {
    EXPECT_EQ(s.distance, kNoDistance);
    EXPECT_EQ(s.sigma_total, sigma_total);
    EXPECT_EQ(s.selected_slot, -1);
    EXPECT_EQ(s.medium_id, -1);
}

TEST_F(FreePathFixture, ExponentialDistanceInTheSummedExtinction) {
    CombinedFreePathSample s = sample({0}, 0.5f, 0.3f);
    // Inverting the exponential gives -ln(1 - u) / sigma_total, here ln 2 / 1, about 0.693.
    EXPECT_NEAR(s.distance, std::log(2.0), 1e-6);
    EXPECT_EQ(s.sigma_total, 1.0f);
    EXPECT_EQ(s.selected_slot, 0);
    EXPECT_EQ(s.medium_id, 0);

    s = sample({1, 0}, 0.5f, 0.0f);
    // Extinctions of overlapping media add up, 3 + 1 = 4, so the same u gives a quarter of that
    // distance.
    EXPECT_NEAR(s.distance, std::log(2.0) / 4, 1e-6);
    EXPECT_EQ(s.sigma_total, 4.0f);
    EXPECT_EQ(sample({0}, 0.0f, 0.5f).distance, 0.0f);
    // The tail is cut at 1 - u = 1e-7.
    EXPECT_NEAR(sample({0}, 1.0f, 0.5f).distance, -std::log(1e-7), 1e-4);
    // This literal rounds to the largest float below 1, where 1 - u is about 6e-8 and therefore
    // still under the cut.
    EXPECT_NEAR(sample({0}, 0.99999995f, 0.5f).distance, -std::log(1e-7), 1e-4);
}

TEST_F(FreePathFixture, NoInteractionCases) {
    expect_no_interaction(sample({}, 0.5f, 0.5f), 0.0f);
    // Nine slots are one too many and count as no medium at all; eight, at the end of this test,
    // still sum to 8.
    expect_no_interaction(sample(std::vector<std::int32_t>(9, 0), 0.5f, 0.5f), 0.0f);
    expect_no_interaction(sample({2, 2, 7, -1}, 0.5f, 0.5f), 0.0f);  // zero-extinction and inactive slots
    expect_no_interaction(sample({0, 1}, 0.5f, 0.5f, nullptr, 0), 0.0f);
    EXPECT_EQ(sample(std::vector<std::int32_t>(8, 0), 0.5f, 0.5f).sigma_total, 8.0f);
}

TEST_F(FreePathFixture, SelectionIsProportionalToExtinction) {
    // Slots (id 2: sigma 0, id 0: sigma 1, id 1: sigma 3, id 9: inactive); sigma_total = 4.
    const std::vector<std::int32_t> ids{2, 0, 1, 9};
    struct Case {
        float u;
        std::int32_t slot;
    };
    // The target u * 4 is compared inclusively with the running sums 0, 1, 4. So 0.25 gives 1 and
    // stays in slot 1, while 0.26 gives 1.04 and moves to slot 2. Negative and NaN values act like
    // 0, values above 1 like 1.
    for (const Case& c : {Case{0.0f, 0}, Case{-3.0f, 0}, Case{std::numeric_limits<float>::quiet_NaN(), 0},
                          Case{0.1f, 1}, Case{0.25f, 1}, Case{0.26f, 2}, Case{0.99f, 2}, Case{1.0f, 2},
                          Case{5.0f, 2}}) {
        const CombinedFreePathSample s = sample(ids, 0.5f, c.u);
        EXPECT_EQ(s.selected_slot, c.slot) << "u = " << c.u;
        EXPECT_EQ(s.medium_id, ids[static_cast<std::size_t>(c.slot)]) << "u = " << c.u;
    }
    const float d[3] = {0, 0, 1};
    // A total of zero, or below an empty slot list, returns -1 instead of a slot.
    EXPECT_EQ(vorn::backend::select_turbid_medium(media.data(), 3, ids.data(), 4, d, 0.5f, 0.0f), -1);
    EXPECT_EQ(vorn::backend::select_turbid_medium(media.data(), 3, ids.data(), 0, d, 0.5f, 4.0f), -1);
    // A caller total above the slots' sum leaves a remainder: the last slot, even inactive, is chosen.
    EXPECT_EQ(vorn::backend::select_turbid_medium(media.data(), 3, ids.data(), 4, d, 0.99f, 100.0f), 3);
}

float hotspot(float tau, float b, bool blocked, const OpticalTurbidMedium& m, const float* s, const float* o, float l) {
    return HotspotSourcePath{tau, b, blocked}.conditional_hotspot_transmittance_native(m, s, o, l);
}

TEST(ConditionalHotspot, Limits) {
    const OpticalTurbidMedium m = flat_medium(0.8f, 0.05f);
    const OpticalTurbidMedium no_size = flat_medium(0.8f, 0.0f);
    const float s[3] = {0, 0, 1}, o[3] = {0.6f, 0, 0.8f};
    // A blocked source path gives exactly 0, even where coincident directions would otherwise give
    // 1.
    EXPECT_EQ(hotspot(0.3f, 1.0f, true, m, s, s, 2.0f), 0.0f);
    // Without an observation path, a source path or a leaf size there is no correlation.
    EXPECT_NEAR(hotspot(0.7f, 1.0f, false, m, s, o, 0.0f), std::exp(-0.7), 1e-6);
    EXPECT_NEAR(hotspot(0.7f, 0.0f, false, m, s, o, 2.0f), std::exp(-0.7), 1e-6);
    // Coincident directions do not help when the leaf length is 0: the plain exp(-tau) applies.
    EXPECT_NEAR(hotspot(0.7f, 1.0f, false, no_size, s, s, 2.0f), std::exp(-0.7), 1e-6);
    // A negative optical depth is raised to 0, so the result cannot exceed 1.
    EXPECT_EQ(hotspot(-0.5f, 1.0f, false, m, s, o, 0.0f), 1.0f);
    // Coincident directions: only the stretch beyond the observation path attenuates, tau unused.
    EXPECT_EQ(hotspot(5.0f, 1.0f, false, m, s, s, 2.0f), 1.0f);
    // The source path of 3 outruns the observation path of 2 by 1, hence 0.8 * 1.
    EXPECT_NEAR(hotspot(5.0f, 3.0f, false, m, s, s, 2.0f), std::exp(-0.8), 1e-6);
}

TEST(ConditionalHotspot, SharedDepthOfSeparatedDirections) {
    const OpticalTurbidMedium m = flat_medium(0.8f, 0.05f);
    const float s[3] = {0, 0, 1};
    const float b = 1.5f, l = 2.0f, tau = 0.8f * b;  // homogeneous medium: tau = k_s B
    // Just above the 1e-6 threshold the general branch meets the coincident one (1 here, L > B).
    const float near[3] = {2e-6f, 0, 1};
    EXPECT_NEAR(hotspot(tau, b, false, m, s, near, l), 1.0, 1e-4);
    // Independent evaluation of a = min(sqrt(k_o k_s) (1 - exp(-q m)) / q, k_s B, k_o L), q = d / h.
    for (float sep : {1e-4f, 0.01f, 0.1f, 1.0f}) {
        // The vector is left unnormalised so that its distance to s is exactly sep.
        const float o[3] = {sep, 0, 1};
        const double q = sep / 0.05, k = 0.8;
        // For small q the first term tends to k * 1.5 = 1.2, which equals tau and gives 1. At sep
        // = 1, q is 20, a is about 0.04 and the result about 0.31.
        const double a = std::fmin(k * (1 - std::exp(-q * std::fmin(l, b))) / q, std::fmin(k * b, k * l));
        const float t = hotspot(tau, b, false, m, s, o, l);
        EXPECT_NEAR(t, std::exp(a - tau), 1e-5) << sep;
        // Correlation may only raise the transmittance above the independent exp(-tau), and never
        // past 1.
        EXPECT_GE(t, std::exp(-tau) - 1e-6);
        EXPECT_LE(t, 1.0f);
    }
}

}  // namespace
