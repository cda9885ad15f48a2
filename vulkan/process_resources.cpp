#include "vulkan/process_resources.h"

#include <algorithm>
#include <stdexcept>

#include "vulkan/context.h"
#include "vulkan/recording.h"
#include "vulkan/vk_check.h"

namespace vorn::vulkan {

namespace {

constexpr std::uint64_t kElementWorkgroup = 128;

}  // namespace

Buffer make_process_buffer(VulkanContext& context, std::uint64_t bytes, const std::string& workflow) {
    if (bytes > context.max_storage_buffer_range())
        throw std::runtime_error("Vulkan " + workflow + " exceeds the device's storage-buffer range");
    return Buffer(&context, std::max<std::uint64_t>(bytes, 4), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, kHostMemory,
                  kSharedMemory);
}

StorageDescriptorSet::StorageDescriptorSet(VkDevice device, VkDescriptorSetLayout layout,
                                           const std::vector<const Buffer*>& buffers, const std::string& label)
    : device_(device) {
    const auto count = static_cast<std::uint32_t>(buffers.size());
    const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, count};
    VkDescriptorPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &size;
    vk_check(vkCreateDescriptorPool(device_, &pool_info, nullptr, &pool_),
             ("vkCreateDescriptorPool(" + label + ")").c_str());
    VkDescriptorSetAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    allocate.descriptorPool = pool_;
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = &layout;
    const VkResult allocated = vkAllocateDescriptorSets(device_, &allocate, &set_);
    if (allocated != VK_SUCCESS) {
        vkDestroyDescriptorPool(device_, pool_, nullptr);
        pool_ = VK_NULL_HANDLE;
        vk_check(allocated, ("vkAllocateDescriptorSets(" + label + ")").c_str());
    }
    std::vector<VkDescriptorBufferInfo> infos(count);
    std::vector<VkWriteDescriptorSet> writes(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        infos[i] = {buffers[i]->handle(), 0, buffers[i]->size()};
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstSet = set_;
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[i].pBufferInfo = &infos[i];
    }
    vkUpdateDescriptorSets(device_, count, writes.data(), 0, nullptr);
}

StorageDescriptorSet::~StorageDescriptorSet() {
    if (pool_ != VK_NULL_HANDLE) vkDestroyDescriptorPool(device_, pool_, nullptr);
}

void dispatch_elements(VulkanContext& context, const ComputePipeline& pipeline, VkDescriptorSet set,
                       const void* push_constants, std::uint32_t push_bytes, std::uint64_t count) {
    const std::uint32_t limit = std::min<std::uint32_t>(context.max_workgroup_count_x(), 65535u);
    const SplitDispatch groups = split_dispatch(workgroups(count, kElementWorkgroup), limit);
    context.immediate_submit([&](VkCommandBuffer commands) {
        vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.pipeline);
        vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.layout, 0, 1, &set, 0, nullptr);
        vkCmdPushConstants(commands, pipeline.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, push_bytes, push_constants);
        if (groups.x > 0) vkCmdDispatch(commands, groups.x, groups.y, 1);
        record_memory_barrier(commands, BarrierKind::compute_to_host);
    });
}

void upload_zeros(Buffer& buffer, std::uint64_t count) {
    const std::vector<std::uint32_t> zeros(count, 0u);
    buffer.upload(zeros.data(), count * 4);
}

std::vector<float> download_floats(const Buffer& buffer, std::uint64_t count) {
    std::vector<float> values(count);
    buffer.download(values.data(), count * 4);
    return values;
}

std::vector<std::uint8_t> download_flags(const Buffer& buffer, std::uint64_t count) {
    std::vector<std::uint32_t> words(count);
    buffer.download(words.data(), count * 4);
    std::vector<std::uint8_t> flags(count);
    for (std::uint64_t i = 0; i < count; ++i) flags[i] = words[i] != 0 ? 1 : 0;
    return flags;
}

std::vector<std::uint32_t> widen_bytes(const std::uint8_t* bytes, std::uint64_t count) {
    return std::vector<std::uint32_t>(bytes, bytes + count);
}

}  // namespace vorn::vulkan
