/*
 * Issues process-wide identifiers from one atomic counter through a compare-and-swap loop, so
 * concurrent callers each get a different value.
 */
#include "resident/joint_state_ids.h"

#include <limits>
#include <stdexcept>

namespace vorn {

std::atomic<std::uint64_t>& joint_state_id_counter() {
    static std::atomic<std::uint64_t> counter{1};
    return counter;
}

std::uint64_t take_joint_state_id() {
    std::atomic<std::uint64_t>& counter = joint_state_id_counter();
    std::uint64_t value = counter.load();
    // A failed exchange reloads value, so the exhaustion test runs again on the fresh count before
    // each retry.
    do {
        if (value == 0 || value == std::numeric_limits<std::uint64_t>::max()) {
            throw std::overflow_error("joint state identifier space exhausted");
        }
    } while (!counter.compare_exchange_weak(value, value + 1));
    return value;
}

}  // namespace vorn
