// The shared resident-table commits over a host-memory allocator: every checkpoint armed in turn, device
// failures mid-commit, buffer accounting, duplicate and stale ids, and the diagnostic downloads.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "resident/turbid_residency.h"
#include "test_turbid_state_fixtures.h"

namespace {

namespace tb = vorn::turbid;
using turbid_test::message_of;

// A device buffer in host memory that counts the live buffers of its allocator.
struct FakeBuffer {
    std::vector<std::uint8_t> bytes;
    std::shared_ptr<std::int64_t> live;
    FakeBuffer(std::uint64_t size, std::shared_ptr<std::int64_t> counter) : bytes(size), live(std::move(counter)) {
        ++*live;
    }
    ~FakeBuffer() { --*live; }
    FakeBuffer(const FakeBuffer&) = delete;
    FakeBuffer& operator=(const FakeBuffer&) = delete;
};

struct FakeAllocator {
    using Buffer = std::shared_ptr<FakeBuffer>;
    static constexpr const char* backend_label = "Fake";

    std::shared_ptr<std::int64_t> live = std::make_shared<std::int64_t>(0);
    std::shared_ptr<std::uint64_t> calls = std::make_shared<std::uint64_t>(0);
    std::shared_ptr<std::uint64_t> fail_at = std::make_shared<std::uint64_t>(0);  // 0: never

    Buffer allocate(std::uint64_t bytes) const {
        if (++*calls == *fail_at) throw std::runtime_error("fake device allocation failed");
        if (bytes == 0) throw std::invalid_argument("fake buffer size must be non-zero");
        return std::make_shared<FakeBuffer>(bytes, live);
    }
    void upload(const Buffer& buffer, const void* data, std::uint64_t bytes) const {
        if (bytes > buffer->bytes.size()) throw std::out_of_range("fake upload is outside the buffer");
        std::memcpy(buffer->bytes.data(), data, bytes);
    }
    void download(const Buffer& buffer, void* data, std::uint64_t bytes, std::uint64_t offset) const {
        if (offset > buffer->bytes.size() || bytes > buffer->bytes.size() - offset) {
            throw std::out_of_range("fake download is outside the buffer");
        }
        std::memcpy(data, buffer->bytes.data() + offset, bytes);
    }
};

using Residency = tb::TurbidResidency<FakeAllocator>;

std::uint64_t build(tb::TurbidDomainStore& store, std::uint64_t key, std::uint32_t budget = 4) {
    turbid_test::Domain d = turbid_test::cube_domain();
    d.scalars.domain_key = key;
    d.scalars.sampling_config.sample_budget = budget;
    return store.build_domain(d.descriptor(), turbid_test::fake_sampler).domain_id;
}

tb::TurbidStateToken publish(tb::TurbidStateStore& states, const tb::TurbidDomainStore& domains, std::uint64_t id,
                             float temperature) {
    const tb::TurbidDomain& domain = domains.domain_by_id(id);
    return states.publish(domain,
                          turbid_state_test::uniform_state(domain.samples.samples.size(), 0.5f, temperature, 280));
}

// Everything a failed commit must leave as it was: reports (entries and counters other than allocations,
// uploads and frees), host stores and the number of live buffers, allocated minus freed.
struct Snapshot {
    std::vector<std::vector<std::uint64_t>> domains, states;
    std::vector<std::uint64_t> counters;
    std::vector<std::uint64_t> domain_ids, state_ids;
    std::int64_t live = 0;
    bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const Residency& r) {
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
        s.state_ids.push_back(r.turbid_states().states.at(id).token.state_revision);
    }
    s.live = *r.allocator().live;
    return s;
}

// Two resident domains a and b with a resident state on a.
struct Fixture {
    Residency residency{FakeAllocator{}};
    std::uint64_t a = 0, b = 0;

    Fixture() {
        tb::TurbidDomainStore staged = residency.turbid_domains();
        a = build(staged, 1);
        b = build(staged, 2);
        residency.commit_turbid_domains(staged, {a, b});
        tb::TurbidStateStore states = residency.turbid_states();
        publish(states, residency.turbid_domains(), a, 300);
        residency.commit_turbid_states(states);
    }
};

