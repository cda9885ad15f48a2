#pragma once
// What EmbreeSceneManager::build decides from the scene description before any Embree call: which
// instances the top scene holds as world-space triangles (embree/flattened_meshes.h) and which as
// instances of their mesh's clusters (embree/mesh_clusters.h), the test each geometry's triangles get,
// which scenes take Embree's robust flag, every geometry id and the instances' world boxes. Host code
// alone, so the layout is tested without Embree; the build then makes the scenes the plan lists and swaps
// them in.
#include <array>
#include <cstdint>
#include <vector>

#include "core/instance_seams.h"
#include "core/scene_description.h"
#include "core/traced_scene.h"
#include "embree/closed_fans.h"
#include "embree/flattened_meshes.h"
#include "embree/mesh_clusters.h"

namespace vorn::embree {

struct TriangleArrays;

// How the triangles of one geometry are tested against a ray.
enum class TriangleTest : std::uint8_t {
    sealed,      // Embree's own, whose shared edges its default test seals (embree/closed_fans.h)
    robust,      // Embree's own, in a scene with the robust flag: the default test leaves shared edges open
    watertight,  // the watertight user geometry (embree/watertight_geometry.h)
};

// How one mesh is held: `instanced` of its instances as instances of its cluster scenes (one scene of
// the whole mesh where mesh_clusters has none), the other `flattened` in its FlattenedMesh.
struct MeshBuildPlan {
    std::uint64_t instanced = 0;
    std::uint64_t flattened = 0;
    TriangleTest instanced_test = TriangleTest::sealed;  // of its cluster scenes' triangles
    bool robust_scenes = false;  // its cluster scenes take the robust flag (any mesh the default test does not seal)
};

// One per instance of the last build, in instance order.
struct InstanceBuildInfo {
    std::int32_t mesh_id = 0;
    std::int32_t material_id = 0;
    std::int32_t first_primitive = 0;  // global primitive id of the instance's triangle 0
    // The instance that takes this one's hits: itself, or the first of which it is an exact copy (same
    // mesh, bitwise-equal transform: first_coincident_copies), whose identical triangles tie with its own.
    std::int32_t first_copy = 0;
    // The instance geometry's id in the top scene (the instance's own index; of its mesh's first cluster
    // for a clustered mesh), or that of the flattened mesh geometry that holds the instance's triangles.
    std::int32_t geom_id = -1;
    std::int32_t flattened_slot = -1;  // the instance's place in its flattened mesh geometry, -1: instanced
    // The ids of the instance geometries of its mesh's further clusters: cluster_geom_id + c - 1 holds
    // cluster c.
    std::int32_t cluster_geom_id = -1;
    // The transform the Embree geometry carries; an instance whose description transform differs was
    // moved by update_instance_transform and reaches Embree at the next refit.
    float transform[12] = {};
    // Cofactor of the linear part of that transform: it maps object-space normals to world space for
    // any invertible transform, mirrored and non-uniform ones included.
    float normal_matrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
};

// The instances of one mesh held as world-space triangles, in one triangle geometry: triangle t of
// instances[k] is the geometry's triangle k * triangles + t. Its geometry id is that of its row of
// SceneBuildPlan::geometries, in the top scene or in the robust scene (SceneBuildPlan::robust_scene_id)
// that holds it.
struct FlattenedMesh {
    std::int32_t mesh_id = 0;
    std::uint32_t triangles = 0;
    std::vector<std::int32_t> instances;
    std::int32_t geom_id = -1;
    TriangleArrays* arrays = nullptr;  // the geometry's world-space triangles (the build's), rewritten by refits
    TriangleTest test = TriangleTest::sealed;
    bool in_robust_scene = false;
    // Instances on a seam: Embree's robust triangles, whose test seals the edges the welded copies share,
    // and beside them the fans of embree/corner_fans.h around the points where their triangles close a
    // fan, which it does not seal (SceneBuildPlan::fan_geom_id).
    bool corner_fans = false;
    // The points at which its mesh's own triangles close a fan, as the plan found them: corner_fans.h reads
    // them rather than measure the mesh again.
    ClosedFanCentres centres;
};

// What a hit under one geometry id of the top scene (the instance id of a hit under an instance, else
// the geometry id; in the robust scene the geometry id) belongs to, one row kind per kind of geometry:
// - an instance's geometry, or that of a cluster of its mesh: `instance`, and the hit's triangle is
//   MeshClusters::order[cluster_first + the cluster's triangle] of its mesh (the triangle itself where
//   the mesh has no clusters);
// - a flattened mesh: `flattened`, whose copy and triangle the hit's triangle index gives (FlattenedMesh).
// The id of an instance held flattened has an instance row with no geometry under it.
struct GeometryRow {
    std::int32_t instance = -1;        // -1: a flattened mesh's row
    std::uint32_t cluster_first = 0;
    std::int32_t flattened = -1;       // index into SceneBuildPlan::flattened, -1: an instance's row
};

// The Embree scenes of a build and the tables its hits are read with.
struct SceneBuildPlan {
    std::vector<MeshBuildPlan> meshes;
    std::vector<MeshClusters> mesh_clusters;  // per mesh, none for a mesh held whole or only flattened
    std::vector<FlattenedMesh> flattened;     // arrays null until the build makes them
    std::vector<InstanceBuildInfo> instances;
    // One row per geometry id: the instances' in instance order, then the flattened meshes', then those
    // of the clusters past each clustered instance's first.
    std::vector<GeometryRow> geometries;
    // The top scene takes the robust flag for the boxes of an instanced mesh's clusters, which meet along
    // shared edges (the watertight geometry's boxes carry a margin; the box of a whole mesh is grazed only
    // on its outline), and then holds every flattened mesh. Without clusters the flattened meshes of
    // Embree's own triangles the default test does not seal (TriangleTest::robust) need the flag, which
    // costs every ray x1.15-1.34 in the scene that takes it: where the top holds other flattened meshes
    // too, those that need it go into one robust scene of their own, instanced once under the identity
    // with the geometry id robust_scene_id (that of the first of them, unused in the top), each in it
    // under its own geometry id; alone, they give the flag to the top, a level of instancing cheaper.
    bool robust_top = false;
    std::int32_t robust_scene_id = -1;  // -1: no robust scene
    // The id of the one geometry of the corner fans of the flattened meshes that have them, in the scene
    // that holds those (the robust scene or the top), -1 without; its row is neither an instance's nor a
    // flattened mesh's: its hits name the geometry and triangle the fan's member belongs to.
    std::int32_t fan_geom_id = -1;
    // whether the plan leaves instanced copies of a mesh larger than `most_mesh_triangles` that the budget would
    // flatten without that bound
    bool left_large_meshes = false;
};

// The plan of the record's meshes and instances, flattening at most `flattening_budget` triangles beyond one
// copy of each mesh (of meshes of at most `most_mesh_triangles` triangles), and past it every instance that
// meets another at a seam (the record's seams, whose welds the flattened corners take), whose mesh's flattened
// triangles are robust triangles with corner fans. Refuses clusters past the geometry id range; what a build
// refuses of the instances it refused before staging them.
SceneBuildPlan plan_scene_build(const backend::TracedScene& traced, std::uint64_t flattening_budget,
                                std::uint64_t most_mesh_triangles = kMostFlattenedMeshTriangles);

}  // namespace vorn::embree
