#pragma once
// Which surfaces of a scene are the ground, decided from what the surfaces are: the rule of the thermal
// images' solids (docs/thermal-and-sif.md) and of the tile-layout warnings, written once for every backend.
//
// - A sheet is a welded connected part of a mesh (its triangles joined through shared corners), placed by
//   one instance. A leaf, a tile of a DEM, a ground plane and a scanned plant are each one sheet.
// - The area is the periodic tile, or without tiling the scene's footprint: the cells of a raster of vertical
//   lines over the scene's plan box over which any surface lies (neither a turn of the scene about z nor a
//   far object's empty surroundings enlarge it). The lines, cast from below, find the lowest surface over
//   each cell.
// - A sheet may be ground when it is the lowest surface over at least half of its projected area (counted
//   once per layer, a closed sheet's two faces as one): a height field with nothing beneath scores 1, a
//   leaf over the soil 0, a sheet folding over itself (a scanned plant) the inverse of its layers.
// - Such sheets meet where their open edges meet end to end (to within the rounding of their corners), whatever
//   the bend between them, or where the lowest surface passes from one to the other along the raster at one
//   height without a bend, each ending there (tiles of one DEM in any order do, ridges of a row crop at their
//   valleys; leaves that cross do not, nor a leaf lying a few millimetres above the soil's edge); in a tiled
//   scene across the tile walls too, where the tiles repeat.
// - A set of sheets that meet is the ground when together they cover at least half of the area, by their
//   projected area inside it. Sheets too small for the raster to judge take the verdict of the other
//   instances of their mesh (tiles of one DEM instanced many times).
// - An instance is the ground when ground sheets hold at least half of its projected area; the instances
//   of a closed mesh are solids whatever lies beneath them.
// The work grows with the instances and the distinct meshes: each mesh is measured once (its sheets and a
// tree of its triangles), each instance through its transform, in one pass; the lines are cast instance by
// instance from the lowest up, and an instance above the hits already under it costs a look at a few blocks
// of cells. What stays after a survey is a byte per instance and eight per cell: a refit casts again only the
// cells under what moved.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/box_tree.h"
#include "core/scene_description.h"

