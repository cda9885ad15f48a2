#pragma once
// The LiDAR tracer's beam rays as every backend sees them: the launch record a pulse reads (LidarLaunch:
// the scene's tables, the pulses, the range window and the beam footprint, as pointers and counts) and
// the steps that trace no ray, over a worker's spans (LidarBeamSpans): the media's extinction and
// backscatter along a beam ray, the media a ray crosses binned by range, and the surface and medium
// returns of one beam ray added to a pulse's waveform. Tracing the beam ray itself takes the backend's
// ray query (the RayQuery of core/scene_tables.h).
#include <math.h>
#include <stdint.h>

#include "core/leaf_transport.h"
#include "core/lidar.h"
#include "core/materials.h"
#include "core/medium_transport.h"
#include "core/scene_records.h"
#include "core/scene_tables.h"
#include "core/vec3.h"
#include "module/host_device.h"

namespace vorn::core {

// Window and spectral settings of one run.
struct LidarRangeWindow {
    float min_range = 0.0f;
    float max_range = 0.0f;
    float resolution = 0.0f;
    int32_t n_bins = 0;
    int32_t n_wavelengths = 0;
};

struct LidarLaunch {
    SceneTables scene;
    int64_t n_bands = 0;  // the spectral table's band stride
    const float* origins = nullptr;     // 3 per pulse
    const float* directions = nullptr;  // 3 per pulse
    LidarRangeWindow window;
    float beam_half_angle = 0.0f;
    float pulse_energy = 0.0f;
    float sensor_area = 0.0f;
    // the beam footprint (empty in direct mode)
    TableView<float> beam_u;
    TableView<float> beam_v;
    TableView<float> beam_weight;
};

// A worker's storage for the beam rays of a pulse: extinction per medium (media_count), backscatter per
// medium and wavelength, and per range bin the media's extinction (n_bins) and returns (n_bins x W).
struct LidarBeamSpans {
    float* extinction = nullptr;
    float* backscatter = nullptr;
    float* bin_extinction = nullptr;
    float* bin_returns = nullptr;
};

// ---------------------------------------------------------------------------------------------------
// One beam ray's events, whatever keeps the bins: the CPU's per-bin tables below and the device's
// running sums (core/lidar_path.h) both call these. `table` holds `table_size` spectral values (reads
// outside it give 0); `n_bands` is the stride of a leaf material's back block. Returns go to a sink with
// add(bin, wavelength, double value), called only for positive values.

// |cos| of a beam ray's zenith as the leaf backscatter projection reads it.
VORN_HOST_DEVICE inline float lidar_beam_mu(Vec3 direction) {
    const float cosine = fabsf(direction.z);
    return 1.0f < cosine ? 1.0f : cosine;
}

// Backscatter at wavelength l of the leaves of `medium` (extinction `sigma` along the ray, material
// `material`); 0 for a medium the ray does not see or without a material.
VORN_HOST_DEVICE inline float lidar_medium_backscatter(const backend::OpticalTurbidMedium& medium,
                                                       const backend::SurfaceMaterial* material, float sigma,
                                                       float mu, int64_t l, const float* table, int64_t table_size,
                                                       int64_t n_bands) {
    if (!(sigma > 0.0f) || material == nullptr) return 0.0f;
    const int64_t o = material->spectral_offset;
    const int64_t second = material->type == kMaterialDiffuseTransmitting ? n_bands : 0;
    return lidar_leaf_backscatter(medium.leaf_angle_type, mu, medium.leaf_area_density,
                                  table_value_or_zero(table, table_size, o + l),
                                  table_value_or_zero(table, table_size, o + l + second));
}

// Transmittance of the leaves in front of a surface in a bin, from the extinctions of the bins before it
// (summed) and of its own bin.
VORN_HOST_DEVICE inline double lidar_surface_transmittance(double extinction_before, float resolution,
                                                           float extinction_at_bin) {
    return lidar_transmittance(lidar_surface_optical_depth(extinction_before, resolution, extinction_at_bin));
}

// The return of a surface of `material` (back face: the side the ray hit) at `range` in bin k, seen at
// |cos| `cosine`, through `transmittance`.
template <class Sink>
VORN_HOST_DEVICE inline void add_lidar_surface_event(const backend::SurfaceMaterial* material, bool back_face,
                                                     int64_t k, float range, float cosine, double weighted_energy,
                                                     double transmittance, float sensor_area, const float* table,
                                                     int64_t table_size, int64_t n_bands, int64_t n_wavelengths,
                                                     Sink& sink) {
    if (!(cosine >= 1e-6f) || material == nullptr) return;
    const double m = lidar_surface_return_scale(sensor_area, range, weighted_energy, cosine);
    const bool back = material->type == kMaterialDiffuseTransmitting && back_face;
    const int64_t offset = material->spectral_offset + (back ? n_bands : 0);
    for (int64_t l = 0; l < n_wavelengths; ++l) {
        const double value = table_value_or_zero(table, table_size, offset + l) * m * transmittance;
        if (value > 0.0) sink.add(k, l, value);
    }
}

// Energy per unit backscatter returned by the leaves of bin k (extinction `extinction`) behind the
// optical depth `optical_depth` of the bins before it; 0 for a bin without leaves.
VORN_HOST_DEVICE inline double lidar_bin_return_scale(int64_t k, double extinction, double optical_depth,
                                                      double weighted_energy, float sensor_area, float resolution,
                                                      float min_range) {
    if (!(extinction > 0.0)) return 0.0;
    const double centre = lidar_bin_centre<double>(k, resolution, min_range);
    return lidar_medium_return_scale(extinction, optical_depth, weighted_energy, sensor_area, resolution, centre);
}

// The return of the leaves of bin k at wavelength l: backscatter `returned` times the bin's scale.
template <class Sink>
VORN_HOST_DEVICE inline void add_lidar_medium_event(int64_t k, int64_t l, float returned, double scale, Sink& sink) {
    if (returned > 0.0f && scale > 0.0) sink.add(k, l, returned * scale);
}

// A pulse's waveform (n_bins x n_wavelengths) as a sink.
struct LidarWaveformSink {
    double* waveform;
    int64_t n_wavelengths;
    VORN_HOST_DEVICE void add(int64_t k, int64_t l, double value) const { waveform[k * n_wavelengths + l] += value; }
};

// Extinction and backscatter of every medium along one beam ray.
VORN_HOST_DEVICE inline void lidar_medium_response(const LidarLaunch& launch, Vec3 direction, LidarBeamSpans s) {
    const SceneTables& scene = launch.scene;
    const int64_t media = scene.media_count;
    const int64_t w = launch.window.n_wavelengths;
    for (int64_t i = 0; i < media; ++i) s.extinction[i] = 0.0f;
    for (int64_t i = 0; i < media * w; ++i) s.backscatter[i] = 0.0f;
    const float d[3] = {direction.x, direction.y, direction.z};
    const float mu = lidar_beam_mu(direction);
    for (int64_t j = 0; j < media; ++j) {
        const backend::OpticalTurbidMedium& medium = scene.media[j];
        const float sigma = backend::medium_extinction(medium, d);
        s.extinction[j] = sigma;
        const backend::SurfaceMaterial* material = material_at(scene, medium.material_id);
        for (int64_t l = 0; l < w; ++l) {
            s.backscatter[j * w + l] = lidar_medium_backscatter(medium, material, sigma, mu, l, scene.spectral_table,
                                                                scene.spectral_count, launch.n_bands);
        }
    }
}

// Clears the range bins before a beam ray gathers its media.
VORN_HOST_DEVICE inline void clear_lidar_bins(const LidarRangeWindow& window, LidarBeamSpans s) {
    const int64_t bins = window.n_bins;
    for (int64_t k = 0; k < bins; ++k) s.bin_extinction[k] = 0.0f;
    for (int64_t i = 0; i < bins * window.n_wavelengths; ++i) s.bin_returns[i] = 0.0f;
}

// Adds the media of `list` over the path interval [a, b) to the bins whose centres it covers; ids
// outside the media table add nothing.
VORN_HOST_DEVICE inline void accumulate_lidar_bins(const ActiveMediumList& list, float a, float b,
                                                   const LidarRangeWindow& window, int32_t media_count,
                                                   LidarBeamSpans s) {
    if (list.count == 0) return;
    const LidarBinSpan span =
        lidar_bin_span(a, b, window.min_range, window.max_range, window.resolution, window.n_bins);
    const int64_t w = window.n_wavelengths;
    for (int32_t e = 0; e < list.count; ++e) {
        const int32_t medium = list.medium_ids[e];
        if (medium < 0 || medium >= media_count) continue;
        const float sigma = s.extinction[medium];
        if (!(sigma > 0.0f)) continue;
        const float* beta = s.backscatter + static_cast<int64_t>(medium) * w;
        for (int64_t k = span.first; k <= span.last; ++k) {
            s.bin_extinction[k] += sigma;
            float* returns = s.bin_returns + k * w;
            for (int64_t l = 0; l < w; ++l) returns[l] += beta[l];
        }
    }
}

// The return of the surface a beam ray ends on at range bin k, `range` away, with unit normal `normal`
// and material id `material_id` (back face: the side the ray hit), added to the pulse's waveform
// (n_bins x W). `media` tells whether the bins hold the extinction of media on the way.
VORN_HOST_DEVICE inline void add_lidar_surface_return(const LidarLaunch& launch, const LidarBeamSpans& s, bool media,
                                                      int32_t k, float range, Vec3 normal, Vec3 beam_direction,
                                                      int32_t material_id, bool back_face, double weighted_energy,
                                                      double* waveform) {
    const LidarRangeWindow& window = launch.window;
    double transmittance = 1.0;
    if (media) {
        double before = 0.0;
        for (int64_t b = 0; b < k; ++b) before += s.bin_extinction[b];
        transmittance = lidar_surface_transmittance(before, window.resolution, s.bin_extinction[k]);
    }
    LidarWaveformSink sink{waveform, window.n_wavelengths};
    add_lidar_surface_event(material_at(launch.scene, material_id), back_face, k, range,
                            fabsf(dot(normal, beam_direction)), weighted_energy, transmittance, launch.sensor_area,
                            launch.scene.spectral_table, launch.scene.spectral_count, launch.n_bands,
                            window.n_wavelengths, sink);
}

// The returns of the media a beam ray crossed, bin by bin, added to the pulse's waveform.
VORN_HOST_DEVICE inline void add_lidar_medium_returns(const LidarLaunch& launch, const LidarBeamSpans& s,
                                                      double weighted_energy, double* waveform) {
    const LidarRangeWindow& window = launch.window;
    const int64_t w = window.n_wavelengths;
    LidarWaveformSink sink{waveform, w};
    double tau = 0.0;
    for (int64_t k = 0; k < window.n_bins; ++k) {
        const double e = s.bin_extinction[k];
        const double n = lidar_bin_return_scale(k, e, tau, weighted_energy, launch.sensor_area, window.resolution,
                                                window.min_range);
        for (int64_t l = 0; n > 0.0 && l < w; ++l) add_lidar_medium_event(k, l, s.bin_returns[k * w + l], n, sink);
        tau += e * window.resolution;
    }
}

}  // namespace vorn::core
