#pragma once
// CPU energy-balance process: the coupled drivers of core/process_coupled.h over the CPU element
// transport and per-element Newton solves. The operations are shared with the dynamic-photosynthesis
// process.
#include <cstdint>
#include <vector>

#include "embree/embree_scene_manager.h"
#include "module/execution_identity.h"
#include "module/optical_results.h"
#include "core/process_coupled.h"
#include "module/process_energy_sif.h"

namespace vorn::embree {

// Validates, requires n_elements == the scene's primitive count and a built scene (both refused before
// the scene is touched), installs the request's emissivities as the scene's per-primitive emissivity
// override and runs the coupled solve. On success the scene keeps that override and the temperature
// override of the last longwave pass; on any failure both overrides are as they were before the call.
EnergyBalanceProcessResult execute_energy_balance_process(EmbreeSceneManager& scene,
                                                          const EnergyBalanceProcessRequest& request);

// Newton per active element from `temperature` (solve) or the fluxes at `temperature` (no solve, all
// unconverged); inactive elements keep their temperature and report zeros.
backend::EnergyBalanceStep solve_fixed_energy(const EnergyBalanceProcessRequest& request,
                                              const std::vector<float>& temperature,
                                              const std::vector<float>& absorbed_shortwave,
                                              const std::vector<float>& absorbed_longwave, bool solve);

// The operations of the coupled drivers on the CPU: temperatures go to the scene's override, the
// transport is the element reverse ray tracing (8 scattering events), the leaf solves run here.
struct EmbreeCoupledOperations {
    EmbreeSceneManager& scene;
    const EnergyBalanceProcessRequest* energy_balance = nullptr;  // set for the energy-balance process

    void push_temperatures(const std::vector<float>& temperature) {
        scene.description().set_primitive_temperatures(temperature);
    }
    ElementRadiationResult trace_energy_balance(const backend::EnergyBalanceTransportPass& pass) const;
    backend::EnergyBalanceStep solve_energy_balance_step(const std::vector<float>& temperature,
                                                         const std::vector<float>& absorbed_shortwave,
                                                         const std::vector<float>& absorbed_longwave,
                                                         bool iterating) const {
        return solve_fixed_energy(*energy_balance, temperature, absorbed_shortwave, absorbed_longwave, iterating);
    }
    PhysiologyResult run_physiology(const PhysiologyRequest& request) const;
};

}  // namespace vorn::embree
