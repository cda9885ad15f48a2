#pragma once
// The records and per-thread bodies of the resident Turbid process kernels (resident/cuda/
// turbid_physiology.cu and turbid_energy_balance.cu) over the 30-block device state (block k of sample
// s at k x n_samples + s: 0 p_sun, 1-14 sunlit fields, 15-28 shaded fields, 29 leaf-area weight). The
// kernels are loops over these functions; the host tests run the same functions. The leaf physics is
// the CPU executors' (core/leaf_physiology.h).
#include <stddef.h>
#include <stdint.h>

#include "core/leaf_physiology.h"
#include "core/physical_constants.h"
#include "module/host_device.h"
#include "optix/cuda/turbid_state_kernels.h"
#include "resident/turbid_resident_math.h"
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

// Sample i of the static physiology: the radiation columns copied, the owner's temperatures, and for an
// active owner the leaf model for the sunlit and the shaded leaf.
VORN_HOST_DEVICE inline void static_physiology_sample(const DeviceStaticPhysiologyRequest& r, uint32_t i) {
    const uint64_t n = r.n_samples;
    const uint32_t o = core::owner_of_sample(r.owner_offsets, r.n_owners, i);
    const turbid::StaticPhysiologyOwner owner = r.owners[o];
    const uint32_t temperature = static_cast<uint32_t>(turbid::TurbidStateField::temperature);
    const uint32_t apar = static_cast<uint32_t>(turbid::TurbidStateField::apar);
    const uint32_t an = static_cast<uint32_t>(turbid::TurbidStateField::an);
    copy_state_block(r.input_state, r.output_state, n, state_block::p_sun, i);
    for (uint32_t f = 0; f <= apar; ++f) {
        copy_state_block(r.input_state, r.output_state, n, state_block::sunlit + f, i);
        copy_state_block(r.input_state, r.output_state, n, state_block::shaded + f, i);
    }
    copy_state_block(r.input_state, r.output_state, n, state_block::weight, i);
    r.output_state[(state_block::sunlit + temperature) * n + i] = owner.temperature_sunlit;
    r.output_state[(state_block::shaded + temperature) * n + i] = owner.temperature_shaded;
    r.status[i] = kTurbidConvergedStatus;
    if (owner.active == 0) return;

    physiology::LeafPhotosynthesisInput in{};
    in.co2 = r.co2[o];
    in.relative_humidity = r.relative_humidity[o];
    in.vcmax25 = owner.vcmax25;
    in.jmax25 = owner.jmax25;
    in.rd25 = owner.rd25;
    in.ball_berry_slope = owner.ball_berry_slope;
    in.ball_berry_intercept = owner.ball_berry_intercept;
    in.quantum_yield = owner.fluorescent != 0 ? owner.quantum_yield : 0.0f;
    in.max_iterations = r.max_iterations;
    in.tolerance = r.tolerance;
    uint32_t status = 0;
    const uint32_t tables[2] = {state_block::sunlit, state_block::shaded};
    const float temperatures[2] = {owner.temperature_sunlit, owner.temperature_shaded};
    for (uint32_t leaf = 0; leaf < 2; ++leaf) {
        in.apar = r.input_state[(tables[leaf] + apar) * n + i];
        in.temperature = temperatures[leaf];
        const physiology::LeafPhotosynthesisOutput out = physiology::solve_photosynthesis(in);
        float* column = r.output_state + (tables[leaf] + an) * n + i;
        column[0] = out.an;
        column[n] = out.gs;
        column[2 * n] = out.ci;
        column[3 * n] = out.phi_f;
        if (out.converged != 0) status |= 1u << leaf;
    }
    r.status[i] = status;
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

// Sample s of the energy-balance solve: the copied columns and absorbed longwave, then for an active
// owner the damped Newton update of both leaves, their fluxes and status; an inactive owner's sample
// keeps its temperatures, zero fluxes and status 3.
VORN_HOST_DEVICE inline void energy_balance_sample(const DeviceEnergyBalanceRequest& r, uint32_t s) {
    const uint64_t n = r.n_samples;
    const turbid::TurbidEnergyBalanceOwnerParameters owner = r.owners[core::owner_of_sample(r.owner_offsets, r.n_owners, s)];
    using F = turbid::TurbidStateField;
    const auto field = [](F f) { return static_cast<uint32_t>(f); };
    const float longwave = r.sample_longwave[s];
    for (uint32_t f = 0; f <= field(F::apar); ++f) {
        copy_state_block(r.input_state, r.output_state, n, state_block::sunlit + f, s);
        copy_state_block(r.input_state, r.output_state, n, state_block::shaded + f, s);
    }
    copy_state_block(r.input_state, r.output_state, n, state_block::p_sun, s);
    copy_state_block(r.input_state, r.output_state, n, state_block::weight, s);
    copy_state_block(r.input_state, r.output_state, n, state_block::sunlit + field(F::absorbed_lw_bottom), s);
    copy_state_block(r.input_state, r.output_state, n, state_block::shaded + field(F::absorbed_lw_bottom), s);
    r.output_state[(state_block::sunlit + field(F::absorbed_lw_top)) * n + s] = longwave;
    r.output_state[(state_block::shaded + field(F::absorbed_lw_top)) * n + s] = longwave;

    const uint32_t tables[2] = {state_block::sunlit, state_block::shaded};
    float* temperatures[2] = {r.temperature_sunlit, r.temperature_shaded};
    if (owner.active == 0) {
        for (uint32_t leaf = 0; leaf < 2; ++leaf) {
            r.output_state[(tables[leaf] + field(F::temperature)) * n + s] = temperatures[leaf][s];
            for (uint32_t flux = field(F::sensible_heat); flux <= field(F::emitted_longwave); ++flux) {
                r.output_state[(tables[leaf] + flux) * n + s] = 0.0f;
            }
        }
        r.status[s] = kTurbidConvergedStatus;
        r.sample_change[s] = 0.0f;
        return;
    }

    physiology::LeafEnergyBalanceInput in{};
    in.absorbed_longwave = longwave;
    in.air_temperature = r.air_temperature;
    in.vapor_pressure = r.vapor_pressure;
    in.emissivity = owner.emissivity;
    in.sidedness = owner.sidedness;
    in.sensible_derivative = owner.sensible_derivative;
    in.latent_coefficient = owner.latent_coefficient;
    in.ground_heat = owner.ground_heat;
    in.max_iterations = r.newton_max_iterations;
    in.tolerance = r.newton_tolerance;
    bool solved = true;
    float change = 0.0f;
    for (uint32_t leaf = 0; leaf < 2; ++leaf) {
        const float current = temperatures[leaf][s];
        in.initial_temperature = current;
        in.absorbed_shortwave = r.input_state[(tables[leaf] + field(F::absorbed_sw_direct)) * n + s];
        const turbid::TurbidLeafClassUpdate update = turbid::update_turbid_leaf_class(in, r.damping);
        solved = solved && update.converged != 0;
        change = fmaxf(change, fabsf(update.temperature - current));
        temperatures[leaf][s] = update.temperature;
        float* state = r.output_state + s;
        state[(tables[leaf] + field(F::temperature)) * n] = update.temperature;
        state[(tables[leaf] + field(F::sensible_heat)) * n] = update.fluxes.sensible_heat;
        state[(tables[leaf] + field(F::latent_heat)) * n] = update.fluxes.latent_heat;
        state[(tables[leaf] + field(F::emitted_longwave)) * n] = update.fluxes.emitted_longwave;
    }
    r.status[s] = solved && change < r.convergence_tolerance ? kTurbidConvergedStatus : 0u;
    r.sample_change[s] = change;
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
