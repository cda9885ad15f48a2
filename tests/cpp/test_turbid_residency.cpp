// The shared resident-table commits over a host-memory allocator, once as the Vulkan instance and once as
// the OptiX instance: every checkpoint armed in turn, device failures mid-commit, buffer accounting,
// duplicate and stale ids, and the diagnostic downloads.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "resident/optix_turbid_commit.h"
#include "resident/turbid_residency.h"
#include "fake_turbid_allocator.h"
#include "test_turbid_state_fixtures.h"

namespace {

namespace tb = vorn::turbid;
using turbid_test::message_of;
using turbid_test::FakeAllocator;
using turbid_test::FakeOptixAllocator;

// The label comes from the allocator type, so one test body can expect the message of either
// backend, for example "Injected OptiX Turbid commit failure: removal" when the label is OptiX and
// the stage is removal.
template <class Allocator>
std::string injected(const std::string& stage) {
    return std::string("Injected ") + Allocator::backend_label + " Turbid commit failure: " + stage;
}

// The key decides which domain is meant: building a key that the store already holds with a larger
// budget extends that domain and keeps its id, while a new key adds a domain. The store passed in
// is changed, so callers hand over a staged copy.
std::uint64_t build(tb::TurbidDomainStore& store, std::uint64_t key, std::uint32_t budget = 4) {
    turbid_test::Domain d = turbid_test::cube_domain();
    d.scalars.domain_key = key;
    d.scalars.sampling_config.sample_budget = budget;
    return store.build_domain(d.descriptor(), turbid_test::fake_sampler).domain_id;
}

// Publishes a state with the same values for all samples of the domain. Between calls only the
// sunlit temperature differs, so passing the same temperature again gives equal content and
// another temperature gives a new state revision.
tb::TurbidStateToken publish(tb::TurbidStateStore& states, const tb::TurbidDomainStore& domains, std::uint64_t id,
                             float temperature) {
    const tb::TurbidDomain& domain = domains.domain_by_id(id);
    return states.publish(domain,
                          turbid_state_test::uniform_state(domain.samples.samples.size(), 0.5f, temperature, 280));
}

// Everything a failed commit must leave as it was: reports (entries and counters other than allocations,
// uploads and frees), host stores and the number of live buffers, allocated minus freed.
struct Snapshot {
    // One row per resident entry, holding its ids, its revision and its buffer generation. An
    // entry that was rebuilt with equal content would still show up through the generation.
    std::vector<std::vector<std::uint64_t>> domains, states;
    std::vector<std::uint64_t> counters;
    std::vector<std::uint64_t> domain_ids, state_ids;
    // Read from the allocator itself and not from the residency's counters, so a leaked buffer is
    // noticed even if the counters balance.
    std::int64_t live = 0;
    // The defaulted comparison covers all members, so a member added later takes part without
    // further work.
    bool operator==(const Snapshot&) const = default;
};

// Allocation and free counts enter as a difference, because a failed commit may allocate and
// release buffers and so raise both. With 4 allocated and 0 freed before, a failure after two
// allocations leaves 6 and 2, which still gives 4.
template <class Allocator>
Snapshot snapshot(const tb::TurbidResidency<Allocator>& r) {
    Snapshot s;
    const tb::TurbidDomainResidency d = r.turbid_domain_residency();
    for (const auto& e : d.entries) s.domains.push_back({e.domain_id, e.resident_revision, e.buffer_generation_id});
    const tb::TurbidStateResidency st = r.turbid_state_residency();
    for (const auto& e : st.states) s.states.push_back({e.state_id, e.domain_id, e.state_revision, e.buffer_generation_id});
    s.counters = {d.counters.generation_count, d.counters.commit_count, st.counters.generation_count,
                  st.counters.commit_count,
                  d.counters.allocation_count - d.counters.free_count,
                  st.counters.allocation_count - st.counters.free_count};
    s.domain_ids = r.turbid_domains().sorted_domain_ids();
    for (const std::uint64_t id : r.turbid_states().sorted_state_ids()) {
        s.state_ids.push_back(id);
        // The revision is stored next to the id, since republishing a state can change its
        // revision while the id stays.
        s.state_ids.push_back(r.turbid_states().states.at(id).token.state_revision);
    }
    s.live = *r.allocator().live;
    return s;
}

// Two resident domains a and b with a resident state on a.
template <class Allocator>
struct Fixture {
    tb::TurbidResidency<Allocator> residency{Allocator{}};
    std::uint64_t a = 0, b = 0;

