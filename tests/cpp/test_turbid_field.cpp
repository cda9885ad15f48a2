// TurbidField topology under a memory budget, orientation bins, Morton codes, lookups and spectral sources.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_turbid_state_fixtures.h"
#include "turbid/turbid_field.h"

namespace {

using namespace turbid_state_test;
using tb::TurbidFieldChannel;
using tb::TurbidStateField;

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
// Entry 0 feeds the source channel and entry 1 the direct channel. Value 6 selects temperature:
// with 300 sunlit, 290 shaded and a sunlit share of 0.5, a source lookup gives 295.
const std::array<std::uint8_t, 3> temperature_channels = {6, 6, 6};

// Returns the message of the std::invalid_argument thrown by the call, so a test can compare the
// exact text.
template <class F>
std::string invalid(F&& f) {
    return message_of<std::invalid_argument>(std::forward<F>(f));
}

// There are 32 bins, numbered 8 * theta bin + phi bin, with theta bins 22.5 degrees wide and phi
// bins 45 degrees wide. For (1, 1, 1), 54.7 / 22.5 gives theta bin 2 and 45 / 45 gives phi bin 1,
// hence 17. For (0, 1, 0), theta bin 3 and phi bin 2 give 26.
TEST(TurbidFieldBins, OrientationBinTable) {
    struct Case {
        float n[3];
        std::uint32_t bin;
    };
    const Case cases[] = {
        {{0, 0, 1}, 0},
        {{0, 0, -1}, 0},   // folded: its zero x and y must not become -0 and turn atan2 half a turn
        {{0, 0, -2}, 0},
        {{-0.0f, 0, 1}, 0},
        {{1, 0, 0}, 24},   // theta pi/2 is capped into theta bin 3
        {{0, 1, 0}, 26},
        {{1, -1e-3f, 0}, 31},  // just below a full turn
        {{1, 1, 1}, 16 + 1},  // theta 54.7 deg, phi 45 deg
    };
    for (const Case& c : cases) EXPECT_EQ(tb::orientation_bin(c.n), c.bin) << c.n[0] << " " << c.n[1] << " " << c.n[2];
    // A normal and its opposite must share a bin, as both sides of a leaf describe one
    // orientation. Each normal here has a nonzero z, whose sign decides which of the two is
    // flipped.
    const float normals[][3] = {{0, 0, 1}, {0.3f, -0.2f, 0.9f}, {-0.5f, 0.1f, 0.2f}, {0, -0.7f, 0.7f}, {0, 0, 3}};
    for (const auto& n : normals) {
        const float negated[3] = {-n[0], -n[1], -n[2]};
        EXPECT_EQ(tb::orientation_bin(n), tb::orientation_bin(negated));
    }
    const float zero[3] = {0, 0, 0};
    EXPECT_EQ(invalid([&] { tb::orientation_bin(zero); }), "Turbid field lookup normal is zero");
}

TEST(TurbidFieldBins, MortonCodesAndChargedBytes) {
    // The box lists the three minima, then the three maxima, so its sides are 1, 2 and 4 long and
    // each axis is scaled on its own.
    const std::array<float, 6> box = {0, 0, 0, 1, 2, 4};
    const float corner[3] = {1, 2, 4};
    EXPECT_EQ(tb::morton_code(corner, box, 10), (std::uint64_t{1} << 30) - 1);  // 1023 on every axis, never 1024
    const float outside[3] = {-5, 9, 2.5f};                                     // clamped to the border cells
    // x clamps to cell 0 and y to cell 1, while z is 2.5 / 4 = 0.625 and falls in cell 1. Bit 0 is
    // x, bit 1 is y and bit 2 is z, which gives 110.
    EXPECT_EQ(tb::morton_code(outside, box, 1), 0b110u);
    const float point[3] = {0.75f, 0.25f, 3.5f};
    // With two bits per axis the cells are x = 3, y = 0 and z = 3. The upper bits of the axes form
    // the first group of three and the lower bits the second, so the code is 101101.
    EXPECT_EQ(tb::morton_code(point, box, 2), (0b101u << 3) | 0b101u);

    // Each cell costs 1576 bytes and a single owner adds 64, so nine cells take 14248 bytes.
    EXPECT_EQ(tb::field_resident_bytes(9, 1), 9 * 1576 + 24 + 24 + 16u);
    EXPECT_EQ(message_of<std::overflow_error>([] { tb::field_resident_bytes(u64_max / 1000, 1); }),
              "Turbid field cell byte overflow");
    EXPECT_EQ(message_of<std::overflow_error>([] { tb::field_resident_bytes(0, u64_max / 10); }),
              "Turbid field owner byte overflow");
    // The cell bytes alone still fit, leaving less than 1576 bytes below the limit. The bytes for
    // 100 owners exceed that rest, so it is the sum that has to be checked.
    EXPECT_EQ(message_of<std::overflow_error>([] { tb::field_resident_bytes(u64_max / 1576, 100); }),
              "Turbid field resident byte overflow");
}

TEST(TurbidFieldBins, PlanckAgainstTheTextbookFormula) {
    const double h = 6.62607015e-34, c = 299792458.0, k = 1.380649e-23;
    for (double nm : {500.0, 4000.0, 10000.0, 15000.0}) {
        for (double t : {250.0, 300.0, 5800.0}) {
            const double lambda = nm * 1e-9;
            // The wavelength is converted to metres first, and the final 1e-9 turns radiance per
            // metre into radiance per nanometre.
            const double expected = 2 * h * c * c / std::pow(lambda, 5) / (std::exp(h * c / (lambda * k * t)) - 1) * 1e-9;
            EXPECT_NEAR(vorn::core::planck_spectral_radiance(nm, t), expected, expected * 1e-9) << nm << " nm " << t << " K";
        }
    }
    // A zero wavelength or temperature would divide by zero in the formula, so the function
    // returns 0 for both.
    EXPECT_EQ(vorn::core::planck_spectral_radiance(0, 300), 0);
    EXPECT_EQ(vorn::core::planck_spectral_radiance(500, 0), 0);
    // Here the exponent is about 4796, far beyond the cutoff, and the result is exactly 0. The
    // largest exponent in the loop above, at 500 nm and 250 K, is about 115.
    EXPECT_EQ(vorn::core::planck_spectral_radiance(300, 10), 0);  // hc / (lambda k T) > 500
}

// Holds one cube with 512 samples, a state store, a field table and the token of the published
// state. Fields are built from that token, so the state has to be published before build is
// called.
class CubeField : public testing::Test {
protected:
    CubeScene scene{512};
    tb::TurbidStateStore states;
    tb::TurbidFieldTable table;
    tb::TurbidStateToken state;

