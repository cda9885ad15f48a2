/*
 * Gives one dispatching call its own descriptor pool and set, and points the bindings of a set at
 * storage buffers. The pool has to exist before the set, and destroying it frees the set too, so
 * the pool is the one handle that is released. Writes of whole buffers are turned into ranges and
 * take the same path as partial ones.
 */
#include "resident/vulkan_descriptors.h"

namespace vorn::vulkan {

TransientDescriptorSet::TransientDescriptorSet(VkDevice device, VkDescriptorSetLayout layout, std::uint32_t bindings,
                                               const VulkanStepCheck& check, const char* pool_step,
                                               const char* set_step)
    : device_(device) {
    // The pool has room for exactly `bindings` storage-buffer descriptors in one set, so the count
    // must cover what the layout asks for.
    const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, bindings};
    VkDescriptorPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &size;
    check(vkCreateDescriptorPool(device_, &pool_info, nullptr, &pool_), pool_step);
    VkDescriptorSetAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    allocate.descriptorPool = pool_;
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = &layout;
    // A constructor that throws never gets its destructor run, so the pool is destroyed by hand
    // before the exception goes on.
    try {
        check(vkAllocateDescriptorSets(device_, &allocate, &set_), set_step);
    } catch (...) {
        vkDestroyDescriptorPool(device_, pool_, nullptr);
        throw;
    }
}

TransientDescriptorSet::~TransientDescriptorSet() {
    if (pool_ != VK_NULL_HANDLE) vkDestroyDescriptorPool(device_, pool_, nullptr);
}

void write_storage_buffer_descriptors(VkDevice device, VkDescriptorSet set, const std::vector<const Buffer*>& buffers) {
    std::vector<BufferRange> ranges;
    ranges.reserve(buffers.size());
    for (const Buffer* buffer : buffers) ranges.push_back({buffer->handle(), VK_WHOLE_SIZE});
    write_storage_buffer_ranges(device, set, ranges);
}

void write_storage_buffer_ranges(VkDevice device, VkDescriptorSet set, std::span<const BufferRange> ranges) {
    // Both arrays get their full size up front: each write keeps a pointer into infos until the
    // update call, and growing infos in the loop could leave those pointers dangling.
    std::vector<VkDescriptorBufferInfo> infos(ranges.size());
    std::vector<VkWriteDescriptorSet> writes(ranges.size());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        infos[i] = {ranges[i].buffer, 0, ranges[i].bytes};
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstSet = set;
        writes[i].dstBinding = static_cast<std::uint32_t>(i);
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[i].pBufferInfo = &infos[i];
    }
    vkUpdateDescriptorSets(device, static_cast<std::uint32_t>(writes.size()), writes.data(), 0, nullptr);
}

}  // namespace vorn::vulkan
