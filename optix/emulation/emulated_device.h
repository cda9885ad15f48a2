#pragma once
// The host-emulated CUDA/OptiX device of the test builds (VORN_OPTIX_EMULATION): device memory is host
// memory with its sizes tracked, kernels and OptiX programs are host-compiled and run over their grids on
// worker threads, acceleration structures are Embree scenes. It proves our programs, kernels, launch code
// and bookkeeping; driver compilation, real stack sizes and speed are left to hardware. Never part of a
// user's build.
//
// What a test steers and reads: the device's presence (also through the environment variable
// VORN_EMULATED_DEVICE: "absent" for no CUDA device, "no-optix" for a driver without OptiX), injected
// allocation failures and failures of OptiX's compile and link calls, the launch size limit, the number of
// worker threads, the memory and OptiX objects in use, the last device fault and the stack sizes pipelines
// asked for. The Python tests reach them through the private submodule vorn_gpu._emulated_device
// (optix/emulation/python/), which only a build with the emulated device has.
//
// Errors: as on the real runtime, a refused call (an allocation beyond what is free or injected, a copy
// outside an allocation, an invalid launch shape) returns its error and records it as the calling thread's
// last error, which cudaGetLastError reads and clears and cudaPeekAtLastError leaves: a non-sticky error,
// the device works on. A fault of device code is sticky on hardware (the context is lost for the rest of
// the process); here it is reported once, by the next synchronising call, recorded as the last error like
// the others and cleared when read, so that a test can go on after it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn::emulation {

enum class Presence { device_and_optix, no_optix, absent };
// The presence the environment asks for unless a test has set one.
Presence presence();
// Overrides the environment for the rest of the process; std::nullopt-like reset with `reset_presence`.
void set_presence(Presence value);
void reset_presence();

// Bytes the device offers (cudaMemGetInfo's total); allocations beyond what is free fail.
inline constexpr std::uint64_t kDeviceMemoryBytes = 4ull << 30;

// Devices 0 and 1, alike; each thread has its current device (0 until it sets one), which every
// allocation belongs to. The memory budget is shared.
inline constexpr int kDeviceCount = 2;
// The device whose current-device state allocated the live allocation holding `address`, or -1.
int allocation_device(const void* address);

struct MemoryStatistics {
    std::uint64_t live_allocations = 0;
    std::uint64_t live_bytes = 0;
    std::uint64_t peak_bytes = 0;
    std::uint64_t allocations = 0;  // successful ones since the process started
};
MemoryStatistics memory_statistics();

// The next `successes` allocations succeed and the one after fails with an out-of-memory error (once);
// a negative count injects nothing.
void fail_allocation_after(std::int64_t successes);

// Whether [address, address + bytes) lies inside one live allocation.
bool is_device_range(const void* address, std::size_t bytes);

// The text of the last fault of a kernel or OptiX launch (empty when none), which the next synchronising
// call reported as a launch failure.
std::string last_fault();
void clear_last_fault();

// What a pipeline asked of the device's stack and trace depth, which hardware would size from them, and the
// launch record size its compile options state.
struct PipelineStackRecord {
    unsigned int max_trace_depth = 0;
    unsigned int direct_callable_from_traversal = 0;
    unsigned int direct_callable_from_state = 0;
    unsigned int continuation = 0;
    unsigned int max_traversable_graph_depth = 0;
    bool stack_size_set = false;
    // The size of the launch variable its compile options state (pipelineLaunchParamsSizeInBytes; 0: left
    // to the modules' declarations), which module creation and linking check against each module's.
    std::size_t launch_params_size_in_bytes = 0;
};
// One record per live pipeline, in creation order.
std::vector<PipelineStackRecord> pipeline_stack_records();

// Launches run on this many worker threads (at least 1): the hardware's threads, at most 8, unless a test
// has set a count. With one worker a launch runs its indices in order, so its atomic sums are reproducible.
unsigned int worker_count();
// 0 restores the default.
void set_worker_count(unsigned int workers);

// The OptiX calls whose failure a test can inject: what a driver refuses when it cannot compile a module,
// make a program group, link a pipeline or size its stacks.
enum class OptixCall { module_create, program_group_create, pipeline_create, pipeline_set_stack_size };
// The next `successes` calls of `call` succeed and the one after fails (once, with the error the driver
// would give and a log saying it was injected); a negative count injects nothing.
void fail_optix_call_after(OptixCall call, std::int64_t successes);
// The calls of each kind made since the process started (the failed ones included), in OptixCall order:
// a test counts the calls one run makes before it fails them one at a time.
struct OptixCallCounts {
    std::uint64_t module_create = 0;
    std::uint64_t program_group_create = 0;
    std::uint64_t pipeline_create = 0;
    std::uint64_t pipeline_set_stack_size = 0;
};
OptixCallCounts optix_call_counts();

// The OptiX objects alive now: device contexts, modules, program groups and pipelines.
struct OptixObjectCounts {
    std::uint64_t contexts = 0;
    std::uint64_t modules = 0;
    std::uint64_t program_groups = 0;
    std::uint64_t pipelines = 0;
};
OptixObjectCounts optix_object_counts();

// Launch indices (width x height x depth) one optixLaunch may run: OptiX's 2^30 unless a test has lowered
// it, so that the backend's launch planning cuts small grids into several launches; a launch above it
// is refused. 0 restores 2^30.
std::uint64_t launch_index_limit();
void set_launch_index_limit(std::uint64_t indices);

}  // namespace vorn::emulation