    void SetUp() override {
        tb::TurbidStateData data = uniform_state(512, 0.5f, 300, 290);
        // Each sample's sunlit apar is its own index, so the mean over any group of samples can be
        // worked out by hand.
        for (std::size_t i = 0; i < 512; ++i) data.sunlit.column(TurbidStateField::apar)[i] = static_cast<float>(i);
        state = states.publish(scene.entry(), std::move(data));
    }
    // The default budget of 1 MiB is far above the 14248 bytes that this topology needs. The final
    // false asks for the cells to be built on the host, so they can be read right away.
    tb::TurbidFieldToken build(std::uint64_t budget = 1 << 20, std::array<std::uint8_t, 3> ch = temperature_channels) {
        return table.create_or_reuse(scene.store, states, state, ch, budget, false);
    }
    tb::TurbidFieldLookupResult lookup(const tb::TurbidFieldToken& t, std::array<float, 3> p,
                                       std::array<float, 3> n = {0, 0, 1},
                                       TurbidFieldChannel ch = TurbidFieldChannel::source) {
        // Without an owner selector, the owner is found from the position.
        return table.lookup(t, scene.store, states, p.data(), n.data(), ch, std::nullopt);
    }
};

// The 512 samples exceed what one leaf may hold, so the root splits once into octants of 64. Cells
// are stored with the root first and the leaves after it in Morton order.
TEST_F(CubeField, FiveHundredTwelveSamplesMakeARootAndEightLeaves) {
    const tb::TurbidFieldToken t = build();
    EXPECT_EQ(t.field_revision, 1u);
    const tb::TurbidField& f = table.field_by_id(t.field_id);
    ASSERT_EQ(f.cells.size(), 9u);
    EXPECT_EQ(f.owner_cell_offsets, (std::vector<std::uint64_t>{0, 9}));
    EXPECT_FALSE(f.cells[0].is_leaf);
    EXPECT_EQ(f.cells[0].sample_count, 512u);
    for (std::uint32_t c = 1; c < 9; ++c) {
        EXPECT_TRUE(f.cells[c].is_leaf);
        EXPECT_EQ(f.cells[c].sample_count, 64u);
        EXPECT_EQ(f.cells[c].morton_code, c - 1);
        // The Morton code sits above bit 32, so sorting by key sorts leaves of one depth by code.
        // Cell 3 has code 2 and key 2 * 2^33 + 1 = 17179869185.
        EXPECT_EQ(f.cells[c].sort_key, (std::uint64_t{c - 1} << 33) | 1);
        EXPECT_EQ(f.cells[c].parent, 0u);
    }
    EXPECT_EQ(f.resident_bytes, 9 * 1576 + 64u);
    EXPECT_EQ(f.minimum_resident_bytes, f.resident_bytes);
    EXPECT_EQ(f.max_leaf_samples, 64u);
    EXPECT_EQ(f.ancestor_fallback_count, 0u);
    EXPECT_EQ(f.topology_source, "native.host");
    // root bins: all 512 samples face up, source 0.5 * 300 + 0.5 * 290
    EXPECT_NEAR(f.integrated_source, 295.0 * 512 * scene.entry().samples.samples[0].weight, 1e-6);
    const auto device = f.device_cells();
    ASSERT_EQ(device.size(), 9u);
    EXPECT_EQ(device[3].morton_low, 2u);
    EXPECT_EQ(device[0].parent, tb::no_parent);

    // The point is in the upper half of x and z and the lower half of y, which is octant 5, or
    // cell 6. That leaf has upward samples, so the value comes from depth 1 without a climb to the
    // root.
    const tb::TurbidFieldLookupResult r = lookup(t, {0.7f, 0.2f, 0.9f});
    EXPECT_FLOAT_EQ(r.value, 295.0f);
    EXPECT_EQ(r.matched_depth, 1u);
    EXPECT_EQ(r.fallback_depth, 1u);
}

TEST_F(CubeField, ChannelsMixSunlitAndShadedPerBin) {
    // Entry 1 now selects apar for the direct channel, while entry 0 stays on temperature, so the
    // source lookup below must still give 295.
    const tb::TurbidFieldToken t = build(1 << 20, {6, 3, 3});
    // Octant 0 holds grid cells with x, y, z < 4: mean apar index over it, halved by p_sun 0.5.
    double sum = 0;
    // Sample indices run as x + 8y + 64z. Over the octant the mean is 1.5 + 12 + 96 = 109.5, and
    // the sunlit share of 0.5 brings it to 54.75; the shaded side adds nothing.
    for (int z = 0; z < 4; ++z)
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) sum += x + 8 * y + 64 * z;
    EXPECT_NEAR(lookup(t, {0.1f, 0.1f, 0.1f}, {0, 0, 1}, TurbidFieldChannel::direct).value, 0.5 * sum / 64, 1e-3);
    EXPECT_FLOAT_EQ(lookup(t, {0.1f, 0.1f, 0.1f}, {0, 0, 1}, TurbidFieldChannel::source).value, 295.0f);
}

