#include "embree/worker_pool.h"

#include <algorithm>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "module/address_space.h"
#include "module/out_of_memory.h"

namespace vorn::embree {

int resolve_worker_count(int requested) { return requested > 0 ? requested : usable_processor_count(); }

std::int64_t items_per_batch(std::int64_t rays_per_item) {
    return std::max<std::int64_t>(1, (std::int64_t{1} << 16) / std::max<std::int64_t>(rays_per_item, 1));
}

std::function<void(std::int64_t)> report_batches(const ProgressCallback& report, std::int64_t count,
                                                 std::int64_t start_ns) {
    if (!report) return {};
    return [&report, count, start_ns](std::int64_t done) { report(done, count, elapsed_ms_since(start_ns)); };
}

void require_worker_thread_room(int threads) {
    const std::string failed = "CPU: could not start " + std::to_string(threads) + " worker thread" + (threads == 1 ? "" : "s");
    require_address_space(static_cast<std::uint64_t>(threads) * new_thread_bytes(), failed.c_str(), "their stacks",
                          "free memory, raise the process's address-space limit or run fewer threads");
}

WorkerPool::WorkerPool(int requested_workers) : size_(resolve_worker_count(requested_workers)) {}

void WorkerPool::begin_run() {
    std::lock_guard<std::mutex> lock(mutex_);
    failure_ = nullptr;
    stop_.store(false, std::memory_order_release);
}

void WorkerPool::keep_failure(std::exception_ptr failure) noexcept {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failure_) failure_ = std::move(failure);
        stop_.store(true, std::memory_order_release);
    }
    // wakes a caller waiting for a pass that the failed worker will never finish
    changed_.notify_all();
}

void WorkerPool::run(const std::function<void(int)>& body, const std::function<void()>& supervise) {
    begin_run();
    // Room for the threads' stacks and first blocks is kept before any starts: past this point a thread
    // that starts can take its thread-local blocks, and one the system cannot start is an error.
    claim_thread_locals();
    require_worker_thread_room(size_);
    std::vector<std::thread> threads;
    // Workers start on their bodies only once every thread has started, so none eats into what the others
    // need to start.
    bool started = false;
    const auto start_gate = [&] {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return started; });
    };
    try {
        threads.reserve(static_cast<std::size_t>(size_));
        for (int t = 0; t < size_; ++t) {
            // weighed again as each thread has taken its own (a thread's first allocation may map a heap)
            const std::string failed =
                "CPU: could not start worker thread " + std::to_string(t + 1) + " of " + std::to_string(size_);
            require_address_space(new_thread_bytes(), failed.c_str(), "its stack",
                                  "free memory, raise the process's address-space limit or run fewer threads");
            try {
                threads.push_back(start_claimed_thread([this, &body, &start_gate, t] {
                    try {
                        start_gate();
                        if (!stopped()) body(t);
                    } catch (...) {
                        keep_failure(std::current_exception());
                    }
                }));
            } catch (const std::system_error& error) {
                // the system had no room for another thread (its stack, under an address-space limit)
                throw OutOfMemory("CPU: could not start worker thread " + std::to_string(t + 1) + " of " +
                                  std::to_string(size_) + " (" + error.what() +
                                  "); free memory, raise the process's address-space limit or run fewer threads");
            }
        }
    } catch (...) {
        // a thread that could not start: the started workers still get joined
        keep_failure(std::current_exception());
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        started = true;
    }
    changed_.notify_all();
    if (!stopped() && supervise) {
        try {
            supervise();
        } catch (...) {
            keep_failure(std::current_exception());
        }
    }
    for (std::thread& thread : threads) thread.join();
    std::exception_ptr failure;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        failure = failure_;
    }
    if (failure) std::rethrow_exception(failure);
}

void WorkerPool::for_each_index(std::int64_t count, const std::function<void(int, std::int64_t)>& body) {
    for_each_index(count, count, body, {});
}

