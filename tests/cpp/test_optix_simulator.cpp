// The OptiX simulator's host side: how the workflows cut their work into launches, the checks they make
// before any device work, the scene block and IAS records a build derives from the description, the
// merge of resident observation fields, the shader-binding-table records and the PTX file rules.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "core/argument_rules.h"
#include "core/scene_checks.h"
#include "core/scene_description.h"
#include "optix/launch_planning.h"
#include "optix/optix_api/loader.h"
#include "optix/sbt_records.h"
#include "optix/optix_scene_manager.h"
#include "optix/scene_packing.h"
#include "optix/simulator.h"

namespace {

using namespace vorn::optix;
using vorn::EbRrtMultibandRequest;
using vorn::EbRrtRequest;
using vorn::SimulatorForwardRequest;
using vorn::TurbidLeafRrtRequest;
using vorn::backend::SceneDescription;

template <class E>
void expect_error(const std::function<void()>& call, const std::string& message) {
    // The exact type matters here because std::overflow_error derives from std::runtime_error and
    // both are expected in this file. EXPECT_THROW with the base type would accept either.
    try {
        call();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const std::exception& error) {
        EXPECT_EQ(typeid(error), typeid(E)) << error.what();
        EXPECT_EQ(std::string(error.what()), message);
    }
}

// The shared argument rules' refusal of `value`.
std::string rule_refusal(vorn::core::Argument which, double value) {
    // Builds the expected text from the same rule table the checked code uses, so a rewording
    // there needs no change here. Counts are passed as double, the type of the `value` parameter.
    return vorn::core::argument_refusal(vorn::core::argument_rule(which), value);
}

// --- backward images ---------------------------------------------------------------------------------------

TEST(OptixBackwardPlan, RowTilesHoldAtMostFourMillionPaths) {
    struct Case {
        std::int32_t width, height, rows, tiles;
    };
    // Rows per tile are the path limit 4194304 divided by the width, kept between 1 and the
    // height. A width of 4096 gives 1024 rows and so 4 tiles for 4096 rows; a width of 100 would
    // allow far more than 50 rows, so the height decides. A width of 0 must not divide: all 7 rows
    // go in one tile. With no rows either there are no tiles.
    for (const Case& c : std::vector<Case>{{4096, 4096, 1024, 4},
                                           {100, 50, 50, 1},
                                           {5000000, 3, 1, 3},  // a row alone is wider: one row per launch
                                           {4194304, 2, 1, 2},
                                           {0, 7, 7, 1},
                                           {0, 0, 0, 0}}) {
        const BackwardTiling tiling = plan_backward_tiles(c.width, c.height);
        EXPECT_EQ(tiling.rows_per_tile, c.rows) << c.width << "x" << c.height;
        EXPECT_EQ(tiling.tiles, c.tiles) << c.width << "x" << c.height;
    }
    expect_error<std::invalid_argument>([] { plan_backward_tiles(-1, 4); },
                                        "sensor width and height must not be negative");
}

TEST(OptixBackwardPlan, SamplesRunInBatchesOfSixteenWithTheirProgress) {
    // 33 samples split as 16 + 16 + 1. Each batch begins where the one before ended, and
    // `completed` is its offset plus its own samples, so the last batch's value always equals the
    // total, also for 20 where the last batch holds 4.
    const std::vector<SampleBatch> batches = plan_sample_batches(33);
    ASSERT_EQ(batches.size(), 3u);
    const std::int32_t expected[3][3] = {{0, 16, 16}, {16, 16, 32}, {32, 1, 33}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(batches[i].sample_offset, expected[i][0]);
        EXPECT_EQ(batches[i].samples, expected[i][1]);
        EXPECT_EQ(batches[i].completed, expected[i][2]);
    }
    EXPECT_EQ(plan_sample_batches(20).back().completed, 20);
    EXPECT_TRUE(plan_sample_batches(0).empty());  // spp 0 launches nothing
}

TEST(OptixBackwardPlan, StandardErrorOfTheMeanFromSums) {
    // samples 1, 2, 3, 4: variance 5/3, standard error sqrt(5/12); a round-off negative variance is 0
    const std::vector<float> se = standard_error_from_sums({10.0, 8.0}, {30.0, 15.999999}, 4);
    // With sum 10 and sum of squares 30 over 4 samples, the squared deviations add up to 30 - 100
    // / 4 = 5. Dividing by 3 gives the variance and by 4 again the squared standard error, 5/12.
    // The second pixel gives 15.999999 - 16, slightly below zero, and a square root of that would
    // be NaN.
    EXPECT_NEAR(se[0], std::sqrt(5.0 / 12.0), 1e-7);
    EXPECT_EQ(se[1], 0.0f);
    // One sample would divide by n - 1 = 0 and no sample by n = 0. Both return 0 instead of NaN or
    // infinity.
    EXPECT_EQ(standard_error_from_sums({3.0}, {9.0}, 1), std::vector<float>{0.0f});
    EXPECT_EQ(standard_error_from_sums({0.0}, {0.0}, 0), std::vector<float>{0.0f});
    EXPECT_EQ(per_sample_scale(4), 0.25);
    EXPECT_EQ(per_sample_scale(0), 0.0);  // no sample: zeros, never 0 * inf
}

// --- forward and flux photons ------------------------------------------------------------------------------

std::vector<PhotonLaunch> photon_launches(std::int64_t photons) {
    // Walks the launches as a caller would: each step passes the total and the photons already
    // done. The loop ends only because each launch takes at least one photon while some remain; a
    // launch of 0 would make it run forever.
    std::vector<PhotonLaunch> launches;
    for (std::int64_t done = 0; done < photons;) {
        launches.push_back(next_photon_launch(photons, done));
        done += launches.back().photons;
    }
    return launches;
}

TEST(OptixPhotonPlan, LaunchesOfAtMostTwoMillionPhotonsInWholeBlocks) {
    // Four full launches of 2097152 photons make 8388608, which leaves 1611392 for the fifth. A
    // block holds 1024 photons, so a full launch has 2048 blocks and the last needs 1573.6,
    // rounded up to 1574.
    const std::vector<PhotonLaunch> launches = photon_launches(10000000);
    ASSERT_EQ(launches.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(launches[i].photons, 2097152);
        EXPECT_EQ(launches[i].blocks, 2048);
    }
    EXPECT_EQ(launches[4].photons, 1611392);
    EXPECT_EQ(launches[4].blocks, 1574);  // the last block partly used
    EXPECT_EQ(photon_paths_per_launch(10000000), 2097152);

    const std::vector<PhotonLaunch> small = photon_launches(1500);
    ASSERT_EQ(small.size(), 1u);
    EXPECT_EQ(small[0].photons, 1500);
    EXPECT_EQ(small[0].blocks, 2);
    // The path count is rounded up to whole blocks: 1500 photons need 2 blocks and so 2048 paths,
    // more than the photons themselves. Anything sized by paths must use this number and not the
    // photon count.
    EXPECT_EQ(photon_paths_per_launch(1500), 2048);
    EXPECT_TRUE(photon_launches(0).empty());
    EXPECT_EQ(photon_paths_per_launch(0), 0);
    // 3 * 2^31 photons over 2^21 per launch are 3072 launches. The running count must stay 64-bit
    // for this to end at the right place.
    EXPECT_EQ(photon_launches(std::int64_t{3} << 31).size(), 3072u);  // beyond the 32-bit range
}

TEST(OptixPhotonPlan, ForwardRequestChecks) {
    SimulatorForwardRequest request;
    request.nx = request.ny = 1;
    // A single height bounds no layer, so one entry is refused and two are the fewest accepted.
    // The request is then repaired one field at a time, so each refusal below has one cause.
    request.layer_heights = {0.0f};
    expect_error<std::invalid_argument>([&] { validate_forward_request(request); },
                                        rule_refusal(vorn::core::Argument::layer_count, 1.0));
    request.layer_heights = {0.0f, 1.0f};
    for (const std::int64_t photons : {std::int64_t{-1}, std::int64_t{0}}) {  // the shared refusal of no photons
        request.num_photons = photons;
        expect_error<std::invalid_argument>(
            [&] { validate_forward_request(request); },
            rule_refusal(vorn::core::Argument::photon_count, static_cast<double>(photons)));
    }
    request.num_photons = 1;
    EXPECT_NO_THROW(validate_forward_request(request));
    // Two directions take 6 values and 5 are given; pushing the missing z of the second makes the
    // request valid. With a direction count of 0 the array may be empty.
    request.num_brf_dirs = 2;
    request.brf_directions = {0, 0, 1, 0, 0};
    expect_error<std::invalid_argument>([&] { validate_forward_request(request); },
                                        "simulate_forward: brf_directions must hold 3 * num_brf_dirs values");
    request.brf_directions.push_back(1.0f);
    EXPECT_NO_THROW(validate_forward_request(request));
    request.num_brf_dirs = 0;
    request.brf_directions.clear();  // not read without directions
    EXPECT_NO_THROW(validate_forward_request(request));
    // A grid with no columns is refused even though everything else in the request is valid by
    // now.
    request.nx = 0;
    expect_error<std::invalid_argument>([&] { validate_forward_request(request); },
                                        "simulate_forward: nx and ny must be positive");
}

TEST(OptixPhotonPlan, FluxChecksInTheirOrder) {
    const auto check = [](std::int64_t photons, std::int32_t nx, std::int32_t ny, std::int32_t bands) {
        return [=] { validate_flux_request(photons, nx, ny, bands); };
    };
    // Both the photon count and nx are bad here and the photon message is expected, so that check
    // runs before the grid check.
    expect_error<std::invalid_argument>(check(0, 0, 3, 1),
                                        rule_refusal(vorn::core::Argument::photon_count, 0.0));
    for (const auto& [nx, ny, bands] : std::vector<std::array<std::int32_t, 3>>{{0, 3, 1}, {4, -1, 1}, {4, 3, 0}}) {
        expect_error<std::invalid_argument>(check(10, nx, ny, bands),
                                            "flux grid dimensions and band count must be positive");
    }
    // The products must be formed in more than 32 bits. 65536 x 65536 is 2^32, which would wrap to
    // 0 and look harmless; 46341 squared is 2147488281, just above the signed limit 2147483647;
    // and 1000 x 1000 x 2148 passes it only through the bands.
    for (const auto& [nx, ny, bands] :
         std::vector<std::array<std::int32_t, 3>>{{65536, 65536, 1}, {46341, 46341, 1}, {1000, 1000, 2148}}) {
        expect_error<std::overflow_error>(check(10, nx, ny, bands),
                                          "flux grid element count exceeds signed device index range");
    }
    // 2147 bands give 2147000000 elements, just under the limit. The photon count of 2^40 plays no
    // part in the index range and is accepted.
    EXPECT_NO_THROW(validate_flux_request(std::int64_t{1} << 40, 1000, 1000, 2147));
}

TEST(OptixPhotonPlan, LeafOffsetsArePrefixSumsWithTheTotalLast) {
    // The primitives of leaf i are those from entry i up to entry i + 1. A leaf without primitives
    // repeats its offset, here the two 2s, and the list is never empty, so the last entry can be
    // read as the total even with no leaves.
    EXPECT_EQ(leaf_primitive_offsets({2, 0, 3}), (std::vector<std::int32_t>{0, 2, 2, 5}));
    EXPECT_EQ(leaf_primitive_offsets({}), std::vector<std::int32_t>{0});
}

TEST(OptixPhotonPlan, MaxDepthOverrideTakesOnlyAPositiveLeadingInteger) {
    struct Case {
        const char* text;
        std::optional<std::int32_t> depth;
    };
    // Leading space and trailing text are tolerated, so "7x" gives 7. A number too large for 32
    // bits gives no override, neither a clamped nor a wrapped value, and the 20-digit case checks
    // the same beyond 64 bits. A null pointer, the unset case, is accepted as input and means no
    // override.
    for (const Case& c : std::vector<Case>{{"5", 5},
                                           {" 12", 12},
                                           {"7x", 7},
                                           {"2147483647", 2147483647},
                                           {"2147483648", std::nullopt},
                                           {"99999999999999999999", std::nullopt},
                                           {"0", std::nullopt},
                                           {"-3", std::nullopt},
                                           {"abc", std::nullopt},
                                           {"", std::nullopt},
                                           {nullptr, std::nullopt}}) {
        EXPECT_EQ(max_depth_override(c.text), c.depth) << (c.text ? c.text : "(unset)");
    }
}

// --- energy balance and Turbid leaf samples -----------------------------------------------------------------

TEST(OptixElementPlan, BandsRunInChunksOfSixtyFour) {
    // 130 bands are cut as 64 + 64 + 2. An exact multiple must not add an empty chunk at the end,
    // which the 64-band case checks.
    const std::vector<BandChunk> chunks = plan_band_chunks(130);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].first, 0);
    EXPECT_EQ(chunks[1].first, 64);
    EXPECT_EQ(chunks[2].first, 128);
    EXPECT_EQ(chunks[2].count, 2);
    EXPECT_EQ(plan_band_chunks(64).size(), 1u);

    // the chunk of bands 128-129 of a 130-band request over 5 primitives
    std::vector<float> spectrum(130), table(130 * 512), optics(130 * 5);
    EbRrtMultibandRequest request;
    request.n_bands = 130;
    request.sun_irradiance = spectrum.data();
    request.sky_directional_table = table.data();
    request.sky_directional_count = static_cast<std::uint32_t>(table.size());
    request.sw_reflectance = request.sw_back_reflectance = request.sw_transmittance = optics.data();
    request.split_optics_count = static_cast<std::uint32_t>(optics.size());
    // The part points into the caller's arrays and copies nothing, so those arrays must outlive
    // it. Each pointer moves by the first band times the values per band: 128 for a spectrum, 128
    // * 512 for the directional table and 128 * 5 for the optics. The counts shrink to match, to
    // 1024 and 10.
    const EbRrtMultibandRequest part = band_chunk_request(request, chunks[2], 5);
    EXPECT_EQ(part.n_bands, 2);
    EXPECT_EQ(part.sun_irradiance, spectrum.data() + 128);
    // An array that was not given must stay null with a count of 0. Adding the band offset to a
    // null pointer would make it look supplied.
    EXPECT_EQ(part.sky_diffuse_radiance, nullptr);
    EXPECT_EQ(part.sky_directional_table, table.data() + 128 * 512);
    EXPECT_EQ(part.sky_directional_count, 2u * 512u);
    EXPECT_EQ(part.sw_albedos, nullptr);
    EXPECT_EQ(part.sw_albedo_count, 0u);
    EXPECT_EQ(part.sw_transmittance, optics.data() + 128 * 5);
    EXPECT_EQ(part.split_optics_count, 10u);
}

