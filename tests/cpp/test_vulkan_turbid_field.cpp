// Vulkan TurbidFields against the host octree: the device assembly's topology and bins, the thermal and
// SIF observation sources, the capacity plan, the commit's instance map and refusals, and the assembly's
// errors. Runs on lavapipe with the Khronos validation layer; the Python tests cover lookups and the
// commit checkpoints.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "embree/backward_tracer.h"
#include "embree/embree_scene_manager.h"
#include "resident/vulkan_passive_observation.h"
#include "resident/vulkan_turbid_field_kernels.h"
#include "resident/vulkan_turbid_residency.h"
#include "test_turbid_fixtures.h"
#include "vulkan/vulkan_context.h"
#include "vulkan/vulkan_scene_manager.h"
#include "vulkan_validation_log.h"

namespace {

namespace fs = std::filesystem;
namespace tb = vorn::turbid;
namespace vk = vorn::vulkan;
using turbid_test::message_of;

// 16 MiB. A plain field of 1500 samples and 3 owners plans 3 + 10 * 1500 cells of 1048 bytes,
// about 15.7 million bytes, and fits. With four thermal bands a cell takes 2072 bytes and the same
// count would need about 31 million, so there the budget is tighter than the sample count.
constexpr std::uint64_t kBudget = 1 << 24;
constexpr std::array<std::uint8_t, 3> kChannels = {6, 7, 8};  // temperature, an, gs

// Resolved from the binary's own location, three directories up, so the tests can be started from
// any working directory.
fs::path shader_dir() {
    return fs::canonical("/proc/self/exe").parent_path().parent_path().parent_path() / "vorn_gpu_shaders";
}

// Three cube owners side by side.
turbid_test::Domain three_cubes(std::uint32_t leaf_cap) {
    // The cubes start at x = 0, 2 and 4 with a gap of 1 between them. Each adds 8 vertices and 12
    // triangles, which gives the offset tables below; a mesh with other counts would need new
    // offsets. 500 samples for each owner make the 1500 that the callers pass to random_state.
    turbid_test::Domain d;
    for (std::uint64_t k = 0; k < 3; ++k) {
        const float x = 2.0f * static_cast<float>(k);
        turbid_test::add_cube(d.mesh, {x, 0, 0}, 1);
        d.components.push_back(turbid_test::make_component(k + 1, {x, 0, 0}, {x + 1, 1, 1}));
    }
    d.component_vertex_offsets = {0, 8, 16, 24};
    d.component_triangle_offsets = {0, 12, 24, 36};
    d.scalars.sampling_config = tb::TurbidSamplingConfig(0, 500, 0);
    d.scalars.sampling_config.max_samples_per_leaf_cell = leaf_cap;
    return d;
}

// The fake sampler's owners and ids with positions and normals of their own: random points, a cluster
// that drives cells deep, points on the quantisation grid (exact cell boundaries), axis-aligned and
// random normals.
tb::TurbidSampleSet scattered_sampler(const tb::TurbidDomainDescriptor& d) {
        // Keeps the fake sampler's owner offsets and ids and overwrites position, normal and
        // weight. The fixed seed makes repeated calls with the same descriptor return the same
        // set, which lets two backends build from equal samples.
        tb::TurbidSampleSet set = turbid_test::fake_sampler(d);
        std::mt19937 gen(11);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        std::normal_distribution<float> g;
        // Written as o + 1 < size so that an empty offset table ends the loop at once; size() - 1
        // would wrap around to a huge unsigned number.
        for (std::size_t o = 0; o + 1 < set.owner_offsets.size(); ++o) {
            const auto& c = d.components.data[o];
            for (std::uint64_t s = set.owner_offsets[o]; s < set.owner_offsets[o + 1]; ++s) {
                tb::TurbidLeafAreaSample& sample = set.samples[s];
                // The patterns count from the start of the owner, so each owner gets its own
                // cluster, grid points and special normals.
                const std::uint64_t j = s - set.owner_offsets[o];
                for (int a = 0; a < 3; ++a) {
                    float t = u(gen);
                    // The cluster is 0.01 of the box wide, about ten steps of 1/1024, so
                    // separating its samples takes many subdivisions.
                    if (j % 5 == 1) t = 0.3f + 0.01f * u(gen);                         // cluster
                    // Comes after the cluster line and wins where both apply, as for j = 16.
                    // Multiples of 1/1024 fall on cell boundaries, where device and host have to
                    // round to the same side.
                    if (j % 7 == 2) t = static_cast<float>(gen() % 1024) / 1024.0f;  // on the grid
                    sample.position[a] = c.bounds_min[a] + t * (c.bounds_max[a] - c.bounds_min[a]);
                }
                // Three independent normal draws give, after scaling to unit length, directions
                // spread evenly over the sphere.
                float n[3] = {g(gen), g(gen), g(gen)};
                // The negative zero checks that device and host treat its sign alike when they
                // pick a bin. The two cases must exclude each other: j = 69 meets both conditions,
                // and applying both would leave a zero vector and a division by zero below.
                if (j % 13 == 4) {
                    n[2] = -0.0f;  // horizontal
                } else if (j % 11 == 3) {
                    n[0] = n[1] = 0.0f;  // along +z or -z
                }
                const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
                for (int a = 0; a < 3; ++a) sample.normal[a] = n[a] / length;
                // Weights between 0.5 and 1.5 differ by sample, so a weighted mean cannot be
                // confused with a plain one.
                sample.weight = 0.5f + u(gen);
            }
        }
        return set;
}

// Fills a state that depends on the seed and the sample count alone. `n` must equal the domain's
// sample count, since the state is published against that domain.
tb::TurbidStateData random_state(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    tb::TurbidStateData data;
    data.sunlit = tb::TurbidStateTable(n);
    data.shaded = tb::TurbidStateTable(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Out of nine samples one is fully sunlit and one fully shaded, so both ends of the mixing
        // range occur beside random fractions.
        data.p_sun.push_back(i % 9 == 0 ? 1.0f : (i % 9 == 1 ? 0.0f : u(gen)));
        for (std::size_t f = 0; f < tb::turbid_state_field_count; ++f) {
            // Column 6 lies between 280 and 320, the other columns between 0 and 40. The thermal
            // tests rely on this range when they judge the brightness of a rendered image.
            const float base = f == 6 ? 280.0f : 0.0f;  // temperatures in kelvin
            data.sunlit.columns[f][i] = base + 40.0f * u(gen);
            data.shaded.columns[f][i] = base + 40.0f * u(gen);
        }
    }
    return data;
}

class VulkanTurbidField : public testing::Test {
protected:
    void SetUp() override {
        validation_ = std::make_unique<vorn_test::ValidationLog>();
        context_ = std::make_unique<vk::VulkanContext>(0);
        ASSERT_TRUE(validation_->opened()) << "the Khronos validation layer did not load";
        scene_ = std::make_unique<vk::VulkanSceneManager>(*context_, (shader_dir() / "trace_closest.spv").string());
    }
    void TearDown() override {
        // Destroyed before the log is read, so that messages about objects still alive at shutdown
        // are caught too.
        scene_.reset();
        context_.reset();
        EXPECT_EQ(validation_->text(), "") << "Vulkan validation layer reported messages";
        validation_.reset();
    }

    vk::VulkanTurbidResidency& residency() { return vk::turbid_residency(*scene_); }
    // Looks the domain up in the committed store by the id that the last build left in domain_id_,
    // so it can be used only after a commit.
    const tb::TurbidDomain& domain() { return residency().turbid_domains().domain_by_id(domain_id_); }

    // Builds, relates and commits one domain, then publishes and commits its state.
    tb::TurbidStateToken commit_domain_and_state(const turbid_test::Domain& request, const tb::TurbidSampler& sampler,
                                                 tb::TurbidStateData data) {
        // Works on a staged copy that takes effect when it is committed. The order is fixed:
        // relations are made from built domains, and the state is published against domain(),
        // which reads the committed store and not the staged one.
        tb::TurbidDomainStore domains = residency().turbid_domains();
        domain_id_ = domains.build_domain(request.descriptor(), sampler).domain_id;
        domains.synthesize_scene_relations();
        residency().commit_turbid_domains(domains, {domain_id_});
        tb::TurbidStateStore states = residency().turbid_states();
        // `data` is moved into the store; callers that need the spectra or columns afterwards copy
        // them beforehand.
        const tb::TurbidStateToken token = states.publish(domain(), std::move(data));
        residency().commit_turbid_states(states);
        return token;
    }

