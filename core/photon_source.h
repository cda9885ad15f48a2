#pragma once
// The photon source of the forward tracers (fPAR/BRF and flux) on every backend. A photon is made from
// nothing but its index, so it follows the same path on whichever thread or device traces it and in
// whichever order. GLSL twin: vulkan/shaders/photon_source.glsl.
#include <math.h>
#include <stdint.h>

#include "core/medium_transport.h"
#include "core/random_streams.h"
#include "core/sampling.h"
#include "core/scene_records.h"
#include "core/sky.h"
#include "core/vec3.h"
#include "module/host_device.h"

namespace vorn::core {

// Sources sit this far above the measurement plane or outside the scene box.
inline constexpr float kSourceClearance = 0.1f;
// Below this cosine with the plane it starts from, a grazing photon starts a fixed distance back along its
// path rather than one that grows without bound as the cosine goes to 0.
inline constexpr float kGrazingCosine = 0.01f;

// One photon, on the stack of the routine that traces it. A tally of band first_band + k is
// power * band_weights[k] (times the tracer's own factor); the tracers change band_weights at every
// event and never power. The weights are the caller's storage of band_count values: a CPU path carries
// every band of the scene, a device path one.
struct ForwardPhoton {
    double* band_weights = nullptr;  // sun: irradiance, sky: pi * radiance, times the source's area factor
    int32_t first_band = 0;
    int32_t band_count = 0;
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

// The sources' geometry, read from the scene once per run (the scene does not change while tracers run).
struct PhotonSource {
    Vec3 sun_direction;  // towards the sun
    int32_t sun_spectral_offset = 0;
    backend::SkyConfig sky;
    backend::RepetitiveConfig tiling;
    Vec3 box_min;
    Vec3 box_max;
    float measurement_plane_height = 0.0f;
};

VORN_HOST_DEVICE inline bool has_sky(const backend::SkyConfig& sky) {
    return sky.sky_spectral_offset >= 0 || sky.directional_sky_offset >= 0 || sky.hw_sky_offset >= 0;
}

// Whether the sun takes part in a run: above the horizon and chosen with some probability. A grazing sun
// still enters an untiled scene's sides; on a tiled scene's tile it brings |z| E, which goes to 0 by itself.
VORN_HOST_DEVICE inline bool sun_can_emit(const PhotonSource& source, float prob_sun) {
    return above_horizon(source.sun_direction) && prob_sun > 0.0f;
}

// The periodic source plane lies above the tile, but an oblique photon aimed at a point near one tile
// wall starts beyond it. The scene repeats, so the same photon whole tiles over starts inside, where the
// tracers' tile-wall crossings (which assume a path inside the tile) hold.
VORN_HOST_DEVICE inline float wrap_into_tile(float v, float size) {
    if (!isfinite(v) || (v >= 0.0f && v <= size)) return v;
    return v - size * floorf(v / size);
}

// Where a photon that enters the box at `on_face` along w starts: back along its own path, 0.1 outside
// the face's plane, so that it meets the box where it was drawn (`cosine`, of w with the face's inward
// normal, is positive). Within 0.01 of grazing the start stays 10 m back along the path, outside the
// box all the same, where a start 0.1 off the plane would lie so far out that its rounding would move
// the entry point.
VORN_HOST_DEVICE inline Vec3 start_before_face(Vec3 on_face, Vec3 w, float cosine) {
    // a comparison rather than fmaxf, which compilers call out of line; equal for every input, NaN included
    return on_face - w * (kSourceClearance / (cosine > kGrazingCosine ? cosine : kGrazingCosine));
}

// A photon entering the box [lo, hi] along the light w through one face that faces the light, faces
// chosen in proportion to the light each receives, the point uniform on the face.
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
        s.position = start_before_face(Vec3{lo.x + lx * u_a, lo.y + ly * u_b, hi.z}, w, fabsf(w.z));
    } else if (p_top + p_x > t) {
        const float x = w.x < 0.0f ? hi.x : lo.x;
        s.position = start_before_face(Vec3{x, lo.y + ly * u_a, lo.z + lz * u_b}, w, fabsf(w.x));
    } else {
        const float y = w.y < 0.0f ? hi.y : lo.y;
        s.position = start_before_face(Vec3{lo.x + lx * u_a, y, lo.z + lz * u_b}, w, fabsf(w.y));
    }
    return s;
}

