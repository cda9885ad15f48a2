// GLSL twin of core/sky.h: radiance of the sky and the sun for directions that leave the scene
// (world-space unit vectors, z up). Same names and argument order as the C++, under the rules stated
// in sampling.glsl.
//
// Tables: the sky tables live in the spectral table; the C++ argument `const float* table` is
// dropped and the twins read the spectral table declared by spectral_table.glsl: define
// VORN_SPECTRAL_TABLE_BINDING (and optionally VORN_TWIN_TABLE_SET) before including this file.
// The C++ interpolates the directional table and returns the sky radiance in double precision; the
// context enables no 64-bit floats, so the twins do both in float. Only the overloads over plain values
// are mirrored (SkyConfig and Emitter are host records).
#ifndef VORN_SKY_GLSL
#define VORN_SKY_GLSL

#include "medium_transport.glsl"
#include "sampling.glsl"
#include "spectral_table.glsl"

const int kSkyTableRows = 16;     // zenith, 6 degrees apart, row 15 at the horizon
const int kSkyTableColumns = 32;  // azimuth, wrapping
const int kSkyTableBandStride = kSkyTableRows * kSkyTableColumns;
const int kParametricSkyCoefficients = 10;

// A direction this close to the sun sees the solar disk, whose irradiance spreads over its solid angle.
const float kSunDiskMinCosine = 0.999989;
const float kSunDiskSolidAngle = 6.794e-5;  // sr

// The horizon, one rule for every path: a direction lies above it when it climbs. The sun lights a scene
// from above it only, and the sky reaches a scene from above it only: a path that leaves the scene below
// it, tiled or not, meets nothing that emits, as no photon comes up from under the scene.
bool above_horizon(vec3 direction) { return direction.z > 0.0; }

// Directional sky: bilinear in azimuth, then zenith, of band `band`'s 16 x 32 cells at
// table[offset + 512 band + 32 row + column]. Azimuth 0 looks towards -y and grows towards +x. fmax and
// fmin also send a NaN azimuth to a valid column instead of an index outside the table.
//
// The body is written once, over the float array TABLE: sky.glsl defines lookup_sky_table over the
// spectral table with it, and a program whose directional sky lies in a buffer of its own defines a
// second function over that buffer (VORN_DEFINE_LOOKUP_SKY_TABLE(its_name, its_array)).
#define VORN_DEFINE_LOOKUP_SKY_TABLE(NAME, TABLE)                                                        \
    float NAME(int offset, vec3 direction, int band) {                                                   \
        if (offset < 0 || !above_horizon(direction)) return 0.0;                                         \
        const float c = acosf(fminf(direction.z, 1.0)) * (2.0 / kPi) * 15.0;                             \
        const int i0 = int(fminf(fmaxf(floor(c), 0.0), 14.0));                                           \
        float phi = atan2f(direction.x, -direction.y);                                                   \
        if (phi < 0.0) phi += kTwoPi;                                                                    \
        const float a = fminf(fmaxf(phi * 5.092958, 0.0), 32.0);                                         \
        const float a_floor = floor(a);                                                                  \
        const int j0 = int(a_floor) % kSkyTableColumns;                                                  \
        const int j1 = (j0 + 1) % kSkyTableColumns;                                                      \
        const float wa = a - a_floor;                                                                    \
        const float wz = c - float(i0);                                                                  \
        const int cells = offset + kSkyTableBandStride * band;                                           \
        const int row0 = cells + kSkyTableColumns * i0;                                                  \
        const int row1 = row0 + kSkyTableColumns;                                                        \
        const float r0 = TABLE[row0 + j0] * (1.0 - wa) + TABLE[row0 + j1] * wa;                          \
        const float r1 = TABLE[row1 + j0] * (1.0 - wa) + TABLE[row1 + j1] * wa;                          \
        const float value = r0 * (1.0 - wz) + r1 * wz;                                                   \
        return value > 0.0 ? value : 0.0;                                                                \
    }

