#pragma once
// Which candidate sheets (ground_sheets.h) meet, and so are judged together as one ground:
//
// - where their open edges meet end to end, to within the rounding of their corners at that place, whatever the
//   bend between them (tiles of one DEM in any order, ridges of a row crop at their valleys);
// - or where the lowest surface passes from one to the other between neighbouring lines of the raster at one
//   height without a bend, neither going on under the other (tiles whose edge posts differ but lie in one
//   plane); leaves that cross do not meet, nor a leaf lying a few millimetres above the soil's edge;
// - in a tiled scene across the tile walls too, where the tiles repeat.
#include <cstdint>

#include "core/ground_raster.h"
#include "core/ground_sheets.h"
#include "core/union_find.h"

namespace vorn::backend {

// Joins in `groups` (reset to the entries of `sheets`) the candidate entries that meet.
void join_sheets(GroundScene& scene, const GroundRaster& raster, const SheetTable& sheets, UnionFind& groups);

}  // namespace vorn::backend
