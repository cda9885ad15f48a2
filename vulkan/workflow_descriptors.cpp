/*
 * Builds a ready-to-bind descriptor set in three steps: size and create a pool, allocate the set
 * from it, then fill its bindings. Whether an acceleration structure was passed decides both the
 * pool's contents and where the buffers start. Ownership stays with the caller's guard, so the
 * returned set is usable only while that guard lives.
 */
#include "vulkan/workflow_descriptors.h"

#include <vector>

#include "vulkan/vk_check.h"

namespace vorn::vulkan {

VkDescriptorSet make_workflow_descriptor_set(DescriptorPoolGuard& guard, VkDevice device, VkDescriptorSetLayout layout,
                                             VkAccelerationStructureKHR tlas, std::span<const BufferRange> buffers,
                                             const std::string& workflow) {
    const bool traced = tlas != VK_NULL_HANDLE;
    std::vector<VkDescriptorPoolSize> sizes;
    if (traced) sizes.push_back({VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR, 1});
    // Expects at least one range, since Vulkan requires a pool size count above zero.
    sizes.push_back({VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, static_cast<std::uint32_t>(buffers.size())});
    VkDescriptorPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = static_cast<std::uint32_t>(sizes.size());
    pool_info.pPoolSizes = sizes.data();
    // Stored ahead of the pool so the guard's destructor has the matching device as soon as it
    // holds a handle. Pass a guard without a pool, because the handle is overwritten.
    guard.device = device;
    vk_check(vkCreateDescriptorPool(device, &pool_info, nullptr, &guard.pool),
             ("vkCreateDescriptorPool(" + workflow + ")").c_str());

    VkDescriptorSetAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    allocate.descriptorPool = guard.pool;
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = &layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    vk_check(vkAllocateDescriptorSets(device, &allocate, &set), ("vkAllocateDescriptorSets(" + workflow + ")").c_str());

    VkWriteDescriptorSetAccelerationStructureKHR structure{};
    structure.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_ACCELERATION_STRUCTURE_KHR;
    structure.accelerationStructureCount = 1;
    structure.pAccelerationStructures = &tlas;
    std::vector<VkDescriptorBufferInfo> infos;
    infos.reserve(buffers.size());
    // Filled completely before the writes take addresses into it, so no later growth can move the
    // elements.
    for (const BufferRange& range : buffers) infos.push_back({range.buffer, 0, range.bytes});
    std::vector<VkWriteDescriptorSet> writes;
    writes.reserve(buffers.size() + 1);
    // Three ranges land on bindings 1, 2 and 3 with a structure, and on 0, 1 and 2 without one.
    const std::uint32_t first = traced ? 1 : 0;
    if (traced) {
        VkWriteDescriptorSet write{};
        write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        // Acceleration structures have no pointer field in the write itself; Vulkan reads them
        // from this chained struct, whose count must equal descriptorCount.
        write.pNext = &structure;
        write.dstSet = set;
        write.dstBinding = 0;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR;
        writes.push_back(write);
    }
    for (std::size_t i = 0; i < infos.size(); ++i) {
        VkWriteDescriptorSet write{};
        write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        write.dstSet = set;
        write.dstBinding = first + static_cast<std::uint32_t>(i);
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        write.pBufferInfo = &infos[i];
        writes.push_back(write);
    }
    // The call consumes the pointed-to infos and structure before returning, so these locals need
    // not outlive it.
    vkUpdateDescriptorSets(device, static_cast<std::uint32_t>(writes.size()), writes.data(), 0, nullptr);
    return set;
}

}  // namespace vorn::vulkan
