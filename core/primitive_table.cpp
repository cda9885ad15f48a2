// The flattened view of the scene: one world-space triangle per global primitive id, built from the
// current mesh and instance lists (no build needed).
#include <cmath>

#include "core/scene_description.h"

namespace vorn::backend {

PrimitiveRecord world_primitive(const HostMesh& mesh, const MeshInstance& instance, std::int32_t instance_id,
                                std::int32_t triangle) {
    const float* m = instance.transform;
    const auto to_world = [m](const std::array<float, 3>& p, float out[3]) {
        out[0] = m[0] * p[0] + m[1] * p[1] + m[2] * p[2] + m[3];
        out[1] = m[4] * p[0] + m[5] * p[1] + m[6] * p[2] + m[7];
        out[2] = m[8] * p[0] + m[9] * p[1] + m[10] * p[2] + m[11];
    };
    const auto& tri = mesh.triangles[static_cast<std::size_t>(triangle)];
    PrimitiveRecord record{};
    to_world(mesh.vertices[static_cast<std::size_t>(tri[0])], record.vertex0);
    to_world(mesh.vertices[static_cast<std::size_t>(tri[1])], record.vertex1);
    to_world(mesh.vertices[static_cast<std::size_t>(tri[2])], record.vertex2);
    float e1[3];
    float e2[3];
    for (int c = 0; c < 3; ++c) {
        e1[c] = record.vertex1[c] - record.vertex0[c];
        e2[c] = record.vertex2[c] - record.vertex0[c];
    }
    const float cx = e1[1] * e2[2] - e1[2] * e2[1];
    const float cy = e1[2] * e2[0] - e1[0] * e2[2];
    const float cz = e1[0] * e2[1] - e1[1] * e2[0];
    const float len = std::sqrt(cx * cx + cy * cy + cz * cz);
    if (len > 1e-20f) {
        record.normal[0] = cx / len;
        record.normal[1] = cy / len;
        record.normal[2] = cz / len;
    } else {
        record.normal[0] = 0.0f;
        record.normal[1] = 0.0f;
        record.normal[2] = 1.0f;
    }
    record.area = len * 0.5f;
    record.material_id = mesh.material_id;
    record.instance_id = instance_id;
    record.primitive_id = triangle;
    return record;
}

std::vector<PrimitiveRecord> SceneDescription::build_primitive_table() const {
    std::vector<PrimitiveRecord> table;
    table.reserve(static_cast<std::size_t>(n_primitives()));
    for (std::size_t i = 0; i < instances_.size(); ++i) {
        const MeshInstance& instance = instances_[i];
        const HostMesh& mesh = meshes_[static_cast<std::size_t>(instance.mesh_id)];
        for (std::size_t k = 0; k < mesh.triangles.size(); ++k) {
            table.push_back(world_primitive(mesh, instance, static_cast<std::int32_t>(i), static_cast<std::int32_t>(k)));
        }
    }
    return table;
}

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
