#pragma once
// The GLSL twin fixture shared by the twin tests of every header (tests/cpp/twins/test_*_twins.cpp).
//
// GLSL twins of the shared physics against their C++ functions: twin_harness.comp evaluates one twin
// (specialisation constant 0) over a table of input records on lavapipe with the Khronos validation
// layer on, and every output is compared with the C++ function on the same inputs. The test file of a
// header's twins, test_<stem>_twins.cpp, runs the harness module of that header alone,
// twin_harness_<stem>.spv.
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
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "../shaders/twin_functions.h"
#include "../shaders/twin_harness_bindings.h"
#include "../vulkan_validation_log.h"
#include "vulkan/buffer.h"
#include "vulkan/vulkan_context.h"
#include "vulkan/pipelines.h"
#include "vulkan/recording.h"
#include "vulkan/vk_check.h"

// The C++ twins under test.
#include "core/backward_path.h"
#include "core/camera.h"
#include "core/element_paths.h"
#include "core/element_transport.h"
#include "core/forward_photon.h"
#include "core/forward_tallies.h"
#include "core/grid_binning.h"
#include "core/leaf_physiology.h"
#include "core/leaf_transport.h"
#include "core/lidar.h"
#include "core/lidar_beam.h"
#include "core/lidar_path.h"
#include "core/materials.h"
#include "core/medium_transport.h"
#include "core/optical_turbid_media.h"
#include "core/photon_source.h"
#include "core/physical_constants.h"
#include "core/random_streams.h"
#include "core/ray_start.h"
#include "core/sampling.h"
#include "core/sif_assembly.h"
#include "core/sky.h"
#include "core/transport_steps.h"
#include "core/turbid_leaf_paths.h"
#include "core/world_geometry.h"
#include "microwave/microwave_path.h"
#include "microwave/wavefront.h"
#include "resident/joint_element_math.h"
#include "resident/turbid_resident_math.h"
#include "turbid/turbid_field_math.h"
#include "turbid/turbid_observation.h"
namespace phys = vorn::core;
namespace core = vorn::core;
namespace media = vorn::backend;
namespace leaf = vorn::physiology;

namespace fs = std::filesystem;
namespace vk = vorn::vulkan;
namespace mw = vorn::microwave;
using phys::Vec3;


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

inline Vec3 unit(float x, float y, float z) { return phys::normalize(Vec3{x, y, z}); }

// |gpu - cpu| <= ulps * 2^-23 * max(|cpu|, scale) + absolute; NaN matches NaN, infinities themselves.
struct Tolerance {
    double ulps;
    double scale;
    double absolute = 0.0;
};

inline std::string describe(const Row& row, std::size_t words) {
    std::ostringstream out;
    for (std::size_t k = 0; k < words; ++k) out << (k ? " " : "") << std::bit_cast<float>(row[k]) << "/" << row[k];
    return out.str();
}

// The tables the twins read: the spectral table, the optical turbid media, the microwave scattering tables,
// the materials and the layer heights.
struct Tables {
    std::vector<float> spectral{0.0f};
    std::vector<media::OpticalTurbidMedium> media{media::OpticalTurbidMedium{}};
    std::vector<float> cosine_cdf{0.0f};
    std::vector<float> azimuth_cdf{0.0f};
    std::vector<media::SurfaceMaterial> materials{media::SurfaceMaterial{}};
    std::vector<std::int32_t> material_medium_ids{-1};
    std::vector<float> layer_heights{0.0f};
    std::vector<float> mueller{0.0f};
    // a resident observation field: cells, owner bounds, bins, front and back sources, instance owners
    std::vector<vorn::backend::DeviceTurbidFieldCell> observation_cells{vorn::backend::DeviceTurbidFieldCell{}};
    std::vector<vorn::backend::DeviceTurbidFieldBounds> observation_bounds{vorn::backend::DeviceTurbidFieldBounds{}};
    std::vector<vorn::backend::DeviceTurbidFieldBin> observation_bins{vorn::backend::DeviceTurbidFieldBin{}};
    std::vector<float> observation_front{0.0f};
    std::vector<float> observation_back{0.0f};
    std::vector<std::int32_t> observation_instance_owner{-1};
    std::vector<std::uint64_t> owner_offsets{0};
};