TEST(TurbidResidency, EveryDomainCheckpointFailsWithoutATrace) {
    Fixture f;
    // a extended (its state goes with it), c new, b dropped.
    tb::TurbidDomainStore prepared = f.residency.turbid_domains();
    build(prepared, 1, 8);
    const std::uint64_t c = build(prepared, 3);
    prepared.retain_domains({f.a, c});
    const std::vector<std::uint64_t> ids = {f.a, c};

    const Snapshot before = snapshot(f.residency);
    const std::vector<std::string> stages = {"derived_prune_stage", "allocation:1", "allocation:2", "upload:1",
                                             "upload:2", "allocation:3", "allocation:4", "upload:3", "upload:4",
                                             "table_stage", "table_replace", "removal"};
    for (const std::string& stage : stages) {
        tb::TurbidDomainStore staged = prepared;
        f.residency.set_turbid_commit_failure(stage);
        EXPECT_EQ(message_of<std::runtime_error>([&] { f.residency.commit_turbid_domains(staged, ids); }),
                  "Injected Fake Turbid commit failure: " + stage);
        EXPECT_EQ(snapshot(f.residency), before) << stage;
    }
    const std::uint64_t failed_allocations = f.residency.turbid_domain_residency().counters.allocation_count - 4;
    EXPECT_EQ(failed_allocations, 0u + 0 + 1 + 2 + 2 + 2 + 3 + 4 + 4 + 4 + 4 + 4);

    // A device failure at any allocation is unwound the same way.
    for (std::uint64_t n = 1; n <= 4; ++n) {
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
    const tb::TurbidStateResidencyCounters old_state = f.residency.turbid_state_residency().counters;
    tb::TurbidDomainStore staged = prepared;
    f.residency.commit_turbid_domains(staged, ids);
    const tb::TurbidDomainResidency after = f.residency.turbid_domain_residency();
    ASSERT_EQ(after.entries.size(), 2u);
    EXPECT_EQ(after.entries[0].buffer_generation_id, old_domain.generation_count + 1);
    EXPECT_EQ(after.entries[1].buffer_generation_id, old_domain.generation_count + 2);
    EXPECT_EQ(after.counters.free_count, old_domain.free_count + 4);
    EXPECT_EQ(after.counters.allocation_count, old_domain.allocation_count + 4);
    EXPECT_EQ(after.counters.commit_count, old_domain.commit_count + 1);
    EXPECT_TRUE(f.residency.turbid_state_residency().states.empty());
    EXPECT_EQ(f.residency.turbid_state_residency().counters.free_count, old_state.free_count + 2);
    EXPECT_TRUE(f.residency.turbid_states().states.empty());
    EXPECT_EQ(*f.residency.allocator().live, 4);
}

TEST(TurbidResidency, EveryStateCheckpointFailsWithoutATrace) {
    Fixture f;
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
                  "Injected Fake Turbid commit failure: " + stage);
        EXPECT_EQ(snapshot(f.residency), before) << stage;
    }
    // Armed at an allocation the commit never reaches: it stays armed and the commit succeeds.
    f.residency.set_turbid_commit_failure("state_allocation:9");
    const tb::TurbidStateResidencyCounters old = f.residency.turbid_state_residency().counters;
    tb::TurbidStateStore staged = prepared;
    f.residency.commit_turbid_states(staged);
    const tb::TurbidStateResidency after = f.residency.turbid_state_residency();
    ASSERT_EQ(after.states.size(), 2u);
    EXPECT_EQ(after.states[0].state_revision, 2u);
    EXPECT_EQ(after.states[0].buffer_generation_id, old.generation_count + 1);
    EXPECT_EQ(after.states[1].buffer_generation_id, old.generation_count + 2);
    EXPECT_EQ(after.counters.free_count, old.free_count + 2);  // the replaced entry of a
    EXPECT_EQ(message_of<std::runtime_error>([&] { f.residency.check_injected_commit_failure("state_allocation:9"); }),
              "Injected Fake Turbid commit failure: state_allocation:9");
}