    // The device field of `token` committed, and the host field of the same inputs built beside it.
    const tb::TurbidField& commit_field(const tb::TurbidStateToken& token, tb::TurbidFieldTable& host,
                                        std::uint64_t budget = kBudget) {
        // The same request goes to two tables. The staged one asks for a device topology and is
        // filled in by the commit; the host one is built immediately and serves as reference
        // without ever being committed.
        tb::TurbidFieldTable staged = residency().turbid_fields();
        const tb::TurbidFieldToken field = staged.create_or_reuse(residency().turbid_domains(),
                                                                  residency().turbid_states(), token, kChannels,
                                                                  budget, true);
        residency().commit_turbid_fields(staged);
        host.create_or_reuse(residency().turbid_domains(), residency().turbid_states(), token, kChannels, budget,
                             false);
        // Read back from the committed table, because the cells, counters and byte counts that the
        // tests inspect are results of the commit.
        return residency().turbid_fields().field_by_id(field.field_id);
    }

    const vk::VulkanTurbidTables::FieldEntry& entry(std::uint64_t field_id) {
        // The lookup throws for an id without resident buffers, so a missing commit shows up as a
        // test failure and not as an empty entry.
        return residency().tables().field_table().at(field_id);
    }

    std::unique_ptr<vorn_test::ValidationLog> validation_;
    std::unique_ptr<vk::VulkanContext> context_;
    std::unique_ptr<vk::VulkanSceneManager> scene_;
    std::uint64_t domain_id_ = 0;
};

// Integer fields and order must agree exactly, cell by cell. Bins are left to the callers, since
// host and device sum them in different precision.
void expect_same_topology(const tb::TurbidField& device, const tb::TurbidField& host) {
    ASSERT_EQ(device.cells.size(), host.cells.size());
    EXPECT_EQ(device.owner_cell_offsets, host.owner_cell_offsets);
    for (std::size_t c = 0; c < host.cells.size(); ++c) {
        const tb::TurbidFieldCell& a = device.cells[c];
        const tb::TurbidFieldCell& b = host.cells[c];
        EXPECT_EQ(std::tie(a.sort_key, a.morton_code, a.parent, a.owner, a.depth, a.sample_count, a.is_leaf),
                  std::tie(b.sort_key, b.morton_code, b.parent, b.owner, b.depth, b.sample_count, b.is_leaf))
            << "cell " << c;
    }
    EXPECT_EQ(device.max_leaf_samples, host.max_leaf_samples);
    EXPECT_EQ(device.ancestor_fallback_count, host.ancestor_fallback_count);
    for (int a = 0; a < 3; ++a) {
        // The probe position may differ by 4 units in the last place, the tolerance of
        // EXPECT_FLOAT_EQ; the probe normal has to match exactly.
        EXPECT_FLOAT_EQ(device.fallback_probe_position[a], host.fallback_probe_position[a]);
        EXPECT_EQ(device.fallback_probe_normal[a], host.fallback_probe_normal[a]);
    }
}

TEST_F(VulkanTurbidField, DeviceOctreeAndBinsEqualTheHostOctree) {
    // 1500 samples under a leaf cap of 6 force a deep tree. The two EXPECT_GT checks further down
    // make sure of that, because a tree of bare roots would match without testing much.
    const tb::TurbidStateToken token = commit_domain_and_state(three_cubes(6), scattered_sampler,
                                                               random_state(1500, 3));
    tb::TurbidFieldTable host;
    const tb::TurbidField& field = commit_field(token, host);
    const tb::TurbidField& reference = host.field_by_id(host.field_of_domain.at(domain_id_));
    EXPECT_EQ(field.topology_source, "vulkan.slang.device");
    EXPECT_FALSE(field.device_topology_pending);
    expect_same_topology(field, reference);
    EXPECT_GT(field.cells.size(), 100u);
    EXPECT_GT(field.ancestor_fallback_count, 0u);

    // Bins: the host sums in double; the device rounds its double-float means to float once.
    const auto& e = entry(field.field_id);
    // Bins lie cell after cell, 32 to a cell, so bin b of cell c is at 32 * c + b.
    std::vector<vorn::backend::DeviceTurbidFieldBin> bins(e.cell_count * 32);
    e.bins->download(bins.data(), sizeof(bins[0]) * bins.size());
    // An owner's root is the first of its cells, hence root indices equal the start offsets of the
    // three owners.
    EXPECT_EQ(e.root_cells, (std::vector<std::uint32_t>{0, static_cast<std::uint32_t>(field.owner_cell_offsets[1]),
                                                        static_cast<std::uint32_t>(field.owner_cell_offsets[2])}));
    for (std::size_t c = 0; c < reference.cells.size(); ++c) {
        for (std::size_t b = 0; b < 32; ++b) {
            const tb::TurbidFieldBin& h = reference.cells[c].bins[b];
            const auto& d = bins[c * 32 + b];
            ASSERT_EQ(d.count, h.count) << c << " " << b;
            EXPECT_EQ(d.weight, static_cast<float>(h.weight));
            // An empty bin has no mean, and the host's sums would give 0 / 0. Its count and weight
            // have already been compared at this point.
            if (!(h.weight > 0)) continue;
            // The means are compared for equality after rounding the host's double quotient to
            // float, so a device sum kept in single precision would fail here. The second moment
            // alone is allowed a few units in the last place.
            EXPECT_EQ(d.source_mean, static_cast<float>(h.source_sum / h.weight));
            EXPECT_EQ(d.direct_mean, static_cast<float>(h.direct_sum / h.weight));
            EXPECT_EQ(d.diffuse_mean, static_cast<float>(h.diffuse_sum / h.weight));
            EXPECT_FLOAT_EQ(d.second_moment_mean, static_cast<float>(h.source_second_moment / h.weight));
        }
    }
    double integrated = 0;
    for (std::size_t o = 0; o < 3; ++o) {
        // The roots alone are summed. A root's bins cover all samples of its owner, so adding
        // deeper cells would count a sample again at each level.
        for (const tb::TurbidFieldBin& b : reference.cells[reference.owner_cell_offsets[o]].bins) integrated += b.source_sum;
    }
    EXPECT_NEAR(residency().tables().resident_field_integrated_source(field.token()), integrated, 1e-6 * integrated);
    // A field made from state channels has no per-band sources, and asking for them is an error
    // instead of an empty result.
    EXPECT_EQ(message_of<std::runtime_error>([&] { residency().tables().download_field_spectral_source(field.token()); }),
              "Resident Vulkan TurbidField has no spectral source buffers. No fallback was performed.");

    // Resident bytes: the planned capacity and the assembled cells at 1048 bytes a cell, plus the bounds.
    const std::uint64_t fixed = 3 * 32;
    // A cell costs 24 bytes plus 32 bins of 32 bytes, 1048 in total. The minimum counts the cells
    // that the assembly produced.
    EXPECT_EQ(field.minimum_resident_bytes, fixed + 1048 * field.cells.size());
    // Residency is charged for the planned capacity of 15003 cells: 15003 * 1048 + 96 = 15723240
    // bytes, just below the budget of 16777216.
    EXPECT_EQ(field.resident_bytes, fixed + 1048 * (3 + 10 * 1500));
    EXPECT_EQ(std::tie(field.device_key_generation_count, field.device_sort_count, field.device_split_count),
              std::make_tuple(1u, 1u, 1u));
    EXPECT_EQ(field.device_classify_invocation_count, 1u);
    // The stride doubles while it is below the sample count: 1, 2, 4 up to 1024 makes 11
    // dispatches, and the next stride, 2048, would reach past 1500.
    EXPECT_EQ(field.device_scan_invocation_count, 11u);  // strides 1 to 1024 below 1500 samples
    EXPECT_EQ(field.device_fill_invocation_count, 2u);
}

TEST_F(VulkanTurbidField, ThermalSourcesEqualTheHostSpectra) {
    tb::TurbidStateData data = random_state(1500, 4);
    data.stage = tb::TurbidWorkflowStage::static_physiology;
    const tb::TurbidStateToken token = commit_domain_and_state(three_cubes(6), scattered_sampler, std::move(data));
    const std::vector<float> wavelengths = {3900.0f, 8000.0f, 10000.0f, 12500.0f};
    const std::vector<float> emissivity = {0.95f, 0.97f, 0.98f, 0.99f};
    tb::TurbidFieldTable staged = residency().turbid_fields();
    const tb::TurbidFieldToken made = staged.build_thermal_source(residency().turbid_domains(),
                                                                  residency().turbid_states(), token, kBudget, true,
                                                                  wavelengths, emissivity);
    // The staged field has no sources yet; this flag tells the commit to produce them on the
    // device.
    EXPECT_TRUE(staged.field_by_id(made.field_id).device_spectral_source_required);
    residency().commit_turbid_fields(staged);
    tb::TurbidFieldTable host;
    // Wavelengths and emissivities are the same as for the device field, so the two spectra can be
    // compared element by element.
    const tb::TurbidFieldToken host_token = host.build_thermal_source(
        residency().turbid_domains(), residency().turbid_states(), token, kBudget, false, wavelengths, emissivity);
    const tb::TurbidField& reference = host.field_by_id(host_token.field_id);
    const tb::TurbidField& field = residency().turbid_fields().field_by_id(made.field_id);
    expect_same_topology(field, reference);
    EXPECT_EQ(entry(made.field_id).spectral_band_count, 4u);
    // 2 x 32 x 4 bytes of sources per cell and band on top of 1048.
    EXPECT_EQ(field.minimum_resident_bytes, 3 * 32 + (1048 + 4 * 256) * field.cells.size());

    const auto [front, back] = residency().tables().download_field_spectral_source(made);
    ASSERT_EQ(front.size(), reference.spectral_source_front.size());
    // Thermal emission is expected to be the same on both sides, so the two arrays must be equal
    // to the bit and one comparison with the host covers both.
    EXPECT_EQ(front, back);
    // Leaves: float Planck radiance (the twin's error, up to about 20 ulp at these exponents) averaged in
    // double-float; the roll-up adds a float rounding per level.
    std::size_t populated = 0;
    // The tolerance is relative, so a bin that is zero on the host must be exactly zero on the
    // device. Counting the positive ones guards against two arrays that agree because both are
    // empty.
    for (std::size_t k = 0; k < front.size(); ++k) {
        const double expected = reference.spectral_source_front[k];
        EXPECT_NEAR(front[k], expected, 4e-6 * expected) << k;
        populated += expected > 0 ? 1 : 0;
    }
    EXPECT_GT(populated, front.size() / 10);
}

TEST_F(VulkanTurbidField, SifSourcesNeedRadiationBuffersAndEqualTheHostSpectra) {
    const std::size_t n = 1500;
    const std::size_t excitation = 3;
    tb::TurbidStateData data = random_state(n, 5);
    data.stage = tb::TurbidWorkflowStage::static_physiology;
    data.spectrum.wavelengths = {450.0f, 550.0f, 650.0f};
    data.spectrum.band_widths = {100.0f, 100.0f, 100.0f};
    std::mt19937 gen(6);
    std::uniform_real_distribution<float> u(0.0f, 50.0f);
    // One value for each sample and excitation band, 4500 in each array.
    for (std::size_t k = 0; k < n * excitation; ++k) {
        data.spectrum.absorbed_sw_direct.push_back(u(gen));
        data.spectrum.absorbed_sw_diffuse.push_back(u(gen));
    }
    // Copied before `data` is moved into the commit; the second half of the test uploads these
    // very values to its own buffers.
    const std::vector<float> excitation_wavelengths = data.spectrum.wavelengths;
    const std::vector<float> direct = data.spectrum.absorbed_sw_direct;
    const std::vector<float> diffuse = data.spectrum.absorbed_sw_diffuse;
    const tb::TurbidStateToken token = commit_domain_and_state(three_cubes(6), scattered_sampler, std::move(data));
    const std::vector<float> emission = {690.0f, 740.0f};
    // Two emission bands by three excitation bands give six entries in each matrix. The single
    // zero in the backward matrix checks that an excitation band without yield does no harm.
    const std::vector<float> forward = {0.01f, 0.02f, 0.015f, 0.03f, 0.005f, 0.01f};
    const std::vector<float> backward = {0.02f, 0.01f, 0.0f, 0.04f, 0.015f, 0.02f};

    // A state committed from the host has no device radiation spectra: refused after the sources were
    // allocated, which are released and counted.
    tb::TurbidFieldTable staged = residency().turbid_fields();
    staged.build_sif_source(residency().turbid_domains(), residency().turbid_states(), token, kBudget, true, emission,
                            excitation_wavelengths, forward, backward);
    // Taken after staging and before the commit, so the counter differences below describe the
    // commit alone.
    const tb::TurbidFieldResidency before = residency().turbid_field_residency();
    EXPECT_EQ(message_of<std::runtime_error>([&] { residency().commit_turbid_fields(staged); }),
              "Resident Vulkan SIF field requires radiation buffers. No fallback was performed.");
    const tb::TurbidFieldResidency after = residency().turbid_field_residency();
    EXPECT_EQ(after.fields.size(), 0u);
    // Five matches the buffers made before the refusal: cells, bounds, bins and the two sources.
    // As many are freed, so the failed commit leaves nothing allocated, and the field table stays
    // empty.
    EXPECT_EQ(after.counters.allocation_count - before.counters.allocation_count, 5u);
    EXPECT_EQ(after.counters.free_count - before.counters.free_count, 5u);
    EXPECT_TRUE(residency().turbid_fields().fields.empty());

    // The kernels on their own, over the resident samples and state and spectra uploaded here.
    tb::TurbidFieldTable host;
    const tb::TurbidFieldToken made =
        host.build_sif_source(residency().turbid_domains(), residency().turbid_states(), token, kBudget, false,
                              emission, excitation_wavelengths, forward, backward);
    const tb::TurbidField& reference = host.field_by_id(made.field_id);
    const auto& domain_entry = residency().tables().domain_table().at(domain_id_);
    const auto& state_entry = residency().tables().state_table().at(token.state_id);
    // The same bound that the capacity plan uses for 1500 samples and 3 owners: one root per owner
    // and ten cells per sample.
    const std::uint32_t capacity = 3 + 10 * n;
    const auto buffer = [&](std::uint64_t bytes) {
        return vk::Buffer(context_.get(), bytes, vk::kGrowUsage, vk::kHostMemory);
    };
    // Sizes follow the device layouts: 24 bytes a cell, 32 bytes of bounds and 16 of ranges an
    // owner, 1024 bytes of bins a cell. Cells and bins are sized for the capacity, as the final
    // cell count is not known before the assembly.
    vk::Buffer cells = buffer(24ull * capacity), bounds = buffer(32 * 3), bins = buffer(1024ull * capacity),
               ranges = buffer(16 * 3), direct_buffer = buffer(4 * direct.size()),
               diffuse_buffer = buffer(4 * diffuse.size());
    // Bounds are an input to the assembly and come from the host reference, so both trees
    // subdivide the same boxes.
    const auto boxes = reference.device_bounds();
    bounds.upload(boxes.data(), 32 * 3);
    // 48 bytes are three owner ranges of 16 bytes, set to zero because new buffer memory has no
    // defined contents.
    const std::vector<std::uint8_t> zeros(48, 0);
    ranges.upload(zeros.data(), 48);
    direct_buffer.upload(direct.data(), 4 * direct.size());
    diffuse_buffer.upload(diffuse.data(), 4 * diffuse.size());
    const tb::TurbidSampleSet& set = domain().samples;
    // Leaves the cells and bins in the buffers that the source dispatch below reads. It must come
    // first, and the cell count it returns has to match the reference before anything is sized by
    // it.
    const vk::TurbidFieldDeviceTopology topology = vk::dispatch_turbid_field_assemble(
        *context_, (shader_dir() / "turbid_field_assemble.spv").string(), *domain_entry.samples, *state_entry.state_soa,
        *domain_entry.owner_offsets, cells, bounds, bins, ranges, set.owner_offsets, n, 3, capacity,
        set.config.max_samples_per_leaf_cell, tb::sif_source_channels);
    ASSERT_EQ(topology.cells.size(), reference.cells.size());
    // One float for each cell, bin and emission band. Sized by the cells that exist and not by the
    // capacity, unlike the buffers above.
    const std::uint64_t elements = reference.cells.size() * 32 * emission.size();
    vk::Buffer front = buffer(4 * elements), back = buffer(4 * elements);
    // The band count of 2 has to equal emission.size(), and the cell count is that of the
    // assembled tree, so unused capacity is not visited.
    vk::dispatch_turbid_observation_source(
        *context_, (shader_dir() / "turbid_observation_source.spv").string(), *domain_entry.samples,
        *state_entry.state_soa, direct_buffer, diffuse_buffer, *domain_entry.owner_offsets, cells, bounds, bins, front,
        back, n, static_cast<std::uint32_t>(reference.cells.size()), 2, emission, {}, excitation_wavelengths,
        forward, backward);
    std::vector<float> f(elements), b(elements);
    front.download(f.data(), 4 * elements);
    back.download(b.data(), 4 * elements);
    // Leaves in double-float from float inputs; each of up to ten roll-up levels adds a float rounding.
    for (std::size_t k = 0; k < elements; ++k) {
        // Relative to the host value: where the reference is zero, the device has to deliver
        // exactly zero.
        EXPECT_NEAR(f[k], reference.spectral_source_front[k], 1e-6 * reference.spectral_source_front[k]) << k;
        EXPECT_NEAR(b[k], reference.spectral_source_back[k], 1e-6 * reference.spectral_source_back[k]) << k;
    }
}

TEST_F(VulkanTurbidField, InstanceMapAndRefusals) {
    // Three instances; the cube's part is placed by instance 2.
    scene_->description().add_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {{0, 1, 2}}, 0);
    // The domain has a single part, so two of these three instances belong to no owner and must
    // stay unmapped.
    for (int k = 0; k < 3; ++k) scene_->description().add_instance(0, 0, 0, 0, 1);
    tb::TurbidDomainStore domains = residency().turbid_domains();
    turbid_test::Domain request = turbid_test::cube_domain();
    request.scalars.sampling_config = tb::TurbidSamplingConfig(0, 64, 0);
    domain_id_ = domains.build_domain(request.descriptor(), scattered_sampler).domain_id;
    domains.synthesize_scene_relations();
    // Overrides the instance after the relations were synthesized, since that step fills in the
    // parts. It has to happen before the commit, which is where the relation becomes resident.
    domains.relations.parts[0].backend_instance_id = 2;
    residency().commit_turbid_domains(domains, {domain_id_});
    tb::TurbidStateStore states = residency().turbid_states();
    const tb::TurbidStateToken token = states.publish(domain(), random_state(64, 7));
    residency().commit_turbid_states(states);

