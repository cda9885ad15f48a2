#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorn {

// n + 1 for the length of an offset array; throws std::invalid_argument
// "<subject> size overflows size_t" when n is the largest u64.
std::uint64_t checked_increment(std::uint64_t n, std::string_view subject);

// Device kernels index with signed 32-bit integers: values above 2147483647 throw
// std::invalid_argument "<subject> exceeds native device indexing".
void require_device_index(std::uint64_t value, std::string_view subject);

// Full test of a CSR offset array against the buffer it indexes (first failure wins):
// length, span [0, referenced_count], monotonic and in range.
void validate_offsets(const std::uint64_t* offsets, std::size_t offsets_length, std::size_t expected_length,
                      std::uint64_t referenced_count, std::string_view subject);

}  // namespace vorn
