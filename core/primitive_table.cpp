// The flattened view of the scene: one world-space triangle per global primitive id, built from the
// current mesh and instance lists (no build needed).
#include "core/scene_description.h"

namespace vorn::backend {

// The record is zeroed first, then world_triangle writes into it from the instance's transform and
// the three corners. The triangle index must lie within the mesh, as nothing here checks it.
PrimitiveRecord world_primitive(const HostMesh& mesh, const MeshInstance& instance, std::int32_t instance_id,
                                std::int32_t triangle) {
    const auto& tri = mesh.triangles[static_cast<std::size_t>(triangle)];
    PrimitiveRecord record{};
    world_triangle(instance.transform, mesh.vertices[static_cast<std::size_t>(tri[0])].data(),
                   mesh.vertices[static_cast<std::size_t>(tri[1])].data(),
                   mesh.vertices[static_cast<std::size_t>(tri[2])].data(), record);
    // The material comes from the mesh, so all instances of one mesh share it.
    record.material_id = mesh.material_id;
    record.instance_id = instance_id;
    // This is the index within the mesh, not the global id.
    record.primitive_id = triangle;
    return record;
}

// A row's position is its global primitive id: instances in order, each with its mesh's triangles
// in order. With meshes of 2 and 3 triangles, row 3 is instance 1, triangle 1.
std::vector<PrimitiveRecord> SceneDescription::build_primitive_table() const {
    std::vector<PrimitiveRecord> table;
    table.reserve(static_cast<std::size_t>(n_primitives()));
    for (std::size_t i = 0; i < instances_.size(); ++i) {
        const MeshInstance& instance = traced_instance(i);
        const HostMesh& mesh = meshes_[static_cast<std::size_t>(instance.mesh_id)];
        for (std::size_t k = 0; k < mesh.triangles.size(); ++k) {
            table.push_back(world_primitive(mesh, instance, static_cast<std::int32_t>(i), static_cast<std::int32_t>(k)));
        }
    }
    return table;
}

// Builds the whole table on each call; entry order matches its rows.
std::vector<float> SceneDescription::get_primitive_areas() const {
    const std::vector<PrimitiveRecord> table = build_primitive_table();
    std::vector<float> areas;
    areas.reserve(table.size());
    for (const PrimitiveRecord& record : table) areas.push_back(record.area);
    return areas;
}

std::vector<std::int32_t> SceneDescription::get_primitive_mat_ids() const {
    const std::vector<PrimitiveRecord> table = build_primitive_table();
    std::vector<std::int32_t> ids;
    ids.reserve(table.size());
    for (const PrimitiveRecord& record : table) ids.push_back(record.material_id);
    return ids;
}

}  // namespace vorn::backend
