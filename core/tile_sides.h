#pragma once
// The sides of ground tiles, as the warnings about tiled grounds read them. A DEM tile is a height field:
// along each vertical face of its mesh's box its vertices form one line of posts, one height per place,
// from one end of the face to the other. Facing sides of neighbouring tiles meet where the tiles are laid
// edge to edge; the sides of a tiled ground on opposite tile walls carry the same heights where the ground
// continues across them. Host work: boxes per instance; the sides are the meshes' facts.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/scene_description.h"

namespace vorn::backend {

// The posts of each vertical side of the box `facts.box` of the vertices the triangles use (MeshFacts::tile_sides),
// in object space: measured once, with the mesh's facts.
std::array<std::vector<SidePost>, kTileSides> measure_tile_sides(const std::vector<std::array<float, 3>>& vertices,
                                                                const MeshFacts& facts);

// An instance's box and sides in world space, for a transform that scales and translates its axes
// without turning them and keeps z upward; `placed` false otherwise (the instance is not measured).
struct PlacedSides {
    bool placed = false;
    std::array<double, 6> box{};  // lower x, y, z, upper x, y, z
    std::array<std::vector<SidePost>, kTileSides> sides;  // world coordinates, side k at the world box's bound
};
PlacedSides placed_sides(const HostMesh& mesh, const float transform[12]);

// The largest height difference between two sides' posts over the stretch they share, each post read
// against the other side's line between its posts; -1 when they share no stretch.
double largest_height_step(const std::vector<SidePost>& a, const std::vector<SidePost>& b);

// Two instances whose boxes face each other across axis `axis` (0 x, 1 y): `low`'s upper face and `high`'s
// lower face, their boxes alike across the other axis (each covering at least 90 % of the other), the
// faces `gap` apart (negative: overlapping), less than half the narrower box. Both sides are the edges of
// height fields of at least three posts: tiles of a DEM.
struct FacingTiles {
    std::size_t low = 0;
    std::size_t high = 0;
    int axis = 0;
    double gap = 0.0;
    double step = -1.0;  // largest_height_step of the facing sides
    double at = 0.0;     // the coordinate of `low`'s facing side
    double shared = 0.0; // the length of the stretch the boxes share across the axis
    // no smaller than the seam tolerance of any corner of the two facing sides (instance_seam_tolerance of
    // each side's face of its mesh's box): the seams weld what lies within it there
    double tolerance = 0.0;
};

// Every pair of facing tiles among `instances` of `meshes` (sorted by the pair), with the tiles' placed sides
// measured once per mesh.
struct TileLayout {
    std::vector<FacingTiles> pairs;
};
TileLayout facing_tiles(const std::vector<HostMesh>& meshes, const std::vector<MeshInstance>& instances);

}  // namespace vorn::backend
