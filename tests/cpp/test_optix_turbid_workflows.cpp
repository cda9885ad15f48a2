// The host half of the OptiX resident Turbid workflows: the scene and residency preconditions with their
// messages, the commits of workflow results over the OptiX instance of the tables (the result keeps its
// buffers until a commit succeeds), and the energy balance's thermal media and instance sources.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "resident/optix_turbid_processes.h"
#include "resident/turbid_residency.h"
#include "turbid/turbid_radiation_media.h"
#include "device_absence.h"
#include "fake_turbid_allocator.h"
#include "test_turbid_fixtures.h"
#include "test_turbid_state_fixtures.h"

namespace {

namespace tb = vorn::turbid;
namespace ox = vorn::optix;
using turbid_test::FakeOptixAllocator;
using turbid_test::message_of;
using Residency = tb::TurbidResidency<FakeOptixAllocator>;
using Buffer = FakeOptixAllocator::Buffer;

// The leading space joins it to the sentence before it.
constexpr const char* kNoFallback = " No fallback was performed.";

std::uint64_t build(tb::TurbidDomainStore& store, const turbid_test::Domain& d, std::uint64_t key) {
    // The copy leaves the caller's domain unchanged, and it outlives the call, which matters
    // because the descriptor points into it. The key tells apart domains built from the same
    // fixture.
    turbid_test::Domain copy = d;
    copy.scalars.domain_key = key;
    copy.scalars.sampling_config.sample_budget = 4;
    return store.build_domain(copy.descriptor(), turbid_test::fake_sampler).domain_id;
}

// Resident domain a with a resident host state; domain b known to the store but not resident.
struct Tables {
    Residency residency{FakeOptixAllocator{}};
    std::uint64_t a = 0;
    tb::TurbidStateToken host_state;

    Tables() {
        // This is the pattern used for every table here: copy the store, change the copy, then
        // commit it. The residency does not see the new domain until the commit.
        tb::TurbidDomainStore staged = residency.turbid_domains();
        a = build(staged, turbid_test::cube_domain(), 1);
        // The list names the domains that are to be resident. Others in the staged store become
        // known but get no buffers.
        residency.commit_turbid_domains(staged, {a});
        tb::TurbidStateStore states = residency.turbid_states();
        // Looked up after the commit, in the residency's own store, so the state is published
        // against the installed domain. Its size must follow that domain's sample count.
        const tb::TurbidDomain& domain = residency.turbid_domains().domain_by_id(a);
        host_state = states.publish(domain, turbid_state_test::uniform_state(domain.samples.samples.size(), 0.5f, 300, 280));
        residency.commit_turbid_states(states);
    }

    // Stands in for a finished radiation run: a staged copy of the state store with one new state,
    // its token and four buffers. The residency's tables know nothing of it until
    // commit_radiation_result, though its buffers already count as live in the shared allocator.
    ox::BasicResidentRadiationResult<Buffer> radiation() {
        ox::BasicResidentRadiationResult<Buffer> r;
        r.staged = residency.turbid_states();
        r.token = r.staged.publish_device_radiation_state(residency.turbid_domains().domain_by_id(a), 1, {500, 600},
                                                          {10, 10});
        const auto& alloc = residency.allocator();
        r.state_soa = alloc.allocate(120, "");
        r.convergence = alloc.allocate(4, "");
        r.direct_spectrum = alloc.allocate(8, "");
        r.diffuse_spectrum = alloc.allocate(8, "");
        r.band_count = 2;
        return r;
    }

    // Like radiation(), but with two buffers and no spectra. The tests commit the radiation result
    // before calling this, so the store copied here already contains the state that the token
    // names.
    ox::BasicResidentStateResult<Buffer> physiology(const tb::TurbidStateToken& radiation) {
        ox::BasicResidentStateResult<Buffer> r;
        r.staged = residency.turbid_states();
        r.token = r.staged.publish_device_static_physiology_state(residency.turbid_domains().domain_by_id(a), 1,
                                                                  radiation);
        r.state_soa = residency.allocator().allocate(120, "");
        r.convergence = residency.allocator().allocate(4, "");
        return r;
    }

