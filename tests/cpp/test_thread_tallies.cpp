#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "embree/per_worker.h"
#include "embree/thread_tallies.h"

namespace {

using vorn::embree::PerWorker;
using vorn::embree::RunTallies;
using vorn::embree::WorkerTallies;
using vorn::embree::ZeroedDoubles;

// Long enough to be summed in several stripes on several threads, with a ragged last stripe.
constexpr std::size_t kLength = 100'003;

TEST(RunTallies, SumsEveryWorkersCopyInWorkerOrderWhateverTheStripe) {
    // worker 1 claims nothing, so it never makes its rows; the others' values only sum exactly in worker order
    RunTallies tallies(4);
    tallies.keep(vorn::kTallyGrid, kLength);
    double* first = tallies.of(0).row[vorn::kTallyGrid];
    ASSERT_EQ(tallies.of(0).row[vorn::kTallyGrid], first);
    for (std::size_t i = 0; i < kLength; ++i) ASSERT_EQ(first[i], 0.0);
    for (std::size_t i = 0; i < kLength; ++i) {
        first[i] = 1e16;
        tallies.of(2).row[vorn::kTallyGrid][i] = 1.0 + static_cast<double>(i % 7);
        tallies.of(3).row[vorn::kTallyGrid][i] = -1e16;
    }
    const std::vector<float> sums = tallies.reduce(vorn::kTallyGrid);
    ASSERT_EQ(sums.size(), kLength);
    for (std::size_t i = 0; i < kLength; ++i) {
        const double in_order = ((0.0 + 1e16) + 0.0 + (1.0 + static_cast<double>(i % 7))) + -1e16;
        ASSERT_EQ(sums[i], static_cast<float>(in_order)) << i;
    }

    // a row not kept has no copies, which the core tallies skip, and sums to nothing
    EXPECT_EQ(tallies.of(0).row[vorn::kTallyBrf], nullptr);
    EXPECT_TRUE(tallies.reduce(vorn::kTallyBrf).empty());
}

TEST(PerWorker, MakesEachWorkersValueOnItsFirstUseOnly) {
    int made = 0;
    PerWorker<std::vector<int>> values(3, [&made] {
        ++made;
        return std::vector<int>(2, 7);
    });
    EXPECT_EQ(values.made(1), nullptr);
    values.of(1).push_back(9);
    values.of(1).push_back(10);
    EXPECT_EQ(made, 1);
    ASSERT_NE(values.made(1), nullptr);
    EXPECT_EQ(*values.made(1), (std::vector<int>{7, 7, 9, 10}));
    EXPECT_EQ(values.made(0), nullptr);
    EXPECT_EQ(values.made(2), nullptr);
}

TEST(RunTallies, ToFloatRoundsEveryValueAndLeavesRoomForMore) {
    const ZeroedDoubles values(kLength);
    for (std::size_t i = 0; i < kLength; ++i) values.data()[i] = 0.1 * static_cast<double>(i);
    const std::vector<float> out = vorn::embree::to_float(values, 3, 5);
    ASSERT_EQ(out.size(), kLength);
    EXPECT_GE(out.capacity(), kLength + 5);
    for (std::size_t i = 0; i < kLength; ++i) ASSERT_EQ(out[i], static_cast<float>(0.1 * static_cast<double>(i))) << i;
    EXPECT_TRUE(vorn::embree::to_float(ZeroedDoubles(), 3).empty());
}

}  // namespace
