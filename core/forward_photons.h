#pragma once
// The photon source and the scattering steps of the forward photon tracers (fPAR/BRF and flux), shared by
// the CPU tracers and the OptiX programs. A photon is made from nothing but its index, so it follows the
// same path on whichever thread traces it and in whichever order. A tally of band b is power times the
// band weight b (times the tracer's own factor); the steps change the weights at every event, never the
// power. Band weights come as a raw array of `Weight` (double on the CPU, the per-path float scratch on
// the device).
#include <math.h>
#include <stdint.h>

#include "core/materials.h"
#include "core/medium_transport.h"
#include "core/random_streams.h"
#include "core/sampling.h"
#include "core/scene_records.h"
#include "core/sky.h"
#include "core/transport_steps.h"
#include "core/vec3.h"
#include "module/host_device.h"

namespace vorn::core {

// Sources sit this far above the measurement plane or outside the scene box.
inline constexpr float kPhotonSourceClearance = 0.1f;
// Below this |z| the sun grazes the horizon and the whole source is off.
inline constexpr float kMinPhotonSunElevation = 0.01f;
inline constexpr float kMinScatterPdf = 1e-8f;
inline constexpr double kMinBandWeight = 1e-8;

// The sources' geometry, read from the scene once per run (the scene does not change while tracers run).
struct PhotonSourceScene {
    Vec3 sun_direction;  // towards the sun
    int32_t sun_spectral_offset = 0;
    backend::SkyConfig sky;
    backend::RepetitiveConfig tiling;
    Vec3 box_min;
    Vec3 box_max;
    float measurement_plane_height = 0.0f;
    const float* table = nullptr;
};

// Where and how a photon starts; its band weights go to the caller's array.
struct PhotonStart {
    Vec3 position;
    Vec3 direction{0.0f, 0.0f, -1.0f};  // unit, propagation
    double power = 0.0;                 // photon_area over the probability of the chosen source
    uint8_t from_sun = 1;
    uint8_t periodic = 0;
    int32_t num_repetitions = 0;
};

struct BoxEntrySample {
    Vec3 position;
    Vec3 direction;
    float area_factor = 0.0f;  // light through all lit faces per unit top area
};

VORN_HOST_DEVICE inline bool photon_sky_present(const backend::SkyConfig& sky) {
    return sky.sky_spectral_offset >= 0 || sky.directional_sky_offset >= 0 || sky.hw_sky_offset >= 0;
}

VORN_HOST_DEVICE inline bool photon_sun_can_emit(const PhotonSourceScene& source, float prob_sun) {
    const float dz = source.sun_direction.z;
    return fabsf(dz) >= kMinPhotonSunElevation && dz > 0.0f && prob_sun > 0.0f;
}

// The periodic source plane lies above the tile, but an oblique photon aimed at a point near one tile
// wall starts beyond it. The scene repeats, so the same photon one tile over starts inside, where the
// tracers' tile-wall crossings (which assume a path inside the tile) hold.
VORN_HOST_DEVICE inline float wrap_into_tile(float v, float size) {
    if (!isfinite(v) || (v >= 0.0f && v <= size)) return v;
    return v - size * floorf(v / size);
}

// A point 0.1 outside one face of the box [lo, hi] facing the light w, faces chosen in proportion to the
// light each receives.
VORN_HOST_DEVICE inline BoxEntrySample sample_box_sun_entry(Vec3 lo, Vec3 hi, Vec3 w, float u_face, float u_a,
                                                            float u_b) {
    const float lx = hi.x - lo.x;
    const float ly = hi.y - lo.y;
    const float lz = hi.z - lo.z;
    const float top_area = lx * ly;
    const float p_top = fabsf(w.z) * top_area;
    const float p_x = fabsf(w.x) * ly * lz;
    const float p_y = fabsf(w.y) * lx * lz;
    const float total = p_top + p_x + p_y;

    BoxEntrySample s;
    s.area_factor = top_area > 0.0f ? total / top_area : 0.0f;
    s.direction = w;
    const float t = total * u_face;
    if (p_top > t || total <= 0.0f) {
        s.position = Vec3{lo.x + lx * u_a, lo.y + ly * u_b, hi.z + kPhotonSourceClearance};
    } else if (p_top + p_x > t) {
        const float x = w.x < 0.0f ? hi.x + kPhotonSourceClearance : lo.x - kPhotonSourceClearance;
        s.position = Vec3{x, lo.y + ly * u_a, lo.z + lz * u_b};
    } else {
        const float y = w.y < 0.0f ? hi.y + kPhotonSourceClearance : lo.y - kPhotonSourceClearance;
        s.position = Vec3{lo.x + lx * u_a, y, lo.z + lz * u_b};
    }
    return s;
}

// A point 0.1 outside the top or a side of the box, faces chosen by area, and a cosine-weighted direction
// into the box.
VORN_HOST_DEVICE inline BoxEntrySample sample_box_sky_entry(Vec3 lo, Vec3 hi, float u_face, float u_a, float u_b,
                                                            float u_r, float u_phi) {
    const float lx = hi.x - lo.x;
    const float ly = hi.y - lo.y;
    const float lz = hi.z - lo.z;
    const float top_area = lx * ly;
    const float side_x = lz * ly;
    const float side_y = lz * lx;
    const float total = top_area + 2.0f * side_x + 2.0f * side_y;
    const float c = kPhotonSourceClearance;

    BoxEntrySample s;
    s.area_factor = top_area > 0.0f ? total / top_area : 0.0f;
    const float t = total * u_face;
    Vec3 inward;
    if (top_area > t || total <= 0.0f) {
        s.position = Vec3{lo.x + lx * u_a, lo.y + ly * u_b, hi.z + c};
        inward = Vec3{0.0f, 0.0f, -1.0f};
    } else if (top_area + side_x > t) {
        s.position = Vec3{lo.x - c, lo.y + ly * u_a, lo.z + lz * u_b};
        inward = Vec3{1.0f, 0.0f, 0.0f};
    } else if (top_area + 2.0f * side_x > t) {
        s.position = Vec3{hi.x + c, lo.y + ly * u_a, lo.z + lz * u_b};
        inward = Vec3{-1.0f, 0.0f, 0.0f};
    } else if (top_area + 2.0f * side_x + side_y > t) {
        s.position = Vec3{lo.x + lx * u_a, lo.y - c, lo.z + lz * u_b};
        inward = Vec3{0.0f, 1.0f, 0.0f};
    } else {
        s.position = Vec3{lo.x + lx * u_a, hi.y + c, lo.z + lz * u_b};
        inward = Vec3{0.0f, -1.0f, 0.0f};
    }
    const float r = sqrtf(u_r);
    const float phi = kTwoPi * u_phi;
    Vec3 local{r * cosf(phi), r * sinf(phi), 0.0f};
    const float z2 = 1.0f - local.x * local.x - local.y * local.y;
    local.z = sqrtf(0.0f < z2 ? z2 : 0.0f);
    s.direction = normalize(to_world(make_onb(inward), local));
    return s;
}

// Photon `photon_index` of a run: its start and its n_bands weights (sun: irradiance, sky: pi * radiance,
// times the source's area factor). False: this index emits nothing (it still counts in the photon
// total). extent_x/y span the source plane of the periodic geometry.
template <class Weight>
VORN_HOST_DEVICE bool emit_photon(const PhotonSourceScene& source, uint64_t photon_index, float extent_x,
                                  float extent_y, double photon_area, float prob_sun, int32_t n_bands, Pcg32& rng,
                                  PhotonStart& photon, Weight* band_weights) {
    constexpr double kPiDouble = 3.141592653589793;
    const Vec3 d = source.sun_direction;
    if (fabsf(d.z) < kMinPhotonSunElevation || n_bands < 1) return false;
    rng = photon_stream(photon_index);

    for (int32_t k = 0; k < n_bands; ++k) band_weights[k] = 0.0;
    const backend::RepetitiveConfig& tiling = source.tiling;
    photon.periodic = tiling.num_repetitions > 0 && tiling.scene_x_size > 0.0f && tiling.scene_y_size > 0.0f;
    photon.num_repetitions = tiling.num_repetitions;

    // Without a sky every photon is a sun photon, chosen with probability 1: its power is photon_area.
    // With a sky the sun is chosen with probability clamp(prob_sun, 0, 1), the sky with the rest.
    const bool sky_present = photon_sky_present(source.sky);
    photon.from_sun = 1;
    if (sky_present) photon.from_sun = prob_sun > rng.next_float() ? 1 : 0;

    const float plane = source.measurement_plane_height;
    const float source_height = plane + kPhotonSourceClearance;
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
            const float az = fabsf(w.z);
            photon.position = Vec3{wrap_into_tile(r1 * extent_x - w.x * lift / az, tiling.scene_x_size),
                                   wrap_into_tile(r2 * extent_y - w.y * lift / az, tiling.scene_y_size), source_height};
            area_factor = fabsf(d.z);
        } else {
            const float r3 = rng.next_float();
            const BoxEntrySample s = sample_box_sun_entry(source.box_min, source.box_max, w, r3, r2, r1);
            photon.position = s.position;
            area_factor = s.area_factor;
        }
        for (int32_t k = 0; k < n_bands; ++k) {
            band_weights[k] =
                static_cast<double>(table[static_cast<int64_t>(source.sun_spectral_offset) + static_cast<int64_t>(k)]) *
                area_factor;
        }
        const double p = static_cast<double>(prob_sun);
        const double p_sun = sky_present ? (1.0 < p ? 1.0 : p) : 1.0;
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
            for (int32_t k = 0; k < n_bands; ++k) band_weights[k] = sky_radiance(source.sky, table, up, k) * kPiDouble;
        } else {
            const float r3 = rng.next_float();
            const float r4 = rng.next_float();
            const float r5 = rng.next_float();
            const BoxEntrySample s = sample_box_sky_entry(source.box_min, source.box_max, r5, r4, r3, r2, r1);
            w = s.direction;
            photon.position = s.position;
            for (int32_t k = 0; k < n_bands; ++k) {
                band_weights[k] = sky_radiance(source.sky, table, -w, k) * kPiDouble * static_cast<double>(s.area_factor);
            }
        }
        const double p = static_cast<double>(prob_sun);
        photon.power = photon_area / (1.0 - (p < 0.0 ? 0.0 : p));
    }
    photon.direction = w;
    return true;
}