// A photon entering the box through its top or a side along a cosine-weighted direction into the box
// from above the horizon: the top takes sky from its whole hemisphere, a side from the upper half of its
// own (below the horizon lies ground), so a side counts half its area. Faces chosen by those areas, the
// point uniform on the face; a side's direction from below is mirrored to the same cosine above.
VORN_HOST_DEVICE inline BoxEntrySample sample_box_sky_entry(Vec3 lo, Vec3 hi, float u_face, float u_a, float u_b,
                                                            float u_r, float u_phi) {
    const float lx = hi.x - lo.x;
    const float ly = hi.y - lo.y;
    const float lz = hi.z - lo.z;
    const float top_area = lx * ly;
    const float side_x = 0.5f * lz * ly;
    const float side_y = 0.5f * lz * lx;
    const float total = top_area + 2.0f * side_x + 2.0f * side_y;

    BoxEntrySample s;
    s.area_factor = top_area > 0.0f ? total / top_area : 0.0f;
    const float t = total * u_face;
    Vec3 on_face;
    Vec3 inward;
    if (top_area > t || total <= 0.0f) {
        on_face = Vec3{lo.x + lx * u_a, lo.y + ly * u_b, hi.z};
        inward = Vec3{0.0f, 0.0f, -1.0f};
    } else if (top_area + side_x > t) {
        on_face = Vec3{lo.x, lo.y + ly * u_a, lo.z + lz * u_b};
        inward = Vec3{1.0f, 0.0f, 0.0f};
    } else if (top_area + 2.0f * side_x > t) {
        on_face = Vec3{hi.x, lo.y + ly * u_a, lo.z + lz * u_b};
        inward = Vec3{-1.0f, 0.0f, 0.0f};
    } else if (top_area + 2.0f * side_x + side_y > t) {
        on_face = Vec3{lo.x + lx * u_a, lo.y, lo.z + lz * u_b};
        inward = Vec3{0.0f, 1.0f, 0.0f};
    } else {
        on_face = Vec3{lo.x + lx * u_a, hi.y, lo.z + lz * u_b};
        inward = Vec3{0.0f, -1.0f, 0.0f};
    }
    const float r = sqrtf(u_r);
    const float phi = kTwoPi * u_phi;
    Vec3 local{r * cosf(phi), r * sinf(phi), 0.0f};
    local.z = sqrtf(fmaxf(0.0f, 1.0f - local.x * local.x - local.y * local.y));
    s.direction = normalize(to_world(make_onb(inward), local));
    if (above_horizon(s.direction)) s.direction.z = -s.direction.z;
    s.position = start_before_face(on_face, s.direction, local.z);
    return s;
}

// What the photons of a run share out, per unit of the sun's irradiance E (on a surface facing it) and of
// pi times an isotropic sky's radiance L: photon_area is `area` / num_photons and a photon of each source
// carries its factor, as emit_photon draws them. The periodic source covers the extent X x Y of the grid,
// where the sun brings |d.z| E and the sky pi L per unit area. The box source's factors carry the light
// through every lit face per unit of the box's top, so its photons share the top's area: their power adds
// up to the light that enters the box, whatever the extent the grid and the camera span.
struct SourceShares {
    double area = 0.0;  // m2
    double sun_factor = 0.0;
    double sky_factor = 0.0;
};

inline SourceShares source_shares(const PhotonSource& source, float extent_x, float extent_y) {
    SourceShares s;
    if (tiles_periodically(source.tiling)) {
        s.area = static_cast<double>(extent_x) * static_cast<double>(extent_y);
        s.sun_factor = fabsf(source.sun_direction.z);
        s.sky_factor = 1.0;
    } else {
        const Vec3 lo = source.box_min;
        const Vec3 hi = source.box_max;
        s.area = static_cast<double>(hi.x - lo.x) * static_cast<double>(hi.y - lo.y);
        s.sun_factor = sample_box_sun_entry(lo, hi, -source.sun_direction, 0.0f, 0.0f, 0.0f).area_factor;
        s.sky_factor = sample_box_sky_entry(lo, hi, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f).area_factor;
    }
    return s;
}

// Where a photon starts, besides its position and direction: the factor of the source's area its weights
// carry and, for a sky photon, the sky direction it comes from.
struct PhotonPlacement {
    double area_factor = 0.0;
    Vec3 view;
};