    tb::TurbidFieldTable host;
    const tb::TurbidField& field = commit_field(token, host);
    const auto& e = entry(field.field_id);
    ASSERT_EQ(e.instance_count, 3u);
    std::vector<std::int32_t> map(3);
    e.instance_map->download(map.data(), 12);
    // Indexed by scene instance and holding the owner's index, with -1 for instances without an
    // owner: instance 2 leads to owner 0.
    EXPECT_EQ(map, (std::vector<std::int32_t>{-1, -1, 0}));
    // Three map entries of 4 bytes, one bounds record and 1 + 10 * 64 = 641 planned cells: 12 + 32
    // + 671768 = 671812 bytes.
    EXPECT_EQ(field.resident_bytes, 4 * 3 + 32 + 1048 * (1 + 10 * 64));

    // A field whose topology the host built cannot take a device topology.
    tb::TurbidFieldTable staged = residency().turbid_fields();
    // The halved budget makes this request differ from the committed field. The final check relies
    // on that as well: the table still reports kBudget, which shows that the refused stage did not
    // replace anything.
    staged.create_or_reuse(residency().turbid_domains(), residency().turbid_states(), token, kChannels, kBudget / 2,
                           false);
    EXPECT_EQ(message_of<std::logic_error>([&] { residency().commit_turbid_fields(staged); }),
              "device topology cannot replace an authoritative host field");
    EXPECT_EQ(residency().turbid_fields().field_by_id(field.field_id).memory_budget, kBudget);
}

