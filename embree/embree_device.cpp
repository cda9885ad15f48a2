#include "embree/embree_device.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <stdexcept>

#include "embree/worker_pool.h"
#include "module/out_of_memory.h"

namespace vorn::embree {

namespace {

// A scheduler worker's stack (4 MiB on 64-bit systems) with its guard page and thread block, rounded up.
constexpr std::uint64_t kWorkerThreadBytes = std::uint64_t{5} << 20;

const char* error_name(RTCError error) {
    switch (error) {
        case RTC_ERROR_INVALID_ARGUMENT: return "invalid argument";
        case RTC_ERROR_INVALID_OPERATION: return "invalid operation";
        case RTC_ERROR_OUT_OF_MEMORY: return "out of memory";
        case RTC_ERROR_UNSUPPORTED_CPU: return "unsupported CPU";
        case RTC_ERROR_CANCELLED: return "cancelled";
        default: return "unknown error";
    }
}

std::string error_text(RTCError error, DeviceErrorText& errors) {
    std::string text = "error " + std::to_string(static_cast<int>(error)) + ": " + error_name(error);
    const std::string heard = errors.take();
    if (!heard.empty()) text += ": " + heard;
    return text;
}

std::string mib(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

[[noreturn]] void refuse_address_space(const char* operation, std::uint64_t left, std::uint64_t reserve) {
    throw OutOfMemory(std::string("Embree: ") + operation + " failed: out of memory (" + mib(left) +
                      " of address space left under the process's limit (RLIMIT_AS), " + mib(reserve) +
                      " needed for the worker threads alone); free memory or raise the limit");
}

// Whether the process had an address-space limit when the running build or refit began (require_address_space):
// Embree asks before each of its allocations, a few for every mesh of a build, and reading the limit takes a
// system call.
std::atomic<bool> g_address_space_limited{true};

// Embree asks before each allocation of its own (bytes > 0, post false); false makes the allocation fail.
bool memory_monitor(void* /*user*/, ssize_t bytes, bool post) {
    if (bytes <= 0 || post || !g_address_space_limited.load(std::memory_order_relaxed)) return true;
    const std::optional<std::uint64_t> left = address_space_left();
    return !left || *left >= static_cast<std::uint64_t>(bytes) + worker_thread_reserve();
}

void error_callback(void* user, RTCError /*code*/, const char* text) {
    static_cast<DeviceErrorText*>(user)->record(text);
}

}  // namespace

void DeviceErrorText::record(const char* text) {
    const std::lock_guard<std::mutex> lock(mutex_);
    text_ = text != nullptr ? text : "";
}

std::string DeviceErrorText::take() {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    text.swap(text_);
    return text;
}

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

std::uint64_t worker_thread_reserve() {
    return static_cast<std::uint64_t>(std::max(resolve_worker_count(0) - 1, 0)) * kWorkerThreadBytes;
}

RTCDevice new_embree_device(DeviceErrorText& errors) {
    RTCDevice device = rtcNewDevice(nullptr);
    if (device == nullptr) {
        const RTCError error = rtcGetDeviceError(nullptr);
        throw std::runtime_error("Failed to create Embree device (error " + std::to_string(static_cast<int>(error)) +
                                 ": " + error_name(error) + ")");
    }
    rtcSetDeviceErrorFunction(device, error_callback, &errors);
    rtcSetDeviceMemoryMonitorFunction(device, memory_monitor, nullptr);
    return device;
}

void require_address_space(const char* operation) {
    rlimit limit{};
    g_address_space_limited.store(getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY,
                                  std::memory_order_relaxed);
    const std::optional<std::uint64_t> left = address_space_left();
    const std::uint64_t reserve = worker_thread_reserve();
    if (!left || *left >= reserve) return;
    try {
        refuse_address_space(operation, *left, reserve);
    } catch (const OutOfMemory&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw OutOfMemory("Embree: out of memory: no room left for the worker threads' stacks under the process's "
                          "address-space limit (RLIMIT_AS); free memory or raise the limit");
    }
}

void check_device(RTCDevice device, DeviceErrorText& errors, const char* operation) {
    const RTCError error = rtcGetDeviceError(device);
    if (error == RTC_ERROR_NONE) return;
    const std::string text = std::string("Embree: ") + operation + " failed (" + error_text(error, errors) + ")";
    if (error == RTC_ERROR_OUT_OF_MEMORY) throw OutOfMemory(text);
    throw std::runtime_error(text);
}

}  // namespace vorn::embree
