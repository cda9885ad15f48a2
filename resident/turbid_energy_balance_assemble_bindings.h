#pragma once
// The bindings of turbid_energy_balance_assemble.spv from 0, by block name in binding order. The program's binding
// numbers are made from this list at build time (turbid_energy_balance_assemble_bindings.glsl:
// VORN_TURBID_ENERGY_BINDING_<Block>), and its jobs name their rows through turbid_energy_binding, which refuses at
// compile time a name the list lacks.
#include <string_view>

#include "vulkan/binding_list.h"

namespace vorn::vulkan {

inline constexpr std::string_view kTurbidEnergyBalanceAssembleBindings[] = {
    "Source",
    "VornOwnerOffsets",
    "Owners",
    "SampleLongwave",
    "TopLongwave",
    "BottomLongwave",
    "SourceWeights",
    "SunlitTemperature",
    "ShadedTemperature",
    "InstanceSource",
    "State",
    "Convergence",
    "SampleChange",
    "LargestChange",
    "AllConverged",
};

consteval const char* turbid_energy_binding(std::string_view name) {
    return listed_binding(kTurbidEnergyBalanceAssembleBindings, name);
}

}  // namespace vorn::vulkan
