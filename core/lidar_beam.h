#pragma once
// The LiDAR tracer's beam rays as every backend sees them: the launch record a pulse reads (LidarLaunch:
// the scene's tables, the pulses, the range window and the beam footprint, as pointers and counts) and
// the steps that trace no ray: the leaves' backscatter along a beam ray and the surface and medium
// returns of one beam ray, added to a sink. The beam loop that traces the rays is core/lidar_path.h.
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

// ---------------------------------------------------------------------------------------------------
// One beam ray's events, called by the beam loop of core/lidar_path.h. `table` holds `table_size`
// spectral values (reads outside it give 0); `n_bands` is the stride of a leaf material's back block.
// Returns go to a sink with add(bin, wavelength, double value), called only for positive values.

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

}  // namespace vorn::core