TEST_F(VulkanTurbidField, DepthLimitRefusesAnUnsplittableCell) {
    // All samples of the fake sampler share one quantum: no depth separates them below a cap of 4.
    turbid_test::Domain request = turbid_test::cube_domain();
    request.scalars.sampling_config = tb::TurbidSamplingConfig(0, 16, 0);
    // 16 samples in one position against a cap of 4: subdividing moves them into the same child
    // each time, so the depth limit is reached with the cell still too full.
    request.scalars.sampling_config.max_samples_per_leaf_cell = 4;
    const tb::TurbidStateToken token =
        commit_domain_and_state(request, turbid_test::fake_sampler, random_state(16, 8));
    tb::TurbidFieldTable staged = residency().turbid_fields();
    staged.create_or_reuse(residency().turbid_domains(), residency().turbid_states(), token, kChannels, kBudget, true);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { residency().commit_turbid_fields(staged); }),
              "Vulkan Turbid field depth cannot satisfy its leaf sample cap");
    const tb::TurbidFieldResidency report = residency().turbid_field_residency();
    EXPECT_TRUE(report.fields.empty());
    // No earlier field exists in this test, so equal totals mean that the buffers of the failed
    // commit were released. A refused assembly does not count as an assembly either.
    EXPECT_EQ(report.counters.allocation_count, report.counters.free_count);
    EXPECT_EQ(report.counters.device_assembly_count, 0u);
}

TEST_F(VulkanTurbidField, AssemblyRefusesWhatItCannotBuild) {
    // Room for the roots only, while the topology needs more cells.
    turbid_test::Domain request = turbid_test::cube_domain();
    request.scalars.sampling_config = tb::TurbidSamplingConfig(0, 16, 0);
    request.scalars.sampling_config.max_samples_per_leaf_cell = 4;
    const tb::TurbidStateToken spread = commit_domain_and_state(request, scattered_sampler, random_state(16, 9));
    tb::TurbidFieldTable staged = residency().turbid_fields();
    staged.create_or_reuse(residency().turbid_domains(), residency().turbid_states(), spread, kChannels,
                           32 + 1048, true);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { residency().commit_turbid_fields(staged); }),
              "Vulkan Turbid field hard budget cannot hold adaptive topology");

    // The domain and state were committed on their own and remain resident after the field's
    // refusal, so their buffers can feed the direct calls below.
    const auto& d = residency().tables().domain_table().at(domain_id_);
    const auto& s = residency().tables().state_table().at(spread.state_id);
    // Room for 64 cells. The calls below pass a leaf cap of 64 as well, so the 16 samples fit into
    // the root and a valid call needs a single cell.
    vk::Buffer cells(context_.get(), 24 * 64, vk::kGrowUsage, vk::kHostMemory);
    vk::Buffer bins(context_.get(), 1024 * 64, vk::kGrowUsage, vk::kHostMemory);
    vk::Buffer bounds(context_.get(), 32, vk::kGrowUsage, vk::kHostMemory);
    vk::Buffer ranges(context_.get(), 16, vk::kGrowUsage, vk::kHostMemory);
    const std::string path = (shader_dir() / "turbid_field_assemble.spv").string();
    // Varies the offsets, the owner count, the capacity and the range buffer; the rest stays
    // fixed, so a refusal can be traced to the argument that was changed.
    const auto assemble = [&](const std::vector<std::uint64_t>& offsets, std::uint32_t owners, std::uint32_t capacity,
                              const vk::Buffer& owner_ranges) {
        vk::dispatch_turbid_field_assemble(*context_, path, *d.samples, *s.state_soa, *d.owner_offsets, cells, bounds,
                                           bins, owner_ranges, offsets, 16, owners, capacity, 64, kChannels);
    };
    const std::string inconsistent = "Vulkan Turbid field owner topology contract is inconsistent";
    // These three calls each break one rule for offsets: there must be one more than there are
    // owners, the first must be 0, and the last must equal the 16 samples.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { assemble({0, 16, 16}, 1, 64, ranges); }), inconsistent);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { assemble({1, 16}, 1, 64, ranges); }), inconsistent);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { assemble({0, 15}, 1, 64, ranges); }), inconsistent);
    // 0x8000000 cells times 32 bins is 2 to the power 32, one more than a 32-bit dispatch count
    // can hold. The buffers have room for 64 cells only, so the refusal has to come before any
    // dispatch.
    EXPECT_EQ(message_of<std::overflow_error>([&] { assemble({0, 16}, 1, 0x8000000, ranges); }),
              "Vulkan Turbid field reduction dispatch product overflow");
    // One owner needs exactly 16 bytes of ranges; a larger buffer is refused too, not just a
    // smaller one.
    vk::Buffer wide(context_.get(), 32, vk::kGrowUsage, vk::kHostMemory);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { assemble({0, 16}, 1, 64, wide); }),
              "Vulkan Turbid field owner-range buffer has the wrong size");
    // The same call with consistent arguments succeeds, which shows that the refusals above come
    // from the altered arguments and not from the setup.
    EXPECT_NO_THROW(assemble({0, 16}, 1, 64, ranges));
}