// Equal inputs return the same token. Other channels or another budget keep the field's id but
// raise its revision, so the table still holds one field and the first token no longer resolves.
TEST_F(CubeField, ReuseAndRevisions) {
    const tb::TurbidFieldToken first = build();
    EXPECT_EQ(build(), first);
    const tb::TurbidFieldToken rechanneled = build(1 << 20, {13, 2, 3});
    EXPECT_EQ(rechanneled.field_id, first.field_id);
    EXPECT_EQ(rechanneled.field_revision, 2u);
    const tb::TurbidFieldToken rebudgeted = build(2 << 20, {13, 2, 3});
    EXPECT_EQ(rebudgeted.field_revision, 3u);
    EXPECT_EQ(table.fields.size(), 1u);
    EXPECT_EQ(invalid([&] { table.resolve(first, scene.store, states); }),
              "Stale TurbidField token belongs to another scene/domain/state. No fallback was performed.");
}

TEST_F(CubeField, BudgetsThatCannotHoldTheTopology) {
    struct Case {
        std::uint64_t budget;
        const char* message;
    };
    // One cell and one owner take 1640 bytes, the least a field can need. One byte less cannot
    // hold the root; exactly 1640 holds it, but leaves all 512 samples in a single cell.
    const std::uint64_t roots = tb::field_resident_bytes(1, 1);
    const Case cases[] = {
        {0, "Turbid field memory budget must be positive"},
        {roots - 1, "Turbid field memory budget cannot hold mandatory roots"},
        {roots, "Turbid field memory budget cannot satisfy leaf sample cap"},
        {tb::field_resident_bytes(8, 1), "Turbid field memory budget cannot satisfy leaf sample cap"},
    };
    for (const Case& c : cases) EXPECT_EQ(invalid([&] { build(c.budget); }), c.message) << c.budget;
    // A budget equal to the need is enough. The table then holds this one field, which shows that
    // the failed builds added none.
    EXPECT_NO_THROW(build(tb::field_resident_bytes(9, 1)));
    EXPECT_TRUE(table.fields.size() == 1);
}

