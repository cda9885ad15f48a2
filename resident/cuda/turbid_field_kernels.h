#pragma once
// The per-thread bodies of the turbid_field unit's kernels (resident/cuda/turbid_field.cu): keys of the
// samples, bin reductions and roll-ups, observation spectra and the point lookup over a host-built field
// topology. The kernels are loops over these functions and the host tests run the same functions.
//
// Topology invariants the searches rely on (the host builder makes every OptiX field so): cells are
// stored owner after owner, each owner's cells start with its root and follow in pre-order, so the
// subtree of a cell is the run of cells after it that are deeper than it. Cell codes, quantisation and
// orientation bins are the host field's functions, so a sample lands in the host's leaf cell and bin.
#include <stdint.h>

#include "core/physical_constants.h"
#include "module/host_device.h"
#include "turbid/leaf_area_sample.h"
#include "turbid/turbid_field_records.h"
#include "turbid/turbid_field_math.h"

namespace vorn::backend {

inline constexpr uint32_t kFieldBins = 32;
inline constexpr uint32_t kFieldNoParent = 0xFFFFFFFFu;
inline constexpr uint32_t kFieldWeightColumn = 29;
// The bin of a zero normal.
inline constexpr uint32_t kFieldZeroNormalBin = 3 * 8 + 0;

// The result of one device lookup; found 0 leaves every other field 0.
struct DeviceLookup {
    float value;
    uint32_t matched_depth;
    uint32_t fallback_depth;
    uint32_t found;
};
static_assert(sizeof(DeviceLookup) == 16, "the lookup downloads a 16-byte record");

// One point of a batched lookup: the owner the host selected, the point and the leaf normal.
struct DevicePointQuery {
    uint32_t owner;
    float point[3];
    float normal[3];
};
static_assert(sizeof(DevicePointQuery) == 28, "the lookup uploads 28-byte queries");

VORN_HOST_DEVICE inline uint64_t field_cell_code(const DeviceTurbidFieldCell& cell) {
    return (static_cast<uint64_t>(cell.morton_high) << 32) | cell.morton_low;
}

// The first cell of `owner` (its root), or cell 0 when the owner has none.
VORN_HOST_DEVICE inline uint32_t field_owner_root(const DeviceTurbidFieldCell* cells, uint32_t cell_count,
                                                  uint32_t owner) {
    uint32_t lo = 0;
    uint32_t hi = cell_count;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (cells[mid].owner < owner) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo < cell_count && cells[lo].owner == owner ? lo : 0;
}

// The deepest cell of `owner` whose code at its own depth is the point's, descending from the root: each
// step looks through the current cell's subtree for the child that holds the point.
VORN_HOST_DEVICE inline uint32_t deepest_field_cell(const DeviceTurbidFieldCell* cells, uint32_t cell_count,
                                                    uint32_t owner, const DeviceTurbidFieldBounds& box,
                                                    const float point[3]) {
    uint32_t best = field_owner_root(cells, cell_count, owner);
    for (uint32_t k = best + 1; k < cell_count && cells[k].depth > cells[best].depth; ++k) {
        const DeviceTurbidFieldCell& cell = cells[k];
        if (cell.owner != owner || cell.parent != best) continue;
        if (turbid::morton_code_of(point, box.min, box.max, cell.depth) == field_cell_code(cell)) best = k;
    }
    return best;
}

// The orientation bin of a normal; a zero normal falls into the last zenith band.
VORN_HOST_DEVICE inline uint32_t field_normal_bin(const float normal[3]) {
    const int bin = turbid::orientation_bin_of(normal[0], normal[1], normal[2]);
    return bin < 0 ? kFieldZeroNormalBin : static_cast<uint32_t>(bin);
}

// The sort key of sample i: its deepest cell x 32 + its normal's bin.
VORN_HOST_DEVICE inline uint32_t field_sample_key(const turbid::TurbidLeafAreaSample* samples,
                                                  const uint64_t* owner_offsets, const DeviceTurbidFieldCell* cells,
                                                  const DeviceTurbidFieldBounds* bounds, uint32_t owner_count,
                                                  uint32_t cell_count, uint64_t i) {
    const turbid::TurbidLeafAreaSample& s = samples[i];
    const uint32_t owner = core::owner_of_sample(owner_offsets, owner_count, i);
    const uint32_t cell = deepest_field_cell(cells, cell_count, owner, bounds[owner], s.position);
    return cell * kFieldBins + field_normal_bin(s.normal);
}

// The first position of `key` in the ascending keys, or n when every key is smaller.
VORN_HOST_DEVICE inline uint64_t first_key_position(const uint32_t* keys, uint64_t n, uint32_t key) {
    uint64_t lo = 0;
    uint64_t hi = n;
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (keys[mid] < key) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// Sums of one bin in double precision; the record stores means rounded to single precision.
struct FieldBinSums {
    double weight = 0;
    double sums[3] = {0, 0, 0};  // source, direct, diffuse
    double second_moment = 0;    // of the source channel
    uint32_t count = 0;
};

VORN_HOST_DEVICE inline DeviceTurbidFieldBin finish_field_bin(const FieldBinSums& s) {
    DeviceTurbidFieldBin bin;
    bin.weight = static_cast<float>(s.weight);
    bin.count = s.count;
    bin.reserved = 0;
    if (s.weight > 0) {
        const double mean = s.sums[0] / s.weight;
        const double second = s.second_moment / s.weight;
        const double variance = second - mean * mean;
        bin.source_mean = static_cast<float>(mean);
        bin.direct_mean = static_cast<float>(s.sums[1] / s.weight);
        bin.diffuse_mean = static_cast<float>(s.sums[2] / s.weight);
        bin.second_moment_mean = static_cast<float>(second);
        bin.variance = static_cast<float>(variance > 0 ? variance : 0.0);
    } else {
        bin.source_mean = bin.direct_mean = bin.diffuse_mean = bin.second_moment_mean = bin.variance = 0;
    }
    return bin;
}

// Bin slot k (cell x 32 + bin) from the samples whose sorted key is k; `state` holds the resident state
// of n samples (column c of sample s at c x n + s) and `channels` the source, direct and diffuse fields.
VORN_HOST_DEVICE inline DeviceTurbidFieldBin reduce_field_bin(const float* state, const uint32_t* keys,
                                                              const uint32_t* values, uint64_t n, uint32_t slot,
                                                              const uint32_t channels[3]) {
    FieldBinSums sums;
    for (uint64_t j = first_key_position(keys, n, slot); j < n && keys[j] == slot; ++j) {
        const uint64_t s = values[j];
        const double w = state[kFieldWeightColumn * n + s];
        const float p = state[s];
        for (int c = 0; c < 3; ++c) {
            const float sunlit = state[(channels[c] + 1) * n + s];
            const float shaded = state[(channels[c] + 15) * n + s];
            sums.sums[c] += w * turbid::field_channel_value(p, sunlit, shaded);
        }
        const double a = state[(channels[0] + 1) * n + s];
        const double b = state[(channels[0] + 15) * n + s];
        sums.second_moment += w * turbid::field_second_moment(p, a, b);
        sums.weight += w;
        sums.count += 1;
    }
    return finish_field_bin(sums);
}

// Bin b of cell c combined from its children's bins (leaf cells keep theirs): weights, counts and the
// weighted channel means and second moments.
VORN_HOST_DEVICE inline void rollup_field_bin(const DeviceTurbidFieldCell* cells, uint32_t cell_count,
                                              DeviceTurbidFieldBin* bins, uint32_t c, uint32_t b) {
    FieldBinSums sums;
    bool any_child = false;
    for (uint32_t k = c + 1; k < cell_count && cells[k].depth > cells[c].depth; ++k) {
        if (cells[k].parent != c) continue;
        any_child = true;
        const DeviceTurbidFieldBin& child = bins[k * kFieldBins + b];
        const double w = child.weight;
        sums.weight += w;
        sums.sums[0] += w * static_cast<double>(child.source_mean);
        sums.sums[1] += w * static_cast<double>(child.direct_mean);
        sums.sums[2] += w * static_cast<double>(child.diffuse_mean);
        sums.second_moment += w * static_cast<double>(child.second_moment_mean);
        sums.count += child.count;
    }
    if (any_child) bins[c * kFieldBins + b] = finish_field_bin(sums);
}

// The observation source of one field: its kind, W wavelengths (nm) with one emissivity each (thermal),
// or A excitation bands with W x A emission-major matrices and the absorbed direct and diffuse spectra
// (n x A, sample-major) of a radiation-stage state (SIF).
struct FieldObservationSource {
    uint32_t kind;  // TurbidFieldSpectralSource: 1 thermal, otherwise SIF
    uint32_t wavelength_count;
    uint32_t excitation_count;
    const float* wavelengths;
    const float* emissivities;
    const float* forward;
    const float* backward;
    const float* direct;
    const float* diffuse;
};

// Slot t of the front and back spectra (bin slot t / W, wavelength t mod W) from the samples of the bin.
VORN_HOST_DEVICE inline void reduce_observation_slot(const float* state, const uint32_t* keys, const uint32_t* values,
                                                     uint64_t n, const FieldObservationSource& source, uint64_t t,
                                                     float* front, float* back) {
    const uint32_t w_count = source.wavelength_count;
    const auto slot = static_cast<uint32_t>(t / w_count);
    const uint64_t j = t % w_count;
    double weight = 0;
    double front_sum = 0;
    double back_sum = 0;
    for (uint64_t r = first_key_position(keys, n, slot); r < n && keys[r] == slot; ++r) {
        const uint64_t s = values[r];
        const double w = state[kFieldWeightColumn * n + s];
        const double p = state[s];
        double f;
        double b;
        if (source.kind == 1) {
            f = b = turbid::thermal_source_value(source.wavelengths[j], source.emissivities[j], p,
                                                 state[(turbid::turbid_state_temperature + 1) * n + s],
                                                 state[(turbid::turbid_state_temperature + 15) * n + s]);
        } else {
            const uint32_t a_count = source.excitation_count;
            turbid::sif_source_values(p, state[(turbid::turbid_state_phi_f + 1) * n + s],
                                      state[(turbid::turbid_state_phi_f + 15) * n + s], source.direct + s * a_count,
                                      source.diffuse + s * a_count, source.forward + j * a_count,
                                      source.backward + j * a_count, a_count, f, b);
        }
        weight += w;
        front_sum += f * w;
        back_sum += b * w;
    }
    front[t] = weight > 0 ? static_cast<float>(front_sum / weight) : 0.0f;
    back[t] = weight > 0 ? static_cast<float>(back_sum / weight) : 0.0f;
}

// Element t of cell c's spectra (c = t / 32W) combined from its children, weighted by the children's
// rolled-up bin weights; leaf cells keep theirs.
VORN_HOST_DEVICE inline void rollup_observation_slot(const DeviceTurbidFieldCell* cells, const DeviceTurbidFieldBin* bins,
                                                     uint32_t cell_count, uint32_t w_count, uint64_t t, float* front,
                                                     float* back) {
    const uint64_t per_cell = uint64_t{kFieldBins} * w_count;
    const auto c = static_cast<uint32_t>(t / per_cell);
    const auto b = static_cast<uint32_t>((t % per_cell) / w_count);
    const uint64_t j = t % w_count;
    double weight = 0;
    double front_sum = 0;
    double back_sum = 0;
    bool any_child = false;
    for (uint32_t k = c + 1; k < cell_count && cells[k].depth > cells[c].depth; ++k) {
        if (cells[k].parent != c) continue;
        any_child = true;
        const uint64_t slot = uint64_t{k} * kFieldBins + b;
        const double w = bins[slot].weight;
        weight += w;
        front_sum += w * static_cast<double>(front[slot * w_count + j]);
        back_sum += w * static_cast<double>(back[slot * w_count + j]);
    }
    if (!any_child) return;
    front[t] = weight > 0 ? static_cast<float>(front_sum / weight) : 0.0f;
    back[t] = weight > 0 ? static_cast<float>(back_sum / weight) : 0.0f;
}

// One point lookup: the owner's deepest cell holding the point, then up its ancestors to the first whose
// bin of the normal has weight (a NaN weight counts as populated). Found 0 when the owner is not in the
// field or no ancestor has weight in that bin.
VORN_HOST_DEVICE inline DeviceLookup lookup_field_point(const DeviceTurbidFieldCell* cells,
                                                        const DeviceTurbidFieldBounds* bounds,
                                                        const DeviceTurbidFieldBin* bins, uint32_t owner_count,
                                                        uint32_t cell_count, uint32_t owner, const float point[3],
                                                        const float normal[3], uint32_t kind) {
    DeviceLookup none = {0.0f, 0, 0, 0};
    if (owner >= owner_count) return none;
    const uint32_t matched = deepest_field_cell(cells, cell_count, owner, bounds[owner], point);
    const uint32_t bin = field_normal_bin(normal);
    uint32_t answer = matched;
    while (bins[uint64_t{answer} * kFieldBins + bin].weight <= 0.0f) {
        answer = cells[answer].parent;
        if (answer == kFieldNoParent) return none;
    }
    const DeviceTurbidFieldBin& b = bins[uint64_t{answer} * kFieldBins + bin];
    const float value = kind == 0 ? b.source_mean : (kind == 1 ? b.direct_mean : b.diffuse_mean);
    return {value, cells[matched].depth, cells[answer].depth, 1};
}

}  // namespace vorn::backend
