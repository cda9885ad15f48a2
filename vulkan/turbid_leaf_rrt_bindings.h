#pragma once
// The bindings of turbid_leaf_rrt.spv after the structure, by block name in binding order: the scene
// tables, the spectral table and media of its shared includes, the samples, the optics and sky, the
// outputs, then the longwave inputs. The program's binding numbers are made from this list at build time
// (turbid_leaf_rrt_bindings.glsl: VORN_TURBID_LEAF_RRT_BINDING_<Block>), and both entry points of the job
// name their rows through turbid_leaf_rrt_binding, which refuses at compile time a name the list lacks.
#include <string_view>

#include "vulkan/binding_list.h"
#include "vulkan/binding_runs.h"

namespace vorn::vulkan {

inline constexpr std::string_view kTurbidLeafRrtBindings[] = {
    "MeshVertices",
    "MeshNormals",
    "MeshTriangles",
    "MeshTable",
    "InstanceTable",
    "Placements",
    "MaterialTable",
    "VornSpectralTable",
    "VornOpticalMedia",
    "MaterialMedia",
    VORN_TURBID_ELEMENT_BINDINGS,
    "MediumReflectance",
    "MediumBackReflectance",
    "MediumTransmittance",
    "SunIrradiance",
    "SkyRadiance",
    "DirectionalSky",
    "TopOutput",
    "BottomOutput",
    "DirectTopOutput",
    "DirectBottomOutput",
    "SunlitOutput",
    "InstanceLongwave",
    "InstanceEmissivity",
    "PrimitiveTemperature",
    "PrimitiveEmissivity",
};

consteval const char* turbid_leaf_rrt_binding(std::string_view name) {
    return listed_binding(kTurbidLeafRrtBindings, name);
}

}  // namespace vorn::vulkan
