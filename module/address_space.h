#pragma once
// Room in the process's address space, as the limit on it (RLIMIT_AS) leaves it. What runs out of it in a
// system call is an error a caller can catch; what runs out inside the C library or a driver is not: glibc
// ends the process when it cannot allocate a thread's thread-local block at a first use (a throw out of
// memory in a new thread), and a driver may write through a mapping that failed. Work that needs such room
// keeps it: it checks the room before it starts, and a new thread takes its thread-local blocks at once.
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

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
// the caller (Embree's, whose threads' stacks are 4 MiB) and for the scheduler's own blocks, in bytes.
std::uint64_t scheduler_thread_reserve();

// Address space that Embree's hierarchy builders hold at their peak while they build a scene of
// `primitives` primitives (triangles, instances or user primitives), with scheduler_thread_reserve beside
// it: a build is entered only with this room, as what runs out inside the scheduler's own allocations
// (which no memory monitor sees) ends the process.
std::uint64_t hierarchy_build_bytes(std::uint64_t primitives);

// A memory monitor of Embree's form (rtcSetDeviceMemoryMonitorFunction): false, which makes Embree refuse
// the allocation as out of memory, for one of `bytes` that would eat into scheduler_thread_reserve. A
// scheduler worker that cannot start ends the process from inside the scheduler, where nothing catches it.
bool allocation_leaves_scheduler_room(void* user, std::int64_t bytes, bool post);

// Allocates the calling thread's thread-local blocks of the C++ runtime, of this module and of every other
// library loaded (Embree's among them), which glibc otherwise allocates at their first use, and cannot
// report failing there. A new thread calls it first, before anything else allocates; a later call costs a
// look at the loader's count of loads, and claims only where libraries were loaded since.
void claim_thread_locals() noexcept;

// Whether the address space left under RLIMIT_AS holds another new thread (new_thread_bytes); true without
// a limit.
bool room_for_new_thread();

// Starts a thread that runs claim_thread_locals() and then `body`, and returns once the thread has claimed
// its blocks: what it took (its stack, its blocks, and a heap of its own, which glibc gives a thread's first
// allocation, 64 MiB of address space, where there is room) is mapped before the caller weighs the room for
// another. `body` must not throw. Throws the system's std::system_error where no thread can start.
std::thread start_claimed_thread(std::function<void()> body);

}  // namespace vorn
