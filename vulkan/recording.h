#pragma once
// Shared pieces of the command recorders: the global memory barriers between the stages the
// workflows use, and the split of workgroup counts beyond the per-dimension dispatch limit.
#include <vulkan/vulkan.h>

#include <cstdint>

namespace vorn::vulkan {

enum class BarrierKind {
    compute_to_compute,             // shader writes -> shader reads and writes
    compute_to_compute_read,        // shader writes -> shader reads
    compute_to_host,                // shader writes -> host reads
    compute_to_host_and_compute,    // shader writes -> host reads, shader reads
    compute_to_host_and_compute_rw, // shader writes -> host reads, shader reads and writes
    transfer_to_compute,            // transfer writes -> shader reads and writes
    compute_to_transfer_and_host,   // shader writes -> transfer reads, host reads
    transfer_to_host,               // transfer writes -> host reads
};

// One vkCmdPipelineBarrier with one global memory barrier, no buffer or image barriers.
void record_memory_barrier(VkCommandBuffer commands, BarrierKind kind);

// x = min(G, limit), y = ceil(G / x); (0, 0) for G = 0. A count that would need y beyond the limit
// too is an std::overflow_error. The shader recovers its linear index from x.
struct SplitDispatch {
    std::uint32_t x;
    std::uint32_t y;
};
SplitDispatch split_dispatch(std::uint64_t groups, std::uint32_t limit = 65535);

// ceil(n / group) in unsigned arithmetic.
constexpr std::uint64_t workgroups(std::uint64_t n, std::uint64_t group) { return (n + group - 1) / group; }

// The dispatch of an element-wise program over `count` elements: workgroups of 128 invocations, at
// least one (a program's first invocation may have work of its own even for no elements), split at
// 65535 groups, a count every device allows in x and in y. The program's element index is
// (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * 128 + gl_LocalInvocationID.x.
SplitDispatch element_groups(std::uint64_t count);

}  // namespace vorn::vulkan
