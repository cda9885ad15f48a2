#pragma once
// The order in which a mesh's triangles enter its acceleration structures. Some devices (lavapipe, the CPU
// device) build a structure's tree over the triangles in the order given, so a mesh whose neighbouring
// triangles lie far apart in its index list (a canopy's leaves in the order they were drawn) traces 40 to
// 80 times slower than the same mesh in spatial order. The structures take the triangles along a Morton
// curve of their centres; the programs turn the structure's triangle index back into the mesh's through
// the triangle tables (DeviceSceneTables), so every hit names the mesh's own triangle.
#include <array>
#include <cstdint>
#include <vector>

#include "core/scene_description.h"

namespace vorn::vulkan {

// Position k of a structure holds triangle order[k] of the mesh: the triangles by the Morton code of their
// centres in the mesh's box (10 bits an axis), equal codes in index order. Empty for a mesh of fewer than
// kOrderedTriangles triangles, which keeps its own order.
inline constexpr std::size_t kOrderedTriangles = 64;
std::vector<std::uint32_t> structure_order(const backend::HostMesh& mesh);

// The mesh's triangle at structure position k under `order` (structure_order; empty: the identity).
inline std::uint32_t mesh_triangle(const std::vector<std::uint32_t>& order, std::uint32_t k) {
    return order.empty() ? k : order[k];
}

// A mesh as its structures take it: the triangles in `order` (empty: the mesh's own), each corner renamed
// to the place of its vertex in `vertices`, the mesh's vertices in the order the triangles first use them
// (unused ones left out), so that a device reading the vertices of neighbouring triangles reads neighbouring
// memory. The corners of each triangle keep their order, and with it the hit's barycentrics.
struct StructureMesh {
    std::vector<std::uint32_t> vertices;                  // the mesh's vertex at each place
    std::vector<std::array<std::int32_t, 3>> triangles;   // by structure place, corners by vertex place
};
StructureMesh structure_mesh(const backend::HostMesh& mesh, const std::vector<std::uint32_t>& order);

// Per mesh, its structure_order as the scene manager's last build made it.
using StructureOrders = std::vector<std::vector<std::uint32_t>>;

// The structure order of mesh `m`: the build's (`orders`), or where that has none (null, or made before
// the mesh) structure_order made into `made`, the same order.
const std::vector<std::uint32_t>& order_of_mesh(const StructureOrders* orders, std::size_t m,
                                                const backend::HostMesh& mesh, std::vector<std::uint32_t>& made);

// Per primitive of the scene (instance by instance, as the scene numbers them), at an instance's triangle k
// the triangle of its mesh in place k of the mesh's structure.
std::vector<std::uint32_t> structure_triangles(const backend::SceneDescription& scene, const StructureOrders* orders);

}  // namespace vorn::vulkan
