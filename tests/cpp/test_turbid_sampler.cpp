// Native Turbid sampling: the per-index candidate algorithm, the driver's checks of generator output and
// the CPU sampler's reproducibility.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <numbers>
#include <set>
#include <span>
#include <vector>

#include "resident/embree_turbid_sampling.h"
#include "resident/turbid_candidate_math.h"
#include "resident/turbid_sampling_driver.h"
#include "test_turbid_fixtures.h"

namespace {

using namespace turbid_test;
namespace tb = vorn::turbid;
using tb::SobolAxis;
using tb::TurbidCandidate;

// Appended to the expected driver messages. The leading space separates it from the period that
// ends them. The identity error has no such suffix.
constexpr const char* no_fallback = " No fallback was performed.";

// Unscrambled Sobol points of scipy.stats.qmc (Joe-Kuo directions, Gray-code order) at 32 bits, for the
// dimensions the sampler uses: 1, 2, 3, 4 and 6.
TEST(SobolDirections, MatchTheJoeKuoSequence) {
    const struct {
        std::uint32_t index;
        std::uint32_t coordinates[5];
    } points[] = {
        {1, {0x80000000u, 0x80000000u, 0x80000000u, 0x80000000u, 0x80000000u}},
        {5, {0xE0000000u, 0xE0000000u, 0x20000000u, 0x60000000u, 0xA0000000u}},
        {13, {0xD0000000u, 0xB0000000u, 0xD0000000u, 0x10000000u, 0xF0000000u}},
        {100, {0x6A000000u, 0x42000000u, 0xC6000000u, 0xBA000000u, 0xBE000000u}},
        {1000, {0x38400000u, 0x18C00000u, 0x84C00000u, 0xAD400000u, 0xE8400000u}},
        {123457, {0x86C88000u, 0xAEC88000u, 0xCEA88000u, 0xF3478000u, 0xB4088000u}},
    };
    // The order here must match the columns of coordinates above, since both are indexed by a.
    const SobolAxis axes[5] = {SobolAxis::x, SobolAxis::y, SobolAxis::z, SobolAxis::zenith, SobolAxis::azimuth};
    for (const auto& p : points) {
        for (int a = 0; a < 5; ++a) {
            // The table holds plain indices and the conversion happens here. Index 5 (101b) has
            // Gray code 111b, so on the x axis the top three bits are set, giving 0xE0000000.
            EXPECT_EQ(tb::sobol_coordinate(axes[a], tb::gray_code(p.index)), p.coordinates[a])
                << "index " << p.index << " axis " << a;
        }
    }
}

TEST(ScrambleBits, IsANestedBijection) {
    // Values that share their top k bits keep a shared top k bits, and no two values collide.
    const std::uint32_t key = 0x1234567u;
    std::set<std::uint32_t> seen;
    for (std::uint32_t low = 0; low < 4096; ++low) {
        // The 4096 inputs share their top 20 bits and differ in the low 12.
        const std::uint32_t value = 0xABC00000u | low;
        const std::uint32_t out = tb::scramble_bits(value, key, 3);
        // The shift leaves the top 12 bits, which are 0xABC in every input, so the scrambled
        // prefix must equal that of the input with low = 0.
        EXPECT_EQ(out >> 20, tb::scramble_bits(0xABC00000u, key, 3) >> 20);
        // insert reports false for a value already present, so two inputs with the same output
        // fail here.
        EXPECT_TRUE(seen.insert(out).second);
    }
    // A zero input must still depend on both the key and the third argument.
    EXPECT_NE(tb::scramble_bits(0, key, 0), tb::scramble_bits(0, key, 1));
    EXPECT_NE(tb::scramble_bits(0, key, 0), tb::scramble_bits(0, key + 1, 0));
}

TEST(UnitInterval, StaysStrictlyInsideZeroOne) {
    // Zero maps to half of a 2^-32 step, so the result is not 0 and stays usable where an open
    // interval is needed.
    EXPECT_EQ(tb::unit_interval(0), 0x1p-33f);
    // This is 1 - 2^-24, the largest float below 1. A value such as 1 - 2^-33 would round to 1.0f
    // in single precision.
    EXPECT_EQ(tb::unit_interval(0xFFFFFFFFu), 0.99999994f);
    EXPECT_EQ(tb::unit_interval(0x80000000u), 0.5f);
}

TEST(CordicAbsSin, FollowsTheSineWithinItsResolution) {
    EXPECT_EQ(tb::cordic_abs_sin(0), 0u);
    for (int k = -40; k <= 40; ++k) {
        const double angle = k * (std::numbers::pi / 2) / 40;
        // Angles are fixed point with 30 fractional bits. The largest, pi/2, becomes about 1.69e9
        // and still fits a signed 32-bit integer.
        const auto z = static_cast<std::int32_t>(std::llround(angle * 0x1p30));
        const double expected = std::abs(std::sin(angle)) * 0x1p30;
        // 24 steps resolve the angle to about atan(2^-23): a few hundred units of 2^-30.
        EXPECT_NEAR(static_cast<double>(tb::cordic_abs_sin(z)), expected, 400.0) << angle;
    }
}

// de Wit cumulative distributions: planophile, erectophile, plagiophile, extremophile.
double de_wit_cdf(int distribution, double theta) {
    // Each branch runs from 0 at theta = 0 to 1 at pi/2, where the sine terms vanish and 2/pi *
    // pi/2 remains.
    const double two_over_pi = 2 / std::numbers::pi;
    switch (distribution) {
        case 1: return two_over_pi * (theta + std::sin(2 * theta) / 2);
        case 2: return two_over_pi * (theta - std::sin(2 * theta) / 2);
        case 3: return two_over_pi * (theta - std::sin(4 * theta) / 4);
        // Also takes any number outside 1 to 3; the caller passes 1 to 4, so here it stands for
        // extremophile.
        default: return two_over_pi * (theta + std::sin(4 * theta) / 4);
    }
}

TEST(DeWitCdfFixed, MatchesThePublishedDistributionsAndIsMonotone) {
    for (std::uint8_t distribution = 1; distribution <= 4; ++distribution) {
        EXPECT_EQ(tb::de_wit_cdf_fixed(distribution, 0), 0u);
        std::uint32_t previous = 0;
        // The 64-bit counter lets the loop end. The last angle tested is 0xFFFFFF00, and the next
        // step passes 2^32, which would wrap a 32-bit counter back to small angles.
        for (std::uint64_t a = 0; a <= 0xFFFFFFFFull; a += 0x00FFFFFFull) {
            const std::uint32_t value = tb::de_wit_cdf_fixed(distribution, static_cast<std::uint32_t>(a));
            // A 32-bit angle code is a fraction of pi/2, so 0x80000000 means pi/4. CDF values use
            // the same 2^32 scale.
            const double theta = static_cast<double>(a) * (std::numbers::pi / 2) / 0x1p32;
            EXPECT_NEAR(value / 0x1p32, de_wit_cdf(distribution, theta), 1e-6) << int(distribution) << " " << a;
            // The inverse relies on this order: without it, the smallest angle reaching u would
            // not separate angles below u from those at or above it.
            EXPECT_GE(value, previous);
            previous = value;
        }
        // Rounding may leave the top of the CDF short of full scale, but by less than 4096 units
        // of 2^-32.
        EXPECT_GE(tb::de_wit_cdf_fixed(distribution, 0xFFFFFFFFu), 0xFFFFF000u);
    }
}

TEST(DeWitInverse, FindsTheSmallestAngleAndNeverWraps) {
    for (std::uint8_t distribution = 1; distribution <= 4; ++distribution) {
        // Zero is left out because the check below evaluates a - 1. For u of at least 1 the answer
        // is at least 1, as the CDF is 0 at angle 0. The largest u here stays below the 0xFFFFF000
        // that the CDF is known to reach.
        for (const std::uint32_t u : {1u, 0x12345678u, 0x80000000u, 0xF0000000u}) {
            const std::uint32_t a = tb::de_wit_inverse_fixed(distribution, u);
            // Together the two checks pin down the smallest angle: a reaches u, and its
            // predecessor does not.
            EXPECT_GE(tb::de_wit_cdf_fixed(distribution, a), u);
            EXPECT_LT(tb::de_wit_cdf_fixed(distribution, a - 1), u);
        }
        EXPECT_EQ(tb::de_wit_inverse_fixed(distribution, 0), 0u);
    }
    // The extremophile CDF stops short of 2^32 - 1; the largest u maps to the top of the range (pi/2).
    ASSERT_LT(tb::de_wit_cdf_fixed(4, 0xFFFFFFFFu), 0xFFFFFFFFu);
    EXPECT_EQ(tb::de_wit_inverse_fixed(4, 0xFFFFFFFFu), 0xFFFFFFFFu);
}

TEST(DeWitNormal, IsAUnitUpperHemisphereNormal) {
    // Covers 0 and 5 as well as the four distributions that have a fixed-point CDF above.
    for (std::uint8_t distribution = 0; distribution <= 5; ++distribution) {
        for (std::uint32_t i = 0; i < 200; ++i) {
            float n[3];
            // ASSERT rather than EXPECT, because n is uninitialized until the call succeeds.
            ASSERT_TRUE(tb::sample_de_wit_normal(distribution, i, 0xC0FFEEu, n));
            EXPECT_NEAR(n[0] * n[0] + n[1] * n[1] + n[2] * n[2], 1.0f, 1e-6f);
            EXPECT_GE(n[2], 0.0f);
        }
    }
}

// A generator that writes valid, accepted candidates at the box centre, with one record spoiled.
struct ScriptedGenerator {
    // The default cannot equal a 32-bit candidate index, so no record is spoiled. Tests pass ~0ull
    // for the same effect.
    std::uint64_t spoil_index = std::numeric_limits<std::uint64_t>::max();
    // Selects the case in operator(); it matters only for the record at spoil_index.
    int fault = 0;
    std::uint32_t accept_every = 1;  // accept candidates whose index is a multiple of this
    // Optional log of (first index, batch size) for each call. It is not owned, so the vector must
    // outlive the generator.
    std::vector<std::pair<std::uint32_t, std::size_t>>* batches = nullptr;

