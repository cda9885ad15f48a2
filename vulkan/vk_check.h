#pragma once
#include <vulkan/vulkan.h>

#include <cstdint>

namespace vorn::vulkan {

// Every checked Vulkan call of the backend goes through here: any result other than VK_SUCCESS
// (positive status codes included) throws std::runtime_error "Vulkan: <what> failed (<code>)", except
// that a call out of host or device memory, or a mapping that failed, throws vorn::OutOfMemory
// (MemoryError in Python) "Vulkan: <what> failed (<code>): out of device memory".
void vk_check(VkResult result, const char* what);
// The same, naming the size asked for when memory ran out: "... out of device memory (23.9 MB)".
void vk_check(VkResult result, const char* what, std::uint64_t bytes);

}  // namespace vorn::vulkan
