// The host halves of the OptiX LiDAR and microwave workflows: the LiDAR plan (bins, beam footprint,
// pulse kernel, buffer sizes, request checks), the waveform post-processing kernels run on the host
// against the CPU post-processing, the point records, and the microwave records (material packing,
// launch record, request checks, generator seeds).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/lidar.h"
#include "optix/optix_scene_manager.h"
#include "optix/cuda/lidar_postprocess_kernels.h"
#include "optix/optix_lidar.h"
#include "microwave/evaluators.h"
#include "optix/microwave.h"
#include "optix/programs/microwave_materials.h"
#include "test_helpers.h"

namespace {

namespace ox = vorn::optix;
using vorn::LidarReturnSlot;

using vorn_test::message_of;

// Fills both arrays with exactly three floats per pulse, so taking one value away is enough to
// fail the length checks. The other fields keep the request's defaults, and the bin and kernel
// numbers expected in the plan tests rest on them.
vorn::SimulatorLidarRequest lidar_request(std::int32_t pulses) {
    vorn::SimulatorLidarRequest r;
    r.num_pulses = pulses;
    r.pulse_origins.assign(3 * static_cast<std::size_t>(pulses), 0.0f);
    r.pulse_directions.assign(3 * static_cast<std::size_t>(pulses), 0.0f);
    for (std::size_t k = 2; k < r.pulse_directions.size(); k += 3) r.pulse_directions[k] = -1.0f;  // straight down
    return r;
}

// ---------------------------------------------------------------------------------------------------
// LiDAR plan

std::int32_t core_count(std::int32_t h) { return static_cast<std::int32_t>(vorn::core::lidar_beam_sample_count(h)); }

// H = 2 spans -1, 0 and 1 on each axis. The four corners lie at squared radius 2, outside the unit
// disc, so 5 of the 9 points remain.
TEST(OptixLidarPlan, BeamFootprintWeightsSumToOneWithTheEdgeRatio) {
    vorn::SimulatorLidarRequest r = lidar_request(2);
    r.beam_samples_per_dim = 2;  // the centre and the four axis points on the edge
    const ox::LidarPlan five = ox::plan_lidar(r);
    ASSERT_EQ(five.beam_samples, 5);
    const std::vector<float> xy{0, -1, -1, 0, 0, 0, 1, 0, 0, 1};  // row by row
    EXPECT_EQ(five.beam_xy, xy);
    // Index 0 is the edge point (0, -1) and index 2 the centre. Normalising divides both by the
    // same sum, so their ratio still shows the unnormalised edge weight, about exp(-1).
    EXPECT_NEAR(five.beam_weights[0] / five.beam_weights[2], 0.368, 1e-6);
    EXPECT_NEAR(std::accumulate(five.beam_weights.begin(), five.beam_weights.end(), 0.0), 1.0, 1e-6);
    // 2 pulses x 5 beam samples make 10 paths. The footprint is held once for the whole request,
    // not per pulse: 5 samples x 2 floats x 4 bytes = 40.
    EXPECT_EQ(five.path_count, 10u);
    EXPECT_EQ(five.beam_xy_bytes, 40u);

    for (const std::int32_t h : {10, 24}) {  // even: the grid has a centre point
        r.beam_samples_per_dim = h;
        const ox::LidarPlan plan = ox::plan_lidar(r);
        EXPECT_EQ(plan.beam_samples, core_count(h));
        double sum = 0, largest = 0;
        for (std::int32_t k = 0; k < plan.beam_samples; ++k) {
            const float x = plan.beam_xy[2 * k], y = plan.beam_xy[2 * k + 1];
            // The margin above 1 absorbs float rounding for grid points that lie on the rim.
            EXPECT_LE(x * x + y * y, 1.0001f);
            sum += plan.beam_weights[k];
            largest = std::max<double>(largest, plan.beam_weights[k]);
        }
        EXPECT_NEAR(sum, 1.0, 1e-6);
        // The disc is symmetric and listed row by row, so the centre is the middle entry of an odd
        // count, as index 5 / 2 = 2 is in the case above. Widening a float to double is exact,
        // which allows the equality.
        EXPECT_EQ(largest, plan.beam_weights[plan.beam_samples / 2]);  // the centre
    }

    // No grid, or no grid point on the disc (H = 1 keeps only the corners), and direct mode: the
    // single central sample.
    for (const std::int32_t h : {0, -3, 1}) {
        // The request is reused from the loops above, so only the sample count differs between
        // these plans.
        r.beam_samples_per_dim = h;
        const ox::LidarPlan plan = ox::plan_lidar(r);
        EXPECT_EQ(plan.beam_xy, (std::vector<float>{0, 0}));
        EXPECT_EQ(plan.beam_weights, std::vector<float>{1});
    }
    // A usable grid size is set on purpose: direct mode must override it and still give one path
    // per pulse, with no kernel and no waveform buffer.
    r.beam_samples_per_dim = 10;
    r.direct_mode = true;
    const ox::LidarPlan direct = ox::plan_lidar(r);
    EXPECT_EQ(direct.beam_weights, std::vector<float>{1});
    EXPECT_EQ(direct.path_count, 2u);
    EXPECT_TRUE(direct.taps.empty());
    EXPECT_EQ(direct.waveform_bytes, 0u);
    // 2 pulses x 24 bytes, one point record per pulse. The count below is a single 32-bit counter
    // shared by the pulses.
    EXPECT_EQ(direct.direct_point_bytes, 48u);
    EXPECT_EQ(direct.direct_count_bytes, 4u);
}

// Works out each buffer size by hand for 3 pulses, 2 wavelengths and 4 returns per pulse, so a
// changed element size or a dropped factor shows up as a wrong byte count.
TEST(OptixLidarPlan, PulseKernelAndRangeBins) {
    vorn::SimulatorLidarRequest r = lidar_request(3);
    r.num_wavelengths = 2;
    r.max_returns_per_pulse = 4;
    const ox::LidarPlan plan = ox::plan_lidar(r);
    // 4 ns: sigma = 4 x 0.29979247 x 0.5 / 2.3548 = 0.2546 m; 3 sigma / 0.15 m = 5.09 -> 6 bins.
    EXPECT_NEAR(vorn::core::lidar_pulse_sigma(4.0f), 0.25464f, 1e-4f);
    EXPECT_EQ(plan.half_width, 6);
    // A half width of 6 gives 2 x 6 + 1 = 13 taps, with the centre at index 6. The mirrored taps
    // must match exactly, not just within a tolerance.
    ASSERT_EQ(plan.taps.size(), 13u);
    EXPECT_NEAR(std::accumulate(plan.taps.begin(), plan.taps.end(), 0.0), 1.0, 1e-6);
    for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(plan.taps[k], plan.taps[12 - k]);
    EXPECT_GT(plan.taps[6], plan.taps[5]);
    // 100 / 0.15 is about 666.7, which truncates to 666. The added bin covers the remaining part
    // of the window.
    EXPECT_EQ(plan.num_bins, static_cast<std::int32_t>(100.0f / 0.15f) + 1);  // 667
    // 4 bytes x 3 pulses x 667 bins x 2 wavelengths.
    EXPECT_EQ(plan.waveform_bytes, 4u * 3 * 667 * 2);
    EXPECT_EQ(plan.kernel_bytes, 4u * 13);
    // Two 32-bit bin indices, first and last, for each of the 3 pulses: 2 x 4 x 3 = 24.
    EXPECT_EQ(plan.active_range_bytes, 24u);
    // 32 bytes a slot, 3 pulses, 4 slots each. Slots are reserved for the full return limit,
    // whatever number of peaks a pulse turns out to have.
    EXPECT_EQ(plan.return_slot_bytes, 32u * 3 * 4);
    EXPECT_EQ(plan.peak_count_bytes, 12u);
    EXPECT_EQ(plan.origin_bytes, 36u);

    // A pulse narrower than a float resolves is taken as received.
    r.pulse_fwhm_ns = 1e-38f;
    // The width is tiny but positive, so it passes the request check. The plan then falls back to
    // a single tap of 1, which leaves the waveform unchanged.
    EXPECT_EQ(ox::plan_lidar(r).taps, std::vector<float>{1});
}

// The table changes one aspect of a valid request per row and expects the exact message. NaN
// compares false with everything, so its rows hold only if the checks accept what is in range and
// do not merely refuse what is below it. An infinite max_range does exceed min_range and is
// stopped later, by the bin count; a resolution of 1e-8 would need about 1e10 bins.
TEST(OptixLidarPlan, RequestsAreCheckedInOrder) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const struct {
        std::function<void(vorn::SimulatorLidarRequest&)> change;
        std::string message;
    } invalid[] = {
        {[](auto& r) { r.num_wavelengths = 0; }, "LiDAR num_wavelengths must be positive"},
        {[](auto& r) { r.range_resolution = 0; }, "LiDAR range_resolution must be positive"},
        {[&](auto& r) { r.range_resolution = nan; }, "LiDAR range_resolution must be positive"},
        {[&](auto& r) { r.range_resolution = inf; }, "LiDAR range_resolution must be positive"},
        {[](auto& r) { r.max_range = -1; }, "LiDAR max_range must exceed min_range"},
        {[](auto& r) { r.min_range = r.max_range = 5; }, "LiDAR max_range must exceed min_range"},
        {[&](auto& r) { r.min_range = nan; }, "LiDAR max_range must exceed min_range"},
        {[](auto& r) { r.pulse_fwhm_ns = 0; }, "LiDAR pulse_fwhm_ns must be positive"},
        {[&](auto& r) { r.pulse_fwhm_ns = nan; }, "LiDAR pulse_fwhm_ns must be positive"},
        {[&](auto& r) { r.pulse_fwhm_ns = -inf; }, "LiDAR pulse_fwhm_ns must be positive"},
        {[&](auto& r) { r.pulse_fwhm_ns = inf; }, "LiDAR pulse_fwhm_ns must be finite"},
        {[&](auto& r) { r.max_range = inf; }, "LiDAR range window holds more bins than a 32-bit index allows"},
        {[](auto& r) { r.range_resolution = 1e-8f; }, "LiDAR range window holds more bins than a 32-bit index allows"},
    };
    for (const auto& c : invalid) {
        // Each row starts from a fresh request, so a change cannot leak into the next row.
        vorn::SimulatorLidarRequest r = lidar_request(2);
        c.change(r);
        EXPECT_EQ(message_of<std::invalid_argument>([&] { ox::plan_lidar(r); }), c.message);
    }
    vorn::SimulatorLidarRequest r = lidar_request(2);
    // Leaves 5 of the 6 values needed. Array lengths are reported as runtime_error, whereas bad
    // parameter values are invalid_argument.
    r.pulse_origins.pop_back();
    r.num_wavelengths = 0;  // the arrays come first
    EXPECT_EQ(message_of<std::runtime_error>([&] { ox::plan_lidar(r); }),
              "pulse_origins must hold at least 3 * num_pulses values");
    r = lidar_request(2);
    r.pulse_directions.resize(5);
    EXPECT_EQ(message_of<std::runtime_error>([&] { ox::plan_lidar(r); }),
              "pulse_directions must hold at least 3 * num_pulses values");
    r = lidar_request(2);
    r.pulse_origins.resize(9);  // more values than pulses are accepted
    // The size follows the pulse count and not the vector: 2 pulses x 3 floats x 4 bytes = 24,
    // although 9 values are held.
    EXPECT_EQ(ox::plan_lidar(r).origin_bytes, 24u);

