#pragma once
// The bindings of the twin harness modules from 0, by block name in binding order: the input and output
// records, then the tables the twins read (declared by the shared includes: the spectral table, the optical
// turbid media, the microwave scattering-angle distributions, the materials, their medium ids, the layer
// heights, the Mueller matrices, the six bindings of the passive observation in a row, the owners' first
// samples).
// The program's binding numbers are made from this list at build time (twin_harness_bindings.glsl:
// VORN_TWIN_HARNESS_BINDING_<Block>), and the twin fixture binds its rows through twin_harness_binding,
// which refuses at compile time a name the list lacks.
#include <string_view>

#include "vulkan/binding_list.h"

namespace vorn::vulkan {

inline constexpr std::string_view kTwinHarnessBindings[] = {
    "Inputs",
    "Outputs",
    "VornSpectralTable",
    "VornOpticalMedia",
    "VornCosineCdf",
    "VornAzimuthCdf",
    "VornMaterials",
    "VornMaterialMediumIds",
    "VornLayerHeights",
    "VornMuellerLut",
    "ObservationCells",
    "ObservationBounds",
    "ObservationBins",
    "ObservationFront",
    "ObservationBack",
    "ObservationInstances",
    "VornOwnerOffsets",
};

consteval const char* twin_harness_binding(std::string_view name) {
    return listed_binding(kTwinHarnessBindings, name);
}

}  // namespace vorn::vulkan
