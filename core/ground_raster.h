#pragma once
// The lowest surface over the cells of the ground rule's raster: vertical lines, cast from below through the
// centres of cells, each meeting first the surface the rule calls the lowest there.
//
// - Tiled, the cells are one lattice over the tile, about four per placed instance (at least 4,096, at most
//   about a million), and the lines wrap across the tile walls where the tiles repeat.
// - Untiled, each instance asks for square cells whose side, a power of two, gives its own box about eight
//   cells per triangle of its mesh (at least 16, at most 4,096): the instances that ask for one side share its
//   lattice, and a line stands at a cell's centre wherever an instance of that side lies over it. No other
//   instance changes where an instance's own lines stand, nor what they meet of it: a far object, a
//   neighbour or a thousand leaves elsewhere leave its cells as they are.
// - A line meets the instances over it from the lowest up; a cell keeps the hit lowest in z, of equal ones
//   the least (instance, triangle). A hit is a function of the instance and the cell alone, so the cells are
//   what they are in whatever order the instances come, and a cast of some cells again is one of all.
// - An instance whose box lies above every hit of a block of cells is passed over there without a look at
//   its triangles: a canopy over a soil costs a look at a few blocks per leaf.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/mesh_sheets.h"
#include "core/plan_boxes.h"

namespace vorn::backend {

// Cells of one side: (origin + (i + 0.5) step) is the centre of cell i along an axis.
struct CellLattice {
    double origin[2] = {0.0, 0.0};
    double step[2] = {1.0, 1.0};
    std::int64_t extent[2] = {0, 0};  // cells along x and y from the origin; 0: without end (untiled)
    int exponent = 0;                 // untiled: the cells' side is 2^exponent

    bool bounded() const { return extent[0] > 0; }
    double centre(int axis, std::int64_t k) const { return origin[axis] + (double(k) + 0.5) * step[axis]; }
    double cell_area() const { return step[0] * step[1]; }
    // The cells whose centres lie in [lo, hi] along `axis` (ends included), as [first, last); within the
    // extent where the lattice has one.
    std::pair<std::int64_t, std::int64_t> cells_within(int axis, double lo, double hi) const;
};

inline constexpr std::int64_t kRasterBlock = 16;  // cells per side of a block
inline constexpr std::size_t kBlockCells = kRasterBlock * kRasterBlock;

// A block of cells of one lattice, row by row: which of them have lines, and what each line met first.
struct RasterBlock {
    std::uint32_t lattice = 0;
    std::int64_t bx = 0, by = 0;
    std::array<std::uint32_t, kBlockCells> users{};  // the instances whose own cells these are: 0, no line
    std::array<std::int32_t, kBlockCells> instance{};  // met first from below; -1 none
    std::array<std::uint32_t, kBlockCells> triangle{};
};

// A cell: its block and its place in it (row by row).
struct CellRef {
    std::uint32_t block = 0;
    std::uint32_t k = 0;
};

// The cells an instance asks for (untiled): the exponent of their side and the range [i0, i1) x [j0, j1)
// whose centres its plan box holds. The side is its mesh's, at the instance's scale: a square of the largest
// face of the mesh's box holds about eight cells per triangle (at least 16, at most 4,096), and a cell is no
// wider than the mesh's narrowest side. So the instances of a mesh, however turned, share one lattice.
struct OwnCells {
    int exponent = 0;
    std::int64_t i0 = 0, i1 = 0, j0 = 0, j1 = 0;
    bool empty() const { return i0 >= i1 || j0 >= j1; }
};
OwnCells own_cells(const HostMesh& mesh, const float transform[12], const std::array<double, 6>& box);

// What the cells were cast for, beside the instances over them: a later survey casts again only the cells
// under what moved where this is the same.
struct RasterBasis {
    bool tiled = false;
    double tile[2] = {0.0, 0.0};
    std::size_t instances = 0;
    std::vector<char> left_out;
    std::int64_t extent[2] = {0, 0};  // tiled: the lattice's cells

    bool operator==(const RasterBasis&) const = default;
};

// The instances the rule places (a mesh kept, an invertible transform, a finite box, reaching the tile where
// tiled) as a survey scanned them, kept with the raster: a survey after a refit updates the moved ones alone.
struct PlacedSet {
    std::vector<std::uint32_t> instances;     // placed, ascending
    std::vector<std::array<float, 6>> boxes;  // per entry, its box rounded outwards to float
    std::vector<std::uint32_t> mesh_first, mesh_placed;  // per mesh its placed instances
    std::vector<std::uint8_t> solid;          // per instance: 1 for an instance of a closed mesh
    double low = HUGE_VAL, high = -HUGE_VAL;  // a bound of the placed instances' reach in z
};

class GroundRaster {
public:
    PlacedSet placed;
    std::vector<CellLattice> lattices;
    std::vector<RasterBlock> blocks;
    RasterBasis basis;

