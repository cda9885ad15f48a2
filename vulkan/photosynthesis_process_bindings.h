#pragma once
// The bindings of photosynthesis_process.spv, by block name in binding order from 0. The program's binding
// numbers are made from this list at build time (photosynthesis_process_bindings.glsl:
// VORN_PHOTOSYNTHESIS_PROCESS_BINDING_<Block>), and the static photosynthesis job names its rows through
// photosynthesis_process_binding, which refuses at compile time a name the list lacks.
#include <string_view>

#include "vulkan/binding_list.h"
#include "vulkan/binding_runs.h"

namespace vorn::vulkan {

inline constexpr std::string_view kPhotosynthesisProcessBindings[] = {
    "AbsorbedTop",
    "AbsorbedBottom",
    "AbsorbedDirect",
    "Wavelengths",
    "SunlitFraction",
    "MaterialIds",
    "MaterialActive",
    "MaterialFluorescent",
    "TemperatureSunlit",
    VORN_LEAF_PARAMETER_BINDINGS,
    "TemperatureOut",
    "AnOut",
    "GsOut",
    "PhiFOut",
    "AparOut",
    "ActiveOut",
    "ConvergedOut",
    "TemperatureSunlitOut",
    "TemperatureShadedOut",
    "SunlitFractionOut",
    "AparSunlitOut",
    "AparShadedOut",
    "AnSunlitOut",
    "AnShadedOut",
    "TemperatureShaded",
};

consteval const char* photosynthesis_process_binding(std::string_view name) {
    return listed_binding(kPhotosynthesisProcessBindings, name);
}

}  // namespace vorn::vulkan
