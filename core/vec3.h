#pragma once
// Single-precision three-component vector of the tracers, one implementation for the CPU and the CUDA
// kernels. No operation renormalises on its own: callers that need unit vectors say so.
#include <math.h>

#include "module/host_device.h"

namespace vorn::core {

struct Vec3 {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

VORN_HOST_DEVICE inline Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
VORN_HOST_DEVICE inline Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
VORN_HOST_DEVICE inline Vec3 operator-(Vec3 a) { return {-a.x, -a.y, -a.z}; }
VORN_HOST_DEVICE inline Vec3 operator*(Vec3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
VORN_HOST_DEVICE inline Vec3 operator*(float s, Vec3 a) { return {a.x * s, a.y * s, a.z * s}; }
VORN_HOST_DEVICE inline Vec3 operator/(Vec3 a, float s) { return {a.x / s, a.y / s, a.z / s}; }

// The scene records keep vectors as float[3]; these carry them to and from Vec3.
VORN_HOST_DEVICE inline Vec3 load_vec3(const float* v) { return {v[0], v[1], v[2]}; }

VORN_HOST_DEVICE inline void store_vec3(Vec3 a, float* v) {
    v[0] = a.x;
    v[1] = a.y;
    v[2] = a.z;
}

VORN_HOST_DEVICE inline float dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

VORN_HOST_DEVICE inline Vec3 cross(Vec3 a, Vec3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

VORN_HOST_DEVICE inline float length(Vec3 a) { return sqrtf(dot(a, a)); }

// Plain division by the length: a zero vector gives NaNs, which callers test for where it can occur.
VORN_HOST_DEVICE inline Vec3 normalize(Vec3 a) { return a / length(a); }

}  // namespace vorn::core
