/*
 * Decides how each mesh of a traced scene enters the Embree build: which instances are flattened
 * into world space, which stay instanced and in how many clusters, and which triangle test each
 * gets. It first settles the flattened count per mesh, then plans the meshes in use, then fills
 * one row per instance. Geometry ids tie this together: instances come first, then flattened
 * meshes, then further clusters, then one id for corner fans. The ray query reads these rows to
 * turn a hit back into an instance and triangle, so the order of the steps matters.
 */
#include "embree/scene_build_plan.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "core/box_meetings.h"
#include "core/scene_checks.h"
#include "core/scene_measurements.h"
#include "core/traced_scene.h"
#include "embree/closed_fans.h"

namespace vorn::embree {

namespace {

// Whether the triangles get the watertight test: they close a fan, or are too many for Embree's 32-bit
// corner indices (the user geometry indexes triangles, not corners).
bool use_watertight_test(bool closes_a_fan, std::uint64_t triangles) {
    // Three corners per triangle: 1431655765 triangles still fit, as 3 * 1431655765 = 4294967295,
    // and one more selects the watertight test.
    return closes_a_fan || 3 * triangles > std::numeric_limits<std::uint32_t>::max();
}

// The watertight test wins over sealing.
TriangleTest test_of(bool watertight, bool seals) {
    if (watertight) return TriangleTest::watertight;
    return seals ? TriangleTest::sealed : TriangleTest::robust;
}

}  // namespace

SceneBuildPlan plan_scene_build(const backend::TracedScene& traced, std::uint64_t flattening_budget,
                                std::uint64_t most_mesh_triangles) {
    const std::vector<backend::MeshInstance>& instances = traced.instances();
    const std::vector<backend::HostMesh>& meshes = traced.meshes();
    const std::vector<std::int32_t>& offsets = traced.primitive_offsets();

    std::vector<std::uint64_t> triangle_counts(meshes.size());
    std::vector<std::uint64_t> vertex_counts(meshes.size());
    std::vector<std::uint64_t> uses(meshes.size(), 0);
    for (std::size_t m = 0; m < meshes.size(); ++m) {
        triangle_counts[m] = meshes[m].triangles.size();
        vertex_counts[m] = meshes[m].vertices.size();
    }
    for (const backend::MeshInstance& instance : instances) ++uses[static_cast<std::size_t>(instance.mesh_id)];
    std::vector<std::uint64_t> flatten =
        instances_to_flatten(triangle_counts, vertex_counts, uses, flattening_budget, most_mesh_triangles);
    SceneBuildPlan plan;
    // Planned again without the cap on mesh size: a different result means the cap kept some mesh
    // from being flattened.
    plan.left_large_meshes =
        flatten != instances_to_flatten(triangle_counts, vertex_counts, uses, flattening_budget, UINT64_MAX);
    const std::shared_ptr<const backend::InstanceContacts> contacts = traced.contacts();
    // A seam between instances is sealed only where the triangles on both sides are tested in world space,
    // at welded corners.
    const std::vector<char>& on_seam = traced.seams().on_seam();
    std::vector<std::uint64_t> seam_uses(meshes.size(), 0);
    for (std::size_t i = 0; i < instances.size(); ++i) {
        if (on_seam[i]) ++seam_uses[static_cast<std::size_t>(instances[i].mesh_id)];
    }
    for (std::size_t m = 0; m < meshes.size(); ++m) {
        // Copies whose vertices a 32-bit index can still number: a mesh of 1000000 vertices allows
        // 4294. A mesh without vertices skips the division.
        const std::uint64_t indexable = vertex_counts[m] == 0 ? seam_uses[m] : UINT32_MAX / vertex_counts[m];
        // Seams only raise the count chosen above; they never lower it.
        flatten[m] = std::max(flatten[m], std::min(seam_uses[m], indexable));
    }
    std::vector<std::int32_t> mesh_of(instances.size());
    for (std::size_t i = 0; i < instances.size(); ++i) mesh_of[i] = instances[i].mesh_id;
    const std::vector<char> flattened_instance = flattened_instances(mesh_of, contacts->boxes, flatten, on_seam);

    plan.meshes.resize(meshes.size());
    plan.mesh_clusters.resize(meshes.size());
    std::vector<std::int32_t> flattened_index(meshes.size(), -1);
    for (std::size_t m = 0; m < meshes.size(); ++m) {
        if (uses[m] == 0) continue;
        const backend::HostMesh& mesh = meshes[m];
        const std::vector<std::uint32_t>& ids = mesh.facts.position_ids;
        ClosedFanCentres centres = closed_fan_centres(mesh, ids);
        const bool closes_a_fan = centres.count > 0;
        const bool seals = !closes_a_fan && default_test_seals(mesh, ids);
        MeshBuildPlan& held = plan.meshes[m];
        // Unsigned, so the flattened count must not exceed the uses.
        held.instanced = uses[m] - flatten[m];
        held.flattened = flatten[m];
        if (held.instanced > 0) {
            const std::uint32_t clusters = cluster_count(triangle_counts[m], held.instanced);
            if (clusters > 1) {
                plan.mesh_clusters[m] = cluster_triangles(mesh.triangles.size(), clusters, [&](std::size_t t) {
                    // The sum of the corners is three times the centroid, which spares a division
                    // per triangle.
                    std::array<float, 3> sum{};
                    for (const std::int32_t v : mesh.triangles[t]) {
                        for (int c = 0; c < 3; ++c) sum[c] += mesh.vertices[static_cast<std::size_t>(v)][c];
                    }
                    return sum;
                });
            }
            held.instanced_test = test_of(use_watertight_test(closes_a_fan, triangle_counts[m]), seals);
            // A mesh that closes a fan has seals false, so it gets this flag along with its
            // watertight test.
            held.robust_scenes = !seals;
            plan.robust_top = plan.robust_top || plan.mesh_clusters[m].size() > 1;
        }
        if (held.flattened == 0) continue;
        flattened_index[m] = static_cast<std::int32_t>(plan.flattened.size());
        FlattenedMesh& flat = plan.flattened.emplace_back();
        flat.mesh_id = static_cast<std::int32_t>(m);
        flat.triangles = static_cast<std::uint32_t>(triangle_counts[m]);
        // All copies share one geometry, so the index limit applies to their total: 1000000
        // triangles in 1500 copies exceed it, though a single copy fits.
        const std::uint64_t held_triangles = triangle_counts[m] * flatten[m];
        // Passing false leaves only the index limit to decide. A mesh on a seam that fits takes
        // the robust test with corner fans, even if it closes a fan itself.
        flat.corner_fans = seam_uses[m] > 0 && !use_watertight_test(false, held_triangles);
        flat.test = flat.corner_fans ? TriangleTest::robust : test_of(use_watertight_test(closes_a_fan, held_triangles), seals);
        flat.centres = std::move(centres);
        flat.instances.reserve(flatten[m]);
        // The new entry is already counted, hence the minus one: with 10 instances the first
        // flattened mesh gets id 10, the second 11.
        flat.geom_id = static_cast<std::int32_t>(instances.size() + plan.flattened.size() - 1);
    }
    const auto needs_flag = [](const FlattenedMesh& flat) { return flat.test == TriangleTest::robust; };
    const bool some_need_it = std::any_of(plan.flattened.begin(), plan.flattened.end(), needs_flag);
    const bool all_need_it = std::all_of(plan.flattened.begin(), plan.flattened.end(), needs_flag);
    // Only a mix of tests under a top scene that is not robust yet calls for a separate robust
    // scene, which takes the id of its first mesh. Otherwise one robust mesh is enough to make the
    // whole top scene robust.
    if (!plan.robust_top && some_need_it && !all_need_it) {
        for (FlattenedMesh& flat : plan.flattened) {
            flat.in_robust_scene = needs_flag(flat);
            if (flat.in_robust_scene && plan.robust_scene_id < 0) plan.robust_scene_id = flat.geom_id;
        }
    } else {
        plan.robust_top = plan.robust_top || some_need_it;
    }

    plan.instances.reserve(instances.size());
    const std::vector<std::int32_t>& first_copy = traced.first_copies();
    plan.geometries.resize(instances.size() + plan.flattened.size());
    for (std::size_t f = 0; f < plan.flattened.size(); ++f) {
        plan.geometries[static_cast<std::size_t>(plan.flattened[f].geom_id)].flattened = static_cast<std::int32_t>(f);
    }
    for (std::size_t i = 0; i < instances.size(); ++i) {
        const backend::MeshInstance& instance = instances[i];
        const auto m = static_cast<std::size_t>(instance.mesh_id);
        InstanceBuildInfo& info = plan.instances.emplace_back();
        plan.geometries[i].instance = static_cast<std::int32_t>(i);
        info.mesh_id = instance.mesh_id;
        info.material_id = meshes[m].material_id;
        // The ray query adds this offset to the mesh's triangle index: offset 500 and triangle 7
        // give global primitive 507.
        info.first_primitive = offsets[i];
        info.first_copy = first_copy[i];
        std::copy(instance.transform, instance.transform + 12, info.transform);
        backend::transform_cofactor(instance.transform, info.normal_matrix);
        if (flattened_instance[i]) {
            // Needs flattened_index set for the mesh, so an instance may be flagged only where the
            // mesh's flattened count is above zero.
            FlattenedMesh& flat = plan.flattened[static_cast<std::size_t>(flattened_index[m])];
            info.geom_id = flat.geom_id;
            info.flattened_slot = static_cast<std::int32_t>(flat.instances.size());
            // The order here is the order of the copies, since the ray query divides by the
            // triangle count: with 100 triangles per copy, primitive 250 is triangle 50 of
            // instances[2].
            flat.instances.push_back(static_cast<std::int32_t>(i));
            continue;
        }
        // the instance's own index as its (first cluster's) geometry id: a hit names its instance directly
        info.geom_id = static_cast<std::int32_t>(i);
        const MeshClusters& clusters = plan.mesh_clusters[m];
        if (clusters.size() <= 1) continue;
        const std::size_t first_id = plan.geometries.size();
        // ids are int32 here and must stay below Embree's invalid id
        if (first_id + clusters.size() - 1 > static_cast<std::size_t>(INT32_MAX)) {
            throw std::runtime_error("Embree: the scene's instance clusters exceed the geometry id range");
        }
        info.cluster_geom_id = static_cast<std::int32_t>(first_id);
        // Cluster 0 keeps the instance's own id, so k starts at 1 and cluster k gets
        // cluster_geom_id + k - 1. With 10 instances and 2 flattened meshes, the first instance of
        // 3 clusters adds ids 12 and 13. Each row holds its cluster's start, which the ray query
        // adds to the primitive before looking up the clustered order.
        for (std::size_t k = 1; k < clusters.size(); ++k) {
            plan.geometries.push_back({static_cast<std::int32_t>(i), clusters.first[k], -1});
        }
    }
    if (std::any_of(plan.flattened.begin(), plan.flattened.end(), [](const FlattenedMesh& flat) { return flat.corner_fans; })) {
        if (plan.geometries.size() > static_cast<std::size_t>(INT32_MAX)) {
            throw std::runtime_error("Embree: the scene's instance clusters exceed the geometry id range");
        }
        // Taken last, when the table has stopped growing; all meshes with corner fans share this
        // one id.
        plan.fan_geom_id = static_cast<std::int32_t>(plan.geometries.size());
        plan.geometries.emplace_back();
    }
    return plan;
}

}  // namespace vorn::embree
