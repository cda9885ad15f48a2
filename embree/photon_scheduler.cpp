#include "embree/photon_scheduler.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "embree/per_worker.h"
#include "embree/recording_ray_query.h"
#include "embree/worker_pool.h"

namespace vorn::embree {

namespace {

constexpr std::size_t kGridSteps = 1024;

// Every third bit of a grid step: one coordinate of a 3D Z-order key.
constexpr std::uint32_t spread_bits(std::uint32_t v) {
    std::uint32_t out = 0;
    for (unsigned bit = 0; bit < 10; ++bit) out |= ((v >> bit) & 1u) << (3 * bit);
    return out;
}

// spread_bits of every grid step, read from a table: a key per photon is on the forward run's path.
constexpr std::array<std::uint32_t, kGridSteps> kSpreadSteps = [] {
    std::array<std::uint32_t, kGridSteps> table{};
    for (std::uint32_t v = 0; v < kGridSteps; ++v) table[v] = spread_bits(v);
    return table;
}();

// A coordinate's place between lo and hi on a grid of kGridSteps steps (anything outside, NaN included,
// on the nearer end).
std::uint32_t grid_step(float v, float lo, float hi) {
    float t = hi > lo ? (v - lo) / (hi - lo) : 0.0f;
    // comparisons rather than fmin and fmax, which compilers call out of line; NaN lands on 0 either way
    t = t > 0.0f ? t : 0.0f;
    t = t < 1.0f ? t : 1.0f;
    return static_cast<std::uint32_t>(t * static_cast<float>(kGridSteps - 1));
}

// Curve key of photon `index`'s emission point: 30 bits, 10 per axis; 0 for a photon that is not
// emitted (it traces nothing, wherever it stands).
std::uint32_t photon_key(const core::ForwardLaunch& launch, std::int64_t index) {
    const core::Vec3 lo = launch.source.box_min;
    const core::Vec3 hi = launch.source.box_max;
    core::ForwardPhoton photon;
    core::PhotonPlacement placement;
    core::Pcg32 rng;
    // where a photon starts does not depend on its bands, which are not weighed here
    if (launch.band_count < 1 ||
        !core::place_photon(launch.source, static_cast<std::uint64_t>(index), launch.source_extent_x,
                            launch.source_extent_y, launch.prob_sun, rng, photon, placement)) {
        return 0;
    }
    return kSpreadSteps[grid_step(photon.position.x, lo.x, hi.x)] |
           kSpreadSteps[grid_step(photon.position.y, lo.y, hi.y)] << 1 |
           kSpreadSteps[grid_step(photon.position.z, lo.z, hi.z)] << 2;
}

constexpr unsigned kKeyBits = 30;
// Neighbourhoods: photons whose keys share their top kNeighbourhoodBits bits. Sun photons all start at
// one height, which fixes a third of those bits, so a chunk of a million falls into about 256 of them.
constexpr unsigned kNeighbourhoodBits = 12;
constexpr unsigned kNeighbourhoodShift = kKeyBits - kNeighbourhoodBits;
constexpr std::size_t kNeighbourhoods = std::size_t{1} << kNeighbourhoodBits;
// Photons whose keys one task computes.
constexpr std::int64_t kKeySlice = 16384;

// Sorts keys[0 .. n-1] and values alongside by the key bits below `bits`, stably: counting passes of at
// most 10 bits, lowest first. `scratch` holds the passes' copies: each pass reads one pair of arrays and
// writes the other, so an even count of passes ends where it began, with nothing to copy back.
void sort_by_low_bits(std::uint32_t* keys, std::uint32_t* values, std::size_t n, unsigned bits,
                      std::vector<std::uint32_t>& scratch) {
    constexpr unsigned kDigitBits = 10;
    scratch.resize(2 * n);
    std::uint32_t* keys_in = keys;
    std::uint32_t* values_in = values;
    std::uint32_t* keys_out = scratch.data();
    std::uint32_t* values_out = scratch.data() + n;
    for (unsigned shift = 0; shift < bits; shift += kDigitBits) {
        const unsigned width = std::min(kDigitBits, bits - shift);
        const std::uint32_t mask = (1u << width) - 1u;
        std::uint32_t start[1u << kDigitBits] = {};
        for (std::size_t i = 0; i < n; ++i) ++start[(keys_in[i] >> shift) & mask];
        std::uint32_t total = 0;
        for (std::uint32_t d = 0; d <= mask; ++d) total += std::exchange(start[d], total);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t slot = start[(keys_in[i] >> shift) & mask]++;
            keys_out[slot] = keys_in[i];
            values_out[slot] = values_in[i];
        }
        std::swap(keys_in, keys_out);
        std::swap(values_in, values_out);
    }
    if (keys_in != keys) {
        std::copy(keys_in, keys_in + n, keys);
        std::copy(values_in, values_in + n, values);
    }
}

}  // namespace

