#pragma once
// What the stand-ins of the host-emulated device (CUDA runtime, CUDA driver entry points, OptiX) share:
// the allocation table, device faults and their report at the next synchronising call, and the worker
// threads launches run on.
#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

#include "optix/emulation/emulated_device.h"

namespace vorn::emulation {

// --- device memory ---------------------------------------------------------------------------------
// A new allocation of `bytes` (null for none), or the allocation error; the bytes are not cleared.
cudaError_t allocate(void** pointer, std::size_t bytes);
// cudaErrorInvalidValue unless `pointer` is a live allocation (null is none and succeeds).
cudaError_t release(void* pointer);
// Called with each allocation's range as it is freed; the acceleration structures living in it die.
void on_release(std::function<void(const void* begin, std::size_t bytes)> hook);

// --- faults ------------------------------------------------------------------------------------------
// A fault of device code or of the emulated hardware while a launch runs: the launch ends and the next
// synchronising call reports `error`.
class DeviceFault : public std::runtime_error {
public:
    DeviceFault(const std::string& what, cudaError_t error) : std::runtime_error(what), error_(error) {}
    cudaError_t error() const { return error_; }

private:
    cudaError_t error_;
};
[[noreturn]] void fault(const std::string& what, cudaError_t error = cudaErrorLaunchFailure);
// Records a fault of a launch: written to standard error, kept for last_fault(), and reported once by the
// next synchronising call.
void report_fault(const std::string& what, cudaError_t error);
// The pending launch error (cudaSuccess when none), cleared by taking it.
cudaError_t take_pending_error();

// The error of the calling thread's last runtime call that records one (cudaGetLastError's), and setting it.
cudaError_t take_last_error();
cudaError_t peek_last_error();
cudaError_t set_last_error(cudaError_t error);

// cudaErrorNoDevice when the device is absent.
cudaError_t device_error();
// The calling thread's current device.
int current_device_of_thread();
void set_current_device_of_thread(int device);

// --- launches ----------------------------------------------------------------------------------------
// Runs body(i) for i in [0, count) on the worker threads, in chunks; a DeviceFault or other exception
// thrown by a body stops the work and is reported as a fault.
void parallel_for(std::uint64_t count, const std::function<void(std::uint64_t)>& body);
// Held by each kernel and OptiX launch: the device runs one launch at a time.
std::mutex& launch_mutex();

}  // namespace vorn::emulation
