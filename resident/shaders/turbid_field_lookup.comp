#version 460
// One TurbidField lookup by one invocation: the deepest cell of the owner that holds the point, then
// its ancestors while the bin of the normal's direction is empty; the value is the requested channel's
// mean of the answering bin. The host lookup's rules, on the device records.
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 1, local_size_y = 1, local_size_z = 1) in;

#include "turbid_field_math.glsl"
#include "turbid_field_records.glsl"

#include "turbid_field_lookup_bindings.glsl"
layout(std430, binding = VORN_TURBID_LOOKUP_BINDING_Cells) readonly buffer Cells { DeviceTurbidFieldCell cells[]; };
layout(std430, binding = VORN_TURBID_LOOKUP_BINDING_Bounds) readonly buffer Bounds { vec4 bounds[]; };  // min, max per owner
layout(std430, binding = VORN_TURBID_LOOKUP_BINDING_Bins) readonly buffer Bins { DeviceTurbidFieldBin bins[]; };
// value, matched depth, answering depth, found
layout(std430, binding = VORN_TURBID_LOOKUP_BINDING_Result) writeonly buffer Result { uint result[]; };

layout(push_constant) uniform LookupPush {
    vec4 point;
    vec4 normal;
    uint owner_count;
    uint cell_count;
    uint kind;  // 0 source, 1 direct, 2 diffuse
    uint owner;
} push;

#define FIELD_CELLS cells
#include "turbid_field_search.glsl"

void not_found() {
    for (uint k = 0u; k < 4u; ++k) result[k] = 0u;
}

void main() {
    if (push.owner >= push.owner_count) {
        not_found();
        return;
    }
    const uvec2 owned = field_owner_cells(push.owner, push.cell_count);
    const int bin = orientation_bin_of(push.normal.x, push.normal.y, push.normal.z);
    if (owned.x >= owned.y || bin < 0) {
        not_found();
        return;
    }
    const uint code = morton_code_of(push.point.xyz, bounds[2u * push.owner].xyz, bounds[2u * push.owner + 1u].xyz,
                                     turbid_field_max_depth).x;
    const uint matched = field_deepest_cell(owned, code);
    uint answer = matched;
    while (!(bins[answer * turbid_field_bins + uint(bin)].weight > 0.0)) {
        answer = cells[answer].parent;
        if (answer == kNoParent) {
            not_found();
            return;
        }
    }
    const DeviceTurbidFieldBin b = bins[answer * turbid_field_bins + uint(bin)];
    const float value = push.kind == 0u ? b.source_mean : (push.kind == 1u ? b.direct_mean : b.diffuse_mean);
    result[0] = floatBitsToUint(value);
    result[1] = cells[matched].depth;
    result[2] = cells[answer].depth;
    result[3] = 1u;
}
