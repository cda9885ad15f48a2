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
//   DeviceArray<float, SifLabels> top(n);  top.upload(host);  ...  top.download(out);
//
// A launcher validates and sizes everything first, constructs its arrays in a fixed order, uploads,
// launches on the legacy default stream, checks the launch once, synchronises, checks again and
// downloads; leaving scope frees every array, on the failure paths as well. Every kernel is launched
// through launch_kernel.
#include <cuda_runtime_api.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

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

#if !defined(__CUDACC__)
// The host-emulated device's launch: body(context) once for each thread of the grid, with the thread's
// coordinates set; an invalid shape becomes the calling thread's last error, as a launch's does.
void run_host_grid(const LaunchShape& shape, void (*body)(void*), void* context);
#endif

// `kernel<<<blocks, threads, 0, stream>>>(args...)` under nvcc; a loop over the grid when the unit is
// compiled for the host-emulated device.
template <typename... Params, typename... Args>
void launch_kernel(void (*kernel)(Params...), const LaunchShape& shape, Args&&... args) {
#if defined(__CUDACC__)
    kernel<<<shape.blocks, shape.threads, 0, shape.stream>>>(std::forward<Args>(args)...);
#else
    const auto thread = [&] { kernel(args...); };
    run_host_grid(shape, [](void* context) { (*static_cast<decltype(thread)*>(context))(); },
                  const_cast<void*>(static_cast<const void*>(&thread)));
#endif
}

// Returns on cudaSuccess; otherwise throws std::runtime_error "<label>: <CUDA error string>".
inline void kernel_host_check(cudaError_t error, const char* label) {
    if (error == cudaSuccess) return;
    throw std::runtime_error(std::string(label) + ": " + cudaGetErrorString(error));
}

template <typename T, typename Labels>
class DeviceArray {
public:
    explicit DeviceArray(std::uint64_t element_count) : count(element_count) {
        void* allocation = nullptr;
        kernel_host_check(cudaMalloc(&allocation, bytes()), Labels::allocation);
        data = static_cast<T*>(allocation);
    }
    ~DeviceArray() {
        if (data != nullptr) (void)cudaFree(data);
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
