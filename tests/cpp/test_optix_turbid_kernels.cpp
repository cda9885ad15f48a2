// The kernels of the OptiX turbid_state unit run on the host over the device layouts their launchers
// use, against the host reductions of the Turbid model (state aggregation, weighted self test,
// radiation-stage assembly and its per-owner means, the medium optics of the leaf reverse ray
// tracing). Without an NVIDIA driver the launchers' shape checks come before their first allocation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "optix/cuda/turbid_state_kernels.h"
#include "optix/turbid_state_device.h"
#include "device_absence.h"
#include "resident/turbid_radiation_state.h"
#include "test_turbid_state_fixtures.h"
#include "turbid/turbid_radiation_media.h"

namespace {

namespace bk = vorn::backend;
namespace tb = vorn::turbid;
using tb::TurbidStateField;
using turbid_state_test::CubeScene;
using turbid_state_test::message_of;

// The difference is scaled by the larger magnitude, so the check is symmetric in a and b. The
// 1e-30 floor keeps the bound above zero when both are 0, and a NaN on either side fails because
// the comparison is then false.
void expect_relative(double a, double b, double tolerance, const std::string& what) {
    EXPECT_LE(std::fabs(a - b), tolerance * std::max({std::fabs(a), std::fabs(b), 1e-30})) << what << ": " << a
                                                                                            << " vs " << b;
}

// The packed state of a published host state, its status words (3 where both halves converged) and
// owner offsets, reduced by the kernel body for every (owner, field) in launch order.
std::vector<tb::TurbidGroupAggregate> reduce_on_host(const tb::TurbidState& state, const tb::TurbidDomain& domain,
                                                     const std::vector<std::uint8_t>& fields) {
    // The packed state is a column table: column c of sample s sits at c * n + s. Column 0 is
    // p_sun, the sunlit fields follow from column 1, the shaded ones from column 15, and the leaf
    // area comes last.
    const std::vector<float> packed = state.pack_host();
    const std::size_t n = state.p_sun.size();
    // Bit 0 stands for the sunlit half and bit 1 for the shaded half, so a sample with only its
    // shaded half converged gets 2.
    std::vector<std::uint32_t> status(n);
    for (std::size_t s = 0; s < n; ++s)
        status[s] = (state.sunlit.converged[s] != 0 ? 1u : 0u) | (state.shaded.converged[s] != 0 ? 2u : 0u);
    // The offsets hold one entry more than there are owners; owner g covers the samples from
    // offsets[g] up to but not including offsets[g + 1].
    const std::vector<std::uint64_t>& offsets = domain.samples.owner_offsets;
    const auto groups = static_cast<std::int32_t>(offsets.size() - 1);
    // The request is checked before any kernel body runs, as the body takes the field id and
    // offsets as given. It throws on an empty field list, an id out of range or an overflowing
    // record count.
    bk::require_turbid_state_reduction(static_cast<std::int32_t>(n), groups, fields);
    std::vector<bk::DeviceMoments> records;
    // Owners run outside and fields inside, so the record of owner g and the j-th requested field
    // lands at g * fields.size() + j. turbid_group_aggregates takes the flat list apart by that
    // order, and swapping the loops would mix owners with fields.
    for (std::int32_t g = 0; g < groups; ++g) {
        for (const std::uint8_t f : fields)
            records.push_back(bk::reduce_turbid_state_item(packed.data(), status.data(), offsets.data(), f, n,
                                                           static_cast<std::uint64_t>(g)));
    }
    return bk::turbid_group_aggregates(records, groups, fields);
}

// Random weights, probabilities and field values go through both the store's aggregation and the
// kernel body, and the two results are compared owner by owner and field by field. The fixed
// generator seed keeps a failure repeatable.
TEST(OptixTurbidStateKernel, ReductionReproducesTheHostAggregation) {
    CubeScene scene(8, true);  // two owners of 8 samples
    const std::size_t n = scene.n();
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    // The 0.1 offset keeps each weight above zero, so no owner can end up with a zero leaf area to
    // divide by, while the random part makes weighted and unweighted means differ.
    for (auto& s : scene.entry().samples.samples) s.weight = 0.1f + u(gen);
    tb::TurbidStateData data = turbid_state_test::uniform_state(n, 0.5f, 300, 290);
    for (std::size_t s = 0; s < n; ++s) {
        data.p_sun[s] = u(gen);
        for (std::size_t f = 0; f < tb::turbid_state_field_count; ++f) {
            data.sunlit.columns[f][s] = 100 * u(gen);
            data.shaded.columns[f][s] = 50 * u(gen);
        }
    }
    // Sample 3 belongs to the first owner (samples 0 to 7) and sample 12 to the second (8 to 15).
    // One loses its shaded half and the other its sunlit half, so the converged counts test both
    // bits of the status word.
    data.shaded.converged[3] = 0;
    data.sunlit.converged[12] = 0;
    tb::TurbidStateStore store;
    // The data is moved into the store and must not be read afterwards; from here on the state is
    // reached through the token.
    const tb::TurbidStateToken token = store.publish(scene.entry(), std::move(data));
    // Temperature is asked for twice on purpose: a repeated field must yield its own entry at each
    // position, not be merged. The order is also not that of the ids, so results must follow the
    // request.
    const std::vector<TurbidStateField> fields{TurbidStateField::temperature, TurbidStateField::apar,
                                               TurbidStateField::emitted_longwave, TurbidStateField::temperature};
    const auto host = store.aggregate(token, scene.store, fields);
    // The raw ids must name the same fields in the same order as the list above: 6 is temperature,
    // 3 is apar and 13 is emitted_longwave. A change to one list needs the same change to the
    // other.
    const auto kernel = reduce_on_host(store.resolve(token, scene.store), scene.entry(), {6, 3, 13, 6});
    ASSERT_EQ(kernel.size(), host.size());
    for (std::size_t g = 0; g < host.size(); ++g) {
        EXPECT_EQ(kernel[g].support, host[g].support);
        EXPECT_EQ(kernel[g].converged, host[g].converged);
        EXPECT_EQ(kernel[g].instance_id, 0u);  // left for the caller
        expect_relative(kernel[g].leaf_area, host[g].leaf_area, 1e-12, "leaf_area");
        expect_relative(kernel[g].p_sun, host[g].p_sun, 1e-12, "p_sun");
        // An ASSERT, since the loop below indexes the kernel's fields by the host request and
        // would read past the end if there were fewer.
        ASSERT_EQ(kernel[g].fields.size(), fields.size());
        for (std::size_t j = 0; j < fields.size(); ++j) {
            EXPECT_EQ(kernel[g].fields[j].field, fields[j]);
            const tb::TurbidMoments& a = kernel[g].fields[j].moments;
            const tb::TurbidMoments& b = host[g].fields[j].moments;
            expect_relative(a.mean, b.mean, 1e-12, "mean");
            expect_relative(a.sunlit_mean, b.sunlit_mean, 1e-12, "sunlit_mean");
            expect_relative(a.shaded_mean, b.shaded_mean, 1e-12, "shaded_mean");
            expect_relative(a.second_moment, b.second_moment, 1e-12, "second_moment");
            // The variance is a second moment less a squared mean, and that subtraction cancels
            // leading digits, so rounding errors that are tiny in the two terms grow in the
            // result. Hence 1e-9 here against 1e-12 for the means.
            expect_relative(a.variance, b.variance, 1e-9, "variance");
        }
    }
}

// With p at exactly 1 or 0, one leaf half has no area and its mean would be 0 / 0. The hand-built
// state pins down what the kernel returns there, with expected values that can be worked out on
// paper.
TEST(OptixTurbidStateKernel, SunlitAndShadedMeansAtTheEnds) {
    // One group of three samples (weights 1, 2, 1) with p = 1 throughout, one with p = 0 throughout.
    const std::size_t n = 6;
    // Columns not set below stay 0. The single field requested is temperature (id 6), so the
    // probability, the two temperature columns and the leaf area are the ones filled with values.
    std::vector<float> state(bk::kTurbidStateColumns * n, 0.0f);
    const float p[6] = {1, 1, 1, 0, 0, 0}, weight[6] = {1, 2, 1, 1, 2, 1};
    for (std::size_t s = 0; s < n; ++s) {
        state[s] = p[s];
        // Field 6 lies in column 7 for the sunlit half and column 21 for the shaded half. Adding s
        // gives each sample its own value, so reading a wrong sample or a wrong column changes the
        // mean.
        state[(6 + 1) * n + s] = 300.0f + static_cast<float>(s);   // sunlit temperature
        state[(6 + 15) * n + s] = 280.0f + static_cast<float>(s);  // shaded temperature
        state[bk::kTurbidLeafAreaColumn * n + s] = weight[s];
    }
    // Only a full word of 3 counts as converged. The first group holds 3, 3 and 1, which gives 2
    // converged out of a support of 3.
    const std::vector<std::uint32_t> status{3, 3, 1, 3, 0, 3};
    const std::vector<std::uint64_t> offsets{0, 3, 6};
    const bk::DeviceMoments lit = bk::reduce_turbid_state_item(state.data(), status.data(), offsets.data(), 6, n, 0);
    EXPECT_EQ(lit.p_sun, 1.0);
    EXPECT_EQ(lit.shaded_mean, 0.0);  // the raw shaded sum, which p = 1 makes 0
    // The weighted sum is 300 + 602 + 302 = 1204, and divided by the total weight 4 it gives 301.
    EXPECT_DOUBLE_EQ(lit.sunlit_mean, (300 + 2 * 301 + 302) / 4.0);
    EXPECT_EQ(lit.converged, 2u);
    EXPECT_EQ(lit.support, 3u);
    // The second group starts at sample 3, so its shaded temperatures are 283, 284 and 285: (283 +
    // 568 + 285) / 4 = 284. Since p is 0 throughout, the sunlit half adds nothing and the overall
    // mean equals the shaded one.
    const bk::DeviceMoments shade = bk::reduce_turbid_state_item(state.data(), status.data(), offsets.data(), 6, n, 1);
    EXPECT_EQ(shade.p_sun, 0.0);
    EXPECT_EQ(shade.sunlit_mean, 0.0);
    EXPECT_DOUBLE_EQ(shade.shaded_mean, (283 + 2 * 284 + 285) / 4.0);
    EXPECT_DOUBLE_EQ(shade.mean, shade.shaded_mean);

    // A second moment rounding below the squared mean gives variance 0, never a negative one.
    bk::DeviceMoments equal{};
    equal.mean = 0.1;
    // Doubles near 0.01 are about 1.7e-18 apart, so taking away 1e-18, more than half a step,
    // rounds to the next lower double. The second moment then sits one step below the squared
    // mean, the kind of deficit that rounding leaves for equal values.
    equal.second_moment = 0.1 * 0.1 - 1e-18;
    const auto groups = bk::turbid_group_aggregates({equal}, 1, {6});
    EXPECT_EQ(groups[0].fields[0].moments.variance, 0.0);

    // An empty group reduces to zeros.
    const std::vector<std::uint64_t> empty{0, 0};
    // Equal start and end offsets mean no samples and a total weight of 0. The checks demand exact
    // zeros, which a division by that weight would break with NaN.
    const bk::DeviceMoments none = bk::reduce_turbid_state_item(state.data(), status.data(), empty.data(), 6, n, 0);
    EXPECT_EQ(none.leaf_area, 0.0);
    EXPECT_EQ(none.mean, 0.0);
    EXPECT_EQ(none.support, 0u);
}

// The self test packs plain values and weights into the state layout so that the state reduction
// can run on them unchanged. Here the weights sum to 6.25 and the products to 99.5, so the mean is
// 15.92.
TEST(OptixTurbidStateKernel, WeightedSelfTestReproducesTheHostOne) {
    const std::vector<float> values{1.5f, 3, 300, 7}, weights{1, 3, 0.25f, 2};
    const std::vector<float> packed = tb::pack_weighted_reduction_samples(values, weights);
    // All four samples are marked converged in both halves, which is why the converged count at
    // the end must be 4.
    const std::vector<std::uint32_t> status(4, bk::kTurbidConvergedStatus);
    const std::vector<std::uint64_t> offsets{0, 4};
    // The packed values are read as field 6 of a single group of 4 samples. The same id has to be
    // passed to the reduction and to turbid_group_aggregates, which labels the record with it.
    const auto groups = bk::turbid_group_aggregates(
        {bk::reduce_turbid_state_item(packed.data(), status.data(), offsets.data(), 6, 4, 0)}, 1, {6});
    const tb::TurbidMoments kernel = groups[0].fields[0].moments;
    const tb::TurbidMoments host = tb::weighted_reduction(values, weights);
    EXPECT_DOUBLE_EQ(kernel.mean, host.mean);
    EXPECT_DOUBLE_EQ(kernel.second_moment, host.second_moment);
    EXPECT_DOUBLE_EQ(kernel.variance, host.variance);
    // Both half means must equal the overall mean, so the packing has to give each half some
    // weight: with p at 1 throughout, the shaded mean would come back as 0, as the test at the
    // ends shows.
    EXPECT_DOUBLE_EQ(kernel.sunlit_mean, host.mean);
    EXPECT_DOUBLE_EQ(kernel.shaded_mean, host.mean);
    EXPECT_EQ(groups[0].converged, 4u);
}

TEST(OptixTurbidStateKernel, ReductionRequestChecks) {
    EXPECT_EQ(message_of<std::invalid_argument>([] { bk::require_turbid_state_reduction(4, 1, {}); }),
              "Turbid aggregation fields cannot be empty");
    try {
        // There are 14 fields with ids 0 to 13, so 14 is the first invalid one. The valid 6 in
        // front shows that the whole list is checked, not just its first entry.
        bk::require_turbid_state_reduction(4, 1, {6, 14});
        ADD_FAILURE() << "field 14 accepted";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Turbid state field id is out of range");
    }
    // The record count is groups times fields: 2147483647 * 3 = 6442450941, which does not fit in
    // 32 bits. The request must be refused rather than launched with a wrapped count.
    EXPECT_THROW(bk::require_turbid_state_reduction(4, 0x7FFFFFFF, std::vector<std::uint8_t>(3, 6)),
                 std::overflow_error);
}

// A radiation contract of `bands` bands for every owner of the domain (optics 0.1, 0.1, 0.1 except
// where a test changes them).
tb::TurbidRadiationContract radiation_for(const tb::TurbidDomain& domain, const std::vector<float>& wavelengths) {
    tb::TurbidRadiationContract c;
    c.workflow_revision = 1;
    for (const float w : wavelengths) {
        c.wavelength_values.push_back(w);
        c.band_width_values.push_back(10.0f);
        c.direct_irradiance_values.push_back(1000.0f);
        c.sky_radiance_values.push_back(10.0f);
    }
    // One owner row is added per component, in definition order. The optics tables grow in step
    // with it, so the value of owner o and band b sits at o * bands + b, the index the tests use
    // to change single entries.
    for (const tb::TurbidComponent& comp : domain.definition.components) {
        c.owner_values.push_back({comp.instance_id, comp.component_id, comp.medium_id, 0, 0});
        for (std::size_t b = 0; b < wavelengths.size(); ++b) {
            c.reflectance_values.push_back(0.1f);
            c.back_reflectance_values.push_back(0.1f);
            c.transmittance_values.push_back(0.1f);
        }
    }
    c.rays_per_sample = c.max_depth = 1;
    // Called once the tables have reached their final size, since a push_back can move a vector's
    // storage. The tests call it again after they change entries.
    c.refresh_spans();
    return c;
}

// The host workflow assembles and publishes a state from random leaf fluxes, the kernel bodies do
// the same on raw arrays, and both the samples and the per-owner spectral means are compared. Two
// owners, 16 samples and 5 bands are used.
TEST(OptixTurbidRadiationKernels, AssemblyAndOwnerMeansReproduceTheHostWorkflow) {
    CubeScene scene(8, true);
    tb::TurbidDomain& domain = scene.entry();
    const std::size_t n = scene.n();
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (auto& s : domain.samples.samples) s.weight = 0.5f + u(gen);
    // Bands just outside, on and inside the PAR bounds; owner 1's first band reflects and transmits
    // everything (no absorption).
    const std::vector<float> wavelengths{399.9f, 400.0f, 550.0f, 700.0f, 700.1f};
    const std::uint32_t bands = 5;
    tb::TurbidRadiationContract c = radiation_for(domain, wavelengths);
    // Indices 0 to 4 are the first owner's bands. Reflectance stays below 0.15 and transmittance
    // below 0.2, so at least 0.65 of the front-side light is left to absorb.
    for (std::uint32_t b = 0; b < bands; ++b) {
        c.reflectance_values[b] = 0.05f + 0.1f * u(gen);
        c.back_reflectance_values[b] = 0.1f * u(gen);
        c.transmittance_values[b] = 0.2f * u(gen);
    }
    // Index 5 is the second owner's first band. Reflectance and transmittance of 0.5 add up to 1
    // on both leaf sides, and halves are exact in binary, so the remaining absorption is exactly 0
    // and not a small residue.
    c.reflectance_values[bands] = 0.5f;
    c.back_reflectance_values[bands] = 0.5f;
    c.transmittance_values[bands] = 0.5f;
    c.refresh_spans();
    std::vector<float> top(bands * n), bottom(bands * n), direct_top(bands * n), direct_bottom(bands * n), p(n);
    // The totals are built as the direct part plus a non-negative extra, so the diffuse remainder,
    // total minus direct, never goes below zero.
    for (std::size_t k = 0; k < top.size(); ++k) {
        direct_top[k] = 500 * u(gen);
        direct_bottom[k] = 50 * u(gen);
        top[k] = direct_top[k] + 100 * u(gen);
        bottom[k] = direct_bottom[k] + 80 * u(gen);
    }
    // The formula spans -0.2 to 1.2, so the kernel has to cope with probabilities that are not
    // valid ones, and must agree with the host on what it stores for them.
    for (std::size_t s = 0; s < n; ++s) p[s] = 1.4f * u(gen) - 0.2f;  // some outside [0, 1]

    // The view only borrows these vectors, which must therefore stay alive and keep their size
    // while it is in use.
    const tb::TurbidLeafRrtView view{top.data(), bottom.data(), direct_top.data(), direct_bottom.data(), p.data(), n,
                                     bands};
    tb::TurbidStateData expected = tb::assemble_turbid_radiation_state(domain, c, view);
    tb::TurbidStateStore store;
    // A copy is published, because the expected data is still needed below for the comparison by
    // sample.
    const tb::TurbidStateToken token = store.publish(domain, tb::TurbidStateData(expected));
    const auto host_groups = tb::aggregate_turbid_radiation_groups(store, token, scene.store);

    // Each optics table must hold owners * bands entries, here 2 * 5 = 10, and there must be one
    // wavelength per band.
    bk::require_turbid_radiation_shape(2, bands, wavelengths, c.reflectance_values, c.back_reflectance_values,
                                       c.transmittance_values);
    // The state table has bk::kTurbidStateColumns columns of n values, while the two spectra are
    // stored by sample: band b of sample s is at s * bands + b.
    std::vector<float> state(bk::kTurbidStateColumns * n, 0.0f), sunlit(n * bands), shaded(n * bands);
    std::vector<std::uint32_t> status(n, 0);
    // The members are filled by position and many share one pointer type, so the compiler cannot
    // notice two swapped buffers. Any change to the struct's member order has to be repeated here.
    const bk::TurbidRadiationArrays arrays{top.data(),
                                           bottom.data(),
                                           direct_top.data(),
                                           direct_bottom.data(),
                                           p.data(),
                                           domain.samples.samples.data(),
                                           domain.samples.owner_offsets.data(),
                                           wavelengths.data(),
                                           c.reflectance_values.data(),
                                           c.back_reflectance_values.data(),
                                           c.transmittance_values.data(),
                                           state.data(),
                                           status.data(),
                                           sunlit.data(),
                                           shaded.data(),
                                           static_cast<std::uint32_t>(n),
                                           2,
                                           bands};
    // Each call handles one sample index, the way a launch hands out threads, so the result must
    // not depend on the order of the samples.
    for (std::uint64_t s = 0; s < n; ++s) bk::assemble_turbid_radiation_sample(arrays, s);

    // The compared columns and spectra are single precision, which carries about seven digits, so
    // 1e-5 leaves room for rounding that differs between the two. Values that are merely stored,
    // such as the leaf area, are compared exactly.
    const float tolerance = 1e-5f;
    for (std::size_t s = 0; s < n; ++s) {
        EXPECT_EQ(state[s], expected.p_sun[s]) << s;
        EXPECT_EQ(status[s], bk::kTurbidConvergedStatus);
        EXPECT_EQ(state[bk::kTurbidLeafAreaColumn * n + s], domain.samples.samples[s].weight);
        for (std::size_t f = 0; f < tb::turbid_state_field_count; ++f) {
            const float lit = state[(f + 1) * n + s], shade = state[(f + 15) * n + s];
            expect_relative(lit, expected.sunlit.columns[f][s], tolerance, "sunlit field " + std::to_string(f));
            expect_relative(shade, expected.shaded.columns[f][s], tolerance, "shaded field " + std::to_string(f));
        }
        for (std::uint32_t b = 0; b < bands; ++b) {
            // The sunlit spectrum is checked against the host's direct column and the shaded one
            // against its diffuse column; the names differ but the pairing holds for the group
            // means below as well.
            expect_relative(sunlit[s * bands + b], expected.spectrum.absorbed_sw_direct[s * bands + b], tolerance,
                            "sunlit spectrum");
            expect_relative(shaded[s * bands + b], expected.spectrum.absorbed_sw_diffuse[s * bands + b], tolerance,
                            "shaded spectrum");
        }
    }
    // No absorption for owner 1's first band.
    const std::size_t owner1 = domain.samples.owner_offsets[1];
    EXPECT_EQ(sunlit[owner1 * bands], 0.0f);

    std::vector<bk::DeviceRadiationAggregate> records;
    // Owners run outside and bands inside, giving 2 * 5 = 10 records with owner o and band b at o
    // * bands + b, the order turbid_radiation_groups splits them by. The kernel's own spectra are
    // the input here, so assembly errors would carry over.
    for (std::uint64_t o = 0; o < 2; ++o) {
        for (std::uint64_t b = 0; b < bands; ++b) {
            records.push_back(bk::reduce_turbid_radiation_item(domain.samples.samples.data(),
                                                               domain.samples.owner_offsets.data(), p.data(),
                                                               sunlit.data(), shaded.data(), bands, o, b));
        }
    }
    const auto groups = bk::turbid_radiation_groups(records, 2, bands);
    ASSERT_EQ(groups.size(), host_groups.size());
    for (std::size_t o = 0; o < groups.size(); ++o) {
        EXPECT_EQ(groups[o].support, host_groups[o].support);
        // The leaf area sums the same stored weights on both sides and can be held to 1e-12. The
        // spectral means inherit the single-precision differences of the samples and need the
        // wider tolerance.
        expect_relative(groups[o].leaf_area, host_groups[o].leaf_area, 1e-12, "leaf_area");
        for (std::uint32_t b = 0; b < bands; ++b) {
            expect_relative(groups[o].absorbed_sw_direct[b], host_groups[o].absorbed_sw_direct[b], tolerance, "direct");
            expect_relative(groups[o].absorbed_sw_diffuse[b], host_groups[o].absorbed_sw_diffuse[b], tolerance,
                            "diffuse");
        }
        // The mean sunlit probability as the tracer delivered it, not clamped.
        double raw = 0;
        // The reference is the leaf-area-weighted mean of the raw p. For two equal weights with p
        // = 1.1 and 0.5 it is 0.8, where clamping first would give 0.75.
        for (std::size_t s = domain.samples.owner_offsets[o]; s < domain.samples.owner_offsets[o + 1]; ++s)
            raw += domain.samples.samples[s].weight / groups[o].leaf_area * p[s];
        expect_relative(groups[o].p_sun, raw, 1e-12, "p_sun");
    }

    EXPECT_EQ(message_of<std::invalid_argument>([&] {
                  // One wavelength for 5 bands; the optics tables are still the right size, so the
                  // wavelength count is what gets refused.
                  bk::require_turbid_radiation_shape(2, bands, {400.0f}, c.reflectance_values,
                                                     c.back_reflectance_values, c.transmittance_values);
              }),
              "invalid OptiX radiation postprocess spectral shape");
}

// The per-sample tracer inputs the unpacking kernel expands from owner tables, on host arrays.
struct Unpacked {
    // Three floats per sample, x, y and z of one sample next to each other.
    std::vector<float> positions, normals;
    // The offsets have one entry more than there are samples and delimit each sample's run in the
    // two active lists, which share the same indexing.
    std::vector<std::int32_t> medium_ids, instance_ids, offsets, active_medium_ids, active_instance_ids;
};

// Sizes the outputs, checks the owner tables against them and then runs the kernel body once per
// sample. The caller passes the expanded length, the sum over owners of samples times active
// media, because the active lists must have their full size before the first sample is written.
Unpacked unpack_on_host(const std::vector<tb::TurbidLeafAreaSample>& samples, const std::vector<std::uint64_t>& owner_offsets,
                        const bk::TurbidOwnerMedia& owners, std::uint64_t expanded) {
    const std::size_t n = samples.size();
    Unpacked u{std::vector<float>(3 * n), std::vector<float>(3 * n), std::vector<std::int32_t>(n),
               std::vector<std::int32_t>(n), std::vector<std::int32_t>(n + 1), std::vector<std::int32_t>(expanded),
               std::vector<std::int32_t>(expanded)};
    // These are pointers into the vectors of u, so none of them may be resized between here and
    // the last kernel call.
    const bk::TurbidUnpackedSamples out{u.positions.data(),         u.normals.data(),          u.medium_ids.data(),
                                        u.instance_ids.data(),      u.offsets.data(),          u.active_medium_ids.data(),
                                        u.active_instance_ids.data()};
    const auto n_owners = static_cast<std::uint32_t>(owner_offsets.size() - 1);
    // This is the length of the per-owner active list, not the expanded per-sample one.
    const auto active = static_cast<std::uint32_t>(owners.active_medium_ids.size());
    // The mapping is checked first, since the kernel body indexes by these offsets and counts and
    // inconsistent ones would send it outside the arrays.
    bk::require_turbid_unpack_mapping(samples.data(), owner_offsets.data(), static_cast<std::uint32_t>(n), n_owners,
                                      owners, active, out);
    const bk::TurbidUnpackArrays arrays{samples.data(),
                                        owner_offsets.data(),
                                        owners.medium_ids.data(),
                                        owners.instance_ids.data(),
                                        owners.active_offsets.data(),
                                        owners.active_medium_ids.data(),
                                        owners.active_instance_ids.data(),
                                        out.positions,
                                        out.normals,
                                        out.medium_ids,
                                        out.instance_ids,
                                        out.active_offsets,
                                        out.active_medium_ids,
                                        out.active_instance_ids,
                                        static_cast<std::uint32_t>(n),
                                        n_owners};
    for (std::uint64_t s = 0; s < n; ++s) bk::unpack_turbid_radiation_sample(arrays, s);
    return u;
}

TEST(OptixTurbidRadiationKernels, UnpackingReproducesTheHostMediumOptics) {
    // Three owners; the first overlaps the other two.
    turbid_test::Domain three;
    turbid_test::add_cube(three.mesh, {0, 0, 0}, 1);
    turbid_test::add_cube(three.mesh, {2, 0, 0}, 1);
    turbid_test::add_cube(three.mesh, {4, 0, 0}, 1);
    three.components = {turbid_test::make_component(1), turbid_test::make_component(2, {2, 0, 0}, {3, 1, 1}),
                        turbid_test::make_component(3, {4, 0, 0}, {5, 1, 1})};
    // Each cube adds 8 vertices and 12 triangles, so the offsets step by those amounts and end at
    // the totals.
    three.component_vertex_offsets = {0, 8, 16, 24};
    three.component_triangle_offsets = {0, 12, 24, 36};
    // Owner 0 holds overlap entries 0 and 1, and the other two owners have empty ranges. Owners
    // therefore differ in how many media their samples carry.
    three.overlap_offsets = {0, 2, 2, 2};
    three.overlap_medium_ids = {102, 103};
    three.scalars.sampling_config = tb::TurbidSamplingConfig(0, 10, 0);
    tb::TurbidDomainStore store;
    const tb::TurbidDomain& domain =
        store.domain_by_id(store.build_domain(three.descriptor(), turbid_test::fake_sampler).domain_id);
    tb::TurbidRadiationContract c = radiation_for(domain, {500.0f});
    // The transport ids are made to differ between owners, and one instance id differs from its
    // medium id, so that a mix-up of the two tables or of two owners would show.
    c.owner_values[1].transport_medium_id = 2;
    c.owner_values[2].transport_medium_id = 3;
    c.owner_values[1].transport_instance_id = 5;
    c.refresh_spans();
    // The first call builds compact tables by owner, the kernel's input; the second builds the
    // host's arrays by sample, the expected output. Both start from the same domain and contract.
    const tb::TurbidRadiationMedia media = tb::assemble_radiation_media(domain, c, 4);
    const tb::TurbidMediumOptics expected = tb::build_turbid_medium_optics(domain, c, 4);

    // The active offsets are narrowed to 32 bits here, the width in which the device tables hold
    // them.
    bk::TurbidOwnerMedia owners{media.owner_transport_medium_ids, media.owner_transport_instance_ids,
                                std::vector<std::int32_t>(media.active_offsets.begin(), media.active_offsets.end()),
                                media.active_transport_medium_ids, media.active_transport_instance_ids};
    const Unpacked u = unpack_on_host(domain.samples.samples, domain.samples.owner_offsets, owners,
                                      media.expanded_active_count);
    // Whole vectors are compared exactly, sizes included, because unpacking has to reproduce the
    // host arrays without any tolerance.
    EXPECT_EQ(u.positions, expected.positions);
    EXPECT_EQ(u.normals, expected.normals);
    EXPECT_EQ(u.medium_ids, expected.medium_ids);
    EXPECT_EQ(u.instance_ids, expected.instance_ids);
    EXPECT_EQ(u.offsets, expected.active_medium_offsets);
    EXPECT_EQ(u.active_medium_ids, expected.active_medium_ids);
    EXPECT_EQ(u.active_instance_ids, expected.active_instance_ids);
}

TEST(OptixTurbidRadiationKernels, OwnersWithoutActiveMediaCopyNothing) {
    std::vector<tb::TurbidLeafAreaSample> samples(5);
    const std::vector<std::uint64_t> owner_offsets{0, 2, 5};
    // Owner 0 has samples 0 and 1 and no active media (offsets 0 to 0); owner 1 has samples 2 to 4
    // and two active media. The expanded length is 2 * 0 + 3 * 2 = 6.
    const bk::TurbidOwnerMedia owners{{0, 1}, {7, 8}, {0, 0, 2}, {1, 3}, {8, 9}};
    const Unpacked u = unpack_on_host(samples, owner_offsets, owners, 6);
    // The first two samples keep the offset at 0, then each sample of the second owner moves it on
    // by 2 and receives its own copy of the pair 1, 3.
    EXPECT_EQ(u.offsets, (std::vector<std::int32_t>{0, 0, 0, 2, 4, 6}));
    EXPECT_EQ(u.active_medium_ids, (std::vector<std::int32_t>{1, 3, 1, 3, 1, 3}));
    EXPECT_EQ(u.medium_ids, (std::vector<std::int32_t>{0, 0, 1, 1, 1}));

    // Owner tables that disagree with the counts are refused.
    const std::string message = "invalid resident OptiX Turbid radiation sample mapping";
    std::vector<float> positions(15), normals(15);
    std::vector<std::int32_t> ids(5), offsets(6), active(6);
    // The buffers match 5 samples: 15 floats for the vectors and 6 offsets. Medium and instance
    // ids may share one buffer here, because the lambda below calls the check and not the kernel.
    const bk::TurbidUnpackedSamples out{positions.data(), normals.data(), ids.data(), ids.data(),
                                        offsets.data(),   active.data(),  active.data()};
    const auto check = [&](const bk::TurbidOwnerMedia& tables, std::uint32_t n_owners, std::uint32_t count) {
        return message_of<std::invalid_argument>([&] {
            bk::require_turbid_unpack_mapping(samples.data(), owner_offsets.data(), 5, n_owners, tables, count, out);
        });
    };
    // The consistent tables, with two owners and two active entries; the cases after it each
    // depart from them.
    EXPECT_EQ(check(owners, 2, 2), "");
    EXPECT_EQ(check(owners, 0, 2), message);
    // The tables list two active entries and their last offset is 2, so a count of 3 does not fit.
    EXPECT_EQ(check(owners, 2, 3), message);
    // The count of 1 agrees with the last offset, so looking at the end alone would not reveal
    // that owner 1 runs from 2 back to 1.
    EXPECT_EQ(check({{0, 1}, {7, 8}, {0, 2, 1}, {1, 3}, {8, 9}}, 2, 1), message);  // offsets run backwards
    // One medium id for two owners: the second owner's lookup would read past the table.
    EXPECT_EQ(check({{0}, {7, 8}, {0, 0, 2}, {1, 3}, {8, 9}}, 2, 2), message);
}

// Which exception arrives shows how far a launcher got: invalid_argument means the shape check
// stopped it, runtime_error means it went on to allocate. This works only where the allocation is
// bound to fail, so the test is skipped when a device is present.
TEST(OptixTurbidLaunchers, ShapeChecksComeBeforeTheFirstAllocation) {
    const auto cause = vorn_test::absent_device_cause();
    if (!cause) GTEST_SKIP() << "this machine has a CUDA device";
    const std::string failed = "CUDA Turbid state reduction: cudaMalloc failed: " + *cause;
    EXPECT_EQ(message_of<std::invalid_argument>([] { bk::test_turbid_weighted_reduction_device({1, 2}, {1}); }),
              "weighted Turbid reduction requires equally-sized values/weights");
    // With equal sizes the same launcher passes its check and fails at the allocation, which shows
    // that the refusal above came first.
    EXPECT_EQ(message_of<std::runtime_error>([] { bk::test_turbid_weighted_reduction_device({1, 2}, {1, 1}); }), failed);
    EXPECT_EQ(message_of<std::invalid_argument>([] {
                  // One owner with two bands needs two wavelengths and gets one. The null buffers
                  // do no harm, since the shape is refused before they are used.
                  bk::postprocess_turbid_radiation_device({}, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 4, 1,
                                                          2, {400.0f}, {0.1f, 0.1f}, {0.1f, 0.1f}, {0.1f, 0.1f});
              }),
              "invalid OptiX radiation postprocess spectral shape");
    // Field 6 for one group is a valid request, so the launcher reaches the allocation and reports
    // its failure, although the buffers are null.
    EXPECT_EQ(message_of<std::runtime_error>([] { bk::reduce_turbid_state_device(nullptr, nullptr, nullptr, 4, 1, {6}); }),
              failed);
}

}  // namespace
