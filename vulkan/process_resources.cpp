/*
 * Converts between byte arrays on the host and the 32-bit words used for flags; count is in
 * elements, so a download reads four bytes for each flag.
 */
#include "vulkan/process_resources.h"

namespace vorn::vulkan {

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