    Fixture() {
        // Commits work on staged copies: take the host store, change the copy, commit it. The
        // domains have to be committed first, because the state is then published against the
        // resident domain a. This leaves six live buffers, two for each domain and two for the
        // state.
        tb::TurbidDomainStore staged = residency.turbid_domains();
        a = build(staged, 1);
        b = build(staged, 2);
        residency.commit_turbid_domains(staged, {a, b});
        tb::TurbidStateStore states = residency.turbid_states();
        publish(states, residency.turbid_domains(), a, 300);
        residency.commit_turbid_states(states);
    }
};

// Typed test bodies derive from a base that depends on the type parameter, so they reach these
// names through TestFixture. The leading :: picks the namespace-level template and function
// instead of the members of the same name.
template <class Allocator>
class TurbidResidency : public ::testing::Test {
protected:
    using Residency = tb::TurbidResidency<Allocator>;
    using Fixture = ::Fixture<Allocator>;
    static std::string injected(const std::string& stage) { return ::injected<Allocator>(stage); }
};
using Allocators = ::testing::Types<FakeAllocator, FakeOptixAllocator>;
TYPED_TEST_SUITE(TurbidResidency, Allocators);

TYPED_TEST(TurbidResidency, EveryDomainCheckpointFailsWithoutATrace) {
    typename TestFixture::Fixture f;
    // a extended (its state goes with it), c new, b dropped.
    tb::TurbidDomainStore prepared = f.residency.turbid_domains();
    // Key 1 already exists with budget 4, so budget 8 extends domain a under its old id and the
    // returned id is not needed.
    build(prepared, 1, 8);
    const std::uint64_t c = build(prepared, 3);
    prepared.retain_domains({f.a, c});
    const std::vector<std::uint64_t> ids = {f.a, c};

    const Snapshot before = snapshot(f.residency);
    const std::vector<std::string> stages = {"derived_prune_stage", "allocation:1", "allocation:2", "upload:1",
                                             "upload:2", "allocation:3", "allocation:4", "upload:3", "upload:4",
                                             "table_stage", "table_replace", "removal"};
    // The stages are listed in the order in which the commit reaches them. Every round starts from
    // a new copy of the prepared store and must end at the same snapshot, so a trace left by one
    // stage would also spoil the rounds after it.
    for (const std::string& stage : stages) {
        tb::TurbidDomainStore staged = prepared;
        f.residency.set_turbid_commit_failure(stage);
        EXPECT_EQ(message_of<std::runtime_error>([&] { f.residency.commit_turbid_domains(staged, ids); }),
                  TestFixture::injected(stage));
        EXPECT_EQ(snapshot(f.residency), before) << stage;
    }
    // The 4 taken off are the fixture's own domain buffers, two for a and two for b. What is left
    // was allocated by the twelve failed commits.
    const std::uint64_t failed_allocations = f.residency.turbid_domain_residency().counters.allocation_count - 4;
    // One term per stage, 30 in total. A checkpoint comes before the step is counted, so
    // allocation:1 adds 0 and allocation:2 adds 1. Both buffers of a domain are made before its
    // uploads, so upload:1 and upload:2 add 2; from upload:3 on, all four buffers exist.
    EXPECT_EQ(failed_allocations, 0u + 0 + 1 + 2 + 2 + 2 + 3 + 4 + 4 + 4 + 4 + 4);

    // A device failure at any allocation is unwound the same way.
    for (std::uint64_t n = 1; n <= 4; ++n) {
        // fail_at refers to the running number of allocator calls. Setting the call count back to
        // zero makes n mean the nth allocation of this commit, whatever earlier rounds allocated.
        tb::TurbidDomainStore staged = prepared;
        *f.residency.allocator().calls = 0;
        *f.residency.allocator().fail_at = n;
        EXPECT_EQ(message_of<std::runtime_error>([&] { f.residency.commit_turbid_domains(staged, ids); }),
                  "fake device allocation failed");
        EXPECT_EQ(snapshot(f.residency), before) << n;
    }
    *f.residency.allocator().fail_at = 0;

    // Disarmed, the same commit succeeds: a and c new in list order, b and the old a (two buffers each)
    // and a's state (two buffers) released.
    const tb::TurbidResidencyCounters old_domain = f.residency.turbid_domain_residency().counters;
    // Both sets of counters are read after the failed rounds, which have already raised the
    // allocation and free counts; the checks below look at the growth from here.
    const tb::TurbidStateResidencyCounters old_state = f.residency.turbid_state_residency().counters;
    tb::TurbidDomainStore staged = prepared;
    f.residency.commit_turbid_domains(staged, ids);
    const tb::TurbidDomainResidency after = f.residency.turbid_domain_residency();
    ASSERT_EQ(after.entries.size(), 2u);
    // Generations continue directly from the old count, so the failed commits used up none.
    EXPECT_EQ(after.entries[0].buffer_generation_id, old_domain.generation_count + 1);
    EXPECT_EQ(after.entries[1].buffer_generation_id, old_domain.generation_count + 2);
    EXPECT_EQ(after.counters.free_count, old_domain.free_count + 4);
    EXPECT_EQ(after.counters.allocation_count, old_domain.allocation_count + 4);
    EXPECT_EQ(after.counters.commit_count, old_domain.commit_count + 1);
    EXPECT_TRUE(f.residency.turbid_state_residency().states.empty());
    EXPECT_EQ(f.residency.turbid_state_residency().counters.free_count, old_state.free_count + 2);
    EXPECT_TRUE(f.residency.turbid_states().states.empty());
    // The fixture held six buffers; four were added for a and c and six released, which leaves 6 +
    // 4 - 6 = 4.
    EXPECT_EQ(*f.residency.allocator().live, 4);
}

// The counterpart for states. This commit takes no id list; it works out from the staged store
// which states are new or changed. Here both are, with two buffers each, hence four allocation and
// four upload stages.
TYPED_TEST(TurbidResidency, EveryStateCheckpointFailsWithoutATrace) {
    typename TestFixture::Fixture f;
    tb::TurbidStateStore prepared = f.residency.turbid_states();
    publish(prepared, f.residency.turbid_domains(), f.a, 310);  // a changed state revision
    publish(prepared, f.residency.turbid_domains(), f.b, 320);  // b's first state
    const Snapshot before = snapshot(f.residency);
    const std::vector<std::string> stages = {
        "derived_prune_stage", "state_allocation:1", "state_allocation:2", "state_upload:1", "state_upload:2",
        "state_allocation:3",  "state_allocation:4", "state_upload:3",     "state_upload:4", "state_table_stage",
        "state_table_replace", "state_removal"};
    for (const std::string& stage : stages) {
        tb::TurbidStateStore staged = prepared;
        f.residency.set_turbid_commit_failure(stage);
        EXPECT_EQ(message_of<std::runtime_error>([&] { f.residency.commit_turbid_states(staged); }),
                  TestFixture::injected(stage));
        EXPECT_EQ(snapshot(f.residency), before) << stage;
    }
    // Armed at an allocation the commit never reaches: it stays armed and the commit succeeds.
    f.residency.set_turbid_commit_failure("state_allocation:9");
    // Read after the failed rounds, so that the growth checked below belongs to the one successful
    // commit.
    const tb::TurbidStateResidencyCounters old = f.residency.turbid_state_residency().counters;
    tb::TurbidStateStore staged = prepared;
    f.residency.commit_turbid_states(staged);
    const tb::TurbidStateResidency after = f.residency.turbid_state_residency();
    ASSERT_EQ(after.states.size(), 2u);
    // Revision 1 was the fixture's state on a; publishing it with temperature 310 instead of 300
    // made revision 2.
    EXPECT_EQ(after.states[0].state_revision, 2u);
    EXPECT_EQ(after.states[0].buffer_generation_id, old.generation_count + 1);
    EXPECT_EQ(after.states[1].buffer_generation_id, old.generation_count + 2);
    EXPECT_EQ(after.counters.free_count, old.free_count + 2);  // the replaced entry of a
    // Calling the checkpoint directly sets off the arm left over from the successful commit, which
    // shows that a commit does not clear an arm it never reached.
    EXPECT_EQ(message_of<std::runtime_error>([&] { f.residency.check_injected_commit_failure("state_allocation:9"); }),
              TestFixture::injected("state_allocation:9"));
}

TYPED_TEST(TurbidResidency, UnchangedCommitsKeepEntriesAndCountOnlyTheCommit) {
    typename TestFixture::Fixture f;
    const tb::TurbidDomainResidency domains = f.residency.turbid_domain_residency();
    tb::TurbidDomainStore staged = f.residency.turbid_domains();
    // The list names all resident domains and none has changed, so the commit must keep their
    // buffers. Leaving an id out of the staged store would instead drop that domain, as the
    // checkpoint test does with b.
    f.residency.commit_turbid_domains(staged, staged.sorted_domain_ids());
    const tb::TurbidDomainResidency again = f.residency.turbid_domain_residency();
    EXPECT_EQ(again.entries.size(), domains.entries.size());
    for (std::size_t i = 0; i < again.entries.size(); ++i) {
        // An equal generation proves that the entry was carried over and not rebuilt with the same
        // content.
        EXPECT_EQ(again.entries[i].buffer_generation_id, domains.entries[i].buffer_generation_id);
    }
    EXPECT_EQ(again.counters.allocation_count, domains.counters.allocation_count);
    EXPECT_EQ(again.counters.generation_count, domains.counters.generation_count);
    EXPECT_EQ(again.counters.commit_count, domains.counters.commit_count + 1);
    // The state survived the domain commit; republishing equal content keeps its token.
    tb::TurbidStateStore states = f.residency.turbid_states();
    // The fixture published the same state with temperature 300, so the store recognises equal
    // content and the revision stays 1.
    EXPECT_EQ(publish(states, f.residency.turbid_domains(), f.a, 300).state_revision, 1u);
    const tb::TurbidStateResidencyCounters before = f.residency.turbid_state_residency().counters;
    f.residency.commit_turbid_states(states);
    const tb::TurbidStateResidencyCounters after = f.residency.turbid_state_residency().counters;
    EXPECT_EQ(after.allocation_count, before.allocation_count);
    EXPECT_EQ(after.commit_count, before.commit_count + 1);
}

TYPED_TEST(TurbidResidency, ArmedThirdAllocationStopsBeforeTheSecondDomain) {
    typename TestFixture::Residency r{TypeParam{}};
    tb::TurbidDomainStore staged = r.turbid_domains();
    const std::uint64_t a = build(staged, 11);
    const std::uint64_t b = build(staged, 12);
    // Allocation 3 is the first buffer of the second domain. By then the first domain has both
    // buffers made and uploaded, which gives two allocations, two uploads and, after unwinding,
    // two frees.
    r.set_turbid_commit_failure("allocation:3");
    EXPECT_EQ(message_of<std::runtime_error>([&] { r.commit_turbid_domains(staged, {a, b}); }),
              TestFixture::injected("allocation:3"));
    const tb::TurbidResidencyCounters c = r.turbid_domain_residency().counters;
    EXPECT_EQ(c.allocation_count, 2u);
    EXPECT_EQ(c.upload_count, 2u);
    EXPECT_EQ(c.free_count, 2u);
    // Although the first domain was complete on the device, no generation is counted until the
    // whole commit succeeds.
    EXPECT_EQ(c.generation_count, 0u);
    EXPECT_TRUE(r.turbid_domains().domains.empty());
    // The arm fired once: the retry succeeds with generations from the unchanged count.
    r.commit_turbid_domains(staged, {b, a});
    const tb::TurbidDomainResidency after = r.turbid_domain_residency();
    // Generations follow the order of the list, {b, a}, while the report is ordered by id. The
    // index therefore depends on which id is smaller: with a < b, the entry of b is at index 1.
    EXPECT_EQ(after.entries[a < b ? 1 : 0].buffer_generation_id, 1u);  // b first in the list
}

TYPED_TEST(TurbidResidency, DuplicateAndStaleIdsReleaseWhatTheCommitMade) {
    typename TestFixture::Residency r{TypeParam{}};
    tb::TurbidDomainStore staged = r.turbid_domains();
    const std::uint64_t a = build(staged, 21);
    const char* duplicate = "duplicate TurbidDomain in atomic commit";
    // A new id listed twice fails after its second copy was made (Vulkan) or before (OptiX).
    const std::uint64_t copies = TypeParam::backend_label == std::string("OptiX") ? 1 : 2;
    // A copy consists of two buffers, so two copies mean 4 allocations and 4 frees, and one copy
    // means 2 and 2.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { r.commit_turbid_domains(staged, {a, a}); }), duplicate);
    tb::TurbidResidencyCounters c = r.turbid_domain_residency().counters;
    EXPECT_EQ(c.allocation_count, 2 * copies);
    EXPECT_EQ(c.free_count, 2 * copies);
    // A stale id after a new domain releases the new domain's buffers.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { r.commit_turbid_domains(staged, {a, 999999}); }),
              "Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed.");
    c = r.turbid_domain_residency().counters;
    EXPECT_EQ(c.allocation_count, 2 * copies + 2);
    EXPECT_EQ(c.free_count, 2 * copies + 2);
    // Nothing has been committed successfully so far, so no buffer at all may remain.
    EXPECT_EQ(*r.allocator().live, 0);
    // An unchanged id listed twice reaches the final table twice.
    r.commit_turbid_domains(staged, {a});
    tb::TurbidDomainStore again = r.turbid_domains();
    // Domain a is now resident and unchanged, so neither mention of it needs new buffers and the
    // duplicate comes to light when the final table is put together.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { r.commit_turbid_domains(again, {a, a}); }), duplicate);
    EXPECT_EQ(r.turbid_domain_residency().entries.size(), 1u);
}

