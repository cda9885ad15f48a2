// GLSL twin of core/leaf_transport.h: the optics of the surface or leaf a Turbid leaf path meets, the
// sunlight such an event scatters, the fate of the path at the event and the free path through leaves.
// Same names and argument order as the C++, under the rules stated in sampling.glsl.
//
// Tables: material_surface_optics reads the spectral table declared by spectral_table.glsl (define
// VORN_SPECTRAL_TABLE_BINDING before including this file); the C++ argument `const float* table` is
// dropped and its int64_t size is an int, as a storage buffer holds fewer than 2^31 floats. Table
// indices are formed in 32-bit unsigned arithmetic, which gives the C++ values for offsets below the
// table size and bands and band strides below 2^29; a larger offset reads nothing in both.
#ifndef VORN_LEAF_TRANSPORT_GLSL
#define VORN_LEAF_TRANSPORT_GLSL

#include "cmath.glsl"
#include "element_transport.glsl"
#include "materials.glsl"
#include "spectral_table.glsl"

float table_value_or_zero(int table_size, uint index) {
    if (table_size <= 0 || index >= uint(table_size)) return 0.0;
    return vorn_spectral_table[index];
}

SurfaceOptics material_surface_optics(int type, int spectral_offset, float param0, float param1, int table_size,
                                      int band, int band_stride, bool back_face) {
    const bool spectral = table_size > 0 && spectral_offset >= 0;
    const uint base = uint(spectral_offset) + uint(band);
    const uint stride = uint(band_stride);
    float r = 0.0;
    float t = 0.0;
    if (type == kMaterialDiffuse) {
        r = spectral ? table_value_or_zero(table_size, base) : param0;
    } else if (type == kMaterialDiffuseTransmitting) {
        if (spectral) {
            r = table_value_or_zero(table_size, base + (back_face ? stride : 0u));
            t = table_value_or_zero(table_size, base + 2u * stride);
        } else {
            r = param0;
            t = param1;
        }
    }
    return clamp_surface_optics(r, t);
}

SurfaceOptics thermal_surface_optics(float emissivity) {
    return SurfaceOptics(1.0 - emissivity, 0.0, emissivity);
}

float scattered_sun_radiance(float coefficient, float irradiance, float cosine, float medium_transmittance,
                             float surface_transmittance) {
    return coefficient * irradiance * cosine * medium_transmittance * surface_transmittance / kPi;
}

int scatter_event_side(SurfaceOptics optics, float u) {
    if (optics.absorptance > u) return 0;
    return u < optics.reflectance + optics.absorptance ? 1 : -1;
}

float exponential_free_path(float u, float sigma) {
    const float survival = 1.0 - u;
    return -logf(survival < 1e-7 ? 1e-7 : survival) / sigma;
}

#endif