    // Sizes are computed in 64 bits and kept within 32-bit device indexing.
    r = lidar_request(2000);
    // 2000 pulses x 667 bins x 2000 wavelengths is about 2.67e9. That would fit an unsigned 32-bit
    // index but is above the signed limit of 2147483647, so the signed limit is the one that
    // counts.
    r.num_wavelengths = 2000;
    EXPECT_EQ(message_of<std::overflow_error>([&] { ox::plan_lidar(r); }), "LiDAR request exceeds native device indexing");
    // With one wavelength the waveform shrinks to 1334000 values and fits, so the refusal below
    // can only come from the return slots.
    r.num_wavelengths = 1;
    r.max_returns_per_pulse = 0x7FFFFFFF;
    EXPECT_EQ(message_of<std::overflow_error>([&] { ox::plan_lidar(r); }), "LiDAR request exceeds native device indexing");
    // A negative limit is taken as zero slots. It must not reach the size product as a negative
    // factor, which would wrap to a huge unsigned size.
    r.max_returns_per_pulse = -4;  // keeps no return
    EXPECT_EQ(ox::plan_lidar(r).return_slot_bytes, 0u);
    // The disc keeps about pi / 4 of 50001 x 50001 points, near 1.96e9. That count alone is still
    // below the signed limit; multiplied by 2000 pulses it is far above it.
    r.beam_samples_per_dim = 50000;
    EXPECT_EQ(message_of<std::overflow_error>([&] { ox::plan_lidar(r); }), "LiDAR request exceeds native device indexing");
}

// ---------------------------------------------------------------------------------------------------
// waveform post-processing

// The three kernels over all pulses and bins in launch order, on host arrays.
struct PostProcessed {
    // First and last active bin of each pulse, stored as pairs: pulse p owns entries 2p and 2p +
    // 1.
    std::vector<std::int32_t> ranges;
    // Laid out like the raw waveform: pulse, then bin, then wavelength, with the wavelength
    // varying fastest.
    std::vector<float> convolved;
    // Fixed stride of max_slots per pulse, so pulse p starts at p x max_slots however many peaks
    // the earlier pulses had. Slots beyond a pulse's count hold no return.
    std::vector<LidarReturnSlot> slots;
    // Number of filled slots per pulse. Readers must stay below it.
    std::vector<std::int32_t> counts;
};