    // Fills index, position and status. The normal keeps what the span already held, except that
    // fault 4 overwrites one component.
    void operator()(const tb::TurbidOwnerSamplingPlan& owner, std::uint32_t first, std::span<TurbidCandidate> out) {
        if (batches != nullptr) batches->push_back({first, out.size()});
        for (std::size_t j = 0; j < out.size(); ++j) {
            TurbidCandidate& c = out[j];
            // Indices run on across batches and do not restart at 0 in each one.
            c.index = first + static_cast<std::uint32_t>(j);
            for (int a = 0; a < 3; ++a) {
                c.position[a] = 0.5f * (owner.component.bounds_min[a] + owner.component.bounds_max[a]);
            }
            // Index 0 is a multiple of any accept_every, so the first candidate is accepted.
            c.status = c.index % accept_every == 0 ? 1u : 0u;
            if (c.index != spoil_index) continue;
            switch (fault) {
                case 0: c.index += 1; break;
                case 1: c.status = 3; break;
                // The record is also marked as rejected, so the test shows that non-finite data is
                // reported even for a candidate that would not be kept.
                case 2: c.status = 0, c.position[1] = std::numeric_limits<float>::quiet_NaN(); break;
                // Status 2 lies inside the ABI but reports a failed normal transform, so it draws
                // a different message from status 3.
                case 3: c.status = 2; break;
                case 4: c.normal[2] = 1.001f; break;
                case 5: c.position[0] = 5.0f; break;
                default: break;
            }
        }
    }
};

// A valid identity: InvalidIdentityFailsAfterSampling shows that clearing either native or the
// executor name makes the driver refuse it.
vorn::ExecutionIdentity test_identity() {
    vorn::ExecutionIdentity identity;
    identity.backend = vorn::NativeBackend::embree;
    identity.executor = "test.cpp.turbid_sampling";
    identity.native = true;
    return identity;
}

struct DriverFault {
    int fault;
    const char* message;
};

class SamplingDriverFaults : public testing::TestWithParam<DriverFault> {};

TEST_P(SamplingDriverFaults, FirstBadRecordDecides) {
    Domain d = cube_domain();
    // Records 0 to 2 supply three of the eight samples needed, so the driver must go on to the
    // spoiled record 3.
    d.scalars.sampling_config.sample_budget = 8;
    ScriptedGenerator generator{3, GetParam().fault};
    EXPECT_EQ(message_of<std::runtime_error>(
                  [&] { tb::execute_sampling_plan(d.descriptor(), test_identity(), generator); }),
              std::string(GetParam().message) + no_fallback);
}

// The numbers pair each message with a case of the switch in ScriptedGenerator and must be changed
// together with it.
INSTANTIATE_TEST_SUITE_P(
    Messages, SamplingDriverFaults,
    testing::Values(DriverFault{0, "Turbid downloaded candidate index is not sequential/in range."},
                    DriverFault{1, "Turbid downloaded candidate status is outside the native ABI."},
                    DriverFault{2, "Turbid downloaded candidate contains non-finite data."},
                    DriverFault{3, "Turbid de Wit LAD transform exhausted its checked attempts."},
                    DriverFault{4, "Turbid downloaded accepted candidate normal is not unit length."},
                    DriverFault{5, "Turbid downloaded accepted candidate is outside the closed boundary."}));

TEST(SamplingDriver, BatchesAndEarlyStop) {
    Domain d = cube_domain();
    d.scalars.sampling_config.sample_budget = 1;
    std::vector<std::pair<std::uint32_t, std::size_t>> batches;
    // The budget is met by record 0, so the spoiled record 2 of the same batch is never examined.
    ScriptedGenerator generator{2, 1, 1, &batches};
    const tb::TurbidSampleSet set = tb::execute_sampling_plan(d.descriptor(), test_identity(), generator);
    // The count covers the whole generated batch of 4, although record 0 alone met the budget.
    EXPECT_EQ(set.candidates_tested, std::vector<std::uint32_t>{4});
    EXPECT_EQ(batches.size(), 1u);
    EXPECT_EQ(set.samples.size(), 1u);

    // One candidate in six accepted: budget 4 needs a second batch of 16 that starts at index 16.
    batches.clear();
    d.scalars.sampling_config.sample_budget = 4;
    // The first batch, 0 to 15, accepts 0, 6 and 12. The fourth sample is index 18 in the second
    // batch, which brings the count of tested candidates to 32.
    ScriptedGenerator sparse{~0ull, 0, 6, &batches};
    const tb::TurbidSampleSet two = tb::execute_sampling_plan(d.descriptor(), test_identity(), sparse);
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[1], (std::pair<std::uint32_t, std::size_t>{16, 16}));
    EXPECT_EQ(two.candidates_tested, std::vector<std::uint32_t>{32});
    // The low 32 bits of a sample id hold the candidate index and the high 32 bits the owner tag.
    EXPECT_EQ(two.samples.back().sample_id & 0xFFFFFFFFu, 18u);
    EXPECT_EQ(two.samples.back().sample_id >> 32, tb::stable_owner_tag(1, 1));
}

