#pragma once
// The bindings of sif_process.spv, by block name in binding order from 0. The program's binding numbers
// are made from this list at build time (sif_process_bindings.glsl: VORN_SIF_PROCESS_BINDING_<Block>),
// and the SIF finalization job names its rows through sif_process_binding, which refuses at compile time
// a name the list lacks.
#include <string_view>

#include "vulkan/binding_list.h"

namespace vorn::vulkan {

inline constexpr std::string_view kSifProcessBindings[] = {
    "AbsorbedTop",
    "AbsorbedBottom",
    "MaterialIds",
    "MaterialPhiF",
    "SelectedBands",
    "ElementPhiF",
    "PhiFOut",
    "SelectedTop",
    "SelectedBottom",
};

consteval const char* sif_process_binding(std::string_view name) {
    return listed_binding(kSifProcessBindings, name);
}

}  // namespace vorn::vulkan
