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
#include "turbid/turbid_moments.h"

namespace vorn::backend {

inline constexpr uint32_t kTurbidStateColumns = 30;
inline constexpr uint32_t kTurbidLeafAreaColumn = 29;
inline constexpr uint32_t kTurbidConvergedStatus = 3;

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
                                         state[(field + 1) * n + s], state[(field + 15) * n + s]);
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

// The radiation-stage columns of sample s: the sunlit leaf absorbs the diffuse part and the whole
// direct beam of each face, the shaded leaf the diffuse part only (what remains after the sunlit share
// of the direct beam); APAR counts the bands in 400 to 700 nm. Writes the sunlit probability, the
// shortwave and APAR columns, the leaf area and status 3; other columns are left as they are.
VORN_HOST_DEVICE inline void assemble_turbid_radiation_sample(const TurbidRadiationArrays& a, uint64_t s) {
    const uint64_t n = a.n_samples;
    const uint64_t o = core::owner_of_sample(a.owner_offsets, a.n_owners, s);
    float p = a.sunlit_probability[s];
    p = p < 0.0f ? 0.0f : (p > 1.0f ? 1.0f : p);
    a.state[s] = p;
    double sunlit_top_sum = 0, sunlit_bottom_sum = 0, shaded_top_sum = 0, shaded_bottom_sum = 0;
    double sunlit_par = 0, shaded_par = 0;
    for (uint64_t b = 0; b < a.n_bands; ++b) {
        const float r = a.reflectance[o * a.n_bands + b];
        const float rb = a.back_reflectance[o * a.n_bands + b];
        const float t = a.transmittance[o * a.n_bands + b];
        const float a_top = 1.0f - r - t > 0.0f ? 1.0f - r - t : 0.0f;
        const float a_bottom = 1.0f - rb - t > 0.0f ? 1.0f - rb - t : 0.0f;
        const uint64_t k = b * n + s;
        const double top = a_top * a.top[k];
        const double bottom = a_bottom * a.bottom[k];
        const double direct_top = a_top * a.direct_top[k];
        const double direct_bottom = a_bottom * a.direct_bottom[k];
        const double diffuse_top = top - p * direct_top > 0 ? top - p * direct_top : 0.0;
        const double diffuse_bottom = bottom - p * direct_bottom > 0 ? bottom - p * direct_bottom : 0.0;
        const double sunlit_top = diffuse_top + direct_top;
        const double sunlit_bottom = diffuse_bottom + direct_bottom;
        a.sunlit_spectrum[s * a.n_bands + b] = static_cast<float>(sunlit_top + sunlit_bottom);
        a.shaded_spectrum[s * a.n_bands + b] = static_cast<float>(diffuse_top + diffuse_bottom);
        sunlit_top_sum += sunlit_top;
        sunlit_bottom_sum += sunlit_bottom;
        shaded_top_sum += diffuse_top;
        shaded_bottom_sum += diffuse_bottom;
        const float wavelength = a.wavelengths[b];
        if (wavelength >= 400.0f && wavelength <= 700.0f) {
            const double k_par = core::par_photon_factor(wavelength);
            sunlit_par += (sunlit_top + sunlit_bottom) * k_par;
            shaded_par += (diffuse_top + diffuse_bottom) * k_par;
        }
    }
    // absorbed_sw_top, absorbed_sw_bottom, absorbed_sw_direct and apar are fields 0 to 3.
    float* sunlit = a.state + 1 * n;
    float* shaded = a.state + 15 * n;
    sunlit[0 * n + s] = static_cast<float>(sunlit_top_sum);
    sunlit[1 * n + s] = static_cast<float>(sunlit_bottom_sum);
    sunlit[2 * n + s] = static_cast<float>(sunlit_top_sum + sunlit_bottom_sum);
    sunlit[3 * n + s] = static_cast<float>(sunlit_par);
    shaded[0 * n + s] = static_cast<float>(shaded_top_sum);
    shaded[1 * n + s] = static_cast<float>(shaded_bottom_sum);
    shaded[2 * n + s] = static_cast<float>(shaded_top_sum + shaded_bottom_sum);
    shaded[3 * n + s] = static_cast<float>(shaded_par);
    a.state[kTurbidLeafAreaColumn * n + s] = a.samples[s].weight;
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
