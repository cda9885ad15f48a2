// The beam-sample ray of core/lidar_path.h, which the CPU tracer and __raygen__lidar both run, on a pulse
// straight down from 10 m over a ground plane, without and under a 2 m leaf slab: the ground returns
// rho A E cos / (pi r^2) in its range bin, attenuated by exp(-sigma x the slab bins before it), and each
// slab bin returns the leaves' backscatter through the slab bins before it; and summed over each pulse's
// beam and convolved, the CPU tracer's waveforms.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include "core/lidar.h"
#include "core/lidar_path.h"
#include "core/materials.h"
#include "embree/path_scene.h"
#include "embree/lidar_rt.h"

namespace {

using vorn::core::Vec3;
using vorn::embree::EmbreeSceneManager;

// At 0.15 m per bin, bin b covers ranges b x 0.15 to (b + 1) x 0.15 m, so the ground at 10 m falls
// in bin 66 (9.90 to 10.05 m).
constexpr float kResolution = 0.15f;
constexpr float kArea = 0.1f;
constexpr float kDensity = 0.8f;  // spherical leaves: extinction 0.5 x density in every direction
constexpr float kPi = 3.14159265358979f;
// Each entry holds two consecutive values, one per band. The slab test reads the leaf reflectances
// as indices 2 + l and 4 + l: 0.45 + 0.35 in band 0 and 0.5 + 0.3 in band 1, both 0.8.
const std::vector<float> kTable = {0.3f, 0.4f, 0.45f, 0.5f, 0.35f, 0.3f, 0.1f, 0.1f};  // ground; leaf front, back, t

// Adds each return into a flat array with the two bands of a bin side by side. It only refers to
// the vector, which must outlive it and hold 2 x n_bins values, because the index is not checked.
struct Sink {
    std::vector<double>& values;
    void add(std::int64_t bin, std::int32_t wavelength, double value) const {
        values[static_cast<std::size_t>(bin * 2 + wavelength)] += value;
    }
};

// Ground alone, or ground plus a closed box of leaves between z = 1 and z = 3. The ground mesh
// uses material 0 and the box material 1, the order in which they are added here, so swapping the
// two add_material calls would swap their optics.
void build_scene(EmbreeSceneManager& scene, bool slab) {
    auto& d = scene.description();
    d.add_material(vorn::core::kMaterialDiffuse, 0);
    d.add_material(vorn::core::kMaterialDiffuseTransmitting, 2);
    d.set_num_bands(2);
    d.upload_spectral_params(kTable);
    d.add_instance(d.add_mesh({{-20, -20, 0}, {20, -20, 0}, {20, 20, 0}, {-20, 20, 0}}, {}, {{0, 1, 2}, {0, 2, 3}}, 0),
                   0, 0, 0, 1);
    if (slab) {
        // x varies fastest, then y, then z, so a corner has index 4 iz + 2 iy + ix: corner 5 is
        // (5, -5, 3). The triangle list below relies on this order.
        std::vector<std::array<float, 3>> box;
        for (float z : {1.0f, 3.0f}) {
            for (float y : {-5.0f, 5.0f}) {
                for (float x : {-5.0f, 5.0f}) box.push_back({x, y, z});
            }
        }
        d.add_instance(d.add_mesh(box, {},
                                  {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4}, {2, 6, 3},
                                   {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}},
                                  1),
                       0, 0, 0, 1);
        d.set_optical_turbid_media({kDensity}, {0}, {1}, {0.0f}, {-1, 0});
    }
    scene.build();
}

