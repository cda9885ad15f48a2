// The device assembly of the resident Turbid radiation (turbid_radiation_assemble.spv, phases 1 and 2) fed
// with synthetic leaf RRT outputs, against the host assembly and host group aggregation of the same
// inputs; and the unpack pass (phase 0) against its contract. Validation layer on; a test fails on any
// message.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "resident/turbid_radiation_state.h"
#include "resident/vulkan_turbid_processes.h"
#include "test_turbid_state_fixtures.h"
#include "turbid/turbid_state.h"
#include "vulkan/vulkan_context.h"
#include "vulkan/vulkan_scene_manager.h"
#include "vulkan_validation_log.h"
#include "vulkan/turbid_radiation_assemble_bindings.h"

namespace fs = std::filesystem;
namespace vk = vorn::vulkan;
namespace tb = vorn::turbid;

namespace {

using Slot = vk::TurbidRadiationResources::Slot;

// Finds the shader from the running test binary through Linux's /proc, so the working directory
// does not matter. From /b/x/y/test the three parent steps reach /b, and the result is
// /b/vorn_gpu_shaders/trace_closest.spv; moving the binary to another depth of the build tree
// breaks this.
std::string built_trace_shader() {
    const fs::path exe = fs::canonical("/proc/self/exe");
    return (exe.parent_path().parent_path().parent_path() / "vorn_gpu_shaders" / "trace_closest.spv").string();
}

class VulkanTurbidAssembly : public testing::Test {
protected:
    // The log is created before the context, so that it exists by the time Vulkan starts up. The
    // check that it opened matters as much as the check in TearDown: without the layer the text
    // would stay empty and a test would pass without having been validated.
    void SetUp() override {
        validation_ = std::make_unique<vorn_test::ValidationLog>();
        context_ = std::make_unique<vk::VulkanContext>(0);
        scene_ = std::make_unique<vk::VulkanSceneManager>(*context_, built_trace_shader());
        ASSERT_TRUE(validation_->opened()) << "the Khronos validation layer did not load";
    }
    void TearDown() override {
        // The manager was built from a reference to the context and has to go first. The log is
        // read after both are gone, so messages raised while Vulkan objects are destroyed also
        // fail the test.
        scene_.reset();
        context_.reset();
        EXPECT_EQ(validation_->text(), "") << "Vulkan validation layer reported messages";
        validation_.reset();
    }

    template <class T>
    std::shared_ptr<vk::Buffer> upload(const std::vector<T>& values) {
        // Vulkan does not allow a buffer of zero bytes, so an empty vector still gets 4 bytes, and
        // the upload below is skipped for it.
        auto buffer = std::make_shared<vk::Buffer>(context_.get(), std::max<std::uint64_t>(4, sizeof(T) * values.size()),
                                                   vk::kGrowUsage, vk::kHostMemory);
        if (!values.empty()) buffer->upload(values.data(), sizeof(T) * values.size());
        return buffer;
    }
    template <class T>
    std::vector<T> download(const vk::Buffer& buffer, std::uint64_t count) {
        // The buffer carries no element type: the caller picks T and has to keep sizeof(T) * count
        // within the buffer's bytes.
        std::vector<T> values(count);
        buffer.download(values.data(), sizeof(T) * count);
        return values;
    }

    // Members are destroyed in reverse order of declaration, which gives scene, context, log, the
    // same order as in TearDown. Keep it when adding members that hold Vulkan objects.
    std::unique_ptr<vorn_test::ValidationLog> validation_;
    std::unique_ptr<vk::VulkanContext> context_;
    std::unique_ptr<vk::VulkanSceneManager> scene_;
};

// Two cube owners of `budget` samples each, with leaf-area weights that differ per sample; `cut` trims
// the sample set to 2 and 3 samples for the unpack pass, which reads only records and offsets.
struct TwoOwnerDomain {
    turbid_state_test::CubeScene scene;

