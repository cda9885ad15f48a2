#pragma once
// The bindings of physiology.spv, by block name in binding order from 0. The program's binding numbers
// are made from this list at build time (physiology_bindings.glsl: VORN_PHYSIOLOGY_BINDING_<Block>), and
// the physiology workspace names its rows through physiology_binding, which refuses at compile time a
// name the list lacks.
#include <string_view>

#include "vulkan/binding_list.h"
#include "vulkan/binding_runs.h"

namespace vorn::vulkan {

inline constexpr std::string_view kPhysiologyBindings[] = {
    "Apar",
    "Temperature",
    "Co2",
    "RelativeHumidity",
    VORN_LEAF_PARAMETER_BINDINGS,
    "AnOut",
    "GsOut",
    "CiOut",
    "PhiFOut",
    "ConvergedOut",
    "AbsorbedShortwave",
    "AbsorbedLongwave",
    "AirTemperature",
    "VaporPressure",
    "Pressure",
    "Wind",
    "Emissivity",
    "Sidedness",
    "LeafWidth",
    "StomataSides",
    "TemperatureOut",
    "NetRadiationOut",
    "SensibleHeatOut",
    "LatentHeatOut",
};

consteval const char* physiology_binding(std::string_view name) {
    return listed_binding(kPhysiologyBindings, name);
}

}  // namespace vorn::vulkan