// Runs the kernels as three complete passes. The order matters: convolution reads the active
// ranges, and the peak search reads both the ranges and the convolved waveform, so each pass must
// finish before the next one starts.
PostProcessed post_process(const std::vector<float>& raw, const std::vector<float>& taps, std::int32_t pulses,
                           std::int32_t bins, std::int32_t wavelengths, const std::vector<float>& origins,
                           const std::vector<float>& directions, float threshold, std::int32_t max_slots) {
    // The taps are centred, so their number must be odd: 9 taps give a half width of 4, and a
    // single tap gives 0, which means no smoothing.
    const auto half_width = static_cast<std::int32_t>(taps.size() / 2);
    // Counts start at -7, a value no count can take, so a pulse whose count is never written fails
    // the comparisons. A negative slot limit is raised to 0 before it sizes the vector.
    PostProcessed out{std::vector<std::int32_t>(2 * static_cast<std::size_t>(pulses)),
                      std::vector<float>(raw.size(), 0.0f),
                      std::vector<LidarReturnSlot>(static_cast<std::size_t>(pulses * std::max(max_slots, 0))),
                      std::vector<std::int32_t>(static_cast<std::size_t>(pulses), -7)};
    for (std::int64_t p = 0; p < pulses; ++p)
        vorn::find_lidar_active_range(raw.data(), out.ranges.data(), p, bins, wavelengths);
    // One flat index runs over pulses and bins together, and the kernel receives the bin count to
    // split it again. The product is formed in 64 bits so that it cannot wrap.
    for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(pulses) * static_cast<std::uint64_t>(bins); ++i)
        vorn::convolve_lidar_active_bin(raw.data(), out.convolved.data(), taps.data(), out.ranges.data(), i, bins,
                                        wavelengths, half_width);
    // The window starts at 2.0 with bins 0.25 wide, so bin b has its centre at 2.0 + (b + 0.5) x
    // 0.25. The tests below use the same two constants for their expected ranges.
    const vorn::LidarPeakSearch search{bins, wavelengths, half_width, 2.0f, 0.25f, threshold, max_slots};
    for (std::int64_t p = 0; p < pulses; ++p)
        vorn::extract_lidar_peak_slots(out.convolved.data(), out.ranges.data(), origins.data(), directions.data(),
                                       out.slots.data(), out.counts.data(), p, search);
    return out;
}

// Compares the kernels with the CPU routines on the same data. The kernels work only around the
// active span while the CPU convolution covers the whole waveform; both must agree because
// everything outside the widened span is zero.
TEST(OptixLidarPostprocess, ConvolutionAndPeaksReproduceTheCpuPostprocessing) {
    // Sparse returns over 40 pulses of 120 bins and 3 wavelengths, some pulses empty, some returns at
    // the first and last bins.
    const std::int32_t pulses = 40, bins = 120, wavelengths = 3;
    // The fixed seed makes a failure repeatable from run to run.
    std::mt19937 gen(9);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> raw(static_cast<std::size_t>(pulses * bins * wavelengths), 0.0f);
    for (std::int32_t p = 0; p < pulses; ++p) {
        // Pulses 3, 10, 17, 24, 31 and 38 stay silent, to exercise the empty active range checked
        // at the end of the test.
        if (p % 7 == 3) continue;
        for (int hit = 0; hit < 1 + p % 6; ++hit) {
            std::int32_t b = static_cast<std::int32_t>(u(gen) * bins);
            // Pulses 0, 9, 18, 27 and 36 put their hits alternately on the first and the last bin,
            // where the kernel is cut off by the end of the waveform.
            if (p % 9 == 0) b = hit % 2 == 0 ? 0 : bins - 1;
            // Adds to the cell instead of assigning, so hits that land on the same bin and
            // wavelength accumulate.
            raw[(static_cast<std::size_t>(p) * bins + b) * wavelengths + static_cast<std::size_t>(hit % wavelengths)] +=
                u(gen);
        }
    }
    // Nine taps match the half width of 4 passed to the kernel fill and to the CPU convolution.
    // The three must change together.
    std::vector<float> taps(9);
    vorn::core::fill_lidar_pulse_kernel(0.5f, 0.25f, 4, taps.data());
    std::vector<float> origins(3 * pulses), directions(3 * pulses);
    for (auto& v : origins) v = 10 * u(gen);
    // Directions are not normalised. The return position is origin plus range times direction, and
    // the comparison holds for a direction of any length.
    for (auto& v : directions) v = u(gen) - 0.5f;
    const std::int32_t max_slots = 3;
    const PostProcessed out = post_process(raw, taps, pulses, bins, wavelengths, origins, directions, 1e-3f, max_slots);

    std::vector<float> cpu(raw.size());
    const std::size_t block = static_cast<std::size_t>(bins * wavelengths);
    for (std::int32_t p = 0; p < pulses; ++p)
        vorn::core::convolve_lidar_waveform(raw.data() + p * block, cpu.data() + p * block, bins, wavelengths,
                                            taps.data(), 4);
    // The tolerance has an absolute and a relative part, since the two convolutions may round
    // differently.
    for (std::size_t k = 0; k < raw.size(); ++k) EXPECT_NEAR(out.convolved[k], cpu[k], 1e-6f * (1 + cpu[k])) << k;

    for (std::int32_t p = 0; p < pulses; ++p) {
        std::int32_t peak_bins[max_slots];
        float totals[max_slots];
        // The CPU search is given the kernels' convolved waveform, not the CPU one. Rounding
        // differences between the two convolutions therefore cannot tip a near tie or a value near
        // the threshold, and counts and intensities can be compared exactly.
        const std::int32_t expected = vorn::core::find_lidar_peaks(out.convolved.data() + p * block, bins, wavelengths,
                                                                   1e-3f, max_slots, peak_bins, totals);
        // Stops the test on a mismatch, because the loop below uses the expected count to decide
        // which slots hold a return.
        ASSERT_EQ(out.counts[p], expected) << p;
        for (std::int32_t k = 0; k < expected; ++k) {
            const LidarReturnSlot& s = out.slots[static_cast<std::size_t>(p * max_slots + k)];
            const float range = 2.0f + (static_cast<float>(peak_bins[k]) + 0.5f) * 0.25f;
            EXPECT_NEAR(s.range, range, 1e-6f);
            EXPECT_EQ(s.intensity, totals[k]);
            // Return numbers start at 1, while the slots are indexed from 0. The slot stores its
            // integers as floats.
            EXPECT_EQ(s.return_number, k + 1.0f);
            EXPECT_EQ(s.num_returns, static_cast<float>(expected));
            EXPECT_EQ(s.pulse_index, static_cast<float>(p));
            EXPECT_NEAR(s.x, origins[3 * p] + range * directions[3 * p], 1e-5f);
            EXPECT_NEAR(s.z, origins[3 * p + 2] + range * directions[3 * p + 2], 1e-5f);
        }
        if (p % 7 == 3) {
            // An empty range is stored as (120, -1). With the first bin above the last, a loop
            // from first to last does not run.
            EXPECT_EQ(out.ranges[2 * p], bins);
            EXPECT_EQ(out.ranges[2 * p + 1], -1);
        }
    }
}

