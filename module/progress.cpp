#include "module/progress.h"

#include <chrono>

namespace vorn {

std::int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

float elapsed_ms_since(std::int64_t start_ns) {
    return static_cast<float>(monotonic_ns() - start_ns) / 1000000.0f;
}

}  // namespace vorn