namespace vorn::backend {

// What the rule reads of one mesh, measured once (a mesh never changes once added).
struct MeshSurvey {
    std::vector<std::uint32_t> sheet_of_triangle;  // welded connected sheet of each triangle, numbered by first triangle
    std::uint32_t sheets = 0;
    std::vector<std::uint32_t> sheet_first;      // sheets + 1 offsets into sheet_triangles
    std::vector<std::uint32_t> sheet_triangles;  // the triangles of each sheet in turn
    // Per sheet, its area seen along the object's z axis, each layer counted: the sum over its triangles of
    // |z component of (B - A) x (C - A)| / 2.
    std::vector<double> plan_area;
    bool closed = false;  // every welded edge shared by two triangles (closed_mesh)
    BoxTree triangles;    // over the triangles' boxes; its root's box is that of the triangles' vertices
    // The open edges of each sheet (welded edges that an odd number of its triangles hold: where the sheet
    // ends), as vertex pairs: those of sheet s at [edge_first[s], edge_first[s + 1]).
    std::vector<std::uint32_t> edge_first;
    std::vector<std::array<std::int32_t, 2>> open_edges;
};
MeshSurvey survey_mesh(const HostMesh& mesh);

// x and y bounds; lo > hi when empty.
struct PlanBox {
    double lo[2] = {HUGE_VAL, HUGE_VAL};
    double hi[2] = {-HUGE_VAL, -HUGE_VAL};
};

// Where the vertices of an instance's triangles lie in world x and y, exactly (in double): from the mesh's
// box where the transform keeps the box's edges along x and y, else by the mesh's tree.
PlanBox instance_plan_box(const HostMesh& mesh, const MeshSurvey& survey, const float transform[12]);

// How far an instance's triangles reach along world axis `axis` (0 x, 1 y): the spread of their vertices,
// before the translation; 0 without triangles.
double instance_width(const HostMesh& mesh, const MeshSurvey& survey, const float transform[12], int axis);

// The scene the rule judges: the instances as traced, the tiling, and which meshes it leaves out (the
// boundaries of optical turbid media, which light crosses and nothing stands on).
struct SurveyInput {
    const std::vector<HostMesh>& meshes;
    const std::vector<MeshInstance>& instances;
    const std::vector<char>& left_out;  // per mesh
    RepetitiveConfig tiling;
    std::function<const MeshSurvey&(std::size_t)> mesh_survey;
};

// The plan box of every instance (exact, as instance_plan_box).
PlanBox scene_plan_box(const SurveyInput& input);

// The plan box of instances offered one by one with their boxes (world_box of their meshes' boxes, in double):
// each box bounds its instance's reach. The few farthest boxes past each side are kept; measure() measures
// their instances exactly from the farthest on, until a box can no longer pass the best, and only where the
// few run out before it every instance whose box could.
class PlanMeasure {
public:
    void offer(std::size_t instance, const std::array<double, 6>& box);
    PlanBox measure(const SurveyInput& input);

private:
    static constexpr std::size_t kKept = 32;
    struct Bound {
        double reach;
        std::size_t instance;
    };
    std::array<std::vector<Bound>, 4> farthest_;  // per side (-x, +x, -y, +y), a heap, the nearest on top
};

// Instances seen as a ground of the area: their exact plan box, the share of the area their projected area
// inside it covers (at most 1), and whether their plan box spans the area (ends within 1e-5 of the size
// past an edge count as on it, as a float32 scene cut there reaches it to within rounding).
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
    double area_size[2] = {0.0, 0.0};  // the area judged: the tile, or the scene's plan box
    // The ground's cover of the area; without a ground, that of the sheets that meet, have nothing beneath
    // them and span the area (a ground meant for the tile but placed beside it); no instances when neither.
    GroundCover cover;
    PlanBox plan;  // of the instances, where the survey measured it (untiled, not given)
};

// The lowest surface over each cell of the raster the rule judges by, and what the cells were cast for: kept
// beside the survey, so that the next one after a refit casts again only the cells under what moved. Eight
// bytes a cell (at most about a million cells), a few per mesh.
struct GroundRaster {
    std::vector<std::int32_t> instance;   // per cell, row by row: the instance met first from below, -1 none
    std::vector<std::uint32_t> triangle;  // the triangle of its mesh met
    // what the cells depend on beside the instances under them: the area and grid, the height the lines
    // start from and the reach of the placed instances it follows, and per mesh its placed instances and
    // whether one of them is upside down (which decide the meshes looked up through an envelope)
    double origin[2] = {0.0, 0.0};
    double size[2] = {0.0, 0.0};
    std::size_t nx = 0, ny = 0;
    double low = 0.0, high = 0.0;
    std::vector<std::uint32_t> placements;
    std::vector<std::uint8_t> upside_down;
};

// An instance as the raster was cast before it moved: its index and the transform it had.
struct TracedMove {
    std::size_t instance = 0;
    float transform[12] = {};
};

// The survey of `input`, whose raster `raster` receives. `plan` is the instances' plan box, which an untiled
// survey measures itself where it is not given (null). `moved`, where given, lists every instance moved since
// `raster` was cast for the same instances, tiling and meshes left out: only the cells under where they stood
// and stand are cast again, unless the area, the grid or the height the lines start from changed. Either way
// the survey is the one a raster cast anew gives.
GroundSurvey survey_ground(const SurveyInput& input, const PlanBox* plan, GroundRaster& raster,
                           const std::vector<TracedMove>* moved = nullptr);

// The cover of the area of `survey` by one instance, all its sheets counted (a terrain instance a run names).
GroundCover instance_cover(const SurveyInput& input, const GroundSurvey& survey, std::size_t instance);

}  // namespace vorn::backend
