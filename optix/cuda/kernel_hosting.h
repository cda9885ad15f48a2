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
// downloads; leaving scope frees every array, on the failure paths as well.
#include <cuda_runtime_api.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vorn::cuda {

constexpr int kernel_block_size = 128;

// Blocks of kernel_block_size threads for n work items, in 32-bit arithmetic: ceil(n / block) without
// forming n + block - 1, which would overflow for counts near 2^31.
constexpr int kernel_block_count(int n) { return n / kernel_block_size + (n % kernel_block_size != 0 ? 1 : 0); }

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
