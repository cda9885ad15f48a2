#pragma once
#include <array>
#include <cstdint>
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

// The points of a mesh at which its triangles close a fan (as has_closed_fan): `count` of them, numbered
// 0 .. count - 1; of_vertex gives each vertex's number, kNoCentre where it is no such point (empty where
// the mesh has none).
inline constexpr std::uint32_t kNoCentre = 0xFFFFFFFFu;
struct ClosedFanCentres {
    std::uint32_t count = 0;
    std::vector<std::uint32_t> of_vertex;
};
ClosedFanCentres closed_fan_centres(const backend::HostMesh& mesh);
// The same over the mesh's backend::position_ids, measured once for the tests below.
ClosedFanCentres closed_fan_centres(const backend::HostMesh& mesh, const std::vector<std::uint32_t>& ids);

// Whether Embree's default triangle test, without the robust flag, already agrees along every edge that
// triangles of the mesh share: each triangle sharing it has its first corner at the same end of it (a
// quad split as (a, b, c), (a, c, d)). The test measures a ray against an edge from the triangle's first
// corner, so such triangles compute one number for the edge, once with each sign, and one side or both
// take the ray; an edge opposite a first corner is measured from elsewhere and may drop it on both.
// Vertices are matched by position as for has_closed_fan. Rays aimed at a closed fan's centre need more
// than this: a mesh holding one asks has_closed_fan.
bool default_test_seals(const backend::HostMesh& mesh);
bool default_test_seals(const backend::HostMesh& mesh, const std::vector<std::uint32_t>& ids);

}  // namespace vorn::embree