// Light a surface does not absorb in band b: reflectance (diffuse, RPV rho0) or, for the two-sided leaf,
// transmittance plus the reflectance of the face that was hit; 0 for other types.
VORN_HOST_DEVICE inline double material_albedo(const backend::SurfaceMaterial& material, const float* table,
                                               int32_t n_bands, int32_t band, bool back_face) {
    const int32_t o = material.spectral_offset;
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

// Energy a leaf or surface keeps of one band of the photon: max(0, 1 - albedo) * weight * power.
VORN_HOST_DEVICE inline double absorbed_energy(const backend::SurfaceMaterial& material, const float* table,
                                               int32_t n_bands, int32_t band, bool back_face, double weight,
                                               double power) {
    const double kept = 1.0 - material_albedo(material, table, n_bands, band, back_face);
    return (0.0 < kept ? kept : 0.0) * weight * power;
}

// Roulette with survival probability min(0.95, largest weight); survivors are reweighted by 1/q.
template <class Weight>
VORN_HOST_DEVICE bool russian_roulette(Weight* band_weights, int32_t n_bands, Pcg32& rng) {
    float q = 0.0f;
    for (int32_t b = 0; b < n_bands; ++b) {
        const float w = static_cast<float>(band_weights[b]);
        if (q < w) q = w;
    }
    q = russian_roulette_survival(q, rng);
    if (q == 0.0f) return false;
    const double scale = 1.0 / static_cast<double>(q);
    for (int32_t b = 0; b < n_bands; ++b) band_weights[b] *= scale;
    return true;
}

// band_weights[b] *= f(wo, wi) |wi.z| / pdf; false when no weight stays above 1e-8.
template <class Weight>
VORN_HOST_DEVICE bool update_band_weights(const backend::SurfaceMaterial& material, const float* table,
                                          int32_t n_bands, Vec3 wo, Vec3 wi, float pdf, bool back_face,
                                          Weight* band_weights) {
    bool alive = false;
    const double cos_pdf = static_cast<double>(fabsf(wi.z)) / static_cast<double>(pdf);
    for (int32_t b = 0; b < n_bands; ++b) {
        Weight& w = band_weights[b];
        const float f = eval_material(material, b, wo, wi, table, n_bands, back_face, false);
        w = static_cast<double>(f) * cos_pdf * w;
        if (w > kMinBandWeight) alive = true;
    }
    return alive;
}

// The scattering of a photon at a surface hit after its tallies: samples the material, updates the
// weights, plays roulette from rr_depth on and sets the new direction and offset origin. False: the
// photon ends.
template <class Weight>
VORN_HOST_DEVICE bool scatter_at_surface(const backend::SurfaceMaterial& material, const backend::HitRecord& hit,
                                         const float* table, int32_t n_bands, int32_t depth, int32_t rr_depth,
                                         Pcg32& rng, Weight* band_weights, Vec3& origin, Vec3& direction) {
    const OrthonormalFrame frame = make_onb(load_vec3(hit.normal));
    const Vec3 wo = to_local(frame, -direction);
    const Vec3 u = next_float3_reversed(rng);
    Vec3 wi;
    float pdf = 0.0f;
    sample_material(material, u, wi, pdf);
    if (!(pdf >= kMinScatterPdf)) return false;
    if (!update_band_weights(material, table, n_bands, wo, wi, pdf, hit.is_back_face != 0, band_weights)) return false;
    if (depth >= rr_depth && !russian_roulette(band_weights, n_bands, rng)) return false;
    direction = normalize(to_world(frame, wi));
    origin = offset_ray_origin(load_vec3(hit.position), load_vec3(hit.geometric_normal), direction);
    return true;
}

// A leaf met inside a medium; its normal faces the incoming photon.
struct LeafCollision {
    Vec3 normal;
    bool back_face = false;
};

VORN_HOST_DEVICE inline LeafCollision draw_leaf_collision(const backend::OpticalTurbidMedium& medium, Vec3 direction,
                                                          Pcg32& rng) {
    LeafCollision leaf;
    leaf.normal = sample_leaf_normal_projected(medium, direction, rng);
    if (dot(leaf.normal, -direction) < 0.0f) {
        leaf.normal = -leaf.normal;
        leaf.back_face = true;
    }
    return leaf;
}

// The scattering at a leaf collision; the new origin is the collision point moved 2e-4 along the new
// direction. False: the photon ends.
template <class Weight>
VORN_HOST_DEVICE bool scatter_at_leaf(const backend::SurfaceMaterial& material, const LeafCollision& leaf, Vec3 point,
                                      const float* table, int32_t n_bands, int32_t depth, int32_t rr_depth,
                                      Pcg32& rng, Weight* band_weights, Vec3& origin, Vec3& direction) {
    const OrthonormalFrame frame = make_onb(leaf.normal);
    const Vec3 wo = to_local(frame, -direction);
    const Vec3 u = next_float3_reversed(rng);
    Vec3 wi;
    float pdf = 0.0f;
    if (material.type == kMaterialDiffuseTransmitting) {
        // lobe weights from the leaf's own optics, averaged over the bands
        float reflect = 0.0f;
        float transmit = 0.0f;
        for (int32_t b = 0; b < n_bands; ++b) {
            reflect += spectral_value(table, material.spectral_offset, leaf.back_face ? 1 : 0, n_bands, b);
            transmit += spectral_value(table, material.spectral_offset, 2, n_bands, b);
        }
        const float inv_n = 1.0f / static_cast<float>(n_bands);
        sample_leaf_lobe(inv_n * reflect, inv_n * transmit, u, wi, pdf);
    } else {
        sample_material(material, u, wi, pdf);
    }
    if (!(pdf >= kMinScatterPdf) || !(fabsf(wi.z) > 0.0f)) return false;
    if (!update_band_weights(material, table, n_bands, wo, wi, pdf, leaf.back_face, band_weights)) return false;
    if (depth >= rr_depth && !russian_roulette(band_weights, n_bands, rng)) return false;
    direction = normalize(to_world(frame, wi));
    origin = point + kPastSurface * direction;
    return true;
}

// Cell of the fPAR grid (layer-major, then row, then column) holding point p: columns clamp to the
// grid, heights below the first boundary fall in layer 0 and those above the last in the top layer.
VORN_HOST_DEVICE inline int32_t fpar_column(float coordinate, float cell_size, int32_t n) {
    const float t = truncf(coordinate / cell_size);
    if (!(t >= 0.0f)) return 0;  // also NaN from a zero-sized extent
    if (t >= static_cast<float>(n - 1)) return n - 1;
    return static_cast<int32_t>(t);
}

VORN_HOST_DEVICE inline int64_t fpar_cell(Vec3 p, float cell_width, float cell_depth, int32_t nx, int32_t ny,
                                          const float* layer_heights, int32_t n_layers) {
    const int32_t ix = fpar_column(p.x, cell_width, nx);
    const int32_t iy = fpar_column(p.y, cell_depth, ny);
    int32_t iz = -1;
    for (int32_t l = 0; l < n_layers; ++l) {
        if (layer_heights[l] <= p.z && p.z < layer_heights[l + 1]) {
            iz = l;
            break;
        }
    }
    if (iz < 0) iz = p.z < layer_heights[0] ? 0 : n_layers - 1;
    return (static_cast<int64_t>(iz) * ny + iy) * nx + ix;
}

}  // namespace vorn::core
