/*
 * Lets an environment variable replace the caller's depth limit, keeping the caller's value when
 * the text is unusable.
 */
#include "embree/tracer_environment.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace vorn::embree {

std::int32_t max_depth_from_environment(std::int32_t max_depth, const char* tag) {
    const char* value = std::getenv("VORN_MAX_DEPTH");
    if (value == nullptr) return max_depth;
    errno = 0;
    char* end = nullptr;
    const long parsed = std::strtol(value, &end, 10);
    // end == value means no number was read; ERANGE reports overflow of long, INT_MAX the narrower
    // int.
    if (end == value || errno == ERANGE || parsed <= 0 || parsed > INT_MAX) return max_depth;
    std::printf("%s VORN_MAX_DEPTH=%d\n", tag, static_cast<int>(parsed));
    std::fflush(stdout);
    return static_cast<std::int32_t>(parsed);
}

}  // namespace vorn::embree
