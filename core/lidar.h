#pragma once
// LiDAR pulse physics shared by the CPU tracer, the Vulkan program (GLSL twins in
// vulkan/shaders/lidar.glsl) and the CUDA kernels: the beam footprint, the Gaussian pulse kernel, the
// range bins, the energy returned by a surface and by the leaves of optical turbid media, the
// convolution of a waveform with the pulse and the search for its peaks. Ranges are in scene length
// units, pulse widths in nanoseconds, energies in the caller's units.
//
// Plain functions over values and raw spans. Where the CPU tracer accumulates in double precision and
// the device programs in single precision, a function is a template over the accumulation type `Real`;
// both instantiate the one expression.
#include <math.h>
#include <stdint.h>

#include "core/sampling.h"
#include "core/vec3.h"
#include "module/host_device.h"

namespace vorn::core {

inline constexpr float kLidarLightMetresPerNs = 0.29979247f;
// Weight of a beam sample on the footprint's edge relative to its centre.
inline constexpr float kLidarBeamEdgeWeight = 0.368f;
// Squared radius up to which a grid point still lies on the unit footprint.
inline constexpr float kLidarBeamRadius2 = 1.0001f;

// ---------------------------------------------------------------------------------------------------
// Beam footprint: the points of a (samples_per_dim + 1)^2 grid on [-1, 1]^2 inside the unit disc, in
// row order (v outer, u inner), with a Gaussian weight of kLidarBeamEdgeWeight at the edge, normalised
// to sum 1. A non-positive samples_per_dim, or a grid with no point on the disc, gives the single
// central sample of weight 1.

VORN_HOST_DEVICE inline float lidar_beam_grid_coordinate(int64_t i, int32_t samples_per_dim) {
    return 2.0f * static_cast<float>(i) / static_cast<float>(samples_per_dim) - 1.0f;
}

VORN_HOST_DEVICE inline int64_t lidar_beam_sample_count(int32_t samples_per_dim) {
    int64_t count = 0;
    for (int64_t i = 0; samples_per_dim > 0 && i <= samples_per_dim; ++i) {
        const float v = lidar_beam_grid_coordinate(i, samples_per_dim);
        for (int64_t j = 0; j <= samples_per_dim; ++j) {
            const float u = lidar_beam_grid_coordinate(j, samples_per_dim);
            if (u * u + v * v <= kLidarBeamRadius2) ++count;
        }
    }
    return count > 0 ? count : 1;
}

// Writes lidar_beam_sample_count(samples_per_dim) samples.
VORN_HOST_DEVICE inline void fill_lidar_beam(int32_t samples_per_dim, float* u, float* v, float* weight) {
    int64_t count = 0;
    double total = 0.0;
    for (int64_t i = 0; samples_per_dim > 0 && i <= samples_per_dim; ++i) {
        const float y = lidar_beam_grid_coordinate(i, samples_per_dim);
        for (int64_t j = 0; j <= samples_per_dim; ++j) {
            const float x = lidar_beam_grid_coordinate(j, samples_per_dim);
            const float r2 = x * x + y * y;
            if (r2 > kLidarBeamRadius2) continue;
            const float w = expf(logf(kLidarBeamEdgeWeight) * r2);
            u[count] = x;
            v[count] = y;
            weight[count] = w;
            total += w;
            ++count;
        }
    }
    if (count == 0) {
        u[0] = 0.0f;
        v[0] = 0.0f;
        weight[0] = 1.0f;
        return;
    }
    for (int64_t k = 0; k < count; ++k) weight[k] = static_cast<float>(weight[k] / total);
}

// Direction of the beam ray of footprint sample (u, v) around a pulse direction; spread is the tangent
// of the beam's half angle.
VORN_HOST_DEVICE inline Vec3 lidar_beam_direction(Vec3 pulse_direction, float u, float v, float spread) {
    const OrthonormalFrame frame = make_onb(pulse_direction);
    return normalize(pulse_direction + (frame.tangent * u + frame.bitangent * v) * spread);
}

// ---------------------------------------------------------------------------------------------------
// Pulse kernel: sigma is the two-way range spread of the pulse (metres); 2h + 1 taps for offsets
// -h .. h bins, normalised to sum 1. h = 0 (the single tap 1) when the pulse has no positive width, or
// one too narrow for its square to be a float (the taps would be 0/0), so the waveform is taken as
// received; h never exceeds the bin count, so a pulse wider than the whole window needs no more taps
// than the window has bins.

VORN_HOST_DEVICE inline float lidar_pulse_sigma(float pulse_fwhm_ns) {
    return pulse_fwhm_ns * kLidarLightMetresPerNs * 0.5f / (2.0f * sqrtf(2.0f * logf(2.0f)));
}

VORN_HOST_DEVICE inline int64_t lidar_kernel_half_width(float sigma, float range_resolution, int32_t n_bins) {
    if (!(sigma * sigma > 0.0f) || !(range_resolution > 0.0f)) return 0;
    const double reach = floor(3.0 * sigma / range_resolution);
    return static_cast<int64_t>(fmin(1.0 + reach, static_cast<double>(n_bins > 1 ? n_bins : 1)));
}

// Writes the 2 * half_width + 1 taps.
VORN_HOST_DEVICE inline void fill_lidar_pulse_kernel(float sigma, float range_resolution, int64_t half_width,
                                                     float* taps) {
    if (half_width <= 0) {
        taps[0] = 1.0f;
        return;
    }
    double total = 0.0;
    for (int64_t m = -half_width; m <= half_width; ++m) {
        const float x = static_cast<float>(m) * range_resolution;
        const float w = expf(-0.5f * x * x / (sigma * sigma));
        taps[m + half_width] = w;
        total += w;
    }
    for (int64_t m = 0; m <= 2 * half_width; ++m) taps[m] = static_cast<float>(taps[m] / total);
}

// ---------------------------------------------------------------------------------------------------
// Range bins: bin k covers ranges from min_range + k * resolution; a return's range is its bin's centre.

// Bin of a surface at `range`, or -1 outside [min_range, max_range] (both ends inside).
VORN_HOST_DEVICE inline int32_t lidar_range_bin(float range, float min_range, float max_range, float resolution,
                                               int32_t n_bins) {
    if (!(range >= min_range && range <= max_range)) return -1;
    const auto k = static_cast<int64_t>((range - min_range) / resolution);
    return k >= 0 && k < n_bins ? static_cast<int32_t>(k) : -1;
}

// The bins whose centres lie in the path interval [a, b) clipped to the window; empty when first > last.
struct LidarBinSpan {
    int64_t first = 0;
    int64_t last = -1;
};

VORN_HOST_DEVICE inline LidarBinSpan lidar_bin_span(float a, float b, float min_range, float max_range,
                                                   float resolution, int32_t n_bins) {
    const float lo = a < min_range ? min_range : a;
    const float hi = max_range < b ? max_range : b;
    LidarBinSpan span;
    if (lo >= hi) return span;
    const float first = ceilf((lo - min_range) / resolution - 0.5f);
    span.first = static_cast<int64_t>(0.0f < first ? first : 0.0f);
    // compared as a float, so a NaN interval end (or one past every integer) is clipped to the window
    // before any conversion
    const float last = ceilf((hi - min_range) / resolution - 0.5f) - 1.0f;
    span.last = last < static_cast<float>(n_bins - 1) ? static_cast<int64_t>(last) : n_bins - 1;
    return span;
}

VORN_HOST_DEVICE inline float lidar_return_range(int32_t bin, float resolution, float min_range) {
    return (static_cast<float>(bin) + 0.5f) * resolution + min_range;
}

// Range of a bin's centre as the medium returns use it: never below 1e-6.
template <typename Real>
VORN_HOST_DEVICE inline Real lidar_bin_centre(int64_t bin, float resolution, float min_range) {
    const Real centre = (static_cast<Real>(bin) + Real(0.5)) * resolution + min_range;
    return Real(1e-6) < centre ? centre : Real(1e-6);
}

// ---------------------------------------------------------------------------------------------------
// Returned energy. A beam ray carries its footprint weight times the pulse energy.

template <typename Real>
VORN_HOST_DEVICE inline Real lidar_weighted_energy(float beam_weight, float pulse_energy) {
    return static_cast<Real>(beam_weight) * pulse_energy;
}

// Energy per unit reflectance that a Lambertian surface at `range`, seen at |cos| `cosine`, returns
// into a receiver of area `sensor_area`.
template <typename Real>
VORN_HOST_DEVICE inline Real lidar_surface_return_scale(float sensor_area, float range, Real weighted_energy,
                                                       float cosine) {
    return sensor_area / (static_cast<Real>(range) * range) * weighted_energy * cosine / kPi;
}

// One-way transmittance of the leaves in front of a surface, from their optical depth.
template <typename Real>
VORN_HOST_DEVICE inline Real lidar_transmittance(Real optical_depth) {
    return exp(-(optical_depth > Real(0) ? optical_depth : Real(0)));
}

// Optical depth of the leaves in front of a surface in bin k: every earlier bin whole and half of
// bin k, from the sum of the earlier bins' extinctions and bin k's own.
template <typename Real>
VORN_HOST_DEVICE inline Real lidar_surface_optical_depth(Real extinction_before, float resolution,
                                                        float extinction_at_bin) {
    return extinction_before * resolution + Real(0.5) * resolution * extinction_at_bin;
}

// Backscatter projection factor of leaves of a leaf angle type, for mu = |cos| of the ray's zenith.
VORN_HOST_DEVICE inline float lidar_backscatter_projection(int32_t leaf_angle_type, float mu) {
    switch (leaf_angle_type) {
        case 0:
            return 1.0f / 3.0f;
        case 1:
            return 0.625f * mu * mu + 0.125f;
        case 2:
            return 0.375f - 0.125f * mu * mu;
        default:
            return 0.25f * mu * mu + 0.25f;
    }
}

// Backscatter per unit length and steradian of leaves of density `leaf_area_density` whose two faces
// reflect `front` and `back` (`back` = `front` for a one-sided material's second read of its band).
VORN_HOST_DEVICE inline float lidar_leaf_backscatter(int32_t leaf_angle_type, float mu, float leaf_area_density,
                                                    float front, float back) {
    const float factor = lidar_backscatter_projection(leaf_angle_type, mu) * leaf_area_density * 0.5f;
    return factor * (front + back) / kPi;
}

// Energy per unit backscatter that the leaves of one bin return: the bin's extinction `extinction`
// seen through the optical depth `optical_depth` of the bins before it and half its own, from the
// bin's centre at `range`.
template <typename Real>
VORN_HOST_DEVICE inline Real lidar_medium_return_scale(Real extinction, Real optical_depth, Real weighted_energy,
                                                      float sensor_area, float resolution, Real range) {
    return exp(-(Real(0.5) * extinction * resolution + optical_depth)) * weighted_energy * sensor_area *
           resolution / (range * range);
}

// Intensity of a direct-mode point: the surface's reflectance seen at |cos| `cosine` from `range`.
VORN_HOST_DEVICE inline float lidar_direct_intensity(float cosine, float reflectance, float pulse_energy,
                                                    float sensor_area, float range) {
    return cosine * reflectance * pulse_energy * sensor_area / (kPi * range * range);
}

// ---------------------------------------------------------------------------------------------------
// Waveform post-processing of one pulse: a block of n_bins x n_wavelengths values, wavelength fastest.

// Bin k of the convolution with the 2 * half_width + 1 taps, every wavelength; bins outside the waveform
// contribute nothing and the taps are not renormalised at its ends.
VORN_HOST_DEVICE inline void convolve_lidar_bin(const float* raw, float* convolved, int32_t n_bins,
                                                int32_t n_wavelengths, const float* taps, int64_t half_width,
                                                int64_t k) {
    const int64_t w = n_wavelengths;
    for (int64_t l = 0; l < w; ++l) {
        double sum = 0.0;
        for (int64_t m = -half_width; m <= half_width; ++m) {
            const int64_t source = k + m;
            if (source < 0 || source >= n_bins) continue;
            sum += static_cast<double>(taps[m + half_width]) * raw[source * w + l];
        }
        convolved[k * w + l] = static_cast<float>(sum);
    }
}

// The whole waveform convolved, bin by bin.
VORN_HOST_DEVICE inline void convolve_lidar_waveform(const float* raw, float* convolved, int32_t n_bins,
                                                     int32_t n_wavelengths, const float* taps, int64_t half_width) {
    for (int64_t k = 0; k < n_bins; ++k) convolve_lidar_bin(raw, convolved, n_bins, n_wavelengths, taps, half_width, k);
}

// Sum over the wavelengths of one bin.
VORN_HOST_DEVICE inline float lidar_bin_total(const float* waveform, int64_t bin, int32_t n_wavelengths) {
    double sum = 0.0;
    for (int64_t l = 0; l < n_wavelengths; ++l) sum += waveform[bin * n_wavelengths + l];
    return static_cast<float>(sum);
}

// Whether bin j (1 .. n_bins - 2) is a return: its wavelength sum exceeds both neighbours' and the
// threshold, all strictly, so a plateau of equal maxima is none.
VORN_HOST_DEVICE inline bool lidar_bin_is_peak(const float* waveform, int64_t j, int32_t n_wavelengths,
                                               float threshold) {
    const float s = lidar_bin_total(waveform, j, n_wavelengths);
    return s > lidar_bin_total(waveform, j - 1, n_wavelengths) && s > lidar_bin_total(waveform, j + 1, n_wavelengths) &&
           s > threshold;
}

// The nearest peaks of the wavelength sum: bins 1 .. n_bins - 2 that lidar_bin_is_peak accepts, at
// most max_returns of them (none when max_returns < 1). Writes each peak's bin and sum; `bins` and
// `totals` hold at least min(max_returns, n_bins) entries. Returns the count.
VORN_HOST_DEVICE inline int32_t find_lidar_peaks(const float* waveform, int32_t n_bins, int32_t n_wavelengths,
                                                float threshold, int32_t max_returns, int32_t* bins,
                                                float* totals) {
    int32_t count = 0;
    for (int64_t j = 1; j + 1 < n_bins; ++j) {
        if (count >= max_returns) break;
        if (lidar_bin_is_peak(waveform, j, n_wavelengths, threshold)) {
            bins[count] = static_cast<int32_t>(j);
            totals[count] = lidar_bin_total(waveform, j, n_wavelengths);
            ++count;
        }
    }
    return count;
}

}  // namespace vorn::core
