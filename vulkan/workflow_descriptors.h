#pragma once
// The descriptor set of one workflow call: a pool for exactly one set, binding 0 the scene's top-level
// structure when the program traces rays, binding i the i-th buffer range. The pool lives as long as
// its guard, so it is released on every exit, failures included.
#include <vulkan/vulkan.h>

#include <cstdint>
#include <span>
#include <string>

namespace vorn::vulkan {

struct DescriptorPoolGuard {
    VkDevice device = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;

    DescriptorPoolGuard() = default;
    DescriptorPoolGuard(const DescriptorPoolGuard&) = delete;
    DescriptorPoolGuard& operator=(const DescriptorPoolGuard&) = delete;
    ~DescriptorPoolGuard() {
        if (pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(device, pool, nullptr);
    }
};

// One storage-buffer binding: the first `bytes` of `buffer`.
struct BufferRange {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceSize bytes = 0;
};

// Creates the pool (label "vkCreateDescriptorPool(<workflow>)") into `guard`, allocates one set of
// `layout` ("vkAllocateDescriptorSets(<workflow>)") and writes every binding in one update: binding 0
// the structure `tlas` when it is not null, then the ranges in order.
VkDescriptorSet make_workflow_descriptor_set(DescriptorPoolGuard& guard, VkDevice device, VkDescriptorSetLayout layout,
                                             VkAccelerationStructureKHR tlas, std::span<const BufferRange> buffers,
                                             const std::string& workflow);

}  // namespace vorn::vulkan
