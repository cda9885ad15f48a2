#include "embree/flux_tracer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "core/materials.h"
#include "embree/element_scene_checks.h"
#include "embree/forward_common.h"
#include "embree/photon_source.h"
#include "embree/process_grid_cell.h"
#include "embree/turbid_transport.h"
#include "embree/worker_pool.h"

namespace vorn::embree {

namespace {

constexpr float kMinNormalFloat = 1.17549435e-38f;

struct FluxRun {
    const EmbreeSceneManager* scene = nullptr;
    PhotonSourceScene source;
    const float* table = nullptr;
    std::int32_t nx = 0;
    std::int32_t ny = 0;
    ForwardExtent extent;
    float prob_sun = 1.0f;
    std::int32_t n_bands = 0;
    std::int32_t max_bounces = 0;
    std::int32_t max_depth = 0;
    std::int32_t rr_depth = 0;
    std::vector<std::int32_t> first_primitive;  // with media only: per instance, then the total
    std::int64_t leaf_triangles = 0;
};

struct FluxTallies {
    double* downwelling = nullptr;
    double* upwelling = nullptr;
    double* downwelling_direct = nullptr;
    double* downwelling_diffuse = nullptr;
    double* grid = nullptr;
    double* grid_direct = nullptr;
    double* grid_diffuse = nullptr;
    double* leaf = nullptr;
    double* per_medium = nullptr;
    double* terrain = nullptr;
    double* escaped = nullptr;
    double* incident = nullptr;
};

// The column bookkeeping of one photon.
struct FluxPath {
    std::int64_t previous_column = -1;
    std::int32_t recorded = 0;
};

std::int64_t column_of(const FluxRun& r, Vec3 p) {
    const std::int32_t ix = grid_cell_index(p.x, static_cast<float>(r.nx) * r.extent.cell_width, r.nx);
    const std::int32_t iy = grid_cell_index(p.y, static_cast<float>(r.ny) * r.extent.cell_depth, r.ny);
    if (ix < 0 || iy < 0) return -1;
    return ix + static_cast<std::int64_t>(r.nx) * iy;
}

// Downwelling at the event's column, upwelling for the column the photon came from.
void flux_record(const FluxRun& r, const FluxTallies& t, const ForwardPath& photon, std::int64_t column,
                 FluxPath& path) {
    if (column >= 0 && (r.max_bounces == 0 || path.recorded < r.max_bounces)) {
        double* split = photon.start.from_sun ? t.downwelling_direct : t.downwelling_diffuse;
        const std::int64_t p = path.previous_column;
        for (std::int32_t b = 0; b < r.n_bands; ++b) {
            const double v = photon.start.power * photon.weights[b];
            if (!(v > 0.0)) continue;
            t.downwelling[column * r.n_bands + b] += v;
            if (split != nullptr) split[column * r.n_bands + b] += v;
            if (p >= 0 && p != column) t.upwelling[p * r.n_bands + b] += v;
        }
        ++path.recorded;
    }
    path.previous_column = column;
}

void flux_escape(const FluxRun& r, const FluxTallies& t, const ForwardPath& photon, std::int32_t depth,
                 const FluxPath& path) {
    for (std::int32_t b = 0; b < r.n_bands; ++b) {
        const double v = photon.start.power * photon.weights[b];
        if (!(v > 0.0)) continue;
        if (depth > 0 && path.previous_column >= 0) t.upwelling[path.previous_column * r.n_bands + b] += v;
        if (t.escaped != nullptr) t.escaped[b] += v;
    }
}

// What one photon leaves on a worker's tallies at its events; in scenes with media also the absorption.
struct FluxEvents {
    const FluxRun& r;
    const FluxTallies& t;
    bool media = false;
    FluxPath columns;

    void surface(const HitRecord& hit, const SurfaceMaterial& material, const ForwardPath& photon) {
        const std::int64_t column = column_of(r, load_vec3(hit.position));
        flux_record(r, t, photon, column, columns);
        if (!media) return;
        const auto n_instances = static_cast<std::int64_t>(r.first_primitive.size()) - 1;
        std::int64_t leaf_row = -1;
        if (hit.instance_id >= 0 && hit.instance_id < n_instances) {
            const std::int64_t triangle =
                static_cast<std::int64_t>(r.first_primitive[static_cast<std::size_t>(hit.instance_id)]) + hit.primitive_id;
            if (triangle >= 0 && triangle < r.leaf_triangles) leaf_row = triangle;
        }
        double* split = photon.start.from_sun ? t.grid_direct : t.grid_diffuse;
        for (std::int32_t b = 0; b < r.n_bands; ++b) {
            const double a = absorbed_energy(material, r.table, r.n_bands, b, hit.is_back_face != 0, photon);
            if (!(a > 0.0)) continue;
            if (hit.instance_id == 0) {
                t.terrain[b] += a;
            } else if (column >= 0) {
                t.grid[column * r.n_bands + b] += a;
                split[column * r.n_bands + b] += a;
                if (leaf_row >= 0) t.leaf[leaf_row * r.n_bands + b] += a;
            }
        }
    }