// Each case is a hand-written waveform, so the bin of every peak can be read straight from the
// list. The single tap keeps the convolved values equal to the input.
TEST(OptixLidarPostprocess, PeakRules) {
    // One wavelength, no smoothing (a single tap), one pulse per case.
    const std::vector<float> tap{1.0f};
    const std::vector<float> origin{0, 0, 0}, direction{0, 0, -1};
    // Takes the bin count from the length of the waveform, so cases of different lengths need no
    // further setup.
    const auto peaks = [&](const std::vector<float>& waveform, float threshold, std::int32_t max_slots) {
        return post_process(waveform, tap, 1, static_cast<std::int32_t>(waveform.size()), 1, origin, direction,
                            threshold, max_slots);
    };
    // The first and last bins are never peaks.
    EXPECT_EQ(peaks({5, 1, 0, 1, 5}, 0, 5).counts[0], 0);
    // A plateau of two equal maxima is none; a lone maximum is one.
    EXPECT_EQ(peaks({0, 2, 2, 0, 0}, 0, 5).counts[0], 0);
    // Breaking the tie of the case above turns the plateau into one peak, at bin 2.
    EXPECT_EQ(peaks({0, 2, 3, 0, 0}, 0, 5).counts[0], 1);
    // A peak equal to the threshold is refused.
    EXPECT_EQ(peaks({0, 1, 0.5f, 0, 0}, 1, 5).counts[0], 0);
    // The comparison with the threshold is strict: 1 is refused at a threshold of 1 and accepted
    // at 0.999.
    EXPECT_EQ(peaks({0, 1, 0.5f, 0, 0}, 0.999f, 5).counts[0], 1);
    // More peaks than slots: the nearest max_slots, each slot reporting that count.
    const PostProcessed capped = peaks({0, 1, 0, 2, 0, 3, 0, 4, 0}, 0, 2);
    // The peaks are at bins 1, 3, 5 and 7. The search keeps the first two in range order, though
    // the later ones are stronger: ranges 2.375 and 2.875.
    ASSERT_EQ(capped.counts[0], 2);
    EXPECT_EQ(capped.slots[0].range, 2.0f + 1.5f * 0.25f);
    EXPECT_EQ(capped.slots[1].range, 2.0f + 3.5f * 0.25f);
    EXPECT_EQ(capped.slots[1].intensity, 2.0f);
    // Reports the 2 returns kept, not the 4 peaks present, so the number agrees with the slots a
    // reader will find.
    EXPECT_EQ(capped.slots[0].num_returns, 2.0f);
    EXPECT_EQ(capped.slots[1].num_returns, 2.0f);
    // The origin is zero and the direction is -z, so the height is the negated range, -2.875.
    EXPECT_EQ(capped.slots[1].z, -(2.0f + 3.5f * 0.25f));
    // No slot at all: a count of 0, nothing written.
    EXPECT_EQ(peaks({0, 1, 0}, 0, 0).counts[0], 0);
    // A silent pulse: range (n_bins, -1), nothing convolved, no peak.
    const PostProcessed silent = peaks({0, 0, 0, 0}, -1, 2);
    // The threshold of -1 lies below the zero signal, so it cannot be what refuses a peak here.
    EXPECT_EQ(silent.ranges, (std::vector<std::int32_t>{4, -1}));
    EXPECT_EQ(silent.counts[0], 0);
}

// The active range holds the raw signal's bins, and the convolution widens it by the half width on
// both sides. Bins beyond that must stay zero.
TEST(OptixLidarPostprocess, ConvolutionStaysInsideTheWidenedActiveSpan) {
    // Signal only at bins 5 and 6 of 20; half width 2: bins 3 to 8 are convolved, near the ends the taps
    // outside the waveform are dropped without renormalising.
    std::vector<float> raw(20, 0.0f);
    raw[5] = 1;
    raw[6] = 2;
    const std::vector<float> taps{0.1f, 0.2f, 0.4f, 0.2f, 0.1f};
    const std::vector<float> origin{0, 0, 0}, direction{1, 0, 0};
    const PostProcessed out = post_process(raw, taps, 1, 20, 1, origin, direction, 0, 4);
    EXPECT_EQ(out.ranges, (std::vector<std::int32_t>{5, 6}));
    for (std::size_t b = 0; b < 20; ++b) {
        if (b < 3 || b > 8) {
            EXPECT_EQ(out.convolved[b], 0.0f) << b;
        }
    }
    // Bin 3 is two bins from the signal at bin 5, giving 0.1 x 1. Bin 6 is three away, beyond the
    // half width.
    EXPECT_FLOAT_EQ(out.convolved[3], 0.1f);
    // Bin 5 adds 0.2 x 1 and bin 6 itself 0.4 x 2, which makes 1.0.
    EXPECT_FLOAT_EQ(out.convolved[6], 0.2f + 0.8f);

    std::vector<float> edge(6, 0.0f);
    edge[0] = 1;
    const PostProcessed end = post_process(edge, taps, 1, 6, 1, origin, direction, 0, 4);
    // Renormalising over the three taps left would give 0.4 / 0.7, about 0.57, so a value of 0.4
    // shows that the lost energy is not made up.
    EXPECT_FLOAT_EQ(end.convolved[0], 0.4f);  // the taps of bins -2 and -1 are dropped
    EXPECT_FLOAT_EQ(end.convolved[2], 0.1f);
}

// ---------------------------------------------------------------------------------------------------
// point records

TEST(OptixLidarPoints, DirectAndWaveformRecords) {
    // Three points are supplied while only two pulses are claimed, so the cap can be seen to leave
    // the third one out.
    const vorn::LidarDirectPoint points[3] = {{1, 2, 3, 0.5f, 0, 10}, {4, 5, 6, 0.25f, 1, 20}, {7, 8, 9, 1, 2, 30}};
    vorn::LidarResult direct;
    ox::append_lidar_direct_points(direct, points, 7, 2);  // the counter is capped at num_pulses
    EXPECT_EQ(direct.num_returns, 2);
    // Each record grows from six values to eight. Two ones follow the first four, since a direct
    // pulse has a single return, and the last two inputs swap places: 0, 10 becomes 10, 0.
    EXPECT_EQ(direct.points, (std::vector<float>{1, 2, 3, 0.5f, 1, 1, 10, 0, 4, 5, 6, 0.25f, 1, 1, 20, 1}));

    // The first value of each slot is its own index, so the output shows which slots were copied.
    std::vector<LidarReturnSlot> slots(6);
    for (std::size_t k = 0; k < 6; ++k) slots[k] = {static_cast<float>(k), 0, 0, 1, 1, 1, 2, 0};
    const std::int32_t counts[3] = {2, 0, 5};  // a count above the slots kept is clipped
    // min(2, 2) + min(0, 2) + min(5, 2) = 4. Without the clip, the last pulse would read beyond
    // its two slots.
    EXPECT_EQ(ox::lidar_return_total(counts, 3, 2), 4u);
    vorn::LidarResult waveform;
    ox::append_lidar_waveform_points(waveform, counts, slots.data(), 3, 2);
    EXPECT_EQ(waveform.num_returns, 4);
    // 4 returns x 8 floats.
    ASSERT_EQ(waveform.points.size(), 32u);
    EXPECT_EQ(waveform.points[0], 0.0f);
    EXPECT_EQ(waveform.points[8], 1.0f);
    // Output is packed while the slots are not: pulse 1 has no return, so slots 2 and 3 are
    // skipped and the third record comes from slot 2 x 2 + 0 = 4.
    EXPECT_EQ(waveform.points[16], 4.0f);  // pulse 2's first slot
    EXPECT_EQ(waveform.points[24], 5.0f);
}

