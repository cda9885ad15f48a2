#include "embree/lidar_rt.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "core/lidar.h"
#include "core/materials.h"
#include "core/sampling.h"
#include "embree/element_scene_checks.h"
#include "embree/turbid_transport.h"
#include "embree/worker_pool.h"

namespace vorn::embree {

namespace {

// Extinction and backscatter of every medium along one beam ray.
struct MediumResponse {
    std::vector<float> extinction;   // per medium
    std::vector<float> backscatter;  // per medium and wavelength
};

MediumResponse medium_response(const EmbreeSceneManager& scene, Vec3 direction, std::int32_t n_wavelengths) {
    const auto& media = scene.optical_turbid_media_table().media;
    const std::vector<float>& table = scene.spectral_params();
    const std::int64_t bands = scene.n_bands();
    const auto w = static_cast<std::size_t>(n_wavelengths);
    MediumResponse response;
    response.extinction.assign(media.size(), 0.0f);
    response.backscatter.assign(media.size() * w, 0.0f);
    float d[3];
    store_vec3(direction, d);
    const float mu = std::min(std::fabs(direction.z), 1.0f);
    for (std::size_t j = 0; j < media.size(); ++j) {
        const float sigma = backend::medium_extinction(media[j], d);
        response.extinction[j] = sigma;
        const SurfaceMaterial* material = material_or_null(scene, media[j].material_id);
        if (!(sigma > 0.0f) || material == nullptr) continue;
        const std::int64_t o = material->spectral_offset;
        const std::int64_t second = material->type == kMaterialDiffuseTransmitting ? bands : 0;
        for (std::size_t l = 0; l < w; ++l) {
            const auto li = static_cast<std::int64_t>(l);
            response.backscatter[j * w + l] = core::lidar_leaf_backscatter(
                media[j].leaf_angle_type, mu, media[j].leaf_area_density, table_value_or_zero(table, o + li),
                table_value_or_zero(table, o + li + second));
        }
    }
    return response;
}

// Adds the media of `list` over the path interval [a, b) to the bins whose centres it covers.
void accumulate_lidar_bins(const ActiveMediumList& list, float a, float b, const LidarRangeWindow& window,
                           const MediumResponse& response, LidarPulseTrace& trace) {
    if (list.count == 0) return;
    const core::LidarBinSpan span =
        core::lidar_bin_span(a, b, window.min_range, window.max_range, window.resolution, window.n_bins);
    const auto w = static_cast<std::size_t>(window.n_wavelengths);
    for (std::int32_t e = 0; e < list.count; ++e) {
        const std::int32_t medium = list.medium_ids[e];
        if (medium < 0 || static_cast<std::size_t>(medium) >= response.extinction.size()) continue;
        const float sigma = response.extinction[static_cast<std::size_t>(medium)];
        if (!(sigma > 0.0f)) continue;
        const float* beta = response.backscatter.data() + static_cast<std::size_t>(medium) * w;
        for (std::int64_t k = span.first; k <= span.last; ++k) {
            trace.bin_extinction[static_cast<std::size_t>(k)] += sigma;
            float* returns = trace.bin_returns.data() + static_cast<std::size_t>(k) * w;
            for (std::size_t l = 0; l < w; ++l) returns[l] += beta[l];
        }
    }
}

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
    const auto bins = static_cast<std::size_t>(window.n_bins);
    const auto w = static_cast<std::size_t>(window.n_wavelengths);
    const bool media = scene.num_optical_turbid_media() > 0;
    const std::vector<float>& table = scene.spectral_params();
    const std::int64_t bands = scene.n_bands();
    std::vector<double> local(bins * w, 0.0);
    const float spread = std::tan(shared.beam_half_angle);

