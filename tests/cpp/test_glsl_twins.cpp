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
#include "vulkan_validation_log.h"
#include "vulkan/buffer.h"
#include "vulkan/context.h"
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
#include "resident/turbid_sample_steps.h"
#include "turbid/turbid_field_math.h"
#include "turbid/turbid_observation.h"
namespace phys = vorn::core;
namespace core = vorn::core;
namespace media = vorn::backend;
namespace leaf = vorn::physiology;

namespace fs = std::filesystem;
namespace vk = vorn::vulkan;
using phys::Vec3;

namespace {

using Row = std::array<std::uint32_t, TWIN_WORDS>;

// Fills a record word by word, in the order the harness reads it.
struct Words {
    // Starts at zero, and TwinDevice::run fills the device's output buffer with zeros too. Words
    // that neither side writes therefore compare equal, which lets a test return early with a
    // short record and still use one fixed word mask for the whole table.
    Row row{};
    std::size_t at = 0;
    // Writes one word and moves the cursor; the other writers that store a word end here. row.at
    // throws std::out_of_range once a record outgrows TWIN_WORDS, so a record that is too long
    // ends the test instead of writing past the array.
    Words& u(std::uint32_t x) {
        row.at(at++) = x;
        return *this;
    }
    // Signed values travel as their two's complement pattern: -1 is stored as 0xffffffff, and
    // Reader::i turns it back into -1. Ids such as -1 for "none" pass through the record
    // unchanged.
    Words& i(std::int32_t x) { return u(static_cast<std::uint32_t>(x)); }
    Words& b(bool x) { return u(x ? 1u : 0u); }
    // Stores the bit pattern rather than a converted number, so NaN, infinities and the sign of
    // -0.0f reach the device as given. Several tests depend on a signed zero or a NaN arriving
    // intact.
    Words& f(float x) { return u(std::bit_cast<std::uint32_t>(x)); }
    Words& v(Vec3 a) { return f(a.x).f(a.y).f(a.z); }
    // Low word first, then high word; Reader::u64 puts them together in the same order. The masks
    // of the generator states rely on this layout, two words for each 64-bit number.
    Words& u64(std::uint64_t x) { return u(static_cast<std::uint32_t>(x)).u(static_cast<std::uint32_t>(x >> 32)); }
    // Leaves n words at zero and moves on. The limit is not tested here but by row.at at the next
    // write. Used for padding words and for outputs that a mask marks '-'.
    Words& skip(std::size_t n) {
        at += n;
        return *this;
    }
};

// Reads a record in the order Words wrote it. It keeps a reference, so the row has to outlive the
// reader. Copying a Reader copies its cursor, which several tests use to hold their place in a
// record while another reader goes ahead.
struct Reader {
    const Row& row;
    std::size_t at = 0;
    std::uint32_t u() { return row.at(at++); }
    std::int32_t i() { return static_cast<std::int32_t>(u()); }
    bool b() { return u() != 0; }
    float f() { return std::bit_cast<float>(u()); }
    // Reads x and y in statements of their own before z. Most C++ twins below follow the same
    // habit: at most one read is left inside a function call, because C++ does not fix the order
    // in which call arguments are evaluated, and swapped reads would exchange inputs without any
    // error.
    Vec3 v() {
        const float x = f();
        const float y = f();
        return {x, y, f()};
    }
    // The widening to 64 bits has to come before the shift: shifting the 32-bit word by 32 would
    // be undefined.
    std::uint64_t u64() {
        const std::uint64_t low = u();
        return low | (std::uint64_t{u()} << 32);
    }
};

Vec3 unit(float x, float y, float z) { return phys::normalize(Vec3{x, y, z}); }

// |gpu - cpu| <= ulps * 2^-23 * max(|cpu|, scale) + absolute; NaN matches NaN, infinities themselves.
struct Tolerance {
    // Number of units allowed. A unit is 2^-23 of the larger of |C++ value| and `scale`: with {8,
    // 1} and a C++ value of 0.25 the limit is 8 * 2^-23, about 9.5e-7, while a value of 100 allows
    // about 9.5e-5.
    double ulps;
    // Size of the quantities that cancel on the way to the result. With 0 the error is judged
    // against the C++ value alone, and a C++ value of exactly 0 then allows only `absolute`.
    double scale;
    // Added on top of the relative limit. It is for results that may legitimately be a tiny number
    // on one side and 0 on the other, such as the 1e-30 used for Planck radiance.
    double absolute = 0.0;
};

// Prints each word as a float and as an unsigned integer, since a record does not say which of its
// words are which. A small id then shows as a tiny denormal float next to its readable integer
// form.
std::string describe(const Row& row, std::size_t words) {
    std::ostringstream out;
    for (std::size_t k = 0; k < words; ++k) out << (k ? " " : "") << std::bit_cast<float>(row[k]) << "/" << row[k];
    return out.str();
}

// The tables the twins read: the spectral table, the optical turbid media, the microwave scattering tables,
// the materials and the layer heights.
struct Tables {
    // A single element stands in where a test sets no table. Vulkan does not allow a buffer of
    // size 0, and TwinDevice::run makes a buffer of each member whichever twin is run, so a test
    // that clears a table has to put something back into it.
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
    // 64-bit, unlike the neighbouring tables, and uploaded as such; the table holds each owner's
    // first sample. Only the owner-of-sample test fills it.
    std::vector<std::uint64_t> owner_offsets{0};
};

// The 48-byte device record of a material: type, spectral offset, reserved, 0, params[0..7].
std::vector<std::uint32_t> device_materials(const std::vector<media::SurfaceMaterial>& materials) {
    // Builds the records word by word instead of uploading SurfaceMaterial as it lies in memory,
    // so the device layout does not depend on that struct's padding. Four head words and eight
    // parameters make 12 words, or 48 bytes, per material.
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

// The 17 covers bindings 0 to 16: the two record buffers and the fifteen tables. The destructor,
// the descriptor pool and the pipeline layout all work from this one shape, and the 4 matches the
// four bytes of the record count that run() pushes.
const vk::PipelineShape kHarnessShape{"twin_harness.spv", "main", 17, false, 4, "(twins)"};
// Has to stay at two less than the bindings of kHarnessShape, as run() writes 2 + 15 = 17
// descriptors into a set laid out from that shape. A new table needs a new entry in table_bytes
// and in table_data and a larger binding count.
constexpr std::uint32_t kHarnessTables = 15;

// The harness program on a context of its own: bindings 0 inputs, 1 outputs (zeros before the run), 2
// spectral table, 3 optical turbid media, 4 and 5 the microwave cosine and azimuth distributions, 6
// materials, 7 material medium ids, 8 layer heights, 9 the microwave Mueller matrices, 10 to 15 the
// observation field's cells, bounds, bins, front and back sources and instance owners, 16 the owners'
// first samples; push constant: the record count.
class TwinDevice {
public:
    // Makes what does not change between runs: the pipeline layout, a pool that holds a single
    // set, and that set. Buffers and pipelines are made per run. The layout comes before the set,
    // since the set is allocated from layout_.set_layout.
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
    // Destroying the pool frees the descriptor set with it, so set_ needs no call of its own. The
    // body runs before the members are destroyed, which keeps the device of context_ valid for
    // both calls.
    ~TwinDevice() {
        if (pool_ != VK_NULL_HANDLE) vkDestroyDescriptorPool(context_.device(), pool_, nullptr);
        vk::destroy_compute_pipeline(context_.device(), layout_);
    }
    // The class owns a raw pool handle and a pipeline layout. A copy would destroy both a second
    // time.
    TwinDevice(const TwinDevice&) = delete;
    TwinDevice& operator=(const TwinDevice&) = delete;

    // Evaluates one twin over all records and returns the output records in input order. Fresh
    // buffers are filled from the host, the shared descriptor set is pointed at them, a pipeline
    // is built for the chosen function, and the outputs are downloaded after the submitted
    // dispatch. `inputs` must not be empty; check() asserts this before it calls.
    std::vector<Row> run(std::uint32_t function, const std::vector<Row>& inputs, const Tables& tables) {
        const auto count = static_cast<std::uint32_t>(inputs.size());
        const std::uint64_t record_bytes = sizeof(Row) * inputs.size();
        vk::Buffer in(&context_, record_bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, vk::kHostMemory);
        vk::Buffer out(&context_, record_bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, vk::kHostMemory);
        // Clears the outputs before the dispatch. A twin that writes fewer words than the mask
        // covers then leaves zeros, which is also what Words holds where the C++ side wrote
        // nothing.
        const std::vector<std::uint32_t> zeros(inputs.size() * TWIN_WORDS, 0u);
        out.upload(zeros.data(), record_bytes);
        // Kept in a local because table_data below takes its pointer; it has to live until the
        // upload loop has run.
        const std::vector<std::uint32_t> materials = device_materials(tables.materials);
        // Byte sizes in binding order, starting at binding 2. Entry k here and entry k of
        // table_data describe the same table; a change to the order of one without the other would
        // upload the wrong number of bytes from the wrong table.
        const std::uint64_t table_bytes[kHarnessTables] = {
            sizeof(float) * tables.spectral.size(),
            sizeof(media::OpticalTurbidMedium) * tables.media.size(),
            sizeof(float) * tables.cosine_cdf.size(),
            sizeof(float) * tables.azimuth_cdf.size(),
            sizeof(std::uint32_t) * materials.size(),
            sizeof(std::int32_t) * tables.material_medium_ids.size(),
            sizeof(float) * tables.layer_heights.size(),
            sizeof(float) * tables.mueller.size(),
            sizeof(vorn::backend::DeviceTurbidFieldCell) * tables.observation_cells.size(),
            sizeof(vorn::backend::DeviceTurbidFieldBounds) * tables.observation_bounds.size(),
            sizeof(vorn::backend::DeviceTurbidFieldBin) * tables.observation_bins.size(),
            sizeof(float) * tables.observation_front.size(),
            sizeof(float) * tables.observation_back.size(),
            sizeof(std::int32_t) * tables.observation_instance_owner.size(),
            sizeof(std::uint64_t) * tables.owner_offsets.size()};
        // The pointers for the sizes above, in the same order: spectral table at binding 2 up to
        // the owner offsets at binding 16.
        const void* table_data[kHarnessTables] = {
            tables.spectral.data(),          tables.media.data(),          tables.cosine_cdf.data(),
            tables.azimuth_cdf.data(),       materials.data(),             tables.material_medium_ids.data(),
            tables.layer_heights.data(),     tables.mueller.data(),        tables.observation_cells.data(),
            tables.observation_bounds.data(), tables.observation_bins.data(), tables.observation_front.data(),
            tables.observation_back.data(),  tables.observation_instance_owner.data(), tables.owner_offsets.data()};
        std::vector<vk::Buffer> table_buffers;
        // Room for all fifteen at once, so that adding a buffer does not move the ones already
        // made.
        table_buffers.reserve(kHarnessTables);
        for (std::uint32_t k = 0; k < kHarnessTables; ++k) {
            table_buffers.emplace_back(&context_, table_bytes[k], VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, vk::kHostMemory);
            table_buffers.back().upload(table_data[k], table_bytes[k]);
        }
        in.upload(inputs.data(), record_bytes);

        constexpr std::uint32_t kBindings = 2 + kHarnessTables;
        // Bindings 0 and 1 are given here and the rest are value-initialised, then filled on the
        // next line with the tables shifted by two. The array has to stay alive until
        // vkUpdateDescriptorSets, because each write points into it.
        VkDescriptorBufferInfo infos[kBindings] = {{in.handle(), 0, record_bytes}, {out.handle(), 0, record_bytes}};
        for (std::uint32_t k = 0; k < kHarnessTables; ++k) infos[2 + k] = {table_buffers[k].handle(), 0, table_bytes[k]};
        VkWriteDescriptorSet writes[kBindings]{};
        for (std::uint32_t k = 0; k < kBindings; ++k) {
            writes[k].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
            writes[k].dstSet = set_;
            writes[k].dstBinding = k;
            writes[k].descriptorCount = 1;
            writes[k].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            writes[k].pBufferInfo = &infos[k];
        }
        // The same set is rewritten for each run. Vulkan permits that only when no submitted
        // commands are still using the set, so runs on one TwinDevice have to follow one another.
        vkUpdateDescriptorSets(context_.device(), kBindings, writes, 0, nullptr);

        const fs::path file = fs::path(VORN_TWIN_SHADER_DIR) / kHarnessShape.file;
        // The function number goes in as the specialisation constant, so each twin is a pipeline
        // of its own. It is built again on each call, also when check() runs the same twin several
        // times with different masks.
        VkPipeline pipeline = vk::make_pipeline(context_.device(), layout_.layout, vk::read_spirv(file.string()),
                                                kHarnessShape.entry, "(twins)", function);
        // The pipeline is a raw handle without an owner. If the submission throws, it is destroyed
        // here before the exception goes on; otherwise it is destroyed after the block.
        try {
            context_.immediate_submit([&](VkCommandBuffer commands) {
                vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
                vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, layout_.layout, 0, 1, &set_, 0,
                                        nullptr);
                // Tells the shader how many records there are. The dispatch below counts in groups
                // of 64, so the last group may reach past the final record.
                vkCmdPushConstants(commands, layout_.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(count), &count);
                vkCmdDispatch(commands, static_cast<std::uint32_t>(vk::workgroups(count, 64)), 1, 1);
                // Makes the shader's writes available to host reads. Without this barrier the
                // download below could read the output memory before the results are visible to
                // it.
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
    // Declared first and so destroyed last: the handles below belong to its device.
    vk::VulkanContext context_;
    vk::ComputePipeline layout_;
    VkDescriptorPool pool_ = VK_NULL_HANDLE;
    VkDescriptorSet set_ = VK_NULL_HANDLE;
};

// Gives each test a device and a validation log of its own. check() is the shared engine: the test
// builds input records and a C++ function from Reader to Row, and check() runs the twin, evaluates
// the C++ function on the same records and compares them word by word.
class GlslTwins : public testing::Test {
protected:
    // The log is made before the device, so that it is in place when the Vulkan context is
    // created. Whether the layer was opened is asked after that, once a context exists.
    void SetUp() override {
        validation_ = std::make_unique<vorn_test::ValidationLog>();
        device_ = std::make_unique<TwinDevice>();
        ASSERT_TRUE(validation_->opened()) << "the Khronos validation layer did not load";
    }
    // The device goes first, so that messages about its destruction still reach the log. Then the
    // text must be empty, and only after that is the log released. With the log gone first,
    // objects left alive at shutdown would pass unnoticed.
    void TearDown() override {
        device_.reset();
        EXPECT_EQ(validation_->text(), "") << "Vulkan validation layer reported messages";
        validation_.reset();
    }

    // Runs twin `function` over `inputs` and compares each record with `cpu` of the same inputs.
    // `words` gives each output word: 'x' bit for bit, 'f' a float within `tolerance`, '-' not compared.
    void check(std::uint32_t function, const std::vector<Row>& inputs, const std::function<Row(Reader)>& cpu,
               std::string_view words, Tolerance tolerance, const Tables& tables = {}) {
        // Adds the function number to each failure message, since one test often runs several
        // twins or the same twin with several masks.
        SCOPED_TRACE(testing::Message() << "twin function " << function);
        // Returns from check() on an empty table. An empty buffer is not allowed in Vulkan, and a
        // comparison over no records would pass without testing anything.
        ASSERT_FALSE(inputs.empty());
        const std::vector<Row> gpu = device_->run(function, inputs, tables);
        for (std::size_t r = 0; r < inputs.size(); ++r) {
            // The reader is a temporary at the start of record r. The C++ function takes it by
            // value and moves the cursor of its own copy.
            const Row expected = cpu(Reader{inputs[r]});
            // Only as many words as the mask is long are compared. A mask of "x" looks at the
            // first word alone; later words of the record are ignored as if marked '-'.
            for (std::size_t k = 0; k < words.size(); ++k) {
                if (words[k] == '-') continue;
                if (words[k] == 'x') {
                    // Compares bit patterns, not numbers: 0.0f and -0.0f differ here, and two NaNs
                    // match only with the same payload. Under 'f' a zero matches either sign and
                    // any NaN matches a NaN.
                    EXPECT_EQ(gpu[r][k], expected[k])
                        << "case " << r << " word " << k << "; inputs " << describe(inputs[r], 16);
                    continue;
                }
                // Widened to double so that the difference below is not rounded to float, which
                // matters when it is itself a fraction of a float unit.
                const double g = std::bit_cast<float>(gpu[r][k]);
                const double c = std::bit_cast<float>(expected[k]);
                // Settled before any subtraction: the difference of two equal infinities is NaN,
                // and the limit test below would then fail on a correct result.
                if (std::isnan(c) || std::isinf(c)) {
                    EXPECT_TRUE(std::isnan(c) ? std::isnan(g) : g == c)
                        << "case " << r << " word " << k << ": gpu " << g << " cpu " << c;
                    continue;
                }
                // The unit of this comparison. With a C++ value of 3 and a scale of 10 it is 10 *
                // 2^-23, about 1.2e-6; with a value of 40 it grows to 40 * 2^-23.
                const double ulp = std::ldexp(1.0, -23) * std::max(std::fabs(c), tolerance.scale);
                // A NaN or an infinity from the device where the C++ value is finite fails here,
                // since NaN <= limit is false and infinity exceeds it. No separate test for them
                // is needed.
                EXPECT_LE(std::fabs(g - c), tolerance.ulps * ulp + tolerance.absolute)
                    << "case " << r << " word " << k << ": gpu " << g << " cpu " << c << " (" << std::fabs(g - c) / ulp
                    << " ulp); inputs " << describe(inputs[r], 16);
            }
        }
    }

    // Declared before device_, so even without the resets in TearDown the device would be
    // destroyed first and the log last.
    std::unique_ptr<vorn_test::ValidationLog> validation_;
    std::unique_ptr<TwinDevice> device_;
};

// Reads two 64-bit words and seeds a generator. The state is read in a statement of its own
// because the order of reads within the call would not be fixed. It takes the reader by reference,
// so the caller continues after the four words.
phys::Pcg32 seeded(Reader& in) {
    phys::Pcg32 rng;
    const std::uint64_t state = in.u64();
    rng.seed(state, in.u64());
    return rng;
}

// Unit directions: the axes both ways, grazing ones, and a spread of random ones.
std::vector<Vec3> directions(std::size_t random_count, std::uint32_t seed) {
    // The ten fixed directions come first in the list at any random_count, so directions(0, seed)
    // returns just those ten. Callers index the list with remainders and rely on its length of 10
    // + random_count.
    std::vector<Vec3> out = {{0, 0, 1},           {0, 0, -1},           {1, 0, 0},         {-1, 0, 0},
                             {0, 1, 0},           {0, -1, 0},           unit(1, 1, 1e-4f), unit(1, -2, -1e-4f),
                             unit(0.3f, 0.4f, 1), unit(-0.2f, 0.1f, -1)};
    // Fixed seed, so a build tests the same directions on each run. Normally distributed
    // coordinates made unit length give directions spread evenly over the sphere. The order in
    // which the three arguments draw is not fixed by C++, which does not matter for random
    // directions.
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
    // Two 64-bit seeds per record, the state seed and then the sequence seed, as seeded() reads
    // them.
    std::vector<Row> inputs;
    for (const auto& s : seeds) inputs.push_back(Words().u64(s[0]).u64(s[1]).row);
    // Four integers, four floats, then the generator's state and increment: 4 + 4 + 2 + 2 = 12
    // words, all bit for bit. Comparing the state after the draws shows that both sides took the
    // same number of them.
    check(TWIN_PCG32, inputs,
          [](Reader in) {
              phys::Pcg32 rng = seeded(in);
              Words out;
              for (int k = 0; k < 4; ++k) out.u(rng.next_u32());
              for (int k = 0; k < 4; ++k) out.f(rng.next_float());
              return out.u64(rng.state).u64(rng.inc).row;
          },
          "xxxxxxxxxxxx", {0, 0});

    // The same seeds through the helper that draws three floats in one call. The bits must agree
    // for each component, so draws assigned to the components in a different order would show.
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
    // Fifty normals, each paired with another entry of the list as the vector to transform. Index
    // 7k + 3 never equals k modulo 50, since 6k + 3 is odd, so no normal is paired with itself.
    const std::vector<Vec3> normals = directions(40, 1);
    for (std::size_t k = 0; k < normals.size(); ++k)
        frames.push_back(Words().v(normals[k]).v(normals[(k * 7 + 3) % normals.size()]).row);
    frames.push_back(Words().v(unit(0.6f, 0.6f, 0.5f)).v({0.1f, -0.2f, 0.3f}).row);  // |x| == |y|
    // Five vectors, 15 words: the three axes of the frame, then the vector taken into the frame
    // and the vector taken out of it. Both transforms use the one frame built from the normal, so
    // an axis with the wrong sign also shows in the transformed vectors.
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
    // Coordinates of very different sizes within one point, so that the small-coordinate and the
    // large-coordinate rule are both taken for different components of a single call.
    const Vec3 points[] = {{0.01f, -0.02f, 0.0f},
                           {100.0f, -250.0f, 1e6f},
                           {0.03125f, -0.03125f, 0.0312499981f},
                           {-3.5e-5f, 7.0f, -1e-30f},
                           {1e30f, -1e-3f, 4096.0f}};
    const Vec3 ns[] = {unit(0.2f, -0.5f, 0.8f), {0, 0, 1}, unit(-1, -1, -1)};
    for (const Vec3& p : points) {
        for (const Vec3& n : ns) {
            // Each point and normal gives two records, with the third vector along the normal and
            // against it, for the two sides of the surface: 5 * 3 * 2 = 30 records.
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
    // Both ends of the uniform range, the largest float below 1 and a value close to 0. The double
    // loop crosses them with each other, so the poles and the rim meet each azimuth, the full turn
    // at 1 included.
    const float edges[] = {0.0f, 1e-7f, 0.25f, 0.5f, 0.75f, 0.99999994f, 1.0f};
    for (float a : edges) {
        for (float b : edges) uniforms.push_back(Words().f(a).f(b).row);
    }
    // The density is evaluated on the direction just sampled, each side using its own, so the
    // fourth word also carries the error of the third.
    check(TWIN_COSINE_HEMISPHERE, uniforms,
          [](Reader in) {
              const float u1 = in.f();
              const Vec3 d = phys::sample_cosine_hemisphere(u1, in.f());
              return Words().v(d).f(phys::cosine_hemisphere_pdf(d)).row;
          },
          "ffff", {8, 1});

    // 1 - z^2 cancels near the poles, so compare relative to 1; sin_theta at 1e-6 switches branches.
    std::vector<Row> angles;
    // Axes, grazing directions and random ones: the tangent of the zenith angle is then 0,
    // ordinary or very large. For large values the limit grows with the C++ value, since the
    // larger of |value| and the scale counts.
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

// Three twins of leaf angle sampling. The acceptance function is compared on a grid, then the two
// samplers that draw a normal from a seeded generator.
TEST_F(GlslTwins, LeafNormalSampling) {
    std::vector<Row> acceptance;
    // Types -1 to 6 and 13 angles from 0 to pi/2 in steps of 7.5 degrees: 8 * 13 = 104 records.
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
    // With no random directions this is the fixed list of ten: axes, grazing and ordinary
    // directions. The 24 seeds per type run through it by remainder.
    const std::vector<Vec3> travel = directions(0, 3);
    for (int type = -1; type <= 6; ++type) {
        for (std::uint64_t s = 0; s < 24; ++s) {
            // One record serves both samplers below. The direction stands last, so the first
            // sampler can stop reading before it.
            draws.push_back(Words().i(type).u64(s * 7919 + 17).u64(s).v(travel[s % travel.size()]).row);
        }
    }
    // Reads the type and the seeds and leaves the direction unread. The last word is the
    // generator's next integer, compared bit for bit: if one side had rejected one candidate more
    // than the other, it would differ completely.
    check(TWIN_SAMPLE_LEAF_NORMAL, draws,
          [](Reader in) {
              const std::int32_t type = in.i();
              phys::Pcg32 rng = seeded(in);
              const Vec3 n = phys::sample_leaf_normal(type, rng);
              return Words().v(n).u(rng.next_u32()).row;
          },
          "fffx", {8, 1});
    // The same records, now with the direction of travel, which is read before the generator is
    // used inside the call.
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
// Lays out 3 + 12 + 9 = 24 values: the diffuse material at 0 to 2, the RPV's four parameters of
// three bands at 3 to 14, and the leaf's three blocks at 15 to 23. The value of parameter or block
// p in band b is at offset + 3p + b. Tests name the offsets 0, 3 and 15 directly, so a new
// material has to go at the end.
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
    // Five types crossed with band counts of zero, below zero, ordinary and the largest int32. A
    // few values per band times 2^31 - 1 no longer fits into 32 bits, so the result is compared as
    // a 64-bit number in two words.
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

// Compares the reflectance functions on one list of direction pairs: the RPV formula by itself
// with explicit parameters, then the dispatch over material types, which reads its parameters from
// the spectral table.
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
    // Twenty-two directions taken two at a time add 11 pairs to the nine above. The first of them
    // are opposite axes, so one direction of the pair lies below the surface.
    const std::vector<Vec3> more = directions(12, 4);
    for (std::size_t k = 0; k + 1 < more.size(); k += 2) pairs.push_back({more[k], more[k + 1]});

    // pow(mu, k - 1) of cosines down to 1e-4: exp2 of |k - 1| log2(mu) <= 6 inherits 3 + 2 * 6 ulp,
    // twice, on a few more operations.
    std::vector<Row> rpv;
    const float params[][4] = {
        {0.12f, 0.6f, -0.2f, 0.5f}, {0.3f, 1.3f, 0.1f, 1.0f}, {0.05f, 0.8f, 0.35f, 0.0f}, {0.2f, 1.0f, 0.0f, 0.2f}};
    for (const auto& p : params) {
        // Four parameter sets on twenty pairs, 80 records. The second set has an exponent above 1
        // and the fourth exactly 1, where the power mu^(k - 1) is 1.
        for (const auto& [wo, wi] : pairs) rpv.push_back(Words().f(p[0]).f(p[1]).f(p[2]).f(p[3]).v(wo).v(wi).row);
    }
    // The scale is 0, so the error is judged against the value itself: 48 units are a relative
    // error of about 5.7e-6, for large grazing reflectances and small ones alike.
    check(TWIN_EVAL_RPV, rpv,
          [](Reader in) {
              const float rho0 = in.f(), k = in.f(), theta = in.f(), rho_c = in.f();
              const Vec3 wo = in.v();
              return Words().f(phys::eval_rpv(rho0, k, theta, rho_c, wo, in.v())).row;
          },
          "f", {48, 0});

    const Tables tables = material_tables();
    std::vector<Row> eval;
    // Pairs of type and table offset. The last type has no entry of its own in the table layout
    // above and shows that both sides treat such a type alike.
    const std::int32_t materials[][2] = {{0, 0}, {1, 3}, {13, 15}, {5, 0}};
    for (const auto& m : materials) {
        for (std::int32_t band = 0; band < kBands; ++band) {
            // The two low bits of `flags` give the two booleans at the end of the record, so each
            // combination of them is tested.
            for (int flags = 0; flags < 4; ++flags) {
                // Every second pair, which is 10 of the 20 and still includes a grazing pair, the
                // coincident one and one below the surface. In all there are 4 * 3 * 4 * 10 = 480
                // records.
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
    // The C++ function reads the same table as the device, through the captured reference.
    // `back_face` is read first and the other flag is the single read left in the call.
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

// Sampling of an incoming direction with its density. The two weights steer the choice of lobe or
// side.
TEST_F(GlslTwins, MaterialSampling) {
    std::vector<Row> inputs;
    // Weights that are equal, unequal, both zero, one-sided, and so small that their sum is about
    // 9e-9, where a division by the sum is at its most delicate.
    const float weights[][2] = {{0.5f, 0.5f}, {0.45f, 0.3f}, {0.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, 1.0f}, {5e-9f, 4e-9f}};
    // Uniforms at 0, at 1 and just below 1, where the choice between sides and the rim or pole of
    // the hemisphere are decided.
    const Vec3 uniforms[] = {{0.0f, 0.0f, 0.0f}, {0.3f, 0.7f, 0.2f},        {0.6f, 0.25f, 0.9f},
                             {1.0f, 1.0f, 0.5f}, {0.99999994f, 0.5f, 1.0f}, {0.6f, 1e-7f, 0.75f}};
    for (std::int32_t type : {0, 1, 13, 7}) {
        for (const auto& w : weights) {
            for (const Vec3& u : uniforms) inputs.push_back(Words().i(type).f(w[0]).f(w[1]).v(u).row);
        }
    }
    // Direction and density are output arguments of the C++ function; both are written to the
    // record as four words. Four types, six weight pairs and six uniform triples give 144 records.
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
// The offsets follow the order in which sky_tables() appends its blocks: padding, two directional
// bands, two parametric bands, two isotropic values. Each is formed from the one before, so a
// block added in between has to be added here too.
constexpr std::int32_t kParametricOffset = kDirectionalOffset + 2 * phys::kSkyTableBandStride;
// Correct only while one parametric band holds ten coefficients, since sky_tables() appends 20
// values for its two bands.
constexpr std::int32_t kIsotropicOffset = kParametricOffset + 2 * phys::kParametricSkyCoefficients;

// Builds the sky table behind seven zeros, so that the directional table does not begin at 0. A
// twin that ignored its offset would then read shifted values and show it.
Tables sky_tables() {
    Tables t;
    // Replaces the one-element default with exactly kDirectionalOffset zeros. Appending to the
    // default instead would shift each block by one.
    t.spectral.assign(kDirectionalOffset, 0.0f);
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> cell(-0.1f, 2.0f);
    for (int k = 0; k < 2 * phys::kSkyTableBandStride; ++k) t.spectral.push_back(cell(gen));
    const float hw[] = {-1.0f, -0.32f, 10.0f, -3.0f, 0.45f, 0.3f, -12.0f, 0.2f, 1.2f, 1.5f,
                        -1.2f, -0.2f,  4.0f,  -1.5f, 0.3f,  0.1f, -8.0f,  0.1f, 0.8f, 0.0f};
    t.spectral.insert(t.spectral.end(), std::begin(hw), std::end(hw));
    // The isotropic values of band 0 and band 1. They differ, so reading the wrong band changes
    // the result.
    t.spectral.push_back(0.75f);
    t.spectral.push_back(1.25f);
    return t;
}

// Directions that land on the table's rows, columns and wrap: zenith angles on and between the
// 6-degree rows (and just above the horizon), azimuths on the column lines, at the wrap and between.
std::vector<Vec3> sky_directions() {
    // Seven special directions come first: the zenith with either sign of zero in y, where an
    // azimuth by atan2 depends on that sign, the nadir, the horizon and just above and below it,
    // and a NaN component.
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

// Reads the directional table for both bands in each test direction, and once with offset -1,
// which stands for a scene without such a table.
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
    // The C++ lookup returns double and is rounded to float before the comparison. The limit of 64
    // units at scale 2 is about 1.5e-5 of radiance.
    check(
        TWIN_LOOKUP_SKY_TABLE, inputs,
        [&tables](Reader in) {
            const std::int32_t offset = in.i();
            const Vec3 d = in.v();
            return Words().f(static_cast<float>(phys::lookup_sky_table(tables.spectral.data(), offset, d, in.i()))).row;
        },
        "f", {64, 2}, tables);
}

// Three twins in turn: the parametric sky formula, the rule that picks one of the three skies, and
// the sun disk test with its radiance.
TEST_F(GlslTwins, ParametricSkyAndDispatch) {
    // exp of arguments up to |k3 gamma| <= 3 pi and gamma^2 |k6|, whose large values underflow against
    // the other terms: 3 + 2|x| <= 22 ulp per exp, in a ratio of two sums of them.
    const Tables tables = sky_tables();
    const Vec3 suns[] = {unit(0.3f, -0.2f, 0.9f), {0, 0, 1}, unit(1, 0, 0.05f), unit(-0.5f, 0.5f, 0.2f)};
    std::vector<Row> parametric;
    for (std::int32_t band = 0; band < 2; ++band) {
        for (const Vec3& sun : suns) {
            for (const Vec3& view : sky_directions()) {
                // The NaN direction is kept for the table lookup; the parametric formula is
                // compared on proper directions only.
                if (std::isnan(view.x)) continue;
                parametric.push_back(Words().i(kParametricOffset).v(sun).v(view).i(band).row);
            }
            // Looking into the sun and, in the next record, directly away from it: the angle
            // between view and sun is 0 and then pi, the two ends of its range.
            parametric.push_back(Words().i(kParametricOffset).v(sun).v(sun).i(band).row);
            parametric.push_back(Words().i(kParametricOffset).v(sun).v(-1.0f * sun).i(band).row);
        }
    }
    // Scale 0, so the comparison is relative to the radiance itself. The band that is switched off
    // gives a C++ value of 0, and the device then has to return 0 as well.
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
    // Rows of offsets in the order isotropic, directional, parametric, with -1 for absent. The
    // rows switch on one source after another, so each rule of precedence decides at least one
    // record; the first row has no sky at all.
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
    // The direction is tilted by `angle` in a frame about the sun, so the angle between them is
    // exact up to rounding for any sun. The angles are 0, 0.05 and 0.5 degrees: two inside the
    // disk and one outside.
    for (const Vec3& sun : suns) {
        const phys::OrthonormalFrame f = phys::make_onb(sun);
        for (float angle : {0.0f, 0.000873f, 0.00873f}) {
            const Vec3 d = phys::to_world(f, {std::sin(angle), 0.0f, std::cos(angle)});
            for (std::int32_t band = 0; band < 2; ++band)
                disk.push_back(Words().v(d).v(sun).i(kIsotropicOffset).i(band).row);
        }
    }
    // The visibility flag must agree exactly. The radiance is read from the isotropic block for
    // the given band, whatever the flag says.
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
    // Row-major 4 x 4 matrix: the rotation fills the first three columns and the camera position
    // (1, 2, 10) stands in the fourth, at entries 3, 7 and 11. The rotation is the turn about z
    // applied after the tilt about x.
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
    // Pixels of the 40 x 24 image that the records declare, so (39, 23) is its last pixel and (20,
    // 12) its centre.
    const std::int32_t pixels[][2] = {{0, 0}, {20, 12}, {39, 23}, {5, 17}};
    std::vector<Row> inputs;
    for (const float* m : {tilted, identity}) {
        for (const Sensor& sensor : sensors) {
            for (const auto& pixel : pixels) {
                for (float jitter : {0.0f, 0.999f}) {
                    // Two cameras, nine sensors, four pixels and two jitters give 144 records of
                    // 27 words: type, image size, 16 matrix entries, field of view, two extents,
                    // projection, pixel and the jitters.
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
    // Runs on the records of all sensor types, not only the fisheye ones. The words it has no use
    // for, the type and the two extents, are still read and dropped so that the later reads stay
    // in step.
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
    // Sets up three media with different projection functions and leaf sizes. Medium 1 has leaf
    // size 0, medium 2 has G values without order, and medium 0 has the same G at every angle, so
    // its extinction does not depend on the direction.
    Tables t;
    t.media.assign(3, media::OpticalTurbidMedium{});
    std::mt19937 gen(6);
    std::uniform_real_distribution<float> g(0.3f, 0.8f);
    for (int i = 0; i < media::kProjectionGSize; ++i) {
        t.media[0].projection_g[i] = 0.5f;
        // A rise of 0.004 per entry gives 0.3 at entry 0 and 0.66 at entry 90. With a density of 2
        // that is a slope of 0.008 per entry, so reading a neighbouring entry moves the extinction
        // by far more than the tolerance.
        t.media[1].projection_g[i] = 0.3f + 0.004f * static_cast<float>(i);
        t.media[2].projection_g[i] = g(gen);
    }
    const float lad[] = {1.5f, 2.0f, 0.7f};
    const float size[] = {0.1f, 0.0f, 0.05f};
    for (int m = 0; m < 3; ++m) {
        t.media[m].leaf_area_density = lad[m];
        t.media[m].leaf_characteristic_length = size[m];
        // The index doubles as the leaf angle type, so the three media also differ in how their
        // leaf normals are drawn.
        t.media[m].leaf_angle_type = m;
        t.media[m].orientation = 1;
        // No material. Tests that shade the leaves of a medium copy the tables and set this id
        // themselves.
        t.media[m].material_id = -1;
    }
    return t;
}

// Built once and shared as a constant. A test that needs other values takes a copy, as
// slab_scene() does before it turns medium 2 around.
const Tables& shared_media() {
    static const Tables tables = media_tables();
    return tables;
}

// Direction edge cases of the G lookup: vertical both ways, horizontal, on and between whole degrees,
// |z| rounded above 1, and a NaN z (read as vertical).
std::vector<Vec3> media_directions() {
    // The 26 directions of directions(16, 7), ten at chosen zenith angles and two special ones
    // make 38. MediumEvents also walks through this list.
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

// Compares the extinction of each medium in each direction in two forms: straight from the medium,
// and through the slot function that first checks the id against the media count.
TEST_F(GlslTwins, MediumExtinction) {
    // acos (2 ulp of up to pi/2) times 180/pi is the interpolation weight between G values whose
    // steepest step times the density is 0.35 per degree: about 40 ulp of the extinction's size 1.
    const Tables& tables = shared_media();
    std::vector<Row> inputs;
    for (std::int32_t m = 0; m < 3; ++m) {
        for (const Vec3& d : media_directions()) inputs.push_back(Words().i(m).v(d).i(3).row);
    }
    // Medium 2 with a count of 0 or 2. The first word still uses the medium itself, while the
    // second has to treat the id as outside the table.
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

// Builds two tables from the same active lists, one for the choice of a medium given a uniform and
// a total, and one for the combined free path that forms its own total.
TEST_F(GlslTwins, MediumSelectionAndFreePath) {
    const Tables& tables = shared_media();
    // Adds up the slots in list order, as a caller of select_turbid_medium would, so that the
    // `sigma` passed in is consistent with the slots. Ids outside the table of three add nothing.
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
                // Copies the record begun so far together with its cursor; the two tests share the
                // prefix of media count, ids, active count and direction and differ only in the
                // last two words.
                Words p = w;
                selection.push_back(w.f(us[k]).f(sigma(list.ids, list.count, d)).row);
                // The distance uniform is paired with the one three places further on for the
                // selection, so the special values meet ordinary ones: NaN for the distance comes
                // with 0.37 for the slot.
                free_path.push_back(p.f(us[k]).f(us[(k + 3) % std::size(us)]).row);
            }
            Words w;  // a caller's sum that is not positive
            w.i(3);
            for (std::int32_t id : list.ids) w.i(id);
            // The same prefix with a total of 0 although the slots may well have extinction, which
            // tests the selection's own guard rather than the sum.
            selection.push_back(w.i(list.count).v(d).f(0.5f).f(0.0f).row);
        }
    }
    Words nine;  // more than the overlap limit: no interaction
    // The eight id words stay zero and the count says 9, one more than a record has ids for. The
    // count itself has to stop both sides.
    nine.i(3).skip(8).i(9).v({0, 0, 1}).f(0.5f).f(0.5f);
    free_path.push_back(nine.row);

    // media count, the eight active ids, the active count and the direction, as the harness reads them
    struct ActiveList {
        std::int32_t count;
        std::array<std::int32_t, 8> ids;
        std::int32_t active;
        float direction[3];
    };
    // Takes the reader by reference, so the caller goes on right behind the direction. Both C++
    // twins below use it and then read the words that are theirs.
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

// Each case is one branch of the correlated transmittance, named in the comment beside it. The
// device gets the same ten cases as records.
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
        // Words in the order tau, source distance, blocked flag, medium, source direction,
        // observation direction, observation distance.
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
    // The C++ evaluates in double and rounds: the twin's float exponent x carries a few ulp that exp
    // multiplies by x (x < 50 where the radiance exceeds 1e-15), plus Vulkan's 3 + 2x ulp of exp itself
    // and a few more for lambda^5 and the quotients. Where expm1 overflows (x > 88.7) the twin gives 0
    // and the C++ less than 1e-30; at 20 nm lambda^5 leaves the float range, where x exceeds 500 and
    // both give 0.
    std::vector<Row> inputs;
    // The exponent is x = 1.4388e7 / (nm * K): about 4.9 at 10000 nm and 293.15 K, but near 1600
    // at 100 nm and 90 K. The grid of 12 wavelengths and 8 temperatures covers ordinary radiances
    // as well as exponents where both sides give almost nothing.
    for (float nm : {100.0f, 300.0f, 500.0f, 550.0f, 740.0f, 3700.0f, 8000.0f, 10000.0f, 12000.0f, 50000.0f, 1e6f,
                     1e7f}) {
        for (float t : {90.0f, 250.0f, 280.0f, 293.15f, 310.0f, 1200.0f, 5778.0f, 1e4f}) {
            inputs.push_back(Words().f(nm).f(t).row);
        }
    }
    const float nan = std::nanf("");
    // Temperatures and wavelengths that are zero, negative or NaN, and the 20 nm case from the
    // comment above. Both sides have to give the same answer for input outside the law's domain.
    for (const auto& c : std::vector<std::array<float, 2>>{
             {10000, 0}, {10000, -5}, {10000, nan}, {0, 300}, {-1, 300}, {nan, 300}, {20, 300}}) {
        inputs.push_back(Words().f(c[0]).f(c[1]).row);
    }
    // 200 units are a relative error of about 2.4e-5. The 1e-30 on top lets a device result of 0
    // stand against a tiny C++ radiance.
    check(TWIN_PLANCK_RADIANCE, inputs,
          [](Reader in) {
              const float nm = in.f();
              return Words().f(phys::planck_radiance(nm, in.f())).row;
          },
          "f", {200, 0, 1e-30});
    // A check on the C++ side alone, without the device: the two C++ functions have to agree to
    // the last bit on the same table. It keeps the reference that the twin is measured against
    // tied to the double law.
    for (const Row& row : inputs) {
        // The float form is the double law rounded once.
        Reader in{row};
        const float nm = in.f();
        const float t = in.f();
        EXPECT_EQ(std::bit_cast<std::uint32_t>(phys::planck_radiance(nm, t)),
                  std::bit_cast<std::uint32_t>(static_cast<float>(phys::planck_spectral_radiance(nm, t))));
    }
}

// Two small twins: the factor from band energy to PAR photons, and the search for the owner of a
// sample in a list of first samples.
TEST_F(GlslTwins, ParPhotonFactorAndOwnerOfSample) {
    // The double factor is a double-float on the device (about 48 bits): its hi word within an ulp of the
    // C++ rounded to float. The float form is three operations, division 2.5 ulp in Vulkan.
    std::vector<Row> bands;
    // Wavelengths inside the range 400 to 700 nm, on its edges and outside it, and 0, where a
    // factor proportional to the wavelength vanishes.
    for (float wavelength : {0.0f, 380.0f, 400.0f, 443.5f, 550.0f, 655.5f, 700.0f, 1650.0f}) {
        bands.push_back(Words().f(wavelength).row);
    }
    // Word 0 is the double factor rounded to float and word 2 the float form. Word 1 gets nothing
    // on the C++ side and is passed over by the '-' in the mask.
    check(TWIN_PAR_PHOTON_FACTOR, bands,
          [](Reader in) {
              const float wavelength = in.f();
              return Words()
                  .f(static_cast<float>(phys::par_photon_factor(wavelength)))
                  .skip(1)
                  .f(phys::par_photon_factor_float(wavelength))
                  .row;
          },
          "f-f", {3, 0});

    // Owners 0..6 with first samples 0, 0, 3, 3, 3, 7, 10: owners 0, 2, 3 have no samples and are passed
    // over; samples past the last first sample belong to the last owner.
    Tables tables;
    tables.owner_offsets = {0, 0, 3, 3, 3, 7, 10};
    std::vector<Row> samples;
    // The owner count cuts the list short: with 2 owners only the first samples 0 and 0 are looked
    // at, and with 0 owners nothing is. Five counts and 14 samples give 70 records.
    for (std::uint32_t owners : {0u, 1u, 2u, 5u, 7u}) {
        for (std::uint32_t s = 0; s < 14; ++s) samples.push_back(Words().u(owners).u(s).row);
    }
    check(TWIN_OWNER_OF_SAMPLE, samples,
          [&tables](Reader in) {
              const std::uint32_t owners = in.u();
              return Words().u(phys::owner_of_sample(tables.owner_offsets.data(), owners, in.u())).row;
          },
          "x", {0, 0}, tables);
    // Expected numbers for the C++ function itself, because two sides with the same mistake would
    // pass the comparison above. Sample 3 meets the first samples 3, 3, 3 of owners 2, 3 and 4 and
    // belongs to the last of them, owner 4; sample 9 lies between 7 and 10 and so belongs to owner
    // 5.
    const std::uint64_t* offsets = tables.owner_offsets.data();
    EXPECT_EQ(phys::owner_of_sample(offsets, 7, 0), 1u);
    EXPECT_EQ(phys::owner_of_sample(offsets, 7, 2), 1u);
    EXPECT_EQ(phys::owner_of_sample(offsets, 7, 3), 4u);
    EXPECT_EQ(phys::owner_of_sample(offsets, 7, 9), 5u);
    EXPECT_EQ(phys::owner_of_sample(offsets, 7, 13), 6u);
    EXPECT_EQ(phys::owner_of_sample(offsets, 0, 5), 0u);
}

// Three parts: the 3 x 4 transform helpers, the hit normals from given normals, and the hit
// normals on triangles placed by a transform.
TEST_F(GlslTwins, InstanceTransformsAndHitNormals) {
    // Cofactors: the C++ rounds double differences once, the twin subtracts float products (a few ulp
    // of the largest product, here of the matrix's scale squared, 16); the matrix products and the
    // offset point are sums of three float products, fused or not. Facing and the normals' sides are
    // bit for bit.
    std::mt19937 gen(42);
    std::uniform_real_distribution<float> entry(-2.0f, 2.0f);
    // Twelve floats, row-major 3 x 4, with the translation at entries 3, 7 and 11: the mirrored
    // one moves by 4 in x. Three fixed and thirteen random transforms meet four vectors, 64
    // records in all.
    std::vector<std::array<float, 12>> transforms = {
        {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0},         // identity
        {-1, 0, 0, 4, 0, 1, 0, 0, 0, 0, 1, 0},        // mirrored in x
        {2, 0, 0, 1, 0, 0.5f, 0, -3, 0, 0, 3, 0.25f}};  // non-uniform scale
    for (int k = 0; k < 13; ++k) {
        std::array<float, 12> m{};
        for (float& x : m) x = entry(gen);
        transforms.push_back(m);
    }
    std::vector<Row> inputs;
    for (const auto& m : transforms) {
        // Besides two ordinary vectors there is the zero vector and one of length 1e-30, whose
        // square underflows in float. They show whether both sides give the same answer for a
        // length that cannot be used.
        for (const Vec3 v : {Vec3{0.3f, -0.2f, 0.9f}, Vec3{0, 0, 0}, Vec3{1e-30f, 0, 0}, Vec3{-4, 2, 1}}) {
            Words w;
            for (float x : m) w.f(x);
            inputs.push_back(w.v(v).row);
        }
    }
    // Nine cofactors, a 3 x 3 product, a transformed point, the success flag and the normalised
    // vector: 9 + 3 + 3 + 1 + 3 = 19 words.
    check(TWIN_WORLD_GEOMETRY, inputs,
          [](Reader in) {
              float m[12];
              for (float& x : m) x = in.f();
              const Vec3 v = in.v();
              float cofactor[9];
              vorn::backend::transform_cofactor(m, cofactor);
              Words w;
              for (float x : cofactor) w.f(x);
              const float p[3] = {v.x, v.y, v.z};
              float out[3];
              vorn::backend::apply_matrix3(m, p, out);  // its first nine entries as a 3x3 matrix
              w.f(out[0]).f(out[1]).f(out[2]);
              vorn::backend::transform_point(m, p, out);
              w.f(out[0]).f(out[1]).f(out[2]);
              float unit[3] = {v.x, v.y, v.z};
              // The call normalises `unit` in place and writes the flag first; the vector is read
              // only in the next statement, after it has changed.
              w.b(vorn::backend::normalize_in_place(unit));
              return w.f(unit[0]).f(unit[1]).f(unit[2]).row;
          },
          "fffffffffffffffxfff", {8, 16});

    // Hit normals: geometric normals of any length, zero and subnormal ones among them, with and without a
    // shading normal (one that cancels out), against rays from either side, grazing ones included.
    std::vector<Row> hits;
    const std::vector<Vec3> geometric = {{0, 0, 2}, {0, 0, 0}, {1e-30f, 0, 0}, {0.3f, -0.4f, 1.2f}, {-1, 2, -0.5f}};
    const std::vector<Vec3> shading = {{0, 0, 0}, {0.1f, 0, 1}, {0, 0, -3}, {-0.6f, 0.8f, 0.1f}};
    for (const Vec3 g : geometric) {
        for (const Vec3 s : shading) {
            for (const Vec3 d : directions(6, 7)) {
                // Each geometric normal, shading normal and direction comes with and without the
                // shading normal in use: 5 * 4 * 16 * 2 = 640 records. The shading words are
                // written in both cases so that the direction keeps its place.
                for (bool with_shading : {false, true}) hits.push_back(Words().v(g).b(with_shading).v(s).v(d).row);
            }
        }
    }
    check(TWIN_SET_HIT_NORMALS, hits,
          [](Reader in) {
              const Vec3 g = in.v();
              const bool with_shading = in.b();
              const Vec3 s = in.v();
              const Vec3 d = in.v();
              const float geometric_in[3] = {g.x, g.y, g.z};
              const float shading_in[3] = {s.x, s.y, s.z};
              const float direction[3] = {d.x, d.y, d.z};
              vorn::backend::HitRecord record;
              // A null pointer means no shading normal. The three outputs are the shading normal
              // of the record, its geometric normal and the side, and only the side has to agree
              // bit for bit.
              vorn::backend::set_hit_normals(record, geometric_in, with_shading ? shading_in : nullptr, direction);
              Words w;
              w.f(record.normal[0]).f(record.normal[1]).f(record.normal[2]);
              w.f(record.geometric_normal[0]).f(record.geometric_normal[1]).f(record.geometric_normal[2]);
              return w.b(record.is_back_face != 0).row;
          },
          "ffffffx", {4, 1});

    // Hit normals on instanced triangles: rotated, mirrored, sheared and non-uniformly scaled instances of
    // triangles of either winding, with vertex normals and without, against rays from either side. The
    // normals are the cofactors' (float products against double ones) made unit.
    const std::vector<std::array<float, 12>> placed = {
        {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0},
        {-1, 0, 0, 4, 0, 1, 0, 0, 0, 0, 1, 0},
        {2, 0, 0, 1, 0, 0.5f, 0, -3, 0, 0, 3, 0.25f},
        {0.8f, -0.6f, 0, 0, 0.6f, 0.8f, 0, 0, 0, 0, 1, 2},
        {1, 0.7f, 0, 0, 0, 1, -0.3f, 0, 0, 0, -2, 1}};
    // Three corners followed by their normals. The normals of the last triangle cancel: with the
    // weights 1 - u - v, u and v, here 0.25, 0.25 and 0.5, the sum 0.25 * (1, 0, 0) + 0.25 * (-1,
    // 0, 0) is zero, so no interpolated normal is left.
    const std::vector<std::array<Vec3, 6>> triangles = {
        {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}}},
        {{{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0.2f, 0, 1}, {0, 0.3f, 1}, {-0.1f, 0, 1}}},
        {{{0.5f, -1, 2}, {1, 2, -0.5f}, {-1, 0.5f, 1}, {1, 0, 0}, {-1, 0, 0}, {0, 0, 0}}}};
    std::vector<Row> instanced;
    Tables placed_table;  // 12 floats each, named by a record's first word
    // Removes the default element, so that transform k starts exactly at 12k in the spectral
    // table.
    placed_table.spectral.clear();
    for (std::size_t k = 0; k < placed.size(); ++k) {
        placed_table.spectral.insert(placed_table.spectral.end(), placed[k].begin(), placed[k].end());
        for (const auto& t : triangles) {
            for (const Vec3 d : directions(4, 9)) {
                for (bool with_normals : {false, true}) {
                    Words w;
                    // The transform travels as an index only and the device fetches its twelve
                    // floats from the table. Five transforms, three triangles, fourteen directions
                    // and two settings make 420 records.
                    w.i(static_cast<std::int32_t>(k)).v(t[0]).v(t[1]).v(t[2]).b(with_normals).v(t[3]).v(t[4]).v(t[5]);
                    instanced.push_back(w.f(0.25f).f(0.5f).v(d).row);
                }
            }
        }
    }
    check(TWIN_SET_INSTANCED_HIT_NORMALS, instanced,
          [&placed](Reader in) {
              float m[12];
              // The C++ side takes the transform from the captured list rather than from the
              // table; the two hold the same numbers in the same order.
              const auto& transform = placed.at(static_cast<std::size_t>(in.i()));
              std::copy(transform.begin(), transform.end(), m);
              float p[3][3];
              for (auto& point : p) {
                  const Vec3 a = in.v();
                  point[0] = a.x, point[1] = a.y, point[2] = a.z;
              }
              const bool with_normals = in.b();
              float n[3][3];
              for (auto& normal : n) {
                  const Vec3 a = in.v();
                  normal[0] = a.x, normal[1] = a.y, normal[2] = a.z;
              }
              const float u = in.f();
              const float v = in.f();
              const Vec3 d = in.v();
              const float direction[3] = {d.x, d.y, d.z};
              vorn::backend::HitRecord record;
              // The three vertex normals are passed either together or not at all. `u` and `v` are
              // the same for all records, 0.25 and 0.5.
              vorn::backend::set_instanced_hit_normals(record, m, p[0], p[1], p[2], with_normals ? n[0] : nullptr,
                                                       with_normals ? n[1] : nullptr, with_normals ? n[2] : nullptr, u,
                                                       v, direction);
              Words w;
              w.f(record.normal[0]).f(record.normal[1]).f(record.normal[2]);
              w.f(record.geometric_normal[0]).f(record.geometric_normal[1]).f(record.geometric_normal[2]);
              return w.b(record.is_back_face != 0).row;
          },
          "ffffffx", {8, 1}, placed_table);
}

// Runs one twin over a cross of special and random arguments, twice with different masks, because
// one of its eight functions needs a budget of its own.
TEST_F(GlslTwins, CMathFunctions) {
    // The polynomials of cmath.glsl against the C library in float, over their branch edges and special
    // values crossed with each other, plus a spread of random arguments.
    const float inf = std::numeric_limits<float>::infinity();
    // Thirty-two fixed values; many come in pairs just either side of one place, such as 0.4999
    // and 0.5001 or 88 and 89. The 64 random ones from -4 to 4 fill the space between.
    std::vector<float> xs = {0.0f,    -0.0f,   1e-30f,      -1e-30f, 1e-8f,    3e-4f,      -3e-4f, 0.1f,
                             -0.25f,  0.4142f, 0.4143f,     0.4999f, -0.4999f, 0.5f,       -0.5f,  0.5001f,
                             0.7071f, 0.7072f, 0.99999994f, 1.0f,    -1.0f,    1.0000001f, 2.414f, 2.4143f,
                             -20.0f,  88.0f,   89.0f,       -100.0f, 1e30f,    inf,        -inf,   std::nanf("")};
    std::mt19937 gen(8);
    std::uniform_real_distribution<float> spread(-4.0f, 4.0f);
    for (int k = 0; k < 64; ++k) xs.push_back(spread(gen));
    std::vector<Row> inputs;
    for (float x : xs) {
        // Eleven second arguments for each first one, 96 * 11 = 1056 records. 1.5 is outside the
        // domain of asin and acos, where both sides have to give NaN. The random one is divided by
        // 4 to stay within -1 to 1.
        for (float y :
             {0.0f, -0.0f, 0.3f, -0.7f, 0.5f, -0.5f, 0.99999994f, -1.0f, 1.5f, std::nanf(""), spread(gen) / 4.0f}) {
            inputs.push_back(Words().f(x).f(y).row);
        }
    }
    // asin and acos take y, the single-argument functions take x, and atan2, fmin and fmax take
    // both. The order of the words is the order of the calls, with expm1 at word 5.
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

// ---------------------------------------------------------------------------------------------------
// the leaf model and the SIF binning
//
// Budgets. The closed-form terms carry exp's 3 + 2|x| ulp (|x| < 8 for leaf temperatures) and a few
// divisions: 24 ulp. The iterative solves end at a fixed point (of ci, or of the leaf temperature)
// that the rates shift by their own error; the iterations damp rather than amplify it (the ci map
// contracts, Newton converges quadratically), so the outputs get 48 ulp of the size of their quantity
// (the scale: 10 umol, 0.1 mol m-2 s-1, 300 K, 100 W m-2); lavapipe stays within 11. Flags must agree
// exactly; the tables keep their tolerances above the float resolution of ci and T, where a stopping
// test near an exact tie could otherwise go either way.

namespace {

// Reads twelve words in the order in which the write() overload for this struct puts them. The
// device reads the same layout, so a new field has to be added in both functions and in the
// harness.
leaf::LeafPhotosynthesisInput read_photosynthesis(Reader& in) {
    leaf::LeafPhotosynthesisInput p{};
    p.apar = in.f();
    p.temperature = in.f();
    p.co2 = in.f();
    p.relative_humidity = in.f();
    p.vcmax25 = in.f();
    p.jmax25 = in.f();
    p.rd25 = in.f();
    p.ball_berry_slope = in.f();
    p.ball_berry_intercept = in.f();
    p.quantum_yield = in.f();
    p.max_iterations = in.i();
    p.tolerance = in.f();
    return p;
}

// Ten words, the counterpart of the microclimate's write(). In a combined record they follow the
// twelve photosynthesis words.
leaf::LeafMicroclimate read_microclimate(Reader& in) {
    leaf::LeafMicroclimate m{};
    m.absorbed_shortwave = in.f();
    m.absorbed_longwave = in.f();
    m.air_temperature = in.f();
    m.vapor_pressure = in.f();
    m.pressure = in.f();
    m.wind = in.f();
    m.emissivity = in.f();
    m.sidedness = in.f();
    m.leaf_width = in.f();
    m.stomata_sides = in.f();
    return m;
}

Words& write(Words& w, const leaf::LeafPhotosynthesisInput& p) {
    return w.f(p.apar).f(p.temperature).f(p.co2).f(p.relative_humidity).f(p.vcmax25).f(p.jmax25).f(p.rd25)
        .f(p.ball_berry_slope).f(p.ball_berry_intercept).f(p.quantum_yield).i(p.max_iterations).f(p.tolerance);
}

Words& write(Words& w, const leaf::LeafMicroclimate& m) {
    return w.f(m.absorbed_shortwave).f(m.absorbed_longwave).f(m.air_temperature).f(m.vapor_pressure).f(m.pressure)
        .f(m.wind).f(m.emissivity).f(m.sidedness).f(m.leaf_width).f(m.stomata_sides);
}

// Ten output words, with the convergence flag at word 4 and the temperature written back into the
// input at word 9. The masks of the physiology test count on these positions.
Row write(const leaf::LeafPhysiologyOutput& o, float written_back) {
    return Words()
        .f(o.an).f(o.gs).f(o.ci).f(o.phi_f).u(o.converged).f(o.temperature).f(o.net_radiation).f(o.sensible_heat)
        .f(o.latent_heat).f(written_back).row;
}

// Leaves across the model's range: dark and bright, cold and hot, low and high CO2 (ca below 10 pins
// ci), no fluorescence (q <= 0), iteration limits 0, 1 and plenty.
std::vector<leaf::LeafPhotosynthesisInput> leaves(std::size_t random_count, std::uint32_t seed) {
    // Returns the base leaf, twelve variants of it that change a single field each, then
    // random_count random leaves. The base is the first entry, which
    // LeafPhysiologyAndCoupledTemperature relies on when it takes front().
    std::vector<leaf::LeafPhotosynthesisInput> out;
    const leaf::LeafPhotosynthesisInput base{1200, 298.15f, 400, 0.7f, 60, 120, 1.2f, 9, 0.01f, 0.5f, 100, 1e-3f};
    out.push_back(base);
    // Copies the base, lets the caller change it and appends the copy, so that one variant's
    // change does not carry over to the next.
    auto with = [&](auto change) {
        leaf::LeafPhotosynthesisInput p = base;
        change(p);
        out.push_back(p);
    };
    with([](auto& p) { p.apar = 0; });
    with([](auto& p) { p.apar = 1e-7f; });
    with([](auto& p) { p.temperature = 268; });
    with([](auto& p) { p.temperature = 318; });
    with([](auto& p) { p.co2 = 5; });
    with([](auto& p) { p.co2 = 1500; });
    with([](auto& p) { p.quantum_yield = 0; });
    with([](auto& p) { p.quantum_yield = -1; });
    with([](auto& p) { p.max_iterations = 0; });
    with([](auto& p) { p.max_iterations = 1; });
    with([](auto& p) { p.vcmax25 = 0; });
    with([](auto& p) { p.ball_berry_slope = 0; });
    // The seed is the caller's, so different tests see different random leaves, while each test
    // sees the same ones on each run.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (std::size_t k = 0; k < random_count; ++k) {
        leaf::LeafPhotosynthesisInput p{};
        p.apar = 2000 * u(gen);
        p.temperature = 275 + 45 * u(gen);
        p.co2 = 150 + 900 * u(gen);
        p.relative_humidity = u(gen);
        p.vcmax25 = 5 + 150 * u(gen);
        p.jmax25 = 10 + 250 * u(gen);
        p.rd25 = 2 * u(gen);
        p.ball_berry_slope = 2 + 12 * u(gen);
        p.ball_berry_intercept = 0.05f * u(gen);
        p.quantum_yield = u(gen);
        // Between 1 and 80 iterations, so some leaves reach their limit before they converge and
        // others stop earlier. The flag, compared exactly, has to tell the same story on both
        // sides.
        p.max_iterations = 1 + static_cast<std::int32_t>(80 * u(gen));
        // At least 1e-3. A smaller tolerance could approach the float resolution of the iterated
        // quantity, where rounding decides whether the last step counts as converged.
        p.tolerance = 1e-3f + 0.05f * u(gen);
        out.push_back(p);
    }
    return out;
}

// Draws ten values in field order from the caller's generator, which it advances. The sides that
// exchange heat and the sides with stomata are chosen independently, each 1 or 2.
leaf::LeafMicroclimate random_microclimate(std::mt19937& gen) {
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    leaf::LeafMicroclimate m{};
    m.absorbed_shortwave = 800 * u(gen);
    m.absorbed_longwave = 250 + 200 * u(gen);
    m.air_temperature = 280 + 30 * u(gen);
    m.vapor_pressure = 200 + 2000 * u(gen);
    m.pressure = 85 + 17 * u(gen);
    m.wind = 4 * u(gen);
    m.emissivity = 0.8f + 0.2f * u(gen);
    m.sidedness = u(gen) < 0.5f ? 1.0f : 2.0f;
    m.leaf_width = 0.01f + 0.2f * u(gen);
    m.stomata_sides = u(gen) < 0.5f ? 1.0f : 2.0f;
    return m;
}

}  // namespace

// Compares the closed-form parts of the leaf model without any iteration, so that a difference in
// a solver can be told from one in its terms.
TEST_F(GlslTwins, LeafModelTerms) {
    std::mt19937 gen(21);
    std::vector<Row> inputs;
    for (float t : {200.0f, 250.0f, 273.15f, 298.15f, 310.0f, 350.0f}) {
        // The conductances are 0, nearly 0 and ordinary; the first two test the latent path when
        // it is closed or almost closed. Six temperatures times three make 18 records.
        for (float gs : {0.0f, 1e-13f, 0.2f}) {
            leaf::LeafMicroclimate m = random_microclimate(gen);
            if (gs == 0.0f) m.wind = 0;  // the boundary layer's lower wind bound
            Words w;
            // In the reading order below: temperature, emissivity, sidedness, then the rate at 25
            // degrees, activation, deactivation and entropy for the peaked Arrhenius term. Only
            // the temperature varies; the other six are constants.
            w.f(t).f(0.95f).f(2.0f).f(60.0f).f(65330.0f).f(150000.0f).f(490.0f);
            write(w, m).f(gs);
            inputs.push_back(w.row);
        }
    }
    check(TWIN_LEAF_TERMS, inputs,
          [](Reader in) {
              const float t = in.f();
              const float emissivity = in.f();
              const float sidedness = in.f();
              const float value25 = in.f();
              const float activation = in.f();
              const float deactivation = in.f();
              const float entropy = in.f();
              const leaf::LeafMicroclimate m = read_microclimate(in);
              // One exchange result gives the last three words: a resistance and two conductances
              // from the same microclimate and temperature.
              const leaf::LeafExchange x = leaf::leaf_exchange(m, t, in.f());
              return Words()
                  .f(leaf::saturation_vapor_pressure(t))
                  .f(leaf::saturation_vapor_pressure_slope(t))
                  .f(leaf::emitted_longwave(emissivity, sidedness, t))
                  .f(leaf::peaked_arrhenius(value25, activation, deactivation, entropy, t))
                  .f(x.boundary_resistance)
                  .f(x.sensible_conductance)
                  .f(x.latent_conductance)
                  .row;
          },
          "fffffff", {24, 0});
}

// Solves each of the 109 leaves once per check() call. The three calls cover the same outputs with
// different masks, because a flag, concentrations and conductances need scales far apart.
TEST_F(GlslTwins, Photosynthesis) {
    std::vector<Row> inputs;
    for (const leaf::LeafPhotosynthesisInput& p : leaves(96, 5)) {
        Words w;
        inputs.push_back(write(w, p).row);
    }
    const auto cpu = [](Reader in) {
        const leaf::LeafPhotosynthesisOutput o = leaf::solve_photosynthesis(read_photosynthesis(in));
        return Words().f(o.an).f(o.gs).f(o.ci).f(o.phi_f).u(o.converged).row;
    };
    // The flag by itself, exactly. If the two solvers stopped at different iterations near the
    // limit, it would show here rather than in the values.
    check(TWIN_SOLVE_PHOTOSYNTHESIS, inputs, cpu, "----x", {0, 0});
    // Rates and concentrations relative to 10: 48 units allow about 5.7e-5 absolute for small
    // values, and proportionally more for a ci of several hundred.
    check(TWIN_SOLVE_PHOTOSYNTHESIS, inputs, cpu, "f-f--", {48, 10});  // umol m-2 s-1 and umol mol-1
    check(TWIN_SOLVE_PHOTOSYNTHESIS, inputs, cpu, "-f-f-", {48, 0.1});  // mol m-2 s-1 and the yield
}

TEST_F(GlslTwins, LeafPhysiologyAndCoupledTemperature) {
    // Every entry: the element solver under its three flag settings, the fluxes at a fixed temperature
    // and the coupled temperature solve with its written-back temperature. Extra cases: no Newton step
    // (limit 0), a start outside [200, 350] K, and a leaf whose balance does not depend on its
    // temperature (vanishing derivative).
    std::mt19937 gen(34);
    std::vector<Row> inputs;
    // Six records for each leaf: mode 0, the element solver, with all four settings of its two
    // flags, and modes 1 and 2 with both flags off. With 53 leaves and three extra cases that is
    // 56 * 6 = 336 records.
    auto add = [&](const leaf::LeafPhotosynthesisInput& p, const leaf::LeafMicroclimate& m) {
        for (int mode = 0; mode < 3; ++mode) {
            for (int flags = 0; flags < (mode == 0 ? 4 : 1); ++flags) {
                Words w;
                write(w, p);
                write(w, m).b(flags & 1).b(flags & 2).i(mode);
                inputs.push_back(w.row);
            }
        }
    };
    for (leaf::LeafPhotosynthesisInput p : leaves(40, 13)) {
        p.tolerance = std::max(p.tolerance, 1e-3f);
        add(p, random_microclimate(gen));
    }
    // The base leaf again, with a new random climate and one property changed at a time. The
    // changes add up: the last case keeps the 420 K start and also loses its emissivity and both
    // exchange sides.
    leaf::LeafPhotosynthesisInput p = leaves(0, 0).front();
    leaf::LeafMicroclimate m = random_microclimate(gen);
    p.temperature = 150;
    add(p, m);
    p.temperature = 420;
    add(p, m);
    m.emissivity = 0;
    m.sidedness = 0;
    m.stomata_sides = 0;
    add(p, m);
    const auto cpu = [](Reader in) {
        leaf::LeafPhotosynthesisInput p = read_photosynthesis(in);
        const leaf::LeafMicroclimate m = read_microclimate(in);
        const bool dynamic = in.b();
        const bool solve = in.b();
        switch (in.i()) {
            case 0: return write(leaf::solve_physiology_element(p, m, dynamic, solve), p.temperature);
            case 1: return write(leaf::evaluate_leaf_fluxes(p, m), p.temperature);
            default: {
                // The coupled solve changes `p`, so it is finished in a statement of its own
                // before the temperature is read from `p`. The other two modes report the input
                // temperature in the same word.
                const leaf::LeafPhysiologyOutput o = leaf::solve_coupled_leaf_physiology(p, m);
                return write(o, p.temperature);
            }
        }
    };
    // Five passes over the same records: the flag, the rates, the conductances, temperatures and
    // fluxes. Each float mask covers the words of one unit, so that a scale of 300 K does not hide
    // an error in a yield below 1.
    check(TWIN_LEAF_PHYSIOLOGY, inputs, cpu, "----x", {0, 0});
    check(TWIN_LEAF_PHYSIOLOGY, inputs, cpu, "f-f--", {48, 10});
    check(TWIN_LEAF_PHYSIOLOGY, inputs, cpu, "-f-f-", {48, 0.1});
    check(TWIN_LEAF_PHYSIOLOGY, inputs, cpu, "-----f---f", {48, 300});  // K
    check(TWIN_LEAF_PHYSIOLOGY, inputs, cpu, "------fff", {48, 100});   // W m-2
}

// The energy balance with given exchange coefficients, for random leaves and three chosen ones.
// `active` is an argument of its own and is off for every eighth random leaf.
TEST_F(GlslTwins, FixedCoefficientEnergyBalance) {
    std::mt19937 gen(55);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<Row> inputs;
    auto add = [&](bool active, leaf::LeafEnergyBalanceInput e) {
        inputs.push_back(Words()
                             .b(active)
                             .f(e.initial_temperature)
                             .f(e.absorbed_shortwave)
                             .f(e.absorbed_longwave)
                             .f(e.air_temperature)
                             .f(e.vapor_pressure)
                             .f(e.emissivity)
                             .f(e.sidedness)
                             .f(e.sensible_derivative)
                             .f(e.latent_coefficient)
                             .f(e.ground_heat)
                             .i(e.max_iterations)
                             .f(e.tolerance)
                             .row);
    };
    for (int k = 0; k < 64; ++k) {
        leaf::LeafEnergyBalanceInput e{};
        e.initial_temperature = 260 + 60 * u(gen);
        e.absorbed_shortwave = 900 * u(gen);
        e.absorbed_longwave = 250 + 250 * u(gen);
        e.air_temperature = 275 + 35 * u(gen);
        e.vapor_pressure = 2500 * u(gen);
        e.emissivity = u(gen);
        e.sidedness = u(gen) < 0.5f ? 1.0f : 2.0f;
        e.sensible_derivative = 40 * u(gen);
        e.latent_coefficient = 0.1f * u(gen);
        e.ground_heat = 200 * u(gen) - 100;
        // From 0 to 39 Newton steps. With few steps the solve ends unconverged, so the twin is
        // also compared in the middle of an iteration, not only at the solution.
        e.max_iterations = static_cast<std::int32_t>(40 * u(gen));
        e.tolerance = 1e-3f + 1e-2f * u(gen);
        add(k % 8 != 0, e);
    }
    // The members in order: start, shortwave, longwave and air temperature, vapour pressure,
    // emissivity, sidedness, the sensible and latent coefficients, ground heat, step limit and
    // tolerance. The next two cases change this one further.
    leaf::LeafEnergyBalanceInput e{293.15f, 400, 350, 293.15f, 0, 1, 1, 10, 0, 0, 50, 1e-3f};
    add(true, e);
    e.initial_temperature = 150;  // clamped into [200, 350]
    e.absorbed_shortwave = 3000;
    add(true, e);
    e.emissivity = 0;  // nothing depends on the temperature
    e.sensible_derivative = 0;
    add(true, e);
    // Five floats share the scale of 300, which fits the temperature in kelvin and fluxes of some
    // hundred W m-2. The step limit and the flag are the two integers that frame the solve.
    check(TWIN_FIXED_ENERGY, inputs,
          [](Reader in) {
              const bool active = in.b();
              leaf::LeafEnergyBalanceInput e{};
              e.initial_temperature = in.f();
              e.absorbed_shortwave = in.f();
              e.absorbed_longwave = in.f();
              e.air_temperature = in.f();
              e.vapor_pressure = in.f();
              e.emissivity = in.f();
              e.sidedness = in.f();
              e.sensible_derivative = in.f();
              e.latent_coefficient = in.f();
              e.ground_heat = in.f();
              e.max_iterations = in.i();
              e.tolerance = in.f();
              const leaf::LeafEnergyBalanceOutput o = leaf::solve_fixed_energy_element(active, e);
              return Words()
                  .f(o.temperature)
                  .f(o.net_radiation)
                  .f(o.sensible_heat)
                  .f(o.latent_heat)
                  .f(o.emitted_longwave)
                  .u(o.converged)
                  .row;
          },
          "fffffx", {48, 300});
}

// Random elements with zero to four bands. The blend of a sunlit and a shaded leaf is compared in
// groups of words with a budget for each kind of quantity.
TEST_F(GlslTwins, StaticPhotosynthesis) {
    // Up to four bands per element, with the PAR range's own edges (400 and 700 nm count, 399.9 and
    // 700.1 do not); inactive and non-fluorescent elements.
    std::mt19937 gen(89);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    const float wavelengths[] = {400.0f, 399.9f, 550.0f, 700.0f, 700.1f, 650.0f, 450.0f, 900.0f};
    std::vector<Row> inputs;
    for (int k = 0; k < 96; ++k) {
        Words w;
        // 0 to 4 valid bands. Four band rows are written in any case, so the words behind them
        // keep their positions; the count tells the solver how many to use.
        const int bands = k % 5;
        for (int b = 0; b < 4; ++b) {
            // Steps of 3 through eight wavelengths give four different ones per element, since 3
            // and 8 share no factor. Across the records each wavelength takes each place.
            w.f(wavelengths[(k + 3 * b) % 8]).f(150 * u(gen)).f(40 * u(gen)).f(80 * u(gen));
        }
        // Every seventh element is inactive and every third does not fluoresce, so all four
        // combinations occur among the 96 records.
        w.i(bands).b(k % 7 != 0).b(k % 3 != 0).f(u(gen)).f(285 + 25 * u(gen));
        w.f(5 + 120 * u(gen)).f(10 + 200 * u(gen)).f(2 * u(gen)).f(4 + 8 * u(gen)).f(0.04f * u(gen)).f(u(gen));
        w.f(285 + 25 * u(gen)).f(200 + 600 * u(gen)).f(u(gen)).i(1 + static_cast<std::int32_t>(60 * u(gen)));
        w.f(1e-3f + 0.02f * u(gen));
        inputs.push_back(w.row);
    }
    const auto cpu = [](Reader in) {
        // Reads the band rows as they were written, one row per band with wavelength, top, bottom
        // and direct. They are turned into one array per quantity further down, as the solver
        // takes them.
        float rows[4][4];
        for (auto& row : rows) {
            for (float& v : row) v = in.f();
        }
        const std::int32_t bands = in.i();
        const bool active = in.b();
        const bool fluorescent = in.b();
        const float sunlit_fraction = in.f();
        const float temperature_sunlit = in.f();
        leaf::LeafParameters p{};
        p.vcmax25 = in.f();
        p.jmax25 = in.f();
        p.rd25 = in.f();
        p.ball_berry_slope = in.f();
        p.ball_berry_intercept = in.f();
        p.quantum_yield = in.f();
        // The shaded temperature comes after the leaf parameters in the record, apart from the
        // sunlit one. The reads have to follow the record and not the order of the solver's
        // arguments.
        const float temperature_shaded = in.f();
        const float co2 = in.f();
        const float relative_humidity = in.f();
        const std::int32_t max_iterations = in.i();
        const float tolerance = in.f();
        float wl[4], top[4], bottom[4], direct[4];
        for (int b = 0; b < 4; ++b) {
            wl[b] = rows[b][0];
            top[b] = rows[b][1];
            bottom[b] = rows[b][2];
            direct[b] = rows[b][3];
        }
        const leaf::PhotosynthesisElementOutputs o = leaf::evaluate_static_photosynthesis_element(
            bands, top, bottom, direct, wl, sunlit_fraction, temperature_sunlit, temperature_shaded, active,
            fluorescent, p, co2, relative_humidity, max_iterations, tolerance);
        return Words()
            .f(o.temperature).f(o.an).f(o.gs).f(o.phi_f).f(o.apar).f(o.temperature_sunlit).f(o.temperature_shaded)
            .f(o.sunlit_fraction).f(o.apar_sunlit).f(o.apar_shaded).f(o.an_sunlit).f(o.an_shaded).u(o.active)
            .u(o.converged).row;
    };
    // Word by word: the flags and three inputs handed through must match exactly, which also shows
    // that an inactive element copies the same values. The four masks after it cover the remaining
    // floats.
    check(TWIN_STATIC_PHOTOSYNTHESIS, inputs, cpu, "-----xxx----xx", {0, 0});
    check(TWIN_STATIC_PHOTOSYNTHESIS, inputs, cpu, "f-------------", {2, 300});  // a blend of two inputs
    check(TWIN_STATIC_PHOTOSYNTHESIS, inputs, cpu, "----f---ff----", {8, 100});  // band sums
    check(TWIN_STATIC_PHOTOSYNTHESIS, inputs, cpu, "-f--------ff--", {48, 10});
    check(TWIN_STATIC_PHOTOSYNTHESIS, inputs, cpu, "--ff----------", {48, 0.1});
}

// Two integer results per record, a grid cell and an orientation bin, which share nothing but the
// record. The hand-picked cells and normals are walked in step and random values follow.
TEST_F(GlslTwins, CellAndOrientationBinning) {
    std::vector<Row> inputs;
    const float edge = 0.3f * 3.0f / 3.0f;
    // Edges, faces, the 2^-20 slack, NaN, degenerate extents and cell counts, tiny and huge extents.
    const float cells[][3] = {{0.0f, 2.0f, 4},
                              {0.5f, 2.0f, 4},
                              {2.0f, 2.0f, 4},
                              {2.0f + 2.0f * 0x1p-21f, 2.0f, 4},
                              {-2.0f * 0x1p-21f, 2.0f, 4},
                              {2.0f + 2.0f * 0x1p-19f, 2.0f, 4},
                              {-0.01f, 2.0f, 4},
                              {std::nanf(""), 2.0f, 4},
                              {1.0f, 0.0f, 4},
                              {1.0f, 2.0f, 0},
                              {edge, 0.9f, 3},
                              {0.6f, 0.9f, 3},
                              {1e-30f, 1e-37f, 7},
                              {3e38f, 3.4e38f, 5},
                              {0.7f, 1.0f, 10}};
    // Fifteen normals, as many as there are cell cases; the loop below takes row k of both. A case
    // added to one array needs a partner in the other and a change to the loop bound.
    const float normals[][3] = {{0, 0, 1},  {0, 0, -1},     {1, 0, 0},      {-1, 0, 0},   {0, 1, 0},
                                {0, -1, 0}, {0.6f, 0, -0.8f}, {-0.6f, 0, 0.8f}, {0, 0, 0},    {std::nanf(""), 0, 1},
                                {1, 1, 1},  {-3, 2, -0.5f}, {1e-20f, 0, 1e-20f}, {0.2f, -0.9f, 0.1f}, {5, 5, -5}};
    std::mt19937 gen(144);
    std::normal_distribution<float> g;
    std::uniform_real_distribution<float> u(-0.1f, 1.1f);
    for (std::size_t k = 0; k < 15; ++k) {
        // Bins of 1, 3 and 4 for one angle and four more for the other: a single zenith bin, an
        // odd number and an even number of them.
        for (std::int32_t bins : {1, 3, 4}) {
            inputs.push_back(Words()
                                 .f(cells[k][0]).f(cells[k][1]).i(static_cast<std::int32_t>(cells[k][2]))
                                 .f(normals[k][0]).f(normals[k][1]).f(normals[k][2]).i(bins).i(bins + 4)
                                 .row);
        }
    }
    // The coordinate runs from -0.1 to 1.1 over an extent of 1, so about one in six lies outside.
    // The cell counts cycle through 1 to 9.
    for (int k = 0; k < 200; ++k)
        inputs.push_back(
            Words().f(u(gen)).f(1.0f).i(1 + k % 9).f(g(gen)).f(g(gen)).f(g(gen)).i(1 + k % 5).i(1 + k % 8).row);
    // No float is compared: a coordinate on an edge has to fall into the same cell on both sides,
    // and a rejected one has to give the same answer.
    check(TWIN_GRID_BINNING, inputs,
          [](Reader in) {
              const float v = in.f();
              const float extent = in.f();
              const std::int32_t n = in.i();
              const float x = in.f();
              const float y = in.f();
              const float z = in.f();
              const std::int32_t theta_bins = in.i();
              return Words()
                  .i(vorn::core::grid_cell_index(v, extent, n))
                  .i(vorn::core::orientation_bin(x, y, z, theta_bins, in.i()))
                  .row;
          },
          "xx", {0, 0});
}

// ---------------------------------------------------------------------------------------------------
// element and Turbid leaf transport steps

TEST_F(GlslTwins, ElementSurfaceSampling) {
    // Uniform pairs on both sides of the fold u1 + u2 = 1, on triangles near the origin and far from it
    // (coordinates up to 1e3: a few roundings of that size).
    const Vec3 triangles[][3] = {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
                                 {{-2.5f, 0.3f, 1.0f}, {0.7f, -1.2f, 3.0f}, {4.0f, 2.0f, -0.5f}},
                                 {{1000.0f, 1000.0f, 10.0f}, {1000.5f, 1000.0f, 10.0f}, {1000.0f, 1000.25f, 10.5f}}};
    // Pairs whose sum is below, exactly at and above 1. (0.75, 0.5) lies past the fold, (0.5, 0.5)
    // on it, and (1, 1) is the far corner.
    const float pairs[][2] = {{0.0f, 0.0f}, {0.25f, 0.5f}, {0.5f, 0.5f},       {0.75f, 0.5f},
                              {1.0f, 1.0f}, {0.9f, 0.3f},  {0.99999994f, 0.0f}, {1e-7f, 0.99999994f}};
    std::vector<Row> points;
    for (const auto& t : triangles) {
        for (const auto& u : pairs) points.push_back(Words().v(t[0]).v(t[1]).v(t[2]).f(u[0]).f(u[1]).row);
    }
    // The scale is 1000, the size of the far triangle's coordinates, which allows about 9.5e-4.
    // For the triangles near the origin this is coarse, since all 24 records share one budget.
    check(TWIN_TRIANGLE_POINT, points,
          [](Reader in) {
              const Vec3 a = in.v(), b = in.v(), c = in.v();
              const float u1 = in.f();
              return Words().v(core::triangle_point(a, b, c, u1, in.f())).row;
          },
          "fff", {8, 1000});

    // The frame of make_onb (a division and a square root) and sin and cos of up to 2 pi, relative to 1.
    std::vector<Row> rays;
    const float uniforms[][2] = {{0.0f, 0.0f}, {0.3f, 0.6f}, {0.99999994f, 1.0f}, {0.5f, 1e-7f}, {0.8f, 0.25f}};
    // Sixteen normals and five uniform pairs, 80 records. The axes among the normals include both
    // poles, where the construction of a frame changes its formula.
    for (const Vec3& n : directions(6, 11)) {
        for (const auto& u : uniforms) rays.push_back(Words().v(n).f(u[0]).f(u[1]).row);
    }
    check(TWIN_COSINE_DIRECTION_ABOUT, rays,
          [](Reader in) {
              const Vec3 n = in.v();
              const float u_phi = in.f();
              return Words().v(core::cosine_direction_about(n, u_phi, in.f())).row;
          },
          "fff", {16, 1});
}

// Three twins: emitted radiance, the clamps of surface optics, and the random choice between
// reflection and transmission.
TEST_F(GlslTwins, ElementEmissionOpticsAndScatter) {
    std::vector<Row> emission;
    for (float e : {1.0f, 0.97f, 0.5f, 0.0f}) {
        // Temperatures of 0, below 0 and NaN stand next to ordinary ones, for emissivities from 0
        // to 1. The result of such a temperature has to be the same on both sides.
        for (float t : {300.0f, 273.15f, 1.0f, 5778.0f, 0.0f, -10.0f, std::nanf("")}) {
            emission.push_back(Words().f(e).f(t).row);
        }
    }
    check(TWIN_GREY_BODY_RADIANCE, emission,
          [](Reader in) {
              const float e = in.f();
              return Words().f(core::grey_body_radiance(e, in.f())).row;
          },
          "f", {8, 0});

    // Clamps are comparisons and one subtraction: bit for bit, NaN included.
    const float nan = std::nanf("");
    const float values[] = {-0.5f, 0.0f, 0.3f, 0.7f, 1.0f, 1.5f, nan};
    std::vector<Row> optics;
    for (float r : values) {
        for (float t : values) {
            // The record repeats `t` as the value for the free clamp to the range 0.1 to 0.6.
            // Reflectance and transmittance both run through values below 0, above 1 and NaN, so
            // their sum passes 1 in many records.
            for (float cosine : {0.5f, 0.0f, -0.0f, -0.2f}) optics.push_back(Words().f(r).f(t).f(cosine).f(t).f(0.1f).f(0.6f).row);
        }
    }
    check(TWIN_SURFACE_OPTICS, optics,
          [](Reader in) {
              const float r = in.f(), t = in.f(), cosine = in.f();
              // The optics are clamped first and the sun coefficient is formed from the clamped
              // values, so its word depends on the sign of the cosine, -0.0f included, and on the
              // clamps.
              const core::SurfaceOptics o = core::clamp_surface_optics(r, t);
              const float v = in.f(), lo = in.f();
              return Words()
                  .f(o.reflectance)
                  .f(o.transmittance)
                  .f(o.absorptance)
                  .f(core::sun_scatter_coefficient(cosine, o))
                  .f(core::clamp_to(v, lo, in.f()))
                  .row;
          },
          "xxxxx", {0, 0});

    // Reflection only, transmission only, both (one draw: the next draw must agree), and at 1e-8.
    std::vector<Row> scatter;
    // Largest reflectance and transmittance of an element. Values at 1e-8 and 2e-8 lie on and just
    // above the limit that decides whether a lobe counts.
    const float maxima[][2] = {{0.5f, 0.0f}, {0.5f, 1e-8f}, {0.0f, 0.4f}, {1e-8f, 0.4f},
                               {0.3f, 0.6f}, {0.9f, 0.05f}, {2e-8f, 2e-8f}, {1.0f, 1.0f}};
    for (const auto& m : maxima) {
        for (std::uint64_t s = 0; s < 6; ++s) scatter.push_back(Words().f(m[0]).f(m[1]).u64(s * 31 + 3).u64(s + 1).row);
    }
    // The random number after the choice tells how many were used. A choice between two possible
    // sides needs a draw, and a side that is the only one left needs none.
    check(TWIN_CHOOSE_ELEMENT_SCATTER, scatter,
          [](Reader in) {
              const float r_max = in.f(), t_max = in.f();
              phys::Pcg32 rng = seeded(in);
              const core::ElementScatter e = core::choose_element_scatter(r_max, t_max, rng);
              return Words().b(e.reflect).f(e.probability).u(rng.next_u32()).row;
          },
          "xfx", {4, 0});
}

// Compares the need for a shadow ray, the reflected radiance and the origin of the shadow ray for
// the same surfaces, with one budget for each of them.
TEST_F(GlslTwins, ElementOneReflection) {
    // The rule's gates (no albedo, NaN albedo, no sun, a surface edge-on to the sun, in shade) and random
    // surfaces; the shadow origin on both sides of a normal, the sun edge-on (the normal's side), and far
    // from the origin (coordinates up to 1e3: a few roundings of that size).
    std::mt19937 gen(35);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    const Vec3 triangles[][3] = {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
                                 {{1000.0f, 1000.0f, 10.0f}, {1000.5f, 1000.0f, 10.0f}, {1000.0f, 1000.25f, 10.5f}}};
    const Vec3 normals[] = {unit(0, 0, 1), unit(0, 0, -1), unit(0.3f, -0.4f, 0.8f)};
    const Vec3 suns[] = {unit(0, 0, 1), unit(1, 0, 0), unit(0.2f, 0.5f, -0.7f)};
    std::vector<Row> inputs;
    const float nan = std::nanf("");
    // Albedo, sky irradiance, sun irradiance, cosine and the sunlit flag. Each row but the first
    // and the last switches one condition off.
    const float gates[][5] = {{0.3f, 30, 700, 0.8f, 1}, {0.0f, 30, 700, 0.8f, 1}, {nan, 30, 700, 0.8f, 1},
                              {-0.2f, 30, 700, 0.8f, 1}, {0.3f, 30, 0, 0.8f, 1},  {0.3f, 30, 700, 0.0f, 1},
                              {0.3f, 30, 700, 0.8f, 0}, {1.0f, 0, 1000, 1.0f, 1}};
    std::size_t k = 0;
    for (const auto& t : triangles) {
        for (const Vec3& n : normals) {
            for (const Vec3& s : suns) {
                // The index runs on over the 18 combinations of triangle, normal and sun, so each
                // of the eight gate rows is used at least twice, with different geometry.
                const float* g = gates[k++ % std::size(gates)];
                inputs.push_back(Words().f(g[0]).f(g[1]).f(g[2]).f(g[3]).b(g[4] != 0).v(t[0]).v(t[1]).v(t[2]).v(n).v(s).row);
                // A random surface with the same geometry follows each gate row, 36 records
                // together. Seven in ten of them are sunlit.
                inputs.push_back(Words()
                                     .f(u(gen)).f(100 * u(gen)).f(1200 * u(gen)).f(u(gen)).b(u(gen) < 0.7f)
                                     .v(t[0]).v(t[1]).v(t[2]).v(n).v(s).row);
            }
        }
    }
    // Evaluates all three functions whatever the first one says, so the radiance and the origin
    // are compared for surfaces that need no sun as well.
    const auto cpu = [](Reader in) {
        const float albedo = in.f(), sky = in.f(), sun_e = in.f(), cosine = in.f();
        const bool sunlit = in.b();
        const Vec3 a = in.v(), b = in.v(), c = in.v(), n = in.v();
        return Words()
            .b(core::one_reflection_needs_sun(albedo, sun_e, cosine))
            .f(core::one_reflection_radiance(albedo, sky, sun_e, cosine, sunlit))
            .v(core::one_reflection_sun_origin(a, b, c, n, in.v()))
            .row;
    };
    // A mask of one letter compares the first word only; the two calls below pick up the others
    // with the scale that fits each.
    check(TWIN_ONE_REFLECTION, inputs, cpu, "x", {0, 0});
    check(TWIN_ONE_REFLECTION, inputs, cpu, "-f", {8, 0});        // two products, a sum and a division
    check(TWIN_ONE_REFLECTION, inputs, cpu, "--fff", {8, 1000});  // a sum of corners, a division, an offset
}

// First the optics read from the spectral table or from the scalar parameters, then the single
// steps of a leaf event.
TEST_F(GlslTwins, LeafEventSteps) {
    // The three blocks of the leaf at 15 and the diffuse material at 0 of material_tables, read whole,
    // cut short (table size 20: the transmittance block lies outside), without a table (the scalar
    // parameters stand in) and from offsets beyond the table; the RPV type and an unknown type absorb.
    const Tables tables = material_tables();
    std::vector<Row> materials;
    // Type and offset. The offset 30 lies past the table and 2147483600 is near the largest int32,
    // where adding block and band offsets in 32 bits would overflow; -1 stands for no table entry.
    const std::int32_t kinds[][2] = {{0, 0}, {13, 15}, {13, -1}, {0, 30}, {13, 2147483600}, {1, 3}, {7, 0}};
    for (const auto& k : kinds) {
        // The size the function is told, not the size of the buffer. With 20 the last values of
        // the leaf count as absent although the memory holds them, and with 0 the table counts as
        // missing.
        for (std::int32_t size : {24, 20, 0}) {
            for (std::int32_t band = 0; band < kBands; ++band) {
                for (bool back : {false, true}) {
                    materials.push_back(
                        Words().i(k[0]).i(k[1]).f(0.35f).f(0.4f).i(size).i(band).i(kBands).b(back).row);
                }
            }
        }
    }
    // Clamped values copied from the table or the parameters, so the bits have to match. 0.35 and
    // 0.4 occur nowhere among the first 15 table values at the same place, so falling back wrongly
    // would show.
    check(
        TWIN_MATERIAL_SURFACE_OPTICS, materials,
        [&tables](Reader in) {
            const std::int32_t type = in.i(), offset = in.i();
            const float p0 = in.f(), p1 = in.f();
            const std::int32_t size = in.i(), band = in.i(), stride = in.i();
            const core::SurfaceOptics o = core::material_surface_optics(type, offset, p0, p1, tables.spectral.data(),
                                                                        size, band, stride, in.b());
            return Words().f(o.reflectance).f(o.transmittance).f(o.absorptance).row;
        },
        "xxx", {0, 0}, tables);

    // Thermal optics and the event's fate are exact; the scattered sun is a product and a division,
    // the free path a logarithm (cmath.glsl, a few ulp) and a division.
    std::vector<Row> events;
    // Reflectance, transmittance, absorptance and the uniform that decides. With 0.4 and 0.1 the
    // limits are 0.4 and 0.5: 0.3 falls below the first, 0.5 on the second, 0.7 and 0.95 into the
    // absorbed part.
    const float fates[][4] = {{0.4f, 0.1f, 0.5f, 0.3f}, {0.4f, 0.1f, 0.5f, 0.5f}, {0.4f, 0.1f, 0.5f, 0.7f},
                              {0.4f, 0.1f, 0.5f, 0.95f}, {0.0f, 0.0f, 1.0f, 1.0f}, {0.5f, 0.5f, 0.0f, 0.0f}};
    // A uniform and an extinction for the free path; 0.99999994 and 1 are where the logarithm of 1
    // - u becomes large or infinite.
    const float paths[][2] = {{0.0f, 1.0f}, {0.5f, 0.3f}, {1.0f, 2.0f}, {0.99999994f, 0.01f}, {0.25f, 40.0f}};
    const float emissivities[] = {0.98f, 0.0f, 1.0f, 1.2f, -0.1f};
    for (std::size_t k = 0; k < std::size(fates); ++k) {
        for (std::size_t j = 0; j < std::size(paths); ++j) {
            events.push_back(Words()
                                 .f(emissivities[j])
                                 .f(0.45f)
                                 .f(800.0f + 10.0f * static_cast<float>(k))
                                 .f(0.6f)
                                 .f(0.3f + 0.1f * static_cast<float>(j))
                                 .f(0.9f)
                                 .f(fates[k][0])
                                 .f(fates[k][1])
                                 .f(fates[k][2])
                                 .f(fates[k][3])
                                 .f(paths[j][0])
                                 .f(paths[j][1])
                                 .row);
        }
    }
    // The emissivity list holds values above 1 and below 0, so the thermal optics pass through
    // their clamps. Words 0 to 2 and the side must agree exactly, and word 3 and the free path
    // within 8 units.
    check(TWIN_LEAF_EVENT, events,
          [](Reader in) {
              const core::SurfaceOptics thermal = core::thermal_surface_optics(in.f());
              const float c = in.f(), e = in.f(), cosine = in.f(), tm = in.f(), ts = in.f();
              const float r = in.f(), t = in.f(), a = in.f();
              const float u = in.f();
              const float u_path = in.f();
              return Words()
                  .f(thermal.reflectance)
                  .f(thermal.transmittance)
                  .f(thermal.absorptance)
                  .f(core::scattered_sun_radiance(c, e, cosine, tm, ts))
                  .i(core::scatter_event_side(core::SurfaceOptics{r, t, a}, u))
                  .f(core::exponential_free_path(u_path, in.f()))
                  .row;
          },
          "xxxfxf", {8, 0});
}

// Seeds the two named streams from signed 64-bit indices and compares the generator before any
// draw. State and increment make up the whole generator, so equal words mean equal sequences.
TEST_F(GlslTwins, NamedRandomStreams) {
    // Indices of every sign and size, seeds that carry into the high word: the generator state after
    // seeding must match bit for bit.
    const std::int64_t indices[][3] = {{0, 0, 0}, {7, 3, 0}, {-1, 5, 2}, {1, -9, 7}, {123456789, 4242, 31},
                                       {0x7fffffffffffLL, -0x1234567890LL, 1}};
    const std::uint64_t seeds[] = {0, 17, 0xdeadbeefcafef00dull};
    std::vector<Row> inputs;
    for (const auto& i : indices) {
        for (std::uint64_t seed : seeds) {
            // The signed indices are stored as unsigned words without a change of bits and turned
            // back in the C++ function.
            inputs.push_back(Words()
                                 .u64(static_cast<std::uint64_t>(i[0]))
                                 .u64(static_cast<std::uint64_t>(i[1]))
                                 .u64(static_cast<std::uint64_t>(i[2]))
                                 .u64(seed)
                                 .row);
        }
    }
    check(TWIN_RANDOM_STREAMS, inputs,
          [](Reader in) {
              const auto a = static_cast<std::int64_t>(in.u64());
              const auto b = static_cast<std::int64_t>(in.u64());
              const auto c = static_cast<std::int64_t>(in.u64());
              const std::uint64_t seed = in.u64();
              const phys::Pcg32 element = core::element_stream(a, b);
              const phys::Pcg32 leaf = core::leaf_sample_stream(a, b, c, seed);
              return Words().u64(element.state).u64(element.inc).u64(leaf.state).u64(leaf.inc).row;
          },
          "xxxxxxxx", {0, 0});
}

// ---------------------------------------------------------------------------------------------------
// transport steps

namespace {

// Medium id in the upper 16 bits and instance id in the lower: medium 2, instance 9 is 0x00020009.
// Ids are cut to 16 bits, so a medium of -1 comes back from unpacked_list() as 65535, which is
// beyond the media count rather than below zero.
std::uint32_t packed_entry(std::int32_t medium, std::int32_t instance) {
    return (static_cast<std::uint32_t>(medium) << 16) | (static_cast<std::uint32_t>(instance) & 0xffffu);
}

// Nine words: the count and eight packed entries. Slots past the count are written as 0, because
// what a list keeps there after a removal is not part of its meaning.
Words& put_list(Words& out, const core::ActiveMediumList& list) {
    out.i(list.count);
    for (int k = 0; k < 8; ++k) out.u(k < list.count ? packed_entry(list.medium_ids[k], list.instance_ids[k]) : 0u);
    return out;
}

// Reads the count and a fixed number of packed entries. The path lengths keep their defaults;
// callers that need them read them from later words. `entries` must be at least as large as a
// count that will be used.
core::ActiveMediumList unpacked_list(Reader& in, int entries) {
    core::ActiveMediumList list;
    list.count = in.i();
    for (int k = 0; k < entries; ++k) {
        const std::uint32_t word = in.u();
        list.medium_ids[k] = static_cast<std::int32_t>(word >> 16);
        list.instance_ids[k] = static_cast<std::int32_t>(word & 0xffffu);
    }
    return list;
}

// Writes the first `entries` slots whatever the count is, unlike put_list(). The fixed length
// keeps the words behind the list in place; three are enough for the three media of slab_scene().
Words& put_entries(Words& out, const core::ActiveMediumList& list, int entries) {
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

// Stands in for a ray tracer on both sides. The scene lives in the spectral table: word 0 is the
// number of planes, plane k has z, material, instance and facing from 1 + 4k, and behind the
// planes come the number of materials and a medium id for each.
struct PlaneScene {
    const Tables& tables;
    std::int32_t repetitions = 0;
    float x = 0.0f;
    float y = 0.0f;
    std::int32_t count = 0;

    // Goes through the planes and keeps the nearest hit within the traceable range. On equal
    // distances the earlier plane stays, since a later one has to be strictly nearer; the device
    // must follow the same rule for coinciding planes.
    PlaneHit closest(Vec3 o, Vec3 d) const {
        PlaneHit best;
        best.t = core::kTransportFar;
        const auto planes = static_cast<int>(tables.spectral[0]);
        for (int k = 0; k < planes; ++k) {
            // A horizontal ray never meets a horizontal plane, and the division below would give
            // an infinity or NaN.
            if (d.z == 0.0f) continue;
            const float t = (tables.spectral[1 + 4 * k] - o.z) / d.z;
            // Written as a negated test so that a NaN distance is rejected too.
            if (!(t >= core::kTransportNear && t <= core::kTransportFar) || (best.hit && !(t < best.t))) continue;
            best.hit = 1;
            best.t = t;
            phys::store_vec3(o + t * d, best.position);
            best.material_id = static_cast<std::int32_t>(tables.spectral[2 + 4 * k]);
            best.instance_id = static_cast<std::int32_t>(tables.spectral[3 + 4 * k]);
            // A hit counts as on the back when the ray runs along the facing. The ground faces up
            // with 1: a ray with d.z = -1 gives -1 and meets the front, and one from below meets
            // the back.
            best.is_back_face = d.z * tables.spectral[4 + 4 * k] > 0.0f ? 1 : 0;
        }
        return best;
    }
    // Any plane between the near limit and t_far blocks; the order of the planes does not matter,
    // so the first one found ends the search.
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
        // Position of the material map behind the planes. With seven planes it is 1 + 28 = 29,
        // where the number of materials stands; the medium of material m follows at 30 + m.
        const auto map = 1 + 4 * static_cast<std::size_t>(tables.spectral[0]);
        if (material_id < 0 || material_id >= static_cast<std::int32_t>(tables.spectral[map])) return -1;
        return static_cast<std::int32_t>(tables.spectral[map + 1 + static_cast<std::size_t>(material_id)]);
    }
    // An id outside the scene's media has orientation 0, neither outward (1) nor inward (-1).
    std::int32_t medium_orientation(std::int32_t medium) const {
        return medium >= 0 && medium < count ? tables.media[static_cast<std::size_t>(medium)].orientation : 0;
    }
    const media::OpticalTurbidMedium* media() const { return tables.media.data(); }
    std::int32_t media_count() const { return count; }
    media::RepetitiveConfig tiling() const { return {repetitions, x, y}; }
};

// Reads the four tiling and media words of a record, in the order repetitions, x size, y size,
// media count. The tables are kept by reference and must outlive the scene.
PlaneScene plane_scene(const Tables& tables, Reader& in) {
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
Tables slab_scene(bool roof) {
    // Works on a copy of the shared media, since it turns medium 2 around.
    Tables t = shared_media();
    t.media[2].orientation = -1;
    const float planes[][4] = {{0.0f, 0, 0, 1},   {1.0f, 1, 1, -1}, {2.0f, 1, 1, 1},  {1.5f, 2, 2, -1},
                               {3.0f, 2, 2, 1},   {3.5f, 3, 3, 1},  {4.5f, 3, 3, -1}, {6.0f, 0, 4, -1}};
    const int count = roof ? 8 : 7;
    t.spectral = {static_cast<float>(count)};
    for (int k = 0; k < count; ++k) t.spectral.insert(t.spectral.end(), planes[k], planes[k] + 4);
    // The material map: four materials, of which 0 bounds nothing and 1, 2 and 3 bound media 0, 1
    // and 2. Ground and roof both use material 0, so they stop a ray as surfaces.
    t.spectral.insert(t.spectral.end(), {4.0f, -1.0f, 0.0f, 1.0f, 2.0f});
    return t;
}

}  // namespace

// Replays the same short programs of list operations on both sides and compares both lists at the
// end, the result of each operation, and a search in list A.
TEST_F(GlslTwins, MediaTrackedAlongTheCameraRay) {
    // Sequences of up to ten operations: toggles of the current list A (in and out again, a ninth entry
    // refused), tracking into list B (duplicates kept once, a full list refused) and camera segments that
    // lengthen the entries of B that A holds.
    struct Op {
        std::int32_t code, medium, instance;
        float length;
    };
    const std::vector<std::vector<Op>> sequences = {
        {{0, 1, 4, 0}, {0, 2, 4, 0}, {0, 1, 4, 0}, {1, 2, 4, 0}, {1, 1, 4, 0}, {2, 0, 0, 1.5f}, {0, 3, 7, 0}},
        {{0, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 2, 0}, {0, 0, 3, 0}, {0, 0, 4, 0}, {0, 0, 5, 0}, {0, 0, 6, 0},
         {0, 0, 7, 0}, {0, 0, 8, 0}, {0, 0, 3, 0}},
        {{1, 0, 0, 0}, {1, 0, 1, 0}, {1, 0, 2, 0}, {1, 0, 3, 0}, {1, 0, 4, 0}, {1, 0, 5, 0}, {1, 0, 6, 0},
         {1, 0, 7, 0}, {1, 0, 8, 0}, {1, 0, 3, 0}},
        {{1, 2, 9, 0}, {1, 1, 9, 0}, {0, 1, 9, 0}, {2, 0, 0, 0.25f}, {0, 2, 9, 0}, {2, 0, 0, 2.0f}, {0, 1, 9, 0},
         {2, 0, 0, 4.0f}},
        {},
    };
    std::vector<Row> inputs;
    for (const auto& ops : sequences) {
        for (std::uint32_t query : {packed_entry(1, 4), packed_entry(2, 9), packed_entry(0, 3)}) {
            Words w;
            w.i(static_cast<std::int32_t>(ops.size()));
            for (const Op& op : ops) {
                w.i(op.code).i(op.medium);
                // The third word of an operation is a length for a camera segment and an instance
                // id otherwise; the code at its front says how to read the bits.
                if (op.code == 2) w.f(op.length);
                else w.i(op.instance);
            }
            // The query sits in word 31, behind the largest program: the count and ten operations
            // of three words use words 0 to 30. An eleventh operation would overwrite it.
            w.row[31] = query;
            inputs.push_back(w.row);
        }
    }
    check(
        TWIN_MEDIUM_LISTS, inputs,
        [](Reader in) {
            core::ActiveMediumList a;
            core::ActiveMediumList b;
            std::uint32_t results = 0;
            const std::int32_t count = in.i();
            // Applies the operations in order: code 0 changes list A, code 1 adds to list B, and
            // code 2 lengthens entries of B by what A holds at that moment. The same operations in
            // another order would give other path lengths.
            for (std::int32_t k = 0; k < count; ++k) {
                const std::int32_t code = in.i();
                const std::int32_t medium = in.i();
                const std::uint32_t third = in.u();
                bool ok = true;
                if (code == 0) ok = core::toggle_active_medium(a, medium, static_cast<std::int32_t>(third));
                if (code == 1) ok = core::track_medium(b, medium, static_cast<std::int32_t>(third));
                if (code == 2) core::track_camera_segment(b, a, std::bit_cast<float>(third));
                // One bit per operation, set when it succeeded. A refusal at a full list therefore
                // shows by its position, not just by the final list.
                if (ok) results |= 1u << k;
            }
            Words out;
            out.u(results);
            put_list(out, a);
            put_list(out, b);
            // Path lengths of B in slot order, 0 past its count. The record has 1 + 9 + 9 + 8 + 1
            // = 28 words, matching the mask.
            for (int k = 0; k < 8; ++k) out.f(k < b.count ? b.path_lengths[k] : 0.0f);
            const std::uint32_t query = in.row[31];
            return out.i(core::find_active_medium(a, static_cast<std::int32_t>(query >> 16),
                                                  static_cast<std::int32_t>(query & 0xffffu)))
                .row;
        },
        std::string(19, 'x') + std::string(8, 'f') + "x", {0, 0});
}

// The total extinction of a list and the slot chosen by a uniform, for lists with ids outside the
// media, with repeated media and with no entries.
TEST_F(GlslTwins, ActiveMediumExtinctionAndSelection) {
    const Tables& tables = shared_media();
    const std::vector<std::vector<std::int32_t>> lists = {{0, 1, 2}, {2, -1, 5, 1}, {1, 1, 0, 2, 1, 0, 2, 1}, {}, {7}};
    std::vector<Row> inputs;
    for (const auto& ids : lists) {
        for (const Vec3& d : {unit(0.3f, 0.2f, 0.9f), Vec3{1, 0, 0}, unit(-0.1f, 0.5f, -0.4f)}) {
            for (float u : {0.0f, 0.2f, 0.55f, 0.93f, 1.0f}) {
                Words w;
                w.i(static_cast<std::int32_t>(ids.size()));
                // All entries carry instance 3; only the medium matters here. The -1 in the second
                // list reaches the functions as 65535, an id without extinction.
                for (std::size_t k = 0; k < 8; ++k) w.u(k < ids.size() ? packed_entry(ids[k], 3) : 0u);
                inputs.push_back(w.i(3).v(d).f(u).row);
            }
        }
    }
    // a sum of extinctions (see MediumExtinction); the slot exact away from the slot edges chosen here
    check(
        TWIN_ACTIVE_EXTINCTION, inputs,
        [&tables](Reader in) {
            // The list is read first and the direction and uniform after it. The selection sums
            // the extinctions anew on each side, so the slot does not depend on the float in word
            // 0.
            const core::ActiveMediumList list = unpacked_list(in, 8);
            const std::int32_t count = in.i();
            const Vec3 d = in.v();
            return Words()
                .f(core::active_medium_extinction(list, tables.media.data(), count, d))
                .i(core::select_active_medium(list, tables.media.data(), count, d, in.f()))
                .row;
        },
        "fx", {128, 1}, tables);
}

// Computes where a ray leaves the tile, where it enters again and whether a hit or the wall comes
// first, all from one record.
TEST_F(GlslTwins, PeriodicTileSteps) {
    // Walls ahead on either axis, a tie (the x wall wins), rays parallel to a wall, a tile without
    // size, and the choice between a hit and the wall: no crossing left, nothing hit, a hit beyond the
    // wall, a boundary hit within 5e-4 before it and a surface hit there.
    struct Case {
        float x, y;
        Vec3 o, d;
        std::int32_t repetitions, crossings;
        bool hit;
        float t;
        bool boundary;
    };
    const Vec3 oblique = unit(0.6f, -0.3f, -0.7f);
    const Case cases[] = {
        {4, 3, {1, 1, 5}, oblique, 2, 0, true, 9.0f, false},
        {4, 3, {1, 1, 5}, oblique, 2, 0, true, 1.0f, false},
        {4, 3, {1, 1, 5}, oblique, 2, 2, false, 0.0f, false},
        {4, 3, {1, 1, 5}, oblique, 2, 1, false, 0.0f, false},
        {4, 3, {3.9f, 0.2f, 1}, unit(-0.5f, 0.5f, 0.1f), 1, 0, true, 0.3f, false},
        {4, 4, {2, 2, 0}, unit(1, 1, 0), 1, 0, true, 2.828f, true},
        {4, 3, {1, 1, 0}, {0, 0, -1}, 3, 0, true, 1.0f, false},
        {4, 3, {1, 1, 0}, {0, 1, 0}, 3, 0, false, 0.0f, false},
        {0, 3, {1, 1, 0}, {1, 0, 0}, 3, 0, false, 0.0f, false},
        {4, 3, {0, 1, 0}, {-1, 0, 0}, 3, 0, true, 0.5f, false},
    };
    std::vector<Row> inputs;
    for (const Case& c : cases) {
        // The exit distance is worked out here on the C++ side only to place the hits: as given by
        // the case, 4e-4 and 6e-4 before the wall, on either side of the 5e-4 margin, and 1e-3
        // beyond it.
        const core::PeriodicExit e = core::periodic_exit_distance(media::RepetitiveConfig{c.repetitions, c.x, c.y}, c.o, c.d);
        const float near_wall[] = {c.t, e.distance - 4e-4f, e.distance - 6e-4f, e.distance + 1e-3f};
        for (float t : near_wall) {
            // Both settings of the boundary flag for each distance, so the two margins are
            // compared for boundaries and surfaces alike: 10 * 4 * 2 = 80 records.
            for (bool boundary : {c.boundary, !c.boundary}) {
                inputs.push_back(
                    Words().f(c.x).f(c.y).v(c.o).v(c.d).i(c.repetitions).i(c.crossings).b(c.hit).f(t).b(boundary).row);
            }
        }
    }
    check(
        TWIN_PERIODIC_STEPS, inputs,
        [](Reader in) {
            const float x = in.f(), y = in.f();
            const Vec3 o = in.v();
            const Vec3 d = in.v();
            const std::int32_t repetitions = in.i(), crossings = in.i();
            const media::RepetitiveConfig tiling{repetitions, x, y};
            // The exit is used three times: as output, for the point at the wall that is wrapped
            // to the opposite side, and for the decision. A wrong axis therefore shows in word 1
            // and again in words 2 to 4.
            const core::PeriodicExit e = core::periodic_exit_distance(tiling, o, d);
            const bool hit = in.b();
            const float t = in.f();
            const core::TransportStep step = core::next_transport_step(repetitions, crossings, hit, t, in.b(), e);
            return Words()
                .f(e.distance)
                .i(e.axis)
                .v(core::wrap_to_opposite_wall(tiling, o + e.distance * d, d, e.axis))
                .b(step.cross_tile)
                .f(step.distance)
                .row;
        },
        "fxfffxf", {4, 8});
}

// Moves a camera origin into the base tile. The scene's top is at 2.5, so some origins start above
// it and some below.
TEST_F(GlslTwins, EnterPeriodicTile) {
    // Camera origins inside, beside and far outside a 4 x 3 tile, above and below the scene top,
    // looking down, sideways and up; tiling off.
    std::vector<Row> inputs;
    const Vec3 origins[] = {{1, 1, 20}, {9.5f, -7.2f, 20}, {-13.1f, 4.4f, 3}, {5, 1, 1}, {-0.5f, 3.5f, 2}};
    const Vec3 ds[] = {{0, 0, -1}, unit(0.3f, -0.4f, -0.8f), unit(-0.9f, 0.2f, -0.1f), unit(0.5f, 0.5f, 0.2f)};
    // With 0 repetitions tiling is off, with 2 it is on. Two settings, five origins and four
    // directions make 40 records.
    for (std::int32_t repetitions : {0, 2}) {
        for (const Vec3& o : origins) {
            for (const Vec3& d : ds) inputs.push_back(Words().i(repetitions).f(4).f(3).f(2.5f).v(o).v(d).row);
        }
    }
    check(
        TWIN_ENTER_PERIODIC_TILE, inputs,
        [](Reader in) {
            const std::int32_t repetitions = in.i();
            const float x = in.f(), y = in.f(), top = in.f();
            const Vec3 o = in.v();
            return Words().v(core::enter_periodic_tile(media::RepetitiveConfig{repetitions, x, y}, top, o, in.v())).row;
        },
        "fff", {8, 32});
}

// The correlated transmittance from a tracked walk: a record of distances and optical depths per
// tracked medium, and the camera's list with its path lengths.
TEST_F(GlslTwins, TrackedHotspotTransmittance) {
    const Tables& tables = shared_media();
    const Vec3 sun = unit(0.3f, -0.2f, 0.9f);
    const Vec3 view = unit(-0.1f, 0.4f, 0.8f);
    struct Case {
        float depth;
        bool blocked;
        // Source-side distance and optical depth of the three tracked slots. The case data may
        // describe more slots than `ids` holds; the count decides how many belong to the list.
        std::array<float, 3> ls, tau;
        std::vector<std::int32_t> ids;
        std::array<float, 3> lv;
        Vec3 s, v;
    };
    const Case cases[] = {
        {1.2f, false, {2.0f, 1.0f, 0.5f}, {0.8f, 0.3f, 0.1f}, {0, 1, 2}, {1.0f, 2.0f, 0.5f}, sun, view},
        {1.2f, true, {2.0f, 1.0f, 0.5f}, {0.8f, 0.3f, 0.1f}, {0, 1, 2}, {1.0f, 2.0f, 0.5f}, sun, view},
        {0.9f, false, {2.0f, 0.0f, 0.5f}, {0.8f, 0.3f, 0.0f}, {0, 2, 2}, {0.0f, 2.0f, 0.5f}, sun, sun},
        {3.0f, false, {2.0f, 1.0f, 3.0f}, {1.5f, 0.3f, 1.2f}, {2, 0, 7}, {1.5f, 0.2f, 1.0f}, sun, sun},
        {0.1f, false, {2.0f, 1.0f, 3.0f}, {1.5f, 0.3f, 1.2f}, {0, 2}, {4.0f, 3.0f, 1.0f}, sun, view},
        {0.5f, false, {0.5f, 0.5f, 0.5f}, {0.2f, 0.2f, 0.2f}, {}, {1.0f, 1.0f, 1.0f}, sun, view},
    };
    std::vector<Row> inputs;
    for (const Case& c : cases) {
        Words w;
        w.f(c.depth).b(c.blocked);
        for (float x : c.ls) w.f(x);
        for (float x : c.tau) w.f(x);
        w.i(static_cast<std::int32_t>(c.ids.size()));
        // Slots past the list's count are written as 0, and the path lengths of all three slots
        // follow in any case, so the words behind them keep their place.
        for (std::size_t k = 0; k < 3; ++k) w.u(k < c.ids.size() ? packed_entry(c.ids[k], 1) : 0u);
        for (float x : c.lv) w.f(x);
        inputs.push_back(w.v(c.s).v(c.v).i(3).row);
    }
    check(
        TWIN_TRACKED_HOTSPOT, inputs,
        [&tables](Reader in) {
            core::MediumOpticalDepth record;
            record.optical_depth = in.f();
            record.blocked = in.b() ? 1 : 0;
            for (int k = 0; k < 3; ++k) record.tracked_distances[k] = in.f();
            for (int k = 0; k < 3; ++k) record.tracked_optical_depths[k] = in.f();
            // The entries come first and the path lengths are read into the list afterwards, since
            // unpacked_list() leaves them at their defaults.
            core::ActiveMediumList tracked = unpacked_list(in, 3);
            for (int k = 0; k < 3; ++k) tracked.path_lengths[k] = in.f();
            const Vec3 s = in.v();
            const Vec3 v = in.v();
            // The second word is the transmittance without correlation, from the same record. It
            // shows whether a difference lies in the optical depth or in the correlation. The last
            // read of the record is the media count.
            return Words()
                .f(core::hotspot_transmittance(tables.media.data(), in.i(), record, tracked, s, v))
                .f(core::plain_transmittance(record))
                .row;
        },
        "ff", {128, 0}, tables);
}

// Two unrelated steps share a record: the roulette with its generator, and a free path from a
// uniform and an extinction.
TEST_F(GlslTwins, RouletteAndFreePath) {
    std::vector<Row> inputs;
    const float weights[] = {0.0f, -1.0f, 0.3f, 0.95f, 2.0f, std::nanf("")};
    const float us[] = {0.0f, 0.4f, 0.99999994f, 1.0f};
    std::uint64_t seed = 7;
    for (float weight : weights) {
        for (float u : us) {
            // The extinction is 2.5 times the weight for positive weights and 0.7 otherwise, so
            // NaN and non-positive weights still come with a usable free path. Each record has a
            // new seed.
            inputs.push_back(Words().u64(seed).u64(seed * 31 + 5).f(weight).f(u).f(weight > 0.0f ? 2.5f * weight : 0.7f).row);
            ++seed;
        }
    }
    check(
        TWIN_ROULETTE_FREE_PATH, inputs,
        [](Reader in) {
            phys::Pcg32 rng = seeded(in);
            const float q = core::russian_roulette_survival(in.f(), rng);
            // Drawn after the roulette and before anything else, so it tells whether the roulette
            // took a number, for example when the weight is 0 or below.
            const std::uint32_t next = rng.next_u32();
            const float u = in.f();
            return Words().f(q).u(next).f(core::free_path_length(u, in.f())).row;
        },
        "xxf", {8, 0});
}

// Three twins on walks through the slabs: the hit or shadow through the tiles, the media around a
// point, and the optical depth towards the sky. The planes are tested with and without a roof,
// each scene with its own tables.
TEST_F(GlslTwins, EnclosingMediaAndOpticalDepthToTheSky) {
    // Origins below, inside one, two or no slab, above all, on a 1 x 1 tile or without tiling, probing
    // and looking up (steeply, obliquely, nearly horizontally) and down; with a tracked camera list and
    // without; with a roof that blocks the sky and without.
    const Vec3 origins[] = {{0.37f, 0.61f, 0.5f}, {0.37f, 0.61f, 1.2f}, {0.2f, 0.9f, 1.7f}, {0.8f, 0.1f, 2.5f},
                            {0.5f, 0.3f, 4.0f},   {0.45f, 0.55f, 5.0f}, {0.3f, 0.7f, 7.0f}};
    const Vec3 ds[] = {{0, 0, 1}, unit(0.3f, 0.2f, 0.93f), unit(-0.8f, 0.45f, 0.4f), unit(1.0f, 0.3f, 0.02f),
                       unit(0.2f, -0.1f, -0.97f)};
    for (bool roof : {false, true}) {
        const Tables tables = slab_scene(roof);
        std::vector<Row> collect;
        std::vector<Row> depth;
        for (std::int32_t repetitions : {0, 3}) {
            for (const Vec3& o : origins) {
                for (const Vec3& d : ds) {
                    // The scene of the C++ side for this record. Its six values are the same that
                    // go into the record's words, so the list collected from it belongs to the
                    // origin and direction written there.
                    const PlaneScene scene{tables, repetitions, 1.0f, 1.0f, 3};
                    collect.push_back(Words().v(o).v(d).i(repetitions).f(1).f(1).i(3).row);
                    // Collected once on the C++ side and written into the depth records. The depth
                    // twin then starts from a correct list even if the collecting twin were wrong,
                    // and each twin fails for itself.
                    const core::ActiveMediumList list = core::collect_enclosing_media(scene, o, d);
                    for (bool with_tracked : {false, true}) {
                        Words w;
                        w.v(o).v(d).i(repetitions).f(1).f(1).i(3);
                        // The same list is given twice, as the media at the start and as the
                        // tracked camera list with its three path lengths. With the flag off, the
                        // tracked words stand unused.
                        put_entries(w, list, 3).b(with_tracked);
                        put_entries(w, list, 3).f(0.6f).f(1.1f).f(0.2f);
                        depth.push_back(w.row);
                    }
                }
            }
        }
        // the hit and the occlusion through the tiles (unbounded and within 2.5): the planes' z over the
        // path's last ray, re-entry points bit for bit
        check(
            TWIN_CLOSEST_HIT_THROUGH_TILES, collect,
            [&tables](Reader in) {
                const Vec3 o = in.v();
                const Vec3 d = in.v();
                const PlaneScene scene = plane_scene(tables, in);
                // The tile is passed explicitly and equals scene.tiling(). With 0 repetitions the
                // walk is a single ray; otherwise it enters again at the opposite wall up to that
                // many times.
                const PlaneHit hit = core::closest_hit_through_tiles(scene, {scene.repetitions, scene.x, scene.y}, o, d);
                return Words()
                    .b(hit.hit != 0)
                    .f(hit.t)
                    .f(hit.position[0])
                    .f(hit.position[1])
                    .f(hit.position[2])
                    .i(hit.material_id)
                    .i(hit.instance_id)
                    .b(hit.is_back_face != 0)
                    .b(core::occluded_through_tiles(scene, scene.tiling(), o, d, core::kTransportFar))
                    .b(core::occluded_through_tiles(scene, scene.tiling(), o, d, 2.5f))
                    .row;
            },
            "xffffxxxxx", {4, 1}, tables);
        // Nine words, exactly: the count and the packed entries in the order in which the probe
        // found them. The order matters, as the selection of a medium runs over the slots.
        check(
            TWIN_COLLECT_ENCLOSING_MEDIA, collect,
            [&tables](Reader in) {
                const Vec3 o = in.v();
                const Vec3 d = in.v();
                const PlaneScene scene = plane_scene(tables, in);
                Words out;
                return put_list(out, core::collect_enclosing_media(scene, o, d)).row;
            },
            "xxxxxxxxx", {0, 0}, tables);
        // sums of extinction times distance over up to 128 steps, each G lookup within 40 ulp of 1
        check(
            TWIN_MEDIUM_OPTICAL_DEPTH, depth,
            [&tables](Reader in) {
                // Not constant: the walk moves the origin along and updates the list, and both are
                // compared after it.
                Vec3 o = in.v();
                const Vec3 d = in.v();
                const PlaneScene scene = plane_scene(tables, in);
                core::ActiveMediumList list = unpacked_list(in, 3);
                const bool with_tracked = in.b();
                core::ActiveMediumList tracked = unpacked_list(in, 3);
                for (int k = 0; k < 3; ++k) tracked.path_lengths[k] = in.f();
                // A null pointer means that nothing is tracked. The tracked sums still go into the
                // record and have to match then as well.
                const core::MediumOpticalDepth record =
                    core::medium_optical_depth(scene, o, d, list, with_tracked ? &tracked : nullptr);
                Words out;
                out.f(record.optical_depth).b(record.blocked != 0);
                for (int k = 0; k < 3; ++k) out.f(record.tracked_distances[k]);
                for (int k = 0; k < 3; ++k) out.f(record.tracked_optical_depths[k]);
                out.v(o);
                // Final origin and final list, the list bit for bit: both sides have to have
                // crossed the same boundaries. 2 + 3 + 3 + 3 + 9 = 20 words.
                return put_list(out, list).row;
            },
            "fxfffffffffxxxxxxxxx", {512, 4}, tables);
    }
}

// Seeds the generator of a pixel and pass. State, increment and the first number have to agree, 5
// words.
TEST_F(GlslTwins, PixelStream) {
    // pixel indices that wrapped to negative values, passes past the first batches, 32-bit extremes
    std::vector<Row> inputs;
    for (std::int32_t pixel : {0, 1, 77, 1048575, -5, std::numeric_limits<std::int32_t>::max(),
                               std::numeric_limits<std::int32_t>::min()}) {
        for (std::int32_t pass : {0, 1, 16, 4095, 123457, std::numeric_limits<std::int32_t>::max()}) {
            // The pass index is widened with its sign and stored in two words, as the C++ function
            // takes 64 bits; the pixel stays a signed 32-bit word.
            inputs.push_back(Words().i(pixel).u64(static_cast<std::uint64_t>(static_cast<std::int64_t>(pass))).row);
        }
    }
    check(
        TWIN_PIXEL_STREAM, inputs,
        [](Reader in) {
            const std::int32_t pixel = in.i();
            phys::Pcg32 rng = phys::pixel_stream(pixel, static_cast<std::int64_t>(in.u64()));
            Words out;
            out.u64(rng.state).u64(rng.inc);
            return out.u(rng.next_u32()).row;
        },
        "xxxxx", {0, 0});
}

// ---------------------------------------------------------------------------------------------------
// LiDAR

TEST_F(GlslTwins, LidarBeamDirection) {
    // A frame, a sum and a normalisation of vectors of length ~1: relative to 1.
    std::vector<Row> inputs;
    const std::vector<Vec3> pulses = directions(20, 11);
    const float offsets[] = {-1.0f, -0.6f, 0.0f, 0.2f, 1.0f};
    const float spreads[] = {0.0f, std::tan(0.0005f), std::tan(0.05f), std::tan(0.5f)};
    for (std::size_t k = 0; k < pulses.size(); ++k) {
        for (float spread : spreads) {
            // The first offset follows k and the second changes every five pulses, so the first 25
            // pulses meet each of the 25 offset pairs once. A spread of 0 must give the pulse
            // direction for any offsets.
            const float u = offsets[k % 5];
            const float v = offsets[(k / 5 + 2) % 5];
            inputs.push_back(Words().v(pulses[k]).f(u).f(v).f(spread).row);
        }
    }
    inputs.push_back(Words().v({0.0f, 0.0f, -3.0f}).f(0.5f).f(-0.5f).f(0.1f).row);  // not of unit length
    check(TWIN_LIDAR_BEAM_DIRECTION, inputs,
          [](Reader in) {
              const Vec3 d = in.v();
              const float u = in.f();
              const float v = in.f();
              return Words().v(vorn::core::lidar_beam_direction(d, u, v, in.f())).row;
          },
          "fff", {16, 1});
}

// Compares three things for a range window: the bin of a range, the bins that a path interval
// touches, and the range that belongs to a bin.
TEST_F(GlslTwins, LidarRangeBins) {
    // Windows with their bin counts; ranges and path intervals at and around the window's ends, on
    // bin edges and centres, and outside it. Bins must match exactly.
    struct Window {
        float min_range, max_range, resolution;
    };
    const Window windows[] = {{0.0f, 100.0f, 0.15f}, {9.8f, 10.05f, 0.15f}, {2.0f, 3.0f, 1.0f}, {50.0f, 80.0f, 0.1f}};
    std::vector<Row> inputs;
    for (const Window& w : windows) {
        // The quotient is cut to an integer and one bin is added: the window from 0 to 100 at 0.15
        // gives 666 + 1 = 667 bins, and 2 to 3 at 1.0 gives 2.
        const auto n_bins = static_cast<std::int32_t>((w.max_range - w.min_range) / w.resolution) + 1;
        const float span = w.max_range - w.min_range;
        const float ranges[] = {w.min_range,         w.max_range,          w.min_range - 1e-3f,
                                w.max_range + 1e-3f, w.min_range + 0.37f * span, w.min_range + 0.5f * w.resolution,
                                w.min_range + 3.5f * w.resolution, std::nanf(""), -5.0f};
        for (std::size_t k = 0; k < std::size(ranges); ++k) {
            const float a = ranges[k];
            // The interval's other end is taken from a different place in the same list, so
            // intervals run forwards and backwards and some have a NaN or a negative end.
            const float b = ranges[(k * 4 + 3) % std::size(ranges)];
            // The remainder keeps the bin within the window, also for the windows with only two
            // bins.
            const std::int32_t bin = static_cast<std::int32_t>(k) * 7 % n_bins;
            inputs.push_back(
                Words().f(ranges[k]).f(a).f(b).f(w.min_range).f(w.max_range).f(w.resolution).i(n_bins).i(bin).row);
            // A second record per range: an interval that starts 2 before the window and ends at
            // 30 percent of it, so its first part has to be cut off. It also asks for the last
            // bin.
            inputs.push_back(Words()
                                 .f(ranges[k])
                                 .f(w.min_range - 2.0f)
                                 .f(w.min_range + 0.3f * span)
                                 .f(w.min_range)
                                 .f(w.max_range)
                                 .f(w.resolution)
                                 .i(n_bins)
                                 .i(n_bins - 1)
                                 .row);
        }
    }
    check(TWIN_LIDAR_BINS, inputs,
          [](Reader in) {
              const float range = in.f();
              const float a = in.f();
              const float b = in.f();
              const float lo = in.f();
              const float hi = in.f();
              const float resolution = in.f();
              const std::int32_t n_bins = in.i();
              const std::int32_t bin = in.i();
              // The span gives the first and last bin; how an empty interval is expressed is part
              // of what must match, since both numbers are compared exactly.
              const vorn::core::LidarBinSpan span = vorn::core::lidar_bin_span(a, b, lo, hi, resolution, n_bins);
              return Words()
                  .i(vorn::core::lidar_range_bin(range, lo, hi, resolution, n_bins))
                  .i(static_cast<std::int32_t>(span.first))
                  .i(static_cast<std::int32_t>(span.last))
                  .f(vorn::core::lidar_return_range(bin, resolution, lo))
                  .f(vorn::core::lidar_bin_centre<float>(bin, resolution, lo))
                  .row;
          },
          "xxxff", {2, 1});
}

// The factors of a LiDAR return, each as a word of its own, so that a difference can be traced to
// a single formula.
TEST_F(GlslTwins, LidarReturnedEnergy) {
    // Products and quotients of a few values (8 ulp) and exp of arguments up to 12 (3 + 2|x| ulp),
    // relative to each value itself.
    std::vector<Row> inputs;
    std::mt19937 gen(21);
    std::uniform_real_distribution<float> unit01(0.0f, 1.0f);
    for (int k = 0; k < 64; ++k) {
        // The draws come in the order written, because in a chain of calls each argument is
        // evaluated before the next call in the chain. The comments name the words as the C++
        // function reads them.
        inputs.push_back(Words()
                             .f(unit01(gen) * 0.05f)          // beam weight
                             .f(0.5f + unit01(gen))           // pulse energy
                             .f(0.01f + unit01(gen) * 0.2f)   // sensor area
                             .f(0.5f + unit01(gen) * 99.0f)   // range
                             .f(unit01(gen))                  // cosine
                             .f(-1.0f + unit01(gen) * 11.0f)  // optical depth (negative: none)
                             .f(unit01(gen) * 40.0f)          // extinction of the bins before
                             .f(0.05f + unit01(gen) * 0.5f)   // resolution
                             .f(unit01(gen) * 4.0f)           // extinction of the bin
                             .f(unit01(gen))                  // reflectance
                             .row);
    }
    // Zero weight, zero cosine and a range of 1e-6, whose square is 1e-12: the divisions by the
    // range squared are at their most extreme here.
    inputs.push_back(Words().f(0.0f).f(1.0f).f(0.1f).f(1e-6f).f(0.0f).f(0.0f).f(0.0f).f(0.15f).f(0.0f).f(0.0f).row);
    check(TWIN_LIDAR_RETURNS, inputs,
          [](Reader in) {
              namespace lc = vorn::core;
              const float weight = in.f();
              const float energy = in.f();
              const float area = in.f();
              const float range = in.f();
              const float cosine = in.f();
              const float depth = in.f();
              const float before = in.f();
              const float resolution = in.f();
              const float extinction = in.f();
              const float reflectance = in.f();
              // The weighted energy is formed first and then passed to the two return scales, as a
              // beam sample would do it.
              const float weighted = lc::lidar_weighted_energy<float>(weight, energy);
              return Words()
                  .f(weighted)
                  .f(lc::lidar_surface_return_scale(area, range, weighted, cosine))
                  .f(lc::lidar_transmittance(depth))
                  .f(lc::lidar_surface_optical_depth(before, resolution, extinction))
                  .f(lc::lidar_medium_return_scale(extinction, depth, weighted, area, resolution, range))
                  .f(lc::lidar_direct_intensity(cosine, reflectance, energy, area, range))
                  .row;
          },
          "ffffff", {32, 0});
}

// The projection for backscatter and the backscatter with density and reflectances, for types -1
// to 6 and five cosines from 0 to 1.
TEST_F(GlslTwins, LidarLeafBackscatter) {
    std::vector<Row> inputs;
    for (int type = -1; type <= 6; ++type) {
        for (float mu : {0.0f, 0.1f, 0.5f, 0.8660254f, 1.0f}) {
            // The two reflectances are equal except for type 1, where the second is 0.1, so
            // exchanging front and back shows there.
            inputs.push_back(Words().i(type).f(mu).f(0.3f + mu).f(0.45f).f(type == 1 ? 0.1f : 0.45f).row);
        }
    }
    check(TWIN_LIDAR_LEAF_BACKSCATTER, inputs,
          [](Reader in) {
              const std::int32_t type = in.i();
              const float mu = in.f();
              const float density = in.f();
              const float front = in.f();
              return Words()
                  .f(vorn::core::lidar_backscatter_projection(type, mu))
                  .f(vorn::core::lidar_leaf_backscatter(type, mu, density, front, in.f()))
                  .row;
          },
          "ff", {8, 0});
}

// Replays the events of one beam ray without a scene: the medium's backscatter, the transmittance
// to a surface, the scale of a bin, and the energy each event adds.
TEST_F(GlslTwins, LidarBeamEvents) {
    // The per-event steps of a beam ray over the media of shared_media() and a table of materials: a
    // leaf (front, back, transmittance blocks of two bands) and a soil, and no material. The C++ forms
    // scales and returns in double, the twin in float: the transmittance's exp (3 + 2x ulp), the
    // quotients of the return scales and three products, 16 ulp; the sink's bins, wavelengths and
    // the order of its adds are bit for bit.
    Tables tables = shared_media();
    // Eight values in two bands: the leaf's front, back and transmittance at 0 to 5 and the soil
    // at 6 and 7. The third material starts at 7, so its second band would be entry 8, one past
    // the end.
    tables.spectral = {0.1f, 0.2f, 0.15f, 0.25f, 0.05f, 0.08f, 0.3f, 0.35f};
    media::SurfaceMaterial leaf{};
    leaf.type = core::kMaterialDiffuseTransmitting;
    leaf.spectral_offset = 0;
    media::SurfaceMaterial soil{};
    soil.type = core::kMaterialDiffuse;
    soil.spectral_offset = 6;
    media::SurfaceMaterial beyond{};  // its values lie past the table's end
    beyond.type = core::kMaterialDiffuse;
    beyond.spectral_offset = 7;
    tables.materials = {leaf, soil, beyond};
    std::vector<Row> inputs;
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int m = 0; m < 3; ++m) {
        for (int material = -1; material < 3; ++material) {
            // One feature per case: 2 has no extinction to scatter and one wavelength, 3 looks
            // straight down, 4 has no extinction in the bin, 5 has a cosine of 1e-7, and case 1
            // returns nothing. Odd cases meet the back side.
            for (int c = 0; c < 6; ++c) {
                const bool back = c % 2 == 1;
                const float sigma = c == 2 ? 0.0f : 0.5f + u(gen);
                const Vec3 d = c == 3 ? Vec3{0, 0, -1} : unit(u(gen) - 0.5f, u(gen) - 0.5f, -u(gen));
                const float extinction = c == 4 ? 0.0f : 0.3f + u(gen);
                const float cosine = c == 5 ? 1e-7f : u(gen);
                Words w;
                w.i(m).i(material).f(sigma).v(d).i(c % 2).i(2);
                w.f(2.0f * u(gen)).f(0.25f).f(extinction).b(back).i(c).f(5.0f + 10.0f * u(gen)).f(cosine);
                w.f(u(gen)).f(u(gen)).f(0.01f).i(c == 2 ? 1 : 2).f(3.0f * u(gen)).f(1.0f).f(c == 1 ? 0.0f : u(gen));
                inputs.push_back(w.row);
            }
        }
    }
    // Takes the place of the tally that the C++ templates add to. Each add becomes three words,
    // bin, wavelength and value, in the order of the calls, so the mask also tests the order.
    struct Sink {
        Words* w;
        void add(int64_t k, int64_t l, double value) const {
            w->u(static_cast<std::uint32_t>(k)).u(static_cast<std::uint32_t>(l)).f(static_cast<float>(value));
        }
    };
    const auto cpu = [&tables](Reader in) {
        const auto& medium = tables.media[static_cast<std::size_t>(in.i())];
        const int material_id = in.i();
        // A null material stands for id -1, a medium or surface without one.
        const media::SurfaceMaterial* material =
            material_id >= 0 ? &tables.materials[static_cast<std::size_t>(material_id)] : nullptr;
        const float sigma = in.f();
        const Vec3 d = in.v();
        const int l = in.i();
        const int n_bands = in.i();
        const float before = in.f();
        const float resolution = in.f();
        const float at_bin = in.f();
        const bool back = in.b();
        const int k = in.i();
        const float range = in.f();
        const float cosine = in.f();
        const float energy = in.f();
        const float transmittance = in.f();
        const float area = in.f();
        const int wavelengths = in.i();
        const float depth = in.f();
        const float min_range = in.f();
        const float returned = in.f();
        const auto size = static_cast<std::int64_t>(tables.spectral.size());
        const float mu = core::lidar_beam_mu(d);
        Words w;
        w.f(mu).f(core::lidar_medium_backscatter(medium, material, sigma, mu, l, tables.spectral.data(), size, n_bands));
        w.f(static_cast<float>(core::lidar_surface_transmittance(before, resolution, at_bin)));
        const double scale = core::lidar_bin_return_scale(k, at_bin, depth, energy, area, resolution, min_range);
        w.f(static_cast<float>(scale));
        const Sink sink{&w};
        core::add_lidar_surface_event(material, back, k, range, cosine, energy, transmittance, area,
                                      tables.spectral.data(), size, n_bands, wavelengths, sink);
        core::add_lidar_medium_event(k, l, returned, scale, sink);
        return w.row;
    };
    // words: mu, backscatter, transmittance, scale, then up to three adds of (bin, wavelength, value)
    check(TWIN_LIDAR_BEAM_EVENTS, inputs, cpu, "ffffxxfxxfxxf", {16, 0}, tables);
}

// ---------------------------------------------------------------------------------------------------
// Media along a path

TEST_F(GlslTwins, ActiveMediumLists) {
    // Lists empty, partly filled and full; pairs listed (first, middle, last), listed with another
    // instance, and new.
    std::vector<Row> inputs;
    for (int count : {0, 1, 3, 8}) {
        for (const auto& pair : std::vector<std::array<int, 2>>{{5, 0}, {6, 1}, {5 + count - 1, count - 1}, {5, 7},
                                                                 {9, 9}}) {
            Words in;
            in.i(count);
            // Entry k holds medium 5 + k and instance k in all eight slots, whatever the count.
            // Slots past the count then carry known values, and reading one of them as an entry
            // would show.
            for (int k = 0; k < 8; ++k) in.i(5 + k);
            for (int k = 0; k < 8; ++k) in.i(k);
            for (int k = 0; k < 8; ++k) in.f(0.5f * static_cast<float>(k));
            inputs.push_back(in.i(pair[0]).i(pair[1]).row);
        }
    }
    check(TWIN_ACTIVE_MEDIUM_LIST, inputs,
          [](Reader in) {
              phys::ActiveMediumList list;
              list.count = in.i();
              for (int k = 0; k < 8; ++k) list.medium_ids[k] = in.i();
              for (int k = 0; k < 8; ++k) list.instance_ids[k] = in.i();
              for (int k = 0; k < 8; ++k) list.path_lengths[k] = in.f();
              const std::int32_t medium = in.i();
              const std::int32_t instance = in.i();
              Words out;
              // The search comes before the toggle, as the toggle changes the list. An index and a
              // success flag are followed by the new count and all 24 values of the three arrays,
              // 27 words.
              out.i(phys::find_active_medium(list, medium, instance));
              out.b(phys::toggle_active_medium(list, medium, instance)).i(list.count);
              for (int k = 0; k < 8; ++k) out.i(list.medium_ids[k]);
              for (int k = 0; k < 8; ++k) out.i(list.instance_ids[k]);
              for (int k = 0; k < 8; ++k) out.f(list.path_lengths[k]);
              return out.row;
          },
          std::string(27, 'x'), {0, 0});
}

// Asks whether the wall or the hit comes first, and wraps a point to the opposite wall, for all
// settings of the three flags.
TEST_F(GlslTwins, TileWalls) {
    std::vector<Row> inputs;
    const float distances[] = {0.5f, 1.0f, 1.0004f, 1.0006f, 2.0f};
    int k = 0;
    for (bool left : {false, true}) {
        for (bool hit : {false, true}) {
            for (bool boundary : {false, true}) {
                for (float d : distances) {
                    // The direction changes its signs in x and y from record to record, since the
                    // side a ray enters on depends on the direction in which it leaves. The axis
                    // below runs through -1, 0 and 1.
                    const Vec3 dir = k % 2 ? Vec3{-0.6f, 0.8f, 0.0f} : Vec3{0.8f, -0.6f, -0.1f};
                    inputs.push_back(Words()
                                         .b(left)
                                         .b(hit)
                                         .f(d)
                                         .b(boundary)
                                         .f(1.0f)
                                         .i(2)
                                         .f(10.0f)
                                         .f(7.5f)
                                         .v({3.0f, 10.0f, 1.0f})
                                         .v(dir)
                                         .i(k % 3 - 1)
                                         .row);
                    ++k;
                }
            }
        }
    }
    // The decision is exact and the wrapped point is compared at scale 1. The tile is 10 x 7.5, so
    // a coordinate of 10 has a limit of 10 units of 2^-23.
    check(TWIN_TILE_WALL, inputs,
          [](Reader in) {
              const bool left = in.b();
              const bool hit = in.b();
              const float d = in.f();
              const bool boundary = in.b();
              const bool first = phys::tile_wall_comes_first(left, hit, d, boundary, in.f());
              vorn::backend::RepetitiveConfig tiling;
              tiling.num_repetitions = in.i();
              tiling.scene_x_size = in.f();
              tiling.scene_y_size = in.f();
              const Vec3 point = in.v();
              const Vec3 dir = in.v();
              return Words().b(first).v(phys::wrap_to_opposite_wall(tiling, point, dir, in.i())).row;
          },
          "xfff", {0, 1});
}

// ---------------------------------------------------------------------------------------------------
// Microwave wavefront

namespace mw = vorn::microwave;

namespace {

// Three words for a drawn bin: its index, its probability and the remainder within it.
Words& put_sample(Words& out, const mw::TabulatedSample& t) { return out.i(t.bin).f(t.probability).f(t.remainder); }

// Converts between the two vector types: the tests write core vectors into records, while the
// microwave functions take their own.
mw::Vec3f vec3f(Vec3 a) { return {a.x, a.y, a.z}; }
Words& put_vec3f(Words& out, mw::Vec3f a) { return out.f(a.x).f(a.y).f(a.z); }

}  // namespace

// Reflectivities for horizontal and vertical polarisation at a cosine and a complex permittivity,
// 7 * 8 = 56 records.
TEST_F(GlslTwins, FresnelReflectivities) {
    // Soil, wood and water permittivities, conjugated as the callers pass them, lossless and barely
    // denser than air; the reflectivities (<= 1) come from a complex square root and quotients of
    // squared magnitudes, relative to 1.
    const float eps[][2] = {{5.0f, 0.5f},  {25.0f, -3.0f}, {80.0f, -20.0f}, {1.5f, 0.0f},
                            {3.0f, 1e-4f}, {1.01f, -0.02f}, {12.0f, -12.0f}};
    std::vector<Row> inputs;
    for (const auto& e : eps) {
        // Cosines from 0 to 1, close to grazing incidence as well, and one below zero that
        // incidence_cosine() and the reflectivities have to treat alike on both sides.
        for (float mu : {0.0f, 0.001f, 0.1f, 0.5f, 0.8f, 0.99f, 1.0f, -0.5f}) inputs.push_back(Words().f(mu).f(e[0]).f(e[1]).row);
    }
    check(TWIN_FRESNEL_REFLECTIVITIES, inputs,
          [](Reader in) {
              const float mu = in.f();
              const float re = in.f();
              const mw::Reflectivities g = mw::fresnel_reflectivities(mu, mw::ComplexF{re, in.f()});
              return Words().f(g.h).f(g.v).f(mw::incidence_cosine(mu)).row;
          },
          "fff", {16, 1});
}

// Positions and weights in two lookup tables: one over the cosine alone, and one over cosine and
// azimuth that closes on itself in the azimuth.
TEST_F(GlslTwins, ResponseTables) {
    std::vector<Row> inputs;
    const float mus[] = {-0.1f, 0.0f, 1e-7f, 0.3f, 0.5f, 0.6666667f, 0.999f, 1.0f, 1.2f, std::nanf("")};
    const std::int32_t rows[] = {2, 3, 17, 1025};
    std::size_t k = 0;
    for (float mu : mus) {
        for (std::int32_t r : rows) {
            // Table values that change from record to record by remainders of k: the lower from
            // 0.01 to 0.31, the upper from 0.5 to 0.9, and the weight in steps of 0.25 from 0 to
            // 1. Both ends of the interpolation occur.
            const float lower = 0.05f * static_cast<float>(k % 7) + 0.01f;
            const float upper = 0.9f - 0.1f * static_cast<float>(k % 5);
            inputs.push_back(Words().f(mu).i(r).f(lower).f(upper).f(0.25f * static_cast<float>(k % 5)).row);
            ++k;
        }
    }
    // The row index must match exactly; the weight and interpolated value may differ by two units.
    // A cosine on a row could otherwise be expressed as weight 0 of one row or weight 1 of the row
    // before.
    check(TWIN_RESPONSE_TABLE, inputs,
          [](Reader in) {
              const float mu = in.f();
              const mw::ResponseCell cell = mw::response_table_cell(mu, in.i());
              const float lower = in.f();
              const float upper = in.f();
              return Words()
                  .i(cell.row)
                  .f(cell.weight)
                  .f(mw::interpolate_response(lower, upper, in.f()))
                  .f(mw::coherent_reflectivity(lower, upper))
                  .row;
          },
          "xfff", {2, 1});

    std::vector<Row> dihedral;
    // Azimuths below 0, past a full turn and far beyond, so the wrap is tested and not only the
    // table. At 1e30 and NaN no meaningful angle is left, but both sides still have to choose the
    // same cells.
    const float azimuths[] = {0.0f, -0.0f, 0.3f, 3.1415927f, 6.2831855f, -1.0f, 9.5f, -20.0f, 1e30f, std::nanf("")};
    for (float mu : mus) {
        for (float a : azimuths) dihedral.push_back(Words().f(mu).f(a).row);
    }
    check(TWIN_DIHEDRAL_TABLE_CELL, dihedral,
          [](Reader in) {
              const float mu = in.f();
              const mw::DihedralCell c = mw::dihedral_table_cell(mu, in.f());
              return Words().i(c.row).f(c.row_weight).i(c.column).i(c.next_column).f(c.column_weight).row;
          },
          "xfxxf", {8, 1});
}

// Three formulas of a plane atmosphere: its transmissivity at a cosine, the sky's brightness, and
// a scene's brightness seen through it.
TEST_F(GlslTwins, Atmosphere) {
    // exp of arguments up to 30 (3 + 2|x| ulp), relative to the brightness scale.
    std::vector<Row> inputs;
    for (float tau : {0.0f, 0.01f, 0.5f, 3.0f}) {
        // The cosine divides the optical depth, so 0 and 0.001 lead to very large exponents, and
        // -0.7 is a ray that looks downwards.
        for (float mu : {0.0f, 0.001f, 0.1f, 0.3f, 1.0f, -0.7f}) {
            inputs.push_back(Words().f(tau).f(mu).f(293.0f).f(250.0f).f(0.8f).row);
        }
    }
    check(TWIN_ATMOSPHERE, inputs,
          [](Reader in) {
              const float tau = in.f();
              const float mu = in.f();
              const float air = in.f();
              const float scene = in.f();
              return Words()
                  .f(mw::slab_transmissivity(tau, mu))
                  .f(mw::sky_brightness(air, tau, mu))
                  .f(mw::through_atmosphere(scene, air, in.f()))
                  .row;
          },
          "fff", {64, 1});
}

// Drawing from cumulative tables, and the mapping between an angle and its bin in both directions.
TEST_F(GlslTwins, TabulatedDistributions) {
    // Normalised, unnormalised with empty bins, all empty, a single bin.
    Tables tables;
    // Four tables one after another: four normalised entries, five that rise to 5 with empty bins
    // among them, three zeros, and one single entry. `ranges` gives the first entry and count of
    // each, and last an empty range.
    tables.cosine_cdf = {0.1f, 0.3f, 0.6f, 1.0f, 0.0f, 0.0f, 2.0f, 2.0f, 5.0f, 0.0f, 0.0f, 0.0f, 0.7f};
    // Both distributions get the same numbers, so the one record tests both samplers, although
    // they are separate functions with separate buffers.
    tables.azimuth_cdf = tables.cosine_cdf;
    const std::int32_t ranges[][2] = {{0, 4}, {4, 5}, {9, 3}, {12, 1}, {0, 0}};
    std::vector<Row> inputs;
    for (const auto& range : ranges) {
        // Uniforms on the cumulative values themselves, such as 0.1 and 0.3, at both ends, and
        // outside 0 to 1 including NaN. The bin must be the same for each.
        for (float u : {0.0f, 1e-7f, 0.1f, 0.3f, 0.30000001f, 0.4f, 0.5f, 0.99999994f, 1.0f, std::nanf(""), -1.0f, 2.0f})
            inputs.push_back(Words().i(range[0]).i(range[1]).f(u).row);
    }
    const std::vector<float> table = tables.cosine_cdf;
    check(
        TWIN_TABULATED_CDF, inputs,
        [&table](Reader in) {
            const std::int32_t first = in.i();
            const std::int32_t count = in.i();
            const float u = in.f();
            Words out;
            put_sample(out, mw::sample_cosine_cdf(table.data(), first, count, u));
            put_sample(out, mw::sample_azimuth_cdf(table.data(), first, count, u));
            return out.row;
        },
        "xffxff", {8, 1}, tables);

    std::vector<Row> bins;
    for (std::int32_t count : {1, 4, 18, 90}) {
        for (float c : {-1.5f, -1.0f, -0.5f, 0.0f, 0.3f, 0.99999994f, 1.0f, std::nanf("")}) {
            for (float a : {0.0f, 1.0f, 6.2831855f, -0.5f, 13.0f}) {
                // The bin is the running number of records modulo the count, which keeps it valid
                // for the inverse mapping. Cosine and azimuth have their own words and can lie
                // outside their ranges.
                const std::int32_t bin = static_cast<std::int32_t>(bins.size()) % count;
                bins.push_back(Words().f(c).f(a).i(count).i(bin).f(0.37f).row);
            }
        }
    }
    // The first two words are bins and exact; the last two turn a bin and a remainder of 0.37 back
    // into a cosine and an azimuth.
    check(TWIN_LUT_BINS, bins,
          [](Reader in) {
              const float c = in.f();
              const float a = in.f();
              const std::int32_t count = in.i();
              const std::int32_t bin = in.i();
              const float remainder = in.f();
              return Words()
                  .i(mw::lut_cosine_bin(c, count))
                  .i(mw::lut_azimuth_bin(a, count))
                  .f(mw::lut_cosine_of(bin, remainder, count))
                  .f(mw::lut_azimuth_of(bin, remainder, count))
                  .row;
          },
          "xxff", {4, 1});
}

// Builds the polarisation vectors of a wave and the rotation of Stokes vectors between two of
// them, and compares each intermediate vector.
TEST_F(GlslTwins, PolarizationBases) {
    // Unit vectors and rotation matrices of their dot products: relative to 1.
    std::vector<Row> inputs;
    const std::vector<Vec3> ks = directions(24, 17);
    const std::vector<Vec3> ns = directions(24, 18);
    for (std::size_t k = 0; k < ks.size(); ++k) {
        // Wave and normal come from two lists of 34 with different seeds, combined by a step of 5.
        // Both lists begin with the same ten fixed directions, and the step keeps each index from
        // meeting itself.
        inputs.push_back(Words().v(ks[k]).v(ns[(k * 5 + 1) % ns.size()]).f(0.3f).f(0.7f).row);
    }
    inputs.push_back(Words().v({0, 0, -1}).v({0, 0, 1}).f(0.5f).f(0.0f).row);  // normal incidence
    inputs.push_back(Words().v(unit(1, 0, -1)).v({1, 0, 0}).f(1.0f).f(0.2f).row);
    check(TWIN_POLARIZATION, inputs,
          [](Reader in) {
              const mw::Vec3f k = vec3f(in.v());
              const mw::Vec3f n = vec3f(in.v());
              const float a_h = in.f();
              const float a_v = in.f();
              // The vectors build on one another: v is formed from h and k, and the rotation takes
              // h, v and the local h. 3 + 3 + 3 words, 16 for the matrix and 4 for the diagonal
              // make 29.
              const mw::Vec3f h = mw::polarization_h(k);
              const mw::Vec3f v = mw::polarization_v(h, k);
              const mw::Vec3f h_local = mw::local_polarization_h(n, k);
              Words out;
              put_vec3f(out, h);
              put_vec3f(out, v);
              put_vec3f(out, h_local);
              const mw::StokesMatrix m = mw::stokes_rotation(h, v, h_local);
              for (float x : m.m) out.f(x);
              float d[4];
              mw::coherent_stokes_diagonal(a_h, a_v, d);
              for (float x : d) out.f(x);
              return out.row;
          },
          std::string(29, 'f'), {16, 1});
}

// The seeds of a ray's random stream from its 32-bit index, including the largest index and 2^31.
// State and sequence are both 64-bit, four words in all.
TEST_F(GlslTwins, MicrowaveRaySeeds) {
    std::vector<Row> inputs;
    for (std::uint32_t ray : {0u, 1u, 63u, 252645135u, 252645136u, 0x80000000u, 0xffffffffu}) inputs.push_back(Words().u(ray).row);
    check(TWIN_MICROWAVE_RAY_SEED, inputs,
          [](Reader in) {
              const mw::StreamSeed seed = mw::microwave_ray_seed(in.u());
              return Words().u64(seed.state).u64(seed.sequence).row;
          },
          "xxxx", {0, 0});
}

// The distance to the next tile wall with its axis, and whether a ray can be traced at all, for
// regular and degenerate rays: 2 * 5 * 11 = 110 records.
TEST_F(GlslTwins, MicrowaveTileWalk) {
    // Origins inside, on and outside a 10 x 7.5 m tile, a degenerate tile; directions along an axis,
    // diagonal through a corner (the x wall wins the tie), within 1e-8 of an axis, of no length, not a
    // number, infinite and beyond the largest traceable coordinate.
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Vec3 origins[] = {{3.0f, 2.0f, 1.0f}, {0.0f, 7.5f, 0.0f}, {10.0f, 0.0f, 5.0f}, {-4.0f, 12.0f, 0.0f},
                            {5.0f, 3.75f, 2e18f}};
    const Vec3 dirs[] = {{1, 0, 0},  {-1, 0, 0},      {0, 1, -1},      {0.6f, 0.8f, 0.0f},   {-1, -0.75f, -1},
                         {5e-9f, 1e-9f, -1}, {0, 0, 0}, {nan, 0, -1}, {inf, 0, 0}, {3e18f, 0, 1}, {2.0f, -3.0f, 0.5f}};
    const float sizes[][2] = {{10.0f, 7.5f}, {0.0f, 7.5f}};
    std::vector<Row> inputs;
    for (const auto& size : sizes) {
        for (const Vec3& o : origins) {
            for (const Vec3& d : dirs) inputs.push_back(Words().i(2).f(size[0]).f(size[1]).v(o).v(d).row);
        }
    }
    check(TWIN_MICROWAVE_TILE_WALK, inputs,
          [](Reader in) {
              vorn::backend::RepetitiveConfig tiling;
              tiling.num_repetitions = in.i();
              tiling.scene_x_size = in.f();
              tiling.scene_y_size = in.f();
              const Vec3 origin = in.v();
              const Vec3 d = in.v();
              int32_t axis;
              // `axis` is an output of the call, so the distance is taken into a local before
              // either is written to the record.
              const float wall = mw::microwave_tile_wall(tiling, origin, d, axis);
              Vec3 direction;
              const bool valid = mw::microwave_ray_direction(origin, d, direction);
              return Words().f(wall).i(axis).b(valid).v(direction).b(mw::microwave_traceable(origin, d)).row;
          },
          "fxxfffx", {2, 1});
}

namespace {

// Row-major 4 x 4 matrices of a spread of values in [-2, 2], zeros, and a Stokes rotation.
std::vector<mw::StokesMatrix> stokes_matrices() {
    // Fourteen matrices: twelve random ones, the zero matrix at index 12 and a true Stokes
    // rotation at 13. Other tests use them as the state of a path by remainder of their index.
    std::vector<mw::StokesMatrix> out;
    std::mt19937 gen(23);
    std::uniform_real_distribution<float> value(-2.0f, 2.0f);
    for (int k = 0; k < 12; ++k) {
        mw::StokesMatrix m;
        for (float& x : m.m) x = value(gen);
        out.push_back(m);
    }
    out.push_back(mw::StokesMatrix{});
    out.push_back(mw::stokes_rotation(vec3f(unit(0, 1, 0)), vec3f(unit(1, 0, 0.3f)), vec3f(unit(0.6f, 0.8f, 0))));
    return out;
}

// Sixteen words in storage order; read_stokes() reads them back in the same order.
Words& put_stokes(Words& out, const mw::StokesMatrix& m) {
    for (float x : m.m) out.f(x);
    return out;
}

mw::StokesMatrix read_stokes(Reader& in) {
    mw::StokesMatrix m;
    for (float& x : m.m) x = in.f();
    return m;
}

}  // namespace

// Products of two matrices, the identity as a left factor, and the scaling of columns with an
// unpolarised source added.
TEST_F(GlslTwins, StokesMatrixAlgebra) {
    // Products of sums with cancellation, relative to the largest term; a product with the identity is
    // the matrix itself, bit for bit.
    const std::vector<mw::StokesMatrix> ms = stokes_matrices();
    std::vector<Row> products;
    for (std::size_t k = 0; k < ms.size(); ++k) {
        Words w;
        put_stokes(w, ms[k]);
        // The partner index 5k + 3 never equals k modulo 14, as 4k + 3 is odd, so no matrix is
        // multiplied by itself.
        products.push_back(put_stokes(w, ms[(k * 5 + 3) % ms.size()]).row);
    }
    check(TWIN_STOKES_PRODUCT, products,
          [](Reader in) {
              const mw::StokesMatrix a = read_stokes(in);
              const mw::StokesMatrix b = read_stokes(in);
              Words out;
              // Two products in one record: a times b within the tolerance, and the identity times
              // a, which has to give back a itself in every bit.
              put_stokes(out, mw::stokes_product(a, b));
              return put_stokes(out, mw::stokes_product(mw::stokes_identity(), a)).row;
          },
          std::string(16, 'f') + std::string(16, 'x'), {8, 16});

    // Column scales of a path's steps: a coherent diagonal over a choice probability near 0, 1 and
    // between, a diffuse one with zero cross terms; the emission added in kelvin.
    const float diagonals[][4] = {{0.9f, 0.8f, 0.8485281f, 0.8485281f}, {0.3f, 0.1f, 0.0f, 0.0f},
                                  {1.0f, 1.0f, 1.0f, 1.0f},              {2e-3f, 5e-4f, 1e-3f, 1e-3f}};
    std::vector<Row> columns;
    for (std::size_t k = 0; k < ms.size(); ++k) {
        for (const auto& d : diagonals) {
            for (float scale : {1.0f, 0.85f, 1e-3f, 0.5f}) {
                Words w;
                put_stokes(w, ms[k]);
                // Diagonal, scale, the four starting sums and the two emission terms. Starting
                // from values that are not zero shows that the emission is added rather than
                // stored.
                columns.push_back(w.f(d[0]).f(d[1]).f(d[2]).f(d[3]).f(scale).f(41.5f).f(-3.0f).f(0.25f).f(1.0f)
                                      .f(273.15f).f(2.725f).row);
            }
        }
    }
    check(TWIN_STOKES_COLUMNS, columns,
          [](Reader in) {
              const mw::StokesMatrix a = read_stokes(in);
              float d[4];
              for (float& x : d) x = in.f();
              const float scale = in.f();
              float sum[4];
              for (float& x : sum) x = in.f();
              const float e_h = in.f();
              Words out;
              put_stokes(out, mw::stokes_scale_columns(a, d, scale));
              // Changes `sum` in place; the scaled matrix is written before it and the four sums
              // after it, 20 words. The scale of 1024 fits sums of some hundred kelvin times
              // entries of up to 2.
              mw::add_unpolarised(sum, a, e_h, in.f());
              for (float x : sum) out.f(x);
              return out.row;
          },
          std::string(20, 'f'), {4, 1024});
}

// The matrices between the global and the local basis of a surface, and then the lookup of a
// scattering matrix by direction.
TEST_F(GlslTwins, StokesBasesAndMuellerTables) {
    // Normals and wave directions at random, at normal incidence (no plane of incidence) and grazing.
    std::vector<Row> bases;
    const std::vector<Vec3> ks = directions(20, 31);
    const std::vector<Vec3> ns = directions(20, 32);
    // Thirty pairs of a normal and a wave direction, followed by three special ones. Both matrices
    // of a pair go into one record, 32 words.
    for (std::size_t k = 0; k < ks.size(); ++k) bases.push_back(Words().v(ns[(k * 3 + 2) % ns.size()]).v(ks[k]).row);
    bases.push_back(Words().v({0, 0, 1}).v({0, 0, -1}).row);
    bases.push_back(Words().v(unit(0.2f, 0.1f, 1)).v(unit(0.2f, 0.1f, 1)).row);
    bases.push_back(Words().v({0, 0, 1}).v(unit(1, 0, 1e-6f)).row);
    check(TWIN_STOKES_BASES, bases,
          [](Reader in) {
              const Vec3 n = in.v();
              const Vec3 k = in.v();
              Words out;
              put_stokes(out, mw::local_to_global(n, k));
              return put_stokes(out, mw::global_to_local(n, k)).row;
          },
          std::string(32, 'f'), {16, 1});

    // A 3 x 4 x 5 table after one matrix of padding, each value its own position, so a wrong bin or
    // row order shows as a different number; directions up, down, level, and azimuths either side of
    // the incidence.
    Tables tables;
    // Three incidence cosines, four scattering cosines, five azimuths and 16 values each, 960
    // values behind 16 of padding.
    constexpr std::int32_t kCti = 3, kCts = 4, kDphi = 5, kFirst = 16;
    tables.mueller.resize(kFirst + kCti * kCts * kDphi * 16);
    // Each entry equals its own index, up to 975, which a float holds exactly. A failure message
    // then names the entry that was read.
    for (std::size_t k = 0; k < tables.mueller.size(); ++k) tables.mueller[k] = static_cast<float>(k);
    std::vector<Row> lookups;
    const std::vector<Vec3> dirs = directions(14, 33);
    for (std::size_t k = 0; k < dirs.size(); ++k) {
        lookups.push_back(Words().i(kCti).i(kCts).i(kDphi).i(kFirst).v(dirs[k]).v(dirs[(k * 7 + 5) % dirs.size()]).row);
    }
    // A copy for the C++ side; lut.mueller below points into it at the offset given in the record.
    const std::vector<float> mueller = tables.mueller;
    check(
        TWIN_LUT_MUELLER, lookups,
        [&mueller](Reader in) {
            mw::MicrowaveLut lut;
            lut.present = true;
            lut.n_cti = in.i();
            lut.n_cts = in.i();
            lut.n_dphi = in.i();
            lut.mueller = mueller.data() + in.i();
            const Vec3 k_i = in.v();
            const Vec3 k_s = in.v();
            Words out;
            // The matrix must match bit for bit, since it is copied from the table and not
            // calculated. The reflected direction behind it is calculated and has a tolerance.
            put_stokes(out, mw::lut_mueller(lut, k_i, k_s));
            return out.v(mw::microwave_reflect(k_i, k_s)).row;
        },
        std::string(16, 'x') + "fff", {4, 1}, tables);
}

namespace {

// A unit normal facing back along a direction, as a path's step sees the surface it meets.
Vec3 facing(Vec3 n, Vec3 dir) { return phys::dot(n, dir) < 0.0f ? n : -1.0f * n; }

}  // namespace

// Four random steps of a passive path, each compared through its new state, its direction and the
// next number of the generator.
TEST_F(GlslTwins, MicrowavePassiveSurfaceSteps) {
    // Every step draws the same numbers as the C++ (the next draw agrees) and takes the same branch.
    const std::vector<mw::StokesMatrix> ms = stokes_matrices();
    const std::uint64_t seeds[] = {7, 0x853c49e6748fea9bull, 123456789};

    // Slabs never, sometimes and always intercepting, seen steeply and at grazing incidence.
    const float taus[][2] = {{0.0f, 0.0f}, {0.1f, 0.3f}, {2.0f, 1.5f}, {200.0f, 200.0f}};
    std::vector<Row> crossings;
    for (std::size_t k = 0; k < 4; ++k) {
        for (const auto& tau : taus) {
            for (float mu : {0.05f, 0.5f, 1.0f}) {
                for (std::uint64_t seed : seeds) {
                    Words w;
                    w.u64(seed).u64(seed * 3 + 1);
                    crossings.push_back(put_stokes(w, ms[k]).f(tau[0]).f(tau[1]).f(mu).row);
                }
            }
        }
    }
    check(TWIN_VEGETATION_CROSSING, crossings,
          [](Reader in) {
              phys::Pcg32 rng = seeded(in);
              mw::StokesMatrix p = read_stokes(in);
              const float tau_h = in.f();
              const float tau_v = in.f();
              // The crossing changes the generator and the state `p`, so it runs first. Only then
              // are the matrix, the flag and the next random number written.
              const bool crossed = mw::microwave_vegetation_crossing(rng, p, tau_h, tau_v, in.f());
              Words out;
              return put_stokes(out, p).b(crossed).u(rng.next_u32()).row;
          },
          std::string(16, 'f') + "xx", {64, 4});

    // Tables of 3 x 4 incidence and scattering cosines x 5 azimuths behind padding; the middle incidence
    // row is empty (no direction) and so is one azimuth row.
    Tables tables;
    constexpr std::int32_t kCti = 3, kCts = 4, kDphi = 5;
    std::mt19937 gen(43);
    std::uniform_real_distribution<float> weight(0.05f, 1.0f);
    // Two values of padding, so that the offset in the record matters; the records name the
    // paddings 16, 2 and 1 of the three tables.
    tables.cosine_cdf = {0.0f, 0.0f};
    for (std::int32_t i = 0; i < kCti; ++i) {
        float total = 0.0f;
        // Running sums of positive weights, one row for each incidence cosine and started anew per
        // row. They are not scaled to end at 1. The middle row is all zero, which leaves nothing
        // to draw from.
        for (std::int32_t j = 0; j < kCts; ++j) tables.cosine_cdf.push_back(i == 1 ? 0.0f : (total += weight(gen)));
    }
    tables.azimuth_cdf = {0.0f};
    for (std::int32_t cell = 0; cell < kCti * kCts; ++cell) {
        float total = 0.0f;
        for (std::int32_t k = 0; k < kDphi; ++k) {
            // Cell 9 is incidence row 2 and scattering column 1, since 2 * 4 + 1 = 9. A path that
            // draws this column finds no azimuth.
            tables.azimuth_cdf.push_back(cell == 9 ? 0.0f : (total += weight(gen)));
        }
    }
    tables.mueller.assign(16, 0.0f);
    for (std::int32_t k = 0; k < kCti * kCts * kDphi * 16; ++k) tables.mueller.push_back(weight(gen));
    std::vector<Row> scatters;
    const std::vector<Vec3> dirs = directions(10, 41);
    for (std::size_t k = 0; k < dirs.size(); ++k) {
        for (std::uint64_t seed : seeds) {
            Words w;
            // The table's sizes, then the first entry of the scattering matrices, of the cosine
            // table and of the azimuth table, then the seeds. Twenty directions and three seeds
            // make 60 records.
            w.i(kCti).i(kCts).i(kDphi).i(16).i(2).i(1).u64(seed + k).u64(seed);
            scatters.push_back(put_stokes(w, ms[k % ms.size()]).v(dirs[k]).row);
        }
    }
    const Tables& t = tables;
    check(
        TWIN_LUT_SCATTER, scatters,
        [&t](Reader in) {
            mw::MicrowaveLut lut;
            lut.present = true;
            lut.n_cti = in.i();
            lut.n_cts = in.i();
            lut.n_dphi = in.i();
            lut.mueller = t.mueller.data() + in.i();
            lut.cosine_cdf = t.cosine_cdf.data() + in.i();
            lut.azimuth_cdf = t.azimuth_cdf.data() + in.i();
            phys::Pcg32 rng = seeded(in);
            mw::StokesMatrix p = read_stokes(in);
            Vec3 dir = in.v();
            // Changes the state and the direction in place. When it reports no scattering,
            // whatever it left in both still has to match.
            const bool scattered = mw::microwave_lut_scatter(lut, rng, p, dir);
            Words out;
            return put_stokes(out, p).v(dir).b(scattered).u(rng.next_u32()).row;
        },
        std::string(19, 'f') + "xx", {64, 16}, tables);

    // Sheets that reflect nothing (no draw), little and much, at steep and grazing incidence.
    const float eps[][2] = {{1.0f, 0.0f}, {5.0f, 1.0f}, {40.0f, 12.0f}};
    const std::vector<Vec3> ns = directions(4, 42);
    std::vector<Row> sheets;
    std::vector<Row> reflections;
    // Total reflectivities and their specular parts for the two polarisations: partly specular,
    // wholly specular, wholly diffuse, and no reflection.
    const float rows[][4] = {{0.3f, 0.4f, 0.1f, 0.2f}, {0.3f, 0.4f, 0.3f, 0.4f}, {0.3f, 0.4f, 0.0f, 0.0f},
                             {0.0f, 0.0f, 0.0f, 0.0f}};
    for (std::size_t k = 0; k < dirs.size(); ++k) {
        const Vec3 n = facing(ns[(k * 3 + 1) % ns.size()], dirs[k]);
        const float mu = std::fabs(phys::dot(dirs[k], n));
        // Leaves out directions that run along the surface, where the cosine is nearly 0 and
        // divides. The negated test would drop a NaN as well.
        if (!(mu > 1e-3f)) continue;
        for (std::uint64_t seed : seeds) {
            for (const auto& e : eps) {
                Words w;
                w.u64(seed).u64(k);
                put_stokes(w, ms[(k + seed) % ms.size()]);
                sheets.push_back(w.v(dirs[k]).v(n).f(mu).f(0.6f).f(e[0]).f(e[1]).row);
            }
            for (const auto& r : rows) {
                Words w;
                w.u64(seed).u64(k + 5);
                put_stokes(w, ms[(k + seed) % ms.size()]);
                reflections.push_back(w.f(r[0]).f(r[1]).f(r[2]).f(r[3]).v(n).v(dirs[k]).row);
            }
        }
    }
    // The sheet has no flag to report. The state, the direction and the next random number show
    // which of its outcomes was taken.
    check(TWIN_SHEET_SCATTER, sheets,
          [](Reader in) {
              phys::Pcg32 rng = seeded(in);
              mw::StokesMatrix p = read_stokes(in);
              Vec3 dir = in.v();
              const Vec3 n = in.v();
              const float mu = in.f();
              const float omega = in.f();
              const float eps_re = in.f();
              mw::microwave_sheet_scatter(rng, p, dir, n, mu, omega, eps_re, in.f());
              Words out;
              return put_stokes(out, p).v(dir).u(rng.next_u32()).row;
          },
          std::string(19, 'f') + "x", {64, 16});
    check(TWIN_SURFACE_REFLECTION, reflections,
          [](Reader in) {
              phys::Pcg32 rng = seeded(in);
              const mw::StokesMatrix p_local = read_stokes(in);
              const float r_h = in.f();
              const float r_v = in.f();
              const float specular_h = in.f();
              const float specular_v = in.f();
              const Vec3 n = in.v();
              const Vec3 dir = in.v();
              // Both outputs start with known values. If the surface absorbs the wave and the
              // function writes neither, the identity and a zero direction are compared.
              mw::StokesMatrix p = mw::stokes_identity();
              Vec3 next_dir{0.0f, 0.0f, 0.0f};
              const bool reflected =
                  mw::microwave_surface_reflection(rng, p_local, r_h, r_v, specular_h, specular_v, n, dir, p, next_dir);
              Words out;
              return put_stokes(out, p).v(next_dir).b(reflected).u(rng.next_u32()).row;
          },
          std::string(19, 'f') + "xx", {64, 16});
}

// Four kinds of backscatter added to a Stokes vector, and then the atmosphere's share for passive
// and active paths.
TEST_F(GlslTwins, MicrowaveActiveStepsAndAtmosphere) {
    // Clear, partly and wholly opaque vegetation in front; soil at grazing and steep incidence.
    const std::vector<mw::StokesMatrix> ms = stokes_matrices();
    const float ts[][2] = {{1.0f, 1.0f}, {0.7f, 0.4f}, {0.0f, 0.5f}};
    std::vector<Row> inputs;
    for (std::size_t k = 0; k < ms.size(); ++k) {
        for (const auto& t : ts) {
            for (float mu : {1e-3f, 0.6f}) {
                Words w;
                // Transmissivities, the four starting sums, four backscatter coefficients and the
                // incidence cosine; the matrix and five more values follow. 11 + 16 + 5 = 32
                // words.
                w.f(t[0]).f(t[1]).f(0.5f).f(-0.25f).f(0.125f).f(2.0f).f(0.04f).f(0.003f).f(0.002f).f(0.05f).f(mu);
                put_stokes(w, ms[k]);
                inputs.push_back(w.f(0.3f).f(0.8f).f(0.6f).f(0.2f).f(0.75f).row);
            }
        }
    }
    check(TWIN_ACTIVE_BACKSCATTER, inputs,
          [](Reader in) {
              const float t_h = in.f();
              const float t_v = in.f();
              float start[4];
              for (float& x : start) x = in.f();
              float sigma[4];
              for (float& x : sigma) x = in.f();
              const float mu = in.f();
              const mw::StokesMatrix m = read_stokes(in);
              const float i_h = in.f();
              const float i_v = in.f();
              const float bounce_h = in.f();
              const float bounce_v = in.f();
              const float mu_ray = in.f();
              float two_way[4];
              mw::microwave_two_way(t_h, t_v, two_way);
              Words out;
              for (float x : two_way) out.f(x);
              float sum[4];
              // Each of the four additions starts again from the same sums, so an error in one
              // does not carry over into the words of the next.
              std::copy(start, start + 4, sum);
              mw::add_soil_backscatter(sum, two_way, sigma, mu_ray, mu);
              for (float x : sum) out.f(x);
              std::copy(start, start + 4, sum);
              mw::add_vegetation_backscatter(sum, two_way, m, i_h, i_v, mu_ray);
              for (float x : sum) out.f(x);
              std::copy(start, start + 4, sum);
              mw::add_trunk_backscatter(sum, two_way, m, mu_ray);
              for (float x : sum) out.f(x);
              std::copy(start, start + 4, sum);
              mw::add_trunk_ground_backscatter(sum, two_way, mw::Reflectivities{bounce_h, bounce_v}, mu_ray);
              for (float x : sum) out.f(x);
              return out.row;
          },
          std::string(20, 'f'), {8, 32});

    // Paths that met the scene or not, looking down, level or up, through a clear to a thick atmosphere.
    std::vector<Row> paths;
    // Whether the path met the scene, its vertical direction and the optical depth: 2 * 5 * 3 = 30
    // records. A direction of exactly 0 is level, where a slant path would have no end.
    for (std::uint32_t seen : {0u, 1u}) {
        for (float z : {-1.0f, -0.3f, -1e-4f, 0.0f, 0.5f}) {
            for (float tau : {0.0f, 0.05f, 2.0f}) {
                paths.push_back(Words().u(seen).f(z).f(280.0f).f(tau).f(250.0f).f(260.0f).f(3.0f).f(-2.0f).row);
            }
        }
    }
    check(TWIN_MICROWAVE_ATMOSPHERE, paths,
          [](Reader in) {
              const bool seen = in.b();
              const float z = in.f();
              const float air = in.f();
              const float tau = in.f();
              float start[4];
              for (float& x : start) x = in.f();
              float sum[4];
              std::copy(start, start + 4, sum);
              // Passive and active form work on copies of the same start. The active one takes no
              // air temperature, as it adds no emission.
              mw::microwave_passive_atmosphere(sum, seen, z, air, tau);
              Words out;
              for (float x : sum) out.f(x);
              std::copy(start, start + 4, sum);
              mw::microwave_active_atmosphere(sum, seen, z, tau);
              for (float x : sum) out.f(x);
              return out.row;
          },
          std::string(8, 'f'), {64, 1});
}

namespace {

// The microwave scene of twin_harness.comp over a PlaneScene: a plane's material modulo 4 is its kind,
// its instance the index within the kind; materials answer with simple laws of mu.
struct MicrowavePlaneScene {
    // Wraps the planes as a scene for the microwave tracers. The kind follows from the material
    // modulo 4; by the planes used below, 0 is transparent, 1 soil, 2 vegetation and 3 a trunk.
    PlaneScene planes;
    bool closest(Vec3 point, Vec3 dir, mw::MicrowaveSurface& s) const {
        const PlaneHit hit = planes.closest(point, dir);
        if (hit.hit == 0) return false;
        s.t = hit.t;
        s.kind = hit.material_id % 4;
        s.index = hit.instance_id;
        // All surfaces have the same upward normal, whichever side is hit; turning it towards the
        // ray is left to the tracer.
        s.normal = {0.0f, 0.0f, 1.0f};
        return true;
    }
    void soil_emission(std::int32_t i, float mu, float out[4]) const {
        // Simple laws of the index and the cosine. A path that passed a wrong soil index would
        // change the first value by a whole kelvin, and a wrong cosine the last two.
        out[0] = 280.0f + static_cast<float>(i), out[1] = 270.0f, out[2] = 0.2f + 0.5f * mu, out[3] = 0.3f + 0.25f * mu;
    }
    mw::Reflectivities soil_smooth(std::int32_t, float mu) const { return {0.25f * mu, 0.125f}; }
    void soil_backscatter(std::int32_t, float mu, float out[4]) const {
        out[0] = 0.5f * mu, out[1] = 0.0625f, out[2] = 0.0625f, out[3] = 0.25f + mu;
    }
    void trunk_emission(std::int32_t, float mu, float out[4]) const {
        out[0] = 290.0f, out[1] = 285.0f, out[2] = 0.375f * mu, out[3] = 0.25f;
    }
    mw::MicrowaveVegetation vegetation(std::int32_t i) const {
        // The first value grows with the index, 0.25 for sheet 0 and 0.5 for sheet 1, so the two
        // sheets in a scene can be told apart.
        return {0.25f * static_cast<float>(i + 1), 0.5f, 0.375f, 295.0f, 5.0f, 1.5f};
    }
    mw::MicrowaveLut vegetation_lut(std::int32_t) const { return {}; }
    mw::MicrowaveLut trunk_lut(std::int32_t) const { return {}; }
    mw::Reflectivities trunk_ground(std::int32_t, std::int32_t soil, Vec3 n, Vec3 d) const {
        // Depends on the ray's z, on the soil index and on the normal, so each of the arguments
        // handed over leaves its mark on the result.
        return {0.25f * std::fabs(d.z) + static_cast<float>(soil), 0.125f * n.z};
    }
};

}  // namespace

// Traces whole paths on both sides through the same five planes. As the random numbers are the
// same, a single different branch would change the sums and the generator's next number.
TEST_F(GlslTwins, MicrowavePaths) {
    // Passive and active rays over soil at z = 0 under a transparent plane, two vegetation sheets (the
    // upper one thicker) and, in the second scene, a trunk's face, on their own and through a 1 x 1 tile
    // re-entered up to 3 times; the same random draws (the next draw agrees) and the same branches.
    // Emissions and reflectivities are sums of products through a few Stokes rotations.
    const float scenes[2][5][4] = {
        {{0.0f, 1, 0, 1}, {0.5f, 0, 0, 1}, {1.0f, 2, 0, 1}, {2.0f, 2, 1, 1}, {9.0f, 0, 0, 1}},
        {{0.0f, 1, 1, 1}, {0.5f, 0, 0, 1}, {1.0f, 2, 0, 1}, {1.5f, 3, 0, 1}, {9.0f, 0, 0, 1}}};
    const Vec3 origins[] = {{0.3f, 0.4f, 5.0f}, {0.7f, 0.2f, 1.2f}, {0.5f, 0.5f, -0.5f}};
    const Vec3 ds[] = {{0, 0, -1}, unit(0.3f, 0.2f, -0.9f), unit(0.8f, -0.5f, -0.2f), unit(0.1f, 0.2f, 1.0f),
                       {0.0f, 0.0f, 0.0f}};
    for (const auto& planes : scenes) {
        Tables tables;
        tables.spectral = {5.0f};
        for (const auto& plane : planes) tables.spectral.insert(tables.spectral.end(), plane, plane + 4);
        // Ends the scene with a material map of length 0: none of these planes bounds a turbid
        // medium.
        tables.spectral.insert(tables.spectral.end(), {0.0f});
        std::vector<Row> rays;
        std::uint64_t seed = 11;
        for (std::int32_t repetitions : {0, 3}) {
            for (const Vec3& o : origins) {
                for (const Vec3& d : ds) {
                    for (bool active : {false, true}) {
                        for (std::int32_t depth : {1, 6}) {
                            // A new seed for each ray. 2 * 3 * 5 * 2 * 2 = 120 rays per scene,
                            // with one interaction allowed or six.
                            ++seed;
                            rays.push_back(Words()
                                               .v(o)
                                               .v(d)
                                               .i(repetitions)
                                               .f(1)
                                               .f(1)
                                               .i(0)
                                               .b(active)
                                               .i(depth)
                                               .f(250.0f)
                                               .f(0.05f)
                                               .f(0.1f)
                                               .u64(seed * 0x9e3779b97f4a7c15ull)
                                               .u64(seed)
                                               .row);
                        }
                    }
                }
            }
        }
        check(TWIN_MICROWAVE_PATH, rays,
              [&tables](Reader in) {
                  const Vec3 o = in.v();
                  const Vec3 d = in.v();
                  const MicrowavePlaneScene scene{plane_scene(tables, in)};
                  const bool active = in.b();
                  const std::int32_t depth = in.i();
                  const float air_temperature = in.f();
                  const float atm_tau = in.f();
                  const float active_tau = in.f();
                  float sum[4];
                  Words out;
                  if (active) {
                      // An active path draws no random numbers, so it returns four words. The
                      // fifth stays 0 on the C++ side, and the mask demands the same of the
                      // device.
                      mw::trace_microwave_active(scene, scene.planes.tiling(), o, d, active_tau, sum);
                      return out.f(sum[0]).f(sum[1]).f(sum[2]).f(sum[3]).row;
                  }
                  phys::Pcg32 rng = seeded(in);
                  // A passive path uses the generator and reports its next number in word 4, bit
                  // for bit.
                  mw::trace_microwave_passive(scene, scene.planes.tiling(), o, d, depth, air_temperature, atm_tau, rng,
                                              sum);
                  return out.f(sum[0]).f(sum[1]).f(sum[2]).f(sum[3]).u(rng.next_u32()).row;
              },
              "ffffx", {64, 1}, tables);
    }
}

// ---------------------------------------------------------------------------------------------------
// resident Turbid workflows and joint thermo-physiology

namespace {

// A C++ double as the hi and lo words of the device's double-float.
Words& put_double(Words& w, double x) {
    // The high word is the double rounded to float, the low word what the rounding left out, again
    // as a float. For 0.1 they are about 0.1000000015 and -1.49e-9. The masks below compare the
    // two words separately.
    const float hi = static_cast<float>(x);
    return w.f(hi).f(static_cast<float>(x - static_cast<double>(hi)));
}

}  // namespace

// Absorbed radiation on both faces of sunlit and shaded leaves, in double-float on the device, and
// the test for a PAR band.
TEST_F(GlslTwins, TurbidRadiationFacesAndPar) {
    // Faces: optics summing past 1 (no absorption), no sun, a direct part larger than the mean (the
    // diffuse part clamps at 0), p at 0 and 1, and random cases. The device runs double-float, so the
    // rounded values agree to the float; the low words agree to the double-float's own precision
    // relative to the terms that cancel (at most 3000).
    std::mt19937 gen(131);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<Row> inputs;
    // The record has a ninth word that is set to 0 and not read by the C++ function.
    auto add = [&](float r, float rb, float t, float top, float bottom, float dt, float db, float p) {
        inputs.push_back(Words().f(r).f(rb).f(t).f(top).f(bottom).f(dt).f(db).f(p).f(0.0f).row);
    };
    add(0.1f, 0.1f, 0.1f, 500, 80, 400, 0, 1);
    // Front or back reflectance and transmittance add up to more than 1 in this case and the next:
    // 0.6 + 0.5 and 0.7 + 0.4. No absorbed part is left on that side.
    add(0.6f, 0.2f, 0.5f, 500, 80, 400, 10, 0.5f);
    add(0.1f, 0.7f, 0.4f, 500, 80, 400, 10, 0.5f);
    add(0.1f, 0.1f, 0.1f, 100, 80, 400, 300, 1);
    add(0.1f, 0.1f, 0.1f, 100, 80, 0, 0, 0.3f);
    add(0.0f, 0.0f, 0.0f, 0, 0, 0, 0, 0);
    for (int k = 0; k < 120; ++k) {
        add(0.7f * u(gen), 0.7f * u(gen), 0.5f * u(gen), 1500 * u(gen), 400 * u(gen), 1200 * u(gen), 100 * u(gen),
            k % 5 == 0 ? 1.0f : u(gen));
    }
    // Four doubles become eight words, high and low in turn, in the order sunlit top, sunlit
    // bottom, shaded top, shaded bottom.
    const auto cpu = [](Reader in) {
        const float r = in.f(), rb = in.f(), t = in.f(), top = in.f(), bottom = in.f(), dt = in.f(), db = in.f();
        const vorn::turbid::TurbidRadiationFaces faces =
            vorn::turbid::turbid_radiation_faces(r, rb, t, top, bottom, dt, db, in.f());
        Words w;
        put_double(w, faces.sunlit_top);
        put_double(w, faces.sunlit_bottom);
        put_double(w, faces.shaded_top);
        return put_double(w, faces.shaded_bottom).row;
    };
    // High words within a single unit of the C++ value. The call below looks at the low words,
    // where 3000 * 2^-44 is about 1.7e-10 absolute.
    check(TWIN_TURBID_RADIATION_FACES, inputs, cpu, "f-f-f-f-", {1, 0});
    check(TWIN_TURBID_RADIATION_FACES, inputs, cpu, "-f-f-f-f", {0, 0, 3000 * 0x1p-44});

    std::vector<Row> bands;
    for (float wavelength : {0.0f, 380.0f, 399.9f, 400.0f, 550.0f, 655.5f, 700.0f, 700.1f, 1650.0f}) {
        bands.push_back(Words().f(wavelength).row);
    }
    check(TWIN_TURBID_PAR, bands,
          [](Reader in) {
              const float wavelength = in.f();
              Words w;
              return Words().b(vorn::turbid::turbid_par_band(wavelength)).row;
          },
          "x", {0, 0});
}

// Puts the same energy balance through two functions: the damped update of a leaf class and the
// solve that accepts any starting temperature.
TEST_F(GlslTwins, TurbidLeafClassUpdate) {
    // The damped update and the any-start solve: starts at 0 K and below (a radiation-stage source),
    // no Newton step (limit 0; a start at 0 K with limit 1 only lands on the bound), damping 1 and
    // partial damping, and random leaves.
    std::mt19937 gen(133);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<Row> inputs;
    auto add = [&](const leaf::LeafEnergyBalanceInput& e, float damping) {
        inputs.push_back(Words()
                             .f(e.initial_temperature).f(e.absorbed_shortwave).f(e.absorbed_longwave)
                             .f(e.air_temperature).f(e.vapor_pressure).f(e.emissivity).f(e.sidedness)
                             .f(e.sensible_derivative).f(e.latent_coefficient).f(e.ground_heat).i(e.max_iterations)
                             .f(e.tolerance).f(damping).row);
    };
    leaf::LeafEnergyBalanceInput e{293.15f, 400, 350, 293.15f, 1200, 0.95f, 2, 20, 0.01f, 5, 30, 1e-4f};
    // Three starts, three step limits and two dampings, 18 records, before the 64 random ones. `e`
    // is changed in place, and its other members stay as they were set above.
    for (float start : {293.15f, 0.0f, -5.0f}) {
        for (std::int32_t limit : {0, 1, 30}) {
            e.initial_temperature = start;
            e.max_iterations = limit;
            add(e, 1.0f);
            add(e, 0.5f);
        }
    }
    for (int k = 0; k < 64; ++k) {
        leaf::LeafEnergyBalanceInput r{};
        // Every sixth random leaf starts at 0 K, where a balance written in powers of the
        // temperature has no slope from emission.
        r.initial_temperature = k % 6 == 0 ? 0.0f : 260 + 60 * u(gen);
        r.absorbed_shortwave = 900 * u(gen);
        r.absorbed_longwave = 250 + 250 * u(gen);
        r.air_temperature = 275 + 35 * u(gen);
        r.vapor_pressure = 2500 * u(gen);
        r.emissivity = 0.5f + 0.5f * u(gen);
        r.sidedness = u(gen) < 0.5f ? 1.0f : 2.0f;
        r.sensible_derivative = 40 * u(gen);
        r.latent_coefficient = 0.1f * u(gen);
        r.ground_heat = 200 * u(gen) - 100;
        r.max_iterations = static_cast<std::int32_t>(40 * u(gen));
        r.tolerance = 1e-3f + 1e-2f * u(gen);
        add(r, 0.05f + 0.95f * u(gen));
    }
    const auto cpu = [](Reader in) {
        leaf::LeafEnergyBalanceInput e{};
        e.initial_temperature = in.f();
        e.absorbed_shortwave = in.f();
        e.absorbed_longwave = in.f();
        e.air_temperature = in.f();
        e.vapor_pressure = in.f();
        e.emissivity = in.f();
        e.sidedness = in.f();
        e.sensible_derivative = in.f();
        e.latent_coefficient = in.f();
        e.ground_heat = in.f();
        e.max_iterations = in.i();
        e.tolerance = in.f();
        // The update receives the damping as the last word of the record; the solve below knows
        // nothing of it. Both get the same unchanged input `e`.
        const vorn::turbid::TurbidLeafClassUpdate c = vorn::turbid::update_turbid_leaf_class(e, in.f());
        const leaf::LeafEnergyBalanceOutput o = leaf::solve_leaf_energy_balance_from_any_start(e);
        return Words()
            .f(c.temperature).f(c.fluxes.emitted_longwave).f(c.fluxes.sensible_heat).f(c.fluxes.latent_heat)
            .u(c.converged).f(o.temperature).f(o.net_radiation).f(o.sensible_heat).f(o.latent_heat)
            .f(o.emitted_longwave).u(o.converged).row;
    };
    // Two flags exactly, two temperatures at a scale of 300 K and seven fluxes at 100 W m-2, each
    // group in a pass of its own.
    check(TWIN_TURBID_LEAF_CLASS, inputs, cpu, "----x-----x", {0, 0});
    check(TWIN_TURBID_LEAF_CLASS, inputs, cpu, "f----f", {48, 300});    // K
    check(TWIN_TURBID_LEAF_CLASS, inputs, cpu, "-fff---ffff", {48, 100});  // W m-2
}

// Two steps of a resident sample: filling the leaf model's input from its owner, and updating its
// two leaf temperatures.
TEST_F(GlslTwins, TurbidSampleSteps) {
    // The leaf-model inputs of an owner (fluorescent or not) word for word, and the damped update of a
    // sample's two leaves for active and inactive owners, with convergence tolerances that every update
    // meets or none does, so that the flag follows the Newton solves alone.
    std::mt19937 gen(167);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<Row> photosynthesis;
    for (int k = 0; k < 8; ++k) {
        // The two flags follow the low bits of k, so eight records contain each combination twice.
        // Limits and tolerances differ per record, which shows a value that is taken from the
        // wrong place.
        photosynthesis.push_back(Words()
                                     .f(30 + 60 * u(gen)).f(50 + 100 * u(gen)).f(2 * u(gen)).f(5 + 5 * u(gen))
                                     .f(0.05f * u(gen)).f(u(gen)).u(k % 2).u(k / 2 % 2).f(280 + 30 * u(gen))
                                     .f(280 + 30 * u(gen)).f(300 + 200 * u(gen)).f(u(gen)).i(1 + k).f(1e-3f * (1 + k))
                                     .row);
    }
    // All twelve words bit for bit, because the step copies and selects values. The absorbed PAR
    // and the temperature in words 0 and 1 are what it has to fill in itself.
    check(TWIN_TURBID_PHOTOSYNTHESIS_INPUT, photosynthesis,
          [](Reader in) {
              vorn::turbid::StaticPhysiologyOwner o{};
              o.vcmax25 = in.f();
              o.jmax25 = in.f();
              o.rd25 = in.f();
              o.ball_berry_slope = in.f();
              o.ball_berry_intercept = in.f();
              o.quantum_yield = in.f();
              o.active = static_cast<std::uint8_t>(in.u());
              o.fluorescent = static_cast<std::uint8_t>(in.u());
              o.temperature_sunlit = in.f();
              o.temperature_shaded = in.f();
              const float co2 = in.f(), humidity = in.f();
              const std::int32_t iterations = in.i();
              const leaf::LeafPhotosynthesisInput e =
                  vorn::turbid::turbid_photosynthesis_input(o, co2, humidity, iterations, in.f());
              return Words()
                  .f(e.apar).f(e.temperature).f(e.co2).f(e.relative_humidity).f(e.vcmax25).f(e.jmax25).f(e.rd25)
                  .f(e.ball_berry_slope).f(e.ball_berry_intercept).f(e.quantum_yield).i(e.max_iterations)
                  .f(e.tolerance).row;
          },
          "xxxxxxxxxxxx", {0, 0});

    std::vector<Row> updates;
    for (int k = 0; k < 64; ++k) {
        // Medium, instance, the active flag and the owner's parameters, then the solver's settings
        // and last the sample's radiation, temperatures and shortwave. Every fourth owner is
        // inactive.
        updates.push_back(Words()
                              .i(0).i(k % 3 - 1).u(k % 4 != 0).f(0.9f + 0.1f * u(gen)).f(k % 2 ? 1.0f : 2.0f)
                              .f(0.05f).f(1.0f).f(40 * u(gen)).f(0.1f * u(gen)).f(200 * u(gen) - 100)
                              .f(275 + 35 * u(gen)).f(2500 * u(gen)).i(10 + k % 30).f(1e-3f).f(0.2f + 0.8f * u(gen))
                              .f(k % 8 < 4 ? 0.0f : 1e9f).f(250 + 250 * u(gen)).f(k % 16 == 5 ? 0.0f : 260 + 60 * u(gen))
                              .f(260 + 60 * u(gen)).f(900 * u(gen)).f(300 * u(gen)).row);
    }
    const auto cpu = [](Reader in) {
        vorn::turbid::TurbidEnergyBalanceOwnerParameters o{};
        o.transport_medium_id = in.i();
        o.transport_instance_id = in.i();
        o.active = static_cast<std::uint8_t>(in.u());
        o.emissivity = in.f();
        o.sidedness = in.f();
        o.leaf_width = in.f();
        o.stomata_sides = in.f();
        o.sensible_derivative = in.f();
        o.latent_coefficient = in.f();
        o.ground_heat = in.f();
        vorn::turbid::TurbidEnergyBalanceSolve solve{};
        solve.air_temperature = in.f();
        solve.vapor_pressure = in.f();
        solve.newton_max_iterations = in.i();
        solve.newton_tolerance = in.f();
        solve.damping = in.f();
        solve.convergence_tolerance = in.f();
        const float longwave = in.f();
        // Reads inside braces run from left to right, so the sunlit value comes first. Arguments
        // of a function call would not promise that order.
        const float temperature[2] = {in.f(), in.f()};
        const float shortwave[2] = {in.f(), in.f()};
        // The input of the first leaf class only, formed by itself and compared exactly, so that a
        // difference in the update can be told from a difference in its input.
        const leaf::LeafEnergyBalanceInput e =
            vorn::turbid::turbid_energy_balance_input(o, solve, temperature[0], shortwave[0], longwave);
        Words w;
        w.f(e.initial_temperature).f(e.absorbed_shortwave).f(e.absorbed_longwave).f(e.air_temperature)
            .f(e.vapor_pressure).f(e.emissivity).f(e.sidedness).f(e.sensible_derivative).f(e.latent_coefficient)
            .f(e.ground_heat).i(e.max_iterations).f(e.tolerance);
        const vorn::turbid::TurbidEnergyBalanceUpdate up =
            vorn::turbid::turbid_energy_balance_update(o, solve, longwave, temperature, shortwave);
        // Four values per leaf class, then the largest change and the flag: 12 + 8 + 2 = 22 words.
        // The masks leave the change itself, word 20, to the pass in kelvin.
        for (int leaf_class = 0; leaf_class < 2; ++leaf_class) {
            w.f(up.temperature[leaf_class]).f(up.fluxes[leaf_class].emitted_longwave)
                .f(up.fluxes[leaf_class].sensible_heat).f(up.fluxes[leaf_class].latent_heat);
        }
        return w.f(up.change).b(up.converged).row;
    };
    check(TWIN_TURBID_ENERGY_BALANCE_UPDATE, updates, cpu, "xxxxxxxxxxxx---------x", {0, 0});
    check(TWIN_TURBID_ENERGY_BALANCE_UPDATE, updates, cpu, "------------f---f---f", {48, 300});    // K
    check(TWIN_TURBID_ENERGY_BALANCE_UPDATE, updates, cpu, "-------------fff-fff", {48, 100});  // W m-2
}

// Sums the emission of an owner's samples and turns it into a radiance; the formula for a single
// element is evaluated next to it.
TEST_F(GlslTwins, OwnerEmission) {
    // Owners of 0 to 3 samples (weights, sunlit fractions at 0 and 1, 0 K halves, a zero total weight) and
    // one element alone. The sums are the device's double-float, their high words the rounded doubles;
    // the radiance divides and scales once more (2 ulp).
    std::mt19937 gen(166);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<Row> inputs;
    inputs.push_back(Words().f(0.98f).u(0).row);
    inputs.push_back(Words().f(0.97f).u(1).f(1.0f).f(0.0f).f(300.0f).f(280.0f).row);
    inputs.push_back(Words().f(0.95f).u(2).f(0.25f).f(1.0f).f(310.0f).f(0.0f).f(0.0f).f(0.5f).f(290.0f).f(290.0f).row);
    inputs.push_back(Words().f(0.9f).u(1).f(0.0f).f(0.5f).f(300.0f).f(280.0f).row);
    for (int k = 0; k < 96; ++k) {
        Words w;
        const std::uint32_t n = 1 + static_cast<std::uint32_t>(k % 3);
        w.f(0.9f + 0.1f * u(gen)).u(n);
        // One to three samples of weight, sunlit fraction and two temperatures. The weights start
        // at 0.01, so the random owners have a total above 0; the case without weight stands
        // above.
        for (std::uint32_t s = 0; s < n; ++s) w.f(0.01f + u(gen)).f(u(gen)).f(250 + 80 * u(gen)).f(250 + 80 * u(gen));
        inputs.push_back(w.row);
    }
    check(TWIN_OWNER_EMISSION, inputs,
          [](Reader in) {
              const float emissivity = in.f();
              const std::uint32_t n = in.u();
              vorn::turbid::OwnerEmission e;
              float first[3] = {0, 0, 0};
              for (std::uint32_t k = 0; k < n; ++k) {
                  const float weight = in.f(), p = in.f(), sunlit = in.f(), shaded = in.f();
                  // Keeps the first sample for the element form. An owner without samples leaves
                  // the three values at 0, and the element form is then evaluated at 0 K.
                  if (k == 0) first[0] = p, first[1] = sunlit, first[2] = shaded;
                  vorn::turbid::add_owner_emission(e, emissivity, weight, p, sunlit, shaded);
              }
              return Words()
                  .f(static_cast<float>(e.emitted))
                  .f(static_cast<float>(e.weight))
                  .f(vorn::turbid::owner_emitted_radiance(e))
                  .f(vorn::turbid::element_emitted_radiance(emissivity, first[0], first[1], first[2]))
                  .row;
          },
          "ffff", {2, 0});
}

// The mean of two fourth powers and the temperature published from it, for a fraction p and two
// temperatures.
TEST_F(GlslTwins, JointPublishedTemperature) {
    // Equal halves (the temperature itself), the halves' ends p = 0 and 1, unequal halves, 0 K, and random
    // ones. The mean is the device's double-float: its high word is the rounded double, its low word agrees
    // to the double-float's precision relative to the mean (at most 2.6e10 K^4 here).
    std::mt19937 gen(165);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<Row> inputs;
    const float cases[][3] = {{0.5f, 295.0f, 295.0f}, {0.0f, 330.0f, 270.0f}, {1.0f, 330.0f, 270.0f},
                              {0.5f, 330.0f, 270.0f}, {0.3f, 0.0f, 0.0f},    {0.7f, 250.0f, 0.0f}};
    for (const auto& c : cases) inputs.push_back(Words().f(c[0]).f(c[1]).f(c[2]).row);
    for (int k = 0; k < 96; ++k) inputs.push_back(Words().f(u(gen)).f(200 + 200 * u(gen)).f(200 + 200 * u(gen)).row);
    const auto cpu = [](Reader in) {
        const float p = in.f(), sunlit = in.f(), shaded = in.f();
        Words w;
        // The mean takes words 0 and 1 as a double-float and the temperature word 2. 400 K is the
        // largest input, and its fourth power of 2.56e10 explains the 2.6e10 used for the low
        // word.
        put_double(w, vorn::joint_fourth_power_mean(p, sunlit, shaded));
        return w.f(vorn::joint_published_temperature(p, sunlit, shaded)).row;
    };
    check(TWIN_JOINT_PUBLISHED_TEMPERATURE, inputs, cpu, "f", {1, 0});
    check(TWIN_JOINT_PUBLISHED_TEMPERATURE, inputs, cpu, "-f", {0, 0, 2.6e10 * 0x1p-44});
    check(TWIN_JOINT_PUBLISHED_TEMPERATURE, inputs, cpu, "--f", {2, 0});  // K
}

// One half of a leaf, sunlit or shaded, through a complete step of the coupled solve with its
// change and residual.
TEST_F(GlslTwins, JointHalfSolve) {
    // Farquhar and fixed-coefficient halves: bright and dark, starts at 0 K (the fixed balance's any
    // start), partial damping, previous physiology equal to and far from the new one.
    std::mt19937 gen(134);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<Row> inputs;
    for (int k = 0; k < 96; ++k) {
        // Even records use the photosynthesis model and odd ones fixed coefficients; all
        // parameters are filled in either case, so a half that reads the wrong set still finds
        // plausible numbers and shows as a difference.
        const bool farquhar = k % 2 == 0;
        Words w;
        w.u(farquhar ? 1u : 0u).f(0.85f + 0.15f * u(gen)).f(u(gen) < 0.5f ? 1.0f : 2.0f).f(40 * u(gen))
            .f(0.05f * u(gen)).f(60 * u(gen) - 20).f(0.01f + 0.1f * u(gen)).f(u(gen) < 0.5f ? 1.0f : 2.0f)
            .f(20 + 100 * u(gen)).f(40 + 150 * u(gen)).f(2 * u(gen)).f(4 + 8 * u(gen)).f(0.04f * u(gen)).f(u(gen));
        w.f(280 + 30 * u(gen)).f(200 + 600 * u(gen)).f(u(gen)).f(300 + 2000 * u(gen)).f(95 + 10 * u(gen))
            .f(0.2f + 3 * u(gen)).f(k % 3 == 0 ? 1.0f : 0.1f + 0.9f * u(gen));
        // Special values at different periods: a 0 K start every seventh record, full damping
        // every third, no light every fifth and no previous physiology every fourth. They meet in
        // changing combinations over 96 records.
        const float start = k % 7 == 1 ? 0.0f : 270 + 50 * u(gen);
        w.f(250 + 250 * u(gen)).f(start).f(700 * u(gen)).f(k % 5 == 0 ? 0.0f : 1800 * u(gen));
        w.f(k % 4 == 0 ? 0.0f : 30 * u(gen)).f(k % 4 == 0 ? 0.0f : 0.5f * u(gen));
        inputs.push_back(w.row);
    }
    const auto cpu = [](Reader in) {
        vorn::JointLeafParameters leaf{};
        leaf.farquhar = in.u();
        leaf.emissivity = in.f();
        leaf.sidedness = in.f();
        leaf.sensible_derivative = in.f();
        leaf.latent_coefficient = in.f();
        leaf.ground_heat = in.f();
        leaf.leaf_width = in.f();
        leaf.stomata_sides = in.f();
        leaf.vcmax25 = in.f();
        leaf.jmax25 = in.f();
        leaf.rd25 = in.f();
        leaf.ball_berry_slope = in.f();
        leaf.ball_berry_intercept = in.f();
        leaf.quantum_yield = in.f();
        vorn::JointMicroclimate air{};
        air.air_temperature = in.f();
        air.co2 = in.f();
        air.relative_humidity = in.f();
        air.vapor_pressure = in.f();
        air.pressure = in.f();
        air.wind_speed = in.f();
        air.damping = in.f();
        // The reads are in order although they share a statement, because each declared variable
        // is finished before the next begins.
        const float longwave = in.f(), t0 = in.f(), shortwave = in.f(), apar = in.f(), an = in.f(), gs = in.f();
        const vorn::JointHalfResult h = vorn::solve_joint_half(leaf, air, longwave, t0, shortwave, apar, an, gs);
        return Words()
            .f(h.temperature).f(h.an).f(h.gs).f(h.net_radiation).f(h.sensible_heat).f(h.latent_heat)
            .f(h.temperature_change).f(h.energy_residual).f(h.physiology_change).u(h.converged).row;
    };
    // Ten words in six passes: the flag, temperatures, assimilation, conductance, fluxes with the
    // residual, and the relative change of the physiology. A wide budget for kelvin would
    // otherwise cover errors in the small numbers.
    check(TWIN_JOINT_HALF, inputs, cpu, "---------x", {0, 0});
    check(TWIN_JOINT_HALF, inputs, cpu, "f-----f", {48, 300});  // K
    check(TWIN_JOINT_HALF, inputs, cpu, "-f", {48, 10});
    check(TWIN_JOINT_HALF, inputs, cpu, "--f", {48, 0.1});
    check(TWIN_JOINT_HALF, inputs, cpu, "---fff-f", {48, 100});  // W m-2
    check(TWIN_JOINT_HALF, inputs, cpu, "--------f", {48, 1});
}

// ---------------------------------------------------------------------------------------------------
// TurbidField cells, orientation bins and Planck radiance

namespace field = vorn::turbid;

namespace {

// Points of one box axis: the ends, outside, every 1/1024 boundary that the host quotient lands on
// exactly, the float neighbours of boundaries, and random ones.
std::vector<std::array<float, 3>> axis_cases(std::uint32_t seed) {
    // Returns triples of point, lower and upper end. Four boxes with seven special points and 240
    // others each make 988 cases; the third box has no extent, so a division by its width has
    // nothing to divide by.
    std::vector<std::array<float, 3>> out;
    const std::array<std::array<float, 2>, 4> boxes = {{{0.0f, 1.0f}, {-0.3f, 1.7f}, {2.0f, 2.0f}, {-5.5f, 13.25f}}};
    std::mt19937 gen(seed);
    for (const auto& box : boxes) {
        const float lo = box[0];
        const float hi = box[1];
        for (float p : {lo, hi, lo - 1.0f, hi + 1.0f, std::nextafter(hi, lo), -0.0f, std::nanf("")}) {
            out.push_back({p, lo, hi});
        }
        std::uniform_int_distribution<int> k(1, 1023);
        for (int i = 0; i < 60; ++i) {
            // Formed in double and rounded once, so the point is the float nearest to the k-th of
            // 1024 boundaries. Its two neighbours follow, of which one may belong to another cell.
            const float on = static_cast<float>(lo + (hi - lo) * (k(gen) / 1024.0));
            out.push_back({on, lo, hi});
            out.push_back({std::nextafter(on, -INFINITY), lo, hi});
            out.push_back({std::nextafter(on, INFINITY), lo, hi});
            out.push_back({std::uniform_real_distribution<float>(lo, hi)(gen), lo, hi});
        }
    }
    return out;
}

}  // namespace

// Cell numbers along an axis, and the Morton code that interleaves three of them, for each depth
// of the tree.
TEST_F(GlslTwins, FieldQuantisationAndMortonCodes) {
    // Integers: bit for bit, boundaries included.
    std::vector<Row> axis;
    for (const auto& c : axis_cases(31)) axis.push_back(Words().f(c[0]).f(c[1]).f(c[2]).row);
    check(TWIN_QUANTISE_AXIS, axis,
          [](Reader in) {
              const float p = in.f();
              const float lo = in.f();
              return Words().u(field::quantise_axis(p, lo, in.f())).row;
          },
          "x", {0, 0});

    std::vector<Row> codes;
    std::mt19937 gen(32);
    std::uniform_real_distribution<float> u(-1.0f, 2.0f);
    // All depths from 0 to the deepest, forty points each. At depth 0 the whole box is a single
    // cell.
    for (std::uint32_t depth = 0; depth <= field::turbid_field_max_depth; ++depth) {
        for (int i = 0; i < 40; ++i) {
            const Vec3 lo{-0.5f, 0.0f, 1.0f};
            const Vec3 hi{1.5f, 0.25f, 9.0f};
            // Every fourth point is the centre of the box, where the first halving on each axis
            // lies exactly on the point. The others run from one box width below to one above, so
            // about two thirds on each axis fall outside.
            const Vec3 p = i % 4 == 0 ? Vec3{0.5f, 0.125f, 5.0f} : Vec3{u(gen) * 2 - 0.5f, u(gen) / 4, u(gen) * 8 + 1};
            codes.push_back(Words().v(p).v(lo).v(hi).u(depth).row);
        }
    }
    // The code is a 64-bit number in two words. Point and box are handed over as arrays of three,
    // which is why the vectors are unpacked.
    check(TWIN_MORTON_CODE, codes,
          [](Reader in) {
              const Vec3 p = in.v();
              const Vec3 lo = in.v();
              const Vec3 hi = in.v();
              const float point[3] = {p.x, p.y, p.z};
              const float a[3] = {lo.x, lo.y, lo.z};
              const float b[3] = {hi.x, hi.y, hi.z};
              return Words().u64(field::morton_code_of(point, a, b, in.u())).row;
          },
          "xx", {0, 0});
}

// Compares the bin of a normal between two methods that share no formula. That makes the edges the
// real test, so most of the normals are made to lie on an edge or next to one.
TEST_F(GlslTwins, FieldOrientationBins) {
    // The C++ bins by acos and atan2 in double; the twin by exact comparisons. Both must agree on every
    // float normal: the axes and their negations (signed zeros), values on the azimuth octant edges and
    // on the theta = pi/4 cone (Pythagorean triples) at many scales, their float neighbours, normals
    // rounded from the irrational pi/8 and 3pi/8 cones, and random ones.
    std::vector<std::array<float, 3>> normals = {
        {0, 0, 1},  {0, 0, -2},  {-0.0f, 0.0f, -1}, {1, 0, 0},   {-1, 0, 0},  {0, 1, 0},  {0, -1, 0},
        {0, 0, 0},  {-0.0f, -0.0f, 0}, {1, 0, -0.0f}, {-1, -0.0f, 0}, {0, -1, -0.0f}, {3, 4, 5}, {-3, 4, -5},
        {5, 12, 13}, {12, -5, -13}, {1, 0, 1},  {0, 2, 2},   {-7, 0, 7},  {20, 21, 29}, {1e-20f, 0, 1e-20f}};
    const float scales[] = {1.0f, 0.1f, 3.7f, 1e-15f, 1e15f, 0.3333333f};
    for (float s : scales) {
        for (int sx : {-1, 0, 1}) {
            for (int sy : {-1, 0, 1}) {
                // Signs of -1, 0 and 1 for x and y place the normals on the axes and diagonals, at
                // four heights of either sign. The factor s runs from 1e-15 to 1e15, as a normal's
                // length must not change its bin.
                for (float z : {0.3f, -0.3f, 2.0f, 0.0f}) normals.push_back({sx * s, sy * s, z * s});
                normals.push_back({3 * sx * s, 4 * sy * s, 5 * s});
                // The neighbour of the exact triple towards 0, so the normal leaves the cone by a
                // single rounding step.
                normals.push_back({std::nextafter(3 * s, 0.0f) * sx, 4 * sy * s, -5 * s});
                normals.push_back({sx * s, sy * s, std::sqrt(2.0f) * s});
            }
        }
    }
    std::mt19937 gen(33);
    std::normal_distribution<double> g;
    const double pi = 3.14159265358979323846;
    for (int i = 0; i < 3000; ++i) {
        const double phi = std::uniform_real_distribution<double>(0, 2 * pi)(gen);
        // Cones of 22.5, 45 and 67.5 degrees in turn, with a random azimuth and length. Odd i
        // turns the normal into the lower half.
        const double theta = (i % 3 + 1) * pi / 8;  // on a cone, rounded to float
        const double r = std::exp(g(gen));
        normals.push_back({static_cast<float>(r * std::sin(theta) * std::cos(phi)),
                           static_cast<float>(r * std::sin(theta) * std::sin(phi)),
                           static_cast<float>((i % 2 ? -r : r) * std::cos(theta))});
        normals.push_back({static_cast<float>(g(gen)), static_cast<float>(g(gen)), static_cast<float>(g(gen))});
        const float a = static_cast<float>(g(gen));
        normals.push_back({a, i % 4 < 2 ? a : -a, static_cast<float>(g(gen))});  // on an octant edge
    }
    std::vector<Row> inputs;
    for (const auto& n : normals) inputs.push_back(Words().f(n[0]).f(n[1]).f(n[2]).row);
    check(TWIN_ORIENTATION_BIN, inputs,
          [](Reader in) {
              const float x = in.f();
              const float y = in.f();
              return Words().i(field::orientation_bin_of(x, y, in.f())).row;
          },
          "x", {0, 0});
}

// For a set of populated bins given as a bit mask, finds the bin closest to a normal. Two thousand
// random records and three special ones.
TEST_F(GlslTwins, FieldNearestPopulatedBin) {
    // Random normals over random sets of populated bins, a zero normal and an empty set. The two sides
    // agree unless two bins' centres are within float rounding of equally close to the normal, which
    // random normals leave unlikely below any visible rate: none here.
    std::vector<Row> inputs;
    std::mt19937 gen(34);
    std::normal_distribution<float> g;
    for (int i = 0; i < 2000; ++i) {
        // a random half of the bins, or a sparse set of one to a few
        const std::uint32_t sparse = (1u << (gen() % 32)) | (gen() & gen() & gen());
        const std::uint32_t populated = i % 3 == 0 ? static_cast<std::uint32_t>(gen()) : sparse;
        inputs.push_back(Words().f(g(gen)).f(g(gen)).f(g(gen)).u(populated).row);
    }
    // No direction but all bins populated: the answer depends on the rule for ties alone. The next
    // record has a direction but no bin to choose.
    inputs.push_back(Words().f(0).f(0).f(0).u(~0u).row);
    inputs.push_back(Words().f(0.3f).f(-0.2f).f(-0.9f).u(0).row);
    inputs.push_back(Words().f(0).f(0).f(-1).u(~0u).row);  // along an axis: bin 0 on both sides
    check(TWIN_NEAREST_POPULATED_BIN, inputs,
          [](Reader in) {
              const Vec3 n = in.v();
              const float normal[3] = {n.x, n.y, n.z};
              return Words().i(field::nearest_populated_bin(normal, in.u())).row;
          },
          "x", {0, 0});
}

// A resident observation field of two owners in the device records' order: each owner's root, then its
// cells sorted by (field_cell_key, depth), parents set; random bins, a third of them empty, and random
// sources of `bands` bands. Owner 1's root has no populated bin under a leaf that holds none either.
Tables observation_tables(std::uint32_t bands, std::mt19937& gen) {
    namespace tf = vorn::turbid;
    // Builds cells, boxes, bins and sources in the order in which the device would hold them, from
    // a generator that the caller passes and that is advanced here.
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    Tables t;
    // Clears the one-element defaults of these three tables. The two source tables keep theirs
    // until the end, where the first element is erased.
    t.observation_cells.clear();
    t.observation_bounds.clear();
    t.observation_bins.clear();
    // (code, depth) of each owner's cells: the root, three children, two grandchildren under child 3 and one
    // great-grandchild
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> tree = {
        {0, 0}, {1, 1}, {3, 1}, {6, 1}, {3u << 3, 2}, {(3u << 3) | 5u, 2}, {(((3u << 3) | 5u) << 3) | 2u, 3}};
    for (std::uint32_t owner = 0; owner < 2; ++owner) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> sorted = tree;
        // Sorts by the key of a cell and, where keys are equal, by depth, so a cell comes before
        // its first descendant. The lookup searches the cells in this order.
        std::sort(sorted.begin(), sorted.end(), [](auto a, auto b) {
            const std::uint32_t ka = tf::field_cell_key(a.first, a.second), kb = tf::field_cell_key(b.first, b.second);
            return ka < kb || (ka == kb && a.second < b.second);
        });
        // Position of the owner's first cell in the common list. Parents are stored as positions
        // in that list and not within the owner.
        const auto base = static_cast<std::uint32_t>(t.observation_cells.size());
        for (const auto& [code, depth] : sorted) {
            vorn::backend::DeviceTurbidFieldCell cell;
            cell.morton_low = code;
            cell.owner = owner;
            cell.depth = depth;
            cell.sample_count = 1;
            cell.parent = tf::field_no_cell;
            for (std::size_t k = 0; k < sorted.size(); ++k) {
                // A cell's parent has the code without its last three bits and one level less. The
                // cell at depth 3 has code 234, and 234 >> 3 = 29 is the cell (3 << 3) | 5 at
                // depth 2. The root keeps field_no_cell.
                if (depth > 0 && sorted[k] == std::pair{code >> 3, depth - 1}) cell.parent = base + static_cast<std::uint32_t>(k);
            }
            t.observation_cells.push_back(cell);
        }
        vorn::backend::DeviceTurbidFieldBounds box;
        for (int a = 0; a < 3; ++a) {
            // The boxes of the two owners differ by 3 in each axis and have different widths, 2,
            // 2.5 and 3, so an owner or an axis mixed up leads to another cell.
            box.min[a] = -1.0f + 3.0f * static_cast<float>(owner) + 0.1f * static_cast<float>(a);
            box.max[a] = box.min[a] + 2.0f + 0.5f * static_cast<float>(a);
        }
        t.observation_bounds.push_back(box);
    }
    for (std::size_t c = 0; c < t.observation_cells.size(); ++c) {
        // Leaves the root and the child with code 6 of owner 1 without any weight. A point in that
        // child climbs to the root and finds no source on the way.
        const bool empty_chain = t.observation_cells[c].owner == 1 &&
                                 (t.observation_cells[c].depth == 0 || t.observation_cells[c].morton_low == 6);
        for (std::uint32_t b = 0; b < vorn::turbid::turbid_field_bins; ++b) {
            vorn::backend::DeviceTurbidFieldBin bin;
            // A third of the bins on average has no weight. The sources are random for empty bins
            // as well, so reading an empty one gives a wrong number and not a harmless 0.
            bin.weight = empty_chain || gen() % 3 == 0 ? 0.0f : 0.1f + u(gen);
            t.observation_bins.push_back(bin);
            // Sources run over the bands fastest, then the bins, then the cells: band b of slot s
            // is at s * bands + b, in the front table as in the back table.
            for (std::uint32_t band = 0; band < bands; ++band) {
                t.observation_front.push_back(u(gen));
                t.observation_back.push_back(u(gen));
            }
        }
    }
    t.observation_front.erase(t.observation_front.begin());  // the one-element defaults
    t.observation_back.erase(t.observation_back.begin());
    // Instance 0 belongs to owner 1, instance 1 to none, instance 2 to owner 0 and instance 3 to
    // owner 1. The order differs from the owners' own, so taking the instance for the owner would
    // show.
    t.observation_instance_owner = {1, -1, 0, 1};
    return t;
}

// Looks up the source that a view of an instance sees: instance to owner, point to cell, normal to
// bin, and upwards to the parent when a cell has nothing.
TEST_F(GlslTwins, ObservedResidentSource) {
    constexpr std::uint32_t kBands = 3;
    std::mt19937 gen(46);
    const Tables tables = observation_tables(kBands, gen);
    // Points into `tables`, which must live as long as the field. The counts of cells, owners,
    // bands and instances are given next to the pointers, as they limit the lookup.
    const vorn::turbid::ObservationField field{
        tables.observation_cells.data(), tables.observation_bounds.data(), tables.observation_bins.data(),
        tables.observation_front.data(), tables.observation_back.data(), tables.observation_instance_owner.data(),
        static_cast<std::uint32_t>(tables.observation_cells.size()), 2, kBands,
        static_cast<std::uint32_t>(tables.observation_instance_owner.size())};
    std::uniform_real_distribution<float> u(-0.2f, 1.2f);
    std::normal_distribution<float> g;
    std::vector<Row> inputs;
    for (int k = 0; k < 1500; ++k) {
        const std::int32_t instance = k % 6 - 1;  // -1 to 4: outside the map at both ends, and one unmapped
        // Repeats the instance map to pick the box in which to place the point. Instances without
        // an owner use box 0, where the place does not matter.
        const int owner = instance == 0 || instance == 3 ? 1 : 0;
        const auto& box = tables.observation_bounds[static_cast<std::size_t>(owner)];
        Vec3 point;
        float* p[3] = {&point.x, &point.y, &point.z};
        // From 20 percent before the box to 20 percent behind it on each axis, so some points lie
        // outside and have to be brought to a cell at the edge.
        for (int a = 0; a < 3; ++a) *p[a] = box.min[a] + u(gen) * (box.max[a] - box.min[a]);
        Vec3 normal{g(gen), g(gen), g(gen)};
        if (k % 13 == 0) normal = Vec3{0.0f, 0.0f, k % 2 == 0 ? 1.0f : -1.0f};
        if (k % 101 == 0) normal = Vec3{0.0f, 0.0f, 0.0f};
        inputs.push_back(Words().i(instance).v(point).v(normal).u(static_cast<std::uint32_t>(k) % kBands).u(kBands)
                             .b(k % 4 == 1).row);
    }
    check(TWIN_OBSERVED_SOURCE, inputs,
          [&field](Reader in) {
              Words out;
              const int owner = vorn::turbid::observed_owner(field, in.i());
              out.i(owner);
              // Stops after one word when there is no owner, and below without the third word when
              // there is no slot. The words left out are 0 on both sides, and the mask compares
              // all three in each record.
              if (owner < 0) return out.row;
              const Vec3 p = in.v();
              const Vec3 n = in.v();
              const float point[3] = {p.x, p.y, p.z};
              const float normal[3] = {n.x, n.y, n.z};
              const int slot = vorn::turbid::observed_source_slot(field, static_cast<std::uint32_t>(owner), point, normal);
              out.i(slot);
              const std::uint32_t band = in.u();
              const std::uint32_t bands = in.u();
              if (slot >= 0) out.f(vorn::turbid::observed_source(field, slot, band, bands, in.b()));
              return out.row;
          },
          "xxx", {0, 0}, tables);
    // the cases the table reaches: no owner, no populated bin up to the root, and a source
    int outcomes[3] = {0, 0, 0};
    for (const Row& row : inputs) {
        Reader in{row};
        const int owner = vorn::turbid::observed_owner(field, in.i());
        const Vec3 p = in.v();
        const Vec3 n = in.v();
        const float point[3] = {p.x, p.y, p.z};
        const float normal[3] = {n.x, n.y, n.z};
        outcomes[owner < 0 ? 0
                           : vorn::turbid::observed_source_slot(field, static_cast<std::uint32_t>(owner), point, normal) < 0
                               ? 1
                               : 2] += 1;
    }
    EXPECT_GT(outcomes[0], 0);
    EXPECT_GT(outcomes[1], 0);
    EXPECT_GT(outcomes[2], 200);
}

// ---------------------------------------------------------------------------------------------------
// forward photons: the photon source, media transport and the steps of a path

namespace {

// Three bands: diffuse ground, RPV, two-sided leaf, sun, isotropic, parametric and directional sky.
constexpr std::int32_t kForwardBands = 3;
// Sun, isotropic, parametric and directional data follow the 3 + 12 + 9 = 24 material values:
// three sun values, three isotropic ones and three bands of ten coefficients lead to 27, 30 and
// 60. forward_tables() appends its blocks in this order and does not check the numbers.
constexpr std::int32_t kSunOffset = 24;
constexpr std::int32_t kIsoSkyOffset = 27;
constexpr std::int32_t kHwSkyOffset = 30;
constexpr std::int32_t kDirectionalSkyOffset = 60;

// A material with a type, a table offset and the first two parameters, which stay at 0 where not
// given. The leaf uses them as its sampling weights.
media::SurfaceMaterial material(std::int32_t type, std::int32_t offset, float p0 = 0.0f, float p1 = 0.0f) {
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
Tables forward_tables() {
    // Adds materials and skies to the three media. The result is also the base of
    // backward_tables(), which appends its own values behind it.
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
    // A directional table for three bands, from 0.02 to 0.2. It is the last block, so its length
    // does not move any other offset.
    for (int k = 0; k < phys::kSkyTableBandStride * kForwardBands; ++k) t.spectral.push_back(radiance(gen));
    t.materials = {material(0, 0), material(1, 3), material(13, 15, 0.6f, 0.4f), material(2, 0)};
    t.media[0].material_id = 2;
    t.media[1].material_id = 0;
    t.media[2].material_id = 7;
    t.media[1].orientation = -1;
    // One entry more than there are materials. An id of 4 has a medium here but no material, which
    // the tests use to see the two limits applied separately.
    t.material_medium_ids = {-1, 0, -1, 1, 2};
    t.layer_heights = {0.0f, 0.5f, 1.2f, 3.0f};
    return t;
}

// Built once for all tests of this section and not changed after that.
const Tables& shared_forward() {
    static const Tables tables = forward_tables();
    return tables;
}

// The pointers go to the whole tables, while the counts are read from the record. A test can thus
// shorten a table without a new buffer, and ids past the given count have to be refused. Six words
// are used.
phys::SceneTables scene_tables_of(const Tables& t, Reader& in) {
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
Words& full_scene(Words& w, std::int32_t repetitions = 2) {
    // The six words of scene_tables_of() for the full tables: four materials, three media, five
    // medium ids, then the tiling.
    return w.i(4).i(3).i(5).i(repetitions).f(4.0f).f(3.0f);
}

// Eight words: flag, distance, position, material, instance and side. The normals stay at their
// defaults; tests that need them read them from the words behind.
media::HitRecord read_hit(Reader& in) {
    media::HitRecord hit;
    hit.hit = in.b() ? 1 : 0;
    hit.t = in.f();
    phys::store_vec3(in.v(), hit.position);
    hit.material_id = in.i();
    hit.instance_id = in.i();
    hit.is_back_face = in.b() ? 1 : 0;
    return hit;
}

Words& hit_words(Words& w, bool hit, float t, Vec3 p, std::int32_t material, std::int32_t instance, bool back) {
    return w.b(hit).f(t).v(p).i(material).i(instance).b(back);
}

// One word per id, all media first and then all instances, unlike the packed form of the transport
// tests. `slots` says how many of each are in the record, whatever the count is.
phys::ActiveMediumList read_list(Reader& in, int slots) {
    phys::ActiveMediumList list;
    list.count = in.i();
    for (int k = 0; k < slots; ++k) list.medium_ids[k] = in.i();
    for (int k = 0; k < slots; ++k) list.instance_ids[k] = in.i();
    return list;
}

Words& list_words(Words& w, const phys::ActiveMediumList& list, int slots) {
    w.i(list.count);
    for (int k = 0; k < slots; ++k) w.i(list.medium_ids[k]);
    for (int k = 0; k < slots; ++k) w.i(list.instance_ids[k]);
    return w;
}

// Fills a list from medium ids and numbers the instances from 10 upwards. They cannot be mistaken
// for medium ids, so an exchange of the two would show.
phys::ActiveMediumList make_list(std::initializer_list<std::int32_t> ids) {
    phys::ActiveMediumList list;
    for (const std::int32_t id : ids) {
        list.medium_ids[list.count] = id;
        list.instance_ids[list.count] = 10 + list.count;
        ++list.count;
    }
    return list;
}

}  // namespace

// The random stream of a photon from its 64-bit index, and three small rules: the wrap into a
// tile, whether there is a sky, and whether the sun can emit.
TEST_F(GlslTwins, PhotonStreamAndSourceRules) {
    std::vector<Row> indices;
    // Indices on both sides of 2^32, where a twin that dropped the high word would repeat the
    // stream of photon 0.
    for (std::uint64_t i : {0ull, 1ull, 4294967295ull, 4294967296ull, 123456789012345ull, ~0ull})
        indices.push_back(Words().u64(i).row);
    check(TWIN_PHOTON_STREAM, indices,
          [](Reader in) {
              phys::Pcg32 rng = phys::photon_stream(in.u64());
              Words out;
              for (int k = 0; k < 4; ++k) out.u(rng.next_u32());
              return out.u64(rng.state).u64(rng.inc).row;
          },
          "xxxxxxxx", {0, 0});

    // Tile wraps of values inside, on the walls, whole tiles out and not finite; the sources' switches.
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<Row> rules;
    const float values[] = {-5.5f, -4.0f, -1e-7f, 0.0f, 2.0f, 4.0f, 4.0000005f, 9.9f, 30.25f, inf, -inf, std::nanf("")};
    const std::int32_t skies[][3] = {{-1, -1, -1}, {5, -1, -1}, {-1, 7, -1}, {-1, -1, 0}};
    const float dzs[] = {-0.5f, 0.0f, 0.005f, 0.01f, 0.8f};
    const float probs[] = {0.0f, 0.5f, 1.0f};
    std::size_t k = 0;
    for (float v : values) {
        for (float size : {4.0f, 0.1f}) {
            const auto& sky = skies[k % 4];
            // The lists of skies, sun heights and probabilities have lengths 4, 5 and 3 and
            // advance together, so the 24 records meet them in changing combinations.
            rules.push_back(Words().f(v).f(size).i(sky[0]).i(sky[1]).i(sky[2]).f(dzs[k % 5]).f(probs[k % 3]).row);
            ++k;
        }
    }
    check(TWIN_PHOTON_SOURCE_RULES, rules,
          [](Reader in) {
              const float v = in.f();
              const float size = in.f();
              // An offset of -1 means that a sky is absent. The last row of the list has an offset
              // of 0, which is a valid place in the table.
              phys::PhotonSource source;
              source.sky.sky_spectral_offset = in.i();
              source.sky.directional_sky_offset = in.i();
              source.sky.hw_sky_offset = in.i();
              source.sun_direction = {0.0f, 0.0f, in.f()};
              return Words()
                  .f(phys::wrap_into_tile(v, size))
                  .b(phys::has_sky(source.sky))
                  .b(phys::sun_can_emit(source, in.f()))
                  .row;
          },
          "fxx", {4, 4});
}

// Entry points of sunlight and skylight on a box, for an ordinary box, one without width in x and
// one without height.
TEST_F(GlslTwins, BoxEntriesOfTheSunAndTheSky) {
    std::vector<Row> sun, sky;
    std::mt19937 gen(10);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    const std::vector<Vec3> ws = directions(12, 11);
    const Vec3 boxes[][2] = {{{-1, -2, 0}, {3, 1, 2.5f}}, {{0, 0, 0}, {0, 1, 1}}, {{0, 0, 0}, {2, 2, 0}}};
    for (const auto& box : boxes) {
        // Twenty-two directions of light, among them upward ones and the axes. The uniforms are
        // drawn anew for each box and direction.
        for (const Vec3& w : ws) {
            sun.push_back(Words().v(box[0]).v(box[1]).v(w).f(u(gen)).f(u(gen)).f(u(gen)).row);
            sky.push_back(Words().v(box[0]).v(box[1]).f(u(gen)).f(u(gen)).f(u(gen)).f(u(gen)).f(u(gen)).row);
        }
        // Uniforms at exactly 0 and 1, which pick the first and the last face and the corners of a
        // face.
        sun.push_back(Words().v(box[0]).v(box[1]).v({0, 0, -1}).f(1.0f).f(0.0f).f(1.0f).row);
        sky.push_back(Words().v(box[0]).v(box[1]).f(0.0f).f(1.0f).f(0.0f).f(1.0f).f(1.0f).row);
    }
    // Position, direction and the area factor, seven words. The factor is an output of both
    // samplers and says how much light the box takes relative to its top.
    const auto entry = [](const phys::BoxEntrySample& s) { return Words().v(s.position).v(s.direction).f(s.area_factor).row; };
    // positions relative to the box size; sines and cosines of the sky direction to 2 ulp
    check(TWIN_BOX_SUN_ENTRY, sun,
          [&](Reader in) {
              const Vec3 lo = in.v(), hi = in.v(), w = in.v();
              const float a = in.f(), b = in.f();
              return entry(phys::sample_box_sun_entry(lo, hi, w, a, b, in.f()));
          },
          "fffffff", {8, 4});
    check(TWIN_BOX_SKY_ENTRY, sky,
          [&](Reader in) {
              const Vec3 lo = in.v(), hi = in.v();
              const float a = in.f(), b = in.f(), c = in.f(), d = in.f();
              return entry(phys::sample_box_sky_entry(lo, hi, a, b, c, d, in.f()));
          },
          "fffffff", {16, 4});
}

// Emits photons from each combination of sky, sun, sun probability and band, once into a tiled
// scene and once into a box: 2 * 4 * 4 * 4 * 3 = 384 records.
TEST_F(GlslTwins, EmitPhotonFromTheSunAndEachSky) {
    const Tables& tables = shared_forward();
    // sky: none, isotropic, parametric, directional (which wins over the others)
    const std::int32_t skies[][3] = {{-1, -1, -1}, {kIsoSkyOffset, -1, -1}, {kIsoSkyOffset, -1, kHwSkyOffset},
                                     {-1, kDirectionalSkyOffset, kHwSkyOffset}};
    // The third sun stands so low that its z is 0.005, and the fourth shines from below. Whether
    // the sun may emit then decides if a photon comes from the sky or not at all.
    const Vec3 suns[] = {unit(0.4f, -0.3f, 0.85f), unit(0.9f, 0.2f, 0.05f), {0.0f, 0.0f, 0.005f}, unit(0.1f, 0, -1)};
    const float probs[] = {0.0f, 0.3f, 1.0f, 2.0f};
    std::vector<Row> inputs;
    std::uint64_t index = 0;
    for (int periodic = 0; periodic < 2; ++periodic) {
        for (const auto& sky : skies) {
            for (const Vec3& sun : suns) {
                for (float prob : probs) {
                    for (int band = 0; band < 3; ++band) {
                        Words w;
                        w.v(sun).i(kSunOffset).i(sky[0]).i(sky[1]).i(sky[2]).v(unit(0.3f, 0.2f, 0.93f));
                        if (periodic) {
                            w.i(3).f(4.0f).f(3.0f);
                        } else {
                            w.i(0).f(0.0f).f(0.0f);
                        }
                        w.v({-1.0f, -0.5f, 0.0f}).v({4.5f, 3.0f, 2.2f}).f(2.5f).u64(index * 7919 + 3);
                        // Band 2 is requested with a count of 0, so the photon carries no band
                        // weights there. The other bands ask for one.
                        w.f(4.0f).f(3.0f).f(0.25f).f(prob).i(band).i(band == 2 ? 0 : 1);
                        inputs.push_back(w.row);
                        ++index;
                    }
                }
            }
        }
    }
    check(TWIN_EMIT_PHOTON, inputs,
          [&](Reader in) {
              phys::PhotonSource s;
              s.sun_direction = in.v();
              s.sun_spectral_offset = in.i();
              s.sky.sky_spectral_offset = in.i();
              s.sky.directional_sky_offset = in.i();
              s.sky.hw_sky_offset = in.i();
              phys::store_vec3(in.v(), s.sky.hw_sun_direction);
              s.tiling.num_repetitions = in.i();
              s.tiling.scene_x_size = in.f();
              s.tiling.scene_y_size = in.f();
              s.box_min = in.v();
              s.box_max = in.v();
              s.measurement_plane_height = in.f();
              const std::uint64_t photon_index = in.u64();
              const float ex = in.f(), ey = in.f(), area = in.f(), prob = in.f();
              const std::int32_t first = in.i(), count = in.i();
              double weight = 0.0;
              // The weights lie outside the photon, which holds a pointer to them. One double is
              // enough, as no record asks for more than one band.
              phys::ForwardPhoton p;
              p.band_weights = &weight;
              phys::Pcg32 rng;
              // The generator goes in without a seed of its own, and its state is compared
              // afterwards: the photon's index alone has to fix the stream, and both sides have to
              // use the same number of draws.
              const bool ok =
                  phys::emit_photon(s, tables.spectral.data(), photon_index, ex, ey, area, prob, first, count, rng, p);
              return Words()
                  .b(ok)
                  .f(static_cast<float>(weight))
                  .v(p.position)
                  .v(p.direction)
                  .f(static_cast<float>(p.power))
                  .b(p.from_sun)
                  .b(p.periodic)
                  .i(p.num_repetitions)
                  .i(p.first_band)
                  .i(p.band_count)
                  .u64(rng.state)
                  .row;
          },
          // weights: the interpolated sky in float rather than double, relative to the table's values;
          // positions relative to the tile, a lift over |w.z| near the horizon magnifying the sun's
          // rounding
          "xffffffffxxxxxxx", {64, 4}, tables);
}

// Lookups that have to refuse ids outside their tables, for materials -1 to 5, queries -1 to 3 and
// three media counts: 105 records.
TEST_F(GlslTwins, SceneTablesAndCollisionOptics) {
    const Tables& tables = shared_forward();
    std::vector<Row> inputs;
    for (std::int32_t material = -1; material <= 5; ++material) {
        for (std::int32_t query = -1; query <= 3; ++query) {
            for (std::int32_t media_count : {0, 1, 3}) {
                Words w;
                // Odd material ids come with all five medium ids and even ones with only three, so
                // id 4 lies past the shortened table and id 5 past the full one.
                w.i(4).i(media_count).i(material % 2 ? 5 : 3).i(0).f(0.0f).f(0.0f).i(material).i(query);
                inputs.push_back(w.row);
            }
        }
    }
    check(TWIN_MEDIUM_TABLES, inputs,
          [&](Reader in) {
              const phys::SceneTables scene = scene_tables_of(tables, in);
              const std::int32_t material = in.i();
              const std::int32_t query = in.i();
              const phys::CollisionOptics optics = phys::collision_optics(scene, query);
              // Turns a pointer into its place in the table and a null pointer into -1, since the
              // device answers with indices and has no pointers to compare.
              const auto index_of = [](const auto* p, const auto* base) {
                  return p == nullptr ? -1 : static_cast<std::int32_t>(p - base);
              };
              return Words()
                  .i(phys::boundary_medium(scene, material))
                  .i(index_of(phys::medium_at(scene, query), tables.media.data()))
                  .i(index_of(phys::material_at(scene, query), tables.materials.data()))
                  .i(index_of(optics.medium, tables.media.data()))
                  .i(index_of(optics.material, tables.materials.data()))
                  .row;
          },
          "xxxxx", {0, 0}, tables);
}

// Decides what happens next to a photon in a medium: a collision, a surface, a boundary or the
// wall of the tile. One record for each of the 38 directions.
TEST_F(GlslTwins, MediumEvents) {
    const Tables& tables = shared_forward();
    std::vector<Row> inputs;
    const std::vector<Vec3> ds = media_directions();
    for (std::size_t k = 0; k < ds.size(); ++k) {
        Words w;
        full_scene(w, static_cast<std::int32_t>(k % 3));
        const Vec3 o{1.0f + 0.1f * static_cast<float>(k % 7), 1.5f, 0.8f};
        // a miss, a surface, a medium boundary, a boundary of a material beyond the id table
        const std::int32_t material[] = {0, 0, 1, 6};
        const float t = 0.05f + 0.4f * static_cast<float>(k % 5);
        hit_words(w, k % 4 != 0, t, o + t * ds[k], material[k % 4], 1, k % 2 == 1);
        // the free path from the point behind the origin (a step past a boundary), at it, or ahead (a re-entry)
        const float lead[] = {0.0f, 2e-4f, -1e-4f};
        // Crossings already made, the lead, two words left empty and the seeds. The empty words
        // keep the later ones in place, and the C++ function passes over them too.
        w.v(o).v(ds[k]).i(static_cast<std::int32_t>(k % 2)).f(lead[k % 3]).skip(2).u64(k * 31 + 5).u64(k);
        list_words(w, make_list({static_cast<std::int32_t>(k % 4) - 1}), 1);
        // Word 28 is the list's count: 6 words of the scene, 8 of the hit, 6 for origin and
        // direction, 2 for crossings and lead, 2 empty and 4 of the seeds come before it. Setting
        // it to 0 empties the list but keeps its entry in the record.
        w.row.at(28) = static_cast<std::uint32_t>(k % 3 == 0 ? 0 : 1);  // empty list for every third
        inputs.push_back(w.row);
    }
    check(TWIN_MEDIUM_EVENT, inputs,
          [&](Reader in) {
              const phys::SceneTables scene = scene_tables_of(tables, in);
              const media::HitRecord hit = read_hit(in);
              const Vec3 o = in.v(), d = in.v();
              const std::int32_t crossings = in.i();
              const float lead = in.f();
              in.at += 2;
              phys::Pcg32 rng = seeded(in);
              const phys::ActiveMediumList list = read_list(in, 1);
              // The kind and the ids are exact, as is the generator's state: where the list is
              // empty, both sides must agree on whether a free path was drawn.
              const phys::MediumEvent e = phys::medium_event(scene, hit, o, lead, d, list, crossings, rng);
              return Words()
                  .i(static_cast<std::int32_t>(e.kind))
                  .f(e.exit_distance)
                  .i(e.exit_axis)
                  .f(e.distance)
                  .v(e.position)
                  .i(e.medium_id)
                  .i(e.instance_id)
                  .u64(rng.state)
                  .row;
          },
          // the free path -log(1 - u) / sigma: cmath's logf and the extinction's few ulp, relative to 1
          "xfxffffxxxx", {32, 1}, tables);
}

// The absorption at a surface in one band, and the roulette on the photon's weight behind it.
TEST_F(GlslTwins, AbsorptionAndRoulette) {
    const Tables& tables = shared_forward();
    std::vector<Row> inputs;
    const float weights[] = {0.0f, 1e-9f, 0.3f, 0.95f, 2.5f};
    std::uint64_t seed = 1;
    for (std::int32_t m = 0; m < 4; ++m) {
        for (std::int32_t band = 0; band < kForwardBands; ++band) {
            for (float weight : weights) {
                for (bool back : {false, true}) {
                    inputs.push_back(Words()
                                         .i(m)
                                         .i(kForwardBands)
                                         .i(band)
                                         .b(back)
                                         .f(weight)
                                         .f(0.125f)
                                         .u64(seed * 977)
                                         .u64(seed)
                                         .i(seed % 5 == 0 ? 0 : 1)
                                         .row);
                    ++seed;
                }
            }
        }
    }
    check(TWIN_ABSORPTION, inputs,
          [&](Reader in) {
              const media::SurfaceMaterial& m = tables.materials[static_cast<std::size_t>(in.i())];
              const std::int32_t n = in.i(), band = in.i();
              const bool back = in.b();
              double weight = in.f();
              const float power = in.f();
              phys::Pcg32 rng = seeded(in);
              Words out;
              out.f(static_cast<float>(phys::material_albedo(m, tables.spectral.data(), n, band, back)));
              // Uses the weight before the roulette, which changes it below. The order of the
              // three statements matters for that reason.
              out.f(static_cast<float>(phys::absorbed_energy(m, tables.spectral.data(), n, band, back, weight, power)));
              out.b(phys::russian_roulette(&weight, in.i(), rng));
              return out.f(static_cast<float>(weight)).u64(rng.state).row;
          },
          "ffxfxx", {8, 0}, tables);
}

// The same start of a record leads to two tests: the photon scatters at a surface or at a leaf
// inside a medium.
TEST_F(GlslTwins, ScatteringAtSurfacesAndLeaves) {
    const Tables& tables = shared_forward();
    std::vector<Row> surfaces, leaves;
    const std::vector<Vec3> ns = directions(20, 14);
    for (std::size_t k = 0; k < ns.size(); ++k) {
        const Vec3 n = ns[k];
        Vec3 d = ns[(k * 5 + 2) % ns.size()];
        // Turns the direction against the normal, so that the photon arrives from the side to
        // which the normal points.
        if (phys::dot(d, n) > 0.0f) d = -d;
        for (std::int32_t m = 0; m < 4; ++m) {
            Words w;
            const std::int32_t depth = static_cast<std::int32_t>(k % 4);
            // A weight of 0.02 in every third group falls to the roulette more easily than 0.7.
            // The depths from 0 to 3 lie on both sides of the roulette's depth of 2.
            w.i(m).f(k % 3 == 0 ? 0.02f : 0.7f).u64(k * 13 + static_cast<std::uint64_t>(m)).u64(k + 1);
            w.v({0.5f, -0.25f, 1.5f}).v(d).i(kForwardBands).i(static_cast<std::int32_t>(k % 3)).i(depth).i(2);
            // Copied before the hit is added. The surface record goes on with hit and normals, the
            // leaf record with its own normal, side and the point of the collision.
            Words leaf = w;
            // The two normals are the same except in every fifth group, where the geometric one is
            // different. The offset of the new origin and the frame of the scattering then use
            // different directions.
            hit_words(w, true, 1.0f, {0.5f, 40.0f, 0.01f}, m, 1, k % 2 == 1).v(n).v(k % 5 == 0 ? unit(0.1f, 0, 1) : n);
            surfaces.push_back(w.row);
            leaf.v(n).b(k % 2 == 1).v({0.5f, 1.25f, 2.0f});
            leaves.push_back(leaf.row);
        }
    }
    // One C++ function for both twins; `at_leaf` says how the rest of the record is read. Weight,
    // origin and direction are changed by the call and written after it.
    const auto scatter = [&](Reader in, bool at_leaf) {
        const media::SurfaceMaterial& m = tables.materials[static_cast<std::size_t>(in.i())];
        double weight = in.f();
        phys::Pcg32 rng = seeded(in);
        Vec3 origin = in.v(), direction = in.v();
        const std::int32_t n = in.i(), first = in.i(), depth = in.i(), rr = in.i();
        bool alive;
        if (at_leaf) {
            phys::LeafCollision leaf;
            leaf.normal = in.v();
            leaf.back_face = in.b();
            const Vec3 point = in.v();
            alive = phys::scatter_at_leaf(m, leaf, point, tables.spectral.data(), n, first, 1, depth, rr, rng, &weight,
                                          origin, direction);
        } else {
            media::HitRecord hit = read_hit(in);
            phys::store_vec3(in.v(), hit.normal);
            phys::store_vec3(in.v(), hit.geometric_normal);
            alive = phys::scatter_at_surface(m, hit, tables.spectral.data(), n, first, 1, depth, rr, rng, &weight,
                                             origin, direction);
        }
        return Words().b(alive).f(static_cast<float>(weight)).v(origin).v(direction).u64(rng.state).row;
    };
    // weights: the RPV's powers and the frame's rounding in float against double; origins offset by
    // bit arithmetic from the hit (exact) or moved 2e-4 along the new direction
    check(TWIN_SCATTER_AT_SURFACE, surfaces, [&](Reader in) { return scatter(in, false); }, "xffffffffxx", {64, 1},
          tables);
    check(TWIN_SCATTER_AT_LEAF, leaves, [&](Reader in) { return scatter(in, true); }, "xffffffffxx", {64, 1}, tables);
}

// Three small steps of a photon's path: drawing the leaf that a photon meets, finding the next
// surface event outside media, and carrying out a move.
TEST_F(GlslTwins, LeafCollisionsSurfaceEventsAndTransportMoves) {
    const Tables& tables = shared_forward();
    std::vector<Row> collisions;
    const std::vector<Vec3> ds = directions(10, 15);
    for (std::size_t k = 0; k < ds.size(); ++k)
        collisions.push_back(Words().i(static_cast<std::int32_t>(k % 3)).v(ds[k]).u64(k * 3 + 1).u64(k).row);
    check(TWIN_DRAW_LEAF_COLLISION, collisions,
          [&](Reader in) {
              const media::OpticalTurbidMedium& medium = tables.media[static_cast<std::size_t>(in.i())];
              const Vec3 d = in.v();
              phys::Pcg32 rng = seeded(in);
              // Draws the normal according to the medium's leaf angles and tells which side is
              // met. The side is exact although the normal is not, because it is the sign of a
              // product.
              const phys::LeafCollision leaf = phys::draw_leaf_collision(medium, d, rng);
              return Words().v(leaf.normal).b(leaf.back_face).u64(rng.state).row;
          },
          "fffxxx", {8, 1}, tables);

    std::vector<Row> events;
    for (std::size_t k = 0; k < ds.size(); ++k) {
        Words w;
        full_scene(w);
        hit_words(w, k % 3 == 0, 0.75f, {1.0f, 2.0f, 0.0f}, 0, 4, false);
        // Periodic photons with up to three repetitions and up to four entries already made, so
        // some may still cross a wall and others have reached their limit.
        w.b(k % 2 == 0).i(static_cast<std::int32_t>(k % 4)).v({1.5f, 0.5f, 0.3f}).v(ds[k]).i(static_cast<std::int32_t>(k % 5)).i(0);
        events.push_back(w.row);
    }
    check(TWIN_SURFACE_EVENT, events,
          [&](Reader in) {
              const phys::SceneTables scene = scene_tables_of(tables, in);
              const media::HitRecord hit = read_hit(in);
              phys::ForwardPhoton photon;
              photon.periodic = in.b() ? 1 : 0;
              photon.num_repetitions = in.i();
              phys::PhotonPath path;
              path.origin = in.v();
              path.direction = in.v();
              path.reentries = in.i();
              path.boundary_crossings = in.i();
              const phys::MediumEvent e = phys::surface_event(scene, hit, photon, path);
              return Words()
                  .i(static_cast<std::int32_t>(e.kind))
                  .f(e.exit_distance)
                  .i(e.exit_axis)
                  .f(e.distance)
                  .v(e.position)
                  .i(e.instance_id)
                  .row;
          },
          "xfxffffx", {4, 1}, tables);

    std::vector<Row> moves;
    for (std::size_t k = 0; k < ds.size(); ++k) {
        for (bool media_path : {false, true}) {
            Words w;
            full_scene(w);
            // a tile exit, a boundary into a new medium, out of a listed one, past the crossing limit
            const std::int32_t kind = k % 4 == 0 ? 3 : 2;
            // The event is given by hand instead of being taken from the step before: its kind,
            // the exit distance and axis, a position and the medium with its instance.
            w.i(kind).f(0.6f).i(static_cast<std::int32_t>(k % 2)).v({0.3f, 0.2f, 0.9f});
            w.i(static_cast<std::int32_t>(k % 3)).i(k % 4 == 2 ? 10 : 11);
            // The path's list holds medium 2 with instance 10. An event with the same pair leaves
            // the medium; another pair enters one. The last words are the direction, one entry
            // made, the crossings and the flag.
            list_words(w, make_list({2}), 2).v({2.0f, 1.0f, 0.5f}).v(ds[k]).i(1).i(k % 4 == 3 ? 128 : 5).b(media_path);
            moves.push_back(w.row);
        }
    }
    check(TWIN_FOLLOW_TRANSPORT_EVENT, moves,
          [&](Reader in) {
              const phys::SceneTables scene = scene_tables_of(tables, in);
              phys::MediumEvent e;
              e.kind = static_cast<phys::MediumEventKind>(in.i());
              e.exit_distance = in.f();
              e.exit_axis = in.i();
              e.position = in.v();
              e.medium_id = in.i();
              e.instance_id = in.i();
              phys::ActiveMediumList list = read_list(in, 2);
              phys::PhotonPath path;
              path.origin = in.v();
              path.direction = in.v();
              path.reentries = in.i();
              path.boundary_crossings = in.i();
              // Changes the list and the path and returns how to go on. The tile exit moves the
              // origin, a boundary changes the list, and each uses up one of its two counters.
              const phys::PathMove move = phys::follow_transport_event(scene, e, in.b(), list, path);
              Words out;
              out.i(static_cast<std::int32_t>(move)).v(path.origin).i(path.reentries).i(path.boundary_crossings);
              return list_words(out, list, 2).f(path.lead).row;
          },
          "xfffxxxxxxxf", {4, 4}, tables);
}

// Maps coordinates to columns, heights to layers and points to cells of two grids, all as
// integers.
TEST_F(GlslTwins, TallyCells) {
    const Tables& tables = shared_forward();
    std::vector<Row> inputs;
    const float coordinates[] = {-1.0f, 0.0f, 0.999f, 1.0f, 2.9999f, 3.0f, 7.0f, std::nanf("")};
    const float heights[] = {-0.5f, 0.0f, 0.25f, 0.5f, 1.2f, 2.9f, 3.0f, 10.0f};
    const Vec3 points[] = {{0.0f, 0.0f, 0.1f}, {3.0f, 2.0f, 1.2f}, {-1e-7f, 2.0000002f, 0.5f}, {4.0f, 1.5f, -3.0f},
                           {1.9999999f, 0.75f, 5.0f}};
    std::size_t k = 0;
    for (float c : coordinates) {
        for (float h : heights) {
            const Vec3 p = points[k % 5];
            // A layer count of 1 uses only the first two of the four heights, and 3 uses all of
            // them. The points have coordinates on the walls of the 1.0 x 0.75 cells, just outside
            // the grid and a NaN-free height below the lowest layer.
            inputs.push_back(
                Words().f(c).f(1.0f).i(3).f(h).i(k % 2 ? 3 : 1).v(p).f(1.0f).f(0.75f).i(4).i(3).row);
            ++k;
        }
    }
    check(TWIN_TALLY_CELLS, inputs,
          [&](Reader in) {
              const float c = in.f(), size = in.f();
              const std::int32_t n = in.i();
              const float z = in.f();
              const std::int32_t layers = in.i();
              const Vec3 p = in.v();
              const float cw = in.f(), cd = in.f();
              const std::int32_t nx = in.i(), ny = in.i();
              const float* h = tables.layer_heights.data();
              return Words()
                  .i(phys::clamped_column(c, size, n))
                  .i(phys::height_layer(z, h, layers))
                  .i(static_cast<std::int32_t>(phys::layered_grid_cell(p, cw, cd, nx, ny, h, layers)))
                  .i(static_cast<std::int32_t>(phys::flux_grid_column(p, cw, cd, nx, ny)))
                  .row;
          },
          "xxxx", {0, 0}, tables);
}

namespace {

// The tally store of the C++ flux twins: the adds in the order they are made.
struct RecordedTallies {
    // Stores each add with its row and index turned into doubles, which hold these small integers
    // exactly. Keeping a list rather than sums preserves the order of the adds.
    std::vector<std::array<double, 3>> adds;  // row, index, value
};

// The C++ tallies call add_tally on whatever store they are given and find this overload through
// the type of the first argument. The device writes the same three numbers per add.
void add_tally(RecordedTallies& tallies, std::int32_t row, std::int64_t index, double value) {
    tallies.adds.push_back({static_cast<double>(row), static_cast<double>(index), value});
}

}  // namespace

// Two steps of the flux tally over a full grid of states: passing through a column, and leaving
// the scene. 2 * 3 * 3 * 4 * 3 * 4 = 864 records.
TEST_F(GlslTwins, FluxRecordAndEscape) {
    // inputs: bands, max_bounces, column, previous column, recorded, from_sun, first band, -, power,
    // weight, depth, escape
    std::vector<Row> inputs;
    const float weights[] = {0.0f, -0.5f, 0.37f, 2.5f};
    for (bool escape : {false, true}) {
        for (std::int32_t max_bounces : {0, 1, 3}) {
            for (std::int32_t column : {-1, 0, 5}) {
                for (std::int32_t previous : {-1, 0, 5, 7}) {
                    for (std::int32_t recorded : {0, 1, 3}) {
                        for (float weight : weights) {
                            // Source, depth and band follow from the other values rather than
                            // having loops of their own. All of their values occur, and the table
                            // stays small.
                            const bool sun = (column + previous + recorded) % 2 == 0;
                            const std::int32_t depth = recorded % 2 == 0 ? 0 : 2;
                            inputs.push_back(Words()
                                                 .i(3)
                                                 .i(max_bounces)
                                                 .i(column)
                                                 .i(previous)
                                                 .i(recorded)
                                                 .b(sun)
                                                 .i(recorded % 3)
                                                 .skip(1)
                                                 .f(0.8125f)
                                                 .f(weight)
                                                 .i(depth)
                                                 .b(escape)
                                                 .row);
                        }
                    }
                }
            }
        }
    }
    check(TWIN_FLUX_TALLY, inputs,
          [](Reader in) {
              phys::FluxTallyRun run;
              run.n_bands = in.i();
              run.max_bounces = in.i();
              const std::int32_t column = in.i();
              phys::FluxColumns columns;
              columns.previous_column = in.i();
              columns.recorded = in.i();
              phys::ForwardPhoton photon;
              photon.from_sun = in.b() ? 1 : 0;
              photon.first_band = in.i();
              photon.band_count = 1;
              // Reads past the word that skip(1) left empty when the record was made.
              in.u();
              photon.power = in.f();
              double weight = in.f();
              photon.band_weights = &weight;
              const std::int32_t depth = in.i();
              RecordedTallies tallies;
              // The escape takes the depth and the state of the columns, while the record step
              // takes the new column. Both change `columns`, which is written at the end.
              if (in.b()) {
                  phys::flux_escape(tallies, run, photon, depth, columns);
              } else {
                  phys::flux_record(tallies, run, photon, column, columns);
              }
              Words out;
              out.i(static_cast<std::int32_t>(tallies.adds.size()));
              for (const auto& add : tallies.adds) {
                  out.i(static_cast<std::int32_t>(add[0])).i(static_cast<std::int32_t>(add[1]));
                  out.f(static_cast<float>(add[2]));
              }
              // Moves the cursor to a fixed place behind the largest number of adds: the count and
              // four times three words end at word 12. The two words of state then stand at 13 and
              // 14, however many adds were made.
              out.at = 13;
              return out.i(static_cast<std::int32_t>(columns.previous_column)).i(columns.recorded).row;
          },
          "xxxfxxfxxfxxfxx", {0, 0});
}

// The energy that a leaf collision leaves in the grid, split by its origin, and in the row of its
// medium. 4 * 3 * 4 = 48 records.
TEST_F(GlslTwins, LeafAbsorption) {
    // A leaf collision on either side of each material of forward_tables() in each band, from the sun or
    // the sky, with weights that absorb, absorb nothing and are negative: the grid cell, its split and the
    // medium's row, each add bit for bit in row and index.
    const Tables& tables = shared_forward();
    std::vector<Row> inputs;
    for (std::int32_t material = 0; material < 4; ++material) {
        for (std::int32_t band = 0; band < kForwardBands; ++band) {
            for (float weight : {0.0f, -0.5f, 0.37f, 2.5f}) {
                const bool back = (material + band) % 2 == 1;
                // The cell is 3 + band and the medium's index the material modulo 3, so the two
                // indices differ and an exchange would show. The side alternates with material and
                // band.
                inputs.push_back(Words().i(kForwardBands).i(material).b(back).b(band != 1).i(band).f(0.8125f)
                                     .f(weight).i(3 + band).i(material % 3).row);
            }
        }
    }
    check(
        TWIN_LEAF_ABSORPTION, inputs,
        [&tables](Reader in) {
            const std::int32_t n_bands = in.i();
            const media::SurfaceMaterial& material = tables.materials[static_cast<std::size_t>(in.i())];
            phys::LeafCollision leaf;
            leaf.back_face = in.b();
            phys::ForwardPhoton photon;
            photon.from_sun = in.b() ? 1 : 0;
            photon.first_band = in.i();
            photon.band_count = 1;
            photon.power = in.f();
            double weight = in.f();
            photon.band_weights = &weight;
            const std::int64_t cell = in.i();
            RecordedTallies tallies;
            // Makes up to three adds, one per tally it touches. The count in word 0 shows weights
            // for which nothing is added.
            phys::add_leaf_absorption(tallies, tables.spectral.data(), n_bands, material, leaf, photon, cell, in.i());
            Words out;
            out.i(static_cast<std::int32_t>(tallies.adds.size()));
            for (const auto& add : tallies.adds) {
                out.i(static_cast<std::int32_t>(add[0])).i(static_cast<std::int32_t>(add[1])).f(static_cast<float>(add[2]));
            }
            return out.row;
        },
        "xxxfxxfxxf", {4, 1e-6}, tables);
}

// Sums floats in 64-bit fixed point with 32 fractional bits. The first table tests rounding and
// the common sum, the second its upper end.
TEST_F(GlslTwins, FixedPointTalliesRoundAddAndSaturate) {
    // value * 2^32 rounded to the nearest integer, ties to even; nothing for values that are not positive
    const auto words_of = [](float v) -> std::uint64_t {
        if (!(v > 0.0f)) return 0;
        if (v >= 4294967296.0f) return ~0ull;
        return static_cast<std::uint64_t>(std::nearbyint(std::ldexp(static_cast<double>(v), 32)));
    };
    // Around the rounding limit: 0x1p-33 is half a step and goes to 0, 3 * 0x1p-33 is one and a
    // half and goes to 2, and 0x3p-34 is three quarters and goes to 1. The larger ones reach the
    // integer part.
    const float small[] = {0.0f,         -1.0f,         std::nanf(""),      0x1p-34f, 0x1p-33f, 0x3p-34f,
                           0x5p-34f,     1e-10f,        0.75f,              1.0f,     1.7500001f, 123.456f,
                           65535.99f,    0.99999994f,   3.0f * 0x1p-33f,    7e-3f};
    std::vector<Row> inputs;
    std::uint64_t total = 0;
    // Sixteen values forty times are 640 records, ten groups of 64 on the device. Invocations of
    // different groups then add to the same tally, and a lost carry or update would change the
    // sum.
    for (int repeat = 0; repeat < 40; ++repeat) {
        for (float v : small) {
            // Only the first record has its flag set, as the list is empty when the flag is
            // formed. That record reports the sum as well as its own value.
            inputs.push_back(Words().f(v).b(inputs.empty()).row);
            total += words_of(v);
        }
    }
    // Makes a C++ function for a given sum, because the two tables below expect different ones.
    // The sum is captured by value.
    const auto cpu = [&](std::uint64_t sum) {
        return [&words_of, sum](Reader in) {
            const float v = in.f();
            Words out;
            out.u64(words_of(v));
            if (in.b()) out.u64(sum);  // record 0 holds the tally of every record
            return out.row;
        };
    };
    // The sum must be exact: additions of integers do not depend on the order in which the device
    // carries them out.
    check(TWIN_FIXED_POINT, inputs, cpu(total), "xxxx", {0, 0});

    // past 2^32 in total the tally saturates rather than wraps: its high word stays all ones
    std::vector<Row> large;
    for (float v : {4294967040.0f, 3e9f, 4294967296.0f, std::numeric_limits<float>::infinity(), 1.5f})
        large.push_back(Words().f(v).b(large.empty()).row);
    // The low word of the sum is left out by the mask, because the order of the adds may decide
    // its value once the tally is full. The high word has to be all ones in any order.
    check(TWIN_FIXED_POINT, large, cpu(~0ull), "xx-x", {0, 0});
}

// ---------------------------------------------------------------------------------------------------
// Backward path steps that trace no ray

namespace {

// The launch records of the backward twins, 24 values each in the spectral table (integers as floats,
// which no device flushes as it may a denormal bit pattern): n_bands, rr_depth,
// order_slots, radiance_mode, sun (3), sun_offset, n_primitives, n_instances, band wavelengths (offset,
// size), primitive SIF (offset, size), n_sif_bands, instance thermal state (offset of its four tables of
// n_instances values, count), sky (isotropic, directional and parametric offsets, parametric sun), 0.
struct BackwardTables {
    // The forward tables, extended by the data of the launches. The offsets are kept with the
    // tables because they are only known once the blocks have been appended.
    Tables tables;
    std::vector<std::int32_t> launches;  // table offsets of the launch records
    std::int32_t emissivity = 0;         // three band emissivities
};

// Length of one launch record. The array in backward_tables() and the positions in
// backward_launch() follow the same order, and a new value has to be entered in both and in the
// harness.
constexpr std::int32_t kLaunchWords = 24;

// Appends to the spectral table: wavelengths, emissivities, SIF spectra, thermal states and then
// one record per launch. Existing offsets of the forward tables stay valid, since nothing is put
// in front of them.
BackwardTables backward_tables() {
    BackwardTables out;
    Tables& t = out.tables;
    t = forward_tables();
    media::SurfaceMaterial plain = material(0, 0);
    plain.params[2] = 300.0f;
    media::SurfaceMaterial warm_leaf = material(13, 15, 0.6f, 0.4f);
    warm_leaf.params[2] = 300.0f;
    warm_leaf.params[3] = 306.0f;
    warm_leaf.params[4] = 291.0f;
    t.materials.push_back(plain);      // 4
    t.materials.push_back(warm_leaf);  // 5
    // The present length of the table, which is the offset of whatever is appended next. It has to
    // be asked before the insert.
    const auto at = [&t] { return static_cast<std::int32_t>(t.spectral.size()); };
    const std::int32_t wavelengths = at();
    t.spectral.insert(t.spectral.end(), {8500.0f, 10500.0f, 12000.0f});
    out.emissivity = at();
    t.spectral.insert(t.spectral.end(), {0.95f, 0.97f, 0.9f});
    const std::int32_t sif = at();  // two primitives, three bands
    t.spectral.insert(t.spectral.end(), {0.01f, 0.02f, 0.03f, 0.015f, 0.025f, 0.005f});
    const std::int32_t thermal = at();  // two instances
    // Four tables of two values each, one value per instance: two temperatures, a weight and an
    // emissivity. A launch that says it has one instance steps by one instead of two and so reads
    // other values, in the same way on both sides.
    t.spectral.insert(t.spectral.end(), {310.0f, 299.0f, 295.0f, 296.0f, 0.3f, 1.4f, 0.96f, 0.92f});
    const Vec3 sun = unit(0.3f, 0.2f, 0.93f);
    const Vec3 hw_sun = unit(-0.4f, 0.1f, 0.8f);
    struct Launch {
        std::int32_t mode, rr_depth, order_slots, wl_size, sif_size, sif_bands, instances, thermal_count, iso,
            directional, hw;
    };
    // The launches differ in mode, depth and order limits, the lengths of their spectra and their
    // sky. The SIF spectra need 2 * 3 = 6 values: one launch has only 4 and another expects two
    // bands.
    const Launch launches[] = {
        {0, 2, 3, 0, 0, 3, 2, 0, kIsoSkyOffset, -1, -1},
        {0, 0, 0, 0, 0, 3, 2, 0, -1, kDirectionalSkyOffset, -1},
        {0, 1, 2, 0, 0, 3, 2, 0, kIsoSkyOffset, -1, kHwSkyOffset},
        {1, 2, 3, 3, 0, 3, 2, 2, kIsoSkyOffset, -1, -1},
        {1, 2, 3, 2, 0, 3, 2, 1, -1, -1, -1},
        {2, 2, 3, 0, 6, 3, 2, 0, kIsoSkyOffset, -1, -1},
        {2, 2, 1, 0, 6, 2, 1, 0, -1, -1, -1},
        {2, 2, 3, 0, 4, 3, 2, 0, kIsoSkyOffset, -1, -1},
    };
    for (const Launch& l : launches) {
        // The offset is the launch's name in the test records. Each record has 24 floats; the
        // integers in it are small enough to be exact as floats.
        out.launches.push_back(at());
        const auto i = [](std::int32_t v) { return static_cast<float>(v); };
        const float values[kLaunchWords] = {i(kForwardBands), i(l.rr_depth), i(l.order_slots), i(l.mode), sun.x, sun.y,
                                            sun.z, i(kSunOffset), 2.0f, i(l.instances), i(wavelengths), i(l.wl_size),
                                            i(sif), i(l.sif_size), i(l.sif_bands), i(thermal), i(l.thermal_count),
                                            i(l.iso), i(l.directional), i(l.hw), hw_sun.x, hw_sun.y, hw_sun.z, 0.0f};
        t.spectral.insert(t.spectral.end(), std::begin(values), std::end(values));
    }
    return out;
}

// Built once; the launches of all backward tests point into this table.
const BackwardTables& shared_backward() {
    static const BackwardTables tables = backward_tables();
    return tables;
}

// The C++ launch record of the words at table[at].
core::BackwardLaunch backward_launch(const Tables& t, std::int32_t at) {
    // The integers were stored as floats and are turned back here. `value` reads the same words
    // for the three directions that are floats.
    const auto word = [&](int k) { return static_cast<std::int32_t>(t.spectral[static_cast<std::size_t>(at + k)]); };
    const auto value = [&](int k) { return t.spectral[static_cast<std::size_t>(at + k)]; };
    core::BackwardLaunch c;
    c.scene.materials = t.materials.data();
    c.scene.material_count = static_cast<std::int32_t>(t.materials.size());
    c.scene.spectral_table = t.spectral.data();
    c.scene.spectral_count = static_cast<std::int64_t>(t.spectral.size());
    c.n_bands = word(0);
    c.rr_depth = word(1);
    c.order_slots = word(2);
    c.radiance_mode = word(3);
    c.sun = Vec3{value(4), value(5), value(6)};
    c.sun_offset = word(7);
    c.n_primitives = word(8);
    c.n_instances = word(9);
    c.band_wavelengths = {t.spectral.data() + word(10), word(11)};
    c.primitive_sif_spectra = {t.spectral.data() + word(12), word(13)};
    c.n_sif_bands = word(14);
    const float* thermal = t.spectral.data() + word(15);
    // The thermal tables follow each other in steps of the launch's instance count. The last
    // member is the number of instances that have such a state, which may be smaller than the
    // count.
    const std::int32_t n = c.n_instances;
    c.instance_thermal = {thermal, thermal + n, thermal + 2 * n, thermal + 3 * n, word(16)};
    c.sky.sky_spectral_offset = word(17);
    c.sky.directional_sky_offset = word(18);
    c.sky.hw_sky_offset = word(19);
    c.sky.hw_sun_direction[0] = value(20);
    c.sky.hw_sun_direction[1] = value(21);
    c.sky.hw_sun_direction[2] = value(22);
    return c;
}

// The sums of one sample in three bands as the twin harness keeps them: radiance, the four event planes
// and three order slots.
struct BackwardSums {
    float throughput[3] = {};
    float radiance[3] = {};
    double events[core::kEventPlanes * 3] = {};
    double orders[9] = {};
    // A null pointer tells the functions that a plane is not kept. The arrays are there in any
    // case and stay 0, which row() then writes out.
    core::PixelSumsOf<float> sums(bool events_kept, bool orders_kept) {
        return {throughput, radiance, events_kept ? events : nullptr, orders_kept ? orders : nullptr, 3};
    }
    // Reads the record's head: whether event and order planes are kept, then the throughput.
    core::PixelSumsOf<float> read(Reader& in) {
        const bool events_kept = in.b();
        const bool orders_kept = in.b();
        for (float& t : throughput) t = in.f();
        return sums(events_kept, orders_kept);
    }
    // Three radiances, three bands of each event plane and nine order values. All 24 words are
    // written for each record, so an entry added to the wrong plane shows at its place.
    Row row() const {
        Words w;
        for (float r : radiance) w.f(r);
        for (double e : events) w.f(static_cast<float>(e));
        for (double o : orders) w.f(static_cast<float>(o));
        return w.row;
    }
};

}  // namespace

// Adds light from one source to a path's sums: the environment, thermal emission or the
// fluorescence of a primitive, by the number in the record.
TEST_F(GlslTwins, BackwardSkySunDiskEmissionAndSif) {
    // Every launch of shared_backward() with each kind of source: the environment of camera and scattered
    // rays (sun disk, each sky, none in SIF mode), Planck emission blended between two temperatures with
    // the table's or an instance's emissivity, and primitive SIF (matching, mismatched and short spectra).
    // Event and order planes kept or not. The C++ forms Planck blends and sums in double, the twin in float.
    const BackwardTables& b = shared_backward();
    std::vector<Row> inputs;
    std::mt19937 gen(41);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    const Vec3 sun = unit(0.3f, 0.2f, 0.93f);
    for (std::int32_t launch : b.launches) {
        for (int c = 0; c < 12; ++c) {
            // The three kinds take turns, so each launch meets each kind four times, also kinds
            // that its mode does not use. The functions have to decide by themselves that nothing
            // is added.
            const int op = c % 3;
            Words w;
            w.i(launch).b(c % 2 == 0).b(c % 4 < 2).f(0.2f + u(gen)).f(u(gen)).f(1.5f * u(gen));
            // The first three records look exactly into the sun and at depth 0, where its disk may
            // be seen. The others look in random directions, some of them below the horizon.
            const Vec3 d = c < 3 ? sun : unit(u(gen) - 0.5f, u(gen) - 0.5f, u(gen) - 0.2f);
            w.v(d).i(c < 6 ? 0 : c / 3).i(c / 2).i(op);
            if (op == 0) {
                w.u64(1234567u + static_cast<std::uint32_t>(c)).u64(7u);
            } else if (op == 1) {
                const bool single = c % 2 == 1;
                w.f(280.0f + 30.0f * u(gen)).f(c == 4 ? 0.0f : 290.0f + 20.0f * u(gen)).f(u(gen));
                // For a single emissivity the word is the instance, 0 or 1; otherwise it is the
                // table offset of the three band values. The flag behind it says which is meant.
                w.i(single ? c / 6 : b.emissivity).b(single);
            } else {
                w.i(c % 4 - 1);
            }
            inputs.push_back(w.row);
        }
    }
    const auto cpu = [&b](Reader in) {
        const core::BackwardLaunch c = backward_launch(b.tables, in.i());
        BackwardSums sums;
        const core::PixelSumsOf<float> s = sums.read(in);
        core::PixelPath path;
        path.direction = in.v();
        path.depth = in.i();
        path.interactions = in.i();
        const int op = in.i();
        if (op == 0) {
            core::add_environment(c, path, s);
        } else if (op == 1) {
            const float t_shaded = in.f();
            const float t_sunlit = in.f();
            const float w = in.f();
            const std::int32_t emissivity = in.i();
            const bool single = in.b();
            // An instance has one emissivity for all bands, and `single` keeps the function from
            // stepping through bands. In the other case the pointer goes to the first of three
            // band values.
            const float* table = single ? c.instance_thermal.emissivity + emissivity : c.scene.spectral_table + emissivity;
            core::add_blended_emission(c, t_shaded, t_sunlit, w, table, single, path.interactions, s);
        } else {
            core::add_primitive_sif(c, in.i(), path.interactions, s);
        }
        return sums.row();
    };
    check(TWIN_BACKWARD_SOURCES, inputs, cpu, std::string(24, 'f'), {8, 1e-6}, b.tables);
}

// Sunlight scattered towards the viewer at one event, for two launches, six materials and six
// cases: 72 records.
TEST_F(GlslTwins, BackwardSunLight) {
    // Sun light off each material of forward_tables() for a surface or leaf frame, from either side, with
    // a transmittance at, below and above the cut-off and the sun in the surface's plane.
    const BackwardTables& b = shared_backward();
    std::vector<Row> inputs;
    std::mt19937 gen(43);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (std::int32_t launch : {b.launches[0], b.launches[2]}) {
        for (int material = 0; material < 6; ++material) {
            for (int c = 0; c < 6; ++c) {
                const Vec3 normal = unit(u(gen) - 0.5f, u(gen) - 0.5f, u(gen));
                const Vec3 wo = unit(u(gen) - 0.5f, u(gen) - 0.5f, u(gen));
                // The transmittance is exactly at the cut-off in case 1 and 0 in case 2. Cases 3
                // and 4 set the sun's cosine to 0 and below.
                const float transmittance = c == 1 ? core::kBackwardMinSunTransmittance : c == 2 ? 0.0f : u(gen);
                const float cos_sun = c == 3 ? 0.0f : c == 4 ? -u(gen) : u(gen);
                Words w;
                w.i(launch).b(c % 2 == 0).b(true).f(u(gen)).f(u(gen)).f(u(gen)).i(material).v(normal).v(wo);
                w.b(c % 2 == 1).f(cos_sun).f(transmittance).i(c % 2).i(c);
                inputs.push_back(w.row);
            }
        }
    }
    const auto cpu = [&b](Reader in) {
        const core::BackwardLaunch c = backward_launch(b.tables, in.i());
        BackwardSums sums;
        const core::PixelSumsOf<float> s = sums.read(in);
        const media::SurfaceMaterial& material = b.tables.materials[static_cast<std::size_t>(in.i())];
        const phys::OrthonormalFrame frame = phys::make_onb(in.v());
        const Vec3 wo = in.v();
        const bool back_face = in.b();
        const float cos_sun = in.f();
        const float transmittance = in.f();
        const int event = in.i();
        // The frame is built from the record's normal, and the two last integers choose the event
        // plane and the order slot to which the light is credited.
        core::add_sun_light(c, material, frame, wo, back_face, cos_sun, transmittance, event, in.i(), s);
        return sums.row();
    };
    check(TWIN_BACKWARD_SUN_LIGHT, inputs, cpu, std::string(24, 'f'), {16, 1e-6}, b.tables);
}

// The weight of a path after a scattering event, and whether the path goes on. Two launches, six
// materials and eight cases make 96 records.
TEST_F(GlslTwins, BackwardThroughputAndRoulette) {
    // The throughput update of each material for sampled directions of either side, before and after
    // rr_depth, with throughputs that die, survive and meet the roulette. The twin forms the same float
    // products; whether the path lives and the generator's state are bit for bit.
    const BackwardTables& b = shared_backward();
    std::vector<Row> inputs;
    std::mt19937 gen(47);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (std::int32_t launch : {b.launches[0], b.launches[3]}) {
        for (int material = 0; material < 6; ++material) {
            for (int c = 0; c < 8; ++c) {
                // Throughputs of about 1e-7, 0.05 and 1: the first is so small that the path
                // should end, and the second will often meet the roulette once its depth is
                // reached.
                const float scale = c == 0 ? 1e-7f : c < 4 ? 0.05f : 1.0f;
                const Vec3 wo = unit(u(gen) - 0.5f, u(gen) - 0.5f, u(gen));
                const Vec3 wi = unit(u(gen) - 0.5f, u(gen) - 0.5f, c % 2 == 0 ? u(gen) : -u(gen));
                Words w;
                w.i(launch).f(scale * u(gen)).f(scale * u(gen)).f(scale * u(gen)).i(material).v(wo).v(wi);
                w.f(0.1f + u(gen)).b(c % 3 == 0).i(c % 4).u64(99u + static_cast<std::uint32_t>(c)).u64(5u);
                inputs.push_back(w.row);
            }
        }
    }
    const auto cpu = [&b](Reader in) {
        const core::BackwardLaunch c = backward_launch(b.tables, in.i());
        BackwardSums sums;
        for (float& t : sums.throughput) t = in.f();
        const media::SurfaceMaterial& material = b.tables.materials[static_cast<std::size_t>(in.i())];
        const Vec3 wo = in.v();
        const Vec3 wi = in.v();
        const float pdf = in.f();
        const bool back_face = in.b();
        const std::int32_t depth = in.i();
        phys::Pcg32 rng = seeded(in);
        Words w;
        // The update changes the throughput and may draw a number. It is called while its flag is
        // written, and the values are taken in the statements after it.
        w.b(core::update_throughput(c, material, wo, wi, pdf, back_face, depth, rng, sums.sums(false, false)));
        for (float t : sums.throughput) w.f(t);
        w.u64(rng.state).u64(rng.inc);
        return w.row;
    };
    check(TWIN_BACKWARD_THROUGHPUT, inputs, cpu, "xfffxxxx", {8, 1e-6}, b.tables);
}

// Temperatures and emissivity of the leaf a path has met, and the direction in which it goes on.
TEST_F(GlslTwins, BackwardLeafThermalStateAndScattering) {
    // A leaf collision's temperatures from a plain material, one with sunlit and shaded temperatures,
    // and the instances' Turbid state (within and past its count), and the scattered direction of each
    // material from either side.
    const BackwardTables& b = shared_backward();
    std::vector<Row> inputs;
    std::mt19937 gen(53);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (std::int32_t launch : {b.launches[3], b.launches[4], b.launches[0]}) {
        for (int material = 0; material < 6; ++material) {
            // Instances -1 to 2, while the launches have two and count two, one or none of them as
            // having a thermal state. The material has to supply the temperatures for the others.
            for (int instance = -1; instance < 3; ++instance) {
                Words w;
                w.i(launch).i(material).i(instance).b(instance % 2 == 0).f(u(gen)).f(u(gen)).f(u(gen) - 0.5f);
                inputs.push_back(w.row);
            }
        }
    }
    const auto cpu = [&b](Reader in) {
        const core::BackwardLaunch c = backward_launch(b.tables, in.i());
        const std::int32_t material_id = in.i();
        const media::SurfaceMaterial& material = b.tables.materials[static_cast<std::size_t>(material_id)];
        const std::int32_t instance = in.i();
        // Word 3 names the source of the emissivity, not its value, so reading the right number
        // from the wrong place would still show.
        const core::LeafThermalState state = core::leaf_thermal_state(c, material, instance);
        Words w;
        w.f(state.t_sunlit).f(state.t_shaded).f(state.w);
        // the twin names the emissivity by its table offset or, for an instance, the instance
        w.i(state.single ? instance : material.spectral_offset).b(state.single);
        const bool back_face = in.b();
        const Vec3 u3 = in.v();
        Vec3 wi{};
        float pdf = 0.0f;
        // Gives a direction with its density. The question whether sunlight is taken as well
        // depends on the same third random number, so both are compared from one record.
        core::sample_leaf_scattering(c, material, back_face, u3, wi, pdf);
        w.v(wi).f(pdf).b(core::takes_sun_light(material, u3.z));
        return w.row;
    };
    check(TWIN_BACKWARD_LEAF, inputs, cpu, "xxxxxffffx", {8, 1e-6}, b.tables);
}

// ---------------------------------------------------------------------------------------------------
// SIF process finalisation and source assembly

TEST_F(GlslTwins, SifElementBinAndAccumulation) {
    // Element 0 of two instances' grids, inside, on the faces, past the box and with a zero normal: its
    // cell and bin, then the counts and sums it adds, in the order it adds them, bit for bit.
    std::vector<Row> inputs;
    std::mt19937 gen(59);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int c = 0; c < 40; ++c) {
        const Vec3 lo{-1.0f, -2.0f, 0.0f};
        const Vec3 hi{1.0f, 2.0f, 3.0f};
        Vec3 p{lo.x + (hi.x - lo.x) * u(gen), lo.y + (hi.y - lo.y) * u(gen), lo.z + (hi.z - lo.z) * u(gen)};
        // Points on the upper face, below the box and with a zero normal come up in four records
        // each; the others lie inside. Points past the box may have no cell, which ends the record
        // after two words.
        if (c % 10 == 1) p.x = hi.x;
        if (c % 10 == 2) p.y = lo.y - 0.5f;
        Vec3 normal = unit(u(gen) - 0.5f, u(gen) - 0.5f, u(gen) - 0.5f);
        if (c % 10 == 3) normal = Vec3{0.0f, 0.0f, 0.0f};
        const std::int32_t nx = 1 + c % 3;
        const std::int32_t ny = 2;
        const std::int32_t nz = 1 + c % 2;
        Words w;
        // The cell stride is the number of cells, or one more in odd records. An index formed from
        // the cell count instead of the stride would then be wrong for instance 1.
        w.v(p).v(normal).i(c % 2).i(nx).i(ny).i(nz).v(lo).v(hi).i(2 + c % 2).i(3).i(nx * ny * nz + c % 2);
        w.f(u(gen)).f(0.5f * u(gen)).i(2);
        inputs.push_back(w.row);
    }
    const auto cpu = [](Reader in) {
        const Vec3 p = in.v();
        const Vec3 normal = in.v();
        const std::int32_t k = in.i();
        // The three sizes are read from left to right, as braces guarantee.
        const std::int32_t dims[3] = {in.i(), in.i(), in.i()};
        const Vec3 lo = in.v();
        const Vec3 hi = in.v();
        core::SifAssemblyArrays r{};
        r.theta_bins = in.i();
        r.phi_bins = in.i();
        r.cell_stride = in.i();
        r.orientation_bins = r.theta_bins * r.phi_bins;
        const float source = in.f();
        const float direct = in.f();
        r.n_instances = in.i();
        r.n_elements = 1;
        r.n_bands = 1;
        // both instances share the record's grid and box
        const float positions[3] = {p.x, p.y, p.z};
        const float normals[3] = {normal.x, normal.y, normal.z};
        const std::int32_t grid[6] = {dims[0], dims[1], dims[2], dims[0], dims[1], dims[2]};
        const float lows[6] = {lo.x, lo.y, lo.z, lo.x, lo.y, lo.z};
        const float highs[6] = {hi.x, hi.y, hi.z, hi.x, hi.y, hi.z};
        r.positions = positions;
        r.normals = normals;
        // The element's instance, 0 or 1, is an array of one element here, so the address of the
        // local is enough.
        r.instance_ids = &k;
        r.grid_dims = grid;
        r.source = &source;
        r.direct_source = &direct;
        r.bounds_min = lows;
        r.bounds_max = highs;
        const core::SifElementBin e = core::sif_element_bin(r, 0);
        Words w;
        w.i(static_cast<std::int32_t>(e.cell)).i(e.bin);
        if (e.cell < 0) return w.row;
        // the tables as offsets from null, named as the twin names them
        float* tables[6] = {};
        std::uint32_t* counts[4] = {};
        // Each table gets 256 places. The largest case has 13 cells of stride and 9 bins in two
        // instances, 234 entries, so that pointers of different tables stay in separate ranges.
        std::vector<float> storage(6 * 256);
        std::vector<std::uint32_t> count_storage(4 * 256);
        for (int t = 0; t < 6; ++t) tables[t] = storage.data() + 256 * t;
        for (int t = 0; t < 4; ++t) counts[t] = count_storage.data() + 256 * t;
        const core::SifAssemblySums<float> all{tables[0], tables[1], tables[2], tables[3], tables[4], tables[5],
                                               counts[0], counts[1], counts[2], counts[3]};
        // Stands in for the plain or atomic adds of the real callers. It finds out to which table
        // a pointer belongs by its range and writes the table's number and the index; counts have
        // numbers from 6 on and no value.
        struct Add {
            Words* w;
            float** tables;
            std::uint32_t** counts;
            void value(float* entry, float v) const {
                for (int t = 0; t < 6; ++t) {
                    if (entry >= tables[t] && entry < tables[t] + 256) w->i(t).i(static_cast<std::int32_t>(entry - tables[t])).f(v);
                }
            }
            void count(std::uint32_t* entry) const {
                for (int t = 0; t < 4; ++t) {
                    if (entry >= counts[t] && entry < counts[t] + 256) w->i(6 + t).i(static_cast<std::int32_t>(entry - counts[t]));
                }
            }
        } add{&w, tables, counts};
        // sif_instance_sums() moves the tables to the instance's part first, so an index reported
        // here includes the instance's offset.
        core::accumulate_sif_element(r, core::sif_instance_sums(all, r, k), e, 0, add);
        return w.row;
    };
    check(TWIN_SIF_ELEMENT, inputs, cpu, std::string(28, 'x'), {0, 0});
}

// Turns sums and counts into means for one entry, either by the plain rule or by the joint rule
// that also uses cell and bin means.
TEST_F(GlslTwins, SifMeans) {
    // Means of one instance with one band, two cells and two bins: an entry with elements, one filled
    // from the instance mean and one from no samples at all, and joint entries from their own means or
    // from the departures of their cell and bin (cut at 0).
    std::vector<Row> inputs;
    std::mt19937 gen(61);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int c = 0; c < 48; ++c) {
        Words w;
        w.i(c % 4).i(c / 4 % 2);
        // In every fifth case the means of the cells and bins, values 8 to 11, are up to three
        // times as large, so the departures added together can reach far from the instance's mean.
        for (int k = 0; k < 14; ++k) w.f(c % 5 == 4 && k >= 8 && k < 12 ? 3.0f * u(gen) : u(gen));
        // Every third case sets the count of the entry asked for to 0, because k equals c % 4,
        // which is j. The entry then has no mean of its own.
        for (int k = 0; k < 4; ++k) w.u(c % 3 == 0 && k == c % 4 ? 0u : static_cast<std::uint32_t>(gen() % 3));
        w.u(c % 7 == 0 ? 0u : 1u + static_cast<std::uint32_t>(gen() % 5));
        inputs.push_back(w.row);
    }
    const auto cpu = [](Reader in) {
        const std::int32_t j = in.i();
        const bool joint_entry = in.i() == 1;
        float joint_sums[4], direct_joint_sums[4], spatial[2], orientation[2], total, direct_total;
        for (float& v : joint_sums) v = in.f();
        for (float& v : direct_joint_sums) v = in.f();
        for (float& v : spatial) v = in.f();
        for (float& v : orientation) v = in.f();
        total = in.f();
        direct_total = in.f();
        std::uint32_t joint_counts[4];
        for (std::uint32_t& v : joint_counts) v = in.u();
        const std::uint32_t instance_count = in.u();
        float joint[4] = {};
        float direct_joint[4] = {};
        Words w;
        if (!joint_entry) {
            // The plain rule works on a single table of four entries in one band. It reports under
            // number 12, and the joint rule under 12 and 13, as the device names its output
            // tables.
            core::finalize_sif_entry(j, 4, 1, joint_sums, joint, &total, joint_counts, &instance_count);
            w.i(12).i(j).f(joint[j]);
            return w.row;
        }
        core::SifAssemblyArrays r{};
        r.n_instances = 1;
        r.n_bands = 1;
        r.cell_stride = 2;
        r.theta_bins = 1;
        r.phi_bins = 2;
        r.orientation_bins = 2;
        core::finalize_sif_joint_entry(r, j, joint_sums, direct_joint_sums, joint, direct_joint, spatial, orientation,
                                       &total, &direct_total, joint_counts, &instance_count);
        w.i(12).i(j).f(joint[j]).i(13).i(j).f(direct_joint[j]);
        return w.row;
    };
    // The budget is 0, so the values must be equal. The mask says 'f' and not 'x', which still
    // lets a zero of either sign match.
    check(TWIN_SIF_MEANS, inputs, cpu, "xxfxxf", {0, 0});
}

// Chooses the yield of an element and copies its absorbed radiation in the selected bands. 24
// records with two elements and three bands.
TEST_F(GlslTwins, SifFinalizeElement) {
    // Each element's yield (its own, its material's, none) and its absorbed radiation in the selected bands.
    std::vector<Row> inputs;
    std::mt19937 gen(67);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int c = 0; c < 24; ++c) {
        Words w;
        // The element, bands, selected count and whether elements have yields; then the two
        // material ids, of which some are -1, and the yields of two materials.
        w.i(c % 2).i(3).i(c % 3).i(c / 3 % 2).i(c % 4 == 0 ? -1 : 1).i(c % 5 == 0 ? -1 : 0).f(u(gen)).f(u(gen));
        w.i(2).i(c % 3).f(u(gen)).f(u(gen));
        for (int k = 0; k < 12; ++k) w.f(u(gen));
        inputs.push_back(w.row);
    }
    const auto cpu = [](Reader in) {
        const std::int32_t i = in.i();
        core::SifFinalizeArrays a{};
        a.n_bands = in.i();
        a.n_selected = in.i();
        a.has_element_phi_f = in.i();
        std::int32_t material_ids[2] = {in.i(), in.i()};
        const float material_phi[2] = {in.f(), in.f()};
        const std::int32_t selected[2] = {in.i(), in.i()};
        const float element_phi[2] = {in.f(), in.f()};
        float top[6], bottom[6];
        for (float& v : top) v = in.f();
        for (float& v : bottom) v = in.f();
        float phi[2] = {};
        // Room for two elements with at most two selected bands. Only the part of element i is
        // written, and the rest stays 0.
        float selected_top[4] = {};
        float selected_bottom[4] = {};
        a.absorbed_top = top;
        a.absorbed_bottom = bottom;
        a.material_ids = material_ids;
        a.material_phi_f = material_phi;
        a.selected_band_indices = selected;
        a.element_phi_f = element_phi;
        a.phi_f = phi;
        a.selected_top = selected_top;
        a.selected_bottom = selected_bottom;
        core::finalize_sif_element(a, i);
        Words w;
        w.f(phi[i]);
        for (std::int32_t j = 0; j < a.n_selected; ++j) {
            // Output place of band j of element i. The index is written next to the values, so
            // both sides also agree on where they store.
            const std::int32_t k = i * a.n_selected + j;
            w.i(k).f(selected_top[k]).f(selected_bottom[k]);
        }
        return w.row;
    };
    check(TWIN_SIF_FINALIZE_ELEMENT, inputs, cpu, "xxxxxxx", {0, 0});
}

// ---------------------------------------------------------------------------------------------------
// Turbid leaf path steps that trace no ray

namespace {

// slab_scene() with a block of leaf inputs after its planes, at kLeafBlock: sun irradiance and diffuse
// sky (3 bands), the reflectance, back reflectance and transmittance of the three media (medium-major),
// five instances' longwave radiance and emissivity, four primitives' temperatures and emissivities, the
// active media of three samples (offsets, medium ids, instance ids), the reflectance (front, back) and
// transmittance of five surface materials per band, the scene's own sky and a directional sky table.
constexpr std::int32_t kLeafBlock = 64;
// The fixed part has 111 values: sun 0, sky 3, medium optics 6, longwave 33, instance emissivity
// 38, temperatures 43, emissivities 47, active lists 51, surface reflectance 63, transmittance 93
// and the scene's sky 108. The directional table starts at 111.
constexpr std::int32_t kLeafBlockSize = 111 + phys::kSkyTableBandStride * 3;

Tables leaf_scene(bool roof) {
    Tables t = slab_scene(roof);
    // Fills up to the block's start with zeros. The planes and the material map take 34 values, or
    // 38 with the roof, so they fit in front of 64; a scene with many more planes would not.
    t.spectral.resize(kLeafBlock, 0.0f);
    std::mt19937 gen(71);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> block(kLeafBlockSize);
    for (float& v : block) v = u(gen);
    block[1] = 0.0f;  // a band without sun
    // Halves reflectances and transmittances of the media, so that the two together do not exceed
    // 1.
    for (int k = 0; k < 27; ++k) block[static_cast<std::size_t>(6 + k)] *= 0.5f;
    for (int k = 0; k < 4; ++k) block[static_cast<std::size_t>(43 + k)] = k == 2 ? 0.0f : 280.0f + 30.0f * u(gen);
    block[43 + 3] = std::numeric_limits<float>::quiet_NaN();  // primitive 3 has no temperature override
    block[47 + 1] = std::numeric_limits<float>::quiet_NaN();  // nor primitive 1 an emissivity override
    block[33] = 0.0f;  // an instance without emission
    // Three lists of four: offsets 0, 2, 2, 3, then medium ids and instance ids. Sample 0 has the
    // media 0 and 2, sample 1 has none of its own in the list, and sample 2 has medium 1.
    const float active[] = {0, 2, 2, 3, 0, 2, 1, 0, 0, 4, 3, 0};
    std::copy(std::begin(active), std::end(active), block.begin() + 51);
    // Brings the transmittances of the surfaces down to at most 0.4. Their reflectances stay
    // between 0 and 1, so the sum may pass 1 and the clamp has something to do.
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

    // Builds the planes from `tiling`, a reader placed at the four tiling words, and moves that
    // reader on. The three counts are what the record claims, and may be smaller than what the
    // block holds.
    LeafPlaneScene(const Tables& t, Reader& tiling, std::int32_t instance_count, std::int64_t temperature_count,
                   std::int64_t emissivity_count)
        : PlaneScene(plane_scene(t, tiling)),
          block(t.spectral.data() + kLeafBlock),
          instances(instance_count),
          temperatures(temperature_count),
          emissivities(emissivity_count) {}
    // Same planes, but a hit in the full record type, which the leaf steps expect. The fields for
    // normals and the primitive are left at their defaults.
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
    // Front and back reflectance lie next to each other for each band of a material; the
    // transmittance has a block of its own. A material outside the five gives default optics.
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

// Turns six words into pointers and counts. Each bit of `flags` stands for one input: 1 sun, 2
// diffuse sky, 4 directional sky, 8 optics of the media, 16 thermal mode, 32 longwave radiance and
// 64 emissivity of the instances. An input without its bit is a null pointer.
LeafInputs leaf_inputs(const Tables& t, Reader& in, Vec3 sun) {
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
    // The three optics tables are present together or not at all.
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

// Writes the six words that leaf_inputs() reads. Tests that need words behind them first skip
// these six with a second reader.
Words& put_leaf_inputs(Words& w, std::uint32_t flags, std::int32_t instances, std::int32_t temperatures,
                       std::int32_t emissivities) {
    return w.i(kLeafBlock).i(3).u(flags).i(instances).i(temperatures).i(emissivities);
}

// Twelve words: found, point, normal, three optical values, emission and the step.
Words& put_event(Words& w, const core::TurbidLeafEvent& e) {
    w.b(e.found).v(e.point).v(e.normal).f(e.optics.reflectance).f(e.optics.transmittance).f(e.optics.absorptance);
    return w.f(e.emission).f(e.step);
}

// Three words: whether the sun has to be looked for, and the coefficient and the cosine to use if
// it is reached.
Words& put_query(Words& w, const core::LeafSunQuery& q) { return w.b(q.asked).f(q.coefficient).f(q.cosine); }

}  // namespace

// Follows the way from a point to the sun and multiplies what media and surfaces let through, kept
// as two separate factors.
TEST_F(GlslTwins, SunPathWalks) {
    // Walks towards the sun from inside, below and above the slabs of slab_scene(), through its roof (a
    // surface that lets some light through) and without it, with the tiles and without, from a point
    // and from past a surface, in each band.
    const Vec3 origins[] = {{0.37f, 0.61f, 0.5f}, {0.2f, 0.9f, 1.7f}, {0.5f, 0.3f, 4.0f}, {0.3f, 0.7f, 7.0f}};
    const Vec3 suns[] = {{0, 0, 1}, unit(0.3f, 0.2f, 0.93f), unit(-0.8f, 0.45f, 0.4f), unit(1.0f, 0.3f, 0.05f)};
    for (bool roof : {false, true}) {
        const Tables tables = leaf_scene(roof);
        std::vector<Row> inputs;
        for (std::int32_t repetitions : {0, 3}) {
            for (const Vec3& o : origins) {
                for (const Vec3& sun : suns) {
                    const PlaneScene scene{tables, repetitions, 1.0f, 1.0f, 3};
                    // The media around the origin, collected on the C++ side with the opposite of
                    // the sun's direction. The walk itself runs towards the sun and is given this
                    // list to start with.
                    const core::ActiveMediumList list = core::collect_enclosing_media(scene, o, -sun);
                    for (int band = 0; band < 3; ++band) {
                        Words w;
                        w.v(o).v(sun).i(repetitions).f(1.0f).f(1.0f).i(3);
                        // Band 1 starts with a lead of one leaf step, as after a surface, and the
                        // others with none. Band 1 is also the one without sun in the block.
                        put_entries(w, list, 3).f(band == 1 ? core::kLeafStep : 0.0f).i(band);
                        put_leaf_inputs(w, 1u, 5, 0, 0);
                        inputs.push_back(w.row);
                    }
                }
            }
        }
        const auto cpu = [&tables](Reader in) {
            const Vec3 o = in.v();
            const Vec3 sun = in.v();
            // A second reader stays at the four tiling words while the first goes on, because the
            // scene can only be made once the counts further back are known.
            Reader tiling = in;
            in.at += 4;
            const core::ActiveMediumList list = unpacked_list(in, 3);
            const float lead = in.f();
            const std::int32_t band = in.i();
            const LeafInputs inputs = leaf_inputs(tables, in, sun);
            const LeafPlaneScene scene(tables, tiling, inputs.instances, inputs.temperatures, inputs.emissivities);
            const core::SunPathTransmittance t = core::sun_path_transmittance(scene, o, lead, sun, list, inputs.in, band);
            Words w;
            // Whether a surface was crossed is exact; the two factors may differ by 64 units and
            // 1e-6, since they can become very small.
            return w.f(t.medium_transmittance).f(t.surface_transmittance).b(t.crossed_surface).row;
        };
        // products of up to a few exp of sums over the steps
        check(TWIN_SUN_PATH_WALK, inputs, cpu, "ffx", {64, 1e-6}, tables);
    }
}

// Makes one collision and one surface record in each step, from six sets of inputs and twelve
// cases, and takes each event on to the question for the sun.
TEST_F(GlslTwins, LeafCollisionsAndSurfaceEvents) {
    // Leaf collisions in one, two or three media, with and without the media's optics, in the optical and
    // the thermal mode with each instance input present or absent and instances inside and past the
    // scene; surface events of each material from either side, with and without the primitives'
    // overrides; the sun each scatters, the next direction drawn and the sky where a path escapes.
    const Tables tables = leaf_scene(false);
    const PlaneScene planes{tables, 0, 1.0f, 1.0f, 3};
    const std::uint32_t flag_sets[] = {1u | 2u, 1u | 2u | 8u, 1u | 2u | 8u | 16u, 2u | 16u | 32u | 64u,
                                       1u | 4u | 8u | 16u | 32u, 1u | 16u | 64u};
    std::mt19937 gen(73);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<Row> collisions;
    std::vector<Row> surfaces;
    int c = 0;
    for (std::uint32_t flags : flag_sets) {
        for (int k = 0; k < 12; ++k, ++c) {
            core::ActiveMediumList list;
            // One, two or three different media; the instance ids go up to 5, one past the five
            // instances of the scene, whose longwave data must then not be read.
            for (int m = 0; m <= k % 3; ++m) core::toggle_active_medium(list, (m + k) % 3, (m + 2 * k) % 6);
            const Vec3 d = unit(u(gen) - 0.5f, u(gen) - 0.5f, u(gen) - 0.5f);
            // The extinction is worked out on the C++ side and passed in, so that the choice of
            // the medium starts from the same total on both sides.
            const float sigma = core::active_medium_extinction(list, planes.media(), 3, d);
            const Vec3 sun = unit(u(gen) - 0.5f, u(gen) - 0.5f, u(gen));
            Words w;
            w.i(0).f(1.0f).f(1.0f).i(3);
            put_entries(w, list, 3).v({u(gen), u(gen), 2.0f * u(gen)}).v(d).f(0.5f * u(gen)).f(sigma).i(k % 3);
            w.u64(1000u + static_cast<std::uint32_t>(c)).u64(3u);
            put_leaf_inputs(w, flags, 5, 4, 4).v(sun);
            collisions.push_back(w.row);

            Words s;
            s.v({u(gen), u(gen), u(gen)}).v(unit(u(gen) - 0.5f, u(gen) - 0.5f, u(gen) - 0.5f)).b(k % 2 == 1);
            // Materials -1 to 4 and instances 0 to 5; primitives 0 to 4, of which 4 lies past the
            // overrides and 1 and 3 have a NaN among them.
            s.i(k % 6 - 1).i(k % 6).i(k % 5).i(k % 3);
            put_leaf_inputs(s, flags, 5, k % 3 == 0 ? 0 : 4, k % 4 == 0 ? 0 : 4).v(d).v(sun);
            surfaces.push_back(s.row);
        }
    }
    check(
        TWIN_LEAF_COLLISION, collisions,
        [&tables](Reader in) {
            Reader tiling = in;
            in.at += 4;
            const core::ActiveMediumList list = unpacked_list(in, 3);
            const Vec3 origin = in.v();
            const Vec3 d = in.v();
            const float distance = in.f();
            const float sigma = in.f();
            const std::int32_t band = in.i();
            phys::Pcg32 rng = seeded(in);
            // The sun stands behind the six input words but is needed to read them into a struct,
            // so a second reader goes ahead for it.
            Reader at_sun = in;
            at_sun.at += 6;
            const Vec3 sun = at_sun.v();
            const LeafInputs inputs = leaf_inputs(tables, in, sun);
            const LeafPlaneScene scene(tables, tiling, inputs.instances, inputs.temperatures, inputs.emissivities);
            const core::TurbidLeafEvent event =
                core::leaf_collision(scene, inputs.in, list, origin, d, distance, sigma, band, rng);
            Words w;
            put_event(w, event);
            put_query(w, core::leaf_sun_query(inputs.in, event.normal, event.optics, sun, band));
            // The next direction is drawn only for a collision that took place. Otherwise three
            // words are passed over, so that the generator's state stays at words 18 and 19, and
            // no number is used.
            if (event.found) {
                w.v(core::sample_cosine_about_normal(event.normal, rng));
            } else {
                w.skip(3);
            }
            return w.u(static_cast<std::uint32_t>(rng.state)).u(static_cast<std::uint32_t>(rng.state >> 32)).row;
        },
        "xfffffffffffxfffffxx", {64, 1.0}, tables);
    check(
        TWIN_LEAF_SURFACE_EVENT, surfaces,
        [&tables](Reader in) {
            media::HitRecord hit;
            hit.hit = 1;
            phys::store_vec3(in.v(), hit.position);
            phys::store_vec3(in.v(), hit.normal);
            hit.is_back_face = in.b() ? 1 : 0;
            hit.material_id = in.i();
            hit.instance_id = in.i();
            hit.global_primitive_id = in.i();
            const std::int32_t band = in.i();
            Reader at_sun = in;
            at_sun.at += 6;
            const Vec3 d = at_sun.v();
            const Vec3 sun = at_sun.v();
            const LeafInputs inputs = leaf_inputs(tables, in, sun);
            // The surface record has no tiling words. The planes are not asked here, but the scene
            // needs four values to be made, so a small record without tiling supplies them.
            Words no_tiling;
            no_tiling.i(0).f(1.0f).f(1.0f).i(3);
            Reader tiling{no_tiling.row};
            const LeafPlaneScene scene(tables, tiling, inputs.instances, inputs.temperatures, inputs.emissivities);
            const core::TurbidLeafEvent event = core::leaf_surface_event(scene, inputs.in, hit, band);
            Words w;
            put_event(w, event);
            // The sky for the ray's direction, in case the path had escaped instead. It is
            // independent of the hit and shares the record only to save a table.
            w.f(static_cast<float>(core::escape_sky_radiance(scene, inputs.in.sky_directional_table,
                                                             inputs.in.sky_diffuse_radiance, d, band)));
            w.b(core::valid_leaf_instance(scene, hit.instance_id));
            return put_query(w, core::leaf_sun_query(inputs.in, event.normal, event.optics, sun, band)).row;
        },
        "xffffffffffffxxff", {64, 1.0}, tables);
}

// Which media surround a sample, and how much direct sun its two faces get from a walk's result.
TEST_F(GlslTwins, LeafSampleMediaAndDirectSun) {
    // The media of each sample (listed, its own, none) and the direct sun on either face through
    // media and leaves, past a surface or not, in a band with and without sun.
    const Tables tables = leaf_scene(false);
    std::vector<Row> inputs;
    std::mt19937 gen(79);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int c = 0; c < 36; ++c) {
        Words w;
        // Samples 0 to 2 have lists of two, no and one entries. The own medium runs from -1 to 2,
        // so a sample without a list has its own medium or none.
        w.i(c % 3).i(c % 4 - 1).i(c % 5);
        put_leaf_inputs(w, 1u, 5, 0, 0).v(unit(u(gen) - 0.5f, u(gen) - 0.5f, u(gen))).v(
            unit(u(gen) - 0.5f, u(gen) - 0.5f, u(gen) - 0.5f));
        w.i(c % 3).f(u(gen)).f(c % 4 == 0 ? 1.0f : u(gen)).b(c % 2 == 1);
        inputs.push_back(w.row);
    }
    const auto cpu = [&tables](Reader in) {
        const std::int32_t sample = in.i();
        const std::int32_t own_medium = in.i();
        const std::int32_t own_instance = in.i();
        Reader at_sun = in;
        at_sun.at += 6;
        const Vec3 sun = at_sun.v();
        const Vec3 n = at_sun.v();
        const LeafInputs inputs = leaf_inputs(tables, in, sun);
        // The first reader passes sun and normal, which the second has read already, and goes on
        // with band and transmittances.
        in.at += 6;
        const std::int32_t band = in.i();
        core::SunPathTransmittance t;
        t.medium_transmittance = in.f();
        t.surface_transmittance = in.f();
        t.crossed_surface = in.b();
        // the block's active lists as ints
        std::vector<std::int32_t> active(12);
        // The lists lie in the float table and are turned into integers for the C++ function,
        // which takes pointers to the three parts of four values.
        for (int k = 0; k < 12; ++k) active[k] = static_cast<std::int32_t>(tables.spectral[kLeafBlock + 51 + k]);
        Words w;
        put_list(w, core::leaf_sample_media(active.data(), active.data() + 4, active.data() + 8, sample, own_medium,
                                            own_instance));
        // Says whether there is direct sun, which face it meets, and its strength; the last value
        // is the probability of being sunlit. The surface flag is among the inputs, as light
        // through a surface is no longer unobstructed.
        const core::LeafDirectSun direct = core::leaf_direct_sun(inputs.in, sun, n, band, t);
        w.b(direct.present).b(direct.top).f(static_cast<float>(direct.total)).b(direct.unobstructed).f(direct.direct);
        return w.f(direct.sunlit_probability).row;
    };
    check(TWIN_LEAF_SAMPLE, inputs, cpu, "xxxxxxxxxxxfxff", {4, 1e-6}, tables);
}

// ---------------------------------------------------------------------------------------------------
// Element path steps that trace no ray

namespace {

// The block of element inputs after the spectral table's first value: sun irradiance and diffuse sky (3
// bands), albedos, reflectance, back reflectance and transmittance of 4 elements (band-major), 4
// primitives' temperatures and emissivities, the scene's own sky and a directional sky table.
constexpr std::int32_t kElementBlock = 1;

// Fills the block with numbers from 0 to 1 and then scales its parts: sun 0, sky 3, albedos 6,
// reflectance 18, back reflectance 30, transmittance 42, temperatures 54, emissivities 58, the
// scene's sky 62 and the directional table from 65.
Tables element_tables() {
    Tables t;
    std::mt19937 gen(83);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    t.spectral.assign(kElementBlock + 65 + phys::kSkyTableBandStride * 3, 0.0f);
    for (std::size_t k = kElementBlock; k < t.spectral.size(); ++k) t.spectral[k] = u(gen);
    float* block = t.spectral.data() + kElementBlock;
    for (int k = 0; k < 3; ++k) block[k] = 500.0f * block[k];
    block[1] = 0.0f;  // a band without sun
    for (int k = 0; k < 12; ++k) {
        // Reflectance up to 0.6 and transmittance up to 0.4, so the two add up to at most 1.
        block[18 + k] *= 0.6f;
        block[30 + k] *= 0.6f;
        block[42 + k] *= 0.4f;
    }
    // Band 0 of element 2: the optics are stored by band first, so its place is 18 + 2 for the
    // reflectance and 42 + 2 for the transmittance.
    block[20] = 0.0f;  // an element that neither reflects nor transmits in band 0
    block[44] = 0.0f;
    // Primitive 1 is at 0 K, and the others lie between 270 and 310 K before the NaN below
    // replaces the last one.
    for (int k = 0; k < 4; ++k) block[54 + k] = k == 1 ? 0.0f : 270.0f + 40.0f * block[54 + k];
    block[54 + 3] = std::numeric_limits<float>::quiet_NaN();  // primitive 3 has no temperature override
    block[58 + 2] = std::numeric_limits<float>::quiet_NaN();  // nor primitive 2 an emissivity override
    return t;
}

// The ElementScene members the steps read, over the block.
struct BlockElementScene {
    // The counts are the record's claim about how many overrides there are, 0 or 4. A count of 0
    // has to be respected although the values are in the block.
    const float* block;
    std::int64_t temperatures;
    std::int64_t emissivities;
    const float* primitive_temperatures() const { return block + 54; }
    std::int64_t primitive_temperature_count() const { return temperatures; }
    const float* primitive_emissivities() const { return block + 58; }
    std::int64_t primitive_emissivity_count() const { return emissivities; }
    double sky_radiance(Vec3, std::int32_t band) const { return block[62 + band]; }
};

// Reads four words: block, bands, flags and elements. The flags are 1 sun, 2 diffuse sky, 4
// directional sky, 8 albedos and 16 split optics; a missing input is a null pointer.
core::RadiationFieldInputs element_inputs(const Tables& t, Reader& in) {
    const float* block = t.spectral.data() + in.i();
    core::RadiationFieldInputs i;
    i.n_bands = in.i();
    const std::uint32_t flags = in.u();
    i.n_elements = in.i();
    i.max_depth = 4;
    i.sun = Vec3{0.0f, 0.0f, 1.0f};
    i.sun_irradiance = (flags & 1u) != 0 ? block : nullptr;
    i.sky_diffuse_radiance = (flags & 2u) != 0 ? block + 3 : nullptr;
    i.sky_directional_table = (flags & 4u) != 0 ? block + 65 : nullptr;
    i.sw_albedos = (flags & 8u) != 0 ? block + 6 : nullptr;
    // The split optics are given as a group of three. With both groups present, the element
    // functions have to choose which one counts.
    const bool split = (flags & 16u) != 0;
    i.sw_reflectance = split ? block + 18 : nullptr;
    i.sw_back_reflectance = split ? block + 30 : nullptr;
    i.sw_transmittance = split ? block + 42 : nullptr;
    return i;
}

}  // namespace

// Carries three bands through one event at a time: light is added, the throughputs change and a
// new direction is drawn. 4 * 24 = 96 records.
TEST_F(GlslTwins, ElementWalkEvents) {
    // One scattering event of the multiband walk on each element from either side, sunlit or not, with
    // split optics, albedos only or none, and throughputs that survive or fall below the cut.
    const Tables tables = element_tables();
    std::vector<Row> inputs;
    std::mt19937 gen(89);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (std::uint32_t flags : {1u | 2u | 16u, 1u | 2u | 8u, 2u, 1u | 4u | 8u | 16u}) {
        for (int c = 0; c < 24; ++c) {
            const Vec3 n = unit(u(gen) - 0.5f, u(gen) - 0.5f, u(gen) - 0.5f);
            // In every sixth record the throughputs are about a millionth, below which a walk is
            // not worth going on.
            const float scale = c % 6 == 0 ? 1e-6f : 1.0f;
            Words w;
            // only a walk under a sun looks for it
            w.i(kElementBlock).i(3).u(flags).i(4).i(c % 4).v(n).b(c % 2 == 1).f(u(gen) - 0.3f);
            w.b((flags & 1u) != 0 && c % 3 != 0);
            w.u64(500u + static_cast<std::uint32_t>(c)).u64(9u).f(scale * u(gen)).f(scale * u(gen)).f(scale * u(gen));
            inputs.push_back(w.row);
        }
    }
    const auto cpu = [&tables](Reader in) {
        const core::RadiationFieldInputs i = element_inputs(tables, in);
        const std::int32_t h = in.i();
        const Vec3 n = in.v();
        const bool back_face = in.b();
        const float ns = in.f();
        const bool sunlit = in.b();
        phys::Pcg32 rng = seeded(in);
        // The C++ walk keeps its throughput in double, starting from the float of the record; the
        // values are rounded to float again when they are compared.
        double throughput[3];
        for (double& t : throughput) t = in.f();
        double out[3] = {};
        Vec3 direction{};
        // Changes throughputs, output, generator and direction together. All of them are written
        // after the call, also when the walk ends here.
        const bool alive = core::radiation_field_event(i, h, n, back_face, ns, sunlit, throughput, out, rng, direction);
        Words w;
        w.b(alive);
        for (double t : throughput) w.f(static_cast<float>(t));
        for (double o : out) w.f(static_cast<float>(o));
        w.v(direction);
        return w.u(static_cast<std::uint32_t>(rng.state)).u(static_cast<std::uint32_t>(rng.state >> 32)).row;
    };
    check(TWIN_ELEMENT_EVENT, inputs, cpu, "xffffffffffxx", {32, 1.0}, tables);
}

// Four separate values per record: the optics of an element, the sky it would see, its longwave
// radiance and a point on a triangle.
TEST_F(GlslTwins, ElementOpticsSkyLongwaveAndSurfacePoints) {
    // Each element's optics in each band from either side (split, albedo, none), the sky of an escaping
    // walk (directional, diffuse, the scene's), a surface's longwave radiance with and without the
    // primitives' overrides (one at 0 K, NaN entries overriding nothing) and the point a sample draws on a triangle.
    const Tables tables = element_tables();
    std::vector<Row> inputs;
    std::mt19937 gen(97);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (std::uint32_t flags : {2u | 16u, 8u, 0u, 4u | 16u}) {
        for (int c = 0; c < 24; ++c) {
            Words w;
            w.i(kElementBlock).i(3).u(flags).i(4).i(c % 4).i(c % 3).b(c % 2 == 1);
            w.v(unit(u(gen) - 0.5f, u(gen) - 0.5f, u(gen))).f(c % 5 == 0 ? 0.0f : 250.0f + 50.0f * u(gen));
            // The numbers of temperature and emissivity overrides are 0 or 4 at different periods,
            // so all four combinations occur. Every fifth material temperature is 0.
            w.i(c % 3 == 0 ? 0 : 4).i(c % 4 == 0 ? 0 : 4).u64(700u + static_cast<std::uint32_t>(c)).u64(11u);
            for (int k = 0; k < 9; ++k) w.f(4.0f * u(gen) - 2.0f);
            inputs.push_back(w.row);
        }
    }
    const auto cpu = [&tables](Reader in) {
        const core::RadiationFieldInputs i = element_inputs(tables, in);
        const std::int32_t h = in.i();
        const std::int32_t band = in.i();
        const bool back_face = in.b();
        const Vec3 d = in.v();
        const float material_temperature = in.f();
        // The two counts are read from left to right within the braces, temperatures first.
        const BlockElementScene scene{tables.spectral.data() + kElementBlock, in.i(), in.i()};
        phys::Pcg32 rng = seeded(in);
        media::PrimitiveRecord prim{};
        // Goes through the three corner arrays of the primitive in order and fills nine floats.
        for (float* v : {prim.vertex0, prim.vertex1, prim.vertex2}) phys::store_vec3(in.v(), v);
        const core::SurfaceOptics optics = core::element_surface_optics(i, h, band, back_face);
        Words w;
        w.f(optics.reflectance).f(optics.transmittance).f(optics.absorptance);
        w.f(static_cast<float>(core::escape_sky_radiance(scene, i.sky_directional_table, i.sky_diffuse_radiance, d, band)));
        w.f(core::element_longwave_radiance(scene, h, material_temperature));
        // Uses the generator; its state is compared after it. The three values before it take no
        // random numbers.
        w.v(core::sample_triangle_point(prim, rng));
        return w.u(static_cast<std::uint32_t>(rng.state)).u(static_cast<std::uint32_t>(rng.state >> 32)).row;
    };
    check(TWIN_ELEMENT_SOURCES, inputs, cpu, "xxxffffffxx", {32, 1e-6}, tables);
}

// ---------------------------------------------------------------------------------------------------
// LiDAR beam loop and direct point

TEST_F(GlslTwins, LidarBeamLoopAndDirectPoint) {
    // Beam-sample rays down through the slabs of slab_scene() (with and without its roof) onto the ground,
    // from above, inside and between the slabs, with the range window cutting the path or not; media of a
    // leaf, of a diffuse material and without material; and the direct point of each pulse. The returns
    // and the order of their adds agree; their values within the float rounding of the running sums.
    std::vector<Row> inputs;
    std::mt19937 gen(101);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<Tables> scenes;
    for (bool roof : {false, true}) {
        Tables t = leaf_scene(roof);
        media::SurfaceMaterial ground{};
        ground.type = core::kMaterialDiffuse;
        // The ground takes its reflectance from the leaf block, at the place of the media's
        // reflectances, and the leaf material at that of the back reflectances. The numbers matter
        // only in that both sides read the same ones.
        ground.spectral_offset = kLeafBlock + 6;
        media::SurfaceMaterial leaf{};
        leaf.type = core::kMaterialDiffuseTransmitting;
        leaf.spectral_offset = kLeafBlock + 15;
        t.materials = {ground, leaf};
        // Medium 0 scatters as a leaf, medium 1 as a diffuse material and medium 2 has no
        // material, which leaves it without a backscatter of its own.
        t.media[0].material_id = 1;
        t.media[1].material_id = 0;
        t.media[2].material_id = -1;
        scenes.push_back(t);
    }
    for (std::size_t scene = 0; scene < scenes.size(); ++scene) {
        std::vector<Row> rows;
        for (int c = 0; c < 40; ++c) {
            // A quarter of the pulses starts at 5.5, between the top slab and the roof, a quarter
            // at 1.7 inside the slabs, and the rest at random heights up to 8.
            const Vec3 origin{u(gen), u(gen), c % 4 == 0 ? 5.5f : (c % 4 == 1 ? 1.7f : 8.0f * u(gen))};
            const Vec3 d = unit(0.3f * (u(gen) - 0.5f), 0.3f * (u(gen) - 0.5f), -1.0f);
            const float max_range = c % 5 == 0 ? 3.0f : 9.0f;
            Words w;
            // Every seventh record says there are 0 media, and the beam then reaches the ground
            // without passing any. The range of 3 in every fifth cuts the path before its end.
            w.v(origin).v(d).f(0.5f + u(gen)).i(0).f(1.0f).f(1.0f).i(c % 7 == 0 ? 0 : 3);
            w.f(0.0f).f(max_range).f(1.0f).i(9).i(1).f(0.01f).i(static_cast<std::int32_t>(scenes[scene].spectral.size()));
            // The first of the last words is the band count, then comes the mode: 0 for a beam
            // sample, 1 for a direct point. The mode stands at word 19, which the split further
            // down relies on.
            w.i(3).i(c % 3 == 2 ? 1 : 0).f(2.0f);
            rows.push_back(w.row);
        }
        const Tables& tables = scenes[scene];
        const auto cpu = [&tables](Reader in) {
            const Vec3 origin = in.v();
            const Vec3 d = in.v();
            const float energy = in.f();
            Reader tiling = in;
            in.at += 4;
            // Adds the lookup of a material to the plane scene, which the LiDAR functions need. It
            // takes over the constructors, so it is made with the same arguments.
            struct LidarPlaneScene : LeafPlaneScene {
                using LeafPlaneScene::LeafPlaneScene;
                const media::SurfaceMaterial* material(std::int32_t id) const {
                    return id >= 0 && id < static_cast<std::int32_t>(tables.materials.size())
                               ? &tables.materials[static_cast<std::size_t>(id)]
                               : nullptr;
                }
            };
            const LidarPlaneScene scene(tables, tiling, 0, 0, 0);
            core::LidarPathSettings s{};
            s.min_range = in.f();
            s.max_range = in.f();
            s.resolution = in.f();
            s.n_bins = in.i();
            s.n_wavelengths = in.i();
            s.sensor_area = in.f();
            s.table_size = in.i();
            s.n_bands = in.i();
            s.table = tables.spectral.data();
            Words w;
            // Reads the mode and then either traces a sample into the recorder or looks for one
            // point. The last word of the record is used for the point only.
            if (in.i() == 0) {
                struct Sink {
                    Words* w;
                    void add(std::int64_t k, std::int64_t l, double value) const {
                        w->u(static_cast<std::uint32_t>(k)).u(static_cast<std::uint32_t>(l)).f(static_cast<float>(value));
                    }
                } sink{&w};
                core::trace_lidar_beam_sample(scene, origin, d, energy, s, sink);
                return w.row;
            }
            core::LidarDirectPoint point;
            // The point is an output of the call, so the flag is written first and position,
            // intensity and range in the next statement.
            w.b(core::lidar_direct_point(scene, origin, d, s, in.f(), point));
            return w.v(point.position).f(point.intensity).f(point.range).row;
        };
        // ten adds at most: nine bins and a surface
        std::string words;
        // Ten groups of bin, wavelength and value, 30 words. Adds that do not happen are zeros on
        // both sides.
        for (int k = 0; k < 10; ++k) words += "xxf";
        std::vector<Row> beams;
        std::vector<Row> directs;
        // Divides the rows by their mode, because the two kinds of result need different masks.
        for (const Row& row : rows) (std::bit_cast<std::int32_t>(row[19]) == 0 ? beams : directs).push_back(row);
        // Word 2 is the value of the first add. Counting the samples in which it is not 0 makes
        // sure that the comparison below is not one of empty records; more than half have to
        // return something.
        const auto returned = std::count_if(beams.begin(), beams.end(), [&](const Row& row) { return cpu(Reader{row})[2] != 0; });
        EXPECT_GT(2 * returned, static_cast<std::ptrdiff_t>(beams.size())) << "most beams return something";
        check(TWIN_LIDAR_PATH, beams, cpu, words, {64, 1e-6}, tables);
        check(TWIN_LIDAR_PATH, directs, cpu, "xffffff", {16, 1e-6}, tables);
    }
}
