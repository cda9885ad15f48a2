#include "embree/embree_device.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <stdexcept>

#include "embree/embree_fault_injection.h"
#include "module/address_space.h"
#include "module/out_of_memory.h"

namespace vorn::embree {

namespace {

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

// Whether the process had an address-space limit when the running build or refit began (require_worker_room):
// Embree asks before each of its allocations, a few for every mesh of a build, and reading the limit takes a
// system call.
std::atomic<bool> g_address_space_limited{true};

// Embree asks before each allocation of its own (bytes > 0, post false); false makes the allocation fail.
bool memory_monitor(void* user, ssize_t bytes, bool post) {
    const bool room = !g_address_space_limited.load(std::memory_order_relaxed) ||
                      allocation_leaves_scheduler_room(user, bytes, post);
    return room && !injected_refusal(bytes, post);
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

void require_worker_room(const char* operation, std::uint64_t primitives) {
    rlimit limit{};
    g_address_space_limited.store(getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY,
                                  std::memory_order_relaxed);
    const std::string failed = std::string("Embree: ") + operation + " failed";
    if (primitives == 0) {
        require_address_space(scheduler_thread_reserve(), failed.c_str(), "the worker threads alone");
        return;
    }
    require_address_space(hierarchy_build_bytes(primitives), failed.c_str(),
                          "the worker threads and the hierarchy builders");
}

void check_device(RTCDevice device, DeviceErrorText& errors, const char* operation) {
    const RTCError error = rtcGetDeviceError(device);
    if (error == RTC_ERROR_NONE) return;
    const std::string text = std::string("Embree: ") + operation + " failed (" + error_text(error, errors) + ")";
    // a scheduler thread the system could not start (TBB's "pthread_create has failed") lacked room too, and an
    // allocation the memory monitor refused inside a scheduler task reaches the caller as an unknown error
    // with the monitor's words
    if (error == RTC_ERROR_OUT_OF_MEMORY || text.find("pthread_create") != std::string::npos ||
        text.find("memory monitor") != std::string::npos) {
        throw OutOfMemory(text);
    }
    throw std::runtime_error(text);
}

}  // namespace vorn::embree
