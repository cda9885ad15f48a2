#include "embree/lidar_rt.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "core/lidar.h"
#include "core/lidar_beam.h"
#include "core/materials.h"
#include "core/sampling.h"
#include "core/unit_direction.h"
#include "core/workflow_input_checks.h"
#include "embree/element_scene_checks.h"
#include "embree/ray_query.h"
#include "embree/turbid_transport.h"
#include "embree/worker_pool.h"

namespace vorn::embree {

namespace {

using core::LidarBeamSpans;
using core::LidarLaunch;
using core::LidarRangeWindow;

// Per worker, reused by every beam ray so a pulse allocates nothing once the worker has its sizes.
struct LidarScratch {
    std::vector<float> extinction;
    std::vector<float> backscatter;
    std::vector<float> bin_extinction;
    std::vector<float> bin_returns;
    std::vector<double> waveform;  // n_bins x W of the current pulse

    // Sized for the launch (media, bins and wavelengths); the spans the steps write into.
    LidarBeamSpans spans(const LidarLaunch& launch) {
        const auto media = static_cast<std::size_t>(std::max(launch.scene.media_count, 0));
        const auto w = static_cast<std::size_t>(std::max(launch.window.n_wavelengths, 0));
        const auto bins = static_cast<std::size_t>(std::max(launch.window.n_bins, 0));
        extinction.resize(media);
        backscatter.resize(media * w);
        bin_extinction.resize(media > 0 ? bins : 0);
        bin_returns.resize(media > 0 ? bins * w : 0);
        return {extinction.data(), backscatter.data(), bin_extinction.data(), bin_returns.data()};
    }
};

// The surface a beam ray ends on, if any.
struct LidarPulseHit {
    bool hit = false;
    HitRecord record;
    float range = 0.0f;
};

// One beam ray: the surface it ends on and, in scenes with media, the extinction and returns of the
// media it crosses per range bin (into the scratch).
template <class RayQuery>
LidarPulseHit trace_lidar_pulse(const LidarLaunch& launch, const RayQuery& rays, Vec3 origin, Vec3 direction,
                                const LidarBeamSpans& scratch) {
    const LidarRangeWindow& window = launch.window;
    LidarPulseHit trace;
    trace.record.t = 3.4028235e38f;
    if (launch.scene.media_count == 0) {
        const HitRecord hit = transport_hit(rays, origin, direction);
        if (hit.hit) {
            trace.hit = true;
            trace.record = hit;
            trace.range = length(load_vec3(hit.position) - origin);
        }
        return trace;
    }

    core::clear_lidar_bins(window, scratch);
    core::lidar_medium_response(launch, direction, scratch);
    ActiveMediumList list = collect_enclosing_media(launch.scene, rays, origin, direction);
    Vec3 point = origin;
    float travelled = 0.0f;
    for (int step = 0; step < kMaxTransportSteps; ++step) {
        const HitRecord hit = transport_hit(rays, point, direction);
        if (!hit.hit) return trace;
        if (travelled + hit.t > window.max_range) {
            core::accumulate_lidar_bins(list, travelled, window.max_range, window, launch.scene.media_count, scratch);
            return trace;
        }
        core::accumulate_lidar_bins(list, travelled, travelled + hit.t, window, launch.scene.media_count,
                                    scratch);
        const std::int32_t medium = core::boundary_medium(launch.scene, hit.material_id);
        if (medium < 0) {
            trace.hit = true;
            trace.record = hit;
            trace.range = travelled + hit.t;
            return trace;
        }
        if (!toggle_active_medium(list, medium, hit.instance_id)) return trace;
        point = load_vec3(hit.position) + direction * kPastSurface;
        travelled += hit.t + kPastSurface;
    }
    return trace;
}

Vec3 pulse_vector(const float* values, std::int64_t pulse) { return load_vec3(values + 3 * pulse); }

template <class RayQuery>
void lidar_direct_pulse(const LidarLaunch& launch, const RayQuery& rays, std::int64_t pulse,
                        std::vector<float>& points) {
    const Vec3 o = pulse_vector(launch.origins, pulse);
    const Vec3 d = pulse_vector(launch.directions, pulse);
    const HitRecord hit = transport_hit(rays, o, d);
    if (!hit.hit) return;
    const Vec3 p = load_vec3(hit.position);
    const float range = length(p - o);
    if (!(range >= launch.window.min_range && range <= launch.window.max_range)) return;
    const SurfaceMaterial* material = material_at(launch.scene, hit.material_id);
    const float rho = material != nullptr ? spectral_or_zero(launch.scene, material->spectral_offset) : 0.0f;
    const float intensity = core::lidar_direct_intensity(std::fabs(dot(load_vec3(hit.normal), d)), rho,
                                                         launch.pulse_energy, launch.sensor_area, range);
    points.insert(points.end(), {p.x, p.y, p.z, intensity, 1.0f, 1.0f, range, static_cast<float>(pulse)});
}

template <class RayQuery>
void lidar_waveform_pulse(const LidarLaunch& launch, const RayQuery& rays, std::int64_t pulse, float* block,
                          LidarScratch& scratch) {
    const LidarRangeWindow& window = launch.window;
    const Vec3 o = pulse_vector(launch.origins, pulse);
    const Vec3 d = pulse_vector(launch.directions, pulse);
    const bool media = launch.scene.media_count > 0;
    const LidarBeamSpans spans = scratch.spans(launch);
    std::vector<double>& local = scratch.waveform;
    local.assign(static_cast<std::size_t>(window.n_bins) * static_cast<std::size_t>(window.n_wavelengths), 0.0);
    const float spread = std::tan(launch.beam_half_angle);

    for (std::int64_t s = 0; s < launch.beam_u.size; ++s) {
        const Vec3 beam_direction = core::lidar_beam_direction(d, launch.beam_u.data[s], launch.beam_v.data[s], spread);
        const LidarPulseHit trace = trace_lidar_pulse(launch, rays, o, beam_direction, spans);
        const double weighted_energy = core::lidar_weighted_energy<double>(launch.beam_weight.data[s], launch.pulse_energy);
        const std::int32_t k = trace.hit ? core::lidar_range_bin(trace.range, window.min_range, window.max_range,
                                                                  window.resolution, window.n_bins)
                                         : -1;
        if (k >= 0) {
            core::add_lidar_surface_return(launch, spans, media, k, trace.range, load_vec3(trace.record.normal),
                                           beam_direction, trace.record.material_id, trace.record.is_back_face != 0,
                                           weighted_energy, local.data());
        }
        if (media) core::add_lidar_medium_returns(launch, spans, weighted_energy, local.data());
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
    backend::require_unit_directions(directions, num_pulses, "pulse_directions: pulse");
    backend::require_lidar_pulses(origins, directions, static_cast<std::size_t>(num_pulses), beam_half_angle_rad,
                                  pulse_energy, sensor_area, peak_threshold);
    const std::int64_t start = monotonic_ns();
    LidarResult result;
    LidarRangeWindow window{min_range, max_range, range_resolution, 0, num_wavelengths};
    window.n_bins = static_cast<std::int32_t>((max_range - min_range) / range_resolution) + 1;
    result.num_bins = window.n_bins;

    std::vector<float> beam_u;
    std::vector<float> beam_v;
    std::vector<float> beam_weight;
    if (!direct_mode) {
        const auto samples = static_cast<std::size_t>(core::lidar_beam_sample_count(beam_samples_per_dim));
        beam_u.resize(samples);
        beam_v.resize(samples);
        beam_weight.resize(samples);
        core::fill_lidar_beam(beam_samples_per_dim, beam_u.data(), beam_v.data(), beam_weight.data());
    }
    LidarLaunch launch;
    launch.scene = scene_tables(scene);
    launch.n_bands = scene.n_bands();
    launch.origins = origins;
    launch.directions = directions;
    launch.window = window;
    launch.beam_half_angle = beam_half_angle_rad;
    launch.pulse_energy = pulse_energy;
    launch.sensor_area = sensor_area;
    launch.beam_u = view_of(beam_u);
    launch.beam_v = view_of(beam_v);
    launch.beam_weight = view_of(beam_weight);
    const float sigma = core::lidar_pulse_sigma(pulse_fwhm_ns);
    const std::int64_t half_width = core::lidar_kernel_half_width(sigma, range_resolution, window.n_bins);
    std::vector<float> kernel(static_cast<std::size_t>(2 * half_width + 1));
    core::fill_lidar_pulse_kernel(sigma, range_resolution, half_width, kernel.data());
    if (num_pulses > 0) require_built_scene(scene);
    WorkerPool pool(num_threads);
    std::printf("LiDAR (CPU): %d pulses, %d beam samples, %s mode, %d threads\n", num_pulses,
                direct_mode ? 1 : static_cast<int>(beam_u.size()), direct_mode ? "direct" : "waveform",
                pool.size());
    std::fflush(stdout);
    const EmbreeSceneManager::UseGuard in_use(scene);
    // no pulse, no ray: an unbuilt scene is refused only when something is traced
    const std::optional<EmbreeRayQuery> rays =
        num_pulses > 0 ? std::optional<EmbreeRayQuery>(std::in_place, scene) : std::nullopt;

    if (direct_mode) {
        std::vector<std::vector<float>> per_worker(static_cast<std::size_t>(pool.size()));
        pool.for_each_index(num_pulses, [&](int worker, std::int64_t pulse) {
            lidar_direct_pulse(launch, *rays, pulse, per_worker[static_cast<std::size_t>(worker)]);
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
        std::vector<LidarScratch> scratch(static_cast<std::size_t>(pool.size()));
        pool.for_each_index(num_pulses, [&](int worker, std::int64_t pulse) {
            lidar_waveform_pulse(launch, *rays, pulse, raw.data() + static_cast<std::size_t>(pulse) * block,
                                 scratch[static_cast<std::size_t>(worker)]);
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
