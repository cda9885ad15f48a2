// The microwave path of the OptiX programs (microwave/microwave_path.h over packed material records) against
// the Vulkan wavefront on lavapipe: bare soil and rays that miss, ray by ray with the same random streams.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "microwave/evaluators.h"
#include "microwave/microwave_path.h"
#include "optix/microwave.h"
#include "optix/programs/microwave_materials.h"
#include "vulkan/vulkan_context.h"
#include "vulkan/microwave_wavefront.h"
#include "vulkan/vulkan_scene_manager.h"

namespace fs = std::filesystem;
namespace vk = vorn::vulkan;
namespace mw = vorn::microwave;
using vorn::core::Vec3;

namespace {

constexpr float kFrequency = 1.4e9f;
constexpr float kAir = 290.0f;
constexpr float kTau = 0.05f;
constexpr float kHalf = 50.0f;  // the ground square spans [-50, 50]^2 at z = 0
// tau, omega, temperature, e', e'', unused, tau_h, tau_v
const std::vector<float> kVegetation = {0.3f, 0.1f, 300.0f, 20.0f, 5.0f, 0.0f, 0.3f, 0.4f};
// radius, length, moisture, temperature, axis
const std::vector<float> kTrunk = {0.2f, 12.0f, 0.5f, 290.0f, 0.0f, 0.0f, 1.0f, 0.0f};
constexpr float kWallX = 3.0f;  // a trunk's surface as a wall x = 3, 0 <= z <= 12 (scene material 2)
const std::vector<float> kSoil = {0.3f, 0.2f, 0.25f, 0.0f, 1.0f, 0.5f, 0.3f, 295.0f, 290.0f, 0.0f, 0.02f, 0.0f};

fs::path built_trace_shader() {
    const fs::path exe = fs::canonical("/proc/self/exe");
    return exe.parent_path().parent_path().parent_path() / "vorn_gpu_shaders" / "trace_closest.spv";
}

// A square of ground at z = 0 (scene material 0) and, with a canopy, a vegetation sheet over it at
// z = kCanopy (scene material 1), found analytically.
constexpr float kCanopy = 5.0f;
struct GroundScene {
    vorn::optix::MicrowaveRecordMaterials materials;
    float lo = -kHalf;
    float hi = kHalf;
    bool canopy = false;
    bool wall = false;
    bool closest(Vec3 point, Vec3 dir, mw::MicrowaveSurface& s) const {
        bool hit = false;
        if (wall && dir.x != 0.0f) {
            const float t = (kWallX - point.x) / dir.x;
            const Vec3 p = point + dir * t;
            if (t > vorn::core::kTransportNear && p.y >= lo && p.y <= hi && p.z >= 0.0f && p.z <= kTrunk[1]) {
                hit = true;
                s.t = t;
                s.normal = {1.0f, 0.0f, 0.0f};
                materials.classify(2, s);
            }
        }
        if (!(dir.z != 0.0f)) return hit;
        for (const int material : {0, 1}) {
            if (material == 1 && !canopy) continue;
            const float t = ((material == 1 ? kCanopy : 0.0f) - point.z) / dir.z;
            if (!(t > vorn::core::kTransportNear) || (hit && t >= s.t)) continue;
            const Vec3 p = point + dir * t;
            if (p.x < lo || p.x > hi || p.y < lo || p.y > hi) continue;
            hit = true;
            s.t = t;
            s.normal = {0.0f, 0.0f, 1.0f};
            materials.classify(material, s);
        }
        return hit;
    }
    void soil_emission(int32_t i, float mu, float out[4]) const { materials.soil_emission(i, mu, out); }
    mw::Reflectivities soil_smooth(int32_t i, float mu) const { return materials.soil_smooth(i, mu); }
    void soil_backscatter(int32_t i, float mu, float out[4]) const { materials.soil_backscatter(i, mu, out); }
    void trunk_emission(int32_t i, float mu, float out[4]) const { materials.trunk_emission(i, mu, out); }
    mw::MicrowaveVegetation vegetation(int32_t i) const { return materials.vegetation(i); }
    mw::MicrowaveLut vegetation_lut(int32_t i) const { return materials.vegetation_lut(i); }
    mw::MicrowaveLut trunk_lut(int32_t i) const { return materials.trunk_lut(i); }
    mw::Reflectivities trunk_ground(int32_t t, int32_t s, Vec3 n, Vec3 d) const {
        return materials.trunk_ground(t, s, n, d);
    }
};

class MicrowavePath : public testing::Test {
protected:
    void SetUp() override {
        scene_.description().add_material(0, 0);
        scene_.description().add_mesh({{-kHalf, -kHalf, 0}, {kHalf, -kHalf, 0}, {kHalf, kHalf, 0}, {-kHalf, kHalf, 0}},
                                      {}, {{0, 1, 2}, {0, 2, 3}}, 0);
        scene_.build();
        canopy_scene_.description().add_material(0, 0);
        canopy_scene_.description().add_material(0, 0);
        canopy_scene_.description().add_mesh(
            {{-kHalf, -kHalf, 0}, {kHalf, -kHalf, 0}, {kHalf, kHalf, 0}, {-kHalf, kHalf, 0}}, {}, {{0, 1, 2}, {0, 2, 3}}, 0);
        canopy_scene_.description().add_mesh({{-kHalf, -kHalf, kCanopy}, {kHalf, -kHalf, kCanopy},
                                              {kHalf, kHalf, kCanopy}, {-kHalf, kHalf, kCanopy}},
                                             {}, {{0, 1, 2}, {0, 2, 3}}, 1);
        canopy_scene_.build();
        trunk_scene_.description().add_material(0, 0);
        trunk_scene_.description().add_material(0, 0);
        trunk_scene_.description().add_material(0, 0);
        trunk_scene_.description().add_mesh(
            {{-kHalf, -kHalf, 0}, {kHalf, -kHalf, 0}, {kHalf, kHalf, 0}, {-kHalf, kHalf, 0}}, {}, {{0, 1, 2}, {0, 2, 3}}, 0);
        trunk_scene_.description().add_mesh({{kWallX, -kHalf, 0}, {kWallX, kHalf, 0}, {kWallX, kHalf, kTrunk[1]},
                                             {kWallX, -kHalf, kTrunk[1]}},
                                            {}, {{0, 1, 2}, {0, 2, 3}}, 2);
        trunk_scene_.build();
        // One 10 m tile of ground, repeated three times each way.
        tile_scene_.description().add_material(0, 0);
        tile_scene_.description().add_mesh({{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}}, {}, {{0, 1, 2}, {0, 2, 3}}, 0);
        tile_scene_.description().set_repetitive(3, 10.0f, 10.0f);
        tile_scene_.build();
        vorn::MicrowaveMaterial soil;
        soil.kind = 1;
        for (std::size_t k = 0; k < kSoil.size(); ++k) soil.params[k] = kSoil[k];
        vorn::MicrowaveMaterial vegetation;
        vegetation.kind = 2;
        for (std::size_t k = 0; k < kVegetation.size(); ++k) vegetation.params[k] = kVegetation[k];
        vorn::MicrowaveMaterial trunk;
        trunk.kind = 3;
        for (std::size_t k = 0; k < 7; ++k) trunk.params[k] = kTrunk[k];
        records_ = {vorn::optix::pack_microwave_material(soil, {}), vorn::optix::pack_microwave_material(vegetation, {}),
                    vorn::optix::pack_microwave_material(trunk, {})};
        ground_.materials = {records_.data(), 3, map_.data(), 3, kFrequency};
        canopy_ = ground_;
        canopy_.canopy = true;
        trunk_ = ground_;
        trunk_.wall = true;
        tile_ = ground_;
        tile_.lo = 0.0f;
        tile_.hi = 10.0f;
        // Rays from 10 m up: downward at table cosines (so the table's interpolation adds nothing), one
        // grazing the ground outside the square, and upward ones that see only the sky.
        for (const float mu : {1.0f, 0.875f, 0.75f, 0.5f, 0.25f}) add_ray({1.0f, -2.0f, 10.0f}, mu, -1.0f);
        add_ray({0.0f, 0.0f, 10.0f}, 0.0625f, -1.0f);
        for (const float mu : {1.0f, 0.6f, 0.01f}) add_ray({0.0f, 0.0f, 10.0f}, mu, 1.0f);
        for (int copy = 0; copy < 6; ++copy) {  // the same downward rays on other random streams
            for (std::size_t k = 0; k < 5 * 4; ++k) {
                origins_.push_back(origins_[k]);
                directions_.push_back(directions_[k]);
            }
        }
        // On the tile below, four wall crossings before the ground: one more than the tiling allows.
        add_ray({1.0f, -2.0f, 10.0f}, 0.34375f, -1.0f);
    }