TYPED_TEST(TurbidResidency, DeviceLayoutsOfDomainsAndStates) {
    typename TestFixture::Residency r{TypeParam{}};
    tb::TurbidDomainStore staged = r.turbid_domains();
    const std::uint64_t a = build(staged, 31, 2);
    r.commit_turbid_domains(staged, {a});
    // Budget 2 gives two samples of 96 bytes, 192 in total. The offsets are two 64-bit values: the
    // single component owns samples 0 up to, but not including, 2.
    const auto& entry = r.domain_table().at(a);
    ASSERT_EQ(entry.samples->bytes.size(), 192u);
    ASSERT_EQ(entry.owner_offsets->bytes.size(), 16u);
    std::uint64_t offsets[2];
    std::memcpy(offsets, entry.owner_offsets->bytes.data(), 16);
    EXPECT_EQ(offsets[0], 0u);
    EXPECT_EQ(offsets[1], 2u);
    // Samples reach the device byte for byte as the host stores them, so a change to the host
    // struct also changes the device layout.
    EXPECT_EQ(std::memcmp(entry.samples->bytes.data(), r.turbid_domains().domain_by_id(a).samples.samples.data(), 192),
              0);

    // Sunlit flags all set, shaded none: every convergence word is 1.
    tb::TurbidStateStore states = r.turbid_states();
    tb::TurbidStateData data = turbid_state_test::uniform_state(2, 0.25f, 301, 291);
    // Sunlit and shaded flags are set differently so that a mix-up of the two would show: the
    // sunlit flag contributes the value 1 to a sample's convergence word.
    data.shaded.converged.assign(2, 0);
    // Two different values in this column make the sample order visible in the download below; the
    // uniform columns could not show it.
    data.sunlit.column(tb::TurbidStateField::an) = {7.0f, 8.0f};
    const tb::TurbidStateToken token = states.publish(r.turbid_domains().domain_by_id(a), std::move(data));
    r.commit_turbid_states(states);
    const auto& state = r.state_table().at(token.state_id);
    // The state takes 120 bytes per sample, here 240, and the convergence buffer one 32-bit word
    // per sample, here 8 bytes.
    ASSERT_EQ(state.state_soa->bytes.size(), 120u * 2);
    std::uint32_t words[2];
    std::memcpy(words, state.convergence->bytes.data(), 8);
    EXPECT_EQ(words[0], 1u);
    EXPECT_EQ(words[1], 1u);

    // Results come back in the order of the requested indices, and an index may repeat: {1, 0, 1}
    // on the column {7, 8} gives {8, 7, 8}. Fields likewise follow the order of the request.
    const tb::TurbidSampleValues values =
        r.download_state_samples(token, {1, 0, 1}, {tb::TurbidStateField::an, tb::TurbidStateField::temperature});
    EXPECT_EQ(values.p_sun, (std::vector<float>{0.25f, 0.25f, 0.25f}));
    EXPECT_EQ(values.fields[0].sunlit, (std::vector<float>{8, 7, 8}));
    EXPECT_EQ(values.fields[1].sunlit, (std::vector<float>{301, 301, 301}));
    EXPECT_EQ(values.fields[1].shaded, (std::vector<float>{291, 291, 291}));
    EXPECT_TRUE(r.download_state_samples(token, {0}, {}).fields.empty());
    // With two samples the highest index is 1, so 2 is the first one refused.
    EXPECT_THROW(r.download_state_samples(token, {2}, {}), std::out_of_range);
}

