// Sampling plans, the leaf-area sample record and sample pools.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <unordered_map>

#include "test_turbid_fixtures.h"
#include "turbid/sample_pool.h"
#include "turbid/sampling_plan.h"

namespace {

using namespace turbid_test;
namespace tb = vorn::turbid;

// The expected values follow from density 2 and volume 1: the leaf area of 2 is shared by 512
// samples, and the default limit allows 1024 candidates per sample. The 36 world triangle entries
// are 12 triangles with 3 corners each.
TEST(SamplingPlan, UnitCubeAtPreviewQuality) {
    Domain d = cube_domain();
    const tb::TurbidSamplingPlan plan = tb::build_sampling_plan(d.descriptor());
    ASSERT_EQ(plan.owners.size(), 1u);
    const auto& owner = plan.owners[0];
    EXPECT_EQ(plan.config.sample_budget, 512u);
    EXPECT_EQ(plan.candidate_limit, 512u * 1024u);
    EXPECT_DOUBLE_EQ(owner.volume, 1.0);
    EXPECT_EQ(owner.sample_weight, 2.0f / 512.0f);
    EXPECT_EQ(owner.world_triangles.size(), 36u);
    EXPECT_EQ(owner.stable_owner_tag, tb::stable_owner_tag(1, 1));
    EXPECT_EQ(owner.stream_key, tb::owner_stream_key(0, 1, 1));

    // The seed changes the random stream but not the owner tag, so sample ids stay comparable
    // between seeds. A non-zero candidate_limit replaces the default derived from the budget.
    d.scalars.sampling_config.seed = 99;
    d.scalars.candidate_limit = 77;
    const tb::TurbidSamplingPlan reseeded = tb::build_sampling_plan(d.descriptor());
    EXPECT_EQ(reseeded.owners[0].stable_owner_tag, owner.stable_owner_tag);
    EXPECT_NE(reseeded.owners[0].stream_key, owner.stream_key);
    EXPECT_EQ(reseeded.candidate_limit, 77u);
}

// 4194303 * 1024 = 4294966272, which is 1024 below 2^32. One more sample in the budget would give
// exactly 2^32 and no longer fit.
TEST(SamplingPlan, DefaultCandidateLimitAtTheLargestBudgetFits32Bits) {
    Domain d = cube_domain();
    d.scalars.sampling_config.sample_budget = 4194303;
    EXPECT_EQ(tb::build_sampling_plan(d.descriptor()).candidate_limit, 4294966272u);
}

TEST(SamplingPlan, MirroredInsideOutCubeHasPositiveVolume) {
    Domain d;
    add_cube(d.mesh, {0, 0, 0}, 1);
    // The mirrored x axis maps the mesh range [0, 1] to [-1, 0], so the world bounds have to be
    // given that way.
    d.components.push_back(make_component(1, {-1, 0, 0}, {0, 1, 1}));
    d.components[0].object_to_world[0] = -1;
    // Mirroring also reverses the winding as seen in world space. The -1 declares this, and the
    // volume still comes out as +1.
    d.components[0].closed_orientation = -1;
    const auto plan = tb::build_sampling_plan(d.descriptor());
    EXPECT_DOUBLE_EQ(plan.owners[0].volume, 1.0);
    EXPECT_TRUE(plan.owners[0].contains({-0.5f, 0.5f, 0.5f}));
    EXPECT_FALSE(plan.owners[0].contains({0.5f, 0.5f, 0.5f}));
}

TEST(SamplingPlan, ContainmentCountsTheBoundaryAsInside) {
    Domain d;
    add_cube(d.mesh, {0, 0, 0}, 1);
    d.components.push_back(make_component(1));
    // The owner is copied with auto because the plan is a temporary that ends with this statement.
    const auto owner = tb::build_sampling_plan(d.descriptor()).owners[0];
    EXPECT_TRUE(owner.contains({0.5f, 0.5f, 0.5f}));
    EXPECT_TRUE(owner.contains({0.5f, 0.5f, 1.0f}));  // on a face
    EXPECT_TRUE(owner.contains({1.0f, 1.0f, 0.3f}));  // on an edge
    EXPECT_FALSE(owner.contains({0.5f, 0.5f, 1.001f}));
    EXPECT_FALSE(owner.contains({3, -2, 0.5f}));
}

// An empty error means that the plan must build. The overflow flag selects the exception type, and
// since message_of lets other types escape, a right message in the wrong class still fails.
struct PlanCase {
    const char* name;
    std::function<void(Domain&)> edit;
    const char* error;
    bool overflow;
};

// gtest finds this by argument-dependent lookup and prints the case name instead of the raw bytes
// of the struct.
void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class PlanFailures : public testing::TestWithParam<PlanCase> {};

TEST_P(PlanFailures, Refused) {
    Domain d = cube_domain();
    GetParam().edit(d);
    const auto run = [&] { tb::build_sampling_plan(d.descriptor()); };
    if (GetParam().overflow) {
        EXPECT_EQ(message_of<std::overflow_error>(run), GetParam().error);
    } else {
        EXPECT_EQ(message_of<std::invalid_argument>(run), GetParam().error);
    }
}

// Entries 0, 5 and 10 are the diagonal of the matrix. The bounds must shrink with it, or the
// bounds check would refuse the cube before the leaf area is tested.
void scale_cube(Domain& d, float s) {
    for (int k : {0, 5, 10}) d.components[0].object_to_world[k] = s;
    d.components[0].bounds_max = {s, s, s};
}

// The first two cases bracket the bounds tolerance: an excess of 5e-6 on a unit cube passes and
// 2e-5 is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, PlanFailures,
    testing::Values(
        PlanCase{"bounds_just_inside_tolerance", [](Domain& d) { d.components[0].bounds_max[0] = 1.000005f; }, "",
                 false},
        PlanCase{"bounds_beyond_tolerance", [](Domain& d) { d.components[0].bounds_max[0] = 1.00002f; },
                 "Turbid component bounds do not match closed triangle boundary", false},
        PlanCase{"sampling_revision_zero", [](Domain& d) { d.scalars.sampling_revision = 0; },
                 "sampling revision must be non-zero", false},
        PlanCase{"leaf_area_beyond_float",
                 [](Domain& d) {
                     // The volume is 10, so the leaf area is 10 * 1e38 = 1e39. That exceeds the
                     // largest float, about 3.4e38, although each input is finite.
                     d.components[0].object_to_world[0] = 10;
                     d.components[0].bounds_max[0] = 10;
                     d.components[0].leaf_area_density = 1e38f;
                 },
                 "Turbid target leaf area and sample weight must be finite, positive, and float-representable", true},
        PlanCase{"leaf_area_rounds_to_zero",
                 [](Domain& d) {
                     // The volume is 1e-15 and the leaf area 1e-50, below the smallest positive
                     // float of about 1.4e-45, so it would round to zero.
                     scale_cube(d, 1e-5f);
                     d.components[0].leaf_area_density = 1e-35f;
                 },
                 "Turbid target leaf area and sample weight must be finite, positive, and float-representable", true},
        PlanCase{"inverted_cube",
                 [](Domain& d) {
                     // The mesh is replaced, not extended, so the inward cube is the only shell
                     // and contradicts the component's declared orientation.
                     d.mesh = Mesh{};
                     add_cube(d.mesh, {0, 0, 0}, 1, true);
                 },
                 "Turbid connected shell orientation does not match outer/cavity nesting semantics", false}));

