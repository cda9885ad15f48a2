// TurbidState vocabulary, contract checks, store publication and resolution, device publications.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_turbid_state_fixtures.h"

namespace {

using namespace turbid_state_test;
using tb::TurbidStateField;
using tb::TurbidWorkflowStage;

// Rejected as a sample id, and one above the last state id the counter hands out.
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
// The same text covers a superseded revision, a changed workflow revision and an unknown state id.
const char* const stale = "Stale TurbidState token belongs to another scene/domain or revision. No fallback was performed.";

// Returns the message of the std::invalid_argument that f throws, or an empty string when f
// succeeds, which the group weight test relies on.
template <class F>
std::string invalid(F&& f) {
    return message_of<std::invalid_argument>(std::forward<F>(f));
}

TEST(TurbidStateNames, StagesAndFieldsParseExactly) {
    EXPECT_EQ(tb::parse_workflow_stage("static_physiology"), TurbidWorkflowStage::static_physiology);
    // Parsing does not fold case, replace spaces or fall back to a default for an empty name.
    for (const char* bad : {"Static_physiology", "static physiology", ""}) {
        EXPECT_EQ(invalid([&] { tb::parse_workflow_stage(bad); }), "reserved Turbid workflow stage") << bad;
    }
    EXPECT_EQ(invalid([] { tb::workflow_stage_name(static_cast<TurbidWorkflowStage>(4)); }),
              "reserved Turbid workflow stage");
    EXPECT_EQ(tb::parse_state_field("phi_f"), TurbidStateField::phi_f);
    EXPECT_EQ(invalid([] { tb::parse_state_field("Phi_f"); }), "unknown Turbid state field: Phi_f");
    // Codes 0 to 13 must survive the trip to a name and back; 14 is the first code without a name.
    // A new field needs both limits raised.
    for (std::uint8_t code = 0; code < 14; ++code) {
        const auto f = static_cast<TurbidStateField>(code);
        EXPECT_EQ(tb::parse_state_field(tb::state_field_name(f)), f);
    }
    EXPECT_EQ(invalid([] { tb::state_field_name(static_cast<TurbidStateField>(14)); }), "unknown Turbid state field");
}

// Sets every id and revision that validation requires to be non-zero and leaves the stage at its
// default. Tests then break one member at a time.
tb::TurbidStateToken full_token() {
    tb::TurbidStateToken t;
    t.state_id = t.domain_id = 1;
    t.workflow_revision = t.domain_revision = t.transport_revision = t.state_revision = 1;
    t.geometry_revision = t.property_revision = t.illumination_revision = 1;
    t.microclimate_revision = t.sampling_revision = 1;
    return t;
}

TEST(TurbidStateToken, ValidationReportsTheFirstViolationInOrder) {
    struct Case {
        void (*mutate)(tb::TurbidStateToken&);
        const char* message;
    };
    // The last two cases zero two members to fix the order of the checks: workflow comes before
    // state, and geometry before sampling.
    const Case cases[] = {
        {[](tb::TurbidStateToken& t) { t.state_id = 0; }, "state token id must be non-zero"},
        {[](tb::TurbidStateToken& t) { t.domain_id = 0; }, "state token domain id must be non-zero"},
        {[](tb::TurbidStateToken& t) { t.stage = static_cast<TurbidWorkflowStage>(9); }, "reserved Turbid workflow stage"},
        {[](tb::TurbidStateToken& t) { t.state_revision = 0; }, "state revision must be non-zero"},
        {[](tb::TurbidStateToken& t) { t.state_revision = t.workflow_revision = 0; }, "workflow revision must be non-zero"},
        {[](tb::TurbidStateToken& t) { t.sampling_revision = t.geometry_revision = 0; },
         "geometry revision must be non-zero"},
    };
    EXPECT_EQ(full_token().validate(), "generic");
    for (const Case& c : cases) {
        // A fresh token for each case keeps an earlier mutation from being the one reported.
        tb::TurbidStateToken t = full_token();
        c.mutate(t);
        EXPECT_EQ(invalid([&] { t.validate(); }), c.message);
    }
}

TEST(TurbidStateContracts, LeafTableAndSpectrumChecks) {
    tb::TurbidLeafState leaf;
    leaf.values[10] = std::nanf("");
    EXPECT_EQ(invalid([&] { leaf.validate(); }), "Phi_f contains a non-finite value");
    // The NaN is cleared first so that the convergence flag is the sole violation left.
    leaf.values[10] = 0;
    leaf.converged = 2;
    EXPECT_EQ(invalid([&] { leaf.validate(); }), "Turbid convergence flag must be zero or one");

    tb::TurbidStateTable table(3);
    EXPECT_NO_THROW(table.validate(3));
    // With 2 expected rows every column of this table has the wrong length, so the message shows
    // that the convergence count is compared before the fields.
    EXPECT_EQ(invalid([&] { table.validate(2); }), "Turbid convergence count mismatch");
    table.column(TurbidStateField::an).push_back(0);
    EXPECT_EQ(invalid([&] { table.validate(3); }), "Turbid state field count mismatch: an");
    // Restores the length, so the next failure comes from the infinite value and not from the
    // count.
    table.column(TurbidStateField::an).pop_back();
    table.column(TurbidStateField::sensible_heat)[1] = INFINITY;
    EXPECT_EQ(invalid([&] { table.validate(3); }), "non-finite Turbid state field: sensible_heat");

    struct Case {
        std::vector<float> wavelengths, widths;
        const char* message;
    };
    // Widths without wavelengths also differ in count, yet are reported as a partial spectrum, so
    // that check runs first. Equal wavelengths fail because the order must be strict.
    const Case cases[] = {
        {{500, 600}, {}, "Turbid radiation wavelength/band-width count mismatch"},
        {{}, {10, 10}, "partial resident Turbid radiation spectrum"},
        {{500, 500}, {10, 10}, "Turbid radiation bands must be finite, increasing, and positive"},
        {{500, 600}, {10, 0}, "Turbid radiation bands must be finite, increasing, and positive"},
    };
    for (const Case& c : cases) {
        tb::TurbidRadiationSpectrum s;
        s.wavelengths = c.wavelengths;
        s.band_widths = c.widths;
        EXPECT_EQ(invalid([&] { s.validate_bands(); }), c.message);
    }
    tb::TurbidRadiationSpectrum s;
    s.wavelengths = {500, 600};
    s.band_widths = {10, 10};
    // Two samples times two bands need four values in each branch, so the three diffuse values
    // below are one short.
    s.absorbed_sw_direct.assign(4, 1.0f);
    s.absorbed_sw_diffuse.assign(3, 1.0f);
    EXPECT_EQ(invalid([&] { s.validate(2); }), "Turbid radiation spectral sample count mismatch");
    // The size is now right, which lets validation reach the sign check.
    s.absorbed_sw_diffuse.assign(4, -1.0f);
    EXPECT_EQ(invalid([&] { s.validate(2); }), "Turbid radiation branch flux must be finite and non-negative");
}

TEST(TurbidStateContracts, ViewRejectsDuplicateIdsAndOutOfRangePSun) {
    std::vector<std::uint64_t> ids = {5, 5};
    std::vector<float> p = {0, 1};
    std::vector<tb::TurbidLeafState> rows(2);
    // The view refers to the vectors above without owning them, so later edits to ids and p are
    // seen by the next validate(). The assignments keep two elements so that the storage stays in
    // place; a longer list could reallocate and leave the view dangling.
    tb::TurbidStateView view;
    view.token = full_token();
    view.sample_ids = {ids.data(), 2};
    view.p_sun = {p.data(), 2};
    view.sunlit = view.shaded = {rows.data(), 2};
    EXPECT_EQ(invalid([&] { view.validate(); }), "duplicate or missing stable state sample id");
    // The largest 64-bit value stands for a missing id and is refused even though it is unique.
    ids = {5, u64_max};
    EXPECT_EQ(invalid([&] { view.validate(); }), "duplicate or missing stable state sample id");
    ids = {5, 6};
    EXPECT_NO_THROW(view.validate());  // 0 and 1 are inside
    // This literal becomes the next float above 1, so the upper limit has no tolerance.
    p[1] = 1.0000001f;
    EXPECT_EQ(invalid([&] { view.validate(); }), "p_sun must be within [0, 1]");
}

TEST(TurbidStateContracts, GroupWeightsMustBeNormalizedPerGroup) {
    std::vector<tb::TurbidAggregationGroupIdentity> groups = {{1, 1}};
    // Consecutive offsets delimit a group: the single group owns entries 0 and 1 of the indices
    // and weights.
    std::vector<std::uint64_t> offsets = {0, 2};
    std::vector<std::uint32_t> indices = {0, 1};
    std::vector<float> weights;
    tb::TurbidAggregationGroups g;
    g.token = full_token();
    g.sampling_revision = 1;
    g.source_sample_count = 2;
    g.groups = {groups.data(), 1};
    g.group_offsets = {offsets.data(), 2};
    g.sample_indices = {indices.data(), 2};
    const auto with_weights = [&](float a, float b) {
        weights = {a, b};
        // Set again on each call because filling the initially empty vector can move its storage.
        g.weights = {weights.data(), 2};
        return invalid([&] { g.validate(); });
    };
    // The sum is about 1.0000005 and passes, while 1.00001 on the next line does not, so
    // normalization is checked with a small tolerance.
    EXPECT_EQ(with_weights(0.5f, 0.5f + std::ldexp(1.0f, -21)), "");
    EXPECT_EQ(with_weights(0.5f, 0.50001f), "Turbid aggregation leaf-area weights must be normalized");
    // These weights add up to exactly 1, so the sign check alone can refuse them.
    EXPECT_EQ(with_weights(1.5f, -0.5f), "Turbid aggregation weight cannot be negative");
    // The weights are valid again below, which leaves the repeated index as the cause.
    indices = {1, 1};
    EXPECT_EQ(with_weights(0.5f, 0.5f), "Turbid aggregation sample index is duplicated");
}

// GoogleTest builds a new fixture for each test, so scene and store start afresh. The state id
// counter is shared by all stores and carries over.
class TurbidStateStore : public testing::Test {
protected:
    CubeScene scene{8};
    tb::TurbidStateStore store;

