#pragma once
// One microwave ray through a scene, passive (brightness temperatures T_h, T_v, U, V in K) or active
// (sigma_hh, sigma_hv, sigma_vh, sigma_vv per unit ground area): the path the Vulkan wavefront traces
// (described in microwave/wavefront.h), over a scene adapter that finds surfaces and evaluates their
// materials, so a device program and a host test walk the same steps.
//
// The adapter provides (index: the material's position within its kind):
//   bool closest(core::Vec3 point, core::Vec3 dir, MicrowaveSurface& s)
//        the closest surface between kTransportNear and kTransportFar along dir (a unit vector), with
//        its material's kind and index; false for none
//   void soil_emission(int32_t soil, float mu, float out[4])    T_h, T_v (K), R_h, R_v
//   Reflectivities soil_smooth(int32_t soil, float mu)          coherent reflectivities C_h, C_v
//   void soil_backscatter(int32_t soil, float mu, float out[4])  sigma_hh, sigma_hv, sigma_vh, sigma_vv
//   void trunk_emission(int32_t trunk, float mu, float out[4])   T_h, T_v (K), Gamma_h, Gamma_v
//   MicrowaveVegetation vegetation(int32_t vegetation)
//   MicrowaveLut vegetation_lut(int32_t vegetation), MicrowaveLut trunk_lut(int32_t trunk)
//        scattering tables; present false without them
//   Reflectivities trunk_ground(int32_t trunk, int32_t soil, core::Vec3 ground_normal, core::Vec3 dir)
//        (HH, VV) of the trunk-ground double bounce of a ray along dir whose mirror meets the soil
#include <math.h>
#include <stdint.h>

#include "core/medium_transport.h"
#include "core/scene_records.h"
#include "core/sampling.h"
#include "core/vec3.h"
#include "microwave/wavefront.h"
#include "module/host_device.h"

namespace vorn::microwave {

inline constexpr int32_t kMicrowaveNone = 0;
inline constexpr int32_t kMicrowaveSoilKind = 1;
inline constexpr int32_t kMicrowaveVegetationKind = 2;
inline constexpr int32_t kMicrowaveTrunkKind = 3;
inline constexpr int32_t kMicrowaveMaxSteps = 256;  // segments of one path, transparent crossings included
inline constexpr float kMicrowaveLargestCoordinate = 1.844e18f;

struct MicrowaveSurface {
    float t = 0.0f;           // distance along the ray
    int32_t kind = 0;         // kMicrowaveNone: transparent
    int32_t index = -1;       // within its kind
    core::Vec3 normal{};      // world-space unit normal of the triangle, on either side
};

struct MicrowaveVegetation {
    float tau_h;
    float tau_v;
    float omega;        // single-scattering albedo
    float temperature;  // K
    float eps_re;       // dielectric of the element, e' + j e''
    float eps_im;
};

struct MicrowaveLut {
    bool present = false;
    int32_t n_cti = 0;
    int32_t n_cts = 0;
    int32_t n_dphi = 0;
    const float* mueller = nullptr;      // n_cti x n_cts x n_dphi row-major 4 x 4
    const float* cosine_cdf = nullptr;   // n_cti x n_cts
    const float* azimuth_cdf = nullptr;  // n_cti x n_cts x n_dphi
};

// Row-major 4 x 4 Stokes matrices and vectors.
struct Stokes4 {
    float v[4];
};

VORN_HOST_DEVICE inline StokesMatrix stokes_identity() {
    return {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
}

VORN_HOST_DEVICE inline StokesMatrix stokes_product(const StokesMatrix& a, const StokesMatrix& b) {
    StokesMatrix r;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            float s = 0.0f;
            for (int k = 0; k < 4; ++k) s += a.m[4 * i + k] * b.m[4 * k + j];
            r.m[4 * i + j] = s;
        }
    }
    return r;
}

// a times diag(d) / scale
VORN_HOST_DEVICE inline StokesMatrix stokes_scale_columns(const StokesMatrix& a, const float d[4], float scale) {
    StokesMatrix r;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) r.m[4 * i + j] = a.m[4 * i + j] * (d[j] / scale);
    }
    return r;
}

// sum += P (a, b, 0, 0)
VORN_HOST_DEVICE inline void add_unpolarised(float sum[4], const StokesMatrix& p, float a, float b) {
    for (int i = 0; i < 4; ++i) sum[i] += p.m[4 * i] * a + p.m[4 * i + 1] * b;
}

