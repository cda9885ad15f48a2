#pragma once
// The physical constants and small laws every backend shares: pi, the Stefan-Boltzmann constant, the
// photon count of a joule of PAR, Planck's law, grey-body radiance and the owner of a sample in a
// per-owner sample list. The CPU code, the CUDA kernels and (through physical_constants.glsl and
// planck.glsl) the Vulkan programs all read them from here.
#include <math.h>
#include <stdint.h>

#include "module/host_device.h"

namespace vorn::core {

// pi and its multiples: the single-precision constants are the float roundings of the exact values.
inline constexpr double kPiDouble = 3.141592653589793;
inline constexpr float kPi = 3.14159265f;
inline constexpr float kTwoPi = 6.2831855f;
inline constexpr float kHalfPi = 1.5707964f;
inline constexpr float kInvPi = 0.31830987f;

// Stefan-Boltzmann constant, W m-2 K-4 (CODATA 2018); the float rounding is what float code multiplies by.
inline constexpr double kStefanBoltzmannDouble = 5.670374419e-8;
inline constexpr float kStefanBoltzmann = static_cast<float>(kStefanBoltzmannDouble);

// Energy of a mole of photons times their wavelength, h c N_A, in J m mol-1.
inline constexpr double kMolarPhotonEnergy = 0.119626565638697;

// Planck's radiation constants: 2 h c^2 in W m2 sr-1 and h c / k in m K.
inline constexpr double kFirstRadiationConstant = 1.1910429723971884e-16;
inline constexpr double kSecondRadiationConstant = 0.014387768775039337;

// Photons per joule at a wavelength in nm, in umol J-1: lambda / (h c N_A). Turns W m-2 of PAR into
// umol m-2 s-1.
VORN_HOST_DEVICE inline double par_photon_factor(double wavelength_nm) {
    return wavelength_nm * 1e-9 / kMolarPhotonEnergy * 1e6;
}

// par_photon_factor in single precision.
VORN_HOST_DEVICE inline float par_photon_factor_float(float wavelength_nm) {
    return wavelength_nm * 1e-9f / static_cast<float>(kMolarPhotonEnergy) * 1e6f;
}

// Black-body spectral radiance in W m-2 sr-1 nm-1 at a wavelength in nm and a temperature in K; 0
// unless both are positive, and 0 for an exponent h c / (lambda k T) above 500, where the radiance is
// below 1e-200 and expm1 nears its overflow.
VORN_HOST_DEVICE inline double planck_spectral_radiance(double wavelength_nm, double temperature_k) {
    if (!(wavelength_nm > 0.0) || !(temperature_k > 0.0)) return 0.0;
    const double lambda = wavelength_nm * 1e-9;
    const double x = kSecondRadiationConstant / (lambda * temperature_k);
    if (x > 500.0) return 0.0;
    return kFirstRadiationConstant / (lambda * lambda * lambda * lambda * lambda * expm1(x)) * 1e-9;
}

// planck_spectral_radiance evaluated in double and rounded to float.
VORN_HOST_DEVICE inline float planck_radiance(float wavelength_nm, float temperature_k) {
    return static_cast<float>(planck_spectral_radiance(wavelength_nm, temperature_k));
}

// Grey-body radiance emissivity sigma T^4 / pi (W m-2 sr-1) of a surface at temperature T (K); 0 unless
// T > 0.
VORN_HOST_DEVICE inline float grey_body_radiance(float emissivity, float temperature) {
    if (!(temperature > 0.0f)) return 0.0f;
    const float t2 = temperature * temperature;
    return emissivity * kStefanBoltzmann * t2 * t2 / kPi;
}

// The owner of sample s in samples listed owner after owner: `offsets` holds each owner's first sample
// (non-decreasing, offsets[0] <= s), and the owner is the last one whose first sample is at most s, so
// owners without samples are passed over. 0 when there are no owners.
VORN_HOST_DEVICE inline uint32_t owner_of_sample(const uint64_t* offsets, uint32_t owner_count, uint64_t s) {
    uint32_t low = 0;
    uint32_t high = owner_count;  // the owner lies in [low, high)
    while (high - low > 1) {
        const uint32_t middle = low + (high - low) / 2;
        if (offsets[middle] <= s) {
            low = middle;
        } else {
            high = middle;
        }
    }
    return low;
}

}  // namespace vorn::core
