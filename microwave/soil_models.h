#pragma once
// Soil terms of the microwave workflows: dielectric models of moist soil, plane-surface Fresnel
// reflectivities, the effective soil temperature, the h-Q-N rough-surface emission and an
// Oh-type empirical rough-surface backscatter. Single precision throughout; frequencies in Hz.
#include <cmath>

#include "core/physical_constants.h"
#include "microwave/complex_math.h"
#include "module/host_device.h"

namespace vorn::microwave {

inline constexpr float kSpeedOfLight = 2.998e8f;  // m/s
inline constexpr float kVacuumPermittivity = 8.854e-12f;  // F/m
inline constexpr float kBulkDensity = 1.28f;  // g/cm^3, every caller's soil

// One soil material: the 12 values of a soil parameter row, in row order.
struct SoilRecord {
    float sand;        // fraction 0..1
    float clay;        // fraction 0..1
    float moisture;    // volumetric mv, m^3/m^3
    float h;           // roughness of the emission model
    float n_v;         // angular exponent, V
    float n_h;         // angular exponent, H
    float q;           // polarisation mixing
    float t_surface;   // K
    float t_deep;      // K
    float selector;    // dielectric model, truncated toward zero
    float rms_height;  // m
    float unused;
};

VORN_HOST_DEVICE inline SoilRecord soil_record_from(const float* v) {
    return {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11]};
}

struct Reflectivities {
    float h;
    float v;
};

// Power reflectivities of a plane interface seen at incidence cosine mu. Callers pass the permittivity
// as e' - j e''; the conjugate gives the same values.
VORN_HOST_DEVICE inline Reflectivities fresnel_reflectivities(float mu, ComplexF eps) {
    const float sin2 = 1.0f - mu * mu;
    const ComplexF s = principal_sqrt(ComplexF{eps.re - sin2, eps.im});
    const ComplexF m{mu, 0.0f};
    const ComplexF em = eps * mu;
    return {norm(m - s) / norm(m + s), norm(em - s) / norm(em + s)};
}

// Refractive index n and absorption kappa of a medium of permittivity e' + j e''.
struct RefractiveIndex {
    float n;
    float kappa;
};

VORN_HOST_DEVICE inline RefractiveIndex refractive_index(ComplexF eps) {
    const float m = hypotf(eps.re, eps.im);
    return {sqrtf((m + eps.re) / 2.0f), sqrtf((m - eps.re) / 2.0f)};
}

// Generalised refractive mixing dielectric model (Mironov), clay fraction C. Returns e' + j e''.
VORN_HOST_DEVICE inline ComplexF soil_permittivity_refractive_mixing(float f, float clay, float mv) {
    const float omega = core::kTwoPi * f;
    const float c = clay;
    const float eps0_b = 79.8f - 85.4f * c + 32.7f * c * c;
    const float tau_b = 1.062e-11f + 3.45e-12f * c;
    const float sigma_b = 0.3112f + 0.467f * c;
    const float x = omega * tau_b;
    const ComplexF bound{4.9f + (eps0_b - 4.9f) / (1.0f + x * x),
                         (eps0_b - 4.9f) * x / (1.0f + x * x) + sigma_b / (omega * kVacuumPermittivity)};
    const float y = omega * 8.837e-12f;
    const ComplexF free{4.9f + 95.1f / (1.0f + y * y), 95.1f * y / (1.0f + y * y)};
    const RefractiveIndex nb = refractive_index(bound);
    const RefractiveIndex nu = refractive_index(free);
    const float n_dry = 1.634f - 0.539f * c + 0.2748f * c * c;
    const float k_dry = 0.03952f - 0.04038f * c;
    const float mv_t = 0.02863f + 0.30673f * c;  // maximum bound-water fraction
    float n, kappa;
    if (mv <= mv_t) {
        n = n_dry + (nb.n - 1.0f) * mv;
        kappa = k_dry + nb.kappa * mv;
    } else {
        n = n_dry + (nb.n - 1.0f) * mv_t + (nu.n - 1.0f) * (mv - mv_t);
        kappa = k_dry + nb.kappa * mv_t + nu.kappa * (mv - mv_t);
    }
    return {n * n - kappa * kappa, 2.0f * n * kappa};
}

