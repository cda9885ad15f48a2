#pragma once
// The sheets of the placed instances that the raster's lines meet first (ground_raster.h), and which of them
// may be ground: a sheet that is the lowest surface over at least half of its projected area, each layer
// counted (a closed sheet's top and bottom as one). A height field with nothing beneath scores 1, a leaf over
// the soil 0, a sheet folding over itself (a scanned plant) the inverse of its layers.
//
// - A sheet is judged on its own instance's cells (untiled, the lattice its instance asks for; tiled, the
//   tile's): the lowest area is the count of those cells where it is met first, times their area.
// - Tiled, a sheet too small for the tile's cells to judge (under four of them) takes the verdict of the sheets
//   of its mesh's other instances: a tile of one DEM placed many times.
#include <array>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "core/ground_raster.h"

namespace vorn::backend {

struct SheetEntry {
    std::uint32_t instance = 0;
    std::uint32_t sheet = 0;
    std::uint32_t cells = 0;    // of its instance's own lattice, where it is the lowest
    double cell_area = 0.0;     // of its instance's own cells
    double area = 0.0;          // projected, every layer
    double inside = -1.0;       // tiled: what it covers of the tile seen from above (-1 until measured)
    bool small = false;         // too few cells to judge on its own
    bool candidate = false;
    bool ground = false;
};

class SheetTable {
public:
    // The sheets the lines meet first, in (instance, sheet) order, and each line's entry.
    SheetTable(GroundScene& scene, const GroundRaster& raster);

    std::vector<SheetEntry> entries;
    // The entry of a line's hit, -1 without one.
    std::int32_t at(CellRef cell) const { return cell_entry_[cell.block][cell.k]; }
    // The entry of (instance, sheet), -1 where its sheet is the lowest nowhere.
    std::int32_t find(std::uint32_t instance, std::uint32_t sheet) const;

    // Judges each sheet: on its own cells when it has enough of them, else with the other instances of its
    // mesh. Tiled, a sheet partly outside the tile is judged on its part inside.
    void score();

    // A placement's projected area of a sheet, each layer counted.
    double sheet_area(const Placed& p, std::uint32_t sheet);
    // Tiled: a placement's projected area of a sheet inside the tile; untiled, all of it.
    double sheet_inside(const Placed& p, std::uint32_t sheet);
    // What a sheet covers seen from above: a closed sheet shows each place twice in its layers (its top and its
    // bottom), a ground sheet (the lowest over most of its layers) about once.
    double seen_inside(const Placed& p, std::uint32_t sheet);
    // The cell area of an instance's own lattice (untiled) or the tile's (tiled).
    double own_cell_area(std::uint32_t instance);
    // Per sheet of a mesh, the projected area of all its placements.
    const std::vector<double>& mesh_sheet_totals(std::uint32_t mesh);

private:
    GroundScene& scene_;
    const GroundRaster& raster_;
    std::vector<std::array<std::int32_t, kBlockCells>> cell_entry_;
    std::unordered_map<std::uint64_t, std::uint32_t> index_;
    // the projected sheet areas of the tilted placements of large meshes, per (mesh, plan normal): the
    // placements of one tilt read them again
    std::map<std::pair<std::uint32_t, std::array<std::uint64_t, 3>>, std::vector<double>> tilted_areas_;
    std::map<std::uint32_t, std::vector<double>> mesh_totals_;
};

}  // namespace vorn::backend
