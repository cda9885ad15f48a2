#pragma once
// The device records of a resident TurbidField, read and written by the GPU field kernels: the same
// bytes on the host and on the device.
#include <cstddef>
#include <cstdint>

namespace vorn::backend {

// Read by the GPU field kernels; 24 bytes.
struct DeviceTurbidFieldCell {
    std::uint32_t morton_low = 0;
    std::uint32_t morton_high = 0;
    std::uint32_t parent = 0xFFFFFFFFu;
    std::uint32_t owner = 0;
    std::uint32_t depth = 0;
    std::uint32_t sample_count = 0;
};
static_assert(sizeof(DeviceTurbidFieldCell) == 24);
static_assert(offsetof(DeviceTurbidFieldCell, parent) == 8 && offsetof(DeviceTurbidFieldCell, owner) == 12 &&
              offsetof(DeviceTurbidFieldCell, depth) == 16 && offsetof(DeviceTurbidFieldCell, sample_count) == 20);

// Per field owner: its box, min then max, each padded to 16 bytes.
struct DeviceTurbidFieldBounds {
    float min[3] = {0, 0, 0};
    float reserved0 = 0;
    float max[3] = {0, 0, 0};
    float reserved1 = 0;
};
static_assert(sizeof(DeviceTurbidFieldBounds) == 32);
static_assert(offsetof(DeviceTurbidFieldBounds, max) == 16);

// 32 per cell, bin = theta_bin x 8 + phi_bin; populated when weight > 0.
struct DeviceTurbidFieldBin {
    float weight = 0;
    float source_mean = 0;
    float direct_mean = 0;
    float diffuse_mean = 0;
    float second_moment_mean = 0;
    float variance = 0;
    std::uint32_t count = 0;
    std::uint32_t reserved = 0;
};
static_assert(sizeof(DeviceTurbidFieldBin) == 32);
static_assert(offsetof(DeviceTurbidFieldBin, variance) == 20 && offsetof(DeviceTurbidFieldBin, count) == 24);

}  // namespace vorn::backend