// ---------------------------------------------------------------------------------------------------
// microwave records

template <typename T>
T field_at(const void* record, std::size_t byte) {
    // Copying the bytes avoids alignment and aliasing trouble at arbitrary offsets. Reading by
    // offset and not by member pins the binary layout, so moving a field in the record fails the
    // tests.
    T value;
    std::memcpy(&value, static_cast<const unsigned char*>(record) + byte, sizeof(T));
    return value;
}

// Parameter k holds k + 1, so the 16 values are all different and non-zero. A packed value tells
// which parameter it came from, and one that should have been left out cannot pass for a zero.
vorn::MicrowaveMaterial material(std::int32_t kind) {
    vorn::MicrowaveMaterial m;
    m.kind = kind;
    for (int k = 0; k < 16; ++k) m.params[k] = 1.0f + static_cast<float>(k);
    return m;
}

// Gives each table exactly the length its counts call for, so removing a single value makes it too
// short. Counts of 2, 3 and 4 give 6 cells, 384 Mueller values, 6 values in the second table and
// 24 in the third.
void add_tables(vorn::MicrowaveMaterial& m, std::int32_t cti, std::int32_t cts, std::int32_t dphi) {
    m.cti = cti;
    m.cts = cts;
    m.dphi = dphi;
    const auto cells = static_cast<std::size_t>(cti * cts);
    m.mueller_lut.assign(16 * cells * static_cast<std::size_t>(dphi), 0.5f);
    m.cdf_cts.assign(cells, 1.0f);
    m.cdf_dphi.assign(cells * static_cast<std::size_t>(dphi), 1.0f);
}

TEST(OptixMicrowaveRecords, MaterialPacking) {
    // Four different addresses, so that swapped pointers are noticed.
    const ox::MicrowaveTableAddresses addresses{0x1000, 0x2000, 0x3000, 0x4000};
    vorn::MicrowaveMaterial soil = material(1);
    soil.params[9] = 2.7f;
    soil.params[10] = 0;
    soil.params[11] = -1;
    const vorn::DeviceMicrowaveMaterial s = ox::pack_microwave_material(soil, addresses);
    EXPECT_EQ(field_at<std::int32_t>(&s, 0), 1);
    // The first nine parameters are copied unchanged to bytes 8 to 43.
    for (int k = 0; k < 9; ++k) EXPECT_EQ(field_at<float>(&s, 8 + 4 * k), 1.0f + static_cast<float>(k)) << k;
    // The selector in parameter 9 becomes an integer by dropping its fraction: 2.7 gives 2.
    EXPECT_EQ(field_at<std::int32_t>(&s, 44), 2);
    // Parameters 10 and 11 are replaced by 0.008 and 0.04 when they are not positive. Zero and a
    // negative value are both tried here.
    EXPECT_EQ(field_at<float>(&s, 48), 0.008f);
    EXPECT_EQ(field_at<float>(&s, 52), 0.04f);
    EXPECT_EQ(field_at<std::uint64_t>(&s, 56), 0u);
    soil.params[9] = -1.5f;
    soil.params[10] = 0.02f;
    soil.params[11] = 0.1f;
    const vorn::DeviceMicrowaveMaterial own = ox::pack_microwave_material(soil, addresses);
    // Truncation goes towards zero, so -1.5 gives -1; rounding down would give -2.
    EXPECT_EQ(field_at<std::int32_t>(&own, 44), -1);
    EXPECT_EQ(field_at<float>(&own, 48), 0.02f);
    EXPECT_EQ(field_at<float>(&own, 52), 0.1f);

    // Vegetation without tables: eight values, null pointers, zero counts.
    vorn::MicrowaveMaterial plain = material(2);
    // The specular table and its count are set although there is no Mueller table. The packer must
    // drop them, even with a non-zero address at hand.
    plain.specular_mueller.assign(16, 1.0f);
    plain.n_cos = 1;
    const vorn::DeviceMicrowaveMaterial v = ox::pack_microwave_material(plain, addresses);
    // The eighth value sits at 8 + 4 x 7 = 36. Everything from byte 40 on, pointers and counts,
    // must be zero.
    EXPECT_EQ(field_at<float>(&v, 36), 8.0f);
    for (std::size_t byte = 40; byte < 96; byte += 4) EXPECT_EQ(field_at<std::uint32_t>(&v, byte), 0u) << byte;

    // A trunk: seven values; with tables pointers and counts; its specular table only beside them.
    vorn::MicrowaveMaterial trunk = material(3);
    trunk.specular_mueller.assign(32, 1.0f);
    trunk.n_cos = 2;
    const vorn::DeviceMicrowaveMaterial bare = ox::pack_microwave_material(trunk, addresses);
    EXPECT_EQ(field_at<float>(&bare, 32), 7.0f);
    // Parameter 7 holds 8 in the source, so the zero shows that a trunk's copy stops after seven
    // values.
    EXPECT_EQ(field_at<float>(&bare, 36), 0.0f);
    EXPECT_EQ(field_at<std::uint64_t>(&bare, 80), 0u);
    EXPECT_EQ(field_at<std::int32_t>(&bare, 88), 0);
    // The size query applies the same rule as the packer, so no room is counted for a table whose
    // pointer stays null.
    EXPECT_EQ(ox::microwave_material_tables(trunk).specular_values, 0u);
    // The specular values set above now count, because the Mueller table they depend on is
    // present.
    add_tables(trunk, 2, 3, 4);
    const vorn::DeviceMicrowaveMaterial full = ox::pack_microwave_material(trunk, addresses);
    EXPECT_EQ(field_at<std::uint64_t>(&full, 40), 0x1000u);
    EXPECT_EQ(field_at<std::uint64_t>(&full, 48), 0x2000u);
    EXPECT_EQ(field_at<std::uint64_t>(&full, 56), 0x3000u);
    EXPECT_EQ(field_at<std::int32_t>(&full, 64), 2);
    EXPECT_EQ(field_at<std::int32_t>(&full, 68), 3);
    EXPECT_EQ(field_at<std::int32_t>(&full, 72), 4);
    EXPECT_EQ(field_at<std::uint64_t>(&full, 80), 0x4000u);
    EXPECT_EQ(field_at<std::int32_t>(&full, 88), 2);
    const ox::MicrowaveMaterialTables t = ox::microwave_material_tables(trunk);
    // 2 x 3 x 4 = 24 angle cells with 16 Mueller entries each. The cosine table has one value per
    // 2 x 3 cell and the azimuth table one for each of the 24.
    EXPECT_EQ(t.mueller_values, 16u * 24);
    EXPECT_EQ(t.cosine_values, 6u);
    EXPECT_EQ(t.azimuth_values, 24u);
    EXPECT_EQ(t.specular_values, 32u);

    // Another type carries only its type.
    const vorn::DeviceMicrowaveMaterial other = ox::pack_microwave_material(material(7), addresses);
    EXPECT_EQ(field_at<std::int32_t>(&other, 0), 7);
    // The source material has all its parameters set, so zeros from byte 4 on show that none is
    // copied for this type.
    for (std::size_t byte = 4; byte < 96; byte += 4) EXPECT_EQ(field_at<std::uint32_t>(&other, byte), 0u) << byte;
}

