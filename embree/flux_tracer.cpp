#include "embree/flux_tracer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "core/materials.h"
#include "embree/element_scene_checks.h"
#include "embree/forward_common.h"
#include "embree/photon_source.h"
#include "embree/ray_query.h"
#include "embree/worker_pool.h"

namespace vorn::embree {

namespace {

constexpr float kMinNormalFloat = 1.17549435e-38f;

struct FluxRun {
    const float* table = nullptr;
    std::int32_t nx = 0;
    std::int32_t ny = 0;
    ForwardExtent extent;
    std::int32_t n_bands = 0;
    std::int32_t max_bounces = 0;
    std::vector<std::int32_t> first_primitive;  // with media only: per instance, then the total
    std::int64_t leaf_triangles = 0;
    double* leaf = nullptr;  // with media only: shared by the workers
};

struct FluxTallies {
    double* downwelling = nullptr;
    double* upwelling = nullptr;
    double* downwelling_direct = nullptr;
    double* downwelling_diffuse = nullptr;
    double* grid = nullptr;
    double* grid_direct = nullptr;
    double* grid_diffuse = nullptr;
    double* per_medium = nullptr;
    double* terrain = nullptr;
    double* escaped = nullptr;
    double* incident = nullptr;
};

// The flux tallies as the policy of the shared photon loop; one per photon, since it keeps the column
// bookkeeping of its path. Downwelling is recorded at every event's column, upwelling for the column
// the photon came from. With media it also records absorption.
class FluxTally {
public:
    FluxTally(const FluxRun& run, const FluxTallies& tallies) : r_(run), t_(tallies) {}

    void on_emit(const ForwardPhoton& photon) {
        if (t_.incident == nullptr) return;
        for (std::int32_t b = 0; b < r_.n_bands; ++b) {
            const double v = photon.power * photon.band_weights[b];
            if (v > 0.0) t_.incident[b] += v;
        }
    }

    void on_surface(const HitRecord& hit, const SurfaceMaterial& material, const ForwardPhoton& photon, Vec3) {
        const std::int64_t column = column_of(load_vec3(hit.position));
        record(photon, column);
        if (t_.grid == nullptr) return;
        const auto n_instances = static_cast<std::int64_t>(r_.first_primitive.size()) - 1;
        std::int64_t leaf_row = -1;
        if (hit.instance_id >= 0 && hit.instance_id < n_instances) {
            const std::int64_t triangle =
                static_cast<std::int64_t>(r_.first_primitive[static_cast<std::size_t>(hit.instance_id)]) +
                hit.primitive_id;
            if (triangle >= 0 && triangle < r_.leaf_triangles) leaf_row = triangle;
        }
        double* split = photon.from_sun ? t_.grid_direct : t_.grid_diffuse;
        for (std::int32_t b = 0; b < r_.n_bands; ++b) {
            const double a = core::absorbed_energy(material, r_.table, r_.n_bands, b, hit.is_back_face != 0,
                                                   photon.band_weights[b], photon.power);
            if (!(a > 0.0)) continue;
            if (hit.instance_id == 0) {
                t_.terrain[b] += a;
            } else if (column >= 0) {
                t_.grid[column * r_.n_bands + b] += a;
                split[column * r_.n_bands + b] += a;
                if (leaf_row >= 0) add_shared(r_.leaf[leaf_row * r_.n_bands + b], a);
            }
        }
    }

    void on_collision(const MediumEvent& event, const CollisionOptics& optics, const LeafCollision& leaf,
                      const ForwardPhoton& photon) {
        const std::int64_t column = column_of(event.position);
        record(photon, column);
        if (column < 0) return;
        const std::int64_t cell = column * r_.n_bands;
        double* split = photon.from_sun ? t_.grid_direct : t_.grid_diffuse;
        record_absorption(*optics.material, r_.table, r_.n_bands, leaf.back_face, photon,
                          {t_.grid + cell, split + cell,
                           t_.per_medium + static_cast<std::int64_t>(event.medium_id) * r_.n_bands});
    }

    void on_escape(const ForwardPhoton& photon, Vec3, std::int32_t depth) {
        for (std::int32_t b = 0; b < r_.n_bands; ++b) {
            const double v = photon.power * photon.band_weights[b];
            if (!(v > 0.0)) continue;
            if (depth > 0 && previous_column_ >= 0) t_.upwelling[previous_column_ * r_.n_bands + b] += v;
            if (t_.escaped != nullptr) t_.escaped[b] += v;
        }
    }

private:
    std::int64_t column_of(Vec3 p) const {
        return core::flux_grid_column(p, r_.extent.cell_width, r_.extent.cell_depth, r_.nx, r_.ny);
    }

    // Downwelling at the event's column, upwelling for the column the photon came from.
    void record(const ForwardPhoton& photon, std::int64_t column) {
        if (column >= 0 && (r_.max_bounces == 0 || recorded_ < r_.max_bounces)) {
            double* split = photon.from_sun ? t_.downwelling_direct : t_.downwelling_diffuse;
            const std::int64_t p = previous_column_;
            for (std::int32_t b = 0; b < r_.n_bands; ++b) {
                const double v = photon.power * photon.band_weights[b];
                if (!(v > 0.0)) continue;
                t_.downwelling[column * r_.n_bands + b] += v;
                if (split != nullptr) split[column * r_.n_bands + b] += v;
                if (p >= 0 && p != column) t_.upwelling[p * r_.n_bands + b] += v;
            }
            ++recorded_;
        }
        previous_column_ = column;
    }

