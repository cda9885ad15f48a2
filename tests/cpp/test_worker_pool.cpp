/*
 * Runs a worker pool through its ways of handing out work: the same body on each worker, single
 * indices, indices with batch reports, and passes over rows. The bodies count into atomics on the
 * workers, and the tests read the totals once the call has returned, which relies on the pool
 * having finished its workers by then. Short sleeps push the workers into awkward orders and keep
 * a run long enough that stopping early is visible. The failure tests throw from a body or from a
 * report callback and check which exception comes back, that no body is still running and that
 * most of the work was skipped.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "embree/worker_pool.h"

namespace {

using vorn::embree::WorkerPool;

// A positive request is taken as it is; zero and negative ones both give the same automatic size,
// which is at least one.
TEST(WorkerPool, SizeFollowsTheRequestOrTheHardware) {
    EXPECT_EQ(WorkerPool(3).size(), 3);
    const int automatic = WorkerPool(0).size();
    EXPECT_GE(automatic, 1);
    EXPECT_EQ(WorkerPool(-4).size(), automatic);
}

TEST(WorkerPool, EveryIndexIsHandedOutOnce) {
    WorkerPool pool(4);
    constexpr std::int64_t kCount = 20000;
    // Atomics can be neither copied nor moved, so the vector is built at its full size and not
    // grown.
    std::vector<std::atomic<int>> seen(kCount);
    std::atomic<int> bad_worker{0};
    pool.for_each_index(kCount, [&](int worker, std::int64_t i) {
        if (worker < 0 || worker >= pool.size()) bad_worker++;
        seen[static_cast<std::size_t>(i)]++;
    });
    EXPECT_EQ(bad_worker.load(), 0);
    for (const auto& s : seen) ASSERT_EQ(s.load(), 1);
    // an empty range runs nothing and raises nothing
    pool.for_each_index(0, [&](int, std::int64_t) { bad_worker++; });
    // The counter is reused: it was zero before the empty range, so a single call of that body
    // would show here.
    EXPECT_EQ(bad_worker.load(), 0);
}

TEST(WorkerPool, PassesRunEachRowInPassOrderAndReportInOrder) {
    // more workers than rows: idle workers still finish every pass
    for (int workers : {3, 8}) {
        WorkerPool pool(workers);
        constexpr int kPasses = 40;
        constexpr int kRows = 5;
        std::vector<std::atomic<int>> traced(kPasses * kRows);
        // per row: the next pass expected and whether a worker is inside it now
        std::vector<std::atomic<int>> next_pass(kRows);
        std::vector<std::atomic<int>> inside(kRows);
        std::atomic<int> out_of_order{0};
        std::vector<int> reported;
        pool.run_passes(
            kPasses, kRows,
            [&](int, int pass, int row) {
                // The increment returns the old value, so anything but zero means another worker
                // is still inside this row.
                if (inside[row]++ != 0) out_of_order++;
                if (next_pass[row].load() != pass) out_of_order++;
                // Row 0 sleeps 50 microseconds and row 4 sleeps 250, so the rows drift apart and a
                // worker free early is tempted to start a row's next pass too soon.
                std::this_thread::sleep_for(std::chrono::microseconds(50 * (row + 1)));
                traced[static_cast<std::size_t>(pass * kRows + row)]++;
                next_pass[row] = pass + 1;
                inside[row]--;
            },
            [&](int pass) {
                // A pass may be reported only when all its rows are done, so each of its five
                // slots must already read one.
                for (int row = 0; row < kRows; ++row) EXPECT_EQ(traced[pass * kRows + row].load(), 1);
                // A plain vector without a lock: this holds only while reports do not overlap.
                reported.push_back(pass);
            });
        EXPECT_EQ(out_of_order.load(), 0);
        for (const auto& t : traced) ASSERT_EQ(t.load(), 1);
        ASSERT_EQ(reported.size(), static_cast<std::size_t>(kPasses));
        for (int p = 0; p < kPasses; ++p) EXPECT_EQ(reported[static_cast<std::size_t>(p)], p);
    }
}

TEST(WorkerPool, BatchesReportInOrderOnTheCallingThreadOnceEveryIndexBelowIsDone) {
    // one worker runs on the calling thread; with more, the first index of each batch finishes last
    for (int workers : {1, 3, 8}) {
        WorkerPool pool(workers);
        constexpr std::int64_t kCount = 1000;
        constexpr std::int64_t kBatch = 7;
        std::vector<std::atomic<int>> finished(kCount);
        std::vector<std::int64_t> reported;
        const std::thread::id caller = std::this_thread::get_id();
        pool.for_each_index(
            kCount, kBatch,
            [&](int, std::int64_t i) {
                // Later indices of a batch overtake its first one, so a pool that counted finished
                // items instead of waiting for the lowest unfinished index would report too early.
                if (workers > 1 && i % kBatch == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
                finished[static_cast<std::size_t>(i)]++;
            },
            [&](std::int64_t done) {
                EXPECT_EQ(std::this_thread::get_id(), caller);
                // Checks every index from zero, not just the newest batch. A failed ASSERT leaves
                // only this callback, and the missing entry in reported then fails the comparison
                // below as well.
                for (std::int64_t i = 0; i < done; ++i) ASSERT_EQ(finished[static_cast<std::size_t>(i)].load(), 1);
                reported.push_back(done);
            });
        std::vector<std::int64_t> expected;
        // With 1000 indices in batches of 7 this gives 7, 14, ..., 994; the strict bound keeps the
        // total from being listed twice if it were a multiple of the batch.
        for (std::int64_t done = kBatch; done < kCount; done += kBatch) expected.push_back(done);
        expected.push_back(kCount);  // the last, short batch
        EXPECT_EQ(reported, expected) << workers << " workers";
    }
}

TEST(WorkerPool, BatchReportExceptionStopsWorkersAndReachesTheCaller) {
    for (int workers : {1, 4}) {
        WorkerPool pool(workers);
        std::atomic<int> running{0};
        std::atomic<std::int64_t> items{0};
        try {
            pool.for_each_index(
                100000, 10,
                [&](int, std::int64_t) {
                    running++;
                    items++;
                    // At this pace all 100000 items would take four workers about 2.5 s, so they
                    // cannot be through before the second report throws.
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                    running--;
                },
                [](std::int64_t done) {
                    if (done == 20) throw std::runtime_error("interrupted");
                });
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "interrupted");
        }
        // The bodies capture this function's locals by reference, so none may still run once the
        // exception has arrived.
        EXPECT_EQ(running.load(), 0);
        EXPECT_LT(items.load(), 3000);  // not the remaining ~100000
    }
}

// The ways of handing out work, each given a body that fails at its first item.
enum class Mode { Indices, IndicesInBatches, Passes, PassesWithProgress };

// Carries no fixture state; the parameter alone selects how the work is handed out.
class WorkerFailure : public ::testing::TestWithParam<Mode> {};

TEST_P(WorkerFailure, FirstExceptionIsRethrownAfterEveryWorkerStopped) {
    WorkerPool pool(4);
    std::atomic<int> running{0};
    std::atomic<std::int64_t> items{0};
    const auto work = [&](bool fail) {
        running++;
        items++;
        if (fail) {
            // The throw skips the decrement at the end, so it is done here; otherwise the final
            // check for zero would fail even with every worker stopped.
            running--;
            throw std::invalid_argument("lookup failed");
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        running--;
    };
    constexpr std::int64_t kItems = 100000;  // about 5 s of work if nothing stopped it
    try {
        switch (GetParam()) {
            case Mode::Indices:
                pool.for_each_index(kItems, [&](int, std::int64_t i) { work(i == 0); });
                break;
            case Mode::IndicesInBatches:
                // the caller waits for batch 0, which the failed worker never finishes
                pool.for_each_index(
                    kItems, 100, [&](int, std::int64_t i) { work(i == 0); }, [](std::int64_t) {});
                break;
            case Mode::Passes:
                // 1000 passes of 100 rows make the same 100000 items as kItems, so one limit on
                // the items serves all modes.
                pool.run_passes(1000, 100, [&](int, int pass, int row) { work(pass == 0 && row == 1); });
                break;
            case Mode::PassesWithProgress:
                // the caller waits for pass 0, which the failed worker never finishes
                pool.run_passes(
                    1000, 100, [&](int, int pass, int row) { work(pass == 0 && row == 1); }, [](int) {});
                break;
        }
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "lookup failed");
    }
    EXPECT_EQ(running.load(), 0);  // every worker returned before the rethrow
    // nothing handed out after the failure: at most the items already in flight, not the remaining ~100000
    EXPECT_LT(items.load(), 3000);
}

// A new Mode has to be listed here as well as in the switch, or it is not run.
INSTANTIATE_TEST_SUITE_P(AllWays, WorkerFailure,
                         ::testing::Values(Mode::Indices, Mode::IndicesInBatches, Mode::Passes,
                                           Mode::PassesWithProgress));

TEST(WorkerPool, LaterExceptionsAreDropped) {
    WorkerPool pool(4);
    try {
        pool.run([&](int worker) {
            // Worker 0 throws at once while the others spin until the pool reports the stop, so
            // their exceptions are certain to come second.
            if (worker == 0) throw std::runtime_error("first");
            while (!pool.stopped()) std::this_thread::yield();
            throw std::runtime_error("late");
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "first");
    }
    // the pool is usable again after a failed run
    std::atomic<int> ran{0};
    // Four calls for four workers show that neither the stop state nor a dropped exception carries
    // over into the next run.
    pool.run([&](int) { ran++; });
    EXPECT_EQ(ran.load(), 4);
}

TEST(WorkerPool, ProgressExceptionStopsWorkersAndReachesTheCaller) {
    WorkerPool pool(3);
    std::atomic<int> running{0};
    std::atomic<int> rows{0};
    try {
        pool.run_passes(
            2000, 30,
            [&](int, int, int) {
                running++;
                rows++;
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                running--;
            },
            [](int pass) {
                // Throws at the second report, by which time at least the 60 rows of passes 0 and
                // 1 have run.
                if (pass == 1) throw std::runtime_error("progress callback raised");
            });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "progress callback raised");
    }
    EXPECT_EQ(running.load(), 0);
    // Half of the 60000 rows is a loose limit that leaves room for slow scheduling yet fails if
    // the run went to its end.
    EXPECT_LT(rows.load(), 2000 * 30 / 2);
}

}  // namespace
