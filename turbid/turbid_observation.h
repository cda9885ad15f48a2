#pragma once
// Passive observation of resident TurbidFields by the backward paths (the twins of
// turbid_observation.glsl): a leaf collision in an instance that places an observed owner emits that
// owner's thermal or SIF source of the cell holding the collision and the bin of the leaf normal, as the
// CPU tracers do with the host field: the deepest cell holding the point, up its ancestors while the
// bin is empty, and the nearest populated bin of the root when the whole chain is empty there.
#include <cstdint>

#include "module/host_device.h"
#include "turbid/turbid_field_math.h"
#include "turbid/turbid_field_records.h"
#include "turbid/turbid_field_search.h"

namespace vorn::turbid {

// One resident field (or the merge of several) as the device holds it. Sources: (cell x 32 + bin) x
// band_count + band.
struct ObservationField {
    const backend::DeviceTurbidFieldCell* cells = nullptr;
    const backend::DeviceTurbidFieldBounds* bounds = nullptr;  // one per owner
    const backend::DeviceTurbidFieldBin* bins = nullptr;        // 32 per cell
    const float* front = nullptr;
    const float* back = nullptr;
    const std::int32_t* instance_owner = nullptr;  // owner of each instance, -1 for none
    std::uint32_t cell_count = 0;
    std::uint32_t owner_count = 0;
    std::uint32_t band_count = 0;
    std::uint32_t instance_count = 0;
};

// The observed owner that `instance` places, or -1.
VORN_HOST_DEVICE inline int observed_owner(const ObservationField& f, int instance) {
    if (f.instance_owner == nullptr || instance < 0 || static_cast<std::uint32_t>(instance) >= f.instance_count) {
        return -1;
    }
    const int owner = f.instance_owner[instance];
    return owner >= 0 && static_cast<std::uint32_t>(owner) < f.owner_count ? owner : -1;
}

// The source slot (cell x 32 + bin) answering a leaf collision of `owner` at `point` with `leaf_normal`,
// or -1 when the owner's root holds no populated bin at all (or the normal is zero).
VORN_HOST_DEVICE inline int observed_source_slot(const ObservationField& f, std::uint32_t owner, const float point[3],
                                                 const float leaf_normal[3]) {
    const FieldCellRange owned = field_owner_cells(f.cells, owner, f.cell_count);
    if (owned.begin >= owned.end) return -1;
    const backend::DeviceTurbidFieldBounds& box = f.bounds[owner];
    const auto code = static_cast<std::uint32_t>(morton_code_of(point, box.min, box.max, turbid_field_max_depth));
    std::uint32_t cell = field_deepest_cell(f.cells, owned, code);
    int bin = orientation_bin_of(leaf_normal[0], leaf_normal[1], leaf_normal[2]);
    if (bin < 0) return -1;
    const auto weight = [&f](std::uint32_t c, int b) {
        return f.bins[static_cast<std::uint64_t>(c) * turbid_field_bins + static_cast<std::uint32_t>(b)].weight;
    };
    while (!(weight(cell, bin) > 0.0f) && f.cells[cell].parent != field_no_cell) cell = f.cells[cell].parent;
    if (!(weight(cell, bin) > 0.0f)) {
        std::uint32_t populated = 0;
        for (std::uint32_t k = 0; k < turbid_field_bins; ++k) {
            if (weight(cell, static_cast<int>(k)) > 0.0f) populated |= 1u << k;
        }
        bin = nearest_populated_bin(leaf_normal, populated);
        if (bin < 0) return -1;
    }
    return static_cast<int>(cell * turbid_field_bins + static_cast<std::uint32_t>(bin));
}

// Band `band` of `bands` of the front or back source of a slot.
VORN_HOST_DEVICE inline float observed_source(const ObservationField& f, int slot, std::uint32_t band,
                                              std::uint32_t bands, bool back_face) {
    const std::uint64_t element = static_cast<std::uint64_t>(slot) * bands + band;
    return back_face ? f.back[element] : f.front[element];
}

}  // namespace vorn::turbid
