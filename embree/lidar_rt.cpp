#include "embree/lidar_rt.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "core/lidar.h"
#include "core/lidar_path.h"
#include "core/materials.h"
#include "core/sampling.h"
#include "embree/element_scene_checks.h"
#include "embree/forward_common.h"
#include "embree/turbid_transport.h"
#include "embree/worker_pool.h"

namespace vorn::embree {

namespace {

// Returns of one pulse's beam samples, summed in double.
struct PulseSink {
    std::vector<double>& values;
    std::int32_t n_wavelengths;
    void add(std::int64_t bin, std::int32_t wavelength, double value) const {
        values[static_cast<std::size_t>(bin * n_wavelengths + wavelength)] += value;
    }
};

struct LidarShared {
    const EmbreeSceneManager& scene;
    const float* origins;
    const float* directions;
    LidarRangeWindow window;
    float beam_half_angle;
    float pulse_energy;
    float sensor_area;
    // the beam footprint (empty in direct mode)
    std::vector<float> beam_u;
    std::vector<float> beam_v;
    std::vector<float> beam_weight;
};

Vec3 pulse_vector(const float* values, std::int64_t pulse) { return load_vec3(values + 3 * pulse); }

void lidar_direct_cpu_worker(const LidarShared& shared, std::int64_t pulse, std::vector<float>& points) {
    const Vec3 o = pulse_vector(shared.origins, pulse);
    const Vec3 d = pulse_vector(shared.directions, pulse);
    const HitRecord hit = closest_transport_hit(shared.scene, o, d);
    if (!hit.hit) return;
    const Vec3 p = load_vec3(hit.position);
    const float range = length(p - o);
    if (!(range >= shared.window.min_range && range <= shared.window.max_range)) return;
    const SurfaceMaterial* material = material_or_null(shared.scene, hit.material_id);
    const float rho = material != nullptr ? table_value_or_zero(shared.scene.spectral_params(), material->spectral_offset)
                                          : 0.0f;
    const float intensity = core::lidar_direct_intensity(std::fabs(dot(load_vec3(hit.normal), d)), rho,
                                                         shared.pulse_energy, shared.sensor_area, range);
    points.insert(points.end(), {p.x, p.y, p.z, intensity, 1.0f, 1.0f, range, static_cast<float>(pulse)});
}

void lidar_waveform_cpu_worker(const LidarShared& shared, std::int64_t pulse, float* block) {
    const LidarRangeWindow& window = shared.window;
    const EmbreeSceneManager& scene = shared.scene;
    const Vec3 o = pulse_vector(shared.origins, pulse);
    const Vec3 d = pulse_vector(shared.directions, pulse);
    const std::vector<float>& table = scene.spectral_params();
    std::vector<double> local(static_cast<std::size_t>(window.n_bins) * static_cast<std::size_t>(window.n_wavelengths),
                              0.0);
    const PhotonPathScene paths(scene);
    const core::LidarPathSettings settings{window.min_range, window.max_range,   window.resolution,
                                           window.n_bins,    window.n_wavelengths, shared.sensor_area,
                                           table.data(),     static_cast<std::int64_t>(table.size()),
                                           scene.n_bands()};
    const PulseSink sink{local, window.n_wavelengths};
    const float spread = std::tan(shared.beam_half_angle);
    for (std::size_t s = 0; s < shared.beam_u.size(); ++s) {
        const Vec3 beam_direction = core::lidar_beam_direction(d, shared.beam_u[s], shared.beam_v[s], spread);
        core::trace_lidar_beam_sample(paths, o, beam_direction,
                                      core::lidar_weighted_energy<double>(shared.beam_weight[s], shared.pulse_energy),
                                      settings, sink);
    }
    for (std::size_t i = 0; i < local.size(); ++i) block[i] = static_cast<float>(local[i]);
}

void require_lidar_settings(std::int32_t num_pulses, float range_resolution, float min_range, float max_range,
                            std::int32_t num_wavelengths) {
    if (num_pulses < 0) throw std::invalid_argument("LiDAR num_pulses must not be negative");
    if (num_wavelengths < 0) throw std::invalid_argument("LiDAR num_wavelengths must not be negative");
    if (!(range_resolution > 0.0f) || !std::isfinite(range_resolution)) {
        throw std::invalid_argument("LiDAR range_resolution must be positive");
    }
    if (!(max_range >= min_range) || !std::isfinite(min_range) || !std::isfinite(max_range)) {
        throw std::invalid_argument("LiDAR max_range must not be below min_range");
    }
    if ((static_cast<double>(max_range) - min_range) / range_resolution >= 2147483646.0) {
        throw std::invalid_argument("LiDAR range window holds more bins than native indexing allows");
    }
}

}  // namespace

LidarResult run_lidar_cpu(const EmbreeSceneManager& scene, const float* origins, const float* directions,
                          std::int32_t num_pulses, float beam_half_angle_rad, std::int32_t beam_samples_per_dim,
                          float pulse_energy, float sensor_area, float range_resolution, float min_range,
                          float max_range, std::int32_t num_wavelengths, float pulse_fwhm_ns, float peak_threshold,
                          std::int32_t max_returns_per_pulse, bool direct_mode, std::int32_t num_threads,
                          const ProgressCallback& progress) {
    require_lidar_settings(num_pulses, range_resolution, min_range, max_range, num_wavelengths);
    const std::int64_t start = monotonic_ns();
    LidarResult result;
    LidarRangeWindow window{min_range, max_range, range_resolution, 0, num_wavelengths};
    window.n_bins = static_cast<std::int32_t>((max_range - min_range) / range_resolution) + 1;
    result.num_bins = window.n_bins;

    LidarShared shared{scene, origins, directions, window, beam_half_angle_rad, pulse_energy, sensor_area, {}, {}, {}};
    if (!direct_mode) {
        const auto samples = static_cast<std::size_t>(core::lidar_beam_sample_count(beam_samples_per_dim));
        shared.beam_u.resize(samples);
        shared.beam_v.resize(samples);
        shared.beam_weight.resize(samples);
        core::fill_lidar_beam(beam_samples_per_dim, shared.beam_u.data(), shared.beam_v.data(),
                              shared.beam_weight.data());
    }
    const float sigma = core::lidar_pulse_sigma(pulse_fwhm_ns);
    const std::int64_t half_width = core::lidar_kernel_half_width(sigma, range_resolution, window.n_bins);
    std::vector<float> kernel(static_cast<std::size_t>(2 * half_width + 1));
    core::fill_lidar_pulse_kernel(sigma, range_resolution, half_width, kernel.data());
    if (num_pulses > 0) require_built_scene(scene);
    WorkerPool pool(num_threads);
    std::printf("LiDAR (CPU): %d pulses, %d beam samples, %s mode, %d threads\n", num_pulses,
                direct_mode ? 1 : static_cast<int>(shared.beam_u.size()), direct_mode ? "direct" : "waveform",
                pool.size());
    std::fflush(stdout);
    const EmbreeSceneManager::UseGuard in_use(scene);

    if (direct_mode) {
        std::vector<std::vector<float>> per_worker(static_cast<std::size_t>(pool.size()));
        pool.for_each_index(num_pulses, [&](int worker, std::int64_t pulse) {
            lidar_direct_cpu_worker(shared, pulse, per_worker[static_cast<std::size_t>(worker)]);
        });
        for (const std::vector<float>& points : per_worker) result.points.insert(result.points.end(), points.begin(), points.end());
    } else {
        const auto bins = static_cast<std::size_t>(window.n_bins);
        const auto w = static_cast<std::size_t>(num_wavelengths);
        std::size_t block = 0;
        std::size_t total = 0;
        if (__builtin_mul_overflow(bins, w, &block) ||
            __builtin_mul_overflow(static_cast<std::size_t>(num_pulses), block, &total)) {
            throw std::overflow_error("LiDAR waveform size overflows size_t");
        }
        std::vector<float> raw(total, 0.0f);
        pool.for_each_index(num_pulses, [&](int, std::int64_t pulse) {
            lidar_waveform_cpu_worker(shared, pulse, raw.data() + static_cast<std::size_t>(pulse) * block);
        });

        result.waveform.assign(raw.size(), 0.0f);
        for (std::size_t p = 0; p < static_cast<std::size_t>(num_pulses); ++p) {
            core::convolve_lidar_waveform(raw.data() + p * block, result.waveform.data() + p * block, window.n_bins,
                                          num_wavelengths, kernel.data(), half_width);
        }

        const auto capacity = static_cast<std::size_t>(std::clamp(max_returns_per_pulse, 0, window.n_bins));
        std::vector<std::int32_t> peaks(capacity);
        std::vector<float> strength(capacity);
        for (std::int64_t p = 0; p < num_pulses; ++p) {
            const std::int32_t found = core::find_lidar_peaks(
                result.waveform.data() + static_cast<std::size_t>(p) * block, window.n_bins, num_wavelengths,
                peak_threshold, max_returns_per_pulse, peaks.data(), strength.data());
            const Vec3 o = pulse_vector(origins, p);
            const Vec3 d = pulse_vector(directions, p);
            for (std::int32_t r = 0; r < found; ++r) {
                const float range = core::lidar_return_range(peaks[static_cast<std::size_t>(r)], range_resolution,
                                                             min_range);
                const Vec3 position = o + d * range;
                result.points.insert(result.points.end(),
                                     {position.x, position.y, position.z, strength[static_cast<std::size_t>(r)],
                                      static_cast<float>(r + 1), static_cast<float>(found), range,
                                      static_cast<float>(p)});
            }
        }
    }
    result.num_returns = static_cast<std::int32_t>(result.points.size() / 8);
    if (progress) progress(num_pulses, num_pulses, elapsed_ms_since(start));
    return result;
}

}  // namespace vorn::embree
