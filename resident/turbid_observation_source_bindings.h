#pragma once
// The bindings of turbid_observation_source.spv from 0, by block name in binding order. The program's binding
// numbers are made from this list at build time (turbid_observation_source_bindings.glsl:
// VORN_TURBID_SOURCE_BINDING_<Block>), and its jobs name their rows through turbid_source_binding, which refuses at
// compile time a name the list lacks.
#include <string_view>

#include "vulkan/binding_list.h"

namespace vorn::vulkan {

inline constexpr std::string_view kTurbidObservationSourceBindings[] = {
    "Samples",
    "State",
    "Direct",
    "Diffuse",
    "OwnerOffsets",
    "Cells",
    "Bounds",
    "Bins",
    "Wavelengths",
    "First",
    "Second",
    "Front",
    "Back",
};

consteval const char* turbid_source_binding(std::string_view name) {
    return listed_binding(kTurbidObservationSourceBindings, name);
}

}  // namespace vorn::vulkan
