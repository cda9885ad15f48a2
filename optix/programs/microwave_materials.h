#pragma once
// The microwave materials as the microwave programs read them: the records of the shared microwave models
// (microwave/soil_models.h, microwave/trunk_models.h) rebuilt from a 96-byte DeviceMicrowaveMaterial, so a
// hit evaluates the same functions as the CPU evaluators that fill the Vulkan wavefront's tables.
#include <stdint.h>

#include "microwave/soil_models.h"
#include "microwave/trunk_models.h"
#include "module/host_device.h"
#include "optix/microwave.h"

namespace vorn::optix {

inline constexpr int32_t kMicrowaveSoil = 1;
inline constexpr int32_t kMicrowaveVegetation = 2;
inline constexpr int32_t kMicrowaveTrunk = 3;

// Meaningful for a record of type kMicrowaveSoil.
VORN_HOST_DEVICE inline microwave::SoilRecord microwave_soil_record(const DeviceMicrowaveMaterial& m) {
    const float* p = m.params;
    return {p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], m.tail.soil.value8,
            static_cast<float>(m.tail.soil.dielectric_model), m.tail.soil.value10, m.tail.soil.value11};
}

// Meaningful for a record of type kMicrowaveTrunk.
VORN_HOST_DEVICE inline microwave::TrunkRecord microwave_trunk_record(const DeviceMicrowaveMaterial& m) {
    return microwave::trunk_record_from(m.params);
}

}  // namespace vorn::optix