// Owners whose identifiers differ but whose tags (or stream keys) hash alike, found by a birthday search.
template <class Hash>
std::pair<std::uint64_t, std::uint64_t> colliding_instances(Hash hash) {
    // Maps each hash to the first i that gave it. About 4.2 million values in a 32-bit range give
    // some 2000 colliding pairs on average, so the search ends long before the limit; {0, 0} would
    // mean that none was found.
    std::unordered_map<std::uint32_t, std::uint64_t> seen;
    for (std::uint64_t i = 1; i < (1u << 22); ++i) {
        // emplace keeps an existing entry, so on a repeat it->second is the earlier value and i
        // the later one.
        const auto [it, fresh] = seen.emplace(hash(i), i);
        if (!fresh) return {it->second, i};
    }
    return {0, 0};
}

TEST(SamplingPlan, HashCollisionsAreRefused) {
    // Each hash is a bijection of one identifier, so the search varies instance and component together.
    const auto tags = colliding_instances([](std::uint64_t i) { return tb::stable_owner_tag(i, i); });
    Domain d = two_cube_domain();
    for (int k = 0; k < 2; ++k) {
        // Both identifiers get the same value because the search hashed (i, i).
        d.components[k].instance_id = d.components[k].component_id = k == 0 ? tags.first : tags.second;
    }
    // The stream keys must differ here, so that the refusal below can only come from the tags.
    ASSERT_NE(tb::owner_stream_key(0, tags.first, tags.first), tb::owner_stream_key(0, tags.second, tags.second));
    EXPECT_EQ(message_of<std::invalid_argument>([&] { tb::build_sampling_plan(d.descriptor()); }),
              "Turbid stable owner tag collision; no ambiguous sample IDs were generated");

    // The stream key also depends on the seed, so the search uses 0, the seed with which the
    // domain's plan is built.
    const auto keys = colliding_instances([](std::uint64_t i) { return tb::owner_stream_key(0, i, i); });
    for (int k = 0; k < 2; ++k) {
        d.components[k].instance_id = d.components[k].component_id = k == 0 ? keys.first : keys.second;
    }
    EXPECT_EQ(message_of<std::invalid_argument>([&] { tb::build_sampling_plan(d.descriptor()); }),
              "Turbid owner stream key collision; no correlated native sampling streams were launched");
}

