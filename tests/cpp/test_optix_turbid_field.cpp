// The OptiX field commit and lookup with the turbid_field unit's thread bodies run on the host in the
// order its launchers run them (keys, a stable sort, bin reductions, roll-ups deepest level first): the
// bins equal the host field's and every lookup answers as the host field does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "fake_turbid_allocator.h"
#include "resident/cuda/turbid_field_kernels.h"
#include "resident/optix_turbid_commit.h"
#include "test_turbid_state_fixtures.h"
#include "turbid/turbid_field_source.h"
#include "turbid/turbid_observation.h"

namespace {

namespace tb = vorn::turbid;
namespace be = vorn::backend;
using turbid_test::FakeOptixAllocator;
using Buffer = FakeOptixAllocator::Buffer;

// Gives a typed view of a buffer's host bytes, so a kernel body written for device pointers can
// run on it directly. An absent buffer becomes a null pointer, which is how an omitted direct or
// diffuse buffer reaches the kernels. Neither size nor type is checked: T has to match what the
// buffer was filled with.
template <typename T>
T* words(const Buffer& buffer) {
    return buffer ? reinterpret_cast<T*>(buffer->bytes.data()) : nullptr;
}

// The turbid_field launchers' steps over host memory.
struct HostFieldKernels {
    // Raised by lookup alone, once per call and not per point; the assembly methods leave it
    // unchanged.
    int launches = 0;  // lookup launches

