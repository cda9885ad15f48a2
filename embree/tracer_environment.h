#pragma once
#include <cstdint>

namespace vorn::embree {

// `max_depth`, or the value of VORN_MAX_DEPTH when that is a whole positive int (leading digits count,
// as in "12abc"); the replacement is printed as "<tag> VORN_MAX_DEPTH=<n>". Anything else - unset,
// garbage, zero, negative or out of range - leaves max_depth and prints nothing.
std::int32_t max_depth_from_environment(std::int32_t max_depth, const char* tag);

}  // namespace vorn::embree