    // The block of (lattice, bx, by); -1 where there is none.
    std::int64_t find(std::uint32_t lattice, std::int64_t bx, std::int64_t by) const;
    // The block of (lattice, bx, by), added (without lines) where there was none.
    std::uint32_t block(std::uint32_t lattice, std::int64_t bx, std::int64_t by);
    // The lattice of cells of side 2^exponent (untiled), added where there was none.
    std::uint32_t lattice_of(int exponent);
    std::uint32_t add_lattice(const CellLattice& lattice);
    // The blocks of a lattice, in the order they were added.
    const std::vector<std::uint32_t>& blocks_of(std::uint32_t lattice) const { return per_lattice_[lattice]; }
    // Calls visit(block index) for each block of `lattice` that holds cells of [i0, i1) x [j0, j1), looking
    // each up where the range holds fewer blocks than the lattice, else going through the lattice's blocks.
    template <class Visit>
    void blocks_within(std::uint32_t lattice, std::int64_t i0, std::int64_t i1, std::int64_t j0, std::int64_t j1,
                       const Visit& visit) const;
    // Lets the lines go (the placed set stays: a survey lays out lines after scanning).
    void clear();
    // Indexes the blocks of each lattice by place where they lie close together (after blocks were added):
    // find() then looks a block up without hashing.
    void index_lattices();

    // The cell's lattice, its indices and centre.
    const CellLattice& lattice(CellRef cell) const { return lattices[blocks[cell.block].lattice]; }
    std::int64_t i(CellRef cell) const { return blocks[cell.block].bx * kRasterBlock + cell.k % kRasterBlock; }
    std::int64_t j(CellRef cell) const { return blocks[cell.block].by * kRasterBlock + cell.k / kRasterBlock; }
    double x(CellRef cell) const { return lattice(cell).centre(0, i(cell)); }
    double y(CellRef cell) const { return lattice(cell).centre(1, j(cell)); }
    // The cell at (i, j) of a lattice, where it has a line.
    bool cell_at(std::uint32_t lattice, std::int64_t i, std::int64_t j, CellRef& cell) const;

private:
    struct Key {
        std::uint32_t lattice;
        std::int64_t bx, by;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const {
            std::uint64_t h = static_cast<std::uint64_t>(k.bx) * 0x9E3779B97F4A7C15ull;
            h ^= static_cast<std::uint64_t>(k.by) * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
            h ^= static_cast<std::uint64_t>(k.lattice) * 0x165667B19E3779F9ull + (h << 6) + (h >> 2);
            return static_cast<std::size_t>(h ^ (h >> 29));
        }
    };
    struct Directory {  // the blocks of a lattice over their box of places, row by row; -1 none
        std::int64_t bx0 = 0, by0 = 0, nx = 0, ny = 0;
        std::vector<std::int32_t> block;
    };
    std::unordered_map<Key, std::uint32_t, KeyHash> index_;
    std::vector<std::vector<std::uint32_t>> per_lattice_;
    std::vector<Directory> directories_;
};

// The floor of a / b for b > 0.
inline std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

template <class Visit>
void GroundRaster::blocks_within(std::uint32_t lattice, std::int64_t i0, std::int64_t i1, std::int64_t j0,
                                 std::int64_t j1, const Visit& visit) const {
    if (i0 >= i1 || j0 >= j1 || lattice >= per_lattice_.size()) return;
    const std::int64_t bx0 = floor_div(i0, kRasterBlock), bx1 = floor_div(i1 - 1, kRasterBlock);
    const std::int64_t by0 = floor_div(j0, kRasterBlock), by1 = floor_div(j1 - 1, kRasterBlock);
    const std::vector<std::uint32_t>& all = per_lattice_[lattice];
    const double range = double(bx1 - bx0 + 1) * double(by1 - by0 + 1);
    if (range <= double(all.size())) {
        for (std::int64_t by = by0; by <= by1; ++by) {
            for (std::int64_t bx = bx0; bx <= bx1; ++bx) {
                const std::int64_t b = find(lattice, bx, by);
                if (b >= 0) visit(static_cast<std::uint32_t>(b));
            }
        }
        return;
    }
    for (const std::uint32_t b : all) {
        const RasterBlock& block = blocks[b];
        if (block.bx >= bx0 && block.bx <= bx1 && block.by >= by0 && block.by <= by1) visit(b);
    }
}

// An instance as the rule places it, ready for vertical lines: its mesh's survey, the inverse of its linear
// part, its plan normal (plan_normal) and its box.
struct Placed {
    std::uint32_t instance = 0;
    std::uint32_t mesh = 0;
    const HostMesh* host = nullptr;
    const MeshSurvey* survey = nullptr;
    const float* transform = nullptr;
    double inverse[9] = {};  // of the linear part, row-major
    Vec3d c{};
    std::array<double, 6> box{};
    double line_start = 0.0;  // the z its lines start from, below its box

