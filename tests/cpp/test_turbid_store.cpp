// Domain identifiers, revisions and the store's build and extension cases, with a deterministic sampler.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "test_turbid_fixtures.h"
#include "turbid/domain_store.h"

namespace {

using namespace turbid_test;
namespace tb = vorn::turbid;

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
// Expected for an id that the store does not hold, be it unknown, zero or taken from another
// store.
const char* const stale = "Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed.";

TEST(DomainIdentifiers, ExhaustedCounterRefusesWithoutAdvancing) {
    // The last identifier that can be handed out is u64_max - 1. Handing it out moves the counter
    // to u64_max, which marks it as exhausted.
    std::atomic<std::uint64_t> counter{u64_max - 1};
    EXPECT_EQ(tb::allocate_from_counter(counter), u64_max - 1);
    // The second attempt shows that a refusal leaves the counter where it is. If it advanced, it
    // would wrap to 0 and identifiers would start to repeat.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(message_of<std::overflow_error>([&] { tb::allocate_from_counter(counter); }),
                  "TurbidDomain identifier space is permanently exhausted");
        EXPECT_EQ(counter.load(), u64_max);
    }
    // A counter at 0 is refused as well, so 0 is not handed out as a domain identifier.
    std::atomic<std::uint64_t> zero{0};
    EXPECT_THROW(tb::allocate_from_counter(zero), std::overflow_error);
    EXPECT_EQ(zero.load(), 0u);
}

TEST(DomainIdentifiers, StoresShareOneIncreasingCounter) {
    tb::TurbidDomainStore first, second;
    Domain d = cube_domain();
    std::uint64_t last = 0;
    for (int round = 0; round < 2; ++round) {
        for (tb::TurbidDomainStore* store : {&first, &second}) {
            // Each round uses a new key, so the store creates a new domain with a new identifier;
            // a known key would rebuild the existing domain under its old one.
            d.scalars.domain_key = 10 + round;
            const std::uint64_t id = store->build_domain(d.descriptor(), fake_sampler).domain_id;
            EXPECT_GT(id, last);
            last = id;
        }
    }
    // The inner loop ends with the second store, so the last identifier belongs to it and the
    // first store must refuse it, although both draw from one counter.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { first.domain_by_id(last); }), stale);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { first.summary(0); }), stale);
}

// The result is the larger of the stored revision plus one and the requested revision: 5 and 3
// give 6, 5 and 9 give 9. A stored u64_max has no successor and throws even when the request is
// small.
TEST(DomainRevisions, NextRevision) {
    EXPECT_EQ(tb::next_revision(5, 3), 6u);
    EXPECT_EQ(tb::next_revision(5, 9), 9u);
    EXPECT_EQ(tb::next_revision(u64_max - 1, 0), u64_max);
    EXPECT_EQ(message_of<std::overflow_error>([] { tb::next_revision(u64_max, 1); }), "TurbidDomain revision overflow");
}

// SetUp builds a domain of two owners, and the tests then edit `domain` and call rebuild(). The
// domain key stays the same unless a test changes it, so the store finds the resident domain again
// and decides whether to relabel, extend or resample it.
class DomainStore : public testing::Test {
protected:
    Domain domain = two_cube_domain();
    tb::TurbidDomainStore store;
    std::uint64_t id = 0;
    tb::TurbidDomainSummary first{};

    void SetUp() override {
        // The budget counts samples per owner: 8 give 16 in all, with the first owner at indices 0
        // to 7 and the second at 8 to 15.
        domain.scalars.sampling_config.sample_budget = 8;
        first = store.build_domain(domain.descriptor(), fake_sampler);
        id = first.domain_id;
    }
    const tb::TurbidDomain& entry() { return store.domain_by_id(id); }
    tb::TurbidDomainSummary rebuild() { return store.build_domain(domain.descriptor(), fake_sampler); }
};

TEST_F(DomainStore, NewDomainSummary) {
    EXPECT_EQ(first.domain_key, 7u);
    EXPECT_EQ(first.owner_count, 2u);
    EXPECT_EQ(first.sample_count, 16u);
    EXPECT_EQ(first.requested_sample_budget, 8u);
    EXPECT_EQ(first.resident_sample_budget, 8u);
    EXPECT_EQ(first.build_count, 1u);
    EXPECT_EQ(first.extension_count, 0u);
    EXPECT_EQ(first.resident_revision, 1u);
    EXPECT_EQ(first.executor, "test.cpp.turbid_sampling");
    EXPECT_TRUE(first.native);
    EXPECT_EQ(store.sorted_domain_ids(), std::vector<std::uint64_t>{id});
}

