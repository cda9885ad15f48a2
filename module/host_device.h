#pragma once
// Marks physics shared between the CPU tracers and the CUDA kernels: one implementation, compiled by
// the host compiler for the CPU backend and by nvcc for the device.
#if defined(__CUDACC__)
#define VORN_HOST_DEVICE __host__ __device__
#else
#define VORN_HOST_DEVICE
#endif
