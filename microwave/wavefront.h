#pragma once
// Physics of the microwave wavefront (the Vulkan program microwave_wavefront.spv, whose GLSL twins are
// in vulkan/shaders/microwave.glsl): lookups in the caller's response and scattering tables, the
// atmosphere, the polarisation bases and their Stokes rotations, and the random streams of the rays.
//
// What the program computes, per ray (origin, direction; the fourth value of each row is not read):
//
// Materials. The scene material of a hit triangle maps through `material_map` to a microwave
// material m: soil m in [0, S), vegetation m - S in [0, V), trunk m - S - V in [0, T); anything else
// (-1 included) is transparent, and the ray goes on. Tables hold R rows at incidence cosines
// mu_i = i / (R - 1), interpolated linearly in the local incidence cosine |d . n| (n the triangle's
// normal):
//   passive_soil_table  [S][R][4]: T_h, T_v (K, emitted brightness), R_h, R_v (rough reflectivity),
//                                  e.g. the rows of _evaluate_microwave_soil;
//   active_soil_table   [S][R][4]: sigma_hh, sigma_hv, sigma_vh, sigma_vv (linear, per unit surface
//                                  area), e.g. _evaluate_microwave_soil(..., active=True);
//   smooth_soil_table   [S][R][2]: coherent reflectivities C_h, C_v, e.g. the rows of
//                                  _evaluate_microwave_soil_reflectivity;
//   trunk_response_table[T][R][4]: T_h, T_v, Gamma_h, Gamma_v of the trunk surface
//                                  (_evaluate_microwave_trunk);
//   dihedral_ground_table [S][R][2]: coherent ground reflectivities of the trunk-ground double bounce.
// vegetation_parameters, 8 per entry: 0 tau (element optical depth at normal incidence, the default of
// 6 and 7), 1 single-scattering albedo omega, 2 temperature (K), 3 and 4 e' and e'' of the element's
// dielectric (Fresnel fallback), 5 unused, 6 tau_h, 7 tau_v. trunk_parameters, 8 per trunk: radius,
// length, moisture, temperature, axis x, y, z, 0 (the program reads the axis).
// lut_info, 8 words per vegetation entry, then per trunk: n_cti, n_cts, n_dphi, and the first value of
// the entry's table in mueller_lut, cosine_cdf and azimuth_cdf, flags (bit 0: the entry has tables), 0.
// An entry's Mueller table holds n_cti x n_cts x n_dphi 4 x 4 matrices (row: scattered component,
// column: incident component, Stokes order h, v, U, V in the global bases below), per steradian, for
// incidence cosines k_i.z in n_cti bins on [-1, 1], scattering cosines k_s.z in n_cts bins on [-1, 1]
// and azimuth differences phi_s - phi_i in n_dphi bins on [0, 2 pi) (k the directions of travel);
// cosine_cdf holds n_cti x n_cts cumulative probabilities of the scattering cosine bin, azimuth_cdf
// n_cti x n_cts x n_dphi of the azimuth bin. Tables outside their arrays count as absent.
// trunk_dihedral_scattering, 131584 per trunk: (HH, VV) on 257 incidence cosines |d.z| = i / 256 by
// 256 azimuths 2 pi j / 256 of the incident direction about the trunk axis's azimuth, the trunk-ground
// double bounce per unit ground reflectivity and unit area across the ray.
//
// Passive (active_mode 0): outputs T_h, T_v, U, V (K), the modified Stokes vector in the global basis
// of the ray. The program traces the ray backwards, carrying a 4 x 4 Stokes throughput, for at most
// max_depth interactions: soil emits its T_h, T_v and reflects C_p specularly and R_p - C_p (when
// positive) diffusely; a trunk emits and reflects specularly; a vegetation element is crossed without
// interaction with probability exp(-tau_p / mu), else it emits (1 - omega) T and scatters omega,
// into a direction drawn from its cumulative tables and weighted by its Mueller table over the
// drawing's density, or without tables as a dielectric sheet that reflects Gamma_p (Fresnel of e' +
// j e'') and transmits 1 - Gamma_p. A ray that leaves the scene sees the sky: the cosmic background
// through the atmosphere plus its emission, T_sky(mu) = 2.725 t + T_air (1 - t), t = exp(-tau_atm / mu),
// mu = max(|d.z|, 0.001), unpolarised. A downward ray that meets the scene enters it from above the
// atmosphere: what it sees of the scene is attenuated by t and the atmosphere adds T_air (1 - t).
// Active (active_mode 1): outputs sigma_hh, sigma_hv, sigma_vh, sigma_vv (linear, per unit ground
// area) of every surface along the ray up to the first soil or trunk, each through the one-way
// transmissivities of the vegetation in front of it, twice: soil from its table (times mu_ray / mu),
// vegetation 4 pi mu_ray (1 - exp(-tau_q / mu), q the transmitted polarisation) times its Mueller
// table in the backscatter direction,
// a trunk 4 pi mu_ray times its own, plus the trunk-ground double bounce (dihedral table times the
// coherent reflectivity of the soil that the mirrored ray meets, times mu_ray); max_depth does not
// limit them. A downward ray's outputs carry the atmosphere's two-way transmissivity t^2. Rays that
// miss return 0. Rays of no length or with non-finite values return 0 in either mode.
// In both modes a path crosses the walls of the scene's periodic tile up to its repetition count,
// re-entering at the opposite wall, and ray i draws from its own random stream (below), so repeated
// calls return the same values.
#include <stdint.h>

