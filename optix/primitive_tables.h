#pragma once
// The per-primitive host tables of the OptiX scene manager, as the last build (or build over kept
// geometry) left them, and the switch that asks a build for primitive areas and normals. Primitive
// numbering: instance i owns the global primitives [offsets[i], offsets[i + 1]), one per triangle of its
// mesh in triangle order.
#include <array>
#include <cstdint>
#include <vector>

#include "core/scene_description.h"

namespace vorn::optix {

class PrimitiveTables {
public:
    // Switching on while off marks areas and normals stale; switching off keeps the mark.
    void set_populate_primitive_soa(bool enabled);
    bool populate_primitive_soa() const { return populate_primitive_soa_; }
    // Meshes, instances or instance transforms changed.
    void mark_geometry_changed() { primitive_geometry_dirty_ = true; }
    bool primitive_geometry_dirty() const { return primitive_geometry_dirty_; }

    // What a build makes of the tables. With the switch, thermal mode or SIF-only mode on: the offsets
    // of the current instances, areas and normals recomputed when the switch is on and they are stale,
    // no areas when it is off; returns true (the build then makes the device lookup tables too).
    // Otherwise no offsets and no areas; returns false. Normals stay as the last computation left them
    // whenever they are not recomputed. A refit (`at_refit`) reads the switch as the last build did: a
    // switch set since takes effect at the next build, as on every backend.
    bool refresh(const backend::SceneDescription& scene, bool thermal_or_sif_mode, bool at_refit = false);

    // Material id of the mesh of each primitive's instance; empty without offsets.
    std::vector<std::int32_t> material_ids(const backend::SceneDescription& scene) const;

    const std::vector<std::uint32_t>& instance_primitive_offsets() const { return offsets_; }
    const std::vector<float>& primitive_areas() const { return areas_; }  // m2
    const std::vector<std::array<float, 3>>& primitive_normals() const { return normals_; }

private:
    std::vector<std::uint32_t> offsets_;  // instances + 1 entries at the last build that made tables
    std::vector<float> areas_;
    std::vector<std::array<float, 3>> normals_;  // unit, world space; (0, 0, 1) for a degenerate triangle
    bool populate_primitive_soa_ = false;
    bool switch_at_build_ = false;  // populate_primitive_soa_ as the last build read it
    bool primitive_geometry_dirty_ = true;
};

// 0, then the running sums of the instances' triangle counts; std::overflow_error past the signed
// 32-bit range of global primitive ids.
std::vector<std::uint32_t> compute_instance_primitive_offsets(const backend::SceneDescription& scene);

// World-space area and unit normal of every primitive of `offsets` (made from the current instances), as traced.
void compute_primitive_geometry(const backend::SceneDescription& scene, const std::vector<std::uint32_t>& offsets,
                                std::vector<float>& areas, std::vector<std::array<float, 3>>& normals);

}  // namespace vorn::optix
