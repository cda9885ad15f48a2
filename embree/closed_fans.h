#pragma once
#include <array>
#include <vector>

#include "core/scene_description.h"

namespace vorn::embree {

// Whether the mesh's triangles close a fan around some point: a loop of triangles each sharing an edge
// with the next, all holding that point (an inner vertex of a tessellated surface, any vertex of a
// closed one). Vertices are matched by position, so copies of a vertex that neighbouring triangles hold
// under different indices count as one. Only such points need the watertight test: Embree's robust
// triangles already agree along a shared edge, but a ray aimed exactly at a fan's centre can round every
// triangle of the fan to its far side.
bool has_closed_fan(const backend::HostMesh& mesh);

// Whether Embree's default triangle test, without the robust flag, already agrees along every edge that
// triangles of the mesh share: each triangle sharing it has its first corner at the same end of it (a
// quad split as (a, b, c), (a, c, d)). The test measures a ray against an edge from the triangle's first
// corner, so such triangles compute one number for the edge, once with each sign, and one side or both
// take the ray; an edge opposite a first corner is measured from elsewhere and may drop it on both.
// Vertices are matched by position as for has_closed_fan. Rays aimed at a closed fan's centre need more
// than this: a mesh holding one asks has_closed_fan.
bool default_test_seals(const backend::HostMesh& mesh);

// Per instance, whether an edge on its mesh's boundary (an edge of one triangle only) lies in world space
// exactly where another instance has one: the two meet at a seam, as the tiles of a ground or the walls of
// a box do. Every test of a triangle against a ray is made in its own geometry, so no test seals a seam
// between two: only triangles that one watertight test sees in one space (world space, where instances
// are flattened) agree along it and around the corners where several meet. Corners are moved by
// backend::transform_point, as flattened triangles are, and matched by position (+0 and -0 alike);
// meshes that merely touch or cross, as the leaves of a canopy do, share no boundary edge. `boxes` are the
// instances' world boxes (instance_boxes): only instances whose boxes touch are compared.
std::vector<char> instances_on_seams(const std::vector<backend::HostMesh>& meshes,
                                     const std::vector<backend::MeshInstance>& instances,
                                     const std::vector<std::array<float, 6>>& boxes);

}  // namespace vorn::embree
