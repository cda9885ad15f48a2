#version 460
// SIF source assembly in four phases (push constant `phase`): 0 bins every sample into a cell of its
// instance's grid and a zenith-azimuth bin of its normal and adds its source spectra to the sums; 1,
// 2 and 3 turn the sums of the spatial, orientation and joint tables into means, filling empty
// entries from the instance means.
//
// Sums. The device has no float atomics, so each sum is a compare-and-swap loop on the bits of a
// float. A float sum of many samples would drift from the exact sum by the rounding of every
// addition; each sum is therefore kept as two floats, hi in entry i and the accumulated rounding
// errors in entry i + extent of the same buffer (the host sizes these buffers 2 x extent): every
// successful swap hi -> hi + v knows its exact error (two-sum) and adds it to the low entry. hi + lo
// then equals the exact sum up to the rounding of the errors' own sum, about 2^-48 relative, whatever
// the order in which the invocations arrive. The finalising phases write the means over entries
// 0 .. extent - 1.
#extension GL_GOOGLE_include_directive : require

#include "element_dispatch.glsl"
#include "grid_binning.glsl"

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

layout(std430, binding = 0) readonly buffer Positions { float positions[]; };  // x, y, z per sample
layout(std430, binding = 1) readonly buffer Normals { float normals[]; };
layout(std430, binding = 2) readonly buffer InstanceIds { int instance_ids[]; };
layout(std430, binding = 3) readonly buffer GridDims { int grid_dims[]; };  // nx, ny, nz per instance
layout(std430, binding = 4) readonly buffer Source { float source[]; };     // band-major
layout(std430, binding = 5) readonly buffer DirectSource { float direct_source[]; };
layout(std430, binding = 6) readonly buffer BoundsMin { float bounds_min[]; };
layout(std430, binding = 7) readonly buffer BoundsMax { float bounds_max[]; };
layout(std430, binding = 8) buffer SpatialSums { uint spatial_sums[]; };          // float bits, hi then lo
layout(std430, binding = 9) buffer OrientationSums { uint orientation_sums[]; };
layout(std430, binding = 10) buffer JointSums { uint joint_sums[]; };
layout(std430, binding = 11) buffer DirectJointSums { uint direct_joint_sums[]; };
layout(std430, binding = 12) buffer InstanceTotals { uint instance_totals[]; };
layout(std430, binding = 13) buffer InstanceDirectTotals { uint instance_direct_totals[]; };
layout(std430, binding = 14) buffer SpatialCounts { uint spatial_counts[]; };
layout(std430, binding = 15) buffer OrientationCounts { uint orientation_counts[]; };
layout(std430, binding = 16) buffer JointCounts { uint joint_counts[]; };
layout(std430, binding = 17) buffer InstanceCounts { uint instance_counts[]; };

layout(push_constant) uniform SifAssemblyPush {
    uint phase;
    int n_instances;
    int n_samples;
    int n_bands;
    int cell_stride;
    int theta_bins;
    int phi_bins;
} push;

// The rounding error of s = a + b, exactly (Knuth's two-sum, no assumption on the magnitudes).
float two_sum_error(float a, float b, float s) {
    precise float bb = s - a;
    precise float error = (a - (s - bb)) + (b - bb);
    return error;
}

// entries[i] += v on float bits; returns the error of the addition that took effect.
#define DEFINE_ATOMIC_FLOAT_ADD(NAME, ENTRIES)                                                         \
    float NAME(uint i, float v) {                                                                      \
        uint expected = ENTRIES[i];                                                                    \
        for (;;) {                                                                                     \
            const float old = uintBitsToFloat(expected);                                               \
            precise float sum = old + v;                                                               \
            const uint seen = atomicCompSwap(ENTRIES[i], expected, floatBitsToUint(sum));              \
            if (seen == expected) return two_sum_error(old, v, sum);                                   \
            expected = seen;                                                                           \
        }                                                                                              \
    }

// The compensated sum of entry i of a table with `extent` entries: hi at i, lo at i + extent.
#define DEFINE_COMPENSATED_ADD(NAME, ADD)                                                              \
    void NAME(uint i, uint extent, float v) {                                                          \
        const float error = ADD(i, v);                                                                 \
        if (error != 0.0) ADD(i + extent, error);                                                      \
    }

#define DEFINE_COMPENSATED_VALUE(NAME, ENTRIES)                                                        \
    float NAME(uint i, uint extent) { return uintBitsToFloat(ENTRIES[i]) + uintBitsToFloat(ENTRIES[i + extent]); }

DEFINE_ATOMIC_FLOAT_ADD(add_spatial, spatial_sums)
DEFINE_ATOMIC_FLOAT_ADD(add_orientation, orientation_sums)
DEFINE_ATOMIC_FLOAT_ADD(add_joint, joint_sums)
DEFINE_ATOMIC_FLOAT_ADD(add_direct_joint, direct_joint_sums)
DEFINE_ATOMIC_FLOAT_ADD(add_total, instance_totals)
DEFINE_ATOMIC_FLOAT_ADD(add_direct_total, instance_direct_totals)
DEFINE_COMPENSATED_ADD(accumulate_spatial, add_spatial)
DEFINE_COMPENSATED_ADD(accumulate_orientation, add_orientation)
DEFINE_COMPENSATED_ADD(accumulate_joint, add_joint)
DEFINE_COMPENSATED_ADD(accumulate_direct_joint, add_direct_joint)
DEFINE_COMPENSATED_ADD(accumulate_total, add_total)
DEFINE_COMPENSATED_ADD(accumulate_direct_total, add_direct_total)
DEFINE_COMPENSATED_VALUE(spatial_sum, spatial_sums)
DEFINE_COMPENSATED_VALUE(orientation_sum, orientation_sums)
DEFINE_COMPENSATED_VALUE(joint_sum, joint_sums)
DEFINE_COMPENSATED_VALUE(direct_joint_sum, direct_joint_sums)
DEFINE_COMPENSATED_VALUE(instance_total, instance_totals)
DEFINE_COMPENSATED_VALUE(instance_direct_total, instance_direct_totals)

