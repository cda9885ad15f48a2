// LiDAR pulses, one pulse per launch index (0, y pulse less the launch's first pulse), over the beam loop
// the CPU tracer runs (core/lidar_path.h). Waveform mode: the pulse's beam samples in order, their returns
// added into the pulse's raw waveform, which no other index writes: one order of additions, so identical
// calls give identical waveforms (atomic additions from one index per beam sample did not). Direct mode:
// the pulse's first hit within the range window becomes one point. The host checks that every material
// read (num_wavelengths values from a material's offset, also from its back block for leaves) lies inside
// the spectral table.
#include "core/lidar.h"
#include "core/lidar_path.h"
#include "optix/programs/device_scene.h"

using namespace vorn;
using namespace vorn::optix::device;

namespace {

__device__ Vec3 pulse_vector(const float* values, int32_t pulse) { return core::load_vec3(values + 3 * pulse); }

// The range window and the spectral table of the beam loop; reads of the table are not bounded (the host
// checks every material read).
__device__ core::LidarPathSettings path_settings() {
    const optix::LaunchParams& lp = launch();
    return {lp.min_range,
            lp.max_range,
            lp.range_resolution,
            lp.n_bins,
            lp.num_wavelengths,
            lp.sensor_area,
            lp.scene.spectral_params,
            lp.scene.spectral_params != nullptr ? INT64_MAX : 0,
            lp.scene.n_bands};
}

// A ray whose first surface lay before min_range: the host warns of such rays.
__device__ void count_ray_before_window() {
    uint32_t* count = launch().lidar_rays_before_window;
    if (count != nullptr) atomicAdd(count, 1u);
}

__device__ void direct_point(const PathScene& scene, int32_t pulse, Vec3 o, Vec3 d) {
    const optix::LaunchParams& lp = launch();
    core::LidarDirectPoint point;
    if (!core::lidar_direct_point(scene, o, d, path_settings(), lp.pulse_energy, point)) {
        if (point.before_window) count_ray_before_window();
        return;
    }
    const uint32_t slot = atomicAdd(lp.lidar_direct_count, 1u);
    if (slot >= static_cast<uint32_t>(lp.lidar_direct_capacity)) return;
    float* record = lp.lidar_direct_points + 6 * static_cast<int64_t>(slot);
    record[0] = point.position.x;
    record[1] = point.position.y;
    record[2] = point.position.z;
    record[3] = point.intensity;
    record[4] = static_cast<float>(pulse);
    record[5] = point.range;
}

// Each return adds to the pulse's raw waveform, which only the pulse's launch index writes.
struct WaveformSink {
    float* waveform;
    int32_t n_wavelengths;
    __device__ void add(int64_t bin, int32_t wavelength, double value) const {
        waveform[bin * n_wavelengths + wavelength] += static_cast<float>(value);
    }
};

__device__ void waveform_sample(const PathScene& scene, int32_t pulse, int32_t sample, Vec3 o, Vec3 d) {
    const optix::LaunchParams& lp = launch();
    const float* offsets = lp.lidar_beam_offsets + 2 * sample;
    const Vec3 direction = core::lidar_beam_direction(d, offsets[0], offsets[1], tanf(lp.beam_half_angle));
    const double weighted_energy = core::lidar_weighted_energy<double>(lp.lidar_beam_weights[sample], lp.pulse_energy);
    const core::LidarPathSettings settings = path_settings();
    const WaveformSink sink{lp.lidar_raw_waveform + static_cast<int64_t>(pulse) * lp.n_bins * lp.num_wavelengths,
                            lp.num_wavelengths};
    if (core::trace_lidar_beam_sample(scene, o, direction, weighted_energy, settings, sink)) count_ray_before_window();
}

}  // namespace

extern "C" __global__ void __raygen__lidar() {
    const optix::LaunchParams& lp = launch();
    const uint3 index = optixGetLaunchIndex();
    const auto pulse = lp.element_offset + static_cast<int32_t>(index.y);
    if (pulse >= lp.lidar_num_pulses) return;
    const PathScene scene(0, 1);
    const Vec3 o = pulse_vector(lp.lidar_origins, pulse);
    const Vec3 d = pulse_vector(lp.lidar_directions, pulse);
    if (lp.direct_mode) {
        direct_point(scene, pulse, o, d);
        return;
    }
    for (int32_t sample = 0; sample < lp.lidar_beam_samples; ++sample) waveform_sample(scene, pulse, sample, o, d);
}
