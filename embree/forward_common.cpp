#include "embree/forward_common.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/materials.h"
#include "core/scene_checks.h"
#include "embree/element_scene_checks.h"
#include "embree/turbid_transport.h"
#include "embree/worker_pool.h"

namespace vorn::embree {

ForwardExtent forward_extent(const EmbreeSceneManager& scene, std::int32_t nx, std::int32_t ny,
                             std::int64_t num_photons) {
    ForwardExtent e;
    const RepetitiveConfig& tiling = scene.repetitive();
    if (tiling.scene_x_size > 0.0f && tiling.scene_y_size > 0.0f) {
        e.x = tiling.scene_x_size;
        e.y = tiling.scene_y_size;
    } else {
        e.x = scene.sensor().ortho_width;
        e.y = scene.sensor().ortho_height;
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
    if (n_bands != scene.n_bands()) {
        // the spectral table is laid out with the scene's band count as its stride
        throw std::invalid_argument("num_bands (" + std::to_string(n_bands) + ") must equal the scene's band count (" +
                                    std::to_string(scene.n_bands()) + ")");
    }
    backend::require_forward_spectra(scene.description(), n_bands, prob_sun);
}

bool russian_roulette(std::vector<double>& band_weights, Pcg32& rng) {
    return core::russian_roulette(band_weights.data(), static_cast<std::int32_t>(band_weights.size()), rng);
}

bool update_band_weights(const SurfaceMaterial& material, const float* table, std::int32_t n_bands, Vec3 wo, Vec3 wi,
                         float pdf, bool back_face, std::vector<double>& band_weights) {
    return core::update_band_weights(material, table, n_bands, wo, wi, pdf, back_face, band_weights.data());
}

bool scatter_at_surface(const SurfaceMaterial& material, const HitRecord& hit, const float* table,
                        std::int32_t n_bands, std::int32_t depth, std::int32_t rr_depth, Pcg32& rng,
                        std::vector<double>& band_weights, Vec3& origin, Vec3& direction) {
    return core::scatter_at_surface(material, hit, table, n_bands, depth, rr_depth, rng, band_weights.data(), origin,
                                    direction);
}

bool scatter_at_leaf(const SurfaceMaterial& material, const LeafCollision& leaf, Vec3 point, const float* table,
                     std::int32_t n_bands, std::int32_t depth, std::int32_t rr_depth, Pcg32& rng,
                     std::vector<double>& band_weights, Vec3& origin, Vec3& direction) {
    return core::scatter_at_leaf(material, leaf, point, table, n_bands, depth, rr_depth, rng, band_weights.data(),
                                 origin, direction);
}

bool emit_forward_photon(const PhotonSourceScene& source, const ForwardExtent& extent, std::int32_t nx, std::int32_t ny,
                         float prob_sun, std::int32_t n_bands, std::uint64_t photon_index, Pcg32& rng,
                         ForwardPhoton& photon) {
    return emit_photon(source, photon_index, static_cast<float>(nx) * extent.cell_width,
                       static_cast<float>(ny) * extent.cell_depth, extent.photon_area, prob_sun, n_bands, rng, photon);
}

ForwardPath forward_path(ForwardPhoton& photon, const Pcg32& rng) {
    ForwardPath path;
    path.start.position = photon.position;
    path.start.direction = photon.direction;
    path.start.power = photon.power;
    path.start.from_sun = photon.from_sun;
    path.start.periodic = photon.periodic;
    path.start.num_repetitions = photon.num_repetitions;
    path.weights = photon.band_weights.data();
    path.rng = rng;
    path.origin = photon.position;
    path.direction = photon.direction;
    return path;
}

double absorbed_energy(const SurfaceMaterial& material, const float* table, std::int32_t n_bands, std::int32_t band,
                       bool back_face, const ForwardPath& photon) {
    return core::absorbed_energy(material, table, n_bands, band, back_face, photon.weights[band], photon.start.power);
}

void record_absorption(const SurfaceMaterial& material, const float* table, std::int32_t n_bands, bool back_face,
                       const ForwardPath& photon, std::initializer_list<double*> rows) {
    for (std::int32_t b = 0; b < n_bands; ++b) {
        const double a = absorbed_energy(material, table, n_bands, b, back_face, photon);
        if (!(a > 0.0)) continue;
        for (double* row : rows) row[b] += a;
    }
}

std::vector<float> ThreadTallies::reduce() const {
    if (copies_.empty()) return {};
    std::vector<double> sum(copies_.front().size(), 0.0);
    for (const auto& copy : copies_) {
        for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += copy[i];
    }
    return to_float(sum);
}

std::vector<float> to_float(const std::vector<double>& values) {
    std::vector<float> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = static_cast<float>(values[i]);
    return out;
}

void run_photon_chunks(const EmbreeSceneManager& scene, std::int32_t threads, std::int64_t num_photons,
                       std::int64_t start_ns, const std::function<void(int, std::int64_t)>& trace,
                       const ProgressCallback& progress) {
    const EmbreeSceneManager::UseGuard in_use(scene);
    WorkerPool pool(threads);
    pool.for_each_index_chunked(num_photons, kForwardPhotonChunk, trace, [&](std::int64_t end) {
        if (progress) progress(end, num_photons, elapsed_ms_since(start_ns));
    });
}

}  // namespace vorn::embree
