// GLSL twins of the shared physics against their C++ functions: twin_harness.comp evaluates one twin
// (specialisation constant 0) over a table of input records on lavapipe with the Khronos validation
// layer on, and every output is compared with the C++ function on the same inputs.
//
// Tolerances. Integers, booleans, random draws, chosen slots and the ray-origin offset (bit arithmetic)
// must match bit for bit. A float output must lie within `ulps` units of 2^-23 relative to
// max(|C++ value|, scale), where scale is the size of the quantities that cancel (1 for unit vectors
// and cosines, the table's values for interpolated radiance). The budgets follow Vulkan's precision
// rules for the operations on each path: + - * correctly rounded (a*b + c may be fused), division
// 2.5 ulp, sqrt and inversesqrt 2 ulp, exp 3 + 2|x| ulp, pow inherited from exp2(y log2 x); a handful
// of such operations gets 8 ulp. The rules let sin, cos and tan err by 2^-11 absolute; lavapipe's stay
// within 2 ulp, and the tests hold them to that, since the rules' bound would hide every fault a twin
// can have. The inverse trigonometric functions and log are cmath.glsl's polynomials, a few ulp on any
// device (CMathFunctions). Where an error is magnified (an interpolation weight times a table slope),
// the test says by what.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "shaders/twin_functions.h"
#include "vulkan/buffer.h"
#include "vulkan/context.h"
#include "vulkan/pipelines.h"
#include "vulkan/recording.h"
#include "vulkan/vk_check.h"

// The C++ twins under test.
#include "core/camera.h"
#include "core/materials.h"
#include "core/optical_turbid_media.h"
#include "core/planck.h"
#include "core/sampling.h"
#include "core/sky.h"
namespace phys = vorn::core;
namespace media = vorn::backend;

namespace fs = std::filesystem;
namespace vk = vorn::vulkan;
using phys::Vec3;

namespace {

using Row = std::array<std::uint32_t, TWIN_WORDS>;

// Fills a record word by word, in the order the harness reads it.
struct Words {
    Row row{};
    std::size_t at = 0;
    Words& u(std::uint32_t x) {
        row.at(at++) = x;
        return *this;
    }
    Words& i(std::int32_t x) { return u(static_cast<std::uint32_t>(x)); }
    Words& b(bool x) { return u(x ? 1u : 0u); }
    Words& f(float x) { return u(std::bit_cast<std::uint32_t>(x)); }
    Words& v(Vec3 a) { return f(a.x).f(a.y).f(a.z); }
    Words& u64(std::uint64_t x) { return u(static_cast<std::uint32_t>(x)).u(static_cast<std::uint32_t>(x >> 32)); }
    Words& skip(std::size_t n) {
        at += n;
        return *this;
    }
};

struct Reader {
    const Row& row;
    std::size_t at = 0;
    std::uint32_t u() { return row.at(at++); }
    std::int32_t i() { return static_cast<std::int32_t>(u()); }
    bool b() { return u() != 0; }
    float f() { return std::bit_cast<float>(u()); }
    Vec3 v() {
        const float x = f();
        const float y = f();
        return {x, y, f()};
    }
    std::uint64_t u64() {
        const std::uint64_t low = u();
        return low | (std::uint64_t{u()} << 32);
    }
};

Vec3 unit(float x, float y, float z) { return phys::normalize(Vec3{x, y, z}); }

// |gpu - cpu| <= ulps * 2^-23 * max(|cpu|, scale) + absolute; NaN matches NaN, infinities themselves.
struct Tolerance {
    double ulps;
    double scale;
    double absolute = 0.0;
};

std::string describe(const Row& row, std::size_t words) {
    std::ostringstream out;
    for (std::size_t k = 0; k < words; ++k) out << (k ? " " : "") << std::bit_cast<float>(row[k]) << "/" << row[k];
    return out.str();
}

// The tables the twins read: the spectral table and the optical turbid media.
struct Tables {
    std::vector<float> spectral{0.0f};
    std::vector<media::OpticalTurbidMedium> media{media::OpticalTurbidMedium{}};
};

// Enables the Khronos validation layer for the instance the test makes, logging to a private file.
class ValidationLog {
public:
    ValidationLog() {
        std::string pattern = (fs::temp_directory_path() / "vorn_twins_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        log_ = dir_ / "validation.log";
        std::ofstream(dir_ / "vk_layer_settings.txt")
            << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
            << "khronos_validation.log_filename = " << log_.string() << "\n"
            << "khronos_validation.report_flags = error,warn\n";
        setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation", 1);
        setenv("VK_LAYER_SETTINGS_PATH", dir_.c_str(), 1);
    }
    ~ValidationLog() {
        unsetenv("VK_INSTANCE_LAYERS");
        unsetenv("VK_LAYER_SETTINGS_PATH");
        std::error_code error;
        fs::remove_all(dir_, error);
    }
    ValidationLog(const ValidationLog&) = delete;
    ValidationLog& operator=(const ValidationLog&) = delete;

    bool opened() const { return fs::exists(log_); }
    std::string text() const {
        std::ifstream in(log_);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    fs::path dir_;
    fs::path log_;
};

const vk::PipelineShape kHarnessShape{"twin_harness.spv", "main", 4, false, 4, "(twins)"};

// The harness program on a context of its own: bindings 0 inputs, 1 outputs, 2 spectral table,
// 3 optical turbid media; push constant: the record count.
class TwinDevice {
public:
    TwinDevice() : context_(0) {
        const VkDevice device = context_.device();
        layout_ = vk::make_pipeline_layout(device, kHarnessShape, "(twins)");
        const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kHarnessShape.bindings};
        VkDescriptorPoolCreateInfo pool_info{};
        pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        pool_info.maxSets = 1;
        pool_info.poolSizeCount = 1;
        pool_info.pPoolSizes = &size;
        vk::vk_check(vkCreateDescriptorPool(device, &pool_info, nullptr, &pool_), "vkCreateDescriptorPool(twins)");
        VkDescriptorSetAllocateInfo allocate{};
        allocate.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        allocate.descriptorPool = pool_;
        allocate.descriptorSetCount = 1;
        allocate.pSetLayouts = &layout_.set_layout;
        vk::vk_check(vkAllocateDescriptorSets(device, &allocate, &set_), "vkAllocateDescriptorSets(twins)");
    }
    ~TwinDevice() {
        if (pool_ != VK_NULL_HANDLE) vkDestroyDescriptorPool(context_.device(), pool_, nullptr);
        vk::destroy_compute_pipeline(context_.device(), layout_);
    }
    TwinDevice(const TwinDevice&) = delete;
    TwinDevice& operator=(const TwinDevice&) = delete;

    std::vector<Row> run(std::uint32_t function, const std::vector<Row>& inputs, const Tables& tables) {
        const auto count = static_cast<std::uint32_t>(inputs.size());
        const std::uint64_t record_bytes = sizeof(Row) * inputs.size();
        vk::Buffer in(&context_, record_bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, vk::kHostMemory);
        vk::Buffer out(&context_, record_bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, vk::kHostMemory);
        const std::uint64_t spectral_bytes = sizeof(float) * tables.spectral.size();
        const std::uint64_t media_bytes = sizeof(media::OpticalTurbidMedium) * tables.media.size();
        vk::Buffer spectral(&context_, spectral_bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, vk::kHostMemory);
        vk::Buffer optical(&context_, media_bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, vk::kHostMemory);
        in.upload(inputs.data(), record_bytes);
        spectral.upload(tables.spectral.data(), spectral_bytes);
        optical.upload(tables.media.data(), media_bytes);

        const VkDescriptorBufferInfo infos[4] = {{in.handle(), 0, record_bytes},
                                                 {out.handle(), 0, record_bytes},
                                                 {spectral.handle(), 0, spectral_bytes},
                                                 {optical.handle(), 0, media_bytes}};
        VkWriteDescriptorSet writes[4]{};
        for (std::uint32_t k = 0; k < 4; ++k) {
            writes[k].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            writes[k].dstSet = set_;
            writes[k].dstBinding = k;
            writes[k].descriptorCount = 1;
            writes[k].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            writes[k].pBufferInfo = &infos[k];
        }
        vkUpdateDescriptorSets(context_.device(), 4, writes, 0, nullptr);

        const fs::path file = fs::path(VORN_TWIN_SHADER_DIR) / kHarnessShape.file;
        VkPipeline pipeline = vk::make_pipeline(context_.device(), layout_.layout, file.string(), kHarnessShape.entry,
                                                "(twins)", function);
        try {
            context_.immediate_submit([&](VkCommandBuffer commands) {
                vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
                vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, layout_.layout, 0, 1, &set_, 0,
                                        nullptr);
                vkCmdPushConstants(commands, layout_.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(count), &count);
                vkCmdDispatch(commands, static_cast<std::uint32_t>(vk::workgroups(count, 64)), 1, 1);
                vk::record_memory_barrier(commands, vk::BarrierKind::compute_to_host);
            });
        } catch (...) {
            vkDestroyPipeline(context_.device(), pipeline, nullptr);
            throw;
        }
        vkDestroyPipeline(context_.device(), pipeline, nullptr);
        std::vector<Row> outputs(inputs.size());
        out.download(outputs.data(), record_bytes);
        return outputs;
    }

private:
    vk::VulkanContext context_;
    vk::ComputePipeline layout_;
    VkDescriptorPool pool_ = VK_NULL_HANDLE;
    VkDescriptorSet set_ = VK_NULL_HANDLE;
};

class GlslTwins : public testing::Test {
protected:
    void SetUp() override {
        validation_ = std::make_unique<ValidationLog>();
        device_ = std::make_unique<TwinDevice>();
        ASSERT_TRUE(validation_->opened()) << "the Khronos validation layer did not load";
    }
    void TearDown() override {
        device_.reset();
        EXPECT_EQ(validation_->text(), "") << "Vulkan validation layer reported messages";
        validation_.reset();
    }

