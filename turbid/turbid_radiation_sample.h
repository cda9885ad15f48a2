#pragma once
// The radiation stage of one Turbid leaf sample from its leaf reverse ray tracing: per band the
// shortwave its sunlit and its shaded leaf absorb on each face, and over the bands their sums and APAR.
// The CPU executor (resident/turbid_radiation_state.cpp) and the CUDA kernel (optix/cuda/turbid_state.cu)
// both run turbid_radiation_sample; each stores the record in its own state layout. GLSL twin of the
// per-band functions: resident/shaders/turbid_resident_math.glsl.
//
// Units: irradiance and absorbed radiation W m-2 (per band, never times a band width), wavelengths nm,
// APAR umol m-2 s-1.
#include <stdint.h>

#include "core/physical_constants.h"
#include "module/host_device.h"

namespace vorn::turbid {

// The larger of a and b as std::max picks it (a NaN first argument is kept).
VORN_HOST_DEVICE inline double larger(double a, double b) { return a < b ? b : a; }

// Shortwave absorbed in one band by the sunlit and the shaded leaf of a sample, per face. The mean
// irradiance of a face holds the direct sun with the weight p (the sunlit probability), so its diffuse
// part is the mean less p times the direct part; the sunlit leaf adds the direct part itself. A face
// whose reflectance and transmittance exceed 1 absorbs nothing.
struct TurbidRadiationFaces {
    double sunlit_top;
    double sunlit_bottom;
    double shaded_top;
    double shaded_bottom;
};

VORN_HOST_DEVICE inline TurbidRadiationFaces turbid_radiation_faces(float reflectance, float back_reflectance,
                                                                   float transmittance, float top, float bottom,
                                                                   float direct_top, float direct_bottom, double p) {
    const double a_top = larger(1.0 - reflectance - transmittance, 0.0);
    const double a_bottom = larger(1.0 - back_reflectance - transmittance, 0.0);
    const double d_top = a_top * direct_top;
    const double d_bottom = a_bottom * direct_bottom;
    const double f_top = larger(a_top * top - p * d_top, 0.0);
    const double f_bottom = larger(a_bottom * bottom - p * d_bottom, 0.0);
    return {f_top + d_top, f_bottom + d_bottom, f_top, f_bottom};
}

// Bands centred in 400 to 700 nm, both ends included, count as PAR.
VORN_HOST_DEVICE inline bool turbid_par_band(float wavelength) { return wavelength >= 400.0f && wavelength <= 700.0f; }

// What the leaf reverse ray tracing delivers for n_samples samples, band-major (band b of sample s at
// b x n_samples + s): the mean irradiance of the upper and lower face, their direct-beam parts, and the
// sunlit probability per sample.
struct TurbidLeafIrradiance {
    const float* top;
    const float* bottom;
    const float* direct_top;
    const float* direct_bottom;
    const float* sunlit_probability;
    uint64_t n_samples;
};

// The radiation fields of one leaf class (sunlit or shaded) of a sample: the TurbidStateField values 0
// to 3.
struct TurbidLeafRadiation {
    float absorbed_sw_top;
    float absorbed_sw_bottom;
    float absorbed_sw_direct;  // both faces
    float apar;
};

struct TurbidRadiationSample {
    float p_sun;  // the sunlit probability within [0, 1] (NaN stays NaN)
    TurbidLeafRadiation sunlit;
    TurbidLeafRadiation shaded;
};

// Sample s over n_bands bands of its owner's optics (reflectance, back reflectance and transmittance,
// n_bands each) at the band-centre wavelengths: writes the sunlit and the shaded leaf's absorbed
// shortwave of each band (both faces) into sunlit_spectrum[b] and shaded_spectrum[b] and returns the
// sums. The sunlit leaf absorbs the diffuse part and the whole direct beam of each face, the shaded leaf
// the diffuse part only; APAR counts the PAR bands.
VORN_HOST_DEVICE inline TurbidRadiationSample turbid_radiation_sample(const TurbidLeafIrradiance& in, uint64_t s,
                                                                      uint64_t n_bands, const float* wavelengths,
                                                                      const float* reflectance,
                                                                      const float* back_reflectance,
                                                                      const float* transmittance,
                                                                      float* sunlit_spectrum, float* shaded_spectrum) {
    const float raw = in.sunlit_probability[s];
    const double p = raw < 0.0f ? 0.0f : (1.0f < raw ? 1.0f : raw);
    double lit_top = 0, lit_bottom = 0, shade_top = 0, shade_bottom = 0, lit_par = 0, shade_par = 0;
    for (uint64_t b = 0; b < n_bands; ++b) {
        const uint64_t k = b * in.n_samples + s;
        const TurbidRadiationFaces faces =
            turbid_radiation_faces(reflectance[b], back_reflectance[b], transmittance[b], in.top[k], in.bottom[k],
                                   in.direct_top[k], in.direct_bottom[k], p);
        const double lit = faces.sunlit_top + faces.sunlit_bottom;
        const double shade = faces.shaded_top + faces.shaded_bottom;
        lit_top += faces.sunlit_top;
        lit_bottom += faces.sunlit_bottom;
        shade_top += faces.shaded_top;
        shade_bottom += faces.shaded_bottom;
        const float wavelength = wavelengths[b];
        if (turbid_par_band(wavelength)) {
            lit_par += lit * core::par_photon_factor(wavelength);
            shade_par += shade * core::par_photon_factor(wavelength);
        }
        sunlit_spectrum[b] = static_cast<float>(lit);
        shaded_spectrum[b] = static_cast<float>(shade);
    }
    TurbidRadiationSample out;
    out.p_sun = static_cast<float>(p);
    out.sunlit = {static_cast<float>(lit_top), static_cast<float>(lit_bottom), static_cast<float>(lit_top + lit_bottom),
                  static_cast<float>(lit_par)};
    out.shaded = {static_cast<float>(shade_top), static_cast<float>(shade_bottom),
                  static_cast<float>(shade_top + shade_bottom), static_cast<float>(shade_par)};
    return out;
}

}  // namespace vorn::turbid
