#pragma once
// The per-primitive roles the element paths read (kElementCoincident, kElementTiledGround of
// core/element_transport.h), measured on the host and handed to every backend's element programs.
#include <cstdint>
#include <vector>

#include "core/scene_description.h"

namespace vorn::backend {

// One byte per global primitive: kElementCoincident for a triangle of an exact copy of an earlier instance as
// traced (first_coincident_copies), or one whose corners coincide with an earlier triangle's
// (visit_coincident_triangles, up to its triangle count).
std::vector<std::uint8_t> element_primitive_roles(const SceneDescription& scene);

// The roles every triangle of an instance shares, one byte per instance: kElementTiledGround for the instances
// the ground survey holds the ground (GroundSurvey::ground) when the scene tiles periodically, else 0. Made at
// each run from the survey as it stands, which follows the tiling and the media too.
std::vector<std::uint8_t> element_instance_roles(const SceneDescription& scene);

// The roles of a run, per global primitive: the scene's element_roles() (element_primitive_roles) and its
// instance's element_instance_roles.
std::vector<std::uint8_t> element_path_roles(const SceneDescription& scene);

}  // namespace vorn::backend
