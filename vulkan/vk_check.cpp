/*
 * Turns failed Vulkan results into exceptions: both vk_check overloads hand anything but
 * VK_SUCCESS to refuse, which lets memory_refusal decide between OutOfMemory and
 * std::runtime_error.
 */
#include "vulkan/vk_check.h"

#include <stdexcept>
#include <string>

#include "module/out_of_memory.h"

namespace vorn::vulkan {

namespace {

// Null means the result is no memory failure, so refuse must test the pointer before appending it.
const char* memory_refusal(VkResult result) {
    switch (result) {
        case VK_ERROR_OUT_OF_HOST_MEMORY: return "out of host memory";
        case VK_ERROR_OUT_OF_DEVICE_MEMORY: return "out of device memory";
        case VK_ERROR_MEMORY_MAP_FAILED: return "the memory could not be mapped";
        default: return nullptr;
    }
}

// The size text joins memory failures alone; for other results it is dropped.
[[noreturn]] void refuse(VkResult result, const char* what, const std::string& size) {
    const std::string text = std::string("Vulkan: ") + what + " failed (" + std::to_string(static_cast<int>(result)) + ")";
    if (const char* memory = memory_refusal(result)) throw OutOfMemory(text + ": " + memory + size);
    throw std::runtime_error(text);
}

}  // namespace

void vk_check(VkResult result, const char* what) {
    if (result != VK_SUCCESS) refuse(result, what, "");
}

void vk_check(VkResult result, const char* what, std::uint64_t bytes) {
    if (result != VK_SUCCESS) refuse(result, what, " (" + memory_size_text(bytes) + ")");
}

}  // namespace vorn::vulkan
