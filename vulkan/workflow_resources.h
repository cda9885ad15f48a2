#pragma once
// Device buffers that a traced workflow keeps in its scene manager between calls: created empty on the
// first call, grown on demand, released with the scene manager.
#include <array>
#include <cstddef>
#include <memory>

#include "vulkan/buffer.h"

namespace vorn::vulkan {

// Backward optical images: 0 to 5 the scene records (vertices, normals, triangles, mesh ranges,
// instances, materials), 6 the spectral buffer, 7 the radiance accumulator, 8 its read-back copy, 9 the
// parameter block, 10 the instance first primitives, 11 and 12 the primitive temperatures and SIF
// spectra, 13 and 14 the media and material medium ids, 15 to 18 the instance Turbid thermal state, 19
// the instance SIF spectra, 20 to 23 the requested outputs (error scratch, squared deviations, event and
// scattering-order planes).
struct OpticalResources {
    static constexpr std::size_t kSlots = 24;
    std::array<std::unique_ptr<Buffer>, kSlots> slots;
};

// Element energy-balance transport: 0 primitives, 1 instance primitive offsets, 2 temperatures,
// 3 emissivities, 4 albedos, 5 sun irradiance, 6 sky radiance, 7 directional sky, 8 reflectance,
// 9 back reflectance, 10 transmittance, 11 top, 12 bottom, 13 sunlit fraction.
struct EnergyBalanceResources {
    static constexpr std::size_t kSlots = 14;
    std::array<std::unique_ptr<Buffer>, kSlots> slots;
};

// Turbid leaf reverse ray tracing: 0 to 8 the scene tables, 9 to 15 the samples, 16 to 18 the medium
// optics, 19 to 21 sun and sky, 22 and 23 the instance longwave inputs, 24 and 25 the primitive ones,
// 26 to 30 the outputs.
struct TurbidLeafRrtResources {
    static constexpr std::size_t kSlots = 31;
    std::array<std::unique_ptr<Buffer>, kSlots> slots;
};

// Where an energy-balance transport left its results when they stay on the device: its top and bottom
// outputs and the temperature and emissivity buffers it bound. Valid until the next transport of the
// same scene manager.
struct EnergyBalanceDeviceOutputs {
    Buffer* top = nullptr;
    Buffer* bottom = nullptr;
    const Buffer* temperatures = nullptr;
    const Buffer* emissivities = nullptr;
};

}  // namespace vorn::vulkan
