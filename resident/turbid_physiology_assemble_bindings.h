#pragma once
// The bindings of turbid_physiology_assemble.spv from 0, by block name in binding order. The program's binding
// numbers are made from this list at build time (turbid_physiology_assemble_bindings.glsl:
// VORN_TURBID_PHYSIOLOGY_BINDING_<Block>), and its jobs name their rows through turbid_physiology_binding, which
// refuses at compile time a name the list lacks.
#include <string_view>

#include "vulkan/binding_list.h"

namespace vorn::vulkan {

inline constexpr std::string_view kTurbidPhysiologyAssembleBindings[] = {
    "Source",
    "VornOwnerOffsets",
    "Owners",
    "Co2",
    "Humidity",
    "State",
    "Convergence",
};

consteval const char* turbid_physiology_binding(std::string_view name) {
    return listed_binding(kTurbidPhysiologyAssembleBindings, name);
}

}  // namespace vorn::vulkan
