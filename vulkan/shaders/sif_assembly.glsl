// GLSL twin of core/sif_assembly.h: the per-item bodies of the SIF process finalisation and of the SIF
// source assembly, with the same names and argument order, under the rules stated in sampling.glsl
// (int64_t indices are int). The records keep their counts and sizes; each of their arrays is a
// function the including program implements (the prototypes below), over its storage buffers:
// - SifFinalizeArrays: sif_absorbed_top/bottom(index), sif_material_id(i), sif_material_phi_f(m),
//   sif_selected_band(j), sif_element_phi_f(i), and the outputs sif_set_phi_f(i, v) and
//   sif_set_selected(index, top, bottom).
// - SifAssemblyArrays: sif_position(i), sif_normal(i), sif_instance_id(i), sif_grid_dims(k),
//   sif_bounds_min/max(k), sif_source(index), sif_direct_source(index).
// - SifAssemblySums: the offsets of one instance's share in each table (sif_instance_sums); the C++
//   Add policy is sif_add_value(table, index, v) and sif_add_count(table, index).
// - Any other pointer to a table of sums, counts or means is the table's id (kSif* below), read through
//   sif_value(table, index) and sif_count(table, index) and written through sif_set_value(table,
//   index, v). Means may share storage with the sums they come from, under ids of their own.
#ifndef VORN_SIF_ASSEMBLY_GLSL
#define VORN_SIF_ASSEMBLY_GLSL

#include "grid_binning.glsl"

// --- SIF process finalisation --------------------------------------------------------------------

struct SifFinalizeArrays {
    int n_bands;
    int n_selected;
    int has_element_phi_f;
};

float sif_absorbed_top(int index);
float sif_absorbed_bottom(int index);
int sif_material_id(int i);
float sif_material_phi_f(int m);
int sif_selected_band(int j);
float sif_element_phi_f(int i);
void sif_set_phi_f(int i, float value);
void sif_set_selected(int index, float top, float bottom);

// Element i: its own yield, else its material's, else 0, and its absorbed radiation in the selected bands.
void finalize_sif_element(SifFinalizeArrays a, int i) {
    float phi = 0.0;
    if (a.has_element_phi_f == 1) {
        phi = sif_element_phi_f(i);
    } else if (sif_material_id(i) >= 0) {
        phi = sif_material_phi_f(sif_material_id(i));
    }
    sif_set_phi_f(i, phi);
    for (int j = 0; j < a.n_selected; ++j) {
        const int b = sif_selected_band(j);
        sif_set_selected(i * a.n_selected + j, sif_absorbed_top(i * a.n_bands + b), sif_absorbed_bottom(i * a.n_bands + b));
    }
}

// --- SIF source assembly -------------------------------------------------------------------------

struct SifAssemblyArrays {
    int n_instances;
    int n_elements;
    int n_bands;
    int cell_stride;  // cells reserved per instance
    int theta_bins;   // zenith bins over [0, pi/2]
    int phi_bins;     // azimuth bins over [0, 2 pi)
    int orientation_bins;
};

vec3 sif_position(int i);
vec3 sif_normal(int i);
int sif_instance_id(int i);
ivec3 sif_grid_dims(int k);
vec3 sif_bounds_min(int k);
vec3 sif_bounds_max(int k);
float sif_source(int index);
float sif_direct_source(int index);

// The tables of the sums and counts.
const int kSifSpatial = 0;
const int kSifOrientation = 1;
const int kSifJoint = 2;
const int kSifDirectJoint = 3;
const int kSifInstanceTotal = 4;
const int kSifInstanceDirectTotal = 5;
const int kSifSpatialCounts = 6;
const int kSifOrientationCounts = 7;
const int kSifJointCounts = 8;
const int kSifInstanceCounts = 9;
const int kSifSpatialMeans = 10;
const int kSifOrientationMeans = 11;
const int kSifJointMeans = 12;
const int kSifDirectJointMeans = 13;

void sif_add_value(int table, int index, float value);
void sif_add_count(int table, int index);
float sif_value(int table, int index);
uint sif_count(int table, int index);
void sif_set_value(int table, int index, float value);

// Offsets of the entries of one instance in each table (0 for the sums of every instance).
struct SifAssemblySums {
    int spatial;
    int orientation;
    int joint;
    int direct_joint;
    int instance_total;
    int instance_direct_total;
    int spatial_counts;
    int orientation_counts;
    int joint_counts;
    int instance_counts;
};

// The share of instance k of the sums of every instance.
SifAssemblySums sif_instance_sums(SifAssemblySums s, SifAssemblyArrays r, int k) {
    const int cells = k * r.cell_stride;
    const int bins = k * r.orientation_bins;
    const int pairs = cells * r.orientation_bins;
    return SifAssemblySums(s.spatial + cells * r.n_bands, s.orientation + bins * r.n_bands,
                           s.joint + pairs * r.n_bands, s.direct_joint + pairs * r.n_bands,
                           s.instance_total + k * r.n_bands, s.instance_direct_total + k * r.n_bands,
                           s.spatial_counts + cells, s.orientation_counts + bins, s.joint_counts + pairs,
                           s.instance_counts + k);
}