TYPED_TEST(TurbidResidency, DeviceAuthoritativeStatesAreNeverHostPacked) {
    typename TestFixture::Fixture f;
    tb::TurbidStateStore staged = f.residency.turbid_states();
    // The state is published as one whose values live on the device, so the ordinary commit, which
    // packs host columns, must refuse it. Such states enter the table through
    // commit_radiation_state and commit_physiology_state, which take finished buffers.
    staged.publish_device_radiation_state(f.residency.turbid_domains().domain_by_id(f.b), 1, {500}, {10});
    const Snapshot before = snapshot(f.residency);
    EXPECT_EQ(message_of<std::logic_error>([&] { f.residency.commit_turbid_states(staged); }),
              "device-authoritative TurbidState cannot be host-packed");
    EXPECT_EQ(snapshot(f.residency), before);
}

TYPED_TEST(TurbidResidency, ReportsOfAFreshResidencyAreEmpty) {
    const typename TestFixture::Residency r{TypeParam{}};
    EXPECT_TRUE(r.turbid_domain_residency().entries.empty());
    EXPECT_TRUE(r.turbid_state_residency().states.empty());
    const tb::TurbidFieldResidency fields = r.turbid_field_residency();
    EXPECT_TRUE(fields.fields.empty());
    EXPECT_EQ(fields.counters.commit_count, 0u);
}

