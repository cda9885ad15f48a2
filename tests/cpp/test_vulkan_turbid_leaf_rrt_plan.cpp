// The device-free steps of the Vulkan Turbid leaf reverse ray tracing: the push block, the invocations and
// their workgroups, and the radiation slots a resident run fills.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "vulkan/turbid_leaf_rrt_plan.h"

namespace vk = vorn::vulkan;

namespace {

// The sun (0, 3, 4) has length 5, so its unit vector is (0, 0.6, 0.8). The first push leaves the
// optional parts off and the second turns them on, so each flag is seen both clear and set.
TEST(VulkanTurbidLeafRrtPlan, PushBlockNormalisesTheSunAndFlagsWhatIsSet) {
    const float sun[3] = {0.0f, 3.0f, 4.0f};
    vorn::backend::RepetitiveConfig tiling;
    tiling.num_repetitions = -1;
    tiling.scene_x_size = 2.0f;
    tiling.scene_y_size = 3.0f;
    const vk::TurbidLeafRrtPushConstants none =
        vk::rrt_push(5, 2, 16, 4, 3, 7, 0, sun, 5.0f, 9, false, 11, tiling, false, false);
    EXPECT_EQ(none.n_samples, 5u);
    EXPECT_EQ(none.n_media, 3u);
    EXPECT_EQ(none.directional, 0u);
    EXPECT_FLOAT_EQ(none.sun[1], 0.6f);
    EXPECT_FLOAT_EQ(none.sun[2], 0.8f);
    EXPECT_EQ(none.repetitions, 0);  // a negative tiling is none
    EXPECT_EQ(none.primitive_overrides, 0u);
    EXPECT_EQ(none.seed, 11u);
    tiling.num_repetitions = 4;
    const vk::TurbidLeafRrtPushConstants all =
        vk::rrt_push(5, 2, 16, 4, 3, 7, 2 * 16 * 32, sun, 5.0f, 9, true, 0, tiling, true, true);
    EXPECT_EQ(all.directional, 1u);
    // 2 * 16 * 32 is 1024, and the count reaches the block unchanged.
    EXPECT_EQ(all.directional_count, 1024u);
    EXPECT_EQ(all.thermal_mode, 1u);
    EXPECT_EQ(all.repetitions, 4);
    // Equality with the two bits joined also rules out a stray third bit.
    EXPECT_EQ(all.primitive_overrides, vk::kPrimitiveTemperatures | vk::kPrimitiveEmissivities);
}

// One invocation per (sample, band, ray), numbered in 32 bits; 64 a group, split across y past 65535.
TEST(VulkanTurbidLeafRrtPlan, InvocationsFitThirtyTwoBitsAndTheirGroupsTheDispatchLimits) {
    EXPECT_EQ(vk::rrt_items(3, 2, 5), 30u);
    const std::uint64_t largest = std::numeric_limits<std::uint32_t>::max();
    EXPECT_EQ(vk::rrt_items(largest, 1, 1), largest);
    // Twice 2^32 - 1 would wrap to 4294967294 in 32 bits and look like a valid count, so the
    // overflow has to throw.
    EXPECT_THROW(vk::rrt_items(largest, 2, 1), std::overflow_error);
    // 65 invocations fill one group of 64 and leave one over, so the group count rounds up to 2.
    const vk::SplitDispatch one = vk::rrt_dispatch(65);
    EXPECT_EQ(one.x, 2u);
    EXPECT_EQ(one.y, 1u);
    // 2^32 - 1 invocations need 67108864 groups, far past 65535 in x; a full x of 65535 would take
    // 1025 rows in y.
    const vk::SplitDispatch wide = vk::rrt_dispatch(largest);
    EXPECT_LE(wide.x, 65535u);
    // The product is formed in 64 bits because a rounded-up grid can pass 2^32: 65535 * 1025 * 64
    // is 4299096000. Spare invocations are allowed, missing ones are not.
    EXPECT_GE(std::uint64_t{wide.x} * wide.y * 64, largest);
}

TEST(VulkanTurbidLeafRrtPlan, ResidentRadiationSlotsHoldTheirSamplesOwnersAndBands) {
    using Slot = vk::TurbidRadiationResources::Slot;
    vorn::turbid::TurbidRadiationMedia media;  // no active lists: they still hold one word
    const vk::TurbidRadiationSlotBytes bytes = vk::resident_radiation_sizes(media, 10, 3, 2);
    EXPECT_EQ(bytes[Slot::kPositions], 160u);
    // Offsets take one entry more than the samples they delimit: 11 words for 10 samples, and
    // likewise 4 words for 3 owners below.
    EXPECT_EQ(bytes[Slot::kActiveOffsets], 44u);
    EXPECT_EQ(bytes[Slot::kActiveMediumIds], 4u);
    EXPECT_EQ(bytes[Slot::kOwnerActiveMediumIds], 4u);
    for (const auto slot : {Slot::kTop, Slot::kBottom, Slot::kDirectTop, Slot::kDirectBottom}) {
        EXPECT_EQ(bytes[slot], 4u * 2u * 10u);
    }
    EXPECT_EQ(bytes[Slot::kSunlitProbability], 40u);
    EXPECT_EQ(bytes[Slot::kOwnerActiveOffsets], 16u);
    // One 4-byte value per owner and band: 4 * 3 * 2.
    EXPECT_EQ(bytes[Slot::kOwnerTransmittance], 24u);
    EXPECT_EQ(bytes[Slot::kWavelengths], 8u);
    // The two counts differ so that a mix-up shows: 7 expanded entries give 28 bytes of sample
    // lists, 5 transport ids give 20 bytes of owner lists.
    media.expanded_active_count = 7;
    media.active_transport_medium_ids.assign(5, 0);
    const vk::TurbidRadiationSlotBytes active = vk::resident_radiation_sizes(media, 10, 3, 2);
    EXPECT_EQ(active[Slot::kActiveInstanceIds], 28u);
    EXPECT_EQ(active[Slot::kOwnerActiveInstanceIds], 20u);
}

}  // namespace