// Owners of 3, 0 and 2 samples over 5: the sort steps once per sample of each owner with samples, the
// scan doubles its stride below the sample count with its parity alternating, and the passes run in order.
TEST(VulkanFieldAssemblyPlan, PassesFollowTheOwnersAndTheScan) {
    const std::vector<vk::FieldAssemblyPass> passes = vk::plan_turbid_field_assembly({0, 3, 3, 5}, 10, 4, {6, 7, 8});
    std::vector<std::uint32_t> numbers;
    // The first push word is the pass number. Five passes of number 2 are the 3 + 2 sort steps,
    // the owner without samples adding none, and three of number 4 are the scan strides.
    for (const vk::FieldAssemblyPass& p : passes) numbers.push_back(p.push[0]);
    EXPECT_EQ(numbers, (std::vector<std::uint32_t>{0, 1, 2, 2, 2, 2, 2, 3, 4, 4, 4, 5, 6, 7}));
    // Sized by the capacity of 10 cells times 32 bins, not by the 5 samples, as the cell count is
    // unknown when the plan is made.
    EXPECT_EQ(passes[0].invocations, 10u * 32u);
    EXPECT_EQ(passes[0].push[1], 5u);
    EXPECT_EQ(passes[0].push[2], 3u);
    EXPECT_EQ(passes[0].push[6], 8u);
    EXPECT_EQ(passes[0].push[7], 4u);
    // the first owner's three steps over two pairs, then the third owner's two over one
    EXPECT_EQ(passes[2].push[8], 0u);
    // In a sort pass word 8 is the owner and word 9 the step within it, so the third step of the
    // first owner has a 2 here.
    EXPECT_EQ(passes[4].push[9], 2u);
    EXPECT_EQ(passes[4].invocations, 2u);
    EXPECT_EQ(passes[5].push[8], 2u);
    // Words 10 and 11 give the owner's first sample and its sample count: the third owner starts
    // at sample 3 and has 2.
    EXPECT_EQ(passes[5].push[10], 3u);
    EXPECT_EQ(passes[6].push[11], 2u);
    EXPECT_EQ(passes[6].invocations, 1u);
    // strides 1, 2, 4 with parities 0, 1, 0; the passes after them take parity 1
    EXPECT_EQ(passes[8].push[9], 1u);
    // Words 8 and 9 change meaning with the pass: in the scan they are the parity and the stride.
    // Strides 1, 2 and 4 lie below 5 samples, and 8 would not.
    EXPECT_EQ(passes[10].push[9], 4u);
    EXPECT_EQ(passes[10].push[8], 0u);
    EXPECT_EQ(passes[11].push[8], 1u);
    EXPECT_EQ(passes[11].invocations, 3u);
    EXPECT_EQ(passes.back().invocations, 10u * 32u);
}

TEST(VulkanFieldCapacity, PlanFromTheHardBudget) {
    // 128 MiB, passed as the largest storage buffer range that one binding may cover.
    const std::uint64_t range = std::uint64_t{1} << 27;
    // One owner, no instances, no source: 32 fixed bytes and 1048 a cell.
    const vk::VulkanFieldCapacityPlan roots = vk::plan_vulkan_field_capacity(1080, 1, 0, 500, 0, range);
    EXPECT_EQ(std::tie(roots.per_cell_bytes, roots.fixed_bytes, roots.capacity),
              std::make_tuple(std::uint64_t{1048}, std::uint64_t{32}, std::uint64_t{1}));
    const std::string roots_error = "Vulkan Turbid field hard budget cannot hold mandatory roots";
    // One byte below 32 + 1048 the single owner has no room for its root, and a capacity of zero
    // is refused.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { vk::plan_vulkan_field_capacity(1079, 1, 0, 500, 0, range); }),
              roots_error);
    // Three instances raise the fixed part to 32 + 12 = 44 bytes, more than the whole budget of
    // 40. This has to be noticed before the subtraction, which would wrap around in unsigned
    // arithmetic and look like a huge budget.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { vk::plan_vulkan_field_capacity(40, 1, 3, 500, 0, range); }),
              roots_error);
    // A thermal source of 4 bands; instances cost 4 bytes each; samples bound the capacity.
    const vk::VulkanFieldCapacityPlan thermal = vk::plan_vulkan_field_capacity(1 << 20, 2, 5, 3, 4, range);
    // A cell takes 1048 + 4 * 256 = 2072 bytes and the fixed part 2 * 32 + 5 * 4 = 84. The budget
    // would allow 506 cells, but 2 owners and 3 samples need at most 2 + 10 * 3 = 32.
    EXPECT_EQ(std::tie(thermal.per_cell_bytes, thermal.fixed_bytes, thermal.capacity),
              std::make_tuple(std::uint64_t{2072}, std::uint64_t{84}, std::uint64_t{32}));
    // One storage binding bounds the bins and the sources.
    EXPECT_EQ(vk::plan_vulkan_field_capacity(std::uint64_t{1} << 40, 1, 0, 1 << 20, 0, range).capacity, range / 1024);
    // One source array holds 32 floats per cell and band, 8192 bytes a cell at 64 bands. It fills
    // the binding at 16384 cells, well before the bins do at 131072, so the stricter of the two
    // limits counts.
    EXPECT_EQ(vk::plan_vulkan_field_capacity(std::uint64_t{1} << 40, 1, 0, 1 << 20, 64, range).capacity,
              range / (128 * 64));
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // 256 bytes per band times max / 200 bands no longer fits into 64 bits, so the cost of a cell
    // itself overflows.
    EXPECT_EQ(message_of<std::overflow_error>([&] { vk::plan_vulkan_field_capacity(max, 1, 0, 1, max / 200, range); }),
              "Vulkan Turbid observation field capacity overflow");
    // Here the ten cells per sample overflow: 10 * (max / 5) is about twice the largest value.
    EXPECT_EQ(message_of<std::overflow_error>([&] { vk::plan_vulkan_field_capacity(max, 1, 0, max / 5, 0, range); }),
              "Vulkan Turbid field capacity planning overflow");
    // Ten times 2 to the power 40 fits into 64 bits but not into a 32-bit cell index. The error is
    // raised although the binding range would have cut the capacity down to 131072 cells.
    EXPECT_EQ(message_of<std::overflow_error>(
                  [&] { vk::plan_vulkan_field_capacity(max, 1, 0, std::uint64_t{1} << 40, 0, range); }),
              "Vulkan Turbid field cell capacity exceeds device indexing");
}

}  // namespace

namespace {

// Two cube domains (keys 7 and 8) placed by instances 0 and 1 of a two-instance scene, each with a
// thermal field of `bands` wavelengths from a static-physiology state.
class PassiveObservation : public VulkanTurbidField {
protected:
    using ResidentEntry = vk::VulkanTurbidTables::FieldEntry;

    void SetUp() override {
        // The base creates the scene and its residency, which the lines below use at once.
        VulkanTurbidField::SetUp();
        scene_->description().add_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {{0, 1, 2}}, 0);
        scene_->description().add_instance(0, 0, 0, 0, 1);
        // The instances stand at x = 0 and x = 2, where the two cubes are placed, so that each
        // domain has an instance of its own.
        scene_->description().add_instance(0, 2, 0, 0, 1);
        tb::TurbidDomainStore domains = residency().turbid_domains();
        for (std::uint64_t k = 0; k < 2; ++k) {
            turbid_test::Domain request;
            const float x = 2.0f * static_cast<float>(k);
            turbid_test::add_cube(request.mesh, {x, 0, 0}, 1);
            request.components.push_back(turbid_test::make_component(k + 1, {x, 0, 0}, {x + 1, 1, 1}));
            request.scalars.domain_key = 7 + k;
            // 64 and 128 samples give the fields different numbers of cells, so a merge that
            // swapped the two or used the wrong offset would not go unnoticed.
            request.scalars.sampling_config = tb::TurbidSamplingConfig(0, 64 * (k + 1), 0);
            request.scalars.sampling_config.max_samples_per_leaf_cell = 16;
            domain_ids_.push_back(domains.build_domain(request.descriptor(), scattered_sampler).domain_id);
        }
        domains.synthesize_scene_relations();
        // Both domains are committed together and before any state, because the states below are
        // published against the committed domains.
        residency().commit_turbid_domains(domains, domain_ids_);
        tb::TurbidStateStore states = residency().turbid_states();
        for (std::size_t k = 0; k < 2; ++k) {
            const tb::TurbidDomain& d = residency().turbid_domains().domain_by_id(domain_ids_[k]);
            // Different seeds keep the two states apart, and the state size follows from the
            // sample count the domain really received.
            tb::TurbidStateData data = random_state(d.samples.samples.size(), 30 + static_cast<std::uint32_t>(k));
            data.stage = tb::TurbidWorkflowStage::static_physiology;
            tokens_.push_back(states.publish(d, std::move(data)));
        }
        residency().commit_turbid_states(states);
    }

