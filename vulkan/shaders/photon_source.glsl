// GLSL twin of core/photon_source.h: the photon source of the forward programs, made from the photon's
// index alone. Same names and argument order as the C++, under the rules stated in sampling.glsl, and:
// - double is float (the context enables no 64-bit floats);
// - the band weights a path carries (`double* band_weights`, the caller's storage of band_count values)
//   are the array `band_weights[VORN_PATH_BANDS]` inside ForwardPhoton; VORN_PATH_BANDS is 1 unless the
//   includer defines it, since a device path carries one band, and band_count must not exceed it;
// - the spectral table argument is dropped (spectral_table.glsl's table is read; define
//   VORN_SPECTRAL_TABLE_BINDING before including this file).
#ifndef VORN_PHOTON_SOURCE_GLSL
#define VORN_PHOTON_SOURCE_GLSL

#include "medium_transport.glsl"
#include "random_streams.glsl"
#include "sampling.glsl"
#include "scene_records.glsl"
#include "sky.glsl"

#ifndef VORN_PATH_BANDS
#define VORN_PATH_BANDS 1
#endif

const float kPiDouble = kPi;
const float kSourceClearance = 0.1;
const float kGrazingCosine = 0.01;

struct ForwardPhoton {
    float band_weights[VORN_PATH_BANDS];  // sun: irradiance, sky: pi * radiance, times the source's area factor
    int first_band;
    int band_count;
    vec3 position;
    vec3 direction;  // unit, propagation
    float power;     // photon_area over the probability of the chosen source
    bool from_sun;
    bool periodic;
    int num_repetitions;
};

ForwardPhoton empty_forward_photon() {
    ForwardPhoton photon;
    for (int k = 0; k < VORN_PATH_BANDS; ++k) photon.band_weights[k] = 0.0;
    photon.first_band = 0;
    photon.band_count = 0;
    photon.position = vec3(0.0);
    photon.direction = vec3(0.0, 0.0, -1.0);
    photon.power = 0.0;
    photon.from_sun = true;
    photon.periodic = false;
    photon.num_repetitions = 0;
    return photon;
}

struct BoxEntrySample {
    vec3 position;
    vec3 direction;
    float area_factor;  // light through all lit faces per unit top area
};

struct PhotonSource {
    vec3 sun_direction;  // towards the sun
    int sun_spectral_offset;
    SkyConfig sky;
    RepetitiveConfig tiling;
    vec3 box_min;
    vec3 box_max;
    float measurement_plane_height;
};

bool has_sky(SkyConfig sky) {
    return sky.sky_spectral_offset >= 0 || sky.directional_sky_offset >= 0 || sky.hw_sky_offset >= 0;
}

bool sun_can_emit(PhotonSource source, float prob_sun) {
    return above_horizon(source.sun_direction) && prob_sun > 0.0;
}

float wrap_into_tile(float v, float size) {
    if (isnan(v) || isinf(v) || (v >= 0.0 && v <= size)) return v;
    return v - size * floor(v / size);
}

vec3 start_before_face(vec3 on_face, vec3 w, float cosine) {
    return on_face - w * (kSourceClearance / fmaxf(cosine, kGrazingCosine));
}

BoxEntrySample sample_box_sun_entry(vec3 lo, vec3 hi, vec3 w, float u_face, float u_a, float u_b) {
    const float lx = hi.x - lo.x;
    const float ly = hi.y - lo.y;
    const float lz = hi.z - lo.z;
    const float top_area = lx * ly;
    const float p_top = abs(w.z) * top_area;
    const float p_x = abs(w.x) * ly * lz;
    const float p_y = abs(w.y) * lx * lz;
    const float total = p_top + p_x + p_y;

    BoxEntrySample s;
    s.area_factor = top_area > 0.0 ? total / top_area : 0.0;
    s.direction = w;
    const float t = total * u_face;
    if (p_top > t || total <= 0.0) {
        s.position = start_before_face(vec3(lo.x + lx * u_a, lo.y + ly * u_b, hi.z), w, abs(w.z));
    } else if (p_top + p_x > t) {
        const float x = w.x < 0.0 ? hi.x : lo.x;
        s.position = start_before_face(vec3(x, lo.y + ly * u_a, lo.z + lz * u_b), w, abs(w.x));
    } else {
        const float y = w.y < 0.0 ? hi.y : lo.y;
        s.position = start_before_face(vec3(lo.x + lx * u_a, y, lo.z + lz * u_b), w, abs(w.y));
    }
    return s;
}

