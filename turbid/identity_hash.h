#pragma once
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace vorn::turbid {

// The Turbid identity hash: FNV-1a over little-endian bytes with this system's own offset basis.
class IdentityHash {
public:
    template <class T>
    void add(const T& value) {
        static_assert(std::is_trivially_copyable_v<T> && std::endian::native == std::endian::little);
        unsigned char bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof(T));
        for (unsigned char b : bytes) {
            hash_ ^= b;
            hash_ *= 0x100000001b3ull;
        }
    }
    template <class T>
    void add_all(const T* values, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) add(values[i]);
    }
    std::uint64_t value() const { return hash_; }

private:
    std::uint64_t hash_ = 0x14650fb0739d0383ull;
};

}  // namespace vorn::turbid
