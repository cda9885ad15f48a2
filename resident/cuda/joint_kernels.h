/*
 * Runs one exchange step of a surface energy balance per element, with a shared table of state
 * columns as the link between its two halves. Publishing reads the sunlit and shaded temperatures
 * from that table and writes the arrays that describe the scene's thermal emission; solving takes
 * longwave traced over the scene, reduces it to one absorbed value per element and writes new
 * temperatures, fluxes and gas exchange back to the table. A trace that should see the current
 * temperatures therefore has to run after publishing and before solving. The solve writes only
 * element i's own entries, so elements can be solved in any order.
 */
#pragma once
// The device records and per-thread bodies of the joint_thermo_physiology unit (resident/cuda/
// joint_thermo_physiology.cu): publishing the marked elements' temperatures into the scene's thermal
// arrays and solving each element from the traced longwave. The kernels are loops over these functions;
// the host tests run the same functions. The half solve is the CPU joint solver's (joint_element_math.h).
#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include "module/host_device.h"
#include "module/joint_thermo_physiology.h"
#include "resident/joint_device_element.h"
#include "resident/joint_element_math.h"
#include "turbid/leaf_area_sample.h"

namespace vorn::optix {

// The request's arrays and scalars on the device, passed to both kernels by value.
struct JointDeviceView {
    const DeviceJointElement* elements;  // packed by joint_device_elements
    const uint64_t* domains;  // not read by the kernels
    const int32_t* media;     // not read by the kernels
    const int32_t* instances;
    const uint32_t* terrain;
    const float* primitive_areas;
    const float* emissivity;
    const float* sidedness;
    const float* sensible_derivative;
    const float* latent_coefficient;
    const float* ground_heat;
    const float* absorbed_shortwave;  // not read
    const float* apar;                // not read
    const float* absorbed_shortwave_sunlit;
    const float* absorbed_shortwave_shaded;
    const float* apar_sunlit;
    const float* apar_shaded;
    const float* leaf_width;
    const float* stomata_sides;
    const float* vcmax25;
    const float* jmax25;
    const float* rd25;
    const float* ball_berry_slope;
    const float* ball_berry_intercept;
    const float* quantum_yield;  // not read
    // Column c of element i is at values[c * element_count + i], so one element's state is spread
    // over the array with a stride of element_count.
    float* values;               // 20 columns of element_count values
    float* instance_radiance;
    uint32_t element_count;
    uint32_t terrain_count;
    uint32_t primitive_count;
    uint32_t instance_count;
    float air_temperature;  // K
    float co2;
    float relative_humidity;
    float vapor_pressure;  // Pa
    float pressure;        // kPa
    float wind_speed;      // m s-1
    float damping;
};
// 27 pointers take 216 bytes, four counts 16 and seven floats 28, which makes 260; the 8-byte
// alignment pads that to 264. A field added, removed or moved has to be matched here and in the
// offsets below.
static_assert(sizeof(JointDeviceView) == 264 && alignof(JointDeviceView) == 8);
static_assert(offsetof(JointDeviceView, terrain) == 32);
static_assert(offsetof(JointDeviceView, ground_heat) == 80);
static_assert(offsetof(JointDeviceView, absorbed_shortwave_sunlit) == 104);
static_assert(offsetof(JointDeviceView, leaf_width) == 136);
static_assert(offsetof(JointDeviceView, quantum_yield) == 192);
static_assert(offsetof(JointDeviceView, values) == 200);
static_assert(offsetof(JointDeviceView, instance_radiance) == 208);
static_assert(offsetof(JointDeviceView, element_count) == 216);
static_assert(offsetof(JointDeviceView, instance_count) == 228);
static_assert(offsetof(JointDeviceView, air_temperature) == 232);
static_assert(offsetof(JointDeviceView, vapor_pressure) == 244);
static_assert(offsetof(JointDeviceView, damping) == 256);

// The outcome of one solve launch: maxima as bit patterns of non-negative floats.
struct JointStatusDevice {
    // For non-negative floats the bit patterns sort like the values (1.0f is 0x3F800000, 2.0f is
    // 0x40000000), so an integer maximum finds the largest float. A negative value would break
    // this, since its sign bit makes it the larger integer.
    uint32_t max_temperature_change;
    uint32_t max_energy_residual;
    uint32_t max_physiology_change;
    uint32_t unused0[7];
    uint32_t all_converged;
    uint32_t unused1;
};
static_assert(sizeof(JointStatusDevice) == 48);
static_assert(offsetof(JointStatusDevice, all_converged) == 40);

// Columns of the element state.
namespace joint_column {
// From column 8 on, the quantities come in pairs, sunlit first and shaded right after, so code
// reaches the shaded one as sunlit + 1: an_sunlit is 10 and its shaded partner 11. The last pair
// takes columns 18 and 19, which gives the 20 columns of the values array.
inline constexpr uint32_t temperature = 0, an = 1, gs = 2, absorbed_longwave = 3, net_radiation = 4,
                          sensible_heat = 5, latent_heat = 6, sunlit_fraction = 7, temperature_sunlit = 8,
                          temperature_shaded = 9, an_sunlit = 10, gs_sunlit = 12, net_radiation_sunlit = 14,
                          sensible_heat_sunlit = 16, latent_heat_sunlit = 18;
}  // namespace joint_column

// The scene's device thermal arrays an element publishes into.
struct JointThermalTargets {
    float* primitive_temperatures;
    float* instance_temperature_sunlit;
    float* instance_temperature_shaded;
    float* instance_sunlit_fraction;
    float* instance_emissivity;
};

// Only the element marked as its target's publisher writes, so each target has one writer per launch.
VORN_HOST_DEVICE inline void publish_joint_element(const JointDeviceView& v, const JointThermalTargets& out,
                                                   uint32_t i) {
    const DeviceJointElement& e = v.elements[i];
    // The flag is tested without regard to joint_element_dynamic, so a static element can publish
    // its stored temperatures too.
    if ((e.flags & joint_element_publishes) == 0) return;
    const uint64_t n = v.element_count;
    const float p = v.values[joint_column::sunlit_fraction * n + i];
    const float sunlit = v.values[joint_column::temperature_sunlit * n + i];
    const float shaded = v.values[joint_column::temperature_shaded * n + i];
    // Primitive targets hold a single temperature, so the two halves are merged for them; the
    // instance targets below keep the halves apart.
    const float effective = joint_published_temperature(p, sunlit, shaded);
    if (e.representation_code == joint_mesh_primitive) {
        if (e.local_index < v.primitive_count) out.primitive_temperatures[e.local_index] = effective;
    } else if (e.representation_code == joint_terrain) {
        // One terrain element stands for all listed terrain primitives, so each of them gets the
        // same temperature.
        for (uint32_t k = 0; k < v.terrain_count; ++k) {
            if (v.terrain[k] < v.primitive_count) out.primitive_temperatures[v.terrain[k]] = effective;
        }
    } else {
        // Every remaining representation publishes per instance. A negative or out-of-range id
        // means there is no target, and nothing is written.
        const int32_t m = v.instances[i];
        if (m < 0 || static_cast<uint32_t>(m) >= v.instance_count) return;
        out.instance_temperature_sunlit[m] = sunlit;
        out.instance_temperature_shaded[m] = shaded;
        out.instance_sunlit_fraction[m] = p;
        out.instance_emissivity[m] = v.emissivity[i];
        v.instance_radiance[m] = turbid::element_emitted_radiance(v.emissivity[i], p, sunlit, shaded);
    }
}

// The traced longwave of one transport step.
struct JointLongwave {
    const float* mesh_top;
    const float* mesh_bottom;
    const float* turbid_top;
    const float* turbid_bottom;
    const turbid::TurbidLeafAreaSample* samples;
    const uint64_t* owner_offsets;
};

// What an element contributes to the launch's status; a static element contributes nothing.
struct JointElementOutcome {
    bool dynamic;
    float temperature_change, energy_residual, physiology_change;
    bool converged;
};

// A mesh primitive uses its own two faces directly, while a Turbid owner or the terrain takes a
// weighted mean over its samples or primitives. The ids and offsets are used as indices unchecked,
// so they must fit the traced arrays.
VORN_HOST_DEVICE inline float joint_absorbed_longwave(const JointDeviceView& v, const JointLongwave& lw, uint32_t i) {
    const DeviceJointElement& e = v.elements[i];
    const float emissivity = v.emissivity[i];
    if (e.representation_code == joint_mesh_primitive) {
        // The faces are added, not averaged: 300 on top and 400 below with emissivity 0.95 give
        // 665.
        return emissivity * (lw.mesh_top[e.local_index] + lw.mesh_bottom[e.local_index]);
    }
    double sum = 0;
    double weight = 0;
    if (e.representation_code == joint_turbid_owner) {
        // The samples of an owner end where the next owner's begin, so the offsets need one entry
        // past the last owner. With weights 1 and 3, face sums 100 and 200 and emissivity 1, the
        // result is (100 + 600) / 4 = 175.
        for (uint64_t s = lw.owner_offsets[e.local_index]; s < lw.owner_offsets[e.local_index + 1]; ++s) {
            const double w = lw.samples[s].weight;
            sum += (w * emissivity) * static_cast<double>(lw.turbid_top[s] + lw.turbid_bottom[s]);
            weight += w;
        }
    } else if (e.representation_code == joint_terrain) {
        for (uint32_t k = 0; k < v.terrain_count; ++k) {
            const uint32_t t = v.terrain[k];
            const double area = v.primitive_areas[t];
            sum += (area * emissivity) * static_cast<double>(lw.mesh_top[t] + lw.mesh_bottom[t]);
            weight += area;
        }
    } else {
        return 0.0f;
    }
    // An owner without samples, or a terrain without area, absorbs 0 instead of dividing by zero.
    return weight > 0 ? static_cast<float>(sum / weight) : 0.0f;
}

// Element i: its absorbed longwave, and for a dynamic element both halves solved, the damped
// temperatures stored when `commit`, the halves and their means written.
VORN_HOST_DEVICE inline JointElementOutcome solve_joint_element(const JointDeviceView& v, const JointLongwave& lw,
                                                                uint32_t i, bool commit) {
    // The 64-bit count keeps column * n from wrapping at 32 bits when there are many elements.
    const uint64_t n = v.element_count;
    float* column = v.values + i;
    const float absorbed = joint_absorbed_longwave(v, lw, i);
    // Stored before the dynamic test, so static elements get their absorbed longwave as well.
    column[joint_column::absorbed_longwave * n] = absorbed;
    JointElementOutcome outcome{};
    const DeviceJointElement& e = v.elements[i];
    // The outcome returned here has converged false, so a caller must check dynamic before it
    // counts convergence.
    if ((e.flags & joint_element_dynamic) == 0) return outcome;
    outcome.dynamic = true;

    const JointLeafParameters leaf{e.mode_code == joint_farquhar ? 1u : 0u,
                                   v.emissivity[i],
                                   v.sidedness[i],
                                   v.sensible_derivative[i],
                                   v.latent_coefficient[i],
                                   v.ground_heat[i],
                                   v.leaf_width[i],
                                   v.stomata_sides[i],
                                   v.vcmax25[i],
                                   v.jmax25[i],
                                   v.rd25[i],
                                   v.ball_berry_slope[i],
                                   v.ball_berry_intercept[i],
                                   0.0f};
    const JointMicroclimate air{v.air_temperature, v.co2,      v.relative_humidity, v.vapor_pressure,
                                v.pressure,        v.wind_speed, v.damping};
    JointHalfResult halves[2];
    // Index 0 is sunlit and 1 shaded, the same order as the column pairs, so one half index serves
    // both.
    const float* shortwave[2] = {v.absorbed_shortwave_sunlit, v.absorbed_shortwave_shaded};
    const float* apar[2] = {v.apar_sunlit, v.apar_shaded};
    outcome.converged = true;
    for (uint32_t half = 0; half < 2; ++half) {
        // Both halves receive the same absorbed longwave but start from their own stored
        // temperature, an and gs. Those an and gs columns are overwritten only after the loop.
        halves[half] = solve_joint_half(leaf, air, absorbed, column[(joint_column::temperature_sunlit + half) * n],
                                        shortwave[half][i], apar[half][i],
                                        column[(joint_column::an_sunlit + half) * n],
                                        column[(joint_column::gs_sunlit + half) * n]);
        outcome.converged = outcome.converged && halves[half].converged != 0;
        outcome.energy_residual = fmaxf(outcome.energy_residual, halves[half].energy_residual);
        outcome.physiology_change = fmaxf(outcome.physiology_change, halves[half].physiology_change);
        // Without commit the stored temperatures stay and the reported change remains 0, yet the
        // fluxes, an and gs below are still written.
        if (commit) {
            outcome.temperature_change = fmaxf(outcome.temperature_change, halves[half].temperature_change);
            column[(joint_column::temperature_sunlit + half) * n] = halves[half].temperature;
        }
    }
    const float p = column[joint_column::sunlit_fraction * n];
    // With p = 0.25, shaded 290 and sunlit 298 the blend is 0.75 * 290 + 0.25 * 298 = 292.
    const auto blend = [p](float shaded, float sunlit) { return (1.0f - p) * shaded + p * sunlit; };
    const JointHalfResult& lit = halves[0];
    const JointHalfResult& shade = halves[1];
    // Reads the stored columns, not the half results, so the mean matches the stored halves
    // whether or not they were just committed.
    column[joint_column::temperature * n] =
        blend(column[joint_column::temperature_shaded * n], column[joint_column::temperature_sunlit * n]);
    // These four arrays share one order, and entry k must mean the same quantity in each. For k =
    // 1, gs goes to columns 12 and 13 and its mean to column 2.
    const float sunlit_values[5] = {lit.an, lit.gs, lit.net_radiation, lit.sensible_heat, lit.latent_heat};
    const float shaded_values[5] = {shade.an, shade.gs, shade.net_radiation, shade.sensible_heat, shade.latent_heat};
    const uint32_t halves_at[5] = {joint_column::an_sunlit, joint_column::gs_sunlit, joint_column::net_radiation_sunlit,
                                   joint_column::sensible_heat_sunlit, joint_column::latent_heat_sunlit};
    const uint32_t means_at[5] = {joint_column::an, joint_column::gs, joint_column::net_radiation,
                                  joint_column::sensible_heat, joint_column::latent_heat};
    for (uint32_t k = 0; k < 5; ++k) {
        column[halves_at[k] * n] = sunlit_values[k];
        column[(halves_at[k] + 1) * n] = shaded_values[k];
        column[means_at[k] * n] = blend(shaded_values[k], sunlit_values[k]);
    }
    return outcome;
}

}  // namespace vorn::optix