    void add_ray(Vec3 o, float mu, float up) {
        const float s = std::sqrt(1.0f - mu * mu);
        origins_.insert(origins_.end(), {o.x, o.y, o.z, 0.0f});
        directions_.insert(directions_.end(), {s * 0.6f, s * 0.8f, up * mu, 0.0f});
    }

    std::vector<float> vulkan(bool active, vk::VulkanSceneManager& scene) {
        const int rows = 257;  // the tables' interpolation stays far inside the tolerance
        std::vector<float> cosines(rows);
        for (int i = 0; i < rows; ++i) cosines[i] = static_cast<float>(i) / (rows - 1);
        const std::vector<float> passive = mw::evaluate_microwave_soil(kFrequency, kSoil, cosines, false);
        const std::vector<float> backscatter = mw::evaluate_microwave_soil(kFrequency, kSoil, cosines, true);
        const std::vector<float> smooth = mw::evaluate_microwave_soil_reflectivity(kFrequency, kSoil, cosines, true);
        const std::vector<float> ground(2 * rows, 0.0f);
        const std::vector<float> trunk = mw::evaluate_microwave_trunk(kFrequency, kTrunk, cosines);
        const std::vector<float> dihedral(131584, 0.0f);  // passive rays do not read it
        vk::MicrowaveWavefrontRequest r;
        r.active_mode = active;
        r.max_depth = 8;
        r.air_temperature = kAir;
        r.atmosphere_tau = kTau;
        r.soil_count = 1;
        r.vegetation_count = 1;
        r.vegetation_parameters = kVegetation;
        r.trunk_count = 1;
        r.trunk_parameters = kTrunk;
        r.trunk_response_table = trunk;
        r.trunk_dihedral_scattering = dihedral;
        r.lut_info = lut_info_;
        r.mueller_lut = mueller_;
        r.cosine_cdf = cosine_cdf_;
        r.azimuth_cdf = azimuth_cdf_;
        r.response_table_size = rows;
        r.origins = origins_;
        r.directions = directions_;
        r.material_map = map_;
        r.passive_soil_table = passive;
        r.active_soil_table = backscatter;
        r.smooth_soil_table = smooth;
        r.dihedral_ground_table = ground;
        return scene.run_microwave_wavefront(r);
    }

