#version 460
// SIF source assembly in four phases (push constant `phase`) over the steps of sif_assembly.glsl: 0 bins
// every sample into a cell of its instance's grid and a zenith-azimuth bin of its normal and adds its
// source spectra to the sums; 1, 2 and 3 turn the sums of the spatial, orientation and joint tables into
// means, filling empty entries from the instance means.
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

#include "sif_source_assembly_bindings.glsl"
#include "element_dispatch.glsl"
#include "sif_assembly.glsl"

layout(local_size_x = 128, local_size_y = 1, local_size_z = 1) in;

layout(std430, binding = VORN_SIF_SOURCE_ASSEMBLY_BINDING_Positions) readonly buffer Positions { float positions[]; };  // x, y, z per sample
layout(std430, binding = VORN_SIF_SOURCE_ASSEMBLY_BINDING_Normals) readonly buffer Normals { float normals[]; };
layout(std430, binding = VORN_SIF_SOURCE_ASSEMBLY_BINDING_InstanceIds) readonly buffer InstanceIds { int instance_ids[]; };
layout(std430, binding = VORN_SIF_SOURCE_ASSEMBLY_BINDING_GridDims) readonly buffer GridDims { int grid_dims[]; };  // nx, ny, nz per instance
layout(std430, binding = VORN_SIF_SOURCE_ASSEMBLY_BINDING_Source) readonly buffer Source { float source[]; };  // band-major
layout(std430, binding = VORN_SIF_SOURCE_ASSEMBLY_BINDING_DirectSource) readonly buffer DirectSource { float direct_source[]; };
layout(std430, binding = VORN_SIF_SOURCE_ASSEMBLY_BINDING_BoundsMin) readonly buffer BoundsMin { float bounds_min[]; };
layout(std430, binding = VORN_SIF_SOURCE_ASSEMBLY_BINDING_BoundsMax) readonly buffer BoundsMax { float bounds_max[]; };
layout(std430, binding = VORN_SIF_SOURCE_ASSEMBLY_BINDING_SpatialSums) buffer SpatialSums { uint spatial_sums[]; };  // float bits, hi then lo
layout(std430, binding = VORN_SIF_SOURCE_ASSEMBLY_BINDING_OrientationSums) buffer OrientationSums { uint orientation_sums[]; };
layout(std430, binding = VORN_SIF_SOURCE_ASSEMBLY_BINDING_JointSums) buffer JointSums { uint joint_sums[]; };
layout(std430, binding = VORN_SIF_SOURCE_ASSEMBLY_BINDING_DirectJointSums) buffer DirectJointSums { uint direct_joint_sums[]; };
layout(std430, binding = VORN_SIF_SOURCE_ASSEMBLY_BINDING_InstanceTotals) buffer InstanceTotals { uint instance_totals[]; };
layout(std430, binding = VORN_SIF_SOURCE_ASSEMBLY_BINDING_InstanceDirectTotals) buffer InstanceDirectTotals { uint instance_direct_totals[]; };
layout(std430, binding = VORN_SIF_SOURCE_ASSEMBLY_BINDING_SpatialCounts) buffer SpatialCounts { uint spatial_counts[]; };
layout(std430, binding = VORN_SIF_SOURCE_ASSEMBLY_BINDING_OrientationCounts) buffer OrientationCounts { uint orientation_counts[]; };
layout(std430, binding = VORN_SIF_SOURCE_ASSEMBLY_BINDING_JointCounts) buffer JointCounts { uint joint_counts[]; };
layout(std430, binding = VORN_SIF_SOURCE_ASSEMBLY_BINDING_InstanceCounts) buffer InstanceCounts { uint instance_counts[]; };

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

// The arrays and sums of sif_assembly.glsl.
vec3 sif_position(int i) { return vec3(positions[3 * i], positions[3 * i + 1], positions[3 * i + 2]); }
vec3 sif_normal(int i) { return vec3(normals[3 * i], normals[3 * i + 1], normals[3 * i + 2]); }
int sif_instance_id(int i) { return instance_ids[i]; }
ivec3 sif_grid_dims(int k) { return ivec3(grid_dims[3 * k], grid_dims[3 * k + 1], grid_dims[3 * k + 2]); }
vec3 sif_bounds_min(int k) { return vec3(bounds_min[3 * k], bounds_min[3 * k + 1], bounds_min[3 * k + 2]); }
vec3 sif_bounds_max(int k) { return vec3(bounds_max[3 * k], bounds_max[3 * k + 1], bounds_max[3 * k + 2]); }
float sif_source(int index) { return source[index]; }
float sif_direct_source(int index) { return direct_source[index]; }