    // The weights are scaled before the cut, so the generator advances by one draw per original
    // sample whether or not the set is trimmed.
    TwoOwnerDomain(std::uint32_t budget, std::mt19937& gen, bool cut = false) : scene(budget, true) {
        tb::TurbidSampleSet& set = scene.entry().samples;
        std::uniform_real_distribution<float> u(0.5f, 2.0f);
        for (tb::TurbidLeafAreaSample& s : set.samples) s.weight *= u(gen);
        if (cut) {
            std::vector<tb::TurbidLeafAreaSample> kept(set.samples.begin(), set.samples.begin() + 2);
            // With a budget of 8 this keeps samples 0 and 1 of the first owner and 8, 9 and 10 of
            // the second. The offsets are rewritten to match, and the budget must be at least 3
            // for the second range to stay within its owner.
            kept.insert(kept.end(), set.samples.begin() + budget, set.samples.begin() + budget + 3);
            set.samples = kept;
            set.owner_offsets = {0, 2, 5};
        }
    }
    tb::TurbidDomain& domain() { return scene.entry(); }
};

// A contract over five bands with the PAR edges among them and per-owner optics, one band of the
// second owner reflecting and transmitting a little more than it receives (within the contract's
// rounding allowance), so that its top face absorbs nothing.
tb::TurbidRadiationContract contract_for(const tb::TurbidDomain& domain) {
    // 400 and 700 lie on the PAR edges and 399.9 and 700.1 just outside them. If device and host
    // disagreed on whether an edge belongs to the range, their sums would differ by a whole band,
    // far above the tolerance.
    const float wavelengths[] = {399.9f, 400.0f, 550.0f, 700.0f, 700.1f};
    tb::TurbidRadiationContract c;
    c.workflow_revision = 1;
    for (float w : wavelengths) {
        c.wavelength_values.push_back(w);
        c.band_width_values.push_back(10.0f);
        c.direct_irradiance_values.push_back(900.0f);
        c.sky_radiance_values.push_back(20.0f);
    }
    std::uint64_t o = 0;
    for (const tb::TurbidComponent& comp : domain.definition.components) {
        // Owners are appended in component order, and their optics follow as five consecutive
        // bands each, so the value of owner o and band b sits at 5 * o + b in the three optics
        // arrays.
        c.owner_values.push_back({comp.instance_id, comp.component_id, comp.medium_id, 0, 0});
        for (std::uint64_t b = 0; b < 5; ++b) {
            // On the front 0.7 + 0.3000005 = 1.0000005, which leaves an absorbed fraction slightly
            // below zero. On the back 0.6 + 0.3000005 leaves about 0.1, so one band covers both
            // the exhausted face and an ordinary one.
            const bool opaque = o == 1 && b == 2;
            c.reflectance_values.push_back(opaque ? 0.7f : 0.05f + 0.02f * static_cast<float>(b));
            c.back_reflectance_values.push_back(opaque ? 0.6f : 0.1f);
            c.transmittance_values.push_back(opaque ? 0.3000005f : 0.08f + 0.01f * static_cast<float>(o));
        }
        ++o;
    }
    c.rays_per_sample = c.max_depth = 1;
    // Has to follow the last push_back: a growing vector may move its storage, and a view taken
    // earlier would point at released memory.
    c.refresh_spans();
    return c;
}

// |device - host| within 1e-6 of the magnitude of the quantities involved.
void expect_close(double device, double host, double scale, const char* what, std::size_t i) {
    // `scale` is a floor under the reference magnitude. With a scale of 1, a host value of 0.01 is
    // allowed 1e-6 and one of 500 is allowed 5e-4; with a scale of 0 the check is purely relative
    // and a host value of 0 demands an exact match. A NaN on either side fails.
    EXPECT_LE(std::fabs(device - host), 1e-6 * std::max(std::fabs(host), scale)) << what << " " << i;
}

}  // namespace

