#pragma once
// Marks physics shared between the CPU tracers and the CUDA kernels: one implementation, compiled by
// the host compiler for the CPU backend and by nvcc for the device.
#if defined(__CUDACC__)
#define VORN_HOST_DEVICE __host__ __device__
#else
#define VORN_HOST_DEVICE
#endif

// A helper of the CPU tracers' hot loop that the host compiler would keep out of line for its size;
// nvcc keeps its own inlining.
#if defined(__CUDACC__)
#define VORN_HOT_INLINE inline
#else
#define VORN_HOT_INLINE [[gnu::always_inline]] inline
#endif
