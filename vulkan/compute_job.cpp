/*
 * Ties a compute pipeline to its buffers by binding name and records or submits its dispatch.
 * Construction makes a descriptor pool with one set; write() then checks a table of rows against
 * the pipeline's names, creates the buffers the caller did not supply, and points the set at
 * everything. The rows stay in rows_, which keeps the job's own buffers alive and lets buffer()
 * and owned() find them. A job built without a table needs rebind() before its first record() or
 * dispatch().
 */
#include "vulkan/compute_job.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "module/address_space.h"
#include "vulkan/vulkan_context.h"
#include "vulkan/vk_check.h"

namespace vorn::vulkan {

namespace {

// Address space a descriptor set's mapping takes in a driver that maps it (lavapipe), with room to spare.
constexpr std::uint64_t kDescriptorSetRoom = std::uint64_t{1} << 20;

}  // namespace

// The floor of 4 bytes keeps an empty payload bindable, since Vulkan does not accept a descriptor
// range of 0. Only the buffer's address is kept, so the buffer must outlive its use by the job.
JobBinding bind(std::string_view name, const Buffer& buffer, std::uint64_t bytes) {
    return {name, &buffer, 0, std::max<std::uint64_t>(4, bytes)};
}

JobLabels::JobLabels(const char* workflow)
    : pool_step(std::string("vkCreateDescriptorPool(") + workflow + ")"),
      set_step(std::string("vkAllocateDescriptorSets(") + workflow + ")") {}

// Delegating first means the object counts as constructed once the pool and set exist, so its
// destructor runs if write() throws.
ComputeJob::ComputeJob(VulkanContext& context, const ComputePipeline& pipeline, const JobLabels& labels,
                       std::span<const JobBinding> table, VkAccelerationStructureKHR structure)
    : ComputeJob(context, pipeline, labels, structure != VK_NULL_HANDLE) {
    write(table, structure);
}

ComputeJob::ComputeJob(VulkanContext& context, const ComputePipeline& pipeline, const JobLabels& labels,
                       bool traced)
    : context_(context), pipeline_(pipeline), oversized_(labels.oversized), traced_(traced) {
    if (!pipeline_.names || pipeline_.names->size() != pipeline_.bindings) {
        throw std::logic_error("Vulkan compute job pipeline does not name its bindings");
    }
    // In a traced program one binding is the acceleration structure, so 26 bindings need 25
    // storage buffers. The test for zero keeps the unsigned subtraction from wrapping.
    const std::uint32_t storage_buffers = pipeline_.bindings - (traced_ && pipeline_.bindings > 0 ? 1 : 0);
    const auto check = [&](VkResult result, const std::string& step) {
        if (labels.check) {
            labels.check(result, step.c_str());
        } else {
            vk_check(result, step.c_str());
        }
    };
    // The driver may map the set's memory and write through a mapping that failed: the room is kept first.
    require_address_space(kDescriptorSetRoom, ("Vulkan: " + labels.set_step + " failed").c_str(),
                          "the driver's mappings", nullptr);
    std::vector<VkDescriptorPoolSize> sizes;
    if (traced_) sizes.push_back({VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR, 1});
    sizes.push_back({VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, storage_buffers});
    VkDescriptorPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = static_cast<std::uint32_t>(sizes.size());
    pool_info.pPoolSizes = sizes.data();
    pool_.device = context_.device();
    check(vkCreateDescriptorPool(pool_.device, &pool_info, nullptr, &pool_.pool), labels.pool_step);
    VkDescriptorSetAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    allocate.descriptorPool = pool_.pool;
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = &pipeline_.set_layout;
    check(vkAllocateDescriptorSets(pool_.device, &allocate, &set_), labels.set_step);
}

// A row's binding number is its name's position in the program's list. With names scene, Vertices,
// Normals and first = 1, a table of Normals, Vertices gives 2, 1. Starting the search at `first`
// keeps a row from claiming the structure's binding.
std::vector<std::uint32_t> ComputeJob::binding_numbers(std::span<const JobBinding> table, std::uint32_t first) const {
    std::vector<std::uint32_t> at(table.size());
    const std::vector<std::string>& names = *pipeline_.names;
    std::vector<bool> bound(names.size(), false);
    for (std::size_t k = 0; k < table.size(); ++k) {
        const auto found = std::find(names.begin() + std::min<std::size_t>(first, names.size()), names.end(),
                                     table[k].name);
        if (found == names.end()) {
            throw std::logic_error("Vulkan compute job binds \"" + std::string(table[k].name) +
                                   "\", which its program does not declare");
        }
        at[k] = static_cast<std::uint32_t>(found - names.begin());
        bound[at[k]] = true;
    }
    for (std::uint32_t b = first; b < names.size(); ++b) {
        // An empty name marks a number kept free, so it may stay unbound; a named one may not,
        // because the program could read a descriptor that was never written.
        if (!names[b].empty() && !bound[b]) {
            throw std::logic_error("Vulkan compute job leaves binding " + std::to_string(b) + " \"" + names[b] +
                                   "\" of its program unbound");
        }
    }
    return at;
}

// Takes the complete table, not just the changed rows. Buffers made for the earlier table are
// destroyed, so the device must be done with them and with the set, and references from buffer()
// or owned() go stale.
void ComputeJob::rebind(std::span<const JobBinding> table, VkAccelerationStructureKHR structure) {
    write(table, structure);
}

// The new rows are gathered in locals, and the checks and allocations that can throw come before
// the set is updated, so a failure leaves the earlier bindings in place.
void ComputeJob::write(std::span<const JobBinding> table, VkAccelerationStructureKHR structure) {
    if ((structure != VK_NULL_HANDLE) != traced_) {
        throw std::logic_error("Vulkan compute job structure binding mismatch");
    }
    const std::uint64_t max_range = context_.max_storage_buffer_range();
    const std::uint32_t first = traced_ ? 1 : 0;
    const std::vector<std::uint32_t> at = binding_numbers(table, first);
    std::vector<Row> rows;
    rows.reserve(table.size());
    std::vector<VkDescriptorBufferInfo> infos;
    infos.reserve(table.size());
    for (const JobBinding& entry : table) {
        for (const Row& earlier : rows) {
            if (earlier.name == entry.name) throw std::logic_error("Vulkan compute job binds one name twice");
        }
        Row row;
        row.name = entry.name;
        row.buffer = entry.buffer;
        std::uint64_t offset = entry.offset;
        std::uint64_t range = entry.bytes;
        // A row with no buffer gets one made here, sized by its contents or, without any, by
        // entry.bytes and zeroed, as new memory is undefined. No contents and 0 bytes become 4
        // zero bytes. Contents are copied, so the caller's span need not outlive this call.
        if (row.buffer == nullptr) {
            const std::uint64_t bytes =
                std::max<std::uint64_t>(4, entry.contents.empty() ? entry.bytes : entry.contents.size());
            if (bytes > max_range) {
                throw std::runtime_error(oversized_ != nullptr ? oversized_
                                                               : "Vulkan compute job buffer exceeds the device's "
                                                                 "storage-buffer range");
            }
            row.made = std::make_unique<Buffer>(&context_, bytes, kGrowUsage, kHostMemory, kSharedMemory);
            std::vector<std::byte> zero;
            std::span<const std::byte> contents = entry.contents;
            if (contents.empty()) {
                zero.assign(row.made->size(), std::byte{0});
                contents = zero;
            }
            row.made->upload(contents.data(), contents.size());
            row.buffer = row.made.get();
            offset = 0;
            range = kWholeBuffer;
        }
        const std::uint64_t left = row.buffer->size() > offset ? row.buffer->size() - offset : 0;
        // kWholeBuffer means everything from the offset on: 1024 bytes at offset 256 leave 768.
        // Past the device's limit this throws only when the labels carry an oversized message;
        // otherwise the min below cuts the range to the limit.
        if (range == kWholeBuffer) {
            if (left > max_range && oversized_ != nullptr) throw std::runtime_error(oversized_);
            range = left;
        }
        infos.push_back({row.buffer->handle(), offset, std::min({range, left, max_range})});
        rows.push_back(std::move(row));
    }

    VkWriteDescriptorSetAccelerationStructureKHR structure_info{};
    structure_info.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_ACCELERATION_STRUCTURE_KHR;
    structure_info.accelerationStructureCount = 1;
    structure_info.pAccelerationStructures = &structure;
    std::vector<VkWriteDescriptorSet> writes(first + infos.size());
    for (std::size_t i = 0; i < writes.size(); ++i) {
        VkWriteDescriptorSet& write = writes[i];
        write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        write.dstSet = set_;
        // With a structure, writes[0] is its entry and table row k sits at writes[k + 1]; without
        // one the indices agree.
        write.dstBinding = i < first ? kStructureBinding : at[i - first];
        write.descriptorCount = 1;
        if (i < first) {
            write.pNext = &structure_info;
            write.descriptorType = VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR;
        } else {
            write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            write.pBufferInfo = &infos[i - first];
        }
    }
    vkUpdateDescriptorSets(pool_.device, static_cast<std::uint32_t>(writes.size()), writes.data(), 0, nullptr);
    // Replaced after the update, so the earlier buffers go only once the set no longer refers to
    // them.
    rows_ = std::move(rows);
}

// Adds no barriers, so the caller orders this work against other commands. The recorded commands
// refer to the job's set and buffers, so the job must live until they have run. A zero group count
// still binds but dispatches nothing.
void ComputeJob::record(VkCommandBuffer commands, SplitDispatch groups, std::span<const std::byte> push) const {
    vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_.pipeline);
    vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_.layout, 0, 1, &set_, 0, nullptr);
    if (!push.empty()) {
        vkCmdPushConstants(commands, pipeline_.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0,
                           static_cast<std::uint32_t>(push.size()), push.data());
    }
    if (groups.x > 0 && groups.y > 0) vkCmdDispatch(commands, groups.x, groups.y, 1);
}

