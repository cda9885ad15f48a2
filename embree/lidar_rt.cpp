#include "embree/lidar_rt.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "core/materials.h"
#include "core/sampling.h"
#include "embree/element_scene_checks.h"
#include "embree/turbid_transport.h"
#include "embree/worker_pool.h"

namespace vorn::embree {

namespace {

constexpr float kLightMetresPerNs = 0.29979247f;

// Projection factor e of the leaf backscatter by leaf angle type, for mu = |cos zenith| of the ray.
float backscatter_projection(std::int32_t leaf_angle_type, float mu) {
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
        const float factor = backscatter_projection(media[j].leaf_angle_type, mu) * media[j].leaf_area_density * 0.5f;
        const std::int64_t o = material->spectral_offset;
        const std::int64_t second = material->type == kMaterialDiffuseTransmitting ? bands : 0;
        for (std::size_t l = 0; l < w; ++l) {
            const auto li = static_cast<std::int64_t>(l);
            response.backscatter[j * w + l] =
                factor * (table_value_or_zero(table, o + li) + table_value_or_zero(table, o + li + second)) / kPi;
        }
    }
    return response;
}

// Adds the media of `list` over the path interval [a, b) to the bins whose centres it covers.
void accumulate_lidar_bins(const ActiveMediumList& list, float a, float b, const LidarRangeWindow& window,
                           const MediumResponse& response, LidarPulseTrace& trace) {
    const float lo = std::max(a, window.min_range);
    const float hi = std::min(b, window.max_range);
    if (lo >= hi || list.count == 0) return;
    const auto first = static_cast<std::int64_t>(
        std::max(0.0f, std::ceil((lo - window.min_range) / window.resolution - 0.5f)));
    const std::int64_t last = std::min<std::int64_t>(
        static_cast<std::int64_t>(std::ceil((hi - window.min_range) / window.resolution - 0.5f)) - 1,
        window.n_bins - 1);
    const auto w = static_cast<std::size_t>(window.n_wavelengths);
    for (std::int32_t e = 0; e < list.count; ++e) {
        const std::int32_t medium = list.medium_ids[e];
        if (medium < 0 || static_cast<std::size_t>(medium) >= response.extinction.size()) continue;
        const float sigma = response.extinction[static_cast<std::size_t>(medium)];
        if (!(sigma > 0.0f)) continue;
        const float* beta = response.backscatter.data() + static_cast<std::size_t>(medium) * w;
        for (std::int64_t k = first; k <= last; ++k) {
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
    std::vector<LidarBeamSample> beam;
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
    const float intensity = std::fabs(dot(load_vec3(hit.normal), d)) * rho * shared.pulse_energy *
                            shared.sensor_area / (kPi * range * range);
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
    const OrthonormalFrame frame = make_onb(d);
    const float spread = std::tan(shared.beam_half_angle);

    for (const LidarBeamSample& sample : shared.beam) {
        const Vec3 beam_direction = normalize(d + (frame.tangent * sample.u + frame.bitangent * sample.v) * spread);
        const LidarPulseTrace trace = trace_lidar_pulse(scene, o, beam_direction, window);
        const double weighted_energy = static_cast<double>(sample.weight) * shared.pulse_energy;

        const float range = trace.range;
        if (trace.hit && range >= window.min_range && range <= window.max_range) {
            const auto k = static_cast<std::int64_t>((range - window.min_range) / window.resolution);
            if (k >= 0 && k < window.n_bins) {
                double transmittance = 1.0;
                if (media) {
                    double depth = 0.0;
                    for (std::int64_t b = 0; b < k; ++b) depth += trace.bin_extinction[static_cast<std::size_t>(b)];
                    depth = depth * window.resolution + 0.5 * window.resolution * trace.bin_extinction[static_cast<std::size_t>(k)];
                    transmittance = std::exp(-std::max(0.0, depth));
                }
                const float c = std::fabs(dot(load_vec3(trace.hit_record.normal), beam_direction));
                const SurfaceMaterial* material = material_or_null(scene, trace.hit_record.material_id);
                if (c >= 1e-6f && material != nullptr) {
                    const double m = shared.sensor_area / (static_cast<double>(range) * range) * weighted_energy * c / kPi;
                    const bool back = material->type == kMaterialDiffuseTransmitting && trace.hit_record.is_back_face;
                    const std::int64_t offset = material->spectral_offset + (back ? bands : 0);
                    for (std::size_t l = 0; l < w; ++l) {
                        const double value =
                            table_value_or_zero(table, offset + static_cast<std::int64_t>(l)) * m * transmittance;
                        if (value > 0.0) local[static_cast<std::size_t>(k) * w + l] += value;
                    }
                }
            }
        }

        if (!media) continue;
        double tau = 0.0;
        for (std::size_t k = 0; k < bins; ++k) {
            const double e = trace.bin_extinction[k];
            if (e > 0.0) {
                const double r_k = std::max(1e-6, (static_cast<double>(k) + 0.5) * window.resolution + window.min_range);
                const double n = std::exp(-(0.5 * e * window.resolution + tau)) * weighted_energy * shared.sensor_area *
                                 window.resolution / (r_k * r_k);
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

std::vector<LidarBeamSample> make_lidar_beam(std::int32_t samples_per_dim) {
    std::vector<LidarBeamSample> beam;
    if (samples_per_dim > 0) {
        const float n = static_cast<float>(samples_per_dim);
        double total = 0.0;
        for (std::int32_t i = 0; i <= samples_per_dim; ++i) {
            const float v = 2.0f * static_cast<float>(i) / n - 1.0f;
            for (std::int32_t j = 0; j <= samples_per_dim; ++j) {
                const float u = 2.0f * static_cast<float>(j) / n - 1.0f;
                const float r2 = u * u + v * v;
                if (r2 > 1.0001f) continue;
                const float weight = std::exp(std::log(0.368f) * r2);
                beam.push_back({u, v, weight});
                total += weight;
            }
        }
        for (LidarBeamSample& sample : beam) sample.weight = static_cast<float>(sample.weight / total);
    }
    if (beam.empty()) beam.push_back({0.0f, 0.0f, 1.0f});
    return beam;
}

std::vector<float> make_lidar_pulse_kernel(float pulse_fwhm_ns, float range_resolution, std::int32_t n_bins) {
    const float sigma = pulse_fwhm_ns * kLightMetresPerNs * 0.5f / (2.0f * std::sqrt(2.0f * std::log(2.0f)));
    // No width, or one too narrow for its square to be a float (the weights would be 0/0): the waveform
    // is taken as received.
    if (!(sigma * sigma > 0.0f) || !(range_resolution > 0.0f)) return {1.0f};
    const double reach = std::floor(3.0 * sigma / range_resolution);
    const auto h = static_cast<std::int64_t>(std::min(1.0 + reach, static_cast<double>(std::max(n_bins, 1))));
    std::vector<float> kernel(static_cast<std::size_t>(2 * h + 1));
    double total = 0.0;
    for (std::int64_t m = -h; m <= h; ++m) {
        const float x = static_cast<float>(m) * range_resolution;
        const float weight = std::exp(-0.5f * x * x / (sigma * sigma));
        kernel[static_cast<std::size_t>(m + h)] = weight;
        total += weight;
    }
    for (float& weight : kernel) weight = static_cast<float>(weight / total);
    return kernel;
}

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

    LidarShared shared{scene, origins, directions, window, beam_half_angle_rad, pulse_energy, sensor_area,
                       direct_mode ? std::vector<LidarBeamSample>{} : make_lidar_beam(beam_samples_per_dim)};
    const std::vector<float> kernel = make_lidar_pulse_kernel(pulse_fwhm_ns, range_resolution, window.n_bins);
    if (num_pulses > 0) require_built_scene(scene);
    WorkerPool pool(num_threads);
    std::printf("LiDAR (CPU): %d pulses, %d beam samples, %s mode, %d threads\n", num_pulses,
                direct_mode ? 1 : static_cast<int>(shared.beam.size()), direct_mode ? "direct" : "waveform",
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

        const auto h = static_cast<std::int64_t>(kernel.size() / 2);
        result.waveform.assign(raw.size(), 0.0f);
        for (std::size_t p = 0; p < static_cast<std::size_t>(num_pulses); ++p) {
            const float* in = raw.data() + p * block;
            float* out = result.waveform.data() + p * block;
            for (std::int64_t k = 0; k < window.n_bins; ++k) {
                for (std::size_t l = 0; l < w; ++l) {
                    double sum = 0.0;
                    for (std::int64_t m = -h; m <= h; ++m) {
                        const std::int64_t source = k + m;
                        if (source < 0 || source >= window.n_bins) continue;
                        sum += static_cast<double>(kernel[static_cast<std::size_t>(m + h)]) *
                               in[static_cast<std::size_t>(source) * w + l];
                    }
                    out[static_cast<std::size_t>(k) * w + l] = static_cast<float>(sum);
                }
            }
        }

        std::vector<std::int32_t> peaks;
        std::vector<float> strength;
        for (std::int64_t p = 0; p < num_pulses; ++p) {
            const float* wave = result.waveform.data() + static_cast<std::size_t>(p) * block;
            const auto total_at = [&](std::int64_t k) {
                double s = 0.0;
                for (std::size_t l = 0; l < w; ++l) s += wave[static_cast<std::size_t>(k) * w + l];
                return static_cast<float>(s);
            };
            peaks.clear();
            strength.clear();
            for (std::int64_t j = 1; j + 1 < window.n_bins; ++j) {
                if (static_cast<std::int32_t>(peaks.size()) >= max_returns_per_pulse) break;
                const float s = total_at(j);
                if (s > total_at(j - 1) && s > total_at(j + 1) && s > peak_threshold) {
                    peaks.push_back(static_cast<std::int32_t>(j));
                    strength.push_back(s);
                }
            }
            const Vec3 o = pulse_vector(origins, p);
            const Vec3 d = pulse_vector(directions, p);
            for (std::size_t r = 0; r < peaks.size(); ++r) {
                const float range = (static_cast<float>(peaks[r]) + 0.5f) * range_resolution + min_range;
                const Vec3 position = o + d * range;
                result.points.insert(result.points.end(),
                                     {position.x, position.y, position.z, strength[r], static_cast<float>(r + 1),
                                      static_cast<float>(peaks.size()), range, static_cast<float>(p)});
            }
        }
    }
    result.num_returns = static_cast<std::int32_t>(result.points.size() / 8);
    if (progress) progress(num_pulses, num_pulses, elapsed_ms_since(start));
    return result;
}

}  // namespace vorn::embree