BoxEntrySample sample_box_sky_entry(vec3 lo, vec3 hi, float u_face, float u_a, float u_b, float u_r, float u_phi) {
    const float lx = hi.x - lo.x;
    const float ly = hi.y - lo.y;
    const float lz = hi.z - lo.z;
    const float top_area = lx * ly;
    const float side_x = 0.5 * lz * ly;
    const float side_y = 0.5 * lz * lx;
    const float total = top_area + 2.0 * side_x + 2.0 * side_y;

    BoxEntrySample s;
    s.area_factor = top_area > 0.0 ? total / top_area : 0.0;
    const float t = total * u_face;
    vec3 on_face;
    vec3 inward;
    if (top_area > t || total <= 0.0) {
        on_face = vec3(lo.x + lx * u_a, lo.y + ly * u_b, hi.z);
        inward = vec3(0.0, 0.0, -1.0);
    } else if (top_area + side_x > t) {
        on_face = vec3(lo.x, lo.y + ly * u_a, lo.z + lz * u_b);
        inward = vec3(1.0, 0.0, 0.0);
    } else if (top_area + 2.0 * side_x > t) {
        on_face = vec3(hi.x, lo.y + ly * u_a, lo.z + lz * u_b);
        inward = vec3(-1.0, 0.0, 0.0);
    } else if (top_area + 2.0 * side_x + side_y > t) {
        on_face = vec3(lo.x + lx * u_a, lo.y, lo.z + lz * u_b);
        inward = vec3(0.0, 1.0, 0.0);
    } else {
        on_face = vec3(lo.x + lx * u_a, hi.y, lo.z + lz * u_b);
        inward = vec3(0.0, -1.0, 0.0);
    }
    const float r = sqrt(u_r);
    const float phi = kTwoPi * u_phi;
    vec3 local = vec3(r * cos(phi), r * sin(phi), 0.0);
    local.z = sqrt(fmaxf(0.0, 1.0 - local.x * local.x - local.y * local.y));
    s.direction = normalize(to_world(make_onb(inward), local));
    if (above_horizon(s.direction)) s.direction.z = -s.direction.z;
    s.position = start_before_face(on_face, s.direction, local.z);
    return s;
}

bool emit_photon(PhotonSource source, uvec2 photon_index, float extent_x, float extent_y, float photon_area,
                 float prob_sun, int first_band, int band_count, inout Pcg32 rng, inout ForwardPhoton photon) {
    const vec3 d = source.sun_direction;
    if (band_count < 1) return false;
    rng = photon_stream(photon_index);

    photon.first_band = first_band;
    photon.band_count = band_count;
    for (int k = 0; k < band_count; ++k) photon.band_weights[k] = 0.0;
    const RepetitiveConfig tiling = source.tiling;
    photon.periodic = tiles_periodically(tiling);
    photon.num_repetitions = tiling.num_repetitions;

    const bool sky_present = has_sky(source.sky);
    photon.from_sun = true;
    if (sky_present) photon.from_sun = prob_sun > next_float(rng);

    const float plane = source.measurement_plane_height;
    const float source_height = plane + kSourceClearance;
    const float lift = source_height - plane;

    vec3 w;
    if (photon.from_sun) {
        if (!sun_can_emit(source, prob_sun)) return false;
        w = -d;
        const float r1 = next_float(rng);
        const float r2 = next_float(rng);
        float area_factor = 0.0;
        if (photon.periodic) {
            const float az = fmaxf(abs(w.z), kGrazingCosine);
            photon.position = vec3(wrap_into_tile(r1 * extent_x - w.x * lift / az, tiling.scene_x_size),
                                   wrap_into_tile(r2 * extent_y - w.y * lift / az, tiling.scene_y_size),
                                   source_height);
            area_factor = abs(d.z);
        } else {
            const float r3 = next_float(rng);
            const BoxEntrySample s = sample_box_sun_entry(source.box_min, source.box_max, w, r3, r2, r1);
            photon.position = s.position;
            area_factor = s.area_factor;
        }
        for (int k = 0; k < band_count; ++k) {
            photon.band_weights[k] = vorn_spectral_table[source.sun_spectral_offset + first_band + k] * area_factor;
        }
        const float p = prob_sun;
        const float p_sun = sky_present ? (1.0 < p ? 1.0 : p) : 1.0;
        photon.power = photon_area / p_sun;
    } else {
        if (prob_sun >= 1.0) return false;
        const float r1 = next_float(rng);
        const float r2 = next_float(rng);
        vec3 view;  // the sky direction the photon comes from
        float area_factor = 1.0;
        if (photon.periodic) {
            const vec3 up = sample_cosine_hemisphere(r1, r2);
            w = vec3(up.x, up.y, -up.z);
            const float r3 = next_float(rng);
            const float r4 = next_float(rng);
            photon.position = vec3(wrap_into_tile(r3 * extent_x - w.x * lift / up.z, tiling.scene_x_size),
                                   wrap_into_tile(r4 * extent_y - w.y * lift / up.z, tiling.scene_y_size),
                                   source_height);
            view = up;
        } else {
            const float r3 = next_float(rng);
            const float r4 = next_float(rng);
            const float r5 = next_float(rng);
            const BoxEntrySample s = sample_box_sky_entry(source.box_min, source.box_max, r5, r4, r3, r2, r1);
            w = s.direction;
            photon.position = s.position;
            view = -w;
            area_factor = s.area_factor;
        }
        const SkyConfig sky = source.sky;
        for (int k = 0; k < band_count; ++k) {
            photon.band_weights[k] = sky_radiance(sky.sky_spectral_offset, sky.directional_sky_offset,
                                                  sky.hw_sky_offset, sky.hw_sun_direction, view, first_band + k) *
                                     kPiDouble * area_factor;
        }
        const float p = prob_sun;
        photon.power = photon_area / (1.0 - (p < 0.0 ? 0.0 : p));
    }
    photon.direction = w;
    return true;
}

#endif
