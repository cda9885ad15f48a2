#pragma once
// Surface reflectance of the tracers (one implementation for the CPU and the CUDA kernels). Directions are local to the
// frame of the hit (surface_frame: z is the cosine to the face's own normal, already turned towards the
// incoming ray; a leaf's sampled normal at a collision in a medium). wo points towards the viewer (or the
// previous vertex), wi towards the light (or the next vertex). Values are BSDFs per steradian.
//
// A material reads band b of the spectral table at its spectral offset o plus multiples of the band
// count n: diffuse rho = [o+b]; RPV rho0, k, Theta, rho_c = [o+b], [o+n+b], [o+2n+b], [o+3n+b];
// diffuse-transmitting leaf front reflectance, back reflectance, transmittance = [o+b], [o+n+b],
// [o+2n+b]. Tracers check the offsets against the table before they trace (material_spectral_extent).
#include <math.h>
#include <stdint.h>

#include "core/sampling.h"
#include "core/scene_records.h"
#include "core/vec3.h"
#include "module/host_device.h"

namespace vorn::core {

inline constexpr int32_t kMaterialDiffuse = 0;
inline constexpr int32_t kMaterialRpv = 1;
inline constexpr int32_t kMaterialDiffuseTransmitting = 13;

// Number of table values a material reads from its offset; every other type reads nothing.
VORN_HOST_DEVICE inline int64_t material_spectral_extent(int32_t type, int32_t n_bands) {
    const int64_t n = n_bands > 0 ? n_bands : 0;
    switch (type) {
        case kMaterialDiffuse:
            return n;
        case kMaterialRpv:
            return 4 * n;
        case kMaterialDiffuseTransmitting:
            return 3 * n;
        default:
            return 0;
    }
}

// The normal a surface hit scatters about: the triangle's own (the hit's geometric normal, turned against the
// arriving ray). Every engine that scatters off a surface or weighs by its cosine takes its hemisphere, the
// material's cosines and the sun's cosine about it: the forward photons and their BRF, camera images and
// the rendered BRF, the Turbid leaf paths, LiDAR returns; the element engines read the same normal from
// their tables. Interpolated vertex normals (HitRecord::normal) have no part in the light a run moves:
// - about a normal that is not the face's, the sampled hemisphere reaches through the face and misses
//   directions above it: on a closed mesh whose corners share normals averaged across its edges (the
//   area-weighted recipe of the scenes page), a box's sides send part of what they reflect into the box,
//   where it is lost;
// - a BSDF taken in a leaning frame is no longer reciprocal, so a camera path (traced from the viewer) and
//   a photon (traced from the sun) would give one request two answers, and the photons are the reference
//   of every other engine;
// - what remains of them is a mesh's data: trace_closest reports them (its `normal` column).
VORN_HOST_DEVICE inline Vec3 surface_normal(const backend::HitRecord& hit) { return load_vec3(hit.geometric_normal); }

// The frame of the material at a surface hit (about surface_normal).
VORN_HOST_DEVICE inline OrthonormalFrame surface_frame(const backend::HitRecord& hit) {
    return make_onb(surface_normal(hit));
}

VORN_HOST_DEVICE inline float spectral_value(const float* table, int32_t offset, int64_t block, int32_t n_bands,
                                             int32_t band) {
    return table[static_cast<int64_t>(offset) + block * n_bands + band];
}

// RPV-like BRDF: modified Minnaert term, Henyey-Greenstein phase and hotspot; no 1/pi and no
// (mu_o + mu_i) normalisation, and symmetric in wo and wi.
VORN_HOST_DEVICE inline float eval_rpv(float rho0, float k, float theta, float rho_c, Vec3 wo, Vec3 wi) {
    const float mu_o = wo.z;
    const float mu_i = wi.z;
    if (mu_o <= 0.0f || mu_i <= 0.0f) return 0.0f;
    const float a = powf(mu_o, k - 1.0f) * powf(mu_i, k - 1.0f);
    const float d = 1.0f + theta * theta + 2.0f * theta * dot(wo, wi);
    const float f = (1.0f - theta * theta) / (d * sqrtf(fmaxf(d, 1e-6f)));
    float cos_dphi = 0.0f;
    if (sin_theta(wo) > 1e-6f && sin_theta(wi) > 1e-6f) {
        cos_dphi = fminf(1.0f, fmaxf(-1.0f, sin_phi(wo) * sin_phi(wi) + cos_phi(wo) * cos_phi(wi)));
    }
    const float to = tan_theta(wo);
    const float ti = tan_theta(wi);
    const float g = sqrtf(fmaxf(0.0f, to * to + ti * ti - 2.0f * to * ti * cos_dphi));
    return fmaxf(0.0f, rho0 * a * f * (1.0f + (1.0f - rho_c) / (1.0f + g)));
}

// In thermal mode the value at o+b is an emissivity and the diffuse type reflects 1 - emissivity. Inlined
// into the tracers' loops over bands: out of line, each band's call waits on its arguments' stores.
VORN_HOT_INLINE VORN_HOST_DEVICE float eval_material(int32_t type, int32_t spectral_offset, int32_t band, Vec3 wo,
                                                     Vec3 wi, const float* table, int32_t n_bands, bool back_face,
                                                     bool thermal) {
    switch (type) {
        case kMaterialDiffuse: {
            float rho = spectral_value(table, spectral_offset, 0, n_bands, band);
            if (thermal) rho = 1.0f - rho;
            return wo.z > 0.0f && wi.z > 0.0f ? rho * kInvPi : 0.0f;
        }
        case kMaterialRpv:
            return eval_rpv(spectral_value(table, spectral_offset, 0, n_bands, band),
                            spectral_value(table, spectral_offset, 1, n_bands, band),
                            spectral_value(table, spectral_offset, 2, n_bands, band),
                            spectral_value(table, spectral_offset, 3, n_bands, band), wo, wi);
        case kMaterialDiffuseTransmitting:
            if (wo.z <= 0.0f) return 0.0f;
            if (wi.z > 0.0f) return spectral_value(table, spectral_offset, back_face ? 1 : 0, n_bands, band) * kInvPi;
            return spectral_value(table, spectral_offset, 2, n_bands, band) * kInvPi;
        default:
            return 0.0f;
    }
}

// Below this sum of the two lobe weights a leaf samples no lobe at all.
inline constexpr float kMinLeafLobeWeightSum = 1e-8f;

// Cosine-weighted lobe chosen between reflection (upper hemisphere) and transmission (lower) with
// probabilities proportional to the two weights; u = (lobe choice, then the two direction uniforms).
VORN_HOST_DEVICE inline void sample_leaf_lobe(float weight_reflect, float weight_transmit, Vec3 u, Vec3& wi,
                                              float& pdf) {
    if (weight_reflect + weight_transmit < kMinLeafLobeWeightSum) {
        wi = Vec3{0.0f, 0.0f, 1.0f};
        pdf = 1.0f;
        return;
    }
    wi = sample_cosine_hemisphere(u.y, u.z);
    const float c = wi.z;
    const float p = weight_reflect / (weight_reflect + weight_transmit);
    float lobe = p;
    if (p <= u.x) {
        wi.z = -c;
        lobe = 1.0f - p;
    }
    pdf = fmaxf(0.0f, c) * kInvPi * lobe;
}

// params0 and params1 are the leaf's sampling weights of reflection and transmission.
VORN_HOST_DEVICE inline void sample_material(int32_t type, float params0, float params1, Vec3 u, Vec3& wi, float& pdf) {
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
            wi = Vec3{0.0f, 0.0f, 1.0f};
            pdf = 1.0f;
            return;
    }
}

// Inlined as the overload it forwards to: a compiler that calls it out of line spills the caller's registers
// around every band's call.
VORN_HOT_INLINE VORN_HOST_DEVICE float eval_material(const backend::SurfaceMaterial& material, int32_t band, Vec3 wo,
                                                     Vec3 wi, const float* table, int32_t n_bands, bool back_face,
                                                     bool thermal) {
    return eval_material(material.type, material.spectral_offset, band, wo, wi, table, n_bands, back_face, thermal);
}

VORN_HOST_DEVICE inline void sample_material(const backend::SurfaceMaterial& material, Vec3 u, Vec3& wi, float& pdf) {
    sample_material(material.type, material.params[0], material.params[1], u, wi, pdf);
}

}  // namespace vorn::core
