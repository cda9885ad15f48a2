/*
 * Supplies what one compute dispatch against the scene's acceleration structure needs: a
 * short-lived descriptor set, a size check for the arrays it binds, and the submission itself. A
 * caller checks its sizes first, then builds a TracedDescriptorSet, fills it with write and hands
 * its set to submit_traced_dispatch. The set belongs to the guard's own pool, so the guard must
 * outlive the GPU's use of it.
 */
#include "vulkan/traced_dispatch.h"

#include <algorithm>
#include <stdexcept>

#include "vulkan/context.h"
#include "vulkan/vk_check.h"

namespace vorn::vulkan {

TracedDescriptorSet::TracedDescriptorSet(VkDevice device, VkDescriptorSetLayout layout,
                                         std::uint32_t storage_buffers, const std::string& label)
    : device_(device) {
    const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR, 1},
                                           {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, storage_buffers}};
    VkDescriptorPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 2;
    pool_info.pPoolSizes = sizes;
    vk_check(vkCreateDescriptorPool(device_, &pool_info, nullptr, &pool_),
             ("vkCreateDescriptorPool(" + label + ")").c_str());
    VkDescriptorSetAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    allocate.descriptorPool = pool_;
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = &layout;
    // A constructor that throws gets no destructor call, so the pool made above has to be
    // destroyed here before the error travels on.
    try {
        vk_check(vkAllocateDescriptorSets(device_, &allocate, &set_),
                 ("vkAllocateDescriptorSets(" + label + ")").c_str());
    } catch (...) {
        vkDestroyDescriptorPool(device_, pool_, nullptr);
        throw;
    }
}

TracedDescriptorSet::~TracedDescriptorSet() {
    // Destroying the pool frees its set too, so the set needs no call of its own.
    if (pool_ != VK_NULL_HANDLE) vkDestroyDescriptorPool(device_, pool_, nullptr);
}

void TracedDescriptorSet::write(VkAccelerationStructureKHR structure, const std::vector<const Buffer*>& buffers,
                                std::uint64_t max_range) const {
    VkWriteDescriptorSetAccelerationStructureKHR structure_info{};
    structure_info.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_ACCELERATION_STRUCTURE_KHR;
    structure_info.accelerationStructureCount = 1;
    structure_info.pAccelerationStructures = &structure;

    // Both vectors get their final size before any address is taken: the writes point into infos,
    // and a later reallocation would leave those pointers dangling.
    std::vector<VkDescriptorBufferInfo> infos(buffers.size());
    std::vector<VkWriteDescriptorSet> writes(buffers.size() + 1);
    for (auto& write : writes) {
        write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        write.dstSet = set_;
        write.descriptorCount = 1;
    }
    // An acceleration structure has no buffer or image info, so Vulkan takes its handle from the
    // structure chained through pNext.
    writes[0].pNext = &structure_info;
    writes[0].dstBinding = 0;
    writes[0].descriptorType = VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR;
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        // With a limit of 128 MiB, a buffer grown to 200 MiB is bound over its first 128 MiB, and
        // a 1 MiB buffer over its whole length.
        infos[i] = {buffers[i]->handle(), 0, std::min(buffers[i]->size(), max_range)};
        writes[i + 1].dstBinding = static_cast<std::uint32_t>(i + 1);
        writes[i + 1].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[i + 1].pBufferInfo = &infos[i];
    }
    vkUpdateDescriptorSets(device_, static_cast<std::uint32_t>(writes.size()), writes.data(), 0, nullptr);
}

void require_storage_ranges(const VulkanContext& context, std::span<const std::uint64_t> sizes, const char* message) {
    for (std::uint64_t size : sizes) {
        // An array of exactly the limit passes.
        if (size > context.max_storage_buffer_range()) throw std::runtime_error(message);
    }
}

void submit_traced_dispatch(VulkanContext& context, const ComputePipeline& pipeline, VkDescriptorSet set,
                            const void* push, std::uint32_t push_bytes, SplitDispatch dispatch, BarrierKind barrier) {
    context.immediate_submit([&](VkCommandBuffer commands) {
        vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.pipeline);
        vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.layout, 0, 1, &set, 0, nullptr);
        vkCmdPushConstants(commands, pipeline.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, push_bytes, push);
        vkCmdDispatch(commands, dispatch.x, dispatch.y, 1);
        // Recorded after the dispatch, so it covers the shader's writes for whatever the caller
        // does next, such as reading them on the host.
        record_memory_barrier(commands, barrier);
    });
}

}  // namespace vorn::vulkan