TEST_F(CubeField, EmptyBinsFallBackToThePopulatedAncestor) {
    // One sample of octant 0 faces sideways: bin 24 is populated in that leaf and the root only.
    tb::TurbidDomain& d = scene.entry();
    // Sample 0 is at the low corner of the grid and so in octant 0. Its normal now points along x,
    // which is bin 24.
    d.samples.samples[0].normal[0] = 1;
    d.samples.samples[0].normal[2] = 0;
    // An empty store replaces the one filled in SetUp, so the state published next is the only one
    // present.
    tb::TurbidStateStore fresh;
    states = fresh;
    state = states.publish(d, uniform_state(512, 0.5f, 300, 290));
    const tb::TurbidFieldToken t = build();
    const tb::TurbidField& f = table.field_by_id(t.field_id);
    EXPECT_EQ(f.ancestor_fallback_count, 7u);  // bin 24 of octants 1 to 7
    // The probe is the centre of octant 1, the first leaf without bin 24. Its normal is the centre
    // of that bin, at theta 3.5 * 22.5 = 78.75 degrees.
    EXPECT_EQ(f.fallback_probe_position, (std::array<float, 3>{0.75f, 0.25f, 0.25f}));
    EXPECT_NEAR(f.fallback_probe_normal[2], std::cos(3.5 * M_PI / 8), 1e-6);

    // The point is in octant 7, where bin 24 is empty, so the lookup matches a leaf at depth 1 but
    // takes its value from the root at depth 0. The value is still 295 because the state is
    // uniform.
    const tb::TurbidFieldLookupResult fallback = lookup(t, {0.9f, 0.9f, 0.9f}, {1, 0, 0});
    EXPECT_EQ(fallback.matched_depth, 1u);
    EXPECT_EQ(fallback.fallback_depth, 0u);
    EXPECT_FLOAT_EQ(fallback.value, 295.0f);
    EXPECT_EQ(lookup(t, {0.1f, 0.1f, 0.1f}, {-1, 0, -0.01f}).fallback_depth, 1u);  // folded onto bin 24 of the leaf
    // Direction (0, 1, 0) is bin 26, which no sample fills, so even the root has nothing to
    // return.
    EXPECT_EQ(invalid([&] { lookup(t, {0.9f, 0.9f, 0.9f}, {0, 1, 0}); }),
              "Turbid field orientation has no populated ancestor");
}

