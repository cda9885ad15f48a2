#pragma once
// Black-body emission of the thermal paths (shared with the CUDA kernels).
#include <math.h>

#include "module/host_device.h"

namespace vorn::core {

// Black-body spectral radiance in W m-2 sr-1 nm-1; 0 for T <= 0 or an exponent above 500.
VORN_HOST_DEVICE inline float planck_radiance(float wavelength_nm, float temperature_k) {
    if (!(temperature_k > 0.0f)) return 0.0f;
    const double c1 = 1.1910429723971884e-16;  // W m2 sr-1
    const double c2 = 0.014387768775039337;    // m K
    const double lambda = static_cast<double>(wavelength_nm) * 1e-9;
    const double x = c2 / (lambda * static_cast<double>(temperature_k));
    if (x > 500.0) return 0.0f;
    return static_cast<float>(c1 / (lambda * lambda * lambda * lambda * lambda * expm1(x)) * 1e-9);
}

}  // namespace vorn::core
