// The device records of a TurbidField shared by the field kernels (layouts: resident/
// vulkan_turbid_field_kernels.h).
#ifndef TURBID_FIELD_RECORDS_GLSL
#define TURBID_FIELD_RECORDS_GLSL

const uint kNoParent = 0xFFFFFFFFu;
const uint kUnwritten = 0xFFFFFFFFu;  // sample_count of a slot no cell was written to

// 24 bytes; the morton code of a cell of depth d holds 3 d bits, so its high word is always 0 here.
struct DeviceTurbidFieldCell {
    uint morton_low;
    uint morton_high;
    uint parent;
    uint owner;
    uint depth;
    uint sample_count;
};

// 32 bytes; populated when weight > 0.
struct DeviceTurbidFieldBin {
    float weight;
    float source_mean;
    float direct_mean;
    float diffuse_mean;
    float second_moment_mean;
    float variance;
    uint count;
    uint reserved;
};

// The cells of an owner, in order, are the pre-order walk of its octree with children in digit order:
// the order of (code << (30 - 3 depth), depth). field_cell_key is that order's first component.
uint field_cell_key(uint code, uint depth) { return depth == 0u ? 0u : code << (30u - 3u * depth); }

#endif