    // Flattens the counters, the resident entries and the known state ids into one vector, so that
    // a single comparison catches a change in any of them. One resident state and one known id
    // give 5 + 3 + 1 = 9 values.
    std::vector<std::uint64_t> state() const {
        const tb::TurbidStateResidency s = residency.turbid_state_residency();
        std::vector<std::uint64_t> out = {s.counters.allocation_count, s.counters.free_count,
                                          s.counters.generation_count, s.counters.commit_count,
                                          s.counters.device_reduction_count};
        for (const auto& e : s.states) out.insert(out.end(), {e.state_id, e.state_revision, e.buffer_generation_id});
        for (const std::uint64_t id : residency.turbid_states().sorted_state_ids()) out.push_back(id);
        return out;
    }
};

TEST(OptixTurbidWorkflows, SceneRefusalsNameTheWorkflow) {
    struct Case {
        ox::ResidentProcessScene scene;
        // A tag that selects one of the two sentences below, not the message itself.
        const char* message;  // null: accepted
    };
    const std::string built = " requires a built optical scene.";
    const std::string tables = " requires resident instance lookup tables prepared by the process scene build.";
    // The first two fields decide the "built" refusal. In the rest, the last field has to reach
    // the third and be at least one: 2 with 1 and 0 with 0 are refused, 2 with 2 and 0 with 1 are
    // accepted.
    const std::vector<Case> cases = {
        {{false, 1, 1, 1}, "built"},  {{true, 0, 1, 1}, "built"},  {{true, 1, 2, 1}, "tables"},
        {{true, 1, 0, 0}, "tables"},  {{true, 1, 2, 2}, nullptr},  {{true, 1, 0, 1}, nullptr}};
    for (const char* workflow : {"radiation", "static physiology", "energy balance"}) {
        for (const Case& c : cases) {
            const std::string prefix = std::string("OptiX Turbid ") + workflow;
            if (c.message == nullptr) {
                EXPECT_NO_THROW(ox::require_resident_process_scene(c.scene, workflow));
                continue;
            }
            const std::string expected =
                prefix + (std::string(c.message) == "built" ? built : tables) + kNoFallback;
            EXPECT_EQ(message_of<std::runtime_error>([&] { ox::require_resident_process_scene(c.scene, workflow); }),
                      expected);
        }
    }
}

TEST(OptixTurbidWorkflows, ResidencyRefusals) {
    Tables t;
    // A domain the store does not know is stale; one the store keeps without an entry has no buffers.
    EXPECT_THROW(ox::require_resident_domain(t.residency, t.a + 100), std::invalid_argument);
    tb::TurbidDomainStore staged = t.residency.turbid_domains();
    const std::uint64_t b = build(staged, turbid_test::cube_domain(), 2);
    // Only a is listed as resident, so b becomes known to the store without an entry, which is the
    // second kind of refusal.
    t.residency.commit_turbid_domains(staged, {t.a});
    EXPECT_EQ(message_of<std::runtime_error>([&] { ox::require_resident_domain(t.residency, b); }),
              std::string("Resident OptiX TurbidDomain has no device buffers.") + kNoFallback);
    EXPECT_NO_THROW(ox::require_resident_domain(t.residency, t.a));

    // Static physiology wants a radiation token that resolves; the energy balance any resolvable source.
    auto radiation = t.radiation();
    // Kept apart from the result, because the checks use the token both before and after the
    // commit.
    const tb::TurbidStateToken published = radiation.token;
    // The token was published in the result's staged copy, so the installed state table cannot
    // resolve it yet.
    EXPECT_THROW(ox::require_radiation_source(t.residency, published), std::invalid_argument);  // not installed
    EXPECT_THROW(ox::require_energy_balance_source(t.residency, published), std::invalid_argument);
    ox::commit_radiation_result(t.residency, radiation);
    EXPECT_TRUE(ox::require_radiation_source(t.residency, published).state_soa);
    EXPECT_TRUE(ox::require_energy_balance_source(t.residency, published).convergence);
    auto physiology = t.physiology(published);
    ox::commit_physiology_result(t.residency, physiology);
    // This token has been committed and does resolve, as the energy balance check below shows. It
    // is refused because it names a physiology state and not a radiation state.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { ox::require_radiation_source(t.residency, physiology.token); }),
              "OptiX StaticPhysiology requires a compatible radiation token");
    EXPECT_NO_THROW(ox::require_energy_balance_source(t.residency, physiology.token));
}

