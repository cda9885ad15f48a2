/*
 * Lists the sheets that the raster's cells hit first and decides which of them lie lowest over
 * enough of their own projected area to be ground candidates. The constructor turns the cells into
 * sorted entries with a cell count each, and score() weighs those counts against projected areas
 * from sheet_area() and sheet_inside(). Sheets too small for the tile's cells are instead judged
 * together across their mesh's placements, through mesh_sheet_totals(). The scene and the raster
 * are held by reference, so both must outlive the table. Tilted areas and mesh totals are cached
 * on first use.
 */
#include "core/ground_sheets.h"

#include <algorithm>
#include <cstring>

#include "core/boxes.h"

namespace vorn::backend {

namespace {

constexpr double kLowestShare = 0.5;  // of a sheet's layers' area where it must be the lowest surface
constexpr double kJudgedCells = 4.0;  // a sheet's own cells it takes to judge it apart from its mesh
constexpr std::size_t kKeptTiltTriangles = 64;  // triangles of a sheet past which its tilted areas are kept

// The instance fills the high 32 bits, so sorting keys sorts by instance, then sheet, and a cast
// to 32 bits gives the sheet back. Instance 2, sheet 5 becomes 0x0000000200000005.
std::uint64_t key(std::uint32_t instance, std::uint32_t sheet) { return (std::uint64_t{instance} << 32) | sheet; }

// Whether a plan box lies inside the tile, ends within 1e-5 of the size past an edge counting as on it.
bool box_inside(const std::array<double, 6>& box, const double size[2]) {
    for (int a = 0; a < 2; ++a) {
        const double slack = 1e-5 * size[a];
        if (box[a] < -slack || box[3 + a] > size[a] + slack) return false;
    }
    return true;
}

}  // namespace

SheetTable::SheetTable(GroundScene& scene, const GroundRaster& raster) : scene_(scene), raster_(raster) {
    std::vector<std::uint64_t> keys;
    for (const RasterBlock& block : raster.blocks) {
        for (std::size_t k = 0; k < kBlockCells; ++k) {
            if (block.users[k] == 0 || block.instance[k] < 0) continue;
            const auto i = static_cast<std::uint32_t>(block.instance[k]);
            const MeshSurvey& survey = scene.mesh_survey(static_cast<std::uint32_t>(scene.input.instances[i].mesh_id));
            const std::uint64_t at = key(i, survey.sheet_of_triangle[block.triangle[k]]);
            // This drops only repeats in a row, to keep the list short; the sort and unique below
            // remove the rest.
            if (keys.empty() || keys.back() != at) keys.push_back(at);
        }
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    entries.reserve(keys.size());
    index_.reserve(keys.size());
    for (const std::uint64_t at : keys) {
        index_.emplace(at, static_cast<std::uint32_t>(entries.size()));
        SheetEntry& e = entries.emplace_back();
        e.instance = static_cast<std::uint32_t>(at >> 32);
        e.sheet = static_cast<std::uint32_t>(at);
        e.cell_area = own_cell_area(e.instance);
    }
    // the own lattice of each entry's instance, to count its own cells
    std::unordered_map<std::uint32_t, std::uint32_t> own_lattice;
    if (!scene.tiled) {
        for (const SheetEntry& e : entries) {
            if (own_lattice.count(e.instance) > 0) continue;
            const MeshInstance& instance = scene.input.instances[e.instance];
            const OwnCells own = own_cells(scene.input.meshes[static_cast<std::size_t>(instance.mesh_id)], instance.transform,
                                           instance_box(scene.input, instance));
            // ~0u is no index into the raster's lattices, so an instance left with it gets no
            // cells counted.
            std::uint32_t lattice = ~0u;
            for (std::uint32_t l = 0; l < raster.lattices.size(); ++l) {
                if (raster.lattices[l].exponent == own.exponent) lattice = l;
            }
            own_lattice.emplace(e.instance, own.empty() ? ~0u : lattice);
        }
    }
    cell_entry_.resize(raster.blocks.size());
    // Runs of cells with the same key reuse the last entry and skip the hash lookup.
    std::uint64_t last = ~std::uint64_t{0};
    std::int32_t last_entry = -1;
    for (std::size_t b = 0; b < raster.blocks.size(); ++b) {
        const RasterBlock& block = raster.blocks[b];
        cell_entry_[b].fill(-1);
        for (std::size_t k = 0; k < kBlockCells; ++k) {
            if (block.users[k] == 0 || block.instance[k] < 0) continue;
            const auto i = static_cast<std::uint32_t>(block.instance[k]);
            const MeshSurvey& survey = scene.mesh_survey(static_cast<std::uint32_t>(scene.input.instances[i].mesh_id));
            const std::uint64_t at = key(i, survey.sheet_of_triangle[block.triangle[k]]);
            if (at != last) {
                last = at;
                // The first pass applied the same skip test and stored each such key, so at()
                // finds it.
                last_entry = static_cast<std::int32_t>(index_.at(at));
            }
            cell_entry_[b][k] = last_entry;
            SheetEntry& e = entries[static_cast<std::size_t>(last_entry)];
            // Only cells of the instance's own lattice count, because score() multiplies the count
            // by that lattice's cell area. The entry above is recorded on every lattice. Tiled,
            // own_lattice is empty and must not be read.
            if (scene.tiled || own_lattice.at(e.instance) == block.lattice) ++e.cells;
        }
    }
}

std::int32_t SheetTable::find(std::uint32_t instance, std::uint32_t sheet) const {
    const auto at = index_.find(key(instance, sheet));
    return at == index_.end() ? -1 : static_cast<std::int32_t>(at->second);
}

double SheetTable::own_cell_area(std::uint32_t instance) {
    if (scene_.tiled) return raster_.lattices.front().cell_area();
    const MeshInstance& placed = scene_.input.instances[instance];
    const OwnCells own = own_cells(scene_.input.meshes[static_cast<std::size_t>(placed.mesh_id)], placed.transform,
                                   instance_box(scene_.input, placed));
    // The area is 2^(2 * exponent): exponent -1 gives 0.25.
    return std::ldexp(1.0, 2 * own.exponent);
}

// Upright placements and sheets of at most 64 triangles are measured on each call. Otherwise the
// areas of all the mesh's sheets are measured at once and kept for that exact tilt.
double SheetTable::sheet_area(const Placed& p, std::uint32_t sheet) {
    const MeshSurvey& survey = *p.survey;
    if ((p.c[0] == 0.0 && p.c[1] == 0.0) ||
        survey.sheet_first[sheet + 1] - survey.sheet_first[sheet] <= kKeptTiltTriangles) {
        return sheet_plan_area(*p.host, survey, sheet, p.c);
    }
    std::array<std::uint64_t, 3> bits;
    // Comparing bit patterns gives the map a strict order whatever the values. 0.0 and -0.0 become
    // separate keys, which costs only a second measurement.
    for (int a = 0; a < 3; ++a) std::memcpy(&bits[a], &p.c[a], sizeof(double));
    auto [at, added] = tilted_areas_.try_emplace({p.mesh, bits});
    if (added) {
        try {
            at->second = sheet_plan_areas(*p.host, survey, p.c);
        } catch (...) {
            // The slot exists before its areas do. Left behind empty, it would pass for a finished
            // result on the next call and be indexed out of range.
            tilted_areas_.erase(at);
            throw;
        }
    }
    return at->second[sheet];
}

double SheetTable::sheet_inside(const Placed& p, std::uint32_t sheet) {
    if (!scene_.tiled || box_inside(p.box, scene_.tile)) return sheet_area(p, sheet);
    const double lo[2] = {0.0, 0.0};
    return sheet_area_inside(*p.host, *p.survey, p.transform, sheet, lo, scene_.tile);
}

double SheetTable::seen_inside(const Placed& p, std::uint32_t sheet) {
    return sheet_inside(p, sheet) * (p.survey->closed ? 0.5 : 1.0);
}

const std::vector<double>& SheetTable::mesh_sheet_totals(std::uint32_t mesh) {
    auto [at, added] = mesh_totals_.try_emplace(mesh);
    if (!added) return at->second;
    const MeshSurvey& survey = scene_.mesh_survey(mesh);
    std::vector<double> totals(survey.sheets, 0.0);
    double level = 0.0;  // the plan scale of the instances that keep the mesh's z axis up
    const auto [first, last] = scene_.placements(mesh);
    for (const std::uint32_t* k = first; k != last; ++k) {
        const Placed p = scene_.place(*k);
        if (p.c[0] == 0.0 && p.c[1] == 0.0) {
            // An upright placement scales every sheet by the same |c[2]|, so the scales are summed
            // and applied once. Scales 1 and 4 give level 5, adding 15 to a sheet of plan area 3.
            level += std::fabs(p.c[2]);
            continue;
        }
        for (std::uint32_t s = 0; s < survey.sheets; ++s) totals[s] += sheet_area(p, s);
    }
    for (std::uint32_t s = 0; s < survey.sheets; ++s) totals[s] += level * survey.plan_area[s];
    at->second = std::move(totals);
    return at->second;
}

// Two passes are needed: a small sheet's verdict rests on the lowest area summed over all entries
// of its mesh and sheet.
void SheetTable::score() {
    struct Class {
        double lowest = 0.0;  // the cells of all its sheets, times their layers
        bool judged = false;
        bool candidate = false;
    };
    std::map<std::pair<std::uint32_t, std::uint32_t>, Class> classes;
    for (SheetEntry& e : entries) {
        const Placed p = scene_.place(e.instance);
        e.area = sheet_area(p, e.sheet);
        // The projected area counts a closed sheet's top and bottom, so its cells count twice: 10
        // cells of area 1 give 20, enough for a projected area of 36.
        const double lowest = double(e.cells) * e.cell_area * (p.survey->closed ? 2.0 : 1.0);
        classes[{p.mesh, e.sheet}].lowest += lowest;
        // Written negated so that NaN is skipped along with zero; the entry keeps its defaults and
        // is no candidate.
        if (!(e.area > 0.0)) continue;
        // untiled, a sheet's own cells are sized to judge it
        e.small = scene_.tiled && e.area < kJudgedCells * e.cell_area;
        // the share inside the tile is measured only where the whole cannot decide
        e.candidate = !e.small && (lowest >= kLowestShare * e.area ||
                                   (scene_.tiled && lowest >= kLowestShare * sheet_inside(p, e.sheet)));
    }
    for (SheetEntry& e : entries) {
        if (!e.small) continue;
        const auto mesh = static_cast<std::uint32_t>(scene_.input.instances[e.instance].mesh_id);
        Class& c = classes[{mesh, e.sheet}];
        if (!c.judged) {
            c.judged = true;
            // The totals take in placements that are lowest nowhere and so have no entry, which
            // lowers the share of a sheet mostly hidden above others.
            c.candidate = c.lowest >= kLowestShare * mesh_sheet_totals(mesh)[e.sheet];
        }
        e.candidate = c.candidate;
    }
}

}  // namespace vorn::backend
