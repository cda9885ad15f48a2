#include "embree/forward_common.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/materials.h"
#include "embree/element_scene_checks.h"
#include "embree/turbid_transport.h"
#include "embree/worker_pool.h"

namespace vorn::embree {

namespace {

constexpr float kMinPdf = 1e-8f;
constexpr double kMinWeight = 1e-8;

void require_material_in_table(const EmbreeSceneManager& scene, std::int32_t material_id, std::int32_t n_bands) {
    const auto& materials = scene.materials();
    if (material_id < 0 || static_cast<std::size_t>(material_id) >= materials.size()) return;  // photon ends there
    const SurfaceMaterial& m = materials[static_cast<std::size_t>(material_id)];
    const std::int64_t extent = material_spectral_extent(m.type, n_bands);
    if (extent == 0) return;
    const auto size = static_cast<std::int64_t>(scene.spectral_params().size());
    if (m.spectral_offset < 0 || m.spectral_offset + extent > size) {
        throw std::invalid_argument("material " + std::to_string(material_id) + " reads past the spectral table");
    }
}

}  // namespace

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

void require_forward_scene(const EmbreeSceneManager& scene, const PhotonSourceScene& source, std::int32_t n_bands,
                           float prob_sun) {
    if (!scene.is_built()) throw std::runtime_error("Embree: build the scene before tracing rays");
    if (n_bands != scene.n_bands()) {
        // the spectral table is laid out with the scene's band count as its stride
        throw std::invalid_argument("num_bands (" + std::to_string(n_bands) + ") must equal the scene's band count (" +
                                    std::to_string(scene.n_bands()) + ")");
    }
    if (std::isnan(prob_sun)) throw std::invalid_argument("prob_sun must be a number");
    for (const InstanceBuildInfo& info : scene.instance_build_info()) {
        require_material_in_table(scene, info.material_id, n_bands);
    }
    for (const backend::OpticalTurbidMedium& medium : scene.optical_turbid_media_table().media) {
        require_material_in_table(scene, medium.material_id, n_bands);
    }
    require_photon_source_spectra(scene, source, prob_sun, n_bands);
}

double material_albedo(const SurfaceMaterial& material, const float* table, std::int32_t n_bands, std::int32_t band,
                       bool back_face) {
    const std::int32_t o = material.spectral_offset;
    switch (material.type) {
        case kMaterialDiffuse:
        case kMaterialRpv:
            return spectral_value(table, o, 0, n_bands, band);
        case kMaterialDiffuseTransmitting:
            return static_cast<double>(spectral_value(table, o, 2, n_bands, band) +
                                       spectral_value(table, o, back_face ? 1 : 0, n_bands, band));
        default:
            return 0.0;
    }
}

bool russian_roulette(std::vector<double>& band_weights, Pcg32& rng) {
    float q = 0.0f;
    for (const double w : band_weights) q = std::max(q, static_cast<float>(w));
    q = core::russian_roulette_survival(q, rng);
    if (q == 0.0f) return false;
    const double scale = 1.0 / static_cast<double>(q);
    for (double& w : band_weights) w *= scale;
    return true;
}

bool update_band_weights(const SurfaceMaterial& material, const float* table, std::int32_t n_bands, Vec3 wo, Vec3 wi,
                         float pdf, bool back_face, std::vector<double>& band_weights) {
    bool alive = false;
    const double cos_pdf = static_cast<double>(std::fabs(wi.z)) / static_cast<double>(pdf);
    for (std::int32_t b = 0; b < n_bands; ++b) {
        double& w = band_weights[static_cast<std::size_t>(b)];
        const float f = eval_material(material, b, wo, wi, table, n_bands, back_face, false);
        w = static_cast<double>(f) * cos_pdf * w;
        if (w > kMinWeight) alive = true;
    }
    return alive;
}

bool scatter_at_surface(const SurfaceMaterial& material, const HitRecord& hit, const float* table,
                        std::int32_t n_bands, std::int32_t depth, std::int32_t rr_depth, Pcg32& rng,
                        std::vector<double>& band_weights, Vec3& origin, Vec3& direction) {
    const OrthonormalFrame frame = make_onb(load_vec3(hit.normal));
    const Vec3 wo = to_local(frame, -direction);
    const Vec3 u = next_float3_reversed(rng);
    Vec3 wi;
    float pdf = 0.0f;
    sample_material(material, u, wi, pdf);
    if (!(pdf >= kMinPdf)) return false;
    if (!update_band_weights(material, table, n_bands, wo, wi, pdf, hit.is_back_face != 0, band_weights)) return false;
    if (depth >= rr_depth && !russian_roulette(band_weights, rng)) return false;
    direction = normalize(to_world(frame, wi));
    origin = offset_ray_origin(load_vec3(hit.position), load_vec3(hit.geometric_normal), direction);
    return true;
}

LeafCollision draw_leaf_collision(const backend::OpticalTurbidMedium& medium, Vec3 direction, Pcg32& rng) {
    LeafCollision leaf;
    leaf.normal = sample_leaf_normal_projected(medium, direction, rng);
    if (dot(leaf.normal, -direction) < 0.0f) {
        leaf.normal = -leaf.normal;
        leaf.back_face = true;
    }
    return leaf;
}

bool scatter_at_leaf(const SurfaceMaterial& material, const LeafCollision& leaf, Vec3 point, const float* table,
                     std::int32_t n_bands, std::int32_t depth, std::int32_t rr_depth, Pcg32& rng,
                     std::vector<double>& band_weights, Vec3& origin, Vec3& direction) {
    const OrthonormalFrame frame = make_onb(leaf.normal);
    const Vec3 wo = to_local(frame, -direction);
    const Vec3 u = next_float3_reversed(rng);
    Vec3 wi;
    float pdf = 0.0f;
    if (material.type == kMaterialDiffuseTransmitting) {
        // lobe weights from the leaf's own optics, averaged over the bands
        float reflect = 0.0f;
        float transmit = 0.0f;
        for (std::int32_t b = 0; b < n_bands; ++b) {
            reflect += spectral_value(table, material.spectral_offset, leaf.back_face ? 1 : 0, n_bands, b);
            transmit += spectral_value(table, material.spectral_offset, 2, n_bands, b);
        }
        const float inv_n = 1.0f / static_cast<float>(n_bands);
        sample_leaf_lobe(inv_n * reflect, inv_n * transmit, u, wi, pdf);
    } else {
        sample_material(material, u, wi, pdf);
    }
    if (!(pdf >= kMinPdf) || !(std::fabs(wi.z) > 0.0f)) return false;
    if (!update_band_weights(material, table, n_bands, wo, wi, pdf, leaf.back_face, band_weights)) return false;
    if (depth >= rr_depth && !russian_roulette(band_weights, rng)) return false;
    direction = normalize(to_world(frame, wi));
    origin = point + kPastSurface * direction;
    return true;
}

bool emit_forward_photon(const PhotonSourceScene& source, const ForwardExtent& extent, std::int32_t nx, std::int32_t ny,
                         float prob_sun, std::int32_t n_bands, std::uint64_t photon_index, Pcg32& rng,
                         ForwardPhoton& photon) {
    return emit_photon(source, photon_index, static_cast<float>(nx) * extent.cell_width,
                       static_cast<float>(ny) * extent.cell_depth, extent.photon_area, prob_sun, n_bands, rng, photon);
}

bool reenter_tile_after_miss(const EmbreeSceneManager& scene, const ForwardPhoton& photon, PhotonPath& path) {
    if (!photon.periodic || path.reentries >= photon.num_repetitions) return false;
    const PeriodicExit exit = periodic_exit_distance(scene, path.origin, path.direction);
    if (exit.axis < 0) return false;
    path.origin = wrap_to_opposite_wall(scene.repetitive(), path.origin + exit.distance * path.direction, path.direction,
                                   exit.axis);
    ++path.reentries;
    return true;
}

bool follow_transport_event(const EmbreeSceneManager& scene, const MediumEvent& event, ActiveMediumList& list,
                            PhotonPath& path) {
    constexpr std::int32_t kMaxBoundaryCrossings = 128;
    if (event.kind == MediumEventKind::periodic_exit) {
        path.origin = wrap_to_opposite_wall(scene.repetitive(), path.origin + event.exit_distance * path.direction,
                                       path.direction, event.exit_axis) +
                      kPastSurface * path.direction;
        list = collect_enclosing_media(scene, path.origin, path.direction);
        ++path.reentries;
        return true;
    }
    if (++path.boundary_crossings > kMaxBoundaryCrossings) return false;
    if (!toggle_active_medium(list, event.medium_id, event.instance_id)) return false;
    path.origin = event.position + kPastSurface * path.direction;
    return true;
}

CollisionOptics collision_optics(const EmbreeSceneManager& scene, std::int32_t medium_id) {
    const auto& media = scene.optical_turbid_media_table().media;
    if (medium_id < 0 || static_cast<std::size_t>(medium_id) >= media.size()) return {};
    const backend::OpticalTurbidMedium& medium = media[static_cast<std::size_t>(medium_id)];
    const SurfaceMaterial* material = material_or_null(scene, medium.material_id);
    if (material == nullptr) return {};
    return {&medium, material};
}

double absorbed_energy(const SurfaceMaterial& material, const float* table, std::int32_t n_bands, std::int32_t band,
                       bool back_face, const ForwardPhoton& photon) {
    const double albedo = material_albedo(material, table, n_bands, band, back_face);
    return std::max(0.0, 1.0 - albedo) * photon.band_weights[static_cast<std::size_t>(band)] * photon.power;
}

void record_absorption(const SurfaceMaterial& material, const float* table, std::int32_t n_bands, bool back_face,
                       const ForwardPhoton& photon, std::initializer_list<double*> rows) {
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
