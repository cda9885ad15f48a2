// The CPU backend's Turbid domain commit, its injected failures and the residency snapshot.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "embree/embree_scene_manager.h"
#include "test_turbid_fixtures.h"
#include "turbid/domain_store.h"

namespace {

using namespace turbid_test;
namespace tb = vorn::turbid;
using vorn::embree::EmbreeSceneManager;

// The complete message expected when a commit names an id that the staged store does not hold.
const char* const stale = "Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed.";

// Builds (or rebuilds) the cube domain of `key` in `store` with `budget` samples; returns its id.
std::uint64_t build(tb::TurbidDomainStore& store, std::uint64_t key, std::uint32_t budget = 4) {
    // The geometry is the same for every key, so the domains of these tests differ just in key and
    // sample budget.
    Domain d = cube_domain();
    d.scalars.domain_key = key;
    d.scalars.sampling_config.sample_budget = budget;
    return store.build_domain(d.descriptor(), fake_sampler).domain_id;
}

// The scene's observable Turbid state as plain integers, so that a test can compare it with a
// literal or with an earlier snapshot in one step.
struct Snapshot {
    // Each row is domain id, resident revision and buffer generation, in that order.
    std::vector<std::vector<std::uint64_t>> entries;
    // Allocations, uploads, frees, generations and commits, in that order. The first three are
    // expected to stay 0 throughout these tests, even when a domain is replaced or removed.
    std::vector<std::uint64_t> counters;
    std::vector<std::uint64_t> domain_ids;
    bool operator==(const Snapshot&) const = default;
};

// Reads both the residency report and the scene's store, so a failed commit that altered just one
// of them would still be noticed.
Snapshot snapshot(const EmbreeSceneManager& scene) {
    const tb::TurbidDomainResidency r = scene.turbid_domain_residency();
    Snapshot s;
    for (const auto& e : r.entries) s.entries.push_back({e.domain_id, e.resident_revision, e.buffer_generation_id});
    const auto& c = r.counters;
    s.counters = {c.allocation_count, c.upload_count, c.free_count, c.generation_count, c.commit_count};
    s.domain_ids = scene.turbid_domains().sorted_domain_ids();
    return s;
}

TEST(TurbidCommit, FreshSceneHasAnEmptyReport) {
    EmbreeSceneManager scene;
    EXPECT_EQ(snapshot(scene), (Snapshot{{}, {0, 0, 0, 0, 0}, {}}));
}

TEST(TurbidCommit, GenerationsFollowNewAndChangedDomains) {
    EmbreeSceneManager scene;
    tb::TurbidDomainStore staged = scene.turbid_domains();
    const std::uint64_t a = build(staged, 1);
    const std::uint64_t b = build(staged, 2);
    // The ids are passed in the reverse of their sorted order, so that b takes generation 1 and a
    // takes 2. Passing them sorted could not tell list order from id order.
    scene.commit_turbid_domains(staged, {b, a});
    // Generations in id-list order; the report is sorted by domain id.
    EXPECT_EQ(snapshot(scene), (Snapshot{{{a, 1, 2}, {b, 1, 1}}, {0, 0, 0, 2, 1}, {a, b}}));

    // Nothing changed: entries and generation_count stay, commit_count counts.
    staged = scene.turbid_domains();
    // Every round copies the store from the scene again, so it starts from the committed state
    // whatever the previous commit did to the local object.
    scene.commit_turbid_domains(staged, staged.sorted_domain_ids());
    EXPECT_EQ(snapshot(scene), (Snapshot{{{a, 1, 2}, {b, 1, 1}}, {0, 0, 0, 2, 2}, {a, b}}));

    // Extending one domain gives only that one a new generation.
    staged = scene.turbid_domains();
    // Taken from the domain's current configuration so that the budget, raised from 4 to 8, is the
    // only difference. The extension moves the revision of a from 1 to 2, and the commit then
    // gives it generation 3.
    tb::TurbidSamplingConfig more = staged.domain_by_id(a).samples.config;
    more.sample_budget = 8;
    staged.extend_domain(a, more, fake_sampler);
    scene.commit_turbid_domains(staged, staged.sorted_domain_ids());
    EXPECT_EQ(snapshot(scene), (Snapshot{{{a, 2, 3}, {b, 1, 1}}, {0, 0, 0, 3, 3}, {a, b}}));

    // A domain removed from the staged store leaves the resident table.
    staged = scene.turbid_domains();
    staged.retain_domains({b});
    scene.commit_turbid_domains(staged, {b});
    // The surviving row keeps generation 1 and the generation count stays at 3; a removal adds to
    // the commit count alone.
    EXPECT_EQ(snapshot(scene), (Snapshot{{{b, 1, 1}}, {0, 0, 0, 3, 4}, {b}}));
}

TEST(TurbidCommit, RepeatedNewIdKeepsItsFirstEntryButTakesTwoGenerations) {
    EmbreeSceneManager scene;
    tb::TurbidDomainStore staged = scene.turbid_domains();
    const std::uint64_t a = build(staged, 1);
    scene.commit_turbid_domains(staged, {a, a});
    // The count reaches 2 while the one row holds generation 1, so the count can't be read as the
    // number of resident domains or as the highest generation in the table.
    EXPECT_EQ(snapshot(scene), (Snapshot{{{a, 1, 1}}, {0, 0, 0, 2, 1}, {a}}));
}

TEST(TurbidCommit, StaleIdChangesNothing) {
    EmbreeSceneManager scene, other;
    tb::TurbidDomainStore foreign = other.turbid_domains();
    const std::uint64_t foreign_id = build(foreign, 5);
    tb::TurbidDomainStore staged = scene.turbid_domains();
    const std::uint64_t a = build(staged, 1);
    const Snapshot before = snapshot(scene);
    // The valid id stands first in the list, so a commit that applied ids one by one before
    // checking them all would leave a trace in the snapshot.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { scene.commit_turbid_domains(staged, {a, foreign_id}); }), stale);
    EXPECT_EQ(snapshot(scene), before);
    EXPECT_EQ(staged.sorted_domain_ids(), std::vector<std::uint64_t>{a});  // not consumed
}

class InjectedCommitFailure : public testing::TestWithParam<const char*> {};

TEST_P(InjectedCommitFailure, FiresOnceAndChangesNothing) {
    EmbreeSceneManager scene;
    tb::TurbidDomainStore first = scene.turbid_domains();
    build(first, 1);
    // Gives the scene a resident domain first, so that the comparison after the failure is made
    // against a state that has something to lose.
    scene.commit_turbid_domains(first, first.sorted_domain_ids());
    const Snapshot before = snapshot(scene);

    tb::TurbidDomainStore staged = scene.turbid_domains();
    build(staged, 2);
    const std::vector<std::uint64_t> ids = staged.sorted_domain_ids();
    // A std::string is needed because the expected message is built by appending to a literal.
    const std::string stage = GetParam();
    scene.set_turbid_commit_failure(stage);
    EXPECT_EQ(message_of<std::runtime_error>([&] { scene.commit_turbid_domains(staged, ids); }),
              "Injected Embree Turbid commit failure: " + stage);
    EXPECT_EQ(snapshot(scene), before);
    // The same staged store and ids are used again without arming anything. This passes only if
    // the injection is spent after one use and the failed commit left the staged store usable.
    scene.commit_turbid_domains(staged, ids);
    EXPECT_EQ(snapshot(scene).domain_ids, ids);
}

// This commit only adds a domain, yet all four names must fire, so the checkpoints are passed even
// when there is nothing to prune or remove.
INSTANTIATE_TEST_SUITE_P(Checkpoints, InjectedCommitFailure,
                         testing::Values("derived_prune_stage", "table_stage", "table_replace", "removal"));

TEST(TurbidCommit, OnlyTheExactNameFires) {
    EmbreeSceneManager scene;
    // The first name is a mere prefix of real checkpoints and the second has one character too
    // many, which rules out partial matching. "packaging" has to be last, since the checks after
    // the loop need it to be armed still.
    for (const char* armed : {"table", "table_replace_", "", "packaging"}) {
        scene.set_turbid_commit_failure(armed);
        tb::TurbidDomainStore staged = scene.turbid_domains();
        EXPECT_NO_THROW(scene.commit_turbid_domains(staged, {})) << armed;
    }
    // "packaging" is not a commit checkpoint, so it is still armed for the body that passes it.
    EXPECT_THROW(scene.check_injected_commit_failure("packaging"), std::runtime_error);
    // The call before used up the injection, so the same name now passes.
    EXPECT_NO_THROW(scene.check_injected_commit_failure("packaging"));
}

TEST(TurbidCommit, RefusedWhileTheSceneIsInUse) {
    EmbreeSceneManager scene;
    tb::TurbidDomainStore staged = scene.turbid_domains();
    build(staged, 1);
    const Snapshot before = snapshot(scene);
    {
        // The guard marks the scene as in use until the end of this block. Arming a failure is
        // refused during that time as well as committing.
        EmbreeSceneManager::UseGuard guard(scene);
        EXPECT_THROW(scene.commit_turbid_domains(staged, staged.sorted_domain_ids()), std::runtime_error);
        EXPECT_THROW(scene.set_turbid_commit_failure("removal"), std::runtime_error);
    }
    EXPECT_EQ(snapshot(scene), before);
}

}  // namespace