TEST_F(DomainStore, NewPropertyIdsRelabelWithoutResampling) {
    const auto fingerprint = entry().geometry_fingerprint;
    // Only the second owner's ids change. Sample 8 is its first sample and must carry the new id,
    // while sample 7, the last of the first owner, keeps 0.
    domain.components[1].property_ids = {4, 3, 2, 1};
    const auto s = rebuild();
    EXPECT_EQ(s.domain_id, id);
    EXPECT_EQ(s.build_count, 1u);
    EXPECT_EQ(s.resident_revision, 2u);
    // Property ids are not part of the geometry fingerprint; if they were, this request would
    // count as new geometry and resample.
    EXPECT_EQ(entry().geometry_fingerprint, fingerprint);
    EXPECT_EQ(entry().samples.samples[8].property_ids[0], 4u);
    EXPECT_EQ(entry().samples.samples[7].property_ids[0], 0u);
    EXPECT_EQ(rebuild().resident_revision, 2u);  // the same request again changes nothing resident
}

TEST_F(DomainStore, RevisionsOfARebuildWithoutNewSamples) {
    // Three revisions are raised while geometry, seed and budget stay as they were. Only the
    // transport revision is taken over.
    domain.scalars.transport_revision = 6;
    domain.scalars.domain_revision = 9;
    domain.scalars.sampling_revision = 4;
    auto s = rebuild();
    EXPECT_EQ(s.transport_revision, 6u);
    EXPECT_EQ(s.domain_revision, 1u);  // domain and geometry revisions keep the stored values
    EXPECT_EQ(s.sampling_revision, 1u);
    domain.scalars.transport_revision = 2;
    EXPECT_EQ(rebuild().transport_revision, 6u);  // never falls
    // The bin count belongs to the sampling configuration but does not call for new samples. The
    // sampling revision now advances to the larger of 1 + 1 and the requested 4, while the
    // resident revision stays at 1.
    domain.scalars.sampling_config.orientation_phi_bins = 16;
    s = rebuild();
    EXPECT_EQ(s.sampling_revision, 4u);
    EXPECT_EQ(entry().samples.config.orientation_phi_bins, 16u);
    EXPECT_EQ(s.resident_revision, 1u);
}

TEST_F(DomainStore, NewSeedResamples) {
    // The seed decides which samples are drawn, so a new one forces a full build. The domain and
    // sampling revisions advance with it, but the geometry revision stays because the boxes did
    // not change.
    domain.scalars.sampling_config.seed = 3;
    auto s = rebuild();
    EXPECT_EQ(s.build_count, 2u);
    EXPECT_EQ(s.resident_revision, 2u);
    EXPECT_EQ(s.domain_revision, 2u);
    EXPECT_EQ(s.geometry_revision, 1u);
    EXPECT_EQ(s.sampling_revision, 2u);
    domain.scalars.sampling_config.seed = 4;
    // Along with a resampling, a higher requested geometry revision is accepted even though the
    // geometry itself is the same.
    domain.scalars.geometry_revision = 5;
    EXPECT_EQ(rebuild().geometry_revision, 5u);
}

TEST_F(DomainStore, NewGeometryResamples) {
    domain.components[0].leaf_area_density = 3;
    const auto s = rebuild();
    EXPECT_EQ(s.domain_id, id);
    EXPECT_EQ(s.geometry_revision, 2u);
    EXPECT_EQ(s.build_count, 2u);
    // The expected weight is the density 3 shared among the owner's 8 samples, 0.375.
    EXPECT_FLOAT_EQ(entry().samples.samples[0].weight, 3.0f / 8.0f);
}

TEST_F(DomainStore, LargerBudgetExtendsAndKeepsTheRequestsOtherChanges) {
    // Raising only the budget extends the resident samples: build_count stays at 1 while
    // extension_count rises. The revision and property ids in the same request must still take
    // effect.
    domain.scalars.sampling_config.sample_budget = 16;
    domain.scalars.illumination_revision = 3;
    domain.components[0].property_ids = {9, 9, 9, 9};
    const auto s = rebuild();
    EXPECT_EQ(s.extension_count, 1u);
    EXPECT_EQ(s.build_count, 1u);
    EXPECT_EQ(s.sample_count, 32u);
    EXPECT_EQ(s.resident_sample_budget, 16u);
    EXPECT_EQ(s.illumination_revision, 3u);
    // With 16 samples per owner, index 15 is the last of the first owner. It is one of the added
    // samples, so the new ids must reach those too and not only the old prefix.
    EXPECT_EQ(entry().samples.samples[15].property_ids[0], 9u);
    EXPECT_EQ(entry().definition.components[0].property_ids[0], 9u);
    EXPECT_GT(s.resident_revision, 1u);
    EXPECT_EQ(s.sampling_revision, 2u);
}

