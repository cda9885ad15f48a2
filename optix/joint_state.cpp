// The OptiX scene manager's record of its last converged joint thermo-physiology solve.
#include <limits>
#include <stdexcept>
#include <utility>

#include "optix/optix_context.h"
#include "optix/optix_scene_manager.h"

namespace vorn {

// Takes over the caller's device memory and replaces the previous solve's record. Both checks
// throw before anything is moved, so a rejected call leaves the caller's values and the stored
// record as they were.
void SceneManager::store_joint_state(const JointThermoPhysiologyResult& result, optix::DeviceMemory& values,
                                     std::uint64_t iteration_dispatches, std::uint64_t scalar_downloads) {
    context_->make_current();
    if (!values) throw std::invalid_argument("OptiX joint thermo-physiology values are missing");
    if (joint_state_.joint_generation == std::numeric_limits<std::uint64_t>::max()) {
        throw std::overflow_error("OptiX joint thermo-physiology generation exhausted");
    }
    // Copying may throw, so it is done before the first member changes.
    JointThermoPhysiologyResult copy = result;
    optix::DeviceMemory previous = std::move(joint_values_);
    joint_values_ = std::move(values);
    joint_state_.result = std::move(copy);
    joint_state_.iteration_dispatches += iteration_dispatches;
    joint_state_.scalar_downloads += scalar_downloads;
    // All three generations get the same new number, marking them as coming from one solve.
    const std::uint64_t generation = joint_state_.joint_generation + 1;
    joint_state_.joint_generation = generation;
    joint_state_.mesh_generation = generation;
    joint_state_.turbid_generation = generation;
    // The old memory is released last, once the record describes the new values.
    previous.release();
}

}  // namespace vorn
