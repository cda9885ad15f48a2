#pragma once
// The host launchers of the resident Turbid process units: turbid_physiology (static physiology of a
// device-resident radiation state) and turbid_energy_balance (the four steps of the resident energy
// balance iteration). Device pointers are the caller's; owner tables and maps are host arrays uploaded
// per call. Each launcher checks its arguments before any allocation, runs on the default stream, waits
// for the device and frees its temporaries on every path. CUDA failures throw std::runtime_error
// "CUDA Turbid static physiology: <operation> failed: <CUDA error string>" or
// "CUDA Turbid energy balance: <operation> failed: <CUDA error string>".
#include <cstdint>
#include <vector>

#include "turbid/turbid_process_contracts.h"
#include "turbid/turbid_state.h"

namespace vorn::backend {

// The static-physiology state of every sample into output_state (cleared, 30 x n_samples floats) and
// status, then its per-owner reduction of `fields`. std::invalid_argument "invalid OptiX resident Turbid
// static physiology inputs" for a null pointer or a zero count.
std::vector<turbid::TurbidGroupAggregate> assemble_turbid_static_physiology_device(
    const float* input_state, const std::uint64_t* owner_offsets, std::uint32_t n_samples, std::uint32_t n_owners,
    const turbid::StaticPhysiologyOwner* owners, const float* co2, const float* relative_humidity,
    std::int32_t max_iterations, float tolerance, float* output_state, std::uint32_t* status,
    const std::vector<std::uint8_t>& fields);

// One damped energy-balance update of every sample ("invalid OptiX resident Turbid energy-balance solve
// inputs").
void solve_turbid_energy_balance_device(const float* input_state, const std::uint64_t* owner_offsets,
                                        const float* sample_longwave,
                                        const turbid::TurbidEnergyBalanceOwnerParameters* owners,
                                        std::uint32_t n_samples, std::uint32_t n_owners, float air_temperature,
                                        float vapor_pressure, std::int32_t newton_max_iterations,
                                        float newton_tolerance, float damping, float convergence_tolerance,
                                        float* temperature_sunlit, float* temperature_shaded, float* output_state,
                                        std::uint32_t* status, float* sample_change);

// The largest change of an active sample and whether every active sample converged ("invalid OptiX
// resident Turbid energy-status reduction inputs").
void reduce_energy_status_device(const float* sample_change, const std::uint32_t* status,
                                 const turbid::TurbidEnergyBalanceOwnerParameters* owners,
                                 const std::uint64_t* owner_offsets, std::uint32_t n_samples, std::uint32_t n_owners,
                                 float& max_change, bool& all_converged);

// Each owner's emitted radiance into instance_radiance[owner_instance[o]] when that is not negative
// ("invalid OptiX resident Turbid energy-source reduction inputs").
void reduce_energy_source_device(const float* temperature_sunlit, const float* temperature_shaded, const float* p_sun,
                                 const std::uint64_t* owner_offsets, const float* leaf_area_weights,
                                 const turbid::TurbidEnergyBalanceOwnerParameters* owners, std::uint32_t n_samples,
                                 std::uint32_t n_owners, const std::int32_t* owner_instance,
                                 float* instance_radiance);

// Each sample's absorbed longwave from the traced top and bottom irradiance ("invalid OptiX resident
// Turbid longwave combine inputs").
void combine_turbid_longwave_device(const float* top, const float* bottom, const std::uint64_t* owner_offsets,
                                    const turbid::TurbidEnergyBalanceOwnerParameters* owners, std::uint32_t n_samples,
                                    std::uint32_t n_owners, float* sample_longwave);

// The argument checks of the launchers above, in the same order.
void require_static_physiology_inputs(bool pointers_present, std::uint32_t n_samples, std::uint32_t n_owners);
void require_energy_balance_inputs(const char* what, bool pointers_present, std::uint32_t n_samples,
                                   std::uint32_t n_owners);

}  // namespace vorn::backend
