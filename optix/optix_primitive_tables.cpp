/*
 * Decides at a build whether the per-instance primitive offsets are needed and holds the switch it
 * saw through later refits, so a switch changed in between waits for the next build.
 */
#include "optix/primitive_tables.h"

namespace vorn::optix {

std::vector<std::uint32_t> compute_instance_primitive_offsets(const backend::SceneDescription& scene) {
    const std::vector<std::int32_t> offsets = scene.get_instance_primitive_offsets();
    return std::vector<std::uint32_t>(offsets.begin(), offsets.end());
}

bool PrimitiveTables::refresh(const backend::SceneDescription& scene, bool thermal_or_sif_mode, bool at_refit) {
    if (!at_refit) switch_at_build_ = populate_primitive_soa_;
    // A thermal or SIF mode needs the offsets whatever the switch says.
    if (!switch_at_build_ && !thermal_or_sif_mode) {
        offsets_.clear();
        return false;
    }
    offsets_ = compute_instance_primitive_offsets(scene);
    return true;
}

}  // namespace vorn::optix