TEST_F(DomainStore, Extension) {
    tb::TurbidSamplingConfig config = entry().samples.config;
    // A budget below the resident one is recorded as requested, but no samples are dropped and the
    // resident revision does not move.
    config.sample_budget = 4;
    auto s = store.extend_domain(id, config, fake_sampler);
    EXPECT_EQ(s.requested_sample_budget, 4u);
    EXPECT_EQ(s.resident_sample_budget, 8u);
    EXPECT_EQ(s.resident_revision, 1u);

    // This must be a copy, since the extension below changes the domain's sample set.
    const auto old_samples = entry().samples.samples;
    config.sample_budget = 12;
    s = store.extend_domain(id, config, fake_sampler);
    EXPECT_EQ(s.extension_count, 1u);
    EXPECT_EQ(s.resident_revision, 2u);
    EXPECT_EQ(s.sampling_revision, 2u);
    // With 12 samples per owner the second owner starts at index 12, where it started at 8 before.
    // Its first sample must keep its identity although its position moved.
    EXPECT_EQ(entry().samples.samples[12].sample_id, old_samples[8].sample_id);  // second owner's prefix

    config.seed = 1;
    EXPECT_EQ(message_of<std::invalid_argument>([&] { store.extend_domain(id, config, fake_sampler); }),
              "Changing the Turbid seed requires a domain rebuild");
    // The configuration still carries the changed seed, so the stale message also shows that the
    // identifier is checked before the seed.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { store.extend_domain(id + 1000, config, fake_sampler); }), stale);
}

TEST_F(DomainStore, ExtensionMustKeepTheAcceptedPrefix) {
    // The sampler swaps two samples that the first owner already holds. Their count and owner are
    // right, so only a comparison with the resident prefix can notice the change.
    const auto reordering = [](const tb::TurbidDomainDescriptor& d) {
        tb::TurbidSampleSet set = fake_sampler(d);
        std::swap(set.samples[0], set.samples[1]);
        return set;
    };
    tb::TurbidSamplingConfig config = entry().samples.config;
    config.sample_budget = 9;
    EXPECT_EQ(message_of<std::runtime_error>([&] { store.extend_domain(id, config, reordering); }),
              "Native Turbid extension changed an accepted sample prefix. No fallback was performed.");
    // The refused extension must leave the resident set as it was, so the check has to come before
    // the new samples are stored.
    EXPECT_EQ(entry().samples.config.sample_budget, 8u);
}

TEST_F(DomainStore, RetainDomains) {
    // A second key adds a second domain next to the one from SetUp.
    domain.scalars.domain_key = 8;
    const std::uint64_t other = rebuild().domain_id;
    store.relations.relation_revision = 3;
    // An identifier that the store does not hold is ignored rather than refused.
    store.retain_domains({other, 123456});
    EXPECT_EQ(store.sorted_domain_ids(), std::vector<std::uint64_t>{other});
    store.retain_domains({});
    EXPECT_TRUE(store.domains.empty());
    // The key index has to be emptied with the domains, or a later build with the same key would
    // be led to a domain that is gone. The relation revision survives.
    EXPECT_TRUE(store.domain_keys.empty());
    EXPECT_EQ(store.relations.relation_revision, 3u);
}

TEST_F(DomainStore, CopiesAreIndependent) {
    tb::TurbidDomainStore staged = store;
    domain.scalars.sampling_config.seed = 11;
    staged.build_domain(domain.descriptor(), fake_sampler);
    EXPECT_EQ(store.summary(id).build_count, 1u);
    EXPECT_EQ(staged.summary(id).build_count, 2u);
    // The descriptor points into the vertex array of its own definition. In a copied store it must
    // point to the copy's array, or it would read memory owned by the other store.
    EXPECT_EQ(staged.domain_by_id(id).definition.descriptor.vertices.data,
              staged.domain_by_id(id).definition.vertices.data());
}

}  // namespace
