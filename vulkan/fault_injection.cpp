/*
 * Counts the memory-related Vulkan calls by kind, answers each with success or an armed refusal,
 * and keeps the totals of live buffers and bytes. All of it is one process-wide state behind one
 * mutex: a test arms a kind with refuse_after, runs the backend, then reads the counts.
 */
#include "vulkan/fault_injection.h"

#if defined(VORN_VULKAN_FAULT_INJECTION)
#include <mutex>

namespace vorn::vulkan {

namespace {

struct Faults {
    std::mutex mutex;
    // Calls still to pass before the refusal, by kind; -1 is disarmed.
    std::array<std::int64_t, kMemoryCallKinds> countdown{-1, -1, -1, -1};
    std::array<std::uint64_t, kMemoryCallKinds> calls{};
    LiveMemory live;
};

Faults& faults() {
    static Faults* state = new Faults;  // outlives every buffer released at exit
    return *state;
}

// Indexed by MemoryCall, so the order must follow the enumerators.
constexpr std::array<VkResult, kMemoryCallKinds> kRefusals{VK_ERROR_OUT_OF_HOST_MEMORY, VK_ERROR_OUT_OF_DEVICE_MEMORY,
                                                           VK_ERROR_MEMORY_MAP_FAILED, VK_ERROR_OUT_OF_HOST_MEMORY};

}  // namespace

VkResult injected_refusal(MemoryCall call) {
    Faults& f = faults();
    const std::lock_guard<std::mutex> lock(f.mutex);
    const auto k = static_cast<std::size_t>(call);
    ++f.calls[k];
    if (f.countdown[k] < 0) return VK_SUCCESS;
    // Armed with 2, three calls find 2, 1 and 0: two pass, the third is refused, and the decrement
    // leaves -1, so later calls pass again.
    if (f.countdown[k]-- > 0) return VK_SUCCESS;
    return kRefusals[k];
}

void refuse_after(MemoryCall call, std::int64_t successes) {
    Faults& f = faults();
    const std::lock_guard<std::mutex> lock(f.mutex);
    f.countdown[static_cast<std::size_t>(call)] = successes < 0 ? -1 : successes;
}

std::array<std::uint64_t, kMemoryCallKinds> memory_call_counts() {
    Faults& f = faults();
    const std::lock_guard<std::mutex> lock(f.mutex);
    return f.calls;
}

LiveMemory live_memory() {
    Faults& f = faults();
    const std::lock_guard<std::mutex> lock(f.mutex);
    return f.live;
}

void note_buffer_made(std::uint64_t bytes) {
    Faults& f = faults();
    const std::lock_guard<std::mutex> lock(f.mutex);
    ++f.live.buffers;
    f.live.bytes += bytes;
}

void note_buffer_released(std::uint64_t bytes) {
    Faults& f = faults();
    const std::lock_guard<std::mutex> lock(f.mutex);
    --f.live.buffers;
    f.live.bytes -= bytes;
}

}  // namespace vorn::vulkan

#endif
