#pragma once
// The per-call descriptor set of a traced workflow: a pool for exactly one set whose binding 0 is the
// scene's top-level acceleration structure and whose other bindings are storage buffers, destroyed with
// the guard on every path out of the call.
#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vulkan/buffer.h"

namespace vorn::vulkan {

class TracedDescriptorSet {
public:
    // `label` names the workflow in the failure labels "vkCreateDescriptorPool(<label>)" and
    // "vkAllocateDescriptorSets(<label>)"; the pool is gone again when this throws.
    TracedDescriptorSet(VkDevice device, VkDescriptorSetLayout layout, std::uint32_t storage_buffers,
                        const std::string& label);
    ~TracedDescriptorSet();
    TracedDescriptorSet(const TracedDescriptorSet&) = delete;
    TracedDescriptorSet& operator=(const TracedDescriptorSet&) = delete;

    VkDescriptorSet set() const { return set_; }

    // Binding 0 = `structure`, binding i = buffers[i - 1] from offset 0, in one update. A buffer is bound
    // whole, or over `max_range` bytes when it is larger (a grown buffer may exceed what one descriptor
    // may bind; the workflows keep what the program reads within that range).
    void write(VkAccelerationStructureKHR structure, const std::vector<const Buffer*>& buffers,
               std::uint64_t max_range) const;

private:
    VkDevice device_;
    VkDescriptorPool pool_ = VK_NULL_HANDLE;
    VkDescriptorSet set_ = VK_NULL_HANDLE;
};

}  // namespace vorn::vulkan
