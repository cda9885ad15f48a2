#pragma once
// The photon scheduler of the CPU forward tracers (fPAR/BRF and flux): which photons are traced in what
// order, on which worker, and when progress is reported. A run is cut into chunks of kForwardPhotonChunk
// photons; each chunk's photons are sorted along a Z-order curve of their emission points into
// neighbourhoods (PhotonNeighbourhoods), and the workers trace them neighbourhood by neighbourhood while
// the next chunk is sorted (run_photon_neighbourhoods). The order is for coherence: photons that start
// close together cross the same nodes of the acceleration structure, which are then still in the cache.
// It does not depend on the worker count, and a photon's path depends on its index alone (its random
// stream is keyed by it), so one worker and many trace the very same paths; only the order in which the
// tallies add up differs, in double precision before they are rounded to float.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/forward_photon.h"
#include "embree/embree_scene_manager.h"
#include "module/progress.h"

namespace vorn::embree {

// Photons traced between two progress reports.
inline constexpr std::int64_t kForwardPhotonChunk = 1'000'000;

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