    // The template along ray i, on ray i's stream.
    std::vector<float> path(bool active, std::size_t i, const GroundScene& scene,
                            const vorn::backend::RepetitiveConfig& tiling) const {
        const Vec3 o{origins_[4 * i], origins_[4 * i + 1], origins_[4 * i + 2]};
        const Vec3 d{directions_[4 * i], directions_[4 * i + 1], directions_[4 * i + 2]};
        std::vector<float> out(4);
        if (active) {
            mw::trace_microwave_active(scene, tiling, o, d, kTau, out.data());
        } else {
            const mw::StreamSeed seed = mw::microwave_ray_seed(static_cast<uint32_t>(i));
            vorn::core::Pcg32 rng;
            rng.seed(seed.state, seed.sequence);
            mw::trace_microwave_passive(scene, tiling, o, d, 8, kAir, kTau, rng, out.data());
        }
        return out;
    }

    std::vector<float> path(bool active, std::size_t i) const { return path(active, i, ground_, {}); }

    // Ray by ray, with the Vulkan wavefront's random streams.
    void expect_vulkan_paths(bool active, vk::VulkanSceneManager& scene, const GroundScene& ground,
                             const vorn::backend::RepetitiveConfig& tiling) {
        const std::vector<float> expected = vulkan(active, scene);
        ASSERT_EQ(expected.size(), 4 * rays());
        for (std::size_t i = 0; i < rays(); ++i) {
            const std::vector<float> got = path(active, i, ground, tiling);
            for (int k = 0; k < 4; ++k) {
                const float e = expected[4 * i + k];
                EXPECT_NEAR(got[k], e, 2e-4f * std::fabs(e) + (active ? 1e-9f : 1e-3f)) << "ray " << i << " component " << k;
            }
        }
    }

