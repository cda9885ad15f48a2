#pragma once
// The record of one ray in a benchmark recording (see embree/recording_ray_query.h) and in the replay
// tool's input: 36 little-endian bytes.
#include <cstdint>

namespace vorn::embree {

// kind 0 a closest-hit query, 1 an occlusion query, 2 a closest-hit query of a camera ray traced in a packet
// (a path's first ray).
struct RecordedRay {
    std::uint32_t kind;
    float origin[3];
    float direction[3];
    float t_near;
    float t_far;
};
static_assert(sizeof(RecordedRay) == 36);

}  // namespace vorn::embree
