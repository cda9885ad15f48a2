#pragma once
// The cause a failed CUDA call reports on a machine without a usable CUDA device: the CUDA runtime's
// error text, or, in a module built without the CUDA toolkit, that fact. Empty when a device answers,
// and the tests that need its absence skip.
#include <cstdlib>
#include <optional>
#include <string>

#if VORN_HAS_CUDA
#include <cuda_runtime_api.h>
#endif

namespace vorn_test {

// Test builds whose CUDA and OptiX run on the host-emulated device switch it off for the rest of the
// process (ctest runs each test in its own): "absent" leaves no CUDA device, "no-optix" a driver without
// OptiX. Other builds ignore the variable.
inline void switch_off_emulated_device(const char* how) { setenv("VORN_EMULATED_DEVICE", how, 1); }

inline std::optional<std::string> absent_device_cause() {
    switch_off_emulated_device("absent");
#if VORN_HAS_CUDA
    void* probe = nullptr;
    const cudaError_t error = cudaMalloc(&probe, 4);
    if (error == cudaSuccess) {
        cudaFree(probe);
        return std::nullopt;
    }
    return std::string(cudaGetErrorString(error));
#else
    return std::string("this module was built without CUDA");
#endif
}

}  // namespace vorn_test
