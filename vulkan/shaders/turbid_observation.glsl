// The passive Turbid observation of the backward-optical programs: the resident TurbidField cells,
// bounds, bins, front and back sources and the instance-to-owner map bound at 24-29 (one field, or the
// merge of several). A leaf collision in an instance that places an observed owner emits that owner's
// source of the cell holding the collision and the bin of the leaf normal, as the CPU tracers do with
// the host field: the deepest cell holding the point, up its ancestors while the bin is empty, and the
// nearest populated bin of the root when the whole chain is empty there. A program defines
// TURBID_OBSERVATION_SET (its descriptor set) before including this file, and may move the six bindings
// by defining TURBID_OBSERVATION_BINDING (the first, 24 by default). C++ twins: turbid/turbid_observation.h.
#ifndef VORN_TURBID_OBSERVATION_GLSL
#define VORN_TURBID_OBSERVATION_GLSL

#ifndef TURBID_OBSERVATION_BINDING
#define TURBID_OBSERVATION_BINDING 24
#endif

#include "turbid_field_math.glsl"
#include "turbid_field_records.glsl"

layout(std430, set = TURBID_OBSERVATION_SET, binding = TURBID_OBSERVATION_BINDING + 0) readonly buffer ObservationCells {
    DeviceTurbidFieldCell observation_cells[];
};
layout(std430, set = TURBID_OBSERVATION_SET, binding = TURBID_OBSERVATION_BINDING + 1) readonly buffer ObservationBounds {
    vec4 observation_bounds[];  // min, max per owner
};
layout(std430, set = TURBID_OBSERVATION_SET, binding = TURBID_OBSERVATION_BINDING + 2) readonly buffer ObservationBins {
    DeviceTurbidFieldBin observation_bins[];
};
layout(std430, set = TURBID_OBSERVATION_SET, binding = TURBID_OBSERVATION_BINDING + 3) readonly buffer ObservationFront { float observation_front[]; };
layout(std430, set = TURBID_OBSERVATION_SET, binding = TURBID_OBSERVATION_BINDING + 4) readonly buffer ObservationBack { float observation_back[]; };
layout(std430, set = TURBID_OBSERVATION_SET, binding = TURBID_OBSERVATION_BINDING + 5) readonly buffer ObservationInstances {
    int observation_instance_owner[];
};

#define FIELD_CELLS observation_cells
#include "turbid_field_search.glsl"
#undef FIELD_CELLS

// The observed owner that `instance` places, or -1.
int observed_owner(int instance) {
    if (instance < 0 || uint(instance) >= uint(observation_instance_owner.length())) return -1;
    return observation_instance_owner[instance];
}

// The source slot (cell x 32 + bin) answering a leaf collision of `owner` at `point` with `leaf_normal`,
// or -1 when the owner's root holds no populated bin at all.
int observed_source_slot(uint owner, vec3 point, vec3 leaf_normal) {
    const uvec2 owned = field_owner_cells(owner, uint(observation_cells.length()));
    if (owned.x >= owned.y) return -1;
    const uint code = morton_code_of(point, observation_bounds[2u * owner].xyz, observation_bounds[2u * owner + 1u].xyz,
                                     turbid_field_max_depth).x;
    uint cell = field_deepest_cell(owned, code);
    int bin = orientation_bin_of(leaf_normal.x, leaf_normal.y, leaf_normal.z);
    if (bin < 0) return -1;
    while (!(observation_bins[cell * turbid_field_bins + uint(bin)].weight > 0.0) &&
           observation_cells[cell].parent != kNoParent) {
        cell = observation_cells[cell].parent;
    }
    if (!(observation_bins[cell * turbid_field_bins + uint(bin)].weight > 0.0)) {
        uint populated = 0u;
        for (uint k = 0u; k < turbid_field_bins; ++k) {
            if (observation_bins[cell * turbid_field_bins + k].weight > 0.0) populated |= 1u << k;
        }
        bin = nearest_populated_bin(leaf_normal, populated);
        if (bin < 0) return -1;
    }
    return int(cell * turbid_field_bins + uint(bin));
}

// Band `band` of `bands` of the front or back source of a slot.
float observed_source(int slot, uint band, uint bands, bool back_face) {
    const uint element = uint(slot) * bands + band;
    return back_face ? observation_back[element] : observation_front[element];
}

#endif
