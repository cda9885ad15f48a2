#pragma once
#include <vulkan/vulkan.h>

namespace vorn::vulkan {

// Every checked Vulkan call of the backend goes through here: any result other than VK_SUCCESS
// (positive status codes included) throws std::runtime_error "Vulkan: <what> failed (<code>)".
void vk_check(VkResult result, const char* what);

}  // namespace vorn::vulkan