    void leaf(const MediumEvent& collision, const SurfaceMaterial& material, const core::LeafCollision& leaf,
              const ForwardPath& photon) {
        const std::int64_t column = column_of(r, collision.position);
        flux_record(r, t, photon, column, columns);
        if (column < 0) return;
        const std::int64_t cell = column * r.n_bands;
        double* split = photon.start.from_sun ? t.grid_direct : t.grid_diffuse;
        record_absorption(material, r.table, r.n_bands, leaf.back_face, photon,
                          {t.grid + cell, split + cell,
                           t.per_medium + static_cast<std::int64_t>(collision.medium_id) * r.n_bands});
    }

    void escape(std::int32_t depth, const ForwardPath& photon) { flux_escape(r, t, photon, depth, columns); }
};

void trace_photon_flux(const FluxRun& r, const FluxTallies& t, std::uint64_t photon_index, bool media) {
    ForwardPhoton photon;
    Pcg32 rng;
    if (!emit_forward_photon(r.source, r.extent, r.nx, r.ny, r.prob_sun, r.n_bands, photon_index, rng, photon)) return;
    ForwardPath path = forward_path(photon, rng);
    const PhotonPathScene scene(*r.scene);
    FluxEvents events{r, t, media, {}};
    const core::PhotonRun run{r.table, r.n_bands, r.max_depth, r.rr_depth};
    if (media) {
        for (std::int32_t b = 0; b < r.n_bands; ++b) {
            const double v = path.start.power * path.weights[b];
            if (v > 0.0) t.incident[b] += v;
        }
        core::trace_photon_media(scene, events, run, path);
    } else {
        core::trace_photon_surfaces(scene, events, run, path);
    }
}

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
    run.scene = &scene;
    run.extent = forward_extent(scene, nx, ny, num_photons);
    for (const float e : {run.extent.x, run.extent.y}) {
        if (!std::isfinite(e) || e < kMinNormalFloat) {
            throw std::invalid_argument("flux scene extent must be at least the minimum normalized float");
        }
    }
    run.source = photon_source_scene(scene);
    require_forward_scene(scene, n_bands, prob_sun);
    run.table = scene.spectral_params().data();
    run.nx = nx;
    run.ny = ny;
    run.prob_sun = prob_sun;
    run.n_bands = n_bands;
    run.max_bounces = max_bounces;
    run.max_depth = max_depth;
    run.rr_depth = rr_depth;

    const int workers = resolve_worker_count(threads);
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
    ThreadTallies grid, grid_direct, grid_diffuse, leaf, per_medium, terrain, escaped, incident;
    if (has_media) {
        run.first_primitive = scene.get_instance_primitive_offsets();
        run.leaf_triangles = run.first_primitive.back();
        grid = ThreadTallies(workers, column_length);
        grid_direct = ThreadTallies(workers, column_length);
        grid_diffuse = ThreadTallies(workers, column_length);
        leaf = ThreadTallies(workers, checked_tally_length({run.leaf_triangles, n_bands}, "flux leaf tally"));
        per_medium = ThreadTallies(workers, checked_tally_length({n_media, n_bands}, "flux medium tally"));
        terrain = ThreadTallies(workers, bands);
        escaped = ThreadTallies(workers, bands);
        incident = ThreadTallies(workers, bands);
    }

    run_photon_chunks(
        scene, threads, num_photons, start_ns,
        [&](int worker, std::int64_t index) {
            const FluxTallies t{downwelling.of(worker), upwelling.of(worker),    downwelling_direct.of(worker),
                                downwelling_diffuse.of(worker), grid.of(worker), grid_direct.of(worker),
                                grid_diffuse.of(worker), leaf.of(worker),        per_medium.of(worker),
                                terrain.of(worker),     escaped.of(worker),      incident.of(worker)};
            trace_photon_flux(run, t, static_cast<std::uint64_t>(index), has_media);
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
        result.leaf = leaf.reduce();
        const std::vector<float> media_sums = per_medium.reduce();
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
