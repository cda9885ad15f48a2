// Resident spectral sources at tracer collisions: the instance's field, the cell and bin of a collision,
// the fallback to the nearest populated root bin, and the once-per-trace resolution.
#include <gtest/gtest.h>

#include "test_turbid_state_fixtures.h"
#include "turbid/turbid_field_source.h"

namespace {

using namespace turbid_state_test;
using tb::TurbidFieldSpectralSource;

class ResidentSource : public testing::Test {
protected:
    CubeScene scene{512};  // synthesized relations: the cube's part is instance 0
    tb::TurbidStateStore states;
    tb::TurbidFieldTable table;
    float expected = 0;

    void SetUp() override {
        const tb::TurbidStateToken state = states.publish(scene.entry(), uniform_state(512, 0.5f, 300, 300));
        table.build_thermal_source(scene.store, states, state, 1 << 20, false, {10000.0f}, {0.98f});
        expected = static_cast<float>(0.98 * vorn::core::planck_spectral_radiance(10000.0, 300.0));
    }
    float value(std::int32_t instance, std::array<float, 3> n, std::int32_t band = 0, bool back = false) {
        const float p[3] = {0.3f, 0.6f, 0.2f};
        return tb::resident_spectral_source(table, scene.store, states, instance, p, n.data(),
                                            TurbidFieldSpectralSource::thermal, band, back);
    }
};

TEST_F(ResidentSource, InstanceFieldAndValues) {
    EXPECT_NE(tb::resident_field_for_instance(table, scene.store, states, 0, TurbidFieldSpectralSource::thermal), nullptr);
    EXPECT_EQ(tb::resident_field_for_instance(table, scene.store, states, 0, TurbidFieldSpectralSource::sif), nullptr);
    EXPECT_EQ(tb::resident_field_for_instance(table, scene.store, states, 3, TurbidFieldSpectralSource::thermal), nullptr);
    EXPECT_FLOAT_EQ(value(0, {0, 0, 1}), expected);
    EXPECT_FLOAT_EQ(value(0, {0, 0, -1}, 0, true), expected);
    // Every sample faces up, so a sideways normal finds no populated bin up the chain and takes the
    // nearest populated bin of the root.
    EXPECT_FLOAT_EQ(value(0, {1, 0, 0}), expected);
    const std::string incompatible = "Turbid collision has no compatible resident spectral source";
    EXPECT_EQ(message_of<std::invalid_argument>([&] { value(0, {0, 0, 1}, 1); }), incompatible);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { value(3, {0, 0, 1}); }), incompatible);
}

TEST_F(ResidentSource, OnceResolvedAnswersAlikeAndDefersFailures) {
    const tb::ResidentSpectralSources sources(table, scene.store, states);
    const float p[3] = {0.9f, 0.1f, 0.4f}, n[3] = {0.2f, 0.1f, 0.9f};
    EXPECT_EQ(sources.value(0, p, n, TurbidFieldSpectralSource::thermal, 0, false),
              tb::resident_spectral_source(table, scene.store, states, 0, p, n, TurbidFieldSpectralSource::thermal, 0,
                                           false));
    EXPECT_EQ(sources.field_for_instance(0, TurbidFieldSpectralSource::sif), nullptr);
    EXPECT_THROW(sources.value(0, p, n, TurbidFieldSpectralSource::thermal, 2, false), std::invalid_argument);

    // A republished state leaves the (unpruned) field's state stale: only a collision in that instance fails.
    states.publish(scene.entry(), uniform_state(512, 0.25f, 300, 300));
    const tb::ResidentSpectralSources stale(table, scene.store, states);
    EXPECT_EQ(stale.field_for_instance(5, TurbidFieldSpectralSource::thermal), nullptr);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { stale.field_for_instance(0, TurbidFieldSpectralSource::thermal); }),
              "Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed.");
}

}  // namespace
