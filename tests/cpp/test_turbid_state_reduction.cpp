// Leaf-area-weighted reductions: the weighted self test, per-owner aggregation and raw sample values.
#include <gtest/gtest.h>

#include <cmath>

#include "test_turbid_state_fixtures.h"

namespace {

using namespace turbid_state_test;
using tb::TurbidStateField;

TEST(WeightedReduction, MomentsAgainstHandValues) {
    struct Case {
        std::vector<float> x, w;
        double mean, second, variance;
    };
    // mean = sum w x / sum w; second = sum w x^2 / sum w, variance = second - mean^2.
    const Case cases[] = {
        {{1, 3}, {1, 3}, 2.5, 7.0, 0.75},
        {{1, 3}, {1, 1}, 2.0, 5.0, 1.0},
        {{4}, {0.5f}, 4.0, 16.0, 0.0},
    };
    // Traced for the first case: the weights sum to 4 and the weighted values to 1 + 9 = 10, so
    // the mean is 2.5. The second moment is (1 + 27) / 4 = 7 and the variance 7 - 6.25 = 0.75.
    for (const Case& c : cases) {
        const tb::TurbidMoments m = tb::weighted_reduction(c.x, c.w);
        EXPECT_DOUBLE_EQ(m.mean, c.mean);
        // This reduction takes no sunlit fraction, so both class means must repeat the overall
        // mean.
        EXPECT_DOUBLE_EQ(m.sunlit_mean, c.mean);
        EXPECT_DOUBLE_EQ(m.shaded_mean, c.mean);
        EXPECT_DOUBLE_EQ(m.second_moment, c.second);
        EXPECT_DOUBLE_EQ(m.variance, c.variance);
    }
}

TEST(WeightedReduction, RefusesBadInputWithTheSameMessagesAsThePacking) {
    struct Case {
        std::vector<float> x, w;
        const char* message;
    };
    // The empty pair has equal sizes but is still refused with the size message. A zero weight
    // counts as not positive, and NaN or infinity is refused in values and weights alike.
    const Case cases[] = {
        {{}, {}, "weighted Turbid reduction requires equally-sized values/weights"},
        {{1, 2}, {1}, "weighted Turbid reduction requires equally-sized values/weights"},
        {{1, 2}, {1, 0}, "weighted Turbid reduction input must be finite and positive"},
        {{1, NAN}, {1, 1}, "weighted Turbid reduction input must be finite and positive"},
        {{1, 2}, {1, INFINITY}, "weighted Turbid reduction input must be finite and positive"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(message_of<std::invalid_argument>([&] { tb::weighted_reduction(c.x, c.w); }), c.message);
        EXPECT_EQ(message_of<std::invalid_argument>([&] { tb::pack_weighted_reduction_samples(c.x, c.w); }),
                  c.message);
    }
}

class Aggregation : public testing::Test {
protected:
    // A budget of 8 selects the 2 x 2 x 2 grid, so samples 0 to 7 belong to the first owner and 8
    // to 15 to the second. State data published here therefore needs 16 rows.
    CubeScene scene{8, true};  // two owners of 8 samples
    tb::TurbidStateStore store;

    // Publishing comes first because aggregation reads the state through the token, and it also
    // takes the domain store to which the token's domain belongs.
    std::vector<tb::TurbidGroupAggregate> aggregate(tb::TurbidStateData data, std::vector<TurbidStateField> fields) {
        const tb::TurbidStateToken t = store.publish(scene.entry(), std::move(data));
        return store.aggregate(t, scene.store, fields);
    }
};

TEST_F(Aggregation, SunlitShadedMixturePerOwner) {
    tb::TurbidStateData data = uniform_state(16, 0.5f, 300, 290);
    // Row 9 is the second sample of the second owner. Clearing its shaded flag alone, with the
    // sunlit one still set, must lower that owner's count from 8 to 7 and leave the first owner's
    // at 8.
    data.shaded.converged[9] = 0;
    const auto groups = aggregate(std::move(data), {TurbidStateField::temperature, TurbidStateField::apar,
                                                    TurbidStateField::temperature});
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[1].instance_id, 2u);
    EXPECT_EQ(groups[0].support, 8u);
    EXPECT_EQ(groups[0].converged, 8u);
    EXPECT_EQ(groups[1].converged, 7u);
    // The leaf area is the sum of the sample weights. Multiplying one weight by 8 gives the same
    // figure because the samples of this owner weigh the same.
    EXPECT_NEAR(groups[0].leaf_area, 8 * scene.entry().samples.samples[0].weight, 1e-9);
    EXPECT_DOUBLE_EQ(groups[0].p_sun, 0.5);
    ASSERT_EQ(groups[0].fields.size(), 3u);  // a repeated field is reported twice
    const tb::TurbidMoments& m = groups[0].fields[0].moments;
    EXPECT_NEAR(m.mean, 295, 1e-9);
    EXPECT_NEAR(m.sunlit_mean, 300, 1e-9);
    EXPECT_NEAR(m.shaded_mean, 290, 1e-9);
    // With half the leaf area at 300 and half at 290, the second moment is 45000 + 42050 = 87050.
    // Less the squared mean 87025 this leaves 25, the square of half the gap of 10.
    EXPECT_NEAR(m.second_moment, 0.5 * 300 * 300 + 0.5 * 290 * 290, 1e-6);
    EXPECT_NEAR(m.variance, 25, 1e-6);
    EXPECT_EQ(groups[0].fields[1].field, TurbidStateField::apar);
    // uniform_state leaves apar at 0 in both classes, so its variance is exactly 0 and needs no
    // tolerance.
    EXPECT_EQ(groups[0].fields[1].moments.variance, 0);
    EXPECT_EQ(groups[0].fields[2].moments.mean, m.mean);
}

TEST_F(Aggregation, AllSunlitOrAllShadedSkipsTheDivision) {
    const auto shaded = aggregate(uniform_state(16, 0.0f, 300, 290), {TurbidStateField::temperature});
    EXPECT_EQ(shaded[0].p_sun, 0);
    // No leaf area is sunlit, so the sunlit mean would be 0 / 0. It must come back as 0, not NaN,
    // although the sunlit column holds 300.
    EXPECT_EQ(shaded[0].fields[0].moments.sunlit_mean, 0);
    EXPECT_NEAR(shaded[0].fields[0].moments.shaded_mean, 290, 1e-9);
    const auto sunlit = aggregate(uniform_state(16, 1.0f, 300, 290), {TurbidStateField::temperature});
    EXPECT_EQ(sunlit[0].fields[0].moments.shaded_mean, 0);
    EXPECT_NEAR(sunlit[0].fields[0].moments.sunlit_mean, sunlit[0].fields[0].moments.mean, 1e-9);
}

TEST_F(Aggregation, RefusesEmptyFieldListsAndDeviceResidentStates) {
    EXPECT_EQ(message_of<std::invalid_argument>([&] { aggregate(uniform_state(16, 0.5f, 300, 290), {}); }),
              "Turbid aggregation fields cannot be empty");
    const tb::TurbidStateToken device = store.publish_device_radiation_state(scene.entry(), 1, {500}, {10});
    const std::string refused = message_of<std::invalid_argument>(
        [&] { store.aggregate(device, scene.store, {TurbidStateField::temperature}); });
    // Only a part of the message is compared; on a mismatch the whole text is printed.
    EXPECT_NE(refused.find("device-resident TurbidState"), std::string::npos) << refused;
    // The state is reached by its id here, without the token check of aggregate, so
    // gather_sample_values has to refuse a device-resident state itself.
    EXPECT_THROW(store.states.at(device.state_id).gather_sample_values({0}, {TurbidStateField::temperature}),
                 std::invalid_argument);
}

TEST_F(Aggregation, GatherSampleValuesInRequestOrder) {
    tb::TurbidStateData data = uniform_state(16, 0.5f, 300, 290);
    data.p_sun[3] = 0.75f;
    data.sunlit.column(TurbidStateField::gs)[3] = 0.2f;
    const tb::TurbidStateToken t = store.publish(scene.entry(), std::move(data));
    const tb::TurbidState& state = store.resolve(t, scene.store);
    // The output has one row per requested index, in request order, and a repeated index repeats
    // its row. Sample 3 was given values of its own, so a sorted or deduplicated result would
    // show.
    const tb::TurbidSampleValues v = state.gather_sample_values({3, 0, 3}, {TurbidStateField::gs});
    EXPECT_EQ(v.p_sun, (std::vector<float>{0.75f, 0.5f, 0.75f}));
    ASSERT_EQ(v.fields.size(), 1u);
    EXPECT_EQ(v.fields[0].sunlit, (std::vector<float>{0.2f, 0.0f, 0.2f}));
    // Index 16 is one past the last row. The field list is empty, so the bounds check must hold
    // for p_sun alone.
    EXPECT_EQ(message_of<std::out_of_range>([&] { state.gather_sample_values({16}, {}); }), "invalid vector subscript");
}

}  // namespace
