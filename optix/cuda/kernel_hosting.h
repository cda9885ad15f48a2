#pragma once
// What every CUDA translation unit built into the module shares: the owner of one device allocation,
// the failure wording of its launchers and the launch shape. Each unit names its own failure labels
// in a labels type declared in its unnamed namespace, which keeps its DeviceArray file-local (a unit
// declares only the labels it uses):
//
//   struct SifLabels {
//       static constexpr const char* allocation = "cudaMalloc SIF";
//       static constexpr const char* upload = "cudaMemcpy SIF H2D";
//       static constexpr const char* download = "cudaMemcpy SIF D2H";
//       static constexpr const char* zero = "cudaMemset SIF";
//   };
//   DeviceArray<float, SifLabels> top(n, "SIF absorbed top");  top.upload(host);  ...  top.download(out);
//
// An allocation the device refuses for want of memory throws vorn::OutOfMemory (MemoryError) naming the
// array and its size; every other failure a std::runtime_error with the unit's label.
//
// A launcher validates and sizes everything first, constructs its arrays in a fixed order, uploads,
// launches on the legacy default stream, checks the status the launch returns, synchronises, checks again
// and downloads; leaving scope frees every array, on the failure paths as well. Every kernel is launched
// through launch_kernel.
//
// The CUDA runtime keeps the error of a failed call as the thread's last error until cudaGetLastError
// reads it (a sticky error, one that leaves the context unusable, stays for good). Whoever handles an
// error reads it off there (consume_handled_error; kernel_host_check does), and launch_kernel reads it
// right after its launch: no later launch check reports an error it did not cause.
#include <cuda_runtime_api.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "module/out_of_memory.h"
#include "optix/checks.h"

namespace vorn::cuda {

constexpr int kernel_block_size = 128;

// Blocks of kernel_block_size threads for n work items, in 32-bit arithmetic: ceil(n / block) without
// forming n + block - 1, which would overflow for counts near 2^31.
constexpr int kernel_block_count(int n) { return n / kernel_block_size + (n % kernel_block_size != 0 ? 1 : 0); }

// The grid of one kernel launch and the stream it is queued on (0: the legacy default stream).
struct LaunchShape {
    dim3 blocks;
    dim3 threads;
    cudaStream_t stream = nullptr;
};

// Reads a handled error off the runtime's last error: `error` is what a runtime call returned, and the
// runtime recorded it as well. Nothing to do on cudaSuccess.
inline void consume_handled_error(cudaError_t error) {
    if (error != cudaSuccess) (void)cudaGetLastError();
}

#if !defined(__CUDACC__)
// The host-emulated device's launch: body(context) once for each thread of the grid, with the thread's
// coordinates set. Returns the launch's status; an invalid shape is also recorded as the calling
// thread's last error, as a launch's is.
cudaError_t run_host_grid(const LaunchShape& shape, void (*body)(void*), void* context);
#endif

// Queues `kernel` over `shape` with `args` converted to its parameters (cudaLaunchKernel under nvcc; a loop
// over the grid when the unit is compiled for the host-emulated device) and returns the launch's status:
// cudaSuccess, or what refused the launch (an invalid shape, a sticky error of the context). The
// runtime's error state is read right after the launch, so the launch's error is handed back here and
// nowhere else. What the kernel does is reported by the next synchronising call.
template <typename... Params, typename... Args>
[[nodiscard]] cudaError_t launch_kernel(void (*kernel)(Params...), const LaunchShape& shape, Args&&... args) {
#if defined(__CUDACC__)
    std::tuple<Params...> values(std::forward<Args>(args)...);
    const cudaError_t status = std::apply(
        [&](Params&... value) {
            void* arguments[] = {static_cast<void*>(&value)..., nullptr};
            return cudaLaunchKernel(reinterpret_cast<const void*>(kernel), shape.blocks, shape.threads, arguments, 0,
                                    shape.stream);
        },
        values);
#else
    const auto thread = [&] { kernel(args...); };
    const cudaError_t status = run_host_grid(shape, [](void* context) { (*static_cast<decltype(thread)*>(context))(); },
                                             const_cast<void*>(static_cast<const void*>(&thread)));
#endif
    (void)cudaGetLastError();
    return status;
}

// Returns on cudaSuccess; otherwise reads the error off the runtime's last error and throws
// std::runtime_error "<label>: <CUDA error string>", vorn::OutOfMemory (MemoryError) with that text when
// the device had no memory for the step (a launch's local memory, a copy's staging).
inline void kernel_host_check(cudaError_t error, const char* label) {
    if (error == cudaSuccess) return;
    consume_handled_error(error);
    const std::string text = std::string(label) + ": " + cudaGetErrorString(error);
    if (error == cudaErrorMemoryAllocation) throw OutOfMemory(text);
    throw std::runtime_error(text);
}

template <typename T, typename Labels>
class DeviceArray {
public:
    // `what` names the array in the message of a refused allocation.
    DeviceArray(std::uint64_t element_count, const char* what) : count(element_count) {
        void* allocation = nullptr;
        const cudaError_t error = cudaMalloc(&allocation, bytes());
        optix::throw_if_allocation_refused(error, what, bytes());
        kernel_host_check(error, Labels::allocation);
        data = static_cast<T*>(allocation);
    }
    ~DeviceArray() {
        if (data != nullptr) consume_handled_error(cudaFree(data));
    }
    DeviceArray(const DeviceArray&) = delete;
    DeviceArray& operator=(const DeviceArray&) = delete;

    // `host` holds at least `count` elements.
    void upload(const T* host) const {
        kernel_host_check(cudaMemcpy(data, host, bytes(), cudaMemcpyHostToDevice), Labels::upload);
    }
    void download(T* host) const {
        kernel_host_check(cudaMemcpy(host, data, bytes(), cudaMemcpyDeviceToHost), Labels::download);
    }
    void zero() const { kernel_host_check(cudaMemset(data, 0, bytes()), Labels::zero); }

    std::uint64_t bytes() const { return count * sizeof(T); }

    T* data = nullptr;
    std::uint64_t count = 0;
};

}  // namespace vorn::cuda