// Dobson's semi-empirical mixing model with Peplinski's effective conductivity; salinity 0.65 is
// folded into the constants. Sandy soils have a negative effective conductivity and dry soil divides
// by mv = 0: the free-water loss is held at 0 and a soil without water has no loss, which changes only
// values that would otherwise be NaN.
VORN_HOST_DEVICE inline ComplexF soil_permittivity_semi_empirical(float f, float sand, float clay, float mv,
                                                                  float temperature, float bulk_density) {
    const float t = temperature - 273.15f;
    const float alpha = 0.65f;
    const float rho_s = 2.66f;
    const float eps_s = 4.692144f;
    const float two_pi_tau = (1.1109e-10f - 3.824e-12f * t + 6.938e-14f * t * t - 5.096e-16f * t * t * t) *
                             (1.0f + 0.65f * 2.282e-5f * t - 0.00049646996f - 3.2785997e-6f + 3.034606e-9f);
    const float x = f * two_pi_tau;
    const float eps_w0 = (87.134f - 0.1949f * t - 0.01276f * t * t + 2.491e-4f * t * t * t) *
                         (1.0f + 0.65f * 1.613e-5f * t - 0.0023763999f + 1.3562249e-5f - 1.1622129e-7f);
    const float sigma_eff = 1.939f * bulk_density - 1.645f - 2.256f * sand + 1.594f * clay;
    const float beta_re = 1.275f - 0.519f * sand - 0.152f * clay;
    const float beta_im = 1.338f - 0.603f * sand - 0.166f * clay;
    const float fw_re = 4.9f + (eps_w0 - 4.9f) / (1.0f + x * x);
    const float inv_alpha = 1.5384616f;
    const float re = powf(1.0f + (bulk_density / rho_s) * (powf(eps_s, alpha) - 1.0f) +
                              powf(mv, beta_re) * (powf(fw_re, alpha) - 1.0f) - mv,
                          inv_alpha);
    if (mv <= 0.0f) return {re, 0.0f};
    const float fw_im = (eps_w0 - 4.9f) * x / (1.0f + x * x) +
                        sigma_eff * (rho_s - bulk_density) / (core::kTwoPi * f * kVacuumPermittivity * rho_s * mv);
    const float im = powf(powf(mv, beta_im) * powf(fmaxf(fw_im, 0.0f), alpha), inv_alpha);
    return {re, im};
}