VORN_HOST_DEVICE inline Vec3f to_vec3f(core::Vec3 v) { return {v.x, v.y, v.z}; }

// Stokes matrix of a vector in the local basis of (n, k) re-expressed in the global basis of k.
VORN_HOST_DEVICE inline StokesMatrix local_to_global(core::Vec3 n, core::Vec3 k) {
    const Vec3f kf = to_vec3f(k);
    const Vec3f h_local = local_polarization_h(to_vec3f(n), kf);
    return stokes_rotation(h_local, polarization_v(h_local, kf), polarization_h(kf));
}

VORN_HOST_DEVICE inline StokesMatrix global_to_local(core::Vec3 n, core::Vec3 k) {
    const Vec3f kf = to_vec3f(k);
    const Vec3f h_global = polarization_h(kf);
    return stokes_rotation(h_global, polarization_v(h_global, kf), local_polarization_h(to_vec3f(n), kf));
}

// The Mueller matrix from incidence along k_i to scattering along k_s, in their global bases.
VORN_HOST_DEVICE inline StokesMatrix lut_mueller(const MicrowaveLut& l, core::Vec3 k_i, core::Vec3 k_s) {
    const int32_t i = lut_cosine_bin(k_i.z, l.n_cti);
    const int32_t j = lut_cosine_bin(k_s.z, l.n_cts);
    const int32_t k = lut_azimuth_bin(atan2f(k_s.y, k_s.x) - atan2f(k_i.y, k_i.x), l.n_dphi);
    const int64_t at = ((static_cast<int64_t>(i) * l.n_cts + j) * l.n_dphi + k) * 16;
    StokesMatrix m;
    for (int r = 0; r < 16; ++r) m.m[r] = l.mueller[at + r];
    return m;
}

VORN_HOST_DEVICE inline bool microwave_traceable(core::Vec3 origin, core::Vec3 direction) {
    return fabsf(origin.x) <= kMicrowaveLargestCoordinate && fabsf(origin.y) <= kMicrowaveLargestCoordinate &&
           fabsf(origin.z) <= kMicrowaveLargestCoordinate && fabsf(direction.x) <= kMicrowaveLargestCoordinate &&
           fabsf(direction.y) <= kMicrowaveLargestCoordinate && fabsf(direction.z) <= kMicrowaveLargestCoordinate;
}

VORN_HOST_DEVICE inline core::Vec3 microwave_reflect(core::Vec3 d, core::Vec3 n) { return d - n * (2.0f * dot(d, n)); }

// Unit direction of a ray, false for a ray of no length or with values no trace can take.
VORN_HOST_DEVICE inline bool microwave_ray_direction(core::Vec3 origin, core::Vec3 d, core::Vec3& direction) {
    const float l = sqrtf(dot(d, d));
    const bool valid = l > 0.0f && !isinf(l) && microwave_traceable(origin, d);
    direction = valid ? d / l : core::Vec3{0.0f, 0.0f, 1.0f};
    return valid;
}

// Distance to the wall of the periodic tile [0, x] x [0, y] that the path leaves through and its axis
// (0 x, 1 y, -1 none): periodic_exit_distance, the tile step of every path.
VORN_HOST_DEVICE inline float microwave_tile_wall(const backend::RepetitiveConfig& tiling, core::Vec3 origin,
                                                  core::Vec3 direction, int32_t& axis) {
    const core::PeriodicExit exit = core::periodic_exit_distance(tiling, origin, direction);
    axis = exit.axis;
    return exit.distance;
}

// --- the steps of a path at one surface --------------------------------------------------------------

// A vegetation slab met by a passive path at incidence cosine mu: crossed with the probability of its mean
// transmissivity (p scaled by the transmissivities over it; true), else intercepted (p scaled by the
// interceptions over their mean; false).
VORN_HOST_DEVICE inline bool microwave_vegetation_crossing(core::Pcg32& rng, StokesMatrix& p, float tau_h, float tau_v,
                                                           float mu) {
    const float t_h = slab_transmissivity(tau_h, mu);
    const float t_v = slab_transmissivity(tau_v, mu);
    const float p_h = 1.0f - t_h;
    const float p_v = 1.0f - t_v;
    const float p_mean = 0.5f * (p_h + p_v);
    float diag[4];
    if (p_mean < 1.0f && rng.next_float() >= p_mean) {
        coherent_stokes_diagonal(t_h, t_v, diag);
        p = stokes_scale_columns(p, diag, 1.0f - p_mean);
        return true;
    }
    coherent_stokes_diagonal(p_h, p_v, diag);
    p = stokes_scale_columns(p, diag, p_mean);
    return false;
}