// One set of random tallies takes two routes: through buffers and the device assembly, and through
// a host view, the state store and the host aggregation. State words, spectra and owner groups are
// then compared in that order.
TEST_F(VulkanTurbidAssembly, DeviceAssemblyEqualsTheHostAssembly) {
    // One generator with a fixed seed runs through both budgets, so the larger case depends on the
    // draws made by the smaller one.
    std::mt19937 gen(7);
    // The synthetic tallies include a direct part above the mean (the diffuse part clamps at 0), no sun
    // at all, and sunlit probabilities outside [0, 1].
    for (const std::uint32_t budget : {8u, 64u}) {
        TwoOwnerDomain owners(budget, gen);
        tb::TurbidDomain& domain = owners.domain();
        const tb::TurbidRadiationContract contract = contract_for(domain);
        const std::uint64_t n = domain.samples.samples.size();
        const std::uint64_t bands = 5;
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        std::vector<float> top(bands * n), bottom(bands * n), direct_top(bands * n), direct_bottom(bands * n), sunlit(n);
        for (std::uint64_t k = 0; k < bands * n; ++k) {
            top[k] = 1000.0f * u(gen);
            bottom[k] = 200.0f * u(gen);
            // Top tallies stay below 1000 while their direct parts reach 1100, so some direct
            // parts exceed the total. Where k is a multiple of 21 both faces have no direct light
            // at all.
            direct_top[k] = k % 7 == 0 ? 0.0f : 1100.0f * u(gen);
            direct_bottom[k] = k % 3 == 0 ? 0.0f : 50.0f * u(gen);
        }
        for (std::uint64_t s = 0; s < n; ++s) sunlit[s] = s % 5 == 0 ? -0.25f : (s % 5 == 1 ? 1.5f : u(gen));

        // Device: the resident sample records and offsets, the tallies, and the unpacked arrays and owner
        // tables the set binds.
        vk::TurbidRadiationResources holder;
        // Bytes in slot order: four floats per sample for positions and normals, one word for each
        // id, n + 1 words of offsets, and one active entry per sample, which suffices because both
        // owners' active lists have length one.
        const std::uint64_t sizes[] = {16 * n, 16 * n, 4 * n, 4 * n, 4 * n + 4, 4 * n, 4 * n};
        // The slot value itself indexes the size array, so the array must be extended or reordered
        // together with the Slot enumeration.
        for (std::size_t slot = Slot::kPositions; slot <= Slot::kActiveInstanceIds; ++slot) {
            vk::ensure_buffer_capacity(holder.slots[slot], context_.get(), sizes[slot]);
        }
        const std::vector<std::int32_t> owner_media{0, 0}, owner_instances{0, 0}, active{0, 0};
        const std::vector<std::uint32_t> active_offsets{0, 1, 2};
        holder.slots[Slot::kOwnerMediumIds] = std::make_unique<vk::Buffer>(context_.get(), 8, vk::kGrowUsage, vk::kHostMemory);
        holder.slots[Slot::kOwnerMediumIds]->upload(owner_media.data(), 8);
        holder.slots[Slot::kOwnerInstanceIds] = std::make_unique<vk::Buffer>(context_.get(), 8, vk::kGrowUsage, vk::kHostMemory);
        holder.slots[Slot::kOwnerInstanceIds]->upload(owner_instances.data(), 8);
        holder.slots[Slot::kOwnerActiveOffsets] = std::make_unique<vk::Buffer>(context_.get(), 12, vk::kGrowUsage, vk::kHostMemory);
        holder.slots[Slot::kOwnerActiveOffsets]->upload(active_offsets.data(), 12);
        for (std::size_t slot : {Slot::kOwnerActiveMediumIds, Slot::kOwnerActiveInstanceIds}) {
            holder.slots[slot] = std::make_unique<vk::Buffer>(context_.get(), 8, vk::kGrowUsage, vk::kHostMemory);
            holder.slots[slot]->upload(active.data(), 8);
        }
        const auto samples = upload(domain.samples.samples);
        const auto offsets = upload(domain.samples.owner_offsets);
        const auto top_buffer = upload(top), bottom_buffer = upload(bottom), direct_top_buffer = upload(direct_top),
                   direct_bottom_buffer = upload(direct_bottom), sunlit_buffer = upload(sunlit);
        // Holds raw pointers only; the shared buffers above own the memory and must stay alive
        // until the assembly has returned.
        const vk::TurbidLeafRrtDeviceResult rrt{top_buffer.get(), bottom_buffer.get(), direct_top_buffer.get(),
                                                direct_bottom_buffer.get(), sunlit_buffer.get()};
        vk::ResidentRadiationResult out;
        // 120 bytes are the 30 float words per sample that are compared below. The buffer is
        // cleared first so that a word the assembly leaves alone reads as zero and not as old
        // memory contents.
        out.state_soa = vk::make_state_buffer(*context_, 120 * n, true);
        out.convergence = vk::make_state_buffer(*context_, 4 * n, false);
        out.direct_spectrum = vk::make_state_buffer(*context_, 4 * n * bands, false);
        out.diffuse_spectrum = vk::make_state_buffer(*context_, 4 * n * bands, false);
        vk::clear_state_buffer(*context_, *out.state_soa);
        const std::vector<tb::TurbidRadiationGroup> device_groups =
            vk::assemble_turbid_radiation_device(*scene_, holder, *samples, *offsets, rrt, domain, contract, out);

        // Host: the same tallies through the CPU backend's assembly, publication and aggregation.
        const tb::TurbidLeafRrtView view{top.data(), bottom.data(), direct_top.data(), direct_bottom.data(),
                                         sunlit.data(), n, bands};
        tb::TurbidStateData data = tb::assemble_turbid_radiation_state(domain, contract, view);
        // The spectra are copied here because publish takes `data` by move, after which its
        // vectors can no longer be relied on.
        const std::vector<float> direct_spectrum = data.spectrum.absorbed_sw_direct;
        const std::vector<float> diffuse_spectrum = data.spectrum.absorbed_sw_diffuse;
        tb::TurbidStateStore store;
        const tb::TurbidStateToken token = store.publish(domain, std::move(data));
        const std::vector<float> packed = store.states.at(token.state_id).pack_host();
        const std::vector<tb::TurbidRadiationGroup> host_groups =
            tb::aggregate_turbid_radiation_groups(store, token, owners.scene.store);

        const std::vector<float> soa = download<float>(*out.state_soa, 30 * n);
        for (std::size_t i = 0; i < soa.size(); ++i) expect_close(soa[i], packed[i], 1.0, "state word", i);
        const std::vector<float> device_direct = download<float>(*out.direct_spectrum, n * bands);
        const std::vector<float> device_diffuse = download<float>(*out.diffuse_spectrum, n * bands);
        for (std::size_t i = 0; i < n * bands; ++i) {
            expect_close(device_direct[i], direct_spectrum[i], 1.0, "direct spectrum", i);
            expect_close(device_diffuse[i], diffuse_spectrum[i], 1.0, "diffuse spectrum", i);
        }
        for (std::uint32_t word : download<std::uint32_t>(*out.convergence, n)) EXPECT_EQ(word, 3u);
        ASSERT_EQ(device_groups.size(), host_groups.size());
        for (std::size_t o = 0; o < host_groups.size(); ++o) {
            const tb::TurbidRadiationGroup& g = device_groups[o];
            const tb::TurbidRadiationGroup& h = host_groups[o];
            EXPECT_EQ(g.instance_id, h.instance_id);
            EXPECT_EQ(g.component_id, h.component_id);
            EXPECT_EQ(g.support, h.support);
            // A scale of 0 makes the leaf area check purely relative. For p_sun the floor of 1e-6
            // permits a difference of 1e-12 when the host value is close to zero.
            expect_close(g.leaf_area, h.leaf_area, 0.0, "leaf area", o);
            expect_close(g.p_sun, h.p_sun, 1e-6, "p_sun", o);
            ASSERT_EQ(g.absorbed_sw_direct.size(), bands);
            for (std::size_t b = 0; b < bands; ++b) {
                expect_close(g.absorbed_sw_direct[b], h.absorbed_sw_direct[b], 1.0, "group direct", b);
                expect_close(g.absorbed_sw_diffuse[b], h.absorbed_sw_diffuse[b], 1.0, "group diffuse", b);
            }
        }
    }
}