// The OptiX field commit over host memory: its device steps only count their calls.
struct CountingKernels {
    // The counters show how often the commit reached each device step. The templates accept any
    // arguments, so the test does not depend on the parameter lists, and nothing is written into
    // the buffers.
    int assemblies = 0;
    int observations = 0;
    template <class... Arguments>
    void assemble_field(Arguments&&...) {
        ++assemblies;
    }
    template <class... Arguments>
    void assemble_observation(Arguments&&...) {
        ++observations;
    }
};

TEST(OptixTurbidFieldCommit, EveryCheckpointLeavesTheTablesUnchanged) {
    struct {
        tb::TurbidResidency<FakeOptixAllocator> residency{FakeOptixAllocator{}};
    } f;
    tb::TurbidDomainStore domains = f.residency.turbid_domains();
    const std::uint64_t a = build(domains, 1, 16);
    domains.synthesize_scene_relations();
    f.residency.commit_turbid_domains(domains, {a});
    tb::TurbidStateStore states = f.residency.turbid_states();
    const tb::TurbidStateToken state = publish(states, f.residency.turbid_domains(), a, 300);
    f.residency.commit_turbid_states(states);
    CountingKernels kernels;
    // The assembler has to work on this kernels object and not on a copy, as the test reads the
    // counts from it later.
    vorn::optix::OptixFieldAssembler<CountingKernels> assembler{kernels};
    // Stages a copy of the field table, requests the field with the given budget and commits. A
    // different budget on the same state changes the field, which makes the commit build it anew;
    // a failed commit just drops the staged copy.
    const auto commit = [&](std::uint64_t budget) {
        tb::TurbidFieldTable staged = f.residency.turbid_fields();
        staged.create_or_reuse(f.residency.turbid_domains(), f.residency.turbid_states(), state, {6, 7, 8}, budget,
                               false);
        f.residency.commit_turbid_fields(staged, 2, assembler);
    };
    commit(1 << 20);
    // Gathers what a failed commit must not alter. It includes the memory budget of the host-side
    // field, which has to remain 1 << 20 although the failing attempts ask for 1 << 21.
    const auto unchanged = [&] {
        const tb::TurbidFieldResidency r = f.residency.turbid_field_residency();
        return std::make_tuple(r.fields.size(), r.fields.front().field_revision, r.fields.front().buffer_generation_id,
                               r.counters.generation_count, r.counters.commit_count,
                               r.counters.allocation_count - r.counters.free_count, *f.residency.allocator().live,
                               f.residency.turbid_fields().fields.begin()->second.memory_budget);
    };
    const auto before = unchanged();
    // cells, bounds, bins; their two uploads; the device assembly; the instance map
    for (const char* stage : {"field_allocation:1", "field_allocation:2", "field_allocation:3", "field_upload:1",
                              "field_upload:2", "field_assembly", "field_allocation:4", "field_upload:3",
                              "field_table_stage", "field_table_replace", "field_removal"}) {
        f.residency.set_turbid_commit_failure(stage);
        EXPECT_EQ(message_of<std::runtime_error>([&] { commit(1 << 21); }), injected<FakeOptixAllocator>(stage));
        EXPECT_EQ(unchanged(), before) << stage;
    }
    // A device failure at the bins unwinds the same way.
    *f.residency.allocator().calls = 0;
    *f.residency.allocator().fail_at = 3;
    // The failure comes from the allocator here, so its own message must get through unchanged
    // instead of the injected one.
    EXPECT_EQ(message_of<std::runtime_error>([&] { commit(1 << 21); }), "fake device allocation failed");
    EXPECT_EQ(unchanged(), before);
    *f.residency.allocator().fail_at = 0;

    // A budget that cannot hold the instance map is refused before the map is made.
    const tb::TurbidField& resident = f.residency.turbid_fields().fields.begin()->second;
    // The budget leaves 4 bytes beyond resident_bytes, while the instance map takes 8, as checked
    // at the end of the test.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { commit(resident.resident_bytes + 4); }),
              "OptiX Turbid observation field exceeds its hard resident memory budget");
    EXPECT_EQ(unchanged(), before);

    // Failed attempts that got past the assembly have already raised this count, so the test looks
    // at the increase and not at the total.
    const int assemblies = kernels.assemblies;
    commit(1 << 21);
    EXPECT_EQ(kernels.assemblies, assemblies + 1);
    EXPECT_EQ(kernels.observations, 0);
    const tb::TurbidFieldResidency after = f.residency.turbid_field_residency();
    // The first commit made revision 1 and the failed attempts used up none, so the rebuilt field
    // is revision 2.
    EXPECT_EQ(after.fields.front().field_revision, 2u);
    // The replaced field's cells, bounds, bins and map are released; the new field holds four.
    EXPECT_EQ(after.counters.allocation_count - after.counters.free_count, 4u);
    const auto& entry = f.residency.field_table().begin()->second;
    EXPECT_EQ(entry.instance_map->bytes.size(), 8u);
    EXPECT_EQ(entry.root_cells, std::vector<std::uint32_t>{0});
}

