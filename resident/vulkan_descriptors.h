#pragma once
// One descriptor pool with one set of storage-buffer bindings, for the duration of one dispatching call.
#include <vulkan/vulkan.h>

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "vulkan/buffer.h"
#include "vulkan/workflow_descriptors.h"

namespace vorn::vulkan {

// `check(result, step)` reports a failed pool or set creation in the caller's message form.
using VulkanStepCheck = std::function<void(VkResult, const char*)>;

class TransientDescriptorSet {
public:
    // Steps "descriptor pool" and "descriptor set" of `check`; the pool is gone again when this throws.
    TransientDescriptorSet(VkDevice device, VkDescriptorSetLayout layout, std::uint32_t bindings,
                           const VulkanStepCheck& check, const char* pool_step, const char* set_step);
    ~TransientDescriptorSet();
    TransientDescriptorSet(const TransientDescriptorSet&) = delete;
    TransientDescriptorSet& operator=(const TransientDescriptorSet&) = delete;

    VkDescriptorSet set() const { return set_; }

private:
    VkDevice device_;
    VkDescriptorPool pool_ = VK_NULL_HANDLE;
    VkDescriptorSet set_ = VK_NULL_HANDLE;
};

// Binding i of `set` = the whole of buffers[i], one storage-buffer descriptor each, in one update call.
void write_storage_buffer_descriptors(VkDevice device, VkDescriptorSet set, const std::vector<const Buffer*>& buffers);
// Binding i of `set` = ranges[i] (its first bytes), in one update call; later bindings of the layout stay
// unwritten.
void write_storage_buffer_ranges(VkDevice device, VkDescriptorSet set, std::span<const BufferRange> ranges);

}  // namespace vorn::vulkan
