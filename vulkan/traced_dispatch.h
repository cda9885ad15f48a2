#pragma once
// One dispatch of a traced workflow: the per-call descriptor set (a pool for exactly one set whose binding
// 0 is the scene's top-level acceleration structure and whose other bindings are storage buffers,
// destroyed with the guard on every path out of the call), the arrays' fit into one descriptor each, and
// the submission.
#include <vulkan/vulkan.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vulkan/buffer.h"
#include "vulkan/pipelines.h"
#include "vulkan/recording.h"

namespace vorn::vulkan {

class VulkanContext;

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

// Throws std::runtime_error(message) when an array of `sizes` bytes is larger than one storage-buffer
// descriptor of the device may bind.
void require_storage_ranges(const VulkanContext& context, std::span<const std::uint64_t> sizes, const char* message);

// One immediate submission: bind the pipeline and the set, push `push_bytes` of `push`, dispatch
// (x, y, 1) and end with one memory barrier of `barrier`.
void submit_traced_dispatch(VulkanContext& context, const ComputePipeline& pipeline, VkDescriptorSet set,
                            const void* push, std::uint32_t push_bytes, SplitDispatch dispatch, BarrierKind barrier);

}  // namespace vorn::vulkan
