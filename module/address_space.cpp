#include "module/address_space.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <thread>

#include "module/out_of_memory.h"

namespace vorn {

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// The default stack of a new thread where it cannot be read (RLIMIT_STACK's usual 8 MiB).
constexpr std::uint64_t kDefaultStackBytes = 8 * kMiB;

// A scheduler worker's stack (4 MiB on 64-bit systems) with its guard page and thread block, rounded up.
constexpr std::uint64_t kSchedulerThreadBytes = 5 * kMiB;

// Read by claim_thread_locals: its first read in a thread allocates the module's thread-local block.
thread_local volatile int claimed = 0;

std::string mib(std::uint64_t bytes) { return std::to_string(bytes / kMiB) + " MiB"; }

}  // namespace

std::optional<std::uint64_t> address_space_left() {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    // read without the heap, which may have no room left: a stream would allocate its buffer there
    char text[64] = {};
    const int statm = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (statm < 0) return std::nullopt;
    const ssize_t length = read(statm, text, sizeof text - 1);
    close(statm);
    unsigned long long pages = 0;
    if (length <= 0 || std::sscanf(text, "%llu", &pages) != 1) return std::nullopt;
    const std::uint64_t used = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const auto cap = static_cast<std::uint64_t>(limit.rlim_cur);
    return cap > used ? cap - used : 0;
}

void require_address_space(std::uint64_t bytes, const char* failed, const char* needed_for, const char* remedy) {
    const std::optional<std::uint64_t> left = address_space_left();
    if (!left || *left >= bytes) return;
    try {
        throw OutOfMemory(std::string(failed) + ": out of memory (" + mib(*left) +
                          " of address space left under the process's limit (RLIMIT_AS), " + mib(bytes) +
                          " needed for " + needed_for + ")" + (remedy != nullptr ? std::string("; ") + remedy : ""));
    } catch (const OutOfMemory&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw OutOfMemory("out of memory: no room left under the process's address-space limit (RLIMIT_AS); free "
                          "memory or raise the limit");
    }
}

std::uint64_t new_thread_bytes() {
    std::uint64_t stack = kDefaultStackBytes;
    pthread_attr_t attributes;
    if (pthread_getattr_default_np(&attributes) == 0) {
        std::size_t size = 0;
        if (pthread_attr_getstacksize(&attributes, &size) == 0 && size > 0) stack = size;
        pthread_attr_destroy(&attributes);
    }
    // a MiB beyond the stack holds the guard page, the thread-local blocks and the first heap pages
    return (stack + kMiB - 1) / kMiB * kMiB + kMiB;
}

int usable_processor_count() {
#if defined(__linux__)
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        if (count > 0) return count;
    }
#endif
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? static_cast<int>(hardware) : 1;
}

std::uint64_t scheduler_thread_reserve() {
    return static_cast<std::uint64_t>(usable_processor_count() - 1) * kSchedulerThreadBytes;
}

bool allocation_leaves_scheduler_room(void* /*user*/, std::int64_t bytes, bool post) {
    if (bytes <= 0 || post) return true;
    const std::optional<std::uint64_t> left = address_space_left();
    return !left || *left >= static_cast<std::uint64_t>(bytes) + scheduler_thread_reserve();
}

void claim_thread_locals() noexcept {
    static_cast<void>(std::uncaught_exceptions());  // the C++ runtime's block, which every throw reads
    claimed = 1;
}

}  // namespace vorn