// Pins the size and two field offsets, so that inserting or reordering fields cannot silently
// shift the record.
TEST(LeafAreaSample, DeviceLayoutIs96Bytes) {
    EXPECT_EQ(sizeof(tb::TurbidLeafAreaSample), 96u);
    EXPECT_EQ(offsetof(tb::TurbidLeafAreaSample, weight), 32u);
    EXPECT_EQ(offsetof(tb::TurbidLeafAreaSample, property_ids), 64u);
}

// The edit can damage the samples or change the domain after sampling. An empty error means that
// validation must pass.
struct PoolCase {
    const char* name;
    std::function<void(tb::TurbidSampleSet&, Domain&)> edit;
    const char* error;
};

void PrintTo(const PoolCase& c, std::ostream* os) { *os << c.name; }

class SamplePool : public testing::TestWithParam<PoolCase> {};

TEST_P(SamplePool, AgainstDomain) {
    Domain d = two_cube_domain();
    // Two owners with 4 samples each give samples 0 to 3 for the first and 4 to 7 for the second.
    d.scalars.sampling_config.sample_budget = 4;
    tb::TurbidSampleSet set = fake_sampler(d.descriptor());
    GetParam().edit(set, d);
    // Built outside message_of, so an exception from of() fails the test; the expected refusal has
    // to come from validate_against_domain. The descriptor is taken anew there and sees the edit.
    const tb::TurbidSamplePool pool = tb::TurbidSamplePool::of(set);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { pool.validate_against_domain(d.descriptor()); }),
              GetParam().error);
}

// Offsets {0, 3, 8} keep the total of 8 samples but split it 3 to 5, while pop_back leaves 7, so
// the two cases reach different checks. The normal cases bracket the tolerance: 1.00004 passes and
// 1.0001 fails. A NaN weight is reported as non-finite, not as non-positive. A changed sampling
// revision is accepted, whereas a changed geometry revision is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, SamplePool,
    testing::Values(
        PoolCase{"valid", [](tb::TurbidSampleSet&, Domain&) {}, ""},
        PoolCase{"repeated_sample_id", [](tb::TurbidSampleSet& s, Domain&) { s.samples[2].sample_id = s.samples[1].sample_id; },
                 "duplicate or missing stable sample id"},
        PoolCase{"missing_sample_id", [](tb::TurbidSampleSet& s, Domain&) { s.samples[0].sample_id = tb::no_id; },
                 "duplicate or missing stable sample id"},
        PoolCase{"uneven_owner_offsets", [](tb::TurbidSampleSet& s, Domain&) { s.owner_offsets[1] = 3; },
                 "each Turbid owner must contain its accepted sample budget"},
        PoolCase{"count_not_budget", [](tb::TurbidSampleSet& s, Domain&) { s.samples.pop_back(); },
                 "Turbid sample count must equal the accepted budget per owner"},
        PoolCase{"normal_1_00004", [](tb::TurbidSampleSet& s, Domain&) { s.samples[5].normal[2] = 1.00004f; }, ""},
        PoolCase{"normal_1_0001", [](tb::TurbidSampleSet& s, Domain&) { s.samples[5].normal[2] = 1.0001f; },
                 "sample leaf normal must be normalized"},
        PoolCase{"weight_zero", [](tb::TurbidSampleSet& s, Domain&) { s.samples[3].weight = 0; },
                 "sample leaf-area weight must be positive"},
        PoolCase{"weight_nan",
                 [](tb::TurbidSampleSet& s, Domain&) { s.samples[3].weight = std::numeric_limits<float>::quiet_NaN(); },
                 "sample leaf-area weight contains a non-finite value"},
        PoolCase{"position_inf",
                 [](tb::TurbidSampleSet& s, Domain&) { s.samples[3].position[1] = std::numeric_limits<float>::infinity(); },
                 "sample position contains a non-finite value"},
        PoolCase{"foreign_owner_sample", [](tb::TurbidSampleSet& s, Domain&) { s.samples[0].medium_id = 5; },
                 "Turbid sample does not match its stable owner"},
        PoolCase{"owners_share_a_medium",
                 [](tb::TurbidSampleSet& s, Domain&) { s.owners[1].medium_id = s.owners[0].medium_id; },
                 "duplicate Turbid sample owner medium id"},
        PoolCase{"sampling_revision_differs", [](tb::TurbidSampleSet&, Domain& d) { d.scalars.sampling_revision = 5; }, ""},
        PoolCase{"geometry_revision_differs", [](tb::TurbidSampleSet&, Domain& d) { d.scalars.geometry_revision = 5; },
                 "geometry revision mismatch"},
        PoolCase{"property_ids_differ", [](tb::TurbidSampleSet&, Domain& d) { d.components[1].property_ids[3] = 8; },
                 "Turbid sample property ids do not match domain component"},
        PoolCase{"owners_swapped",
                 [](tb::TurbidSampleSet&, Domain& d) { std::swap(d.components[0].instance_id, d.components[1].instance_id); },
                 "Turbid sample owner is incompatible with domain descriptor"}));

}  // namespace
