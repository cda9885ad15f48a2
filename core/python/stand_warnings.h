#pragma once
// UserWarnings for the ground of a forest stand that the runs accept but that is almost surely a slip: DEM
// tiles laid apart or without their heights, a sloped ground tiled periodically, no-data heights left in a
// DEM, one tile of a tiled ground named as the terrain. Written once for every backend's bindings; the caller
// holds the GIL. Host work: boxes per instance and one pass over the vertices of the meshes measured.
#include <cstdint>

#include "core/scene_description.h"
#include "core/traced_scene.h"

namespace vorn::backend {

// At build: a mesh whose lowest or highest height is a common no-data value of elevation rasters (-9999,
// -32768, the largest float32 either way): a post that holds no height makes a spike kilometres long.
void warn_nodata_heights(const SceneDescription& scene);

// At build: DEM tiles (facing_tiles, core/tile_sides.h) that face each other across a gap or an overlap
// wider than the seam tolerance of their facing sides (tiles placed by the posts' count instead of the
// cells'), or whose facing sides meet in plan but not in height by more than that tolerance and a thousandth
// of the side (a tile placed without its z offset): the seams do not seal them, and rays pass between them or
// meet a cliff. Each pair is judged by its own sides' tolerance: what lies elsewhere changes no warning.
// Of the instances of `staged`, the record the build is about to trace.
void warn_tiles_apart(const TracedScene& staged);

// A tiled run whose ground (the ground of its ground_survey) differs in height across opposite tile walls by more than 1 %
// of the tile's side: a path that leaves through one wall comes back through the other under the ground or
// above it, and a sloped ground becomes a staircase.
void warn_ground_across_walls(const SceneDescription& scene, const char* call);

// A run on a built scene with instances (plants, crowns, not the ground) that lie wholly below the ground of its
// ground_survey: over the corners and the middle of each one's plan box the ground stands, and every ground
// triangle over that box lies above the instance's top, so no light reaches it (a plant placed under the soil,
// trees given no height or another post's height of a DEM). A tree sunk in part, or floating, is not named:
// roots, crowns without trunks and hung leaves stand so on purpose. `call` names the run.
void warn_instance_under_ground(const SceneDescription& scene, const char* call);

// A forward run whose terrain instance is one tile of a ground of several: other instances of its mesh, or
// tiles whose sides meet it, are counted in the grid with the vegetation, not in `terrain`.
void warn_terrain_one_tile(const SceneDescription& scene, std::int32_t terrain_instance_id, const char* call);

}  // namespace vorn::backend