    // Runs twin `function` over `inputs` and compares each record with `cpu` of the same inputs.
    // `words` gives each output word: 'x' bit for bit, 'f' a float within `tolerance`, '-' not compared.
    void check(std::uint32_t function, const std::vector<Row>& inputs, const std::function<Row(Reader)>& cpu,
               std::string_view words, Tolerance tolerance, const Tables& tables = {}) {
        ASSERT_FALSE(inputs.empty());
        const std::vector<Row> gpu = device_->run(function, inputs, tables);
        for (std::size_t r = 0; r < inputs.size(); ++r) {
            const Row expected = cpu(Reader{inputs[r]});
            for (std::size_t k = 0; k < words.size(); ++k) {
                if (words[k] == '-') continue;
                if (words[k] == 'x') {
                    EXPECT_EQ(gpu[r][k], expected[k])
                        << "case " << r << " word " << k << "; inputs " << describe(inputs[r], 16);
                    continue;
                }
                const double g = std::bit_cast<float>(gpu[r][k]);
                const double c = std::bit_cast<float>(expected[k]);
                if (std::isnan(c) || std::isinf(c)) {
                    EXPECT_TRUE(std::isnan(c) ? std::isnan(g) : g == c)
                        << "case " << r << " word " << k << ": gpu " << g << " cpu " << c;
                    continue;
                }
                const double ulp = std::ldexp(1.0, -23) * std::max(std::fabs(c), tolerance.scale);
                EXPECT_LE(std::fabs(g - c), tolerance.ulps * ulp + tolerance.absolute)
                    << "case " << r << " word " << k << ": gpu " << g << " cpu " << c << " (" << std::fabs(g - c) / ulp
                    << " ulp); inputs " << describe(inputs[r], 16);
            }
        }
    }

