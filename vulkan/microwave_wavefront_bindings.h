#pragma once
// The bindings of microwave_wavefront.spv after the structure, by block name in binding order: the rays,
// the scene, the caller's tables (the Mueller and scattering-angle tables of microwave.glsl among them),
// then the outputs. The program's binding numbers are made from this list at build time
// (microwave_wavefront_bindings.glsl: VORN_MICROWAVE_WAVEFRONT_BINDING_<Block>), and the job names its
// rows through microwave_wavefront_binding, which refuses at compile time a name the list lacks.
#include <string_view>

#include "vulkan/binding_list.h"

namespace vorn::vulkan {

inline constexpr std::string_view kMicrowaveWavefrontBindings[] = {
    "Origins",
    "Directions",
    "Vertices",
    "Triangles",
    "Instances",
    "Placements",
    "MaterialMap",
    "PassiveSoil",
    "ActiveSoil",
    "SmoothSoil",
    "Vegetation",
    "LutInfo",
    "VornMuellerLut",
    "VornCosineCdf",
    "VornAzimuthCdf",
    "TrunkResponse",
    "TrunkParameters",
    "TrunkDihedral",
    "DihedralGround",
    "Outputs",
};

consteval const char* microwave_wavefront_binding(std::string_view name) {
    return listed_binding(kMicrowaveWavefrontBindings, name);
}

}  // namespace vorn::vulkan
