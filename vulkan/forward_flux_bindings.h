#pragma once
// The bindings of forward_flux.spv after the structure at 0, by block name in binding order. The
// program's binding numbers are made from this list at build time (forward_flux_bindings.glsl:
// VORN_FLUX_BINDING_<Block>), and the job names its rows through flux_binding, which refuses at compile
// time a name the list lacks; the tally rows the program keeps are the list's *Tally blocks.
#include <string_view>

#include "vulkan/binding_list.h"

namespace vorn::vulkan {

inline constexpr std::string_view kForwardFluxBindings[] = {
    "NormalRecords",
    "TriangleRecords",
    "MeshRanges",
    "InstanceRecords",
    "Placements",
    "VornMaterials",
    "VornSpectralTable",
    "DownwellingTally",
    "UpwellingTally",
    "DownwellingDirectTally",
    "DownwellingDiffuseTally",
    "Params",
    "GridTally",
    "LeafTally",
    "TerrainTally",
    "VornLayerHeights",
    "FirstPrimitive",
    "VertexRecords",
    "VornOpticalMedia",
    "VornMaterialMediumIds",
    "EscapedTally",
    "IncidentTally",
    "GridDirectTally",
    "GridDiffuseTally",
    "TallyScales",
    "DepthLimitedTally",
    "TerrainBelowTally",
};

consteval const char* flux_binding(std::string_view name) { return listed_binding(kForwardFluxBindings, name); }

}  // namespace vorn::vulkan
