/*
 * Records global memory barriers and splits large workgroup counts over two dispatch dimensions. A
 * barrier kind selects the stages and access masks of a single vkCmdPipelineBarrier call. The
 * split turns a linear group count into x and y within the device limit, and element_groups()
 * builds on it for programs that run over a list of elements.
 */
#include "vulkan/recording.h"

#include <algorithm>
#include <stdexcept>

namespace vorn::vulkan {

// Starts from the commonest source, compute shader writes, so a case sets just what differs from
// compute to compute.
void record_memory_barrier(VkCommandBuffer commands, BarrierKind kind) {
    constexpr VkPipelineStageFlags compute = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    constexpr VkPipelineStageFlags host = VK_PIPELINE_STAGE_HOST_BIT;
    constexpr VkPipelineStageFlags transfer = VK_PIPELINE_STAGE_TRANSFER_BIT;
    constexpr VkAccessFlags read = VK_ACCESS_SHADER_READ_BIT;
    constexpr VkAccessFlags write = VK_ACCESS_SHADER_WRITE_BIT;
    constexpr VkAccessFlags host_read = VK_ACCESS_HOST_READ_BIT;
    VkPipelineStageFlags source = compute;
    VkPipelineStageFlags destination = compute;
    VkMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    barrier.srcAccessMask = write;
    // There is no default case: a new BarrierKind without its own case would leave dstAccessMask
    // at 0 and make the writes visible to nothing.
    switch (kind) {
        case BarrierKind::compute_to_compute: barrier.dstAccessMask = read | write; break;
        case BarrierKind::compute_to_compute_read: barrier.dstAccessMask = read; break;
        case BarrierKind::compute_to_host:
            destination = host;
            barrier.dstAccessMask = host_read;
            break;
        case BarrierKind::compute_to_host_and_compute:
            destination = host | compute;
            barrier.dstAccessMask = host_read | read;
            break;
        case BarrierKind::compute_to_host_and_compute_rw:
            destination = host | compute;
            barrier.dstAccessMask = host_read | read | write;
            break;
        // The source stage and source access have to change together, since Vulkan requires an
        // access mask to be supported by its stage.
        case BarrierKind::transfer_to_compute:
            source = transfer;
            barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
            barrier.dstAccessMask = read | write;
            break;
        case BarrierKind::compute_to_transfer_and_host:
            destination = transfer | host;
            barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT | host_read;
            break;
        case BarrierKind::transfer_to_host:
            source = transfer;
            destination = host;
            barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
            barrier.dstAccessMask = host_read;
            break;
    }
    vkCmdPipelineBarrier(commands, source, destination, 0, 1, &barrier, 0, nullptr, 0, nullptr);
}

// With the limit 65535, 100 groups give (100, 1) and 65536 give (65535, 2). The second case
// launches 131070 groups, more than asked for, because the grid is a full rectangle.
SplitDispatch split_dispatch(std::uint64_t groups, std::uint32_t limit) {
    // Returning early also avoids a division by x = 0 below.
    if (groups == 0) return {0, 0};
    const std::uint64_t x = groups < limit ? groups : limit;
    const std::uint64_t y = (groups + x - 1) / x;
    if (y > limit) throw std::overflow_error("Vulkan dispatch exceeds the device's workgroup limits");
    return {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
}

// 129 elements need 2 groups and give (2, 1); 0 elements are raised to one group and give (1, 1).
SplitDispatch element_groups(std::uint64_t count) {
    constexpr std::uint64_t kElementWorkgroup = 128;
    return split_dispatch(std::max<std::uint64_t>(1, workgroups(count, kElementWorkgroup)));
}

}  // namespace vorn::vulkan