// The draws of emit_photon that place photon `photon_index` (its source, position and direction), in
// the same order, without weighing its bands: the forward tracers order their photons by where they
// start before tracing them. False: this index emits nothing.
VORN_HOST_DEVICE inline bool place_photon(const PhotonSource& source, uint64_t photon_index, float extent_x,
                                          float extent_y, float prob_sun, Pcg32& rng, ForwardPhoton& photon,
                                          PhotonPlacement& placement) {
    const Vec3 d = source.sun_direction;
    rng = photon_stream(photon_index);

    const backend::RepetitiveConfig& tiling = source.tiling;
    photon.periodic = tiles_periodically(tiling);
    photon.num_repetitions = tiling.num_repetitions;

    photon.from_sun = 1;
    if (has_sky(source.sky)) photon.from_sun = prob_sun > rng.next_float() ? 1 : 0;

    const float plane = source.measurement_plane_height;
    const float source_height = plane + kSourceClearance;
    const float lift = source_height - plane;

    Vec3 w;
    if (photon.from_sun) {
        if (!sun_can_emit(source, prob_sun)) return false;
        w = -d;
        const float r1 = rng.next_float();
        const float r2 = rng.next_float();
        if (photon.periodic) {
            // the tile repeats, so how far back along its path a grazing photon starts moves nothing
            const float az = fabsf(w.z) > kGrazingCosine ? fabsf(w.z) : kGrazingCosine;
            photon.position =
                Vec3{wrap_into_tile(r1 * extent_x - w.x * lift / az, tiling.scene_x_size),
                     wrap_into_tile(r2 * extent_y - w.y * lift / az, tiling.scene_y_size), source_height};
            placement.area_factor = fabsf(d.z);
        } else {
            const float r3 = rng.next_float();
            const BoxEntrySample s = sample_box_sun_entry(source.box_min, source.box_max, w, r3, r2, r1);
            photon.position = s.position;
            placement.area_factor = s.area_factor;
        }
    } else {
        if (prob_sun >= 1.0f) return false;
        const float r1 = rng.next_float();
        const float r2 = rng.next_float();
        placement.area_factor = 1.0;
        if (photon.periodic) {
            const Vec3 up = sample_cosine_hemisphere(r1, r2);
            w = Vec3{up.x, up.y, -up.z};
            const float r3 = rng.next_float();
            const float r4 = rng.next_float();
            photon.position = Vec3{wrap_into_tile(r3 * extent_x - w.x * lift / up.z, tiling.scene_x_size),
                                   wrap_into_tile(r4 * extent_y - w.y * lift / up.z, tiling.scene_y_size),
                                   source_height};
            placement.view = up;
        } else {
            const float r3 = rng.next_float();
            const float r4 = rng.next_float();
            const float r5 = rng.next_float();
            const BoxEntrySample s = sample_box_sky_entry(source.box_min, source.box_max, r5, r4, r3, r2, r1);
            w = s.direction;
            photon.position = s.position;
            placement.view = -w;
            placement.area_factor = static_cast<double>(s.area_factor);
        }
    }
    photon.direction = w;
    return true;
}

// Emits photon `photon_index` carrying bands first_band .. first_band + band_count - 1 of the spectral
// table `table` into photon.band_weights. False: this index emits nothing (it still counts in the photon
// total). extent_x/y span the source plane of the periodic geometry; photon_area is source_shares' area
// over the photon count. Without a sky every photon is a sun photon of power photon_area; with one the sun
// is chosen with probability clamp(prob_sun, 0, 1).
VORN_HOST_DEVICE inline bool emit_photon(const PhotonSource& source, const float* table, uint64_t photon_index,
                                         float extent_x, float extent_y, double photon_area, float prob_sun,
                                         int32_t first_band, int32_t band_count, Pcg32& rng, ForwardPhoton& photon) {
    if (band_count < 1) return false;
    photon.first_band = first_band;
    photon.band_count = band_count;
    PhotonPlacement placement;
    // an emitted photon's weights are all written below: only one that is not emitted is zeroed here
    if (!place_photon(source, photon_index, extent_x, extent_y, prob_sun, rng, photon, placement)) {
        for (int32_t k = 0; k < band_count; ++k) photon.band_weights[k] = 0.0;
        return false;
    }

    const double p = static_cast<double>(prob_sun);
    if (photon.from_sun) {
        for (int32_t k = 0; k < band_count; ++k) {
            photon.band_weights[k] =
                static_cast<double>(table[static_cast<int64_t>(source.sun_spectral_offset) + first_band + k]) *
                placement.area_factor;
        }
        const double p_sun = has_sky(source.sky) ? (1.0 < p ? 1.0 : p) : 1.0;
        photon.power = photon_area / p_sun;
    } else {
        for (int32_t k = 0; k < band_count; ++k) {
            photon.band_weights[k] =
                sky_radiance(source.sky, table, placement.view, first_band + k) * kPiDouble * placement.area_factor;
        }
        photon.power = photon_area / (1.0 - (p < 0.0 ? 0.0 : p));
    }
    return true;
}

}  // namespace vorn::core
