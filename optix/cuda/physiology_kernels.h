#pragma once
// The records the three leaf kernels of the physiology unit take by value, and the body each kernel
// runs for one element. The bodies gather an element's values from the device arrays, call the leaf
// model of core/leaf_physiology.h and scatter its outputs; the kernels are loops over them, and the
// host tests run the same bodies over host arrays. Arrays hold one value per element unless stated.
#include <stdint.h>

#include "core/leaf_physiology.h"
#include "module/host_device.h"

namespace vorn {

struct DevicePhysiologyRequest {
    int32_t n_elements;
    int32_t n_bands;
    const float* apar;  // n_elements x n_bands, element-major; an element's APAR is its band sum
    const float* temperature;
    const float* co2;
    const float* relative_humidity;
    const float* vcmax25;
    const float* jmax25;
    const float* rd25;
    const float* ball_berry_slope;
    const float* ball_berry_intercept;
    const float* quantum_yield;
    uint32_t dynamic_energy_balance;
    uint32_t solve_leaf_temperature;
    // Read only with dynamic_energy_balance; the host passes zeros otherwise.
    const float* absorbed_shortwave;
    const float* absorbed_longwave;
    const float* air_temperature;
    const float* vapor_pressure;
    const float* pressure;
    const float* wind;
    const float* emissivity;
    const float* sidedness;
    const float* leaf_width;
    const float* stomata_sides;
    int32_t max_iterations;
    float tolerance;
};

struct PhysiologyKernelOutputs {
    float* an;
    float* gs;
    float* ci;
    float* phi_f;
    uint8_t* converged;
    float* temperature;
    float* net_radiation;
    float* sensible_heat;
    float* latent_heat;
};

VORN_HOST_DEVICE inline void solve_physiology_at(const DevicePhysiologyRequest& r, const PhysiologyKernelOutputs& out,
                                                 int64_t e) {
    float apar = 0.0f;
    for (int64_t b = 0; b < r.n_bands; ++b) apar += r.apar[e * r.n_bands + b];
    physiology::LeafPhotosynthesisInput in{};
    in.apar = apar;
    in.temperature = r.temperature[e];
    in.co2 = r.co2[e];
    in.relative_humidity = r.relative_humidity[e];
    in.vcmax25 = r.vcmax25[e];
    in.jmax25 = r.jmax25[e];
    in.rd25 = r.rd25[e];
    in.ball_berry_slope = r.ball_berry_slope[e];
    in.ball_berry_intercept = r.ball_berry_intercept[e];
    in.quantum_yield = r.quantum_yield[e];
    in.max_iterations = r.max_iterations;
    in.tolerance = r.tolerance;
    const bool dynamic = r.dynamic_energy_balance != 0;
    physiology::LeafMicroclimate mc{};
    if (dynamic) {
        mc.absorbed_shortwave = r.absorbed_shortwave[e];
        mc.absorbed_longwave = r.absorbed_longwave[e];
        mc.air_temperature = r.air_temperature[e];
        mc.vapor_pressure = r.vapor_pressure[e];
        mc.pressure = r.pressure[e];
        mc.wind = r.wind[e];
        mc.emissivity = r.emissivity[e];
        mc.sidedness = r.sidedness[e];
        mc.leaf_width = r.leaf_width[e];
        mc.stomata_sides = r.stomata_sides[e];
    }
    const physiology::LeafPhysiologyOutput o =
        physiology::solve_physiology_element(in, mc, dynamic, r.solve_leaf_temperature != 0);
    out.an[e] = o.an;
    out.gs[e] = o.gs;
    out.ci[e] = o.ci;
    out.phi_f[e] = o.phi_f;
    out.converged[e] = o.converged;
    out.temperature[e] = o.temperature;
    out.net_radiation[e] = o.net_radiation;
    out.sensible_heat[e] = o.sensible_heat;
    out.latent_heat[e] = o.latent_heat;
}

struct DevicePhotosynthesisProcessRequest {
    int32_t n_elements;
    int32_t n_bands;
    const float* absorbed_top;     // n_elements x n_bands, element-major, W m-2 per band
    const float* absorbed_bottom;  // n_elements x n_bands
    const float* absorbed_direct;  // n_elements x n_bands, the direct-beam part
    const float* wavelengths;      // n_bands, nm
    const float* sunlit_fraction;
    const int32_t* material_ids;  // negative: no material
    const uint8_t* material_active;       // per material
    const uint8_t* material_fluorescent;  // per material
    const float* temperature_sunlit;
    const float* temperature_shaded;
    const float* vcmax25;  // per material from here on
    const float* jmax25;
    const float* rd25;
    const float* ball_berry_slope;
    const float* ball_berry_intercept;
    const float* quantum_yield;
    float co2;
    float relative_humidity;
    int32_t max_iterations;
    float tolerance;
};

VORN_HOST_DEVICE inline physiology::PhotosynthesisElementOutputs execute_photosynthesis_process_static_at(
    const DevicePhotosynthesisProcessRequest& r, int64_t e) {
    const int32_t m = r.material_ids[e];
    const bool active = m >= 0 && r.material_active[m] != 0;
    const bool fluorescent = active && r.material_fluorescent[m] != 0;
    physiology::LeafParameters leaf{};
    if (active) {
        leaf.vcmax25 = r.vcmax25[m];
        leaf.jmax25 = r.jmax25[m];
        leaf.rd25 = r.rd25[m];
        leaf.ball_berry_slope = r.ball_berry_slope[m];
        leaf.ball_berry_intercept = r.ball_berry_intercept[m];
        leaf.quantum_yield = r.quantum_yield[m];
    }
    const int64_t row = e * r.n_bands;
    return physiology::evaluate_static_photosynthesis_element(
        r.n_bands, r.absorbed_top + row, r.absorbed_bottom + row, r.absorbed_direct + row, r.wavelengths,
        r.sunlit_fraction[e], r.temperature_sunlit[e], r.temperature_shaded[e], active, fluorescent, leaf, r.co2,
        r.relative_humidity, r.max_iterations, r.tolerance);
}

struct DeviceFixedEnergyRequest {
    int32_t n_elements;
    const uint8_t* active;
    const float* temperature;  // initial
    const float* absorbed_shortwave;
    const float* absorbed_longwave;
    const float* emissivity;
    const float* sidedness;
    const float* sensible_derivative;  // W m-2 K-1
    const float* latent_coefficient;   // W m-2 Pa-1
    const float* ground_heat;          // W m-2
    float air_temperature;
    float vapor_pressure;
    int32_t max_iterations;  // 0: the fluxes at the initial temperature
    float tolerance;
};

struct FixedEnergyKernelOutputs {
    float* temperature;
    float* net_radiation;
    float* sensible_heat;
    float* latent_heat;
    float* emitted_longwave;
    uint8_t* converged;
};

VORN_HOST_DEVICE inline void solve_fixed_energy_at(const DeviceFixedEnergyRequest& r,
                                                   const FixedEnergyKernelOutputs& out, int64_t e) {
    physiology::LeafEnergyBalanceInput in{};
    in.initial_temperature = r.temperature[e];
    in.absorbed_shortwave = r.absorbed_shortwave[e];
    in.absorbed_longwave = r.absorbed_longwave[e];
    in.air_temperature = r.air_temperature;
    in.vapor_pressure = r.vapor_pressure;
    in.emissivity = r.emissivity[e];
    in.sidedness = r.sidedness[e];
    in.sensible_derivative = r.sensible_derivative[e];
    in.latent_coefficient = r.latent_coefficient[e];
    in.ground_heat = r.ground_heat[e];
    in.max_iterations = r.max_iterations;
    in.tolerance = r.tolerance;
    const physiology::LeafEnergyBalanceOutput o = physiology::solve_fixed_energy_element(r.active[e] != 0, in);
    out.temperature[e] = o.temperature;
    out.net_radiation[e] = o.net_radiation;
    out.sensible_heat[e] = o.sensible_heat;
    out.latent_heat[e] = o.latent_heat;
    out.emitted_longwave[e] = o.emitted_longwave;
    out.converged[e] = o.converged;
}

}  // namespace vorn