    // The number of wavelength lists decides how many domains get a field, in order: one list
    // serves the first domain only. The fields are staged together and committed at once. A single
    // emissivity value is passed whatever the number of wavelengths.
    void thermal_fields(std::vector<std::vector<float>> wavelengths, std::uint64_t budget = kBudget) {
        tb::TurbidFieldTable staged = residency().turbid_fields();
        for (std::size_t k = 0; k < wavelengths.size(); ++k) {
            staged.build_thermal_source(residency().turbid_domains(), residency().turbid_states(), tokens_[k], budget,
                                        true, wavelengths[k], {0.97f});
        }
        residency().commit_turbid_fields(staged);
    }
    const ResidentEntry& entry_of_domain(std::size_t k) {
        // Goes through the domain's current field each time, because a rebuilt field may have a
        // new entry.
        return entry(residency().turbid_fields().field_of_domain.at(domain_ids_[k]));
    }
    // Mode 1 asks for thermal and mode 2 for SIF fields. The default instance count is that of the
    // scene made in SetUp; tests pass another one to mimic a scene that has changed.
    std::optional<vk::ResidentFieldEntry> gather(std::uint8_t mode, std::uint32_t bands, std::uint32_t instances = 2) {
        return vk::gather_passive_turbid_observation(residency(), mode, bands, instances);
    }

    std::vector<std::uint64_t> domain_ids_;
    std::vector<tb::TurbidStateToken> tokens_;
};

template <class T>
std::vector<T> download(const vk::Buffer& buffer, std::uint64_t count, std::uint64_t first = 0) {
    // `first` counts elements and not bytes; it is scaled by the size of T to skip the start of
    // the buffer.
    std::vector<T> out(count);
    buffer.download(out.data(), sizeof(T) * count, sizeof(T) * first);
    return out;
}

const std::string kNotResident = "Passive Turbid observation field is not resident. No fallback was performed.";
const std::string kBands = "Passive Turbid observation bands do not match the sensor. No fallback was performed.";

TEST_F(PassiveObservation, OneFieldIsBoundAsItIs) {
    // Having no field at all is a normal case and gives an empty result, whereas a field that does
    // not fit the sensor or the scene throws.
    EXPECT_FALSE(gather(1, 3).has_value());
    thermal_fields({{8000, 10000, 12000}});
    EXPECT_FALSE(gather(2, 3).has_value());  // SIF mode sees no thermal field
    const auto one = gather(1, 3);
    ASSERT_TRUE(one.has_value());
    const ResidentEntry& e = entry_of_domain(0);
    // Pointer equality: with a single field the gathered entry shares the resident buffers, and
    // nothing is copied or merged.
    EXPECT_EQ(one->cells, e.cells);
    EXPECT_EQ(one->instance_map, e.instance_map);
    // Instance 1 belongs to the second domain, which has no field at this point, so it is left at
    // -1.
    EXPECT_EQ(download<std::int32_t>(*e.instance_map, 2), (std::vector<std::int32_t>{0, -1}));
    EXPECT_EQ(message_of<std::runtime_error>([&] { gather(1, 5); }), kBands);
    // An instance added after the commit: the map no longer covers the scene.
    EXPECT_EQ(message_of<std::runtime_error>([&] { gather(1, 3, 3); }), kNotResident);
    // New wavelengths for the same state and budget: a new revision, assembled again with its new bands.
    thermal_fields({{9000, 11000}});
    // Looked up again after the second commit, by domain and not by an id kept from before.
    const tb::TurbidField& rebuilt =
        residency().turbid_fields().field_by_id(residency().turbid_fields().field_of_domain.at(domain_ids_[0]));
    // The revision shows that the field was replaced, and the topology source that the device
    // assembled it again.
    EXPECT_EQ(std::tie(rebuilt.field_revision, rebuilt.topology_source), std::make_tuple(2u, std::string("vulkan.slang.device")));
    EXPECT_EQ(entry_of_domain(0).spectral_band_count, 2u);
    EXPECT_TRUE(gather(1, 2).has_value());
}

TEST_F(PassiveObservation, EveryCheckpointOfASourceFieldLeavesTheTablesUnchanged) {
    thermal_fields({{9000, 11000}});
    // Allocation and free counts both grow during a failed commit, so their difference, the number
    // of live buffers, is compared. Generation, revision and wavelengths show that the old field
    // is still the one in the tables.
    const auto unchanged = [&] {
        const tb::TurbidFieldResidency r = residency().turbid_field_residency();
        return std::make_tuple(r.fields.size(), r.fields.front().field_revision, r.fields.front().buffer_generation_id,
                               r.counters.generation_count, r.counters.commit_count,
                               r.counters.allocation_count - r.counters.free_count,
                               residency().turbid_fields().fields.begin()->second.spectral_wavelengths);
    };
    const auto before = unchanged();
    // cells, bounds, bins; bounds and owner ranges; the two sources; the instance map
    for (const char* stage : {"field_allocation:1", "field_allocation:2", "field_allocation:3", "field_upload:1",
                              "field_upload:2", "field_assembly", "field_allocation:4", "field_allocation:5",
                              "field_allocation:6", "field_upload:3", "field_table_stage", "field_table_replace",
                              "field_removal"}) {
        // Names the checkpoint at which the next commit throws. The stages run from the first
        // buffer to the removal of the old field, so a failure is tried before, during and after
        // the table is replaced.
        residency().set_turbid_commit_failure(stage);
        // The second wavelength differs from the committed 11000; an identical request could be
        // met by the existing field and might not reach the checkpoints.
        EXPECT_EQ(message_of<std::runtime_error>([&] { thermal_fields({{9000, 12000}}); }),
                  std::string("Injected Vulkan Turbid commit failure: ") + stage);
        EXPECT_EQ(unchanged(), before) << stage;
    }
    // Succeeds without the failure being reset, so an injected failure is used up once it has
    // fired. The revision below is 2 and not higher, since the thirteen failed attempts did not
    // consume any.
    thermal_fields({{9000, 12000}});
    EXPECT_EQ(residency().turbid_field_residency().fields.front().field_revision, 2u);
}

TEST_F(PassiveObservation, SeveralFieldsMergeIntoOne) {
    thermal_fields({{9000, 11000}, {9500, 11500}});
    // These references point into the resident tables. The merge below must leave both entries as
    // they are, because they are read afterwards for comparison.
    const ResidentEntry& a = entry_of_domain(0);
    const ResidentEntry& b = entry_of_domain(1);
    const auto merged = gather(1, 2);
    ASSERT_TRUE(merged.has_value());
    const std::uint32_t cells = a.cell_count + b.cell_count;
    EXPECT_EQ(std::tie(merged->owner_count, merged->cell_count, merged->spectral_band_count, merged->instance_count),
              std::make_tuple(2u, cells, 2u, 2u));
    // Unlike a committed entry, the merged one carries no list of root cells.
    EXPECT_TRUE(merged->root_cells.empty());
    // Each field's own map calls its owner 0. The second field's owner is moved up by the one
    // owner before it, so instance 1 now leads to owner 1.
    EXPECT_EQ(download<std::int32_t>(*merged->instance_map, 2), (std::vector<std::int32_t>{0, 1}));
    const auto first = download<vorn::backend::DeviceTurbidFieldCell>(*a.cells, a.cell_count);
    const auto second = download<vorn::backend::DeviceTurbidFieldCell>(*b.cells, b.cell_count);
    const auto joined = download<vorn::backend::DeviceTurbidFieldCell>(*merged->cells, cells);
    for (std::uint32_t c = 0; c < cells; ++c) {
        // Cells of the second field follow those of the first, so their parent indices grow by
        // a.cell_count and their owners by 1.
        const auto& want = c < a.cell_count ? first[c] : second[c - a.cell_count];
        const std::uint32_t shift = c < a.cell_count ? 0 : a.cell_count;
        const auto& got = joined[c];
        // The marker for a root is kept as it is; adding the shift to it would turn a root into a
        // child of some unrelated cell.
        EXPECT_EQ(got.parent, want.parent == tb::no_parent ? tb::no_parent : want.parent + shift) << c;
        EXPECT_EQ(got.owner, want.owner + (c < a.cell_count ? 0 : 1)) << c;
        EXPECT_EQ(std::tie(got.morton_low, got.depth, got.sample_count),
                  std::tie(want.morton_low, want.depth, want.sample_count));
    }
    // Bins and sources: each field's cells as a prefix, one after the other.
    const auto joined_front = download<float>(*merged->front_source, cells * 64);
    // 32 bins times 2 bands make 64 floats per cell in a source array.
    const auto front_a = download<float>(*a.front_source, a.cell_count * 64);
    const auto front_b = download<float>(*b.front_source, b.cell_count * 64);
    EXPECT_TRUE(std::equal(front_a.begin(), front_a.end(), joined_front.begin()));
    EXPECT_TRUE(std::equal(front_b.begin(), front_b.end(), joined_front.begin() + a.cell_count * 64));
    // A bin is 8 floats wide and a cell has 32 of them, so the second field's bins begin at 256 *
    // a.cell_count.
    const auto bins = download<float>(*merged->bins, 8ull * 32 * cells);
    const auto bins_b = download<float>(*b.bins, 8ull * 32 * b.cell_count);
    EXPECT_TRUE(std::equal(bins_b.begin(), bins_b.end(), bins.begin() + 8ull * 32 * a.cell_count));
    // Two bounds records of 8 floats; index 8 is the lower x of the second owner.
    const auto bounds = download<float>(*merged->bounds, 16);
    EXPECT_EQ(bounds[8], 2.0f);  // the second owner's box starts at x = 2
}