// Traces one downward sample of unit energy and returns its raw waveform, without any pulse
// convolution. n_bins is an output: 20 / 0.15 = 133.3 gives 133 + 1 = 134 bins, so the last
// partial bin is kept.
std::vector<double> trace_down(bool slab, std::int32_t& n_bins) {
    EmbreeSceneManager scene;
    build_scene(scene, slab);
    n_bins = static_cast<std::int32_t>(20.0f / kResolution) + 1;
    // The settings below take a raw pointer into this table, so it is bound by reference to the
    // scene's own vector, and the scene has to stay alive until the trace is done.
    const std::vector<float>& table = scene.description().spectral_params();
    const vorn::core::LidarPathSettings settings{0.0f,         20.0f, kResolution, n_bins, 2, kArea,
                                                 table.data(), static_cast<std::int64_t>(table.size()), 2};
    std::vector<double> waveform(static_cast<std::size_t>(n_bins) * 2, 0.0);
    const Sink sink{waveform};
    // The offset (0.3, 0.2) keeps the ray off the diagonals shared by two triangles, x = y on the
    // ground and x = -y on the box's top and bottom. Starting at z = 10, a height z lies at range
    // 10 - z.
    vorn::core::trace_lidar_beam_sample(vorn::embree::EmbreePathScene(scene), Vec3{0.3f, 0.2f, 10.0f},
                                        Vec3{0.0f, 0.0f, -1.0f}, 1.0, settings, sink);
    return waveform;
}

TEST(LidarPath, GroundReturnThroughALeafSlab) {
    std::int32_t n_bins = 0;
    const std::vector<double> bare = trace_down(false, n_bins);
    const std::vector<double> covered = trace_down(true, n_bins);
    const auto ground = static_cast<std::int64_t>(10.0f / kResolution);
    for (std::int32_t l = 0; l < 2; ++l) {
        // With a vertical ray cos is 1 and r^2 is 100, so band 0 expects 0.3 x 0.1 / (100 pi) =
        // 9.55e-5; the tolerance is about 1e-5 of that.
        EXPECT_NEAR(bare[static_cast<std::size_t>(ground * 2 + l)], kTable[static_cast<std::size_t>(l)] * kArea / (100.0 * kPi),
                    1e-9);
    }
    double elsewhere = 0.0;
    for (std::size_t i = 0; i < bare.size(); ++i) {
        // Halving the index recovers the bin from the interleaved bands. The sum must be exactly
        // zero, so even a tiny return in a wrong bin fails.
        if (static_cast<std::int64_t>(i / 2) != ground) elsewhere += bare[i];
    }
    EXPECT_EQ(elsewhere, 0.0);

    // the slab spans ranges 7 to 9; its bins are those whose centres lie there
    const double sigma = 0.5 * kDensity;
    // The 1/3 is the mean squared cosine between the beam and the normals of spherically
    // distributed leaves, and the 0.5 averages leaves showing their front with leaves showing
    // their back. The result is 0.0424 per metre and steradian before the 0.8 of front + back.
    const double beta = (1.0 / 3.0) * kDensity * 0.5 / kPi;  // per unit (front + back) reflectance
    // Optical depth of the whole slab bins in front of the current one. It is increased only after
    // a bin has been checked; the bin's own share enters as half its extinction, 0.5 x 0.4 x 0.15
    // = 0.03.
    double depth = 0.0;
    for (std::int64_t b = 0; b < n_bins; ++b) {
        const double centre = (static_cast<double>(b) + 0.5) * kResolution;
        // The nearest centres outside the slab are 6.975 and 9.075, so the 1 mm margin decides
        // nothing at this resolution; it matters only if a centre comes to lie on a face.
        const bool inside = centre > 7.0 + 1e-3 && centre < 9.0 - 1e-3;
        // The ground bin is left out here because it holds the surface return; it is checked below
        // as a ratio.
        for (std::int32_t l = 0; l < 2 && b != ground; ++l) {
            const double leaf = kTable[static_cast<std::size_t>(2 + l)] + kTable[static_cast<std::size_t>(4 + l)];
            // First slab bin, b = 47 with centre 7.125: 0.0424 x 0.8 x exp(-0.03) x 0.1 x 0.15 /
            // 7.125^2 is about 9.7e-6. The attenuation is counted once along the path, not once
            // out and once back.
            const double expected =
                inside ? beta * leaf * std::exp(-(0.5 * sigma * kResolution + depth)) * kArea * kResolution / (centre * centre)
                       : 0.0;
            EXPECT_NEAR(covered[static_cast<std::size_t>(b * 2 + l)], expected, 1e-6 * expected + 1e-12) << b;
        }
        if (inside) depth += sigma * kResolution;
    }
    // Pins the slab to 13 bins, 1.95 m of path instead of the geometric 2 m. That gives a depth of
    // 0.78, and exp(-0.78) = 0.458 differs from exp(-0.8) = 0.449 by far more than the tolerance
    // of the ratio below.
    EXPECT_NEAR(depth, sigma * 13 * kResolution, 1e-9);  // centres 7.125 ... 8.925
    for (std::int32_t l = 0; l < 2; ++l) {
        const auto i = static_cast<std::size_t>(ground * 2 + l);
        // Dividing by the bare return cancels reflectance, area and range, so both bands must show
        // the same pure attenuation.
        EXPECT_NEAR(covered[i] / bare[i], std::exp(-depth), 1e-5);
    }
}

