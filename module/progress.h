#pragma once
#include <cstdint>
#include <functional>

namespace vorn {

// (completed, total, elapsed milliseconds). Empty means: report nothing. Workflows call it on the
// thread that called them, between units of work; an exception it throws ends the run.
using ProgressCallback = std::function<void(std::int64_t completed, std::int64_t total, float elapsed_ms)>;

// Milliseconds on the monotonic clock since `start_ns` (from monotonic_ns()).
std::int64_t monotonic_ns();
float elapsed_ms_since(std::int64_t start_ns);

}  // namespace vorn