// The result of a resident radiation workflow on domain `id`: its staged store with the published state
// and four fresh buffers.
struct DeviceResult {
    tb::TurbidStateStore staged;
    tb::TurbidStateToken token;
    FakeAllocator::Buffer soa, convergence, direct, diffuse;
};

template <class Residency>
DeviceResult radiation_result(Residency& r, std::uint64_t id) {
    // The buffers come straight from the allocator, which raises its live count but not the
    // residency's counters. They have to exist before the commit, which takes them over. The token
    // is filled in afterwards, because publishing works on the staged store inside d.
    DeviceResult d{r.turbid_states(), {}, r.allocator().allocate(120, ""), r.allocator().allocate(4, ""),
                   r.allocator().allocate(8, ""), r.allocator().allocate(8, "")};
    d.token = d.staged.publish_device_radiation_state(r.turbid_domains().domain_by_id(id), 1, {500, 600}, {10, 10});
    return d;
}

// Builds on a radiation state that must already be in the resident store, since its token is
// looked up there. The spectra stay empty: a physiology result brings a new state and convergence
// buffer and inherits the spectra of the entry it replaces.
template <class Residency>
DeviceResult physiology_result(Residency& r, std::uint64_t id, const tb::TurbidStateToken& radiation) {
    DeviceResult d{r.turbid_states(), {}, r.allocator().allocate(120, ""), r.allocator().allocate(4, ""), {}, {}};
    d.token = d.staged.publish_device_static_physiology_state(r.turbid_domains().domain_by_id(id), 1, radiation);
    return d;
}