void WorkerPool::for_each_index(std::int64_t count, std::int64_t batch,
                                const std::function<void(int, std::int64_t)>& body,
                                const std::function<void(std::int64_t)>& after_batch) {
    batch = std::max<std::int64_t>(batch, 1);
    if (size_ == 1) {
        // starting a thread costs more than a small batch; the calling thread is the one worker, and its
        // first exception is the run's
        begin_run();
        for (std::int64_t index = 0; index < count; ++index) {
            body(0, index);
            if (after_batch && ((index + 1) % batch == 0 || index + 1 == count)) after_batch(index + 1);
        }
        return;
    }
    // Each batch counts its indices still running; the one that finishes it wakes the caller, who takes
    // the batches in order.
    const std::int64_t batches = (count + batch - 1) / batch;
    const auto left = std::make_unique<std::atomic<std::int64_t>[]>(static_cast<std::size_t>(std::max<std::int64_t>(batches, 0)));
    for (std::int64_t b = 0; b < batches; ++b) left[b].store(std::min(batch, count - b * batch), std::memory_order_relaxed);
    std::atomic<std::int64_t> next{0};
    run(
        [&](int worker) {
            while (!stopped()) {
                const std::int64_t index = next.fetch_add(1);
                if (index >= count) return;
                body(worker, index);
                if (left[index / batch].fetch_sub(1, std::memory_order_acq_rel) == 1) {
                    { const std::lock_guard<std::mutex> lock(mutex_); }
                    changed_.notify_all();
                }
            }
        },
        !after_batch ? std::function<void()>{} : std::function<void()>{[&] {
            for (std::int64_t b = 0; b < batches; ++b) {
                {
                    std::unique_lock<std::mutex> lock(mutex_);
                    changed_.wait(lock, [&] { return left[b].load(std::memory_order_acquire) == 0 || stopped(); });
                }
                if (stopped()) return;
                after_batch(std::min(count, (b + 1) * batch));
            }
        }});
}

void WorkerPool::run_passes(int passes, int rows, const std::function<void(int, int, int)>& body,
                            const std::function<void(int)>& after_pass) {
    if (passes <= 0 || rows <= 0) {
        for (int pass = 0; pass < passes && after_pass; ++pass) after_pass(pass);
        return;
    }
    // Work items (pass, row) in pass-major order through one counter. A row's passes run in pass order:
    // the worker that claims (p, y) waits until (p - 1, y) is done, which it almost never has to, since
    // that item was claimed `rows` items earlier.
    const auto rows_done = std::make_unique<std::atomic<int>[]>(static_cast<std::size_t>(rows));
    for (int y = 0; y < rows; ++y) rows_done[y].store(0, std::memory_order_relaxed);
    // finished[p]: rows done with pass p; the last one is counted under the mutex so the caller cannot miss it
    const auto finished = std::make_unique<std::atomic<int>[]>(static_cast<std::size_t>(passes));
    for (int p = 0; p < passes; ++p) finished[p].store(0, std::memory_order_relaxed);
    const std::int64_t items = static_cast<std::int64_t>(passes) * rows;
    std::atomic<std::int64_t> next{0};
    run(
        [&](int worker) {
            while (!stopped()) {
                const std::int64_t item = next.fetch_add(1, std::memory_order_relaxed);
                if (item >= items) return;
                const int pass = static_cast<int>(item / rows);
                const int row = static_cast<int>(item % rows);
                while (rows_done[row].load(std::memory_order_acquire) < pass) {
                    if (stopped()) return;
                    std::this_thread::yield();
                }
                body(worker, pass, row);
                rows_done[row].store(pass + 1, std::memory_order_release);
                if (finished[pass].fetch_add(1, std::memory_order_acq_rel) + 1 == rows) {
                    { const std::lock_guard<std::mutex> lock(mutex_); }
                    changed_.notify_all();
                }
            }
        },
        !after_pass ? std::function<void()>{} : std::function<void()>{[&] {
            for (int pass = 0; pass < passes; ++pass) {
                {
                    std::unique_lock<std::mutex> lock(mutex_);
                    changed_.wait(lock, [&] { return finished[pass].load() == rows || stopped(); });
                }
                if (stopped()) return;
                after_pass(pass);
            }
        }});
}

}  // namespace vorn::embree
