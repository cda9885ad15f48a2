/*
 * Keeps one interrupt check per thread, which a scope object installs and restores, and offers
 * monotonic timing.
 */
#include "module/progress.h"

#include <chrono>

namespace vorn {

namespace {

thread_local void (*current_check)() = nullptr;

}  // namespace

void check_for_interrupt() {
    if (current_check != nullptr) current_check();
}

const ProgressCallback& interrupt_batch_report() {
    static const ProgressCallback report = [](std::int64_t, std::int64_t, float) { check_for_interrupt(); };
    return report;
}

// previous_ is initialised before the body overwrites current_check, so nested scopes unwind in
// order.
InterruptCheckScope::InterruptCheckScope(void (*check)()) noexcept : previous_(current_check) { current_check = check; }

InterruptCheckScope::~InterruptCheckScope() { current_check = previous_; }

std::int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

float elapsed_ms_since(std::int64_t start_ns) {
    // Subtracting as integers first keeps the precision that a float of the raw clock value would
    // lose.
    return static_cast<float>(monotonic_ns() - start_ns) / 1000000.0f;
}

}  // namespace vorn