// Tests address these by position: 0 allocations, 1 uploads, 2 frees, 3 generations, 4 commits, 7
// device reductions. Unlike the snapshot it holds the plain allocation and free counts, because a
// failed workflow commit makes no buffers and must not move them.
template <class Residency>
std::vector<std::uint64_t> all_counters(const Residency& r) {
    const tb::TurbidStateResidencyCounters c = r.turbid_state_residency().counters;
    return {c.allocation_count, c.upload_count,   c.free_count, c.generation_count, c.commit_count,
            c.aggregate_download_count, c.sample_download_count, c.device_reduction_count};
}

TYPED_TEST(TurbidResidency, EveryWorkflowResultCheckpointFailsWithoutATrace) {
    typename TestFixture::Fixture f;
    // Made before the snapshot, so the four buffers held by rad are part of the live count that
    // must not change.
    DeviceResult rad = radiation_result(f.residency, f.b);
    const Snapshot before = snapshot(f.residency);
    const std::vector<std::uint64_t> counters = all_counters(f.residency);
    // There are no allocation or upload stages here, because the workflow hands over buffers that
    // are already filled.
    for (const std::string stage : {"derived_prune_stage", "state_table_stage", "state_table_replace", "state_removal"}) {
        tb::TurbidStateStore staged = rad.staged;
        f.residency.set_turbid_commit_failure(stage);
        EXPECT_EQ(message_of<std::runtime_error>([&] {
                      f.residency.commit_radiation_state(staged, rad.token, rad.soa, rad.convergence, rad.direct,
                                                         rad.diffuse, 2);
                  }),
                  TestFixture::injected(stage));
        EXPECT_EQ(snapshot(f.residency), before) << stage;
        EXPECT_EQ(all_counters(f.residency), counters) << stage;
    }
    f.residency.commit_radiation_state(rad.staged, rad.token, rad.soa, rad.convergence, rad.direct, rad.diffuse, 2);
    const tb::TurbidStateResidency after = f.residency.turbid_state_residency();
    // The four buffers taken over are counted as allocations at the commit, not when the workflow
    // made them.
    EXPECT_EQ(after.counters.allocation_count, counters[0] + 4);
    EXPECT_EQ(after.counters.generation_count, counters[3] + 1);
    EXPECT_EQ(after.counters.commit_count, counters[4] + 1);
    EXPECT_EQ(after.counters.device_reduction_count, counters[7] + 1);
    EXPECT_EQ(after.counters.free_count, counters[2]);  // b had no entry; a's stays
    const auto& entry = f.residency.state_table().at(rad.token.state_id);
    // The entry holds the very same buffer handle; nothing was copied.
    EXPECT_EQ(entry.state_soa, rad.soa);
    EXPECT_EQ(entry.spectral_band_count, 2u);
    EXPECT_EQ(entry.buffer_generation_id, counters[3] + 1);
    EXPECT_EQ(entry.domain_id, f.b);

    // Static physiology of that state: the entry keeps the two spectra, the old state and convergence
    // buffers leave and are counted; the spectra stay allocated.
    DeviceResult phys = physiology_result(f.residency, f.b, rad.token);
    // Twelve buffers are live at this point: six from the fixture, four from the radiation result
    // and two from the physiology result.
    const std::int64_t live = *f.residency.allocator().live;
    // Drops the test's own handles. While rad held them, the replaced state and convergence
    // buffers would stay alive and the live count below could not fall.
    rad = DeviceResult{};
    f.residency.commit_physiology_state(phys.staged, phys.token, phys.soa, phys.convergence);
    phys.soa.reset();
    phys.convergence.reset();
    const auto& replaced = f.residency.state_table().at(phys.token.state_id);
    EXPECT_EQ(replaced.state_revision, 2u);
    EXPECT_EQ(replaced.spectral_band_count, 2u);
    EXPECT_TRUE(replaced.direct_spectrum && replaced.diffuse_spectrum);
    EXPECT_EQ(f.residency.turbid_state_residency().counters.free_count, counters[2] + 2);
    // The old state and convergence buffers are gone, 12 - 2 = 10. The spectra survive because the
    // new entry holds them.
    EXPECT_EQ(*f.residency.allocator().live, live - 2);

    // A new radiation revision of that state replaces the entry: all four of its buffers are counted.
    DeviceResult again = radiation_result(f.residency, f.b);
    f.residency.commit_radiation_state(again.staged, again.token, again.soa, again.convergence, again.direct,
                                       again.diffuse, 2);
    // Two frees from the physiology commit plus four now: its state and convergence buffers and
    // the two spectra it had inherited.
    EXPECT_EQ(f.residency.turbid_state_residency().counters.free_count, counters[2] + 6);
}

