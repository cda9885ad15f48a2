/*
 * Owns one block of CUDA device memory and copies bytes between it, the host and other device
 * buffers. Pointer and byte count change together, so a moved-from or released owner holds null
 * and zero. allocate has to come before the copies, which add their offset to the pointer without
 * comparing the range with the stored size. CUDA results are checked under the caller's label,
 * except in release, which must not throw. A second set of bodies serves builds without CUDA.
 */
#include "optix/device_memory.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "optix/checks.h"

namespace vorn::optix {

DeviceMemory::DeviceMemory(DeviceMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

DeviceMemory& DeviceMemory::operator=(DeviceMemory&& other) noexcept {
    // Without this test a self-move would free the block and then take back the nulled members.
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

#if VORN_HAS_CUDA

void DeviceMemory::allocate(std::uint64_t bytes, const char* label) {
    void* allocation = nullptr;
    // refused: the current allocation stays
    const cudaError_t error = cudaMalloc(&allocation, bytes);
    throw_if_allocation_refused(error, label, bytes);
    cuda_check(error, label);
    // Past both checks nothing can throw, so the old block is freed only once its successor
    // exists.
    release();
    data_ = allocation;
    bytes_ = bytes;
}

void DeviceMemory::upload(const void* host, std::uint64_t bytes, const char* label, std::uint64_t offset) const {
    cuda_check(cudaMemcpy(static_cast<char*>(data_) + offset, host, bytes, cudaMemcpyHostToDevice), label);
}

void DeviceMemory::upload_async(const void* host, std::uint64_t bytes, std::uint64_t offset, CUstream stream,
                                const char* label) const {
    cuda_check(cudaMemcpyAsync(static_cast<char*>(data_) + offset, host, bytes, cudaMemcpyHostToDevice, stream),
               label);
}

void DeviceMemory::download(void* host, std::uint64_t bytes, const char* label, std::uint64_t offset) const {
    cuda_check(cudaMemcpy(host, static_cast<const char*>(data_) + offset, bytes, cudaMemcpyDeviceToHost), label);
}

void DeviceMemory::fill(int value, const char* label) const { cuda_check(cudaMemset(data_, value, bytes_), label); }

void DeviceMemory::copy_from_device(const void* source, std::uint64_t bytes, std::uint64_t offset,
                                    const char* label) const {
    cuda_check(cudaMemcpy(static_cast<char*>(data_) + offset, source, bytes, cudaMemcpyDeviceToDevice), label);
}

void DeviceMemory::free_checked(const char* label) {
    if (data_ == nullptr) return;
    // Ownership is dropped before the free is checked, so if cuda_check throws, the destructor
    // finds null and does not free the same address again.
    void* allocation = std::exchange(data_, nullptr);
    bytes_ = 0;
    cuda_check(cudaFree(allocation), label);
}

void DeviceMemory::release() noexcept {
    // cudaGetLastError also resets the stored error, so a failed free here does not surface in a
    // later query of the last error.
    if (data_ != nullptr && cudaFree(data_) != cudaSuccess) (void)cudaGetLastError();
    data_ = nullptr;
    bytes_ = 0;
}

void synchronize_stream(CUstream stream, const char* label) {
    cuda_check(cudaStreamSynchronize(stream), label);
}

void synchronize_device(const char* label) { cuda_check(cudaDeviceSynchronize(), label); }

#else

// Built without the CUDA toolkit no OptiX context, hence no scene manager, can exist; these keep the
// failure form should one be reached.
namespace {
[[noreturn]] void without_cuda(const char* label) {
    throw std::runtime_error(std::string("CUDA: ") + label + " - this module was built without CUDA");
}
}  // namespace

void DeviceMemory::allocate(std::uint64_t, const char* label) { without_cuda(label); }
void DeviceMemory::upload(const void*, std::uint64_t, const char* label, std::uint64_t) const { without_cuda(label); }
void DeviceMemory::upload_async(const void*, std::uint64_t, std::uint64_t, CUstream, const char* label) const {
    without_cuda(label);
}
void DeviceMemory::download(void*, std::uint64_t, const char* label, std::uint64_t) const { without_cuda(label); }
void DeviceMemory::fill(int, const char* label) const { without_cuda(label); }
void DeviceMemory::copy_from_device(const void*, std::uint64_t, std::uint64_t, const char* label) const {
    without_cuda(label);
}
// allocate always throws in this build, so the pointer is null and no free can fail.
void DeviceMemory::free_checked(const char*) { release(); }
void DeviceMemory::release() noexcept {
    data_ = nullptr;
    bytes_ = 0;
}
void synchronize_stream(CUstream, const char* label) { without_cuda(label); }
void synchronize_device(const char* label) { without_cuda(label); }

#endif

}  // namespace vorn::optix
