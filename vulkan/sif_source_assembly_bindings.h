#pragma once
// The bindings of sif_source_assembly.spv from 0, by block name in binding order: the samples and their
// sources, then the sums (float bits, high then low word) and counts the four phases fill. The program's
// binding numbers are made from this list at build time (sif_source_assembly_bindings.glsl:
// VORN_SIF_SOURCE_ASSEMBLY_BINDING_<Block>), and the job names its rows through
// sif_source_assembly_binding, which refuses at compile time a name the list lacks.
#include <string_view>

#include "vulkan/binding_list.h"

namespace vorn::vulkan {

inline constexpr std::string_view kSifSourceAssemblyBindings[] = {
    "Positions",
    "Normals",
    "InstanceIds",
    "GridDims",
    "Source",
    "DirectSource",
    "BoundsMin",
    "BoundsMax",
    "SpatialSums",
    "OrientationSums",
    "JointSums",
    "DirectJointSums",
    "InstanceTotals",
    "InstanceDirectTotals",
    "SpatialCounts",
    "OrientationCounts",
    "JointCounts",
    "InstanceCounts",
};

consteval const char* sif_source_assembly_binding(std::string_view name) {
    return listed_binding(kSifSourceAssemblyBindings, name);
}

}  // namespace vorn::vulkan
