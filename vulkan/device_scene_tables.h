#pragma once
// The scene as the ray-query programs that build their own hit records read it (optical, LiDAR,
// microwave, Turbid leaf): the vertices, vertex normals and triangles of every mesh in one array each,
// where each mesh starts, each instance's mesh, first global primitive id and placement, and the materials.
// Rebuilt from the host scene for every call, so scene edits need no invalidation.
#include <array>
#include <cstdint>
#include <vector>

#include "vulkan/structure_order.h"

namespace vorn::backend {
class SceneDescription;
}

namespace vorn::vulkan {

// 16 bytes: where a mesh's entries start in the vertex, normal and triangle arrays, and its material.
struct DeviceMeshRecord {
    std::int32_t vertex_offset;
    std::int32_t normal_offset;
    std::int32_t triangle_offset;
    std::int32_t material_id;
};
static_assert(sizeof(DeviceMeshRecord) == 16, "the programs read 16-byte mesh records");

// 16 bytes: the instance's mesh and its first global primitive id; the placement is in
// DeviceSceneTables::placements.
struct DeviceInstanceRecord {
    std::int32_t mesh_id;
    std::uint32_t primitive_offset;
    std::uint32_t unused[2];
};
static_assert(sizeof(DeviceInstanceRecord) == 16, "the programs read 16-byte instance records");

// 48 bytes: the material's type, spectral offset and reserved word and its first eight parameters.
struct DeviceMaterialRecord {
    std::int32_t type;
    std::int32_t spectral_offset;
    std::int32_t reserved;
    std::uint32_t unused;
    float params[8];
};
static_assert(sizeof(DeviceMaterialRecord) == 48, "the programs read 48-byte material records");

struct DeviceSceneTables {
    std::vector<std::array<float, 4>> vertices;  // object space, w = 1
    std::vector<std::array<float, 4>> normals;   // object space, w = 0; meshes without normals add none
    // Per mesh triangle t: its vertex indices local to the mesh, then in w the mesh's triangle at position
    // t of the mesh's acceleration structures (mesh_triangle of its structure_order): a program reads a
    // hit's triangle as triangles[first + triangles[first + structure index].w].
    std::vector<std::array<std::uint32_t, 4>> triangles;
    // One record per mesh, then one closing record holding the totals (and material -1), so that the
    // entries of mesh m are those from record m up to record m + 1.
    std::vector<DeviceMeshRecord> meshes;
    std::vector<DeviceInstanceRecord> instances;
    // Per instance, its row-major 3x4 object-to-world transform as three rows of four: the programs carry a
    // hit's normals by it, not by the structure's transform, which is the identity for an instance traced
    // as a welded world-space structure (one on a seam).
    std::vector<std::array<float, 12>> placements;
    std::vector<DeviceMaterialRecord> materials;
};

// The per-vertex arrays a program reads; one it does not read stays empty, and every mesh starts at 0 in it.
struct DeviceVertexArrays {
    bool positions = true;
    bool normals = true;
};

// `orders`: the structure orders of the last build, or null (or short) to make those of the meshes here,
// the same. Throws std::overflow_error when an array would outgrow the programs' 32-bit indices (the
// scene's own "Vulkan primitive count exceeds int range" for the primitive ids).
DeviceSceneTables build_device_scene_tables(const backend::SceneDescription& scene, DeviceVertexArrays arrays = {},
                                            const StructureOrders* orders = nullptr);

}  // namespace vorn::vulkan
