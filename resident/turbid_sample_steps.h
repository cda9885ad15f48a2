#pragma once
// The per-sample steps of the resident Turbid static physiology and energy balance: the CPU executors
// loop over them and the CUDA kernels (resident/cuda/turbid_process_kernels.h) launch them. A state is
// reached through a view whose column(leaf, field) is the column of that field of the sunlit (leaf 0) or
// shaded (leaf 1) leaf, so the host tables and the device blocks share every line that reads or writes it.
#include <math.h>
#include <stdint.h>

#include "core/leaf_physiology.h"
#include "module/host_device.h"
#include "resident/turbid_resident_math.h"
#include "turbid/turbid_process_contracts.h"
#include "turbid/turbid_state.h"

namespace vorn::turbid {

inline constexpr uint32_t kTurbidSunlitLeaf = 0;
inline constexpr uint32_t kTurbidShadedLeaf = 1;
// Bit `leaf` of a sample's status word is set when that leaf's solve converged.
inline constexpr uint32_t kTurbidBothLeavesConverged = 3;

// The radiation-stage columns of one leaf, which the later stages carry over unchanged.
template <typename Source, typename Target>
VORN_HOST_DEVICE inline void copy_turbid_shortwave(const Source& source, const Target& target, uint32_t leaf,
                                                   uint64_t s) {
    target.column(leaf, TurbidStateField::absorbed_sw_top)[s] = source.column(leaf, TurbidStateField::absorbed_sw_top)[s];
    target.column(leaf, TurbidStateField::absorbed_sw_bottom)[s] =
        source.column(leaf, TurbidStateField::absorbed_sw_bottom)[s];
    target.column(leaf, TurbidStateField::absorbed_sw_direct)[s] =
        source.column(leaf, TurbidStateField::absorbed_sw_direct)[s];
    target.column(leaf, TurbidStateField::apar)[s] = source.column(leaf, TurbidStateField::apar)[s];
}

// A host state's sunlit and shaded tables (Table: TurbidStateTable, or const TurbidStateTable for a source).
template <typename Table>
struct TurbidStateTables {
    Table* sunlit;
    Table* shaded;
    auto column(uint32_t leaf, TurbidStateField field) const {
        return (leaf == kTurbidSunlitLeaf ? sunlit : shaded)->column(field).data();
    }
};

// The leaf model's input for an owner of the static physiology; apar and temperature are the leaf's.
VORN_HOST_DEVICE inline physiology::LeafPhotosynthesisInput turbid_photosynthesis_input(
    const StaticPhysiologyOwner& owner, float co2, float relative_humidity, int32_t max_iterations, float tolerance) {
    physiology::LeafPhotosynthesisInput in{};
    in.co2 = co2;
    in.relative_humidity = relative_humidity;
    in.vcmax25 = owner.vcmax25;
    in.jmax25 = owner.jmax25;
    in.rd25 = owner.rd25;
    in.ball_berry_slope = owner.ball_berry_slope;
    in.ball_berry_intercept = owner.ball_berry_intercept;
    in.quantum_yield = owner.fluorescent != 0 ? owner.quantum_yield : 0.0f;
    in.max_iterations = max_iterations;
    in.tolerance = tolerance;
    return in;
}

// The contract's scalars of one energy-balance solve.
struct TurbidEnergyBalanceSolve {
    float air_temperature;  // K
    float vapor_pressure;   // Pa
    int32_t newton_max_iterations;
    float newton_tolerance;
    float damping;
    float convergence_tolerance;  // K
};

// The leaf energy balance's input for a leaf of an owner at `temperature` with its absorbed shortwave and
// longwave (W m-2).
VORN_HOST_DEVICE inline physiology::LeafEnergyBalanceInput turbid_energy_balance_input(
    const TurbidEnergyBalanceOwnerParameters& owner, const TurbidEnergyBalanceSolve& solve, float temperature,
    float shortwave, float longwave) {
    physiology::LeafEnergyBalanceInput in{};
    in.initial_temperature = temperature;
    in.absorbed_shortwave = shortwave;
    in.absorbed_longwave = longwave;
    in.air_temperature = solve.air_temperature;
    in.vapor_pressure = solve.vapor_pressure;
    in.emissivity = owner.emissivity;
    in.sidedness = owner.sidedness;
    in.sensible_derivative = owner.sensible_derivative;
    in.latent_coefficient = owner.latent_coefficient;
    in.ground_heat = owner.ground_heat;
    in.max_iterations = solve.newton_max_iterations;
    in.tolerance = solve.newton_tolerance;
    return in;
}

// Sample s of the static physiology from the radiation state `source` into `target` (all columns 0 and
// not yet written): the shortwave columns carried over, the owner's temperatures, and for an active owner
// the leaf model of both leaves. Returns the status word (both bits for an inactive owner).
template <typename Source, typename Target>
VORN_HOST_DEVICE inline uint32_t turbid_static_physiology_sample(const Source& source, const Target& target,
                                                                 const StaticPhysiologyOwner& owner, float co2,
                                                                 float relative_humidity, int32_t max_iterations,
                                                                 float tolerance, uint64_t s) {
    const float temperatures[2] = {owner.temperature_sunlit, owner.temperature_shaded};
    for (uint32_t leaf = 0; leaf < 2; ++leaf) {
        copy_turbid_shortwave(source, target, leaf, s);
        target.column(leaf, TurbidStateField::temperature)[s] = temperatures[leaf];
    }
    if (owner.active == 0) return kTurbidBothLeavesConverged;  // an, gs, ci and phi_f stay 0
    physiology::LeafPhotosynthesisInput in =
        turbid_photosynthesis_input(owner, co2, relative_humidity, max_iterations, tolerance);
    uint32_t status = 0;
    for (uint32_t leaf = 0; leaf < 2; ++leaf) {
        in.apar = source.column(leaf, TurbidStateField::apar)[s];
        in.temperature = temperatures[leaf];
        const physiology::LeafPhotosynthesisOutput out = physiology::solve_photosynthesis(in);
        target.column(leaf, TurbidStateField::an)[s] = out.an;
        target.column(leaf, TurbidStateField::gs)[s] = out.gs;
        target.column(leaf, TurbidStateField::ci)[s] = out.ci;
        target.column(leaf, TurbidStateField::phi_f)[s] = out.phi_f;
        if (out.converged != 0) status |= 1u << leaf;
    }
    return status;
}

// One damped energy-balance update of a sample's two leaves.
struct TurbidEnergyBalanceUpdate {
    float temperature[2];
    TurbidLeafFluxes fluxes[2];
    float change;  // the larger temperature change of the two leaves, K
    bool converged;
};

// An inactive owner's sample keeps its temperatures with zero fluxes and counts as converged; an active
// one converges when both Newton solves did and neither leaf moved by the convergence tolerance.
VORN_HOST_DEVICE inline TurbidEnergyBalanceUpdate turbid_energy_balance_update(
    const TurbidEnergyBalanceOwnerParameters& owner, const TurbidEnergyBalanceSolve& solve, float longwave,
    const float temperature[2], const float shortwave[2]) {
    TurbidEnergyBalanceUpdate u{};
    if (owner.active == 0) {
        u.temperature[0] = temperature[0];
        u.temperature[1] = temperature[1];
        u.converged = true;
        return u;
    }
    bool solved = true;
    float change[2];
    for (uint32_t leaf = 0; leaf < 2; ++leaf) {
        const TurbidLeafClassUpdate step = update_turbid_leaf_class(
            turbid_energy_balance_input(owner, solve, temperature[leaf], shortwave[leaf], longwave), solve.damping);
        solved = solved && step.converged != 0;
        change[leaf] = fabsf(step.temperature - temperature[leaf]);
        u.temperature[leaf] = step.temperature;
        u.fluxes[leaf] = step.fluxes;
    }
    u.change = change[0] < change[1] ? change[1] : change[0];
    u.converged = solved && u.change < solve.convergence_tolerance;
    return u;
}

// Sample s of the energy-balance state: the shortwave columns of `source`, the absorbed longwave, and
// each leaf's temperature and fluxes.
template <typename Source, typename Target>
VORN_HOST_DEVICE inline void store_turbid_energy_balance_sample(const Source& source, const Target& target, uint64_t s,
                                                                float longwave, const float temperature[2],
                                                                const TurbidLeafFluxes fluxes[2]) {
    for (uint32_t leaf = 0; leaf < 2; ++leaf) {
        copy_turbid_shortwave(source, target, leaf, s);
        target.column(leaf, TurbidStateField::absorbed_lw_top)[s] = longwave;
        target.column(leaf, TurbidStateField::temperature)[s] = temperature[leaf];
        target.column(leaf, TurbidStateField::sensible_heat)[s] = fluxes[leaf].sensible_heat;
        target.column(leaf, TurbidStateField::latent_heat)[s] = fluxes[leaf].latent_heat;
        target.column(leaf, TurbidStateField::emitted_longwave)[s] = fluxes[leaf].emitted_longwave;
    }
}

}  // namespace vorn::turbid
