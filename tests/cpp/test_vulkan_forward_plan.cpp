// Host-side planning of the Vulkan forward photons: the photon batches, the radiation field's tally
// arena and the tallies' unit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <vector>

#include "test_helpers.h"
#include "vulkan/forward_flux.h"
#include "vulkan/pipelines.h"
#include "vulkan/spirv_interface.h"
#include "vulkan/forward_flux_bindings.h"

namespace vk = vorn::vulkan;

namespace {

std::vector<std::uint32_t> batches(std::int64_t n) {
    std::vector<std::uint32_t> out;
    for (std::int64_t offset = 0; offset < n; offset += out.back()) out.push_back(vk::flux_batch_photons(n, offset));
    return out;
}

}  // namespace

TEST(VulkanForwardPlan, PhotonsRunInBatchesOfTwoToTheTwentyOne) {
    EXPECT_EQ(batches(5000000), (std::vector<std::uint32_t>{2097152, 2097152, 805696}));
    EXPECT_EQ(batches(2097152 + 5), (std::vector<std::uint32_t>{2097152, 5}));
    EXPECT_EQ(batches(2097152), (std::vector<std::uint32_t>{2097152}));
    EXPECT_EQ(batches(1), (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(batches(vk::kMaxForwardPhotons).back(), 2097151u);  // 2^32 - 1 = 2047 full batches and one short
    EXPECT_EQ(batches(vk::kMaxForwardPhotons).size(), 2048u);
}

// Each row the program keeps binds a block forward_flux.spv declares; the radiation field binds the flux
// columns it does not keep as 8 dummy bytes and reads nothing of them; the leaf row binds one row of bands
// even without triangles or media; the regions follow the device's alignment.
TEST(VulkanForwardPlan, TalliesBindTheProgramsBlocks) {
    const std::filesystem::path program =
        std::filesystem::path(vorn_test::built_trace_shader()).parent_path() / "forward_flux.spv";
    const auto names = vk::listed_binding_names(vk::read_spirv(program.string()), "forward_flux.spv",
                                                vk::kForwardFluxBindings, true);
    for (const bool field : {false, true}) {
        // 2 x 3 cells, 4 layers of the field, 2 bands, 5 triangles and 1 medium
        const vk::ForwardTallyPlan plan = vk::plan_forward_tallies(field, 6, field ? 4 : 1, 2, 5, 1, 64);
        int bound = 0;
        for (int row = 0; row < vorn::kForwardTallyRowCount; ++row) {
            const vk::ForwardTallyRowPlan& r = plan.rows[row];
            EXPECT_EQ(plan.arena.offsets[row] % 64, 0u) << row;
            if (r.block.empty()) continue;
            ++bound;
            EXPECT_NE(std::find(names->begin(), names->end(), r.block), names->end()) << r.block;
            const bool flux_column = vorn::kForwardTallyRowTable[row].extent == vorn::kExtentColumns;
            EXPECT_EQ(r.kept, !(field && flux_column)) << r.block;
            if (!r.kept) {
                EXPECT_EQ(r.bytes, 8u) << r.block;
            }
        }
        EXPECT_EQ(bound, 13);
        EXPECT_EQ(plan.rows[vorn::kTallyGrid].values, 6u * (field ? 4u : 1u) * 2u);
        EXPECT_EQ(plan.rows[vorn::kTallyGridDirect].block, "GridDirectTally");
        EXPECT_EQ(plan.rows[vorn::kTallyLeaf].values, 12u);
        EXPECT_EQ(plan.leaf_values, 12u);
    }
    const vk::ForwardTallyPlan bare = vk::plan_forward_tallies(false, 1, 1, 3, 0, 0, 4);
    EXPECT_EQ(bare.rows[vorn::kTallyLeaf].values, 0u);
    EXPECT_EQ(bare.rows[vorn::kTallyLeaf].bytes, 8u * 3u);
    EXPECT_TRUE(bare.rows[vorn::kTallyMedium].block.empty());
    EXPECT_EQ(vk::flux_batch_groups(65, 3).x, 2u);
    EXPECT_EQ(vk::flux_batch_groups(65, 3).y, 3u);
}

TEST(VulkanForwardPlan, InvocationsCoverTheBatchAndKeepTheDeviceThreadsBusy) {
    for (const std::uint32_t n : {1u, 63u, 1000u, 8192u, 8193u, 524289u, 600001u, 2097152u}) {
        const std::uint64_t invocations = vk::flux_invocations(n);
        EXPECT_LE(invocations, n) << n;  // no invocation without a photon
        EXPECT_GE(invocations * vk::kFluxPhotonsPerInvocation, n) << n;
        const std::uint64_t spread = std::uint64_t{vk::kFluxMinWorkgroups} * vk::kFluxWorkgroup;
        EXPECT_GE(invocations, std::min<std::uint64_t>(n, spread)) << n;
    }
}

TEST(VulkanForwardPlan, FieldTallyRegionsStartOnTheDeviceAlignment) {
    // the field's rows: the four flux columns none, then C L B = 3, max(1, T + M) = 2, B = 1: grid 24
    // bytes, leaf 16, the three totals 8 each, the grid's split 24 each
    const std::vector<std::uint64_t> bytes = {0, 0, 0, 0, 24, 16, 8, 8, 8, 24, 24};
    const vk::TallyArena wide = vk::tally_arena(256, bytes);
    EXPECT_EQ(wide.offsets, (std::vector<std::uint64_t>{0, 0, 0, 0, 0, 256, 512, 768, 1024, 1280, 1536}));
    EXPECT_EQ(wide.bytes, 1536u + 24u);

    // an alignment below 4 (or 0) is 4: the regions follow one another
    for (const std::uint64_t alignment : {0ull, 1ull, 4ull}) {
        const vk::TallyArena tight = vk::tally_arena(alignment, bytes);
        EXPECT_EQ(tight.offsets, (std::vector<std::uint64_t>{0, 0, 0, 0, 0, 24, 40, 48, 56, 64, 88})) << alignment;
        EXPECT_EQ(tight.bytes, 112u) << alignment;
    }
}

TEST(VulkanForwardPlan, TallyUnitResolvesEveryPhotonAndKeepsTheTotalsInsideSixtyFourBits) {
    // photon powers from a micrometre tile under a faint band to a 10 km tile under a bright one, and on
    // to the float range's ends (a larger power's totals would not fit the float results anyway)
    for (const double power : {1e-38, 1e-30, 3e-17, 2.5e-8, 1.0, 4e5, 1e30, 1e34}) {
        for (const std::int64_t n : {std::int64_t{1}, std::int64_t{100000}, std::int64_t{100000000},
                                     vk::kMaxForwardPhotons}) {
            const float scale = vk::forward_tally_scale(power, n);
            int e = 0;
            ASSERT_EQ(std::frexp(scale, &e), 0.5f) << power << " " << n;  // a power of two: exact in float
            // one photon of the full power in units of 2^-32 of the scaled value
            const double units = power * static_cast<double>(scale) * 0x1p32;
            EXPECT_LE(0.5 / units, 1e-6) << power << " " << n;
            if (n <= 100000000) {
                EXPECT_LE(0.5 / units, 3e-8) << power << " " << n;
            }
            // 4096 times the total of n such photons stays below 2^64
            EXPECT_LT(units * static_cast<double>(n) * 4096.0, 0x1p64) << power << " " << n;
        }
    }
    // nothing finite is tallied: the unit does not matter, and stays a plain 1
    for (const double power : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
        EXPECT_EQ(vk::forward_tally_scale(power, 1000), 1.0f) << power;
    }
}
