#pragma once
// Resident-table allocators over host memory for the commit tests: buffers count the live buffers of
// their allocator, and a chosen allocation fails.
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace turbid_test {

// A device buffer in host memory that counts the live buffers of its allocator.
struct FakeBuffer {
    std::vector<std::uint8_t> bytes;
    std::shared_ptr<std::int64_t> live;
    FakeBuffer(std::uint64_t size, std::shared_ptr<std::int64_t> counter) : bytes(size), live(std::move(counter)) {
        ++*live;
    }
    ~FakeBuffer() { --*live; }
    FakeBuffer(const FakeBuffer&) = delete;
    FakeBuffer& operator=(const FakeBuffer&) = delete;
};

struct FakeAllocator {
    using Buffer = std::shared_ptr<FakeBuffer>;
    static constexpr const char* backend_label = "Fake";

    std::shared_ptr<std::int64_t> live = std::make_shared<std::int64_t>(0);
    std::shared_ptr<std::uint64_t> calls = std::make_shared<std::uint64_t>(0);
    std::shared_ptr<std::uint64_t> fail_at = std::make_shared<std::uint64_t>(0);  // 0: never

    Buffer allocate(std::uint64_t bytes, const char* /*label*/) const {
        if (++*calls == *fail_at) throw std::runtime_error("fake device allocation failed");
        if (bytes == 0) throw std::invalid_argument("fake buffer size must be non-zero");
        return std::make_shared<FakeBuffer>(bytes, live);
    }
    void upload(const Buffer& buffer, const void* data, std::uint64_t bytes, const char* /*label*/) const {
        if (bytes > buffer->bytes.size()) throw std::out_of_range("fake upload is outside the buffer");
        std::memcpy(buffer->bytes.data(), data, bytes);
    }
    void download(const Buffer& buffer, void* data, std::uint64_t bytes, std::uint64_t offset,
                  const char* /*label*/) const {
        if (offset > buffer->bytes.size() || bytes > buffer->bytes.size() - offset) {
            throw std::out_of_range("fake download is outside the buffer");
        }
        std::memcpy(data, buffer->bytes.data() + offset, bytes);
    }
};

// The same allocator as the OptiX instance sees it: its messages, and a domain listed twice refused
// before its second copy's buffers are made.
struct FakeOptixAllocator : FakeAllocator {
    static constexpr const char* backend_label = "OptiX";
    static constexpr bool stage_entry_first = true;
    static constexpr const char* staged_physiology_message = "invalid staged device physiology/energy-balance state";
};

}  // namespace turbid_test
