// The CUDA runtime of the host-emulated device: the runtime functions the backend calls, over device
// memory that is host memory in a table of live allocations. Copies and fills are checked against that
// table as the hardware's memory protection would; streams are ordered because every call completes
// before it returns.
#include <cuda_runtime_api.h>

#include <algorithm>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <vector>

#include "optix/emulation/device_internals.h"

namespace vorn::emulation {

namespace {

// Fresh device memory holds this byte, as stale memory on a device would hold anything: a value read
// before it is written shows up (NaN as a float or double).
constexpr unsigned char kUnwrittenByte = 0xFF;
// Blocks start at multiples of this, and block sizes are rounded up to it, because
// std::aligned_alloc wants a size that is a multiple of the alignment.
constexpr std::size_t kAllocationAlignment = 256;

// live and owner hold the same keys whenever the mutex is free: allocate adds to both or to
// neither, and release erases from both. Every other member is read and written under the mutex.
struct MemoryTable {
    std::mutex mutex;
    // The size is the one the caller asked for, not the rounded size of the block, so a range that
    // runs into the padding is refused.
    std::map<std::uintptr_t, std::size_t> live;  // begin -> bytes
    std::map<std::uintptr_t, int> owner;         // begin -> device
    // replaced whole by on_release, so that a release takes them without an allocation of its own
    std::shared_ptr<const std::vector<std::function<void(const void*, std::size_t)>>> release_hooks;
    MemoryStatistics statistics;
    // Negative injects nothing, 0 fails the next allocation that reaches the check, and a positive
    // count is how many may still succeed before that.
    std::int64_t failure_countdown = -1;
};

MemoryTable& memory() {
    static MemoryTable* table = new MemoryTable;  // outlives static destructors that free memory
    return *table;
}

// One state for the whole process, unlike last_error, which is per thread: a fault recorded by one
// thread is reported to whichever thread synchronises first. pending keeps the first error until
// it is taken, while last is overwritten by each new fault.
struct FaultState {
    std::mutex mutex;
    cudaError_t pending = cudaSuccess;
    std::string last;
};

FaultState& faults() {
    static FaultState* state = new FaultState;
    return *state;
}

std::mutex presence_mutex;
// Empty means the environment decides. Read and written under presence_mutex.
std::optional<Presence> presence_override;

thread_local cudaError_t last_error = cudaSuccess;
thread_local int current_device = 0;

// The handles that cudaStreamCreate gave out and cudaStreamDestroy has not taken back. Hold
// stream_mutex while using the returned set.
std::set<cudaStream_t>& streams() {
    static std::set<cudaStream_t>* set = new std::set<cudaStream_t>;
    return *set;
}
std::mutex stream_mutex;

// The null handle is CUDA's default stream, which exists without being created and so is not in
// the set.
bool known_stream(cudaStream_t stream) {
    if (stream == nullptr) return true;
    const std::lock_guard<std::mutex> lock(stream_mutex);
    return streams().count(stream) != 0;
}

bool device_range_locked(const MemoryTable& table, std::uintptr_t begin, std::size_t bytes) {
    // upper_bound gives the first block that begins after the address, so the one before it is the
    // only block that can contain it. With no block before it, the address lies below them all.
    auto it = table.live.upper_bound(begin);
    if (it == table.live.begin()) return false;
    --it;
    // Compared as offsets and remainders, so that begin + bytes is never formed and cannot wrap.
    // In a block of 100 bytes, offset 40 leaves 60: a range of 60 bytes passes and one of 61 does
    // not. An empty range at the very end of the block passes too.
    return begin >= it->first && begin - it->first <= it->second && bytes <= it->second - (begin - it->first);
}

}  // namespace

Presence presence() {
    {
        const std::lock_guard<std::mutex> lock(presence_mutex);
        if (presence_override) return *presence_override;
    }
    // Read anew at each call, so a change of the variable takes effect at once when no override is
    // set. A value other than the two below counts as a full device.
    const char* text = std::getenv("VORN_EMULATED_DEVICE");
    if (text == nullptr) return Presence::device_and_optix;
    if (std::strcmp(text, "absent") == 0) return Presence::absent;
    if (std::strcmp(text, "no-optix") == 0) return Presence::no_optix;
    return Presence::device_and_optix;
}

void set_presence(Presence value) {
    const std::lock_guard<std::mutex> lock(presence_mutex);
    presence_override = value;
}

void reset_presence() {
    const std::lock_guard<std::mutex> lock(presence_mutex);
    presence_override.reset();
}

// Only Presence::absent is an error here: a device without OptiX still serves the CUDA runtime
// calls.
cudaError_t device_error() { return presence() == Presence::absent ? cudaErrorNoDevice : cudaSuccess; }

int allocation_device(const void* address) {
    MemoryTable& table = memory();
    const std::lock_guard<std::mutex> lock(table.mutex);
    const auto begin = reinterpret_cast<std::uintptr_t>(address);
    auto it = table.live.upper_bound(begin);
    if (it == table.live.begin()) return -1;
    --it;
    // The end of a block is outside it here, whereas device_range_locked accepts an empty range
    // there. The lookup in owner below throws if live has a key that owner lacks.
    if (begin - it->first >= std::max<std::size_t>(it->second, 1)) return -1;
    return table.owner.at(it->first);
}

int current_device_of_thread() { return current_device; }
void set_current_device_of_thread(int device) { current_device = device; }

MemoryStatistics memory_statistics() {
    MemoryTable& table = memory();
    const std::lock_guard<std::mutex> lock(table.mutex);
    return table.statistics;
}

// With 2, two allocations succeed and take the count to 1 and 0; the third fails and sets it to
// -1, after which allocations succeed again. Requests for zero bytes and refused ones do not use
// up the count.
void fail_allocation_after(std::int64_t successes) {
    MemoryTable& table = memory();
    const std::lock_guard<std::mutex> lock(table.mutex);
    table.failure_countdown = successes;
}

bool is_device_range(const void* address, std::size_t bytes) {
    MemoryTable& table = memory();
    const std::lock_guard<std::mutex> lock(table.mutex);
    return device_range_locked(table, reinterpret_cast<std::uintptr_t>(address), bytes);
}

cudaError_t allocate(void** pointer, std::size_t bytes) {
    if (pointer == nullptr) return cudaErrorInvalidValue;
    *pointer = nullptr;
    if (const cudaError_t absent = device_error(); absent != cudaSuccess) return absent;
    // An empty request succeeds with a null pointer and leaves no entry in the table, which
    // release accepts in turn as null.
    if (bytes == 0) return cudaSuccess;
    MemoryTable& table = memory();
    const std::lock_guard<std::mutex> lock(table.mutex);
    if (table.failure_countdown == 0) {
        table.failure_countdown = -1;
        return cudaErrorMemoryAllocation;
    }
    // live_bytes never exceeds the budget, since this check guards its only increase, so the
    // subtraction cannot wrap. It also bounds bytes, which keeps the rounding below from
    // overflowing.
    if (bytes > kDeviceMemoryBytes - table.statistics.live_bytes) return cudaErrorMemoryAllocation;
    // 1 and 256 bytes both give 256, and 257 gives 512. Only the requested bytes are charged to
    // the budget.
    const std::size_t rounded = (bytes + kAllocationAlignment - 1) / kAllocationAlignment * kAllocationAlignment;
    void* memory_block = std::aligned_alloc(kAllocationAlignment, rounded);
    if (memory_block == nullptr) return cudaErrorMemoryAllocation;
    std::memset(memory_block, kUnwrittenByte, rounded);
    // a driver out of host memory for its own books says so, as for the block itself
    try {
        const auto at = reinterpret_cast<std::uintptr_t>(memory_block);
        // Either insertion may throw. The inner handler takes the entry in live back if owner
        // fails, and the outer one frees the block, so a failure leaves table and statistics as
        // they were.
        table.live.emplace(at, bytes);
        try {
            table.owner[at] = current_device;
        } catch (...) {
            table.live.erase(at);
            throw;
        }
    } catch (const std::bad_alloc&) {
        std::free(memory_block);
        return cudaErrorMemoryAllocation;
    }
    // Counted down only here, once nothing can fail any more, so that the injected count is one of
    // successes.
    if (table.failure_countdown > 0) --table.failure_countdown;
    MemoryStatistics& s = table.statistics;
    ++s.live_allocations;
    ++s.allocations;
    s.live_bytes += bytes;
    s.peak_bytes = std::max(s.peak_bytes, s.live_bytes);
    *pointer = memory_block;
    return cudaSuccess;
}

// Takes the block out of the table, tells the hooks, then frees it. Only the address that allocate
// returned is accepted: a pointer into the middle of a block, or one already released, gives
// cudaErrorInvalidValue.
cudaError_t release(void* pointer) {
    if (pointer == nullptr) return cudaSuccess;
    MemoryTable& table = memory();
    std::size_t bytes = 0;
    std::shared_ptr<const std::vector<std::function<void(const void*, std::size_t)>>> hooks;
    {
        const std::lock_guard<std::mutex> lock(table.mutex);
        const auto it = table.live.find(reinterpret_cast<std::uintptr_t>(pointer));
        if (it == table.live.end()) return cudaErrorInvalidValue;
        bytes = it->second;
        table.live.erase(it);
        table.owner.erase(reinterpret_cast<std::uintptr_t>(pointer));
        --table.statistics.live_allocations;
        table.statistics.live_bytes -= bytes;
        // Sharing the list keeps it alive if on_release replaces it while the hooks run, and
        // copying the pointer cannot throw once the entry is erased.
        hooks = table.release_hooks;
    }
    if (hooks) {
        // Called without the table's lock, which is not recursive, so a hook may itself ask about
        // allocations. The range is no longer live by then, but its memory is freed only
        // afterwards, so no new block can take the address while the hooks run.
        for (const auto& hook : *hooks) hook(pointer, bytes);
    }
    std::free(pointer);
    return cudaSuccess;
}

void on_release(std::function<void(const void*, std::size_t)> hook) {
    MemoryTable& table = memory();
    const std::lock_guard<std::mutex> lock(table.mutex);
    // The new hook goes into a copy of the list, because a release may be walking the present one
    // without the lock. Hooks are called in the order they were added, and there is no way to
    // remove one.
    auto hooks = table.release_hooks ? std::make_shared<std::vector<std::function<void(const void*, std::size_t)>>>(*table.release_hooks)
                                     : std::make_shared<std::vector<std::function<void(const void*, std::size_t)>>>();
    hooks->push_back(std::move(hook));
    table.release_hooks = std::move(hooks);
}

void fault(const std::string& what, cudaError_t error) { throw DeviceFault(what, error); }

// If two faults come before a synchronising call, that call returns the error of the first, while
// last_fault gives the text of the second.
void report_fault(const std::string& what, cudaError_t error) {
    FaultState& state = faults();
    const std::lock_guard<std::mutex> lock(state.mutex);
    std::fprintf(stderr, "[emulated device] %s\n", what.c_str());
    std::fflush(stderr);
    state.last = what;
    if (state.pending == cudaSuccess) state.pending = error;
}

cudaError_t take_pending_error() {
    FaultState& state = faults();
    const std::lock_guard<std::mutex> lock(state.mutex);
    // Read and reset under one lock, so that of two threads synchronising at once only one gets
    // the error.
    return std::exchange(state.pending, cudaSuccess);
}

std::string last_fault() {
    FaultState& state = faults();
    const std::lock_guard<std::mutex> lock(state.mutex);
    return state.last;
}

// Drops the pending error as well, so a fault not yet reported will not surface at a later
// synchronising call.
void clear_last_fault() {
    FaultState& state = faults();
    const std::lock_guard<std::mutex> lock(state.mutex);
    state.last.clear();
    state.pending = cudaSuccess;
}

cudaError_t take_last_error() { return std::exchange(last_error, cudaSuccess); }
cudaError_t peek_last_error() { return last_error; }
// Success leaves an earlier error in place, so only take_last_error clears it. The argument is
// handed back so that a caller can record and return in one statement.
cudaError_t set_last_error(cudaError_t error) {
    if (error != cudaSuccess) last_error = error;
    return error;
}

}  // namespace vorn::emulation

