#pragma once
// Which surfaces of a scene are the ground, decided from what the surfaces are: the rule of the thermal
// images' solids (docs/thermal-and-sif.md) and of the tile-layout warnings, written once for every backend.
// Its pieces, in the order a survey runs them:
//
// - mesh_sheets.h: a mesh's sheets (welded connected parts), measured once per mesh;
// - ground_raster.h: vertical lines cast from below find the lowest surface over the cells of a raster (the
//   tile's lattice, or untiled the cells each instance asks for of itself);
// - ground_sheets.h: a sheet may be ground when it is the lowest surface over at least half of its projected
//   area;
// - ground_groups.h: such sheets that meet edge to edge are one group;
// - ground_cover.h: a group is the ground when it covers at least half of the tile, or untiled of its own
//   footprint and the footprints of what meets it seen from above;
// - here: an instance is the ground when ground sheets hold at least half of its projected area; the
//   instances of a closed mesh are solids whatever lies beneath them.
// The work grows with the instances and the distinct meshes. What stays after a survey is its raster: a later
// survey after a refit casts again only the cells under what moved.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/ground_raster.h"
#include "core/mesh_sheets.h"
#include "core/plan_boxes.h"
#include "core/scene_description.h"

namespace vorn::backend {

// Instances seen as a ground of the tile: their exact plan box, the share of the tile their projected area
// inside it covers (at most 1), and whether their plan box spans the tile (ends within 1e-5 of the size past
// an edge count as on it, as a float32 scene cut there reaches it to within rounding).
struct GroundCover {
    std::vector<std::size_t> instances;
    PlanBox box;
    double covered = 0.0;
    bool spans = false;
};

struct GroundSurvey {
    std::vector<std::uint8_t> solid;   // per instance: 1 for the outside of a solid (a closed mesh, the ground)
    std::vector<std::size_t> ground;   // the instances that are the ground, in order
    double area_origin[2] = {0.0, 0.0};
    double area_size[2] = {0.0, 0.0};  // the tile; untiled none, each ground judged over its own footprint
    // Tiled, the ground's cover of the tile; without a ground, that of the sheets that meet, have nothing
    // beneath them and span the tile (a ground meant for the tile but placed beside it); no instances when
    // neither, and none untiled.
    GroundCover cover;
};

// An instance as the raster was cast before it moved: its index and the transform it had.
struct TracedMove {
    std::size_t instance = 0;
    float transform[12] = {};
};

// The survey of `input`, whose raster `raster` receives. `moved`, where given, lists every instance moved since
// `raster` was cast for the same instances, tiling and meshes left out, with the transform it was cast with:
// only the cells under where they stood and stand are cast again. Either way the survey is the one a raster
// cast anew gives. A survey that fails leaves a raster the next one casts anew.
GroundSurvey survey_ground(const SurveyInput& input, GroundRaster& raster, const std::vector<TracedMove>* moved = nullptr);

// The cover of the area of `survey` by one instance, all its sheets counted (a terrain instance a run names).
GroundCover instance_cover(const SurveyInput& input, const GroundSurvey& survey, std::size_t instance);

}  // namespace vorn::backend
