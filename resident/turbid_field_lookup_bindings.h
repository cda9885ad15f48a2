#pragma once
// The bindings of turbid_field_lookup.spv from 0, by block name in binding order. The program's binding numbers are
// made from this list at build time (turbid_field_lookup_bindings.glsl: VORN_TURBID_LOOKUP_BINDING_<Block>), and its
// jobs name their rows through turbid_lookup_binding, which refuses at compile time a name the list lacks.
#include <string_view>

#include "vulkan/binding_list.h"

namespace vorn::vulkan {

inline constexpr std::string_view kTurbidFieldLookupBindings[] = {
    "Cells",
    "Bounds",
    "Bins",
    "Result",
};

consteval const char* turbid_lookup_binding(std::string_view name) {
    return listed_binding(kTurbidFieldLookupBindings, name);
}

}  // namespace vorn::vulkan
