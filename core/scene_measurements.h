#pragma once
// What the scene description measures of itself, for the refusals (scene_checks.h) and the warnings that
// read it: the forward runs' footprint, the tile walls a path crosses, closed-mesh topology, triangles of no
// area, how far the scene lies from the origin against its triangles, and overlapping medium volumes.
// Shared by every backend; none of them refuses or warns.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/scene_description.h"
#include "core/vec3.h"

namespace vorn::backend {

// The extent X x Y that a forward photon run's grid, albedo and BRF cover, from the origin: the periodic
// tile when set_repetitive gave one, since the photons cross the tile whatever a camera spans; else the
// sensor's orthographic footprint [0, ortho_width] x [0, ortho_height]; 0 x 0 when neither was given. The
// one rule of every backend's fPAR/BRF, flux and radiation-field run.
struct ForwardFootprint {
    float x = 0.0f;
    float y = 0.0f;
};
ForwardFootprint forward_footprint(const SceneDescription& scene);

// Whether the sky that set_sky, set_directional_sky or set_hw_sky set sends light in any of the scene's
// bands: a sky whose values in the spectral table are all 0 (a sun-only run that keeps the sky slot) sends
// none, nor does one whose values lie past the table's end (the run refuses it).
bool sky_sends_light(const SceneDescription& scene);

// Periodic tiles: every path re-enters the tile through its walls at most num_repetitions times in
// all. A straight path that comes down (or goes up) `height` along `direction` somewhere in a tile of
// X x Y crosses up to ceil(height |d_x| / (|d_z| X)) x walls and ceil(height |d_y| / (|d_z| Y)) y walls
// (a component the tracers take as parallel to the walls crosses none); this is that sum, 0 without
// tiling or height, and INT64_MAX for a horizontal path.
std::int64_t tile_crossings_needed(const RepetitiveConfig& tiling, double height, core::Vec3 direction);

// A coordinate's bits, +0 and -0 as one: two finite coordinates are equal when their keys are.
std::uint32_t coordinate_key(float value);

// One index per distinct vertex position (+0 and -0 are one position), numbered in order of first
// appearance: the welded mesh of the topology checks.
std::vector<std::uint32_t> position_ids(const std::vector<std::array<float, 3>>& vertices);

// Six times the signed volume, positive when the faces point outward (counter-clockwise seen from outside).
double signed_volume6(const HostMesh& mesh);

// The edges of the welded mesh (corners joined by position; the collapsed edges of degenerate triangles
// left out): `open`, those an odd number of triangles border, 0 for a closed surface whichever way its
// triangles are wound (a face left out leaves its rim); `misoriented`, those that fewer triangles run along
// one way than the other, 0 when the faces agree on which side is out (neighbours run along their shared
// edge in opposite directions), so that the signed volume tells which way they point.
struct WeldedEdges {
    std::size_t open = 0;
    std::size_t misoriented = 0;
};
// Read from the mesh's facts (MeshFacts::open_edges, misoriented).
WeldedEdges welded_edges(const HostMesh& mesh);

// Whether a mesh is closed (it has triangles and no open welded edge), whichever way its triangles are wound.
bool closed_mesh(const HostMesh& mesh);

// The triangles of `mesh` whose corners span no area (a repeated corner, or three corners on a line): they
// take no light, and a result per unit of their area would be 0 / 0.
std::uint64_t zero_area_triangle_count(const HostMesh& mesh);

// Two instances whose closed meshes bound the same optical turbid medium and whose volumes overlap
// (coincident copies included; volumes that only touch do not count); medium -1 when there are none. A
// volume is tested at points just inside up to 256 of its triangles, so a sliver of overlap may pass.
struct MediumBoundaryOverlap {
    std::int32_t medium = -1;
    std::int32_t first = -1;   // the lower instance id
    std::int32_t second = -1;
};
MediumBoundaryOverlap find_medium_boundary_overlap(const SceneDescription& scene);

// How far from the origin `instances` of `meshes` lie against the size of their triangles. A ray that leaves a surface
// starts 256 float32 steps of each coordinate off it (offset_ray_origin), and the vertices themselves sit on
// float32 steps: both grow with the coordinates while the triangles keep their size. Per instance (each
// mesh at the identity when there are none): its largest world coordinate (the corners of its mesh's box
// after the transform), the offset there, and its mesh's median triangle size sqrt(2 area) after the
// transform's scale. `beyond` counts the instances whose ratio exceeds `limit` while it would not at
// coordinates of the instance's own extent: those a local origin mends (triangles too small for their own
// object are another matter). The fields describe the one of them with the largest
// ratio (`instance` -1 in a scene without instances, `mesh` -1 when there is none). Zero-area triangles and
// degenerate transforms are left out.
struct OriginDistance {
    std::int64_t instance = -1;
    std::int64_t mesh = -1;
    std::int64_t beyond = 0;
    double coordinate = 0.0;     // m
    double float_step = 0.0;     // m, float32 spacing at `coordinate`
    double offset = 0.0;         // m
    double triangle_size = 0.0;  // m
    double ratio = 0.0;          // offset / triangle_size
};
OriginDistance origin_distance(const std::vector<HostMesh>& meshes, const std::vector<MeshInstance>& instances,
                               double limit);

}  // namespace vorn::backend
