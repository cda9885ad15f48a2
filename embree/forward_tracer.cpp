#include "embree/forward_tracer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "core/materials.h"
#include "core/scene_checks.h"
#include "core/unit_direction.h"
#include "embree/element_scene_checks.h"
#include "embree/forward_common.h"
#include "embree/photon_source.h"
#include "embree/ray_query.h"
#include "embree/worker_pool.h"

namespace vorn::embree {

namespace {

constexpr float kShadowRayFar = 1e16f;
constexpr float kMinBrfCosine = 1e-6f;

// What the fPAR tallies of one run read besides the photon; fixed before the first chunk.
struct FparRun {
    const float* table = nullptr;
    std::int32_t nx = 0;
    std::int32_t ny = 0;
    std::int32_t n_layers = 0;
    const std::vector<float>* layer_heights = nullptr;
    ForwardExtent extent;
    std::int32_t n_bands = 0;
    // shared per-leaf tally (null without per_leaf or triangles) and the instances' first primitives
    double* leaf = nullptr;
    std::vector<std::int32_t> first_primitive;
    std::int64_t leaf_triangles = 0;
    // non-decreasing heights without NaN: the layer is found by bisection
    bool ordered_heights = false;
    const float* brf_directions = nullptr;
    std::int32_t num_brf_dirs = 0;
    std::int32_t terrain_instance_id = -1;
};

// One worker's tallies; null for a tally this run does not keep.
struct FparTallies {
    double* grid = nullptr;
    double* grid_direct = nullptr;
    double* grid_diffuse = nullptr;
    double* per_medium = nullptr;
    double* escaped = nullptr;
    double* incident = nullptr;
    double* brf = nullptr;
    double* albedo = nullptr;
    double* terrain = nullptr;
};

void add_positive(double* tally, const ForwardPhoton& photon, std::int32_t n_bands) {
    for (std::int32_t b = 0; b < n_bands; ++b) {
        const double v = photon.power * photon.band_weights[b];
        if (v > 0.0) tally[b] += v;
    }
}

// The fPAR and BRF tallies as the policy of the shared photon loop.
class FparTally {
public:
    FparTally(const FparRun& run, const FparTallies& tallies, const ForwardRayQuery& rays)
        : r_(run), t_(tallies), rays_(rays) {}

    void on_emit(const ForwardPhoton& photon) {
        if (t_.incident != nullptr) add_positive(t_.incident, photon, r_.n_bands);
    }

    // Absorption and the BRF estimate at a surface hit.
    void on_surface(const HitRecord& hit, const SurfaceMaterial& material, const ForwardPhoton& photon, Vec3 direction) {
        const bool back_face = hit.is_back_face != 0;
        const bool terrain = r_.terrain_instance_id >= 0 && hit.instance_id == r_.terrain_instance_id;
        double* direct_or_diffuse = photon.from_sun ? t_.grid_direct : t_.grid_diffuse;
        const std::int64_t cell = terrain ? 0 : cell_of(load_vec3(hit.position)) * r_.n_bands;
        double* leaf = terrain ? nullptr : leaf_row(hit);
        for (std::int32_t b = 0; b < r_.n_bands; ++b) {
            const double a = core::absorbed_energy(material, r_.table, r_.n_bands, b, back_face,
                                                   photon.band_weights[b], photon.power);
            if (!(a > 0.0)) continue;
            if (terrain) {
                t_.terrain[b] += a;
            } else {
                t_.grid[cell + b] += a;
                if (direct_or_diffuse != nullptr) direct_or_diffuse[cell + b] += a;
                if (leaf != nullptr) add_shared(leaf[b], a);
            }
        }
        if (r_.num_brf_dirs > 0) estimate_brf(material, hit, photon, direction);
    }

    void on_collision(const MediumEvent& event, const CollisionOptics& optics, const LeafCollision& leaf,
                      const ForwardPhoton& photon) {
        const std::int64_t cell = cell_of(event.position) * r_.n_bands;
        double* split = photon.from_sun ? t_.grid_direct : t_.grid_diffuse;
        record_absorption(*optics.material, r_.table, r_.n_bands, leaf.back_face, photon,
                          {t_.grid + cell, split + cell,
                           t_.per_medium + static_cast<std::int64_t>(event.medium_id) * r_.n_bands});
    }