TEST(OptixElementPlan, SingleBandChecks) {
    EbRrtRequest request;
    request.n_samples = 8;
    // The primitive count is not part of the request but comes from the scene as the second
    // argument. An empty scene is a std::runtime_error, while bad values in the request are
    // std::invalid_argument.
    expect_error<std::runtime_error>([&] { validate_energy_balance_request(request, 0); },
                                     "run_energy_balance: scene has 0 primitives");
    request.n_samples = 0;
    expect_error<std::invalid_argument>([&] { validate_energy_balance_request(request, 3); },
                                        "energy balance: n_samples = 0 lies outside [1, 2147483647]; give the rays "
                                        "each element traces, at least 1");
    request.n_samples = 8;
    request.band_type = 2;
    expect_error<std::invalid_argument>([&] { validate_energy_balance_request(request, 3); },
                                        "energy balance: band_type = 2 lies outside [0, 1]; give 0 (shortwave) or 1 "
                                        "(longwave)");
    request.band_type = 0;
    request.n_samples = 8;
    const float albedos[2] = {0.1f, 0.2f};
    request.sw_albedos = albedos;
    request.sw_albedo_count = 2;  // one short: the device would read past it
    expect_error<std::invalid_argument>([&] { validate_energy_balance_request(request, 3); },
                                        "run_energy_balance: sw_albedos must have one value per primitive");
    // The same request with two albedos is valid for a scene of two primitives: the count is
    // compared with the scene, not with a fixed number.
    EXPECT_NO_THROW(validate_energy_balance_request(request, 2));
}