    tb::TurbidStateToken publish(tb::TurbidStateData data) { return store.publish(scene.entry(), std::move(data)); }
};

TEST_F(TurbidStateStore, RepublishingKeepsIdentityAndRaisesRevisionOnChange) {
    const tb::TurbidStateToken first = publish(uniform_state(8, 0.5f, 300, 290));
    EXPECT_EQ(first.state_revision, 1u);
    EXPECT_EQ(first.domain_id, scene.domain_id);
    // Equal content returns the existing token, so holders of it are not invalidated by a repeated
    // publication.
    EXPECT_EQ(publish(uniform_state(8, 0.5f, 300, 290)), first);  // unchanged: same token, no new identifier

    const tb::TurbidStateToken second = publish(uniform_state(8, 0.25f, 300, 290));
    EXPECT_EQ(second.state_id, first.state_id);
    EXPECT_EQ(second.state_revision, 2u);
    EXPECT_EQ(invalid([&] { store.resolve(first, scene.store); }), stale);
    // Comparing addresses shows that resolve returns the stored state itself and not a copy.
    EXPECT_EQ(&store.resolve(second, scene.store), &store.states.at(second.state_id));

    tb::TurbidStateData same = uniform_state(8, 0.25f, 300, 290);
    same.workflow_revision = 2;  // a new workflow revision is a change
    EXPECT_EQ(publish(std::move(same)).state_revision, 3u);
    // Copied from the current token, so the workflow revision is the one member that does not
    // match.
    tb::TurbidStateToken other_workflow = store.states.at(first.state_id).token;
    other_workflow.workflow_revision = 7;
    EXPECT_EQ(invalid([&] { store.resolve(other_workflow, scene.store); }), stale);
    // The later publications replaced the entry under the same state id instead of adding new
    // ones.
    EXPECT_EQ(store.states.size(), 1u);
}

TEST_F(TurbidStateStore, PublicationChecksRunBeforeTheStoreChanges) {
    struct Case {
        void (*mutate)(tb::TurbidStateData&);
        const char* message;
    };
    const Case cases[] = {
        {[](tb::TurbidStateData& d) { d.p_sun.pop_back(); }, "Turbid p_sun count mismatch"},
        {[](tb::TurbidStateData& d) { d.shaded.converged[3] = 2; }, "Turbid convergence flag must be zero or one"},
        {[](tb::TurbidStateData& d) { d.workflow_revision = 0; }, "workflow revision must be non-zero"},
        {[](tb::TurbidStateData& d) { d.stage = TurbidWorkflowStage::radiation; },
         "radiation-stage TurbidState requires spectral state"},
        {[](tb::TurbidStateData& d) { d.p_sun[2] = std::nanf(""); }, "p_sun must be within [0, 1]"},
        {[](tb::TurbidStateData& d) { d.p_sun[2] = 1.5f; }, "p_sun must be within [0, 1]"},
    };
    for (const Case& c : cases) {
        // Built anew for each case, since publishing moves the data away.
        tb::TurbidStateData data = uniform_state(8, 0.5f, 300, 290);
        c.mutate(data);
        EXPECT_EQ(invalid([&] { publish(std::move(data)); }), c.message);
    }
    // A refused publication must leave no trace in either map, or a later lookup could find a
    // state that failed its checks.
    EXPECT_TRUE(store.states.empty());
    EXPECT_TRUE(store.current_by_domain.empty());
}

TEST_F(TurbidStateStore, PruneDropsStatesOfResampledDomainsAndTheNextPublicationStartsOver) {
    const tb::TurbidStateToken first = publish(uniform_state(8, 0.5f, 300, 290));
    // Nothing has been resampled yet, so this prune must keep the state.
    store.prune_stale(scene.store);
    EXPECT_EQ(store.states.size(), 1u);
    scene.domain.scalars.sampling_config.seed = 9;  // a new seed resamples
    // Rebuilding the domain replaces the samples the state was computed for, which makes the state
    // stale.
    scene.store.build_domain(scene.domain.descriptor(), grid_sampler<2>);
    store.prune_stale(scene.store);
    EXPECT_TRUE(store.states.empty());
    EXPECT_TRUE(store.current_by_domain.empty());
    const tb::TurbidStateToken next = publish(uniform_state(8, 0.5f, 300, 290));
    // The pruned id is not reused, so an old token cannot match the new state, although the
    // revision restarts at 1.
    EXPECT_GT(next.state_id, first.state_id);
    EXPECT_EQ(next.state_revision, 1u);
}

TEST_F(TurbidStateStore, ExhaustedCounterRefusesNewStates) {
    std::atomic<std::uint64_t>& counter = tb::turbid_state_id_counter();
    // The counter is shared by the process, so the old value must be put back at the end or later
    // publications would fail.
    const std::uint64_t saved = counter.load();
    counter.store(u64_max - 1);
    // This is the last id available. Taking it leaves the counter at its maximum, and the next new
    // state is refused.
    EXPECT_EQ(publish(uniform_state(8, 0.5f, 300, 290)).state_id, u64_max - 1);
    CubeScene other{8};
    // A separate store is refused too, because the id comes from the shared counter and not from
    // the store.
    tb::TurbidStateStore other_store;
    EXPECT_EQ(message_of<std::overflow_error>(
                  [&] { other_store.publish(other.entry(), uniform_state(8, 0.5f, 300, 290)); }),
              "TurbidDomain identifier space is permanently exhausted");
    counter.store(saved);
}

TEST_F(TurbidStateStore, DevicePublicationsAlwaysMakeNewRevisions) {
    // Passes the same arguments on every call. Unlike host publication, which returns the old
    // token for equal content, each call raises the revision and makes the previous token stale.
    const auto radiation = [&] { return store.publish_device_radiation_state(scene.entry(), 1, {500, 600}, {10, 10}); };
    const tb::TurbidStateToken first = radiation();
    const tb::TurbidStateToken second = radiation();
    EXPECT_EQ(second.state_id, first.state_id);
    EXPECT_EQ(second.state_revision, 2u);
    EXPECT_EQ(invalid([&] { store.resolve(first, scene.store); }), stale);
    EXPECT_TRUE(store.states.at(second.state_id).device_resident);

    EXPECT_EQ(invalid([&] { store.publish_device_radiation_state(scene.entry(), 1, {500, 500}, {10, 10}); }),
              "Turbid radiation bands must be finite, increasing, and positive");
    EXPECT_EQ(invalid([&] { store.publish_device_radiation_state(scene.entry(), 1, {}, {}); }),
              "device radiation-stage TurbidState requires spectral bands");

    tb::TurbidStateToken wrong_stage = second;
    // The rest of the token is current, so the stage alone causes the refusal.
    wrong_stage.stage = TurbidWorkflowStage::energy_balance;
    EXPECT_EQ(invalid([&] { store.publish_device_static_physiology_state(scene.entry(), 1, wrong_stage); }),
              "StaticPhysiology requires a radiation-stage token");
    tb::TurbidStateToken missing = second;
    // An id the store does not hold gets the same error as an outdated token.
    missing.state_id += 1000;
    EXPECT_EQ(invalid([&] { store.publish_device_static_physiology_state(scene.entry(), 1, missing); }), stale);

    const tb::TurbidStateToken physiology = store.publish_device_static_physiology_state(scene.entry(), 1, second);
    EXPECT_EQ(physiology.stage, TurbidWorkflowStage::static_physiology);
    // The bands are carried over from the radiation state, as the physiology call receives no
    // spectrum.
    EXPECT_EQ(store.states.at(physiology.state_id).spectrum.wavelengths, (std::vector<float>{500, 600}));
    tb::TurbidStateToken older = physiology;
    // The id and stage still match; being one revision behind is enough for refusal.
    older.state_revision -= 1;
    EXPECT_EQ(invalid([&] { store.publish_device_energy_balance_state(scene.entry(), 1, older); }), stale);
    // Two radiation states, one physiology state and this one make revision 4, so the refused
    // calls in between used up no revision.
    EXPECT_EQ(store.publish_device_energy_balance_state(scene.entry(), 1, physiology).state_revision, 4u);
    // The values of a device-resident state are not held by the host, so packing it is a logic
    // error and not an argument error.
    EXPECT_EQ(message_of<std::logic_error>([&] { store.states.begin()->second.pack_host(); }),
              "device-authoritative TurbidState cannot be host-packed");
}

TEST(TurbidStatePacking, HostStateAndWeightedInputUseTheThirtyBlockLayout) {
    tb::TurbidState state;
    state.p_sun = {0.1f, 0.2f, 0.3f};
    state.sunlit = state.shaded = tb::TurbidStateTable(3);
    state.sunlit.column(TurbidStateField::temperature) = {301, 302, 303};
    state.leaf_area_weights = {1, 2, 3};
    const std::vector<float> packed = state.pack_host();
    // There are 30 blocks of one value per sample, so 3 samples give 90 values: p_sun in block 0,
    // the 14 sunlit fields in 1 to 14, the 14 shaded fields in 15 to 28 and the weights in 29.
    ASSERT_EQ(packed.size(), 90u);
    // Block 7, row 1: sunlit temperature of the second sample.
    EXPECT_EQ(packed[3 * 7 + 1], 302.0f);
    EXPECT_EQ(packed[89], 3.0f);

    const std::vector<float> w = tb::pack_weighted_reduction_samples({2, 4}, {1, 3});
    std::vector<float> expected(60, 0.0f);
    // Both p_sun values are 0.5. The input values go to the temperature block of the sunlit and
    // shaded halves alike, so mixing the two halves by p_sun gives the value back.
    expected[0] = expected[1] = 0.5f;
    // With 2 samples, block 7 starts at 14 and block 21 at 42; the weights in block 29 start at
    // 58.
    expected[14] = expected[42] = 2;
    expected[15] = expected[43] = 4;
    expected[58] = 1;
    expected[59] = 3;
    EXPECT_EQ(w, expected);
}

}  // namespace
