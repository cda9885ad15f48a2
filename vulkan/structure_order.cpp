/*
 * Sorts a mesh's triangles along a Morton curve, renumbers their vertices to match, and builds the
 * table that leads from a structure's triangle back to the mesh's. The mesh handed to the
 * structure and the table must come from the same order, or hits would name the wrong triangles;
 * both read it through mesh_triangle, where an empty order stands for the identity.
 */
#include "vulkan/structure_order.h"

#include <algorithm>
#include <array>

#include "core/boxes.h"

namespace vorn::vulkan {

namespace {

// The bits of a 10-bit value spread to every third place.
std::uint32_t spread_bits(std::uint32_t x) {
    // Each step moves the upper half of every bit group away and masks off the copies: 5 (bits 0
    // and 2) becomes 0x41 (bits 0 and 6). The input must be at most 1023.
    x = (x | (x << 16)) & 0x030000FFu;
    x = (x | (x << 8)) & 0x0300F00Fu;
    x = (x | (x << 4)) & 0x030C30C3u;
    return (x | (x << 2)) & 0x09249249u;
}

}  // namespace

std::vector<std::uint32_t> structure_order(const backend::HostMesh& mesh) {
    const std::size_t count = mesh.triangles.size();
    if (count < kOrderedTriangles) return {};
    const std::array<float, 6> box = backend::mesh_box(mesh);
    double scale[3];
    for (int c = 0; c < 3; ++c) {
        const double side = double{box[3 + c]} - box[c];
        // Maps the box side to 0 to 1023; for a side of 2, a centre 1 above the minimum lands at
        // 511.5, cell 511. A flat side gets scale 0, which avoids the division and puts every
        // centre in cell 0.
        scale[c] = side > 0.0 ? 1023.0 / side : 0.0;
    }
    // (code, triangle) in one word, sorted: equal codes keep the triangles' order
    std::vector<std::uint64_t> keyed(count);
    for (std::size_t t = 0; t < count; ++t) {
        std::uint32_t code = 0;
        for (int c = 0; c < 3; ++c) {
            double centre = 0.0;
            for (const std::int32_t v : mesh.triangles[t]) centre += mesh.vertices[static_cast<std::size_t>(v)][c];
            const double cell = (centre / 3.0 - box[c]) * scale[c];
            const auto q = static_cast<std::uint32_t>(std::clamp(cell, 0.0, 1023.0));
            code |= spread_bits(q) << c;
        }
        // The index in the low word makes every key distinct, so the result does not depend on how
        // std::sort treats ties. The narrowing cast below drops the code and leaves the index.
        keyed[t] = (std::uint64_t{code} << 32) | t;
    }
    std::sort(keyed.begin(), keyed.end());
    std::vector<std::uint32_t> order(count);
    for (std::size_t k = 0; k < count; ++k) order[k] = static_cast<std::uint32_t>(keyed[k]);
    return order;
}

StructureMesh structure_mesh(const backend::HostMesh& mesh, const std::vector<std::uint32_t>& order) {
    StructureMesh out;
    out.triangles.resize(mesh.triangles.size());
    // Place of each mesh vertex in the output, -1 until first used. Triangles (7, 2, 9) and (2, 7,
    // 4) give vertices 7, 2, 9, 4 and corners (0, 1, 2) and (1, 0, 3).
    std::vector<std::int32_t> place(mesh.vertices.size(), -1);
    for (std::size_t k = 0; k < mesh.triangles.size(); ++k) {
        const auto& triangle = mesh.triangles[mesh_triangle(order, static_cast<std::uint32_t>(k))];
        for (int c = 0; c < 3; ++c) {
            std::int32_t& at = place[static_cast<std::size_t>(triangle[c])];
            if (at < 0) {
                at = static_cast<std::int32_t>(out.vertices.size());
                out.vertices.push_back(static_cast<std::uint32_t>(triangle[c]));
            }
            out.triangles[k][c] = at;
        }
    }
    return out;
}

// The returned reference points into `orders` or to `made`, so both must outlive its use.
const std::vector<std::uint32_t>& order_of_mesh(const StructureOrders* orders, std::size_t m,
                                                const backend::HostMesh& mesh, std::vector<std::uint32_t>& made) {
    if (orders != nullptr && m < orders->size()) return (*orders)[m];
    made = structure_order(mesh);
    return made;
}

std::vector<std::uint32_t> structure_triangles(const backend::SceneDescription& scene, const StructureOrders* orders) {
    const std::vector<backend::HostMesh>& meshes = scene.meshes();
    const std::vector<std::int32_t> offsets = scene.get_instance_primitive_offsets();
    std::vector<std::uint32_t> out(static_cast<std::size_t>(offsets.back()));
    std::vector<std::vector<std::uint32_t>> made(meshes.size());
    for (std::size_t i = 0; i < scene.instances().size(); ++i) {
        const auto m = static_cast<std::size_t>(scene.instances()[i].mesh_id);
        const std::vector<std::uint32_t>& order = order_of_mesh(orders, m, meshes[m], made[m]);
        const auto first = static_cast<std::size_t>(offsets[i]);
        for (std::size_t k = 0; k < meshes[m].triangles.size(); ++k) {
            // Stores the triangle's index within its mesh, not a scene-wide one, so two instances
            // of one mesh get identical stretches.
            out[first + k] = mesh_triangle(order, static_cast<std::uint32_t>(k));
        }
    }
    return out;
}

}  // namespace vorn::vulkan
