/*
 * Allocates zeroed arrays of doubles, hands each worker its own copy of the kept rows plus the one
 * shared leaf row, and folds the copies into floats at the end. Rows have to be registered before
 * a worker first calls of(), because its copies are built then from the lengths stored at that
 * moment. reduce() reads the copies without locking, so it belongs after the workers have stopped
 * adding.
 */
#include "embree/thread_tallies.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "embree/worker_pool.h"

namespace vorn::embree {

std::size_t checked_tally_length(std::initializer_list<std::int64_t> factors, const char* subject) {
    // the vector of doubles must stay addressable
    const std::uint64_t limit = std::numeric_limits<std::ptrdiff_t>::max() / sizeof(double);
    std::uint64_t product = 1;
    for (const std::int64_t factor : factors) {
        if (factor < 0) throw std::overflow_error(std::string(subject) + " exceeds the addressable range");
        const auto f = static_cast<std::uint64_t>(factor);
        // Tested by division before multiplying, so the product cannot wrap. With a 64-bit limit
        // of 2^60 - 1, the factors 2^30 and 2^30 throw, since 2^30 > 2^30 - 1. A zero factor skips
        // the division and makes the product 0.
        if (f != 0 && product > limit / f) {
            throw std::overflow_error(std::string(subject) + " exceeds the addressable range");
        }
        product *= f;
    }
    return static_cast<std::size_t>(product);
}

namespace {

// Unused values after a worker's copy keep two workers' values off one cache line (and its prefetched pair).
constexpr std::size_t kCacheLinePadding = 128 / sizeof(double);

// Values per stripe of a parallel pass over a tally; below two stripes starting threads costs more than
// it saves.
constexpr std::size_t kStripe = std::size_t{1} << 15;

// body(begin, end) over stripes of 0 .. length-1, on up to `threads` threads.
void for_each_stripe(std::size_t length, int threads, const std::function<void(std::size_t, std::size_t)>& body) {
    // Rounded up to count a short last stripe: 70000 values make 3 stripes, the last running from
    // 65536 to 70000.
    const std::size_t stripes = (length + kStripe - 1) / kStripe;
    if (stripes < 2 || threads < 2) {
        body(0, length);
        return;
    }
    WorkerPool pool(static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(threads), stripes)));
    pool.for_each_index(static_cast<std::int64_t>(stripes), [&](int, std::int64_t stripe) {
        const std::size_t begin = static_cast<std::size_t>(stripe) * kStripe;
        body(begin, std::min(length, begin + kStripe));
    });
}

}  // namespace

ZeroedDoubles::ZeroedDoubles(std::size_t length) : length_(length) {
    if (length == 0) return;
    values_.reset(static_cast<double*>(std::calloc(length, sizeof(double))));
    if (!values_) throw std::bad_alloc();
}

void ZeroedDoubles::Free::operator()(double* p) const noexcept { std::free(p); }

ZeroedDoubles padded_doubles(std::size_t length) { return ZeroedDoubles(length + kCacheLinePadding); }

RunTallies::RunTallies(int workers)
    : copies_(workers, [this] {
          Rows rows;
          for (std::size_t r = 0; r < rows.size(); ++r) {
              if (kept_[r]) rows[r] = padded_doubles(lengths_[r]);
          }
          return rows;
      }) {}

WorkerTallies RunTallies::of(int worker) {
    const Rows& rows = copies_.of(worker);
    WorkerTallies t;
    for (std::size_t r = 0; r < rows.size(); ++r) t.row[r] = rows[r].data();
    // Set after the loop so that it replaces the worker's own entry: every worker gets the same
    // leaf pointer.
    t.row[kTallyLeaf] = leaf_.data();
    return t;
}

std::vector<float> RunTallies::reduce(ForwardTallyRow row) const {
    if (!kept_[row]) return {};
    const std::size_t length = lengths_[row];
    std::vector<float> out(length);
    for_each_stripe(length, copies_.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            double sum = 0.0;
            for (int w = 0; w < copies_.size(); ++w) {
                const Rows* rows = copies_.made(w);
                // Each element is summed in worker order whatever the striping, so the rounding
                // does not depend on how stripes are shared out.
                sum += rows != nullptr ? (*rows)[row].data()[i] : 0.0;
            }
            out[i] = static_cast<float>(sum);
        }
    });
    return out;
}

std::vector<float> to_float(const ZeroedDoubles& values, int threads, std::size_t extra) {
    std::vector<float> out;
    // Reserved before the resize, so that appending up to `extra` values does not reallocate.
    out.reserve(values.size() + extra);
    out.resize(values.size());
    const double* in = values.data();
    for_each_stripe(values.size(), threads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) out[i] = static_cast<float>(in[i]);
    });
    return out;
}

}  // namespace vorn::embree
