#pragma once
// The per-primitive roles the element paths read (kElementCoincident, kElementTiledGround of
// core/element_transport.h), measured on the host and handed to every backend's element programs.
#include <cstdint>
#include <vector>

#include "core/scene_description.h"
#include "core/traced_scene.h"

namespace vorn::backend {

// One byte per primitive of the record: kElementCoincident for a triangle of an exact copy of an earlier
// instance (first_coincident_copies), or one whose corners coincide with an earlier triangle's
// (visit_coincident_triangles, up to its triangle count).
std::vector<std::uint8_t> element_primitive_roles(const TracedScene& traced);

// The roles every triangle of an instance of the record shares, one byte per instance: kElementTiledGround for
// the instances its ground survey against `terms` holds the ground (GroundSurvey::ground) when they tile
// periodically, else 0. Made at each run, so that they follow the tiling and the media as set.
std::vector<std::uint8_t> element_instance_roles(const TracedScene& traced, const GroundTerms& terms);

// The roles of a run, per global primitive of the record: its element_roles() (element_primitive_roles) and its
// instance's element_instance_roles.
std::vector<std::uint8_t> element_path_roles(const TracedScene& traced, const GroundTerms& terms);

// The same of the scene's traced record, judged against the tiling and the media as set (ground_terms).
std::vector<std::uint8_t> element_instance_roles(const SceneDescription& scene);
std::vector<std::uint8_t> element_path_roles(const SceneDescription& scene);

}  // namespace vorn::backend
