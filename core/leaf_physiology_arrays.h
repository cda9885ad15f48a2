#pragma once
// The leaf model over arrays of elements: the records of per-element arrays that the physiology
// solver, the static photosynthesis process and the fixed-coefficient energy balance read, and the
// body that gathers one element's values, runs the model of leaf_physiology.h and scatters its
// outputs. The CPU executors loop over these bodies and the CUDA kernels run them one element per
// thread. Arrays hold one value per element unless stated.
#include <stddef.h>
#include <stdint.h>

#include "core/leaf_physiology.h"
#include "module/host_device.h"
#include "module/process_contracts.h"

namespace vorn::physiology {


struct PhysiologyArrays {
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

// The four energy-balance outputs (temperature to latent_heat) may be null: then they are not written.
struct PhysiologyOutputArrays {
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

VORN_HOST_DEVICE inline void solve_physiology_at(const PhysiologyArrays& r, const PhysiologyOutputArrays& out,
                                                 int64_t e) {
    float apar = 0.0f;
    for (int64_t b = 0; b < r.n_bands; ++b) apar += r.apar[e * r.n_bands + b];
    LeafPhotosynthesisInput in{};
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
    LeafMicroclimate mc{};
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
    const LeafPhysiologyOutput o = solve_physiology_element(in, mc, dynamic, r.solve_leaf_temperature != 0);
    out.an[e] = o.an;
    out.gs[e] = o.gs;
    out.ci[e] = o.ci;
    out.phi_f[e] = o.phi_f;
    out.converged[e] = o.converged;
    if (out.temperature == nullptr) return;
    out.temperature[e] = o.temperature;
    out.net_radiation[e] = o.net_radiation;
    out.sensible_heat[e] = o.sensible_heat;
    out.latent_heat[e] = o.latent_heat;
}

struct PhotosynthesisProcessArrays {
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

VORN_HOST_DEVICE inline PhotosynthesisElementOutputs execute_photosynthesis_process_static_at(
    const PhotosynthesisProcessArrays& r, int64_t e) {
    const int32_t m = r.material_ids[e];
    const bool active = m >= 0 && r.material_active[m] != 0;
    const bool fluorescent = active && r.material_fluorescent[m] != 0;
    LeafParameters leaf{};
    if (active) {
        leaf.vcmax25 = r.vcmax25[m];
        leaf.jmax25 = r.jmax25[m];
        leaf.rd25 = r.rd25[m];
        leaf.ball_berry_slope = r.ball_berry_slope[m];
        leaf.ball_berry_intercept = r.ball_berry_intercept[m];
        leaf.quantum_yield = r.quantum_yield[m];
    }
    const int64_t row = e * r.n_bands;
    return evaluate_static_photosynthesis_element(
        r.n_bands, r.absorbed_top + row, r.absorbed_bottom + row, r.absorbed_direct + row, r.wavelengths,
        r.sunlit_fraction[e], r.temperature_sunlit[e], r.temperature_shaded[e], active, fluorescent, leaf, r.co2,
        r.relative_humidity, r.max_iterations, r.tolerance);
}

// The arrays of a request's own views.
inline PhotosynthesisProcessArrays static_photosynthesis_arrays(const PhotosynthesisStaticRequest& r) {
    return {r.n_elements,
            r.n_bands,
            r.absorbed_top.data,
            r.absorbed_bottom.data,
            r.absorbed_direct.data,
            r.wavelengths.data,
            r.sunlit_fraction.data,
            r.material_ids.data,
            r.material_active.data,
            r.material_fluorescent.data,
            r.temperature_sunlit.data,
            r.temperature_shaded.data,
            r.vcmax25.data,
            r.jmax25.data,
            r.rd25.data,
            r.ball_berry_slope.data,
            r.ball_berry_intercept.data,
            r.quantum_yield.data,
            r.co2,
            r.relative_humidity,
            r.max_iterations,
            r.tolerance};
}

// Element i of a static-photosynthesis result whose vectors hold n_elements values each.
inline void store_static_photosynthesis_element(PhotosynthesisStaticResult& r, size_t i,
                                                 const PhotosynthesisElementOutputs& o) {
    r.temperature[i] = o.temperature;
    r.an[i] = o.an;
    r.gs[i] = o.gs;
    r.phi_f[i] = o.phi_f;
    r.apar[i] = o.apar;
    r.temperature_sunlit[i] = o.temperature_sunlit;
    r.temperature_shaded[i] = o.temperature_shaded;
    r.sunlit_fraction[i] = o.sunlit_fraction;
    r.apar_sunlit[i] = o.apar_sunlit;
    r.apar_shaded[i] = o.apar_shaded;
    r.an_sunlit[i] = o.an_sunlit;
    r.an_shaded[i] = o.an_shaded;
    r.active_mask[i] = o.active;
    r.converged[i] = o.converged;
}

// A result of n_elements zeros, the vectors store_static_photosynthesis_element fills.
inline PhotosynthesisStaticResult sized_static_photosynthesis_result(size_t n_elements) {
    PhotosynthesisStaticResult r;
    for (std::vector<float>* v : {&r.temperature, &r.an, &r.gs, &r.phi_f, &r.apar, &r.temperature_sunlit,
                                  &r.temperature_shaded, &r.sunlit_fraction, &r.apar_sunlit, &r.apar_shaded,
                                  &r.an_sunlit, &r.an_shaded})
        v->assign(n_elements, 0.0f);
    r.active_mask.assign(n_elements, 0);
    r.converged.assign(n_elements, 0);
    return r;
}

struct FixedEnergyArrays {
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

struct FixedEnergyOutputArrays {
    float* temperature;
    float* net_radiation;
    float* sensible_heat;
    float* latent_heat;
    float* emitted_longwave;
    uint8_t* converged;
};

VORN_HOST_DEVICE inline void solve_fixed_energy_at(const FixedEnergyArrays& r, const FixedEnergyOutputArrays& out,
                                                   int64_t e) {
    LeafEnergyBalanceInput in{};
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
    const LeafEnergyBalanceOutput o = solve_fixed_energy_element(r.active[e] != 0, in);
    out.temperature[e] = o.temperature;
    out.net_radiation[e] = o.net_radiation;
    out.sensible_heat[e] = o.sensible_heat;
    out.latent_heat[e] = o.latent_heat;
    out.emitted_longwave[e] = o.emitted_longwave;
    out.converged[e] = o.converged;
}

}  // namespace vorn::physiology
