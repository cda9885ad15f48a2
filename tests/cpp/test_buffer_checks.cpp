/*
 * Pins which inputs three buffer checks accept, and the exact text they refuse the rest with. Each
 * refusal is expected as std::invalid_argument, which message_of turns into a string so that
 * acceptance and refusal can be compared in the same way. The offset rules run from a table of
 * cases, where the expected text also shows which rule wins when several are broken.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "module/buffer_checks.h"

namespace {

// An empty result means the call was accepted. Only std::invalid_argument is caught, so any other
// exception type escapes and fails the test.
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

TEST(BufferChecks, CheckedIncrementOverflowsOnlyAtTheTop) {
    // 2^64 - 2 still has a successor that fits; one step higher, the sum would wrap to 0.
    EXPECT_EQ(vorn::checked_increment(18446744073709551614ull, "x"), 18446744073709551615ull);
    EXPECT_EQ(vorn::checked_increment(0, "x"), 1u);
    EXPECT_EQ(message_of([] { vorn::checked_increment(18446744073709551615ull, "samples"); }),
              "samples size overflows size_t");
}

TEST(BufferChecks, DeviceIndexLimitIsSigned32Bit) {
    EXPECT_NO_THROW(vorn::require_device_index(2147483647u, "n"));
    EXPECT_EQ(message_of([] { vorn::require_device_index(2147483648u, "n"); }), "n exceeds native device indexing");
    EXPECT_EQ(message_of([] { vorn::require_device_index(18446744073709551615ull, "n"); }),
              "n exceeds native device indexing");
}

struct OffsetsCase {
    std::vector<std::uint64_t> offsets;
    std::size_t expected_length;
    std::uint64_t referenced;
    const char* error;  // suffix after the subject, or "" when accepted
};

void PrintTo(const OffsetsCase& c, std::ostream* os) { *os << c.offsets.size() << " offsets"; }

class ValidateOffsets : public testing::TestWithParam<OffsetsCase> {};

TEST_P(ValidateOffsets, FirstFailingRuleIsReported) {
    const auto& c = GetParam();
    const std::string got = message_of([&] {
        // An empty vector's data() may be non-null, so null is passed explicitly to make the
        // pointer predictable.
        vorn::validate_offsets(c.offsets.empty() ? nullptr : c.offsets.data(), c.offsets.size(), c.expected_length,
                               c.referenced, "owner");
    });
    // An accepted case expects an empty string, not the bare subject "owner", hence the test of
    // the first character.
    EXPECT_EQ(got, c.error[0] ? std::string("owner") + c.error : std::string());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ValidateOffsets,
    testing::Values(OffsetsCase{{}, 0, 0, ""},                                            // empty, null pointer
                    OffsetsCase{{}, 1, 0, " buffer length mismatch"},                     // lengths 0 vs 1
                    OffsetsCase{{0, 3, 3, 5}, 4, 5, ""},                                  // empty range allowed
                    OffsetsCase{{0, 3, 2, 5}, 4, 5, " offsets are non-monotonic or out of range"},
                    OffsetsCase{{1, 3, 5}, 3, 5, " offsets must span the referenced buffer"},
                    OffsetsCase{{0, 7, 5}, 3, 5, " offsets are non-monotonic or out of range"},
                    OffsetsCase{{0}, 1, 0, ""},
                    OffsetsCase{{0}, 1, 4, " offsets must span the referenced buffer"},
                    OffsetsCase{{0, 2}, 3, 2, " buffer length mismatch"}),
    [](const testing::TestParamInfo<OffsetsCase>& info) { return "case" + std::to_string(info.index); });

TEST(BufferChecks, NullOffsetsWithNonZeroLengthAreALengthMismatch) {
    EXPECT_EQ(message_of([] { vorn::validate_offsets(nullptr, 2, 2, 0, "o"); }), "o buffer length mismatch");
}

}  // namespace