TEST_F(CubeField, LookupErrors) {
    const tb::TurbidFieldToken t = build();
    EXPECT_EQ(invalid([&] { lookup(t, {1.5f, 0.5f, 0.5f}); }), "Turbid field lookup is outside every field owner");
    EXPECT_EQ(invalid([&] { lookup(t, {0.5f, 0.5f, 0.5f}, {0, 0, 0}); }), "Turbid field lookup normal is zero");
    EXPECT_EQ(invalid([] { tb::parse_field_channel("Source"); }), "unknown Turbid field source kind: Source");
    const float p[3] = {0.5f, 0.5f, 0.5f}, n[3] = {0, 0, 1};
    // One selector is changed step by step through the cases below, so their order matters. It
    // starts with the ids of the first owner, which must be accepted.
    tb::TurbidFieldOwnerSelector s;
    s.owner_id = scene.store.relations.owners[0].owner_id;
    s.medium_id = scene.store.relations.owners[0].medium_id;
    EXPECT_FLOAT_EQ(table.lookup(t, scene.store, states, p, n, TurbidFieldChannel::source, s).value, 295.0f);
    // An alias equal to the medium itself is refused, and so is an id that the owner does not know
    // as an alias.
    s.resolved_alias_medium_id = s.medium_id;
    EXPECT_EQ(invalid([&] { table.lookup(t, scene.store, states, p, n, TurbidFieldChannel::source, s); }),
              "Turbid field owner selection requires stable owner and medium IDs");
    s.resolved_alias_medium_id = 77;
    EXPECT_EQ(invalid([&] { table.lookup(t, scene.store, states, p, n, TurbidFieldChannel::source, s); }),
              "Turbid field resolved alias does not belong to its owner");
    // The alias is cleared first, so that the wrong medium id is what causes the next error.
    s.resolved_alias_medium_id = tb::no_id;
    s.medium_id += 1;
    EXPECT_EQ(invalid([&] { table.lookup(t, scene.store, states, p, n, TurbidFieldChannel::source, s); }),
              "Turbid field owner selector does not belong to this domain");
}

// A point on a corner counts as inside. The point 2e-6 past a face is about 17 float steps away
// from 1 and must count as outside, which bounds any tolerance in the test.
TEST_F(CubeField, PartContainment) {
    const tb::TurbidScenePart& part = scene.store.relations.parts[0];
    const float vertex[3] = {1, 1, 1}, inside[3] = {0.5f, 0.5f, 0.5f};
    const float beyond[3] = {1 + 2e-6f, 0.5f, 0.5f};
    EXPECT_TRUE(tb::part_contains(scene.store.relations, part, vertex));
    EXPECT_TRUE(tb::part_contains(scene.store.relations, part, inside));
    EXPECT_FALSE(tb::part_contains(scene.store.relations, part, beyond));
}

// Pruning keeps a field while its state is current. Publishing another state for the domain makes
// the field stale, and the next prune must remove both the field and its entry in the domain map.
TEST_F(CubeField, RepublishedStatePrunesTheField) {
    build();
    table.prune_stale(scene.store, states);
    EXPECT_EQ(table.fields.size(), 1u);
    states.publish(scene.entry(), uniform_state(512, 0.4f, 300, 290));
    table.prune_stale(scene.store, states);
    EXPECT_TRUE(table.fields.empty());
    EXPECT_TRUE(table.field_of_domain.empty());
}

