#version 460
// TurbidField assembly: the octree of a domain's samples under a state, with the 32 orientation bins of
// every cell, built on the device in eight passes (push word 0). The cells of all owners fill slots
// 0 .. cell_count - 1, owner after owner, each owner's in the pre-order of its octree (children in
// digit order): the order the host builds, so a slot's index is the host cell index.
//   0 (capacity x 32): clear every bin slot and mark every cell slot unwritten.
//   1 (samples): key = the sample's depth-10 Morton code in its owner's box, value = its index.
//   2 (per owner and phase): one odd-even transposition step over the owner's keys; after as many
//     steps as the owner has samples they are sorted, equal keys in sample order.
//   3 (samples, classify): from the sorted keys, the depth range of the cells that the sample is the
//     first of (the levels below its common prefix with the previous sample, down to the first level
//     whose cell holds no more than the leaf cap), and their count.
//   4 (samples, scan): one step of the inclusive prefix sum of those counts (ping-pong by parity).
//   5 (owners): each owner's first cell and cell count; owners without samples get their root here.
//   6 (samples, fill): write the cells the sample is first of, and the sample's bin for pass 7.
//   7 (capacity x 32, fill): each bin of each cell from the cell's run of sorted samples.
// Empty owners take the slot before the next owner with samples (counted into that owner's first
// sample) or follow all others. Errors go to the status record; the host checks them.
#extension GL_GOOGLE_include_directive : require

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

#include "turbid_field_math.glsl"
#include "turbid_field_records.glsl"

#include "turbid_field_assemble_bindings.glsl"
layout(std430, binding = VORN_TURBID_FIELD_BINDING_Samples) readonly buffer Samples { float samples[]; };  // 24 words each
layout(std430, binding = VORN_TURBID_FIELD_BINDING_State) readonly buffer State { float state[]; };
#define VORN_OWNER_OFFSETS_BINDING VORN_TURBID_FIELD_BINDING_VornOwnerOffsets  // u64 per owner, low word first
#include "physical_constants.glsl"
layout(std430, binding = VORN_TURBID_FIELD_BINDING_Cells) buffer Cells { DeviceTurbidFieldCell cells[]; };
layout(std430, binding = VORN_TURBID_FIELD_BINDING_Bounds) readonly buffer Bounds { vec4 bounds[]; };  // min, max per owner
layout(std430, binding = VORN_TURBID_FIELD_BINDING_Bins) buffer Bins { DeviceTurbidFieldBin bins[]; };
layout(std430, binding = VORN_TURBID_FIELD_BINDING_Keys) buffer Keys { uint keys[]; };
layout(std430, binding = VORN_TURBID_FIELD_BINDING_Values) buffer Values { uint values[]; };
// per owner: first cell, cell count, cells written (checked against the count), 0
layout(std430, binding = VORN_TURBID_FIELD_BINDING_OwnerRanges) buffer OwnerRanges { uint owner_ranges[]; };
// error_code, classify, scan and fill dispatch counts, cell_count
layout(std430, binding = VORN_TURBID_FIELD_BINDING_Status) buffer Status { uint status[]; };
// per sample: start depth | leaf depth << 4; the two scan words
layout(std430, binding = VORN_TURBID_FIELD_BINDING_Scratch) buffer Scratch { uint scratch[]; };

layout(push_constant) uniform AssemblePush {
    uint pass;
    uint sample_count;
    uint owner_count;
    uint cell_capacity;
    uint channel_source;
    uint channel_direct;
    uint channel_diffuse;
    uint leaf_cap;
    uint word8;   // pass 2: owner; passes 4, 5, 6: parity of the scan words
    uint word9;   // pass 2: phase; pass 4: stride
    uint word10;  // pass 2: first sample of the owner
    uint word11;  // pass 2: samples of the owner
} push;

const uint kDepthError = 1u;
const uint kCapacityError = 2u;
const uint kCodeBits = 30u;  // 3 bits for each of the 10 levels