TEST_F(PassiveObservation, MergeRefusesSharedInstancesAndMixedBands) {
    // Two bands for the first domain and one for the second: the sensor's two bands match just one
    // of the fields, so the merge has to be refused.
    thermal_fields({{9000, 11000}, {9000}});
    EXPECT_EQ(message_of<std::runtime_error>([&] { gather(1, 2); }), kBands);
    // The relations move the second domain's part to instance 0; the first field keeps its map.
    thermal_fields({{9000, 11000}, {9000, 11000}});
    tb::TurbidDomainStore domains = residency().turbid_domains();
    // Swaps the instances of the two parts, which keeps the relations one to one. The conflict
    // arises from the first field, whose resident map was made before the swap.
    domains.relations.parts[0].backend_instance_id = 1;
    domains.relations.parts[1].backend_instance_id = 0;
    residency().commit_turbid_domains(domains, domain_ids_);
    tb::TurbidFieldTable staged = residency().turbid_fields();
    // The other budget makes this a new request, so the second field is built with a map from the
    // changed relations. Both fields now claim instance 0.
    staged.build_thermal_source(residency().turbid_domains(), residency().turbid_states(), tokens_[1], kBudget / 2,
                                true, {9000, 11000}, {0.97f});
    residency().commit_turbid_fields(staged);
    const tb::TurbidFieldResidency before = residency().turbid_field_residency();
    EXPECT_EQ(message_of<std::runtime_error>([&] { gather(1, 2); }),
              "A backend instance belongs to multiple resident Turbid observation domains");
    const tb::TurbidFieldResidency after = residency().turbid_field_residency();
    // An unchanged count shows that the conflict is found before any buffer for the merged field
    // is created.
    EXPECT_EQ(after.counters.allocation_count, before.counters.allocation_count);
}

}  // namespace

namespace {

TEST_F(VulkanTurbidField, OwnersWithoutSamplesKeepABareRoot) {
    // Domains give every owner samples; the kernel also places owners without any (no sort dispatch):
    // before, between and after the others, each a lone root in its place.
    turbid_test::Domain request = three_cubes(6);
    // 64 samples for each of the three owners, 192 in total, the number used in the dispatch and
    // the offsets below.
    request.scalars.sampling_config = tb::TurbidSamplingConfig(0, 64, 0);
    request.scalars.sampling_config.max_samples_per_leaf_cell = 6;
    const tb::TurbidStateToken token = commit_domain_and_state(request, scattered_sampler, random_state(192, 12));
    const tb::TurbidSampleSet& set = domain().samples;
    const auto& d = residency().tables().domain_table().at(domain_id_);
    const auto& s = residency().tables().state_table().at(token.state_id);
    tb::TurbidFieldTable host;
    // The host field is built only for its owner boxes; the comparison itself is between two
    // device assemblies.
    host.create_or_reuse(residency().turbid_domains(), residency().turbid_states(), token, kChannels, kBudget, false);
    const std::vector<vorn::backend::DeviceTurbidFieldBounds> boxes = host.fields.begin()->second.device_bounds();
    const std::string path = (shader_dir() / "turbid_field_assemble.spv").string();
    const auto assemble = [&](const std::vector<std::uint64_t>& offsets,
                              const std::vector<vorn::backend::DeviceTurbidFieldBounds>& owner_boxes) {
        // The owner count comes from the boxes, so a call has to pass one more offset than boxes.
        const auto owners = static_cast<std::uint32_t>(owner_boxes.size());
        const auto buffer = [&](std::uint64_t bytes) {
            return vk::Buffer(context_.get(), bytes, vk::kGrowUsage, vk::kHostMemory);
        };
        // 2048 cells exceed the bound of ten per sample and one per owner: 7 + 10 * 192 = 1927 in
        // the larger of the two calls.
        vk::Buffer offset_buffer = buffer(8 * offsets.size()), cells = buffer(24 * 2048), bins = buffer(1024 * 2048),
                   bounds = buffer(32 * owners), ranges = buffer(16 * owners);
        offset_buffer.upload(offsets.data(), 8 * offsets.size());
        bounds.upload(owner_boxes.data(), 32 * owners);
        const std::vector<std::uint8_t> zeros(16 * owners, 0);
        ranges.upload(zeros.data(), zeros.size());
        return vk::dispatch_turbid_field_assemble(*context_, path, *d.samples, *s.state_soa, offset_buffer, cells,
                                                  bounds, bins, ranges, offsets, 192, owners, 2048, 6, kChannels);
    };
    const vk::TurbidFieldDeviceTopology compact = assemble(set.owner_offsets, boxes);
    // Repeated offsets make owners 0, 2, 4 and 6 empty and give the samples to owners 1, 3 and 5.
    // An empty owner borrows the box of a neighbour, since it still needs one.
    const std::uint64_t o1 = set.owner_offsets[1], o2 = set.owner_offsets[2];
    const vk::TurbidFieldDeviceTopology spread =
        assemble({0, 0, o1, o1, o2, o2, 192, 192}, {boxes[0], boxes[0], boxes[0], boxes[1], boxes[1], boxes[2], boxes[2]});
    // The spread layout: an empty owner before each owner with samples and one at the end.
    ASSERT_EQ(spread.cells.size(), compact.cells.size() + 4);
    // Builds the expected result by inserting roots into the compact one, so the test needs no
    // second reference.
    std::vector<std::uint64_t> expected_offsets = {0};
    std::vector<tb::TurbidFieldCell> expected;
    // A lone root is a default cell with its owner filled in: the comparison below therefore pins
    // down the default parent, depth, count and leaf flag.
    const auto root = [](std::uint32_t owner) {
        tb::TurbidFieldCell cell;
        cell.owner = owner;
        return cell;
    };
    for (std::uint32_t o = 0; o < 3; ++o) {
        expected.push_back(root(2 * o));
        expected_offsets.push_back(expected.size());
        // The number of roots inserted so far: 1 for the first owner, 2 for the second and 3 for
        // the third. Parent indices move by the same amount, except for the marker of a root.
        const std::uint64_t shift = expected.size() - compact.owner_cell_offsets[o];
        for (std::uint64_t c = compact.owner_cell_offsets[o]; c < compact.owner_cell_offsets[o + 1]; ++c) {
            tb::TurbidFieldCell cell = compact.cells[c];
            cell.owner = 2 * o + 1;
            if (cell.parent != tb::no_parent) cell.parent += static_cast<std::uint32_t>(shift);
            expected.push_back(cell);
        }
        expected_offsets.push_back(expected.size());
    }
    expected.push_back(root(6));
    expected_offsets.push_back(expected.size());
    EXPECT_EQ(spread.owner_cell_offsets, expected_offsets);
    for (std::size_t c = 0; c < expected.size(); ++c) {
        // The expected cells keep the sort_key of the compact layout although their owner has
        // changed, so that key is left out of the comparison.
        const tb::TurbidFieldCell& a = spread.cells[c];
        const tb::TurbidFieldCell& b = expected[c];
        EXPECT_EQ(std::tie(a.morton_code, a.parent, a.owner, a.depth, a.sample_count, a.is_leaf),
                  std::tie(b.morton_code, b.parent, b.owner, b.depth, b.sample_count, b.is_leaf))
            << c;
    }
    // The trailing empty owner has no cells after its root, so its root is the last cell of all.
    EXPECT_EQ(spread.owner_root_cells[6], spread.cells.size() - 1);
}

}  // namespace

