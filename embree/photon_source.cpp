#include "embree/photon_source.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/random_streams.h"
#include "core/sky.h"
#include "embree/element_scene_checks.h"

namespace vorn::embree {

namespace {

constexpr double kPiDouble = 3.141592653589793;
// Sources sit this far above the measurement plane or outside the scene box.
constexpr float kSourceClearance = 0.1f;
// Below this |z| the sun grazes the horizon and the whole source is off.
constexpr float kMinSunElevation = 0.01f;

bool has_sky(const backend::SkyConfig& sky) {
    return sky.sky_spectral_offset >= 0 || sky.directional_sky_offset >= 0 || sky.hw_sky_offset >= 0;
}

bool sun_can_emit(const PhotonSourceScene& source, float prob_sun) {
    const float dz = source.sun_direction.z;
    return std::fabs(dz) >= kMinSunElevation && dz > 0.0f && prob_sun > 0.0f;
}

bool fits(std::int64_t offset, std::int64_t count, std::uint64_t table_size) {
    return offset >= 0 && static_cast<std::uint64_t>(offset + count) <= table_size;
}

// The periodic source plane lies above the tile, but an oblique photon aimed at a point near one tile
// wall starts beyond it. The scene repeats, so the same photon one tile over starts inside, where the
// tracers' tile-wall crossings (which assume a path inside the tile) hold.
float wrap_into_tile(float v, float size) {
    if (!std::isfinite(v) || (v >= 0.0f && v <= size)) return v;
    return v - size * std::floor(v / size);
}

}  // namespace

PhotonSourceScene photon_source_scene(const EmbreeSceneManager& scene) {
    PhotonSourceScene s;
    s.sun_direction = load_vec3(scene.emitter().direction);
    s.sun_spectral_offset = scene.emitter().spectral_offset;
    s.sky = scene.sky();
    s.tiling = scene.repetitive();
    const WorldBounds& b = scene.world_bounds();
    s.box_min = Vec3{b.min_x, b.min_y, b.min_height};
    s.box_max = Vec3{b.max_x, b.max_y, b.max_height};
    s.measurement_plane_height = scene.measurement_plane_height();
    s.table = scene.spectral_params().data();
    return s;
}

void require_photon_source_spectra(const EmbreeSceneManager& scene, const PhotonSourceScene& source, float prob_sun,
                                   std::int32_t n_bands) {
    if (n_bands < 1 || std::fabs(source.sun_direction.z) < kMinSunElevation) return;  // nothing is emitted
    if (sun_can_emit(source, prob_sun) &&
        !fits(source.sun_spectral_offset, n_bands, scene.spectral_params().size())) {
        throw std::invalid_argument("forward photon source: the sun spectrum lies outside the spectral table");
    }
    if (has_sky(source.sky) && prob_sun < 1.0f) require_scene_sky_in_table(scene, n_bands);
}

BoxEntrySample sample_box_sun_entry(Vec3 lo, Vec3 hi, Vec3 w, float u_face, float u_a, float u_b) {
    const float lx = hi.x - lo.x;
    const float ly = hi.y - lo.y;
    const float lz = hi.z - lo.z;
    const float top_area = lx * ly;
    const float p_top = std::fabs(w.z) * top_area;
    const float p_x = std::fabs(w.x) * ly * lz;
    const float p_y = std::fabs(w.y) * lx * lz;
    const float total = p_top + p_x + p_y;

    BoxEntrySample s;
    s.area_factor = top_area > 0.0f ? total / top_area : 0.0f;
    s.direction = w;
    const float t = total * u_face;
    if (p_top > t || total <= 0.0f) {
        s.position = Vec3{lo.x + lx * u_a, lo.y + ly * u_b, hi.z + kSourceClearance};
    } else if (p_top + p_x > t) {
        const float x = w.x < 0.0f ? hi.x + kSourceClearance : lo.x - kSourceClearance;
        s.position = Vec3{x, lo.y + ly * u_a, lo.z + lz * u_b};
    } else {
        const float y = w.y < 0.0f ? hi.y + kSourceClearance : lo.y - kSourceClearance;
        s.position = Vec3{lo.x + lx * u_a, y, lo.z + lz * u_b};
    }
    return s;
}

BoxEntrySample sample_box_sky_entry(Vec3 lo, Vec3 hi, float u_face, float u_a, float u_b, float u_r, float u_phi) {
    const float lx = hi.x - lo.x;
    const float ly = hi.y - lo.y;
    const float lz = hi.z - lo.z;
    const float top_area = lx * ly;
    const float side_x = lz * ly;
    const float side_y = lz * lx;
    const float total = top_area + 2.0f * side_x + 2.0f * side_y;

    BoxEntrySample s;
    s.area_factor = top_area > 0.0f ? total / top_area : 0.0f;
    const float t = total * u_face;
    Vec3 inward;
    if (top_area > t || total <= 0.0f) {
        s.position = Vec3{lo.x + lx * u_a, lo.y + ly * u_b, hi.z + kSourceClearance};
        inward = Vec3{0.0f, 0.0f, -1.0f};
    } else if (top_area + side_x > t) {
        s.position = Vec3{lo.x - kSourceClearance, lo.y + ly * u_a, lo.z + lz * u_b};
        inward = Vec3{1.0f, 0.0f, 0.0f};
    } else if (top_area + 2.0f * side_x > t) {
        s.position = Vec3{hi.x + kSourceClearance, lo.y + ly * u_a, lo.z + lz * u_b};
        inward = Vec3{-1.0f, 0.0f, 0.0f};
    } else if (top_area + 2.0f * side_x + side_y > t) {
        s.position = Vec3{lo.x + lx * u_a, lo.y - kSourceClearance, lo.z + lz * u_b};
        inward = Vec3{0.0f, 1.0f, 0.0f};
    } else {
        s.position = Vec3{lo.x + lx * u_a, hi.y + kSourceClearance, lo.z + lz * u_b};
        inward = Vec3{0.0f, -1.0f, 0.0f};
    }
    const float r = std::sqrt(u_r);
    const float phi = kTwoPi * u_phi;
    Vec3 local{r * std::cos(phi), r * std::sin(phi), 0.0f};
    local.z = std::sqrt(std::max(0.0f, 1.0f - local.x * local.x - local.y * local.y));
    s.direction = normalize(to_world(make_onb(inward), local));
    return s;
}

bool emit_photon(const PhotonSourceScene& source, std::uint64_t photon_index, float extent_x, float extent_y,
                 double photon_area, float prob_sun, std::int32_t n_bands, Pcg32& rng, ForwardPhoton& photon) {
    const Vec3 d = source.sun_direction;
    if (std::fabs(d.z) < kMinSunElevation || n_bands < 1) return false;
    rng = photon_stream(photon_index);

    const auto n = static_cast<std::size_t>(n_bands);
    photon.band_weights.assign(n, 0.0);
    const backend::RepetitiveConfig& tiling = source.tiling;
    photon.periodic = tiling.num_repetitions > 0 && tiling.scene_x_size > 0.0f && tiling.scene_y_size > 0.0f;
    photon.num_repetitions = tiling.num_repetitions;

    // Without a sky every photon is a sun photon, chosen with probability 1: its power is photon_area.
    // With a sky the sun is chosen with probability clamp(prob_sun, 0, 1), the sky with the rest.
    const bool sky_present = has_sky(source.sky);
    photon.from_sun = 1;
    if (sky_present) photon.from_sun = prob_sun > rng.next_float() ? 1 : 0;

    const float plane = source.measurement_plane_height;
    const float source_height = plane + kSourceClearance;
    const float lift = source_height - plane;
    const float* table = source.table;

    Vec3 w;
    if (photon.from_sun) {
        if (d.z <= 0.0f || prob_sun <= 0.0f) return false;
        w = -d;
        const float r1 = rng.next_float();
        const float r2 = rng.next_float();
        double area_factor = 0.0;
        if (photon.periodic) {
            const float az = std::fabs(w.z);
            photon.position =
                Vec3{wrap_into_tile(r1 * extent_x - w.x * lift / az, tiling.scene_x_size),
                     wrap_into_tile(r2 * extent_y - w.y * lift / az, tiling.scene_y_size), source_height};
            area_factor = std::fabs(d.z);
        } else {
            const float r3 = rng.next_float();
            const BoxEntrySample s = sample_box_sun_entry(source.box_min, source.box_max, w, r3, r2, r1);
            photon.position = s.position;
            area_factor = s.area_factor;
        }
        for (std::size_t k = 0; k < n; ++k) {
            photon.band_weights[k] =
                static_cast<double>(table[static_cast<std::int64_t>(source.sun_spectral_offset) +
                                          static_cast<std::int64_t>(k)]) *
                area_factor;
        }
        const double p_sun = sky_present ? std::min(static_cast<double>(prob_sun), 1.0) : 1.0;
        photon.power = photon_area / p_sun;
    } else {
        if (prob_sun >= 1.0f) return false;
        const float r1 = rng.next_float();
        const float r2 = rng.next_float();
        if (photon.periodic) {
            const Vec3 up = sample_cosine_hemisphere(r1, r2);
            w = Vec3{up.x, up.y, -up.z};
            const float r3 = rng.next_float();
            const float r4 = rng.next_float();
            photon.position = Vec3{wrap_into_tile(r3 * extent_x - w.x * lift / up.z, tiling.scene_x_size),
                                   wrap_into_tile(r4 * extent_y - w.y * lift / up.z, tiling.scene_y_size),
                                   source_height};
            for (std::size_t k = 0; k < n; ++k) {
                photon.band_weights[k] = sky_radiance(source.sky, table, up, static_cast<std::int32_t>(k)) * kPiDouble;
            }
        } else {
            const float r3 = rng.next_float();
            const float r4 = rng.next_float();
            const float r5 = rng.next_float();
            const BoxEntrySample s = sample_box_sky_entry(source.box_min, source.box_max, r5, r4, r3, r2, r1);
            w = s.direction;
            photon.position = s.position;
            for (std::size_t k = 0; k < n; ++k) {
                photon.band_weights[k] = sky_radiance(source.sky, table, -w, static_cast<std::int32_t>(k)) *
                                         kPiDouble * static_cast<double>(s.area_factor);
            }
        }
        photon.power = photon_area / (1.0 - std::max(static_cast<double>(prob_sun), 0.0));
    }
    photon.direction = w;
    return true;
}

}  // namespace vorn::embree
