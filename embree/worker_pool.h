#pragma once
// The worker threads of every CPU tracer. Two ways of handing out work cover most tracers: image tiles
// claimed pass by pass (backward tracer), and indices through an atomic counter (element, Turbid leaf
// and LiDAR tracers); the forward and flux tracers hand out their own tasks to one run() of the workers
// (embree/photon_scheduler.h). Workers are told their index so that each can write its own tallies.
//
// Failure contract, the same for every way: the first exception thrown by a worker or by the calling
// thread's callback is kept, no more work is handed out, every thread is joined, and then that
// exception is rethrown on the calling thread. Later exceptions are dropped. An exception never leaves
// a worker thread, so it cannot terminate the process. A thread the system cannot start is a failure of
// the run too: vorn::OutOfMemory (MemoryError) naming the worker thread; so is an address space without
// room for every thread of a run, checked before the first starts.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>

#include "module/progress.h"

namespace vorn::embree {

// The requested count when positive, else the hardware concurrency, at least 1.
int resolve_worker_count(int requested);

// Throws OutOfMemory (MemoryError) "CPU: could not start N worker threads: out of memory (...)" when the
// address space left under RLIMIT_AS cannot hold `threads` new threads (module/address_space.h).
void require_worker_thread_room(int threads);

// Items per batch of a run whose items trace about `rays_per_item` rays each: about 2^16 rays a batch, so
// a run stops on Ctrl-C within a fraction of a second and its reports cost nothing beside the rays.
std::int64_t items_per_batch(std::int64_t rays_per_item);

// for_each_index's after_batch for a run of `count` items that reports to `report` (items done, items in
// all, milliseconds since `start_ns`); empty for an empty `report`, which must outlive the run.
std::function<void(std::int64_t)> report_batches(const ProgressCallback& report, std::int64_t count,
                                                 std::int64_t start_ns);

// One run at a time per pool; the failure state belongs to the current run and is cleared by the next.
class WorkerPool {
public:
    explicit WorkerPool(int requested_workers);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    int size() const noexcept { return size_; }

    // True once a failure has been kept in the current run; long work items may poll it to end early.
    bool stopped() const noexcept { return stop_.load(std::memory_order_acquire); }

    // Every worker runs body(worker) once. Meanwhile `supervise` (may be empty) runs on the calling
    // thread; its exception counts as a failure like a worker's.
    void run(const std::function<void(int worker)>& body, const std::function<void()>& supervise = {});

    // Indices 0 .. count-1, each handed to exactly one worker, one at a time through an atomic counter; a pool
    // of one runs them on the calling thread.
    void for_each_index(std::int64_t count, const std::function<void(int worker, std::int64_t index)>& body);

    // The same, and `after_batch(done)` (may be empty) on the calling thread each time the first `done`
    // indices are all done, `done` running through batch, 2 batch, ... and count: the batch boundaries a
    // long run checks for Ctrl-C at. Its exception counts as a failure like a worker's.
    void for_each_index(std::int64_t count, std::int64_t batch,
                        const std::function<void(int worker, std::int64_t index)>& body,
                        const std::function<void(std::int64_t done)>& after_batch);

    // `passes` passes over rows 0 .. rows-1 (any disjoint pieces of an image: the backward tracer's are
    // tiles), claimed one (pass, row) at a time by whichever worker is free, in pass-major order; the
    // passes of one row run one after the other in pass order, so a row's sums grow in the same order
    // whatever worker runs them. When after_pass is set it runs on the calling
    // thread, in pass order, as soon as every row of that pass is done; without it the caller only waits
    // for the joins.
    void run_passes(int passes, int rows, const std::function<void(int worker, int pass, int row)>& body,
                    const std::function<void(int pass)>& after_pass = {});

private:
    void begin_run();
    void keep_failure(std::exception_ptr failure) noexcept;

    int size_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::exception_ptr failure_;
};

}  // namespace vorn::embree
