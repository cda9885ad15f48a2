#pragma once
#include <atomic>
#include <cstdint>

namespace vorn {

// The process-wide joint state identifier counter shared by the joint solvers of every backend; starts at 1.
std::atomic<std::uint64_t>& joint_state_id_counter();

// Hands out the counter's value and advances it by compare-and-swap. A counter at 0 or 2^64 - 1 is
// exhausted: std::overflow_error "joint state identifier space exhausted", and the counter stays where it
// is, so a refused call consumes nothing.
std::uint64_t take_joint_state_id();

}  // namespace vorn
