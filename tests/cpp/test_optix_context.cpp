// The OptiX context's texts, the two result checks of the backend and the CUDA kernel-hosting owner.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "optix/checks.h"
#include "optix/optix_context.h"
#include "device_absence.h"

#if VORN_HAS_CUDA
#include "optix/cuda/kernel_hosting.h"
#endif

namespace {

// Takes any callable and hands back the text of what it throws, so type and message can be tested
// separately. If nothing is thrown, the fixed text returned makes the caller's comparison fail
// visibly. Exceptions not derived from std::exception pass through.
std::string thrown_message(auto&& call) {
    try {
        call();
    } catch (const std::exception& e) {  // out of memory is an OutOfMemory (a std::bad_alloc), the rest runtime errors
        return e.what();
    }
    return "(nothing thrown)";
}

TEST(OptixInitError, DescriptionsAreTheFixedTexts) {
    // The three escaped bytes are the UTF-8 form of an em dash. A hex escape takes in as many hex
    // digits as follow it, and the space after the last one ends it.
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {7052, "OPTIX_ERROR_CUDA_NOT_INITIALIZED \xE2\x80\x94 CUDA context not ready."},
        {7400, "OPTIX_ERROR_NOT_COMPATIBLE \xE2\x80\x94 driver does not support OptiX. Install/update the NVIDIA "
               "display driver."},
        {7801, "OPTIX_ERROR_UNSUPPORTED_ABI_VERSION \xE2\x80\x94 driver does not support the OptiX 9.1 ABI. Update "
               "to the latest NVIDIA driver (R580+)."},
        {7802, "OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH \xE2\x80\x94 driver/SDK ABI mismatch. Update to the latest "
               "NVIDIA driver (R580+)."},
        {7804, "OPTIX_ERROR_LIBRARY_NOT_FOUND \xE2\x80\x94 nvoptix.dll not found. Reinstall the NVIDIA display "
               "driver (not just CUDA)."},
        {7805, "OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND \xE2\x80\x94 driver is too old for the OptiX SDK this build was "
               "compiled against. Update to the latest NVIDIA Studio/Game Ready driver (R580+)."},
        {0, "(unrecognized OptiX init error code)"},
        {7001, "(unrecognized OptiX init error code)"},
        {-7804, "(unrecognized OptiX init error code)"},
    };
    // The fallback text covers success (0), a genuine OptiX error that is not in the list (7001)
    // and a negated known code, so the lookup must match the signed value exactly.
    for (const auto& c : cases) EXPECT_STREQ(vorn::describe_optix_init_error(c.code), c.text) << c.code;
}

TEST(OptixInitError, FailureMessageCarriesCodeAndDescription) {
    EXPECT_EQ(vorn::optix_init_failure_message(7804),
              "Failed to initialize OptiX (code 7804): OPTIX_ERROR_LIBRARY_NOT_FOUND \xE2\x80\x94 nvoptix.dll not "
              "found. Reinstall the NVIDIA display driver (not just CUDA).");
}

TEST(OptixDeviceSelection, NoDriverAtAllIsNotReportedAsAnOldDriver) {
    // the CUDA runtime reports a machine without any driver as one whose driver is too old
    EXPECT_EQ(vorn::cuda_device_failure_message("CUDA driver version is insufficient for CUDA runtime version", 0),
              "Failed to set CUDA device: no NVIDIA driver or GPU was found");
    // With a version above 0 the same text is true and is kept: 11040 denotes a driver for CUDA
    // 11.4.
    EXPECT_EQ(vorn::cuda_device_failure_message("CUDA driver version is insufficient for CUDA runtime version", 11040),
              "Failed to set CUDA device: CUDA driver version is insufficient for CUDA runtime version");
    EXPECT_EQ(vorn::cuda_device_failure_message("invalid device ordinal", 13000),
              "Failed to set CUDA device: invalid device ordinal");
    // the driver's version itself could not be read
    EXPECT_EQ(vorn::cuda_device_failure_message("no CUDA-capable device is detected", -1),
              "Failed to set CUDA device: no CUDA-capable device is detected");
}

TEST(OptixLog, OnlyFatalAndErrorMessagesPrint) {
    EXPECT_EQ(vorn::optix_log_line(2, "PIPELINE", "link failed"), "[OptiX][PIPELINE] link failed\n");
    // An empty tag and message still keep the brackets, the space and the newline.
    EXPECT_EQ(vorn::optix_log_line(1, "", ""), "[OptiX][] \n");
    // Levels 3 and 4 yield no line at all, which differs from yielding an empty one.
    EXPECT_FALSE(vorn::optix_log_line(3, "DISKCACHE", "warning").has_value());
    EXPECT_FALSE(vorn::optix_log_line(4, "PRINT", "note").has_value());
}

