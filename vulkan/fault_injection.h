#pragma once
// The Vulkan calls that can run out of memory, and in test builds (VORN_VULKAN_FAULT_INJECTION) a hook
// that refuses the k-th call of one kind, as a driver out of memory would, and counts the buffers and
// memory alive, so that tests can show that every refusal leaves the backend whole and keeps nothing.
// A user's build has no hook: `injected_refusal` is a constant there.
#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>

namespace vorn::vulkan {

enum class MemoryCall : std::uint8_t { create_buffer, allocate_memory, map_memory, create_acceleration_structure };
constexpr std::size_t kMemoryCallKinds = 4;

#if defined(VORN_VULKAN_FAULT_INJECTION)

// Counts the call; the refusal a driver out of memory gives when it is the one to refuse, else VK_SUCCESS.
VkResult injected_refusal(MemoryCall call);
// The next `successes` calls of `call` pass and the one after is refused, once; negative: none.
void refuse_after(MemoryCall call, std::int64_t successes);
// The calls of each kind made since the process started, the refused ones included.
std::array<std::uint64_t, kMemoryCallKinds> memory_call_counts();

struct LiveMemory {
    std::uint64_t buffers = 0;  // VkBuffers with their memory
    std::uint64_t bytes = 0;    // their sizes
};
LiveMemory live_memory();
void note_buffer_made(std::uint64_t bytes);
void note_buffer_released(std::uint64_t bytes);

#else

constexpr VkResult injected_refusal(MemoryCall) { return VK_SUCCESS; }
inline void note_buffer_made(std::uint64_t) {}
inline void note_buffer_released(std::uint64_t) {}

#endif

}  // namespace vorn::vulkan
