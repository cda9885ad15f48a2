#pragma once
// Per-sample arithmetic of the resident Turbid workflows, shared by the host executors and the device
// programs (GLSL twin: resident/shaders/turbid_resident_math.glsl): the radiation state of one band of
// a sample, whether a band counts as PAR, the leaf energy balance from any start and one damped
// update of a leaf class of the energy balance. Plain values in, plain records out; nothing thrown.
//
// Units: irradiance and absorbed radiation W m-2, temperatures K.
#include <cmath>
#include <cstdint>

#include "core/leaf_physiology.h"
#include "module/host_device.h"

namespace vorn::turbid {

// The larger of a and b as std::max picks it (a NaN first argument is kept).
VORN_HOST_DEVICE inline double larger(double a, double b) { return a < b ? b : a; }

// Shortwave absorbed in one band by the sunlit and the shaded leaf of a sample, per face. The mean
// irradiance of a face holds the direct sun with the weight p (the sunlit probability), so its diffuse
// part is the mean less p times the direct part; the sunlit leaf adds the direct part itself. A face
// whose reflectance and transmittance exceed 1 absorbs nothing.
struct TurbidRadiationFaces {
    double sunlit_top;
    double sunlit_bottom;
    double shaded_top;
    double shaded_bottom;
};

VORN_HOST_DEVICE inline TurbidRadiationFaces turbid_radiation_faces(float reflectance, float back_reflectance,
                                                                   float transmittance, float top, float bottom,
                                                                   float direct_top, float direct_bottom, double p) {
    const double a_top = larger(1.0 - reflectance - transmittance, 0.0);
    const double a_bottom = larger(1.0 - back_reflectance - transmittance, 0.0);
    const double d_top = a_top * direct_top;
    const double d_bottom = a_bottom * direct_bottom;
    const double f_top = larger(a_top * top - p * d_top, 0.0);
    const double f_bottom = larger(a_bottom * bottom - p * d_bottom, 0.0);
    return {f_top + d_top, f_bottom + d_bottom, f_top, f_bottom};
}

// Bands centred in 400 to 700 nm, both ends included, count as PAR.
VORN_HOST_DEVICE inline bool turbid_par_band(float wavelength) { return wavelength >= 400.0f && wavelength <= 700.0f; }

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
