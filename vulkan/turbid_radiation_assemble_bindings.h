#pragma once
// The bindings of turbid_radiation_assemble.spv from 0, by block name in binding order. The program's binding
// numbers are made from this list at build time (turbid_radiation_assemble_bindings.glsl:
// VORN_TURBID_RADIATION_BINDING_<Block>), and its jobs name their rows through turbid_radiation_binding, which
// refuses at compile time a name the list lacks. The list sits with the backend because the leaf tracing's unpack
// pass (workflow_resources.h) binds the program as the resident radiation does; its row of the GLSL writer's
// table is the backend's (vulkan/shaders/vulkan_binding_files.cpp).
#include <string_view>

#include "vulkan/binding_list.h"
#include "vulkan/binding_runs.h"

namespace vorn::vulkan {

inline constexpr std::string_view kTurbidRadiationAssembleBindings[] = {
    "Samples",
    "VornOwnerOffsets",
    "Top",
    "Bottom",
    "DirectTop",
    "DirectBottom",
    "Sunlit",
    "Reflectance",
    "BackReflectance",
    "Transmittance",
    "Wavelengths",
    "State",
    "Convergence",
    "DirectSpectrum",
    "DiffuseSpectrum",
    "Groups",
    "OwnerMediumIds",
    "OwnerInstanceIds",
    "OwnerActiveOffsets",
    "OwnerActiveMediumIds",
    "OwnerActiveInstanceIds",
    VORN_TURBID_ELEMENT_BINDINGS,
};

consteval const char* turbid_radiation_binding(std::string_view name) {
    return listed_binding(kTurbidRadiationAssembleBindings, name);
}

}  // namespace vorn::vulkan
