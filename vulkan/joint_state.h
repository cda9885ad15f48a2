#pragma once
// What a Vulkan joint thermo-physiology solve hands to its scene manager: the result, the solve's value
// buffer left on the device (20 blocks of one float per element) and the solve's two counters; and the
// scene manager's record of its last converged solve.
#include <cstdint>
#include <memory>

#include "module/joint_thermo_physiology.h"
#include "vulkan/buffer.h"

namespace vorn::vulkan {

struct JointRunResult {
    JointThermoPhysiologyResult result;
    std::shared_ptr<Buffer> values;
    std::uint64_t iteration_dispatches = 0;
    std::uint64_t scalar_downloads = 0;
};

}  // namespace vorn::vulkan
