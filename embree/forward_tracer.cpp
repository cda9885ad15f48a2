#include "embree/forward_tracer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "core/materials.h"
#include "embree/element_scene_checks.h"
#include "embree/forward_common.h"
#include "embree/photon_source.h"
#include "embree/turbid_transport.h"
#include "embree/worker_pool.h"

namespace vorn::embree {

namespace {

constexpr float kShadowRayFar = 1e16f;
constexpr float kMinBrfCosine = 1e-6f;

// Everything a photon of one run reads; fixed before the first chunk.
struct FparRun {
    const EmbreeSceneManager* scene = nullptr;
    PhotonSourceScene source;
    const float* table = nullptr;
    std::int32_t nx = 0;
    std::int32_t ny = 0;
    std::int32_t n_layers = 0;
    const std::vector<float>* layer_heights = nullptr;
    ForwardExtent extent;
    float prob_sun = 1.0f;
    std::int32_t n_bands = 0;
    std::int32_t max_depth = 0;
    std::int32_t rr_depth = 0;
    // shared per-leaf tally (null without per_leaf or triangles) and the instances' first primitives
    double* leaf = nullptr;
    std::vector<std::int32_t> first_primitive;
    std::int64_t leaf_triangles = 0;
    std::mutex* leaf_mutex = nullptr;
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

std::int64_t fpar_cell(const FparRun& r, Vec3 p) {
    return core::fpar_cell(p, r.extent.cell_width, r.extent.cell_depth, r.nx, r.ny, r.layer_heights->data(), r.n_layers);
}

void add_positive(double* tally, const ForwardPath& photon, std::int32_t n_bands) {
    for (std::int32_t b = 0; b < n_bands; ++b) {
        const double v = photon.start.power * photon.weights[b];
        if (v > 0.0) tally[b] += v;
    }
}

void record_escape(const FparTallies& t, const ForwardPath& photon, Vec3 direction, std::int32_t n_bands) {
    if (t.escaped != nullptr) add_positive(t.escaped, photon, n_bands);
    if (t.albedo != nullptr && direction.z > 0.0f) add_positive(t.albedo, photon, n_bands);
}

void record_leaf(const FparRun& r, const HitRecord& hit, const double* absorbed) {
    if (r.leaf == nullptr || hit.instance_id < 0) return;
    const auto instance = static_cast<std::size_t>(hit.instance_id);
    if (instance + 1 >= r.first_primitive.size()) return;
    const std::int64_t triangle = static_cast<std::int64_t>(r.first_primitive[instance]) + hit.primitive_id;
    if (triangle < 0 || triangle >= r.leaf_triangles) return;
    double* row = r.leaf + triangle * r.n_bands;
    const std::lock_guard<std::mutex> lock(*r.leaf_mutex);
    for (std::int32_t b = 0; b < r.n_bands; ++b) {
        if (absorbed[b] > 0.0) row[b] += absorbed[b];
    }
}

void estimate_brf(const FparRun& r, const FparTallies& t, const SurfaceMaterial& material, const HitRecord& hit,
                  const ForwardPath& photon, Vec3 direction) {
    const OrthonormalFrame frame = make_onb(load_vec3(hit.normal));
    const Vec3 wo = to_local(frame, -direction);
    const Vec3 point = load_vec3(hit.position);
    const Vec3 g = load_vec3(hit.geometric_normal);
    for (std::int32_t j = 0; j < r.num_brf_dirs; ++j) {
        const Vec3 view = load_vec3(r.brf_directions + 3 * static_cast<std::int64_t>(j));
        if (!(view.z > 0.0f)) continue;
        const Vec3 origin = offset_ray_origin(point, g, view);
        const float o[3] = {origin.x, origin.y, origin.z};
        const float v[3] = {view.x, view.y, view.z};
        if (r.scene->occluded_periodic(o, v, kShadowRayFar)) continue;
        const Vec3 wi = to_local(frame, view);
        const float c = std::fabs(wi.z);
        if (c < kMinBrfCosine) continue;
        for (std::int32_t b = 0; b < r.n_bands; ++b) {
            const float f = eval_material(material, b, wo, wi, r.table, r.n_bands, hit.is_back_face != 0, false);
            const double value =
                static_cast<double>(f) * photon.weights[b] * static_cast<double>(c) * photon.start.power;
            if (value > 0.0) t.brf[static_cast<std::int64_t>(j) * r.n_bands + b] += value;
        }
    }
}

// What one photon leaves on a worker's tallies at its events.
struct FparEvents {
    const FparRun& r;
    const FparTallies& t;