TEST(SamplingDriver, CandidateLimitBelowOneBatch) {
    Domain d = cube_domain();
    d.scalars.sampling_config.sample_budget = 4;
    // A budget of 4 would ask for 16 candidates, but the limit cuts the batch to 9. Indices 0, 3
    // and 6 are accepted, one short of the budget, and no candidates remain.
    d.scalars.candidate_limit = 9;
    std::vector<std::pair<std::uint32_t, std::size_t>> batches;
    ScriptedGenerator sparse{~0ull, 0, 3, &batches};
    EXPECT_EQ(message_of<std::runtime_error>(
                  [&] { tb::execute_sampling_plan(d.descriptor(), test_identity(), sparse); }),
              std::string("Turbid boundary acceptance was too low for the checked candidate limit.") + no_fallback);
    EXPECT_EQ(batches, (std::vector<std::pair<std::uint32_t, std::size_t>>{{0, 9}}));
}

TEST(SamplingDriver, InvalidIdentityFailsAfterSampling) {
    Domain d = cube_domain();
    d.scalars.sampling_config.sample_budget = 2;
    // The first pass has a name but is not native; the second is native but has an empty name.
    // Each defect alone must be refused.
    for (const bool native : {false, true}) {
        vorn::ExecutionIdentity identity = test_identity();
        identity.native = native;
        if (native) identity.executor.clear();
        std::vector<std::pair<std::uint32_t, std::size_t>> batches;
        ScriptedGenerator generator{~0ull, 0, 1, &batches};
        EXPECT_EQ(message_of<std::runtime_error>([&] { tb::execute_sampling_plan(d.descriptor(), identity, generator); }),
                  "Turbid native sampling execution identity is invalid");
        // The generator has already run once, so the identity is checked after sampling and not
        // before.
        EXPECT_EQ(batches.size(), 1u);
    }
}