// Cell (within its instance) and orientation bin of element i, or cell -1 when the element is
// skipped: outside its instance's box, in no cell of the grid, or with a zero or NaN normal.
struct SifElementBin {
    int cell;
    int bin;
};

SifElementBin sif_element_bin(SifAssemblyArrays r, int i) {
    const int k = sif_instance_id(i);
    const ivec3 dims = sif_grid_dims(k);
    const vec3 p = sif_position(i);
    const vec3 lo = sif_bounds_min(k);
    const vec3 hi = sif_bounds_max(k);
    const int ix = grid_cell_index(p.x - lo.x, hi.x - lo.x, dims.x);
    const int iy = grid_cell_index(p.y - lo.y, hi.y - lo.y, dims.y);
    const int iz = grid_cell_index(p.z - lo.z, hi.z - lo.z, dims.z);
    const SifElementBin none = SifElementBin(-1, -1);
    if (ix < 0 || iy < 0 || iz < 0) return none;
    // nx ny nz <= cell_stride < 2^31, so the cell index fits
    const int cell = ix + dims.x * (iy + dims.y * iz);
    if (cell >= dims.x * dims.y * dims.z) return none;
    const vec3 n = sif_normal(i);
    const int bin = orientation_bin(n.x, n.y, n.z, r.theta_bins, r.phi_bins);
    if (bin < 0) return none;
    return SifElementBin(cell, bin);
}

// Adds element i, binned at `e` (a cell of at least 0), to the sums of its instance `s`.
void accumulate_sif_element(SifAssemblyArrays r, SifAssemblySums s, SifElementBin e, int i) {
    const int bands = r.n_bands;
    const int joint_cell = e.cell * r.orientation_bins + e.bin;
    sif_add_count(kSifSpatialCounts, s.spatial_counts + e.cell);
    sif_add_count(kSifOrientationCounts, s.orientation_counts + e.bin);
    sif_add_count(kSifJointCounts, s.joint_counts + joint_cell);
    sif_add_count(kSifInstanceCounts, s.instance_counts);
    for (int b = 0; b < bands; ++b) {
        const float v = sif_source(b * r.n_elements + i);
        const float d = sif_direct_source(b * r.n_elements + i);
        sif_add_value(kSifSpatial, s.spatial + e.cell * bands + b, v);
        sif_add_value(kSifOrientation, s.orientation + e.bin * bands + b, v);
        sif_add_value(kSifJoint, s.joint + joint_cell * bands + b, v);
        sif_add_value(kSifDirectJoint, s.direct_joint + joint_cell * bands + b, d);
        sif_add_value(kSifInstanceTotal, s.instance_total + b, v);
        sif_add_value(kSifInstanceDirectTotal, s.instance_direct_total + b, d);
    }
}

// The mean of one entry: its sum over its count, else the instance's mean, else 0.
float sif_entry_mean(float sum, uint count, float instance_total, uint instance_count) {
    if (count > 0u) return sum / float(count);
    if (instance_count > 0u) return instance_total / float(instance_count);
    return 0.0;
}

// Entry j of a spatial (cells_per_instance = cell_stride) or orientation (orientation_bins) table: its
// mean from its sum.
void finalize_sif_entry(int j, int cells_per_instance, int n_bands, int sums, int means, int instance_total,
                        int counts, int instance_counts) {
    const int slot = j / n_bands;  // instance x cells_per_instance + cell
    const int band = j % n_bands;
    const int k = slot / cells_per_instance;
    sif_set_value(means, j, sif_entry_mean(sif_value(sums, j), sif_count(counts, slot),
                                           sif_value(instance_total, k * n_bands + band),
                                           sif_count(instance_counts, k)));
}

// Joint entry j after the spatial and orientation means: the pair's own means where it has elements,
// else the cell's and the bin's departures from the instance mean added (never below 0) and the
// instance's direct mean.
void finalize_sif_joint_entry(SifAssemblyArrays r, int j, int joint_sums, int direct_joint_sums, int joint,
                              int direct_joint, int spatial, int orientation, int instance_total,
                              int instance_direct_total, int joint_counts, int instance_counts) {
    const int bands = r.n_bands;
    const int pair = j / bands;  // (instance x cell_stride + cell) x orientation_bins + bin
    const int band = j % bands;
    const int spatial_cell = pair / r.orientation_bins;
    const int bin = pair % r.orientation_bins;
    const int k = spatial_cell / r.cell_stride;
    const uint c = sif_count(joint_counts, pair);
    if (c > 0u) {
        sif_set_value(joint, j, sif_value(joint_sums, j) / float(c));
        sif_set_value(direct_joint, j, sif_value(direct_joint_sums, j) / float(c));
        return;
    }
    const uint m = sif_count(instance_counts, k);
    const float mean = m > 0u ? sif_value(instance_total, k * bands + band) / float(m) : 0.0;
    const float departures = sif_value(spatial, spatial_cell * bands + band) +
                             sif_value(orientation, (k * r.orientation_bins + bin) * bands + band) - mean;
    sif_set_value(joint, j, departures > 0.0 ? departures : 0.0);
    sif_set_value(direct_joint, j, m > 0u ? sif_value(instance_direct_total, k * bands + band) / float(m) : 0.0);
}

#endif