TEST(OptixTurbidWorkflows, EveryResultCommitFailureLeavesTablesAndResultAsTheyWere) {
    Tables t;
    auto radiation = t.radiation();
    // Remembered so that the table entry can later be compared with the very buffer the result
    // held.
    const Buffer soa = radiation.state_soa;
    const std::vector<std::uint64_t> before = t.state();
    // The live count shows leaks and early frees that the residency's own counters might not
    // record.
    const std::int64_t live = *t.residency.allocator().live;
    for (const std::string stage : {"derived_prune_stage", "state_table_stage", "state_table_replace", "state_removal"}) {
        // An injected failure fires once. It is set again for each stage, and the commit after the
        // loop succeeds without clearing it.
        t.residency.set_turbid_commit_failure(stage);
        EXPECT_EQ(message_of<std::runtime_error>([&] { ox::commit_radiation_result(t.residency, radiation); }),
                  "Injected OptiX Turbid commit failure: " + stage);
        EXPECT_EQ(t.state(), before) << stage;
        EXPECT_EQ(*t.residency.allocator().live, live) << stage;
        // The result must still hold all four buffers, because the next round and the final commit
        // reuse this same object.
        EXPECT_TRUE(radiation.state_soa && radiation.convergence && radiation.direct_spectrum &&
                    radiation.diffuse_spectrum)
            << stage;
    }
    const std::uint64_t freed = t.residency.turbid_state_residency().counters.free_count;
    ox::commit_radiation_result(t.residency, radiation);
    // After success the table is the owner. A result that still held the buffers would free them a
    // second time when it is dropped.
    EXPECT_FALSE(radiation.state_soa || radiation.convergence || radiation.direct_spectrum || radiation.diffuse_spectrum);
    EXPECT_EQ(t.residency.state_table().at(radiation.token.state_id).state_soa, soa);
    // Adopted, not copied: only the replaced host entry's buffers leave.
    const std::uint64_t released = t.residency.turbid_state_residency().counters.free_count - freed;
    EXPECT_EQ(released, 2u);
    // The four adopted buffers were already in the live count, so the commit adds nothing and the
    // total falls by the two released ones.
    EXPECT_EQ(*t.residency.allocator().live, live - static_cast<std::int64_t>(released));

    // A physiology result refused or failing keeps its two buffers; committed, the entry keeps the spectra.
    auto physiology = t.physiology(radiation.token);
    const std::vector<std::uint64_t> resident = t.state();
    // Fails the physiology commit at the last of the four stages tried above, then commits the
    // same object again.
    t.residency.set_turbid_commit_failure("state_removal");
    EXPECT_THROW(ox::commit_physiology_result(t.residency, physiology), std::runtime_error);
    EXPECT_EQ(t.state(), resident);
    EXPECT_TRUE(physiology.state_soa && physiology.convergence);
    ox::commit_physiology_result(t.residency, physiology);
    EXPECT_FALSE(physiology.state_soa || physiology.convergence);
    const auto& entry = t.residency.state_table().at(physiology.token.state_id);
    // The physiology result set no band count and brought no spectra, so the 2 and both spectra
    // come from the radiation state it was built on.
    EXPECT_EQ(entry.spectral_band_count, 2u);
    EXPECT_TRUE(entry.direct_spectrum && entry.diffuse_spectrum);
}

TEST(OptixTurbidWorkflows, ADroppedResultFreesWhatItOwns) {
    Tables t;
    const std::int64_t live = *t.residency.allocator().live;
    {
        auto radiation = t.radiation();
        radiation.band_count = 0;  // refused: the result keeps its four buffers
        EXPECT_EQ(message_of<std::invalid_argument>([&] { ox::commit_radiation_result(t.residency, radiation); }),
                  "invalid staged OptiX device radiation state");
        // The refusal itself frees nothing; the four extra buffers go when the result leaves this
        // scope.
        EXPECT_EQ(*t.residency.allocator().live, live + 4);
    }
    EXPECT_EQ(*t.residency.allocator().live, live);
}

// Two owners (domain media 101 and 102) that overlap each other.
tb::TurbidEnergyBalanceContract energy_contract(std::int32_t second_medium) {
    // second_medium lets a test choose whether the two owners share transport medium 1, use
    // different ones, or name one outside the scene.
    tb::TurbidEnergyBalanceContract c;
    tb::TurbidEnergyBalanceOwnerParameters first{};
    first.transport_medium_id = 1;
    first.transport_instance_id = 0;
    first.active = 1;
    first.emissivity = 0.95f;
    // Copying keeps the second owner active; just its medium, instance and emissivity differ.
    tb::TurbidEnergyBalanceOwnerParameters second = first;
    second.transport_medium_id = second_medium;
    // Instance 3 is outside a scene of three instances (0 to 2) and inside one of four. The tests
    // below use both sizes.
    second.transport_instance_id = 3;
    second.emissivity = 0.9f;
    c.owner_values = {first, second};
    c.owner_count = 2;
    c.air_temperature = 300.0f;
    c.refresh_spans();
    return c;
}

