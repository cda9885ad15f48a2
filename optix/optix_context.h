#pragma once
// The root object of the OptiX/CUDA backend: one CUDA device made current for the constructing
// thread, one CUDA stream and one OptiX device context on that device's current CUDA context. Scene
// managers and simulators are built from it; CUDA work runs on the calling thread's current device, so
// every piece of work of an object built from a context first makes the context's device current
// (make_current): contexts on several devices, or a device_info call in between, do not move it.
#include <cstdint>
#include <optional>
#include <string>

#include "module/owner_process.h"
#include "optix/optix_api/optix_types.h"

namespace vorn {

class OptiXContext {
public:
    // Throws std::runtime_error "Failed to set CUDA device: ...", "Failed to create CUDA stream",
    // "Failed to initialize OptiX (code N): ..." or "Failed to create OptiX device context: ...";
    // nothing stays allocated when it throws. With `validation` the OptiX device context runs in
    // validation mode and every pipeline built from it raises stack-overflow and trace-depth exceptions
    // (slow; for finding faults of the device programs).
    explicit OptiXContext(int device_id, bool validation = false);
    ~OptiXContext();
    OptiXContext(const OptiXContext&) = delete;
    OptiXContext& operator=(const OptiXContext&) = delete;

    OptixDeviceContext context() const { return context_; }
    CUstream stream() const { return stream_; }
    std::int32_t device_id() const { return device_id_; }
    // Makes the context's device the calling thread's current device; throws std::runtime_error
    // "Failed to set CUDA device: ..." when it cannot. The noexcept form serves release paths.
    void make_current() const;
    void make_current_noexcept() const noexcept;
    bool validation() const { return validation_; }
    const OwnerProcess& owner_process() const { return owner_process_; }

    std::string device_name() const { return name_; }
    std::int64_t total_vram_mb() const { return static_cast<std::int64_t>(total_global_mem_ >> 20); }
    // Free memory of the context's device now, in whole MiB; 0 when the query fails.
    std::int64_t free_vram_mb() const;
    std::int32_t cc_major() const { return cc_major_; }
    std::int32_t cc_minor() const { return cc_minor_; }

private:
    OptixDeviceContext context_ = nullptr;
    CUstream stream_ = nullptr;
    std::int32_t device_id_ = 0;
    bool validation_ = false;
    std::string name_;
    std::uint64_t total_global_mem_ = 0;  // bytes
    std::int32_t cc_major_ = 0;
    std::int32_t cc_minor_ = 0;
    OwnerProcess owner_process_;
};

// The message of a failed device selection: "Failed to set CUDA device: " and the CUDA runtime's text,
// except when the runtime finds no driver at all (`driver_version` 0), which it reports as a driver too
// old for the runtime: then the text says that no NVIDIA driver or GPU was found.
std::string cuda_device_failure_message(const char* cuda_error_text, int driver_version);

// The explanation appended to "Failed to initialize OptiX (code N): ".
const char* describe_optix_init_error(int code);
std::string optix_init_failure_message(int code);

// The line the OptiX log callback writes to standard error for a message of `level`: fatal and error
// messages (level at most 2) only; warnings and everything above are dropped.
std::optional<std::string> optix_log_line(unsigned int level, const char* tag, const char* message);
// The log callback of every OptiX device context of the backend.
void optix_log_callback(unsigned int level, const char* tag, const char* message, void* callback_data);

}  // namespace vorn
