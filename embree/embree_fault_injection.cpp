/*
 * One mutex-guarded record holds a countdown to a single refusal and the running tallies; the
 * monitor hook updates it, the other functions arm or read it.
 */
#include "embree/embree_fault_injection.h"

#if defined(VORN_EMBREE_FAULT_INJECTION)
#include <mutex>

namespace vorn::embree {

namespace {

struct Faults {
    std::mutex mutex;
    std::int64_t countdown = -1;
    std::uint64_t allocations = 0;
    std::int64_t held = 0;
};

Faults& faults() {
    static Faults* state = new Faults;  // outlives every device released at exit
    return *state;
}

}  // namespace

bool injected_refusal(std::int64_t bytes, bool post) {
    Faults& f = faults();
    const std::lock_guard<std::mutex> lock(f.mutex);
    if (bytes > 0 && !post) {
        ++f.allocations;
        // After refuse_allocation_after(2) two requests pass, taking the countdown to 0; the third
        // is refused and disarms it at -1.
        if (f.countdown == 0) {
            f.countdown = -1;
            return true;
        }
        if (f.countdown > 0) --f.countdown;
    }
    // A refused request has returned already, so its bytes are not counted; frees come with
    // negative bytes and lower the sum.
    f.held += bytes;
    return false;
}

void refuse_allocation_after(std::int64_t successes) {
    Faults& f = faults();
    const std::lock_guard<std::mutex> lock(f.mutex);
    f.countdown = successes < 0 ? -1 : successes;
}

std::uint64_t allocation_count() {
    Faults& f = faults();
    const std::lock_guard<std::mutex> lock(f.mutex);
    return f.allocations;
}

std::int64_t held_bytes() {
    Faults& f = faults();
    const std::lock_guard<std::mutex> lock(f.mutex);
    return f.held;
}

}  // namespace vorn::embree

#endif
