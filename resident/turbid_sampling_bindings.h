#pragma once
// The bindings of turbid_sampling.spv from 0, by block name in binding order. The program's binding numbers are made
// from this list at build time (turbid_sampling_bindings.glsl: VORN_TURBID_SAMPLING_BINDING_<Block>), and its jobs
// name their rows through turbid_sampling_binding, which refuses at compile time a name the list lacks.
#include <string_view>

#include "vulkan/binding_list.h"

namespace vorn::vulkan {

inline constexpr std::string_view kTurbidSamplingBindings[] = {
    "Boundary",
    "Positions",
    "Normals",
    "Indices",
    "Status",
};

consteval const char* turbid_sampling_binding(std::string_view name) {
    return listed_binding(kTurbidSamplingBindings, name);
}

}  // namespace vorn::vulkan
