// The device-free plan of the resident Vulkan Turbid energy balance: the bytes of its state, of the ranges
// the device binds and of each slot of its holder.
#include <gtest/gtest.h>

#include <cstdint>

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

}  // namespace