    for (std::size_t s = 0; s < shared.beam_u.size(); ++s) {
        const Vec3 beam_direction = core::lidar_beam_direction(d, shared.beam_u[s], shared.beam_v[s], spread);
        const LidarPulseTrace trace = trace_lidar_pulse(scene, o, beam_direction, window);
        const double weighted_energy = core::lidar_weighted_energy<double>(shared.beam_weight[s], shared.pulse_energy);

        const float range = trace.range;
        const std::int32_t k = trace.hit ? core::lidar_range_bin(range, window.min_range, window.max_range,
                                                                   window.resolution, window.n_bins)
                                         : -1;
        if (k >= 0) {
            double transmittance = 1.0;
            if (media) {
                double before = 0.0;
                for (std::int64_t b = 0; b < k; ++b) before += trace.bin_extinction[static_cast<std::size_t>(b)];
                transmittance = core::lidar_transmittance(core::lidar_surface_optical_depth(
                    before, window.resolution, trace.bin_extinction[static_cast<std::size_t>(k)]));
            }
            const float c = std::fabs(dot(load_vec3(trace.hit_record.normal), beam_direction));
            const SurfaceMaterial* material = material_or_null(scene, trace.hit_record.material_id);
            if (c >= 1e-6f && material != nullptr) {
                const double m = core::lidar_surface_return_scale(shared.sensor_area, range, weighted_energy, c);
                const bool back = material->type == kMaterialDiffuseTransmitting && trace.hit_record.is_back_face;
                const std::int64_t offset = material->spectral_offset + (back ? bands : 0);
                for (std::size_t l = 0; l < w; ++l) {
                    const double value =
                        table_value_or_zero(table, offset + static_cast<std::int64_t>(l)) * m * transmittance;
                    if (value > 0.0) local[static_cast<std::size_t>(k) * w + l] += value;
                }
            }
        }

        if (!media) continue;
        double tau = 0.0;
        for (std::size_t k = 0; k < bins; ++k) {
            const double e = trace.bin_extinction[k];
            if (e > 0.0) {
                const double r_k =
                    core::lidar_bin_centre<double>(static_cast<std::int64_t>(k), window.resolution, window.min_range);
                const double n = core::lidar_medium_return_scale(e, tau, weighted_energy, shared.sensor_area,
                                                                 window.resolution, r_k);
                if (n > 0.0) {
                    for (std::size_t l = 0; l < w; ++l) {
                        const float returned = trace.bin_returns[k * w + l];
                        if (returned > 0.0f) local[k * w + l] += returned * n;
                    }
                }
            }
            tau += e * window.resolution;
        }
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

LidarPulseTrace trace_lidar_pulse(const EmbreeSceneManager& scene, Vec3 origin, Vec3 direction,
                                  const LidarRangeWindow& window) {
    LidarPulseTrace trace;
    trace.hit_record.t = 3.4028235e38f;
    if (scene.num_optical_turbid_media() == 0) {
        const HitRecord hit = closest_transport_hit(scene, origin, direction);
        if (hit.hit) {
            trace.hit = 1;
            trace.hit_record = hit;
            trace.range = length(load_vec3(hit.position) - origin);
        }
        return trace;
    }

    const auto bins = static_cast<std::size_t>(window.n_bins);
    trace.bin_extinction.assign(bins, 0.0f);
    trace.bin_returns.assign(bins * static_cast<std::size_t>(window.n_wavelengths), 0.0f);
    const MediumResponse response = medium_response(scene, direction, window.n_wavelengths);
    ActiveMediumList list = collect_enclosing_media(scene, origin, direction);
    Vec3 point = origin;
    float travelled = 0.0f;
    for (int step = 0; step < kMaxTransportSteps; ++step) {
        const HitRecord hit = closest_transport_hit(scene, point, direction);
        if (!hit.hit) return trace;
        if (travelled + hit.t > window.max_range) {
            accumulate_lidar_bins(list, travelled, window.max_range, window, response, trace);
            return trace;
        }
        accumulate_lidar_bins(list, travelled, travelled + hit.t, window, response, trace);
        const std::int32_t medium = boundary_medium(scene, hit.material_id);
        if (medium < 0) {
            trace.hit = 1;
            trace.hit_record = hit;
            trace.range = travelled + hit.t;
            return trace;
        }
        if (!toggle_active_medium(list, medium, hit.instance_id)) return trace;
        point = load_vec3(hit.position) + direction * kPastSurface;
        travelled += hit.t + kPastSurface;
    }
    return trace;
}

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
