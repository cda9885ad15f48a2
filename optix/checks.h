#pragma once
// The two result checks of the OptiX backend. Every checked CUDA and OptiX call of the scene manager,
// the simulator and the workflows names its operation (and buffer) in `what`.
#include <cstdint>
#include <string>

#include "optix/optix_api/optix_types.h"

#if VORN_HAS_CUDA
#include <cuda_runtime_api.h>
#endif

namespace vorn::optix {

// What a refused device allocation says, here and in the kernel units' hosts:
// "CUDA: <what> - out of memory (<size>)", the size as memory_size_text writes it.
std::string refused_allocation_text(const char* what, std::uint64_t bytes);

// Returns on OPTIX_SUCCESS; otherwise throws std::runtime_error
// "OptiX: <what> (<decimal result code>)", vorn::OutOfMemory (MemoryError) for a host or device out of memory.
void optix_check(OptixResult result, const char* what);

#if VORN_HAS_CUDA
// Returns on cudaSuccess; otherwise reads the error off the runtime's last error (where the failed call
// recorded it: a handled error must not reach the next launch check) and throws std::runtime_error
// "CUDA: <what> - <CUDA error string>", vorn::OutOfMemory (MemoryError) for an allocation refused.
void cuda_check(cudaError_t error, const char* what);
// Returns unless `error`, what an allocation of `bytes` for `what` returned, is its refusal for want of
// memory, which is read off the runtime's last error and thrown as vorn::OutOfMemory (MemoryError) with
// refused_allocation_text. Any other error is left to the caller's own check.
void throw_if_allocation_refused(cudaError_t error, const char* what, std::uint64_t bytes);
#endif

}  // namespace vorn::optix
