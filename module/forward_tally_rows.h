#pragma once
// The rows of the forward tallies, declared once: each row's id, the result member (and result key) it
// lands in, its extent and the tallies that keep it. The CPU and OptiX flux columns, the Vulkan program's
// tally table, the flux result's keys and the GLSL row constants (generated at build time from this list
// by vulkan/shaders/generated_glsl.cpp) all follow it, so a row is added here and nothing is renumbered.
// Light on purpose: records that carry the rows include this, not the photon loop.
#include <stdint.h>

#include "module/host_device.h"

namespace vorn {

// How many values a row holds.
enum ForwardTallyExtent : int32_t {
    kExtentColumns = 0,  // flux column x band
    kExtentCells = 1,  // layered cell (fPAR, radiation field) or flux column, x band
    kExtentLeaves = 2,  // leaf triangle x band (the Vulkan program: then medium x band)
    kExtentMedia = 3,  // optical turbid medium x band
    kExtentBands = 4,  // one per band
    kExtentViews = 5,  // BRF view direction x band
};

// The tallies that keep a row (bits).
enum ForwardTallyKeeper : int32_t {
    kKeptByFlux = 1,  // the flux tally (flux columns and, with media, the absorbed energy)
    kKeptByField = 2,  // the fPAR/BRF tally and the radiation field
    kKeptByProgram = 4,  // a binding of the Vulkan flux/radiation-field program; else folded or not tallied there
    kKeptWhenDecomposed = 8,  // a flux column kept only when the direct/diffuse split is asked for
    kKeptForWarnings = 16,  // read by the run's warnings, never a result key
};

// X(id, result member, extent, keepers): the member is also the row's result key.
#define VORN_FORWARD_TALLY_ROWS(X)                                                                   \
    X(kTallyDownwelling, downwelling, kExtentColumns, kKeptByFlux | kKeptByProgram)                  \
    X(kTallyUpwelling, upwelling, kExtentColumns, kKeptByFlux | kKeptByProgram)                      \
    X(kTallyDownwellingDirect, downwelling_direct, kExtentColumns,                                   \
      kKeptByFlux | kKeptByProgram | kKeptWhenDecomposed)                                            \
    X(kTallyDownwellingDiffuse, downwelling_diffuse, kExtentColumns,                                 \
      kKeptByFlux | kKeptByProgram | kKeptWhenDecomposed)                                            \
    X(kTallyGrid, grid, kExtentCells, kKeptByFlux | kKeptByField | kKeptByProgram)                   \
    X(kTallyLeaf, leaf, kExtentLeaves, kKeptByFlux | kKeptByField | kKeptByProgram)                  \
    X(kTallyTerrain, terrain, kExtentBands, kKeptByFlux | kKeptByField | kKeptByProgram)             \
    X(kTallyEscaped, escaped, kExtentBands, kKeptByFlux | kKeptByField | kKeptByProgram)             \
    X(kTallyIncident, incident, kExtentBands, kKeptByFlux | kKeptByField | kKeptByProgram)           \
    X(kTallyGridDirect, grid_direct, kExtentCells, kKeptByFlux | kKeptByField | kKeptByProgram)      \
    X(kTallyGridDiffuse, grid_diffuse, kExtentCells, kKeptByFlux | kKeptByField | kKeptByProgram)    \
    X(kTallyMedium, medium, kExtentMedia, kKeptByFlux | kKeptByField)                                \
    X(kTallyBrf, brf, kExtentViews, kKeptByField)                                                    \
    X(kTallyAlbedo, albedo, kExtentBands, kKeptByField)                                              \
    X(kTallyDepthLimited, depth_limited, kExtentBands,                                               \
      kKeptByFlux | kKeptByField | kKeptByProgram | kKeptForWarnings)                                \
    X(kTallyTerrainBelow, terrain_below, kExtentBands,                                               \
      kKeptByField | kKeptByProgram | kKeptForWarnings)

#define VORN_FORWARD_TALLY_ROW_ID(id, member, extent, keepers) id,
enum ForwardTallyRow : int32_t { VORN_FORWARD_TALLY_ROWS(VORN_FORWARD_TALLY_ROW_ID) kForwardTallyRowCount };
#undef VORN_FORWARD_TALLY_ROW_ID

struct ForwardTallyRowInfo {
    ForwardTallyRow id;
    const char* name;  // the result member and key
    ForwardTallyExtent extent;
    int32_t keepers;
};

#define VORN_FORWARD_TALLY_ROW_INFO(id, member, extent, keepers) ForwardTallyRowInfo{id, #member, extent, keepers},
inline constexpr ForwardTallyRowInfo kForwardTallyRowTable[kForwardTallyRowCount] = {
    VORN_FORWARD_TALLY_ROWS(VORN_FORWARD_TALLY_ROW_INFO)};
#undef VORN_FORWARD_TALLY_ROW_INFO

constexpr bool forward_tally_rows_in_order() {
    for (int32_t r = 0; r < kForwardTallyRowCount; ++r) {
        if (kForwardTallyRowTable[r].id != r) return false;
    }
    return true;
}
static_assert(forward_tally_rows_in_order());

// Whether the flux keeps `row` as a column of its grid (the direct/diffuse split only when asked for).
VORN_HOST_DEVICE constexpr bool flux_column_kept(const ForwardTallyRowInfo& row, bool decompose) {
    return row.extent == kExtentColumns && (decompose || (row.keepers & kKeptWhenDecomposed) == 0);
}

// Rows as pointers: the store of a CPU worker or a device launch (null: the run keeps no such row).
struct ForwardTallyRows {
    double* row[kForwardTallyRowCount] = {};
};

}  // namespace vorn