// Empirical polynomials of Hallikainen et al. (1985), interpolated linearly between frequency nodes.
VORN_HOST_DEVICE inline ComplexF soil_permittivity_polynomial(float f, float sand, float clay, float mv) {
    constexpr int kNodes = 9;
    constexpr float kNodeGhz[kNodes] = {1.4f, 4.0f, 6.0f, 8.0f, 10.0f, 12.0f, 14.0f, 16.0f, 18.0f};
    // Per node: real a0 a1 a2 b0 b1 b2 c0 c1 c2, then imaginary a0 .. c2.
    constexpr float kCoefficients[kNodes][2][9] = {
        {{2.862f, -0.012f, 0.001f, 3.803f, 0.462f, -0.341f, 119.006f, -0.500f, 0.633f},
         {0.356f, -0.003f, -0.008f, 5.507f, 0.044f, -0.002f, 17.753f, -0.313f, 0.206f}},
        {{2.927f, -0.012f, -0.001f, 5.505f, 0.371f, 0.062f, 114.826f, -0.389f, -0.547f},
         {0.004f, 0.001f, 0.002f, 0.951f, 0.005f, -0.010f, 16.759f, 0.192f, 0.290f}},
        {{1.993f, 0.002f, 0.015f, 38.086f, -0.176f, -0.633f, 10.720f, 1.256f, 1.522f},
         {-0.123f, 0.002f, 0.003f, 7.502f, -0.058f, -0.116f, 2.942f, 0.452f, 0.543f}},
        {{1.997f, 0.002f, 0.018f, 25.579f, -0.017f, -0.412f, 39.793f, 0.723f, 0.941f},
         {-0.201f, 0.003f, 0.003f, 11.266f, -0.085f, -0.155f, 0.194f, 0.584f, 0.581f}},
        {{2.502f, -0.003f, -0.003f, 10.101f, 0.221f, -0.004f, 77.482f, -0.061f, -0.135f},
         {-0.070f, 0.000f, 0.001f, 6.620f, 0.015f, -0.081f, 21.578f, 0.293f, 0.332f}},
        {{2.200f, -0.001f, 0.012f, 26.473f, 0.013f, -0.523f, 34.333f, 0.284f, 1.062f},
         {-0.142f, 0.001f, 0.003f, 11.868f, -0.059f, -0.225f, 7.817f, 0.570f, 0.801f}},
        {{2.301f, 0.001f, 0.009f, 17.918f, 0.084f, -0.282f, 50.149f, 0.012f, 0.387f},
         {-0.096f, 0.001f, 0.002f, 8.583f, -0.005f, -0.153f, 28.707f, 0.297f, 0.357f}},
        {{2.237f, 0.002f, 0.009f, 15.505f, 0.076f, -0.217f, 48.260f, 0.168f, 0.289f},
         {-0.027f, -0.001f, 0.003f, 6.179f, 0.074f, -0.086f, 34.126f, 0.143f, 0.206f}},
        {{1.912f, 0.007f, 0.021f, 29.123f, -0.190f, -0.545f, 6.960f, 0.822f, 1.195f},
         {-0.071f, 0.000f, 0.003f, 6.938f, 0.029f, -0.128f, 29.945f, 0.275f, 0.377f}},
    };
    const float ghz = f / 1e9f;
    const float s = 100.0f * sand;
    const float c = 100.0f * clay;
    // Below 1.4 GHz the first segment is extrapolated; at or above 18 GHz the last row holds.
    int lo = 0;
    float t = 0.0f;
    if (ghz <= kNodeGhz[0]) {
        t = (ghz - kNodeGhz[0]) / (kNodeGhz[1] - kNodeGhz[0]);
    } else if (ghz >= kNodeGhz[kNodes - 1]) {
        lo = kNodes - 1;
    } else {
        while (lo < kNodes - 2 && !(ghz <= kNodeGhz[lo + 1])) ++lo;
        t = (ghz - kNodeGhz[lo]) / (kNodeGhz[lo + 1] - kNodeGhz[lo]);
    }
    const int hi = lo + 1 < kNodes ? lo + 1 : lo;
    float part[2];
    for (int p = 0; p < 2; ++p) {
        float k[9];
        for (int i = 0; i < 9; ++i) {
            const float a = kCoefficients[lo][p][i];
            k[i] = a + (kCoefficients[hi][p][i] - a) * t;
        }
        part[p] = (k[0] + k[1] * s + k[2] * c) + (k[3] + k[4] * s + k[5] * c) * mv +
                  (k[6] + k[7] * s + k[8] * c) * mv * mv;
    }
    return {part[0], fmaxf(0.0f, part[1])};
}

// Moist soil radiates from its surface, dry soil from deeper down.
VORN_HOST_DEVICE inline float soil_effective_temperature(float t_surface, float t_deep, float mv, float w0, float b) {
    return t_deep + (t_surface - t_deep) * fminf(powf(fminf(mv / fmaxf(w0, 1e-6f), 10.0f), b), 1.0f);
}

VORN_HOST_DEVICE inline float soil_effective_temperature(const SoilRecord& soil) {
    return soil_effective_temperature(soil.t_surface, soil.t_deep, soil.moisture, 0.3f, 0.3f);
}