    std::unique_ptr<ValidationLog> validation_;
    std::unique_ptr<TwinDevice> device_;
};

phys::Pcg32 seeded(Reader& in) {
    phys::Pcg32 rng;
    const std::uint64_t state = in.u64();
    rng.seed(state, in.u64());
    return rng;
}

// Unit directions: the axes both ways, grazing ones, and a spread of random ones.
std::vector<Vec3> directions(std::size_t random_count, std::uint32_t seed) {
    std::vector<Vec3> out = {{0, 0, 1},           {0, 0, -1},           {1, 0, 0},         {-1, 0, 0},
                             {0, 1, 0},           {0, -1, 0},           unit(1, 1, 1e-4f), unit(1, -2, -1e-4f),
                             unit(0.3f, 0.4f, 1), unit(-0.2f, 0.1f, -1)};
    std::mt19937 gen(seed);
    std::normal_distribution<float> normal;
    for (std::size_t k = 0; k < random_count; ++k) out.push_back(unit(normal(gen), normal(gen), normal(gen)));
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// sampling

TEST_F(GlslTwins, Pcg32DrawsTheSameNumbers) {
    // The reference generator's demo seeds, zero, all ones and seeds whose doubling carries.
    const std::uint64_t seeds[][2] = {{0, 0},
                                      {42, 54},
                                      {0x853c49e6748fea9bull, 0xda3e39cb94b95bdbull},
                                      {~0ull, ~0ull},
                                      {1, 0x8000000000000000ull},
                                      {0xffffffffull, 0x80000000ull},
                                      {123456789, 1000003}};
    std::vector<Row> inputs;
    for (const auto& s : seeds) inputs.push_back(Words().u64(s[0]).u64(s[1]).row);
    check(TWIN_PCG32, inputs,
          [](Reader in) {
              phys::Pcg32 rng = seeded(in);
              Words out;
              for (int k = 0; k < 4; ++k) out.u(rng.next_u32());
              for (int k = 0; k < 4; ++k) out.f(rng.next_float());
              return out.u64(rng.state).u64(rng.inc).row;
          },
          "xxxxxxxxxxxx", {0, 0});

    check(TWIN_NEXT_FLOAT3_REVERSED, inputs,
          [](Reader in) {
              phys::Pcg32 rng = seeded(in);
              return Words().v(phys::next_float3_reversed(rng)).row;
          },
          "xxx", {0, 0});
}

TEST_F(GlslTwins, FramesAndRayOffsets) {
    // Frames: a sqrt, a division, cross and dot products of unit vectors.
    std::vector<Row> frames;
    const std::vector<Vec3> normals = directions(40, 1);
    for (std::size_t k = 0; k < normals.size(); ++k)
        frames.push_back(Words().v(normals[k]).v(normals[(k * 7 + 3) % normals.size()]).row);
    frames.push_back(Words().v(unit(0.6f, 0.6f, 0.5f)).v({0.1f, -0.2f, 0.3f}).row);  // |x| == |y|
    check(
        TWIN_FRAME, frames,
        [](Reader in) {
            const phys::OrthonormalFrame f = phys::make_onb(in.v());
            const Vec3 v = in.v();
            return Words().v(f.tangent).v(f.bitangent).v(f.normal).v(phys::to_local(f, v)).v(phys::to_world(f, v)).row;
        },
        "fffffffffffffff", {8, 1});

    // Bit arithmetic for large coordinates and an exact power-of-two step for small ones: bit for bit.
    std::vector<Row> offsets;
    const Vec3 points[] = {{0.01f, -0.02f, 0.0f},
                           {100.0f, -250.0f, 1e6f},
                           {0.03125f, -0.03125f, 0.0312499981f},
                           {-3.5e-5f, 7.0f, -1e-30f},
                           {1e30f, -1e-3f, 4096.0f}};
    const Vec3 ns[] = {unit(0.2f, -0.5f, 0.8f), {0, 0, 1}, unit(-1, -1, -1)};
    for (const Vec3& p : points) {
        for (const Vec3& n : ns) {
            offsets.push_back(Words().v(p).v(n).v(n).row);
            offsets.push_back(Words().v(p).v(n).v(-1.0f * n).row);
        }
    }
    check(TWIN_OFFSET_RAY_ORIGIN, offsets,
          [](Reader in) {
              const Vec3 p = in.v();
              const Vec3 n = in.v();
              return Words().v(phys::offset_ray_origin(p, n, in.v())).row;
          },
          "xxx", {0, 0});
}

TEST_F(GlslTwins, HemisphereSamplingAndAngles) {
    // sin and cos of up to 2 pi, relative to 1.
    std::vector<Row> uniforms;
    const float edges[] = {0.0f, 1e-7f, 0.25f, 0.5f, 0.75f, 0.99999994f, 1.0f};
    for (float a : edges) {
        for (float b : edges) uniforms.push_back(Words().f(a).f(b).row);
    }
    check(TWIN_COSINE_HEMISPHERE, uniforms,
          [](Reader in) {
              const float u1 = in.f();
              const Vec3 d = phys::sample_cosine_hemisphere(u1, in.f());
              return Words().v(d).f(phys::cosine_hemisphere_pdf(d)).row;
          },
          "ffff", {8, 1});

    // 1 - z^2 cancels near the poles, so compare relative to 1; sin_theta at 1e-6 switches branches.
    std::vector<Row> angles;
    for (const Vec3& w : directions(40, 2)) angles.push_back(Words().v(w).row);
    angles.push_back(Words().v({1e-7f, 0.0f, 1.0f}).row);
    angles.push_back(Words().v({0.0f, 0.6f, 0.8f}).row);
    angles.push_back(Words().v({0.8f, 0.6f, 1e-7f}).row);
    check(TWIN_SPHERICAL_ANGLES, angles,
          [](Reader in) {
              const Vec3 w = in.v();
              return Words().f(phys::sin_theta(w)).f(phys::cos_phi(w)).f(phys::sin_phi(w)).f(phys::tan_theta(w)).row;
          },
          "ffff", {8, 1});
}

TEST_F(GlslTwins, LeafNormalSampling) {
    std::vector<Row> acceptance;
    for (int type = -1; type <= 6; ++type) {
        for (int k = 0; k <= 12; ++k)
            acceptance.push_back(Words().i(type).f(phys::kHalfPi * static_cast<float>(k) / 12.0f).row);
    }
    check(TWIN_LEAF_ANGLE_ACCEPTANCE, acceptance,
          [](Reader in) {
              const std::int32_t type = in.i();
              return Words().f(phys::leaf_angle_acceptance(type, in.f())).row;
          },
          "f", {8, 1});

    // The draw after the normal must agree too: both sides consumed the same number of draws.
    std::vector<Row> draws;
    const std::vector<Vec3> travel = directions(0, 3);
    for (int type = -1; type <= 6; ++type) {
        for (std::uint64_t s = 0; s < 24; ++s) {
            draws.push_back(Words().i(type).u64(s * 7919 + 17).u64(s).v(travel[s % travel.size()]).row);
        }
    }
    check(TWIN_SAMPLE_LEAF_NORMAL, draws,
          [](Reader in) {
              const std::int32_t type = in.i();
              phys::Pcg32 rng = seeded(in);
              const Vec3 n = phys::sample_leaf_normal(type, rng);
              return Words().v(n).u(rng.next_u32()).row;
          },
          "fffx", {8, 1});
    check(TWIN_SAMPLE_LEAF_NORMAL_PROJECTED, draws,
          [](Reader in) {
              const std::int32_t type = in.i();
              phys::Pcg32 rng = seeded(in);
              const Vec3 n = phys::sample_leaf_normal_projected(type, in.v(), rng);
              return Words().v(n).u(rng.next_u32()).row;
          },
          "fffx", {8, 1});
}

// ---------------------------------------------------------------------------------------------------
// materials

namespace {

// Three bands: a diffuse material at 0, an RPV material at 3, a leaf at 15.
constexpr std::int32_t kBands = 3;
Tables material_tables() {
    const std::vector<float> diffuse = {0.1f, 0.25f, 0.9f};  // rho
    const std::vector<float> rpv = {0.12f, 0.3f, 0.05f, 0.8f, 0.6f, 1.3f,
                                    -0.2f, 0.1f, 0.35f, 0.5f, 1.0f, 0.0f};  // rho0, k, Theta, rho_c
    const std::vector<float> leaf = {0.05f, 0.45f, 0.4f, 0.07f, 0.5f,
                                     0.38f, 0.04f, 0.3f, 0.55f};  // front, back reflectance, transmittance
    Tables t;
    t.spectral = diffuse;
    t.spectral.insert(t.spectral.end(), rpv.begin(), rpv.end());
    t.spectral.insert(t.spectral.end(), leaf.begin(), leaf.end());
    return t;
}

}  // namespace

TEST_F(GlslTwins, MaterialSpectralExtent) {
    std::vector<Row> inputs;
    for (std::int32_t type : {0, 1, 13, 2, -1}) {
        for (std::int32_t n : {0, -5, 1, 7, std::numeric_limits<std::int32_t>::max()})
            inputs.push_back(Words().i(type).i(n).row);
    }
    check(TWIN_MATERIAL_SPECTRAL_EXTENT, inputs,
          [](Reader in) {
              const std::int32_t type = in.i();
              return Words().u64(static_cast<std::uint64_t>(phys::material_spectral_extent(type, in.i()))).row;
          },
          "xx", {0, 0});
}

TEST_F(GlslTwins, MaterialEvaluation) {
    // Pairs of directions: normal, grazing (z = 1e-4), the zenith, coincident (the hotspot), opposite
    // azimuths, and below the surface on either side.
    std::vector<std::pair<Vec3, Vec3>> pairs = {{unit(0.3f, 0.1f, 0.9f), unit(-0.4f, 0.2f, 0.7f)},
                                                {{0, 0, 1}, unit(0.5f, 0.5f, 0.7f)},
                                                {unit(1, 0, 1e-4f), unit(0, 1, 0.5f)},
                                                {unit(0.2f, 0.2f, 0.9f), unit(0.2f, 0.2f, 0.9f)},
                                                {unit(0.6f, 0, 0.8f), unit(-0.6f, 0, 0.8f)},
                                                {unit(0.3f, 0.1f, 0.9f), unit(0.1f, 0.3f, -0.9f)},
                                                {unit(0.3f, 0.1f, -0.9f), unit(0.1f, 0.3f, 0.9f)},
                                                {{1, 0, 0}, {0, 0, 1}},
                                                {{0, 0, 1}, {0, 0, 1}}};
    const std::vector<Vec3> more = directions(12, 4);
    for (std::size_t k = 0; k + 1 < more.size(); k += 2) pairs.push_back({more[k], more[k + 1]});

    // pow(mu, k - 1) of cosines down to 1e-4: exp2 of |k - 1| log2(mu) <= 6 inherits 3 + 2 * 6 ulp,
    // twice, on a few more operations.
    std::vector<Row> rpv;
    const float params[][4] = {
        {0.12f, 0.6f, -0.2f, 0.5f}, {0.3f, 1.3f, 0.1f, 1.0f}, {0.05f, 0.8f, 0.35f, 0.0f}, {0.2f, 1.0f, 0.0f, 0.2f}};
    for (const auto& p : params) {
        for (const auto& [wo, wi] : pairs) rpv.push_back(Words().f(p[0]).f(p[1]).f(p[2]).f(p[3]).v(wo).v(wi).row);
    }
    check(TWIN_EVAL_RPV, rpv,
          [](Reader in) {
              const float rho0 = in.f(), k = in.f(), theta = in.f(), rho_c = in.f();
              const Vec3 wo = in.v();
              return Words().f(phys::eval_rpv(rho0, k, theta, rho_c, wo, in.v())).row;
          },
          "f", {48, 0});

    const Tables tables = material_tables();
    std::vector<Row> eval;
    const std::int32_t materials[][2] = {{0, 0}, {1, 3}, {13, 15}, {5, 0}};
    for (const auto& m : materials) {
        for (std::int32_t band = 0; band < kBands; ++band) {
            for (int flags = 0; flags < 4; ++flags) {
                for (std::size_t k = 0; k < pairs.size(); k += 2) {
                    eval.push_back(Words()
                                       .i(m[0])
                                       .i(m[1])
                                       .i(band)
                                       .v(pairs[k].first)
                                       .v(pairs[k].second)
                                       .i(kBands)
                                       .b(flags & 1)
                                       .b(flags & 2)
                                       .row);
                }
            }
        }
    }
    check(
        TWIN_EVAL_MATERIAL, eval,
        [&tables](Reader in) {
            const std::int32_t type = in.i(), offset = in.i(), band = in.i();
            const Vec3 wo = in.v();
            const Vec3 wi = in.v();
            const std::int32_t n_bands = in.i();
            const bool back_face = in.b();
            return Words()
                .f(phys::eval_material(type, offset, band, wo, wi, tables.spectral.data(), n_bands, back_face, in.b()))
                .row;
        },
        "f", {48, 0}, tables);
}

TEST_F(GlslTwins, MaterialSampling) {
    std::vector<Row> inputs;
    const float weights[][2] = {{0.5f, 0.5f}, {0.45f, 0.3f}, {0.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, 1.0f}, {5e-9f, 4e-9f}};
    const Vec3 uniforms[] = {{0.0f, 0.0f, 0.0f}, {0.3f, 0.7f, 0.2f},        {0.6f, 0.25f, 0.9f},
                             {1.0f, 1.0f, 0.5f}, {0.99999994f, 0.5f, 1.0f}, {0.6f, 1e-7f, 0.75f}};
    for (std::int32_t type : {0, 1, 13, 7}) {
        for (const auto& w : weights) {
            for (const Vec3& u : uniforms) inputs.push_back(Words().i(type).f(w[0]).f(w[1]).v(u).row);
        }
    }
    check(TWIN_SAMPLE_MATERIAL, inputs,
          [](Reader in) {
              const std::int32_t type = in.i();
              const float p0 = in.f(), p1 = in.f();
              Vec3 wi;
              float pdf;
              phys::sample_material(type, p0, p1, in.v(), wi, pdf);
              return Words().v(wi).f(pdf).row;
          },
          "ffff", {8, 1});
}

// ---------------------------------------------------------------------------------------------------
// skies

namespace {

// Two bands of a 16 x 32 directional table at offset 7 (values in [-0.1, 2]: the clamp at 0 is
// reached), then two bands of parametric coefficients (the second switched off) and an isotropic
// value per band.
constexpr std::int32_t kDirectionalOffset = 7;
constexpr std::int32_t kParametricOffset = kDirectionalOffset + 2 * phys::kSkyTableBandStride;
constexpr std::int32_t kIsotropicOffset = kParametricOffset + 2 * phys::kParametricSkyCoefficients;

Tables sky_tables() {
    Tables t;
    t.spectral.assign(kDirectionalOffset, 0.0f);
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> cell(-0.1f, 2.0f);
    for (int k = 0; k < 2 * phys::kSkyTableBandStride; ++k) t.spectral.push_back(cell(gen));
    const float hw[] = {-1.0f, -0.32f, 10.0f, -3.0f, 0.45f, 0.3f, -12.0f, 0.2f, 1.2f, 1.5f,
                        -1.2f, -0.2f,  4.0f,  -1.5f, 0.3f,  0.1f, -8.0f,  0.1f, 0.8f, 0.0f};
    t.spectral.insert(t.spectral.end(), std::begin(hw), std::end(hw));
    t.spectral.push_back(0.75f);
    t.spectral.push_back(1.25f);
    return t;
}

// Directions that land on the table's rows, columns and wrap: zenith angles on and between the
// 6-degree rows (and just above the horizon), azimuths on the column lines, at the wrap and between.
std::vector<Vec3> sky_directions() {
    std::vector<Vec3> out = {{0.0f, 0.0f, 1.0f},         {0.0f, -0.0f, 1.0f}, {0.0f, 0.0f, -1.0f},
                             {1.0f, 0.0f, 0.0f},         unit(1, 0, 1e-6f),   unit(-0.3f, 0.2f, -1e-6f),
                             {std::nanf(""), 0.0f, 0.5f}};
    const float zeniths[] = {6.0f, 30.0f, 45.5f, 84.0f, 89.9f};
    const float azimuths[] = {0.0f, 11.25f, 90.0f, 179.0f, 180.0f, 337.5f, 359.99f};
    for (float z : zeniths) {
        for (float a : azimuths) {
            const float t = z * phys::kPi / 180.0f;
            const float p = a * phys::kPi / 180.0f;
            // azimuth 0 looks towards -y and grows towards +x
            out.push_back({std::sin(t) * std::sin(p), -std::sin(t) * std::cos(p), std::cos(t)});
        }
    }
    return out;
}

}  // namespace

TEST_F(GlslTwins, DirectionalSkyTable) {
    // The float interpolation against the C++'s double one, and the zenith's acos (a few ulp of up to
    // pi/2) times 30/pi as the row weight, which multiplies the cell differences (up to 2.1, the table's
    // size 2): some 20 ulp of 2, and of 2 pi times 32/(2 pi) for the column weight likewise.
    const Tables tables = sky_tables();
    std::vector<Row> inputs;
    for (std::int32_t band = 0; band < 2; ++band) {
        for (const Vec3& d : sky_directions()) inputs.push_back(Words().i(kDirectionalOffset).v(d).i(band).row);
    }
    inputs.push_back(Words().i(-1).v({0, 0, 1}).i(0).row);
    check(
        TWIN_LOOKUP_SKY_TABLE, inputs,
        [&tables](Reader in) {
            const std::int32_t offset = in.i();
            const Vec3 d = in.v();
            return Words().f(static_cast<float>(phys::lookup_sky_table(tables.spectral.data(), offset, d, in.i()))).row;
        },
        "f", {64, 2}, tables);
}

TEST_F(GlslTwins, ParametricSkyAndDispatch) {
    // exp of arguments up to |k3 gamma| <= 3 pi and gamma^2 |k6|, whose large values underflow against
    // the other terms: 3 + 2|x| <= 22 ulp per exp, in a ratio of two sums of them.
    const Tables tables = sky_tables();
    const Vec3 suns[] = {unit(0.3f, -0.2f, 0.9f), {0, 0, 1}, unit(1, 0, 0.05f), unit(-0.5f, 0.5f, 0.2f)};
    std::vector<Row> parametric;
    for (std::int32_t band = 0; band < 2; ++band) {
        for (const Vec3& sun : suns) {
            for (const Vec3& view : sky_directions()) {
                if (std::isnan(view.x)) continue;
                parametric.push_back(Words().i(kParametricOffset).v(sun).v(view).i(band).row);
            }
            parametric.push_back(Words().i(kParametricOffset).v(sun).v(sun).i(band).row);
            parametric.push_back(Words().i(kParametricOffset).v(sun).v(-1.0f * sun).i(band).row);
        }
    }
    check(
        TWIN_EVAL_PARAMETRIC_SKY, parametric,
        [&tables](Reader in) {
            const std::int32_t offset = in.i();
            const Vec3 sun = in.v();
            const Vec3 view = in.v();
            return Words().f(phys::eval_parametric_sky(tables.spectral.data(), offset, sun, view, in.i())).row;
        },
        "f", {64, 0}, tables);

    // The directional table wins over the parametric sky, which wins over the isotropic value.
    std::vector<Row> dispatch;
    const std::int32_t offsets[][3] = {{-1, -1, -1},
                                       {kIsotropicOffset, -1, -1},
                                       {kIsotropicOffset, -1, kParametricOffset},
                                       {kIsotropicOffset, kDirectionalOffset, kParametricOffset},
                                       {-1, kDirectionalOffset, -1}};
    for (const auto& o : offsets) {
        for (std::int32_t band = 0; band < 2; ++band) {
            dispatch.push_back(Words().i(o[0]).i(o[1]).i(o[2]).v(suns[0]).v(unit(0.2f, 0.4f, 0.8f)).i(band).row);
        }
    }
    check(
        TWIN_SKY_RADIANCE, dispatch,
        [&tables](Reader in) {
            const std::int32_t iso = in.i(), directional = in.i(), hw = in.i();
            const Vec3 sun = in.v();
            const Vec3 d = in.v();
            return Words()
                .f(static_cast<float>(phys::sky_radiance(iso, directional, hw, sun, tables.spectral.data(), d, in.i())))
                .row;
        },
        "f", {64, 2}, tables);

    // The disk test away from its edge (0.27 degrees): 0.05 and 0.5 degrees off the sun.
    std::vector<Row> disk;
    for (const Vec3& sun : suns) {
        const phys::OrthonormalFrame f = phys::make_onb(sun);
        for (float angle : {0.0f, 0.000873f, 0.00873f}) {
            const Vec3 d = phys::to_world(f, {std::sin(angle), 0.0f, std::cos(angle)});
            for (std::int32_t band = 0; band < 2; ++band)
                disk.push_back(Words().v(d).v(sun).i(kIsotropicOffset).i(band).row);
        }
    }
    check(
        TWIN_SUN_DISK, disk,
        [&tables](Reader in) {
            const Vec3 d = in.v();
            const Vec3 sun = in.v();
            const std::int32_t offset = in.i();
            return Words()
                .b(phys::sees_sun_disk(d, sun))
                .f(phys::sun_disk_radiance(tables.spectral.data(), offset, in.i()))
                .row;
        },
        "xf", {4, 0}, tables);
}

// ---------------------------------------------------------------------------------------------------
// cameras

TEST_F(GlslTwins, CameraRays) {
    // A camera 10 above (1, 2) rotated 30 degrees about z and tilted 20 degrees about x, and one at
    // the origin without rotation; the corner, centre and last pixels with jitters 0 and 0.999.
    const float c = std::cos(0.5235988f), s = std::sin(0.5235988f), ct = std::cos(0.34906584f),
                st = std::sin(0.34906584f);
    const float tilted[16] = {c, -s * ct, s * st, 1.0f, s, c * ct, -c * st, 2.0f, 0.0f, st, ct, 10.0f, 0, 0, 0, 1};
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    struct Sensor {
        std::int32_t type;
        float fov;
        std::int32_t projection;
    };
    // fisheye fields below 180 degrees keep the equisolid and orthographic image circles off the edge s = 1
    const Sensor sensors[] = {{0, 0.0f, 0},       {1, 1.0471976f, 0}, {3, 0.5235988f, 0},
                              {4, 2.9670596f, 0}, {4, 2.9670596f, 1}, {4, 2.9670596f, 2},
                              {4, 2.9670596f, 3}, {2, 1.0f, 0},       {-1, 1.0f, 0}};
    const std::int32_t pixels[][2] = {{0, 0}, {20, 12}, {39, 23}, {5, 17}};
    std::vector<Row> inputs;
    for (const float* m : {tilted, identity}) {
        for (const Sensor& sensor : sensors) {
            for (const auto& pixel : pixels) {
                for (float jitter : {0.0f, 0.999f}) {
                    Words w;
                    w.i(sensor.type).i(40).i(24);
                    for (int k = 0; k < 16; ++k) w.f(m[k]);
                    inputs.push_back(w.f(sensor.fov)
                                         .f(3.0f)
                                         .f(1.8f)
                                         .i(sensor.projection)
                                         .i(pixel[0])
                                         .i(pixel[1])
                                         .f(jitter)
                                         .f(0.5f * jitter)
                                         .row);
                }
            }
        }
    }
    // tan, sin and cos of the field angles, atan and asin (cmath.glsl), a normalisation: a few ulp of
    // the directions' size 1 and the origins' size 10.
    check(TWIN_GENERATE_CAMERA_RAY, inputs,
          [](Reader in) {
              const std::int32_t type = in.i(), width = in.i(), height = in.i();
              float m[16];
              for (float& x : m) x = in.f();
              const float fov = in.f(), ow = in.f(), oh = in.f();
              const std::int32_t projection = in.i(), px = in.i(), py = in.i();
              const float jx = in.f(), jy = in.f();
              Vec3 origin, direction;
              const bool ok = phys::generate_camera_ray(type, width, height, m, fov, ow, oh, projection, px, py, jx, jy,
                                                        origin, direction);
              return Words().b(ok).v(origin).v(direction).row;
          },
          "xffffff", {8, 10});
    check(TWIN_GENERATE_FISHEYE_RAY, inputs,
          [](Reader in) {
              in.i();
              const std::int32_t width = in.i(), height = in.i();
              float m[16];
              for (float& x : m) x = in.f();
              const float fov = in.f();
              in.f();
              in.f();
              const std::int32_t projection = in.i(), px = in.i(), py = in.i();
              const float jx = in.f(), jy = in.f();
              Vec3 origin, direction;
              phys::generate_fisheye_ray(width, height, m, fov, projection, px, py, jx, jy, origin, direction);
              return Words().v(origin).v(direction).row;
          },
          "ffffff", {8, 10});
}

// ---------------------------------------------------------------------------------------------------
// optical turbid media

namespace {

// Three media: G constant 0.5 (spherical), G rising linearly with the zenith angle, G from random
// values; leaf area densities 1.5, 2 and 0.7, leaf sizes 0.1, 0 and 0.05.
Tables media_tables() {
    Tables t;
    t.media.assign(3, media::OpticalTurbidMedium{});
    std::mt19937 gen(6);
    std::uniform_real_distribution<float> g(0.3f, 0.8f);
    for (int i = 0; i < media::kProjectionGSize; ++i) {
        t.media[0].projection_g[i] = 0.5f;
        t.media[1].projection_g[i] = 0.3f + 0.004f * static_cast<float>(i);
        t.media[2].projection_g[i] = g(gen);
    }
    const float lad[] = {1.5f, 2.0f, 0.7f};
    const float size[] = {0.1f, 0.0f, 0.05f};
    for (int m = 0; m < 3; ++m) {
        t.media[m].leaf_area_density = lad[m];
        t.media[m].leaf_characteristic_length = size[m];
        t.media[m].leaf_angle_type = m;
        t.media[m].orientation = 1;
        t.media[m].material_id = -1;
    }
    return t;
}

const Tables& shared_media() {
    static const Tables tables = media_tables();
    return tables;
}

// Direction edge cases of the G lookup: vertical both ways, horizontal, on and between whole degrees,
// |z| rounded above 1, and a NaN z (read as vertical).
std::vector<Vec3> media_directions() {
    std::vector<Vec3> out = directions(16, 7);
    for (float degrees : {1.0f, 45.0f, 45.5f, 89.0f, 89.99f}) {
        const float t = degrees * phys::kPi / 180.0f;
        out.push_back({std::sin(t), 0.0f, std::cos(t)});
        out.push_back({0.0f, std::sin(t), -std::cos(t)});
    }
    out.push_back({0.0f, 0.0f, 1.0000001f});
    out.push_back({0.0f, 0.0f, std::nanf("")});
    return out;
}

}  // namespace

TEST_F(GlslTwins, MediumExtinction) {
    // acos (2 ulp of up to pi/2) times 180/pi is the interpolation weight between G values whose
    // steepest step times the density is 0.35 per degree: about 40 ulp of the extinction's size 1.
    const Tables& tables = shared_media();
    std::vector<Row> inputs;
    for (std::int32_t m = 0; m < 3; ++m) {
        for (const Vec3& d : media_directions()) inputs.push_back(Words().i(m).v(d).i(3).row);
    }
    for (std::int32_t count : {0, 2}) inputs.push_back(Words().i(2).v({0, 0, 1}).i(count).row);  // id outside the count
    check(
        TWIN_MEDIUM_EXTINCTION, inputs,
        [&tables](Reader in) {
            const std::int32_t m = in.i();
            const Vec3 d = in.v();
            const std::int32_t count = in.i();
            const float direction[3] = {d.x, d.y, d.z};
            return Words()
                .f(media::medium_extinction(tables.media[m], direction))
                .f(media::active_slot_extinction(tables.media.data(), count, m, direction))
                .row;
        },
        "ff", {64, 1}, tables);
}

TEST_F(GlslTwins, MediumSelectionAndFreePath) {
    const Tables& tables = shared_media();
    const auto sigma = [&tables](const std::array<std::int32_t, 8>& ids, std::int32_t count, Vec3 d) {
        const float direction[3] = {d.x, d.y, d.z};
        float total = 0.0f;
        for (std::int32_t k = 0; k < count; ++k)
            total += media::active_slot_extinction(tables.media.data(), 3, ids[k], direction);
        return total;
    };
    // Lists with ids outside the table (they count as slots without extinction), an empty and a full
    // list; uniforms at 0, 1, the largest float below 1, negative and NaN.
    struct List {
        std::array<std::int32_t, 8> ids;
        std::int32_t count;
    };
    const List lists[] = {{{0, 1, 2, 0, 0, 0, 0, 0}, 3},
                          {{2, -1, 5, 0, 0, 0, 0, 0}, 4},
                          {{1, 1, 0, 2, 1, 0, 2, 1}, 8},
                          {{0, 0, 0, 0, 0, 0, 0, 0}, 0},
                          {{-1, 7, 0, 0, 0, 0, 0, 0}, 2}};
    const float us[] = {0.0f, 0.1f, 0.37f, 0.71f, 0.99999994f, 1.0f, -0.5f, std::nanf("")};
    const Vec3 ds[] = {unit(0.3f, 0.2f, 0.9f), {1, 0, 0}, unit(-0.1f, 0.5f, -0.4f)};
    std::vector<Row> selection;
    std::vector<Row> free_path;
    for (const List& list : lists) {
        for (const Vec3& d : ds) {
            for (std::size_t k = 0; k < std::size(us); ++k) {
                Words w;
                w.i(3);
                for (std::int32_t id : list.ids) w.i(id);
                w.i(list.count).v(d);
                Words p = w;
                selection.push_back(w.f(us[k]).f(sigma(list.ids, list.count, d)).row);
                free_path.push_back(p.f(us[k]).f(us[(k + 3) % std::size(us)]).row);
            }
            Words w;  // a caller's sum that is not positive
            w.i(3);
            for (std::int32_t id : list.ids) w.i(id);
            selection.push_back(w.i(list.count).v(d).f(0.5f).f(0.0f).row);
        }
    }
    Words nine;  // more than the overlap limit: no interaction
    nine.i(3).skip(8).i(9).v({0, 0, 1}).f(0.5f).f(0.5f);
    free_path.push_back(nine.row);

    // media count, the eight active ids, the active count and the direction, as the harness reads them
    struct ActiveList {
        std::int32_t count;
        std::array<std::int32_t, 8> ids;
        std::int32_t active;
        float direction[3];
    };
    const auto list_of = [](Reader& in) {
        ActiveList list{};
        list.count = in.i();
        for (std::int32_t& id : list.ids) id = in.i();
        list.active = in.i();
        for (float& c : list.direction) c = in.f();
        return list;
    };
    // the slot is a comparison of sums of extinctions, exact away from the slot boundaries chosen here
    check(
        TWIN_SELECT_TURBID_MEDIUM, selection,
        [&tables, &list_of](Reader in) {
            const ActiveList l = list_of(in);
            const float u = in.f();
            return Words()
                .i(media::select_turbid_medium(tables.media.data(), l.count, l.ids.data(), l.active, l.direction, u,
                                               in.f()))
                .row;
        },
        "x", {0, 0}, tables);
    // -log(1 - u) (cmath.glsl) over a sum of extinctions
    check(
        TWIN_COMBINED_FREE_PATH, free_path,
        [&tables, &list_of](Reader in) {
            const ActiveList l = list_of(in);
            const float ud = in.f();
            const media::CombinedFreePathSample s = media::sample_combined_free_path_native(
                tables.media.data(), l.count, l.ids.data(), l.active, l.direction, ud, in.f());
            return Words().f(s.distance).f(s.sigma_total).i(s.selected_slot).i(s.medium_id).row;
        },
        "ffxx", {8, 0}, tables);
}

TEST_F(GlslTwins, ConditionalHotspotTransmittance) {
    const Tables& tables = shared_media();
    struct Case {
        float optical_depth, medium_distance;
        bool blocked;
        std::int32_t medium;
        Vec3 source, observation;
        float observation_distance;
    };
    const Vec3 sun = unit(0.3f, -0.2f, 0.9f);
    const Vec3 view = unit(-0.1f, 0.4f, 0.8f);
    const Case cases[] = {
        {1.2f, 2.0f, true, 0, sun, view, 1.0f},    // blocked
        {1.2f, 2.0f, false, 0, sun, view, 0.0f},   // no observation path
        {1.2f, 2.0f, false, 1, sun, view, 1.0f},   // leaf size 0: no correlation
        {1.2f, 2.0f, false, 0, sun, sun, 0.5f},    // coincident: only the part beyond L
        {1.2f, 0.4f, false, 2, view, view, 1.5f},  // coincident and shorter than L
        {1.2f, 2.0f, false, 0, sun, view, 1.0f},   // general
        {0.3f, 0.5f, false, 2, sun, view, 3.0f},
        {1.2f, 2.0f, false, 0, sun, unit(0.3f, -0.2f, 0.9001f), 1.0f},  // nearly coincident: q m below 0.5
        {4.0f, 8.0f, false, 2, {0, 0, 1}, {0, 0, -1}, 6.0f},            // opposite: q m large
        {0.0f, 2.0f, false, 0, sun, view, 1.0f},                        // shared depth above tau
    };
    std::vector<Row> inputs;
    for (const Case& c : cases) {
        inputs.push_back(Words()
                             .f(c.optical_depth)
                             .f(c.medium_distance)
                             .b(c.blocked)
                             .i(c.medium)
                             .v(c.source)
                             .v(c.observation)
                             .f(c.observation_distance)
                             .row);
    }
    // exp of optical depths up to 4 (3 + 8 ulp) of extinctions whose G weights carry the error above
    check(
        TWIN_HOTSPOT_TRANSMITTANCE, inputs,
        [&tables](Reader in) {
            const float tau = in.f(), b = in.f();
            const bool blocked = in.b();
            const std::int32_t m = in.i();
            const Vec3 s = in.v();
            const Vec3 o = in.v();
            const float source[3] = {s.x, s.y, s.z};
            const float observation[3] = {o.x, o.y, o.z};
            const media::HotspotSourcePath path{tau, b, blocked};
            return Words()
                .f(path.conditional_hotspot_transmittance_native(tables.media[m], source, observation, in.f()))
                .row;
        },
        "f", {64, 0}, tables);
}

// ---------------------------------------------------------------------------------------------------
// Planck and the C math functions

TEST_F(GlslTwins, PlanckRadianceInFloat) {
    // The C++ evaluates in double: the twin's float exponent x (up to 15 where the result is not 0)
    // carries a few ulp that exp multiplies by x, plus exp's own 3 + 2x: about 80 ulp. Where expm1
    // overflows (x > 88.7) the twin gives 0 and the C++ less than 1e-30.
    std::vector<Row> inputs;
    const float cases[][2] = {{10000.0f, 300.0f}, {500.0f, 5778.0f}, {8000.0f, 250.0f}, {3700.0f, 1200.0f},
                              {1e7f, 300.0f},     {100.0f, 1e4f},    {500.0f, 300.0f},  {300.0f, 90.0f},
                              {550.0f, 280.0f},   {10000.0f, 0.0f},  {10000.0f, -5.0f}, {10000.0f, std::nanf("")}};
    for (const auto& c : cases) inputs.push_back(Words().f(c[0]).f(c[1]).row);
    check(TWIN_PLANCK_RADIANCE, inputs,
          [](Reader in) {
              const float nm = in.f();
              return Words().f(phys::planck_radiance(nm, in.f())).row;
          },
          "f", {80, 0, 1e-30});
}

TEST_F(GlslTwins, CMathFunctions) {
    // The polynomials of cmath.glsl against the C library in float, over their branch edges and special
    // values crossed with each other, plus a spread of random arguments.
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> xs = {0.0f,    -0.0f,   1e-30f,      -1e-30f, 1e-8f,    3e-4f,      -3e-4f, 0.1f,
                             -0.25f,  0.4142f, 0.4143f,     0.4999f, -0.4999f, 0.5f,       -0.5f,  0.5001f,
                             0.7071f, 0.7072f, 0.99999994f, 1.0f,    -1.0f,    1.0000001f, 2.414f, 2.4143f,
                             -20.0f,  88.0f,   89.0f,       -100.0f, 1e30f,    inf,        -inf,   std::nanf("")};
    std::mt19937 gen(8);
    std::uniform_real_distribution<float> spread(-4.0f, 4.0f);
    for (int k = 0; k < 64; ++k) xs.push_back(spread(gen));
    std::vector<Row> inputs;
    for (float x : xs) {
        for (float y :
             {0.0f, -0.0f, 0.3f, -0.7f, 0.5f, -0.5f, 0.99999994f, -1.0f, 1.5f, std::nanf(""), spread(gen) / 4.0f}) {
            inputs.push_back(Words().f(x).f(y).row);
        }
    }
    const auto cpu = [](Reader in) {
        const float x = in.f();
        const float y = in.f();
        return Words()
            .f(std::asin(y))
            .f(std::acos(y))
            .f(std::atan(x))
            .f(std::atan2(y, x))
            .f(std::log(x))
            .f(std::expm1(x))
            .f(std::fmin(x, y))
            .f(std::fmax(x, y))
            .row;
    };
    // a few ulp for the polynomials; fmin and fmax exactly (either zero of a pair of zeros)
    check(TWIN_CMATH, inputs, cpu, "fffff-ff", {8, 0});
    // expm1 above 0.5 inherits exp's 3 + 2|x| ulp (179 at x = 88) times e^x / (e^x - 1) <= 2.6
    check(TWIN_CMATH, inputs, cpu, "-----f", {200, 0});
}
