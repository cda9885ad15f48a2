#pragma once
// The bindings of the backward-optical programs, by name in binding order after the structure at 0. The
// programs' binding numbers are made from this list at build time (backward_optical_bindings.glsl:
// VORN_BACKWARD_<NAME>_BINDING), because linking their two entry points merges blocks of one layout under
// one name and leaves the bindings nothing a job could find them by. A name the programs do not declare
// is still bound (the layout holds it); a binding the programs declare that the list lacks does not
// compile.
#include <string>
#include <string_view>
#include <vector>

#include "vulkan/binding_list.h"
#include "vulkan/binding_runs.h"

namespace vorn::vulkan {

inline constexpr std::string_view kBackwardBindings[] = {
    VORN_SCENE_RECORD_BINDINGS,
    "materials",
    "spectral",
    "radiance_mean",
    "params",
    "first_primitive",
    "primitive_temperatures",
    "primitive_sif",
    "media",
    "medium_ids",
    "error_scratch",  // the programs' companion of the squared deviations
    "squared_deviations",
    "event_planes",
    "order_planes",
    "instance_sunlit_temperature",
    "instance_shaded_temperature",
    "instance_sunlit_fraction",
    "instance_emissivity",
    "instance_sif",
    // the passive observation, six in a row as turbid_observation.glsl declares them
    "observation_cells",
    "observation_bounds",
    "observation_bins",
    "observation_front",
    "observation_back",
    "observation_instance_map",
    "solid_instances",
};

// By binding: "scene" (the structure) and the list.
inline std::vector<std::string> backward_binding_names() { return traced_binding_names(kBackwardBindings); }

}  // namespace vorn::vulkan