    const FluxRun& r_;
    const FluxTallies& t_;
    std::int64_t previous_column_ = -1;
    std::int32_t recorded_ = 0;
};

}  // namespace

FluxResult run_flux_cpu(const EmbreeSceneManager& scene, std::int32_t nx, std::int32_t ny, std::int64_t num_photons,
                        std::int32_t n_bands, float prob_sun, std::int32_t max_bounces, std::int32_t max_depth,
                        std::int32_t rr_depth, std::int32_t threads, const ProgressCallback& progress, bool decompose) {
    if (nx < 1 || ny < 1 || n_bands < 1) {
        throw std::invalid_argument("flux grid dimensions and band count must be positive");
    }
    constexpr std::uint32_t kIndexMax = 2147483647u;
    const auto ux = static_cast<std::uint32_t>(nx);
    const auto uy = static_cast<std::uint32_t>(ny);
    const auto ub = static_cast<std::uint32_t>(n_bands);
    if (ux > kIndexMax / uy || ux * uy > kIndexMax / ub) {
        throw std::overflow_error("flux grid element count exceeds signed device index range");
    }
    if (num_photons < 1) throw std::invalid_argument("Embree flux photon count must be positive");
    max_depth = max_depth_from_environment(max_depth, "[CPU flux]");

    FluxRun run;
    run.extent = forward_extent(scene, nx, ny, num_photons);
    for (const float e : {run.extent.x, run.extent.y}) {
        if (!std::isfinite(e) || e < kMinNormalFloat) {
            throw std::invalid_argument("flux scene extent must be at least the minimum normalized float");
        }
    }
    require_forward_scene(scene, n_bands, prob_sun);
    run.table = scene.spectral_params().data();
    run.nx = nx;
    run.ny = ny;
    run.n_bands = n_bands;
    run.max_bounces = max_bounces;
    const core::ForwardLaunch launch =
        forward_launch(scene, run.extent, nx, ny, prob_sun, n_bands, max_depth, rr_depth);
    const ForwardRayQuery rays(scene);

    const int workers = resolve_worker_count(threads);
    ThreadTallies weights(workers, static_cast<std::size_t>(n_bands));  // each worker's photon band weights
    std::printf("Forward flux (CPU): %lld photons, grid %dx%d, %d bands, max_bounces_record=%d, %d threads\n",
                static_cast<long long>(num_photons), nx, ny, n_bands, max_bounces, workers);
    std::fflush(stdout);
    const std::int64_t start_ns = monotonic_ns();

    const std::int32_t n_media = scene.num_optical_turbid_media();
    const bool has_media = n_media > 0;
    const std::size_t column_length = checked_tally_length({nx, ny, n_bands}, "flux grid tally");
    const auto bands = static_cast<std::size_t>(n_bands);
    ThreadTallies downwelling(workers, column_length);
    ThreadTallies upwelling(workers, column_length);
    ThreadTallies downwelling_direct, downwelling_diffuse;
    if (decompose) {
        downwelling_direct = ThreadTallies(workers, column_length);
        downwelling_diffuse = ThreadTallies(workers, column_length);
    }
    ThreadTallies grid, grid_direct, grid_diffuse, per_medium, terrain, escaped, incident;
    ZeroedDoubles leaf;
    if (has_media) {
        run.first_primitive = scene.get_instance_primitive_offsets();
        run.leaf_triangles = run.first_primitive.back();
        grid = ThreadTallies(workers, column_length);
        grid_direct = ThreadTallies(workers, column_length);
        grid_diffuse = ThreadTallies(workers, column_length);
        leaf = ZeroedDoubles(checked_tally_length({run.leaf_triangles, n_bands}, "flux leaf tally"));
        run.leaf = leaf.data();
        per_medium = ThreadTallies(workers, checked_tally_length({n_media, n_bands}, "flux medium tally"));
        terrain = ThreadTallies(workers, bands);
        escaped = ThreadTallies(workers, bands);
        incident = ThreadTallies(workers, bands);
    }

    run_photon_blocks(
        scene, threads, num_photons, start_ns,
        [&](int worker, std::int64_t begin, std::int64_t end) {
            const FluxTallies t{downwelling.of(worker), upwelling.of(worker),    downwelling_direct.of(worker),
                                downwelling_diffuse.of(worker), grid.of(worker), grid_direct.of(worker),
                                grid_diffuse.of(worker), per_medium.of(worker),
                                terrain.of(worker),     escaped.of(worker),      incident.of(worker)};
            double* band_weights = weights.of(worker);
            for (std::int64_t index = begin; index < end; ++index) {
                // a tally per photon: it follows the columns of that photon's path
                FluxTally tally(run, t);
                core::trace_forward_photon(launch, rays, tally, static_cast<std::uint64_t>(index), band_weights);
            }
        },
        progress);

    FluxResult result;
    result.downwelling = downwelling.reduce();
    result.upwelling = upwelling.reduce();
    if (decompose) {
        result.downwelling_direct = downwelling_direct.reduce();
        result.downwelling_diffuse = downwelling_diffuse.reduce();
    }
    if (has_media) {
        result.grid = grid.reduce();
        result.grid_direct = grid_direct.reduce();
        result.grid_diffuse = grid_diffuse.reduce();
        const std::vector<float> media_sums = per_medium.reduce();
        result.leaf = to_float(leaf, workers, media_sums.size());
        result.leaf.insert(result.leaf.end(), media_sums.begin(), media_sums.end());
        result.terrain = terrain.reduce();
        result.escaped = escaped.reduce();
        result.incident = incident.reduce();
    }
    result.nx = nx;
    result.ny = ny;
    result.n_bands = n_bands;
    result.execution = make_execution_identity(NativeBackend::embree, NativeWorkflow::optical_flux, "cpu");
    return result;
}

}  // namespace vorn::embree
