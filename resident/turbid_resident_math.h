#pragma once
// Per-sample arithmetic of the resident Turbid workflows, shared by the host executors and the device
// programs (GLSL twin: resident/shaders/turbid_resident_math.glsl): the radiation state of one band of
// a sample and the photon factor of a PAR band (turbid/turbid_radiation_sample.h), the leaf energy
// balance from any start, one damped update of a leaf class of the energy balance, and the longwave an
// owner (a Turbid owner's samples, or a joint element) emits. Plain values in, plain records out;
// nothing thrown.
//
// Units: irradiance and absorbed radiation W m-2, temperatures K, PAR umol J-1.
#include <cmath>
#include <cstdint>

#include "core/leaf_physiology.h"
#include "core/physical_constants.h"
#include "module/host_device.h"
#include "turbid/turbid_radiation_sample.h"

namespace vorn {

// Fourth-power mean temperature of the two halves: (1 - p) Tsh^4 + p Tsl^4 (K^4), in double precision.
VORN_HOST_DEVICE inline double joint_fourth_power_mean(float p, float sunlit, float shaded) {
    const double tl = sunlit, th = shaded;
    return (1.0 - p) * th * th * th * th + p * tl * tl * tl * tl;
}

}  // namespace vorn

namespace vorn::turbid {

// What an owner emits, summed over its samples: each sample's eps sigma ((1 - p) Tsh^4 + p Tsl^4) times
// its weight (W m-2 times leaf area), and the weights.
struct OwnerEmission {
    double emitted = 0.0;
    double weight = 0.0;
};

VORN_HOST_DEVICE inline void add_owner_emission(OwnerEmission& e, float emissivity, float weight, float p,
                                                float sunlit, float shaded) {
    e.emitted += joint_fourth_power_mean(p, sunlit, shaded) * (emissivity * core::kStefanBoltzmannDouble) * weight;
    e.weight += weight;
}

// The owner's emitted radiance eps sigma <(1 - p) Tsh^4 + p Tsl^4> / pi (W m-2 sr-1), the mean taken
// over the weights; 0 for an owner without weight.
VORN_HOST_DEVICE inline float owner_emitted_radiance(const OwnerEmission& e) {
    // 1 / pi in single precision
    return e.weight > 0.0 ? static_cast<float>(e.emitted / e.weight * static_cast<double>(core::kInvPi)) : 0.0f;
}

// The radiance of one element of sunlit fraction p: its owner emission as a single sample.
VORN_HOST_DEVICE inline float element_emitted_radiance(float emissivity, float p, float sunlit, float shaded) {
    OwnerEmission e;
    add_owner_emission(e, emissivity, 1.0f, p, sunlit, shaded);
    return owner_emitted_radiance(e);
}

}  // namespace vorn::turbid

namespace vorn::physiology {

// The fixed-coefficient leaf energy balance from any starting temperature. A start at or below 0 K (a
// state that never had a temperature, such as a radiation-stage source) has no usable Newton
// derivative there: its first step lands on the lower temperature bound, so the solve starts from that
// bound with one iteration spent.
VORN_HOST_DEVICE inline LeafEnergyBalanceOutput solve_leaf_energy_balance_from_any_start(LeafEnergyBalanceInput in) {
    if (in.initial_temperature <= 0.0f && in.max_iterations > 0) {
        in.initial_temperature = newton_min_temperature;
        in.max_iterations -= 1;
    }
    return solve_leaf_energy_balance(in);
}

}  // namespace vorn::physiology

namespace vorn::turbid {

// Emission and the sensible and latent heat of a leaf of the input's coefficients at temperature t.
struct TurbidLeafFluxes {
    float emitted_longwave;
    float sensible_heat;
    float latent_heat;
};

VORN_HOST_DEVICE inline TurbidLeafFluxes turbid_leaf_fluxes(const physiology::LeafEnergyBalanceInput& in, float t) {
    return {physiology::emitted_longwave(in.emissivity, in.sidedness, t), (t - in.air_temperature) * in.sensible_derivative,
            (physiology::saturation_vapor_pressure(t) - in.vapor_pressure) * in.latent_coefficient};
}

// One step of a leaf class of the Turbid energy balance: the balance solved from the class's current
// temperature (in.initial_temperature), the damped new temperature and its fluxes. `converged` is the
// Newton solve's.
struct TurbidLeafClassUpdate {
    float temperature;
    TurbidLeafFluxes fluxes;
    std::uint8_t converged;
};

VORN_HOST_DEVICE inline TurbidLeafClassUpdate update_turbid_leaf_class(const physiology::LeafEnergyBalanceInput& in,
                                                                      float damping) {
    const physiology::LeafEnergyBalanceOutput solved = physiology::solve_leaf_energy_balance_from_any_start(in);
    const float t = (1.0f - damping) * in.initial_temperature + damping * solved.temperature;
    return {t, turbid_leaf_fluxes(in, t), solved.converged};
}

}  // namespace vorn::turbid