TEST_F(VulkanTurbidAssembly, UnpackExpandsTheOwnersActiveLists) {
    // Two owners with 2 and 3 samples whose active lists have 1 and 2 entries.
    std::mt19937 gen(11);
    TwoOwnerDomain owners(8, gen, true);
    tb::TurbidDomain& domain = owners.domain();
    const std::uint32_t n = 5;
    const std::uint32_t bands = 5;
    vk::TurbidRadiationResources holder;
    // The last two sizes hold 8 entries: 2 samples times 1 active entry plus 3 samples times 2.
    const std::uint64_t sizes[] = {16 * n, 16 * n, 4 * n, 4 * n, 4 * n + 4, 4 * 8, 4 * 8};
    for (std::size_t slot = Slot::kPositions; slot <= Slot::kActiveInstanceIds; ++slot) {
        holder.slots[slot] = std::make_unique<vk::Buffer>(context_.get(), sizes[slot], vk::kGrowUsage, vk::kHostMemory);
    }
    // Owner ids and active ids share no values apart from -1, so reading the wrong table shows up
    // in the result. The -1 entries check that negative instance ids pass through unchanged.
    const std::vector<std::int32_t> owner_media{3, 4}, owner_instances{-1, 2}, media{5, 6, 7}, instances{8, 9, -1};
    const std::vector<std::uint32_t> active_offsets{0, 1, 3};
    const auto table = [&](Slot slot, const auto& values) {
        holder.slots[slot] = std::make_unique<vk::Buffer>(context_.get(), 4 * values.size(), vk::kGrowUsage, vk::kHostMemory);
        holder.slots[slot]->upload(values.data(), 4 * values.size());
    };
    table(Slot::kOwnerMediumIds, owner_media);
    table(Slot::kOwnerInstanceIds, owner_instances);
    table(Slot::kOwnerActiveOffsets, active_offsets);
    table(Slot::kOwnerActiveMediumIds, media);
    table(Slot::kOwnerActiveInstanceIds, instances);
    // The tracer's outputs, which the unpack pass binds in the place of the rows it does not touch.
    for (std::size_t slot = Slot::kTop; slot <= Slot::kSunlitProbability; ++slot) {
        holder.slots[slot] = std::make_unique<vk::Buffer>(context_.get(), 4 * bands * n, vk::kGrowUsage, vk::kHostMemory);
    }
    vk::TurbidRadiationSlotBytes bytes{};
    // Slots that were never allocated keep the zero from the initialiser, which tells them apart
    // from bound ones.
    for (std::size_t slot = 0; slot < vk::TurbidRadiationResources::kSlots; ++slot) {
        if (holder.slots[slot]) bytes[slot] = holder.slots[slot]->size();
    }
    const auto samples = upload(domain.samples.samples);
    const auto offsets = upload(domain.samples.owner_offsets);
    vk::unpack_turbid_radiation_samples(*context_, scene_->workflow_pipeline(vk::WorkflowPipeline::turbid_radiation_assemble,
                                                                                vk::kTurbidRadiationAssembleBindings),
                                        *samples, *offsets, n, 2, bands, holder, bytes);
    // The pass leaves its writes to compute work; the host reads them here.
    context_->immediate_submit([](VkCommandBuffer commands) { vk::record_memory_barrier(commands, vk::BarrierKind::compute_to_host); });

    // Each sample advances by the length of its owner's list: two steps of 1 and then three steps
    // of 2, ending at the 8 entries allocated above.
    EXPECT_EQ(download<std::int32_t>(*holder.slots[Slot::kActiveOffsets], n + 1),
              (std::vector<std::int32_t>{0, 1, 2, 4, 6, 8}));
    // The first owner's list {5} appears once for each of its 2 samples, then the second owner's
    // {6, 7} for each of its 3. The instance list below repeats {8} and {9, -1} in the same
    // pattern.
    EXPECT_EQ(download<std::int32_t>(*holder.slots[Slot::kActiveMediumIds], 8),
              (std::vector<std::int32_t>{5, 5, 6, 7, 6, 7, 6, 7}));
    EXPECT_EQ(download<std::int32_t>(*holder.slots[Slot::kActiveInstanceIds], 8),
              (std::vector<std::int32_t>{8, 8, 9, -1, 9, -1, 9, -1}));
    EXPECT_EQ(download<std::int32_t>(*holder.slots[Slot::kMediumIds], n), (std::vector<std::int32_t>{3, 3, 4, 4, 4}));
    EXPECT_EQ(download<std::int32_t>(*holder.slots[Slot::kInstanceIds], n), (std::vector<std::int32_t>{-1, -1, 2, 2, 2}));
    // Positions and normals are stored with a stride of four floats. The three coordinates must
    // match bit for bit in value, since they are copied and not computed; the fourth float is not
    // checked.
    const std::vector<float> positions = download<float>(*holder.slots[Slot::kPositions], 4 * n);
    const std::vector<float> normals = download<float>(*holder.slots[Slot::kNormals], 4 * n);
    for (std::size_t s = 0; s < n; ++s) {
        for (int a = 0; a < 3; ++a) {
            EXPECT_EQ(positions[4 * s + a], domain.samples.samples[s].position[a]);
            EXPECT_EQ(normals[4 * s + a], domain.samples.samples[s].normal[a]);
        }
    }
}
