#pragma once
// The coupled plant processes on Vulkan: the drivers of core/process_coupled.h over the Vulkan
// energy-balance transport and the leaf solves of `physiology.spv` and `energy_balance_process.spv`.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/process_coupled.h"
#include "vulkan/process_resources.h"

namespace vorn::vulkan {

class PhysiologyWorkspace;
class VulkanSceneManager;

// Radiation arriving at the top and bottom face of every primitive from one energy-balance transport.
struct TracedRadiation {
    std::vector<float> top;
    std::vector<float> bottom;
};

// One coupled transport pass through the scene manager's single-band energy-balance transport
// (VulkanSceneManager::run_energy_balance_gpu).
TracedRadiation run_coupled_transport(VulkanSceneManager& scene, const backend::EnergyBalanceTransportPass& pass);

// The device state of one energy-balance call: the binding table of `energy_balance_process.spv` (active
// flags, temperature, absorbed shortwave and longwave, the element coefficients, the outputs). The
// coefficients go up at construction, the shortwave on the first step.
class EnergyBalanceProcessDevice {
public:
    EnergyBalanceProcessDevice(VulkanSceneManager& scene, const EnergyBalanceProcessRequest& request);

    // One dispatch: Newton per active element from `temperature` (iterating) or the fluxes at it.
    backend::EnergyBalanceStep solve_step(const std::vector<float>& temperature,
                                          const std::vector<float>& absorbed_shortwave,
                                          const std::vector<float>& absorbed_longwave, bool iterating);

private:
    VulkanSceneManager& scene_;
    const EnergyBalanceProcessRequest& request_;
    ComputeJob job_;
    bool shortwave_uploaded_ = false;
};

// The operations of the coupled drivers on Vulkan.
struct VulkanCoupledOperations {
    VulkanSceneManager& scene;
    PhysiologyWorkspace* workspace = nullptr;         // the dynamic-photosynthesis process
    EnergyBalanceProcessDevice* energy_balance = nullptr;  // the energy-balance process

    void push_temperatures(const std::vector<float>& temperature);
    TracedRadiation trace_energy_balance(const backend::EnergyBalanceTransportPass& pass);
    backend::EnergyBalanceStep solve_energy_balance_step(const std::vector<float>& temperature,
                                                         const std::vector<float>& absorbed_shortwave,
                                                         const std::vector<float>& absorbed_longwave, bool iterating);
    PhysiologyResult run_physiology(const PhysiologyRequest& request);
};

PhotosynthesisDynamicResult& run_dynamic_photosynthesis_coupled(PhotosynthesisDynamicResult& result,
                                                                const PhotosynthesisDynamicRequest& request,
                                                                VulkanCoupledOperations& operations,
                                                                NativeBackend backend, const std::string& executor);
EnergyBalanceProcessResult& run_energy_balance_process_coupled(EnergyBalanceProcessResult& result,
                                                               const EnergyBalanceProcessRequest& request,
                                                               VulkanCoupledOperations& operations,
                                                               NativeBackend backend, const std::string& executor);

// The executors. Both validate, require n_elements == the scene's primitive count and a built scene
// (refused before the scene changes), install the request's emissivities as the scene's primitive
// emissivities and run the coupled solve, which pushes the element temperatures. On success the scene
// keeps the emissivities and the last temperatures; on any failure both are restored to what they
// were before the call.
PhotosynthesisDynamicResult& execute_photosynthesis_process_dynamic(VulkanSceneManager& scene,
                                                                    PhotosynthesisDynamicResult& result,
                                                                    const PhotosynthesisDynamicRequest& request);
EnergyBalanceProcessResult& execute_energy_balance_process(VulkanSceneManager& scene,
                                                           EnergyBalanceProcessResult& result,
                                                           const EnergyBalanceProcessRequest& request);

}  // namespace vorn::vulkan