using vorn::emulation::device_error;
using vorn::emulation::known_stream;
using vorn::emulation::set_last_error;
using vorn::emulation::stream_mutex;
using vorn::emulation::streams;

namespace {

// A synchronising call first reports the fault of a launch it waited for.
cudaError_t synchronised(cudaError_t otherwise = cudaSuccess) {
    if (const cudaError_t absent = device_error(); absent != cudaSuccess) return set_last_error(absent);
    const cudaError_t pending = vorn::emulation::take_pending_error();
    // A launch's fault outranks the caller's own result. Taking it has cleared it, so the next
    // synchronising call returns its own result again.
    return set_last_error(pending != cudaSuccess ? pending : otherwise);
}

// The range checks of a copy: each device side inside one live allocation, as its kind says.
cudaError_t copy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
    if (const cudaError_t absent = device_error(); absent != cudaSuccess) return set_last_error(absent);
    // Comes before the pointer checks, so an empty copy succeeds even with null pointers.
    if (count == 0) return cudaSuccess;
    using vorn::emulation::is_device_range;
    const bool device_dst = is_device_range(dst, count);
    const bool device_src = is_device_range(src, count);
    bool valid = false;
    // Only the sides that the kind names as device memory must be in the table. A kind not listed
    // leaves valid false and is refused.
    switch (kind) {
        case cudaMemcpyHostToHost: valid = true; break;
        case cudaMemcpyHostToDevice: valid = device_dst; break;
        case cudaMemcpyDeviceToHost: valid = device_src; break;
        case cudaMemcpyDeviceToDevice: valid = device_dst && device_src; break;
        case cudaMemcpyDefault: valid = true; break;
    }
    if (!valid || dst == nullptr || src == nullptr) return set_last_error(cudaErrorInvalidValue);
    // Source and destination may overlap, for instance within one allocation, which memcpy does
    // not allow.
    std::memmove(dst, src, count);
    return cudaSuccess;
}