#define FIELD_CELLS cells
#include "turbid_field_search.glsl"

uint invocation() { return (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * 128u + gl_LocalInvocationID.x; }

bool first_invocation() { return gl_WorkGroupID.x == 0u && gl_WorkGroupID.y == 0u && gl_LocalInvocationID.x == 0u; }

uint offset_of(uint owner) { return vorn_owner_offsets[owner].x; }

// Smallest j in [0, owner_count] with offsets[j] >= value.
uint first_offset_at(uint value) {
    uint lo = 0u;
    uint hi = push.owner_count;
    while (lo < hi) {
        const uint mid = lo + (hi - lo) / 2u;
        if (offset_of(mid) < value) lo = mid + 1u; else hi = mid;
    }
    return lo;
}

// First position in [begin, end) whose key is not below `key`.
uint lower_key(uint begin, uint end, uint key) {
    uint lo = begin;
    uint hi = end;
    while (lo < hi) {
        const uint mid = lo + (hi - lo) / 2u;
        if (keys[mid] < key) lo = mid + 1u; else hi = mid;
    }
    return lo;
}

// Sorted positions [first, last) of the owner's samples inside the cell (code, depth).
uvec2 cell_run(uint begin, uint end, uint code, uint depth) {
    const uint shift = kCodeBits - 3u * depth;
    const uint first = lower_key(begin, end, depth == 0u ? 0u : code << shift);
    const uint last = depth == 0u ? end : lower_key(first, end, (code + 1u) << shift);
    return uvec2(first, last);
}

uint code_at(uint key, uint depth) { return depth == 0u ? 0u : key >> (kCodeBits - 3u * depth); }

// The first level at which the sorted sample at i leaves its predecessor's cells (11 for equal keys).
uint shared_levels(uint i, uint begin) {
    if (i == begin) return 0u;
    uint d = 0u;
    while (d < turbid_field_max_depth && code_at(keys[i], d + 1u) == code_at(keys[i - 1u], d + 1u)) ++d;
    return d + 1u;
}

vec3 sample_position(uint s) { return vec3(samples[24u * s + 2u], samples[24u * s + 3u], samples[24u * s + 4u]); }
vec3 sample_normal(uint s) { return vec3(samples[24u * s + 5u], samples[24u * s + 6u], samples[24u * s + 7u]); }

void fail(uint code) { atomicCompSwap(status[0], 0u, code); }

void clear_slots() {
    const uint t = invocation();
    if (t >= push.cell_capacity * turbid_field_bins) return;
    bins[t] = DeviceTurbidFieldBin(0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0u, 0u);
    if (t < push.cell_capacity) cells[t] = DeviceTurbidFieldCell(0u, 0u, kNoParent, 0u, 0u, kUnwritten);
}

void make_keys() {
    const uint i = invocation();
    if (i >= push.sample_count) return;
    const uint owner = owner_of_sample(push.owner_count, i);
    keys[i] = morton_code_of(sample_position(i), bounds[2u * owner].xyz, bounds[2u * owner + 1u].xyz,
                             turbid_field_max_depth).x;
    values[i] = i;
}

void sort_step() {
    const uint k = invocation();
    const uint m = push.word11;
    const uint a = 2u * k + (push.word9 & 1u);
    if (a + 1u >= m) return;
    const uint i = push.word10 + a;
    const uint ka = keys[i];
    const uint kb = keys[i + 1u];
    if (ka > kb) {  // strictly: equal keys keep their order
        keys[i] = kb;
        keys[i + 1u] = ka;
        const uint v = values[i];
        values[i] = values[i + 1u];
        values[i + 1u] = v;
    }
}

void classify() {
    const uint i = invocation();
    if (first_invocation()) status[1] += 1u;
    if (i >= push.sample_count) return;
    const uint owner = owner_of_sample(push.owner_count, i);
    const uint begin = offset_of(owner);
    const uint end = offset_of(owner + 1u);
    // The first level the sample's cells start at; the sample's leaf: the first level whose cell holds
    // no more samples than the cap.
    const uint start = shared_levels(i, begin);
    uint leaf = 0u;
    while (true) {
        const uvec2 run = cell_run(begin, end, code_at(keys[i], leaf), leaf);
        if (run.y - run.x <= push.leaf_cap) break;
        if (leaf == turbid_field_max_depth) {
            fail(kDepthError);
            break;
        }
        ++leaf;
    }
    uint count = leaf + 1u > start ? leaf + 1u - start : 0u;
    // The first sample of an owner also counts the root slots of the empty owners just before it.
    if (i == begin) count += owner - first_offset_at(begin);
    scratch[3u * i] = start | (leaf << 4);
    scratch[3u * i + 1u] = count;
}

void scan_step() {
    const uint i = invocation();
    if (first_invocation()) status[2] += 1u;
    if (i >= push.sample_count) return;
    const uint from = 1u + push.word8;
    const uint to = 2u - push.word8;
    const uint stride = push.word9;
    scratch[3u * i + to] = scratch[3u * i + from] + (i >= stride ? scratch[3u * (i - stride) + from] : 0u);
}

uint inclusive(uint i) { return scratch[3u * i + 1u + push.word8]; }

uint cells_started(uint i) {
    const uint start = scratch[3u * i] & 15u;
    const uint leaf = (scratch[3u * i] >> 4) & 15u;
    return leaf + 1u > start ? leaf + 1u - start : 0u;
}

// Slot of the first cell the sample at i starts (the empty owners' roots come before it).
uint first_own_cell(uint i) { return inclusive(i) - cells_started(i); }

void set_range(uint owner, uint first, uint count, uint written) {
    owner_ranges[4u * owner] = first;
    owner_ranges[4u * owner + 1u] = count;
    owner_ranges[4u * owner + 2u] = written;
    owner_ranges[4u * owner + 3u] = 0u;
}

void place_owners() {
    const uint owner = invocation();
    if (owner >= push.owner_count) return;
    const uint n = push.sample_count;
    const uint trailing = first_offset_at(n);  // owners from here on have no samples and come last
    const uint total = inclusive(n - 1u) + (push.owner_count - trailing);
    if (owner == 0u) {
        status[4] = total;
        if (total > push.cell_capacity) fail(kCapacityError);
    }
    const uint begin = offset_of(owner);
    const uint end = offset_of(owner + 1u);
    if (end > begin) {
        const uint first = first_own_cell(begin);
        set_range(owner, first, inclusive(end - 1u) - first, 0u);
        return;
    }
    // An owner without samples: its root alone, before the cells of the next owner with samples.
    const uint slot = begin < n ? first_own_cell(begin) - owner_of_sample(push.owner_count, begin) + owner : inclusive(n - 1u) + owner - trailing;
    set_range(owner, slot, 1u, 1u);
    if (slot < push.cell_capacity) cells[slot] = DeviceTurbidFieldCell(0u, 0u, kNoParent, owner, 0u, 0u);
}

void fill_cells() {
    const uint i = invocation();
    if (first_invocation()) status[3] += 1u;
    if (i >= push.sample_count) return;
    const uint owner = owner_of_sample(push.owner_count, i);
    const uint begin = offset_of(owner);
    const uint end = offset_of(owner + 1u);
    const uint start = scratch[3u * i] & 15u;
    const uint leaf = (scratch[3u * i] >> 4) & 15u;
    const uint key = keys[i];
    const uint base = first_own_cell(i);
    for (uint depth = start; depth <= leaf; ++depth) {
        const uint slot = base + depth - start;
        if (slot >= push.cell_capacity) break;
        const uint code = code_at(key, depth);
        uint parent = kNoParent;
        if (depth > start) {
            parent = slot - 1u;
        } else if (depth > 0u) {
            // The parent cell was started by the first sample of its run.
            const uint j = cell_run(begin, end, code_at(key, depth - 1u), depth - 1u).x;
            parent = first_own_cell(j) + (depth - 1u) - (scratch[3u * j] & 15u);
        }
        const uvec2 run = cell_run(begin, end, code, depth);
        cells[slot] = DeviceTurbidFieldCell(code, 0u, parent, owner, depth, run.y - run.x);
        atomicAdd(owner_ranges[4u * owner + 2u], 1u);
    }
    const vec3 n = sample_normal(values[i]);
    scratch[3u * i + 2u - push.word8] = uint(orientation_bin_of(n.x, n.y, n.z));
}

float column(uint block, uint s) { return state[block * push.sample_count + s]; }

// The sample's value of one channel: p sunlit + (1 - p) shaded, the sunlit product in float as the
// host forms it.
vec2 channel_value(uint field, uint s, float p) {
    const float sunlit = column(field + 1u, s);
    const float shaded = column(field + 15u, s);
    return df_add(df_mul_f(df_two_sum(1.0, -p), shaded), df_from(p * sunlit));
}

void fill_bins() {
    const uint t = invocation();
    if (first_invocation()) status[3] += 1u;
    const uint count = min(status[4], push.cell_capacity);
    if (t >= count * turbid_field_bins || status[0] != 0u) return;
    const uint c = t / turbid_field_bins;
    const uint bin = t % turbid_field_bins;
    const DeviceTurbidFieldCell cell = cells[c];
    if (cell.sample_count == kUnwritten) return;
    const uint begin = offset_of(cell.owner);
    const uint end = offset_of(cell.owner + 1u);
    const uvec2 run = cell_run(begin, end, cell.morton_low, cell.depth);
    const uint bins_word = 2u - push.word8;
    vec2 weight = vec2(0.0);
    vec2 sums[3] = vec2[3](vec2(0.0), vec2(0.0), vec2(0.0));
    vec2 second = vec2(0.0);
    uint samples_in_bin = 0u;
    for (uint k = run.x; k < run.y; ++k) {
        if (scratch[3u * k + bins_word] != bin) continue;
        const uint s = values[k];
        const float w = column(29u, s);
        const float p = column(0u, s);
        weight = df_add(weight, df_from(w));
        sums[0] = df_add(sums[0], df_mul_f(channel_value(push.channel_source, s, p), w));
        sums[1] = df_add(sums[1], df_mul_f(channel_value(push.channel_direct, s, p), w));
        sums[2] = df_add(sums[2], df_mul_f(channel_value(push.channel_diffuse, s, p), w));
        const float a = column(push.channel_source + 1u, s);
        const float b = column(push.channel_source + 15u, s);
        const vec2 m = df_add(df_mul(df_two_sum(1.0, -p), df_two_prod(b, b)), df_mul_f(df_two_prod(a, a), p));
        second = df_add(second, df_mul_f(m, w));
        ++samples_in_bin;
    }
    DeviceTurbidFieldBin out_bin = DeviceTurbidFieldBin(weight.x, 0.0, 0.0, 0.0, 0.0, 0.0, samples_in_bin, 0u);
    if (weight.x > 0.0) {
        const vec2 mean = df_div(sums[0], weight);
        const vec2 second_mean = df_div(second, weight);
        out_bin.source_mean = mean.x;
        out_bin.direct_mean = df_div(sums[1], weight).x;
        out_bin.diffuse_mean = df_div(sums[2], weight).x;
        out_bin.second_moment_mean = second_mean.x;
        out_bin.variance = max(0.0, df_sub(second_mean, df_mul(mean, mean)).x);
    }
    bins[t] = out_bin;
}

void main() {
    switch (push.pass) {
        case 0u: clear_slots(); break;
        case 1u: make_keys(); break;
        case 2u: sort_step(); break;
        case 3u: classify(); break;
        case 4u: scan_step(); break;
        case 5u: place_owners(); break;
        case 6u: fill_cells(); break;
        case 7u: fill_bins(); break;
        default: break;
    }
}
