#pragma once
// Pieces the two forward photon tracers (fPAR/BRF and flux) share: run set-up and checks, per-thread
// tallies, and the surface and leaf scattering step of a photon.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

#include "core/forward_photon_paths.h"
#include "core/forward_photons.h"
#include "core/sampling.h"
#include "core/vec3.h"
#include "embree/path_scene.h"
#include "embree/photon_source.h"
#include "embree/scene_manager.h"
#include "embree/tracer_environment.h"
#include "embree/turbid_transport.h"
#include "module/progress.h"

namespace vorn::embree {

inline constexpr std::int64_t kForwardPhotonChunk = 1'000'000;


// The tile of periodic scenes, else the sensor's orthographic footprint; one photon stands for
// photon_area of it.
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

using core::material_albedo;

// Roulette with survival probability min(0.95, largest weight); survivors are reweighted by 1/q.
bool russian_roulette(std::vector<double>& band_weights, Pcg32& rng);

// band_weights[b] *= f(wo, wi) |wi.z| / pdf; false when no weight stays above 1e-8.
bool update_band_weights(const SurfaceMaterial& material, const float* table, std::int32_t n_bands, Vec3 wo, Vec3 wi,
                         float pdf, bool back_face, std::vector<double>& band_weights);

// The scattering of a photon at a surface hit after its tallies: samples the material, updates the
// weights, plays roulette from rr_depth on and sets the new direction and offset origin. False: the
// photon ends.
bool scatter_at_surface(const SurfaceMaterial& material, const HitRecord& hit, const float* table,
                        std::int32_t n_bands, std::int32_t depth, std::int32_t rr_depth, Pcg32& rng,
                        std::vector<double>& band_weights, Vec3& origin, Vec3& direction);

// The same at a leaf collision inside a medium: the leaf normal is drawn by draw_leaf_collision; the new
// origin is the collision point moved 2e-4 along the new direction.
using core::draw_leaf_collision;
using core::LeafCollision;
bool scatter_at_leaf(const SurfaceMaterial& material, const LeafCollision& leaf, Vec3 point, const float* table,
                     std::int32_t n_bands, std::int32_t depth, std::int32_t rr_depth, Pcg32& rng,
                     std::vector<double>& band_weights, Vec3& origin, Vec3& direction);


// emit_photon over the run's grid extent.
bool emit_forward_photon(const PhotonSourceScene& source, const ForwardExtent& extent, std::int32_t nx, std::int32_t ny,
                         float prob_sun, std::int32_t n_bands, std::uint64_t photon_index, Pcg32& rng,
                         ForwardPhoton& photon);

// The emitted photon as the shared photon paths follow it; its weights stay in `photon`.
using ForwardPath = core::PhotonPath<double>;
ForwardPath forward_path(ForwardPhoton& photon, const Pcg32& rng);

// The CPU scene as the shared photon paths see it.
class PhotonPathScene : public EmbreePathScene {
public:
    explicit PhotonPathScene(const EmbreeSceneManager& scene) : EmbreePathScene(scene), scene_(scene) {}
    const RepetitiveConfig& tiling() const { return scene_.repetitive(); }
    // std::out_of_range for a boundary that names a medium the table lacks: a broken scene, not an empty medium
    std::int32_t medium_orientation(std::int32_t medium) const {
        return scene_.optical_turbid_media_table().media.at(static_cast<std::size_t>(medium)).orientation;
    }

private:
    const EmbreeSceneManager& scene_;
};

// Energy a leaf or surface keeps of one band of the photon: max(0, 1 - albedo) * weight * power.
double absorbed_energy(const SurfaceMaterial& material, const float* table, std::int32_t n_bands, std::int32_t band,
                       bool back_face, const ForwardPath& photon);

// Adds the positive absorbed energy of every band to each of the tally rows.
void record_absorption(const SurfaceMaterial& material, const float* table, std::int32_t n_bands, bool back_face,
                       const ForwardPath& photon, std::initializer_list<double*> rows);

// One copy of a tally per worker thread; an absent tally has no copies.
class ThreadTallies {
public:
    ThreadTallies() = default;
    ThreadTallies(int workers, std::size_t length) : copies_(static_cast<std::size_t>(workers)) {
        for (auto& copy : copies_) copy.assign(length, 0.0);
    }
    double* of(int worker) { return copies_.empty() ? nullptr : copies_[static_cast<std::size_t>(worker)].data(); }
    // Sums over the workers in index order in double precision, then rounds to float.
    std::vector<float> reduce() const;

private:
    std::vector<std::vector<double>> copies_;
};

std::vector<float> to_float(const std::vector<double>& values);

// The workers of a forward run: new threads per chunk of photon indices, progress on the calling
// thread after each chunk. trace(worker, photon_index) traces one photon. The scene refuses changes
// meanwhile (a progress callback could otherwise change it under the workers).
void run_photon_chunks(const EmbreeSceneManager& scene, std::int32_t threads, std::int64_t num_photons,
                       std::int64_t start_ns,
                       const std::function<void(int, std::int64_t)>& trace,
                       const ProgressCallback& progress);

}  // namespace vorn::embree
