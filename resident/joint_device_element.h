#pragma once
// The element record both GPU joint drivers upload (joint_thermo_physiology.spv on Vulkan, the CUDA
// joint_thermo_physiology unit on OptiX), packed on the host by joint_device_elements
// (resident/joint_gpu_contract.h).
#include <stdint.h>

namespace vorn {

// Bits of DeviceJointElement::flags.
inline constexpr uint32_t joint_element_dynamic = 1u;
// The one element that publishes into its primitive, its instance or the terrain primitives, so that the
// published sources do not depend on the order the device runs the elements in.
inline constexpr uint32_t joint_element_publishes = 2u;

struct DeviceJointElement {
    uint32_t representation_code;
    uint32_t mode_code;
    uint32_t local_index;
    uint32_t flags;
};
static_assert(sizeof(DeviceJointElement) == 16, "joint_thermo_physiology.spv reads 16-byte elements");

}  // namespace vorn
