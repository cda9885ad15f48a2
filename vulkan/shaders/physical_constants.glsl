// GLSL twin of core/physical_constants.h: pi, the Stefan-Boltzmann constant, the PAR photon factor,
// Planck's law, grey-body radiance and the owner of a sample, with the same names and argument order,
// under the rules stated in sampling.glsl. The C++ doubles are double-floats here (double_float.glsl)
// where a twin returns one; planck_spectral_radiance, which needs the double range (the radiance falls
// to 1e-200), has no twin: the device evaluates its float form planck_radiance.
//
// owner_of_sample reads the owners' first samples where its C++ twin takes `const uint64_t* offsets`:
// the including shader defines VORN_OWNER_OFFSETS_BINDING (and optionally VORN_TWIN_TABLE_SET, default
// 0) and binds there a storage buffer of the u64 offsets (uvec2, low word first), declared here once as
// `vorn_owner_offsets[]`. Sample positions on the device fit 32 bits, so s is a uint.
#ifndef VORN_PHYSICAL_CONSTANTS_GLSL
#define VORN_PHYSICAL_CONSTANTS_GLSL

#include "cmath.glsl"
#include "double_float.glsl"

// The float values of the C++ constants written out exactly: a compiler that folds constant
// expressions in double precision (2.0 / kPi) then rounds once, as the C++ does in float.
const float kPi = 3.1415927410125732;
const float kTwoPi = 6.2831854820251465;
const float kHalfPi = 1.5707963705062866;
const float kInvPi = 0.31830987334251404;
const float kStefanBoltzmann = 5.670374392252597e-08;
const vec2 kStefanBoltzmannDouble = vec2(5.670374392e-08, 2.674740259e-16);  // 5.670374419e-8 as a double-float

// Photons per joule at a wavelength in nm, in umol J-1, as a double-float: lambda / (h c N_A).
vec2 par_photon_factor(float wavelength_nm) {
    const vec2 nanometre = vec2(9.999999717e-10, 2.828193049e-17);
    const vec2 h_c_avogadro = vec2(1.196265668e-01, -1.128995564e-09);
    return df_mul_f(df_div(df_mul(df_from(wavelength_nm), nanometre), h_c_avogadro), 1e6);
}

float par_photon_factor_float(float wavelength_nm) {
    return wavelength_nm * 1e-9 / 0.11962656676769257 * 1e6;
}

// Black-body spectral radiance in W m-2 sr-1 nm-1. The C++ evaluates in double and rounds; here the same
// expression runs in float: expm1 overflows for an exponent above about 88.7, where the twin gives 0 and
// the C++ a radiance below 1e-30 for wavelengths of 300 nm and more, and a wavelength below about 27 nm
// leaves the float range of lambda^5 (the exponent there is above 500 for temperatures below 1e6 K).
float planck_radiance(float wavelength_nm, float temperature_k) {
    if (!(wavelength_nm > 0.0) || !(temperature_k > 0.0)) return 0.0;
    const float c1 = 1.1910429723971884e-16;  // W m2 sr-1
    const float c2 = 0.014387768775039337;    // m K
    const float lambda = wavelength_nm * 1e-9;
    const float x = c2 / (lambda * temperature_k);
    if (x > 500.0) return 0.0;
    return c1 / (lambda * lambda * lambda * lambda * lambda * expm1f(x)) * 1e-9;
}

float grey_body_radiance(float emissivity, float temperature) {
    if (!(temperature > 0.0)) return 0.0;
    const float t2 = temperature * temperature;
    return emissivity * kStefanBoltzmann * t2 * t2 / kPi;
}

#endif

// Declared on the first inclusion after VORN_OWNER_OFFSETS_BINDING is defined, which may follow an
// earlier inclusion for the constants.
#if defined(VORN_OWNER_OFFSETS_BINDING) && !defined(VORN_OWNER_OF_SAMPLE_GLSL)
#define VORN_OWNER_OF_SAMPLE_GLSL
#ifndef VORN_TWIN_TABLE_SET
#define VORN_TWIN_TABLE_SET 0
#endif
layout(std430, set = VORN_TWIN_TABLE_SET, binding = VORN_OWNER_OFFSETS_BINDING) readonly buffer VornOwnerOffsets {
    uvec2 vorn_owner_offsets[];
};

uint owner_of_sample(uint owner_count, uint s) {
    uint low = 0u;
    uint high = owner_count;  // the owner lies in [low, high)
    while (high - low > 1u) {
        const uint middle = low + (high - low) / 2u;
        const uvec2 first = vorn_owner_offsets[middle];
        if (first.y == 0u && first.x <= s) {
            low = middle;
        } else {
            high = middle;
        }
    }
    return low;
}
#endif
