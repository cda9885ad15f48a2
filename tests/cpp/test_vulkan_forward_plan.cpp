// Host-side planning of the Vulkan forward photons: the photon batches and the radiation field's tally
// arena.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vulkan/forward_flux.h"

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

TEST(VulkanForwardPlan, FieldTallyRegionsStartOnTheDeviceAlignment) {
    // C L B = 3, max(1, T + M) = 2, B = 1: grid 24 bytes, leaf 16, the three totals 8 each
    const vk::FieldTallyArena wide = vk::field_tally_arena(256, 3, 2, 1);
    const std::uint64_t wide_offsets[7] = {0, 256, 512, 768, 1024, 1280, 1536};
    const std::uint64_t sizes[7] = {24, 16, 8, 8, 8, 24, 24};
    for (int k = 0; k < 7; ++k) {
        EXPECT_EQ(wide.offsets[k], wide_offsets[k]) << k;
        EXPECT_EQ(wide.sizes[k], sizes[k]) << k;
    }
    EXPECT_EQ(wide.bytes, 1536u + 24u);

    // an alignment below 4 (or 0) is 4: the regions follow one another
    for (const std::uint64_t alignment : {0ull, 1ull, 4ull}) {
        const vk::FieldTallyArena tight = vk::field_tally_arena(alignment, 3, 2, 1);
        const std::uint64_t tight_offsets[7] = {0, 24, 40, 48, 56, 64, 88};
        for (int k = 0; k < 7; ++k) EXPECT_EQ(tight.offsets[k], tight_offsets[k]) << alignment << " " << k;
        EXPECT_EQ(tight.bytes, 112u);
    }
}