// Selector 0 is the refractive mixing model; 2 the polynomial model where the caller allows it; any
// other value the semi-empirical model at the given temperature. The selector is compared after
// truncation as a float, so no value (NaN, huge) is ever converted to an integer.
VORN_HOST_DEVICE inline ComplexF select_soil_permittivity(const SoilRecord& soil, float f, float temperature,
                                                          bool polynomial_allowed) {
    const float selector = truncf(soil.selector);
    if (selector == 0.0f) return soil_permittivity_refractive_mixing(f, soil.clay, soil.moisture);
    if (selector == 2.0f && polynomial_allowed)
        return soil_permittivity_polynomial(f, soil.sand, soil.clay, soil.moisture);
    return soil_permittivity_semi_empirical(f, soil.sand, soil.clay, soil.moisture, temperature, kBulkDensity);
}

VORN_HOST_DEVICE inline float clamp_unit(float v) { return fminf(fmaxf(v, 0.0f), 1.0f); }

// Rough-surface emission of the h-Q-N model: (T_bh, T_bv, R_h, R_v) at incidence cosine mu.
VORN_HOST_DEVICE inline void soil_emission(const SoilRecord& soil, float f, float mu, float out[4]) {
    const float t_eff = soil_effective_temperature(soil);
    const Reflectivities g = fresnel_reflectivities(mu, conj(select_soil_permittivity(soil, f, t_eff, false)));
    const float mu_r = fmaxf(mu, 0.01f);
    const float r_h = clamp_unit(expf(-soil.h * powf(mu_r, soil.n_h)) * ((1.0f - soil.q) * g.h + soil.q * g.v));
    const float r_v = clamp_unit(expf(-soil.h * powf(mu_r, soil.n_v)) * ((1.0f - soil.q) * g.v + soil.q * g.h));
    out[0] = (1.0f - r_h) * t_eff;
    out[1] = (1.0f - r_v) * t_eff;
    out[2] = r_h;
    out[3] = r_v;
}

// Coherent (smooth-surface) reflectivities (Gamma_h, Gamma_v) at incidence cosine mu, the dielectric at the
// surface temperature.
VORN_HOST_DEVICE inline Reflectivities soil_smooth_reflectivities(const SoilRecord& soil, float f, float mu,
                                                                  bool polynomial_allowed) {
    return fresnel_reflectivities(mu, conj(select_soil_permittivity(soil, f, soil.t_surface, polynomial_allowed)));
}

// Empirical rough-surface backscatter of the form of Oh, Sarabandi and Ulaby (1992): linear
// (sigma_hh, sigma_hv, sigma_vh, sigma_vv) at incidence cosine mu.
VORN_HOST_DEVICE inline void soil_backscatter(const SoilRecord& soil, float f, float mu, float out[4]) {
    const float theta = acosf(mu);
    const float t_eff = soil_effective_temperature(soil);
    const ComplexF eps = conj(select_soil_permittivity(soil, f, t_eff, true));
    const Reflectivities g = fresnel_reflectivities(mu, eps);
    const Reflectivities nadir = fresnel_reflectivities(1.0f, eps);
    const float gamma0 = fmaxf(0.001f, (nadir.h + nadir.v) / 2.0f);
    const float k = core::kTwoPi * f / kSpeedOfLight;
    const float ks = fminf(fmaxf(k * soil.rms_height, 0.1f), 6.0f);
    const float sqrt_p =
        fminf(fmaxf(1.0f - powf(2.0f * theta / core::kPi, 1.0f / (3.0f * gamma0)) * expf(-ks), 0.05f), 0.99f);
    const float p = sqrt_p * sqrt_p;
    const float q = fminf(fmaxf(0.23f * sqrtf(gamma0) * (1.0f - expf(-ks)), 0.0f), 0.5f);
    const float mu4 = mu * mu * mu * mu;
    const float vv = fmaxf(0.0f, 0.7f * (1.0f - expf(-0.65f * powf(ks, 1.8f))) * mu4 * (g.h + g.v) / sqrt_p);
    out[0] = p * vv;
    out[1] = q * vv;
    out[2] = q * vv;
    out[3] = vv;
}

// Grazing and nadir-symmetric cosines: the sign of a cosine carries no meaning here.
VORN_HOST_DEVICE inline float incidence_cosine(float c) { return fmaxf(fabsf(c), 0.001f); }

}  // namespace vorn::microwave
