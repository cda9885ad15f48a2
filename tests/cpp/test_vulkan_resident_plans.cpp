// The device-free plans of the resident Vulkan workflows: the bytes of the Turbid energy balance's state,
// bound ranges and holder slots, and of the joint thermo-physiology's values and bound ranges.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "resident/joint_gpu_contract.h"
#include "resident/vulkan_joint_thermo_physiology.h"
#include "resident/vulkan_turbid_processes.h"

namespace vk = vorn::vulkan;

namespace {

TEST(VulkanTurbidEnergyBalancePlan, SlotsHoldTheirSamplesOwnersAndInstances) {
    const vk::TurbidEnergyBalancePlan plan = vk::plan_turbid_energy_balance(10, 3, 2);
    EXPECT_EQ(plan.state_bytes, 4u * vk::kTurbidStateBlocks * 10u);
    EXPECT_EQ(plan.ranges, (std::array<std::uint64_t, 5>{plan.state_bytes, 32, 120, 40, 8}));
    // owners; absorbed, top and bottom longwave; instance emissivity; unused; sunlit and shaded temperatures;
    // instance source; sample change; the two status words
    EXPECT_EQ(plan.slots, (std::array<std::uint64_t, vk::TurbidEnergyBalanceResources::kSlots>{
                              120, 40, 40, 40, 8, 0, 40, 40, 8, 40, 4, 4}));

    // no samples, owners or instances: every array still holds one entry, the states none
    const vk::TurbidEnergyBalancePlan empty = vk::plan_turbid_energy_balance(0, 0, 0);
    EXPECT_EQ(empty.state_bytes, 0u);
    EXPECT_EQ(empty.ranges, (std::array<std::uint64_t, 5>{0, 8, 40, 4, 4}));
    EXPECT_EQ(empty.slots[0], 40u);
    EXPECT_EQ(empty.slots[1], 4u);
    EXPECT_EQ(empty.slots[8], 4u);
}

// The device indexes values, owners, samples, primitives and instances with 32-bit words.
TEST(VulkanJointPlan, ValuesAndRangesFollowTheCountsWithinThirtyTwoBits) {
    const vk::JointPlan plan = vk::plan_joint_thermo_physiology(10, 2, 7, 5, 3, 4);
    EXPECT_EQ(plan.value_bytes, 4u * vorn::kJointValueBlocks * 10u);
    EXPECT_EQ(plan.ranges, (std::array<std::uint64_t, 6>{plan.value_bytes, 160, 672, 20, 12, 16}));
    const std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
    EXPECT_NO_THROW(vk::plan_joint_thermo_physiology(limit / vorn::kJointValueBlocks, 0, 0, 0, 0, 0));
    EXPECT_THROW(vk::plan_joint_thermo_physiology(limit / vorn::kJointValueBlocks + 1, 0, 0, 0, 0, 0),
                 std::overflow_error);
    EXPECT_THROW(vk::plan_joint_thermo_physiology(1, limit, 0, 0, 0, 0), std::overflow_error);
    EXPECT_THROW(vk::plan_joint_thermo_physiology(1, 0, limit + 1, 0, 0, 0), std::overflow_error);
    EXPECT_THROW(vk::plan_joint_thermo_physiology(1, 0, 0, 0, limit + 1, 0), std::overflow_error);
}

}  // namespace
