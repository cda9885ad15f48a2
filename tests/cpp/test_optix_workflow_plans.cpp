// What the OptiX workflows size, upload and launch, decided without a device: the edges where a plan
// could size a buffer one element short, upload an array that is not there or launch an empty grid.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "optix/launch_planning.h"
#include "optix/workflow_plans.h"
#include "resident/resident_leaf_request.h"

namespace {

using namespace vorn::optix;
using vorn::EbRrtMultibandRequest;
using vorn::OpticalOutputSelection;
using vorn::SimulatorFluxRequest;
using vorn::SimulatorForwardRequest;
using vorn::TurbidLeafRrtRequest;

// --- backward images --------------------------------------------------------------------------------------------

std::vector<std::pair<std::int32_t, std::int32_t>> tile_rows(const BackwardPlan& plan) {
    // Reduces the plan to (first row, row count) pairs in tile order, so one comparison shows
    // gaps, overlaps and the order of the tiles at once.
    std::vector<std::pair<std::int32_t, std::int32_t>> out;
    for (const BackwardTile& tile : plan.tiles) out.emplace_back(tile.first_row, tile.rows);
    return out;
}

TEST(OptixBackwardPlan, TilesCoverEveryRowOnceAndTheLastTileTakesTheRest) {
    using Rows = std::vector<std::pair<std::int32_t, std::int32_t>>;
    // A default selection asks for none of the optional tallies, which leaves the image size as
    // what decides the tiles here.
    const OpticalOutputSelection none;
    // 4,194,304 paths a launch: 2048 rows of 2048, the last tile the 904 left of 5000
    EXPECT_EQ(tile_rows(plan_backward(2048, 5000, 1, 1, none)), (Rows{{0, 2048}, {2048, 2048}, {4096, 904}}));
    // 4096 rows are exactly two tiles of 2048, so a rounding-up slip would show here as a third
    // tile with zero rows.
    EXPECT_EQ(tile_rows(plan_backward(2048, 4096, 1, 1, none)), (Rows{{0, 2048}, {2048, 2048}}));  // exact
    // 3 x 2 is six paths, far below the limit, so both rows share one tile that is clipped to the
    // image and not padded to a full launch.
    EXPECT_EQ(tile_rows(plan_backward(3, 2, 1, 1, none)), (Rows{{0, 2}}));
    // a row wider than a launch's paths is a tile of its own
    EXPECT_EQ(tile_rows(plan_backward(kMaxBackwardPathsPerLaunch + 1, 2, 1, 1, none)), (Rows{{0, 1}, {1, 1}}));
    // paths is the size of the largest tile, not the launch limit. A single row cannot be split,
    // so a row one path over the limit must raise the figure by one, or whatever is sized from it
    // would be one path short.
    EXPECT_EQ(plan_backward(kMaxBackwardPathsPerLaunch + 1, 2, 1, 1, none).paths, kMaxBackwardPathsPerLaunch + 1);
    EXPECT_TRUE(plan_backward(0, 0, 1, 1, none).tiles.empty());  // an empty image launches nothing
    // The 5000-row image has tiles of 2048, 2048 and 904 rows. paths is taken from the full ones,
    // neither from the short last tile nor from the sum over the image.
    EXPECT_EQ(plan_backward(2048, 5000, 1, 1, none).paths, 2048 * 2048);
}

TEST(OptixBackwardPlan, TalliesAreSizedOnlyForTheOutputsAskedFor) {
    OpticalOutputSelection outputs;
    // The arguments are a 4 x 3 image, 2 bands and 33 samples. That makes 12 pixels and 12 x 2 =
    // 24 values, the unit in which the optional tallies below are counted.
    BackwardPlan plan = plan_backward(4, 3, 2, 33, outputs);
    EXPECT_EQ(plan.pixels, 12);
    EXPECT_EQ(plan.values, 24u);
    EXPECT_FALSE(plan.standard_error || plan.event_aov || plan.scattering_order);
    EXPECT_EQ(plan.order_slots, 0);
    EXPECT_EQ(plan.order_values, 0u);
    ASSERT_EQ(plan.batches.size(), 3u);  // 16 + 16 + 1 samples
    // completed is the running total after a batch, not its size: the last batch adds one sample
    // but reports 16 + 16 + 1 = 33.
    EXPECT_EQ(plan.batches.back().completed, 33);

    outputs.standard_error = outputs.event_aov = outputs.scattering_order = true;
    // A maximum order of 3 needs four slots for orders 0 to 3 and a fifth for what lies beyond,
    // hence order_slots 5 and 5 x 24 = 120 order values.
    outputs.max_output_order = 3;  // orders 0..3 and the rest
    plan = plan_backward(4, 3, 2, 0, outputs);
    EXPECT_TRUE(plan.standard_error && plan.event_aov && plan.scattering_order);
    // The event tally keeps four numbers for a value, so 24 values need 96.
    EXPECT_EQ(plan.aov_values, 4u * 24u);
    EXPECT_EQ(plan.order_slots, 5);
    EXPECT_EQ(plan.order_values, 5u * 24u);
    EXPECT_TRUE(plan.batches.empty());  // spp 0: the tallies are cleared and nothing is launched

    // past 32 bits of values
    EXPECT_EQ(plan_backward(65536, 65536, 2, 1, OpticalOutputSelection{}).values, 1ull << 33);
}

// --- element energy balance of many bands -----------------------------------------------------------------

TEST(OptixElementMultibandPlan, MoreBandsThanALaunchTakesRunAsChunks) {
    // The entries sit on both sides of the limit: a launch of exactly kMaxBandsPerElementLaunch
    // bands stays whole and one band more is chunked. Zero bands gives an unchunked plan with zero
    // values.
    for (const auto& [bands, chunked] :
         {std::pair{0, false}, {1, false}, {kMaxBandsPerElementLaunch, false}, {kMaxBandsPerElementLaunch + 1, true}}) {
        EbRrtMultibandRequest request;
        request.n_bands = bands;
        const ElementMultibandPlan plan = plan_element_multiband(request, 7);
        EXPECT_EQ(plan.chunked, chunked) << bands;
        // values counts the whole request even when it runs as chunks, so the result is sized once
        // for all the bands. The cast comes before the product to keep it in 64 bits.
        EXPECT_EQ(plan.values, static_cast<std::uint64_t>(bands) * 7u) << bands;
    }
}

TEST(OptixElementMultibandPlan, OptionalInputsAreUploadedOnlyWhenGiven) {
    const float values[8] = {};
    EbRrtMultibandRequest request;
    request.n_bands = 2;
    request.two_sided = false;
    // The pointer is set while the count keeps its default, so a plan that looked at the pointer
    // alone would announce an upload of nothing.
    request.sw_albedos = values;  // an albedo array of no values is none
    ElementMultibandPlan plan = plan_element_multiband(request, 3);
    EXPECT_FALSE(plan.bottom);
    EXPECT_FALSE(plan.albedos);
    EXPECT_FALSE(plan.directional_sky);
    EXPECT_FALSE(plan.split_optics);
    // The three sizes are added so that one check catches a leftover byte count in whichever group
    // was not given.
    EXPECT_EQ(plan.albedo_bytes + plan.directional_sky_bytes + plan.split_optics_bytes, 0u);

    request.two_sided = true;
    // Six values are 2 bands times the 3 passed to the planner, and at four bytes a float they
    // make the 24 bytes expected below.
    request.sw_albedo_count = 6;
    request.sky_directional_table = values;
    request.sky_directional_count = 2 * kSkyTableValuesPerBand;
    // The three optics arrays are given together and share one count. split_optics_bytes is the
    // size of one of them, 6 x 4 = 24, and not the 72 bytes of the three together.
    request.sw_reflectance = request.sw_back_reflectance = request.sw_transmittance = values;
    request.split_optics_count = 6;
    plan = plan_element_multiband(request, 3);
    EXPECT_TRUE(plan.bottom);
    EXPECT_EQ(plan.albedo_bytes, 24u);
    EXPECT_EQ(plan.directional_sky_bytes, 2u * kSkyTableValuesPerBand * 4u);
    EXPECT_EQ(plan.split_optics_bytes, 24u);
}

// --- Turbid leaf samples -------------------------------------------------------------------------------------

TEST(OptixTurbidLeafPlan, BufferGroupsAndLaunchFollowTheCounts) {
    // One row of input counts with the two products expected from them. The products are 64-bit
    // because the last row's 65536 x 65536 is 2^32, which a 32-bit product would turn into 0.
    struct Case {
        std::int32_t samples, bands, active, media;
        std::uint64_t sample_bands, media_bands;
    };
    for (const Case c : {Case{0, 0, 0, 0, 0, 0},          // nothing to trace: an empty grid, no group grows
                         Case{0, 3, 0, 2, 0, 6},          // no samples, but the media's optics are still read
                         Case{5, 1, 7, 0, 5, 0},          // a scene without media
                         Case{65536, 65536, 1, 1, 1ull << 32, 65536}}) {  // past 32 bits
        TurbidLeafRrtRequest request;
        request.n_samples = c.samples;
        request.n_bands = c.bands;
        request.n_active = c.active;
        // The media count varies by row while the instance count stays at 4; no expectation below
        // depends on that 4.
        const TurbidLeafPlan plan = plan_turbid_leaf(request, c.media, 4);
        EXPECT_EQ(plan.samples, static_cast<std::uint64_t>(c.samples));
        EXPECT_EQ(plan.active, static_cast<std::uint64_t>(c.active));
        EXPECT_EQ(plan.bands, static_cast<std::uint64_t>(c.bands));
        EXPECT_EQ(plan.sample_bands, c.sample_bands) << c.samples << " x " << c.bands;
        EXPECT_EQ(plan.media_bands, c.media_bands) << c.bands << " x " << c.media;
        // The launch grid is samples wide and bands high, so zero samples with three bands is an
        // empty grid although the band count is not zero.
        EXPECT_EQ(plan.launch_width, plan.samples);
        EXPECT_EQ(plan.launch_height, plan.bands);
        // The flag follows the active count and not the sample count: 5 samples with 7 active ids
        // upload them, 0 samples with 0 ids do not.
        EXPECT_EQ(plan.host_active, c.active > 0);  // host samples: no active ids to upload for none
    }
}

TEST(OptixTurbidLeafPlan, ResidentSamplesUploadNothingOfTheHostSamples) {
    // An address that is not null is what selects the resident path. The integer behind it has no
    // meaning for the plan.
    const int device_record = 0;
    TurbidLeafRrtRequest request;
    request.resident_samples = &device_record;
    request.n_samples = 9;
    request.n_active = 4;  // expanded on the device, not uploaded
    const std::int32_t ids[9] = {};
    request.instance_ids = ids;
    request.owner_count = 3;
    // The table runs through a negative, a zero and a positive count. Casting -1 straight to 64
    // bits unsigned would ask for an enormous buffer, so it has to become 0 first.
    for (const auto& [owner_active, expected] : {std::pair{-1, 0ull}, {0, 0ull}, {5, 5ull}}) {
        request.owner_active_count = owner_active;  // a negative count reads as none
        const TurbidLeafPlan plan = plan_turbid_leaf(request, 1, 1);
        EXPECT_TRUE(plan.resident);
        EXPECT_EQ(plan.owners, 3u);
        EXPECT_EQ(plan.owner_active, expected) << owner_active;
        EXPECT_FALSE(plan.host_active);
        EXPECT_FALSE(plan.host_instance_ids);
    }
    // Clearing the one pointer turns the same request into a host request: the active ids and
    // instance ids become uploads, and owner_count, still 3, no longer counts.
    request.resident_samples = nullptr;
    const TurbidLeafPlan host = plan_turbid_leaf(request, 1, 1);
    EXPECT_FALSE(host.resident);
    EXPECT_TRUE(host.host_active);
    EXPECT_TRUE(host.host_instance_ids);
    EXPECT_EQ(host.owners, 0u);
}

TEST(OptixTurbidLeafPlan, SpectraAbsentAreZerosAndTheDirectionalSkyIsSizedByItsCount) {
    const float values[4] = {};
    TurbidLeafRrtRequest request;
    request.n_bands = 2;
    TurbidLeafPlan plan = plan_turbid_leaf(request, 1, 1);
    EXPECT_FALSE(plan.sun);
    EXPECT_FALSE(plan.sky);
    EXPECT_FALSE(plan.directional_sky);
    EXPECT_EQ(plan.directional_sky_bytes, 0u);

    // Sun is given and sky is left null to show that the two flags are decided separately, each
    // from its own pointer.
    request.sun_irradiance = values;
    request.sky_directional_table = values;
    request.sky_directional_count = 2 * kSkyTableValuesPerBand;
    plan = plan_turbid_leaf(request, 1, 1);
    EXPECT_TRUE(plan.sun);
    EXPECT_FALSE(plan.sky);
    EXPECT_TRUE(plan.directional_sky);
    EXPECT_EQ(plan.directional_sky_bytes, 2u * kSkyTableValuesPerBand * sizeof(float));

    // The flag follows the pointer and the size follows the count. This differs from the element
    // plan's albedos, where a count of zero makes the array count as absent.
    request.sky_directional_count = 0;  // a table of no values is still the table the programs read
    plan = plan_turbid_leaf(request, 1, 1);
    EXPECT_TRUE(plan.directional_sky);
    EXPECT_EQ(plan.directional_sky_bytes, 0u);
}

TEST(OptixTurbidLeafPlan, PerInstanceValuesComeFromTheViewElseAnUploadOfTheHostArray) {
    const float host[3] = {1.0f, 2.0f, 3.0f};
    const float view[3] = {};
    // A row gives the two possible sources of longwave values, the instance count, and the source
    // that must win.
    struct Case {
        const float* view;
        const float* host;
        std::int32_t instances;
        InstanceValues source;
    };
    for (const Case c : {Case{view, host, 3, InstanceValues::view},  // the view wins over the host array
                         Case{view, nullptr, 0, InstanceValues::view},
                         Case{nullptr, host, 3, InstanceValues::upload},
                         Case{nullptr, host, 0, InstanceValues::none},  // nothing to upload for no instances
                         Case{nullptr, nullptr, 3, InstanceValues::none}}) {
        TurbidLeafRrtRequest request;
        request.instance_lw_radiance_view = c.view;
        request.instance_lw_radiance = c.host;
        // Emissivity gets a host array and no view in every row, so its source must depend on the
        // instance count alone, whatever was chosen for longwave.
        request.instance_emissivity = host;  // the two arrays are planned apart
        const TurbidLeafPlan plan = plan_turbid_leaf(request, 0, c.instances);
        EXPECT_EQ(plan.longwave, c.source) << c.instances;
        EXPECT_EQ(plan.emissivity, c.instances > 0 ? InstanceValues::upload : InstanceValues::none);
        // The byte count follows the instances and not the source: 3 instances give 12 bytes even
        // in the row where longwave is read from a view.
        EXPECT_EQ(plan.instance_bytes, static_cast<std::uint64_t>(c.instances) * sizeof(float));
    }
}

TEST(OptixTurbidLeafPlan, TheSeedIsFoldedIntoThirtyOneBits) {
    TurbidLeafRrtRequest request;
    // The expected result is what the xor of the two halves gives: 0xFFFFFFFF ^ 0x00000001 =
    // 0xFFFFFFFE, and with the top bit cleared 0x7FFFFFFE. Keeping just the low bits would give 1
    // and lose the upper half of the seed.
    request.seed = 0xFFFFFFFF00000001ull;
    EXPECT_EQ(plan_turbid_leaf(request, 0, 0).seed, 0x7FFFFFFEu);
    request.seed = 0;
    EXPECT_EQ(plan_turbid_leaf(request, 0, 0).seed, 0u);
}

// --- forward photons -------------------------------------------------------------------------------------------

TEST(OptixForwardPlan, GridAndLeafTalliesFollowTheRequestAndTheScene) {
    // triangles holds a count for each instance, and offsets the expected running sums with the
    // total at the end, one entry longer than triangles.
    struct Case {
        std::vector<std::int32_t> triangles;
        bool per_leaf_asked;
        bool per_leaf;
        std::vector<std::int32_t> offsets;
    };
    // Counts {3, 0, 2} give {0, 3, 3, 5}: the empty second instance starts and ends at 3. The
    // offsets are built even when leaf tallies are not asked for, and a scene without instances
    // still yields the single entry 0.
    for (const Case& c : {Case{{3, 0, 2}, true, true, {0, 3, 3, 5}},
                          Case{{3, 0, 2}, false, false, {0, 3, 3, 5}},
                          Case{{0, 0}, true, false, {0, 0, 0}},  // instances without leaves: nothing to tally
                          Case{{}, true, false, {0}}}) {
        SimulatorForwardRequest request;
        request.nx = 4;
        request.ny = 3;
        // Heights are layer boundaries, so three of them enclose two layers.
        request.layer_heights = {0.0f, 1.0f, 2.0f};
        request.per_leaf = c.per_leaf_asked;
        const ForwardPlan plan = plan_forward(request, 5, c.triangles);
        EXPECT_EQ(plan.layers, 2);
        EXPECT_EQ(plan.grid_values, 2u * 3u * 4u * 5u);
        EXPECT_EQ(plan.per_leaf, c.per_leaf) << c.triangles.size();
        EXPECT_EQ(plan.leaf_offsets, c.offsets);
        EXPECT_EQ(plan.leaf_primitives, c.offsets.back());
    }
    SimulatorForwardRequest wide;
    // One layer of 65536 x 65536 cells with 2 bands is 2^33 values, and nx * ny alone is already
    // 2^32, so the widening has to happen before the first multiplication.
    wide.nx = wide.ny = 65536;
    wide.layer_heights = {0.0f, 1.0f};
    EXPECT_EQ(plan_forward(wide, 2, {}).grid_values, 1ull << 33);  // past 32 bits
}

TEST(OptixForwardPlan, BrfTalliesNeedTheViewsAndAlbedoOnlyTheirCount) {
    // A row pairs a view count with the length of the direction array, at three floats a view, and
    // says which of the two outputs may be planned.
    struct Case {
        std::int32_t views;
        std::size_t direction_values;
        std::uint64_t directions;
        bool brf;
    };
    for (const Case c : {Case{0, 0, 0, false}, Case{0, 6, 0, false},  // directions without a count are unused
                         Case{2, 0, 2, false},  // a count without directions: albedo only
                         Case{2, 6, 2, true}, Case{-1, 3, 0, false}}) {
        SimulatorForwardRequest request;
        request.layer_heights = {0.0f, 1.0f};
        request.num_brf_dirs = c.views;
        request.brf_directions.assign(c.direction_values, 0.0f);
        // The view count doubles as the terrain id to save a column: -1 means no terrain, while 0
        // is a real instance id and must count as one.
        request.terrain_instance_id = c.views;
        // The expected BRF flag is reused as an arbitrary on/off value, to show that incident
        // tracking is passed through from the request.
        request.track_incident = c.brf;
        const ForwardPlan plan = plan_forward(request, 1, {});
        EXPECT_EQ(plan.directions, c.directions) << c.views << " " << c.direction_values;
        EXPECT_EQ(plan.brf, c.brf) << c.views << " " << c.direction_values;
        EXPECT_EQ(plan.terrain, c.views >= 0);
        EXPECT_EQ(plan.incident, c.brf);
    }
}

TEST(OptixFluxPlan, TheSplitColumnsAreKeptOnlyWhenDecomposed) {
    SimulatorFluxRequest request;
    request.nx = 3;
    request.ny = 2;
    const FluxPlan plain = plan_flux(request, 4);
    EXPECT_EQ(plain.cells, 24u);
    EXPECT_EQ(plain.rows, (std::vector<vorn::ForwardTallyRow>{vorn::kTallyDownwelling, vorn::kTallyUpwelling}));
    // The direct and diffuse rows are appended, so the first two rows keep their positions whether
    // or not the request is decomposed.
    request.decompose = true;
    EXPECT_EQ(plan_flux(request, 4).rows,
              (std::vector<vorn::ForwardTallyRow>{vorn::kTallyDownwelling, vorn::kTallyUpwelling,
                                                  vorn::kTallyDownwellingDirect, vorn::kTallyDownwellingDiffuse}));
    request.nx = 0;
    EXPECT_EQ(plan_flux(request, 4).cells, 0u);
}

// --- resident Turbid leaf requests ---------------------------------------------------------------------------

TEST(ResidentLeafRequest, CountsAndArraysComeFromTheMediaAndTheResidentSamples) {
    // Two owners: entries 0 and 1 of the active lists belong to owner 0 and entry 2 to owner 1, as
    // the offsets {0, 2, 3} say.
    vorn::turbid::TurbidRadiationMedia media;
    media.owner_transport_medium_ids = {0, 1};
    media.owner_transport_instance_ids = {-1, 4};
    media.active_offsets = {0, 2, 3};
    media.active_transport_medium_ids = {0, 1, 1};
    media.active_transport_instance_ids = {-1, 4, 4};
    // This differs on purpose from the three unexpanded entries, so that mixing up n_active (11)
    // and owner_active_count (3) fails the test.
    media.expanded_active_count = 11;
    media.reflectance = media.back_reflectance = media.transmittance = {0.1f, 0.2f};
    media.sky_radiance = {5.0f};
    // The request keeps a pointer into this vector, as the check against offsets.data() shows, so
    // it must live at least as long as the request.
    const std::vector<std::int32_t> offsets = resident_active_offsets(media);
    EXPECT_EQ(offsets, (std::vector<std::int32_t>{0, 2, 3}));
    const int samples = 0;
    const int owner_offsets = 0;
    const TurbidLeafRrtRequest request = resident_leaf_request(media, offsets, &samples, &owner_offsets, 6, 2);
    EXPECT_EQ(request.resident_samples, &samples);
    EXPECT_EQ(request.resident_owner_offsets, &owner_offsets);
    EXPECT_EQ(request.n_samples, 6);
    EXPECT_EQ(request.owner_count, 2);
    EXPECT_EQ(request.owner_active_count, 3);
    EXPECT_EQ(request.n_active, 11);
    EXPECT_EQ(request.owner_active_offsets, offsets.data());
    // These checks compare addresses, not contents: the request borrows the arrays of media, which
    // must therefore stay alive and unresized while the request is used.
    EXPECT_EQ(request.owner_instance_ids, media.owner_transport_instance_ids.data());
    EXPECT_EQ(request.owner_active_instance_ids, media.active_transport_instance_ids.data());
    EXPECT_EQ(request.sky_diffuse_radiance, media.sky_radiance.data());
    EXPECT_EQ(request.medium_transmittance, media.transmittance.data());
    // the host-sample arrays stay unset: the samples are expanded on the device
    EXPECT_EQ(request.positions, nullptr);
    EXPECT_EQ(request.active_medium_offsets, nullptr);
    EXPECT_EQ(plan_turbid_leaf(request, 2, 5).resident, true);
}

TEST(ResidentLeafRequest, ContractCountsSaturateAtTheLargestSignedCount) {
    // 2147483647 is the largest count that passes unchanged. One more would turn negative in a
    // plain cast to a signed 32-bit type, so it is held at the maximum instead.
    for (const auto& [count, expected] : {std::pair<std::uint32_t, std::int32_t>{0, 0},
                                          {2147483647u, 2147483647},
                                          {2147483648u, 2147483647},
                                          {4294967295u, 2147483647}}) {
        EXPECT_EQ(saturated_count(count), expected) << count;
    }
}

}  // namespace
