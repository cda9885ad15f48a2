#pragma once
// The host launchers of the joint_thermo_physiology CUDA unit (resident/cuda/joint_thermo_physiology.cu).
// Both run one thread per element on the default stream and return when the device is idle. CUDA
// failures throw std::runtime_error "<step>: <CUDA error string>".
#include "resident/cuda/joint_kernels.h"

namespace vorn::optix {

// Clears the view's instance radiance, then publishes the temperatures of the elements marked as their
// target's publisher (joint_device_elements) into the targets.
void publish_joint_sources(const JointDeviceView& view, const JointThermalTargets& targets);

// Clears and seeds `status`, then solves every element from the traced longwave; with commit false the
// temperatures stay and the temperature change is 0.
void solve_joint_elements(const JointDeviceView& view, const JointLongwave& longwave, JointStatusDevice* status,
                          bool commit);

}  // namespace vorn::optix