    void on_escape(const ForwardPhoton& photon, Vec3 direction, std::int32_t) {
        if (t_.escaped != nullptr) add_positive(t_.escaped, photon, r_.n_bands);
        if (t_.albedo != nullptr && direction.z > 0.0f) add_positive(t_.albedo, photon, r_.n_bands);
    }

private:
    std::int64_t cell_of(Vec3 p) const {
        return core::layered_grid_cell(p, r_.extent.cell_width, r_.extent.cell_depth, r_.nx, r_.ny,
                                       r_.layer_heights->data(), r_.n_layers, r_.ordered_heights);
    }

    // The per-leaf tally row of the triangle hit, or null (no such tally, or a hit outside it).
    double* leaf_row(const HitRecord& hit) const {
        if (r_.leaf == nullptr || hit.instance_id < 0) return nullptr;
        const auto instance = static_cast<std::size_t>(hit.instance_id);
        if (instance + 1 >= r_.first_primitive.size()) return nullptr;
        const std::int64_t triangle = static_cast<std::int64_t>(r_.first_primitive[instance]) + hit.primitive_id;
        if (triangle < 0 || triangle >= r_.leaf_triangles) return nullptr;
        return r_.leaf + triangle * r_.n_bands;
    }

    void estimate_brf(const SurfaceMaterial& material, const HitRecord& hit, const ForwardPhoton& photon,
                      Vec3 direction) {
        const OrthonormalFrame frame = make_onb(load_vec3(hit.normal));
        const Vec3 wo = to_local(frame, -direction);
        const Vec3 point = load_vec3(hit.position);
        const Vec3 g = load_vec3(hit.geometric_normal);
        for (std::int32_t j = 0; j < r_.num_brf_dirs; ++j) {
            const Vec3 view = load_vec3(r_.brf_directions + 3 * static_cast<std::int64_t>(j));
            if (!(view.z > 0.0f)) continue;
            if (rays_.occluded_periodic(offset_ray_origin(point, g, view), view, kShadowRayFar)) continue;
            const Vec3 wi = to_local(frame, view);
            const float c = std::fabs(wi.z);
            if (c < kMinBrfCosine) continue;
            for (std::int32_t b = 0; b < r_.n_bands; ++b) {
                const float f = eval_material(material, b, wo, wi, r_.table, r_.n_bands, hit.is_back_face != 0, false);
                const double value = static_cast<double>(f) * photon.band_weights[b] * static_cast<double>(c) *
                                     photon.power;
                if (value > 0.0) t_.brf[static_cast<std::int64_t>(j) * r_.n_bands + b] += value;
            }
        }
    }