TYPED_TEST(TurbidResidency, InvalidWorkflowResultsAreRefusedUnchanged) {
    typename TestFixture::Fixture f;
    DeviceResult rad = radiation_result(f.residency, f.b);
    const Snapshot before = snapshot(f.residency);
    const std::vector<std::uint64_t> counters = all_counters(f.residency);
    // A radiation result needs at least one spectral band, so a count of 0 is refused even with
    // all four buffers present.
    EXPECT_EQ(message_of<std::invalid_argument>([&] {
                  f.residency.commit_radiation_state(rad.staged, rad.token, rad.soa, rad.convergence, rad.direct,
                                                     rad.diffuse, 0);
              }),
              std::string("invalid staged ") + TypeParam::backend_label + " device radiation state");
    // Here the band count is valid but the direct spectrum is missing, which is refused with the
    // same message.
    EXPECT_EQ(message_of<std::invalid_argument>([&] {
                  f.residency.commit_radiation_state(rad.staged, rad.token, rad.soa, rad.convergence, {}, rad.diffuse, 2);
              }),
              std::string("invalid staged ") + TypeParam::backend_label + " device radiation state");
    // A radiation-stage state is not a physiology result, nor is a host state a device one.
    EXPECT_EQ(message_of<std::invalid_argument>(
                  [&] { f.residency.commit_physiology_state(rad.staged, rad.token, rad.soa, rad.convergence); }),
              TypeParam::backend_label == std::string("OptiX")
                  ? std::string("invalid staged device physiology/energy-balance state")
                  : std::string("invalid staged ") + TypeParam::backend_label + " device physiology/energy-balance state");
    tb::TurbidStateStore host = f.residency.turbid_states();
    const tb::TurbidStateToken host_token = publish(host, f.residency.turbid_domains(), f.b, 305);
    // The buffers and band count are valid in this call; the refusal is due to the state, which
    // was published from host values.
    EXPECT_EQ(message_of<std::invalid_argument>([&] {
                  f.residency.commit_radiation_state(host, host_token, rad.soa, rad.convergence, rad.direct,
                                                     rad.diffuse, 2);
              }),
              std::string("invalid staged ") + TypeParam::backend_label + " device radiation state");
    EXPECT_EQ(snapshot(f.residency), before);
    // Equal plain counters show that the refusals come before any buffer is counted as taken over.
    EXPECT_EQ(all_counters(f.residency), counters);
}

}  // namespace