void sif_add_value(int table, int index, float value) {
    const uint i = uint(index);
    switch (table) {
        case kSifSpatial:
            accumulate_spatial(i, spatial_extent(), value);
            break;
        case kSifOrientation:
            accumulate_orientation(i, orientation_extent(), value);
            break;
        case kSifJoint:
            accumulate_joint(i, joint_extent(), value);
            break;
        case kSifDirectJoint:
            accumulate_direct_joint(i, joint_extent(), value);
            break;
        case kSifInstanceTotal:
            accumulate_total(i, totals_extent(), value);
            break;
        default:
            accumulate_direct_total(i, totals_extent(), value);
            break;
    }
}

void sif_add_count(int table, int index) {
    switch (table) {
        case kSifSpatialCounts:
            atomicAdd(spatial_counts[index], 1u);
            break;
        case kSifOrientationCounts:
            atomicAdd(orientation_counts[index], 1u);
            break;
        case kSifJointCounts:
            atomicAdd(joint_counts[index], 1u);
            break;
        default:
            atomicAdd(instance_counts[index], 1u);
            break;
    }
}

// Sums are compensated (hi + lo); the means are written over the hi entries.
float sif_value(int table, int index) {
    const uint i = uint(index);
    switch (table) {
        case kSifSpatial:
            return spatial_sum(i, spatial_extent());
        case kSifOrientation:
            return orientation_sum(i, orientation_extent());
        case kSifJoint:
            return joint_sum(i, joint_extent());
        case kSifDirectJoint:
            return direct_joint_sum(i, joint_extent());
        case kSifInstanceTotal:
            return instance_total(i, totals_extent());
        case kSifInstanceDirectTotal:
            return instance_direct_total(i, totals_extent());
        case kSifSpatialMeans:
            return uintBitsToFloat(spatial_sums[i]);
        case kSifOrientationMeans:
            return uintBitsToFloat(orientation_sums[i]);
        case kSifJointMeans:
            return uintBitsToFloat(joint_sums[i]);
        default:
            return uintBitsToFloat(direct_joint_sums[i]);
    }
}

uint sif_count(int table, int index) {
    switch (table) {
        case kSifSpatialCounts:
            return spatial_counts[index];
        case kSifOrientationCounts:
            return orientation_counts[index];
        case kSifJointCounts:
            return joint_counts[index];
        default:
            return instance_counts[index];
    }
}

void sif_set_value(int table, int index, float value) {
    switch (table) {
        case kSifSpatialMeans:
            spatial_sums[index] = floatBitsToUint(value);
            break;
        case kSifOrientationMeans:
            orientation_sums[index] = floatBitsToUint(value);
            break;
        case kSifJointMeans:
            joint_sums[index] = floatBitsToUint(value);
            break;
        default:
            direct_joint_sums[index] = floatBitsToUint(value);
            break;
    }
}

void main() {
    const uint t = element_index();
    const SifAssemblyArrays r = SifAssemblyArrays(push.n_instances, push.n_samples, push.n_bands, push.cell_stride,
                                                  push.theta_bins, push.phi_bins, int(bin_count()));
    if (push.phase == 0u) {
        if (t >= uint(push.n_samples)) return;
        const SifElementBin e = sif_element_bin(r, int(t));
        if (e.cell < 0) return;
        const SifAssemblySums all = SifAssemblySums(0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
        accumulate_sif_element(r, sif_instance_sums(all, r, sif_instance_id(int(t))), e, int(t));
        return;
    }
    if (push.phase == 1u) {
        if (t >= spatial_extent()) return;
        finalize_sif_entry(int(t), push.cell_stride, push.n_bands, kSifSpatial, kSifSpatialMeans, kSifInstanceTotal,
                           kSifSpatialCounts, kSifInstanceCounts);
        return;
    }
    if (push.phase == 2u) {
        if (t >= orientation_extent()) return;
        finalize_sif_entry(int(t), int(bin_count()), push.n_bands, kSifOrientation, kSifOrientationMeans,
                           kSifInstanceTotal, kSifOrientationCounts, kSifInstanceCounts);
        return;
    }
    if (t >= joint_extent()) return;
    finalize_sif_joint_entry(r, int(t), kSifJoint, kSifDirectJoint, kSifJointMeans, kSifDirectJointMeans,
                             kSifSpatialMeans, kSifOrientationMeans, kSifInstanceTotal, kSifInstanceDirectTotal,
                             kSifJointCounts, kSifInstanceCounts);
}
