#pragma once
// What the microwave programs share: the launch record "params" (a MicrowaveLaunchParams) and the scene
// adapter of microwave/microwave_path.h over the launch record's traversable and material records.
//
// One ray type (radiance); each mesh's hit-group record carries its HitGroupData.
#include <stdint.h>

#include "core/camera.h"
#include "core/medium_transport.h"
#include "core/sampling.h"
#include "core/vec3.h"
#include "microwave/microwave_path.h"
#include "optix/microwave.h"
#include "optix/optix_api/optix_device.h"
#include "optix/programs/hit_common.h"
#include "optix/programs/microwave_materials.h"

VORN_OPTIX_LAUNCH_PARAMS(vorn::MicrowaveLaunchParams)

namespace vorn::optix::device {

static __forceinline__ __device__ const MicrowaveLaunchParams& microwave_launch() {
    return *reinterpret_cast<const MicrowaveLaunchParams*>(params);
}

class MicrowaveDeviceScene {
public:
    __device__ MicrowaveDeviceScene() {
        const MicrowaveLaunchParams& lp = microwave_launch();
        materials_.materials = reinterpret_cast<const DeviceMicrowaveMaterial*>(lp.materials);
        materials_.n_materials = lp.materials != 0 ? lp.n_materials : 0;
        materials_.material_map = reinterpret_cast<const int32_t*>(lp.material_map);
        // the host refuses a map that does not cover every mesh material, so the map's length is not needed
        materials_.n_map = INT32_MAX;
        materials_.frequency = lp.frequency;
    }

    __device__ bool closest(core::Vec3 point, core::Vec3 dir, microwave::MicrowaveSurface& s) const {
        backend::HitRecord record;  // filled by __closesthit__mw_radiance; a miss leaves hit 0
        unsigned int high;
        unsigned int low;
        split_pointer(&record, high, low);
        optixTrace(microwave_launch().traversable, make_float3(point.x, point.y, point.z),
                   make_float3(dir.x, dir.y, dir.z), core::kTransportNear, core::kTransportFar, 0.0f, 255u,
                   OPTIX_RAY_FLAG_DISABLE_ANYHIT, 0u, 2u, 0u, high, low);
        if (record.hit == 0) return false;
        s.t = record.t;
        s.normal = {record.geometric_normal[0], record.geometric_normal[1], record.geometric_normal[2]};
        materials_.classify(record.material_id, s);
        return true;
    }
    __device__ void soil_emission(int32_t i, float mu, float out[4]) const { materials_.soil_emission(i, mu, out); }
    __device__ microwave::Reflectivities soil_smooth(int32_t i, float mu) const {
        return materials_.soil_smooth(i, mu);
    }
    __device__ void soil_backscatter(int32_t i, float mu, float out[4]) const {
        materials_.soil_backscatter(i, mu, out);
    }
    __device__ void trunk_emission(int32_t i, float mu, float out[4]) const { materials_.trunk_emission(i, mu, out); }
    __device__ microwave::MicrowaveVegetation vegetation(int32_t i) const { return materials_.vegetation(i); }
    __device__ microwave::MicrowaveLut vegetation_lut(int32_t i) const { return materials_.vegetation_lut(i); }
    __device__ microwave::MicrowaveLut trunk_lut(int32_t i) const { return materials_.trunk_lut(i); }
    __device__ microwave::Reflectivities trunk_ground(int32_t trunk, int32_t soil, core::Vec3 n, core::Vec3 d) const {
        return materials_.trunk_ground(trunk, soil, n, d);
    }

private:
    MicrowaveRecordMaterials materials_;
};

static __forceinline__ __device__ backend::RepetitiveConfig microwave_tiling() {
    const MicrowaveLaunchParams& lp = microwave_launch();
    return {lp.num_repetitions, lp.scene_x_size, lp.scene_y_size};
}

// The pixel's camera ray through the sample's jittered position; false when the sensor makes none.
static __forceinline__ __device__ bool microwave_camera_ray(int32_t px, int32_t py, float jitter_x, float jitter_y,
                                                            core::Vec3& origin, core::Vec3& direction) {
    return core::generate_camera_ray(microwave_launch().sensor, px, py, jitter_x, jitter_y, origin, direction);
}

// One pixel of the launch (x, y): the mean over spp jittered camera rays of the passive Stokes vector
// (T_h, T_v, U, V) or the active (sigma_hh, sigma_hv, sigma_vh, sigma_vv), written as n_channels values:
// one channel holds the mean of the first two (passive) or half the sum of all four (active: the power
// received for unpolarised transmission), more channels the components in order, zero past the fourth.
// The pixel's generator starts where the host seeded it for this run.
static __forceinline__ __device__ void microwave_pixel(bool active) {
    const MicrowaveLaunchParams& lp = microwave_launch();
    const uint3 index = optixGetLaunchIndex();
    const auto x = static_cast<int32_t>(index.x);
    const auto y = static_cast<int32_t>(index.y);
    if (x >= lp.width || y >= lp.height) return;
    const int64_t path = static_cast<int64_t>(y) * lp.width + x;
    if (path >= lp.n_paths) return;
    core::Pcg32 rng = reinterpret_cast<const core::Pcg32*>(lp.rngs)[path];
    const MicrowaveDeviceScene scene;
    const backend::RepetitiveConfig tiling = microwave_tiling();
    float mean[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    const int32_t spp = lp.spp > 0 ? lp.spp : 0;
    for (int32_t s = 0; s < spp; ++s) {
        const float jitter_x = rng.next_float();
        const float jitter_y = rng.next_float();
        core::Vec3 origin;
        core::Vec3 direction;
        if (!microwave_camera_ray(x, y, jitter_x, jitter_y, origin, direction)) continue;
        float sample[4];
        if (active) {
            microwave::trace_microwave_active(scene, tiling, origin, direction, lp.atm_tau, sample);
        } else {
            microwave::trace_microwave_passive(scene, tiling, origin, direction, lp.max_depth, lp.air_temperature,
                                               lp.atm_tau, rng, sample);
        }
        for (int k = 0; k < 4; ++k) mean[k] += sample[k] / static_cast<float>(spp);
    }
    float* film = reinterpret_cast<float*>(lp.film) + path * lp.n_channels;
    if (lp.n_channels == 1) {
        film[0] = active ? 0.5f * (mean[0] + mean[1] + mean[2] + mean[3]) : 0.5f * (mean[0] + mean[1]);
        return;
    }
    for (int32_t c = 0; c < lp.n_channels; ++c) film[c] = c < 4 ? mean[c] : 0.0f;
}

}  // namespace vorn::optix::device