TEST(CpuSampler, ReproducibleForEveryTeamSizeAndPrefixOfLargerBudgets) {
    Domain d = two_cube_domain();
    d.scalars.sampling_config.sample_budget = 300;
    // Saved because the setting outlives this test and would change the team size of later ones.
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    const tb::TurbidSampleSet serial = vorn::embree::run_native_sampling(d.descriptor());
    omp_set_num_threads(4);
    const tb::TurbidSampleSet parallel = vorn::embree::run_native_sampling(d.descriptor());
    omp_set_num_threads(threads);
    ASSERT_EQ(serial.samples.size(), parallel.samples.size());
    for (std::size_t i = 0; i < serial.samples.size(); ++i) {
        // Comparing bytes is stricter than comparing floats: 0.0 and -0.0 would count as
        // different.
        EXPECT_EQ(std::memcmp(&serial.samples[i], &parallel.samples[i], sizeof(tb::TurbidLeafAreaSample)), 0) << i;
    }
    EXPECT_EQ(serial.owner_offsets, parallel.owner_offsets);
    EXPECT_EQ(serial.candidates_tested, parallel.candidates_tested);
    EXPECT_EQ(serial.execution.executor, "embree.cpp.turbid_sampling");

    // A larger budget must add samples without changing those already drawn. This run also uses
    // the restored thread count.
    d.scalars.sampling_config.sample_budget = 700;
    const tb::TurbidSampleSet larger = vorn::embree::run_native_sampling(d.descriptor());
    EXPECT_NO_THROW(serial.verify_extension_prefix(larger));
    // With a budget of 300, samples 0 and 300 carry different owner tags, so the budget applies to
    // each owner separately.
    EXPECT_NE(serial.samples[0].sample_id >> 32, serial.samples[300].sample_id >> 32);
}

}  // namespace
