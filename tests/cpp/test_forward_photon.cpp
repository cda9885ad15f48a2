#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/forward_photons.h"
#include "embree/photon_source.h"

namespace {

using vorn::embree::BoxEntrySample;
using vorn::embree::ForwardPhoton;
using vorn::embree::Pcg32;
using vorn::embree::PhotonSourceScene;
using vorn::embree::Vec3;

TEST(BoxEntry, SunFacesAreChosenByTheLightTheyReceive) {
    const Vec3 lo{0, 0, 0}, hi{2, 1, 1};
    const Vec3 w{-0.6f, 0.0f, -0.8f};
    // top receives 0.8 * 2, the +x side 0.6 * 1 * 1, per unit top area 2.2 / 2
    const BoxEntrySample top = vorn::embree::sample_box_sun_entry(lo, hi, w, 0.5f, 0.25f, 0.5f);
    EXPECT_FLOAT_EQ(top.area_factor, 1.1f);
    EXPECT_FLOAT_EQ(top.position.z, 1.1f);
    EXPECT_FLOAT_EQ(top.position.x, 0.5f);
    const BoxEntrySample side = vorn::embree::sample_box_sun_entry(lo, hi, w, 0.9f, 0.25f, 0.5f);
    EXPECT_FLOAT_EQ(side.position.x, 2.1f);  // the side facing the light
    EXPECT_FLOAT_EQ(side.position.z, 0.5f);
    EXPECT_EQ(vorn::embree::sample_box_sun_entry(lo, Vec3{0, 1, 1}, w, 0.5f, 0.5f, 0.5f).area_factor, 0.0f);
}

TEST(BoxEntry, SkyDirectionsPointIntoTheBox) {
    const Vec3 lo{-1, -2, 0}, hi{1, 2, 3};
    Pcg32 rng;
    rng.seed(7, 11);
    for (int i = 0; i < 2000; ++i) {
        const BoxEntrySample s = vorn::embree::sample_box_sky_entry(lo, hi, rng.next_float(), rng.next_float(),
                                                                    rng.next_float(), rng.next_float(),
                                                                    rng.next_float());
        EXPECT_FLOAT_EQ(s.area_factor, (8.0f + 2 * 12.0f + 2 * 6.0f) / 8.0f);
        EXPECT_NEAR(vorn::embree::length(s.direction), 1.0f, 1e-5f);
        // the point lies 0.1 outside one face and the direction crosses that face inwards
        const Vec3 p = s.position;
        const int outside = (p.x < lo.x) + (p.x > hi.x) + (p.y < lo.y) + (p.y > hi.y) + (p.z > hi.z);
        EXPECT_EQ(outside, 1);
        const Vec3 inward{p.x < lo.x ? 1.0f : p.x > hi.x ? -1.0f : 0.0f,
                          p.y < lo.y ? 1.0f : p.y > hi.y ? -1.0f : 0.0f, p.z > hi.z ? -1.0f : 0.0f};
        EXPECT_GE(vorn::embree::dot(s.direction, inward), 0.0f);
    }
}

PhotonSourceScene periodic_source(const std::vector<float>& table, Vec3 sun, bool sky) {
    PhotonSourceScene source;
    source.sun_direction = sun;
    source.sun_spectral_offset = 0;
    if (sky) source.sky.sky_spectral_offset = 1;
    source.tiling = {3, 4.0f, 3.0f};
    source.table = table.data();
    return source;
}

TEST(EmitPhoton, PowerIsPhotonAreaOverTheProbabilityOfTheChosenSource) {
    const std::vector<float> table{2.0f, 0.25f};
    const double area = 0.5;
    Pcg32 rng;
    ForwardPhoton photon;
    const PhotonSourceScene no_sky = periodic_source(table, {0, 0, 1}, false);
    for (std::uint64_t i = 0; i < 50; ++i) {
        ASSERT_TRUE(vorn::embree::emit_photon(no_sky, i, 4.0f, 3.0f, area, 0.5f, 1, rng, photon));
        EXPECT_EQ(photon.from_sun, 1);
        EXPECT_EQ(photon.power, area);
        EXPECT_EQ(photon.band_weights[0], 2.0);
    }
    EXPECT_FALSE(vorn::embree::emit_photon(no_sky, 0, 4.0f, 3.0f, area, 0.0f, 1, rng, photon));

    const PhotonSourceScene sky = periodic_source(table, {0, 0, 1}, true);
    int sun_photons = 0;
    for (std::uint64_t i = 0; i < 200; ++i) {
        ASSERT_TRUE(vorn::embree::emit_photon(sky, i, 4.0f, 3.0f, area, 0.25f, 1, rng, photon));
        sun_photons += photon.from_sun;
        EXPECT_DOUBLE_EQ(photon.power, photon.from_sun ? area / 0.25 : area / 0.75);
        if (!photon.from_sun) {
            EXPECT_NEAR(photon.band_weights[0], 0.25 * 3.141592653589793, 1e-7);
        }
    }
    EXPECT_GT(sun_photons, 20);
    EXPECT_LT(sun_photons, 80);
    // prob_sun above 1 with a sky: every photon is a sun photon of power photon_area
    ASSERT_TRUE(vorn::embree::emit_photon(sky, 3, 4.0f, 3.0f, area, 2.0f, 1, rng, photon));
    EXPECT_EQ(photon.power, area);
}

TEST(EmitPhoton, SameIndexSamePhotonAndObliqueLaunchPointsInsideTheTile) {
    const std::vector<float> table{1.0f, 0.5f};
    const PhotonSourceScene source = periodic_source(table, {0.6f, 0.0f, 0.8f}, true);
    Pcg32 rng;
    for (std::uint64_t i = 0; i < 500; ++i) {
        ForwardPhoton a, b;
        ASSERT_TRUE(vorn::embree::emit_photon(source, i, 4.0f, 3.0f, 1.0, 0.5f, 1, rng, a));
        ASSERT_TRUE(vorn::embree::emit_photon(source, i, 4.0f, 3.0f, 1.0, 0.5f, 1, rng, b));
        EXPECT_EQ(a.position.x, b.position.x);
        EXPECT_EQ(a.direction.y, b.direction.y);
        EXPECT_EQ(a.band_weights, b.band_weights);
        EXPECT_GE(a.position.x, 0.0f);
        EXPECT_LE(a.position.x, 4.0f);
        EXPECT_GE(a.position.y, 0.0f);
        EXPECT_LE(a.position.y, 3.0f);
        EXPECT_FLOAT_EQ(a.position.z, 0.1f);
    }
}

// The OptiX programs keep a photon's band weights in the float path scratch: the same photon starts in
// the same place, with its weights rounded to float, and its scattering draws the same numbers.
TEST(EmitPhoton, FloatWeightsOfTheDeviceFollowTheSamePhoton) {
    const std::vector<float> table{1.0f, 0.5f, 0.3f, 0.7f};
    const PhotonSourceScene source = periodic_source(table, {0.6f, 0.0f, 0.8f}, true);
    vorn::backend::SurfaceMaterial leaf{};
    leaf.type = vorn::core::kMaterialDiffuseTransmitting;
    leaf.spectral_offset = 1;  // front 0.5, back 0.3, transmittance 0.7 in a 1-band table
    vorn::backend::HitRecord hit;
    hit.hit = 1;
    for (std::uint64_t i = 0; i < 200; ++i) {
        Pcg32 rng_double, rng_float;
        vorn::core::PhotonStart a, b;
        double weight_double = 0.0;
        float weight_float = 0.0f;
        const bool emitted = vorn::core::emit_photon(source, i, 4.0f, 3.0f, 1.0, 0.5f, 1, rng_double, a, &weight_double);
        ASSERT_EQ(vorn::core::emit_photon(source, i, 4.0f, 3.0f, 1.0, 0.5f, 1, rng_float, b, &weight_float), emitted);
        if (!emitted) continue;
        EXPECT_EQ(a.position.x, b.position.x);
        EXPECT_EQ(a.direction.z, b.direction.z);
        EXPECT_EQ(a.power, b.power);
        EXPECT_EQ(static_cast<float>(weight_double), weight_float);

        Vec3 origin_double, origin_float, direction_double = a.direction, direction_float = b.direction;
        const bool kept = vorn::core::scatter_at_surface(leaf, hit, table.data(), 1, 0, 3, rng_double, &weight_double,
                                                         origin_double, direction_double);
        ASSERT_EQ(vorn::core::scatter_at_surface(leaf, hit, table.data(), 1, 0, 3, rng_float, &weight_float,
                                                 origin_float, direction_float),
                  kept);
        EXPECT_EQ(direction_double.z, direction_float.z);
        EXPECT_NEAR(weight_float, weight_double, 1e-6 * weight_double);
        EXPECT_EQ(rng_double.next_float(), rng_float.next_float());
    }
}

}  // namespace