TEST(OptixTurbidWorkflows, ThermalMediaListTheOverlappedOwnersAndTheFirstOwnersOptics) {
    turbid_test::Domain d = turbid_test::two_cube_domain();
    // Offsets delimit each owner's part of the id list: the first owner has entry 0, medium 102,
    // and the second has entry 1, medium 101. Each thus overlaps the other.
    d.overlap_offsets = {0, 1, 2};
    d.overlap_medium_ids = {102, 101};
    // The store has to outlive the domain reference taken from it on the next line.
    tb::TurbidDomainStore store;
    const tb::TurbidDomain& domain = store.domain_by_id(build(store, d, 1));
    const auto& offsets = domain.samples.owner_offsets;
    const std::uint64_t first = offsets[1] - offsets[0];
    const std::uint64_t second = offsets[2] - offsets[1];

    const tb::TurbidRadiationMedia shared =
        vorn::optix::assemble_thermal_media_with_overlaps(domain, energy_contract(1), 3, 7.5f);
    // Each owner lists itself and the one it overlaps, two entries each, so the offsets run 0, 2,
    // 4.
    EXPECT_EQ(shared.active_offsets, (std::vector<std::uint32_t>{0, 2, 4}));
    EXPECT_EQ(shared.active_transport_medium_ids, (std::vector<std::int32_t>{1, 1, 1, 1}));
    // An owner comes first in its own part: 0 then 3 for the first, 3 then 0 for the second.
    EXPECT_EQ(shared.active_transport_instance_ids, (std::vector<std::int32_t>{0, 3, 3, 0}));
    // Each sample is counted once per entry of its owner's list, hence twice here.
    EXPECT_EQ(shared.expanded_active_count, 2 * first + 2 * second);
    // Both owners name medium 1, with emissivities 0.95 and 0.9. The expected value is 0.05 and
    // not 0.1, so a later owner must not overwrite the first.
    EXPECT_FLOAT_EQ(shared.reflectance[1], 1.0f - 0.95f);  // the first owner naming medium 1
    EXPECT_EQ(shared.reflectance[1], shared.back_reflectance[1]);
    EXPECT_EQ(shared.transmittance, (std::vector<float>{0, 0, 0}));
    // No owner names medium 0, so its entry stays at zero.
    EXPECT_EQ(shared.reflectance[0], 0.0f);
    EXPECT_EQ(shared.sky_radiance, std::vector<float>{7.5f});

    // A medium outside the scene's leaves the tables alone.
    const tb::TurbidRadiationMedia outside =
        vorn::optix::assemble_thermal_media_with_overlaps(domain, energy_contract(9), 3, 0);
    // Medium 9 does not fit a table of three. It has to be dropped, not written past the end or
    // moved into the last slot.
    EXPECT_EQ(outside.reflectance[2], 0.0f);
}

TEST(OptixTurbidWorkflows, InstanceSourcesAreAGreyBodyAtTheAirTemperature) {
    std::vector<float> source, emissivity;
    tb::energy_balance_instance_longwave(energy_contract(2), 3, source, emissivity);
    // With 300^4 = 8.1e9 the product is about 143.3. It is computed in double and narrowed once,
    // and the exact comparison below depends on the tested code giving the same float.
    const float grey = static_cast<float>(0.98 * 5.670374419e-8 * std::pow(300.0, 4) * 0.31830987334251404);
    // Instance 0 gets the same source as the others although its owner's emissivity is 0.95: the
    // source uses 0.98 throughout.
    EXPECT_EQ(source, (std::vector<float>{grey, grey, grey}));
    // Instance 0 takes its owner's 0.95, and instances 1 and 2 have no owner and get 0.98. The
    // second owner's 0.9 belongs to instance 3 and is not used.
    EXPECT_EQ(emissivity, (std::vector<float>{0.95f, 0.98f, 0.98f}));  // instance 3 is outside
    tb::energy_balance_instance_longwave(energy_contract(2), 0, source, emissivity);
    // A scene without instances still gets one element. The vectors held three from the call
    // before, so the function also has to resize what it is given.
    EXPECT_EQ(source.size(), 1u);
    // Only instances of the scene receive an owner's emission.
    EXPECT_EQ(tb::energy_balance_owner_instances(energy_contract(2), 3), (std::vector<std::int32_t>{0, -1}));
    // With four instances, index 3 is valid, so the same contract now gives 3 where a scene of
    // three gave -1.
    EXPECT_EQ(tb::energy_balance_owner_instances(energy_contract(2), 4), (std::vector<std::int32_t>{0, 3}));
}

TEST(OptixTurbidWorkflows, AFailedResultAllocationNamesItsStep) {
    // The test needs an allocation that really fails, so it runs just where no device is present.
    // The cause found here is then expected, word for word, at the end of the message.
    const auto cause = vorn_test::absent_device_cause();
    if (!cause) GTEST_SKIP() << "this machine has a CUDA device";
    EXPECT_EQ(message_of<std::runtime_error>([] { ox::allocate_result(120, "state allocation"); }),
              "OptiX resident Turbid radiation: state allocation failed: " + *cause);
}

}  // namespace