std::int64_t PhotonNeighbourhoods::begin(std::int64_t first, std::int64_t count) {
    first_ = first;
    count_ = count > 0 ? count : 0;
    const auto n = static_cast<std::size_t>(count_);
    keys_.fit(n);
    offsets_.fit(n);
    unsorted_.fit(n);
    slices_ = static_cast<std::size_t>((count_ + kKeySlice - 1) / kKeySlice);
    counts_.fit(slices_ * kNeighbourhoods);
    bounds_.clear();
    return static_cast<std::int64_t>(slices_);
}

void PhotonNeighbourhoods::key_slice(const core::ForwardLaunch& launch, std::int64_t slice) {
    const std::int64_t begin = slice * kKeySlice;
    const std::int64_t end = std::min(count_, begin + kKeySlice);
    std::uint32_t* slice_counts = counts_.data() + static_cast<std::size_t>(slice) * kNeighbourhoods;
    std::fill(slice_counts, slice_counts + kNeighbourhoods, 0u);
    for (std::int64_t i = begin; i < end; ++i) {
        const std::uint32_t key = photon_key(launch, first_ + i);
        unsorted_[static_cast<std::size_t>(i)] = key;
        ++slice_counts[key >> kNeighbourhoodShift];
    }
}

void PhotonNeighbourhoods::partition() {
    // where each slice's photons of each neighbourhood go: neighbourhood by neighbourhood, slices in order.
    // It runs alone while the other workers may wait, so it reads the counts slice by slice, in the order
    // they lie in memory.
    std::vector<std::uint32_t> next(kNeighbourhoods, 0);
    for (std::size_t slice = 0; slice < slices_; ++slice) {
        const std::uint32_t* slice_counts = counts_.data() + slice * kNeighbourhoods;
        for (std::size_t h = 0; h < kNeighbourhoods; ++h) next[h] += slice_counts[h];
    }
    bounds_.clear();
    std::uint32_t total = 0;
    for (std::size_t h = 0; h < kNeighbourhoods; ++h) {
        if (next[h] > 0) bounds_.push_back(total);
        total += std::exchange(next[h], total);
    }
    bounds_.push_back(total);
    for (std::size_t slice = 0; slice < slices_; ++slice) {
        std::uint32_t* slice_counts = counts_.data() + slice * kNeighbourhoods;
        for (std::size_t h = 0; h < kNeighbourhoods; ++h) next[h] += std::exchange(slice_counts[h], next[h]);
    }
}

void PhotonNeighbourhoods::place_slice(std::int64_t slice) {
    const std::int64_t begin = slice * kKeySlice;
    const std::int64_t end = std::min(count_, begin + kKeySlice);
    std::uint32_t* slice_counts = counts_.data() + static_cast<std::size_t>(slice) * kNeighbourhoods;
    for (std::int64_t i = begin; i < end; ++i) {
        const std::uint32_t key = unsorted_[static_cast<std::size_t>(i)];
        const std::uint32_t slot = slice_counts[key >> kNeighbourhoodShift]++;
        keys_[slot] = key;
        offsets_[slot] = static_cast<std::uint32_t>(i);
    }
}

void PhotonNeighbourhoods::order(WorkerPool& pool, const core::ForwardLaunch& launch, std::int64_t first,
                                 std::int64_t count) {
    const std::int64_t slices = begin(first, count);
    pool.for_each_index(slices, [&](int, std::int64_t slice) { key_slice(launch, slice); });
    partition();
    pool.for_each_index(slices, [&](int, std::int64_t slice) { place_slice(slice); });
}

void PhotonNeighbourhoods::photons(std::size_t h, std::vector<std::uint32_t>& scratch, std::vector<std::int64_t>& out) {
    const std::size_t begin = bounds_[h];
    const std::size_t n = bounds_[h + 1] - begin;
    sort_by_low_bits(keys_.data() + begin, offsets_.data() + begin, n, kNeighbourhoodShift, scratch);
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = first_ + static_cast<std::int64_t>(offsets_[begin + i]);
}

void PhotonNeighbourhoods::release() {
    for (Unset* values : {&unsorted_, &counts_, &keys_, &offsets_}) values->reset();
}

