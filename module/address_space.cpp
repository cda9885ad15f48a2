#include "module/address_space.h"

#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "module/out_of_memory.h"

#if defined(__GLIBC__)
extern "C" void* __tls_get_addr(void* index);
#endif

namespace vorn {

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// The default stack of a new thread where it cannot be read (RLIMIT_STACK's usual 8 MiB).
constexpr std::uint64_t kDefaultStackBytes = 8 * kMiB;

// A scheduler worker's stack (4 MiB on 64-bit systems) with its guard page and thread block, rounded up.
constexpr std::uint64_t kSchedulerThreadBytes = 5 * kMiB;

// The scheduler's own blocks (its arena, task pools and the data of each thread that joins it), which it
// allocates where the memory monitor does not see them, and cannot fail to allocate while it cancels work.
constexpr std::uint64_t kSchedulerPoolBytes = 2 * kMiB;

// What Embree's hierarchy builders hold at their peak for each primitive of the scene they build: its
// reference, the nodes and leaves of the new hierarchy and the builder's own arrays. Measured: 54 bytes over
// one large mesh, 110-140 over instances and over flattened instances of small meshes; kept with room to
// spare.
constexpr std::uint64_t kBuilderBytesPerPrimitive = 160;

// The loader's count of loaded libraries when this thread last claimed their thread-local blocks (0: never);
// its first read in a thread allocates this module's block.
thread_local unsigned long long claimed_loads = 0;

std::string mib(std::uint64_t bytes) { return std::to_string(bytes / kMiB) + " MiB"; }

#if defined(__GLIBC__)
// The argument of the dynamic loader's __tls_get_addr: a module's thread-local block and an offset in it.
struct ThreadLocalIndex {
    unsigned long module;
    unsigned long offset;
};

// What claim_thread_locals' walk over the loaded libraries has seen: the loader's count of loads, whether it
// claimed every block it found missing, and the address space left for them (nullopt: no limit).
struct ClaimWalk {
    unsigned long long loads = 0;
    bool read = false;
    bool complete = true;
    std::optional<std::uint64_t> left;
};

// Beside a block itself, what its allocation may map: glibc's heap grows by a MiB where it cannot extend.
constexpr std::uint64_t kBlockAllocationRoom = std::uint64_t{1} << 20;

// The size of the module's thread-local block (its PT_TLS segment), 0 without one.
std::uint64_t thread_local_block_bytes(const dl_phdr_info* info) {
    for (int k = 0; k < info->dlpi_phnum; ++k) {
        if (info->dlpi_phdr[k].p_type == PT_TLS) return info->dlpi_phdr[k].p_memsz + info->dlpi_phdr[k].p_align;
    }
    return 0;
}

// Allocates the calling thread's block of each loaded library that has thread-locals and whose block this
// thread has not allocated yet (glibc allocates the blocks of libraries loaded after the program started at
// their first use in each thread, and ends the process where it cannot); stops at once when nothing was
// loaded since this thread last walked. A block the address space left has no room for is left to a later
// walk: taking it would end the process here.
int claim_module_thread_locals(dl_phdr_info* info, std::size_t size, void* data) {
    auto& walk = *static_cast<ClaimWalk*>(data);
    if (size < offsetof(dl_phdr_info, dlpi_tls_data) + sizeof(info->dlpi_tls_data)) return 1;
    if (!walk.read) {
        walk.read = true;
        walk.loads = info->dlpi_adds;
        if (walk.loads == claimed_loads) return 1;
        walk.left = address_space_left();
    }
    if (info->dlpi_tls_modid == 0 || info->dlpi_tls_data != nullptr) return 0;
    const std::uint64_t needed = thread_local_block_bytes(info) + kBlockAllocationRoom;
    if (walk.left && *walk.left < needed) {
        walk.complete = false;
        return 0;
    }
    if (walk.left) *walk.left -= needed;
    ThreadLocalIndex index{static_cast<unsigned long>(info->dlpi_tls_modid), 0};
    static_cast<void>(__tls_get_addr(&index));
    return 0;
}
#endif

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
    return static_cast<std::uint64_t>(usable_processor_count() - 1) * kSchedulerThreadBytes + kSchedulerPoolBytes;
}

std::uint64_t hierarchy_build_bytes(std::uint64_t primitives) {
    return scheduler_thread_reserve() + primitives * kBuilderBytesPerPrimitive;
}

bool allocation_leaves_scheduler_room(void* /*user*/, std::int64_t bytes, bool post) {
    if (bytes <= 0 || post) return true;
    const std::optional<std::uint64_t> left = address_space_left();
    return !left || *left >= static_cast<std::uint64_t>(bytes) + scheduler_thread_reserve();
}

void claim_thread_locals() noexcept {
    static_cast<void>(std::uncaught_exceptions());  // the C++ runtime's block, which every throw reads
#if defined(__GLIBC__)
    // every other loaded library's block too (Embree's, its scheduler's): the emulated device's workers trace
    // through Embree and first touch its blocks deep inside a launch, once the launch may have taken the room
    ClaimWalk walk;
    dl_iterate_phdr(claim_module_thread_locals, &walk);
    if (walk.read && walk.complete) claimed_loads = walk.loads;
#else
    claimed_loads = 1;
#endif
}

bool room_for_new_thread() {
    const std::optional<std::uint64_t> left = address_space_left();
    return !left || *left >= new_thread_bytes();
}

std::thread start_claimed_thread(std::function<void()> body) {
    std::mutex mutex;
    std::condition_variable changed;
    bool claimed = false;
    // the thread touches the three only before it says so, under the lock the caller waits for
    std::thread thread([&mutex, &changed, &claimed, body = std::move(body)] {
        claim_thread_locals();
        {
            const std::lock_guard<std::mutex> lock(mutex);
            claimed = true;
            changed.notify_one();
        }
        body();
    });
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return claimed; });
    return thread;
}

}  // namespace vorn