// The 48-byte device record of a material: type, spectral offset, reserved, 0, params[0..7].
inline std::vector<std::uint32_t> device_materials(const std::vector<media::SurfaceMaterial>& materials) {
    std::vector<std::uint32_t> words;
    for (const media::SurfaceMaterial& m : materials) {
        words.push_back(static_cast<std::uint32_t>(m.type));
        words.push_back(static_cast<std::uint32_t>(m.spectral_offset));
        words.push_back(static_cast<std::uint32_t>(m.reserved));
        words.push_back(0u);
        for (int k = 0; k < 8; ++k) words.push_back(std::bit_cast<std::uint32_t>(m.params[k]));
    }
    return words;
}

constexpr std::uint32_t kHarnessBindings = std::size(vk::kTwinHarnessBindings);
const vk::PipelineShape kHarnessShape{"twin_harness_<stem>.spv", "main", kHarnessBindings, false, 4, "(twins)"};

// The harness module of the running test's file: test_<stem>_twins.cpp runs twin_harness_<stem>.spv.
inline fs::path harness_module_of_running_test() {
    const std::string name = fs::path(testing::UnitTest::GetInstance()->current_test_info()->file()).stem().string();
    constexpr std::string_view prefix = "test_";
    constexpr std::string_view suffix = "_twins";
    if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() <= prefix.size() + suffix.size())
        throw std::logic_error("a twin test outside a test_<stem>_twins.cpp file: " + name);
    const std::string stem = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    return fs::path(VORN_TWIN_SHADER_DIR) / ("twin_harness_" + stem + ".spv");
}

// The binding of a harness row: its place in the harness's list.
constexpr std::uint32_t harness_binding_number(std::string_view name) {
    return static_cast<std::uint32_t>(std::find(std::begin(vk::kTwinHarnessBindings),
                                                std::end(vk::kTwinHarnessBindings), name) -
                                      std::begin(vk::kTwinHarnessBindings));
}

// One row of the harness: the buffer of a table or of the records, bound whole.
struct HarnessRow {
    std::string_view name;
    const void* data;
    std::uint64_t bytes;
};
template <class Values>
HarnessRow harness_row(std::string_view name, const Values& values) {
    return {name, values.data(), sizeof(values[0]) * values.size()};
}