namespace {

// A worker's buffers for the photons of one neighbourhood, reused from one neighbourhood to the next.
struct NeighbourhoodScratch {
    std::vector<std::uint32_t> order;
    std::vector<std::int64_t> photons;
};

// The chunks of a run on several workers, handed out as small tasks from one run of the pool: ordering
// a chunk (its key slices, its partition, its placement slices) and tracing its neighbourhoods. Two
// chunks are held at a time, so the next chunk is ordered while the current one is traced; the ordering
// of the next chunk goes first, so that no worker has to wait for it when the current one runs out.
// A chunk's neighbourhoods are claimed only after those of the chunk before, so they stay in curve order
// across the run. Every claim takes a lock, but a task is thousands of photons.
class ChunkPipeline {
public:
    using Trace = std::function<void(int, const std::vector<std::int64_t>&)>;

    ChunkPipeline(const core::ForwardLaunch& launch, std::int64_t num_photons, int workers, const Trace& trace)
        : launch_(launch),
          num_photons_(num_photons),
          chunks_((num_photons + kForwardPhotonChunk - 1) / kForwardPhotonChunk),
          trace_(trace),
          scratch_(workers, [] { return NeighbourhoodScratch{}; }) {
        for (std::int64_t c = 0; c < std::min(chunks_, kSlots); ++c) prepare(c);
    }

    std::int64_t chunks() const noexcept { return chunks_; }
    std::int64_t end_of(std::int64_t chunk) const noexcept {
        return std::min(num_photons_, (chunk + 1) * kForwardPhotonChunk);
    }

    // A worker's loop: tasks until the run is done or failed.
    void work(int worker) {
        guarded([&] {
            std::unique_lock<std::mutex> lock(mutex_);
            for (;;) {
                Task task;
                changed_.wait(lock, [&] { return failed_ || finished_ == chunks_ || claim(task); });
                if (failed_ || finished_ == chunks_) return;
                lock.unlock();
                run(worker, task);
                lock.lock();
                complete(task);
            }
        });
    }

    // Waits until every photon of `chunk` is traced; false once the run has failed.
    bool wait_for(std::int64_t chunk) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return failed_ || finished_ > chunk; });
        return !failed_;
    }

    // Runs f; an exception first wakes every waiting thread, which then stops, and is rethrown.
    template <class F>
    void guarded(F&& f) {
        try {
            f();
        } catch (...) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                failed_ = true;
            }
            changed_.notify_all();
            throw;
        }
    }

