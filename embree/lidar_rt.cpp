/*
 * Traces LiDAR pulses on a worker pool and returns their points, in one of two modes.
 * run_lidar_cpu checks the request, makes the directions unit vectors, lays out range bins and
 * pulse kernel, and fills one LidarLaunch that all workers read. In direct mode lidar_direct_pulse
 * puts at most one point per pulse into a slot, and the filled slots are joined in pulse order. In
 * waveform mode lidar_waveform_pulse sums a pulse's beam samples into that pulse's block of a raw
 * array, from which core::lidar_waveform_returns makes the result. Slots, blocks and counters are
 * separate per pulse or worker, so the tracing code takes no lock.
 */
#include "embree/lidar_rt.h"

#include <algorithm>
#include <cstddef>
#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/forward_photon.h"
#include "core/lidar.h"
#include "core/lidar_beam.h"
#include "core/lidar_path.h"
#include "core/lidar_returns.h"
#include "core/unit_direction.h"
#include "core/workflow_input_checks.h"
#include "embree/element_scene_checks.h"
#include "embree/ray_query.h"
#include "embree/worker_pool.h"

namespace vorn::embree {

namespace {

using core::LidarLaunch;
using core::LidarRangeWindow;
using LidarScene = core::SceneTransport<EmbreeRayQuery>;

// Pulses are packed as three floats each, so pulse 2 starts at value 6.
Vec3 pulse_vector(const float* values, std::int64_t pulse) { return load_vec3(values + 3 * pulse); }

// The pulse's point, its 8 values written to `record`, when it returns one; whether its first hit lies before the
// range window.
struct DirectPulse {
    bool returned = false;
    // Only informative when no point came back: a pulse that returned one reports false here.
    bool before_window = false;
};
// Leaves `record` untouched when there is no point, so a caller must look at `returned` before
// using the slot.
DirectPulse lidar_direct_pulse(const LidarScene& scene, const core::LidarPathSettings& settings,
                               const LidarLaunch& launch, std::int64_t pulse, float* record) {
    core::LidarDirectPoint point;
    if (!core::lidar_direct_point(scene, pulse_vector(launch.origins, pulse), pulse_vector(launch.directions, pulse),
                                  settings, launch.pulse_energy, point)) {
        return {false, point.before_window};
    }
    const Vec3 p = point.position;
    // run_lidar_cpu sizes its slots, copies them and counts returns in steps of these eight
    // values, so adding one means changing each 8 there too.
    const float values[8] = {p.x, p.y, p.z, point.intensity, 1.0f, 1.0f, point.range, static_cast<float>(pulse)};
    std::copy(values, values + 8, record);
    return {true, false};
}

// The raw waveform of one pulse: the returns of its beam-sample rays summed in double precision. Returns
// how many of the rays met their first surface before the range window.
std::int64_t lidar_waveform_pulse(const LidarScene& scene, const core::LidarPathSettings& settings, const LidarLaunch& launch,
                          std::int64_t pulse, float* block, std::vector<double>& local) {
    const LidarRangeWindow& window = launch.window;
    const Vec3 o = pulse_vector(launch.origins, pulse);
    const Vec3 d = pulse_vector(launch.directions, pulse);
    // Sets every bin back to zero but keeps the memory from the worker's previous pulse. Without
    // the reset, that pulse's energy would be added to this one.
    local.assign(static_cast<std::size_t>(window.n_bins) * static_cast<std::size_t>(window.n_wavelengths), 0.0);
    core::LidarWaveformSink sink{local.data(), window.n_wavelengths};
    // The tangent is the beam's radius at unit distance, the same for all samples: a half angle of
    // 0.001 rad gives about 0.001, or 0.1 at a distance of 100.
    const float spread = std::tan(launch.beam_half_angle);
    std::int64_t before_window = 0;
    for (std::int64_t s = 0; s < launch.beam_u.size; ++s) {
        const Vec3 beam_direction = core::lidar_beam_direction(d, launch.beam_u.data[s], launch.beam_v.data[s], spread);
        const double weighted_energy = core::lidar_weighted_energy<double>(launch.beam_weight.data[s], launch.pulse_energy);
        before_window += core::trace_lidar_beam_sample(scene, o, beam_direction, weighted_energy, settings, sink) ? 1 : 0;
    }
    // Narrowed to float only after the last sample, so that small contributions are not rounded
    // away against a large running sum. `block` must have room for bins times wavelengths values.
    for (std::size_t i = 0; i < local.size(); ++i) block[i] = static_cast<float>(local[i]);
    return before_window;
}

}  // namespace

LidarResult run_lidar_cpu(const EmbreeSceneManager& scene, const float* origins, const float* directions,
                          std::int32_t num_pulses, float beam_half_angle_rad, std::int32_t beam_samples_per_dim,
                          float pulse_energy, float sensor_area, float range_resolution, float min_range,
                          float max_range, std::int32_t num_wavelengths, float pulse_fwhm_ns, float peak_threshold,
                          std::int32_t max_returns_per_pulse, bool direct_mode, std::int32_t num_threads,
                          const ProgressCallback& progress) {
    // Zero pulses are accepted and run through to a result without points. A negative count would
    // turn into a huge size in the casts to size_t below.
    if (num_pulses < 0) throw std::invalid_argument("LiDAR num_pulses must not be negative");
    backend::require_lidar_window("LiDAR", num_wavelengths, range_resolution, min_range, max_range, pulse_fwhm_ns);
    backend::require_lidar_pulses(origins, directions, static_cast<std::size_t>(num_pulses), beam_half_angle_rad,
                                  pulse_energy, sensor_area, peak_threshold);
    std::vector<float> unit_pulses;  // from here on the pulses are traced and placed along unit directions
    // The pointer may now refer to unit_pulses, which therefore has to live until the waveform
    // returns have been placed along these directions.
    directions = backend::unit_directions(directions, num_pulses, unit_pulses);
    const std::int64_t start = monotonic_ns();
    LidarResult result;
    LidarRangeWindow window{min_range, max_range, range_resolution, 0, num_wavelengths};
    // The extra bin gives max_range itself a place: from 0 to 10 at a resolution of 0.5 there are
    // 20 + 1 = 21 bins, the last one starting at 10.
    window.n_bins = static_cast<std::int32_t>((max_range - min_range) / range_resolution) + 1;
    result.num_bins = window.n_bins;

    std::vector<float> beam_u;
    std::vector<float> beam_v;
    std::vector<float> beam_weight;
    // Direct mode sends a single ray along each pulse and leaves the three beam arrays empty.
    if (!direct_mode) {
        const auto samples = static_cast<std::size_t>(core::lidar_beam_sample_count(beam_samples_per_dim));
        beam_u.resize(samples);
        beam_v.resize(samples);
        beam_weight.resize(samples);
        core::fill_lidar_beam(beam_samples_per_dim, beam_u.data(), beam_v.data(), beam_weight.data());
    }
    LidarLaunch launch;
    launch.scene = scene_tables(scene);
    launch.n_bands = scene.description().n_bands();
    launch.origins = origins;
    launch.directions = directions;
    // Must follow the computation of n_bins, since lidar_waveform_pulse sizes its sums from the
    // window stored here.
    launch.window = window;
    launch.beam_half_angle = beam_half_angle_rad;
    launch.pulse_energy = pulse_energy;
    launch.sensor_area = sensor_area;
    // The views do not own their values, so the three vectors must not be resized or destroyed
    // while pulses are traced.
    launch.beam_u = view_of(beam_u);
    launch.beam_v = view_of(beam_v);
    launch.beam_weight = view_of(beam_weight);
    const float sigma = core::lidar_pulse_sigma(pulse_fwhm_ns);
    const std::int64_t half_width = core::lidar_kernel_half_width(sigma, range_resolution, window.n_bins);
    // Holds half_width bins on either side of a centre bin: a half width of 3 makes 7 entries,
    // with the centre at index 3.
    std::vector<float> kernel(static_cast<std::size_t>(2 * half_width + 1));
    core::fill_lidar_pulse_kernel(sigma, range_resolution, half_width, kernel.data());
    // Refuses an unbuilt scene on the calling thread, before any worker is started.
    if (num_pulses > 0) require_built_scene(scene);
    WorkerPool pool(num_threads);
    std::printf("LiDAR (CPU): %d pulses, %d beam samples, %s mode, %d threads\n", num_pulses,
                direct_mode ? 1 : static_cast<int>(beam_u.size()), direct_mode ? "direct" : "waveform",
                pool.size());
    std::fflush(stdout);
    // Declared ahead of the ray query, so it is destroyed after it and covers the whole tracing.
    const EmbreeSceneManager::UseGuard in_use(scene);
    // no pulse, no ray: an unbuilt scene is refused only when something is traced
    const std::optional<EmbreeRayQuery> rays =
        num_pulses > 0 ? std::optional<EmbreeRayQuery>(std::in_place, scene) : std::nullopt;
    // Filled by position, so the order must match the fields of core::LidarPathSettings. The three
    // leading range values are all floats, and swapping two of them would still compile.
    const core::LidarPathSettings settings{min_range,
                                           max_range,
                                           range_resolution,
                                           window.n_bins,
                                           num_wavelengths,
                                           sensor_area,
                                           launch.scene.spectral_table,
                                           launch.scene.spectral_count,
                                           static_cast<std::int32_t>(launch.n_bands)};

    // per worker, the rays whose first surface lay before the window
    std::vector<std::int64_t> before_window(static_cast<std::size_t>(pool.size()), 0);
    if (direct_mode) {
        // each pulse's point in its own slot, taken in pulse order whatever worker traced it
        std::vector<float> records(static_cast<std::size_t>(num_pulses) * 8);
        // Bytes and not vector<bool>, whose packed bits would make workers that write neighbouring
        // pulses touch the same memory.
        std::vector<std::uint8_t> returned(static_cast<std::size_t>(num_pulses), 0);
        pool.for_each_index(num_pulses, [&](int worker, std::int64_t pulse) {
            const auto k = static_cast<std::size_t>(pulse);
            const DirectPulse traced =
                lidar_direct_pulse(LidarScene{launch.scene, *rays}, settings, launch, pulse, records.data() + 8 * k);
            returned[k] = traced.returned ? 1 : 0;
            before_window[static_cast<std::size_t>(worker)] += traced.before_window ? 1 : 0;
        });
        // Runs on the calling thread after all pulses are done. If pulses 0 and 2 of three
        // returned a point, points holds 16 values, those of pulse 0 first.
        for (std::size_t k = 0; k < returned.size(); ++k) {
            const auto first = records.begin() + static_cast<std::ptrdiff_t>(8 * k);
            if (returned[k] != 0) result.points.insert(result.points.end(), first, first + 8);
        }
    } else {
        const auto bins = static_cast<std::size_t>(window.n_bins);
        const auto w = static_cast<std::size_t>(num_wavelengths);
        std::size_t block = 0;
        std::size_t total = 0;
        // `block` is the number of values per pulse and also the stride between pulses: 21 bins
        // and 2 wavelengths make 42, so pulse 3 starts at value 126. Both products are checked
        // before anything is allocated from them.
        if (__builtin_mul_overflow(bins, w, &block) ||
            __builtin_mul_overflow(static_cast<std::size_t>(num_pulses), block, &total)) {
            throw std::overflow_error("LiDAR waveform size overflows size_t");
        }
        std::vector<float> raw(total, 0.0f);
        // per worker, reused by its pulses
        std::vector<std::vector<double>> local(static_cast<std::size_t>(pool.size()));
        pool.for_each_index(num_pulses, [&](int worker, std::int64_t pulse) {
            before_window[static_cast<std::size_t>(worker)] +=
                lidar_waveform_pulse(LidarScene{launch.scene, *rays}, settings, launch, pulse,
                                     raw.data() + static_cast<std::size_t>(pulse) * block,
                                     local[static_cast<std::size_t>(worker)]);
        });

        // Replaces the whole result, including what was set on it earlier, so the count of early
        // rays and the number of returns have to be filled in afterwards.
        result = core::lidar_waveform_returns(std::move(raw), num_pulses, window.n_bins, num_wavelengths, kernel.data(),
                                              half_width, origins, directions, peak_threshold, max_returns_per_pulse,
                                              range_resolution, min_range);
    }
    // Counts rays and not pulses: direct mode adds at most one per pulse, waveform mode up to one
    // per beam sample.
    for (const std::int64_t n : before_window) result.rays_before_window += n;
    result.num_returns = static_cast<std::int32_t>(result.points.size() / 8);
    // Reported once, when everything is finished, and also for zero pulses. An empty callback is
    // skipped.
    if (progress) progress(num_pulses, num_pulses, elapsed_ms_since(start));
    return result;
}

}  // namespace vorn::embree