    // Absorption and the BRF estimate at a surface hit.
    void surface(const HitRecord& hit, const SurfaceMaterial& material, const ForwardPath& photon) const {
        const bool back_face = hit.is_back_face != 0;
        const bool terrain = r.terrain_instance_id >= 0 && hit.instance_id == r.terrain_instance_id;
        double* direct_or_diffuse = photon.start.from_sun ? t.grid_direct : t.grid_diffuse;
        const std::int64_t cell = terrain ? 0 : fpar_cell(r, load_vec3(hit.position)) * r.n_bands;
        double absorbed[64];
        std::vector<double> absorbed_heap;
        double* a = absorbed;
        if (r.n_bands > 64) {
            absorbed_heap.assign(static_cast<std::size_t>(r.n_bands), 0.0);
            a = absorbed_heap.data();
        }
        for (std::int32_t b = 0; b < r.n_bands; ++b) {
            a[b] = absorbed_energy(material, r.table, r.n_bands, b, back_face, photon);
            if (!(a[b] > 0.0)) continue;
            if (terrain) {
                t.terrain[b] += a[b];
            } else {
                t.grid[cell + b] += a[b];
                if (direct_or_diffuse != nullptr) direct_or_diffuse[cell + b] += a[b];
            }
        }
        if (!terrain) record_leaf(r, hit, a);
        if (r.num_brf_dirs > 0) estimate_brf(r, t, material, hit, photon, photon.direction);
    }

    // Absorption at a leaf collision.
    void leaf(const MediumEvent& collision, const SurfaceMaterial& material, const core::LeafCollision& leaf,
              const ForwardPath& photon) const {
        const std::int64_t cell = fpar_cell(r, collision.position) * r.n_bands;
        double* split = photon.start.from_sun ? t.grid_direct : t.grid_diffuse;
        record_absorption(material, r.table, r.n_bands, leaf.back_face, photon,
                          {t.grid + cell, split + cell,
                           t.per_medium + static_cast<std::int64_t>(collision.medium_id) * r.n_bands});
    }

    void escape(std::int32_t /*depth*/, const ForwardPath& photon) const {
        record_escape(t, photon, photon.direction, r.n_bands);
    }
};

void trace_photon_fpar(const FparRun& r, const FparTallies& t, std::uint64_t photon_index, bool media) {
    ForwardPhoton photon;
    Pcg32 rng;
    if (!emit_forward_photon(r.source, r.extent, r.nx, r.ny, r.prob_sun, r.n_bands, photon_index, rng, photon)) return;
    ForwardPath path = forward_path(photon, rng);
    const PhotonPathScene scene(*r.scene);
    FparEvents events{r, t};
    const core::PhotonRun run{r.table, r.n_bands, r.max_depth, r.rr_depth};
    if (media) {
        add_positive(t.incident, path, r.n_bands);
        core::trace_photon_media(scene, events, run, path);
    } else {
        core::trace_photon_surfaces(scene, events, run, path);
    }
}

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

    FparRun run;
    run.scene = &scene;
    run.source = photon_source_scene(scene);
    require_forward_scene(scene, n_bands, prob_sun);
    run.table = scene.spectral_params().data();
    run.nx = nx;
    run.ny = ny;
    run.n_layers = n_layers;
    run.layer_heights = &layer_heights;
    run.extent = forward_extent(scene, nx, ny, num_photons);
    run.prob_sun = prob_sun;
    run.n_bands = n_bands;
    run.max_depth = max_depth;
    run.rr_depth = rr_depth;
    run.brf_directions = num_brf_dirs > 0 ? brf_directions : nullptr;
    run.num_brf_dirs = std::max(0, num_brf_dirs);
    run.terrain_instance_id = terrain_instance_id;

    const std::size_t grid_length = checked_tally_length({nx, ny, n_layers, n_bands}, "forward grid tally");
    const std::int32_t n_media = scene.num_optical_turbid_media();
    const bool has_media = n_media > 0;
    const std::size_t medium_length = checked_tally_length({n_media, n_bands}, "forward medium tally");
    const std::size_t brf_length = checked_tally_length({run.num_brf_dirs, n_bands}, "forward BRF tally");

    std::vector<double> leaf;
    std::mutex leaf_mutex;
    if (per_leaf) {
        run.first_primitive = scene.get_instance_primitive_offsets();
        run.leaf_triangles = run.first_primitive.back();
        if (run.leaf_triangles > 0) {
            leaf.assign(checked_tally_length({run.leaf_triangles, n_bands}, "forward leaf tally"), 0.0);
            run.leaf = leaf.data();
            run.leaf_mutex = &leaf_mutex;
        }
    }

    const int workers = resolve_worker_count(threads);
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

    run_photon_chunks(
        scene, threads, num_photons, start_ns,
        [&](int worker, std::int64_t index) {
            const FparTallies t{grid.of(worker),    grid_direct.of(worker), grid_diffuse.of(worker),
                                per_medium.of(worker), escaped.of(worker),  incident.of(worker),
                                brf.of(worker),     albedo.of(worker),      terrain.of(worker)};
            trace_photon_fpar(run, t, static_cast<std::uint64_t>(index), has_media);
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
        result.leaf = to_float(leaf);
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
