// GLSL twin of core/materials.h: the frame of a surface hit and the surface reflectance in it (z the cosine
// to the face's own normal, wo towards the viewer, wi towards the light), BSDFs per steradian. Same names
// and argument order as the C++, under the rules stated in sampling.glsl.
//
// Tables: the C++ argument `const float* table` is dropped and the twins read the spectral table
// declared by spectral_table.glsl: define VORN_SPECTRAL_TABLE_BINDING (and optionally
// VORN_TWIN_TABLE_SET) before including this file. Indices are 32-bit: a storage buffer holds fewer
// than 2^31 floats, and the host checks a material's range with material_spectral_extent.
// material_spectral_extent returns its int64_t as uvec2 (low word, high word). Only the overloads
// over plain values are mirrored; the SurfaceMaterial overloads read a host record that the Vulkan
// programs receive in their own 48-byte form.
#ifndef VORN_MATERIALS_GLSL
#define VORN_MATERIALS_GLSL

#include "sampling.glsl"
#include "spectral_table.glsl"
#include "world_geometry.glsl"

const int kMaterialDiffuse = 0;
const int kMaterialRpv = 1;
const int kMaterialDiffuseTransmitting = 13;

// Number of table values a material reads from its offset; every other type reads nothing.
uvec2 material_spectral_extent(int type, int n_bands) {
    const uint n = n_bands > 0 ? uint(n_bands) : 0u;
    uint high;
    uint low;
    switch (type) {
        case kMaterialDiffuse:
            return uvec2(n, 0u);
        case kMaterialRpv:
            umulExtended(4u, n, high, low);
            return uvec2(low, high);
        case kMaterialDiffuseTransmitting:
            umulExtended(3u, n, high, low);
            return uvec2(low, high);
        default:
            return uvec2(0u);
    }
}

// The normal a surface hit scatters about: the triangle's own (core/materials.h says why).
vec3 surface_normal(HitRecord hit) { return hit.geometric_normal; }

// The frame of the material at a surface hit (about surface_normal).
OrthonormalFrame surface_frame(HitRecord hit) { return make_onb(surface_normal(hit)); }

float spectral_value(int offset, int block, int n_bands, int band) {
    return vorn_spectral_table[offset + block * n_bands + band];
}

// RPV-like BRDF: modified Minnaert term, Henyey-Greenstein phase and hotspot; no 1/pi and no
// (mu_o + mu_i) normalisation, and symmetric in wo and wi.
float eval_rpv(float rho0, float k, float theta, float rho_c, vec3 wo, vec3 wi) {
    const float mu_o = wo.z;
    const float mu_i = wi.z;
    if (mu_o <= 0.0 || mu_i <= 0.0) return 0.0;
    const float a = pow(mu_o, k - 1.0) * pow(mu_i, k - 1.0);
    const float d = 1.0 + theta * theta + 2.0 * theta * dot(wo, wi);
    const float f = (1.0 - theta * theta) / (d * sqrt(fmaxf(d, 1e-6)));
    float cos_dphi = 0.0;
    if (sin_theta(wo) > 1e-6 && sin_theta(wi) > 1e-6) {
        cos_dphi = fminf(1.0, fmaxf(-1.0, sin_phi(wo) * sin_phi(wi) + cos_phi(wo) * cos_phi(wi)));
    }
    const float to = tan_theta(wo);
    const float ti = tan_theta(wi);
    const float g = sqrt(fmaxf(0.0, to * to + ti * ti - 2.0 * to * ti * cos_dphi));
    return fmaxf(0.0, rho0 * a * f * (1.0 + (1.0 - rho_c) / (1.0 + g)));
}

// In thermal mode the value at o+b is an emissivity and the diffuse type reflects 1 - emissivity.
float eval_material(int type, int spectral_offset, int band, vec3 wo, vec3 wi, int n_bands, bool back_face,
                    bool thermal) {
    switch (type) {
        case kMaterialDiffuse: {
            float rho = spectral_value(spectral_offset, 0, n_bands, band);
            if (thermal) rho = 1.0 - rho;
            return wo.z > 0.0 && wi.z > 0.0 ? rho * kInvPi : 0.0;
        }
        case kMaterialRpv:
            return eval_rpv(spectral_value(spectral_offset, 0, n_bands, band),
                            spectral_value(spectral_offset, 1, n_bands, band),
                            spectral_value(spectral_offset, 2, n_bands, band),
                            spectral_value(spectral_offset, 3, n_bands, band), wo, wi);
        case kMaterialDiffuseTransmitting:
            if (wo.z <= 0.0) return 0.0;
            if (wi.z > 0.0) return spectral_value(spectral_offset, back_face ? 1 : 0, n_bands, band) * kInvPi;
            return spectral_value(spectral_offset, 2, n_bands, band) * kInvPi;
        default:
            return 0.0;
    }
}

// Cosine-weighted lobe chosen between reflection (upper hemisphere) and transmission (lower) with
// probabilities proportional to the two weights; u = (lobe choice, then the two direction uniforms).
void sample_leaf_lobe(float weight_reflect, float weight_transmit, vec3 u, out vec3 wi, out float pdf) {
    if (weight_reflect + weight_transmit < 1e-8) {
        wi = vec3(0.0, 0.0, 1.0);
        pdf = 1.0;
        return;
    }
    wi = sample_cosine_hemisphere(u.y, u.z);
    const float c = wi.z;
    const float p = weight_reflect / (weight_reflect + weight_transmit);
    float lobe = p;
    if (p <= u.x) {
        wi.z = -c;
        lobe = 1.0 - p;
    }
    pdf = fmaxf(0.0, c) * kInvPi * lobe;
}

// params0 and params1 are the leaf's sampling weights of reflection and transmission.
void sample_material(int type, float params0, float params1, vec3 u, out vec3 wi, out float pdf) {
    switch (type) {
        case kMaterialDiffuse:
        case kMaterialRpv:
            wi = sample_cosine_hemisphere(u.x, u.y);
            pdf = cosine_hemisphere_pdf(wi);
            return;
        case kMaterialDiffuseTransmitting:
            sample_leaf_lobe(params0, params1, u, wi, pdf);
            return;
        default:
            wi = vec3(0.0, 0.0, 1.0);
            pdf = 1.0;
            return;
    }
}

#endif
