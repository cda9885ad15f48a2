#pragma once
// The OptiX backend's leaf physiology on the CUDA device (optix/cuda/physiology.cu): the physiology
// solver with its reusable workspace, the static photosynthesis process and the energy-balance device
// step of the coupled process. The kernels run on the calling thread's current CUDA device on the
// default stream; every call waits for them. Failures of allocation, copy and launch throw
// std::runtime_error "<step>: <CUDA error string>" with the steps "cudaMalloc", "cudaMemcpy H2D",
// "cudaMemcpy D2H" and the kernels' "<kernel> launch" / "<kernel> execution", except a refused
// allocation: vorn::OutOfMemory (MemoryError) "CUDA: <array> - out of memory (<size>)". Request errors
// are std::invalid_argument and come before any device work.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "module/process_contracts.h"
#include "core/process_coupled.h"
#include "module/process_energy_sif.h"
#include "optix/cuda/physiology_kernels.h"

namespace vorn {
class Simulator;
}

namespace vorn::optix {

// The device arrays of one or many physiology solves of one shape. Slot 0 holds apar_extent values,
// slots 1 to 27 n_elements each: 0 apar, 1 temperature (both uploaded on every run), 2 to 9 co2,
// relative humidity and the leaf parameters (first run only), 10 to 13 the outputs an, gs, ci, phi_f,
// 14 and 15 absorbed shortwave and longwave (every run), 16 to 23 the energy-balance inputs air
// temperature, vapour pressure, pressure, wind, emissivity, sidedness, leaf width, stomata sides
// (first run only; zeros without the energy balance), 24 to 27 the outputs temperature, net
// radiation, sensible and latent heat. The first run fixes the energy-balance mode.
class PhysiologyWorkspace {
public:
    static constexpr std::size_t kSlots = 28;

    PhysiologyWorkspace(std::uint64_t n_elements, std::uint64_t apar_extent);
    ~PhysiologyWorkspace();
    PhysiologyWorkspace(const PhysiologyWorkspace&) = delete;
    PhysiologyWorkspace& operator=(const PhysiologyWorkspace&) = delete;

    std::uint64_t n_elements() const { return n_elements_; }
    std::uint64_t apar_extent() const { return apar_extent_; }

    bool physiology_inputs_uploaded = false;
    bool energy_balance_mode = false;  // dynamic_energy_balance of the first run

    struct Device;
    Device& device() { return *device_; }

private:
    std::uint64_t n_elements_;
    std::uint64_t apar_extent_;
    std::unique_ptr<Device> device_;
};

// The host arrays each input slot of one run takes its values from, or null where the run uploads
// nothing (outputs, and the per-workspace constants after the first run). `zeros` holds n_elements
// zeros and stands in for the energy-balance arrays of a request without the energy balance.
std::array<const float*, PhysiologyWorkspace::kSlots> physiology_slot_sources(const PhysiologyRequest& request,
                                                                            bool first_run, const float* zeros);

// The kernel's request and outputs over the 28 slots and the converged flags.
DevicePhysiologyRequest physiology_kernel_request(const PhysiologyRequest& request, float* const* slots);
PhysiologyKernelOutputs physiology_kernel_outputs(float* const* slots, std::uint8_t* converged);

// The checks of a run on a workspace, before anything is uploaded: "n_elements must be positive",
// "physiology workspace shape does not match request", "physiology workspace cannot change
// energy-balance mode". The request has passed its validator.
void require_physiology_workspace_fit(const PhysiologyWorkspace& workspace, const PhysiologyRequest& request);

// One solve of a request on a workspace of its shape: validate_physiology_request, the fit checks, the
// uploads of the slot plan, one launch of solve_physiology_kernel, then the downloads: the converged
// flags always, the temperature with the energy balance, an, gs, ci, phi_f with
// download_photosynthesis and the three fluxes with both. Vectors not downloaded stay empty.
PhysiologyResult& run_physiology_solver(PhysiologyWorkspace& workspace, PhysiologyResult& result,
                                        const PhysiologyRequest& request);
// The same for the passes of the coupled dynamic-photosynthesis loop, whose leaves may have emissivity
// 0 (validate_coupled_physiology_request).
PhysiologyResult& run_coupled_physiology_solver(PhysiologyWorkspace& workspace, PhysiologyResult& result,
                                                const PhysiologyRequest& request);

// The executor of solve_physiology_optix: one run on a workspace of its own.
PhysiologyResult& solve_physiology_on_device(PhysiologyResult& result, const PhysiologyRequest& request);
inline PhysiologyResult& solve_physiology(Simulator& /*simulator*/, PhysiologyResult& result,
                                          const PhysiologyRequest& request) {
    return solve_physiology_on_device(result, request);
}

// The executor of execute_photosynthesis_process_static_optix.
PhotosynthesisStaticResult& execute_photosynthesis_process_static_on_device(
    PhotosynthesisStaticResult& result, const PhotosynthesisStaticRequest& request);
inline PhotosynthesisStaticResult& execute_photosynthesis_process_static(Simulator& /*simulator*/,
                                                                         PhotosynthesisStaticResult& result,
                                                                         const PhotosynthesisStaticRequest& request) {
    return execute_photosynthesis_process_static_on_device(result, request);
}
// The request checks of the static process after its validator: "photosynthesis n_elements must be
// positive", "photosynthesis n_bands must be positive", "photosynthesis n_materials must be positive".
void require_static_photosynthesis_counts(const PhotosynthesisStaticRequest& request);

// The device state of one energy-balance process call: 15 arrays of n_elements values (active flags,
// input temperature, absorbed shortwave and longwave, emissivity, sidedness, sensible derivative,
// latent coefficient, ground heat, then the outputs temperature, net radiation, sensible and latent
// heat, emitted longwave and the converged flags). The element constants go up at construction, the
// shortwave on the first step. The request must outlive the device and have passed its validator.
class FixedEnergyDevice {
public:
    explicit FixedEnergyDevice(const EnergyBalanceProcessRequest& request);
    ~FixedEnergyDevice();
    FixedEnergyDevice(const FixedEnergyDevice&) = delete;
    FixedEnergyDevice& operator=(const FixedEnergyDevice&) = delete;

    // One launch of solve_fixed_energy_kernel: Newton per active element from `temperature` (at most
    // the request's newton_max_iterations steps) when iterating, else the fluxes at `temperature`.
    // Downloads temperature and converged flags always, the four fluxes only when not iterating.
    backend::EnergyBalanceStep solve_step(const std::vector<float>& temperature,
                                          const std::vector<float>& absorbed_shortwave,
                                          const std::vector<float>& absorbed_longwave, bool iterating);

    struct Device;

private:
    const EnergyBalanceProcessRequest& request_;
    std::unique_ptr<Device> device_;
    bool shortwave_uploaded_ = false;
};

// The kernel request of one step over the active flags and the eight input arrays (temperature,
// absorbed shortwave, absorbed longwave, emissivity, sidedness, sensible derivative, latent
// coefficient, ground heat); without iterating, no Newton step.
DeviceFixedEnergyRequest fixed_energy_kernel_request(const EnergyBalanceProcessRequest& request,
                                                     const std::uint8_t* active, const float* const* inputs,
                                                     bool iterating);

}  // namespace vorn::optix