// Same layout as a pulse's block in the CPU result, bin by bin with the wavelengths side by side,
// so the two can be compared index by index.
struct PulseSink {
    std::vector<double>& values;
    std::int32_t n_wavelengths;
    void add(std::int64_t bin, std::int32_t wavelength, double value) const {
        values[static_cast<std::size_t>(bin * n_wavelengths + wavelength)] += value;
    }
};

// Repeats the ground, slab and optical values of build_scene as literals, so a change to kTable or
// kDensity does not reach it. The test below needs no closed form, since it compares two
// computations on this one scene.
void build_cpu_scene(EmbreeSceneManager& scene) {
    auto& d = scene.description();
    d.add_material(vorn::core::kMaterialDiffuse, 0);
    d.add_material(vorn::core::kMaterialDiffuseTransmitting, 2);
    d.set_num_bands(2);
    d.upload_spectral_params({0.3f, 0.4f, 0.45f, 0.5f, 0.35f, 0.3f, 0.1f, 0.1f});
    const std::int32_t ground =
        d.add_mesh({{-20, -20, 0}, {20, -20, 0}, {20, 20, 0}, {-20, 20, 0}}, {}, {{0, 1, 2}, {0, 2, 3}}, 0);
    d.add_instance(ground, 0, 0, 0, 1);
    std::vector<std::array<float, 3>> box;
    for (float z : {1.0f, 3.0f}) {
        for (float y : {-5.0f, 5.0f}) {
            for (float x : {-5.0f, 5.0f}) box.push_back({x, y, z});
        }
    }
    const std::vector<std::array<std::int32_t, 3>> faces = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6},
                                                            {0, 1, 4}, {1, 5, 4}, {2, 6, 3}, {3, 6, 7},
                                                            {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
    d.add_instance(d.add_mesh(box, {}, faces, 1), 0, 0, 0, 1);
    d.set_optical_turbid_media({0.8f}, {0}, {1}, {0.0f}, {-1, 0});
    scene.build();
}

