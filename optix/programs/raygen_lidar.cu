// LiDAR pulses, one beam sample per launch index (x beam sample, y pulse), as the CPU LiDAR tracer traces
// them with the shared LiDAR quantities of core/lidar.h. Waveform mode: the first surface hit returns
// its reflectance into its range bin, attenuated by the media before it, and every bin whose centre
// lies inside media returns their leaf backscatter; both are summed over the pulse's beam samples into
// the raw waveform. Direct mode: the pulse's first hit within the range window becomes one point.
//
// Media are met bin by bin in range order: each bin's centre lies in at most one path segment between
// two boundary hits, so a running optical depth over the bins already passed gives the same values as
// the CPU's two passes over per-bin tables. The host checks that every material read (num_wavelengths
// values from a material's offset, also from its back block for leaves) lies inside the spectral table.
#include "core/lidar.h"
#include "core/materials.h"
#include "core/transport_steps.h"
#include "optix/programs/device_scene.h"

using namespace vorn;
using namespace vorn::optix::device;

namespace {

__device__ float spectral_value(int64_t index) {
    const float* table = launch().scene.spectral_params;
    return table != nullptr && index >= 0 ? table[index] : 0.0f;
}

__device__ Vec3 pulse_vector(const float* values, int32_t pulse) { return core::load_vec3(values + 3 * pulse); }

__device__ void direct_point(const PathScene& scene, int32_t pulse, Vec3 o, Vec3 d) {
    const optix::LaunchParams& lp = launch();
    const HitRecord hit = scene.closest(o, d);
    if (!hit.hit) return;
    const Vec3 p = core::load_vec3(hit.position);
    const float range = core::length(p - o);
    if (!(range >= lp.min_range && range <= lp.max_range)) return;
    const backend::SurfaceMaterial* material = scene.material(hit.material_id);
    const float rho = material != nullptr ? spectral_value(material->spectral_offset) : 0.0f;
    const float intensity = core::lidar_direct_intensity(fabsf(core::dot(core::load_vec3(hit.normal), d)), rho,
                                                         lp.pulse_energy, lp.sensor_area, range);
    const uint32_t slot = atomicAdd(lp.lidar_direct_count, 1u);
    if (slot >= static_cast<uint32_t>(lp.lidar_direct_capacity)) return;
    float* record = lp.lidar_direct_points + 6 * static_cast<int64_t>(slot);
    record[0] = p.x;
    record[1] = p.y;
    record[2] = p.z;
    record[3] = intensity;
    record[4] = static_cast<float>(pulse);
    record[5] = range;
}

// The media part of one beam ray: running sums over the bins passed so far.
struct MediaBins {
    double extinction_total = 0.0;  // sum of bin extinctions, 1/m
    double optical_depth = 0.0;     // sum of bin extinction x resolution
    int64_t last_bin = -1;
    float last_extinction = 0.0f;
};

// Adds the media of `list` over the path interval [a, b) to the bins whose centres it covers.
__device__ void add_media_bins(const PathScene& scene, const core::ActiveMediumList& list, float a, float b,
                               Vec3 direction, double weighted_energy, float* waveform, MediaBins& bins) {
    const optix::LaunchParams& lp = launch();
    if (list.count == 0) return;
    const core::LidarBinSpan span =
        core::lidar_bin_span(a, b, lp.min_range, lp.max_range, lp.range_resolution, lp.n_bins);
    const float d[3] = {direction.x, direction.y, direction.z};
    const float mu = fminf(fabsf(direction.z), 1.0f);
    const int32_t bands = lp.scene.n_bands;
    for (int64_t k = span.first; k <= span.last; ++k) {
        float extinction = 0.0f;
        for (int32_t e = 0; e < list.count; ++e) {
            const int32_t medium = list.medium_ids[e];
            if (medium < 0 || medium >= scene.media_count()) continue;
            const float sigma = backend::medium_extinction(scene.medium(medium), d);
            if (sigma > 0.0f) extinction += sigma;
        }
        if (extinction > 0.0f) {
            const double centre = core::lidar_bin_centre<double>(k, lp.range_resolution, lp.min_range);
            const double n = core::lidar_medium_return_scale<double>(extinction, bins.optical_depth, weighted_energy,
                                                                     lp.sensor_area, lp.range_resolution, centre);
            for (int32_t l = 0; n > 0.0 && l < lp.num_wavelengths; ++l) {
                float returned = 0.0f;
                for (int32_t e = 0; e < list.count; ++e) {
                    const int32_t medium = list.medium_ids[e];
                    if (medium < 0 || medium >= scene.media_count()) continue;
                    const backend::OpticalTurbidMedium& m = scene.medium(medium);
                    const backend::SurfaceMaterial* material = scene.material(m.material_id);
                    if (!(backend::medium_extinction(m, d) > 0.0f) || material == nullptr) continue;
                    const int64_t o = material->spectral_offset;
                    const int64_t second = material->type == core::kMaterialDiffuseTransmitting ? bands : 0;
                    returned += core::lidar_leaf_backscatter(m.leaf_angle_type, mu, m.leaf_area_density,
                                                             spectral_value(o + l), spectral_value(o + l + second));
                }
                if (returned > 0.0f) atomicAdd(waveform + k * lp.num_wavelengths + l, static_cast<float>(returned * n));
            }
        }
        bins.extinction_total += extinction;
        bins.optical_depth += static_cast<double>(extinction) * lp.range_resolution;
        bins.last_bin = k;
        bins.last_extinction = extinction;
    }
}

__device__ void surface_return(const PathScene& scene, const HitRecord& hit, float range, Vec3 direction,
                               double weighted_energy, const MediaBins& bins, float* waveform) {
    const optix::LaunchParams& lp = launch();
    const int32_t k = core::lidar_range_bin(range, lp.min_range, lp.max_range, lp.range_resolution, lp.n_bins);
    if (k < 0) return;
    const bool in_last = bins.last_bin == k;
    const double before = in_last ? bins.extinction_total - bins.last_extinction : bins.extinction_total;
    const double transmittance = core::lidar_transmittance(
        core::lidar_surface_optical_depth(before, lp.range_resolution, in_last ? bins.last_extinction : 0.0f));
    const float c = fabsf(core::dot(core::load_vec3(hit.normal), direction));
    const backend::SurfaceMaterial* material = scene.material(hit.material_id);
    if (c < 1e-6f || material == nullptr) return;
    const double m = core::lidar_surface_return_scale(lp.sensor_area, range, weighted_energy, c);
    const bool back = material->type == core::kMaterialDiffuseTransmitting && hit.is_back_face;
    const int64_t offset = material->spectral_offset + (back ? lp.scene.n_bands : 0);
    for (int32_t l = 0; l < lp.num_wavelengths; ++l) {
        const double value = spectral_value(offset + l) * m * transmittance;
        if (value > 0.0) atomicAdd(waveform + static_cast<int64_t>(k) * lp.num_wavelengths + l, static_cast<float>(value));
    }
}

__device__ void waveform_sample(const PathScene& scene, int32_t pulse, int32_t sample, Vec3 o, Vec3 d) {
    const optix::LaunchParams& lp = launch();
    const float* offsets = lp.lidar_beam_offsets + 2 * sample;
    const Vec3 direction = core::lidar_beam_direction(d, offsets[0], offsets[1], tanf(lp.beam_half_angle));
    const double weighted_energy = core::lidar_weighted_energy<double>(lp.lidar_beam_weights[sample], lp.pulse_energy);
    float* waveform = lp.lidar_raw_waveform + static_cast<int64_t>(pulse) * lp.n_bins * lp.num_wavelengths;
    MediaBins bins;

    if (lp.scene.num_optical_turbid_media == 0) {
        const HitRecord hit = scene.closest(o, direction);
        if (hit.hit) {
            const float range = core::length(core::load_vec3(hit.position) - o);
            surface_return(scene, hit, range, direction, weighted_energy, bins, waveform);
        }
        return;
    }
    core::ActiveMediumList list = core::collect_enclosing_media(scene, o, direction);
    Vec3 point = o;
    float travelled = 0.0f;
    for (int step = 0; step < core::kMaxTransportSteps; ++step) {
        const HitRecord hit = scene.closest(point, direction);
        if (!hit.hit) return;
        if (travelled + hit.t > lp.max_range) {
            add_media_bins(scene, list, travelled, lp.max_range, direction, weighted_energy, waveform, bins);
            return;
        }
        add_media_bins(scene, list, travelled, travelled + hit.t, direction, weighted_energy, waveform, bins);
        const int32_t medium = scene.boundary_medium(hit.material_id);
        if (medium < 0) {
            surface_return(scene, hit, travelled + hit.t, direction, weighted_energy, bins, waveform);
            return;
        }
        if (!core::toggle_active_medium(list, medium, hit.instance_id)) return;
        point = core::load_vec3(hit.position) + direction * core::kPastSurface;
        travelled += hit.t + core::kPastSurface;
    }
}

}  // namespace

extern "C" __global__ void __raygen__lidar() {
    const optix::LaunchParams& lp = launch();
    const uint3 index = optixGetLaunchIndex();
    const auto sample = static_cast<int32_t>(index.x);
    const auto pulse = static_cast<int32_t>(index.y);
    if (pulse >= lp.lidar_num_pulses || sample >= lp.lidar_beam_samples) return;
    const PathScene scene(0, 1);
    const Vec3 o = pulse_vector(lp.lidar_origins, pulse);
    const Vec3 d = pulse_vector(lp.lidar_directions, pulse);
    if (lp.direct_mode) {
        direct_point(scene, pulse, o, d);
    } else {
        waveform_sample(scene, pulse, sample, o, d);
    }
}
