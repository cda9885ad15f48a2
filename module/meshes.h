#pragma once
// Procedural triangle meshes for any backend's add_mesh.
#include <array>
#include <cstdint>
#include <vector>

namespace vorn {

struct ProceduralMesh {
    std::vector<float> positions;      // xyz per vertex
    std::vector<float> normals;        // unit normal per vertex
    std::vector<std::int32_t> indices; // vertex-index triples, counter-clockwise seen from the normal side
    std::size_t vertex_count() const { return positions.size() / 3; }
    std::size_t triangle_count() const { return indices.size() / 3; }
};

// Rectangle [-half_w, half_w] x [-half_h, half_h] at z = 0, cells no wider than max_tri_edge.
// Throws std::overflow_error when the grid does not fit 32-bit indices and std::invalid_argument for a
// half extent that is not finite or whose double is not.
ProceduralMesh build_ground_plane_mesh(float half_w, float half_h, float max_tri_edge);
// Icosphere; subdivisions <= 0 gives the icosahedron. Throws std::overflow_error beyond 13 subdivisions
// and std::invalid_argument when radius or center is not finite or a vertex would overflow.
ProceduralMesh build_sphere_mesh(float radius, const std::array<float, 3>& center, std::int32_t subdivisions);
// Open cylinder along +z from 0 to height; segments < 0 gives an empty mesh, 0 is refused
// (std::invalid_argument) and too many segments for 32-bit indices give std::overflow_error. A radius or
// height that is not finite is refused (std::invalid_argument).
ProceduralMesh build_cylinder_mesh(float radius, float height, std::int32_t segments);

}  // namespace vorn
