#pragma once
// The records and per-item bodies of the turbid_state unit's kernels over device-resident Turbid
// samples and states; the kernels are loops over them and the host tests run the same bodies.
//
// State layout (structure of arrays, n samples, column c of sample s at c x n + s, f32): column 0 the
// sunlit probability, 1 to 14 the sunlit values of the fourteen TurbidStateField values in order, 15
// to 28 their shaded values, 29 the sample's leaf area. A status word of 3 marks a converged sample.
// Samples are grouped by owner: offsets[g] .. offsets[g + 1] are the samples of group g.
#include <stdint.h>

#include "core/physical_constants.h"
#include "module/host_device.h"
#include "turbid/leaf_area_sample.h"
#include "turbid/turbid_radiation_sample.h"
#include "turbid/turbid_state.h"
#include "turbid/turbid_moments.h"

namespace vorn::backend {

inline constexpr uint32_t kTurbidStateColumns = 30;
inline constexpr uint32_t kTurbidLeafAreaColumn = 29;
inline constexpr uint32_t kTurbidConvergedStatus = 3;

// Block numbers of the device state.
namespace state_block {
inline constexpr uint32_t p_sun = 0;
inline constexpr uint32_t sunlit = 1;  // + field id
inline constexpr uint32_t shaded = 15;  // + field id
inline constexpr uint32_t weight = 29;
}  // namespace state_block

// Column `field` of the sunlit (block state_block::sunlit) or shaded leaf of the device state.
VORN_HOST_DEVICE inline float* turbid_state_column(float* state, uint64_t n, uint32_t block,
                                                   turbid::TurbidStateField field) {
    return state + (block + static_cast<uint32_t>(field)) * n;
}

// One (group, requested field) of reduce_turbid_state; 64 bytes.
struct DeviceMoments {
    double leaf_area;
    double mean;
    double sunlit_mean;
    double shaded_mean;
    double second_moment;
    double p_sun;
    uint64_t support;
    uint64_t converged;
};
static_assert(sizeof(DeviceMoments) == 64, "the reduction writes 64-byte moment records");

VORN_HOST_DEVICE inline DeviceMoments reduce_turbid_state_item(const float* state, const uint32_t* status,
                                                               const uint64_t* offsets, uint32_t field, uint64_t n,
                                                               uint64_t group) {
    const uint64_t begin = offsets[group];
    const uint64_t end = offsets[group + 1];
    const float* weights = state + kTurbidLeafAreaColumn * n;
    double leaf_area = 0;
    for (uint64_t s = begin; s < end; ++s) leaf_area += static_cast<double>(weights[s]);
    turbid::TurbidMomentSums sums;
    uint64_t converged = 0;
    for (uint64_t s = begin; s < end; ++s) {
        turbid::add_turbid_moment_sample(sums, static_cast<double>(weights[s]) / leaf_area, state[s],
                                         state[(state_block::sunlit + field) * n + s],
                                         state[(state_block::shaded + field) * n + s]);
        if (status[s] == kTurbidConvergedStatus) ++converged;
    }
    DeviceMoments m;
    m.leaf_area = leaf_area;
    m.mean = sums.mean;
    m.sunlit_mean = turbid::turbid_sunlit_mean(sums);
    m.shaded_mean = turbid::turbid_shaded_mean(sums);
    m.second_moment = sums.second_moment;
    m.p_sun = sums.p_sun;
    m.support = end > begin ? end - begin : 0;
    m.converged = converged;
    return m;
}

// The per-sample inputs and outputs of the radiation-stage assembly. The leaf reverse ray tracing's
// tallies are band-major (band b of sample s at b x n_samples + s); the optics are owner-major (owner
// o, band b at o x n_bands + b); the spectra out are sample-major (s x n_bands + b).
struct TurbidRadiationArrays {
    const float* top;  // mean irradiance of the upper face
    const float* bottom;
    const float* direct_top;  // its direct-beam part
    const float* direct_bottom;
    const float* sunlit_probability;
    const turbid::TurbidLeafAreaSample* samples;
    const uint64_t* owner_offsets;
    const float* wavelengths;  // nm
    const float* reflectance;
    const float* back_reflectance;
    const float* transmittance;
    float* state;
    uint32_t* status;
    float* sunlit_spectrum;
    float* shaded_spectrum;
    uint32_t n_samples;
    uint32_t n_owners;
    uint32_t n_bands;
};

// The radiation-stage columns of sample s (turbid_radiation_sample, as the CPU executor computes them):
// the sunlit probability, the shortwave and APAR columns, the leaf area and status 3; other columns are
// left as they are.
VORN_HOST_DEVICE inline void assemble_turbid_radiation_sample(const TurbidRadiationArrays& a, uint64_t s) {
    using turbid::TurbidStateField;
    const uint64_t n = a.n_samples;
    const uint64_t o = core::owner_of_sample(a.owner_offsets, a.n_owners, s);
    const turbid::TurbidLeafIrradiance irradiance{a.top, a.bottom, a.direct_top, a.direct_bottom,
                                                  a.sunlit_probability, n};
    const turbid::TurbidRadiationSample r = turbid::turbid_radiation_sample(
        irradiance, s, a.n_bands, a.wavelengths, a.reflectance + o * a.n_bands, a.back_reflectance + o * a.n_bands,
        a.transmittance + o * a.n_bands, a.sunlit_spectrum + s * a.n_bands, a.shaded_spectrum + s * a.n_bands);
    a.state[state_block::p_sun * n + s] = r.p_sun;
    const uint32_t blocks[2] = {state_block::sunlit, state_block::shaded};
    const turbid::TurbidLeafRadiation leaves[2] = {r.sunlit, r.shaded};
    for (uint32_t leaf = 0; leaf < 2; ++leaf) {
        turbid_state_column(a.state, n, blocks[leaf], TurbidStateField::absorbed_sw_top)[s] = leaves[leaf].absorbed_sw_top;
        turbid_state_column(a.state, n, blocks[leaf], TurbidStateField::absorbed_sw_bottom)[s] =
            leaves[leaf].absorbed_sw_bottom;
        turbid_state_column(a.state, n, blocks[leaf], TurbidStateField::absorbed_sw_direct)[s] =
            leaves[leaf].absorbed_sw_direct;
        turbid_state_column(a.state, n, blocks[leaf], TurbidStateField::apar)[s] = leaves[leaf].apar;
    }
    a.state[state_block::weight * n + s] = a.samples[s].weight;
    a.status[s] = kTurbidConvergedStatus;
}

// One (owner, band) of reduce_turbid_radiation; 40 bytes.
struct DeviceRadiationAggregate {
    double leaf_area;
    double p_sun;            // mean sunlit probability as the tracer delivered it
    double sunlit_spectrum;  // mean sunlit absorbed shortwave of the band
    double shaded_spectrum;  // mean shaded absorbed shortwave of the band
    uint64_t sample_count;
};
static_assert(sizeof(DeviceRadiationAggregate) == 40, "the radiation reduction writes 40-byte records");

VORN_HOST_DEVICE inline DeviceRadiationAggregate reduce_turbid_radiation_item(
    const turbid::TurbidLeafAreaSample* samples, const uint64_t* owner_offsets, const float* sunlit_probability,
    const float* sunlit_spectrum, const float* shaded_spectrum, uint32_t n_bands, uint64_t owner, uint64_t band) {
    const uint64_t begin = owner_offsets[owner];
    const uint64_t end = owner_offsets[owner + 1];
    DeviceRadiationAggregate g{0, 0, 0, 0, end > begin ? end - begin : 0};
    for (uint64_t s = begin; s < end; ++s) g.leaf_area += static_cast<double>(samples[s].weight);
    for (uint64_t s = begin; s < end; ++s) {
        const double w = static_cast<double>(samples[s].weight) / g.leaf_area;
        g.p_sun += w * sunlit_probability[s];
        g.sunlit_spectrum += w * sunlit_spectrum[s * n_bands + band];
        g.shaded_spectrum += w * shaded_spectrum[s * n_bands + band];
    }
    return g;
}

// The per-owner transport tables of the unpacking (active offsets: n_owners + 1 values from 0) and
// its per-sample outputs (expanded active offsets: n_samples + 1 values).
struct TurbidUnpackArrays {
    const turbid::TurbidLeafAreaSample* samples;
    const uint64_t* owner_offsets;
    const int32_t* owner_medium_ids;
    const int32_t* owner_instance_ids;
    const int32_t* owner_active_offsets;
    const int32_t* active_medium_ids;
    const int32_t* active_instance_ids;
    float* positions;  // 3 per sample
    float* normals;    // 3 per sample
    int32_t* medium_ids;
    int32_t* instance_ids;
    int32_t* expanded_active_offsets;
    int32_t* expanded_active_medium_ids;
    int32_t* expanded_active_instance_ids;
    uint32_t n_samples;
    uint32_t n_owners;
};

// Sample s takes its owner's medium, instance and active-medium list; the expanded lists hold every
// sample's copy of its owner's list, sample after sample. The caller keeps the expanded count within
// 2^31 - 1.
VORN_HOST_DEVICE inline void unpack_turbid_radiation_sample(const TurbidUnpackArrays& a, uint64_t s) {
    const uint32_t o = core::owner_of_sample(a.owner_offsets, a.n_owners, s);
    const turbid::TurbidLeafAreaSample& sample = a.samples[s];
    for (int axis = 0; axis < 3; ++axis) {
        a.positions[3 * s + axis] = sample.position[axis];
        a.normals[3 * s + axis] = sample.normal[axis];
    }
    a.medium_ids[s] = a.owner_medium_ids[o];
    a.instance_ids[s] = a.owner_instance_ids[o];
    const int32_t count = a.owner_active_offsets[o + 1] - a.owner_active_offsets[o];
    int32_t base = 0;
    for (uint32_t k = 0; k < o; ++k) {
        const int32_t samples_k = static_cast<int32_t>(a.owner_offsets[k + 1] - a.owner_offsets[k]);
        base += samples_k * (a.owner_active_offsets[k + 1] - a.owner_active_offsets[k]);
    }
    base += static_cast<int32_t>(s - a.owner_offsets[o]) * count;
    a.expanded_active_offsets[s] = base;
    const int32_t first = a.owner_active_offsets[o];
    for (int32_t j = 0; j < count; ++j) {
        a.expanded_active_medium_ids[base + j] = a.active_medium_ids[first + j];
        a.expanded_active_instance_ids[base + j] = a.active_instance_ids[first + j];
    }
    if (s + 1 == a.n_samples) a.expanded_active_offsets[a.n_samples] = base + count;
}

}  // namespace vorn::backend
