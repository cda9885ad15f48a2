// Searches over the cells of a TurbidField, for kernels that define FIELD_CELLS as the name of their
// DeviceTurbidFieldCell array before including this file (after declaring the array).
#ifndef TURBID_FIELD_SEARCH_GLSL
#define TURBID_FIELD_SEARCH_GLSL

#include "turbid_field_math.glsl"
#include "turbid_field_records.glsl"

// First cell of `owner` among cells [0, count) (cells are grouped by owner in ascending order, slots no
// cell was written to last), or the first slot past the owners' cells when the owner has none.
uint field_first_cell_of_owner(uint owner, uint count) {
    uint lo = 0u;
    uint hi = count;
    while (lo < hi) {
        const uint mid = lo + (hi - lo) / 2u;
        const DeviceTurbidFieldCell c = FIELD_CELLS[mid];
        if (c.sample_count != kUnwritten && c.owner < owner) lo = mid + 1u; else hi = mid;
    }
    return lo;
}

// Index of the cell of (code, depth) among the owner's cells [begin, end), or kNoParent.
uint field_find_cell(uint begin, uint end, uint code, uint depth) {
    const uint key = field_cell_key(code, depth);
    uint lo = begin;
    uint hi = end;
    while (lo < hi) {
        const uint mid = lo + (hi - lo) / 2u;
        const DeviceTurbidFieldCell c = FIELD_CELLS[mid];
        const uint k = field_cell_key(c.morton_low, c.depth);
        if (k < key || (k == key && c.depth < depth)) lo = mid + 1u; else hi = mid;
    }
    if (lo < end && FIELD_CELLS[lo].depth == depth && FIELD_CELLS[lo].morton_low == code) return lo;
    return kNoParent;
}

// The owner's cells: [begin, end) from the first cell of the owner to that of the next.
uvec2 field_owner_cells(uint owner, uint count) {
    return uvec2(field_first_cell_of_owner(owner, count), field_first_cell_of_owner(owner + 1u, count));
}

// The deepest cell of the owner whose code equals the point's code at its depth: from the root, the
// child that holds the point, as long as there is one. `code` is the point's code at the deepest level;
// its code at depth d is its first d digits.
uint field_deepest_cell(uvec2 cells, uint code) {
    uint best = cells.x;
    for (uint depth = 1u; depth <= turbid_field_max_depth; ++depth) {
        const uint next = field_find_cell(best + 1u, cells.y, code >> (3u * (turbid_field_max_depth - depth)), depth);
        if (next == kNoParent) break;
        best = next;
    }
    return best;
}
#endif
