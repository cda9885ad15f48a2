/*
 * Lets kernel source written for the device compile as host C++, by supplying the names it uses
 * for coordinates, atomics and bit casts. run_host_grid sets the thread-local coordinates before
 * it calls the kernel body, which then reads them as on the device. The atomics work on plain
 * memory through std::atomic_ref and return the value from before the operation, as CUDA's do.
 * Their relaxed order makes each update indivisible but does not order other memory accesses
 * around it.
 */
#pragma once
// The prelude of device code compiled for the host-emulated device (kernels and OptiX programs): CUDA's
// host view of its qualifiers and vector types, the calling thread's kernel coordinates, and the device
// intrinsics the code names, as real atomics where the device's are.
#include <cuda_runtime.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>

// Set by the emulated device for each thread of a kernel's grid.
extern thread_local uint3 blockIdx;
// Changes before every call of the body, while the other three are set once per block.
extern thread_local uint3 threadIdx;
extern thread_local dim3 blockDim;
extern thread_local dim3 gridDim;

namespace vorn::emulation::device {

// The order in which workers add is not fixed, so floating-point sums may differ in the last
// digits between runs with several workers.
template <typename T>
T atomic_add(T* address, T value) {
    return std::atomic_ref<T>(*address).fetch_add(value, std::memory_order_relaxed);
}

template <typename T>
T atomic_max(T* address, T value) {
    std::atomic_ref<T> target(*address);
    T old = target.load(std::memory_order_relaxed);
    // A failed exchange reloads old, so the comparison is repeated against the current value. With
    // 5 stored and 9 offered, another thread's 7 makes the exchange fail; 7 < 9 tries again,
    // stores 9 and returns 7. Had it been 12, the loop would end without writing and return 12.
    while (old < value && !target.compare_exchange_weak(old, value, std::memory_order_relaxed)) {
    }
    return old;
}

template <typename T>
T atomic_min(T* address, T value) {
    std::atomic_ref<T> target(*address);
    T old = target.load(std::memory_order_relaxed);
    // The mirror of atomic_max: an equal or larger value writes nothing.
    while (value < old && !target.compare_exchange_weak(old, value, std::memory_order_relaxed)) {
    }
    return old;
}

}  // namespace vorn::emulation::device

inline float atomicAdd(float* address, float value) { return vorn::emulation::device::atomic_add(address, value); }
inline double atomicAdd(double* address, double value) { return vorn::emulation::device::atomic_add(address, value); }
inline int atomicAdd(int* address, int value) { return vorn::emulation::device::atomic_add(address, value); }
inline unsigned int atomicAdd(unsigned int* address, unsigned int value) {
    return vorn::emulation::device::atomic_add(address, value);
}
inline unsigned long long atomicAdd(unsigned long long* address, unsigned long long value) {
    return vorn::emulation::device::atomic_add(address, value);
}
inline int atomicMax(int* address, int value) { return vorn::emulation::device::atomic_max(address, value); }
inline unsigned int atomicMax(unsigned int* address, unsigned int value) {
    return vorn::emulation::device::atomic_max(address, value);
}
inline int atomicMin(int* address, int value) { return vorn::emulation::device::atomic_min(address, value); }
inline unsigned int atomicMin(unsigned int* address, unsigned int value) {
    return vorn::emulation::device::atomic_min(address, value);
}
inline unsigned int atomicAnd(unsigned int* address, unsigned int value) {
    return std::atomic_ref<unsigned int>(*address).fetch_and(value, std::memory_order_relaxed);
}
inline unsigned int atomicOr(unsigned int* address, unsigned int value) {
    return std::atomic_ref<unsigned int>(*address).fetch_or(value, std::memory_order_relaxed);
}
inline unsigned int atomicExch(unsigned int* address, unsigned int value) {
    return std::atomic_ref<unsigned int>(*address).exchange(value, std::memory_order_relaxed);
}
inline unsigned int atomicCAS(unsigned int* address, unsigned int compare, unsigned int value) {
    // On failure compare receives the stored value, and on success it already equals it, so it is
    // the old value either way. The strong form matters: a spurious failure would return compare
    // and look like a successful swap.
    std::atomic_ref<unsigned int>(*address).compare_exchange_strong(compare, value, std::memory_order_relaxed);
    return compare;
}

// These four keep the bits and do not convert the number: 1.0f becomes 0x3F800000, not 1.
inline unsigned int __float_as_uint(float value) { return std::bit_cast<unsigned int>(value); }
inline float __uint_as_float(unsigned int value) { return std::bit_cast<float>(value); }
inline int __float_as_int(float value) { return std::bit_cast<int>(value); }
inline float __int_as_float(int value) { return std::bit_cast<float>(value); }
