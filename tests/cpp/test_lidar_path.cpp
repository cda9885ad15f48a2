// The beam-sample ray of core/lidar_path.h (what __raygen__lidar runs on the device) over the CPU scene,
// summed over each pulse's beam and convolved, against the CPU LiDAR tracer's waveforms: a ground plane
// under a leaf slab, pulses that meet the ground through the slab, the slab alone, and nothing.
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
#include "embree/forward_common.h"
#include "embree/lidar_rt.h"

namespace {

using vorn::core::Vec3;
using vorn::embree::EmbreeSceneManager;

struct PulseSink {
    std::vector<double>& values;
    std::int32_t n_wavelengths;
    void add(std::int64_t bin, std::int32_t wavelength, double value) const {
        values[static_cast<std::size_t>(bin * n_wavelengths + wavelength)] += value;
    }
};

void build_scene(EmbreeSceneManager& scene) {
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

TEST(LidarPath, BeamSamplesReproduceTheCpuWaveforms) {
    EmbreeSceneManager scene;
    build_scene(scene);
    // through the slab to the ground, slanted through it, from inside it, past its edge, and into the sky
    const std::vector<float> origins = {0, 0, 10, 1, 2, 10, 0, 0, 2, 4.9f, 0, 10, 0, 0, 10};
    std::vector<float> directions = {0, 0, -1, 0.3f, -0.2f, -0.93f, 0, 0.1f, -0.99f, 0, 0, -1, 0, 0, 1};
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
    std::vector<float> taps(static_cast<std::size_t>(2 * half_width + 1));
    vorn::core::fill_lidar_pulse_kernel(sigma, resolution, half_width, taps.data());

    const vorn::embree::PhotonPathScene paths(scene);
    const std::vector<float>& table = scene.description().spectral_params();
    const vorn::core::LidarPathSettings settings{min_range,    max_range,   resolution,
                                                 cpu.num_bins, wavelengths, area,
                                                 table.data(), static_cast<std::int64_t>(table.size()), 2};
    const auto block = static_cast<std::size_t>(cpu.num_bins * wavelengths);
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
        std::transform(local.begin(), local.end(), raw.begin(), [](double x) { return static_cast<float>(x); });
        vorn::core::convolve_lidar_waveform(raw.data(), convolved.data(), cpu.num_bins, wavelengths, taps.data(),
                                            half_width);
        const float* expected = cpu.waveform.data() + static_cast<std::size_t>(p) * block;
        const float scale = *std::max_element(expected, expected + block);
        for (std::size_t i = 0; i < block; ++i) {
            ASSERT_NEAR(convolved[i], expected[i], 1e-5f * scale + 1e-12f) << "pulse " << p << " value " << i;
        }
        if (p == 2) medium_total = std::accumulate(local.begin(), local.end(), 0.0);
    }
    EXPECT_GT(medium_total, 0.0);  // the pulse from inside the slab sees its leaves
    const float* sky = cpu.waveform.data() + 4 * block;
    EXPECT_TRUE(std::all_of(sky, sky + block, [](float x) { return x == 0.0f; }));
}

}  // namespace
