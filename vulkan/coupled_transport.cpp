#include <stdexcept>

#include "vulkan/coupled_processes.h"
#include "vulkan/scene_manager.h"

namespace vorn::vulkan {

// Placeholder until the scene manager's energy-balance transport exists: the coupled processes stop at
// their first transport pass.
TracedRadiation run_coupled_transport(VulkanSceneManager& scene, const backend::EnergyBalanceTransportPass&) {
    if (!scene.is_built()) throw std::runtime_error("Vulkan: build the scene before energy-balance transport");
    throw std::runtime_error("Vulkan energy-balance transport is not available in this build");
}

}  // namespace vorn::vulkan
