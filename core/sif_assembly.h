#pragma once
// The per-item bodies of the SIF process finalisation and of the SIF source assembly, over raw arrays:
// the CPU executors loop over them, and so do the CUDA kernels (units sif_process and
// sif_source_assembly), one item per thread. Sums are a template: the CPU keeps them in double
// precision, a device in float with atomic adds.
//
// Source assembly layouts (all band-fastest): spatial (instance, cell, band) at
// (instance x cell_stride + cell) x n_bands + band; orientation (instance, bin, band) at
// (instance x orientation_bins + bin) x n_bands + band; joint (instance, cell, bin, band) at
// ((instance x cell_stride + cell) x orientation_bins + bin) x n_bands + band; counts the same without
// the band; instance totals (instance, band) at instance x n_bands + band. One instance's share of them
// (sif_instance_sums) has the same layout with one instance.
#include <stddef.h>
#include <stdint.h>

#include "core/grid_binning.h"
#include "module/host_device.h"

namespace vorn::core {

// --- SIF process finalisation --------------------------------------------------------------------

struct SifFinalizeArrays {
    int32_t n_bands;
    int32_t n_selected;
    const float* absorbed_top;     // n_elements x n_bands, element-major
    const float* absorbed_bottom;  // n_elements x n_bands
    const int32_t* material_ids;   // -1: none
    const float* material_phi_f;
    const int32_t* selected_band_indices;  // n_selected
    const float* element_phi_f;            // read only with has_element_phi_f
    int32_t has_element_phi_f;
    float* phi_f;            // out, per element
    float* selected_top;     // out, n_elements x n_selected
    float* selected_bottom;  // out, n_elements x n_selected
};

// Passed to the kernels by value: nvcc's device side and the host compiler lay them out alike.
static_assert(sizeof(void*) == 8, "the kernel records assume 64-bit device pointers");
static_assert(sizeof(SifFinalizeArrays) == 88 && offsetof(SifFinalizeArrays, has_element_phi_f) == 56);

// Element i: its own yield, else its material's, else 0, and its absorbed radiation in the selected bands.
VORN_HOST_DEVICE inline void finalize_sif_element(const SifFinalizeArrays& a, int64_t i) {
    float phi = 0.0f;
    if (a.has_element_phi_f == 1) {
        phi = a.element_phi_f[i];
    } else if (a.material_ids[i] >= 0) {
        phi = a.material_phi_f[a.material_ids[i]];
    }
    a.phi_f[i] = phi;
    for (int64_t j = 0; j < a.n_selected; ++j) {
        const int64_t b = a.selected_band_indices[j];
        a.selected_top[i * a.n_selected + j] = a.absorbed_top[i * a.n_bands + b];
        a.selected_bottom[i * a.n_selected + j] = a.absorbed_bottom[i * a.n_bands + b];
    }
}

// --- SIF source assembly -------------------------------------------------------------------------

struct SifAssemblyArrays {
    int32_t n_instances;
    int32_t n_elements;
    int32_t n_bands;
    int32_t cell_stride;  // cells reserved per instance
    int32_t theta_bins;   // zenith bins over [0, pi/2]
    int32_t phi_bins;     // azimuth bins over [0, 2 pi)
    int32_t orientation_bins;
    const float* positions;  // 3 per element
    const float* normals;    // 3 per element
    const int32_t* instance_ids;
    const int32_t* grid_dims;  // nx, ny, nz per instance
    const float* source;       // band-major: band b of element i at b x n_elements + i
    const float* direct_source;
    const float* bounds_min;  // 3 per instance
    const float* bounds_max;
};

static_assert(sizeof(SifAssemblyArrays) == 96 && offsetof(SifAssemblyArrays, positions) == 32);

// The accumulators of the assembly, zero before the first element.
template <class Sum>
struct SifAssemblySums {
    Sum* spatial;
    Sum* orientation;
    Sum* joint;
    Sum* direct_joint;
    Sum* instance_total;
    Sum* instance_direct_total;
    uint32_t* spatial_counts;
    uint32_t* orientation_counts;
    uint32_t* joint_counts;
    uint32_t* instance_counts;
};

// The share of instance k of the sums of every instance.
template <class Sum>
VORN_HOST_DEVICE inline SifAssemblySums<Sum> sif_instance_sums(const SifAssemblySums<Sum>& s,
                                                               const SifAssemblyArrays& r, int64_t k) {
    const int64_t cells = k * r.cell_stride;
    const int64_t bins = k * r.orientation_bins;
    const int64_t pairs = cells * r.orientation_bins;
    return {s.spatial + cells * r.n_bands,
            s.orientation + bins * r.n_bands,
            s.joint + pairs * r.n_bands,
            s.direct_joint + pairs * r.n_bands,
            s.instance_total + k * r.n_bands,
            s.instance_direct_total + k * r.n_bands,
            s.spatial_counts + cells,
            s.orientation_counts + bins,
            s.joint_counts + pairs,
            s.instance_counts + k};
}

// Cell (within its instance) and orientation bin of element i, or cell -1 when the element is
// skipped: outside its instance's box, in no cell of the grid, or with a zero or NaN normal.
struct SifElementBin {
    int64_t cell;
    int32_t bin;
};

VORN_HOST_DEVICE inline SifElementBin sif_element_bin(const SifAssemblyArrays& r, int64_t i) {
    const int64_t k = r.instance_ids[i];
    const int32_t nx = r.grid_dims[3 * k];
    const int32_t ny = r.grid_dims[3 * k + 1];
    const int32_t nz = r.grid_dims[3 * k + 2];
    const float* p = r.positions + 3 * i;
    const float* lo = r.bounds_min + 3 * k;
    const float* hi = r.bounds_max + 3 * k;
    const int32_t ix = grid_cell_index(p[0] - lo[0], hi[0] - lo[0], nx);
    const int32_t iy = grid_cell_index(p[1] - lo[1], hi[1] - lo[1], ny);
    const int32_t iz = grid_cell_index(p[2] - lo[2], hi[2] - lo[2], nz);
    SifElementBin none{-1, -1};
    if (ix < 0 || iy < 0 || iz < 0) return none;
    const int64_t cell = ix + int64_t{nx} * (iy + int64_t{ny} * iz);
    if (cell >= int64_t{nx} * ny * nz) return none;
    const float* n = r.normals + 3 * i;
    const int32_t bin = orientation_bin(n[0], n[1], n[2], r.theta_bins, r.phi_bins);
    if (bin < 0) return none;
    return {cell, bin};
}

// Adds element i, binned at `e` (a cell of at least 0), to the sums of its instance `s`. `add` is the
// accumulation of the caller: add.value(Sum* entry, float v) and add.count(uint32_t* entry), atomic on
// the device.
template <class Sum, class Add>
VORN_HOST_DEVICE inline void accumulate_sif_element(const SifAssemblyArrays& r, const SifAssemblySums<Sum>& s,
                                                    SifElementBin e, int64_t i, Add& add) {
    const int64_t bands = r.n_bands;
    const int64_t joint_cell = e.cell * r.orientation_bins + e.bin;
    add.count(s.spatial_counts + e.cell);
    add.count(s.orientation_counts + e.bin);
    add.count(s.joint_counts + joint_cell);
    add.count(s.instance_counts);
    for (int64_t b = 0; b < bands; ++b) {
        const float v = r.source[b * r.n_elements + i];
        const float d = r.direct_source[b * r.n_elements + i];
        add.value(s.spatial + e.cell * bands + b, v);
        add.value(s.orientation + e.bin * bands + b, v);
        add.value(s.joint + joint_cell * bands + b, v);
        add.value(s.direct_joint + joint_cell * bands + b, d);
        add.value(s.instance_total + b, v);
        add.value(s.instance_direct_total + b, d);
    }
}

// The mean of one entry: its sum over its count, else the instance's mean, else 0.
template <class Sum>
VORN_HOST_DEVICE inline float sif_entry_mean(Sum sum, uint32_t count, Sum instance_total, uint32_t instance_count) {
    if (count > 0) return static_cast<float>(sum / static_cast<Sum>(count));
    if (instance_count > 0) return static_cast<float>(instance_total / static_cast<Sum>(instance_count));
    return 0.0f;
}

// Entry j of a spatial (cells_per_instance = cell_stride) or orientation (orientation_bins) table: its
// mean from its sum (`means` may be `sums`).
template <class Sum>
VORN_HOST_DEVICE inline void finalize_sif_entry(int64_t j, int32_t cells_per_instance, int32_t n_bands, const Sum* sums,
                                                float* means, const Sum* instance_total, const uint32_t* counts,
                                                const uint32_t* instance_counts) {
    const int64_t slot = j / n_bands;  // instance x cells_per_instance + cell
    const int64_t band = j % n_bands;
    const int64_t k = slot / cells_per_instance;
    means[j] = sif_entry_mean(sums[j], counts[slot], instance_total[k * n_bands + band], instance_counts[k]);
}

// Joint entry j after the spatial and orientation means: the pair's own means where it has elements,
// else the cell's and the bin's departures from the instance mean added (never below 0) and the
// instance's direct mean. The means may be written over the sums.
template <class Sum>
VORN_HOST_DEVICE inline void finalize_sif_joint_entry(const SifAssemblyArrays& r, int64_t j, const Sum* joint_sums,
                                                      const Sum* direct_joint_sums, float* joint,
                                                      float* direct_joint, const float* spatial,
                                                      const float* orientation, const Sum* instance_total,
                                                      const Sum* instance_direct_total,
                                                      const uint32_t* joint_counts, const uint32_t* instance_counts) {
    const int64_t bands = r.n_bands;
    const int64_t pair = j / bands;  // (instance x cell_stride + cell) x orientation_bins + bin
    const int64_t band = j % bands;
    const int64_t spatial_cell = pair / r.orientation_bins;
    const int64_t bin = pair % r.orientation_bins;
    const int64_t k = spatial_cell / r.cell_stride;
    const uint32_t c = joint_counts[pair];
    if (c > 0) {
        joint[j] = static_cast<float>(joint_sums[j] / static_cast<Sum>(c));
        direct_joint[j] = static_cast<float>(direct_joint_sums[j] / static_cast<Sum>(c));
        return;
    }
    const uint32_t m = instance_counts[k];
    const float mean = m > 0 ? static_cast<float>(instance_total[k * bands + band] / static_cast<Sum>(m)) : 0.0f;
    const float departures =
        spatial[spatial_cell * bands + band] + orientation[(k * r.orientation_bins + bin) * bands + band] - mean;
    joint[j] = departures > 0.0f ? departures : 0.0f;
    direct_joint[j] = m > 0 ? static_cast<float>(instance_direct_total[k * bands + band] / static_cast<Sum>(m)) : 0.0f;
}

}  // namespace vorn::core