TEST_F(CubeField, ThermalSourceHoldsEmissivityTimesPlanckInEveryPopulatedBin) {
    tb::TurbidStateStore fresh;
    states = fresh;
    // Sunlit and shaded leaves are both at 300, so the sunlit share has no effect and one Planck
    // value describes each filled bin.
    state = states.publish(scene.entry(), uniform_state(512, 0.5f, 300, 300));
    const tb::TurbidFieldToken t = table.build_thermal_source(scene.store, states, state, 1 << 20, false, {10000.0f},
                                                              {0.98f});
    const tb::TurbidField& f = table.field_by_id(t.field_id);
    EXPECT_EQ(f.channels, tb::thermal_source_channels);
    // The arrays hold one value per cell, bin and wavelength: 9 * 32 = 288 for one wavelength, and
    // twice that for two at the end of the test.
    ASSERT_EQ(f.spectral_source_front.size(), 9u * 32);
    const float expected = static_cast<float>(0.98 * vorn::core::planck_spectral_radiance(10000.0, 300.0));
    for (std::size_t slot = 0; slot < 9 * 32; ++slot) {
        // With one wavelength, the slot modulo 32 is the bin within its cell.
        const float want = slot % 32 == 0 ? expected : 0.0f;  // every sample faces up: bin 0 only
        EXPECT_FLOAT_EQ(f.spectral_source_front[slot], want) << slot;
        EXPECT_FLOAT_EQ(f.spectral_source_back[slot], want) << slot;
    }
    // Same state and budget with other spectral inputs: a new revision, so resident copies refresh.
    const tb::TurbidFieldToken same = table.build_thermal_source(scene.store, states, state, 1 << 20, false,
                                                                 {10000.0f}, {0.98f});
    EXPECT_EQ(same, t);
    // A single emissivity is accepted for two wavelengths. Adding the wavelength raises the
    // revision once, and changing the emissivity afterwards raises it again.
    const tb::TurbidFieldToken rewaved = table.build_thermal_source(scene.store, states, state, 1 << 20, false,
                                                                    {8000.0f, 10000.0f}, {0.98f});
    EXPECT_EQ(rewaved.field_revision, t.field_revision + 1);
    const tb::TurbidFieldToken reemissive = table.build_thermal_source(scene.store, states, state, 1 << 20, false,
                                                                       {8000.0f, 10000.0f}, {0.95f});
    EXPECT_EQ(reemissive.field_revision, t.field_revision + 2);
    EXPECT_EQ(table.field_by_id(t.field_id).spectral_source_front.size(), 9u * 32 * 2);
}

// The state from SetUp offers no radiation bands that match the requested wavelengths, so the
// build throws instead of producing a field.
TEST_F(CubeField, SifSourceNeedsMatchingRadiationBands) {
    EXPECT_EQ(invalid([&] {
                  table.build_sif_source(scene.store, states, state, 1 << 20, false, {740}, {500}, {1}, {1});
              }),
              "Turbid SIF source requires matching resident radiation bands");
}

// With true as the last argument a token is returned, but no cells are built on the host. Code
// that reads cells must check the pending flag first.
TEST_F(CubeField, DeviceTopologyIsLeftPending) {
    const tb::TurbidFieldToken t = table.create_or_reuse(scene.store, states, state, temperature_channels, 1 << 20, true);
    const tb::TurbidField& f = table.field_by_id(t.field_id);
    EXPECT_TRUE(f.device_topology_pending);
    EXPECT_TRUE(f.cells.empty());
    EXPECT_EQ(f.topology_source, "vulkan.slang.pending");
}

}  // namespace
