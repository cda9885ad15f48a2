#pragma once
// The tally stores of the CPU forward tracers: a copy of each tally per worker thread, summed in worker
// order at the end, and the per-leaf row that every worker shares.
#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "embree/per_worker.h"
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

// Doubles that no other worker's values share a cache line with (nor its prefetched pair): a worker's
// scratch values, such as a photon's band weights, written at every step.
ZeroedDoubles padded_doubles(std::size_t length);

// The rows of a forward run (core/forward_tallies.h): of each row it keeps, a copy per worker, summed in
// worker order at the end, and the per-leaf row, which every worker shares.
class RunTallies {
public:
    explicit RunTallies(int workers);
    // its workers' rows are made from its own row lengths
    RunTallies(const RunTallies&) = delete;
    RunTallies& operator=(const RunTallies&) = delete;
    // Keeps a row of `length` values; before the first of().
    void keep(ForwardTallyRow row, std::size_t length) {
        kept_[row] = true;
        lengths_[row] = length;
    }
    void keep_leaf(std::size_t length) { leaf_ = ZeroedDoubles(length); }
    // The worker's rows, made on its first call (PerWorker::of); from that worker alone.
    WorkerTallies of(int worker);
    // The row summed over the workers in index order in double precision (a worker that made no rows adds
    // zeros), then rounded to float, on up to one thread per worker; empty for a row not kept.
    std::vector<float> reduce(ForwardTallyRow row) const;
    const ZeroedDoubles& leaf() const { return leaf_; }

private:
    using Rows = std::array<ZeroedDoubles, kForwardTallyRowCount>;
    std::array<bool, kForwardTallyRowCount> kept_{};
    std::array<std::size_t, kForwardTallyRowCount> lengths_{};
    PerWorker<Rows> copies_;
    ZeroedDoubles leaf_;
};

// The values rounded to float, converted on up to `threads` threads when there are many, with room
// reserved for `extra` more.
std::vector<float> to_float(const ZeroedDoubles& values, int threads, std::size_t extra = 0);

}  // namespace vorn::embree