TEST(OptixChecks, OptixFailureNamesOperationAndDecimalCode) {
    EXPECT_NO_THROW(vorn::optix::optix_check(OPTIX_SUCCESS, "gas build"));
    EXPECT_EQ(thrown_message([] { vorn::optix::optix_check(OPTIX_ERROR_INVALID_VALUE, "gas build"); }),
              "OptiX: gas build (7001)");
    // A value outside the enumeration is still printed as a signed decimal number, not looked up
    // by name.
    EXPECT_EQ(thrown_message([] { vorn::optix::optix_check(static_cast<OptixResult>(-3), "pg_lidar"); }),
              "OptiX: pg_lidar (-3)");
}

#if VORN_HAS_CUDA

TEST(OptixChecks, CudaFailureNamesOperationAndCudaText) {
    EXPECT_NO_THROW(vorn::optix::cuda_check(cudaSuccess, "mesh verts"));
    // The expected text is asked from the runtime, so the test does not depend on its wording in a
    // given version.
    EXPECT_EQ(thrown_message([] { vorn::optix::cuda_check(cudaErrorMemoryAllocation, "mesh verts"); }),
              std::string("CUDA: mesh verts - ") + cudaGetErrorString(cudaErrorMemoryAllocation));
    EXPECT_EQ(thrown_message([] { vorn::optix::cuda_check(cudaErrorInvalidValue, "sbt hg"); }),
              std::string("CUDA: sbt hg - ") + cudaGetErrorString(cudaErrorInvalidValue));
}

// Passed as a template argument to DeviceArray, which takes the label of a failed step from here;
// the test at the end checks the one for allocation.
struct ProbeLabels {
    static constexpr const char* allocation = "cudaMalloc probe";
    static constexpr const char* upload = "cudaMemcpy probe H2D";
    static constexpr const char* download = "cudaMemcpy probe D2H";
    static constexpr const char* zero = "cudaMemset probe";
};

TEST(KernelHosting, LaunchShapeRoundsUpToWholeBlocks) {
    // The block size is 128 and the division rounds up: 128 elements fit in one block, 129 need
    // two, and an empty range needs none.
    EXPECT_EQ(vorn::cuda::kernel_block_count(0), 0);
    EXPECT_EQ(vorn::cuda::kernel_block_count(1), 1);
    EXPECT_EQ(vorn::cuda::kernel_block_count(128), 1);
    EXPECT_EQ(vorn::cuda::kernel_block_count(129), 2);
}

TEST(KernelHosting, FailureReadsLabelColonCudaText) {
    EXPECT_NO_THROW(vorn::cuda::kernel_host_check(cudaSuccess, "SIF assembly kernel launch"));
    // Kernel hosts put the step's label first, followed by a colon, without the CUDA prefix and
    // dash used by cuda_check.
    EXPECT_EQ(thrown_message(
                  [] { vorn::cuda::kernel_host_check(cudaErrorLaunchFailure, "SIF assembly kernel execution"); }),
              std::string("SIF assembly kernel execution: ") + cudaGetErrorString(cudaErrorLaunchFailure));
}

// Out of memory is a MemoryError at any step of a kernel unit's host (a launch's local memory, a copy's
// staging) with the step's label; a refused allocation names its array and size, and only that error does.
TEST(KernelHosting, OutOfMemoryIsAnOutOfMemory) {
    // Held in a lambda because it runs twice, once to check the exception type and once for its
    // message.
    const auto launch = [] { vorn::cuda::kernel_host_check(cudaErrorMemoryAllocation, "fixed energy kernel launch"); };
    EXPECT_THROW(launch(), vorn::OutOfMemory);
    EXPECT_EQ(thrown_message(launch),
              std::string("fixed energy kernel launch: ") + cudaGetErrorString(cudaErrorMemoryAllocation));
    const auto refused = [] { vorn::optix::throw_if_allocation_refused(cudaErrorMemoryAllocation, "SIF source", 4096); };
    EXPECT_THROW(refused(), vorn::OutOfMemory);
    // The size is written in decimal units: 4096 bytes are 4.096 kB, rounded to 4.1.
    EXPECT_EQ(thrown_message(refused), "CUDA: SIF source - out of memory (4.1 kB)");
    // Other errors pass through without an exception, so the caller still has to check them.
    EXPECT_NO_THROW(vorn::optix::throw_if_allocation_refused(cudaErrorInvalidValue, "SIF source", 4096));
    // Peeking reads the runtime's last error without clearing it. The codes above were passed in
    // as plain values, so no error may be pending.
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
}

TEST(KernelHosting, FailedAllocationThrowsWithTheUnitsLabel) {
    vorn_test::switch_off_emulated_device("absent");
    void* probe = nullptr;
    // A real 4-byte allocation decides whether a device is usable, and its error code supplies the
    // text expected below.
    const cudaError_t error = cudaMalloc(&probe, 4);
    if (error == cudaSuccess) {
        // Freed before the skip, which returns from the test.
        cudaFree(probe);
        GTEST_SKIP() << "this machine has a CUDA device";
    }
    // The constructor allocates, so it is expected to fail with the same error as the probe and to
    // report it under the allocation label.
    EXPECT_EQ(thrown_message([] { vorn::cuda::DeviceArray<float, ProbeLabels> array(16, "probe"); }),
              std::string("cudaMalloc probe: ") + cudaGetErrorString(error));
}

#endif

}  // namespace