namespace {

// A unit cube of leaves behind instance 0, seen from above by a 6 x 6 orthographic sensor in thermal
// mode at 10 um; the leaves' material has no temperature of its own.
template <class Manager>
void leaf_cube_scene(Manager& manager) {
    // A template, so that both backends receive the same scene through the same calls and a
    // difference between the images cannot come from the setup.
    vorn::backend::SceneDescription& scene = manager.description();
    turbid_test::Mesh cube;
    turbid_test::add_cube(cube, {0, 0, 0}, 1);
    // Per-vertex normals (the Vulkan records want them): the corners' directions from the centre.
    std::vector<std::array<float, 3>> vertices, normals;
    for (std::size_t k = 0; k + 2 < cube.vertices.size(); k += 3) {
        vertices.push_back({cube.vertices[k], cube.vertices[k + 1], cube.vertices[k + 2]});
        // Splitting at the centre of the cube gives each corner a unit normal: the corner (1, 0,
        // 1) gets (c, -c, c), whose length is 1 for c = 1 / sqrt(3).
        const float c = 1.0f / std::sqrt(3.0f);
        normals.push_back({cube.vertices[k] > 0.5f ? c : -c, cube.vertices[k + 1] > 0.5f ? c : -c,
                           cube.vertices[k + 2] > 0.5f ? c : -c});
    }
    std::vector<std::array<std::int32_t, 3>> triangles;
    for (std::size_t k = 0; k + 2 < cube.triangles.size(); k += 3) {
        triangles.push_back({static_cast<std::int32_t>(cube.triangles[k]), static_cast<std::int32_t>(cube.triangles[k + 1]),
                             static_cast<std::int32_t>(cube.triangles[k + 2])});
    }
    scene.upload_spectral_params({0.1f});
    scene.add_material(0, 0);
    // The mesh needs material 0, added just above, and the instance takes the index that add_mesh
    // returns, so the three calls depend on their order.
    scene.add_instance(scene.add_mesh(vertices, normals, triangles, 0), 0, 0, 0, 1);
    scene.set_optical_turbid_media({3.0f}, {0}, {1}, {0.1f}, {0});
    vorn::backend::SensorConfig sensor;
    sensor.width = sensor.height = 6;
    // Six pixels over 1.2 units are 0.2 wide. Centred on 0.5, the view runs from -0.1 to 1.1, so
    // the outermost pixels see the cube with half their width and the rest beside it.
    sensor.ortho_width = sensor.ortho_height = 1.2f;
    // Row by row, with the translation in the last column: the sensor stands at (0.5, 0.5, 20),
    // above the cube's centre.
    const float camera[16] = {1, 0, 0, 0.5f, 0, 1, 0, 0.5f, 0, 0, 1, 20, 0, 0, 0, 1};
    std::copy(camera, camera + 16, sensor.camera_to_world);
    scene.set_sensor(sensor);
    scene.set_thermal_mode(true, {10000.0f});
    // Comes last, once geometry, media, sensor and mode are all in the description.
    manager.build();
}

// The cube's domain (the scattered sampler), a static-physiology state with leaf temperatures between
// 280 and 320 K and a thermal field at 10 um, committed to `manager`'s tables.
template <class Manager, class Commit>
void thermal_field(Manager& manager, const Commit& tables, bool device_topology) {
    // `manager` takes the commits and `tables` is read for the current stores; both callers pass
    // the same object twice. Sampler and state use fixed seeds, so the two backends hold the same
    // leaves and temperatures and differ in `device_topology`, which decides where the octree is
    // built.
    turbid_test::Domain request = turbid_test::cube_domain();
    request.scalars.sampling_config = tb::TurbidSamplingConfig(0, 512, 0);
    request.scalars.sampling_config.max_samples_per_leaf_cell = 16;
    tb::TurbidDomainStore domains = tables.turbid_domains();
    const std::uint64_t domain_id = domains.build_domain(request.descriptor(), scattered_sampler).domain_id;
    domains.synthesize_scene_relations();
    manager.commit_turbid_domains(domains, {domain_id});
    tb::TurbidStateStore states = tables.turbid_states();
    // 512 states for the single owner's 512 samples; the two numbers have to change together.
    tb::TurbidStateData data = random_state(512, 40);
    data.stage = tb::TurbidWorkflowStage::static_physiology;
    // Uses the domain from the committed store, so the commit above must come first; the field in
    // turn needs the committed state.
    const tb::TurbidStateToken token = states.publish(tables.turbid_domains().domain_by_id(domain_id), std::move(data));
    manager.commit_turbid_states(states);
    tb::TurbidFieldTable fields = tables.turbid_fields();
    fields.build_thermal_source(tables.turbid_domains(), tables.turbid_states(), token, kBudget, device_topology,
                                {10000.0f}, {0.98f});
    manager.commit_turbid_fields(fields);
}

TEST_F(VulkanTurbidField, ThermalImagesSeeTheResidentFieldAsTheCpuBackendDoes) {
    leaf_cube_scene(*scene_);
    vorn::embree::EmbreeSceneManager cpu;
    leaf_cube_scene(cpu);
    // Requests the standard errors, without which the z test below would have nothing to scale the
    // differences by.
    const vorn::OpticalOutputSelection errors{true, false, false, 0};
    const std::int32_t spp = 64;
    const std::int32_t depth = 4;
    // Without a field the leaves emit nothing: their material carries no temperature.
    const vorn::OpticalBackwardResult dark = scene_->simulate_backward(spp, depth, errors);
    EXPECT_TRUE(std::all_of(dark.payload.begin(), dark.payload.end(), [](float v) { return v == 0.0f; }));

    // Attached only after the dark image, so whatever the next images show comes from the fields.
    thermal_field(residency(), residency(), true);
    thermal_field(cpu, cpu, false);
    const vorn::OpticalBackwardResult gpu = scene_->simulate_backward(spp, depth, errors);
    const vorn::OpticalBackwardResult host = vorn::embree::run_backward_cpu(cpu, spp, depth, 3, 0, {}, errors);
    ASSERT_EQ(gpu.payload.size(), 36u);
    // Two-sided, 36 pixels at a family-wise false-alarm rate of 1e-3 (Bonferroni): |z| < 4.19.
    double seen = 0;
    for (std::size_t p = 0; p < gpu.payload.size(); ++p) {
        // The two renderers' errors are combined in quadrature, as for independent estimates.
        const double se = std::hypot(gpu.standard_error[p], host.standard_error[p]);
        // Without spread in either image there is nothing to scale by, and the quotient would be
        // undefined. Such pixels, which miss the cube for instance, have to be equal instead.
        if (se == 0) {
            EXPECT_EQ(gpu.payload[p], host.payload[p]) << p;
            continue;
        }
        EXPECT_LT(std::fabs(gpu.payload[p] - host.payload[p]) / se, 4.19) << p << ": " << gpu.payload[p] << " vs "
                                                                          << host.payload[p];
        // Guards against two dark images that agree with each other: the mean over all 36 pixels
        // must exceed half the emission of the coldest leaves, which leaves room for edge pixels
        // that are partly empty.
        seen += gpu.payload[p];
    }
    // Most pixels look into leaves emitting 0.98 B(10 um, 280 ... 320 K), about 9 W m-2 sr-1 um-1.
    EXPECT_GT(seen / 36, 0.5 * 0.98 * vorn::core::planck_spectral_radiance(10000.0, 280.0));

    // A sensor of other bands than the field's, or an instance the field's map does not cover, is
    // refused before anything is drawn; reflected sunlight never looks at the fields.
    vorn::backend::SceneDescription& scene = scene_->description();
    // Parameters, band count and thermal wavelengths are changed together so that the scene itself
    // is consistent; the one thing that does not fit is the field, which has a single band.
    scene.upload_spectral_params({0.1f, 0.1f});
    scene.set_num_bands(2);
    scene.set_thermal_mode(true, {9000.0f, 10000.0f});
    EXPECT_EQ(message_of<std::runtime_error>([&] { scene_->simulate_backward(spp, depth, errors); }), kBands);
    scene.set_thermal_mode(false, {});
    // The field is still resident with its one band against the scene's two, so passing here shows
    // that the check belongs to thermal mode.
    EXPECT_NO_THROW(scene_->simulate_backward(1, depth, errors));
    // Back to the field's single band, so that the refusal below can come only from the added
    // instance.
    scene.upload_spectral_params({0.1f});
    scene.set_num_bands(1);
    scene.set_thermal_mode(true, {10000.0f});
    scene.add_instance(0, 3, 0, 0, 1);
    // The scene is rebuilt with two instances, while the field keeps the map of one instance from
    // its commit.
    scene_->build();
    EXPECT_EQ(message_of<std::runtime_error>([&] { scene_->simulate_backward(spp, depth, errors); }), kNotResident);
}

}  // namespace
