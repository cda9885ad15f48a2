/*
 * Sets up and tears down the CUDA device, stream and OptiX device context that the rest of the
 * backend works with, and words the errors of that setup. The constructor selects the device,
 * reads its properties, creates the stream, loads the OptiX function table and creates the device
 * context, in that order, since the later calls work on the current device and through the loaded
 * table. A failed runtime call goes through `handled`, which clears the runtime's last error.
 * OptiX messages reach standard error through the log callback. Without CUDA the constructor
 * throws, so the other methods are only there to link.
 */
#include "optix/optix_context.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "optix/optix_api/loader.h"

#if VORN_HAS_CUDA
#include <cuda_runtime_api.h>
#endif

namespace vorn {

const char* describe_optix_init_error(int code) {
    switch (code) {
        case 7052: return "OPTIX_ERROR_CUDA_NOT_INITIALIZED — CUDA context not ready.";
        case 7400:
            return "OPTIX_ERROR_NOT_COMPATIBLE — driver does not support OptiX. Install/update the NVIDIA display "
                   "driver.";
        case 7801:
            return "OPTIX_ERROR_UNSUPPORTED_ABI_VERSION — driver does not support the OptiX 9.1 ABI. Update to the "
                   "latest NVIDIA driver (R580+).";
        case 7802:
            return "OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH — driver/SDK ABI mismatch. Update to the latest NVIDIA "
                   "driver (R580+).";
        case 7804:
            return "OPTIX_ERROR_LIBRARY_NOT_FOUND — nvoptix.dll not found. Reinstall the NVIDIA display driver (not "
                   "just CUDA).";
        case 7805:
            return "OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND — driver is too old for the OptiX SDK this build was compiled "
                   "against. Update to the latest NVIDIA Studio/Game Ready driver (R580+).";
        default: return "(unrecognized OptiX init error code)";
    }
}

// Only 0 selects the "no driver" text. A version of -1, which callers pass when it is unknown,
// keeps the runtime's own text, and a null text becomes an empty one.
std::string cuda_device_failure_message(const char* cuda_error_text, int driver_version) {
    if (driver_version == 0) return "Failed to set CUDA device: no NVIDIA driver or GPU was found";
    return std::string("Failed to set CUDA device: ") + (cuda_error_text ? cuda_error_text : "");
}

std::string optix_init_failure_message(int code) {
    return "Failed to initialize OptiX (code " + std::to_string(code) + "): " + describe_optix_init_error(code);
}

// Level 2 with tag "A" and message "b" gives "[OptiX][A] b" and a newline; level 3 gives no line.
// Null texts are replaced by empty ones, because building a std::string from a null pointer is
// undefined.
std::optional<std::string> optix_log_line(unsigned int level, const char* tag, const char* message) {
    if (level > 2) return std::nullopt;
    return std::string("[OptiX][") + (tag ? tag : "") + "] " + (message ? message : "") + "\n";
}

void optix_log_callback(unsigned int level, const char* tag, const char* message, void* /*callback_data*/) {
    const std::optional<std::string> line = optix_log_line(level, tag, message);
    if (!line) return;
    std::fputs(line->c_str(), stderr);
    std::fflush(stderr);
}

#if VORN_HAS_CUDA

namespace {

// A runtime call whose failure is handled where it is made: its error is read off the runtime's last
// error at once, so that no later launch check takes it for its own.
cudaError_t handled(cudaError_t error) {
    if (error != cudaSuccess) (void)cudaGetLastError();
    return error;
}

}  // namespace

OptiXContext::OptiXContext(int device_id, bool validation) : device_id_(device_id), validation_(validation) {
    const cudaError_t selected = handled(cudaSetDevice(device_id));
    if (selected != cudaSuccess) {
        // -1 means "version unknown". It is set again when the query fails, so that a 0 left
        // behind by the failed call is not reported as a missing driver.
        int driver_version = -1;
        if (handled(cudaDriverGetVersion(&driver_version)) != cudaSuccess) driver_version = -1;
        throw std::runtime_error(cuda_device_failure_message(cudaGetErrorString(selected), driver_version));
    }

    // Zeroed first: a failed query leaves an empty name and zero sizes rather than stack garbage.
    cudaDeviceProp properties{};
    (void)handled(cudaGetDeviceProperties(&properties, device_id));
    // strnlen stops at the end of the array, so a name that fills it without a terminator is still
    // read within bounds.
    name_.assign(properties.name, strnlen(properties.name, sizeof(properties.name)));
    total_global_mem_ = properties.totalGlobalMem;
    cc_major_ = properties.major;
    cc_minor_ = properties.minor;

    cudaStream_t stream = nullptr;
    if (handled(cudaStreamCreate(&stream)) != cudaSuccess) throw std::runtime_error("Failed to create CUDA stream");
    stream_ = stream;

    const OptixResult loaded = optix::load_function_table();
    // The destructor does not run for an object whose constructor throws, so from here on each
    // failure destroys the stream by hand before throwing.
    if (loaded != OPTIX_SUCCESS) {
        (void)handled(cudaStreamDestroy(stream_));
        throw std::runtime_error(optix_init_failure_message(static_cast<int>(loaded)));
    }

    OptixDeviceContextOptions options{};
    options.logCallbackFunction = &optix_log_callback;
    options.logCallbackData = nullptr;
    // Level 3 lets messages up to that level reach the callback; optix_log_line then drops those
    // above 2.
    options.logCallbackLevel = 3;
    options.validationMode =
        validation ? OPTIX_DEVICE_CONTEXT_VALIDATION_MODE_ALL : OPTIX_DEVICE_CONTEXT_VALIDATION_MODE_OFF;
    OptixDeviceContext created = nullptr;
    // CUDA context 0: the one current on this thread, which cudaSetDevice made the device's primary.
    const OptixResult result = optix::function_table().optixDeviceContextCreate(nullptr, &options, &created);
    if (result != OPTIX_SUCCESS) {
        (void)handled(cudaStreamDestroy(stream_));
        throw std::runtime_error(std::string("Failed to create OptiX device context: ") +
                                 optix::optix_result_name(result) + " — " + optix::optix_result_description(result));
    }
    // Stored only after success; until then the member stays null.
    context_ = created;
}

void OptiXContext::make_current() const {
    int current = -1;
    // Skips the selection when the device is already current. A failed query is not an error here:
    // it falls through to cudaSetDevice, whose result decides.
    if (handled(cudaGetDevice(&current)) == cudaSuccess && current == device_id_) return;
    const cudaError_t selected = handled(cudaSetDevice(device_id_));
    if (selected != cudaSuccess) {
        // The version is passed as unknown, so the message carries the runtime's text.
        throw std::runtime_error(cuda_device_failure_message(cudaGetErrorString(selected), -1));
    }
}

void OptiXContext::make_current_noexcept() const noexcept {
    int current = -1;
    // Failures are dropped, because this also runs from the destructor, where an exception would
    // end the process.
    if (handled(cudaGetDevice(&current)) != cudaSuccess || current != device_id_) {
        (void)handled(cudaSetDevice(device_id_));
    }
}

OptiXContext::~OptiXContext() {
    // A CUDA context does not survive fork; what a child inherited goes with the child.
    if (!owner_process_.is_current()) return;
    // The device is made current before the two releases, since the destroying thread may have
    // another one selected.
    make_current_noexcept();
    if (context_ != nullptr) (void)optix::function_table().optixDeviceContextDestroy(context_);
    if (stream_ != nullptr) (void)handled(cudaStreamDestroy(stream_));
}

std::int64_t OptiXContext::free_vram_mb() const {
    make_current_noexcept();  // the context's own device, whichever another context made current
    std::size_t free_bytes = 0;
    std::size_t total_bytes = 0;
    if (handled(cudaMemGetInfo(&free_bytes, &total_bytes)) != cudaSuccess) return 0;
    // The shift divides by 1048576 and rounds down: 1572864 free bytes give 1.
    return static_cast<std::int64_t>(free_bytes >> 20);
}

#else

// Built without the CUDA toolkit: no device can be selected, so no context can exist.
OptiXContext::OptiXContext(int device_id, bool validation) : device_id_(device_id), validation_(validation) {
    throw std::runtime_error("Failed to set CUDA device: this module was built without CUDA");
}

OptiXContext::~OptiXContext() = default;

void OptiXContext::make_current() const {}

void OptiXContext::make_current_noexcept() const noexcept {}

std::int64_t OptiXContext::free_vram_mb() const { return 0; }

#endif

}  // namespace vorn