TEST(OptixElementPlan, MultibandChecksInTheirOrder) {
    const std::string prefix = "run_energy_balance_multiband: ";
    // The sizes follow from 16 bands: 16 * 16 * 32 = 8192 values for the directional sky and 16 *
    // 3 = 48 for each per-primitive array. The counts are set one short in turn to find each
    // check's edge.
    std::vector<float> table(8192), albedos(16 * 3), optics(16 * 3);  // the counts below claim at most 8192
    EbRrtMultibandRequest request;
    request.n_bands = 16;
    request.n_samples = 4;
    request.max_depth = 2;
    // The request is captured by reference, so one lambda sees every edit made before it is
    // called; the primitive count is copied into the inner lambda. Each check must therefore run
    // before the next edit.
    const auto check = [&](std::int32_t primitives) { return [&, primitives] { validate_energy_balance_multiband_request(request, primitives); }; };
    expect_error<std::runtime_error>(check(0), prefix + "scene has 0 primitives");
    request.n_bands = 0;
    expect_error<std::runtime_error>(check(3), prefix + "n_bands must be > 0");
    request.n_bands = 16;
    request.n_samples = 0;
    expect_error<std::invalid_argument>(
        check(3), "energy balance: n_samples = 0 lies outside [1, 2147483647]; give the rays each element traces, at least 1");
    // Each fault is repaired before the next is made, so a message can only come from the field
    // just changed.
    request.n_samples = 4;
    request.max_depth = -1;
    expect_error<std::invalid_argument>(check(3), "run: max_depth = -1 lies outside [0, 2147483647]; give the most "
                                                  "scattering events a path takes, 0 or more (0 traces none: an image "
                                                  "of zeros, a forward or element run the light that arrives "
                                                  "unscattered)");
    request.max_depth = 2;
    request.sky_directional_table = table.data();
    request.sky_directional_count = 8191;
    expect_error<std::runtime_error>(check(3), prefix + "directional sky must have n_bands * 16 * 32 values");
    request.sky_directional_count = 8192;
    request.sw_albedos = albedos.data();
    request.sw_albedo_count = 47;
    expect_error<std::runtime_error>(check(3), prefix + "sw_albedos must have n_bands * n_primitives values");
    request.sw_albedo_count = 48;
    // The three split arrays come together or not at all, and they share one count. One array
    // alone is refused although its count is right, and all three with a count of 47 are refused
    // with the same words.
    request.sw_reflectance = optics.data();  // only the front reflectance
    request.split_optics_count = 48;
    const std::string split = prefix +
                              "split optics require front reflectance, back reflectance, and transmittance arrays "
                              "with n_bands * n_primitives values";
    expect_error<std::runtime_error>(check(3), split);
    request.sw_back_reflectance = request.sw_transmittance = optics.data();
    EXPECT_NO_THROW(check(3)());
    request.split_optics_count = 47;
    expect_error<std::runtime_error>(check(3), split);
}

// What every backend's irradiance workflows refuse: non-finite spectra, a sun direction without a float
// length and, for host leaf samples, non-finite positions and zero normals.
TEST(OptixElementPlan, NonFiniteLightAndDegenerateSunAreRefused) {
    const std::string sun =
        "sun_dir_x, sun_dir_y, sun_dir_z must give a nonzero sun direction with a finite squared length";
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EbRrtRequest single;
    single.n_samples = 4;
    // The request passes as built, with its default sun direction. Setting only z to 0 then leaves
    // a vector of length zero, which cannot be normalized.
    EXPECT_NO_THROW(validate_energy_balance_request(single, 2));
    single.sky_lw_radiance = nan;
    expect_error<std::invalid_argument>([&] { validate_energy_balance_request(single, 2); },
                                        "sky_lw_radiance must be finite");
    single.sky_lw_radiance = 0.0f;
    single.sun_dir_z = 0.0f;
    expect_error<std::invalid_argument>([&] { validate_energy_balance_request(single, 2); }, sun);

    // The NaN sits in the second band, so the check has to read the whole spectrum and not just
    // its first value.
    const float spectrum[2] = {1.0f, nan};
    EbRrtMultibandRequest multi;
    multi.n_bands = 2;
    multi.n_samples = 4;
    multi.max_depth = 2;
    multi.sky_diffuse_radiance = spectrum;
    expect_error<std::invalid_argument>([&] { validate_energy_balance_multiband_request(multi, 2); },
                                        "sky_diffuse_radiance must hold finite values");
    multi.sky_diffuse_radiance = nullptr;
    // 1e20 is itself a finite float, but its square of 1e40 is beyond the largest float, about
    // 3.4e38. The length would become infinite, so checking the components alone is not enough.
    multi.sun_dir_x = 1e20f;  // its square is no float
    expect_error<std::invalid_argument>([&] { validate_energy_balance_multiband_request(multi, 2); }, sun);
}

// Three host samples of a scene with two media and four instances; sample 1 lists two active media.
struct TurbidSamples {
    // The active lists are stored end to end, and `offsets` marks where each sample's part starts
    // and ends: sample 0 has entry 0, sample 1 has entries 1 and 2, and sample 2, with offsets 3
    // and 3, has none. A medium or instance id of -1 means the sample belongs to none.
    std::vector<float> positions = std::vector<float>(9, 0.0f);
    std::vector<float> normals{0, 0, 1, 0, 0, 1, 0, 0, -1};
    std::vector<std::int32_t> medium_ids{0, 1, -1};
    std::vector<std::int32_t> instance_ids{0, 3, -1};
    std::vector<std::int32_t> offsets{0, 1, 3, 3};
    std::vector<std::int32_t> active_media{0, 0, 1};
    std::vector<std::int32_t> active_instances{0, 1, 2};

    // The request holds pointers into this object's vectors, so the object must outlive it. The
    // tests change the vectors first and then ask for a new request.
    TurbidLeafRrtRequest request() const {
        TurbidLeafRrtRequest r;
        r.positions = positions.data();
        r.normals = normals.data();
        r.medium_ids = medium_ids.data();
        r.instance_ids = instance_ids.data();
        r.active_medium_offsets = offsets.data();
        r.active_medium_ids = active_media.data();
        r.active_instance_ids = active_instances.data();
        r.n_active = static_cast<std::int32_t>(active_media.size());
        r.n_samples = 3;
        r.n_bands = 2;
        return r;
    }
};

TEST(OptixTurbidLeafPlan, ChecksBeforeAnyDeviceWork) {
    TurbidSamples samples;
    // The request is copied into the returned call, but its arrays are not. The scene is fixed at
    // 4 instances and has 2 media unless a test says otherwise.
    const auto check = [](const TurbidLeafRrtRequest& r, std::int32_t media = 2) {
        return [r, media] { validate_turbid_leaf_request(r, media, 4); };
    };
    EXPECT_NO_THROW(check(samples.request())());
    TurbidSamples degenerate;
    // Element 5 is the z of the second sample's normal, its only nonzero component. Clearing it
    // leaves a zero vector in the middle of the array, so a check of the first sample alone would
    // miss it.
    degenerate.normals[5] = 0.0f;
    expect_error<std::invalid_argument>(check(degenerate.request()),
                                        "normals must be nonzero with a finite squared length");
    degenerate = TurbidSamples{};
    degenerate.positions[4] = std::numeric_limits<float>::infinity();
    expect_error<std::invalid_argument>(check(degenerate.request()),
                                        "positions must hold finite values (each component within 1.844e18)");
    degenerate.positions[4] = 3e38f;  // finite, but no ray starts there
    expect_error<std::invalid_argument>(check(degenerate.request()),
                                        "positions must hold finite values (each component within 1.844e18)");
    TurbidLeafRrtRequest r = samples.request();
    r.rays_per_sample = 0;
    expect_error<std::runtime_error>(check(r),
                                     "run_turbid_leaf_rrt: sample, band, ray, and depth counts must be positive");
    r = samples.request();
    r.normals = nullptr;
    expect_error<std::runtime_error>(check(r), "run_turbid_leaf_rrt: positions, normals, and medium_ids are required");
    // The request itself is valid here; the number of optical media comes from the scene, and with
    // none there is nothing for the samples to name.
    expect_error<std::runtime_error>(check(samples.request(), 0),
                                     "run_turbid_leaf_rrt: scene has no optical turbid media");

    // what the device would index with
    samples.offsets = {0, 2, 1, 3};
    expect_error<std::invalid_argument>(check(samples.request()),
                                        "run_turbid_leaf_rrt: active medium offsets are non-monotonic or out of range");
    // These offsets also step down, from 3 to 2, yet the message is the one about spanning the
    // buffer: the last offset is compared with the 3 active entries before the steps are looked
    // at. The previous list ends at 3 and so gets as far as the check for order.
    samples.offsets = {0, 1, 3, 2};
    expect_error<std::invalid_argument>(check(samples.request()),
                                        "run_turbid_leaf_rrt: active medium offsets must span the referenced buffer");
    samples.offsets = {0, 1, 3, 3};
    // With two media the valid ids are 0 and 1, so 2 is the first bad one. The -1 put back
    // afterwards is allowed in this list.
    samples.medium_ids[2] = 2;
    expect_error<std::invalid_argument>(
        check(samples.request()),
        "run_turbid_leaf_rrt: medium_ids must name optical turbid media of the scene or be negative");
    samples.medium_ids[2] = -1;
    // Unlike `medium_ids`, the active list may hold no negative id: each entry there must name a
    // medium that really exists.
    samples.active_media[1] = -1;
    expect_error<std::invalid_argument>(
        check(samples.request()), "run_turbid_leaf_rrt: active_medium_ids must name optical turbid media of the scene");
    samples.active_media[1] = 0;
    // For four instances the accepted ids are -1 to 3, so -2 and 4 are the nearest bad values on
    // each side.
    for (std::int32_t bad : {-2, 4}) {
        samples.instance_ids[0] = bad;
        expect_error<std::invalid_argument>(check(samples.request()),
                                            "instance_ids must name instances of the scene or be -1");
    }
    samples.instance_ids[0] = 0;
    r = samples.request();
    r.instance_ids = nullptr;  // every sample -1
    EXPECT_NO_THROW(check(r)());
}