    const FparRun& r_;
    const FparTallies& t_;
    const ForwardRayQuery& rays_;
};

}  // namespace

ForwardRadiationResult run_forward_cpu(const EmbreeSceneManager& scene, std::int32_t nx, std::int32_t ny,
                                       const std::vector<float>& layer_heights, std::int64_t num_photons,
                                       std::int32_t n_bands, bool per_leaf, float prob_sun,
                                       const float* brf_directions, std::int32_t num_brf_dirs,
                                       std::int32_t max_depth, std::int32_t rr_depth, std::int32_t threads,
                                       const ProgressCallback& progress, std::int32_t terrain_instance_id) {
    max_depth = max_depth_from_environment(max_depth, "[CPU fwd]");
    if (layer_heights.size() < 2) throw std::runtime_error("layer_heights must have at least 2 entries");
    if (layer_heights.size() - 1 > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::overflow_error("forward layer count exceeds the signed 32-bit range");
    }
    const auto n_layers = static_cast<std::int32_t>(layer_heights.size() - 1);
    // a grid without columns would be written at index -1
    if (nx < 1 || ny < 1 || n_bands < 1) {
        throw std::invalid_argument("forward grid dimensions and band count must be positive");
    }
    if (num_brf_dirs > 0 && brf_directions == nullptr) {
        throw std::invalid_argument("brf_directions must hold 3 * num_brf_dirs values");
    }
    backend::require_rising_layer_heights(layer_heights, "layer_heights must be strictly increasing");
    if (num_brf_dirs > 0) backend::require_unit_directions(brf_directions, num_brf_dirs, "brf_directions: direction");

    require_forward_scene(scene, n_bands, prob_sun);
    backend::require_brf_view_repetitions(scene.description(), brf_directions, num_brf_dirs, scene.min_height(),
                                          scene.max_height());
    FparRun run;
    run.table = scene.spectral_params().data();
    run.nx = nx;
    run.ny = ny;
    run.n_layers = n_layers;
    run.layer_heights = &layer_heights;
    run.ordered_heights = core::heights_ordered(layer_heights.data(), n_layers);
    run.extent = forward_extent(scene, nx, ny, num_photons);
    run.n_bands = n_bands;
    run.brf_directions = num_brf_dirs > 0 ? brf_directions : nullptr;
    run.num_brf_dirs = std::max(0, num_brf_dirs);
    run.terrain_instance_id = terrain_instance_id;

    const std::size_t grid_length = checked_tally_length({nx, ny, n_layers, n_bands}, "forward grid tally");
    const std::int32_t n_media = scene.num_optical_turbid_media();
    const bool has_media = n_media > 0;
    const std::size_t medium_length = checked_tally_length({n_media, n_bands}, "forward medium tally");
    const std::size_t brf_length = checked_tally_length({run.num_brf_dirs, n_bands}, "forward BRF tally");

    ZeroedDoubles leaf;
    if (per_leaf) {
        run.first_primitive = scene.get_instance_primitive_offsets();
        run.leaf_triangles = run.first_primitive.back();
        if (run.leaf_triangles > 0) {
            leaf = ZeroedDoubles(checked_tally_length({run.leaf_triangles, n_bands}, "forward leaf tally"));
            run.leaf = leaf.data();
        }
    }

    const core::ForwardLaunch launch =
        forward_launch(scene, run.extent, nx, ny, prob_sun, n_bands, max_depth, rr_depth);
    const ForwardRayQuery rays(scene);

    const int workers = resolve_worker_count(threads);
    ThreadTallies weights(workers, static_cast<std::size_t>(n_bands));  // each worker's photon band weights
    std::printf("Forward fPAR (CPU): %lld photons, grid %dx%dx%d, %d bands, %d threads\n",
                static_cast<long long>(num_photons), nx, ny, n_layers, n_bands, workers);
    std::fflush(stdout);
    const std::int64_t start_ns = monotonic_ns();

    const auto bands = static_cast<std::size_t>(n_bands);
    ThreadTallies grid(workers, grid_length);
    ThreadTallies grid_direct, grid_diffuse, per_medium, escaped, incident;
    if (has_media) {
        grid_direct = ThreadTallies(workers, grid_length);
        grid_diffuse = ThreadTallies(workers, grid_length);
        per_medium = ThreadTallies(workers, medium_length);
        escaped = ThreadTallies(workers, bands);
        incident = ThreadTallies(workers, bands);
    }
    ThreadTallies brf, albedo, terrain;
    if (run.num_brf_dirs > 0) {
        brf = ThreadTallies(workers, brf_length);
        albedo = ThreadTallies(workers, bands);
    }
    if (terrain_instance_id >= 0) terrain = ThreadTallies(workers, bands);

    run_photon_blocks(
        scene, threads, num_photons, start_ns,
        [&](int worker, std::int64_t begin, std::int64_t end) {
            const FparTallies t{grid.of(worker),    grid_direct.of(worker), grid_diffuse.of(worker),
                                per_medium.of(worker), escaped.of(worker),  incident.of(worker),
                                brf.of(worker),     albedo.of(worker),      terrain.of(worker)};
            FparTally tally(run, t, rays);
            double* band_weights = weights.of(worker);
            for (std::int64_t index = begin; index < end; ++index) {
                core::trace_forward_photon(launch, rays, tally, static_cast<std::uint64_t>(index), band_weights);
            }
        },
        progress);

    ForwardRadiationResult result;
    result.grid = grid.reduce();
    if (has_media) {
        result.grid_direct = grid_direct.reduce();
        result.grid_diffuse = grid_diffuse.reduce();
        result.escaped = escaped.reduce();
        result.incident = incident.reduce();
    }
    if (brf_length > 0) result.brf = brf.reduce();
    if (run.num_brf_dirs > 0) result.albedo = albedo.reduce();
    if (terrain_instance_id >= 0) result.terrain = terrain.reduce();
    if (per_leaf) {
        result.leaf = to_float(leaf, workers, medium_length);
        if (medium_length > 0) {
            const std::vector<float> media_sums = per_medium.reduce();
            result.leaf.insert(result.leaf.end(), media_sums.begin(), media_sums.end());
        }
    }
    result.nx = nx;
    result.ny = ny;
    result.nz = n_layers;
    result.n_bands = n_bands;
    result.execution = num_brf_dirs < 1
                           ? make_execution_identity(NativeBackend::embree, NativeWorkflow::optical_forward, "cpu")
                           : make_execution_identity(NativeBackend::embree, NativeWorkflow::optical_brf, "cpu");
    return result;
}

}  // namespace vorn::embree
