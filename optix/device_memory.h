#pragma once
// The owner of one device allocation of the OptiX backend: null until allocated, freed once its
// replacement is allocated, when it is released and when its owner is destroyed. Every checked call
// names its operation and buffer: failures read "CUDA: <label> - <CUDA error string>", and a refused
// allocation, a MemoryError, "CUDA: <label> - out of memory (<size>)".
//
// Replacing an allocation is transactional: the new one is allocated first, and only then is the old
// one freed and the new one taken, so a refused allocation leaves the owner as it was (its allocation
// and its size). The device holds both for that moment.
#include <cstdint>
#include <utility>
#include <vector>

#include "optix/optix_api/optix_types.h"

namespace vorn::optix {

class DeviceMemory {
public:
    DeviceMemory() = default;
    ~DeviceMemory() { release(); }
    DeviceMemory(DeviceMemory&& other) noexcept;
    DeviceMemory& operator=(DeviceMemory&& other) noexcept;
    DeviceMemory(const DeviceMemory&) = delete;
    DeviceMemory& operator=(const DeviceMemory&) = delete;

    // Allocates `bytes`, then frees the current allocation and takes the new one; a refused allocation
    // throws and leaves the current one (and its size) in place. The contents are not kept.
    void allocate(std::uint64_t bytes, const char* label);
    // Blocking copy of `bytes` from `host` to `offset` bytes into the allocation, which holds them.
    void upload(const void* host, std::uint64_t bytes, const char* label, std::uint64_t offset = 0) const;
    // The same copy queued on `stream`; `host` may be reused once this returns (pageable memory is
    // staged before the call returns).
    void upload_async(const void* host, std::uint64_t bytes, std::uint64_t offset, CUstream stream,
                      const char* label) const;
    // Blocking copy of `bytes` from `offset` bytes into the allocation to `host`.
    void download(void* host, std::uint64_t bytes, const char* label, std::uint64_t offset = 0) const;
    // Sets every byte of the allocation to `value`.
    void fill(int value, const char* label) const;
    void zero(const char* label) const { fill(0, label); }
    // Blocking device-to-device copy of `bytes` from `source` to `offset` bytes into the allocation.
    void copy_from_device(const void* source, std::uint64_t bytes, std::uint64_t offset, const char* label) const;
    // Allocates `bytes` (as allocate does) unless the allocation already has exactly that size.
    void ensure(std::uint64_t bytes, const char* label) {
        if (!data_ || bytes_ != bytes) allocate(bytes, label);
    }
    // Frees the allocation and reports a failed free.
    void free_checked(const char* label);
    // Frees the allocation; a failed free is read off the runtime's last error and otherwise ignored.
    void release() noexcept;

    // Replaces the allocation with a copy of `values` (an empty vector leaves none) once the copy is on
    // the device: a failed allocation or upload leaves the allocation as it was.
    template <typename T>
    void replace(const std::vector<T>& values, const char* allocation_label, const char* upload_label) {
        DeviceMemory fresh;
        if (!values.empty()) {
            const std::uint64_t bytes = values.size() * sizeof(T);
            fresh.allocate(bytes, allocation_label);
            fresh.upload(values.data(), bytes, upload_label);
        }
        *this = std::move(fresh);
    }

    CUdeviceptr pointer() const { return reinterpret_cast<CUdeviceptr>(data_); }
    // The device address as the launch records hold it.
    template <typename T>
    T* as() const {
        return static_cast<T*>(data_);
    }
    std::uint64_t bytes() const { return bytes_; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    void* data_ = nullptr;
    std::uint64_t bytes_ = 0;
};

// Waits for the work queued on `stream`, or on the whole device.
void synchronize_stream(CUstream stream, const char* label);
void synchronize_device(const char* label);

}  // namespace vorn::optix
