#pragma once
// What the OptiX scene manager derives from its description before anything reaches the device: the
// world bounds, the instance records of the IAS, the instance and mesh lookup tables, the
// description's part of the scene block, and the choice and merge of resident Turbid observation
// fields. Pure host functions; the scene manager uploads their results.
#include <cstdint>
#include <functional>
#include <vector>

#include "core/scene_description.h"
#include "optix/launch_records.h"
#include "optix/optix_api/optix_types.h"

namespace vorn::optix {

// Axis-aligned bounds of the scene (SceneDescription::traced_bounds), as the scene block carries them.
struct SceneBounds {
    float min[3];
    float max[3];
};

// Instances one IAS can hold: no more than the device's largest instance id + 1 and its instance limit
// per IAS, so that every instance keeps its own id. Throws std::overflow_error.
void check_instance_limit(std::uint64_t instances, std::uint32_t max_instance_id, std::uint32_t max_instances_per_ias);

// One record per instance: its transform, instanceId = its index, sbtOffset = 2 x mesh id (a radiance
// and a shadow record per mesh), visibility 255 (0 for an exact copy of an earlier instance, which its
// first copy stands for: first_coincident_copies, or `first_copy` where given), no flags, the GAS of its mesh.
std::vector<OptixInstance> make_ias_instances(const std::vector<backend::MeshInstance>& instances,
                                              const std::vector<OptixTraversableHandle>& mesh_gas_handles,
                                              const std::vector<std::int32_t>* first_copy = nullptr);

// Device addresses and counts of one mesh on the device, as its hit-group records carry them.
struct DeviceMeshView {
    std::uint64_t vertices = 0;
    std::uint64_t normals = 0;  // 0 when the mesh has none
    std::uint64_t indices = 0;
    std::uint32_t n_triangles = 0;
    std::int32_t material_id = 0;
};
HitGroupData make_hit_group_data(const DeviceMeshView& mesh);

// The six instance and mesh lookup tables the programs read through the scene block.
struct InstanceLookupTables {
    std::vector<std::int32_t> instance_mesh_ids;
    std::vector<float> instance_transforms;  // 12 per instance
    std::vector<std::uint64_t> mesh_vertex_ptrs;
    std::vector<std::uint64_t> mesh_index_ptrs;
    std::vector<std::int32_t> mesh_tri_counts;
    std::vector<std::int32_t> mesh_material_ids;
    std::uint32_t max_mesh_triangles = 0;
};
InstanceLookupTables make_instance_lookup_tables(const std::vector<backend::MeshInstance>& instances,
                                                 const std::vector<DeviceMeshView>& meshes);

// The fields of the scene block that come from the description, the bounds and the primitive count:
// material and band counts, sensor, scene box (the tile in x and y when tiling is on), sky, tiling,
// radiance modes, terrain following, measurement plane, SIF source dimensions and the media count.
// Device pointers and the observation fields are left as they are.
void fill_scene_block_description(SceneBlock& block, const backend::SceneDescription& scene, const SceneBounds& bounds,
                                  std::int32_t n_primitives);

// The device programs size the override arrays from the scene's current primitive, instance and SIF band
// counts and the fields' cell and bin counts, without the arrays' lengths: an override set before those
// counts changed (which the description allows) is written as absent, so no program reads past it. The
// per-instance Turbid thermal state and SIF spectra are not: the scene manager keeps their device copies
// one entry for every instance (the scene's instances then read those they were set for, as on the CPU).
void drop_stale_overrides(SceneBlock& block, const backend::SceneDescription& scene);

// --- resident Turbid observation fields -----------------------------------------------------------------

// The device view of one resident TurbidField (the leading part of a resident field entry).
struct ObservationFieldView {
    const DeviceTurbidFieldCell* cells = nullptr;
    const DeviceTurbidFieldBounds* bounds = nullptr;
    const DeviceTurbidFieldBin* bins = nullptr;
    const float* front_source = nullptr;
    const float* back_source = nullptr;
    const std::int32_t* instance_map = nullptr;
    std::uint32_t band_count = 0;
    std::uint32_t instance_count = 0;
    std::uint32_t owner_count = 0;
    std::uint32_t cell_count = 0;
};

// Observation mode of a radiance mode: 1 thermal, 2 SIF only, 0 none.
std::uint8_t observation_mode(std::uint8_t radiance_mode);

void write_observation_view(SceneBlock& block, const ObservationFieldView& view);

// An applicable resident field, in ascending field id.
struct ObservationFieldRef {
    std::uint64_t field_id = 0;
    std::uint64_t revision = 0;
    ObservationFieldView view;
};

// Every applicable field must cover exactly the scene's `instance_count` instances, and all must share
// one band count; runtime errors ending "No fallback was performed.". Returns the shared band count.
std::uint32_t check_observation_fields(const std::vector<ObservationFieldRef>& fields, std::uint64_t instance_count);

// Key of a merge: the mode, each field's id and revision, and the instance count, folded in that order.
std::uint64_t observation_merge_key(std::uint8_t mode, const std::vector<ObservationFieldRef>& fields,
                                    std::uint64_t instance_count);

// The host copies of one field that a merge reads: its cells, its owners' bounds and its instance map.
struct ObservationFieldHost {
    std::vector<DeviceTurbidFieldCell> cells;
    std::vector<DeviceTurbidFieldBounds> owner_bounds;
    std::vector<std::int32_t> instance_map;  // one per scene instance
};

// Fields concatenated in order: each field's cells, bins and sources start at its cell offset; parent
// and owner indices (and the instance map's owners) are shifted by the cells and owners before it. An
// instance mapped by two fields throws std::runtime_error.
struct MergedObservationHost {
    std::vector<DeviceTurbidFieldCell> cells;
    std::vector<DeviceTurbidFieldBounds> owner_bounds;
    std::vector<std::int32_t> instance_map;
    std::vector<std::uint32_t> cell_offsets;  // one per field
    std::uint32_t owner_count = 0;
};
MergedObservationHost merge_observation_fields(const std::vector<ObservationFieldHost>& fields,
                                               std::uint64_t instance_count);

// What the scene's Turbid residency, which owns the resident fields, tells the scene manager about them.
struct ObservationFieldProvider {
    // The resident fields whose spectral source kind is `mode` (1 thermal, 2 SIF), in ascending field id;
    // a field of that kind without resident sources throws "Passive Turbid observation field is not
    // resident. No fallback was performed.".
    std::function<std::vector<ObservationFieldRef>(std::uint8_t mode)> applicable;
    // The host copies of one of them that a merge reads (its instance map downloaded).
    std::function<ObservationFieldHost(const ObservationFieldRef& field)> host_copy;
};

}  // namespace vorn::optix
