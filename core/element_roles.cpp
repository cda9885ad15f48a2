/*
 * Builds the byte of role bits that element_face_lit tests for a triangle. Coincidence is judged
 * from the traced record alone, while the tiled-ground bit also depends on the ground terms, so
 * the two are computed apart, per primitive and per instance. A run's roles are the OR of both,
 * spread over the triangles through the record's primitive offsets.
 */
#include "core/element_roles.h"

#include <algorithm>

#include "core/coincident_geometry.h"
#include "core/element_transport.h"
#include "core/ground_survey.h"
#include "core/medium_transport.h"
#include "core/scene_measurements.h"

namespace vorn::backend {

std::vector<std::uint8_t> element_primitive_roles(const TracedScene& traced) {
    const std::vector<MeshInstance>& instances = traced.instances();
    const std::vector<std::int32_t>& offsets = traced.primitive_offsets();
    std::vector<std::uint8_t> roles(static_cast<std::size_t>(offsets.back()), 0);
    const auto mark = [&](std::size_t instance, std::uint8_t role) {
        for (std::int32_t h = offsets[instance]; h < offsets[instance + 1]; ++h) roles[static_cast<std::size_t>(h)] |= role;
    };
    const std::vector<std::int32_t>& first_copy = traced.first_copies();
    for (std::size_t i = 0; i < instances.size(); ++i) {
        // Of instances 0, 2 and 5 that share first copy 0, only 2 and 5 are marked, so one of them
        // still takes light.
        if (first_copy[i] != static_cast<std::int32_t>(i)) mark(i, core::kElementCoincident);
    }
    visit_coincident_triangles(traced.meshes(), instances, first_copy, [&](std::int64_t, std::uint32_t, std::int64_t instance,
                                                                           std::uint32_t triangle) {
        if (instance < 0) return;
        // With offsets {0, 4, 10}, triangle 2 of instance 1 sets byte 4 + 2 = 6.
        roles[static_cast<std::size_t>(offsets[static_cast<std::size_t>(instance)]) + triangle] |= core::kElementCoincident;
    });
    return roles;
}

std::vector<std::uint8_t> element_instance_roles(const TracedScene& traced, const GroundTerms& terms) {
    std::vector<std::uint8_t> roles(traced.instances().size(), 0);
    // Untiled ground can be lit from below past its edges, so the bytes stay 0 and no survey is
    // requested.
    if (!core::tiles_periodically(terms.tiling)) return roles;
    for (const std::size_t instance : traced.ground_survey(terms).ground) {
        if (instance < roles.size()) roles[instance] |= core::kElementTiledGround;
    }
    return roles;
}

std::vector<std::uint8_t> element_path_roles(const TracedScene& traced, const GroundTerms& terms) {
    // A copy, so this run's ground bits never reach the record's own roles.
    std::vector<std::uint8_t> roles = traced.element_roles();
    const std::vector<std::uint8_t> shared = element_instance_roles(traced, terms);
    const std::vector<std::int32_t>& offsets = traced.primitive_offsets();
    for (std::size_t instance = 0; instance < shared.size() && instance + 1 < offsets.size(); ++instance) {
        if (shared[instance] == 0) continue;
        for (std::int32_t h = std::max(offsets[instance], 0); h < offsets[instance + 1]; ++h) {
            // A coincident triangle of tiled ground ends as 1 | 2 = 3, unlit whichever way it
            // faces.
            if (static_cast<std::size_t>(h) < roles.size()) roles[static_cast<std::size_t>(h)] |= shared[instance];
        }
    }
    return roles;
}

std::vector<std::uint8_t> element_instance_roles(const SceneDescription& scene) {
    // The scene must have a traced record, as the pointer is dereferenced directly.
    return element_instance_roles(*scene.traced_record(), scene.ground_terms());
}

std::vector<std::uint8_t> element_path_roles(const SceneDescription& scene) {
    return element_path_roles(*scene.traced_record(), scene.ground_terms());
}

}  // namespace vorn::backend