TEST(OptixTurbidLeafPlan, SkyAndOpticsChecksAndTheSeed) {
    TurbidSamples samples;
    TurbidLeafRrtRequest r = samples.request();
    // Two bands of 16 x 32 directions need 1024 values, so 1023 is one short. The check reads the
    // count and the band number of the request.
    const std::vector<float> table(2 * 512);
    r.sky_directional_table = table.data();
    r.sky_directional_count = 1023;
    expect_error<std::runtime_error>([&] { validate_turbid_leaf_sky(r); },
                                     "run_turbid_leaf_rrt: directional sky must have n_bands * 16 * 32 values");
    r.sky_directional_count = 1024;
    EXPECT_NO_THROW(validate_turbid_leaf_sky(r));
    const float optics[4] = {};
    // Two of the three optics pointers are set and transmittance is left out. A partial set is
    // refused as a whole.
    r.medium_reflectance = r.medium_back_reflectance = optics;
    expect_error<std::runtime_error>(
        [&] { validate_turbid_leaf_optics(r); },
        "run_turbid_leaf_rrt: per-medium front reflectance, back reflectance, and transmittance are required");

    // The 64-bit seed is folded so that both halves count: a high word of 1 and a low word of 2
    // give 3. In the second case the high word is all ones and the low word zero, and the result
    // is 2^31 - 1, so the top bit is dropped and the seed stays valid as a signed 32-bit number.
    EXPECT_EQ(fold_turbid_seed((std::uint64_t{1} << 32) | 2), 3u);
    EXPECT_EQ(fold_turbid_seed(0xFFFFFFFF00000000ull), 2147483647u);
}

// --- launch grids and pipeline stacks ------------------------------------------------------------------------

TEST(OptixLaunchGrid, GridsBeyondTheDeviceLimitAreRefused) {
    constexpr std::uint64_t limit = vorn::optix::kMaxLaunchIndices;
    // The limit itself is allowed. A grid with one side of 0 has no indices and passes even though
    // another side alone is above the limit.
    check_launch_grid(1024, 1024, 1024, "fits", limit);  // exactly 2^30
    check_launch_grid(0, 1u << 31, 4, "empty", limit);
    expect_error<std::overflow_error>([] { check_launch_grid(1024, 1024, 1025, "launch eb", limit); },
                                      "launch eb launch of 1024 x 1024 x 1025 indices exceeds the device limit of 2^30");
    // factors that would wrap a 64-bit product are refused too
    EXPECT_THROW(check_launch_grid(0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, "huge", limit), std::overflow_error);
    // One side of 2^31 is already twice the limit, so a grid can be refused for its height alone.
    EXPECT_THROW(check_launch_grid(1, 1u << 31, 1, "tall", limit), std::overflow_error);
    // a lowered limit (the emulated device's in tests) is named as it is
    expect_error<std::overflow_error>([] { check_launch_grid(11, 10, 1, "small", 100); },
                                      "small launch of 11 x 10 x 1 indices exceeds the device limit of 100");
}

// Every index of the grid in exactly one launch, and no launch over the limit.
void expect_grid_covered(std::uint64_t w, std::uint64_t h, std::uint64_t d, std::uint64_t limit) {
    // The height is never cut: a launch covers all rows of its x and z range. Hence `seen` needs
    // only x and z, with w * d counters, while the limit is checked against the full product
    // including h.
    const std::vector<LaunchChunk> chunks = plan_launch_chunks(w, h, d, "grid", limit);
    std::vector<int> seen(w * d, 0);
    for (const LaunchChunk& c : chunks) {
        EXPECT_LE(std::uint64_t{c.nx} * h * c.nz, limit);
        for (std::uint64_t x = c.x0; x < c.x0 + c.nx; ++x) {
            for (std::uint64_t z = c.z0; z < c.z0 + c.nz; ++z) seen[x * d + z] += 1;
        }
    }
    // A count of 0 would be a gap and a count above 1 an index traced twice, which would add its
    // result a second time. The message turns the flat position back into x and z.
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], 1) << "x " << i / d << " z " << i % d;
}

TEST(OptixLaunchGrid, GridsAreCutIntoLaunchesWithinTheLimit) {
    // whole columns while a column fits: 10 x 3 x 4 with room for 25 indices is 2 columns per launch
    const std::vector<LaunchChunk> columns = plan_launch_chunks(10, 3, 4, "grid", 25);
    // A column has 3 * 4 = 12 indices, so 25 leave room for two whole columns. Ten columns then
    // take five launches, and the last starts at x = 8.
    ASSERT_EQ(columns.size(), 5u);
    EXPECT_EQ(columns[4].x0, 8u);
    EXPECT_EQ(columns[4].nx, 2u);
    EXPECT_EQ(columns[4].nz, 4u);
    expect_grid_covered(10, 3, 4, 25);
    // One index per column and a limit of 3 cut 7 columns as 3 + 3 + 1, so this covers a short
    // last launch.
    expect_grid_covered(7, 1, 1, 3);
    // a column above the limit is cut along z
    const std::vector<LaunchChunk> cut = plan_launch_chunks(2, 3, 20, "grid", 25);
    // A column of 3 * 20 = 60 indices is above 25. Each launch then takes one x and 25 / 3 = 8
    // steps of z, so z splits as 8 + 8 + 4, and two columns make 6 launches. The third launch is
    // the short end of the first column.
    ASSERT_EQ(cut.size(), 6u);
    EXPECT_EQ(cut[2].z0, 16u);
    EXPECT_EQ(cut[2].nz, 4u);
    expect_grid_covered(2, 3, 20, 25);
    // An empty grid gives no launch at all, so a caller that loops over the chunks does nothing.
    EXPECT_TRUE(plan_launch_chunks(0, 3, 4, "grid", 25).empty());
    // one x of 3 rows cannot run when 2 indices are the limit
    EXPECT_THROW(plan_launch_chunks(1, 3, 1, "grid", 2), std::overflow_error);
    // the element launch of a 50 m plot: 5 million primitives x 256 samples run in 2^30-index launches
    const std::vector<LaunchChunk> plot = plan_launch_chunks(5000000, 1, 256, "eb", vorn::optix::kMaxLaunchIndices);
    // 2^30 / 256 is 4194304 primitives per launch, so the first takes that many and the second the
    // other 805696.
    ASSERT_EQ(plot.size(), 2u);
    EXPECT_EQ(plot[0].nx, (1u << 30) / 256);
}

TEST(OptixPipelineStacks, ContinuationStackHoldsTheRaygenFrameAndEveryNestedTrace) {
    // the active microwave raygen program's own frame is 8,976 bytes, more than the 4,096 once fixed
    OptixStackSizes raygen{};
    // The continuation stack is the raygen frame plus, for each level of trace, the largest frame
    // that a trace can need. The frames of miss and closest hit are alternatives, so the larger
    // one, 48, counts and the 16 does not: 8976 + 48 at depth 1, and 8976 + 96 at depth 2.
    raygen.cssRG = 8976;
    OptixStackSizes miss{};
    miss.cssMS = 16;
    OptixStackSizes hit{};
    hit.cssCH = 48;
    const PipelineStackSizes one = pipeline_stack_sizes({raygen, miss, hit}, 1);
    EXPECT_EQ(one.continuation, 8976u + 48u);
    EXPECT_EQ(pipeline_stack_sizes({raygen, miss, hit}, 2).continuation, 8976u + 2 * 48u);
    EXPECT_EQ(one.direct_callable_from_traversal, 0u);
    EXPECT_EQ(one.direct_callable_from_state, 0u);
    // intersection and any-hit frames stack on each other during traversal
    OptixStackSizes custom{};
    // Intersection and any-hit add up to 40 + 30 = 70, more than the closest-hit frame of 48, so
    // here their sum sets the size of a trace level. At depth 0 no trace is made and the raygen
    // frame stands alone.
    custom.cssIS = 40;
    custom.cssAH = 30;
    EXPECT_EQ(pipeline_stack_sizes({raygen, hit, custom}, 1).continuation, 8976u + 70u);
    EXPECT_EQ(pipeline_stack_sizes({raygen}, 0).continuation, 8976u);
    // instance acceleration structure over geometry structures
    EXPECT_EQ(kTraversableGraphDepth, 2u);
}

