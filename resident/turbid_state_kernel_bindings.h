#pragma once
// The bindings of turbid_state.spv from 0, by block name in binding order. The program's binding numbers are made
// from this list at build time (turbid_state_kernel_bindings.glsl: VORN_TURBID_STATE_BINDING_<Block>), and its jobs
// name their rows through turbid_state_binding, which refuses at compile time a name the list lacks. (The file is
// named for the kernel: turbid_state_bindings.h is the Python interface's.)
#include <string_view>

#include "vulkan/binding_list.h"

namespace vorn::vulkan {

inline constexpr std::string_view kTurbidStateBindings[] = {
    "State",
    "Convergence",
    "OwnerOffsets",
    "Fields",
    "Moments",
};

consteval const char* turbid_state_binding(std::string_view name) {
    return listed_binding(kTurbidStateBindings, name);
}

}  // namespace vorn::vulkan
