#pragma once
// The records the three leaf kernels of the physiology unit take by value: the element arrays of the
// leaf model (core/leaf_physiology_arrays.h), whose per-element bodies the kernels run and the CPU
// executors loop over.
#include <cstddef>

#include "core/leaf_physiology_arrays.h"

namespace vorn {

using DevicePhysiologyRequest = physiology::PhysiologyArrays;
using PhysiologyKernelOutputs = physiology::PhysiologyOutputArrays;
using DevicePhotosynthesisProcessRequest = physiology::PhotosynthesisProcessArrays;
using DeviceFixedEnergyRequest = physiology::FixedEnergyArrays;
using FixedEnergyKernelOutputs = physiology::FixedEnergyOutputArrays;

// nvcc's device side and the host compiler must lay the by-value records out alike.
static_assert(sizeof(void*) == 8, "the kernel records assume 64-bit device pointers");
static_assert(sizeof(DevicePhysiologyRequest) == 184);
static_assert(offsetof(DevicePhysiologyRequest, apar) == 8);
static_assert(offsetof(DevicePhysiologyRequest, dynamic_energy_balance) == 88);
static_assert(offsetof(DevicePhysiologyRequest, absorbed_shortwave) == 96);
static_assert(offsetof(DevicePhysiologyRequest, max_iterations) == 176);
static_assert(sizeof(DevicePhotosynthesisProcessRequest) == 152);
static_assert(offsetof(DevicePhotosynthesisProcessRequest, material_ids) == 48);
static_assert(offsetof(DevicePhotosynthesisProcessRequest, vcmax25) == 88);
static_assert(offsetof(DevicePhotosynthesisProcessRequest, co2) == 136);
static_assert(sizeof(DeviceFixedEnergyRequest) == 96);
static_assert(offsetof(DeviceFixedEnergyRequest, active) == 8);
static_assert(offsetof(DeviceFixedEnergyRequest, air_temperature) == 80);
static_assert(offsetof(DeviceFixedEnergyRequest, tolerance) == 92);

}  // namespace vorn