// A hit evaluates the shared models on the record the host packed: emission, backscatter, smooth
// reflectivity and trunk rows equal the CPU evaluators' (the Vulkan tables' rows) bit for bit, for every
// dielectric selector.
TEST(OptixMicrowaveRecords, PackedRecordsEvaluateTheCpuModels) {
    // No material here has tables, so null addresses are enough.
    const ox::MicrowaveTableAddresses none{};
    const std::vector<float> cosines{0.001f, 0.2f, 0.5f, 0.866f, 1.0f};
    const float f = 1.4e9f;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The selectors cover whole numbers, fractions, negatives, NaN and magnitudes beyond the
    // 32-bit integer range, where a plain conversion from float would be undefined.
    for (const float selector : {0.0f, 0.7f, 2.0f, 2.9f, 1.0f, -3.5f, nan, 3e9f, -3e9f}) {
        vorn::MicrowaveMaterial soil;
        soil.kind = 1;
        const float row[12] = {0.3f, 0.2f, 0.25f, 0.3f, 1.0f, 0.5f, 0.1f, 295.0f, 290.0f, selector, 0.015f, 0.02f};
        std::copy(std::begin(row), std::end(row), soil.params);
        // Packing and unpacking run before the NaN branch below, so the conversion of a NaN
        // selector is exercised too, though its result is not compared.
        const vorn::DeviceMicrowaveMaterial d = ox::pack_microwave_material(soil, none);
        const vorn::microwave::SoilRecord record = ox::microwave_soil_record(d);
        if (std::isnan(selector)) {
            // the CPU evaluators refuse a non-finite soil row; there is no row to compare with
            EXPECT_THROW(vorn::microwave::evaluate_microwave_soil(f, row, cosines, false), std::invalid_argument);
            continue;
        }
        for (const bool active : {false, true}) {
            const std::vector<float> cpu = vorn::microwave::evaluate_microwave_soil(f, row, cosines, active);
            for (std::size_t i = 0; i < cosines.size(); ++i) {
                float device[4];
                // Soil models take the cosine after incidence_cosine has processed it. Leaving out
                // this step could break the bit-for-bit match with the CPU rows.
                const float mu = vorn::microwave::incidence_cosine(cosines[i]);
                if (active)
                    vorn::microwave::soil_backscatter(record, f, mu, device);
                else
                    vorn::microwave::soil_emission(record, f, mu, device);
                // Comparing bit patterns is stricter than comparing floats: 0 and -0 differ, and a
                // NaN matches only the same NaN.
                for (int c = 0; c < 4; ++c)
                    EXPECT_EQ(std::bit_cast<std::uint32_t>(device[c]), std::bit_cast<std::uint32_t>(cpu[i * 4 + c]))
                        << "selector " << selector << " active " << active << " row " << i << " value " << c;
            }
        }
        for (const bool polynomial : {false, true}) {
            const std::vector<float> cpu =
                vorn::microwave::evaluate_microwave_soil_reflectivity(f, row, cosines, polynomial);
            for (std::size_t i = 0; i < cosines.size(); ++i) {
                const vorn::microwave::Reflectivities g = vorn::microwave::soil_smooth_reflectivities(
                    record, f, vorn::microwave::incidence_cosine(cosines[i]), polynomial);
                // The CPU result holds two values per cosine, h before v, so row i starts at 2i.
                EXPECT_EQ(std::bit_cast<std::uint32_t>(g.h), std::bit_cast<std::uint32_t>(cpu[i * 2])) << i;
                EXPECT_EQ(std::bit_cast<std::uint32_t>(g.v), std::bit_cast<std::uint32_t>(cpu[i * 2 + 1])) << i;
            }
        }
    }
    vorn::MicrowaveMaterial trunk;
    trunk.kind = 3;
    const float row[7] = {0.15f, 8.0f, 0.45f, 291.0f, 0.1f, 0.0f, 0.99f};
    std::copy(std::begin(row), std::end(row), trunk.params);
    const vorn::microwave::TrunkRecord record = ox::microwave_trunk_record(ox::pack_microwave_material(trunk, none));
    const std::vector<float> cpu = vorn::microwave::evaluate_microwave_trunk(f, row, cosines);
    for (std::size_t i = 0; i < cosines.size(); ++i) {
        float device[4];
        // The trunk model is given the raw cosine, unlike the soil calls above.
        vorn::microwave::trunk_emission(f, record.moisture, record.temperature, cosines[i], device);
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(std::bit_cast<std::uint32_t>(device[c]), std::bit_cast<std::uint32_t>(cpu[i * 4 + c])) << i;
    }
    // These are the first and last of the seven row values, so both ends of the parameter copy are
    // checked.
    EXPECT_EQ(record.radius, 0.15f);
    EXPECT_EQ(record.axis_z, 0.99f);
}

