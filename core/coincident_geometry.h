#pragma once
// Geometry that lies where other geometry lies, measured alike for every backend: instances that copy an
// earlier one exactly, which every backend traces as their first copy, and triangles that coincide with
// another, which a build warns about. Host work per build grows with the instances and with the triangles
// of distinct meshes, and with the instances' triangles only where their boxes overlap another's.
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/scene_description.h"

namespace vorn::backend {

// For each instance, the first instance (creation order) of the same mesh under a bitwise-equal transform
// (+0 and -0 alike): itself, unless it is an exact copy of an earlier one. Exact copies make every closest
// hit on them a tie, which ray tracers break each their own way; every backend traces the first copy alone
// (the later ones are left out of its acceleration structure, or their hits given to the first), so the first
// copy takes every hit and the others none, whatever the hardware. Only instances of a mesh placed more than
// once are compared; with `contacts` (those of `instances`), only those whose boxes touch another's.
struct InstanceContacts;
std::vector<std::int32_t> first_coincident_copies(const std::vector<MeshInstance>& instances,
                                                  const InstanceContacts* contacts = nullptr);
// Whether `first`, the first copies of the instances before the few instances `moved` (ascending) moved to where
// `instances` puts them, are theirs after: each moved instance was the copy of none and none was its, and it
// is the copy of none where it is.
bool first_copies_stay(const std::vector<std::int32_t>& first, const std::vector<MeshInstance>& instances,
                       const std::vector<std::size_t>& moved);

// Coincident geometry a build warns about: `copies`, the instances that are exact copies of an earlier one
// (first_coincident_copies), with the first pair; `triangles`, the triangles (of the traced instances, each
// mesh at the identity in a scene without instances; zero-area ones left out) whose corners coincide with
// those of an earlier triangle, as a set, with the first pair as (instance, triangle of its mesh):
// - within one mesh to within a 2^-20 part of the mesh's size, found once per distinct mesh;
// - across instances in world space to within a 2^-20 part of the scene's size, sought only among the
//   instances whose boxes share an area with another's (the area a coincident triangle would lie in): the
//   tiles of a ground that meet at their edges share none.
// Each test is skipped past 2^22 triangles, and a pair whose corners straddle a rounding step may pass.
struct CoincidentGeometry {
    std::int64_t copies = 0;
    std::int32_t copy_of = -1;  // the first copy's original
    std::int32_t copy = -1;
    std::int64_t triangles = 0;
    std::array<std::int64_t, 2> triangle_of{-1, -1};  // instance (-1 without instances), triangle
    std::array<std::int64_t, 2> triangle{-1, -1};
};
// Of the instances of `record` (the staged record of a build about to trace them).
class TracedScene;
CoincidentGeometry find_coincident_geometry(const TracedScene& record);

// The triangle test of find_coincident_geometry over `instances` (the scene's, or as traced): for each triangle
// that coincides with an earlier one (exact copies and zero-area triangles left out), visit(earlier instance,
// its triangle, instance, triangle) with the first such earlier one; instance -1 for a mesh of a scene without
// instances. `first_copies` is first_coincident_copies(instances).
using CoincidentTriangleVisit =
    std::function<void(std::int64_t earlier_instance, std::uint32_t earlier_triangle, std::int64_t instance,
                       std::uint32_t triangle)>;
void visit_coincident_triangles(const std::vector<HostMesh>& meshes, const std::vector<MeshInstance>& instances,
                                const std::vector<std::int32_t>& first_copies, const CoincidentTriangleVisit& visit);

}  // namespace vorn::backend
