#pragma once
// Trunk terms of the microwave workflows: moist-wood permittivity, trunk-surface emission and the
// trunk-ground double bounce, a finite dielectric cylinder (infinite-cylinder series with a length
// factor) followed by a coherent reflection on the rough soil. Single precision except the cylinder
// series and its Bessel functions, which run in double precision.
#include <cmath>

#include "microwave/bessel.h"
#include "microwave/complex_math.h"
#include "microwave/soil_models.h"
#include "module/host_device.h"

namespace vorn::microwave {

// One trunk material: the 7 values of a trunk parameter row, in row order.
struct TrunkRecord {
    float radius;       // m
    float length;       // m
    float moisture;     // half of it is the water volume fraction
    float temperature;  // K
    float axis_x;
    float axis_y;
    float axis_z;
};

VORN_HOST_DEVICE inline TrunkRecord trunk_record_from(const float* v) {
    return {v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
}

// Two water components (bound up to 12 %, free beyond) in a dry-wood background of permittivity 1.5.
VORN_HOST_DEVICE inline ComplexF wood_permittivity(float f, float moisture, float temperature, float water_scale) {
    const float volume = moisture * water_scale;
    const float v_b = fminf(volume, 0.12f);
    const float v_f = fmaxf(volume - 0.12f, 0.0f);
    const float t = temperature - 273.15f;
    const float omega = core::kTwoPi * f;
    const float eps_w0 = 88.045f - 0.4147f * t + 6.295e-4f * t * t + 1.075e-5f * t * t * t;
    const float x = omega * (1.1109e-10f - 3.824e-12f * t + 6.938e-14f * t * t - 5.096e-16f * t * t * t);
    const float free_re = 4.9f + (eps_w0 - 4.9f) / (1.0f + x * x);
    const float free_im = (eps_w0 - 4.9f) * x / (1.0f + x * x);
    const float y = omega * 4e-11f;
    const float bound_re = 4.9f + 52.8f / (1.0f + y * y);
    const float bound_im = 52.8f * y / (1.0f + y * y);
    return {1.5f + v_f * (free_re - 1.0f) + v_b * (bound_re - 1.5f), v_f * free_im + v_b * bound_im};
}

// Trunk-surface emission at cosine c: (T_bh, T_bv, R_h, R_v).
VORN_HOST_DEVICE inline void trunk_emission(float f, float moisture, float temperature, float c, float out[4]) {
    const Reflectivities g =
        fresnel_reflectivities(incidence_cosine(c), conj(wood_permittivity(f, moisture, temperature, 0.5f)));
    out[0] = (1.0f - g.h) * temperature;
    out[1] = (1.0f - g.v) * temperature;
    out[2] = g.h;
    out[3] = g.v;
}

// The series keeps 31 terms (n = 0 .. 30) for small cylinders and grows with the size parameter x as
// x + 4.05 x^(1/3) + 2 beyond; cylinders larger than kMaxCylinderSize are refused.
inline constexpr int kMinCylinderTerms = 31;
inline constexpr int kMaxCylinderTerms = 256;
inline constexpr double kMaxCylinderSize = 229.0;
// The highest starting order of the series' Bessel recurrences: miller_start_order(kMaxCylinderSize,
// kMaxCylinderTerms + 1), the largest argument and count a series asks for.
inline constexpr int kMaxCylinderMillerStart = 344;

// Number of series terms for size parameter x, or 0 when x is too large for the series.
VORN_HOST_DEVICE inline int cylinder_series_terms(double size) {
    if (size > kMaxCylinderSize) return 0;
    const double needed = std::ceil(size + 4.05 * std::cbrt(size) + 2.0);
    return needed > kMinCylinderTerms ? static_cast<int>(needed) : kMinCylinderTerms;
}

// Series coefficients T1, T2, T3 of a dielectric cylinder of radius a at incidence angle zeta (from the
// plane normal to the axis) and azimuth difference phi. Returns false, leaving t untouched, when the
// cylinder is too large for the series.
VORN_HOST_DEVICE inline bool cylinder_series_coefficients(float f, float a, ComplexF eps, float zeta, float phi,
                                                          ComplexF t[3]) {
    const double u = std::sin(static_cast<double>(zeta));
    const double w = std::cos(static_cast<double>(zeta));
    if (std::fabs(w) < 1e-6) {
        t[0] = t[1] = t[2] = {0.0f, 0.0f};
        return true;
    }
    const double k0a = 2.0 * core::kPiDouble * static_cast<double>(f) / 2.998e8 * static_cast<double>(a);
    const ComplexD e{eps.re, std::fabs(static_cast<double>(eps.im))};
    const double x0 = k0a * w;
    const ComplexD d{e.re - u * u, e.im};
    const ComplexD s = principal_sqrt(d);  // Im d >= 0, so Im s >= 0
    const ComplexD x1 = k0a * s;
    const ComplexD one{1.0, 0.0};
    const ComplexD q = (u / k0a) * (one / d - ComplexD{1.0 / (w * w), 0.0});

    const int terms = cylinder_series_terms(std::fmax(std::fabs(x0), magnitude(x1)));
    if (terms == 0) return false;
    // J_n(x0), Y_n(x0) and J_n(x1) for n = 0 .. terms, one order after the other: arrays of all of them
    // took 8 KB of every device thread's stack.
    auto jx = bessel_j_real_sequence<kMaxCylinderMillerStart>(x0, terms + 1);
    BesselYSequence yx(x0);
    auto jz = bessel_j_complex_sequence<kMaxCylinderMillerStart>(x1, terms + 1);

    const ComplexD e_over_s = e / s;
    const ComplexD one_over_s = one / s;
    ComplexD t1{0.0, 0.0}, t2{0.0, 0.0}, t3{0.0, 0.0};
    for (int n = 0; n < terms; ++n) {
        if (n > 0) yx.advance();
        const double jx_n = jx(n);
        const double jx_next = jx(n + 1);
        const double yx_n = yx.current();
        const double yx_next = yx.next();
        // Y_n grows without bound at high order when x0 is small; such terms are negligible and would
        // only overflow into NaN.
        if (!(std::fabs(yx_next) < 1e150)) break;
        const ComplexD jz_n = jz(n);
        const ComplexD jz_next = jz(n + 1);
        const double nd = static_cast<double>(n);
        const double j0 = jx_n;
        const double j0p = (nd / x0) * jx_n - jx_next;
        const ComplexD h{jx_n, yx_n};
        const ComplexD hp{j0p, (nd / x0) * yx_n - yx_next};
        const ComplexD j1 = jz_n;
        const ComplexD j1p = (ComplexD{nd, 0.0} / x1) * jz_n - jz_next;
        const ComplexD a_n = e_over_s * j1p * j0 - j1 * (j0p / w);
        const ComplexD b_n = one_over_s * j1p * j0 - j1 * (j0p / w);
        const ComplexD v_n = e_over_s * j1p * h - j1 * hp / w;
        const ComplexD m_n = one_over_s * j1p * h - j1 * hp / w;
        const ComplexD nq = nd * q;
        const ComplexD q_n = nq * j1 * h;
        const ComplexD p_n = nq * nq * j1 * j1 * j0 * h;
        const ComplexD r_n = v_n * m_n - q_n * q_n;
        if (norm(r_n) <= 1e-60) continue;
        const ComplexD an = (p_n - m_n * a_n) / r_n;
        const ComplexD bn = (p_n - v_n * b_n) / r_n;
        const double sign = (n % 2 == 0) ? 1.0 : -1.0;
        const double en = n == 0 ? 1.0 : 2.0;
        const double cos_n = std::cos(nd * static_cast<double>(phi));
        t1 = t1 + (sign * en * cos_n) * an;
        t2 = t2 + (sign * en * cos_n) * bn;
        if (n >= 1) {
            const ComplexD cn = times_i((2.0 / (core::kPiDouble * x0)) * nq) * j1 * j1 / (r_n * w);
            t3 = t3 + times_i((sign * 2.0 * std::sin(nd * static_cast<double>(phi))) * cn);
        }
    }
    t[0] = {static_cast<float>(t1.re), static_cast<float>(t1.im)};
    t[1] = {static_cast<float>(t2.re), static_cast<float>(t2.im)};
    t[2] = {static_cast<float>(t3.re), static_cast<float>(t3.im)};
    return true;
}

struct Vec3f {
    float x, y, z;
};

VORN_HOST_DEVICE inline float dot(Vec3f a, Vec3f b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
VORN_HOST_DEVICE inline Vec3f cross(Vec3f a, Vec3f b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
// A zero vector stays zero: directions along the trunk axis leave the local bases undefined, and
// such rows then scatter nothing instead of turning into NaN.
VORN_HOST_DEVICE inline Vec3f normalized(Vec3f a) {
    const float l = sqrtf(dot(a, a));
    if (!(l > 0.0f)) return {0.0f, 0.0f, 0.0f};
    return {a.x / l, a.y / l, a.z / l};
}
VORN_HOST_DEVICE inline Vec3f direction_from_angles(float theta, float phi) {
    return {sinf(theta) * cosf(phi), sinf(theta) * sinf(phi), cosf(theta)};
}
VORN_HOST_DEVICE inline float clamp_cosine(float c) { return fminf(fmaxf(c, -1.0f), 1.0f); }

// Scattering amplitudes S_vv, S_vh, S_hv, S_hh (scattered, incident) of a finite dielectric cylinder
// for incidence along (theta_t, phi_t), scattering along (theta_g, phi_g), in the global h/v bases.
// Returns false when the cylinder is too large for the series.
VORN_HOST_DEVICE inline bool cylinder_scattering_matrix(float theta_t, float phi_t, float theta_g, float phi_g,
                                                        float theta_axis, float phi_axis, float f, float a,
                                                        float length, ComplexF eps, ComplexF s[4]) {
    const Vec3f kt = direction_from_angles(theta_t, phi_t);
    const Vec3f kg = direction_from_angles(theta_g, phi_g);
    const Vec3f axis = direction_from_angles(theta_axis, phi_axis);
    const Vec3f h_t{-sinf(phi_t), cosf(phi_t), 0.0f};
    const Vec3f v_t = normalized(cross(h_t, kt));
    const Vec3f h_g{-sinf(phi_g), cosf(phi_g), 0.0f};
    const Vec3f v_g = normalized(cross(h_g, kg));
    const Vec3f h_loc_t = normalized(cross(axis, kt));
    const Vec3f v_loc_t = normalized(cross(h_loc_t, kt));
    const Vec3f h_loc_g = normalized(cross(axis, kg));
    const Vec3f v_loc_g = normalized(cross(h_loc_g, kg));
    const Vec3f theta_hat{cosf(phi_axis) * cosf(theta_axis), sinf(phi_axis) * cosf(theta_axis), -sinf(theta_axis)};
    const Vec3f phi_hat = normalized(cross(axis, theta_hat));

    const float c_i = clamp_cosine(dot(axis, kt));
    const float c_s = clamp_cosine(dot(axis, kg));
    const float zeta = core::kPi / 2.0f - acosf(-c_i);
    const float beta_s = acosf(c_s);

    float pi_x = -dot(theta_hat, kt), pi_y = -dot(phi_hat, kt);
    float ps_x = dot(theta_hat, kg), ps_y = dot(phi_hat, kg);
    const float li = sqrtf(pi_x * pi_x + pi_y * pi_y);
    const float ls = sqrtf(ps_x * ps_x + ps_y * ps_y);
    if (li > 0.0f) {
        pi_x /= li;
        pi_y /= li;
    }
    if (ls > 0.0f) {
        ps_x /= ls;
        ps_y /= ls;
    }
    float phi = acosf(clamp_cosine(ps_x * pi_x + ps_y * pi_y));
    if (ps_y * pi_x - ps_x * pi_y < 0.0f) phi = -phi;

    ComplexF t[3];
    if (!cylinder_series_coefficients(f, a, eps, fabsf(zeta), phi, t)) return false;

    const float k0 = core::kTwoPi * f / kSpeedOfLight;
    const float d = c_s - c_i;
    float sinc = 1.0f;
    if (fabsf(d) >= 0.01f) {
        const float x = d * k0 * length / 2.0f;
        sinc = sinf(x) / x;
    }
    const float prefactor = -(length * sinf(beta_s)) / (core::kPi * cosf(zeta)) * sinc;

    const Vec3f incident[2] = {v_t, h_t};
    const Vec3f scattered[2] = {v_g, h_g};
    for (int p = 0; p < 2; ++p) {
        const float e_v = dot(incident[p], v_loc_t);
        const float e_h = dot(incident[p], h_loc_t);
        const ComplexF field_v = t[0] * e_v + times_i(t[2] * e_h);
        const ComplexF field_h = t[1] * e_h - times_i(t[2] * e_v);
        for (int q = 0; q < 2; ++q) {
            const ComplexF local = field_v * dot(scattered[q], v_loc_g) + field_h * dot(scattered[q], h_loc_g);
            s[q * 2 + p] = times_i(local * prefactor);
        }
    }
    return true;
}

struct DoubleBounce {
    float hh;
    float vv;
};

// Polar and azimuth angles of a direction.
VORN_HOST_DEVICE inline void direction_angles(Vec3f d, float& theta, float& phi) {
    theta = acosf(clamp_cosine(d.z));
    phi = atan2f(d.y, d.x);
}

// Trunk-ground double bounce of one row: incidence k_t onto the trunk, scattering towards the ground
// along k_g, coherent reflection on the soil of normal n. Returns false when the trunk is too large for
// the cylinder series.
VORN_HOST_DEVICE inline bool trunk_ground_scattering(const SoilRecord& soil, float f, float a, float length,
                                                     float moisture, float temperature, Vec3f axis, Vec3f k_t,
                                                     Vec3f k_g, Vec3f n, DoubleBounce& out) {
    const float c_g = fmaxf(fabsf(dot(k_g, n)), 0.001f);
    const float s_g = sqrtf(fmaxf(0.0f, 1.0f - c_g * c_g));
    const Reflectivities g =
        fresnel_reflectivities(c_g, conj(select_soil_permittivity(soil, f, soil.t_surface, true)));
    const float k0 = core::kTwoPi * f / kSpeedOfLight;
    const float roughness = 2.0f * k0 * soil.rms_height * c_g;
    const float damping = expf(-(roughness * roughness));
    const float gamma_h = g.h * damping;
    const float gamma_v = g.v * damping;
    const ComplexF eps_trunk = conj(wood_permittivity(f, moisture, temperature, 0.5f));

    const float theta_axis = acosf(clamp_cosine(axis.z));
    const float phi_axis = sqrtf(fmaxf(0.0f, 1.0f - axis.z * axis.z)) >= 1e-6f ? atan2f(axis.y, axis.x) : 0.0f;
    float theta_t, phi_t, theta_g, phi_g;
    direction_angles(k_t, theta_t, phi_t);
    direction_angles(k_g, theta_g, phi_g);
    ComplexF s[4];
    if (!cylinder_scattering_matrix(theta_t, phi_t, theta_g, phi_g, theta_axis, phi_axis, f, a, length, eps_trunk, s))
        return false;
    const float area = fmaxf(2.0f * a * length * s_g + 4.0f * a * a * c_g, 1e-6f);
    const float eight_pi = 25.132741928f;
    out.hh = (eight_pi / area) * gamma_h * norm(s[3]);
    out.vv = (eight_pi / area) * gamma_v * norm(s[0]);
    return true;
}

}  // namespace vorn::microwave
