#pragma once
// The bindings of lidar.spv after the structure, by block name in binding order: the scene tables (the
// spectral table of its shared includes last), the pulses and beam, the outputs, then the optical turbid
// media and their material map. The program's binding numbers are made from this list at build time
// (lidar_bindings.glsl: VORN_LIDAR_BINDING_<Block>), and the job names its rows through lidar_binding,
// which refuses at compile time a name the list lacks.
#include <string_view>

#include "vulkan/binding_list.h"
#include "vulkan/binding_runs.h"

namespace vorn::vulkan {

inline constexpr std::string_view kLidarBindings[] = {
    VORN_SCENE_RECORD_BINDINGS,
    "Materials",
    "VornSpectralTable",
    "PulseOrigins",
    "PulseDirections",
    "BeamSamples",
    "BeamWeights",
    "Waveform",
    "DirectReturns",
    "ReturnCounter",
    "VornOpticalMedia",
    "MaterialMedia",
};

consteval const char* lidar_binding(std::string_view name) { return listed_binding(kLidarBindings, name); }

}  // namespace vorn::vulkan
