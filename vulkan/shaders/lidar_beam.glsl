// GLSL twin of the per-event steps of core/lidar_beam.h: the |cos| a beam ray's leaf backscatter reads,
// the backscatter of a medium's leaves, the transmittance in front of a surface, and the returns of a
// surface and of a bin's leaves. Same names and argument order as the C++, under the rules stated in
// sampling.glsl and leaf_transport.glsl (the spectral table is `vorn_spectral_table[]`, its pointer
// dropped and its size kept; int64_t indices are int). A C++ double is a float here. The nullable
// `const SurfaceMaterial* material` is a flag plus the record. The C++ Sink is the function
// lidar_sink_add(bin, wavelength, value), whose prototype the including program implements: it adds a
// positive return to its pulse's waveform. The beam loops (core/lidar_path.h on OptiX, the CPU tracer)
// stay with each backend; lidar.comp keeps its own over these steps.
#ifndef VORN_LIDAR_BEAM_GLSL
#define VORN_LIDAR_BEAM_GLSL

#include "leaf_transport.glsl"
#include "lidar.glsl"
#include "optical_turbid_media.glsl"
#include "scene_records.glsl"

void lidar_sink_add(int k, int l, float value);

float lidar_beam_mu(vec3 direction) {
    const float cosine = abs(direction.z);
    return 1.0 < cosine ? 1.0 : cosine;
}

// Backscatter at wavelength l of the leaves of `medium` (extinction `sigma` along the ray); 0 for a
// medium the ray does not see or without a material.
float lidar_medium_backscatter(OpticalTurbidMedium medium, bool has_material, SurfaceMaterial material, float sigma,
                               float mu, int l, int table_size, int n_bands) {
    if (!(sigma > 0.0) || !has_material) return 0.0;
    const int o = material.spectral_offset;
    const int second = material.type == kMaterialDiffuseTransmitting ? n_bands : 0;
    return lidar_leaf_backscatter(medium.leaf_angle_type, mu, medium.leaf_area_density,
                                  table_value_or_zero(table_size, uint(o + l)),
                                  table_value_or_zero(table_size, uint(o + l + second)));
}

float lidar_surface_transmittance(float extinction_before, float resolution, float extinction_at_bin) {
    return lidar_transmittance(lidar_surface_optical_depth(extinction_before, resolution, extinction_at_bin));
}

// The return of a surface (back face: the side the ray hit) at `range` in bin k, seen at |cos| `cosine`,
// through `transmittance`.
void add_lidar_surface_event(bool has_material, SurfaceMaterial material, bool back_face, int k, float range,
                             float cosine, float weighted_energy, float transmittance, float sensor_area,
                             int table_size, int n_bands, int n_wavelengths) {
    if (!(cosine >= 1e-6) || !has_material) return;
    const float m = lidar_surface_return_scale(sensor_area, range, weighted_energy, cosine);
    const bool back = material.type == kMaterialDiffuseTransmitting && back_face;
    const int offset = material.spectral_offset + (back ? n_bands : 0);
    for (int l = 0; l < n_wavelengths; ++l) {
        const float value = table_value_or_zero(table_size, uint(offset + l)) * m * transmittance;
        if (value > 0.0) lidar_sink_add(k, l, value);
    }
}

// Energy per unit backscatter returned by the leaves of bin k behind the optical depth of the bins
// before it; 0 for a bin without leaves.
float lidar_bin_return_scale(int k, float extinction, float optical_depth, float weighted_energy, float sensor_area,
                             float resolution, float min_range) {
    if (!(extinction > 0.0)) return 0.0;
    const float centre = lidar_bin_centre(k, resolution, min_range);
    return lidar_medium_return_scale(extinction, optical_depth, weighted_energy, sensor_area, resolution, centre);
}

void add_lidar_medium_event(int k, int l, float returned, float scale) {
    if (returned > 0.0 && scale > 0.0) lidar_sink_add(k, l, returned * scale);
}

#endif
