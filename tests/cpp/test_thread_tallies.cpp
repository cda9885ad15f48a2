#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "embree/thread_tallies.h"

namespace {

using vorn::embree::ThreadTallies;
using vorn::embree::ZeroedDoubles;

// Long enough to be summed in several stripes on several threads, with a ragged last stripe.
constexpr std::size_t kLength = 100'003;

TEST(ThreadTallies, SumsEveryWorkersCopyInWorkerOrderWhateverTheStripe) {
    // worker 1 claims nothing, so it never makes a copy; the others' values only sum exactly in worker order
    ThreadTallies tallies(4, kLength);
    double* first = tallies.of(0);
    ASSERT_EQ(tallies.of(0), first);
    for (std::size_t i = 0; i < kLength; ++i) ASSERT_EQ(first[i], 0.0);
    for (std::size_t i = 0; i < kLength; ++i) {
        first[i] = 1e16;
        tallies.of(2)[i] = 1.0 + static_cast<double>(i % 7);
        tallies.of(3)[i] = -1e16;
    }
    const std::vector<float> sums = tallies.reduce();
    ASSERT_EQ(sums.size(), kLength);
    for (std::size_t i = 0; i < kLength; ++i) {
        const double in_order = ((0.0 + 1e16) + 0.0 + (1.0 + static_cast<double>(i % 7))) + -1e16;
        ASSERT_EQ(sums[i], static_cast<float>(in_order)) << i;
    }

    ThreadTallies absent;
    EXPECT_EQ(absent.of(0), nullptr);
    EXPECT_TRUE(absent.reduce().empty());
}

TEST(ThreadTallies, ToFloatRoundsEveryValueAndLeavesRoomForMore) {
    const ZeroedDoubles values(kLength);
    for (std::size_t i = 0; i < kLength; ++i) values.data()[i] = 0.1 * static_cast<double>(i);
    const std::vector<float> out = vorn::embree::to_float(values, 3, 5);
    ASSERT_EQ(out.size(), kLength);
    EXPECT_GE(out.capacity(), kLength + 5);
    for (std::size_t i = 0; i < kLength; ++i) ASSERT_EQ(out[i], static_cast<float>(0.1 * static_cast<double>(i))) << i;
    EXPECT_TRUE(vorn::embree::to_float(ZeroedDoubles(), 3).empty());
}

}  // namespace