    // The sample order of the launchers' stable key sort, and the sorted keys.
    static void sorted_keys(const Buffer& samples, const Buffer& owner_offsets, const Buffer& cells, const Buffer& bounds,
                            std::uint32_t n, std::uint32_t owners, std::uint32_t cell_count,
                            std::vector<std::uint32_t>& sorted, std::vector<std::uint32_t>& values) {
        // Keys are held by sample index and stay in that order; the sort below moves only the
        // index list.
        std::vector<std::uint32_t> keys(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            keys[i] = be::field_sample_key(words<tb::TurbidLeafAreaSample>(samples), words<std::uint64_t>(owner_offsets),
                                           words<be::DeviceTurbidFieldCell>(cells),
                                           words<be::DeviceTurbidFieldBounds>(bounds), owners, cell_count, i);
        }
        values.resize(n);
        std::iota(values.begin(), values.end(), 0u);
        // Stability matters because samples with equal keys keep ascending index order, so a bin's
        // sum adds them in that order and can match the host bit for bit. Keys {5, 2, 5} give
        // values {1, 0, 2} and, below, sorted {2, 5, 5}.
        std::stable_sort(values.begin(), values.end(), [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
        sorted.resize(n);
        for (std::uint32_t j = 0; j < n; ++j) sorted[j] = keys[values[j]];
    }

    // Runs `item` for every item of the cells of each level, deepest first.
    template <class Item>
    static void rollup(const Buffer& cells, std::uint32_t cell_count, std::uint64_t per_cell, Item item) {
        const auto* c = words<be::DeviceTurbidFieldCell>(cells);
        // A parent combines its children's results, so the children's level has to be complete
        // first. Cells at turbid_field_max_depth are not visited, since no deeper level could feed
        // them.
        for (int level = tb::turbid_field_max_depth - 1; level >= 0; --level) {
            // Each level scans the items of all cells and filters by depth, so the cells need not
            // be stored in depth order.
            for (std::uint64_t t = 0; t < cell_count * per_cell; ++t) {
                // Items are numbered cell by cell: with 32 bins of 4 bands, per_cell is 128 and t
                // = 300 belongs to cell 2. The filter looks at depth alone, so leaves above the
                // deepest level reach the item too.
                if (c[t / per_cell].depth == static_cast<std::uint32_t>(level)) item(t);
            }
        }
    }

    void assemble_field(const Buffer& samples, const Buffer& state, const Buffer& owner_offsets, const Buffer& cells,
                        const Buffer& bounds, const Buffer& bins, std::uint32_t n, std::uint32_t owners,
                        std::uint32_t cell_count, const std::uint8_t channels[3]) {
        be::require_turbid_field_assembly(owners, cell_count);
        std::vector<std::uint32_t> sorted, values;
        sorted_keys(samples, owner_offsets, cells, bounds, n, owners, cell_count, sorted, values);
        const std::uint32_t wide[3] = {channels[0], channels[1], channels[2]};
        auto* out = words<be::DeviceTurbidFieldBin>(bins);
        // k counts bins cell by cell, so with 32 bins per cell k = 101 is bin 5 of cell 3. Every
        // bin is assigned here, which leaves no earlier buffer content behind for the roll-up to
        // read.
        for (std::uint32_t k = 0; k < cell_count * be::kFieldBins; ++k) {
            out[k] = be::reduce_field_bin(words<float>(state), sorted.data(), values.data(), n, k, wide);
        }
        const auto* c = words<be::DeviceTurbidFieldCell>(cells);
        // Works in place: out supplies the children's bins and receives the parents', which is why
        // the reduction above has to finish for all cells first.
        rollup(cells, cell_count, be::kFieldBins, [&](std::uint64_t t) {
            be::rollup_field_bin(c, cell_count, out, static_cast<std::uint32_t>(t / be::kFieldBins),
                                 static_cast<std::uint32_t>(t % be::kFieldBins));
        });
    }

    void assemble_observation(const Buffer& samples, const Buffer& state, const Buffer& direct, const Buffer& diffuse,
                              const Buffer& owner_offsets, const Buffer& cells, const Buffer& bounds, const Buffer& bins,
                              const Buffer& front, const Buffer& back, std::uint32_t n, std::uint32_t owners,
                              std::uint32_t cell_count, std::uint8_t kind, const std::vector<float>& wavelengths,
                              const std::vector<float>& emissivity, const std::vector<float>& excitation,
                              const std::vector<float>& forward, const std::vector<float>& backward) {
        // The presence of the direct and diffuse buffers is passed on as flags. The result needs a
        // named local because the source below keeps only a raw pointer to it.
        const std::vector<float> emissivities = be::observation_source_emissivity(
            owners, cell_count, kind, static_cast<bool>(direct), static_cast<bool>(diffuse), true, true, wavelengths,
            emissivity, excitation, forward, backward);
        std::vector<std::uint32_t> sorted, values;
        sorted_keys(samples, owner_offsets, cells, bounds, n, owners, cell_count, sorted, values);
        const auto w = static_cast<std::uint32_t>(wavelengths.size());
        // Filled by position, and several neighbours share a type, so swapping forward with
        // backward or direct with diffuse would still compile. The struct holds plain pointers
        // into the vectors and buffers, which have to outlive the last reduction.
        const be::FieldObservationSource source{kind,           w,
                                                static_cast<std::uint32_t>(excitation.size()),
                                                wavelengths.data(), emissivities.data(),
                                                forward.data(),  backward.data(),
                                                words<float>(direct), words<float>(diffuse)};
        float* f = words<float>(front);
        float* b = words<float>(back);
        // The count is widened to 64 bits before multiplying. With 32 bins and 2000 bands a cell
        // has 64000 slots, so 67109 cells would already exceed a 32-bit product.
        for (std::uint64_t t = 0; t < std::uint64_t{cell_count} * be::kFieldBins * w; ++t) {
            be::reduce_observation_slot(words<float>(state), sorted.data(), values.data(), n, source, t, f, b);
        }
        // The bins handed over here are not written by this method; assemble_field fills them and
        // therefore has to run first. One cell spans kFieldBins times w items, matching the slot
        // numbering of the reduction above.
        rollup(cells, cell_count, std::uint64_t{be::kFieldBins} * w, [&](std::uint64_t t) {
            be::rollup_observation_slot(words<be::DeviceTurbidFieldCell>(cells), words<be::DeviceTurbidFieldBin>(bins),
                                        cell_count, w, t, f, b);
        });
    }
    std::vector<tb::TurbidFieldLookupResult> lookup(const Buffer& cells, const Buffer& bounds, const Buffer& bins,
                                                    std::uint32_t owners, std::uint32_t cell_count,
                                                    const std::vector<be::DevicePointQuery>& queries,
                                                    std::uint8_t kind) {
        ++launches;
        std::vector<tb::TurbidFieldLookupResult> results;
        // Results are appended in query order, so result i answers query i; the test compares by
        // that index.
        for (const be::DevicePointQuery& q : queries) {
            const be::DeviceLookup r = be::lookup_field_point(
                words<be::DeviceTurbidFieldCell>(cells), words<be::DeviceTurbidFieldBounds>(bounds),
                words<be::DeviceTurbidFieldBin>(bins), owners, cell_count, q.owner, q.point, q.normal, kind);
            // One point without an answer abandons the whole batch, including the results already
            // gathered, although the launch has been counted.
            if (r.found == 0) be::throw_no_populated_ancestor();
            results.push_back({r.value, r.matched_depth, r.fallback_depth});
        }
        return results;
    }
};

// Samples scattered over each owner's box (clusters, grid-aligned coordinates) with random normals.
tb::TurbidSampleSet scattered(const tb::TurbidDomainDescriptor& d) {
    // The fake sampler supplies the sample count and owner offsets; only position, normal and
    // weight are replaced below, so the set keeps its layout.
    tb::TurbidSampleSet set = turbid_test::fake_sampler(d);
    // A fixed seed repeats the same samples on each run with a given standard library.
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::normal_distribution<float> g;
    // The offsets have one more entry than there are owners, and owner o holds samples from offset
    // o up to, but not including, offset o + 1. Writing o + 1 < size() also avoids the unsigned
    // wrap that size() - 1 would give on an empty list.
    for (std::size_t o = 0; o + 1 < set.owner_offsets.size(); ++o) {
        const auto& c = d.components.data[o];
        for (std::uint64_t s = set.owner_offsets[o]; s < set.owner_offsets[o + 1]; ++s) {
            tb::TurbidLeafAreaSample& sample = set.samples[s];
            for (int a = 0; a < 3; ++a) {
                float t = u(gen);
                // Every fifth sample falls in a small cube between 30 and 31 percent of each side,
                // making a dense cluster beside the even scatter.
                if (s % 5 == 1) t = 0.3f + 0.01f * u(gen);
                // Multiples of 1/1024 are exact in float and include planes that halve the box,
                // such as 512/1024 = 0.5. This line overrides the cluster: s = 16 meets both
                // conditions and ends on the grid.
                if (s % 7 == 2) t = static_cast<float>(gen() % 1024) / 1024.0f;
                sample.position[a] = c.bounds_min[a] + t * (c.bounds_max[a] - c.bounds_min[a]);
            }
            // A braced list evaluates left to right, so the order of the random draws is fixed.
            // Three normal draws scaled to unit length favour no direction.
            float n[3] = {g(gen), g(gen), g(gen)};
            // Leaves a normal exactly along plus or minus z, where two components tie at zero.
            if (s % 11 == 3) n[0] = n[1] = 0.0f;
            const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            for (int a = 0; a < 3; ++a) sample.normal[a] = n[a] / length;
            // Weights lie between 0.5 and 1.5: always positive, and uneven enough that a weighted
            // mean differs from a plain one.
            sample.weight = 0.5f + u(gen);
        }
    }
    return set;
}

// A two-owner domain of scattered samples with a random state of `stage`, committed.
tb::TurbidStateToken commit_scattered(tb::TurbidResidency<FakeOptixAllocator>& r, std::uint64_t& id,
                                      tb::TurbidWorkflowStage stage) {
    turbid_test::Domain request = turbid_test::two_cube_domain();
    request.scalars.sampling_config = tb::TurbidSamplingConfig(0, 700, 0);
    tb::TurbidDomainStore domains = r.turbid_domains();
    id = domains.build_domain(request.descriptor(), scattered).domain_id;
    domains.synthesize_scene_relations();
    // The commit has to come before the state is built, because the sample count and the domain
    // passed to publish are read back from the residency.
    r.commit_turbid_domains(domains, {id});
    const std::size_t n = r.turbid_domains().domain_by_id(id).samples.samples.size();
    // Provides arrays sized for n samples; p_sun and every sunlit and shaded column are then
    // overwritten with random values.
    tb::TurbidStateData data = turbid_state_test::uniform_state(n, 0.5f, 300, 290);
    data.stage = stage;
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (std::size_t i = 0; i < n; ++i) {
        data.p_sun[i] = u(gen);
        for (std::size_t f = 0; f < tb::turbid_state_field_count; ++f) {
            // Column 6 runs from 280 to 320 and the others from 0 to 40. Sunlit and shaded draw
            // separately, so taking one for the other would change the result.
            data.sunlit.columns[f][i] = (f == 6 ? 280.0f : 0.0f) + 40.0f * u(gen);
            data.shaded.columns[f][i] = (f == 6 ? 280.0f : 0.0f) + 40.0f * u(gen);
        }
    }
    tb::TurbidStateStore states = r.turbid_states();
    // The token comes from the staged store and is used by callers after the commit below makes
    // that state resident.
    const tb::TurbidStateToken token = states.publish(r.turbid_domains().domain_by_id(id), std::move(data));
    r.commit_turbid_states(states);
    return token;
}

// The commit runs the assembler over the host kernels and fills the device-layout bins, which are
// compared with the bins of the host field of the same id. The same kernels then answer point
// queries that are checked against the host lookup.
TEST(OptixTurbidField, HostRunOfTheKernelsEqualsTheHostField) {
    tb::TurbidResidency<FakeOptixAllocator> r{FakeOptixAllocator{}};
    std::uint64_t id = 0;
    const tb::TurbidStateToken token = commit_scattered(r, id, tb::TurbidWorkflowStage::energy_balance);
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);

    HostFieldKernels kernels;
    vorn::optix::OptixFieldAssembler<HostFieldKernels> assembler{kernels};
    tb::TurbidFieldTable staged = r.turbid_fields();
    const std::array<std::uint8_t, 3> channels = {6, 7, 8};
    const tb::TurbidFieldToken field_token =
        staged.create_or_reuse(r.turbid_domains(), r.turbid_states(), token, channels, 1 << 24, false);
    r.commit_turbid_fields(staged, 0, assembler);
    const tb::TurbidField& field = r.turbid_fields().field_by_id(field_token.field_id);
    // Guards the comparison below: with two owners, more than 20 cells means the boxes were
    // subdivided, so inner cells and their roll-up are exercised.
    ASSERT_GT(field.cells.size(), 20u);

    const auto& entry = r.field_table().at(field.field_id);
    const auto* bins = words<be::DeviceTurbidFieldBin>(entry.bins);
    std::size_t populated = 0;
    for (std::size_t c = 0; c < field.cells.size(); ++c) {
        for (std::size_t b = 0; b < 32; ++b) {
            const tb::TurbidFieldBin& h = field.cells[c].bins[b];
            // The device bins form one flat array in the same cell-by-cell order: bin 5 of cell 3
            // is element 101.
            const be::DeviceTurbidFieldBin& d = bins[c * 32 + b];
            ASSERT_EQ(d.count, h.count) << c << " " << b;
            // An empty host bin has no mean to divide out, so only the device weight is checked.
            // Written as a negation, the test also takes a NaN weight for empty.
            if (!(h.weight > 0)) {
                EXPECT_EQ(d.weight, 0.0f);
                continue;
            }
            ++populated;
            // Leaf bins are summed from the samples in the host's order: the same doubles rounded once.
            // Inner bins combine their children's rounded bins: within float rounding of the host's sums.
            const bool leaf = field.cells[c].is_leaf;
            const auto expect = [&](float device, double host_value, const char* what) {
                if (leaf) {
                    EXPECT_EQ(device, static_cast<float>(host_value)) << what << " " << c << " " << b;
                } else {
                    // The tolerance is relative, a little over three float epsilons: for a value
                    // of 300 it is 0.00012, while neighbouring floats there lie about 0.00003
                    // apart.
                    EXPECT_NEAR(device, host_value, 4e-7 * std::abs(host_value)) << what << " " << c << " " << b;
                }
            };
            expect(d.weight, h.weight, "weight");
            // The host keeps weighted sums and the device keeps means, so the host sum is divided
            // first, in double: a sum of 600 over weight 2 is compared as 300.
            expect(d.source_mean, h.source_sum / h.weight, "source");
            expect(d.direct_mean, h.direct_sum / h.weight, "direct");
            expect(d.diffuse_mean, h.diffuse_sum / h.weight, "diffuse");
        }
    }
    // Empty bins skip the value checks, so this demands more than one populated bin per cell on
    // average.
    EXPECT_GT(populated, field.cells.size());

    // Sample positions and points between two samples of one owner, with random normals and exact axes.
    std::normal_distribution<float> g;
    const tb::TurbidSampleSet& set = r.turbid_domains().domain_by_id(id).samples;
    int fallbacks = 0;
    // one batch per channel, each answered by one device launch
    std::vector<tb::TurbidFieldPointQuery> batches[3];
    for (int k = 0; k < 400; ++k) {
        const std::uint64_t o = k % 2;
        const std::uint64_t first = set.owner_offsets[o], count = set.owner_offsets[o + 1] - first;
        const float* a = set.samples[first + gen() % count].position;
        const float* b = set.samples[first + gen() % count].position;
        // Owner and t both follow the parity of k: owner 0 is queried exactly at sample positions,
        // since t = 0 returns a unchanged, and owner 1 at points between two samples.
        const float t = k % 2 == 0 ? 0.0f : u(gen);
        tb::TurbidFieldPointQuery q;
        // These normals are not scaled to unit length, unlike those of the samples.
        for (int c = 0; c < 3; ++c) q.normal[c] = g(gen);
        for (int c = 0; c < 3; ++c) q.point[c] = a[c] + t * (b[c] - a[c]);
        if (k % 9 == 0) q.normal[0] = q.normal[1] = 0.0f;
        // The 400 queries split into batches of 134, 133 and 133.
        batches[k % 3].push_back(q);
    }
    for (int channel = 0; channel < 3; ++channel) {
        const auto kind = static_cast<tb::TurbidFieldChannel>(channel);
        const std::vector<tb::TurbidFieldLookupResult> device =
            vorn::optix::lookup_resident_field(r, kernels, field_token, batches[channel], kind);
        ASSERT_EQ(device.size(), batches[channel].size());
        for (std::size_t i = 0; i < device.size(); ++i) {
            const tb::TurbidFieldPointQuery& q = batches[channel][i];
            const tb::TurbidFieldLookupResult host = r.turbid_fields().lookup(
                field_token, r.turbid_domains(), r.turbid_states(), q.point, q.normal, kind, std::nullopt);
            // Depths have to agree exactly, since they show that both sides settled on the same
            // levels; only the value is allowed rounding.
            EXPECT_EQ(std::tie(device[i].matched_depth, device[i].fallback_depth),
                      std::tie(host.matched_depth, host.fallback_depth))
                << channel << " " << i;
            EXPECT_NEAR(device[i].value, host.value, 4e-7 * std::abs(host.value)) << channel << " " << i;
            // Counts queries whose answer came from a shallower level than the matched cell. The
            // check after the loops makes sure that this path was taken at least once.
            fallbacks += host.fallback_depth < host.matched_depth ? 1 : 0;
        }
    }
    EXPECT_GT(fallbacks, 0);
    EXPECT_EQ(kernels.launches, 3);
    // This counter goes by points, not launches: 134 + 133 + 133 = 400, against three launches.
    EXPECT_EQ(r.turbid_field_residency().counters.device_lookup_count, 400u);
}

// A thermal source field of four bands over the scattered domain, committed for `instances` scene
// instances.
tb::TurbidFieldToken commit_thermal_source(tb::TurbidResidency<FakeOptixAllocator>& r, std::uint64_t& id,
                                           std::uint32_t instances) {
    const tb::TurbidStateToken token = commit_scattered(r, id, tb::TurbidWorkflowStage::static_physiology);
    // Four bands, with emissivity holding one entry per wavelength in the same order.
    const std::vector<float> wavelengths = {3900.0f, 8000.0f, 10000.0f, 12500.0f};
    const std::vector<float> emissivity = {0.95f, 0.97f, 0.98f, 0.99f};
    HostFieldKernels kernels;
    vorn::optix::OptixFieldAssembler<HostFieldKernels> assembler{kernels};
    tb::TurbidFieldTable staged = r.turbid_fields();
    const tb::TurbidFieldToken made = staged.build_thermal_source(r.turbid_domains(), r.turbid_states(), token,
                                                                  1 << 24, false, wavelengths, emissivity);
    r.commit_turbid_fields(staged, instances, assembler);
    return made;
}

TEST(OptixTurbidField, HostRunOfTheThermalSourceEqualsTheHostSpectra) {
    tb::TurbidResidency<FakeOptixAllocator> r{FakeOptixAllocator{}};
    std::uint64_t id = 0;
    const tb::TurbidFieldToken made = commit_thermal_source(r, id, 0);
    const tb::TurbidField& reference = r.turbid_fields().field_by_id(made.field_id);
    const auto [front, back] = r.download_field_spectral_source(made);
    ASSERT_EQ(front.size(), reference.spectral_source_front.size());
    // The thermal source has to be identical on both faces, so comparing front alone with the
    // reference below covers back as well.
    EXPECT_EQ(front, back);
    // Leaves average the same double sums; each roll-up level adds a float rounding.
    std::size_t populated = 0;
    for (std::size_t k = 0; k < front.size(); ++k) {
        const double expected = reference.spectral_source_front[k];
        // The tolerance scales with the expected value, so where the reference is zero the device
        // slot has to be exactly zero.
        EXPECT_NEAR(front[k], expected, 2e-6 * expected) << k;
        populated += expected > 0 ? 1 : 0;
    }
    // Zero slots agree trivially; more than a tenth of them must carry a source for the comparison
    // to mean something.
    EXPECT_GT(populated, front.size() / 10);
    EXPECT_EQ(r.field_table().at(made.field_id).spectral_band_count, 4u);
}

// What an OptiX backward path emits at a leaf collision in thermal mode (the resident field's device
// buffers read through turbid/turbid_observation.h) equals the CPU tracers' resident source there.
TEST(OptixTurbidField, ObservedThermalSourceEqualsTheCpuTracersSource) {
    tb::TurbidResidency<FakeOptixAllocator> r{FakeOptixAllocator{}};
    std::uint64_t id = 0;
    // the two owners' parts are backend instances 0 and 1; instance 2 belongs to no domain
    commit_thermal_source(r, id, 3);

    // Stands in for the device address of a buffer: the view then holds host pointers, which the
    // observation functions below can read directly.
    const auto address = [](const Buffer& buffer) -> const void* { return words<std::uint8_t>(buffer); };
    EXPECT_TRUE(vorn::optix::applicable_observation_fields(r, 2, address).empty());  // SIF-only mode
    const std::vector<vorn::optix::ObservationFieldRef> fields =
        vorn::optix::applicable_observation_fields(r, 1, address);
    ASSERT_EQ(fields.size(), 1u);
    const vorn::optix::ObservationFieldView& v = fields[0].view;
    EXPECT_EQ(v.band_count, 4u);
    EXPECT_EQ(v.instance_count, 3u);
    // The map is indexed by backend instance and gives the owner, with -1 for an instance outside
    // the domain.
    EXPECT_EQ(vorn::optix::observation_field_host(r, fields[0]).instance_map, (std::vector<std::int32_t>{0, 1, -1}));

    // Filled by position from the view; front and back source sit side by side, so their order has
    // to be kept.
    const tb::ObservationField f{v.cells, v.bounds, v.bins, v.front_source, v.back_source, v.instance_map,
                                 v.cell_count, v.owner_count, v.band_count, v.instance_count};
    // Three separate ways to have no owner: instance 2 is mapped to -1, 3 lies just past the
    // three-entry map, and -1 is negative.
    EXPECT_EQ(tb::observed_owner(f, 2), -1);
    EXPECT_EQ(tb::observed_owner(f, 3), -1);
    EXPECT_EQ(tb::observed_owner(f, -1), -1);

    std::mt19937 gen(11);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::normal_distribution<float> g;
    const tb::TurbidSampleSet& set = r.turbid_domains().domain_by_id(id).samples;
    for (int k = 0; k < 300; ++k) {
        const std::int32_t instance = k % 2;
        const int owner = tb::observed_owner(f, instance);
        ASSERT_EQ(owner, instance);
        const std::uint64_t first = set.owner_offsets[owner], count = set.owner_offsets[owner + 1] - first;
        const float* a = set.samples[first + gen() % count].position;
        const float* b = set.samples[first + gen() % count].position;
        const float t = k % 3 == 0 ? 0.0f : u(gen);
        float point[3], normal[3] = {g(gen), g(gen), g(gen)};
        for (int c = 0; c < 3; ++c) point[c] = a[c] + t * (b[c] - a[c]);
        if (k % 7 == 0) normal[0] = normal[1] = 0.0f;  // exactly along an axis
        const int slot = tb::observed_source_slot(f, static_cast<std::uint32_t>(owner), point, normal);
        // Stops the test before a negative slot could be used as an index by observed_source.
        ASSERT_GE(slot, 0) << k;
        for (std::uint32_t band = 0; band < 4; ++band) {
            for (const bool back_face : {false, true}) {
                // The CPU reference starts from the backend instance, while the observation path
                // has already turned it into an owner, so the instance map is checked along with
                // the spectra.
                const float cpu = tb::resident_spectral_source(r.turbid_fields(), r.turbid_domains(), r.turbid_states(),
                                                               instance, point, normal,
                                                               tb::TurbidFieldSpectralSource::thermal,
                                                               static_cast<std::int32_t>(band), back_face);
                // the device spectra of inner cells carry one float rounding per roll-up level
                EXPECT_NEAR(tb::observed_source(f, slot, band, 4, back_face), cpu, 2e-6 * cpu) << k << " " << band;
            }
        }
    }
}

}  // namespace
