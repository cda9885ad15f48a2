#include "embree/forward_common.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/materials.h"
#include "core/scene_checks.h"
#include "embree/element_scene_checks.h"
#include "embree/worker_pool.h"

namespace vorn::embree {

ForwardExtent forward_extent(const EmbreeSceneManager& scene, std::int32_t nx, std::int32_t ny,
                             std::int64_t num_photons) {
    ForwardExtent e;
    const RepetitiveConfig& tiling = scene.description().repetitive();
    if (tiling.scene_x_size > 0.0f && tiling.scene_y_size > 0.0f) {
        e.x = tiling.scene_x_size;
        e.y = tiling.scene_y_size;
    } else {
        e.x = scene.description().sensor().ortho_width;
        e.y = scene.description().sensor().ortho_height;
    }
    e.cell_width = e.x / static_cast<float>(nx);
    e.cell_depth = e.y / static_cast<float>(ny);
    // no photon is traced without a positive count
    if (num_photons > 0) {
        e.photon_area = static_cast<double>(e.y) * static_cast<double>(e.x) / static_cast<double>(num_photons);
    }
    return e;
}

std::size_t checked_tally_length(std::initializer_list<std::int64_t> factors, const char* subject) {
    // the vector of doubles must stay addressable
    const std::uint64_t limit = std::numeric_limits<std::ptrdiff_t>::max() / sizeof(double);
    std::uint64_t product = 1;
    for (const std::int64_t factor : factors) {
        if (factor < 0) throw std::overflow_error(std::string(subject) + " exceeds the addressable range");
        const auto f = static_cast<std::uint64_t>(factor);
        if (f != 0 && product > limit / f) {
            throw std::overflow_error(std::string(subject) + " exceeds the addressable range");
        }
        product *= f;
    }
    return static_cast<std::size_t>(product);
}

void require_forward_scene(const EmbreeSceneManager& scene, std::int32_t n_bands, float prob_sun) {
    if (!scene.is_built()) throw std::runtime_error("Embree: build the scene before tracing rays");
    if (n_bands != scene.description().n_bands()) {
        // the spectral table is laid out with the scene's band count as its stride
        throw std::invalid_argument("num_bands (" + std::to_string(n_bands) + ") must equal the scene's band count (" +
                                    std::to_string(scene.description().n_bands()) + ")");
    }
    backend::require_forward_spectra(scene.description(), n_bands, prob_sun);
    backend::require_forward_repetitions(scene.description(), scene.min_height(), prob_sun);
}

core::ForwardLaunch forward_launch(const EmbreeSceneManager& scene, const ForwardExtent& extent, std::int32_t nx,
                                   std::int32_t ny, float prob_sun, std::int32_t n_bands, std::int32_t max_depth,
                                   std::int32_t rr_depth) {
    core::ForwardLaunch launch;
    launch.scene = scene_tables(scene);
    launch.source = photon_source_scene(scene);
    launch.source_extent_x = static_cast<float>(nx) * extent.cell_width;
    launch.source_extent_y = static_cast<float>(ny) * extent.cell_depth;
    launch.photon_area = extent.photon_area;
    launch.prob_sun = prob_sun;
    launch.n_bands = n_bands;
    launch.first_band = 0;
    launch.band_count = n_bands;
    launch.max_depth = max_depth;
    launch.rr_depth = rr_depth;
    return launch;
}

namespace {

// Values per stripe of a parallel pass over a tally; below two stripes starting threads costs more than
// it saves.
constexpr std::size_t kStripe = std::size_t{1} << 15;

// body(begin, end) over stripes of 0 .. length-1, on up to `threads` threads.
void for_each_stripe(std::size_t length, int threads, const std::function<void(std::size_t, std::size_t)>& body) {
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

std::vector<float> ThreadTallies::reduce() const {
    if (copies_.empty()) return {};
    std::vector<float> out(length_);
    for_each_stripe(length_, static_cast<int>(copies_.size()), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            double sum = 0.0;
            for (const ZeroedDoubles& copy : copies_) sum += copy.data() != nullptr ? copy.data()[i] : 0.0;
            out[i] = static_cast<float>(sum);
        }
    });
    return out;
}

std::vector<float> to_float(const ZeroedDoubles& values, int threads, std::size_t extra) {
    std::vector<float> out;
    out.reserve(values.size() + extra);
    out.resize(values.size());
    const double* in = values.data();
    for_each_stripe(values.size(), threads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) out[i] = static_cast<float>(in[i]);
    });
    return out;
}

