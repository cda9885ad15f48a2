#pragma once
// In test builds (VORN_EMBREE_FAULT_INJECTION) a hook in the memory monitor of the CPU scenes' Embree
// devices that refuses the k-th allocation Embree asks for, as an address space without room does, and
// counts the bytes Embree holds, so that tests can show that every refusal leaves the scene whole and
// keeps nothing. A user's build has no hook: `injected_refusal` is a constant there.
#include <cstdint>

namespace vorn::embree {

#if defined(VORN_EMBREE_FAULT_INJECTION)

// Told of every call of the memory monitor that Embree's room check passed: true, refusing it, for the
// allocation (bytes > 0, post false) that is the one to refuse; counts the allocations asked for and the
// bytes held.
bool injected_refusal(std::int64_t bytes, bool post);
// The next `successes` allocations pass and the one after is refused, once; negative: none.
void refuse_allocation_after(std::int64_t successes);
// The allocations Embree asked for since the process started, the refused one included.
std::uint64_t allocation_count();
// The bytes Embree's monitored allocations hold now.
std::int64_t held_bytes();

#else

constexpr bool injected_refusal(std::int64_t, bool) { return false; }

#endif

}  // namespace vorn::embree