constexpr const char* kDeviceName = "Emulated device (host CPU)";

}  // namespace

extern "C" {

cudaError_t CUDARTAPI cudaGetDeviceCount(int* count) {
    if (count == nullptr) return set_last_error(cudaErrorInvalidValue);
    *count = device_error() == cudaSuccess ? vorn::emulation::kDeviceCount : 0;
    // With the device absent the caller gets both a count of 0 and cudaErrorNoDevice.
    return set_last_error(device_error());
}

cudaError_t CUDARTAPI cudaSetDevice(int device) {
    if (const cudaError_t absent = device_error(); absent != cudaSuccess) return set_last_error(absent);
    // Valid ordinals are 0 and 1. A refused one leaves the thread's current device unchanged.
    if (device < 0 || device >= vorn::emulation::kDeviceCount) return set_last_error(cudaErrorInvalidDevice);
    vorn::emulation::set_current_device_of_thread(device);
    return cudaSuccess;
}

cudaError_t CUDARTAPI cudaGetDevice(int* device) {
    if (const cudaError_t absent = device_error(); absent != cudaSuccess) return set_last_error(absent);
    if (device == nullptr) return set_last_error(cudaErrorInvalidValue);
    *device = vorn::emulation::current_device_of_thread();
    return cudaSuccess;
}

// An absent device stands for a machine without the driver, whose version the runtime reports as 0.
cudaError_t CUDARTAPI cudaDriverGetVersion(int* version) {
    if (version == nullptr) return set_last_error(cudaErrorInvalidValue);
    *version = device_error() == cudaSuccess ? 13000 : 0;
    return cudaSuccess;
}

cudaError_t CUDARTAPI cudaGetDeviceProperties(cudaDeviceProp* properties, int device) {
    if (const cudaError_t absent = device_error(); absent != cudaSuccess) return set_last_error(absent);
    if (properties == nullptr) return set_last_error(cudaErrorInvalidValue);
    if (device < 0 || device >= vorn::emulation::kDeviceCount) return set_last_error(cudaErrorInvalidDevice);
    // Properties not set below read as 0 instead of whatever the caller's struct held.
    std::memset(properties, 0, sizeof(*properties));
    std::snprintf(properties->name, sizeof(properties->name), "%s", kDeviceName);
    properties->totalGlobalMem = vorn::emulation::kDeviceMemoryBytes;
    properties->major = 7;
    properties->minor = 5;
    properties->warpSize = 32;
    // These limits on block and grid are the ones run_host_grid enforces in kernel_grid.cpp;
    // change both together, or a shape that fits the reported limits may be refused.
    properties->maxThreadsPerBlock = 1024;
    properties->maxThreadsDim[0] = 1024;
    properties->maxThreadsDim[1] = 1024;
    properties->maxThreadsDim[2] = 64;
    properties->maxGridSize[0] = 2147483647;
    properties->maxGridSize[1] = 65535;
    properties->maxGridSize[2] = 65535;
    // Follows set_worker_count, so the value can differ between two calls.
    properties->multiProcessorCount = static_cast<int>(vorn::emulation::worker_count());
    return cudaSuccess;
}

cudaError_t CUDARTAPI cudaMemGetInfo(size_t* free_bytes, size_t* total_bytes) {
    if (const cudaError_t absent = device_error(); absent != cudaSuccess) return set_last_error(absent);
    if (free_bytes == nullptr || total_bytes == nullptr) return set_last_error(cudaErrorInvalidValue);
    *total_bytes = vorn::emulation::kDeviceMemoryBytes;
    *free_bytes = vorn::emulation::kDeviceMemoryBytes - vorn::emulation::memory_statistics().live_bytes;
    return cudaSuccess;
}

cudaError_t CUDARTAPI cudaMalloc(void** pointer, size_t bytes) {
    return set_last_error(vorn::emulation::allocate(pointer, bytes));
}

cudaError_t CUDARTAPI cudaFree(void* pointer) {
    // release does not look at the device's presence, so it is checked here, and even a null
    // pointer gives an error when the device is absent.
    if (const cudaError_t absent = device_error(); absent != cudaSuccess) return set_last_error(absent);
    return set_last_error(vorn::emulation::release(pointer));
}

cudaError_t CUDARTAPI cudaMemcpy(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind) {
    // A pending fault is returned in place of copying, and the destination stays untouched. The
    // fault is then cleared, so repeating the call does the copy.
    const cudaError_t pending = synchronised();
    if (pending != cudaSuccess) return pending;
    return copy(dst, src, count, kind);
}

// The copy is complete on return, but this is no synchronising call: a pending fault stays for the
// next one that is.
cudaError_t CUDARTAPI cudaMemcpyAsync(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind,
                                      cudaStream_t stream) {
    if (!known_stream(stream)) return set_last_error(cudaErrorInvalidResourceHandle);
    return copy(dst, src, count, kind);
}

cudaError_t CUDARTAPI cudaMemset(void* pointer, int value, size_t count) {
    if (const cudaError_t absent = device_error(); absent != cudaSuccess) return set_last_error(absent);
    if (count == 0) return cudaSuccess;
    // Like cudaMemcpyAsync, a fill does not report a pending fault. The whole range must lie in
    // one live allocation, even if two blocks happen to be adjacent.
    if (!vorn::emulation::is_device_range(pointer, count)) return set_last_error(cudaErrorInvalidValue);
    std::memset(pointer, value, count);
    return cudaSuccess;
}

cudaError_t CUDARTAPI cudaGetLastError(void) { return vorn::emulation::take_last_error(); }

cudaError_t CUDARTAPI cudaPeekAtLastError(void) { return vorn::emulation::peek_last_error(); }

// Nothing is waited for here, since parallel_for joins its workers before a launch returns; the
// call only collects the pending fault.
cudaError_t CUDARTAPI cudaDeviceSynchronize(void) { return synchronised(); }

cudaError_t CUDARTAPI cudaStreamCreate(cudaStream_t* stream) {
    if (const cudaError_t absent = device_error(); absent != cudaSuccess) return set_last_error(absent);
    if (stream == nullptr) return set_last_error(cudaErrorInvalidValue);
    *stream = reinterpret_cast<cudaStream_t>(new char);
    const std::lock_guard<std::mutex> lock(stream_mutex);
    streams().insert(*stream);
    return cudaSuccess;
}

cudaError_t CUDARTAPI cudaStreamDestroy(cudaStream_t stream) {
    // The default stream cannot be destroyed, though known_stream accepts it.
    if (stream == nullptr) return set_last_error(cudaErrorInvalidResourceHandle);
    {
        const std::lock_guard<std::mutex> lock(stream_mutex);
        // Looking up and erasing in one step under the lock means that of two threads destroying
        // the same handle only one goes on to delete it.
        if (streams().erase(stream) == 0) {
            return set_last_error(cudaErrorInvalidResourceHandle);
        }
    }
    delete reinterpret_cast<char*>(stream);
    return cudaSuccess;
}

// Faults are not kept per stream, so this reports a pending one whichever stream its launch was
// on.
cudaError_t CUDARTAPI cudaStreamSynchronize(cudaStream_t stream) {
    if (!known_stream(stream)) return set_last_error(cudaErrorInvalidResourceHandle);
    return synchronised();
}

// Returns string literals, which the caller must not free. cudaGetErrorString covers the same
// codes, so a new code belongs in both switches.
const char* CUDARTAPI cudaGetErrorName(cudaError_t error) {
    switch (error) {
        case cudaSuccess: return "cudaSuccess";
        case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
        case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
        case cudaErrorInvalidConfiguration: return "cudaErrorInvalidConfiguration";
        case cudaErrorNoDevice: return "cudaErrorNoDevice";
        case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
        case cudaErrorInvalidResourceHandle: return "cudaErrorInvalidResourceHandle";
        case cudaErrorIllegalAddress: return "cudaErrorIllegalAddress";
        case cudaErrorLaunchFailure: return "cudaErrorLaunchFailure";
        case cudaErrorSymbolNotFound: return "cudaErrorSymbolNotFound";
        default: return "cudaErrorUnknown";
    }
}

const char* CUDARTAPI cudaGetErrorString(cudaError_t error) {
    switch (error) {
        case cudaSuccess: return "no error";
        case cudaErrorInvalidValue: return "invalid argument";
        case cudaErrorMemoryAllocation: return "out of memory";
        case cudaErrorInvalidConfiguration: return "invalid configuration argument";
        case cudaErrorNoDevice: return "no CUDA-capable device is detected";
        case cudaErrorInvalidDevice: return "invalid device ordinal";
        case cudaErrorInvalidResourceHandle: return "invalid resource handle";
        case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
        case cudaErrorLaunchFailure: return "unspecified launch failure";
        case cudaErrorSymbolNotFound: return "named symbol not found";
        default: return "unrecognized error code";
    }
}

}  // extern "C"