TEST(OptixDeviceBuffers, GrowOnlyCapacity) {
    // The arguments are the capacity held and the size needed. If it fits, the capacity stays,
    // also for a need of 0, so buffers never shrink. If it does not, the result is the larger of
    // the need and half as much again as was held: 120 gives 150 but 400 gives 400. This saves
    // allocating anew at each small step.
    EXPECT_EQ(grown_capacity(0, 100), 100u);
    EXPECT_EQ(grown_capacity(100, 120), 150u);
    EXPECT_EQ(grown_capacity(100, 400), 400u);
    EXPECT_EQ(grown_capacity(100, 100), 100u);
    EXPECT_EQ(grown_capacity(100, 0), 100u);
    // Just above 2^63 the size is refused with an exception, so no wrapped, too small capacity can
    // come back.
    EXPECT_THROW(grown_capacity(100, (std::uint64_t{1} << 63) + 1), std::overflow_error);
}

// --- what a build derives from the description --------------------------------------------------------------

const float kIdentity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};

// Fills the given scene with two meshes and returns it, adding no instance, so a test chooses
// which mesh to place. Mesh 0 has one triangle, no normals and material 4; mesh 1 has two
// triangles, normals and material 7. Their boxes span [0,1] x [0,2] x [0,0] and [-1,0] x [0,1] x
// [0,3].
SceneDescription& two_mesh_scene(SceneDescription& scene) {
    scene.add_mesh({{0, 0, 0}, {1, 0, 0}, {0, 2, 0}}, {}, {{0, 1, 2}}, 4);
    scene.add_mesh({{-1, 0, 0}, {0, 0, 3}, {0, 0.5f, 0}, {0, 1, 1}}, {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}},
                   {{0, 1, 2}, {1, 2, 3}}, 7);
    return scene;
}

TEST(OptixSceneBuild, BoundsAreTheUnionOfTransformedMeshBoxes) {
    SceneDescription scene(vorn::kOptixSceneRules);
    two_mesh_scene(scene);
    scene.add_instance_xform(0, kIdentity);
    scene.add_instance_xform(1, kIdentity);
    EXPECT_EQ(scene.traced_bounds(), (std::array<float, 6>{}));  // nothing traced yet
    // The bounds follow the adopted state, not the description as edited. Passing staged() to
    // adopt makes the current instances the traced ones; until then the box is all zeros, although
    // two instances have been added.
    scene.adopt(scene.staged());
    EXPECT_EQ(scene.traced_bounds(), (std::array<float, 6>{-1, 0, 0, 1, 2, 3}));

    // a quarter turn about z and a shift: mesh 0's box [0,1]x[0,2] becomes [-2,0]x[0,1], moved by (10, 0, 5)
    const float turn[12] = {0, -1, 0, 10, 1, 0, 0, 0, 0, 0, 1, 5};
    SceneDescription turned(vorn::kOptixSceneRules);
    two_mesh_scene(turned);
    turned.add_instance_xform(0, kIdentity);
    turned.adopt(turned.staged());
    // Moving an instance changes the description only. The traced box must stay at the old place
    // until the next adopt, because rays would still meet the geometry there.
    turned.update_instance_transform(0, turn);
    EXPECT_EQ(turned.traced_bounds(), (std::array<float, 6>{0, 0, 0, 1, 2, 0}));  // traced where it was
    turned.adopt(turned.staged());
    EXPECT_EQ(turned.traced_bounds(), (std::array<float, 6>{8, 0, 5, 10, 1, 5}));
}

TEST(OptixSceneBuild, InstanceRecordsSelectTheirMeshPairOfHitGroups) {
    std::vector<vorn::backend::MeshInstance> instances(2);
    instances[0].mesh_id = 0;
    instances[1].mesh_id = 3;
    std::memcpy(instances[1].transform, kIdentity, sizeof(kIdentity));
    // The handle is looked up by mesh id, so instance 1 with mesh 3 gets 44, the fourth handle.
    // The instance id is the position in the list, and the record offset is twice the mesh id, 6,
    // because each mesh owns two consecutive hit-group records.
    const std::vector<OptixInstance> records = make_ias_instances(instances, {11, 22, 33, 44});
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].instanceId, 1u);
    EXPECT_EQ(records[1].sbtOffset, 6u);
    EXPECT_EQ(records[1].visibilityMask, 255u);
    EXPECT_EQ(records[1].flags, 0u);
    EXPECT_EQ(records[1].traversableHandle, 44u);
    EXPECT_EQ(records[1].transform[10], 1.0f);
    EXPECT_EQ(records[1].pad[0] | records[1].pad[1], 0u);
    EXPECT_EQ(records[0].sbtOffset, 0u);
}

TEST(OptixSceneBuild, InstanceCountLimit) {
    // The arguments are the instance count, the highest id allowed and the most instances allowed;
    // both limits must hold. The first call sits exactly on the count limit and passes.
    EXPECT_NO_THROW(check_instance_limit(16777216, 268435455, 16777216));
    expect_error<std::overflow_error>(
        [] { check_instance_limit(16777217, 268435455, 16777216); },
        "OptiX: a scene of 16777217 instances exceeds the 16777216 instances an instance acceleration structure can "
        "identify");
    // The count is far below the instance limit here, but 101 instances would need id 100, and 99
    // is the highest.
    EXPECT_THROW(check_instance_limit(101, 99, 1u << 28), std::overflow_error);  // ids 0..99
}

