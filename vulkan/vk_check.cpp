#include "vulkan/vk_check.h"

#include <stdexcept>
#include <string>

namespace vorn::vulkan {

void vk_check(VkResult result, const char* what) {
    if (result == VK_SUCCESS) return;
    throw std::runtime_error(std::string("Vulkan: ") + what + " failed (" +
                             std::to_string(static_cast<int>(result)) + ")");
}

}  // namespace vorn::vulkan
