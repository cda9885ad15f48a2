#pragma once
// One VkBuffer bound to its own allocation, with host transfers through mapping, the grow-on-demand
// rule of reusable buffers and the decoding of fixed-point tallies.
#include <vulkan/vulkan.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace vorn::vulkan {

class VulkanContext;

constexpr VkMemoryPropertyFlags kHostMemory = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
constexpr VkMemoryPropertyFlags kSharedMemory = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | kHostMemory;
constexpr VkBufferUsageFlags kGrowUsage =
    VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;

class Buffer {
public:
    Buffer() = default;
    Buffer(VulkanContext* context, std::uint64_t size, VkBufferUsageFlags usage, VkMemoryPropertyFlags required,
           VkMemoryPropertyFlags preferred = 0);
    ~Buffer() { release(); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&& other) noexcept { *this = std::move(other); }
    Buffer& operator=(Buffer&& other) noexcept;

    void release() noexcept;
    void upload(const void* src, std::uint64_t n, std::uint64_t offset = 0);
    void download(void* dst, std::uint64_t n, std::uint64_t offset = 0) const;
    // Has `write` fill n bytes at offset in place, through one mapping: what it writes needs no host copy.
    void fill(std::uint64_t n, const std::function<void(void*)>& write, std::uint64_t offset = 0);
    std::uint64_t device_address() const;

    VkBuffer handle() const { return buffer_; }
    std::uint64_t size() const { return size_; }
    std::uint32_t memory_flags() const { return memory_flags_; }
    bool live() const { return buffer_ != VK_NULL_HANDLE; }

private:
    bool check_transfer(const void* host, std::uint64_t n, std::uint64_t offset, const char* outside) const;
    VkMappedMemoryRange mapped_range(std::uint64_t offset, std::uint64_t n) const;
    // Maps n bytes at offset; throws vorn::OutOfMemory when the mapping fails or gives no address.
    void* map(std::uint64_t offset, std::uint64_t n, const char* what) const;

    VulkanContext* context_ = nullptr;
    VkBuffer buffer_ = VK_NULL_HANDLE;
    VkDeviceMemory memory_ = VK_NULL_HANDLE;
    std::uint64_t size_ = 0;
    std::uint32_t memory_flags_ = 0;
};

// Keeps `holder` at least `requested` bytes: unchanged when large enough, else a new buffer of the
// old size doubled (or of 256 bytes doubled) until it fits; contents are not carried over.
Buffer& ensure_buffer_capacity(std::unique_ptr<Buffer>& holder, VulkanContext* context, std::uint64_t requested,
                               VkBufferUsageFlags usage = kGrowUsage, VkMemoryPropertyFlags preferred = kSharedMemory);
// The capacity the grow rule picks; throws std::overflow_error where doubling would leave 64 bits.
std::uint64_t grown_capacity(std::uint64_t current, std::uint64_t requested);

// Tally i is the little-endian u64 at byte 8i in units of 2^-32 (low word first).
std::vector<float> decode_fixed_point_tallies(const std::uint32_t* words, std::uint64_t count);
std::vector<float> download_fixed_point_tallies(const Buffer& buffer, std::uint64_t count);
// Tallies laid out band-fastest (band = i % B, B = band_scales.size() > 0) that the program multiplied by
// its band's scale before adding: each decoded value divided by that scale, in double precision.
std::vector<float> decode_fixed_point_tallies(const std::uint32_t* words, std::uint64_t count,
                                              const std::vector<float>& band_scales);
std::vector<float> download_fixed_point_tallies(const Buffer& buffer, std::uint64_t count,
                                                const std::vector<float>& band_scales);

}  // namespace vorn::vulkan
