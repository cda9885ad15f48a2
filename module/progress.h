#pragma once
#include <cstdint>
#include <functional>

namespace vorn {

// (completed, total, elapsed milliseconds). Empty means: report nothing. Workflows call it on the
// thread that called them, between units of work; an exception it throws ends the run.
using ProgressCallback = std::function<void(std::int64_t completed, std::int64_t total, float elapsed_ms)>;

// The Ctrl-C check of the call that runs on this thread: the one its Python entry point installed for the
// call (InterruptCheckScope); nothing outside such a call. Loops that take no batch report of their own,
// the coupled and fixed-point drivers, call it between their steps; its exception ends the loop. Runs on
// the thread that entered the call.
void check_for_interrupt();

// A batch report that only makes that check, for the passes those loops run.
const ProgressCallback& interrupt_batch_report();

// Installs `check` as the calling thread's check_for_interrupt for its lifetime; the one before comes back
// after it (a call entered from another's progress callable has its own).
class InterruptCheckScope {
public:
    explicit InterruptCheckScope(void (*check)()) noexcept;
    ~InterruptCheckScope();
    InterruptCheckScope(const InterruptCheckScope&) = delete;
    InterruptCheckScope& operator=(const InterruptCheckScope&) = delete;

private:
    void (*previous_)();
};

// Milliseconds on the monotonic clock since `start_ns` (from monotonic_ns()).
std::int64_t monotonic_ns();
float elapsed_ms_since(std::int64_t start_ns);

}  // namespace vorn