    // The line through world (x, y) upwards from line_start, in the mesh's space: o + t d, t the height
    // above line_start.
    void object_line(double x, double y, Vec3d& o, Vec3d& d) const;
};

// The scene as the ground rule reads it: the input, each mesh's survey as it is first read, and the instances
// it places (`set`, kept with the raster).
class GroundScene {
public:
    GroundScene(const SurveyInput& input, PlacedSet& set);

    const SurveyInput& input;
    bool tiled = false;
    double tile[2] = {0.0, 0.0};

    const MeshSurvey& mesh_survey(std::uint32_t mesh);
    std::uint8_t closed(std::uint32_t mesh);
    // The survey of an instance's mesh where the rule places it: null for a mesh left out or without triangles.
    const MeshSurvey* placed_survey(const MeshInstance& instance);
    // Whether the rule places an instance of box `box` (instance_box).
    bool places(const MeshInstance& instance, const std::array<double, 6>& box);
    Placed place(std::uint32_t instance);

    // Scans every instance into the set.
    void scan();
    // Follows moved instances (index, as the set saw it) in the set: false where one of them is placed now and
    // was not, or the reverse, which takes a scan.
    bool follow_moves(const std::vector<std::pair<std::size_t, MeshInstance>>& moved);
    PlacedSet& set;
    std::vector<std::uint32_t>& placed;
    std::vector<std::array<float, 6>>& placed_boxes;
    std::pair<const std::uint32_t*, const std::uint32_t*> placements(std::uint32_t mesh) const {
        return {set.mesh_placed.data() + set.mesh_first[mesh], set.mesh_placed.data() + set.mesh_first[mesh + 1]};
    }

private:
    std::vector<const MeshSurvey*> surveys_;
    std::vector<std::int8_t> closed_;  // per mesh: 1 closed, 0 open, -1 not yet read
};

// The rectangle of cells [i0, i1) x [j0, j1) of one lattice.
struct CellRange {
    std::uint32_t lattice = 0;
    std::int64_t i0 = 0, i1 = 0, j0 = 0, j1 = 0;
    bool empty() const { return i0 >= i1 || j0 >= j1; }
};

// The cells of `lattice` whose centres the plan box [lo, hi] holds.
CellRange cells_under(const CellLattice& lattice, std::uint32_t index, const double lo[2], const double hi[2]);

// What a raster of the scene is cast for (RasterBasis).
RasterBasis raster_basis(GroundScene& scene);

// Lays out the raster's lines for the scene: tiled, every cell of the tile's lattice; untiled, each placed
// instance's own cells (own_cells). Clears what was cast before.
void lay_out_raster(GroundScene& scene, GroundRaster& raster);

// Moves the lines of instances that moved (untiled): an instance's own cells where it stood lose it, where it
// stands gain it. The cells that gain their first line and those under where the moved instances stood and
// stand go to `cast`; a cell that loses its last line loses its hit.
void move_raster_lines(GroundScene& scene, GroundRaster& raster, const std::vector<std::pair<std::size_t, MeshInstance>>& moved,
                       std::vector<CellRange>& cast);

// Casts the lines of the cells in `cast` (all lines where `all`): each cell gets the hit its line meets first.
void cast_raster(GroundScene& scene, GroundRaster& raster, const std::vector<CellRange>& cast, bool all);

// Where the vertical line through world (x, y) meets triangle `triangle` of a placed instance: the height of
// the hit above the line's start, or a negative value where it does not.
double line_meets(const Placed& p, std::uint32_t triangle, double x, double y);

// Walks the triangles of a placed instance that the vertical line through world (x, y) meets, nearer first by
// boxes: on_hit(triangle, height above line_start) returns true to stop.
void walk_line(const Placed& p, double x, double y, const std::function<bool(std::uint32_t, double)>& on_hit);

}  // namespace vorn::backend
