#pragma once
// Pieces the two CPU forward photon tracers (fPAR/BRF and flux) share around the one photon loop of
// core/forward_photon.h: run set-up and checks, the launch record, per-thread tallies and the workers.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "core/forward_photon.h"
#include "core/forward_tallies.h"
#include "embree/scene_photon_source.h"
#include "embree/ray_query.h"
#include "embree/recording_ray_query.h"
#include "embree/embree_scene_manager.h"
#include "embree/tracer_environment.h"
#include "module/progress.h"

namespace vorn::embree {

// Photons traced between two progress reports.
inline constexpr std::int64_t kForwardPhotonChunk = 1'000'000;

// The tile of periodic scenes, else the sensor's orthographic footprint, which the grid covers; one
// photon stands for photon_area of the source's area (core::source_shares).
struct ForwardExtent {
    float x = 0.0f;
    float y = 0.0f;
    float cell_width = 0.0f;
    float cell_depth = 0.0f;
    double photon_area = 0.0;
};
ForwardExtent forward_extent(const EmbreeSceneManager& scene, std::int32_t nx, std::int32_t ny,
                             std::int64_t num_photons);

// Product of the factors as a vector length; throws std::overflow_error "<subject> exceeds the
// addressable range" when it does not fit.
std::size_t checked_tally_length(std::initializer_list<std::int64_t> factors, const char* subject);

// Everything the forward tracers read without bounds checks, tested before any photon is traced:
// a built scene, num_bands equal to the scene's band stride, a prob_sun that is a number, and the
// spectra of every material that instances or media point to, and of the sun and sky, inside the table.
void require_forward_scene(const EmbreeSceneManager& scene, std::int32_t n_bands, float prob_sun);

// The launch record of a run over every band of the scene: the scene's tables and source, the source
// plane spanned by the grid's nx x ny cells, and the path settings.
core::ForwardLaunch forward_launch(const EmbreeSceneManager& scene, const ForwardExtent& extent, std::int32_t nx,
                                   std::int32_t ny, float prob_sun, std::int32_t n_bands, std::int32_t max_depth,
                                   std::int32_t rr_depth);

// core::russian_roulette over a whole vector of weights.
inline bool russian_roulette(std::vector<double>& band_weights, Pcg32& rng) {
    return core::russian_roulette(band_weights.data(), static_cast<std::int32_t>(band_weights.size()), rng);
}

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

// The ray query of the forward photon loops; a benchmark build records their rays.
#if VORN_RAY_RECORDING
using ForwardRayQuery = RecordingRayQuery;
#else
using ForwardRayQuery = EmbreeRayQuery;
#endif

class WorkerPool;

// The photons of a chunk in the order of their emission points along a Z-order curve through the
// source box, in neighbourhoods: runs of that order whose points lie close together. Photons that start
// close together cross the same nodes of the acceleration structure with their first rays (and often
// the next), so traced in this order, and neighbourhoods traced at once by neighbouring workers, those
// nodes are still in the cache. A photon's path depends on its index alone: the order changes only the
// order in which the tallies add up. A chunk holds fewer than 2^32 photons.
class PhotonNeighbourhoods {
public:
    // Orders photons first .. first + count - 1 of the launch into neighbourhoods, on the pool's workers.
    void order(WorkerPool& pool, const core::ForwardLaunch& launch, std::int64_t first, std::int64_t count);
    std::size_t size() const noexcept { return bounds_.empty() ? 0 : bounds_.size() - 1; }
    // The photon indices of neighbourhood h in curve order into `out` (scratch: the sort's copies); each
    // neighbourhood once, from one thread.
    void photons(std::size_t h, std::vector<std::uint32_t>& scratch, std::vector<std::int64_t>& out);
    // Frees the chunk's arrays, once no photons() call is under way or to come; the next begin() makes them anew.
    void release();

    // order() in its steps, for a caller that hands them out itself: begin(); every slice of
    // key_slice(), on any threads; partition(), alone; every slice of place_slice(), on any threads.
    // Returns the count of slices.
    std::int64_t begin(std::int64_t first, std::int64_t count);
    void key_slice(const core::ForwardLaunch& launch, std::int64_t slice);
    void partition();
    void place_slice(std::int64_t slice);

private:
    // Values that hold whatever was left in them until written: begin() only allocates, so a chunk's
    // pages are first touched by the tasks that fill them, on many workers, not by a pass on the thread
    // that sets the chunk up while the others wait (12 MB a chunk of a million photons).
    class Unset {
    public:
        std::uint32_t* data() const noexcept { return values_.get(); }
        std::uint32_t& operator[](std::size_t i) const noexcept { return values_[i]; }
        void fit(std::size_t n) {
            if (n <= capacity_) return;
            values_ = std::make_unique_for_overwrite<std::uint32_t[]>(n);
            capacity_ = n;
        }
        void reset() noexcept {
            values_.reset();
            capacity_ = 0;
        }

    private:
        std::unique_ptr<std::uint32_t[]> values_;
        std::size_t capacity_ = 0;
    };

    std::int64_t first_ = 0;
    std::int64_t count_ = 0;
    std::size_t slices_ = 0;
    Unset unsorted_;                      // curve keys in photon order
    Unset counts_;                        // per slice, its photons in each neighbourhood, then their first slot
    Unset keys_;                          // curve keys, neighbourhood by neighbourhood
    Unset offsets_;                       // the photons' offsets in the chunk, alongside
    std::vector<std::uint32_t> bounds_;  // neighbourhood h: [bounds_[h], bounds_[h + 1])
};

// The workers of a forward run: chunk by chunk of kForwardPhotonChunk photons, the chunk's photons in
// neighbourhoods (PhotonNeighbourhoods), each traced by trace(worker, photon indices) on one worker; then
// progress, on the calling thread, in chunk order once every photon of the chunk is traced. Several
// workers are started once for the whole run and never wait for each other between chunks: while the
// last neighbourhoods of a chunk are traced, the others order the next chunk and start on it. The scene
// refuses changes meanwhile (a progress callback could otherwise change it under the workers). `workers` is
// the count the caller sized its per-worker tallies for (a resolved count: the processors are not read again).
void run_photon_neighbourhoods(const EmbreeSceneManager& scene, std::int32_t workers, const core::ForwardLaunch& launch,
                               std::int64_t num_photons, std::int64_t start_ns,
                               const std::function<void(int, const std::vector<std::int64_t>&)>& trace,
                               const ProgressCallback& progress);

}  // namespace vorn::embree