// The harness program on a context of its own, its rows bound by the names of its list
// (twin_harness_bindings.h): the input and output records (zeros before the run), then the tables;
// push constant: the record count.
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

    std::vector<Row> run(const fs::path& module, std::uint32_t function, const std::vector<Row>& inputs,
                         const Tables& tables) {
        const auto count = static_cast<std::uint32_t>(inputs.size());
        const std::uint64_t record_bytes = sizeof(Row) * inputs.size();
        vk::Buffer in(&context_, record_bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, vk::kHostMemory);
        vk::Buffer out(&context_, record_bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, vk::kHostMemory);
        const std::vector<std::uint32_t> zeros(inputs.size() * TWIN_WORDS, 0u);
        out.upload(zeros.data(), record_bytes);
        const std::vector<std::uint32_t> materials = device_materials(tables.materials);
        const HarnessRow table_rows[] = {
            harness_row(vk::twin_harness_binding("VornSpectralTable"), tables.spectral),
            harness_row(vk::twin_harness_binding("VornOpticalMedia"), tables.media),
            harness_row(vk::twin_harness_binding("VornCosineCdf"), tables.cosine_cdf),
            harness_row(vk::twin_harness_binding("VornAzimuthCdf"), tables.azimuth_cdf),
            harness_row(vk::twin_harness_binding("VornMaterials"), materials),
            harness_row(vk::twin_harness_binding("VornMaterialMediumIds"), tables.material_medium_ids),
            harness_row(vk::twin_harness_binding("VornLayerHeights"), tables.layer_heights),
            harness_row(vk::twin_harness_binding("VornMuellerLut"), tables.mueller),
            harness_row(vk::twin_harness_binding("ObservationCells"), tables.observation_cells),
            harness_row(vk::twin_harness_binding("ObservationBounds"), tables.observation_bounds),
            harness_row(vk::twin_harness_binding("ObservationBins"), tables.observation_bins),
            harness_row(vk::twin_harness_binding("ObservationFront"), tables.observation_front),
            harness_row(vk::twin_harness_binding("ObservationBack"), tables.observation_back),
            harness_row(vk::twin_harness_binding("ObservationInstances"), tables.observation_instance_owner),
            harness_row(vk::twin_harness_binding("VornOwnerOffsets"), tables.owner_offsets)};
        static_assert(std::size(table_rows) + 2 == kHarnessBindings, "a row for every table of the harness");
        std::vector<vk::Buffer> table_buffers;
        table_buffers.reserve(std::size(table_rows));
        VkDescriptorBufferInfo infos[kHarnessBindings]{};
        infos[harness_binding_number(vk::twin_harness_binding("Inputs"))] = {in.handle(), 0, record_bytes};
        infos[harness_binding_number(vk::twin_harness_binding("Outputs"))] = {out.handle(), 0, record_bytes};
        for (const HarnessRow& row : table_rows) {
            table_buffers.emplace_back(&context_, row.bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, vk::kHostMemory);
            table_buffers.back().upload(row.data, row.bytes);
            infos[harness_binding_number(row.name)] = {table_buffers.back().handle(), 0, row.bytes};
        }
        in.upload(inputs.data(), record_bytes);

        VkWriteDescriptorSet writes[kHarnessBindings]{};
        for (std::uint32_t k = 0; k < kHarnessBindings; ++k) {
            writes[k].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            writes[k].dstSet = set_;
            writes[k].dstBinding = k;
            writes[k].descriptorCount = 1;
            writes[k].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            writes[k].pBufferInfo = &infos[k];
        }
        vkUpdateDescriptorSets(context_.device(), kHarnessBindings, writes, 0, nullptr);

        VkPipeline pipeline = vk::make_pipeline(context_.device(), layout_.layout, vk::read_spirv(module.string()),
                                                kHarnessShape.entry, "(twins)", function);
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

// One validated device for the suite's tests in a process, made once (a process that runs one test makes
// it for that test): each test reads what the layer logged since the test before it, and what the layer
// says at the device's end fails the suite.
class GlslTwins : public testing::Test {
protected:
    static void SetUpTestSuite() {
        read_ = 0;
        validation_ = std::make_unique<vorn_test::ValidationLog>();
        device_ = std::make_unique<TwinDevice>();
    }
    static void TearDownTestSuite() {
        device_.reset();
        if (validation_) {
            EXPECT_EQ(log_since(read_), "") << "Vulkan validation layer reported messages";
        }
        validation_.reset();
    }
    void SetUp() override {
        ASSERT_TRUE(device_) << "the suite's twin device was not made";
        ASSERT_TRUE(validation_->opened()) << "the Khronos validation layer did not load";
    }
    void TearDown() override {
        const std::string messages = log_since(read_);
        read_ += messages.size();
        EXPECT_EQ(messages, "") << "Vulkan validation layer reported messages";
    }

    // Runs twin `function` over `inputs` and compares each record with `cpu` of the same inputs.
    // `words` gives each output word: 'x' bit for bit, 'f' a float within `tolerance`, '-' not compared.
    void check(std::uint32_t function, const std::vector<Row>& inputs, const std::function<Row(Reader)>& cpu,
               std::string_view words, Tolerance tolerance, const Tables& tables = {}) {
        SCOPED_TRACE(testing::Message() << "twin function " << function);
        ASSERT_FALSE(inputs.empty());
        const std::vector<Row> gpu = device_->run(harness_module_of_running_test(), function, inputs, tables);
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

    static std::string log_since(std::size_t start) {
        const std::string text = validation_->text();
        return text.substr(std::min(start, text.size()));
    }

    static inline std::unique_ptr<vorn_test::ValidationLog> validation_;
    static inline std::unique_ptr<TwinDevice> device_;
    static inline std::size_t read_ = 0;
};

inline phys::Pcg32 seeded(Reader& in) {
    phys::Pcg32 rng;
    const std::uint64_t state = in.u64();
    rng.seed(state, in.u64());
    return rng;
}

// Unit directions: the axes both ways, grazing ones, and a spread of random ones.
inline std::vector<Vec3> directions(std::size_t random_count, std::uint32_t seed) {
    std::vector<Vec3> out = {{0, 0, 1},           {0, 0, -1},           {1, 0, 0},         {-1, 0, 0},
                             {0, 1, 0},           {0, -1, 0},           unit(1, 1, 1e-4f), unit(1, -2, -1e-4f),
                             unit(0.3f, 0.4f, 1), unit(-0.2f, 0.1f, -1)};
    std::mt19937 gen(seed);
    std::normal_distribution<float> normal;
    for (std::size_t k = 0; k < random_count; ++k) out.push_back(unit(normal(gen), normal(gen), normal(gen)));
    return out;
}

// Tables, scenes and records that the twins of several headers share.

// Three bands: a diffuse material at 0, an RPV material at 3, a leaf at 15.
constexpr std::int32_t kBands = 3;
inline Tables material_tables() {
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

// Three media: G constant 0.5 (spherical), G rising linearly with the zenith angle, G from random
// values; leaf area densities 1.5, 2 and 0.7, leaf sizes 0.1, 0 and 0.05.
inline Tables media_tables() {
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

inline const Tables& shared_media() {
    static const Tables tables = media_tables();
    return tables;
}

// Direction edge cases of the G lookup: vertical both ways, horizontal, on and between whole degrees,
// |z| rounded above 1, and a NaN z (read as vertical).
inline std::vector<Vec3> media_directions() {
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

inline std::uint32_t packed_entry(std::int32_t medium, std::int32_t instance) {
    return (static_cast<std::uint32_t>(medium) << 16) | (static_cast<std::uint32_t>(instance) & 0xffffu);
}

inline Words& put_list(Words& out, const core::ActiveMediumList& list) {
    out.i(list.count);
    for (int k = 0; k < 8; ++k) out.u(k < list.count ? packed_entry(list.medium_ids[k], list.instance_ids[k]) : 0u);
    return out;
}

inline core::ActiveMediumList unpacked_list(Reader& in, int entries) {
    core::ActiveMediumList list;
    list.count = in.i();
    for (int k = 0; k < entries; ++k) {
        const std::uint32_t word = in.u();
        list.medium_ids[k] = static_cast<std::int32_t>(word >> 16);
        list.instance_ids[k] = static_cast<std::int32_t>(word & 0xffffu);
    }
    return list;
}

inline Words& put_entries(Words& out, const core::ActiveMediumList& list, int entries) {
    out.i(list.count);
    for (int k = 0; k < entries; ++k) out.u(packed_entry(list.medium_ids[k], list.instance_ids[k]));
    return out;
}

// The harness's scene of horizontal planes (z, material, instance, facing) with its material-to-medium
// map, as a TransportScene of core/transport_steps.h.
struct PlaneHit {
    std::uint8_t hit = 0;
    float t = 0.0f;
    float position[3] = {0.0f, 0.0f, 0.0f};
    std::int32_t material_id = -1;
    std::int32_t instance_id = -1;
    std::uint8_t is_back_face = 0;
};

struct PlaneScene {
    const Tables& tables;
    std::int32_t repetitions = 0;
    float x = 0.0f;
    float y = 0.0f;
    std::int32_t count = 0;

    PlaneHit closest(Vec3 o, Vec3 d) const {
        PlaneHit best;
        best.t = core::kTransportFar;
        const auto planes = static_cast<int>(tables.spectral[0]);
        for (int k = 0; k < planes; ++k) {
            if (d.z == 0.0f) continue;
            const float t = (tables.spectral[1 + 4 * k] - o.z) / d.z;
            if (!(t >= core::kTransportNear && t <= core::kTransportFar) || (best.hit && !(t < best.t))) continue;
            best.hit = 1;
            best.t = t;
            phys::store_vec3(o + t * d, best.position);
            best.material_id = static_cast<std::int32_t>(tables.spectral[2 + 4 * k]);
            best.instance_id = static_cast<std::int32_t>(tables.spectral[3 + 4 * k]);
            best.is_back_face = d.z * tables.spectral[4 + 4 * k] > 0.0f ? 1 : 0;
        }
        return best;
    }
    bool occluded(Vec3 o, Vec3 d, float t_far) const {
        const auto planes = static_cast<int>(tables.spectral[0]);
        for (int k = 0; k < planes; ++k) {
            if (d.z == 0.0f) continue;
            const float t = (tables.spectral[1 + 4 * k] - o.z) / d.z;
            if (t >= core::kTransportNear && t <= t_far) return true;
        }
        return false;
    }
    std::int32_t boundary_medium(std::int32_t material_id) const {
        const auto map = 1 + 4 * static_cast<std::size_t>(tables.spectral[0]);
        if (material_id < 0 || material_id >= static_cast<std::int32_t>(tables.spectral[map])) return -1;
        return static_cast<std::int32_t>(tables.spectral[map + 1 + static_cast<std::size_t>(material_id)]);
    }
    std::int32_t medium_orientation(std::int32_t medium) const {
        return medium >= 0 && medium < count ? tables.media[static_cast<std::size_t>(medium)].orientation : 0;
    }
    const media::OpticalTurbidMedium* media() const { return tables.media.data(); }
    std::int32_t media_count() const { return count; }
    media::RepetitiveConfig tiling() const { return {repetitions, x, y}; }
};

inline PlaneScene plane_scene(const Tables& tables, Reader& in) {
    PlaneScene scene{tables};
    scene.repetitions = in.i();
    scene.x = in.f();
    scene.y = in.f();
    scene.count = in.i();
    return scene;
}

// Three slabs of media over a ground: medium 0 between z = 1 and 2 and medium 1 between 1.5 and 3
// (boundaries facing out, orientation 1), medium 2 between 3.5 and 4.5 (facing in, orientation -1);
// with a roof, a surface at z = 6 above them all.
inline Tables slab_scene(bool roof) {
    Tables t = shared_media();
    t.media[2].orientation = -1;
    const float planes[][4] = {{0.0f, 0, 0, 1},   {1.0f, 1, 1, -1}, {2.0f, 1, 1, 1},  {1.5f, 2, 2, -1},
                               {3.0f, 2, 2, 1},   {3.5f, 3, 3, 1},  {4.5f, 3, 3, -1}, {6.0f, 0, 4, -1}};
    const int count = roof ? 8 : 7;
    t.spectral = {static_cast<float>(count)};
    for (int k = 0; k < count; ++k) t.spectral.insert(t.spectral.end(), planes[k], planes[k] + 4);
    t.spectral.insert(t.spectral.end(), {4.0f, -1.0f, 0.0f, 1.0f, 2.0f});
    return t;
}

// A C++ double as the hi and lo words of the device's double-float.
inline Words& put_double(Words& w, double x) {
    const float hi = static_cast<float>(x);
    return w.f(hi).f(static_cast<float>(x - static_cast<double>(hi)));
}

// Three bands: diffuse ground, RPV, two-sided leaf, sun, isotropic, parametric and directional sky.
constexpr std::int32_t kForwardBands = 3;
constexpr std::int32_t kSunOffset = 24;
constexpr std::int32_t kIsoSkyOffset = 27;
constexpr std::int32_t kHwSkyOffset = 30;
constexpr std::int32_t kDirectionalSkyOffset = 60;

inline media::SurfaceMaterial material(std::int32_t type, std::int32_t offset, float p0 = 0.0f, float p1 = 0.0f) {
    media::SurfaceMaterial m;
    m.type = type;
    m.spectral_offset = offset;
    m.params[0] = p0;
    m.params[1] = p1;
    return m;
}

// Materials 0 diffuse, 1 RPV, 2 leaf, 3 an unsupported type; media 0 and 1 of media_tables() shaded by
// the leaf and the ground, medium 2 by a material outside the table; materials 1, 3 and 4 bound
// media 0, 1 and 2 (id 4 lies beyond the materials).
inline Tables forward_tables() {
    Tables t = media_tables();
    const float rho[] = {0.1f, 0.25f, 0.4f};
    const float rpv[] = {0.2f, 0.3f, 0.1f, 0.8f, 0.7f, 0.9f, -0.1f, 0.05f, 0.2f, 0.3f, 0.5f, 0.1f};
    const float leaf[] = {0.05f, 0.3f, 0.45f, 0.07f, 0.2f, 0.4f, 0.03f, 0.35f, 0.42f};
    t.spectral.clear();
    t.spectral.insert(t.spectral.end(), std::begin(rho), std::end(rho));
    t.spectral.insert(t.spectral.end(), std::begin(rpv), std::end(rpv));
    t.spectral.insert(t.spectral.end(), std::begin(leaf), std::end(leaf));
    t.spectral.insert(t.spectral.end(), {1.2f, 0.9f, 1.6f, 0.05f, 0.08f, 0.11f});  // sun, isotropic sky
    for (int b = 0; b < kForwardBands; ++b) {
        t.spectral.insert(t.spectral.end(), {-1.0f, -0.3f, 1.5f, -2.0f, 0.3f, 0.5f, -1.0f, 0.1f, 0.2f, 0.08f});
    }
    std::mt19937 gen(9);
    std::uniform_real_distribution<float> radiance(0.02f, 0.2f);
    for (int k = 0; k < phys::kSkyTableBandStride * kForwardBands; ++k) t.spectral.push_back(radiance(gen));
    t.materials = {material(0, 0), material(1, 3), material(13, 15, 0.6f, 0.4f), material(2, 0)};
    t.media[0].material_id = 2;
    t.media[1].material_id = 0;
    t.media[2].material_id = 7;
    t.media[1].orientation = -1;
    t.material_medium_ids = {-1, 0, -1, 1, 2};
    t.layer_heights = {0.0f, 0.5f, 1.2f, 3.0f};
    return t;
}

inline const Tables& shared_forward() {
    static const Tables tables = forward_tables();
    return tables;
}

inline phys::SceneTables scene_tables_of(const Tables& t, Reader& in) {
    phys::SceneTables s;
    s.materials = t.materials.data();
    s.spectral_table = t.spectral.data();
    s.media = t.media.data();
    s.material_medium_ids = t.material_medium_ids.data();
    s.material_count = in.i();
    s.media_count = in.i();
    s.material_medium_id_count = in.i();
    s.tiling.num_repetitions = in.i();
    s.tiling.scene_x_size = in.f();
    s.tiling.scene_y_size = in.f();
    return s;
}

// The whole tables, tiled 3 x 4 x 3 with two crossings.
inline Words& full_scene(Words& w, std::int32_t repetitions = 2) {
    return w.i(4).i(3).i(5).i(repetitions).f(4.0f).f(3.0f);
}

inline media::HitRecord read_hit(Reader& in) {
    media::HitRecord hit;
    hit.hit = in.b() ? 1 : 0;
    hit.t = in.f();
    phys::store_vec3(in.v(), hit.position);
    hit.material_id = in.i();
    hit.instance_id = in.i();
    hit.is_back_face = in.b() ? 1 : 0;
    return hit;
}

inline Words& hit_words(Words& w, bool hit, float t, Vec3 p, std::int32_t material, std::int32_t instance, bool back) {
    return w.b(hit).f(t).v(p).i(material).i(instance).b(back);
}

inline phys::ActiveMediumList read_list(Reader& in, int slots) {
    phys::ActiveMediumList list;
    list.count = in.i();
    for (int k = 0; k < slots; ++k) list.medium_ids[k] = in.i();
    for (int k = 0; k < slots; ++k) list.instance_ids[k] = in.i();
    return list;
}

inline Words& list_words(Words& w, const phys::ActiveMediumList& list, int slots) {
    w.i(list.count);
    for (int k = 0; k < slots; ++k) w.i(list.medium_ids[k]);
    for (int k = 0; k < slots; ++k) w.i(list.instance_ids[k]);
    return w;
}

inline phys::ActiveMediumList make_list(std::initializer_list<std::int32_t> ids) {
    phys::ActiveMediumList list;
    for (const std::int32_t id : ids) {
        list.medium_ids[list.count] = id;
        list.instance_ids[list.count] = 10 + list.count;
        ++list.count;
    }
    return list;
}

// slab_scene() with a block of leaf inputs after its planes, at kLeafBlock: sun irradiance and diffuse
// sky (3 bands), the reflectance, back reflectance and transmittance of the three media (medium-major),
// five instances' longwave radiance and emissivity, four primitives' temperatures and emissivities, the
// active media of three samples (offsets, medium ids, instance ids), the reflectance (front, back) and
// transmittance of five surface materials per band, the scene's own sky and a directional sky table.
constexpr std::int32_t kLeafBlock = 64;
constexpr std::int32_t kLeafBlockSize = 111 + phys::kSkyTableBandStride * 3;

inline Tables leaf_scene(bool roof) {
    Tables t = slab_scene(roof);
    t.spectral.resize(kLeafBlock, 0.0f);
    std::mt19937 gen(71);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> block(kLeafBlockSize);
    for (float& v : block) v = u(gen);
    block[1] = 0.0f;  // a band without sun
    for (int k = 0; k < 27; ++k) block[static_cast<std::size_t>(6 + k)] *= 0.5f;
    for (int k = 0; k < 4; ++k) block[static_cast<std::size_t>(43 + k)] = k == 2 ? 0.0f : 280.0f + 30.0f * u(gen);
    block[43 + 3] = std::numeric_limits<float>::quiet_NaN();  // primitive 3 has no temperature override
    block[47 + 1] = std::numeric_limits<float>::quiet_NaN();  // nor primitive 1 an emissivity override
    block[33] = 0.0f;  // an instance without emission
    const float active[] = {0, 2, 2, 3, 0, 2, 1, 0, 0, 4, 3, 0};
    std::copy(std::begin(active), std::end(active), block.begin() + 51);
    for (int k = 0; k < 15; ++k) block[static_cast<std::size_t>(93 + k)] *= 0.4f;
    t.spectral.insert(t.spectral.end(), block.begin(), block.end());
    return t;
}

// The scene of planes with the rest of a TurbidLeafScene read from the leaf block.
struct LeafPlaneScene : PlaneScene {
    const float* block;
    std::int32_t instances;
    std::int64_t temperatures;
    std::int64_t emissivities;

    LeafPlaneScene(const Tables& t, Reader& tiling, std::int32_t instance_count, std::int64_t temperature_count,
                   std::int64_t emissivity_count)
        : PlaneScene(plane_scene(t, tiling)),
          block(t.spectral.data() + kLeafBlock),
          instances(instance_count),
          temperatures(temperature_count),
          emissivities(emissivity_count) {}
    media::HitRecord closest(Vec3 o, Vec3 d) const {
        const PlaneHit h = PlaneScene::closest(o, d);
        media::HitRecord r;
        r.hit = h.hit;
        r.t = h.t;
        std::copy(std::begin(h.position), std::end(h.position), std::begin(r.position));
        r.material_id = h.material_id;
        r.instance_id = h.instance_id;
        r.is_back_face = h.is_back_face;
        return r;
    }
    const media::OpticalTurbidMedium& medium(std::int32_t q) const { return tables.media[static_cast<std::size_t>(q)]; }
    core::SurfaceOptics surface_optics(std::int32_t m, std::int32_t band, std::int32_t, bool back) const {
        if (m < 0 || m >= 5) return {};
        return core::clamp_surface_optics(block[63 + (m * 3 + band) * 2 + (back ? 1 : 0)], block[93 + m * 3 + band]);
    }
    std::int32_t num_instances() const { return instances; }
    const float* primitive_temperatures() const { return block + 43; }
    std::int64_t primitive_temperature_count() const { return temperatures; }
    const float* primitive_emissivities() const { return block + 47; }
    std::int64_t primitive_emissivity_count() const { return emissivities; }
    double sky_radiance(Vec3, std::int32_t band) const { return block[108 + band]; }
};

// The inputs of the words (block, n_bands, flags, instances, temperatures, emissivities) of a record.
struct LeafInputs {
    core::TurbidLeafPathInputs in;
    std::int32_t instances = 0;
    std::int64_t temperatures = 0;
    std::int64_t emissivities = 0;
};

inline LeafInputs leaf_inputs(const Tables& t, Reader& in, Vec3 sun) {
    const float* block = t.spectral.data() + in.i();
    LeafInputs out;
    core::TurbidLeafPathInputs& i = out.in;
    i.n_bands = in.i();
    const std::uint32_t flags = in.u();
    i.max_depth = 4;
    i.sun_irradiance = (flags & 1u) != 0 ? block : nullptr;
    i.sky_diffuse_radiance = (flags & 2u) != 0 ? block + 3 : nullptr;
    i.sky_directional_table = (flags & 4u) != 0 ? block + 111 : nullptr;
    const bool optics = (flags & 8u) != 0;
    i.medium_reflectance = optics ? block + 6 : nullptr;
    i.medium_back_reflectance = optics ? block + 15 : nullptr;
    i.medium_transmittance = optics ? block + 24 : nullptr;
    i.thermal_mode = (flags & 16u) != 0;
    i.instance_lw_radiance = (flags & 32u) != 0 ? block + 33 : nullptr;
    i.instance_emissivity = (flags & 64u) != 0 ? block + 38 : nullptr;
    phys::store_vec3(sun, i.sun_direction);
    out.instances = in.i();
    out.temperatures = in.i();
    out.emissivities = in.i();
    return out;
}

inline Words& put_leaf_inputs(Words& w, std::uint32_t flags, std::int32_t instances, std::int32_t temperatures,
                       std::int32_t emissivities) {
    return w.i(kLeafBlock).i(3).u(flags).i(instances).i(temperatures).i(emissivities);
}

inline Words& put_event(Words& w, const core::TurbidLeafEvent& e) {
    w.b(e.found).v(e.point).v(e.normal).f(e.optics.reflectance).f(e.optics.transmittance).f(e.optics.absorptance);
    return w.f(e.emission).f(e.step);
}

inline Words& put_query(Words& w, const core::LeafSunQuery& q) { return w.b(q.asked).f(q.coefficient).f(q.cosine); }
