#pragma once
// The per-thread body of the turbid_state unit's reduction (resident/cuda/turbid_state.cu): the
// leaf-area-weighted moments of one state field over one owner's samples, read from the 30-column state
// SoA (column c of sample s at c x n + s: 0 p_sun, 1-14 sunlit fields, 15-28 shaded fields, 29 leaf area).
// The kernel is a loop over this function and the host tests run the same function.
#include <stdint.h>

#include "module/host_device.h"

namespace vorn::backend {

inline constexpr uint32_t kStateColumns = 30;
inline constexpr uint32_t kStateLeafAreaColumn = 29;
inline constexpr uint32_t kStateShadedOffset = 15;
inline constexpr uint32_t kStateConvergedWord = 3;

// One (owner, requested field) result; an owner without samples yields zeros.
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
static_assert(sizeof(DeviceMoments) == 64 && alignof(DeviceMoments) == 8, "the reduction downloads 64-byte records");

VORN_HOST_DEVICE inline DeviceMoments reduce_turbid_state_group(const float* state, const uint32_t* status,
                                                                const uint64_t* offsets, uint64_t n, uint64_t group,
                                                                uint32_t field) {
    DeviceMoments m{};
    const uint64_t begin = offsets[group];
    const uint64_t end = offsets[group + 1];
    if (end <= begin) return m;
    const float* p_column = state;
    const float* sunlit = state + (field + 1) * n;
    const float* shaded = state + (field + kStateShadedOffset) * n;
    const float* weights = state + kStateLeafAreaColumn * n;
    double leaf_area = 0;
    for (uint64_t s = begin; s < end; ++s) leaf_area += static_cast<double>(weights[s]);
    double sunlit_sum = 0;
    double shaded_sum = 0;
    for (uint64_t s = begin; s < end; ++s) {
        const double w = static_cast<double>(weights[s]) / leaf_area;
        const double p = p_column[s];
        const double a = sunlit[s];
        const double b = shaded[s];
        m.mean += w * (p * a + (1 - p) * b);
        m.p_sun += w * p;
        sunlit_sum += (w * p) * a;
        shaded_sum += (w * (1 - p)) * b;
        m.second_moment += w * (p * a * a + (1 - p) * b * b);
        if (status[s] == kStateConvergedWord) ++m.converged;
    }
    m.leaf_area = leaf_area;
    m.sunlit_mean = m.p_sun > 0 ? sunlit_sum / m.p_sun : sunlit_sum;
    m.shaded_mean = m.p_sun < 1 ? shaded_sum / (1 - m.p_sun) : shaded_sum;
    m.support = end - begin;
    return m;
}

}  // namespace vorn::backend
