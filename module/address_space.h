#pragma once
// Room in the process's address space, as the limit on it (RLIMIT_AS) leaves it. What runs out of it in a
// system call is an error a caller can catch; what runs out inside the C library or a driver is not: glibc
// ends the process when it cannot allocate a thread's thread-local block at a first use (a throw out of
// memory in a new thread), and a driver may write through a mapping that failed. Work that needs such room
// keeps it: it checks the room before it starts, and a new thread takes its thread-local blocks at once.
#include <cstdint>
#include <optional>

namespace vorn {

// Bytes of address space the process may still map under RLIMIT_AS; nullopt without a limit. Reads no heap.
std::optional<std::uint64_t> address_space_left();

// Throws OutOfMemory (MemoryError) "<failed>: out of memory (N MiB of address space left under the
// process's limit (RLIMIT_AS), M MiB needed for <needed_for>); <remedy>" when less than `bytes` is left
// (without "; <remedy>" for a null one, where the caller's message gives it).
void require_address_space(std::uint64_t bytes, const char* failed, const char* needed_for,
                           const char* remedy = "free memory or raise the limit");

// Address space a new thread maps: its stack at the default size of new threads, its guard page, its
// thread-local blocks and the start of its heap, in whole MiB.
std::uint64_t new_thread_bytes();

// The processors the process may run on (its affinity: taskset, cgroup cpusets), else the hardware's, at
// least 1.
int usable_processor_count();

// Address space kept for the worker threads of a task scheduler that runs one per usable processor beside
// the caller (Embree's, whose threads' stacks are 4 MiB), in bytes.
std::uint64_t scheduler_thread_reserve();

// A memory monitor of Embree's form (rtcSetDeviceMemoryMonitorFunction): false, which makes Embree refuse
// the allocation as out of memory, for one of `bytes` that would eat into scheduler_thread_reserve. A
// scheduler worker that cannot start ends the process from inside the scheduler, where nothing catches it.
bool allocation_leaves_scheduler_room(void* user, std::int64_t bytes, bool post);

// Allocates the calling thread's thread-local blocks of the C++ runtime and of this module, which glibc
// otherwise allocates at their first use, and cannot report failing there. A new thread calls it first,
// before anything else allocates; later calls cost a thread-local read.
void claim_thread_locals() noexcept;

}  // namespace vorn