void ComputeJob::dispatch(SplitDispatch groups, std::span<const std::byte> push, std::optional<BarrierKind> after,
                          std::optional<BarrierKind> before) const {
    context_.immediate_submit([&](VkCommandBuffer commands) {
        if (before) record_memory_barrier(commands, *before);
        record(commands, groups, push);
        if (after) record_memory_barrier(commands, *after);
    });
}

// The acceleration structure is not kept as a row, so it cannot be looked up here. The reference
// holds until the next rebind().
const ComputeJob::Row& ComputeJob::row(std::string_view name) const {
    for (const Row& r : rows_) {
        if (r.name == name) return r;
    }
    throw std::logic_error("Vulkan compute job has no binding named " + std::string(name));
}

const Buffer& ComputeJob::buffer(std::string_view name) const { return *row(name).buffer; }

Buffer& ComputeJob::owned(std::string_view name) {
    const Row& r = row(name);
    // Write access is given only to buffers the job made; the caller's are held as const.
    if (!r.made) throw std::logic_error("Vulkan compute job binding " + std::string(name) + " is the caller's buffer");
    return *r.made;
}

void require_storage_ranges(const VulkanContext& context, std::span<const std::uint64_t> sizes, const char* message) {
    for (std::uint64_t size : sizes) {
        // Looks at sizes alone, so it can be called before any buffer is allocated; a size equal
        // to the limit passes.
        if (size > context.max_storage_buffer_range()) throw std::runtime_error(message);
    }
}

}  // namespace vorn::vulkan
