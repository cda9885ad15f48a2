#pragma once
// The records and per-thread bodies of the resident Turbid process kernels (resident/cuda/
// turbid_physiology.cu and turbid_energy_balance.cu) over the 30-block device state (block k of sample
// s at k x n_samples + s: 0 p_sun, 1-14 sunlit fields, 15-28 shaded fields, 29 leaf-area weight). The
// kernels are loops over these functions; the host tests run the same functions. The per-sample steps
// are the CPU executors' (resident/turbid_sample_steps.h).
#include <stddef.h>
#include <stdint.h>

#include "core/leaf_physiology.h"
#include "core/physical_constants.h"
#include "module/host_device.h"
#include "optix/cuda/turbid_state_kernels.h"
#include "resident/turbid_resident_math.h"
#include "resident/turbid_sample_steps.h"
#include "turbid/turbid_process_contracts.h"

namespace vorn::backend {

// The static-physiology kernel's by-value argument.
struct DeviceStaticPhysiologyRequest {
    uint32_t n_samples;
    uint32_t n_owners;
    const float* input_state;
    const uint64_t* owner_offsets;
    const turbid::StaticPhysiologyOwner* owners;
    const float* co2;                // per owner
    const float* relative_humidity;  // per owner
    int32_t max_iterations;
    float tolerance;
    float* output_state;  // cleared by the caller
    uint32_t* status;
};
static_assert(sizeof(DeviceStaticPhysiologyRequest) == 72);
static_assert(offsetof(DeviceStaticPhysiologyRequest, input_state) == 8);
static_assert(offsetof(DeviceStaticPhysiologyRequest, co2) == 32);
static_assert(offsetof(DeviceStaticPhysiologyRequest, max_iterations) == 48);
static_assert(offsetof(DeviceStaticPhysiologyRequest, tolerance) == 52);
static_assert(offsetof(DeviceStaticPhysiologyRequest, output_state) == 56);
static_assert(offsetof(DeviceStaticPhysiologyRequest, status) == 64);

// The energy-balance solve kernel's by-value argument.
struct DeviceEnergyBalanceRequest {
    uint32_t n_samples;
    uint32_t n_owners;
    const float* input_state;
    const uint64_t* owner_offsets;
    const float* sample_longwave;
    const turbid::TurbidEnergyBalanceOwnerParameters* owners;
    float air_temperature;  // K
    float vapor_pressure;   // Pa
    int32_t newton_max_iterations;
    float newton_tolerance;
    float damping;
    float convergence_tolerance;
    float* temperature_sunlit;  // in/out
    float* temperature_shaded;  // in/out
    float* output_state;        // cleared before the first solve
    uint32_t* status;
    float* sample_change;
};
static_assert(sizeof(DeviceEnergyBalanceRequest) == 104);
static_assert(offsetof(DeviceEnergyBalanceRequest, owners) == 32);
static_assert(offsetof(DeviceEnergyBalanceRequest, air_temperature) == 40);
static_assert(offsetof(DeviceEnergyBalanceRequest, newton_max_iterations) == 48);
static_assert(offsetof(DeviceEnergyBalanceRequest, convergence_tolerance) == 60);
static_assert(offsetof(DeviceEnergyBalanceRequest, temperature_sunlit) == 64);
static_assert(offsetof(DeviceEnergyBalanceRequest, output_state) == 80);
static_assert(offsetof(DeviceEnergyBalanceRequest, sample_change) == 96);

VORN_HOST_DEVICE inline void copy_state_block(const float* in, float* out, uint64_t n, uint32_t block, uint64_t s) {
    out[block * n + s] = in[block * n + s];
}

static_assert(turbid::kTurbidBothLeavesConverged == kTurbidConvergedStatus);

// The device state (float, or const float for a source) as the per-sample steps
// (resident/turbid_sample_steps.h) address it.
template <typename T>
struct TurbidStateBlocks {
    T* state;
    uint64_t n;
    VORN_HOST_DEVICE T* column(uint32_t leaf, turbid::TurbidStateField field) const {
        const uint32_t block = leaf == turbid::kTurbidSunlitLeaf ? state_block::sunlit : state_block::shaded;
        return state + (block + static_cast<uint32_t>(field)) * n;
    }
};

// Sample i of the static physiology: the leaf step, with the sunlit probability and leaf area carried over.
VORN_HOST_DEVICE inline void static_physiology_sample(const DeviceStaticPhysiologyRequest& r, uint32_t i) {
    const uint64_t n = r.n_samples;
    const uint32_t o = core::owner_of_sample(r.owner_offsets, r.n_owners, i);
    copy_state_block(r.input_state, r.output_state, n, state_block::p_sun, i);
    copy_state_block(r.input_state, r.output_state, n, state_block::weight, i);
    const TurbidStateBlocks<const float> source{r.input_state, n};
    const TurbidStateBlocks<float> target{r.output_state, n};
    r.status[i] = turbid::turbid_static_physiology_sample(source, target, r.owners[o], r.co2[o], r.relative_humidity[o],
                                                           r.max_iterations, r.tolerance, i);
}

// Owner o's emitted radiance (W m-2 sr-1) over its samples' leaf-area weights, as the CPU executor
// computes it (turbid::owner_emitted_radiance).
VORN_HOST_DEVICE inline float energy_source_radiance(const float* temperature_sunlit, const float* temperature_shaded,
                                                     const float* p_sun, const uint64_t* owner_offsets,
                                                     const float* weights,
                                                     const turbid::TurbidEnergyBalanceOwnerParameters& owner,
                                                     uint32_t o) {
    turbid::OwnerEmission emission;
    for (uint64_t s = owner_offsets[o]; s < owner_offsets[o + 1]; ++s) {
        turbid::add_owner_emission(emission, owner.emissivity, weights[s], p_sun[s], temperature_sunlit[s],
                                   temperature_shaded[s]);
    }
    return turbid::owner_emitted_radiance(emission);
}

// Sample s of the energy-balance solve: the damped update of both leaves into the temperatures and the
// output state, with the sunlit probability, leaf area and bottom longwave carried over.
VORN_HOST_DEVICE inline void energy_balance_sample(const DeviceEnergyBalanceRequest& r, uint32_t s) {
    const uint64_t n = r.n_samples;
    const turbid::TurbidEnergyBalanceOwnerParameters owner = r.owners[core::owner_of_sample(r.owner_offsets, r.n_owners, s)];
    const turbid::TurbidEnergyBalanceSolve solve{r.air_temperature,  r.vapor_pressure, r.newton_max_iterations,
                                                 r.newton_tolerance, r.damping,        r.convergence_tolerance};
    const TurbidStateBlocks<const float> source{r.input_state, n};
    const TurbidStateBlocks<float> target{r.output_state, n};
    using F = turbid::TurbidStateField;
    const float temperature[2] = {r.temperature_sunlit[s], r.temperature_shaded[s]};
    const float shortwave[2] = {source.column(turbid::kTurbidSunlitLeaf, F::absorbed_sw_direct)[s],
                                source.column(turbid::kTurbidShadedLeaf, F::absorbed_sw_direct)[s]};
    const float longwave = r.sample_longwave[s];
    const turbid::TurbidEnergyBalanceUpdate u =
        turbid::turbid_energy_balance_update(owner, solve, longwave, temperature, shortwave);
    r.temperature_sunlit[s] = u.temperature[turbid::kTurbidSunlitLeaf];
    r.temperature_shaded[s] = u.temperature[turbid::kTurbidShadedLeaf];
    copy_state_block(r.input_state, r.output_state, n, state_block::p_sun, s);
    copy_state_block(r.input_state, r.output_state, n, state_block::weight, s);
    for (uint32_t leaf = 0; leaf < 2; ++leaf) {
        target.column(leaf, F::absorbed_lw_bottom)[s] = source.column(leaf, F::absorbed_lw_bottom)[s];
    }
    turbid::store_turbid_energy_balance_sample(source, target, s, longwave, u.temperature, u.fluxes);
    r.status[s] = u.converged ? kTurbidConvergedStatus : 0u;
    r.sample_change[s] = u.change;
}

// Sample s's absorbed longwave: its owner's emissivity times the traced top and bottom irradiance.
VORN_HOST_DEVICE inline float combined_longwave(const float* top, const float* bottom, const uint64_t* owner_offsets,
                                                const turbid::TurbidEnergyBalanceOwnerParameters* owners,
                                                uint32_t n_owners, uint32_t s) {
    return (top[s] + bottom[s]) * owners[core::owner_of_sample(owner_offsets, n_owners, s)].emissivity;
}

// Whether sample s takes part in the status reduction (its owner is active), and whether it converged.
struct EnergyStatusItem {
    bool counted;
    bool converged;
};

VORN_HOST_DEVICE inline EnergyStatusItem energy_status_item(const uint32_t* status,
                                                            const turbid::TurbidEnergyBalanceOwnerParameters* owners,
                                                            const uint64_t* owner_offsets, uint32_t n_owners,
                                                            uint32_t s) {
    if (owners[core::owner_of_sample(owner_offsets, n_owners, s)].active == 0) return {false, true};
    return {true, (status[s] & 3u) == 3u};
}

}  // namespace vorn::backend
