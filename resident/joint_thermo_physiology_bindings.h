#pragma once
// The bindings of joint_thermo_physiology.spv from 0, by block name in binding order (the status block by its
// instance name, which the program gives it). The program's binding numbers are made from this list at build time
// (joint_thermo_physiology_bindings.glsl: VORN_JOINT_BINDING_<Block>), and the job names its rows through
// joint_binding, which refuses at compile time a name the list lacks.
#include <string_view>

#include "vulkan/binding_list.h"
#include "vulkan/binding_runs.h"

namespace vorn::vulkan {

inline constexpr std::string_view kJointThermoPhysiologyBindings[] = {
    "Elements",
    "Emissivity",
    "Sidedness",
    "SensibleDerivative",
    "LatentCoefficient",
    "GroundHeat",
    "AbsorbedShortwave",
    "Apar",
    "LeafWidth",
    "StomataSides",
    VORN_LEAF_PARAMETER_BINDINGS,
    "Values",
    "MeshTop",
    "MeshBottom",
    "TurbidTop",
    "TurbidBottom",
    "Samples",
    "OwnerOffsets",
    "TerrainIndices",
    "PrimitiveAreas",
    "TransportInstances",
    "PrimitiveTemperatures",
    "PrimitiveEmissivities",
    "InstanceRadiance",
    "InstanceEmissivities",
    "InstanceSunlit",
    "InstanceShaded",
    "InstanceFractions",
    "status",
    "ShortwaveSunlit",
    "ShortwaveShaded",
    "AparSunlit",
    "AparShaded",
};

consteval const char* joint_binding(std::string_view name) {
    return listed_binding(kJointThermoPhysiologyBindings, name);
}

}  // namespace vorn::vulkan