// Begins with a request that passes and breaks one thing per case. Tables are checked against
// their counts, and map entries against the three materials and the scene's ids.
TEST(OptixMicrowaveRecords, RequestsAreCheckedBeforeUpload) {
    vorn::SimulatorMicrowaveRequest r;
    r.materials = {material(1), material(2), material(3)};
    add_tables(r.materials[1], 2, 2, 3);
    add_tables(r.materials[2], 1, 2, 2);
    // Three cosine entries of 16 values each, exactly what n_cos = 3 requires.
    r.materials[2].specular_mueller.assign(16 * 3, 0.0f);
    r.materials[2].n_cos = 3;
    // A map is indexed by scene material id, so the highest id, 2, requires at least three
    // entries. Entries from 0 to 2 name a material and -1 is also allowed; 3 and -2 are refused.
    // Raising dphi to 4 needs 16 x 2 x 2 x 4 = 256 Mueller values where 192 are held.
    const std::vector<std::int32_t> scene_ids{0, 2};
    EXPECT_NO_THROW(ox::validate_microwave_request(r, scene_ids));
    const std::string short_tables = "microwave material 1 tables are shorter than their counts";
    const struct {
        std::function<void(vorn::SimulatorMicrowaveRequest&)> change;
        std::string message;
    } cases[] = {
        {[](auto& q) { q.materials[1].mueller_lut.pop_back(); }, short_tables},
        {[](auto& q) { q.materials[1].cdf_cts.pop_back(); }, short_tables},
        {[](auto& q) { q.materials[1].cdf_dphi.pop_back(); }, short_tables},
        {[](auto& q) { q.materials[1].dphi = 4; }, short_tables},
        {[](auto& q) { q.materials[1].cti = -2; }, short_tables},
        {[](auto& q) { q.materials[2].specular_mueller.pop_back(); },
         "microwave material 2 tables are shorter than their counts"},
        {[](auto& q) { q.material_map = {0, 3, -1}; }, "microwave material map entry is outside the materials"},
        {[](auto& q) { q.material_map = {0, -2, 1}; }, "microwave material map entry is outside the materials"},
        {[](auto& q) { q.material_map = {0, 1}; }, "microwave material map does not cover scene materials"},
    };
    for (const auto& c : cases) {
        // Works on a copy, so the request used after the loop is still the valid one.
        vorn::SimulatorMicrowaveRequest q = r;
        c.change(q);
        EXPECT_EQ(message_of<std::invalid_argument>([&] { ox::validate_microwave_request(q, scene_ids); }), c.message);
    }
    // A map covering the scene's materials, and no map at all, are accepted; a soil's tables are not
    // read, nor a trunk's specular table without its Mueller table.
    r.material_map = {0, -1, 2};
    EXPECT_NO_THROW(ox::validate_microwave_request(r, scene_ids));
    r.material_map.clear();
    r.materials[0].mueller_lut.assign(3, 0.0f);
    // A count of 9 with three values would fail for vegetation or a trunk. It passes here because
    // the material is a soil.
    r.materials[0].cti = 9;
    r.materials[2].mueller_lut.clear();
    r.materials[2].specular_mueller.assign(1, 0.0f);
    // Ids 5 and 9 lie beyond the three materials, yet without a map there is nothing for them to
    // be checked against.
    EXPECT_NO_THROW(ox::validate_microwave_request(r, {5, 9}));
}

// What a simulator run checks before any device work: the built scene first, then the request against
// the scene's mesh materials, then the sensor's image.
TEST(OptixMicrowaveRecords, RunsAreCheckedBeforeDeviceWork) {
    vorn::backend::SceneDescription scene(vorn::kOptixSceneRules);
    // The mesh uses material id 2, which is why the valid map below has three entries and the
    // two-entry map fails.
    scene.add_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {{0, 1, 2}}, 2);
    vorn::backend::SensorConfig sensor;
    sensor.type = 1;
    sensor.width = 3;
    sensor.height = 2;
    sensor.fov = 0.5f;
    // Indices 0, 5, 10 and 15 are the diagonal of the 4 x 4 matrix.
    for (int k = 0; k < 4; ++k) sensor.camera_to_world[5 * k] = 1.0f;
    scene.set_sensor(sensor);
    vorn::SimulatorMicrowaveRequest r;
    r.n_channels = 4;
    r.materials = {material(1)};
    r.material_map = {-1, -1, 0};
    const ox::MicrowaveImagePlan plan = ox::check_microwave_run(scene, true, r);
    EXPECT_EQ(plan.n_paths, 6);
    // 6 pixels x 4 channels x 4 bytes.
    EXPECT_EQ(plan.film_bytes, 6u * 4u * 4u);

    const std::string not_built = "Scene not built. Call scene.build() first.";
    vorn::SimulatorMicrowaveRequest bad_map = r;
    bad_map.material_map = {0, 0};  // the mesh's material 2 is not covered
    vorn::SimulatorMicrowaveRequest bad_channels = r;
    bad_channels.n_channels = 0;
    // All three requests give the same message, the two broken ones included, which shows that the
    // build state is tested before the request.
    for (const auto* q : {&r, &bad_map, &bad_channels}) {
        EXPECT_EQ(message_of<std::runtime_error>([&] { ox::check_microwave_run(scene, false, *q); }), not_built);
    }
    EXPECT_EQ(message_of<std::invalid_argument>([&] { ox::check_microwave_run(scene, true, bad_map); }),
              "microwave material map does not cover scene materials");
    // The request now has two faults, and the one reported shows which check runs first.
    bad_map.n_channels = 0;  // the request's materials come before the image
    EXPECT_EQ(message_of<std::invalid_argument>([&] { ox::check_microwave_run(scene, true, bad_map); }),
              "microwave material map does not cover scene materials");
    EXPECT_EQ(message_of<std::invalid_argument>([&] { ox::check_microwave_run(scene, true, bad_channels); }),
              "microwave n_channels must be positive");
    sensor.width = 0;
    scene.restore_sensor(sensor);  // as a sensor taken from a scene before its checks
    EXPECT_EQ(message_of<std::invalid_argument>([&] { ox::check_microwave_run(scene, true, r); }),
              "microwave sensor width and height must be positive");
}

