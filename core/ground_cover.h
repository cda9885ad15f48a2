#pragma once
// Whether a group of sheets that meet (ground_groups.h) is the ground, by what it covers:
//
// - tiled, the area is the tile: a group is the ground when its sheets cover at least half of the tile, by their
//   area seen from above inside it (not their boxes);
// - untiled, the area is the group's own footprint together with the footprints of the surfaces that meet it
//   seen from above (what stands on it, over it or under it): a group is the ground when it covers at least
//   half of that. A soil with plants on it, a field beside other fields, a road or a far object, however many
//   leaves stand elsewhere: each is judged by what lies over its own footprint. A lone plant's lowest leaf is
//   covered by the leaves above it that reach past it, and is no ground.
//   The footprints are measured on a raster of the group's own, of square cells whose side, a power of two,
//   gives its box about sixteen cells per triangle of the group (at least 1,024, at most about a million).
#include <vector>

#include "core/ground_raster.h"
#include "core/ground_sheets.h"
#include "core/union_find.h"

namespace vorn::backend {

// Marks the candidate entries of `sheets` that are the ground (SheetEntry::ground); tiled, `group_inside`
// receives per root of `groups` its members' area seen from above inside the tile.
void judge_groups(GroundScene& scene, SheetTable& sheets, UnionFind& groups, std::vector<double>& group_inside);

}  // namespace vorn::backend
