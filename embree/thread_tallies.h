#pragma once
// The tally stores of the CPU forward tracers: a copy of each tally per worker thread, summed in worker
// order at the end, and the per-leaf row that every worker shares.
#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "module/forward_tally_rows.h"

namespace vorn::embree {

// Product of the factors as a vector length; throws std::overflow_error "<subject> exceeds the
// addressable range" when it does not fit.
std::size_t checked_tally_length(std::initializer_list<std::int64_t> factors, const char* subject);

// Adds to a tally row that every worker shares: per-leaf rows, too many for a copy per worker, and
// so many that two workers rarely meet on one.
inline void add_shared(double& tally, double value) {
    std::atomic_ref<double>(tally).fetch_add(value, std::memory_order_relaxed);
}

// A worker's rows as the tally store of the core tallies (core/forward_tallies.h): its own copies take
// +=, the per-leaf row, which every worker shares, an atomic add.
struct WorkerTallies : ForwardTallyRows {};

inline void add_tally(WorkerTallies& tallies, std::int32_t row, std::int64_t index, double value) {
    double* r = tallies.row[row];
    if (r == nullptr) return;
    if (row == kTallyLeaf) {
        add_shared(r[index], value);
    } else {
        r[index] += value;
    }
}

// Doubles that read as zero from the start. A large block takes fresh zero pages from the system, so
// setting it up costs no pass over memory; its pages are first touched by the workers that add to them.
class ZeroedDoubles {
public:
    ZeroedDoubles() = default;
    explicit ZeroedDoubles(std::size_t length);
    double* data() const noexcept { return values_.get(); }
    std::size_t size() const noexcept { return length_; }

private:
    struct Free {
        void operator()(double* p) const noexcept;
    };
    std::unique_ptr<double[], Free> values_;
    std::size_t length_ = 0;
};

// One copy of a tally (or of a worker's scratch values) per worker thread; an absent tally has no copies.
class ThreadTallies {
public:
    ThreadTallies() = default;
    ThreadTallies(int workers, std::size_t length) : length_(length), copies_(static_cast<std::size_t>(workers)) {}
    // The worker's copy, made by the worker's first call: each worker sets up only its own copy, in parallel
    // with the others, and a worker that claims no photons makes none. Call it from that worker alone.
    double* of(int worker) {
        if (copies_.empty()) return nullptr;
        ZeroedDoubles& copy = copies_[static_cast<std::size_t>(worker)];
        // unused values after each copy keep two workers' values off one cache line (and its prefetched pair)
        if (copy.data() == nullptr) copy = ZeroedDoubles(length_ + kPadding);
        return copy.data();
    }
    // Sums over the workers in index order in double precision (a worker without a copy adds zeros), then
    // rounds to float; a long tally is summed on up to one thread per worker.
    std::vector<float> reduce() const;

private:
    static constexpr std::size_t kPadding = 128 / sizeof(double);
    std::size_t length_ = 0;
    std::vector<ZeroedDoubles> copies_;
};

// The rows of a forward run (core/forward_tallies.h): of each row it keeps, a copy per worker, and the
// per-leaf row, which every worker shares.
class RunTallies {
public:
    explicit RunTallies(int workers) : workers_(workers) {}
    void keep(ForwardTallyRow row, std::size_t length) { copies_[row] = ThreadTallies(workers_, length); }
    void keep_leaf(std::size_t length) { leaf_ = ZeroedDoubles(length); }
    // The worker's rows; from that worker alone (ThreadTallies::of).
    WorkerTallies of(int worker) {
        WorkerTallies t;
        for (int r = 0; r < kForwardTallyRowCount; ++r) t.row[r] = copies_[static_cast<std::size_t>(r)].of(worker);
        t.row[kTallyLeaf] = leaf_.data();
        return t;
    }
    std::vector<float> reduce(ForwardTallyRow row) const { return copies_[row].reduce(); }
    const ZeroedDoubles& leaf() const { return leaf_; }

private:
    int workers_;
    std::array<ThreadTallies, kForwardTallyRowCount> copies_;
    ZeroedDoubles leaf_;
};

// The values rounded to float, converted on up to `threads` threads when there are many, with room
// reserved for `extra` more.
std::vector<float> to_float(const ZeroedDoubles& values, int threads, std::size_t extra = 0);

}  // namespace vorn::embree