    std::size_t rays() const { return origins_.size() / 4; }

    vk::VulkanContext context_{0};
    vk::VulkanSceneManager scene_{context_, built_trace_shader().string()};
    vk::VulkanSceneManager tile_scene_{context_, built_trace_shader().string()};
    vk::VulkanSceneManager canopy_scene_{context_, built_trace_shader().string()};
    vk::VulkanSceneManager trunk_scene_{context_, built_trace_shader().string()};
    std::vector<std::int32_t> map_{0, 1, 2};
    std::vector<std::uint32_t> lut_info_ = std::vector<std::uint32_t>(16, 0u);  // vegetation, trunk: no tables
    std::vector<vorn::DeviceMicrowaveMaterial> records_;
    std::vector<float> mueller_, cosine_cdf_, azimuth_cdf_;

    // Gives the vegetation scattering tables: 2 incidence by 3 scattering cosine bins by 4 azimuths, an
    // uneven Mueller table with cross-polarised and U, V terms, and uneven cumulative distributions.
    void add_vegetation_tables() {
        const int cti = 2, cts = 3, dphi = 4;
        for (int i = 0; i < cti * cts * dphi; ++i) {
            for (int e = 0; e < 16; ++e) {
                const int r = e / 4, c = e % 4;
                mueller_.push_back(0.002f * (1.0f + 0.3f * static_cast<float>((i * 7 + e * 3) % 5)) *
                                   (r == c ? 1.0f : 0.25f));
            }
        }
        for (int i = 0; i < cti; ++i) {
            float sum = 0.0f;
            for (int j = 0; j < cts; ++j) cosine_cdf_.push_back(sum += 1.0f + static_cast<float>((i + 2 * j) % 3));
        }
        for (int i = 0; i < cti * cts; ++i) {
            float sum = 0.0f;
            for (int k = 0; k < dphi; ++k) azimuth_cdf_.push_back(sum += 0.5f + static_cast<float>((i + k) % 4));
        }
        lut_info_ = {static_cast<std::uint32_t>(cti), static_cast<std::uint32_t>(cts), static_cast<std::uint32_t>(dphi),
                     0u, 0u, 0u, 1u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u};
        vorn::MicrowaveMaterial vegetation;
        vegetation.kind = 2;
        for (std::size_t k = 0; k < kVegetation.size(); ++k) vegetation.params[k] = kVegetation[k];
        vegetation.mueller_lut = mueller_;
        vegetation.cdf_cts = cosine_cdf_;
        vegetation.cdf_dphi = azimuth_cdf_;
        vegetation.cti = cti;
        vegetation.cts = cts;
        vegetation.dphi = dphi;
        const auto address = [](const std::vector<float>& v) { return reinterpret_cast<std::uint64_t>(v.data()); };
        records_[1] = vorn::optix::pack_microwave_material(
            vegetation, {address(mueller_), address(cosine_cdf_), address(azimuth_cdf_), 0});
    }
    GroundScene ground_;
    GroundScene tile_;
    GroundScene canopy_;
    GroundScene trunk_;
    std::vector<float> origins_;
    std::vector<float> directions_;
};

}  // namespace

