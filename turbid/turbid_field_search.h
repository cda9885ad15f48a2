#pragma once
// Searches over the cells of a TurbidField as the device records hold them (the twins of
// turbid_field_search.glsl): cells grouped by owner in ascending order, each owner's cells ordered by
// (field_cell_key, depth), which is the pre-order of its octree with children in code order; slots no
// cell was written to (sample count 0xFFFFFFFF) last.
#include <cstdint>

#include "module/host_device.h"
#include "turbid/turbid_field_math.h"
#include "turbid/turbid_field_records.h"

namespace vorn::turbid {

inline constexpr std::uint32_t field_no_cell = 0xFFFFFFFFu;
inline constexpr std::uint32_t field_unwritten = 0xFFFFFFFFu;  // sample count of a slot no cell was written to

// The first component of the cells' order: the code's path spread to the deepest level.
VORN_HOST_DEVICE inline std::uint32_t field_cell_key(std::uint32_t code, std::uint32_t depth) {
    return depth == 0 ? 0u : code << (30u - 3u * depth);
}

// First cell of `owner` among cells [0, count), or the first slot past the owners' cells when the owner
// has none.
VORN_HOST_DEVICE inline std::uint32_t field_first_cell_of_owner(const backend::DeviceTurbidFieldCell* cells,
                                                                std::uint32_t owner, std::uint32_t count) {
    std::uint32_t lo = 0;
    std::uint32_t hi = count;
    while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2u;
        const backend::DeviceTurbidFieldCell& c = cells[mid];
        if (c.sample_count != field_unwritten && c.owner < owner) {
            lo = mid + 1u;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// Index of the cell of (code, depth) among the owner's cells [begin, end), or field_no_cell.
VORN_HOST_DEVICE inline std::uint32_t field_find_cell(const backend::DeviceTurbidFieldCell* cells, std::uint32_t begin,
                                                      std::uint32_t end, std::uint32_t code, std::uint32_t depth) {
    const std::uint32_t key = field_cell_key(code, depth);
    std::uint32_t lo = begin;
    std::uint32_t hi = end;
    while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2u;
        const backend::DeviceTurbidFieldCell& c = cells[mid];
        const std::uint32_t k = field_cell_key(c.morton_low, c.depth);
        if (k < key || (k == key && c.depth < depth)) {
            lo = mid + 1u;
        } else {
            hi = mid;
        }
    }
    if (lo < end && cells[lo].depth == depth && cells[lo].morton_low == code) return lo;
    return field_no_cell;
}

// The owner's cells [begin, end).
struct FieldCellRange {
    std::uint32_t begin;
    std::uint32_t end;
};

VORN_HOST_DEVICE inline FieldCellRange field_owner_cells(const backend::DeviceTurbidFieldCell* cells,
                                                         std::uint32_t owner, std::uint32_t count) {
    return {field_first_cell_of_owner(cells, owner, count), field_first_cell_of_owner(cells, owner + 1u, count)};
}

// The deepest cell of the owner whose code equals the point's code at its depth: from the root, the
// child that holds the point, as long as there is one. `code` is the point's code at the deepest level.
VORN_HOST_DEVICE inline std::uint32_t field_deepest_cell(const backend::DeviceTurbidFieldCell* cells,
                                                         FieldCellRange owned, std::uint32_t code) {
    std::uint32_t best = owned.begin;
    for (std::uint32_t depth = 1; depth <= turbid_field_max_depth; ++depth) {
        const std::uint32_t next =
            field_find_cell(cells, best + 1u, owned.end, code >> (3u * (turbid_field_max_depth - depth)), depth);
        if (next == field_no_cell) break;
        best = next;
    }
    return best;
}

}  // namespace vorn::turbid
