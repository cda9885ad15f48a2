#include "vulkan/process_resources.h"

#include <algorithm>

#include "vulkan/context.h"

namespace vorn::vulkan {

namespace {

constexpr std::uint64_t kElementWorkgroup = 128;

}  // namespace

SplitDispatch element_groups(const VulkanContext& context, std::uint64_t count) {
    const std::uint32_t limit = std::min<std::uint32_t>(context.max_workgroup_count_x(), 65535u);
    return split_dispatch(workgroups(count, kElementWorkgroup), limit);
}

std::vector<std::uint8_t> download_flags(const Buffer& buffer, std::uint64_t count) {
    std::vector<std::uint32_t> words(count);
    buffer.download(words.data(), count * 4);
    std::vector<std::uint8_t> flags(count);
    for (std::uint64_t i = 0; i < count; ++i) flags[i] = words[i] != 0 ? 1 : 0;
    return flags;
}

std::vector<std::uint32_t> widen_bytes(const std::uint8_t* bytes, std::uint64_t count) {
    return std::vector<std::uint32_t>(bytes, bytes + count);
}

}  // namespace vorn::vulkan