#include <math.h>

#include "core/physical_constants.h"
#include "microwave/complex_math.h"
#include "microwave/soil_models.h"
#include "microwave/trunk_models.h"
#include "module/host_device.h"

namespace vorn::microwave {

inline constexpr float kCosmicBackground = 2.725f;  // K
inline constexpr int32_t kDihedralCosines = 257;
inline constexpr int32_t kDihedralAzimuths = 256;
inline constexpr int64_t kDihedralValues = 2LL * kDihedralCosines * kDihedralAzimuths;  // per trunk

// ---------------------------------------------------------------------------------------------------
// Response tables over the incidence cosine.

struct ResponseCell {
    int32_t row;   // lower row, 0 .. rows - 2
    float weight;  // of the upper row
};

// The cell of cosine mu in a table of `rows` >= 2 rows at mu_i = i / (rows - 1); mu is clamped to
// [0, 1], a NaN reads as 0.
VORN_HOST_DEVICE inline ResponseCell response_table_cell(float mu, int32_t rows) {
    const float m = fminf(fmaxf(mu, 0.0f), 1.0f);
    const float x = m * static_cast<float>(rows - 1);
    const float lower = fminf(floorf(x), static_cast<float>(rows - 2));
    return {static_cast<int32_t>(lower), x - lower};
}

VORN_HOST_DEVICE inline float interpolate_response(float lower, float upper, float weight) {
    return lower + (upper - lower) * weight;
}

// The cell of a dihedral table: incidence cosine rows as response_table_cell, azimuth columns wrapped.
struct DihedralCell {
    int32_t row;
    float row_weight;
    int32_t column;       // lower azimuth column
    int32_t next_column;  // upper azimuth column, wrapped
    float column_weight;
};

VORN_HOST_DEVICE inline DihedralCell dihedral_table_cell(float mu, float azimuth) {
    const ResponseCell r = response_table_cell(mu, kDihedralCosines);
    // Turns into [0, 1): a NaN or infinite azimuth reads as 0.
    float turns = azimuth / core::kTwoPi;
    turns = turns - floorf(turns);
    if (!(turns >= 0.0f && turns < 1.0f)) turns = 0.0f;
    const float x = turns * static_cast<float>(kDihedralAzimuths);
    const float lower = fminf(floorf(x), static_cast<float>(kDihedralAzimuths - 1));
    const int32_t column = static_cast<int32_t>(lower);
    return {r.row, r.weight, column, column + 1 < kDihedralAzimuths ? column + 1 : 0, x - lower};
}

// The specular part of a soil's reflectivity: the coherent reflectivity of its smooth table, at most
// the whole of it.
VORN_HOST_DEVICE inline float coherent_reflectivity(float total, float specular) {
    return fminf(fmaxf(specular, 0.0f), total);
}

// ---------------------------------------------------------------------------------------------------
// Atmosphere and vegetation crossings.

// Transmissivity of a slab of optical depth `tau` (at normal incidence) along a direction of cosine mu.
VORN_HOST_DEVICE inline float slab_transmissivity(float tau, float mu) { return expf(-tau / incidence_cosine(mu)); }

// What a ray of cosine mu sees leaving the scene: the cosmic background through the atmosphere and the
// atmosphere's own emission.
VORN_HOST_DEVICE inline float sky_brightness(float air_temperature, float tau, float mu) {
    const float t = slab_transmissivity(tau, mu);
    return kCosmicBackground * t + air_temperature * (1.0f - t);
}

// A scene brightness seen from above the atmosphere.
VORN_HOST_DEVICE inline float through_atmosphere(float brightness, float air_temperature, float transmissivity) {
    return brightness * transmissivity + air_temperature * (1.0f - transmissivity);
}

// ---------------------------------------------------------------------------------------------------
// Tabulated distributions.

struct TabulatedSample {
    int32_t bin;        // -1: the table has no positive total
    float probability;  // of the bin
    float remainder;    // position of u inside the bin, [0, 1)
};

// Draws a bin of a cumulative table of `count` values (normalised by its last value) with u in [0, 1].
VORN_HOST_DEVICE inline TabulatedSample sample_tabulated_cdf(const float* cdf, int32_t count, float u) {
    TabulatedSample s{-1, 0.0f, 0.0f};
    if (count < 1) return s;
    const float total = cdf[count - 1];
    if (!(total > 0.0f)) return s;
    const float target = fminf(fmaxf(u, 0.0f), 0.99999994f) * total;
    // first bin whose cumulative value exceeds the target
    int32_t lo = 0;
    int32_t hi = count - 1;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (cdf[mid] > target) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    const float below = lo > 0 ? cdf[lo - 1] : 0.0f;
    const float width = cdf[lo] - below;
    s.bin = lo;
    s.probability = width / total;
    s.remainder = width > 0.0f ? fminf(fmaxf((target - below) / width, 0.0f), 0.99999994f) : 0.5f;
    return s;
}

VORN_HOST_DEVICE inline TabulatedSample sample_cosine_cdf(const float* cosine_cdf, int64_t first, int32_t count,
                                                         float u) {
    return sample_tabulated_cdf(cosine_cdf + first, count, u);
}

VORN_HOST_DEVICE inline TabulatedSample sample_azimuth_cdf(const float* azimuth_cdf, int64_t first, int32_t count,
                                                          float u) {
    return sample_tabulated_cdf(azimuth_cdf + first, count, u);
}

// Bin of a direction cosine in `count` bins on [-1, 1]; a NaN reads as -1.
VORN_HOST_DEVICE inline int32_t lut_cosine_bin(float c, int32_t count) {
    const float x = (fminf(fmaxf(c, -1.0f), 1.0f) + 1.0f) * 0.5f * static_cast<float>(count);
    return static_cast<int32_t>(fminf(floorf(x), static_cast<float>(count - 1)));
}

// Bin of an azimuth difference in `count` bins on [0, 2 pi), wrapped; a NaN reads as 0.
VORN_HOST_DEVICE inline int32_t lut_azimuth_bin(float azimuth, int32_t count) {
    float turns = azimuth / core::kTwoPi;
    turns = turns - floorf(turns);
    if (!(turns >= 0.0f && turns < 1.0f)) turns = 0.0f;
    return static_cast<int32_t>(fminf(floorf(turns * static_cast<float>(count)), static_cast<float>(count - 1)));
}

// The cosine at position `remainder` inside bin `bin` of `count` on [-1, 1].
VORN_HOST_DEVICE inline float lut_cosine_of(int32_t bin, float remainder, int32_t count) {
    return fminf(fmaxf(-1.0f + 2.0f * (static_cast<float>(bin) + remainder) / static_cast<float>(count), -1.0f), 1.0f);
}

VORN_HOST_DEVICE inline float lut_azimuth_of(int32_t bin, float remainder, int32_t count) {
    return core::kTwoPi * (static_cast<float>(bin) + remainder) / static_cast<float>(count);
}

// ---------------------------------------------------------------------------------------------------
// Polarisation. The global basis of a direction of travel k: h = (-sin phi, cos phi, 0) (phi = 0 for a
// vertical k), v = h x k. A surface's local basis: h = n x k, normalised, v = h x k. Stokes vectors are
// (I_h, I_v, U, V) with U = 2 Re(E_h E_v*), V = 2 Im(E_h E_v*); Stokes matrices are row-major 4 x 4.

VORN_HOST_DEVICE inline Vec3f polarization_h(Vec3f k) {
    const float l = sqrtf(k.x * k.x + k.y * k.y);
    if (!(l > 0.0f)) return {0.0f, 1.0f, 0.0f};
    return {-k.y / l, k.x / l, 0.0f};
}

VORN_HOST_DEVICE inline Vec3f polarization_v(Vec3f h, Vec3f k) { return normalized(cross(h, k)); }

// h of the local basis of a surface of normal n, or the global h when k runs along n (normal
// incidence leaves the plane of incidence undefined, and every basis serves).
VORN_HOST_DEVICE inline Vec3f local_polarization_h(Vec3f n, Vec3f k) {
    const Vec3f h = cross(n, k);
    const float l = sqrtf(dot(h, h));
    if (!(l > 1e-6f)) return polarization_h(k);
    return {h.x / l, h.y / l, h.z / l};
}

struct StokesMatrix {
    float m[16];
};

// The Stokes matrix that re-expresses a vector of basis (h_from, v_from) in a basis of the same
// direction whose h is h_to.
VORN_HOST_DEVICE inline StokesMatrix stokes_rotation(Vec3f h_from, Vec3f v_from, Vec3f h_to) {
    float c = dot(h_to, h_from);
    float s = dot(h_to, v_from);
    const float l = sqrtf(c * c + s * s);
    if (l > 0.0f) {
        c /= l;
        s /= l;
    } else {
        c = 1.0f;
        s = 0.0f;
    }
    const float c2 = c * c;
    const float s2 = s * s;
    const float cs = c * s;
    return {{c2, s2, cs, 0.0f,  //
             s2, c2, -cs, 0.0f,  //
             -2.0f * cs, 2.0f * cs, c2 - s2, 0.0f,  //
             0.0f, 0.0f, 0.0f, 1.0f}};
}

// Diagonal of the Stokes matrix of a reflection or transmission of power fractions (a_h, a_v) that
// keeps the waves' coherence: the third and fourth components go with sqrt(a_h a_v).
VORN_HOST_DEVICE inline void coherent_stokes_diagonal(float a_h, float a_v, float out[4]) {
    const float g = sqrtf(fmaxf(a_h, 0.0f) * fmaxf(a_v, 0.0f));
    out[0] = a_h;
    out[1] = a_v;
    out[2] = g;
    out[3] = g;
}

// ---------------------------------------------------------------------------------------------------
// Random streams: ray i draws from PCG32 seeded with state 17 i + 31 and sequence 13 i + 7.

struct StreamSeed {
    uint64_t state;
    uint64_t sequence;
};

VORN_HOST_DEVICE inline StreamSeed microwave_ray_seed(uint32_t ray) {
    return {17ull * ray + 31ull, 13ull * ray + 7ull};
}

}  // namespace vorn::microwave
