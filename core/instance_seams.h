#pragma once
// Which instances meet at a seam, decided once for every backend. Every test of a triangle against a ray
// is made in its own geometry and its own space (the ray moved into each instance by that instance's
// rounding), so no triangle test seals a seam between two instances: the tiles of a ground, the walls of
// a box. Only triangles that one test sees in one space agree along a seam and around the corners where
// several meet, so the backends hold the instances on a seam as world-space triangles whose corners on the
// seam are welded: corners that lie within the seam tolerance of each other take one position.
//
// The rule: an instance is on a seam where a boundary edge of its mesh (an edge of one triangle only)
// that lies in a face of the mesh's box meets, in world space, such an edge of another instance, end to
// end within the tolerance (seam_tolerance). Edges off their mesh's box faces are no ground's seam: the
// leaves of an instanced canopy, open sheets, cost the search nothing; nor do instances whose boxes touch
// no other's (boxes_meeting). The search is one pass over the corners of the instances whose boxes touch
// and one over their candidate edges, each through a hash of quantised world positions.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/scene_description.h"

namespace vorn::backend {

// How far apart (in each coordinate) two corners of a seam may lie and still be welded: kSeamFloatSteps
// float steps of the coordinate scale `reach` of the corners, which covers the rounding of their transforms
// (a translation by float(x0 + i w) and the sum that moves a corner by it each round by half a step).
inline constexpr float kSeamFloatSteps = 4.0f;
float seam_tolerance(float reach);
// The tolerance of one corner: object-space point `vertex` moved by the row-major 3x4 `transform`, its scale
// the largest sum of the magnitudes of the terms transform_point adds along an axis (the corner's own
// coordinate for a tile placed by a translation), no more than the largest float. Two corners weld where they
// lie within the larger of their tolerances: what lies elsewhere in the scene, however far, changes no seam.
float seam_tolerance(const float transform[12], const float vertex[3]);
// No smaller than the tolerance of any corner of a mesh whose box is `box` moved by `transform`.
float instance_seam_tolerance(const std::array<float, 6>& box, const float transform[12]);

struct InstanceContacts;

class InstanceSeams {
public:
    InstanceSeams() = default;
    // `contacts`, where given, are those of `instances` (SceneDescription::instance_contacts): the search
    // reads their boxes and passes over the instances whose boxes touch none.
    InstanceSeams(const std::vector<HostMesh>& meshes, const std::vector<MeshInstance>& instances,
                  const InstanceContacts* contacts = nullptr);

    // The seams of the same meshes' instances moved to where `instances` puts them (the meshes' candidate
    // edges are not sought again).
    InstanceSeams moved(const std::vector<HostMesh>& meshes, const std::vector<MeshInstance>& instances,
                        const InstanceContacts* contacts = nullptr) const;
    // The same, taken over without a search where only the few instances `moved` moved and each of them shares
    // no weld point with another corner, where it was and where it is (to within either's tolerance): its
    // corners weld to none and no other's to them, so a search would find the seams found here, the weld points
    // of every other corner where they are and in the order they are, and points of the moved instance's own
    // where its corners lie. Those are left out: a moved instance is placed by its transform. Into `out`;
    // false, with `out` as it was, where that is not sure.
    bool renew(const std::vector<HostMesh>& meshes, const std::vector<MeshInstance>& instances,
               const std::vector<std::size_t>& moved, const InstanceContacts* contacts, InstanceSeams& out) const;

    const std::vector<char>& on_seam() const { return on_seam_; }
    // Whether the instance has a candidate edge: one that moves none can open or close no seam.
    bool candidate(std::size_t instance) const { return candidate_[instance] != 0; }
    std::uint64_t count() const { return count_; }
    // The largest tolerance of a corner welded to another (0 where none was).
    float tolerance() const { return tolerance_; }

    // The weld point (an index below weld_count()) that vertex `vertex` of the description's instance
    // `index` of mesh `mesh` takes, or UINT64_MAX where the vertex is no corner of a candidate edge.
    std::uint64_t weld_of(std::size_t index, std::int32_t mesh, std::size_t vertex) const {
        if (index >= first_corner_.size() || first_corner_[index] == UINT64_MAX) return UINT64_MAX;
        const std::uint32_t k = mesh_->corner_of[mesh_->meshes[static_cast<std::size_t>(mesh)].first_vertex + vertex];
        return k == kNoCorner ? UINT64_MAX : welds_->of_corner[first_corner_[index] + k];
    }
    std::uint64_t weld_count() const { return welds_ ? welds_->points.size() : 0; }

    // The world position of vertex `vertex` of `instance` (the description's instance `index`): its weld
    // where it is a corner of a candidate edge, else the vertex moved by core's transform_point.
    void place(const std::vector<HostMesh>& meshes, const MeshInstance& instance, std::size_t index,
               std::size_t vertex, float out[3]) const;

private:
    static constexpr std::uint32_t kNoCorner = 0xFFFFFFFFu;
    // Where a mesh's candidate edges and corners lie in the arrays below (a ground of a tile per mesh has
    // thousands of meshes: one array each, not one per mesh).
    struct MeshSeams {
        std::size_t first_edge = 0, edge_count = 0;
        std::size_t first_corner = 0, corner_count = 0;
        std::size_t first_vertex = 0;  // in corner_of
        std::array<float, 6> box{};
    };
    // What the search found of the meshes, shared by the seams of their instances wherever they are.
    struct MeshEdges {
        std::vector<MeshSeams> meshes;
        std::vector<std::uint32_t> corner_of;  // per vertex of a mesh with candidate edges: its corner, or kNoCorner
        std::vector<std::array<std::uint32_t, 2>> edges;  // candidate edges, as places among the mesh's corners
        std::vector<std::uint32_t> corners;               // a vertex per candidate corner
    };
    // The weld points, shared by the seams renewed from the search that made them.
    struct Welds {
        std::vector<std::uint64_t> of_corner;     // weld point per (instance, corner)
        std::vector<std::array<float, 3>> points;  // the weld points
        std::vector<char> shared;                  // per point, whether two corners or more take it
    };

    void find(const std::vector<HostMesh>& meshes, const std::vector<MeshInstance>& instances,
              const InstanceContacts* contacts);
    // The weld points of the `corners` corners of the instances with a first_corner_, into `welds`.
    void weld_corners(const std::vector<HostMesh>& meshes, const std::vector<MeshInstance>& instances, std::uint64_t corners,
                      Welds& welds);

    std::vector<char> on_seam_;
    std::uint64_t count_ = 0;
    float tolerance_ = 0.0f;
    std::shared_ptr<const MeshEdges> mesh_;
    std::vector<char> candidate_;  // per instance, whether its mesh has candidate edges
    // per instance, the index in the welds of its first corner's weld (its mesh's corners follow), or
    // UINT64_MAX for an instance with no candidate edge, whose box touches no other candidate's, or that a
    // renewal left out
    std::vector<std::uint64_t> first_corner_;
    std::shared_ptr<const Welds> welds_;
};

}  // namespace vorn::backend
