#pragma once
// Device resources of the plant-process programs: per-call storage buffers, one descriptor set whose
// binding i is buffer i, and the element-wise dispatch of a program over them.
#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vulkan/buffer.h"
#include "vulkan/pipelines.h"

namespace vorn::vulkan {

class VulkanContext;

// A host-visible storage buffer of `bytes` (at least 4), preferably device-local. A buffer that one
// descriptor could not bind whole is a runtime error "Vulkan <workflow> exceeds the device's
// storage-buffer range".
Buffer make_process_buffer(VulkanContext& context, std::uint64_t bytes, const std::string& workflow);

// One descriptor pool of `buffers.size()` storage-buffer descriptors with one set of `layout`, binding
// i the whole of buffers[i]. Failures: "Vulkan: vkCreateDescriptorPool(<label>) failed (<code>)" and
// likewise vkAllocateDescriptorSets, after which the pool is gone again. The pool (and with it the
// set) is destroyed with the holder.
class StorageDescriptorSet {
public:
    StorageDescriptorSet(VkDevice device, VkDescriptorSetLayout layout, const std::vector<const Buffer*>& buffers,
                         const std::string& label);
    ~StorageDescriptorSet();
    StorageDescriptorSet(const StorageDescriptorSet&) = delete;
    StorageDescriptorSet& operator=(const StorageDescriptorSet&) = delete;

    VkDescriptorSet set() const { return set_; }

private:
    VkDevice device_;
    VkDescriptorPool pool_ = VK_NULL_HANDLE;
    VkDescriptorSet set_ = VK_NULL_HANDLE;
};

// One immediate submission: bind the program and the set, push `push_bytes` of constants, dispatch
// `count` invocations in workgroups of 128 (split over x and y beyond the per-dimension limit), then
// a barrier from the shader's writes to host reads.
void dispatch_elements(VulkanContext& context, const ComputePipeline& pipeline, VkDescriptorSet set,
                       const void* push_constants, std::uint32_t push_bytes, std::uint64_t count);

// Host copies of 4-byte values.
void upload_zeros(Buffer& buffer, std::uint64_t count);
std::vector<float> download_floats(const Buffer& buffer, std::uint64_t count);
// 1 where the 32-bit word is non-zero, else 0.
std::vector<std::uint8_t> download_flags(const Buffer& buffer, std::uint64_t count);
// Each byte widened to a 32-bit word of the same value.
std::vector<std::uint32_t> widen_bytes(const std::uint8_t* bytes, std::uint64_t count);

}  // namespace vorn::vulkan
