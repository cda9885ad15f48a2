#pragma once
// The coupled plant processes on OptiX: the drivers of core/process_coupled.h over the simulator's
// energy-balance ray tracing, the CUDA physiology workspace and the fixed-energy device step
// (optix/physiology.h). The ray tracing enters as a callable so that these executors hold everything
// but the one call into the simulator.
#include <functional>
#include <string>
#include <vector>

#include "core/scene_description.h"
#include "module/execution_identity.h"
#include "core/process_coupled.h"
#include "module/process_energy_sif.h"
#include "optix/physiology.h"
#include "optix/workflow_requests.h"

namespace vorn {

class SceneManager;

namespace optix {

// Radiation arriving at the top and bottom face of every primitive from one energy-balance pass
// (W m-2, one value per primitive each).
struct TracedRadiation {
    std::vector<float> top;
    std::vector<float> bottom;
};

// One energy-balance ray tracing of the scene to the host (Simulator::run_energy_balance_to_host).
using EnergyBalanceTracer = std::function<TracedRadiation(const backend::EnergyBalanceTransportPass&)>;

// The simulator's single-band request for one pass of the coupled drivers; its albedo pointer borrows
// the pass's view, so the request lives no longer than the pass.
EbRrtRequest energy_balance_pass_request(const backend::EnergyBalanceTransportPass& pass);

// The operations of the coupled drivers on OptiX: temperatures go to the scene's primitive temperature
// override, which the scene manager's listener mirrors on the device.
struct OptixCoupledOperations {
    backend::SceneDescription& scene;
    const EnergyBalanceTracer& tracer;
    PhysiologyWorkspace* workspace = nullptr;      // the dynamic-photosynthesis process
    FixedEnergyDevice* energy_balance = nullptr;   // the energy-balance process

    void push_temperatures(const std::vector<float>& temperature);
    TracedRadiation trace_energy_balance(const backend::EnergyBalanceTransportPass& pass) const { return tracer(pass); }
    backend::EnergyBalanceStep solve_energy_balance_step(const std::vector<float>& temperature,
                                                         const std::vector<float>& absorbed_shortwave,
                                                         const std::vector<float>& absorbed_longwave, bool iterating) {
        return energy_balance->solve_step(temperature, absorbed_shortwave, absorbed_longwave, iterating);
    }
    PhysiologyResult run_physiology(const PhysiologyRequest& request);
};

PhotosynthesisDynamicResult& run_dynamic_photosynthesis_coupled(PhotosynthesisDynamicResult& result,
                                                                const PhotosynthesisDynamicRequest& request,
                                                                OptixCoupledOperations& operations,
                                                                NativeBackend backend, const std::string& executor);
EnergyBalanceProcessResult& run_energy_balance_process_coupled(EnergyBalanceProcessResult& result,
                                                               const EnergyBalanceProcessRequest& request,
                                                               OptixCoupledOperations& operations,
                                                               NativeBackend backend, const std::string& executor);

// The executors over a tracer of `scene`. Both validate, require n_elements == the scene's primitive
// count and a built scene (RuntimeError "Scene not built. Call scene.build() first."), all refused
// before the scene changes; then install the request's emissivities as the primitive emissivities,
// make the call's device state and run the coupled solve, which pushes the element temperatures. On
// success the scene keeps the emissivities and the last temperatures; on any failure (a device
// failure included) both are as they were before the call, and the device state is released.
PhotosynthesisDynamicResult& execute_photosynthesis_process_dynamic(const EnergyBalanceTracer& tracer,
                                                                    SceneManager& scene,
                                                                    PhotosynthesisDynamicResult& result,
                                                                    const PhotosynthesisDynamicRequest& request);
EnergyBalanceProcessResult& execute_energy_balance_process(const EnergyBalanceTracer& tracer, SceneManager& scene,
                                                           EnergyBalanceProcessResult& result,
                                                           const EnergyBalanceProcessRequest& request);

// The same over a scene's description and whether the scene is built.
PhotosynthesisDynamicResult& execute_photosynthesis_process_dynamic(const EnergyBalanceTracer& tracer,
                                                                    backend::SceneDescription& scene,
                                                                    bool scene_built,
                                                                    PhotosynthesisDynamicResult& result,
                                                                    const PhotosynthesisDynamicRequest& request);
EnergyBalanceProcessResult& execute_energy_balance_process(const EnergyBalanceTracer& tracer,
                                                           backend::SceneDescription& scene, bool scene_built,
                                                           EnergyBalanceProcessResult& result,
                                                           const EnergyBalanceProcessRequest& request);

}  // namespace optix

}  // namespace vorn
