#pragma once
// The CPU joint thermo-physiology solver: mesh primitives, terrain and Turbid owners coupled by the
// longwave exchange traced through the scene, solved to a damped fixed point.
#include "embree/embree_scene_manager.h"
#include "module/joint_thermo_physiology.h"

namespace vorn::embree {

// Validates the request, solves, takes a joint state id and returns the result. The scene's primitive
// temperature and emissivity overrides and its instance Turbid thermal state carry the iterate during
// the call and are put back exactly as they were on every exit, normal or by exception.
JointThermoPhysiologyResult run_joint_thermo_physiology(EmbreeSceneManager& scene,
                                                       const JointThermoPhysiologyRequest& request);

}  // namespace vorn::embree
