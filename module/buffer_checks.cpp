/*
 * Guards sizes and offset arrays before they serve as indices; a failed test goes through one
 * helper, which puts the caller's subject in front of the reason.
 */
#include "module/buffer_checks.h"

#include <limits>
#include <stdexcept>
#include <string>

namespace vorn {

namespace {
[[noreturn]] void fail(std::string_view subject, const char* suffix) {
    std::string message(subject);
    message += suffix;
    throw std::invalid_argument(message);
}
}  // namespace

std::uint64_t checked_increment(std::uint64_t n, std::string_view subject) {
    if (n == std::numeric_limits<std::uint64_t>::max()) fail(subject, " size overflows size_t");
    return n + 1;
}

void require_device_index(std::uint64_t value, std::string_view subject) {
    if (value > 0x7FFFFFFFull) fail(subject, " exceeds native device indexing");
}

void validate_offsets(const std::uint64_t* offsets, std::size_t offsets_length, std::size_t expected_length,
                      std::uint64_t referenced_count, std::string_view subject) {
    if (offsets_length != expected_length) fail(subject, " buffer length mismatch");
    // An expected length of 0 passes without a look at the pointer, which may then be null; past
    // this line the first and last elements exist.
    if (expected_length == 0) return;
    if (offsets == nullptr) fail(subject, " buffer length mismatch");
    if (offsets[0] != 0 || offsets[expected_length - 1] != referenced_count)
        fail(subject, " offsets must span the referenced buffer");
    // The ends alone prove little: {0, 3, 2, 5} over 5 elements passes them and fails here at i =
    // 2, as 2 < 3.
    for (std::size_t i = 1; i < expected_length; ++i) {
        if (offsets[i] < offsets[i - 1] || offsets[i] > referenced_count)
            fail(subject, " offsets are non-monotonic or out of range");
    }
}

}  // namespace vorn
