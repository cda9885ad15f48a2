// GLSL twin of planck_radiance in core/ (the thermal paths' Planck function), same name and
// arguments. Reads no table. The C++ evaluates in double precision; the context enables no 64-bit
// floats, so the twin evaluates the same expression in float: expm1 overflows for an exponent above
// about 88.7, where the twin gives 0 and the C++ a radiance below 1e-30 for wavelengths of 300 nm and
// more, and a wavelength below about 27 nm leaves the float range of lambda^5.
#ifndef VORN_PLANCK_GLSL
#define VORN_PLANCK_GLSL

#include "cmath.glsl"

// Black-body spectral radiance in W m-2 sr-1 nm-1; 0 for T <= 0 or an exponent above 500.
float planck_radiance(float wavelength_nm, float temperature_k) {
    if (!(temperature_k > 0.0)) return 0.0;
    const float c1 = 1.1910429723971884e-16;  // W m2 sr-1
    const float c2 = 0.014387768775039337;    // m K
    const float lambda = wavelength_nm * 1e-9;
    const float x = c2 / (lambda * temperature_k);
    if (x > 500.0) return 0.0;
    return c1 / (lambda * lambda * lambda * lambda * lambda * expm1f(x)) * 1e-9;
}

#endif
