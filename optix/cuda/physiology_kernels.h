#pragma once
// The records the three leaf kernels of the physiology unit take by value: the element arrays of the
// leaf model (core/leaf_physiology_arrays.h), whose per-element bodies the kernels run and the CPU
// executors loop over.
#include "core/leaf_physiology_arrays.h"

namespace vorn {

using DevicePhysiologyRequest = physiology::PhysiologyArrays;
using PhysiologyKernelOutputs = physiology::PhysiologyOutputArrays;
using DevicePhotosynthesisProcessRequest = physiology::PhotosynthesisProcessArrays;
using DeviceFixedEnergyRequest = physiology::FixedEnergyArrays;
using FixedEnergyKernelOutputs = physiology::FixedEnergyOutputArrays;

}  // namespace vorn
