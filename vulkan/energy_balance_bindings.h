#pragma once
// The bindings of energy_balance.spv after the structure at 0, by block name in binding order. The
// program's binding numbers are made from this list at build time (energy_balance_bindings.glsl:
// VORN_ENERGY_BALANCE_BINDING_<Block>), the spectral table and media blocks of its shared includes among
// them, and the transport job names its rows through energy_balance_binding, which refuses at compile
// time a name the list lacks.
#include <string_view>

#include "vulkan/binding_list.h"

namespace vorn::vulkan {

inline constexpr std::string_view kEnergyBalanceBindings[] = {
    "Primitives",
    "InstanceOffsets",
    "Temperatures",
    "Emissivities",
    "Albedos",
    "SunIrradiance",
    "SkyRadiance",
    "TopOutput",
    "BottomOutput",
    "VornSpectralTable",  // the directional sky, the one table the sky twin reads
    "Reflectance",
    "BackReflectance",
    "Transmittance",
    "SunlitOutput",
    "VornOpticalMedia",  // read only on Turbid steps this program never takes
};

consteval const char* energy_balance_binding(std::string_view name) {
    return listed_binding(kEnergyBalanceBindings, name);
}

}  // namespace vorn::vulkan
