/*
 * Flattens the host scene into the arrays the ray-query programs index. Meshes are appended in
 * scene order, and a mesh's record takes the array sizes at the moment the mesh begins as its
 * offsets. Instances and materials follow in scene order too, so their positions in the tables
 * equal their positions in the scene. Nothing is kept between calls: the result is returned by
 * value.
 */
#include "vulkan/device_scene_tables.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "vulkan/structure_order.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vorn::vulkan {

namespace {

// The range is tested before the cast, since narrowing would otherwise turn a large size into a
// negative offset: 2147483647 passes, 2147483648 throws.
std::int32_t device_index(std::size_t value) {
    if (value > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::overflow_error("Vulkan scene tables exceed the programs' 32-bit indices");
    }
    return static_cast<std::int32_t>(value);
}

}  // namespace

DeviceSceneTables build_device_scene_tables(const backend::SceneDescription& scene, DeviceVertexArrays arrays,
                                            const StructureOrders* orders) {
    DeviceSceneTables tables;
    const auto& meshes = scene.meshes();
    tables.meshes.reserve(meshes.size() + 1);
    for (const HostMesh& mesh : meshes) {
        // Pushed before the mesh's own entries, so the sizes are still where it starts. With two
        // meshes of 4 and 3 vertices the vertex offsets are 0 and 4, and the closing record holds
        // 7.
        tables.meshes.push_back({device_index(tables.vertices.size()), device_index(tables.normals.size()),
                                 device_index(tables.triangles.size()), mesh.material_id});
        if (arrays.positions) {
            for (const Float3& v : mesh.vertices) tables.vertices.push_back({v[0], v[1], v[2], 1.0f});
        }
        if (arrays.normals) {
            for (const Float3& n : mesh.normals) tables.normals.push_back({n[0], n[1], n[2], 0.0f});
        }
        // Declared outside the call because `order` may refer to it. The mesh's record is already
        // in the table, so its index is the size less one.
        std::vector<std::uint32_t> made;
        const std::vector<std::uint32_t>& order = order_of_mesh(orders, tables.meshes.size() - 1, mesh, made);
        for (std::size_t k = 0; k < mesh.triangles.size(); ++k) {
            const Index3& t = mesh.triangles[k];
            tables.triangles.push_back({static_cast<std::uint32_t>(t[0]), static_cast<std::uint32_t>(t[1]),
                                        static_cast<std::uint32_t>(t[2]),
                                        mesh_triangle(order, static_cast<std::uint32_t>(k))});
        }
    }
    // Also the range check for the last mesh, whose end no later mesh's offset would test.
    tables.meshes.push_back({device_index(tables.vertices.size()), device_index(tables.normals.size()),
                             device_index(tables.triangles.size()), -1});

    const std::vector<std::int32_t> offsets = scene.get_instance_primitive_offsets();
    const std::size_t instances = scene.instances().size();
    tables.instances.reserve(instances);
    tables.placements.reserve(instances);
    for (std::size_t i = 0; i < instances; ++i) {
        // placed as the structures trace it
        const backend::MeshInstance& instance = scene.traced_instance(i);
        DeviceInstanceRecord record{};
        record.mesh_id = instance.mesh_id;
        record.primitive_offset = static_cast<std::uint32_t>(offsets[i]);
        tables.instances.push_back(record);
        std::array<float, 12>& placement = tables.placements.emplace_back();
        std::copy(instance.transform, instance.transform + 12, placement.begin());
    }

    const auto& materials = scene.materials();
    tables.materials.reserve(materials.size());
    for (const SurfaceMaterial& material : materials) {
        DeviceMaterialRecord record{};
        record.type = material.type;
        record.spectral_offset = material.spectral_offset;
        record.reserved = material.reserved;
        std::copy(material.params, material.params + 8, record.params);
        tables.materials.push_back(record);
    }
    return tables;
}

}  // namespace vorn::vulkan