TEST(OptixSceneBuild, HitGroupDataAndLookupTables) {
    // The addresses are plain numbers that the host only converts and compares, never reads
    // through. A normal address of 0 stands for a mesh without normals and must become a null
    // pointer.
    const HitGroupData without_normals = make_hit_group_data({0x1000, 0, 0x2000, 5, 9});
    EXPECT_EQ(without_normals.normals, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(without_normals.vertices), 0x1000u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(without_normals.indices), 0x2000u);
    EXPECT_EQ(without_normals.material_id, 9);
    EXPECT_EQ(without_normals.reserved, 0u);

    std::vector<vorn::backend::MeshInstance> instances(3);
    // Instance 1 keeps the default mesh id 0, so the ids come out as 1, 0, 1. The transforms are
    // laid end to end, 12 floats each, which puts element 11 of instance 2 at 2 * 12 + 11 = 35.
    instances[0].mesh_id = 1;
    instances[2].mesh_id = 1;
    instances[2].transform[11] = 4.0f;
    const InstanceLookupTables tables =
        make_instance_lookup_tables(instances, {{0x10, 0, 0x20, 5, 1}, {0x30, 0x40, 0x50, 12, 2}});
    EXPECT_EQ(tables.instance_mesh_ids, (std::vector<std::int32_t>{1, 0, 1}));
    EXPECT_EQ(tables.instance_transforms.size(), 36u);
    EXPECT_EQ(tables.instance_transforms[35], 4.0f);
    EXPECT_EQ(tables.mesh_vertex_ptrs, (std::vector<std::uint64_t>{0x10, 0x30}));
    EXPECT_EQ(tables.mesh_index_ptrs, (std::vector<std::uint64_t>{0x20, 0x50}));
    EXPECT_EQ(tables.mesh_tri_counts, (std::vector<std::int32_t>{5, 12}));
    EXPECT_EQ(tables.mesh_material_ids, (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(tables.max_mesh_triangles, 12u);
}

TEST(OptixSceneBlock, DescriptionFieldsAndTheTiledSceneBox) {
    SceneDescription scene(vorn::kOptixSceneRules);
    two_mesh_scene(scene);
    scene.add_material(0, 0);
    scene.set_num_bands(3);
    scene.set_sky(6);
    scene.set_thermal_mode(true, {10000.0f, 11000.0f, 12000.0f});
    scene.set_measurement_plane(2.5f);
    const SceneBounds bounds{{-1, -2, -3}, {4, 5, 6}};
    SceneBlock block{};
    // Bounds and primitive count are passed in and not read from the scene: this scene has no
    // instance, yet the block must report 7 primitives and the given box. Sky offsets that were
    // not set are written as -1.
    fill_scene_block_description(block, scene, bounds, 7);
    EXPECT_EQ(block.num_materials, 1);
    EXPECT_EQ(block.n_bands, 3);
    EXPECT_EQ(block.scene_min_x, -1.0f);
    EXPECT_EQ(block.scene_max_y, 5.0f);
    EXPECT_EQ(block.sky_spectral_offset, 6);
    EXPECT_EQ(block.directional_sky_offset, -1);
    EXPECT_EQ(block.hw_sky_offset, -1);
    EXPECT_EQ(block.radiance_mode, 1);
    EXPECT_EQ(block.thermal_mode, 1);
    EXPECT_EQ(block.measurement_plane_height, 2.5f);
    EXPECT_EQ(block.n_primitives, 7);
    EXPECT_EQ(block.emitter, nullptr);  // nothing uploaded: no sun for the programs
    EXPECT_EQ(block.num_emitters, 0);

    // With repetition the horizontal box becomes one tile from 0 to the tile size, 10 by 20, while
    // the height range stays that of the geometry. The same block is filled a second time, so the
    // old x and y bounds have to be overwritten.
    scene.set_repetitive(3, 10.0f, 20.0f);
    fill_scene_block_description(block, scene, bounds, 7);
    EXPECT_EQ(block.scene_min_x, 0.0f);
    EXPECT_EQ(block.scene_min_y, 0.0f);
    EXPECT_EQ(block.scene_max_x, 10.0f);
    EXPECT_EQ(block.scene_max_y, 20.0f);
    EXPECT_EQ(block.scene_min_z, -3.0f);
    EXPECT_EQ(block.scene_max_z, 6.0f);
    EXPECT_EQ(block.num_repetitions, 3);
}

// What the device programs read without bounds is checked on the host first, in the documented order.
TEST(OptixSpectraChecks, BackwardRequestRefusesWhatTheProgramsWouldOverRead) {
    const float sun[3] = {0.0f, 0.0f, 1.0f};
    // Builds a scene that is valid except for the offsets passed in. The table has 4 values and
    // the scene 2 bands, so offset 2 reads entries 2 and 3 and is the last one that fits, while 3
    // would reach entry 4. A negative sky offset means that no sky is set.
    const auto scene_with = [&](std::int32_t material_offset, std::int32_t sun_offset, std::int32_t sky_offset) {
        auto scene = std::make_unique<SceneDescription>(vorn::kOptixSceneRules);
        two_mesh_scene(*scene);
        scene->set_num_bands(2);
        scene->upload_spectral_params({0.1f, 0.2f, 1.0f, 1.0f});  // rho | sun
        // Only material 4 gets the offset under test, because it is the one the placed mesh uses.
        for (int m = 0; m < 5; ++m) scene->add_material(0, m == 4 ? material_offset : 0);
        scene->add_instance_xform(0, kIdentity);  // mesh 0 uses material 4
        scene->set_emitter(0, sun, sun_offset);
        if (sky_offset >= 0) scene->set_sky(sky_offset);
        return scene;
    };
    const vorn::OpticalOutputSelection outputs;
    EXPECT_NO_THROW(check_backward_request(*scene_with(0, 2, 2), outputs));
    expect_error<std::invalid_argument>([&] { check_backward_request(*scene_with(3, 2, -1), outputs); },
                                        "material 4 reads past the spectral table");
    expect_error<std::invalid_argument>([&] { check_backward_request(*scene_with(0, 3, -1), outputs); },
                                        "sun spectrum reads past the spectral table");
    expect_error<std::invalid_argument>([&] { check_backward_request(*scene_with(0, 2, 3), outputs); },
                                        "scene sky reads past the spectral table");

    // a material id outside the table comes first (mesh 1 uses material 7)
    auto unmapped = scene_with(0, 2, -1);
    // Placing mesh 1 brings in material 7, while the scene has materials 0 to 4 only. All table
    // offsets are good here, so the id is the single fault.
    unmapped->add_instance_xform(1, kIdentity);
    expect_error<std::invalid_argument>([&] { check_backward_request(*unmapped, outputs); },
                                        "instance 1 uses material 7, outside the 5 materials of the scene");

    auto thermal = scene_with(0, 2, -1);
    // Two bands and two wavelengths fit. The list is replaced by a shorter one below, which the
    // check must notice before a program indexes it by band.
    thermal->set_thermal_mode(true, {10000.0f, 11000.0f});
    EXPECT_NO_THROW(check_backward_request(*thermal, outputs));
    // fewer wavelengths than bands are refused in the shared words first, as on every backend
    thermal->set_thermal_mode(true, {10000.0f});
    expect_error<std::invalid_argument>([&] { check_backward_request(*thermal, outputs); },
                                        "wavelengths: 1 thermal wavelengths (set_thermal_mode) for an image of 2 bands "
                                        "(set_num_bands); give one wavelength per band");

    vorn::OpticalOutputSelection orders;
    orders.scattering_order = true;
    // The highest order accepted is two below the 32-bit maximum, and one more is refused. The
    // refusal is an overflow_error, unlike the table checks above, because what fails is the
    // arithmetic on the slots.
    orders.max_output_order = std::numeric_limits<std::int32_t>::max() - 2;
    EXPECT_NO_THROW(check_backward_request(*scene_with(0, 2, -1), orders));
    orders.max_output_order += 1;
    expect_error<std::overflow_error>([&] { check_backward_request(*scene_with(0, 2, -1), orders); },
                                      "max_output_order exceeds the scattering-order slots");
}

TEST(OptixSpectraChecks, ForwardRunsCheckTheirMaterialsAndSources) {
    // As in the backward test, offset 2 is the last that fits 2 bands into 4 values. This scene
    // has 8 materials, so both meshes' materials exist, and the height of the sun can be chosen.
    const auto scene_with = [&](std::int32_t material_offset, std::int32_t sun_offset, float sun_z,
                                std::int32_t sky_offset) {
        auto scene = std::make_unique<SceneDescription>(vorn::kOptixSceneRules);
        two_mesh_scene(*scene);
        scene->set_num_bands(2);
        scene->upload_spectral_params({0.1f, 0.2f, 1.0f, 1.0f});
        for (int m = 0; m < 8; ++m) scene->add_material(0, m == 4 ? material_offset : 0);
        scene->add_instance_xform(0, kIdentity);  // mesh 0 uses material 4
        // y is derived from z so that the direction keeps unit length: z = 0.8 gives y = 0.6. The
        // sign of z survives, so a negative value puts the sun below the horizon.
        const float sun[3] = {0.0f, std::sqrt(1.0f - sun_z * sun_z), sun_z};
        scene->set_emitter(0, sun, sun_offset);
        if (sky_offset >= 0) scene->set_sky(sky_offset);
        return scene;
    };
    using vorn::backend::require_forward_spectra;
    EXPECT_NO_THROW(require_forward_spectra(*scene_with(0, 2, 0.8f, 2), 2, 0.5f));
    // NaN compares false with everything, so a plain range test written as two comparisons could
    // let it through. It is refused by name.
    expect_error<std::invalid_argument>([&] { require_forward_spectra(*scene_with(0, 2, 0.8f, -1), 2, NAN); },
                                        "prob_sun must be a number");
    expect_error<std::invalid_argument>([&] { require_forward_spectra(*scene_with(3, 2, 0.8f, -1), 2, 1.0f); },
                                        "material 4 reads past the spectral table");
    expect_error<std::invalid_argument>([&] { require_forward_spectra(*scene_with(0, 3, 0.8f, -1), 2, 1.0f); },
                                        "forward photon source: the sun spectrum lies outside the spectral table");
    // a sun that never emits (prob_sun 0, or below the horizon) reads nothing of the table; one grazing the
    // horizon still emits
    EXPECT_NO_THROW(require_forward_spectra(*scene_with(0, 3, 0.8f, -1), 2, 0.0f));
    // The offset 3 is as bad here as in the refused call above, but nothing is emitted with z =
    // -0.8, so the spectrum is not read and not checked.
    EXPECT_NO_THROW(require_forward_spectra(*scene_with(0, 3, -0.8f, -1), 2, 1.0f));
    expect_error<std::invalid_argument>([&] { require_forward_spectra(*scene_with(0, 3, 0.005f, -1), 2, 1.0f); },
                                        "forward photon source: the sun spectrum lies outside the spectral table");
    // the sky is read only when some photons come from it
    EXPECT_NO_THROW(require_forward_spectra(*scene_with(0, 2, 0.8f, 3), 2, 1.0f));
    // The bad sky offset is the same as in the accepted call before it. With a sun share of 0.5,
    // the other half of the photons comes from the sky and the spectrum is needed.
    expect_error<std::invalid_argument>([&] { require_forward_spectra(*scene_with(0, 2, 0.8f, 3), 2, 0.5f); },
                                        "scene sky reads past the spectral table");
}

TEST(OptixSceneBlock, PrimitiveOverridesStayWhenInstancesAreAddedAndSifOfOtherBandCountsIsAbsent) {
    SceneDescription scene(vorn::kOptixSceneRules);
    two_mesh_scene(scene);
    // Mesh 0 has one triangle, so the three overrides set next hold one value each. They are set
    // before the second instance is added, which is the situation under test.
    scene.add_instance_xform(0, kIdentity);
    scene.set_primitive_temperatures({300.0f});
    scene.set_primitive_emissivities({0.9f});
    scene.set_primitive_sif_spectra({0.5f}, 1);
    // The marker is a made-up address used only to tell a pointer that was kept from one set to
    // null. Nothing reads through it.
    const auto marker = reinterpret_cast<const float*>(std::uintptr_t{0x1000});
    SceneBlock block{};
    block.primitive_temperatures = block.primitive_emissivities = block.primitive_sif_spectra = marker;
    // three primitives now: the device copies of the temperatures and emissivities cover them (NaN past the
    // one they were set for), and the description lays the SIF spectra out for them
    scene.add_instance_xform(1, kIdentity);
    drop_stale_overrides(block, scene);
    EXPECT_EQ(block.primitive_temperatures, marker);
    EXPECT_EQ(block.primitive_emissivities, marker);
    EXPECT_EQ(block.primitive_sif_spectra, marker);
    // The spectra grow from one value to three: the old primitive keeps 0.5 and the two added ones
    // get 0, so they emit nothing.
    EXPECT_EQ(scene.primitive_sif_spectra(), (std::vector<float>{0.5f, 0.0f, 0.0f}));

    // Four values are 2 bands for 2 instances. The primitive spectra were set for 1 band, and a
    // program stepping through them with 2 would read other primitives' values or past the end, so
    // the pointer becomes null.
    scene.set_instance_sif_spectra({0.5f, 0.25f, 0.5f, 0.25f}, 2);  // the SIF band count both share is 2 now
    drop_stale_overrides(block, scene);
    EXPECT_EQ(block.primitive_sif_spectra, nullptr);
}

TEST(OptixSceneBlock, SifSourceFieldsSizedForOtherBandCountsAreWrittenAsAbsent) {
    SceneDescription scene(vorn::kOptixSceneRules);
    two_mesh_scene(scene);
    scene.add_instance_xform(0, kIdentity);
    // one band, one instance, a 2 x 1 x 1 grid (stride 2) and 1 x 2 orientation bins
    scene.set_instance_sif_spectra({0.5f}, 1);
    // The sizes follow the grid and bins: 2 spatial values, 2 orientation values, 2 * 2 = 4 joint
    // values in each of the two joint arrays, and 3 values for each corner of the box. The band
    // count matches the instance spectra set just before.
    scene.set_instance_sif_source_fields({1, 2}, {3, 4}, {1, 2, 3, 4}, {5, 6, 7, 8}, {0, 0, 0}, {1, 1, 1}, {2, 1, 1}, 1,
                                         2, 1, 2);
    const auto marker = reinterpret_cast<const float*>(std::uintptr_t{0x1000});
    // All six pointers are set to the marker on each call, so a null in the result must come from
    // this call and not from an earlier one.
    const auto fields_of = [&](SceneBlock& block) {
        block.instance_sif_spatial = block.instance_sif_orientation = block.instance_sif_joint = marker;
        block.instance_sif_direct_joint = block.instance_sif_bounds_min = block.instance_sif_bounds_max = marker;
        drop_stale_overrides(block, scene);
        return std::vector<const float*>{block.instance_sif_spatial, block.instance_sif_orientation,
                                         block.instance_sif_joint, block.instance_sif_direct_joint};
    };
    SceneBlock block{};
    EXPECT_EQ(fields_of(block), (std::vector<const float*>{marker, marker, marker, marker}));
    scene.set_instance_sif_spectra({0.5f, 0.25f}, 2);  // the programs would index the fields with 2 bands
    EXPECT_EQ(fields_of(block), (std::vector<const float*>{nullptr, nullptr, nullptr, nullptr}));
}

// --- resident Turbid observation fields -------------------------------------------------------------------

ObservationFieldRef field_ref(std::uint64_t id, std::uint64_t revision, std::uint32_t cells, std::uint32_t owners,
                              std::uint32_t bands, std::uint32_t instances) {
    // Carries only the identity and the counts, with no data behind the view, which is all the
    // checks and the merge key read.
    ObservationFieldRef ref;
    ref.field_id = id;
    ref.revision = revision;
    ref.view.cell_count = cells;
    ref.view.owner_count = owners;
    ref.view.band_count = bands;
    ref.view.instance_count = instances;
    return ref;
}

ObservationFieldHost field_host(std::uint32_t cells, std::uint32_t owners, std::vector<std::int32_t> instance_map) {
    ObservationFieldHost field;
    // Parents and owners are numbered within this one field, starting at 0. A merge therefore has
    // to shift both, and the fixed pattern makes the shifted values easy to work out.
    for (std::uint32_t c = 0; c < cells; ++c) {
        // cell 0 is the root; every other cell's parent is the cell before it; owners cycle
        DeviceTurbidFieldCell cell;
        cell.morton_low = c;
        cell.parent = c == 0 ? 0xFFFFFFFFu : c - 1;
        cell.owner = c % owners;
        cell.sample_count = 1;
        field.cells.push_back(cell);
    }
    field.owner_bounds.resize(owners);
    // The map has one entry per scene instance: the owner within this field, or -1 when the field
    // does not cover the instance. It was passed by value, so it can be moved from.
    field.instance_map = std::move(instance_map);
    return field;
}

TEST(OptixObservationField, ModesAndTheSingleFieldView) {
    // For zero, one and two fields the mode equals the number of fields.
    EXPECT_EQ(observation_mode(0), 0);
    EXPECT_EQ(observation_mode(1), 1);
    EXPECT_EQ(observation_mode(2), 2);
    ObservationFieldView view;
    view.cell_count = 100;
    view.owner_count = 4;
    view.band_count = 8;
    view.instance_count = 3;
    SceneBlock block{};
    write_observation_view(block, view);
    EXPECT_EQ(block.observation_cell_count, 100u);
    EXPECT_EQ(block.observation_owner_count, 4u);
    EXPECT_EQ(block.observation_band_count, 8u);
    EXPECT_EQ(block.observation_instance_count, 3u);
}

TEST(OptixObservationField, FieldsMustShareBandsAndCoverTheScene) {
    // The fields may differ in cells and owners, but they share 8 bands, and that common count is
    // the result. Each map must also have an entry for every instance of the scene.
    EXPECT_EQ(check_observation_fields({field_ref(1, 1, 100, 4, 8, 3), field_ref(2, 1, 50, 2, 8, 3)}, 3), 8u);
    expect_error<std::runtime_error>(
        [] { check_observation_fields({field_ref(1, 1, 100, 4, 8, 3), field_ref(2, 1, 50, 2, 6, 3)}, 3); },
        "Resident Turbid observation domains have mismatched spectral bands. No fallback was performed.");
    // a map made before an instance was added would be read past its end
    expect_error<std::runtime_error>(
        [] { check_observation_fields({field_ref(1, 1, 100, 4, 8, 2)}, 3); },
        "Resident Turbid observation field does not cover the scene's instances. No fallback was performed.");
}

TEST(OptixObservationField, MergeKeyFollowsModeIdsRevisionsAndInstances) {
    const std::vector<ObservationFieldRef> fields = {field_ref(1, 5, 1, 1, 1, 3), field_ref(2, 7, 1, 1, 1, 3)};
    // The key tells whether a merged field can be used again. The same inputs must give the same
    // key, and a change in mode, instance count or the revision of one field must give another, or
    // stale data would be kept.
    const std::uint64_t key = observation_merge_key(1, fields, 3);
    EXPECT_EQ(key, observation_merge_key(1, fields, 3));
    EXPECT_NE(key, observation_merge_key(2, fields, 3));
    EXPECT_NE(key, observation_merge_key(1, fields, 4));
    std::vector<ObservationFieldRef> revised = fields;
    revised[1].revision = 8;
    EXPECT_NE(key, observation_merge_key(1, revised, 3));
    // one fold: key = m ^ (v + golden ratio + (m << 6) + (m >> 2)), here m = 1 and v = 1 instance
    EXPECT_EQ(observation_merge_key(1, {}, 1), 1ull ^ (1ull + 0x9e3779b97f4a7c15ull + (1ull << 6)));
}

TEST(OptixObservationField, TwoFieldsMergeIntoOneContiguousField) {
    // The second field's cells go behind the 100 of the first, and its owners behind the 4 of the
    // first. So cell 1 of the second field becomes cell 101, its parent 0 becomes 100 and its
    // owner 1 becomes 5.
    const MergedObservationHost merged =
        merge_observation_fields({field_host(100, 4, {0, -1, -1}), field_host(50, 2, {-1, 1, -1})}, 3);
    ASSERT_EQ(merged.cells.size(), 150u);
    EXPECT_EQ(merged.cell_offsets, (std::vector<std::uint32_t>{0, 100}));
    EXPECT_EQ(merged.owner_count, 6u);
    EXPECT_EQ(merged.owner_bounds.size(), 6u);
    // The root mark must be left out of the shift: 0xFFFFFFFF + 100 wraps to 99 in 32 bits, which
    // would hang the second tree under the last cell of the first.
    EXPECT_EQ(merged.cells[100].parent, 0xFFFFFFFFu);  // a root stays a root
    EXPECT_EQ(merged.cells[101].parent, 100u);
    EXPECT_EQ(merged.cells[101].owner, 5u);  // owner 1 of the second field
    EXPECT_EQ(merged.cells[99].parent, 98u);
    // Instance 1 belongs to owner 1 of the second field, which is owner 5 after the merge.
    // Instance 2 is in neither field and stays -1.
    EXPECT_EQ(merged.instance_map, (std::vector<std::int32_t>{0, 5, -1}));

    // Both maps claim instance 0. One entry can name just one owner, so the merge refuses and does
    // not let the later field win.
    expect_error<std::runtime_error>(
        [] { merge_observation_fields({field_host(2, 1, {0, -1}), field_host(2, 1, {0, -1})}, 2); },
        "A backend instance belongs to multiple resident Turbid observation domains");
}

// --- shader-binding tables ----------------------------------------------------------------------------------

SbtHeader header_of(std::uint8_t value) {
    // Every byte gets the same value, so checking any single byte of a record tells which
    // program's header it received.
    SbtHeader header;
    header.fill(value);
    return header;
}

TEST(OptixSbt, RecordLayouts) {
    const HitGroupData mesh0 = make_hit_group_data({0x100, 0x200, 0x300, 1, 4});
    const HitGroupData mesh1 = make_hit_group_data({0x400, 0, 0x500, 2, 6});
    // Records run radiance, shadow for mesh 0 and then the same for mesh 1. Even positions carry
    // the first header and odd ones the second, and mesh m starts at 2 * m, the offset written
    // into its instance records.
    const std::vector<HitGroupSbtRecord> main = make_radiance_shadow_records(header_of(1), header_of(2), {mesh0, mesh1});
    ASSERT_EQ(main.size(), 4u);
    for (std::size_t r = 0; r < 4; ++r) {
        EXPECT_EQ(main[r].header[31], r % 2 == 0 ? 1 : 2);
        EXPECT_EQ(main[r].data.material_id, r < 2 ? 4 : 6);
        EXPECT_EQ(main[r].padding[7], 0);
    }
    EXPECT_TRUE(make_radiance_shadow_records(header_of(1), header_of(2), {}).empty());

    // One program serves both places of each mesh, so the pair is kept with the same header twice.
    // That leaves the record offset of 2 per mesh valid for this table too.
    const std::vector<HitGroupSbtRecord> eb = make_single_program_records(header_of(3), {mesh0, mesh1});
    EXPECT_EQ(eb.size(), 4u);
    EXPECT_EQ(eb[3].data.material_id, 6);
    // Without meshes this table still gets a pair of records with empty data, whereas the radiance
    // and shadow table above is left empty.
    const std::vector<HitGroupSbtRecord> empty = make_single_program_records(header_of(3), {});
    ASSERT_EQ(empty.size(), 2u);  // one header-only pair
    for (const HitGroupSbtRecord& record : empty) {
        EXPECT_EQ(record.header[0], 3);
        EXPECT_EQ(record.data.vertices, nullptr);
        EXPECT_EQ(record.data.material_id, 0);
    }

    const MissSbtRecord microwave = make_miss_record(header_of(4), true);
    EXPECT_EQ(microwave.data[0], 2.725f);
    EXPECT_EQ(microwave.data[1], 2.725f);
    EXPECT_EQ(microwave.data[2], 2.725f);
    // The word starts at 1, so the zero checked below must have come from the record. The copy
    // looks at the bits of the fourth value without reading it as a float.
    std::uint32_t last_word = 1;
    std::memcpy(&last_word, &microwave.data[3], 4);
    EXPECT_EQ(last_word, 0u);
    const MissSbtRecord plain = make_miss_record(header_of(4), false);
    EXPECT_EQ(plain.data[0], 0.0f);
    EXPECT_EQ(make_raygen_record(header_of(5)).data[15], 0);
}

// --- PTX files -------------------------------------------------------------------------------------------

class PtxFiles : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs that run at the same time out of each other's files.
        // Tests within one process share the name, which works because TearDown removes the
        // directory after each.
        directory_ = std::filesystem::temp_directory_path() / ("vorn_ptx_" + std::to_string(::getpid()));
        std::filesystem::create_directories(directory_);
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }
    void write(const std::string& name, const std::string& text) {
        // The stream is a temporary and closes at the end of the statement, so the file is
        // complete before the test reads it. Binary mode writes the bytes unchanged, which the
        // byte comparisons need.
        std::ofstream(directory_ / name, std::ios::binary) << text;
    }
    std::string dir() const { return directory_.string(); }
    // <build>/vorn_gpu_ptx beside <build>/tests/cpp: the programs of this build (none without CUDA).
    static std::filesystem::path built(const std::string& file) {
        // /proc/self/exe names the running test program. The first parent_path drops the file
        // name, and the next two drop `cpp` and `tests`, which leaves the build directory.
        return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().parent_path() /
               "vorn_gpu_ptx" / file;
    }
    static std::string text_of(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::filesystem::path directory_;
};

TEST_F(PtxFiles, ReadsTheNamedFileOfTheDirectoryOnly) {
    // The directory exists but holds no file yet. The message must give the joined path in full,
    // with the .ptx ending added to the bare name.
    expect_error<std::runtime_error>([&] { read_ptx_file(dir(), "raygen_flux"); },
                                     "Cannot open PTX: " + dir() + "/raygen_flux.ptx");
    // joined as strings: a trailing separator doubles, an empty directory starts at the root
    expect_error<std::runtime_error>([&] { read_ptx_file(dir() + "/", "raygen_flux"); },
                                     "Cannot open PTX: " + dir() + "//raygen_flux.ptx");
    expect_error<std::runtime_error>([] { read_ptx_file("", "vorn_no_such_program"); },
                                     "Cannot open PTX: /vorn_no_such_program.ptx");
    // The refusals above need no built programs, so they run on every build; only the successful
    // read depends on them.
    if (!std::filesystem::is_regular_file(built("miss.ptx"))) GTEST_SKIP() << "this build made no PTX programs";
    std::filesystem::copy_file(built("miss.ptx"), directory_ / "miss.ptx");
    // The text must come back byte for byte as it was built.
    EXPECT_EQ(read_ptx_file(dir(), "miss"), text_of(built("miss.ptx")));
}

// Every file but the program of that name this build made is refused before the compiler sees it.
TEST_F(PtxFiles, RefusesWhatIsNotTheBuiltProgram) {
    const std::string path = dir() + "/miss.ptx";
    const std::string differs = "PTX file differs from the program built with this module: " + path;
    // This looks like PTX and even names an entry point, but its content is not the built one, so
    // a plausible text is not enough.
    write("miss.ptx", ".version 8.0\n.entry __miss__radiance\n");
    expect_error<std::runtime_error>([&] { read_ptx_file(dir(), "miss"); }, differs);
    // The explicit length carries the text past its NUL: 13 characters, the NUL, 6 more and the
    // literal's own terminator make 21. The text also differs from the built program, yet the NUL
    // message is expected, so that check comes first.
    write("miss.ptx", std::string(".version 8.0\n\0.entry", 21));
    expect_error<std::runtime_error>([&] { read_ptx_file(dir(), "miss"); }, "PTX file contains a NUL byte: " + path);
    std::filesystem::create_directory(directory_ / "closesthit.ptx");
    expect_error<std::runtime_error>([&] { read_ptx_file(dir(), "closesthit"); },
                                     "Cannot open PTX: " + dir() + "/closesthit.ptx");
    // Opening a FIFO for reading normally blocks until something writes to it. If the reader did
    // not refuse a path that is no regular file, this test would hang instead of failing.
    ASSERT_EQ(::mkfifo((directory_ / "fifo").c_str(), 0600), 0);
    for (const char* target : {"fifo", "closesthit.ptx"}) {
        // Removing a name that does not exist is no error, so the first round needs no special
        // case. The link has to go before it can be made again with the next target.
        std::filesystem::remove(directory_ / "raygen_forward.ptx");
        std::filesystem::create_symlink(directory_ / target, directory_ / "raygen_forward.ptx");
        expect_error<std::runtime_error>([&] { read_ptx_file(dir(), "raygen_forward"); },
                                         "Cannot open PTX: " + dir() + "/raygen_forward.ptx");
    }
    if (!std::filesystem::is_regular_file(built("miss.ptx"))) GTEST_SKIP() << "this build made no PTX programs";
    const std::string miss = text_of(built("miss.ptx"));
    // These are real programs under the wrong name, the right program cut in half, and the right
    // one with a single newline added. The last shows that even a change without meaning for the
    // compiler is refused.
    for (const std::string& wrong : {text_of(built("closesthit.ptx")), text_of(built("turbid_sampling.ptx")),
                                     miss.substr(0, miss.size() / 2), miss + "\n"}) {
        write("miss.ptx", wrong);
        expect_error<std::runtime_error>([&] { read_ptx_file(dir(), "miss"); }, differs);
    }
}

}  // namespace
