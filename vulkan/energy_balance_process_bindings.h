#pragma once
// The bindings of energy_balance_process.spv, by block name in binding order from 0. The program's binding
// numbers are made from this list at build time (energy_balance_process_bindings.glsl:
// VORN_ENERGY_BALANCE_PROCESS_BINDING_<Block>), and the energy-balance step names its rows through
// energy_balance_process_binding, which refuses at compile time a name the list lacks.
#include <string_view>

#include "vulkan/binding_list.h"

namespace vorn::vulkan {

inline constexpr std::string_view kEnergyBalanceProcessBindings[] = {
    "ActiveFlags",
    "Temperature",
    "AbsorbedShortwave",
    "AbsorbedLongwave",
    "Emissivity",
    "Sidedness",
    "SensibleDerivative",
    "LatentCoefficient",
    "GroundHeat",
    "TemperatureOut",
    "NetRadiationOut",
    "SensibleHeatOut",
    "LatentHeatOut",
    "EmittedLongwaveOut",
    "ConvergedOut",
};

consteval const char* energy_balance_process_binding(std::string_view name) {
    return listed_binding(kEnergyBalanceProcessBindings, name);
}

}  // namespace vorn::vulkan
