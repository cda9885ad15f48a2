#pragma once
// The beam loop of a LiDAR pulse, over a scene adapter, as the CPU tracer and __raygen__lidar both run it.
// Waveform mode: one beam-sample ray whose first surface hit returns its reflectance into its range bin,
// attenuated by the media before it, while every bin whose centre lies inside media returns their leaf
// backscatter. Direct mode: the pulse's first hit within the range window as one point.
//
// The per-event physics is the steps of core/lidar_beam.h. Media are met bin by bin in range order: each
// bin's centre lies in at most one path segment between two boundary hits, so running sums over the
// bins already passed give the optical depth in front of each bin.
//
// Scene: closest(origin, direction) -> HitRecord, material(id) -> const SurfaceMaterial* (null outside),
// boundary_medium(material id), media_count(), medium(id), and what collect_enclosing_media reads.
// Sink: add(bin, wavelength, double value) for each positive return.
#include <stdint.h>

#include "core/leaf_transport.h"
#include "core/lidar.h"
#include "core/lidar_beam.h"
#include "core/materials.h"
#include "core/medium_transport.h"
#include "core/optical_turbid_media.h"
#include "core/transport_steps.h"
#include "module/host_device.h"

namespace vorn::core {

struct LidarPathSettings {
    float min_range;
    float max_range;
    float resolution;
    int32_t n_bins;
    int32_t n_wavelengths;
    float sensor_area;
    const float* table;  // the spectral table; values outside [0, table_size) read as 0
    int64_t table_size;
    int32_t n_bands;     // band stride of a leaf material's back block
};

// The running sums of one ray over the bins passed so far.
struct LidarMediaBins {
    double extinction_before_last = 0.0;  // sum of the extinctions (1/m) of the bins before the last one
    double optical_depth = 0.0;           // sum of bin extinction x resolution
    int64_t last_bin = -1;
    float last_extinction = 0.0f;
};

// Adds the media of `list` over the path interval [a, b) to the bins whose centres it covers.
template <class Scene, class Sink>
VORN_HOST_DEVICE void lidar_media_bins(const Scene& scene, const ActiveMediumList& list, float a, float b,
                                       Vec3 direction, double weighted_energy, const LidarPathSettings& s,
                                       LidarMediaBins& bins, Sink& sink) {
    if (list.count == 0) return;
    const LidarBinSpan span = lidar_bin_span(a, b, s.min_range, s.max_range, s.resolution, s.n_bins);
    const float d[3] = {direction.x, direction.y, direction.z};
    const float mu = lidar_beam_mu(direction);
    for (int64_t k = span.first; k <= span.last; ++k) {
        float extinction = 0.0f;
        for (int32_t e = 0; e < list.count; ++e) {
            const int32_t medium = list.medium_ids[e];
            if (medium < 0 || medium >= scene.media_count()) continue;
            const float sigma = backend::medium_extinction(scene.medium(medium), d);
            if (sigma > 0.0f) extinction += sigma;
        }
        const double n = lidar_bin_return_scale(k, extinction, bins.optical_depth, weighted_energy, s.sensor_area,
                                                s.resolution, s.min_range);
        for (int32_t l = 0; n > 0.0 && l < s.n_wavelengths; ++l) {
            float returned = 0.0f;
            for (int32_t e = 0; e < list.count; ++e) {
                const int32_t medium = list.medium_ids[e];
                if (medium < 0 || medium >= scene.media_count()) continue;
                const backend::OpticalTurbidMedium& m = scene.medium(medium);
                returned += lidar_medium_backscatter(m, scene.material(m.material_id), backend::medium_extinction(m, d),
                                                     mu, l, s.table, s.table_size, s.n_bands);
            }
            add_lidar_medium_event(k, l, returned, n, sink);
        }
        if (bins.last_bin >= 0) bins.extinction_before_last += bins.last_extinction;
        bins.optical_depth += static_cast<double>(extinction) * s.resolution;
        bins.last_bin = k;
        bins.last_extinction = extinction;
    }
}

// The return of the surface hit at `range`, through the media of the bins before it.
template <class Scene, class Sink>
VORN_HOST_DEVICE void lidar_surface_return(const Scene& scene, const backend::HitRecord& hit, float range,
                                           Vec3 direction, double weighted_energy, const LidarPathSettings& s,
                                           const LidarMediaBins& bins, Sink& sink) {
    const int32_t k = lidar_range_bin(range, s.min_range, s.max_range, s.resolution, s.n_bins);
    if (k < 0) return;
    const bool in_last = bins.last_bin == k;
    const double before =
        in_last || bins.last_bin < 0 ? bins.extinction_before_last : bins.extinction_before_last + bins.last_extinction;
    const double transmittance =
        lidar_surface_transmittance(before, s.resolution, in_last ? bins.last_extinction : 0.0f);
    add_lidar_surface_event(scene.material(hit.material_id), hit.is_back_face != 0, k, range,
                            fabsf(dot(surface_normal(hit), direction)), weighted_energy, transmittance,
                            s.sensor_area, s.table, s.table_size, s.n_bands, s.n_wavelengths, sink);
}

// One beam-sample ray from `origin` along the unit `direction`. True when the first surface it meets lies
// before min_range: the surface stops the ray, and nothing of it or behind it returns.
template <class Scene, class Sink>
VORN_HOST_DEVICE bool trace_lidar_beam_sample(const Scene& scene, Vec3 origin, Vec3 direction,
                                              double weighted_energy, const LidarPathSettings& s, Sink& sink) {
    LidarMediaBins bins;
    if (scene.media_count() == 0) {
        const backend::HitRecord hit = scene.closest(origin, direction);
        if (!hit.hit) return false;
        const float range = length(load_vec3(hit.position) - origin);
        lidar_surface_return(scene, hit, range, direction, weighted_energy, s, bins, sink);
        return range < s.min_range;
    }
    ActiveMediumList list = collect_enclosing_media(scene, origin, direction);
    Vec3 point = origin;
    float travelled = 0.0f;
    for (int step = 0; step < kMaxTransportSteps; ++step) {
        const backend::HitRecord hit = scene.closest(point, direction);
        if (!hit.hit) return false;
        if (travelled + hit.t > s.max_range) {
            lidar_media_bins(scene, list, travelled, s.max_range, direction, weighted_energy, s, bins, sink);
            return false;
        }
        lidar_media_bins(scene, list, travelled, travelled + hit.t, direction, weighted_energy, s, bins, sink);
        const int32_t medium = scene.boundary_medium(hit.material_id);
        if (medium < 0) {
            lidar_surface_return(scene, hit, travelled + hit.t, direction, weighted_energy, s, bins, sink);
            return travelled + hit.t < s.min_range;
        }
        if (!toggle_active_medium(list, medium, hit.instance_id)) return false;
        point = load_vec3(hit.position) + direction * kPastSurface;
        travelled += hit.t + kPastSurface;
    }
    return false;
}

// Direct mode: where a pulse from `origin` along the unit `direction` first hits a surface inside the
// range window, and the intensity of its reflectance; false without such a hit.
struct LidarDirectPoint {
    Vec3 position;
    float intensity = 0.0f;
    float range = 0.0f;
    bool before_window = false;  // the first hit lies before min_range
};

template <class Scene>
VORN_HOST_DEVICE bool lidar_direct_point(const Scene& scene, Vec3 origin, Vec3 direction, const LidarPathSettings& s,
                                         float pulse_energy, LidarDirectPoint& point) {
    const backend::HitRecord hit = scene.closest(origin, direction);
    if (!hit.hit) return false;
    const Vec3 p = load_vec3(hit.position);
    const float range = length(p - origin);
    point.before_window = range < s.min_range;
    if (!(range >= s.min_range && range <= s.max_range)) return false;
    const backend::SurfaceMaterial* material = scene.material(hit.material_id);
    const float rho = material != nullptr ? table_value_or_zero(s.table, s.table_size, material->spectral_offset) : 0.0f;
    point.position = p;
    point.intensity = lidar_direct_intensity(fabsf(dot(surface_normal(hit), direction)), rho, pulse_energy,
                                             s.sensor_area, range);
    point.range = range;
    return true;
}

}  // namespace vorn::core