// The CPU tracer's waveforms are its beam samples' returns summed per pulse in double precision, rounded
// to float and convolved with the pulse: summed here by hand from the beam loop, they come out the same.
TEST(LidarPath, BeamSamplesReproduceTheCpuWaveforms) {
    EmbreeSceneManager scene;
    build_cpu_scene(scene);
    // through the slab to the ground, slanted through it, from inside it, past its edge, and into the sky
    const std::vector<float> origins = {0, 0, 10, 1, 2, 10, 0, 0, 2, 4.9f, 0, 10, 0, 0, 10};
    std::vector<float> directions = {0, 0, -1, 0.3f, -0.2f, -0.93f, 0, 0.1f, -0.99f, 0, 0, -1, 0, 0, 1};
    for (std::size_t p = 0; p < directions.size(); p += 3) {
        // The slanted directions are only close to unit length, (0.3, -0.2, -0.93) being about
        // 0.9974 long. They are normalised once, before both the tracer and the loop below read
        // them.
        const float length = std::sqrt(directions[p] * directions[p] + directions[p + 1] * directions[p + 1] +
                                        directions[p + 2] * directions[p + 2]);
        for (std::size_t c = p; c < p + 3; ++c) directions[c] /= length;
    }
    const std::int32_t pulses = 5;
    const std::int32_t wavelengths = 2;
    const std::int32_t beam_per_dim = 3;
    const float half_angle = 0.01f, energy = 1.0f, area = 0.1f, resolution = 0.15f, min_range = 0.0f;
    const float max_range = 20.0f, fwhm = 4.0f;
    const vorn::LidarResult cpu =
        vorn::embree::run_lidar_cpu(scene, origins.data(), directions.data(), pulses, half_angle, beam_per_dim, energy,
                                    area, resolution, min_range, max_range, wavelengths, fwhm, 1e-8f, 5, false, 1, {});

    const auto samples = static_cast<std::size_t>(vorn::core::lidar_beam_sample_count(beam_per_dim));
    std::vector<float> u(samples), v(samples), weight(samples);
    vorn::core::fill_lidar_beam(beam_per_dim, u.data(), v.data(), weight.data());
    const float sigma = vorn::core::lidar_pulse_sigma(fwhm);
    const std::int64_t half_width = vorn::core::lidar_kernel_half_width(sigma, resolution, cpu.num_bins);
    // One centre tap plus half_width taps on either side.
    std::vector<float> taps(static_cast<std::size_t>(2 * half_width + 1));
    vorn::core::fill_lidar_pulse_kernel(sigma, resolution, half_width, taps.data());

    const vorn::embree::EmbreePathScene paths(scene);
    const std::vector<float>& table = scene.description().spectral_params();
    // The bin count is taken from the CPU result rather than recomputed, so both sides share one
    // range grid and block size.
    const vorn::core::LidarPathSettings settings{min_range,    max_range,   resolution,
                                                 cpu.num_bins, wavelengths, area,
                                                 table.data(), static_cast<std::int64_t>(table.size()), 2};
    const auto block = static_cast<std::size_t>(cpu.num_bins * wavelengths);
    // An ASSERT, because the loop below indexes the waveform by pulse and block and would read
    // past its end if the size were wrong.
    ASSERT_EQ(cpu.waveform.size(), block * pulses);
    double medium_total = 0.0;
    for (std::int32_t p = 0; p < pulses; ++p) {
        std::vector<double> local(block, 0.0);
        const PulseSink sink{local, wavelengths};
        const Vec3 o = vorn::core::load_vec3(origins.data() + 3 * p);
        const Vec3 d = vorn::core::load_vec3(directions.data() + 3 * p);
        for (std::size_t s = 0; s < samples; ++s) {
            const Vec3 beam = vorn::core::lidar_beam_direction(d, u[s], v[s], std::tan(half_angle));
            vorn::core::trace_lidar_beam_sample(paths, o, beam,
                                                vorn::core::lidar_weighted_energy<double>(weight[s], energy), settings,
                                                sink);
        }
        std::vector<float> raw(block), convolved(block, 0.0f);
        // Rounding comes after the whole beam is summed and before the convolution. Rounding each
        // sample, or convolving in double, would follow a different path from the one being
        // reproduced.
        std::transform(local.begin(), local.end(), raw.begin(), [](double x) { return static_cast<float>(x); });
        vorn::core::convolve_lidar_waveform(raw.data(), convolved.data(), cpu.num_bins, wavelengths, taps.data(),
                                            half_width);
        const float* expected = cpu.waveform.data() + static_cast<std::size_t>(p) * block;
        // The tolerance follows the pulse's own peak. For the pulse into the sky the peak is zero,
        // which leaves only the absolute 1e-12.
        const float scale = *std::max_element(expected, expected + block);
        for (std::size_t i = 0; i < block; ++i) {
            ASSERT_NEAR(convolved[i], expected[i], 1e-5f * scale + 1e-12f) << "pulse " << p << " value " << i;
        }
        if (p == 2) medium_total = std::accumulate(local.begin(), local.end(), 0.0);
    }
    EXPECT_GT(medium_total, 0.0);  // the pulse from inside the slab sees its leaves
    // Pulse 4, the last one, points straight up; with no return to spread, its convolved block has
    // to be exactly zero.
    const float* sky = cpu.waveform.data() + 4 * block;
    EXPECT_TRUE(std::all_of(sky, sky + block, [](float x) { return x == 0.0f; }));
}

}  // namespace
