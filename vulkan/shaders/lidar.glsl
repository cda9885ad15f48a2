// GLSL twin of the device functions of core/lidar.h: the beam ray of a footprint sample, the range
// bins, and the energy returned by surfaces and by leaves of optical turbid media. Same names and
// argument order as the C++, under the rules stated in sampling.glsl; a C++ template over the
// accumulation type is its single-precision instantiation. The host-side functions (footprint grid,
// pulse kernel, convolution, peak search) have no twin: the Vulkan host runs the C++ ones. Reads no
// table.
#ifndef VORN_LIDAR_GLSL
#define VORN_LIDAR_GLSL

#include "sampling.glsl"

vec3 lidar_beam_direction(vec3 pulse_direction, float u, float v, float spread) {
    const OrthonormalFrame frame = make_onb(pulse_direction);
    const vec3 d = pulse_direction + (frame.tangent * u + frame.bitangent * v) * spread;
    return d / sqrt(dot(d, d));
}

// Bin of a surface at `range`, or -1 outside [min_range, max_range] (both ends inside). The quotient
// is compared before its conversion, which GLSL leaves undefined outside the int range.
int lidar_range_bin(float range, float min_range, float max_range, float resolution, int n_bins) {
    if (!(range >= min_range && range <= max_range)) return -1;
    const float k = trunc((range - min_range) / resolution);
    return k >= 0.0 && k < float(n_bins) ? int(k) : -1;
}

struct LidarBinSpan {
    int first;
    int last;  // empty when first > last
};

LidarBinSpan lidar_bin_span(float a, float b, float min_range, float max_range, float resolution, int n_bins) {
    const float lo = a < min_range ? min_range : a;
    const float hi = max_range < b ? max_range : b;
    LidarBinSpan span = LidarBinSpan(0, -1);
    if (lo >= hi) return span;
    const float first = ceil((lo - min_range) / resolution - 0.5);
    const float last = ceil((hi - min_range) / resolution - 0.5) - 1.0;
    span.first = int(0.0 < first ? first : 0.0);
    span.last = last < float(n_bins - 1) ? int(last) : n_bins - 1;
    return span;
}

float lidar_return_range(int bin, float resolution, float min_range) {
    return (float(bin) + 0.5) * resolution + min_range;
}

float lidar_bin_centre(int bin, float resolution, float min_range) {
    const float centre = (float(bin) + 0.5) * resolution + min_range;
    return 1e-6 < centre ? centre : 1e-6;
}

float lidar_weighted_energy(float beam_weight, float pulse_energy) { return beam_weight * pulse_energy; }

float lidar_surface_return_scale(float sensor_area, float range, float weighted_energy, float cosine) {
    return sensor_area / (range * range) * weighted_energy * cosine / kPi;
}

float lidar_transmittance(float optical_depth) { return exp(-(optical_depth > 0.0 ? optical_depth : 0.0)); }

float lidar_surface_optical_depth(float extinction_before, float resolution, float extinction_at_bin) {
    return extinction_before * resolution + 0.5 * resolution * extinction_at_bin;
}

float lidar_backscatter_projection(int leaf_angle_type, float mu) {
    switch (leaf_angle_type) {
        case 0:
            return 0.3333333432674408;  // 1.0f / 3.0f
        case 1:
            return 0.625 * mu * mu + 0.125;
        case 2:
            return 0.375 - 0.125 * mu * mu;
        default:
            return 0.25 * mu * mu + 0.25;
    }
}

float lidar_leaf_backscatter(int leaf_angle_type, float mu, float leaf_area_density, float front, float back) {
    const float factor = lidar_backscatter_projection(leaf_angle_type, mu) * leaf_area_density * 0.5;
    return factor * (front + back) / kPi;
}

float lidar_medium_return_scale(float extinction, float optical_depth, float weighted_energy, float sensor_area,
                                float resolution, float range) {
    return exp(-(0.5 * extinction * resolution + optical_depth)) * weighted_energy * sensor_area * resolution /
           (range * range);
}

float lidar_direct_intensity(float cosine, float reflectance, float pulse_energy, float sensor_area, float range) {
    return cosine * reflectance * pulse_energy * sensor_area / (kPi * range * range);
}

#endif
