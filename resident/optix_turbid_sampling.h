#pragma once
// Native Turbid sampling on the OptiX backend: the caller's PTX module with the kernel
// turbidSamplingCandidates, loaded through the CUDA driver API for one sampling run, and one batch of
// candidates per call. The driver API is reached through a table of entry points, resolved from the
// driver the CUDA runtime has opened (the module never links the driver library).
#include <cstdint>
#include <span>
#include <string>

#include "resident/turbid_sampling_driver.h"
#include "turbid/domain.h"
#include "turbid/sampling_plan.h"

#if VORN_HAS_CUDA
#include <cuda.h>
#else
// The driver API's types, for builds without the CUDA toolkit (the table then cannot be resolved).
typedef enum cudaError_enum { CUDA_SUCCESS = 0, CUDA_ERROR_OUT_OF_MEMORY = 2 } CUresult;
typedef unsigned long long CUdeviceptr;
typedef struct CUmod_st* CUmodule;
typedef struct CUfunc_st* CUfunction;
typedef struct CUstream_st* CUstream;
typedef enum CUjit_option_enum { CU_JIT_MAX_REGISTERS = 0 } CUjit_option;
#endif

namespace vorn {
class OptiXContext;
}

namespace vorn::optix {

// The driver API entry points the sampler calls (cuModuleLoadDataEx, cuModuleGetFunction, cuModuleUnload,
// cuMemAlloc, cuMemFree, cuMemcpyHtoDAsync, cuMemcpyDtoHAsync, cuLaunchKernel, cuStreamSynchronize,
// cuGetErrorName, cuGetErrorString), in that order.
struct CudaDriverApi {
    CUresult (*module_load_data_ex)(CUmodule*, const void*, unsigned int, CUjit_option*, void**) = nullptr;
    CUresult (*module_get_function)(CUfunction*, CUmodule, const char*) = nullptr;
    CUresult (*module_unload)(CUmodule) = nullptr;
    CUresult (*mem_alloc)(CUdeviceptr*, std::size_t) = nullptr;
    CUresult (*mem_free)(CUdeviceptr) = nullptr;
    CUresult (*memcpy_htod_async)(CUdeviceptr, const void*, std::size_t, CUstream) = nullptr;
    CUresult (*memcpy_dtoh_async)(void*, CUdeviceptr, std::size_t, CUstream) = nullptr;
    CUresult (*launch_kernel)(CUfunction, unsigned int, unsigned int, unsigned int, unsigned int, unsigned int,
                               unsigned int, unsigned int, CUstream, void**, void**) = nullptr;
    CUresult (*stream_synchronize)(CUstream) = nullptr;
    CUresult (*get_error_name)(CUresult, const char**) = nullptr;
    CUresult (*get_error_string)(CUresult, const char**) = nullptr;
};

// The process's table, resolved on first use from the driver of the current CUDA context; throws
// std::runtime_error "OptiX CUDA Turbid sampling: driver entry point <name> is unavailable" when the
// driver lacks one (and, in a build without CUDA, "...: this module was built without CUDA").
const CudaDriverApi& cuda_driver_api();

// Returns for CUDA_SUCCESS; otherwise throws std::runtime_error
// "OptiX CUDA Turbid sampling: <operation> failed (<name>: <description>)", each text "unknown" when the
// driver gives none; vorn::OutOfMemory (MemoryError) with that text for CUDA_ERROR_OUT_OF_MEMORY.
void check_cuda_driver(const CudaDriverApi& api, CUresult result, const std::string& operation);

// The whole PTX text at `path`, read once. A path that cannot be opened throws "OptiX Turbid sampling PTX
// is missing: <path>. No fallback was performed."; anything but a regular file, a file above the program
// size cap or text holding a NUL byte throws "OptiX Turbid sampling PTX is invalid: <path>. No fallback
// was performed."; any other text than the turbid_sampling.ptx this module was built with throws "OptiX
// Turbid sampling PTX differs from the program built with this module: <path>. No fallback was
// performed." All before any driver call. The path is used as given: no search, no expansion.
std::string read_turbid_sampling_ptx(const std::string& path);

// Largest PTX file the sampler reads.
inline constexpr std::uint64_t kMaxTurbidSamplingPtxBytes = 64ull << 20;

// The loaded module of one sampling run; unloaded when destroyed.
class TurbidSamplingModule {
public:
    // Reads the PTX, loads it and looks up turbidSamplingCandidates; a failed step leaves no module.
    TurbidSamplingModule(const CudaDriverApi& api, CUstream stream, const std::string& ptx_path);
    ~TurbidSamplingModule();
    TurbidSamplingModule(const TurbidSamplingModule&) = delete;
    TurbidSamplingModule& operator=(const TurbidSamplingModule&) = delete;

    // Candidate first_index + j of the owner's stream into candidates[j], for every j: one launch of
    // ceil(n / 128) blocks of 128 threads on the stream, the five batch arrays freed on every path.
    void generate_candidates(const turbid::TurbidOwnerSamplingPlan& owner, std::uint32_t first_index,
                             std::span<turbid::TurbidCandidate> candidates);

private:
    const CudaDriverApi* api_;
    CUstream stream_ = nullptr;
    CUmodule module_ = nullptr;
    CUfunction function_ = nullptr;
};

// The sample set of a descriptor drawn by the PTX at ptx_path on the context's stream.
turbid::TurbidSampleSet run_native_sampling(const OptiXContext& context, const std::string& ptx_path,
                                            const turbid::TurbidDomainDescriptor& descriptor);

// The same over a given driver table and stream (the module's host logic, without a device).
turbid::TurbidSampleSet run_native_sampling(const CudaDriverApi& api, CUstream stream, const std::string& ptx_path,
                                            const turbid::TurbidDomainDescriptor& descriptor);

}  // namespace vorn::optix