private:
    static constexpr std::int64_t kSlots = 2;
    // the steps of a chunk, in order; release is a task of its own, never a chunk's step
    enum class Step { keys, partition, places, trace, done, release };
    struct Task {
        Step step = Step::keys;
        std::int64_t chunk = 0;
        std::int64_t item = 0;
    };
    struct Chunk {
        PhotonNeighbourhoods neighbourhoods;
        std::int64_t chunk = -1;  // the chunk held
        std::int64_t slices = 0;
        Step step = Step::keys;
        std::int64_t items = 0;  // tasks of the step
        std::int64_t claimed = 0;
        std::int64_t done = 0;
        std::atomic<std::int64_t> copied{0};  // neighbourhoods whose photons were copied out
        bool released = false;
    };

    Chunk& slot(std::int64_t chunk) { return slots_[static_cast<std::size_t>(chunk % kSlots)]; }

    // Sets chunk's slot up; only while no task of the slot runs.
    void prepare(std::int64_t chunk) {
        Chunk& c = slot(chunk);
        c.chunk = chunk;
        const std::int64_t first = chunk * kForwardPhotonChunk;
        c.slices = c.neighbourhoods.begin(first, end_of(chunk) - first);
        c.step = Step::keys;
        c.items = c.slices;
        c.claimed = 0;
        c.done = 0;
        c.copied.store(0, std::memory_order_relaxed);
        c.released = false;
    }

    bool all_claimed(std::int64_t chunk) {
        const Chunk& c = slot(chunk);
        return c.step == Step::done || (c.step == Step::trace && c.claimed >= c.items);
    }

    // The next task in order of preference, if one is free now.
    bool claim(Task& task) {
        // The last chunks of a run take no later chunk into their slot: their arrays are freed as soon as every
        // neighbourhood has been copied out, by the next worker free, while the others still trace. Freed by the
        // calling thread after the join, the last two chunks' 26 MB kept it alone for 2-4 ms at the end of every
        // run at 8 threads (0.5-1 % of a 2M-photon run's wall time).
        for (const std::int64_t chunk : {finished_, finished_ + 1}) {
            if (chunk >= chunks_ || chunk + kSlots < chunks_) continue;
            Chunk& c = slot(chunk);
            if (c.chunk != chunk || c.released || c.step != Step::trace || c.claimed < c.items ||
                c.copied.load(std::memory_order_acquire) < c.items) {
                continue;
            }
            c.released = true;
            task = Task{Step::release, chunk, 0};
            return true;
        }
        // the ordering of the chunk after the oldest unfinished one first, then the oldest one's tasks
        for (const std::int64_t chunk : {finished_ + 1, finished_}) {
            if (chunk >= chunks_) continue;
            Chunk& c = slot(chunk);
            if (c.chunk != chunk || c.step == Step::done || c.claimed >= c.items) continue;
            // a chunk's neighbourhoods follow those of the chunk before
            if (c.step == Step::trace && chunk != finished_ && !all_claimed(chunk - 1)) continue;
            task = Task{c.step, chunk, c.claimed++};
            return true;
        }
        return false;
    }

    void run(int worker, const Task& task) {
        Chunk& c = slot(task.chunk);
        switch (task.step) {
            case Step::keys:
                c.neighbourhoods.key_slice(launch_, task.item);
                break;
            case Step::partition:
                c.neighbourhoods.partition();
                break;
            case Step::places:
                c.neighbourhoods.place_slice(task.item);
                break;
            case Step::trace: {
                NeighbourhoodScratch& scratch = scratch_.of(worker);
                c.neighbourhoods.photons(static_cast<std::size_t>(task.item), scratch.order, scratch.photons);
                c.copied.fetch_add(1, std::memory_order_release);
                trace_(worker, scratch.photons);
                break;
            }
            case Step::release:
                c.neighbourhoods.release();
                break;
            case Step::done:
                break;
        }
    }

    // Counts a finished task; the last one of a step opens the chunk's next step, and the last one of
    // its trace finishes it, which frees the slots of the chunks finished in order for those kSlots on.
    void complete(const Task& task) {
        if (task.step == Step::release) return;
        Chunk& c = slot(task.chunk);
        if (++c.done < c.items) return;
        do {
            c.claimed = 0;
            c.done = 0;
            switch (c.step) {
                case Step::keys:
                    c.step = Step::partition;
                    c.items = 1;
                    break;
                case Step::partition:
                    c.step = Step::places;
                    c.items = c.slices;
                    break;
                case Step::places:
                    c.step = Step::trace;
                    c.items = static_cast<std::int64_t>(c.neighbourhoods.size());
                    break;
                case Step::trace:
                case Step::done:
                case Step::release:
                    c.step = Step::done;
                    c.items = 0;
                    break;
            }
        } while (c.step != Step::done && c.items == 0);
        while (finished_ < chunks_ && slot(finished_).chunk == finished_ && slot(finished_).step == Step::done) {
            if (finished_ + kSlots < chunks_) prepare(finished_ + kSlots);
            ++finished_;
        }
        changed_.notify_all();
    }

    const core::ForwardLaunch& launch_;
    std::int64_t num_photons_;
    std::int64_t chunks_;
    const Trace& trace_;
    PerWorker<NeighbourhoodScratch> scratch_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::array<Chunk, kSlots> slots_;
    std::int64_t finished_ = 0;  // chunks whose photons are all traced, always the first ones
    bool failed_ = false;
};

}  // namespace

void run_photon_neighbourhoods(const EmbreeSceneManager& scene, std::int32_t workers, const core::ForwardLaunch& launch,
                               std::int64_t num_photons, std::int64_t start_ns,
                               const std::function<void(int, const std::vector<std::int64_t>&)>& trace,
                               const ProgressCallback& progress) {
    {
        const EmbreeSceneManager::UseGuard in_use(scene);
        WorkerPool pool(workers);
        if (pool.size() > 1) {
            ChunkPipeline chunks(launch, num_photons, pool.size(), trace);
            pool.run([&](int worker) { chunks.work(worker); },
                     [&] {
                         chunks.guarded([&] {
                             for (std::int64_t c = 0; c < chunks.chunks() && chunks.wait_for(c); ++c) {
                                 if (progress) progress(chunks.end_of(c), num_photons, elapsed_ms_since(start_ns));
                             }
                         });
                     });
        } else {
            // one worker, the calling thread: chunk by chunk in curve order
            PhotonNeighbourhoods neighbourhoods;
            std::vector<std::uint32_t> scratch;
            std::vector<std::int64_t> photons;
            for (std::int64_t first = 0; first < num_photons; first += kForwardPhotonChunk) {
                const std::int64_t count = std::min(kForwardPhotonChunk, num_photons - first);
                neighbourhoods.order(pool, launch, first, count);
                for (std::size_t h = 0; h < neighbourhoods.size(); ++h) {
                    neighbourhoods.photons(h, scratch, photons);
                    trace(0, photons);
                }
                if (progress) progress(first + count, num_photons, elapsed_ms_since(start_ns));
            }
        }
    }
#if VORN_RAY_RECORDING
    flush_ray_recording();
#endif
}

}  // namespace vorn::embree
