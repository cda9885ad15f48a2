#pragma once
// Step functions of Turbid leaf reverse ray tracing over plain values: the optics of the surface or
// leaf a path meets (from its material, or from its emissivity in thermal mode), the sunlight such an
// event scatters towards the path, the fate of the path at the event and the free path through leaves.
// Shared by the CPU tracer and the Vulkan program (leaf_transport.glsl).
#include <math.h>
#include <stdint.h>

#include "core/element_transport.h"
#include "core/materials.h"
#include "module/host_device.h"

namespace vorn::core {

// table[index] for an index inside [0, table_size), else 0.
VORN_HOST_DEVICE inline float table_value_or_zero(const float* table, int64_t table_size, int64_t index) {
    if (index < 0 || index >= table_size) return 0.0f;
    return table[index];
}

// Optics of a surface material in band `band`: a diffuse material reflects, a diffuse-transmitting
// (leaf) material reflects from its front or back block and transmits from its third block, each block
// `band_stride` values long at the material's spectral offset; without a spectral table or offset the
// first two scalar parameters stand in. Every other type absorbs everything.
VORN_HOST_DEVICE inline SurfaceOptics material_surface_optics(int32_t type, int32_t spectral_offset, float param0,
                                                              float param1, const float* table, int64_t table_size,
                                                              int32_t band, int32_t band_stride, bool back_face) {
    const bool spectral = table_size > 0 && spectral_offset >= 0;
    const int64_t base = static_cast<int64_t>(spectral_offset) + band;
    const int64_t stride = band_stride;
    float r = 0.0f;
    float t = 0.0f;
    if (type == kMaterialDiffuse) {
        r = spectral ? table_value_or_zero(table, table_size, base) : param0;
    } else if (type == kMaterialDiffuseTransmitting) {
        if (spectral) {
            r = table_value_or_zero(table, table_size, base + (back_face ? stride : 0));
            t = table_value_or_zero(table, table_size, base + 2 * stride);
        } else {
            r = param0;
            t = param1;
        }
    }
    return clamp_surface_optics(r, t);
}

// Number of table values material_surface_optics reads from a material's offset with `band_stride` bands:
// a reflectance per band, a two-sided leaf's three blocks; every other type reads nothing.
VORN_HOST_DEVICE inline int64_t surface_optics_spectral_extent(int32_t type, int32_t band_stride) {
    const int64_t stride = band_stride > 0 ? band_stride : 0;
    if (type == kMaterialDiffuse) return stride;
    return type == kMaterialDiffuseTransmitting ? 3 * stride : 0;
}

// Longwave optics of a grey surface or leaf: it absorbs (and emits) its emissivity and reflects the
// rest; nothing is transmitted. The emissivity is used as given.
VORN_HOST_DEVICE inline SurfaceOptics thermal_surface_optics(float emissivity) {
    SurfaceOptics optics;
    optics.reflectance = 1.0f - emissivity;
    optics.transmittance = 0.0f;
    optics.absorptance = emissivity;
    return optics;
}

// Radiance that an event scatters from the sun into the path: coefficient (sun_scatter_coefficient) x
// irradiance x cosine to the sun, attenuated by the media and surfaces between the event and the sun,
// spread over pi.
VORN_HOST_DEVICE inline float scattered_sun_radiance(float coefficient, float irradiance, float cosine,
                                                     float medium_transmittance, float surface_transmittance) {
    return coefficient * irradiance * cosine * medium_transmittance * surface_transmittance / kPi;
}

// Fate of a path at an event from one uniform u: 0 absorbed (u below the absorptance), 1 scattered to
// the side the normal faces (reflected), -1 to the other side (transmitted).
VORN_HOST_DEVICE inline int32_t scatter_event_side(SurfaceOptics optics, float u) {
    if (optics.absorptance > u) return 0;
    return u < optics.reflectance + optics.absorptance ? 1 : -1;
}

// Exponential free path (distance) from one uniform through leaves of extinction sigma per unit length;
// 1 - u is kept at 1e-7 or more so that u = 1 still gives a finite path.
VORN_HOST_DEVICE inline float exponential_free_path(float u, float sigma) {
    const float survival = 1.0f - u;
    return -logf(survival < 1e-7f ? 1e-7f : survival) / sigma;
}

}  // namespace vorn::core