TEST_F(MicrowavePath, PassiveBareSoilAndMissesMatchTheVulkanWavefront) {
    expect_vulkan_paths(false, scene_, ground_, {});
    // Upward rays see the cosmic background through the atmosphere and its emission, unpolarised.
    for (std::size_t i = 6; i < 9; ++i) {
        const float mu = std::max(std::fabs(directions_[4 * i + 2]), 0.001f);
        const float t = std::exp(-kTau / mu);
        const std::vector<float> got = path(false, i);
        EXPECT_NEAR(got[0], 2.725f * t + kAir * (1.0f - t), 1e-3f);
        EXPECT_NEAR(got[1], got[0], 1e-6f);
        EXPECT_EQ(got[2], 0.0f);
        EXPECT_EQ(got[3], 0.0f);
    }
}

TEST_F(MicrowavePath, ActiveBareSoilAndMissesMatchTheVulkanWavefront) {
    expect_vulkan_paths(true, scene_, ground_, {});
    // Nadir: sigma of the soil model through the atmosphere twice; misses return 0.
    float sigma[4];
    mw::soil_backscatter(mw::soil_record_from(kSoil.data()), kFrequency, 1.0f, sigma);
    const std::vector<float> nadir = path(true, 0);
    const float t2 = std::exp(-2.0f * kTau);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(nadir[k], sigma[k] * t2, 1e-6f * std::fabs(sigma[k]) + 1e-12f);
    for (std::size_t i = 5; i < 9; ++i) EXPECT_EQ(path(true, i), std::vector<float>(4, 0.0f));
}

// The same rays over a 10 m tile repeated three times: slanted rays reach the ground through the walls or
// leave after the last crossing, as on Vulkan.
TEST_F(MicrowavePath, TiledGroundMatchesTheVulkanWavefront) {
    for (std::size_t i = 0; i < rays(); ++i) {
        origins_[4 * i] += 4.0f;
        origins_[4 * i + 1] += 7.0f;
    }
    const vorn::backend::RepetitiveConfig tiling{3, 10.0f, 10.0f};
    expect_vulkan_paths(false, tile_scene_, tile_, tiling);
    expect_vulkan_paths(true, tile_scene_, tile_, tiling);
}

// A vegetation sheet without scattering tables over the ground: crossed or not by each ray's draws,
// emitting, reflecting and transmitting as a dielectric sheet (passive); attenuating the soil's return
// twice (active).
TEST_F(MicrowavePath, VegetationSheetOverSoilMatchesTheVulkanWavefront) {
    expect_vulkan_paths(false, canopy_scene_, canopy_, {});
    expect_vulkan_paths(true, canopy_scene_, canopy_, {});
    // Active nadir: the soil's sigma through the sheet twice, per polarisation pair.
    float sigma[4];
    mw::soil_backscatter(mw::soil_record_from(kSoil.data()), kFrequency, 1.0f, sigma);
    const std::vector<float> nadir = path(true, 0, canopy_, {});
    const float t_h = std::exp(-kVegetation[6]);
    const float t_v = std::exp(-kVegetation[7]);
    const float two_way[4] = {t_h * t_h, t_h * t_v, t_v * t_h, t_v * t_v};
    const float atmosphere = std::exp(-2.0f * kTau);
    for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(nadir[k], sigma[k] * two_way[k] * atmosphere, 1e-5f * std::fabs(sigma[k]) + 1e-12f);
    }
}

// The same sheet scattering through its tables: directions drawn from the cumulative distributions and
// weighted by the Mueller table over the drawing's density (passive), its backscatter matrix (active).
TEST_F(MicrowavePath, VegetationScatteringTablesMatchTheVulkanWavefront) {
    add_vegetation_tables();
    expect_vulkan_paths(false, canopy_scene_, canopy_, {});
    expect_vulkan_paths(true, canopy_scene_, canopy_, {});
    // The tables matter: the passive polarisation differences and the active cross-polarised terms.
    const std::vector<float> nadir = path(true, 0, canopy_, {});
    EXPECT_GT(nadir[1], 0.0f);
}

// A trunk's surface standing on the soil: its emission and specular reflection, then the ground, at the
// local incidence cosines of the wall (passive).
TEST_F(MicrowavePath, TrunkSurfaceOverSoilMatchesTheVulkanWavefront) {
    expect_vulkan_paths(false, trunk_scene_, trunk_, {});
}