// Scattering by vegetation with tables: a new direction drawn from them, and p times the Mueller matrix
// from it to the way the path came, over the draw's density. False when the tables give no direction.
VORN_HOST_DEVICE inline bool microwave_lut_scatter(const MicrowaveLut& lut, core::Pcg32& rng, StokesMatrix& p,
                                                   core::Vec3& dir) {
    const int32_t ci = lut_cosine_bin(dir.z, lut.n_cti);
    const TabulatedSample cs =
        sample_cosine_cdf(lut.cosine_cdf, static_cast<int64_t>(ci) * lut.n_cts, lut.n_cts, rng.next_float());
    if (cs.bin < 0) return false;
    const TabulatedSample az =
        sample_azimuth_cdf(lut.azimuth_cdf, (static_cast<int64_t>(ci) * lut.n_cts + cs.bin) * lut.n_dphi,
                           lut.n_dphi, rng.next_float());
    if (az.bin < 0) return false;
    const float c = lut_cosine_of(cs.bin, cs.remainder, lut.n_cts);
    const float phi = atan2f(dir.y, dir.x) + lut_azimuth_of(az.bin, az.remainder, lut.n_dphi);
    const float s = sqrtf(fmaxf(0.0f, 1.0f - c * c));
    const core::Vec3 w{s * cosf(phi), s * sinf(phi), c};
    const float density = cs.probability * az.probability * static_cast<float>(lut.n_cts) *
                          static_cast<float>(lut.n_dphi) / (2.0f * core::kTwoPi);
    if (!(density > 0.0f)) return false;
    const StokesMatrix m = lut_mueller(lut, -w, -dir);
    const float unit[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    p = stokes_product(p, stokes_scale_columns(m, unit, density));
    dir = w;
    return true;
}

// Scattering by vegetation without tables: a dielectric sheet of albedo omega and dielectric e' + j e''
// reflects Gamma and transmits the rest of what it scatters. n faces where the path came from; mu is
// |dir . n|.
VORN_HOST_DEVICE inline void microwave_sheet_scatter(core::Pcg32& rng, StokesMatrix& p, core::Vec3& dir, core::Vec3 n,
                                                     float mu, float omega, float eps_re, float eps_im) {
    const Reflectivities g = fresnel_reflectivities(mu, ComplexF{eps_re, -eps_im});
    const float q = 0.5f * (g.h + g.v);
    const core::Vec3 k_out = -dir;
    const StokesMatrix out_basis = local_to_global(n, k_out);
    float diag[4];
    if (q > 0.0f && (q >= 1.0f || rng.next_float() < q)) {
        const core::Vec3 r = microwave_reflect(dir, n);
        coherent_stokes_diagonal(omega * g.h, omega * g.v, diag);
        p = stokes_product(stokes_scale_columns(stokes_product(p, out_basis), diag, q), global_to_local(n, -r));
        dir = r;
    } else {
        coherent_stokes_diagonal(omega * (1.0f - g.h), omega * (1.0f - g.v), diag);
        p = stokes_product(stokes_scale_columns(stokes_product(p, out_basis), diag, 1.0f - q),
                           global_to_local(n, k_out));
    }
}

// Reflection of a passive path at soil or a trunk of reflectivities (r_h, r_v), of which (specular_h,
// specular_v) coherent: specular with their share q, else diffuse with the rest. p_local is the
// throughput in the surface's local basis, n faces where the path came from; p becomes the throughput
// along next_dir. False when the surface reflects nothing.
VORN_HOST_DEVICE inline bool microwave_surface_reflection(core::Pcg32& rng, const StokesMatrix& p_local, float r_h,
                                                          float r_v, float specular_h, float specular_v,
                                                          core::Vec3 n, core::Vec3 dir, StokesMatrix& p,
                                                          core::Vec3& next_dir) {
    const float total = r_h + r_v;
    if (!(total > 0.0f)) return false;
    const float q = (specular_h + specular_v) / total;
    float diag[4];
    float scale;
    if (q > 0.0f && (q >= 1.0f || rng.next_float() < q)) {
        next_dir = microwave_reflect(dir, n);
        coherent_stokes_diagonal(specular_h, specular_v, diag);
        scale = q;
    } else {
        const core::OrthonormalFrame frame = core::make_onb(n);
        const float u1 = rng.next_float();
        next_dir = core::to_world(frame, core::sample_cosine_hemisphere(u1, rng.next_float()));
        diag[0] = r_h - specular_h;
        diag[1] = r_v - specular_v;
        diag[2] = 0.0f;
        diag[3] = 0.0f;
        scale = 1.0f - q;
    }
    p = stokes_product(stokes_scale_columns(p_local, diag, scale), global_to_local(n, -next_dir));
    return true;
}

// The atmosphere in front of a downward passive path that met the scene: the brightness through it and
// its own emission.
VORN_HOST_DEVICE inline void microwave_passive_atmosphere(float sum[4], bool scene_seen, float first_z,
                                                          float air_temperature, float atm_tau) {
    if (!(scene_seen && first_z < 0.0f)) return;
    const float t = slab_transmissivity(atm_tau, first_z);
    sum[0] = through_atmosphere(sum[0], air_temperature, t);
    sum[1] = through_atmosphere(sum[1], air_temperature, t);
    sum[2] *= t;
    sum[3] *= t;
}

// (hh, hv, vh, vv) two-way transmissivities of the one-way t_h, t_v: receive polarisation first.
VORN_HOST_DEVICE inline void microwave_two_way(float t_h, float t_v, float out[4]) {
    out[0] = t_h * t_h;
    out[1] = t_h * t_v;
    out[2] = t_v * t_h;
    out[3] = t_v * t_v;
}

// Backscatter sigma of soil met at incidence cosine mu, per unit area across an active ray of cosine mu_ray.
VORN_HOST_DEVICE inline void add_soil_backscatter(float sum[4], const float two_way[4], const float sigma[4],
                                                  float mu_ray, float mu) {
    for (int k = 0; k < 4; ++k) sum[k] += two_way[k] * sigma[k] * (mu_ray / mu);
}

// Backscatter of vegetation with tables: the Mueller matrix m back along the ray, on the intercepted
// parts (i_h, i_v).
VORN_HOST_DEVICE inline void add_vegetation_backscatter(float sum[4], const float two_way[4], const StokesMatrix& m,
                                                        float i_h, float i_v, float mu_ray) {
    const float four_pi_mu = 2.0f * core::kTwoPi * mu_ray;
    sum[0] += two_way[0] * four_pi_mu * m.m[0] * i_h;
    sum[1] += two_way[1] * four_pi_mu * m.m[1] * i_v;
    sum[2] += two_way[2] * four_pi_mu * m.m[4] * i_h;
    sum[3] += two_way[3] * four_pi_mu * m.m[5] * i_v;
}

VORN_HOST_DEVICE inline void add_trunk_backscatter(float sum[4], const float two_way[4], const StokesMatrix& m,
                                                   float mu_ray) {
    const float four_pi_mu = 2.0f * core::kTwoPi * mu_ray;
    sum[0] += two_way[0] * four_pi_mu * m.m[0];
    sum[1] += two_way[1] * four_pi_mu * m.m[1];
    sum[2] += two_way[2] * four_pi_mu * m.m[4];
    sum[3] += two_way[3] * four_pi_mu * m.m[5];
}

// The trunk-ground double bounce (HH, VV), like-polarised only.
VORN_HOST_DEVICE inline void add_trunk_ground_backscatter(float sum[4], const float two_way[4], Reflectivities bounce,
                                                          float mu_ray) {
    sum[0] += two_way[0] * bounce.h * mu_ray;
    sum[3] += two_way[3] * bounce.v * mu_ray;
}

// The atmosphere's two-way transmissivity in front of a downward active ray that met the scene.
VORN_HOST_DEVICE inline void microwave_active_atmosphere(float sum[4], bool scene_seen, float z, float atm_tau) {
    if (!(scene_seen && z < 0.0f)) return;
    const float t = slab_transmissivity(atm_tau, z);
    for (int k = 0; k < 4; ++k) sum[k] *= t * t;
}

// The path's walk through the periodic tile: the walls it has crossed so far.
struct MicrowaveTileWalk {
    backend::RepetitiveConfig tiling;
    uint32_t crossings = 0;
};

// The next surface along a path: through tile walls while the path may still cross them (the point
// then moves to the opposite wall). False when the path leaves the scene.
template <class Scene>
VORN_HOST_DEVICE bool microwave_next_surface(const Scene& scene, MicrowaveTileWalk& walk, core::Vec3& point,
                                             core::Vec3 direction, MicrowaveSurface& h) {
    const backend::RepetitiveConfig& tiling = walk.tiling;
    const bool tiled = tiling.num_repetitions > 0 && tiling.scene_x_size > 0.0f && tiling.scene_y_size > 0.0f;
    for (int32_t step = 0; step < kMicrowaveMaxSteps; ++step) {
        h = MicrowaveSurface{};
        h.t = core::kTransportFar;
        const bool hit = microwave_traceable(point, direction) && scene.closest(point, direction, h);
        if (!tiled) return hit;
        int32_t axis;
        const float wall = microwave_tile_wall(tiling, point, direction, axis);
        const bool crossing_left = walk.crossings < static_cast<uint32_t>(tiling.num_repetitions) && axis != -1;
        if (!core::tile_wall_comes_first(crossing_left, hit, h.t, false, wall)) return hit;
        point = core::tile_reentry_origin(tiling, point + direction * wall, direction, axis);
        ++walk.crossings;
    }
    return false;
}

// Backward path of a passive ray: the emission of every interaction through the throughput so far, then
// the atmosphere in front of a downward ray that met the scene.
template <class Scene>
VORN_HOST_DEVICE void trace_microwave_passive(const Scene& scene, const backend::RepetitiveConfig& tiling,
                                              core::Vec3 origin, core::Vec3 d, int32_t max_depth,
                                              float air_temperature, float atm_tau, core::Pcg32& rng, float out[4]) {
    for (int k = 0; k < 4; ++k) out[k] = 0.0f;
    core::Vec3 dir;
    if (!microwave_ray_direction(origin, d, dir)) return;
    const float first_z = dir.z;
    bool scene_seen = false;
    core::Vec3 point = origin;
    MicrowaveTileWalk walk{tiling, 0};
    StokesMatrix p = stokes_identity();
    float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    int32_t depth = 0;
    for (int32_t step = 0; step < kMicrowaveMaxSteps; ++step) {
        MicrowaveSurface h;
        if (!microwave_next_surface(scene, walk, point, dir, h)) {
            const float sky = sky_brightness(air_temperature, atm_tau, dir.z);
            add_unpolarised(sum, p, sky, sky);
            break;
        }
        if (step == 0) scene_seen = true;
        const core::Vec3 hit = point + dir * h.t;
        if (h.kind == kMicrowaveNone) {
            point = hit + dir * core::kPastSurface;
            continue;
        }
        const core::Vec3 n = dot(h.normal, dir) < 0.0f ? h.normal : -h.normal;  // towards where the ray came from
        const float mu = fabsf(dot(dir, n));

        if (h.kind == kMicrowaveVegetationKind) {
            const MicrowaveVegetation v = scene.vegetation(h.index);
            if (microwave_vegetation_crossing(rng, p, v.tau_h, v.tau_v, mu)) {
                point = hit + dir * core::kPastSurface;
                continue;
            }
            const float emitted = (1.0f - v.omega) * v.temperature;
            add_unpolarised(sum, p, emitted, emitted);
            if (++depth >= max_depth) break;
            const MicrowaveLut lut = scene.vegetation_lut(h.index);
            if (lut.present) {
                if (!microwave_lut_scatter(lut, rng, p, dir)) break;
            } else {
                microwave_sheet_scatter(rng, p, dir, n, mu, v.omega, v.eps_re, v.eps_im);
            }
            point = hit + dir * core::kPastSurface;
            continue;
        }

        // Soil or trunk: emission and reflection in the surface's local basis.
        float row[4];
        if (h.kind == kMicrowaveSoilKind) {
            scene.soil_emission(h.index, mu, row);
        } else {
            scene.trunk_emission(h.index, mu, row);
        }
        const StokesMatrix p_local = stokes_product(p, local_to_global(n, -dir));
        add_unpolarised(sum, p_local, row[0], row[1]);
        if (++depth >= max_depth) break;
        float specular_h = row[2];
        float specular_v = row[3];
        if (h.kind == kMicrowaveSoilKind) {
            const Reflectivities smooth = scene.soil_smooth(h.index, mu);
            specular_h = coherent_reflectivity(row[2], smooth.h);
            specular_v = coherent_reflectivity(row[3], smooth.v);
        }
        core::Vec3 next_dir;
        if (!microwave_surface_reflection(rng, p_local, row[2], row[3], specular_h, specular_v, n, dir, p, next_dir)) {
            break;
        }
        point = core::offset_ray_origin(hit, n, next_dir);
        dir = next_dir;
    }
    microwave_passive_atmosphere(sum, scene_seen, first_z, air_temperature, atm_tau);
    for (int k = 0; k < 4; ++k) out[k] = sum[k];
}

// The trunk-ground double bounce: the ray mirrored about the horizontal meets the soil.
template <class Scene>
VORN_HOST_DEVICE Reflectivities microwave_trunk_ground(const Scene& scene, MicrowaveTileWalk& walk, int32_t trunk,
                                                      core::Vec3 p, core::Vec3 dir) {
    if (!(dir.z < 0.0f)) return {0.0f, 0.0f};
    const core::Vec3 to_ground{-dir.x, -dir.y, dir.z};
    core::Vec3 point = p + to_ground * core::kPastSurface;
    for (int32_t step = 0; step < kMicrowaveMaxSteps; ++step) {
        MicrowaveSurface h;
        if (!microwave_next_surface(scene, walk, point, to_ground, h)) return {0.0f, 0.0f};
        if (h.kind == kMicrowaveNone || h.kind == kMicrowaveVegetationKind) {
            point = point + to_ground * (h.t + core::kPastSurface);
            continue;
        }
        if (h.kind != kMicrowaveSoilKind) return {0.0f, 0.0f};
        return scene.trunk_ground(trunk, h.index, h.normal, dir);
    }
    return {0.0f, 0.0f};
}

// Single-bounce backscatter of every surface along an active ray up to the first soil or trunk, each
// through the one-way transmissivities of the vegetation in front of it, twice; then the atmosphere's
// two-way transmissivity in front of a downward ray that met the scene.
template <class Scene>
VORN_HOST_DEVICE void trace_microwave_active(const Scene& scene, const backend::RepetitiveConfig& tiling,
                                             core::Vec3 origin, core::Vec3 d, float atm_tau, float out[4]) {
    for (int k = 0; k < 4; ++k) out[k] = 0.0f;
    core::Vec3 dir;
    if (!microwave_ray_direction(origin, d, dir)) return;
    core::Vec3 point = origin;
    MicrowaveTileWalk walk{tiling, 0};
    float t_h = 1.0f;  // one-way transmissivities
    float t_v = 1.0f;
    float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    bool scene_seen = false;
    const float mu_ray = incidence_cosine(dir.z);
    for (int32_t step = 0; step < kMicrowaveMaxSteps; ++step) {
        MicrowaveSurface h;
        if (!microwave_next_surface(scene, walk, point, dir, h)) break;
        if (step == 0) scene_seen = true;
        const core::Vec3 hit = point + dir * h.t;
        point = hit + dir * core::kPastSurface;
        if (h.kind == kMicrowaveNone) continue;
        const float mu = incidence_cosine(dot(dir, h.normal));
        float two_way[4];
        microwave_two_way(t_h, t_v, two_way);
        if (h.kind == kMicrowaveSoilKind) {
            float sigma[4];
            scene.soil_backscatter(h.index, mu, sigma);
            add_soil_backscatter(sum, two_way, sigma, mu_ray, mu);
            break;
        }
        if (h.kind == kMicrowaveVegetationKind) {
            const MicrowaveVegetation v = scene.vegetation(h.index);
            const float cross_h = slab_transmissivity(v.tau_h, mu);
            const float cross_v = slab_transmissivity(v.tau_v, mu);
            const MicrowaveLut lut = scene.vegetation_lut(h.index);
            if (lut.present) {
                add_vegetation_backscatter(sum, two_way, lut_mueller(lut, dir, -dir), 1.0f - cross_h, 1.0f - cross_v,
                                           mu_ray);
            }
            t_h *= cross_h;
            t_v *= cross_v;
            continue;
        }
        // a trunk
        const MicrowaveLut lut = scene.trunk_lut(h.index);
        if (lut.present) add_trunk_backscatter(sum, two_way, lut_mueller(lut, dir, -dir), mu_ray);
        add_trunk_ground_backscatter(sum, two_way, microwave_trunk_ground(scene, walk, h.index, hit, dir), mu_ray);
        break;
    }
    microwave_active_atmosphere(sum, scene_seen, dir.z, atm_tau);
    for (int k = 0; k < 4; ++k) out[k] = sum[k];
}

}  // namespace vorn::microwave