uint bin_count() { return uint(push.theta_bins) * uint(push.phi_bins); }
uint spatial_extent() { return uint(push.n_instances) * uint(push.cell_stride) * uint(push.n_bands); }
uint orientation_extent() { return uint(push.n_instances) * bin_count() * uint(push.n_bands); }
uint joint_extent() { return spatial_extent() * bin_count(); }
uint totals_extent() { return uint(push.n_instances) * uint(push.n_bands); }

void accumulate(uint s) {
    const int k = instance_ids[s];
    const int nx = grid_dims[3 * k];
    const int ny = grid_dims[3 * k + 1];
    const int nz = grid_dims[3 * k + 2];
    const uint p = 3u * s;
    const int ix = grid_cell_index(positions[p] - bounds_min[3 * k], bounds_max[3 * k] - bounds_min[3 * k], nx);
    const int iy =
        grid_cell_index(positions[p + 1u] - bounds_min[3 * k + 1], bounds_max[3 * k + 1] - bounds_min[3 * k + 1], ny);
    const int iz =
        grid_cell_index(positions[p + 2u] - bounds_min[3 * k + 2], bounds_max[3 * k + 2] - bounds_min[3 * k + 2], nz);
    if (ix < 0 || iy < 0 || iz < 0) return;
    // nx ny nz <= cell_stride < 2^31, so the cell index fits.
    const int cell = ix + nx * (iy + ny * iz);
    if (cell >= nx * ny * nz) return;
    const int bin = orientation_bin(normals[p], normals[p + 1u], normals[p + 2u], push.theta_bins, push.phi_bins);
    if (bin < 0) return;

    const uint bins = bin_count();
    const uint bands = uint(push.n_bands);
    const uint spatial_cell = uint(k) * uint(push.cell_stride) + uint(cell);
    const uint orientation_bin_index = uint(k) * bins + uint(bin);
    const uint joint_cell = spatial_cell * bins + uint(bin);
    atomicAdd(spatial_counts[spatial_cell], 1u);
    atomicAdd(orientation_counts[orientation_bin_index], 1u);
    atomicAdd(joint_counts[joint_cell], 1u);
    atomicAdd(instance_counts[k], 1u);
    const uint spatial = spatial_extent();
    const uint orientation = orientation_extent();
    const uint joint = joint_extent();
    const uint totals = totals_extent();
    for (uint b = 0u; b < bands; ++b) {
        const float v = source[b * uint(push.n_samples) + s];
        const float w = direct_source[b * uint(push.n_samples) + s];
        accumulate_spatial(spatial_cell * bands + b, spatial, v);
        accumulate_orientation(orientation_bin_index * bands + b, orientation, v);
        accumulate_joint(joint_cell * bands + b, joint, v);
        accumulate_direct_joint(joint_cell * bands + b, joint, w);
        accumulate_total(uint(k) * bands + b, totals, v);
        accumulate_direct_total(uint(k) * bands + b, totals, w);
    }
}

// The instance mean of band b of instance k, 0 without samples.
float instance_mean(uint k, uint b, bool direct) {
    const uint m = instance_counts[k];
    if (m == 0u) return 0.0;
    const uint i = k * uint(push.n_bands) + b;
    return (direct ? instance_direct_total(i, totals_extent()) : instance_total(i, totals_extent())) / float(m);
}

void main() {
    const uint t = element_index();
    const uint bands = uint(push.n_bands);
    if (push.phase == 0u) {
        if (t < uint(push.n_samples)) accumulate(t);
        return;
    }
    if (push.phase == 1u) {
        if (t >= spatial_extent()) return;
        const uint cell = t / bands;
        const uint c = spatial_counts[cell];
        const float value = c > 0u ? spatial_sum(t, spatial_extent()) / float(c)
                                   : instance_mean(cell / uint(push.cell_stride), t % bands, false);
        spatial_sums[t] = floatBitsToUint(value);
        return;
    }
    if (push.phase == 2u) {
        if (t >= orientation_extent()) return;
        const uint bin = t / bands;
        const uint c = orientation_counts[bin];
        const float value = c > 0u ? orientation_sum(t, orientation_extent()) / float(c)
                                   : instance_mean(bin / bin_count(), t % bands, false);
        orientation_sums[t] = floatBitsToUint(value);
        return;
    }
    if (t >= joint_extent()) return;
    const uint b = t % bands;
    const uint joint_cell = t / bands;
    const uint bin = joint_cell % bin_count();
    const uint spatial_cell = joint_cell / bin_count();
    const uint k = spatial_cell / uint(push.cell_stride);
    const uint c = joint_counts[joint_cell];
    if (c > 0u) {
        const float joint = joint_sum(t, joint_extent()) / float(c);
        const float direct_joint = direct_joint_sum(t, joint_extent()) / float(c);
        joint_sums[t] = floatBitsToUint(joint);
        direct_joint_sums[t] = floatBitsToUint(direct_joint);
        return;
    }
    // An empty pair: the orientation's and the cell's departures from the mean add up.
    const float orientation = uintBitsToFloat(orientation_sums[(k * bin_count() + bin) * bands + b]);
    const float spatial = uintBitsToFloat(spatial_sums[spatial_cell * bands + b]);
    joint_sums[t] = floatBitsToUint(fmaxf(0.0, orientation + spatial - instance_mean(k, b, false)));
    direct_joint_sums[t] = floatBitsToUint(instance_mean(k, b, true));
}
