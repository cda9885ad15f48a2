#pragma once
// One virtual leaf sample: the same 96 bytes on the host and in device buffers (CUDA kernels and compute
// shaders read it), little-endian, so this header stays free of host-only types.
#include <cstddef>
#include <cstdint>

namespace vorn::turbid {

struct TurbidLeafAreaSample {
    std::uint64_t sample_id = 0;  // stable owner tag << 32 | index of the accepted candidate in its owner's stream
    float position[3] = {0, 0, 0};  // world space
    float normal[3] = {0, 0, 1};    // unit leaf normal
    float weight = 0;               // leaf area the sample stands for
    std::uint32_t reserved = 0;
    std::uint64_t instance_id = 0;
    std::uint64_t component_id = 0;
    std::uint64_t medium_id = 0;
    std::uint64_t property_ids[4] = {0, 0, 0, 0};
};

static_assert(sizeof(TurbidLeafAreaSample) == 96);
static_assert(offsetof(TurbidLeafAreaSample, position) == 8);
static_assert(offsetof(TurbidLeafAreaSample, normal) == 20);
static_assert(offsetof(TurbidLeafAreaSample, weight) == 32);
static_assert(offsetof(TurbidLeafAreaSample, instance_id) == 40);
static_assert(offsetof(TurbidLeafAreaSample, component_id) == 48);
static_assert(offsetof(TurbidLeafAreaSample, medium_id) == 56);
static_assert(offsetof(TurbidLeafAreaSample, property_ids) == 64);

}  // namespace vorn::turbid
