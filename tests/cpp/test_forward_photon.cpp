#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/forward_photon.h"
#include "core/photon_source.h"

namespace {

using vorn::core::BoxEntrySample;
using vorn::core::ForwardPhoton;
using vorn::core::Pcg32;
using vorn::core::PhotonSource;
using vorn::core::Vec3;

// Where the line from `start` along `w` enters the box [lo, hi]: its distance, and the cosine of w with the
// inward normal of the face it enters through; a negative distance when it misses the box.
struct Entry {
    float distance = -1.0f;
    float cosine = 0.0f;
};

Entry box_entry(Vec3 lo, Vec3 hi, Vec3 start, Vec3 w) {
    const float o[3] = {start.x, start.y, start.z}, d[3] = {w.x, w.y, w.z};
    const float a[3] = {lo.x, lo.y, lo.z}, b[3] = {hi.x, hi.y, hi.z};
    float near = -std::numeric_limits<float>::infinity(), far = std::numeric_limits<float>::infinity();
    Entry e;
    for (int k = 0; k < 3; ++k) {
        if (d[k] == 0.0f) {
            if (o[k] < a[k] || o[k] > b[k]) return e;
            continue;
        }
        const float t0 = (a[k] - o[k]) / d[k], t1 = (b[k] - o[k]) / d[k];
        if (std::fmin(t0, t1) > near) {
            near = std::fmin(t0, t1);
            e.cosine = std::fabs(d[k]);
        }
        far = std::fmin(far, std::fmax(t0, t1));
    }
    if (near <= far * (1.0f + 1e-5f) + 1e-6f) e.distance = near;
    return e;
}

// Every photon starts back along its own path and enters the box where it was drawn: 0.1 outside the
// face's plane, or 10 m along its path when it grazes the face.
void expect_enters_from_outside(Vec3 lo, Vec3 hi, const BoxEntrySample& s) {
    const Entry e = box_entry(lo, hi, s.position, s.direction);
    ASSERT_GT(e.distance, 0.0f);
    EXPECT_NEAR(e.distance, 0.1f / std::fmax(e.cosine, 0.01f), 2e-4f * e.distance);
}

TEST(BoxEntry, SunFacesAreChosenByTheLightTheyReceive) {
    const Vec3 lo{0, 0, 0}, hi{2, 1, 1};
    const Vec3 w{-0.6f, 0.0f, -0.8f};
    // top receives 0.8 * 2, the +x side 0.6 * 1 * 1, per unit top area 2.2 / 2
    const BoxEntrySample top = vorn::core::sample_box_sun_entry(lo, hi, w, 0.5f, 0.25f, 0.5f);
    EXPECT_FLOAT_EQ(top.area_factor, 1.1f);
    // drawn at (0.5, 0.5) on the top, it starts 0.1 above it back along w
    EXPECT_FLOAT_EQ(top.position.z, 1.1f);
    EXPECT_FLOAT_EQ(top.position.x, 0.5f + 0.6f * 0.125f);
    const BoxEntrySample side = vorn::core::sample_box_sun_entry(lo, hi, w, 0.9f, 0.25f, 0.5f);
    EXPECT_FLOAT_EQ(side.position.x, 2.1f);  // the side facing the light
    EXPECT_FLOAT_EQ(side.position.z, 0.5f + 0.8f / 6.0f);
    EXPECT_EQ(vorn::core::sample_box_sun_entry(lo, Vec3{0, 1, 1}, w, 0.5f, 0.5f, 0.5f).area_factor, 0.0f);
    Pcg32 rng;
    rng.seed(5, 3);
    // suns of every azimuth, down to grazing a side (|w.x| = 1e-3)
    const Vec3 suns[] = {w, vorn::core::normalize(Vec3{0.3f, -0.5f, -0.4f}), vorn::core::normalize(Vec3{1e-3f, 0.7f, -0.7f}),
                         Vec3{0.0f, 0.0f, -1.0f}};
    for (const Vec3& sun : suns) {
        for (int i = 0; i < 500; ++i) {
            expect_enters_from_outside(lo, hi, vorn::core::sample_box_sun_entry(lo, hi, sun, rng.next_float(),
                                                                                rng.next_float(), rng.next_float()));
        }
    }
}

TEST(BoxEntry, SkyDirectionsPointIntoTheBox) {
    const Vec3 lo{-1, -2, 0}, hi{1, 2, 3};
    Pcg32 rng;
    rng.seed(7, 11);
    for (int i = 0; i < 2000; ++i) {
        const BoxEntrySample s = vorn::core::sample_box_sky_entry(lo, hi, rng.next_float(), rng.next_float(),
                                                                    rng.next_float(), rng.next_float(),
                                                                    rng.next_float());
        // the top's whole view and the upper half of each side's: the sky lies above the horizon only
        EXPECT_FLOAT_EQ(s.area_factor, (8.0f + 12.0f + 6.0f) / 8.0f);
        EXPECT_NEAR(vorn::core::length(s.direction), 1.0f, 1e-5f);
        EXPECT_LE(s.direction.z, 0.0f);
        expect_enters_from_outside(lo, hi, s);
    }
}

PhotonSource periodic_source(Vec3 sun, bool sky) {
    PhotonSource source;
    source.sun_direction = sun;
    source.sun_spectral_offset = 0;
    if (sky) source.sky.sky_spectral_offset = 1;
    source.tiling = {3, 4.0f, 3.0f};
    return source;
}

// A one-band photon with its own weight storage.
struct OneBandPhoton : ForwardPhoton {
    double weight = 0.0;
    OneBandPhoton() { band_weights = &weight; }
    OneBandPhoton(const OneBandPhoton&) = delete;
};

bool emit(const PhotonSource& source, const std::vector<float>& table, std::uint64_t index, double area,
          float prob_sun, Pcg32& rng, OneBandPhoton& photon) {
    return vorn::core::emit_photon(source, table.data(), index, 4.0f, 3.0f, area, prob_sun, 0, 1, rng, photon);
}

TEST(EmitPhoton, PowerIsPhotonAreaOverTheProbabilityOfTheChosenSource) {
    const std::vector<float> table{2.0f, 0.25f};
    const double area = 0.5;
    Pcg32 rng;
    OneBandPhoton photon;
    const PhotonSource no_sky = periodic_source({0, 0, 1}, false);
    for (std::uint64_t i = 0; i < 50; ++i) {
        ASSERT_TRUE(emit(no_sky, table, i, area, 0.5f, rng, photon));
        EXPECT_EQ(photon.from_sun, 1);
        EXPECT_EQ(photon.power, area);
        EXPECT_EQ(photon.band_weights[0], 2.0);
    }
    EXPECT_FALSE(emit(no_sky, table, 0, area, 0.0f, rng, photon));

    const PhotonSource sky = periodic_source({0, 0, 1}, true);
    int sun_photons = 0;
    for (std::uint64_t i = 0; i < 200; ++i) {
        ASSERT_TRUE(emit(sky, table, i, area, 0.25f, rng, photon));
        sun_photons += photon.from_sun;
        EXPECT_DOUBLE_EQ(photon.power, photon.from_sun ? area / 0.25 : area / 0.75);
        if (!photon.from_sun) {
            EXPECT_NEAR(photon.band_weights[0], 0.25 * 3.141592653589793, 1e-7);
        }
    }
    EXPECT_GT(sun_photons, 20);
    EXPECT_LT(sun_photons, 80);
    // prob_sun above 1 with a sky: every photon is a sun photon of power photon_area
    ASSERT_TRUE(emit(sky, table, 3, area, 2.0f, rng, photon));
    EXPECT_EQ(photon.power, area);
}

TEST(EmitPhoton, SameIndexSamePhotonAndObliqueLaunchPointsInsideTheTile) {
    const std::vector<float> table{1.0f, 0.5f};
    const PhotonSource source = periodic_source({0.6f, 0.0f, 0.8f}, true);
    Pcg32 rng;
    for (std::uint64_t i = 0; i < 500; ++i) {
        OneBandPhoton a, b;
        ASSERT_TRUE(emit(source, table, i, 1.0, 0.5f, rng, a));
        ASSERT_TRUE(emit(source, table, i, 1.0, 0.5f, rng, b));
        EXPECT_EQ(a.position.x, b.position.x);
        EXPECT_EQ(a.direction.y, b.direction.y);
        EXPECT_EQ(a.weight, b.weight);
        EXPECT_GE(a.position.x, 0.0f);
        EXPECT_LE(a.position.x, 4.0f);
        EXPECT_GE(a.position.y, 0.0f);
        EXPECT_LE(a.position.y, 3.0f);
        EXPECT_FLOAT_EQ(a.position.z, 0.1f);
    }
}

TEST(HeightLayer, BisectionFindsTheLayerOfTheLinearRule) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::nanf("");
    const std::vector<std::vector<float>> tables = {
        {0.0f, 1.0f},
        {-0.5f, 0.0f, 0.25f, 0.5f, 1.2f, 2.9f, 3.0f, 10.0f},
        {0.0f, 1.0f, 1.0f, 1.0f, 2.0f, 3.0f},  // empty layers of equal heights
        {-inf, 0.0f, 2.0f, inf},
        {1.0f, 1.0f, 1.0f},
    };
    for (const std::vector<float>& h : tables) {
        const auto layers = static_cast<std::int32_t>(h.size()) - 1;
        ASSERT_TRUE(vorn::core::heights_ordered(h.data(), layers));
        std::vector<float> zs = {nan, inf, -inf, -1e30f, 1e30f, 0.1f, 2.5f};
        for (const float edge : h) {
            zs.push_back(edge);
            zs.push_back(std::nextafter(edge, -inf));
            zs.push_back(std::nextafter(edge, inf));
        }
        for (const float z : zs) {
            EXPECT_EQ(vorn::core::bisect_height_layer(z, h.data(), layers), vorn::core::height_layer(z, h.data(), layers))
                << "z " << z << " layers " << layers;
        }
    }
    // heights the bisection cannot serve
    const std::vector<std::vector<float>> unordered = {{0.0f, 2.0f, 1.0f}, {0.0f, nan, 1.0f}, {nan, 1.0f}};
    for (const std::vector<float>& h : unordered) {
        EXPECT_FALSE(vorn::core::heights_ordered(h.data(), static_cast<std::int32_t>(h.size()) - 1));
    }
}

}  // namespace
