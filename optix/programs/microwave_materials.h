#pragma once
// The microwave materials as the microwave programs read them: the records of the shared microwave models
// (microwave/soil_models.h, microwave/trunk_models.h) rebuilt from a 96-byte DeviceMicrowaveMaterial, so a
// hit evaluates the same functions as the CPU evaluators that fill the Vulkan wavefront's tables.
#include <stdint.h>

#include "microwave/microwave_path.h"
#include "microwave/soil_models.h"
#include "microwave/trunk_models.h"
#include "module/host_device.h"
#include "optix/microwave.h"

namespace vorn::optix {

inline constexpr int32_t kMicrowaveSoil = 1;
inline constexpr int32_t kMicrowaveVegetation = 2;
inline constexpr int32_t kMicrowaveTrunk = 3;

// Meaningful for a record of type kMicrowaveSoil.
VORN_HOST_DEVICE inline microwave::SoilRecord microwave_soil_record(const DeviceMicrowaveMaterial& m) {
    const float* p = m.params;
    return {p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], m.tail.soil.value8,
            static_cast<float>(m.tail.soil.dielectric_model), m.tail.soil.value10, m.tail.soil.value11};
}

// Meaningful for a record of type kMicrowaveTrunk.
VORN_HOST_DEVICE inline microwave::TrunkRecord microwave_trunk_record(const DeviceMicrowaveMaterial& m) {
    return microwave::trunk_record_from(m.params);
}


// The materials half of a microwave scene adapter (microwave/microwave_path.h): the scene material of a
// hit maps to a packed record, whose models are evaluated at the hit; the index the path carries for a
// surface of any kind is the record's position.
struct MicrowaveRecordMaterials {
    const DeviceMicrowaveMaterial* materials = nullptr;
    int32_t n_materials = 0;
    const int32_t* material_map = nullptr;  // per scene material; nullptr: scene material m is record m
    int32_t n_map = 0;
    float frequency = 0.0f;  // Hz

    // The record a scene material maps to, -1 for none (transparent).
    VORN_HOST_DEVICE int32_t record_of(int32_t scene_material) const {
        int32_t m = scene_material;
        if (material_map != nullptr) {
            if (scene_material < 0 || scene_material >= n_map) return -1;
            m = material_map[scene_material];
        }
        return m >= 0 && m < n_materials ? m : -1;
    }
    // Kind and index within the kind of a scene material.
    VORN_HOST_DEVICE void classify(int32_t scene_material, microwave::MicrowaveSurface& s) const {
        const int32_t m = record_of(scene_material);
        s.kind = m < 0 ? microwave::kMicrowaveNone : materials[m].type;
        s.index = m;
        if (s.kind != kMicrowaveSoil && s.kind != kMicrowaveVegetation && s.kind != kMicrowaveTrunk) {
            s.kind = microwave::kMicrowaveNone;
            s.index = -1;
        }
    }
    VORN_HOST_DEVICE const DeviceMicrowaveMaterial& soil(int32_t i) const { return materials[i]; }
    VORN_HOST_DEVICE const DeviceMicrowaveMaterial& vegetation_record(int32_t i) const { return materials[i]; }
    VORN_HOST_DEVICE const DeviceMicrowaveMaterial& trunk(int32_t i) const { return materials[i]; }

    VORN_HOST_DEVICE void soil_emission(int32_t i, float mu, float out[4]) const {
        microwave::soil_emission(microwave_soil_record(soil(i)), frequency, mu, out);
    }
    VORN_HOST_DEVICE microwave::Reflectivities soil_smooth(int32_t i, float mu) const {
        return microwave::soil_smooth_reflectivities(microwave_soil_record(soil(i)), frequency,
                                                     microwave::incidence_cosine(mu), true);
    }
    VORN_HOST_DEVICE void soil_backscatter(int32_t i, float mu, float out[4]) const {
        microwave::soil_backscatter(microwave_soil_record(soil(i)), frequency, mu, out);
    }
    VORN_HOST_DEVICE void trunk_emission(int32_t i, float mu, float out[4]) const {
        const microwave::TrunkRecord t = microwave_trunk_record(trunk(i));
        microwave::trunk_emission(frequency, t.moisture, t.temperature, mu, out);
    }
    // Values 6 and 7 are the element's optical depths for h and v.
    VORN_HOST_DEVICE microwave::MicrowaveVegetation vegetation(int32_t i) const {
        const float* p = vegetation_record(i).params;
        return {p[6], p[7], p[1], p[2], p[3], p[4]};
    }
    VORN_HOST_DEVICE static microwave::MicrowaveLut lut_of(const DeviceMicrowaveMaterial& m) {
        microwave::MicrowaveLut l;
        l.present = m.tail.tables.mueller_lut != 0 && m.tail.tables.cosine_cdf != 0 && m.azimuth_cdf != 0 &&
                    m.n_cti > 0 && m.n_cts > 0 && m.n_dphi > 0;
        if (!l.present) return l;
        l.n_cti = m.n_cti;
        l.n_cts = m.n_cts;
        l.n_dphi = m.n_dphi;
        l.mueller = reinterpret_cast<const float*>(static_cast<uintptr_t>(m.tail.tables.mueller_lut));
        l.cosine_cdf = reinterpret_cast<const float*>(static_cast<uintptr_t>(m.tail.tables.cosine_cdf));
        l.azimuth_cdf = reinterpret_cast<const float*>(static_cast<uintptr_t>(m.azimuth_cdf));
        return l;
    }
    VORN_HOST_DEVICE microwave::MicrowaveLut vegetation_lut(int32_t i) const { return lut_of(vegetation_record(i)); }
    VORN_HOST_DEVICE microwave::MicrowaveLut trunk_lut(int32_t i) const { return lut_of(trunk(i)); }
    // The double bounce from the models: incidence along dir onto the trunk, towards the ground along the
    // mirrored direction; 0 where the trunk is too large for the cylinder series.
    VORN_HOST_DEVICE microwave::Reflectivities trunk_ground(int32_t trunk_index, int32_t soil_index, core::Vec3 normal,
                                                            core::Vec3 dir) const {
        const microwave::TrunkRecord t = microwave_trunk_record(trunk(trunk_index));
        microwave::DoubleBounce b{0.0f, 0.0f};
        if (!microwave::trunk_ground_scattering(microwave_soil_record(soil(soil_index)), frequency, t.radius, t.length,
                                                t.moisture, t.temperature, {t.axis_x, t.axis_y, t.axis_z},
                                                {dir.x, dir.y, dir.z}, {-dir.x, -dir.y, dir.z},
                                                {normal.x, normal.y, normal.z}, b)) {
            return {0.0f, 0.0f};
        }
        return {b.hh, b.vv};
    }
};

}  // namespace vorn::optix