TEST(TurbidResidency, UnchangedCommitsKeepEntriesAndCountOnlyTheCommit) {
    Fixture f;
    const tb::TurbidDomainResidency domains = f.residency.turbid_domain_residency();
    tb::TurbidDomainStore staged = f.residency.turbid_domains();
    f.residency.commit_turbid_domains(staged, staged.sorted_domain_ids());
    const tb::TurbidDomainResidency again = f.residency.turbid_domain_residency();
    EXPECT_EQ(again.entries.size(), domains.entries.size());
    for (std::size_t i = 0; i < again.entries.size(); ++i) {
        EXPECT_EQ(again.entries[i].buffer_generation_id, domains.entries[i].buffer_generation_id);
    }
    EXPECT_EQ(again.counters.allocation_count, domains.counters.allocation_count);
    EXPECT_EQ(again.counters.generation_count, domains.counters.generation_count);
    EXPECT_EQ(again.counters.commit_count, domains.counters.commit_count + 1);
    // The state survived the domain commit; republishing equal content keeps its token.
    tb::TurbidStateStore states = f.residency.turbid_states();
    EXPECT_EQ(publish(states, f.residency.turbid_domains(), f.a, 300).state_revision, 1u);
    const tb::TurbidStateResidencyCounters before = f.residency.turbid_state_residency().counters;
    f.residency.commit_turbid_states(states);
    const tb::TurbidStateResidencyCounters after = f.residency.turbid_state_residency().counters;
    EXPECT_EQ(after.allocation_count, before.allocation_count);
    EXPECT_EQ(after.commit_count, before.commit_count + 1);
}

TEST(TurbidResidency, ArmedThirdAllocationStopsBeforeTheSecondDomain) {
    Residency r{FakeAllocator{}};
    tb::TurbidDomainStore staged = r.turbid_domains();
    const std::uint64_t a = build(staged, 11);
    const std::uint64_t b = build(staged, 12);
    r.set_turbid_commit_failure("allocation:3");
    EXPECT_EQ(message_of<std::runtime_error>([&] { r.commit_turbid_domains(staged, {a, b}); }),
              "Injected Fake Turbid commit failure: allocation:3");
    const tb::TurbidResidencyCounters c = r.turbid_domain_residency().counters;
    EXPECT_EQ(c.allocation_count, 2u);
    EXPECT_EQ(c.upload_count, 2u);
    EXPECT_EQ(c.free_count, 2u);
    EXPECT_EQ(c.generation_count, 0u);
    EXPECT_TRUE(r.turbid_domains().domains.empty());
    // The arm fired once: the retry succeeds with generations from the unchanged count.
    r.commit_turbid_domains(staged, {b, a});
    const tb::TurbidDomainResidency after = r.turbid_domain_residency();
    EXPECT_EQ(after.entries[a < b ? 1 : 0].buffer_generation_id, 1u);  // b first in the list
}

TEST(TurbidResidency, DuplicateAndStaleIdsReleaseWhatTheCommitMade) {
    Residency r{FakeAllocator{}};
    tb::TurbidDomainStore staged = r.turbid_domains();
    const std::uint64_t a = build(staged, 21);
    const char* duplicate = "duplicate TurbidDomain in atomic commit";
    // A new id listed twice fails after its second copy was made.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { r.commit_turbid_domains(staged, {a, a}); }), duplicate);
    tb::TurbidResidencyCounters c = r.turbid_domain_residency().counters;
    EXPECT_EQ(c.allocation_count, 4u);
    EXPECT_EQ(c.free_count, 4u);
    // A stale id after a new domain releases the new domain's buffers.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { r.commit_turbid_domains(staged, {a, 999999}); }),
              "Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed.");
    c = r.turbid_domain_residency().counters;
    EXPECT_EQ(c.allocation_count, 6u);
    EXPECT_EQ(c.free_count, 6u);
    EXPECT_EQ(*r.allocator().live, 0);
    // An unchanged id listed twice reaches the final table twice.
    r.commit_turbid_domains(staged, {a});
    tb::TurbidDomainStore again = r.turbid_domains();
    EXPECT_EQ(message_of<std::invalid_argument>([&] { r.commit_turbid_domains(again, {a, a}); }), duplicate);
    EXPECT_EQ(r.turbid_domain_residency().entries.size(), 1u);
}

