#pragma once
// Which per-primitive tables the last build of the OptiX scene manager made, the offsets its device lookup
// tables are made from, and the switch that asks a build for them. Primitive numbering: instance i owns the
// global primitives [offsets[i], offsets[i + 1]), one per triangle of its mesh in triangle order.
#include <cstdint>
#include <vector>

#include "core/scene_description.h"

namespace vorn::optix {

class PrimitiveTables {
public:
    void set_populate_primitive_soa(bool enabled) { populate_primitive_soa_ = enabled; }
    bool populate_primitive_soa() const { return populate_primitive_soa_; }

    // What a build makes of the tables. With the switch, thermal mode or SIF-only mode on: the offsets of
    // the current instances; returns true (the build then makes the device lookup tables too). Otherwise no
    // offsets; returns false. A refit (`at_refit`) reads the switch as the last build did: a switch set
    // since takes effect at the next build, as on every backend.
    bool refresh(const backend::SceneDescription& scene, bool thermal_or_sif_mode, bool at_refit = false);

    // Whether the last build made the primitive offsets and material ids (the switch or a mode on), and
    // the areas and normals (the switch on). The getters then read the scene description's one table,
    // which counts an instance added since from add_instance() on, as on every backend.
    bool ids_made() const { return !offsets_.empty(); }
    bool geometry_made() const { return switch_at_build_ && ids_made(); }

    const std::vector<std::uint32_t>& instance_primitive_offsets() const { return offsets_; }

private:
    std::vector<std::uint32_t> offsets_;  // instances + 1 entries at the last build that made tables
    bool populate_primitive_soa_ = false;
    bool switch_at_build_ = false;  // populate_primitive_soa_ as the last build read it
};

// 0, then the running sums of the instances' triangle counts; std::overflow_error past the signed
// 32-bit range of global primitive ids.
std::vector<std::uint32_t> compute_instance_primitive_offsets(const backend::SceneDescription& scene);

}  // namespace vorn::optix