// Sets distinct values where it can and reads them back at fixed byte offsets, because host and
// device programs must agree on the record's layout.
TEST(OptixMicrowaveRecords, LaunchRecord) {
    vorn::SimulatorMicrowaveRequest r;
    r.frequency = 1.4e9f;
    r.atm_tau = 0.02f;
    r.n_channels = 4;
    ox::MicrowaveSceneView scene;
    scene.traversable = 0xABC;
    scene.sensor.width = 6;
    scene.sensor.height = 4;
    scene.sensor.fov = 0.5f;
    scene.scene_x_size = 10;
    scene.scene_y_size = 20;
    scene.max_height = 3;
    scene.num_repetitions = 2;
    // The 0 in fourth place is the material map's address, which ends up as the null pointer at
    // byte 48.
    const ox::MicrowaveBufferAddresses buffers{0x10, 0x20, 5, 0, 0x30, 0x40};
    const vorn::MicrowaveLaunchParams p = ox::make_microwave_launch_params(r, scene, buffers);
    EXPECT_EQ(field_at<std::uint64_t>(&p, 0), 0x10u);
    EXPECT_EQ(field_at<std::int32_t>(&p, 8), 6);
    EXPECT_EQ(field_at<std::int32_t>(&p, 12), 4);
    EXPECT_EQ(field_at<std::int32_t>(&p, 16), 4);
    EXPECT_EQ(field_at<std::uint64_t>(&p, 24), 0xABCu);
    EXPECT_EQ(field_at<std::uint64_t>(&p, 32), 0x20u);
    EXPECT_EQ(field_at<std::int32_t>(&p, 40), 5);
    EXPECT_EQ(field_at<std::uint64_t>(&p, 48), 0u);  // no map
    EXPECT_EQ(field_at<float>(&p, 56), 1.4e9f);
    // The wavelength is derived from the frequency with the rounded speed of light 2.998e8: about
    // 0.2141 m. A more exact constant would break this equality.
    EXPECT_EQ(field_at<float>(&p, 60), 2.998e8f / 1.4e9f);
    EXPECT_GT(field_at<float>(&p, 60), 0.21f);
    EXPECT_EQ(field_at<float>(&p, 68), 0.02f);
    // The sensor record starts at byte 72, and its field of view lies 76 bytes into it.
    EXPECT_EQ(field_at<float>(&p, 72 + 76), 0.5f);  // the sensor's field of view
    // This value and the next are not set by the test, so they come from the request's defaults.
    EXPECT_EQ(field_at<std::int32_t>(&p, 208), 8);
    EXPECT_EQ(field_at<std::int32_t>(&p, 212), 64);
    EXPECT_EQ(field_at<std::uint64_t>(&p, 224), 0x30u);
    EXPECT_EQ(field_at<std::uint64_t>(&p, 232), 0x40u);
    // The number of pixels, 6 x 4.
    EXPECT_EQ(field_at<std::int32_t>(&p, 240), 24);
    EXPECT_EQ(field_at<float>(&p, 260), 10.0f);
    EXPECT_EQ(field_at<float>(&p, 268), 3.0f);
    EXPECT_EQ(field_at<std::int32_t>(&p, 272), 2);
    // These words must be zero. Bytes 20 and 44, for example, lie between a 32-bit field and the
    // 8-byte aligned field after it.
    for (const std::size_t byte : {20u, 44u, 216u, 220u, 244u, 248u, 252u, 256u, 276u})
        EXPECT_EQ(field_at<std::uint32_t>(&p, byte), 0u) << byte;
    // Without the atmosphere the record's optical depth is 0.
    r.include_atmosphere = false;
    // The request still holds 0.02, so the flag alone decides.
    EXPECT_EQ(ox::make_microwave_launch_params(r, scene, buffers).atm_tau, 0.0f);
}

TEST(OptixMicrowaveRecords, ImagePlanSizesEveryPixelBufferInSixtyFourBits) {
    vorn::backend::SensorConfig sensor;
    sensor.width = 6;
    sensor.height = 4;
    const ox::MicrowaveImagePlan plan = ox::plan_microwave_image(sensor, 4);
    EXPECT_EQ(plan.n_paths, 24);
    EXPECT_EQ(plan.film_bytes, 4u * 24 * 4);
    // Hit and generator buffers hold one element per pixel, 52 and 16 bytes; unlike the film, they
    // do not grow with the channel count.
    EXPECT_EQ(plan.hit_bytes, 52u * 24);
    EXPECT_EQ(plan.rng_bytes, 16u * 24);
    // 46341^2 pixels wrap a 32-bit product; 32768^2 x 2 channels is exactly 2^31 film values.
    const struct {
        std::int32_t width, height, channels;
        std::string message;
    } refused[] = {
        {6, 4, 0, "microwave n_channels must be positive"},
        {0, 4, 1, "microwave sensor width and height must be positive"},
        {6, -1, 1, "microwave sensor width and height must be positive"},
    };
    for (const auto& c : refused) {
        sensor.width = c.width;
        sensor.height = c.height;
        EXPECT_EQ(message_of<std::invalid_argument>([&] { ox::plan_microwave_image(sensor, c.channels); }), c.message);
    }
    // 46341 x 46341 = 2147488281 is just above the signed limit of 2147483647. In the second case
    // the pixel count fits and only the factor of two channels takes it over.
    for (const auto& [width, height, channels] : {std::array{46341, 46341, 1}, std::array{32768, 32768, 2}}) {
        sensor.width = width;
        sensor.height = height;
        EXPECT_EQ(message_of<std::overflow_error>([&] { ox::plan_microwave_image(sensor, channels); }),
                  "microwave image exceeds native device indexing");
    }
    sensor.width = 32768;
    sensor.height = 65535;
    // 32768 x 65535 = 2147450880, which is 32767 below the limit, so the largest images are not
    // refused too early.
    EXPECT_EQ(ox::plan_microwave_image(sensor, 1).n_paths, 32768 * 65535);
}

// PCG32's reference seeding (pcg32_srandom_r) and output, written out independently.
struct ReferencePcg {
    // The increment selects the stream and must be odd for the generator to reach its full period,
    // hence the shift and the low bit set in the constructor.
    std::uint64_t state, inc;
    ReferencePcg(std::uint64_t initstate, std::uint64_t initseq) : state(0), inc((initseq << 1u) | 1u) {
        // The order is part of the seeding: a step from state 0, the start value added, then
        // another step. Changing it gives a different stream and breaks the two known outputs
        // tested below.
        next();
        state += initstate;
        next();
    }
    std::uint32_t next() {
        // The output is computed from the state before the step, so the old value has to be kept.
        const std::uint64_t old = state;
        // Unsigned arithmetic wraps modulo 2^64, which the generator relies on.
        state = old * 6364136223846793005ULL + inc;
        const auto xorshifted = static_cast<std::uint32_t>(((old >> 18u) ^ old) >> 27u);
        const auto rot = static_cast<std::uint32_t>(old >> 59u);
        // Rotates right by the top five bits of the old state. The mask keeps the left shift
        // within 0 to 31: for a rotation of 0 it gives 0, where a shift by 32 would be undefined.
        return (xorshifted >> rot) | (xorshifted << ((-rot) & 31u));
    }
};

TEST(OptixMicrowaveRecords, PathGeneratorsAreSeededPerPath) {
    // Checks the reference class against two known outputs first, so that it can serve as the
    // yardstick for the seeds below.
    ReferencePcg demo(42, 54);  // the reference implementation's demonstration stream
    EXPECT_EQ(demo.next(), 0xa15c02b7u);
    EXPECT_EQ(demo.next(), 0x7b47f409u);

    std::vector<vorn::core::Pcg32> states = ox::seed_microwave_rngs(1000);
    ASSERT_EQ(states.size(), 1000u);
    for (std::uint64_t i : {0u, 1u, 999u}) {
        // Both seeds depend on the path index, so each path has its own start and stream: path 0
        // uses 31 and 7, path 1 uses 48 and 20, path 999 uses 17014 and 12994.
        ReferencePcg expected(17 * i + 31, 13 * i + 7);
        EXPECT_EQ(states[i].state, expected.state) << i;
        EXPECT_EQ(states[i].inc, expected.inc) << i;
        // State and increment are compared before this draw, which advances both generators. It
        // also checks that the output function agrees.
        EXPECT_EQ(states[i].next_u32(), expected.next()) << i;
    }
}

}  // namespace
