#pragma once
// The bindings of the trace shader after the structure, by block name in binding order: the rays and the
// hits. A caller's own trace shader is held to these numbers, whatever it names them, and the scene binds
// its rows through trace_closest_binding, which refuses at compile time a name the list lacks. The built
// trace_closest.comp writes the numbers itself, since a caller compiles a copy of it on its own, without
// the build's generated files; a test holds the built program to this list.
#include <string_view>

#include "vulkan/binding_list.h"

namespace vorn::vulkan {

inline constexpr std::string_view kTraceClosestBindings[] = {
    "Rays",
    "Hits",
};

consteval const char* trace_closest_binding(std::string_view name) {
    return listed_binding(kTraceClosestBindings, name);
}

}  // namespace vorn::vulkan