std::int64_t photon_block_size(std::int64_t num_photons, int workers) {
    const std::int64_t balanced = num_photons / (8 * static_cast<std::int64_t>(workers > 1 ? workers : 1));
    return std::clamp(balanced, kForwardPhotonMinBlock, kForwardPhotonBlock);
}

namespace {

// Every other bit of a 21-bit value: one coordinate of a 3D Z-order key.
std::uint64_t spread_bits(std::uint64_t v) {
    v &= 0x1fffffu;
    v = (v | v << 32) & 0x1f00000000ffffu;
    v = (v | v << 16) & 0x1f0000ff0000ffu;
    v = (v | v << 8) & 0x100f00f00f00f00fu;
    v = (v | v << 4) & 0x10c30c30c30c30c3u;
    v = (v | v << 2) & 0x1249249249249249u;
    return v;
}

// A coordinate's place between lo and hi on a grid of 1024 steps (anything outside, NaN included,
// on the nearer end).
std::uint64_t grid_step(float v, float lo, float hi) {
    const float t = hi > lo ? (v - lo) / (hi - lo) : 0.0f;
    return static_cast<std::uint64_t>(std::fmin(std::fmax(t, 0.0f), 1.0f) * 1023.0f);
}

}  // namespace

void photons_in_space_order(const core::ForwardLaunch& launch, std::int64_t begin, std::int64_t end,
                            double* band_weights, std::vector<std::int64_t>& order) {
    const core::Vec3 lo = launch.source.box_min;
    const core::Vec3 hi = launch.source.box_max;
    const auto count = static_cast<std::size_t>(end > begin ? end - begin : 0);
    std::vector<std::uint32_t> keys(count);
    for (std::size_t k = 0; k < count; ++k) {
        core::ForwardPhoton photon;
        photon.band_weights = band_weights;
        core::Pcg32 rng;
        std::uint32_t key = 0;  // a photon that is not emitted traces nothing, wherever it stands
        // where a photon starts does not depend on its bands: the first one is weighed, the rest need not be
        if (core::emit_photon(launch.source, launch.scene.spectral_table, static_cast<std::uint64_t>(begin) + k,
                              launch.source_extent_x, launch.source_extent_y, launch.photon_area, launch.prob_sun,
                              launch.first_band, std::min(launch.band_count, 1), rng, photon)) {
            key = static_cast<std::uint32_t>(spread_bits(grid_step(photon.position.x, lo.x, hi.x)) |
                                             spread_bits(grid_step(photon.position.y, lo.y, hi.y)) << 1 |
                                             spread_bits(grid_step(photon.position.z, lo.z, hi.z)) << 2);
        }
        keys[k] = key;
    }
    // the photons by their 30-bit curve key, photons of one key in index order: three stable counting
    // passes of 10 bits, lowest first
    constexpr unsigned kDigitBits = 10;
    constexpr std::uint32_t kDigits = 1u << kDigitBits;
    std::vector<std::uint32_t> offsets(count);
    std::vector<std::uint32_t> sorted_keys(count);
    std::vector<std::uint32_t> sorted_offsets(count);
    for (std::size_t k = 0; k < count; ++k) offsets[k] = static_cast<std::uint32_t>(k);
    for (unsigned shift = 0; shift < 3 * kDigitBits; shift += kDigitBits) {
        std::uint32_t start[kDigits] = {};
        for (const std::uint32_t key : keys) ++start[(key >> shift) & (kDigits - 1)];
        std::uint32_t total = 0;
        for (std::uint32_t& bucket : start) total += std::exchange(bucket, total);
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t slot = start[(keys[i] >> shift) & (kDigits - 1)]++;
            sorted_keys[slot] = keys[i];
            sorted_offsets[slot] = offsets[i];
        }
        keys.swap(sorted_keys);
        offsets.swap(sorted_offsets);
    }
    order.resize(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = begin + static_cast<std::int64_t>(offsets[i]);
}

void run_photon_blocks(const EmbreeSceneManager& scene, std::int32_t threads, std::int64_t num_photons,
                       std::int64_t start_ns, const std::function<void(int, std::int64_t, std::int64_t)>& trace,
                       const ProgressCallback& progress) {
    {
        const EmbreeSceneManager::UseGuard in_use(scene);
        WorkerPool pool(threads);
        pool.for_each_block(num_photons, photon_block_size(num_photons, pool.size()), kForwardPhotonChunk, trace,
                            progress ? std::function<void(std::int64_t)>{[&](std::int64_t end) {
                                progress(end, num_photons, elapsed_ms_since(start_ns));
                            }}
                                     : std::function<void(std::int64_t)>{});
    }
#if VORN_RAY_RECORDING
    flush_ray_recording();
#endif
}

}  // namespace vorn::embree