VORN_DEFINE_LOOKUP_SKY_TABLE(lookup_sky_table, vorn_spectral_table)

// Hosek-Wilkie form with coefficients k0..k9 of band `band` at table[offset + 10 band], normalised by
// the same expression at the zenith; k9 <= 0 switches the band off.
float eval_parametric_sky(int offset, vec3 sun, vec3 view, int band) {
    const int k = offset + kParametricSkyCoefficients * band;
    if (vorn_spectral_table[k + 9] <= 0.0) return 0.0;
    const float k0 = vorn_spectral_table[k];
    const float k1 = vorn_spectral_table[k + 1];
    const float k2 = vorn_spectral_table[k + 2];
    const float k3 = vorn_spectral_table[k + 3];
    const float k4 = vorn_spectral_table[k + 4];
    const float k5 = vorn_spectral_table[k + 5];
    const float k6 = vorn_spectral_table[k + 6];
    const float k7 = vorn_spectral_table[k + 7];
    const float k8 = vorn_spectral_table[k + 8];
    const float k9 = vorn_spectral_table[k + 9];
    const float cos_gamma = fminf(1.0, fmaxf(-1.0, dot(sun, view)));
    const float gamma = acosf(cos_gamma);
    const float theta_s = acosf(fminf(1.0, fmaxf(0.0, sun.z)));
    const float mu = fmaxf(view.z, 0.001);
    const float n = (1.0 + k2 * exp(k3 * gamma) + k4 * cos_gamma * cos_gamma +
                     k5 * exp(k6 * gamma * gamma) + k7 * sqrt(mu) + k8) *
                    (1.0 + k0 * exp(k1 / mu)) * k9;
    const float cos_s = cos(theta_s);
    const float z = (1.0 + k2 * exp(k3 * theta_s) + k4 * cos_s * cos_s + k5 * exp(k6 * theta_s * theta_s) +
                     k7 + k8) *
                    (1.0 + k0 * exp(k1));
    return fmaxf(0.0, n / fmaxf(z, 0.001));
}

// Sky radiance of an escaping direction: the directional table first, then the parametric sky, then
// the isotropic value; 0 when no sky is set (every offset -1).
float sky_radiance(int sky_spectral_offset, int directional_sky_offset, int hw_sky_offset, vec3 hw_sun_direction,
                   vec3 direction, int band) {
    if (directional_sky_offset >= 0) return lookup_sky_table(directional_sky_offset, direction, band);
    if (hw_sky_offset >= 0) return eval_parametric_sky(hw_sky_offset, hw_sun_direction, direction, band);
    if (sky_spectral_offset >= 0) return vorn_spectral_table[sky_spectral_offset + band];
    return 0.0;
}

// escape_sky_radiance: the scene is the including program and each of the run's tables a flag (the C++
// non-null pointer) with a function the program implements over its own buffers.
float escape_sky_directional(int band, vec3 direction);  // the run's directional table, band b
float escape_sky_diffuse(int band);
float escape_scene_sky_radiance(vec3 direction, int band);

float escape_sky_radiance(bool sky_directional_table, bool sky_diffuse_radiance, vec3 direction, int band) {
    if (sky_directional_table) return escape_sky_directional(band, direction);
    if (sky_diffuse_radiance) return escape_sky_diffuse(band);
    return escape_scene_sky_radiance(direction, band);
}

// Whether a direction escaping before any scattering event looks into the solar disk.
bool sees_sun_disk(vec3 direction, vec3 sun_direction) { return dot(direction, sun_direction) >= kSunDiskMinCosine; }

// Radiance of the solar disk: the sun's spectral irradiance at table[offset + band] over its solid angle.
float sun_disk_radiance(int sun_spectral_offset, int band) {
    return vorn_spectral_table[sun_spectral_offset + band] / kSunDiskSolidAngle;
}

#endif
