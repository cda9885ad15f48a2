#pragma once
#include "core/scene_description.h"

namespace vorn::embree {

// Whether the mesh's triangles close a fan around some point: a loop of triangles each sharing an edge
// with the next, all holding that point (an inner vertex of a tessellated surface, any vertex of a
// closed one). Vertices are matched by position, so copies of a vertex that neighbouring triangles hold
// under different indices count as one. Only such points need the watertight test: Embree's robust
// triangles already agree along a shared edge, but a ray aimed exactly at a fan's centre can round every
// triangle of the fan to its far side.
bool has_closed_fan(const backend::HostMesh& mesh);

}  // namespace vorn::embree
