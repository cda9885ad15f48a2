/*
 * Turns the status codes of OptiX and CUDA calls into exceptions that name the failed operation,
 * with memory exhaustion thrown as OutOfMemory so that callers can tell it from other failures.
 * For an allocation, throw_if_allocation_refused has to run before cuda_check, which would
 * otherwise throw first, without the size.
 */
#include "optix/checks.h"

#include <stdexcept>
#include <string>

#include "module/out_of_memory.h"

namespace vorn::optix {

std::string refused_allocation_text(const char* what, std::uint64_t bytes) {
    return std::string("CUDA: ") + what + " - out of memory (" + memory_size_text(bytes) + ")";
}

void optix_check(OptixResult result, const char* what) {
    if (result == OPTIX_SUCCESS) return;
    const std::string text = std::string("OptiX: ") + what + " (" + std::to_string(static_cast<int>(result)) + ")";
    if (result == OPTIX_ERROR_HOST_OUT_OF_MEMORY || result == OPTIX_ERROR_DEVICE_OUT_OF_MEMORY) throw OutOfMemory(text);
    throw std::runtime_error(text);
}

#if VORN_HAS_CUDA
void cuda_check(cudaError_t error, const char* what) {
    if (error == cudaSuccess) return;
    // handled here: read off the runtime's last error, which would otherwise poison the next launch check
    (void)cudaGetLastError();
    const std::string text = std::string("CUDA: ") + what + " - " + cudaGetErrorString(error);
    if (error == cudaErrorMemoryAllocation) throw OutOfMemory(text);
    throw std::runtime_error(text);
}

void throw_if_allocation_refused(cudaError_t error, const char* what, std::uint64_t bytes) {
    // Success and other errors return here with the runtime's last error untouched, so the caller
    // must still check the same code.
    if (error != cudaErrorMemoryAllocation) return;
    (void)cudaGetLastError();
    throw OutOfMemory(refused_allocation_text(what, bytes));
}
#endif

}  // namespace vorn::optix
