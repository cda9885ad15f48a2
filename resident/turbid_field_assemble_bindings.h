#pragma once
// The bindings of turbid_field_assemble.spv from 0, by block name in binding order. The program's binding numbers
// are made from this list at build time (turbid_field_assemble_bindings.glsl: VORN_TURBID_FIELD_BINDING_<Block>),
// and its jobs name their rows through turbid_field_binding, which refuses at compile time a name the list lacks.
#include <string_view>

#include "vulkan/binding_list.h"

namespace vorn::vulkan {

inline constexpr std::string_view kTurbidFieldAssembleBindings[] = {
    "Samples",
    "State",
    "VornOwnerOffsets",
    "Cells",
    "Bounds",
    "Bins",
    "Keys",
    "Values",
    "OwnerRanges",
    "Status",
    "Scratch",
};

consteval const char* turbid_field_binding(std::string_view name) {
    return listed_binding(kTurbidFieldAssembleBindings, name);
}

}  // namespace vorn::vulkan
