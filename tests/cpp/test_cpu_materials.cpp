/*
 * Checks the surface reflection, sky and sun disk functions against values worked out separately
 * in double precision. Materials are evaluated from one small spectral table, then integrated over
 * a hemisphere, compared with a closed form, or sampled so that the mean weight can be compared
 * with the albedo. Sky lookups read tables whose cells follow a simple formula, so the expected
 * result can be computed directly. Random tests use fixed seeds and therefore repeat exactly.
 * Offsets into the tables are written as literals, so changing a table's layout means changing the
 * tests that index it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/materials.h"
#include "core/sampling.h"
#include "core/scene_records.h"
#include "core/sky.h"

namespace {

using vorn::core::Pcg32;
using vorn::core::Vec3;

constexpr double kPiD = 3.14159265358979323846;

// Theta is measured from +z, the surface normal in these tests, so theta below pi/2 gives a
// direction above the surface.
Vec3 unit_from_angles(double theta, double phi) {
    return {static_cast<float>(std::sin(theta) * std::cos(phi)), static_cast<float>(std::sin(theta) * std::sin(phi)),
            static_cast<float>(std::cos(theta))};
}

// Integral of f(w) |cos theta| over the upper (sign +1) or lower (sign -1) hemisphere, midpoint rule.
double hemisphere_integral(const std::function<double(Vec3)>& f, int sign) {
    constexpr int kTheta = 90;
    constexpr int kPhi = 90;
    // The steps are 1 degree in theta and 4 degrees in phi. Sampling cell centres avoids both the
    // pole and the horizon.
    const double dt = kPiD / 2.0 / kTheta;
    const double dp = 2.0 * kPiD / kPhi;
    double sum = 0.0;
    for (int i = 0; i < kTheta; ++i) {
        const double theta = (i + 0.5) * dt;
        for (int j = 0; j < kPhi; ++j) {
            Vec3 w = unit_from_angles(theta, (j + 0.5) * dp);
            // Only the direction is mirrored. The weight below keeps the unmirrored theta, so its
            // cosine stays positive and the lower hemisphere also gives a positive integral.
            w.z *= static_cast<float>(sign);
            // The sine turns dt * dp into solid angle. A constant f of 1/pi therefore sums to
            // about 1, which is why a diffuse surface integrates to rho.
            sum += f(w) * std::cos(theta) * std::sin(theta) * dt * dp;
        }
    }
    return sum;
}

// Spectral table of two bands: diffuse at 0, RPV at 2, leaf at 10 (front, back, transmittance).
std::vector<float> material_table() {
    // The two band values of a parameter sit side by side, so parameter p of band b is at offset +
    // 2p + b. Theta of the RPV set in band 1, for example, is at 2 + 4 + 1 = 7, which holds 0.2.
    return {0.3f, 0.6f,                                          // diffuse rho
            0.2f, 0.4f,  0.8f,  0.6f,  -0.1f, 0.2f, 0.5f, 0.9f,  // RPV rho0, k, Theta, rho_c
            0.1f, 0.12f, 0.08f, 0.07f, 0.45f, 0.5f};             // leaf R_front, R_back, T
}

TEST(Lambertian, IsRhoOverPiAndIntegratesToRho) {
    const auto table = material_table();
    for (int band = 0; band < 2; ++band) {
        const double rho = table[band];
        const auto f = [&](Vec3 wi) {
            return vorn::core::eval_material(0, 0, band, Vec3{0.3f, 0.1f, 0.95f}, wi, table.data(), 2, false, false);
        };
        // A tilted direction gives the same value as any other above the surface, since the cosine
        // is not part of the returned reflectance.
        EXPECT_FLOAT_EQ(f(Vec3{0.0f, 0.6f, 0.8f}), static_cast<float>(rho / kPiD));
        EXPECT_NEAR(hemisphere_integral(f, +1), rho, 1e-4);
        EXPECT_EQ(hemisphere_integral(f, -1), 0.0);
        // seen from below
        EXPECT_EQ(vorn::core::eval_material(0, 0, band, Vec3{0.0f, 0.0f, -1.0f}, Vec3{0.0f, 0.0f, 1.0f}, table.data(),
                                              2, false, false),
                  0.0f);
        // thermal mode reflects 1 - emissivity
        EXPECT_FLOAT_EQ(vorn::core::eval_material(0, 0, band, Vec3{0.0f, 0.0f, 1.0f}, Vec3{0.0f, 0.0f, 1.0f},
                                                    table.data(), 2, false, true),
                        static_cast<float>((1.0 - rho) / kPiD));
    }
}

TEST(Lambertian, CosineSamplingWeightIsTheAlbedo) {
    const auto table = material_table();
    Pcg32 rng;
    rng.seed(1, 2);
    for (int i = 0; i < 1000; ++i) {
        Vec3 wi;
        float pdf = 0.0f;
        vorn::core::sample_material(0, 0.0f, 0.0f, vorn::core::next_float3_reversed(rng), wi, pdf);
        // Near the horizon both the cosine and the pdf approach zero, and their ratio would be
        // dominated by rounding.
        if (wi.z < 1e-3f) continue;
        const float f = vorn::core::eval_material(0, 0, 1, Vec3{0.0f, 0.0f, 1.0f}, wi, table.data(), 2, false, false);
        // With pdf = cos/pi the cosine and pi cancel: (0.6 / pi) * cos / (cos / pi) = 0.6,
        // whatever direction was drawn.
        EXPECT_NEAR(f * wi.z / pdf, 0.6f, 1e-5f);
    }
}

// RPV written from the spherical angles of both directions.
double rpv_reference(double rho0, double k, double big_theta, double rho_c, double to, double po, double ti,
                     double pi_) {
    const double mo = std::cos(to);
    const double mi = std::cos(ti);
    // This is the cosine of the angle between the two directions, both pointing away from the
    // surface, so it is 1 when they coincide.
    const double cos_g = mo * mi + std::sin(to) * std::sin(ti) * std::cos(po - pi_);
    const double d = 1.0 + big_theta * big_theta + 2.0 * big_theta * cos_g;
    // A negative Theta favours coinciding directions: for Theta = -0.1 and cos_g = 1, d is 0.81
    // and f is 0.99 / 0.729, about 1.36.
    const double f = (1.0 - big_theta * big_theta) / std::pow(d, 1.5);
    // For coinciding directions the terms cancel, and rounding can leave a tiny negative number;
    // the clamp keeps the root from becoming NaN.
    const double g = std::sqrt(std::max(0.0, std::tan(to) * std::tan(to) + std::tan(ti) * std::tan(ti) -
                                                 2.0 * std::tan(to) * std::tan(ti) * std::cos(po - pi_)));
    // There is no division by pi here, unlike the diffuse case, so eval_material must return the
    // RPV value in this same scale.
    return rho0 * std::pow(mo * mi, k - 1.0) * f * (1.0 + (1.0 - rho_c) / (1.0 + g));
}

TEST(Rpv, MatchesTheAngularFormAndIsReciprocal) {
    const auto table = material_table();
    Pcg32 rng;
    rng.seed(5, 9);
    for (int i = 0; i < 300; ++i) {
        // Starting the cosines at 0.05 keeps both angles below about 87 degrees, so the tangents
        // stay under 20 and the comparison remains well conditioned.
        const double to = std::acos(0.05 + 0.95 * rng.next_float());
        const double ti = std::acos(0.05 + 0.95 * rng.next_float());
        const double po = 2.0 * kPiD * rng.next_float();
        const double pi_ = 2.0 * kPiD * rng.next_float();
        const Vec3 wo = unit_from_angles(to, po);
        const Vec3 wi = unit_from_angles(ti, pi_);
        for (int band = 0; band < 2; ++band) {
            const float f = vorn::core::eval_material(1, 2, band, wo, wi, table.data(), 2, false, false);
            // The same pair with the directions exchanged; reciprocity requires the same value up
            // to rounding.
            const float g = vorn::core::eval_material(1, 2, band, wi, wo, table.data(), 2, false, false);
            const double ref =
                rpv_reference(table[2 + band], table[4 + band], table[6 + band], table[8 + band], to, po, ti, pi_);
            // The tolerance is mostly relative because the reference varies strongly with angle;
            // the small absolute part covers values near zero.
            EXPECT_NEAR(f, ref, 2e-4 * ref + 1e-6);
            EXPECT_NEAR(f, g, 1e-5f * f);
        }
    }
}

TEST(Rpv, LimitsAndHorizon) {
    using vorn::core::eval_rpv;
    // Theta = 0, k = 1, rho_c = 1: rho0 for every pair of upward directions
    EXPECT_FLOAT_EQ(eval_rpv(0.37f, 1.0f, 0.0f, 1.0f, unit_from_angles(0.2, 0.5), unit_from_angles(1.2, 2.9)), 0.37f);
    EXPECT_FLOAT_EQ(eval_rpv(0.37f, 1.0f, 0.0f, 1.0f, Vec3{0.0f, 0.0f, 1.0f}, Vec3{0.0f, 0.0f, 1.0f}), 0.37f);
    // Either direction below the horizon gives exactly zero: first the incoming one, then the
    // outgoing one.
    EXPECT_EQ(eval_rpv(0.37f, 0.8f, 0.1f, 0.5f, Vec3{0.0f, 0.0f, 1.0f}, Vec3{0.0f, 0.6f, -0.8f}), 0.0f);
    EXPECT_EQ(eval_rpv(0.37f, 0.8f, 0.1f, 0.5f, Vec3{0.6f, 0.0f, -0.8f}, Vec3{0.0f, 0.0f, 1.0f}), 0.0f);
    // hotspot: the same direction (G = 0) is brighter than a mirrored one when rho_c < 1
    const Vec3 w = unit_from_angles(0.8, 0.0);
    const Vec3 mirrored = unit_from_angles(0.8, kPiD);
    // For w with itself the last factor is 1 + 0.8 / 1 = 1.8. Mirrored, G is 2 tan(0.8), about
    // 2.06, and the factor falls to about 1.26.
    EXPECT_GT(eval_rpv(0.3f, 1.0f, 0.0f, 0.2f, w, w), eval_rpv(0.3f, 1.0f, 0.0f, 0.2f, w, mirrored));
}

TEST(Leaf, ReflectsByFaceAndTransmitsTheSameFromBothFaces) {
    const auto table = material_table();
    for (int band = 0; band < 2; ++band) {
        const double r_front = table[10 + band];
        const double r_back = table[12 + band];
        const double t = table[14 + band];
        // The face is chosen by this flag, not by the sign of the outgoing direction, which stays
        // above the surface for both faces.
        for (bool back : {false, true}) {
            const auto f = [&](Vec3 wi) {
                return vorn::core::eval_material(13, 10, band, Vec3{0.1f, 0.2f, 0.97f}, wi, table.data(), 2, back,
                                                   false);
            };
            EXPECT_NEAR(hemisphere_integral(f, +1), back ? r_back : r_front, 1e-4);
            // Transmitted light arrives from the lower hemisphere, and the same T is expected
            // whichever face is seen.
            EXPECT_NEAR(hemisphere_integral(f, -1), t, 1e-4);
        }
        // An outgoing direction below the surface gives zero even for a leaf, so callers have to
        // express it on the upper side and pass the face separately.
        EXPECT_EQ(vorn::core::eval_material(13, 10, band, Vec3{0.0f, 0.0f, -1.0f}, Vec3{0.0f, 0.0f, 1.0f},
                                              table.data(), 2, false, false),
                  0.0f);
    }
}

TEST(Leaf, LobeSamplingSplitsByTheWeightsAndConservesEnergy) {
    const auto table = material_table();
    vorn::backend::SurfaceMaterial leaf;
    leaf.type = 13;
    leaf.spectral_offset = 10;
    // These weights steer sampling only. They need not match the leaf's R and T, because dividing
    // by the pdf corrects for the choice.
    leaf.params[0] = 0.3f;  // sampling weights of reflection and transmission
    leaf.params[1] = 0.7f;
    const float wr = leaf.params[0];
    const float wt = leaf.params[1];
    Pcg32 rng;
    rng.seed(42, 4);
    constexpr int kN = 100000;
    int transmitted = 0;
    double weight_sum = 0.0;
    for (int i = 0; i < kN; ++i) {
        Vec3 wi;
        float pdf = 0.0f;
        vorn::core::sample_material(leaf, vorn::core::next_float3_reversed(rng), wi, pdf);
        const bool down = wi.z < 0.0f;
        transmitted += down ? 1 : 0;
        // The pdf includes the probability of picking the lobe. The weights add up to 1 here, so
        // they serve as probabilities without being normalised.
        EXPECT_NEAR(pdf, std::fabs(wi.z) / kPiD * (down ? wt : wr), 1e-6);
        // Skipping avoids dividing by almost nothing. The sample still counts in kN, so the mean
        // is not rescaled.
        if (pdf < 1e-8f) continue;
        const float f = vorn::core::eval_material(leaf, 0, Vec3{0.0f, 0.0f, 1.0f}, wi, table.data(), 2, false, false);
        weight_sum += f * std::fabs(wi.z) / pdf;
    }
    const double p = wt / (wr + wt);
    // Five standard errors: with p = 0.7 and 100000 samples the allowed deviation is about 0.007.
    EXPECT_NEAR(static_cast<double>(transmitted) / kN, p, 5.0 * std::sqrt(p * (1.0 - p) / kN));
    // each lobe's weight is R/p_r or T/p_t, so the mean is R + T; its spread is that of the lobe choice
    const double r = table[10];
    const double t = table[14];
    // The weight takes two values, 0.1 / 0.3 and 0.45 / 0.7, so its spread is their difference
    // times sqrt(p(1 - p)), about 0.142. The mean must be near 0.55.
    const double sd = std::fabs(r / (1.0 - p) - t / p) * std::sqrt(p * (1.0 - p));
    EXPECT_NEAR(weight_sum / kN, r + t, 5.0 * sd / std::sqrt(kN) + 1e-4);
}

TEST(Leaf, DegenerateWeights) {
    Vec3 wi;
    float pdf = 0.0f;
    // With both weights zero there is no lobe to choose, yet the result must still be a usable
    // direction and a nonzero pdf.
    vorn::core::sample_leaf_lobe(0.0f, 0.0f, Vec3{0.1f, 0.2f, 0.3f}, wi, pdf);
    EXPECT_EQ(wi.z, 1.0f);
    EXPECT_EQ(pdf, 1.0f);
    Pcg32 rng;
    rng.seed(8, 8);
    for (int i = 0; i < 2000; ++i) {
        // A zero transmission weight must never send a sample below the surface, whatever the
        // random numbers are.
        vorn::core::sample_leaf_lobe(0.5f, 0.0f, vorn::core::next_float3_reversed(rng), wi, pdf);
        ASSERT_GE(wi.z, 0.0f);
    }
    // a type that neither reflects nor transmits
    vorn::core::sample_material(7, 1.0f, 1.0f, Vec3{0.5f, 0.5f, 0.5f}, wi, pdf);
    EXPECT_EQ(wi.z, 1.0f);
    EXPECT_EQ(pdf, 1.0f);
    // The entries are nonzero, so the zero result below has to come from the material type and not
    // from the data.
    const float table[] = {0.5f, 0.5f, 0.5f, 0.5f};
    EXPECT_EQ(
        vorn::core::eval_material(7, 0, 0, Vec3{0.0f, 0.0f, 1.0f}, Vec3{0.0f, 0.0f, 1.0f}, table, 1, false, false),
        0.0f);
}

// ----- sky --------------------------------------------------------------------------------------

// Directional table of two bands, cell (row i, column j) of band b = 1000 b + 10 i + j.
std::vector<float> directional_table(int offset) {
    // Cells before the offset keep -99, so a lookup that ignored the offset would miss the
    // expected value clearly.
    std::vector<float> table(static_cast<std::size_t>(offset) + 2 * 512, -99.0f);
    for (int b = 0; b < 2; ++b)
        for (int i = 0; i < 16; ++i)
            for (int j = 0; j < 32; ++j) table[offset + 512 * b + 32 * i + j] = 1000.0f * b + 10.0f * i + j;
    return table;
}

TEST(DirectionalSky, InterpolatesBilinearlyInZenithAndAzimuth) {
    const int offset = 3;
    const auto table = directional_table(offset);
    // zenith 6 degrees per row; azimuth 0 towards -y, growing towards +x, 11.25 degrees per column
    struct Case {
        double zenith_deg;
        double azimuth_deg;
    };
    // Bilinear interpolation reproduces a linear ramp exactly. Zenith 15 and azimuth 30 give row
    // 2.5 and column 2.667, so band 0 expects 25 + 2.667 = 27.667 and band 1 expects 1000 more.
    for (const Case c : {Case{0.0, 0.0}, Case{15.0, 30.0}, Case{47.0, 100.0}, Case{89.0, 300.0}, Case{33.3, 340.0}}) {
        const double az = c.azimuth_deg * kPiD / 180.0;
        const double ze = c.zenith_deg * kPiD / 180.0;
        const Vec3 d{static_cast<float>(std::sin(ze) * std::sin(az)), static_cast<float>(-std::sin(ze) * std::cos(az)),
                     static_cast<float>(std::cos(ze))};
        const double row = c.zenith_deg / 6.0;
        const double col = c.azimuth_deg / 11.25;
        for (int b = 0; b < 2; ++b) {
            EXPECT_NEAR(vorn::core::lookup_sky_table(table.data(), offset, d, b), 1000.0 * b + 10.0 * row + col, 2e-3)
                << c.zenith_deg << " " << c.azimuth_deg;
        }
    }
    // just below 2 pi: between column 31 and column 0 of the same row
    const double az = (360.0 - 11.25 / 4.0) * kPiD / 180.0;
    // The azimuth lies at column 31.75, so column 0 gets weight 0.75 and column 31 gets 0.25.
    // Without wrapping, the lookup would have no right-hand neighbour in the row.
    const Vec3 d{static_cast<float>(0.6 * std::sin(az)), static_cast<float>(-0.6 * std::cos(az)), 0.8f};
    const double row = std::acos(0.8) * 180.0 / kPiD / 6.0;
    EXPECT_NEAR(vorn::core::lookup_sky_table(table.data(), offset, d, 0), 10.0 * row + 0.25 * 31.0 + 0.75 * 0.0,
                2e-3);
    // below the horizon and without a table: nothing
    EXPECT_EQ(vorn::core::lookup_sky_table(table.data(), offset, Vec3{0.0f, 0.6f, -0.8f}, 0), 0.0);
    // A negative offset means that no table is present, even though the pointer is valid.
    EXPECT_EQ(vorn::core::lookup_sky_table(table.data(), -1, Vec3{0.0f, 0.0f, 1.0f}, 0), 0.0);
    // negative cells clamp to 0
    const std::vector<float> negative(512, -5.0f);
    EXPECT_EQ(vorn::core::lookup_sky_table(negative.data(), 0, Vec3{0.0f, 0.0f, 1.0f}, 0), 0.0);
}

double parametric_reference(const float* k, Vec3 sun, Vec3 view) {
    // Rounding can push the dot product of two unit vectors slightly past 1, where acos would
    // return NaN; this matters when the view is the sun direction.
    const double cos_gamma =
        std::clamp(static_cast<double>(sun.x) * view.x + sun.y * view.y + sun.z * view.z, -1.0, 1.0);
    const double gamma = std::acos(cos_gamma);
    const double theta_s = std::acos(std::clamp(static_cast<double>(sun.z), 0.0, 1.0));
    // The floor keeps k[1] / mu_term finite for a horizontal view, which the test includes.
    const double mu = std::max(static_cast<double>(view.z), 0.001);
    const auto shape = [&](double angle, double cos_angle, double root_mu, double mu_term) {
        return (1.0 + k[2] * std::exp(k[3] * angle) + k[4] * cos_angle * cos_angle +
                k[5] * std::exp(k[6] * angle * angle) + k[7] * root_mu + k[8]) *
               (1.0 + k[0] * std::exp(k[1] / mu_term));
    };
    const double n = shape(gamma, cos_gamma, std::sqrt(mu), mu) * k[9];
    // The normaliser is the same shape evaluated at the zenith, where the angle to the sun is
    // theta_s and mu is 1. A view straight up therefore returns k[9] itself, 2.0 for band 0.
    const double z = shape(theta_s, std::cos(theta_s), 1.0, 1.0);
    return std::max(0.0, n / std::max(z, 0.001));
}

TEST(ParametricSky, FollowsTheHosekWilkieForm) {
    // band 0 and band 1 coefficients after two padding values
    const std::vector<float> table = {9.0f, 9.0f,  -1.0f, -0.32f, -1.1f, -0.28f, 0.4f, 10.0f, -2.5f, 0.3f, 1.1f,
                                      2.0f, -0.8f, -0.2f, 0.5f,   -1.5f, 0.1f,   3.0f, -1.8f, 0.2f,  0.9f, 0.7f};
    const Vec3 sun = vorn::core::normalize(Vec3{0.3f, -0.4f, 0.8f});
    for (const Vec3 view : {Vec3{0.0f, 0.0f, 1.0f}, vorn::core::normalize(Vec3{0.3f, -0.4f, 0.8f}),
                            vorn::core::normalize(Vec3{-0.5f, 0.2f, 0.3f}), Vec3{0.6f, 0.8f, 0.0f}}) {
        for (int b = 0; b < 2; ++b) {
            // Here the ten coefficients of a band are contiguous, so bands are 10 entries apart,
            // unlike the material table where band values alternate.
            const double ref = parametric_reference(table.data() + 2 + 10 * b, sun, view);
            EXPECT_NEAR(vorn::core::eval_parametric_sky(table.data(), 2, sun, view, b), ref, 1e-4 * ref + 1e-6);
        }
    }
    // a band whose k9 is not positive is dark
    std::vector<float> off = table;
    off[2 + 9] = 0.0f;
    off[2 + 10 + 9] = -1.0f;
    EXPECT_EQ(vorn::core::eval_parametric_sky(off.data(), 2, sun, Vec3{0.0f, 0.0f, 1.0f}, 0), 0.0f);
    EXPECT_EQ(vorn::core::eval_parametric_sky(off.data(), 2, sun, Vec3{0.0f, 0.0f, 1.0f}, 1), 0.0f);
}

TEST(SkyRadiance, DirectionalThenParametricThenIsotropic) {
    // isotropic at 0 (two bands), parametric at 2 (one band worth), directional at 12
    std::vector<float> table = {4.0f, 5.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 2.0f};
    table.resize(12 + 2 * 512, 7.0f);
    const Vec3 up{0.0f, 0.0f, 1.0f};
    const Vec3 sun{0.0f, 0.0f, 1.0f};
    using vorn::core::sky_radiance;
    // With all three offsets negative there is no sky at all, and the radiance is zero.
    EXPECT_EQ(sky_radiance(-1, -1, -1, sun, table.data(), up, 1), 0.0);
    EXPECT_EQ(sky_radiance(0, -1, -1, sun, table.data(), up, 1), 5.0);
    // parametric with k9 = 2 and every other coefficient 0 is 2 in every direction
    EXPECT_NEAR(sky_radiance(0, -1, 2, sun, table.data(), Vec3{0.6f, 0.0f, 0.8f}, 0), 2.0, 1e-6);
    // All three sources are present at first and are then removed in order of priority, so each
    // expected value shows which source took over: 7, then 2, then 5.
    vorn::backend::SkyConfig sky;
    sky.sky_spectral_offset = 0;
    sky.directional_sky_offset = 12;
    sky.hw_sky_offset = 2;
    EXPECT_NEAR(sky_radiance(sky, table.data(), up, 0), 7.0, 1e-6);
    sky.directional_sky_offset = -1;
    EXPECT_NEAR(sky_radiance(sky, table.data(), up, 0), 2.0, 1e-6);
    sky.hw_sky_offset = -1;
    EXPECT_EQ(sky_radiance(sky, table.data(), up, 1), 5.0);
}

TEST(SunDisk, SeenWithinItsAngularRadius) {
    const Vec3 sun = vorn::core::normalize(Vec3{0.2f, 0.1f, 0.9f});
    // Builds a direction at the given angle from the sun by tilting in the sun's own frame, so the
    // test does not depend on where the sun stands.
    const auto tilted = [&](double degrees) {
        const auto f = vorn::core::make_onb(sun);
        const double a = degrees * kPiD / 180.0;
        return vorn::core::to_world(f, Vec3{static_cast<float>(std::sin(a)), 0.0f, static_cast<float>(std::cos(a))});
    };
    vorn::backend::Emitter emitter;
    emitter.direction[0] = sun.x;
    emitter.direction[1] = sun.y;
    emitter.direction[2] = sun.z;
    emitter.spectral_offset = 1;
    EXPECT_TRUE(vorn::core::sees_sun_disk(sun, emitter));
    // 0.2 and 0.35 degrees bracket the edge of the disk without fixing its exact radius.
    EXPECT_TRUE(vorn::core::sees_sun_disk(tilted(0.2), sun));
    EXPECT_FALSE(vorn::core::sees_sun_disk(tilted(0.35), sun));
    const float table[] = {0.0f, 1361.0f};
    // The emitter's offset of 1 selects 1361; reading the table from its start would give 0
    // instead.
    EXPECT_FLOAT_EQ(vorn::core::sun_disk_radiance(emitter, table, 0), 1361.0f / 6.794e-5f);
}

}  // namespace
