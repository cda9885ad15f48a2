#pragma once
// One compute job of a workflow: its binding table, each row under the name the program gives that
// binding, from which the job makes the descriptor pool and set, records and submits its dispatches and
// reads results back. A row names an existing buffer (whole, or a range of it) or data the job copies into
// a buffer it owns for its lifetime. The pool lives as long as the job, so it is released on every exit,
// failures included.
#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vulkan/buffer.h"
#include "vulkan/pipelines.h"
#include "vulkan/recording.h"

namespace vorn::vulkan {

class VulkanContext;

// The owner of one descriptor pool; destroying the pool frees every set allocated from it.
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

// Binds the buffer from the row's offset to its end, within what one descriptor of the device may bind.
inline constexpr std::uint64_t kWholeBuffer = ~std::uint64_t{0};

// One row of a binding table.
struct JobBinding {
    std::string_view name;
    const Buffer* buffer = nullptr;  // null: a buffer the job makes of `contents`, or of `bytes` zero bytes
    std::uint64_t offset = 0;
    std::uint64_t bytes = kWholeBuffer;
    std::span<const std::byte> contents;
};

// The whole of `buffer`, or its first `bytes` (at least 4), or `bytes` from `offset`.
inline JobBinding bind(std::string_view name, const Buffer& buffer) { return {name, &buffer}; }
JobBinding bind(std::string_view name, const Buffer& buffer, std::uint64_t bytes);
inline JobBinding bind_region(std::string_view name, const Buffer& buffer, std::uint64_t offset, std::uint64_t bytes) {
    return {name, &buffer, offset, bytes};
}
// A copy of `values` (four zero bytes for none), or `bytes` zero bytes (at least 4), in a buffer of the job.
template <class T>
JobBinding upload(std::string_view name, std::span<const T> values) {
    return {name, nullptr, 0, values.size_bytes(), std::as_bytes(values)};
}
template <class T>
JobBinding upload(std::string_view name, const std::vector<T>& values) {
    return upload(name, std::span<const T>(values));
}
inline JobBinding zeros(std::string_view name, std::uint64_t bytes) { return {name, nullptr, 0, bytes}; }

// How a job reports a failed pool or set: `check(result, step)` with the two step names. From a workflow
// name: vk_check with "vkCreateDescriptorPool(<workflow>)" and "vkAllocateDescriptorSets(<workflow>)".
struct JobLabels {
    std::string pool_step;
    std::string set_step;
    std::function<void(VkResult, const char*)> check;  // empty: vk_check
    // Set: a whole-buffer row larger than one descriptor may bind is this runtime error instead of being
    // bound over the device's range (a buffer the job would make that large is refused in any case).
    const char* oversized = nullptr;

    JobLabels(const char* workflow);
    JobLabels(const std::string& workflow) : JobLabels(workflow.c_str()) {}
    JobLabels(std::string pool, std::string set, std::function<void(VkResult, const char*)> check = {})
        : pool_step(std::move(pool)), set_step(std::move(set)), check(std::move(check)) {}
};

// The bytes of a push-constant block.
template <class Push>
std::span<const std::byte> push_bytes(const Push& push) {
    return std::as_bytes(std::span<const Push>(&push, 1));
}

class ComputeJob {
public:
    // Each row at the binding its pipeline names as the row does, after `structure` at kStructureBinding
    // when the program traces rays; a name the pipeline does not know, or a named binding no row names, is
    // a logic error naming it. The pool holds every binding of the set layout.
    ComputeJob(VulkanContext& context, const ComputePipeline& pipeline, const JobLabels& labels,
               std::span<const JobBinding> table, VkAccelerationStructureKHR structure = VK_NULL_HANDLE);
    ComputeJob(VulkanContext& context, const ComputePipeline& pipeline, const JobLabels& labels,
               std::initializer_list<JobBinding> table, VkAccelerationStructureKHR structure = VK_NULL_HANDLE)
        : ComputeJob(context, pipeline, labels, std::span<const JobBinding>(table.begin(), table.size()), structure) {}
    // A set of the pipeline's bindings (the structure first when `traced`) that `rebind` writes.
    ComputeJob(VulkanContext& context, const ComputePipeline& pipeline, const JobLabels& labels, bool traced);
    ComputeJob(const ComputeJob&) = delete;
    ComputeJob& operator=(const ComputeJob&) = delete;

    // Writes every binding of the set anew from `table` (the job's made buffers are made anew too).
    void rebind(std::span<const JobBinding> table, VkAccelerationStructureKHR structure = VK_NULL_HANDLE);

    // Records into `commands`: bind the pipeline and the set, push `push` when there is any, dispatch
    // (groups.x, groups.y, 1) when that is not empty.
    void record(VkCommandBuffer commands, SplitDispatch groups, std::span<const std::byte> push = {}) const;
    // One submission: the barrier `before`, the dispatch, the barrier `after`.
    void dispatch(SplitDispatch groups, std::span<const std::byte> push, std::optional<BarrierKind> after,
                  std::optional<BarrierKind> before = std::nullopt) const;

    // The buffer of a row; `owned` only for a buffer the job made (its host copies may change between
    // dispatches).
    const Buffer& buffer(std::string_view name) const;
    Buffer& owned(std::string_view name);
    // `count` values of type T from the start of the row's buffer.
    template <class T>
    std::vector<T> read(std::string_view name, std::uint64_t count) const {
        std::vector<T> values(count);
        if (count > 0) buffer(name).download(values.data(), count * sizeof(T));
        return values;
    }

private:
    struct Row {
        std::string name;
        const Buffer* buffer = nullptr;
        std::unique_ptr<Buffer> made;
    };
    void write(std::span<const JobBinding> table, VkAccelerationStructureKHR structure);
    // The binding of each row of `table`, the first storage binding being `first`.
    std::vector<std::uint32_t> binding_numbers(std::span<const JobBinding> table, std::uint32_t first) const;
    const Row& row(std::string_view name) const;

    VulkanContext& context_;
    ComputePipeline pipeline_;
    const char* oversized_ = nullptr;
    DescriptorPoolGuard pool_;
    VkDescriptorSet set_ = VK_NULL_HANDLE;
    bool traced_ = false;
    std::vector<Row> rows_;
};

// Throws std::runtime_error(message) when an array of `sizes` bytes is larger than one storage-buffer
// descriptor of the device may bind.
void require_storage_ranges(const VulkanContext& context, std::span<const std::uint64_t> sizes, const char* message);

}  // namespace vorn::vulkan
