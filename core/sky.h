#pragma once
// Radiance of the sky and the sun for directions that leave the scene (shared with the CUDA kernels).
// Directions are world-space unit vectors with z up; radiance in the units of the spectral table.
#include <math.h>
#include <stdint.h>

#include "core/sampling.h"
#include "core/scene_records.h"
#include "core/vec3.h"
#include "module/host_device.h"

namespace vorn::core {

inline constexpr int32_t kSkyTableRows = 16;     // zenith, 6 degrees apart, row 15 at the horizon
inline constexpr int32_t kSkyTableColumns = 32;  // azimuth, wrapping
inline constexpr int32_t kSkyTableBandStride = kSkyTableRows * kSkyTableColumns;
inline constexpr int32_t kParametricSkyCoefficients = 10;

// A direction this close to the sun sees the solar disk, whose irradiance spreads over its solid angle.
inline constexpr float kSunDiskMinCosine = 0.999989f;
inline constexpr float kSunDiskSolidAngle = 6.794e-5f;  // sr

// The horizon, one rule for every path: a direction lies above it when it climbs. The sun lights a scene
// from above it only, and the sky reaches a scene from above it only: a path that leaves the scene below
// it, tiled or not, meets nothing that emits, as no photon comes up from under the scene.
VORN_HOST_DEVICE inline bool above_horizon(Vec3 direction) { return direction.z > 0.0f; }

// A float unit vector carries each component to within half an ulp of 1, 2^-24: a sun whose z lies that
// close to 0 stands on the horizon whichever way its rounding went (the z of a 90 degree zenith is 6e-17
// worked out in double, -4e-8 in float), and is stored there (z = 0).
inline constexpr float kHorizonRounding = 0x1p-24f;

// Directional sky: bilinear in azimuth, then zenith, of band `band`'s 16 x 32 cells at
// table[offset + 512 band + 32 row + column]. Azimuth 0 looks towards -y and grows towards +x.
VORN_HOST_DEVICE inline double lookup_sky_table(const float* table, int32_t offset, Vec3 direction, int32_t band) {
    if (offset < 0 || !above_horizon(direction)) return 0.0;
    const float c = acosf(fminf(direction.z, 1.0f)) * (2.0f / kPi) * 15.0f;
    const int32_t i0 = static_cast<int32_t>(fminf(fmaxf(floorf(c), 0.0f), 14.0f));
    float phi = atan2f(direction.x, -direction.y);
    if (phi < 0.0f) phi += kTwoPi;
    // fmax/fmin also send a NaN azimuth to a valid column instead of an index outside the table
    const float a = fminf(fmaxf(phi * 5.092958f, 0.0f), 32.0f);
    const float a_floor = floorf(a);
    const int32_t j0 = static_cast<int32_t>(a_floor) % kSkyTableColumns;
    const int32_t j1 = (j0 + 1) % kSkyTableColumns;
    const double wa = static_cast<double>(a - a_floor);
    const double wz = static_cast<double>(c - static_cast<float>(i0));
    const float* cells = table + static_cast<int64_t>(offset) + static_cast<int64_t>(kSkyTableBandStride) * band;
    const float* row0 = cells + kSkyTableColumns * i0;
    const float* row1 = row0 + kSkyTableColumns;
    const double r0 = row0[j0] * (1.0 - wa) + row0[j1] * wa;
    const double r1 = row1[j0] * (1.0 - wa) + row1[j1] * wa;
    const double value = r0 * (1.0 - wz) + r1 * wz;
    return value > 0.0 ? value : 0.0;
}

// Hosek-Wilkie form with coefficients k0..k9 of band `band` at table[offset + 10 band], normalised by
// the same expression at the zenith; k9 <= 0 switches the band off.
VORN_HOST_DEVICE inline float eval_parametric_sky(const float* table, int32_t offset, Vec3 sun, Vec3 view,
                                                  int32_t band) {
    const float* k = table + static_cast<int64_t>(offset) + static_cast<int64_t>(kParametricSkyCoefficients) * band;
    if (k[9] <= 0.0f) return 0.0f;
    const float cos_gamma = fminf(1.0f, fmaxf(-1.0f, dot(sun, view)));
    const float gamma = acosf(cos_gamma);
    const float theta_s = acosf(fminf(1.0f, fmaxf(0.0f, sun.z)));
    const float mu = fmaxf(view.z, 0.001f);
    const float n = (1.0f + k[2] * expf(k[3] * gamma) + k[4] * cos_gamma * cos_gamma +
                     k[5] * expf(k[6] * gamma * gamma) + k[7] * sqrtf(mu) + k[8]) *
                    (1.0f + k[0] * expf(k[1] / mu)) * k[9];
    const float cos_s = cosf(theta_s);
    const float z = (1.0f + k[2] * expf(k[3] * theta_s) + k[4] * cos_s * cos_s + k[5] * expf(k[6] * theta_s * theta_s) +
                     k[7] + k[8]) *
                    (1.0f + k[0] * expf(k[1]));
    return fmaxf(0.0f, n / fmaxf(z, 0.001f));
}

// Sky radiance of an escaping direction: the directional table first, then the parametric sky, then
// the isotropic value; 0 when no sky is set (every offset -1).
VORN_HOST_DEVICE inline double sky_radiance(int32_t sky_spectral_offset, int32_t directional_sky_offset,
                                            int32_t hw_sky_offset, Vec3 hw_sun_direction, const float* table,
                                            Vec3 direction, int32_t band) {
    if (directional_sky_offset >= 0) return lookup_sky_table(table, directional_sky_offset, direction, band);
    if (hw_sky_offset >= 0) return eval_parametric_sky(table, hw_sky_offset, hw_sun_direction, direction, band);
    if (sky_spectral_offset >= 0) return table[static_cast<int64_t>(sky_spectral_offset) + band];
    return 0.0;
}

VORN_HOST_DEVICE inline double sky_radiance(const backend::SkyConfig& sky, const float* table, Vec3 direction,
                                            int32_t band) {
    return sky_radiance(sky.sky_spectral_offset, sky.directional_sky_offset, sky.hw_sky_offset,
                        load_vec3(sky.hw_sun_direction), table, direction, band);
}

// Sky radiance of band `band` for a path of a run that escapes along `direction`: the run's directional
// table (kSkyTableBandStride values per band), else its diffuse sky (one value per band), else the
// scene's own sky (scene.sky_radiance(direction, band)).
template <class Scene>
VORN_HOST_DEVICE double escape_sky_radiance(const Scene& scene, const float* sky_directional_table,
                                            const float* sky_diffuse_radiance, Vec3 direction, int32_t band) {
    if (sky_directional_table != nullptr) {
        return lookup_sky_table(sky_directional_table, band * kSkyTableBandStride, direction, 0);
    }
    if (sky_diffuse_radiance != nullptr) return sky_diffuse_radiance[band];
    return scene.sky_radiance(direction, band);
}

// Whether a direction escaping before any scattering event looks into the solar disk.
VORN_HOST_DEVICE inline bool sees_sun_disk(Vec3 direction, Vec3 sun_direction) {
    return dot(direction, sun_direction) >= kSunDiskMinCosine;
}

VORN_HOST_DEVICE inline bool sees_sun_disk(Vec3 direction, const backend::Emitter& sun) {
    return sees_sun_disk(direction, load_vec3(sun.direction));
}

// Radiance of the solar disk: the sun's spectral irradiance at table[offset + band] over its solid angle.
VORN_HOST_DEVICE inline float sun_disk_radiance(const float* table, int32_t sun_spectral_offset, int32_t band) {
    return table[static_cast<int64_t>(sun_spectral_offset) + band] / kSunDiskSolidAngle;
}

VORN_HOST_DEVICE inline float sun_disk_radiance(const backend::Emitter& sun, const float* table, int32_t band) {
    return sun_disk_radiance(table, sun.spectral_offset, band);
}

}  // namespace vorn::core
