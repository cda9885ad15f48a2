#include "optix/checks.h"

#include <stdexcept>
#include <string>

namespace vorn::optix {

void optix_check(OptixResult result, const char* what) {
    if (result == OPTIX_SUCCESS) return;
    throw std::runtime_error(std::string("OptiX: ") + what + " (" + std::to_string(static_cast<int>(result)) + ")");
}

#if VORN_HAS_CUDA
void cuda_check(cudaError_t error, const char* what) {
    if (error == cudaSuccess) return;
    // handled here: read off the runtime's last error, which would otherwise poison the next launch check
    (void)cudaGetLastError();
    throw std::runtime_error(std::string("CUDA: ") + what + " - " + cudaGetErrorString(error));
}
#endif

}  // namespace vorn::optix
