/*
 * Creates a Vulkan buffer with memory of its own, moves host data in and out through short-lived
 * mappings, and frees both handles again. The constructor records in memory_flags_ the memory
 * flags it asked for, and these later decide whether a transfer is allowed and whether it must
 * flush or invalidate. Uploads go through fill(), and both fill() and download() pass
 * check_transfer() and map() before touching memory. The free functions at the end grow reusable
 * buffers and turn 64-bit fixed-point words into floats.
 */
#include "vulkan/buffer.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "vulkan/fault_injection.h"
#include "vulkan/vulkan_context.h"
#include "vulkan/vk_check.h"

namespace vorn::vulkan {

namespace {

// What a mapping that failed may still report: no address, or mmap's MAP_FAILED.
bool no_address(const void* mapped) { return mapped == nullptr || mapped == reinterpret_cast<const void*>(~std::uintptr_t{0}); }

}  // namespace

Buffer::Buffer(VulkanContext* context, std::uint64_t size, VkBufferUsageFlags usage, VkMemoryPropertyFlags required,
               VkMemoryPropertyFlags preferred)
    : context_(context), size_(size), memory_flags_(required) {
    if (size == 0) throw std::invalid_argument("Vulkan buffer size must be non-zero");
    const VkDevice device = context_->device();
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkResult created = injected_refusal(MemoryCall::create_buffer);
    if (created == VK_SUCCESS) created = vkCreateBuffer(device, &info, nullptr, &buffer_);
    vk_check(created, "vkCreateBuffer", size);
    try {
        VkMemoryRequirements requirements{};
        vkGetBufferMemoryRequirements(device, buffer_, &requirements);
        VkMemoryAllocateFlagsInfo flags{};
        flags.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO;
        flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
        VkMemoryAllocateInfo allocate{};
        allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        allocate.allocationSize = requirements.size;
        if (usage & VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT) allocate.pNext = &flags;
        allocate.memoryTypeIndex = context_->find_memory_type(requirements.memoryTypeBits, required);
        if (preferred != 0) {
            try {
                allocate.memoryTypeIndex = context_->find_memory_type(requirements.memoryTypeBits, preferred);
                // From here on memory_flags_ holds the preferred set instead of the required one,
                // so `preferred` has to repeat the host-visible and coherent bits if the caller
                // relies on them, as kSharedMemory does.
                memory_flags_ = preferred;
            } catch (const std::runtime_error&) {
                // no type has every preferred flag: the required type stays
            }
        }
        VkResult allocated = injected_refusal(MemoryCall::allocate_memory);
        if (allocated == VK_SUCCESS) allocated = vkAllocateMemory(device, &allocate, nullptr, &memory_);
        vk_check(allocated, "vkAllocateMemory", requirements.size);
        note_buffer_made(size_);  // release() counts it out from here on
        vk_check(vkBindBufferMemory(device, buffer_, memory_, 0), "vkBindBufferMemory");
        // A driver short of address space may hand out host-visible memory whose own mapping failed
        // (lavapipe maps each allocation as it makes it and keeps MAP_FAILED): its work, an acceleration
        // structure build say, would then write through that address. Mapping it once finds out.
        if (context_->memory_type_flags(allocate.memoryTypeIndex) & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) {
            void* mapped = nullptr;
            VkResult usable = vkMapMemory(device, memory_, 0, VK_WHOLE_SIZE, 0, &mapped);
            if (usable == VK_SUCCESS) {
                vkUnmapMemory(device, memory_);
                if (no_address(mapped)) usable = VK_ERROR_OUT_OF_DEVICE_MEMORY;
            }
            vk_check(usable, "vkAllocateMemory", requirements.size);
        }
    } catch (...) {
        // A constructor that throws gets no destructor call, so the handles made so far are freed
        // by hand; release() skips those still null.
        release();
        throw;
    }
}

// The move constructor runs through here too, with null members, so release() then returns at
// once. Without the self-assignment test, release() would destroy the very handles about to be
// copied.
Buffer& Buffer::operator=(Buffer&& other) noexcept {
    if (this == &other) return *this;
    release();
    context_ = other.context_;
    buffer_ = other.buffer_;
    memory_ = other.memory_;
    size_ = other.size_;
    memory_flags_ = other.memory_flags_;
    other.context_ = nullptr;
    other.buffer_ = VK_NULL_HANDLE;
    other.memory_ = VK_NULL_HANDLE;
    other.size_ = 0;
    other.memory_flags_ = 0;
    return *this;
}

// Can be called repeatedly: the first call clears context_, and later ones return on it. It does
// not wait for the device, so work that uses the buffer must have finished.
void Buffer::release() noexcept {
    if (context_ == nullptr) return;
    // Counted out only when both handles exist, which mirrors the constructor: a failure before
    // the allocation succeeds was never counted in.
    if (buffer_ != VK_NULL_HANDLE && memory_ != VK_NULL_HANDLE) note_buffer_released(size_);
    const VkDevice device = context_->device();
    if (buffer_ != VK_NULL_HANDLE) vkDestroyBuffer(device, buffer_, nullptr);
    if (memory_ != VK_NULL_HANDLE) vkFreeMemory(device, memory_, nullptr);
    context_ = nullptr;
    buffer_ = VK_NULL_HANDLE;
    memory_ = VK_NULL_HANDLE;
    size_ = 0;
}

// The host-visibility test comes before the range test; false when there is nothing to transfer
// (mapping a zero-sized range is not valid Vulkan usage).
bool Buffer::check_transfer(const void* host, std::uint64_t n, std::uint64_t offset, const char* outside) const {
    if (!(memory_flags_ & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT)) {
        throw std::runtime_error("Vulkan: buffer memory is not host visible");
    }
    // Comparing n with size_ - offset avoids the sum offset + n, which could wrap; the test before
    // it keeps the subtraction from wrapping. With 256 bytes and offset 200, n = 56 passes and n =
    // 57 throws. A null host pointer throws even when n is 0.
    if (host == nullptr || offset > size_ || n > size_ - offset) throw std::out_of_range(outside);
    return n > 0;
}

VkMappedMemoryRange Buffer::mapped_range(std::uint64_t offset, std::uint64_t n) const {
    VkMappedMemoryRange range{};
    range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
    range.memory = memory_;
    range.offset = offset;
    range.size = n;
    return range;
}

// A driver short of address space may report success with no address, or with mmap's MAP_FAILED (lavapipe
// does): that is a failed mapping too, and nothing may be copied through it.
void* Buffer::map(std::uint64_t offset, std::uint64_t n, const char* what) const {
    const VkDevice device = context_->device();
    void* mapped = nullptr;
    VkResult result = injected_refusal(MemoryCall::map_memory);
    if (result == VK_SUCCESS) result = vkMapMemory(device, memory_, offset, n, 0, &mapped);
    if (result == VK_SUCCESS && no_address(mapped)) {
        // The driver reported success, so the memory counts as mapped and must be unmapped before
        // the throw, or a later map of it would be invalid.
        vkUnmapMemory(device, memory_);
        result = VK_ERROR_MEMORY_MAP_FAILED;
    }
    vk_check(result, what, n);
    return mapped;
}

void Buffer::upload(const void* src, std::uint64_t n, std::uint64_t offset) {
    // The source pointer is tested here because fill() sees only a callback.
    if (!check_transfer(src, n, offset, "Vulkan: buffer upload is outside allocation")) return;
    fill(n, [&](void* mapped) { std::memcpy(mapped, src, n); }, offset);
}

void Buffer::fill(std::uint64_t n, const std::function<void(void*)>& write, std::uint64_t offset) {
    // `this` serves as a host pointer that is never null, so only the visibility and range tests
    // can fail.
    if (!check_transfer(this, n, offset, "Vulkan: buffer upload is outside allocation")) return;
    const VkDevice device = context_->device();
    void* mapped = map(offset, n, "vkMapMemory(upload)");
    try {
        write(mapped);
    } catch (...) {
        vkUnmapMemory(device, memory_);
        throw;
    }
    // The flush needs the mapping still in place, but its result is checked only after the unmap,
    // so that a throw cannot leave the memory mapped.
    VkResult flushed = VK_SUCCESS;
    if (!(memory_flags_ & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)) {
        const VkMappedMemoryRange range = mapped_range(offset, n);
        flushed = vkFlushMappedMemoryRanges(device, 1, &range);
    }
    vkUnmapMemory(device, memory_);
    vk_check(flushed, "vkFlushMappedMemoryRanges");
}

void Buffer::download(void* dst, std::uint64_t n, std::uint64_t offset) const {
    if (!check_transfer(dst, n, offset, "Vulkan: buffer download is outside allocation")) return;
    const VkDevice device = context_->device();
    void* mapped = map(offset, n, "vkMapMemory(download)");
    // On non-coherent memory the host may see stale bytes until the range is invalidated, so this
    // comes before the copy; if it fails, dst stays untouched.
    VkResult invalidated = VK_SUCCESS;
    if (!(memory_flags_ & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT)) {
        const VkMappedMemoryRange range = mapped_range(offset, n);
        invalidated = vkInvalidateMappedMemoryRanges(device, 1, &range);
    }
    if (invalidated == VK_SUCCESS) std::memcpy(dst, mapped, n);
    vkUnmapMemory(device, memory_);
    vk_check(invalidated, "vkInvalidateMappedMemoryRanges");
}

// Valid only for a buffer created with VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT, which kGrowUsage
// does not include.
std::uint64_t Buffer::device_address() const {
    VkBufferDeviceAddressInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO;
    info.buffer = buffer_;
    return vkGetBufferDeviceAddress(context_->device(), &info);
}

// From nothing, a request of 100 gives 256 and one of 1000 gives 1024. An existing size is doubled
// at least once, even when it already covers the request: 512 with a request of 100 gives 1024.
std::uint64_t grown_capacity(std::uint64_t current, std::uint64_t requested) {
    std::uint64_t n = current > 0 ? current : 256;
    if (current == 0 && n >= requested) return n;
    do {
        // Tested before doubling, since the product could wrap to zero and the loop would then
        // never end.
        if (n > UINT64_MAX / 2) throw std::overflow_error("Vulkan buffer capacity exceeds the 64-bit range");
        n *= 2;
    } while (n < requested);
    return n;
}

Buffer& ensure_buffer_capacity(std::unique_ptr<Buffer>& holder, VulkanContext* context, std::uint64_t requested,
                               VkBufferUsageFlags usage, VkMemoryPropertyFlags preferred) {
    // Only the size is compared; a reused buffer keeps the usage and memory it was made with.
    // Growth makes references, handles and descriptors taken from the old buffer stale.
    if (holder && holder->live() && holder->size() >= requested) return *holder;
    const std::uint64_t current = holder && holder->live() ? holder->size() : 0;
    auto grown = std::make_unique<Buffer>(context, grown_capacity(current, requested), usage, kHostMemory, preferred);
    holder = std::move(grown);  // the old buffer goes only once the new one exists
    return *holder;
}

std::vector<float> decode_fixed_point_tallies(const std::uint32_t* words, std::uint64_t count) {
    return decode_fixed_point_tallies(words, count, std::vector<float>{1.0f});
}

std::vector<float> download_fixed_point_tallies(const Buffer& buffer, std::uint64_t count) {
    return download_fixed_point_tallies(buffer, count, std::vector<float>{1.0f});
}

std::vector<float> decode_fixed_point_tallies(const std::uint32_t* words, std::uint64_t count,
                                              const std::vector<float>& band_scales) {
    std::vector<float> values(count);
    const std::uint64_t bands = band_scales.size();
    for (std::uint64_t i = 0; i < count; ++i) {
        // The low word holds the fraction and the high word the whole part: 0x80000000 and 3 give
        // 0.5 + 3 = 3.5, and a band scale of 2 makes that 1.75. With three scales, tally 7 belongs
        // to band 1.
        const double low = static_cast<double>(words[2 * i]);
        const double high = static_cast<double>(words[2 * i + 1]);
        values[i] = static_cast<float>((low * 0x1p-32 + high) / static_cast<double>(band_scales[i % bands]));
    }
    return values;
}

std::vector<float> download_fixed_point_tallies(const Buffer& buffer, std::uint64_t count,
                                                const std::vector<float>& band_scales) {
    std::vector<std::uint32_t> words(2 * count);
    // An empty vector's data() may be null, which download() would refuse with an exception, so
    // zero tallies skip it.
    if (count > 0) buffer.download(words.data(), 8 * count, 0);
    return decode_fixed_point_tallies(words.data(), count, band_scales);
}

}  // namespace vorn::vulkan
