#pragma once
// The per-primitive roles the element paths read (kElementCoincident of core/element_transport.h), measured once per run on the host and handed to every backend's element programs.
#include <cstdint>
#include <vector>

#include "core/scene_description.h"
#include "core/traced_scene.h"

namespace vorn::backend {

// One byte per primitive of the record: kElementCoincident for a triangle of an exact copy of an earlier
// instance (first_coincident_copies), or one whose corners coincide with an earlier triangle's
// (visit_coincident_triangles, up to its triangle count).
std::vector<std::uint8_t> element_primitive_roles(const TracedScene& traced);

}  // namespace vorn::backend
