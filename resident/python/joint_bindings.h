#pragma once
#include <pybind11/pybind11.h>

#include "module/joint_thermo_physiology.h"

namespace vorn {

// The flat result dict of a joint solve (no envelope): identity keys, the twenty per-element arrays,
// the report's scalars and the mesh and Turbid absorbed-longwave means.
pybind11::dict joint_result_to_dict(const JointThermoPhysiologyRequest& request, const JointThermoPhysiologyResult& result,
                                    const char* backend, const char* executor);

// _execute_joint_thermo_physiology_embree(EmbreeSceneManager, dict),
// _execute_joint_thermo_physiology_optix(Simulator, SceneManager, dict) and
// _execute_joint_thermo_physiology_vulkan(VulkanSceneManager, dict), positional.
void register_joint_thermo_physiology_bindings(pybind11::module_& m);

}  // namespace vorn