TEST(TurbidResidency, DeviceLayoutsOfDomainsAndStates) {
    Residency r{FakeAllocator{}};
    tb::TurbidDomainStore staged = r.turbid_domains();
    const std::uint64_t a = build(staged, 31, 2);
    r.commit_turbid_domains(staged, {a});
    const auto& entry = r.domain_table().at(a);
    ASSERT_EQ(entry.samples->bytes.size(), 192u);
    ASSERT_EQ(entry.owner_offsets->bytes.size(), 16u);
    std::uint64_t offsets[2];
    std::memcpy(offsets, entry.owner_offsets->bytes.data(), 16);
    EXPECT_EQ(offsets[0], 0u);
    EXPECT_EQ(offsets[1], 2u);
    EXPECT_EQ(std::memcmp(entry.samples->bytes.data(), r.turbid_domains().domain_by_id(a).samples.samples.data(), 192),
              0);

    // Sunlit flags all set, shaded none: every convergence word is 1.
    tb::TurbidStateStore states = r.turbid_states();
    tb::TurbidStateData data = turbid_state_test::uniform_state(2, 0.25f, 301, 291);
    data.shaded.converged.assign(2, 0);
    data.sunlit.column(tb::TurbidStateField::an) = {7.0f, 8.0f};
    const tb::TurbidStateToken token = states.publish(r.turbid_domains().domain_by_id(a), std::move(data));
    r.commit_turbid_states(states);
    const auto& state = r.state_table().at(token.state_id);
    ASSERT_EQ(state.state_soa->bytes.size(), 120u * 2);
    std::uint32_t words[2];
    std::memcpy(words, state.convergence->bytes.data(), 8);
    EXPECT_EQ(words[0], 1u);
    EXPECT_EQ(words[1], 1u);

    const tb::TurbidSampleValues values =
        r.download_state_samples(token, {1, 0, 1}, {tb::TurbidStateField::an, tb::TurbidStateField::temperature});
    EXPECT_EQ(values.p_sun, (std::vector<float>{0.25f, 0.25f, 0.25f}));
    EXPECT_EQ(values.fields[0].sunlit, (std::vector<float>{8, 7, 8}));
    EXPECT_EQ(values.fields[1].sunlit, (std::vector<float>{301, 301, 301}));
    EXPECT_EQ(values.fields[1].shaded, (std::vector<float>{291, 291, 291}));
    EXPECT_TRUE(r.download_state_samples(token, {0}, {}).fields.empty());
    EXPECT_THROW(r.download_state_samples(token, {2}, {}), std::out_of_range);
}

TEST(TurbidResidency, DeviceAuthoritativeStatesAreNeverHostPacked) {
    Fixture f;
    tb::TurbidStateStore staged = f.residency.turbid_states();
    staged.publish_device_radiation_state(f.residency.turbid_domains().domain_by_id(f.b), 1, {500}, {10});
    const Snapshot before = snapshot(f.residency);
    EXPECT_EQ(message_of<std::logic_error>([&] { f.residency.commit_turbid_states(staged); }),
              "device-authoritative TurbidState cannot be host-packed");
    EXPECT_EQ(snapshot(f.residency), before);
}

TEST(TurbidResidency, ReportsOfAFreshResidencyAreEmpty) {
    const Residency r{FakeAllocator{}};
    EXPECT_TRUE(r.turbid_domain_residency().entries.empty());
    EXPECT_TRUE(r.turbid_state_residency().states.empty());
    const tb::TurbidFieldResidency fields = r.turbid_field_residency();
    EXPECT_TRUE(fields.fields.empty());
    EXPECT_EQ(fields.counters.commit_count, 0u);
}

}  // namespace
