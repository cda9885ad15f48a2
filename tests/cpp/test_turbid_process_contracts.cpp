// Turbid process contracts, radiation media assembly and the radiation-state assembly.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "resident/turbid_radiation_state.h"
#include "test_turbid_state_fixtures.h"
#include "turbid/turbid_process_contracts.h"
#include "turbid/turbid_radiation_media.h"

namespace {

namespace tb = vorn::turbid;
using turbid_test::message_of;
using turbid_state_test::CubeScene;

// Every id and revision is 1 and only the stage varies. No store has published this token, so it
// suits only checks that read the token itself.
tb::TurbidStateToken token_of(tb::TurbidWorkflowStage stage) {
    tb::TurbidStateToken t;
    t.state_id = t.domain_id = 1;
    t.stage = stage;
    t.domain_revision = t.transport_revision = t.state_revision = t.geometry_revision = 1;
    t.property_revision = t.illumination_revision = t.microclimate_revision = t.sampling_revision = 1;
    return t;
}

// Builds a contract that passes validation. Bands start at 500 and rise by 100, and the optics are
// stored owner by owner with the bands inside, so owner i, band b sits at i * bands + b.
// Reflectance and transmittance of 0.1 leave an absorbed share of 0.8.
tb::TurbidRadiationContract radiation_for(const tb::TurbidDomain& domain, std::uint64_t bands = 1) {
    tb::TurbidRadiationContract c;
    c.workflow_revision = 1;
    for (std::uint64_t b = 0; b < bands; ++b) {
        c.wavelength_values.push_back(500.0f + 100.0f * static_cast<float>(b));
        c.band_width_values.push_back(10.0f);
        c.direct_irradiance_values.push_back(1000.0f);
        c.sky_radiance_values.push_back(10.0f);
    }
    for (const tb::TurbidComponent& comp : domain.definition.components) {
        c.owner_values.push_back({comp.instance_id, comp.component_id, comp.medium_id, 0, 0});
        for (std::uint64_t b = 0; b < bands; ++b) {
            c.reflectance_values.push_back(0.1f);
            c.back_reflectance_values.push_back(0.1f);
            c.transmittance_values.push_back(0.1f);
        }
    }
    c.rays_per_sample = c.max_depth = 1;
    // The spans must be set last, because push_back can move the vectors they point into.
    c.refresh_spans();
    return c;
}

// Works on a fresh two-band contract for each call. The spans are already set when change runs, so
// a change to the vectors has to refresh them, while a change to a span must not, or it would be
// undone.
std::string radiation_error(const tb::TurbidDomain& domain, const std::function<void(tb::TurbidRadiationContract&)>& change) {
    tb::TurbidRadiationContract c = radiation_for(domain, 2);
    change(c);
    return message_of([&] { tb::validate_radiation_contract(c, domain.definition.descriptor); });
}

// The table pins both sides of several limits. A sun direction component of 1.00004 passes and
// 1.0001 fails; reflectance plus transmittance may reach 1.0 but not 1.1. Setting the second
// wavelength to 500 repeats the first, which is refused too.
TEST(TurbidProcessContracts, RadiationRulesAndEdges) {
    CubeScene scene(8);
    const tb::TurbidDomain& d = scene.entry();
    const struct {
        std::function<void(tb::TurbidRadiationContract&)> change;
        std::string message;
    } cases[] = {
        {[](auto&) {}, ""},
        {[](auto& c) { c.sun_direction[2] = 1.00004f; }, ""},
        {[](auto& c) { c.sun_direction[2] = 1.0001f; }, "Turbid radiation sun direction must be normalized"},
        {[](auto& c) { c.sun_direction[0] = NAN; }, "sun direction contains a non-finite value"},
        {[](auto& c) { c.contract_revision = 2; }, "unsupported Turbid process contract revision"},
        {[](auto& c) { c.workflow_revision = 0; }, "workflow revision must be non-zero"},
        {[](auto& c) { c.wavelength_values[1] = 500.0f; }, "invalid Turbid radiation spectral input"},
        {[](auto& c) { c.band_width_values[0] = 0.0f; }, "invalid Turbid radiation spectral input"},
        {[](auto& c) { c.reflectance_values[1] = 0.7f, c.transmittance_values[1] = 0.4f; },
         "invalid Turbid radiation owner optics"},
        {[](auto& c) { c.reflectance_values[1] = 0.5f, c.transmittance_values[1] = 0.5f; }, ""},
        {[](auto& c) { c.owner_values[0].medium_id += 1; }, "Turbid radiation owner identity mismatch"},
        {[](auto& c) { c.owner_values[0].transport_instance_id = -1; }, "Turbid radiation owner identity mismatch"},
        {[](auto& c) { c.rays_per_sample = 0; }, "Turbid radiation ray and depth budgets must be positive"},
        {[](auto& c) { c.owner_values.clear(); }, "Turbid radiation owners must match domain components"},
    };
    // Refreshing after each change lets the validator see edited vectors, including the owner list
    // that was cleared.
    for (const auto& k : cases) EXPECT_EQ(radiation_error(d, [&](auto& c) { k.change(c), c.refresh_spans(); }), k.message);
    // Spans that lose their data are missing arrays, in field order.
    EXPECT_EQ(radiation_error(d, [](auto& c) { c.sky_radiance = {}; }), "sky_radiance buffer length mismatch");
    // Only the pointer is dropped here and the length stays, so a check of the length alone would
    // miss it.
    EXPECT_EQ(radiation_error(d, [](auto& c) { c.back_reflectance.data = nullptr; }),
              "back_reflectance buffer length mismatch");
    EXPECT_EQ(radiation_error(d, [](auto& c) { c.owners.data = nullptr; }), "radiation owners buffer length mismatch");
    // Clearing the vector and refreshing makes the band count itself zero, which is reported as
    // missing bands and not as a length mismatch.
    EXPECT_EQ(radiation_error(d, [](auto& c) { c.wavelength_values.clear(), c.refresh_spans(); }),
              "Turbid radiation bands cannot be empty");
}

TEST(TurbidProcessContracts, StaticPhysiologyAndEnergyBalanceRules) {
    CubeScene scene(8);
    const tb::TurbidDomainDescriptor& d = scene.entry().definition.descriptor;
    tb::StaticPhysiologyContract p;
    p.workflow_revision = 1;
    // Physiology starts from a radiation result, so its token must carry that stage; the first
    // refusal below changes nothing else.
    p.radiation_token = token_of(tb::TurbidWorkflowStage::radiation);
    tb::StaticPhysiologyOwner owner;
    owner.active = 1;
    owner.temperature_sunlit = owner.temperature_shaded = 300.0f;
    p.owner_values = {owner};
    p.co2_values = {400.0f};
    p.relative_humidity_values = {0.5f};
    p.max_iterations = 10;
    p.tolerance = 0.01f;
    p.refresh_spans();
    EXPECT_EQ(message_of([&] { tb::validate_static_physiology_contract(p, d); }), "");
    tb::StaticPhysiologyContract bad = p;
    bad.radiation_token.stage = tb::TurbidWorkflowStage::static_physiology;
    EXPECT_EQ(message_of([&] { tb::validate_static_physiology_contract(bad, d); }),
              "StaticPhysiology requires a radiation-stage token");
    bad = p;
    bad.owner_values[0].fluorescent = 2;
    // Points the spans at the vectors of bad, so that the validator reads the edited owner.
    bad.refresh_spans();
    EXPECT_EQ(message_of([&] { tb::validate_static_physiology_contract(bad, d); }),
              "invalid StaticPhysiology owner parameters");
    bad = p;
    // No refresh follows, since it would restore the pointer.
    bad.co2.data = nullptr;
    EXPECT_EQ(message_of([&] { tb::validate_static_physiology_contract(bad, d); }),
              "physiology co2 buffer length mismatch");
    bad = p;
    // Relative humidity is a fraction: 0.5 passed above, and 1.5 is out of range.
    bad.relative_humidity_values[0] = 1.5f;
    bad.refresh_spans();
    EXPECT_EQ(message_of([&] { tb::validate_static_physiology_contract(bad, d); }), "invalid StaticPhysiology scalar input");

    tb::TurbidEnergyBalanceContract e;
    e.workflow_revision = 1;
    // Energy balance accepts a radiation or static physiology token. Its own stage is refused
    // below.
    e.source_token = token_of(tb::TurbidWorkflowStage::static_physiology);
    tb::TurbidEnergyBalanceOwnerParameters o;
    o.emissivity = 0.95f;
    o.sidedness = 2.0f;
    o.leaf_width = o.stomata_sides = 1.0f;
    e.owner_values = {o};
    e.air_temperature = 293.0f;
    e.rays_per_sample = e.max_depth = e.max_iterations = 1;
    e.convergence_tolerance = e.newton_tolerance = 0.01f;
    e.damping = 1.0f;
    e.newton_max_iterations = 5;
    e.refresh_spans();
    // Each call edits its own copy of the valid contract e, so the cases do not affect each other.
    // The refresh makes edits to owner_values visible.
    const auto energy_error = [&](const std::function<void(tb::TurbidEnergyBalanceContract&)>& change) {
        tb::TurbidEnergyBalanceContract c = e;
        change(c);
        c.refresh_spans();
        return message_of([&] { tb::validate_energy_balance_contract(c, d); });
    };
    EXPECT_EQ(energy_error([](auto&) {}), "");
    EXPECT_EQ(energy_error([](auto& c) { c.source_token.stage = tb::TurbidWorkflowStage::energy_balance; }),
              "TurbidEnergyBalance requires a radiation- or static-physiology-stage token");
    EXPECT_EQ(energy_error([](auto& c) { c.damping = 0.0f; }), "invalid TurbidEnergyBalance convergence scalars");
    EXPECT_EQ(energy_error([](auto& c) { c.newton_max_iterations = 0; }), "invalid TurbidEnergyBalance convergence scalars");
    // A finite wind of -1 is a range error, while infinity and NaN get the message about finite
    // values, so the finite check must come before the range check.
    EXPECT_EQ(energy_error([](auto& c) { c.wind = -1.0f; }), "TurbidEnergyBalance microclimate is outside its domain");
    EXPECT_EQ(energy_error([](auto& c) { c.pressure = INFINITY; }), "TurbidEnergyBalance microclimate must be finite");
    EXPECT_EQ(energy_error([](auto& c) { c.wind = NAN; }), "TurbidEnergyBalance microclimate must be finite");
    EXPECT_EQ(energy_error([](auto& c) { c.wind = INFINITY; }), "TurbidEnergyBalance microclimate must be finite");
    // The valid contract uses a sidedness of 2.0, so 2.5 lies just above an accepted value.
    EXPECT_EQ(energy_error([](auto& c) { c.owner_values[0].sidedness = 2.5f; }),
              "invalid TurbidEnergyBalance owner parameters");
    EXPECT_EQ(energy_error([](auto& c) { c.max_iterations = 0; }),
              "TurbidEnergyBalance ray/depth/iteration budgets must be positive");
}

TEST(TurbidRadiationMedia, ActiveListsFollowTheOverlaps) {
    // A overlaps B and C (twice C, and its own medium is refused by the descriptor itself).
    turbid_test::Domain three;
    // The cubes stand apart at x = 0, 2 and 4. Their overlaps come only from the lists below, not
    // from the geometry.
    turbid_test::add_cube(three.mesh, {0, 0, 0}, 1);
    turbid_test::add_cube(three.mesh, {2, 0, 0}, 1);
    turbid_test::add_cube(three.mesh, {4, 0, 0}, 1);
    three.components = {turbid_test::make_component(1), turbid_test::make_component(2, {2, 0, 0}, {3, 1, 1}),
                        turbid_test::make_component(3, {4, 0, 0}, {5, 1, 1})};
    three.component_vertex_offsets = {0, 8, 16, 24};
    three.component_triangle_offsets = {0, 12, 24, 36};
    // Entries 0 and 1 belong to the first owner and the other two ranges are empty. The ids 102
    // and 103 are the media that make_component gives to components 2 and 3.
    three.overlap_offsets = {0, 2, 2, 2};
    three.overlap_medium_ids = {102, 103};
    // The middle argument sets 10 samples per owner, on which the expanded count below depends.
    three.scalars.sampling_config = tb::TurbidSamplingConfig(0, 10, 0);
    tb::TurbidDomainStore store;
    const std::uint64_t id = store.build_domain(three.descriptor(), turbid_test::fake_sampler).domain_id;
    const tb::TurbidDomain& domain = store.domain_by_id(id);
    tb::TurbidRadiationContract c = radiation_for(domain);
    c.owner_values[0].transport_medium_id = 0;
    c.owner_values[1].transport_medium_id = 2;
    c.owner_values[2].transport_medium_id = 2;  // shares medium 2 with B, identical optics
    // The second and third owners now share a transport medium but keep different transport
    // instances, so their entries stay distinguishable.
    c.owner_values[1].transport_instance_id = 5;
    c.refresh_spans();
    const tb::TurbidRadiationMedia media = tb::assemble_radiation_media(domain, c, 4);
    // Each owner's list begins with itself and continues with its overlaps. The first has 1 + 2
    // entries and the others 1 each, which gives the offsets 0, 3, 4, 5. The instance list {0, 5,
    // 0 | 5 | 0} follows the same order.
    EXPECT_EQ(media.active_offsets, (std::vector<std::uint32_t>{0, 3, 4, 5}));
    EXPECT_EQ(media.active_transport_medium_ids, (std::vector<std::int32_t>{0, 2, 2, 2, 2}));
    EXPECT_EQ(media.active_transport_instance_ids, (std::vector<std::int32_t>{0, 5, 0, 5, 0}));
    // Each owner's 10 samples are multiplied by the length of its active list: 10 * 3 + 10 * 1 +
    // 10 * 1 = 50.
    EXPECT_EQ(media.expanded_active_count, 30u + 10u + 10u);
    // Optics are indexed by transport medium, with one slot for each of the 4 resident media, and
    // slots that no owner uses stay zero.
    EXPECT_EQ(media.reflectance, (std::vector<float>{0.1f, 0.0f, 0.1f, 0.0f}));  // media 1 and 3 unused
    EXPECT_EQ(media.sky_radiance, std::vector<float>{10.0f});

    // With one band, index 2 is the third owner. Sharing a medium is allowed only while the optics
    // agree.
    c.transmittance_values[2] = 0.2f;  // C differs from B in one value
    c.refresh_spans();
    EXPECT_EQ(message_of([&] { tb::assemble_radiation_media(domain, c, 4); }),
              "shared Turbid transport medium has conflicting optics");
    c.transmittance_values[2] = 0.1f;
    // Four resident media have the ids 0 to 3, so 4 is the first one out of range. The
    // transmittance is restored first, so that the conflict check cannot fire instead.
    c.owner_values[2].transport_medium_id = 4;
    c.refresh_spans();
    EXPECT_EQ(message_of([&] { tb::assemble_radiation_media(domain, c, 4); }),
              "Turbid transport medium ID is not resident in the scene");
    EXPECT_EQ(message_of([&] { tb::assemble_radiation_media(domain, c, 0); }),
              "Turbid radiation requires resident optical media");
}

TEST(TurbidRadiationState, AssemblyClampsFloorsAndCountsPar) {
    CubeScene scene(8);
    const tb::TurbidDomain& domain = scene.entry();
    tb::TurbidRadiationContract c = radiation_for(domain, 4);
    // The values lie on and just outside both ends of the range that counts towards apar: 400 and
    // 700 are included, 399.9 and 700.1 are not.
    c.wavelength_values = {399.9f, 400.0f, 700.0f, 700.1f};
    c.refresh_spans();
    const std::size_t n = scene.n(), cells = 4 * n;
    std::vector<float> top(cells, 10.0f), bottom(cells, 0.0f), direct_top(cells, 100.0f), direct_bottom(cells, 0.0f);
    // The remaining samples keep 0.5, so the test covers p = 1, p = 0 and a value between them.
    std::vector<float> p(n, 0.5f);
    p[0] = 1.5f;   // clamped to 1
    p[1] = -0.2f;  // clamped to 0
    // The view holds raw pointers, so the vectors must outlive it. Each holds n * 4 values, the
    // bands of one sample lying next to each other.
    tb::TurbidLeafRrtView view{top.data(), bottom.data(), direct_top.data(), direct_bottom.data(), p.data(), n, 4};
    const tb::TurbidStateData data = tb::assemble_turbid_radiation_state(domain, c, view);
    EXPECT_EQ(data.stage, tb::TurbidWorkflowStage::radiation);
    EXPECT_EQ(data.p_sun[0], 1.0f);
    EXPECT_EQ(data.p_sun[1], 0.0f);
    // a = 0.8: D_top = 80; F_top = max(8 - p 80, 0) = 0 for p = 1 and 0.5, and 8 for p = 0
    const auto lit = data.sunlit.column(tb::TurbidStateField::absorbed_sw_direct);
    const auto shade = data.shaded.column(tb::TurbidStateField::absorbed_sw_direct);
    // For p = 1 each band gives 80 with no diffuse remainder, and the four bands are summed to
    // 320.
    EXPECT_FLOAT_EQ(lit[0], 4 * 80.0f);
    // For p = 0.5 the remainder 8 - 40 is negative and is floored at 0; without the floor the
    // shaded part would be -32 per band.
    EXPECT_FLOAT_EQ(shade[2], 0.0f);
    EXPECT_FLOAT_EQ(shade[1], 4 * 8.0f);
    // Sample 1, band 3: with p = 0 the full remainder of 8 adds to the direct 80.
    EXPECT_FLOAT_EQ(data.spectrum.absorbed_sw_direct[1 * 4 + 3], 88.0f);  // sample-major
    // Only the bands at 400 and 700 enter the sum, with 80 each and the wavelengths in metres,
    // which gives about 735.6. The tolerance is relative because the column is computed in lower
    // precision than par.
    const double par = 80.0 * (400e-9 + 700e-9) / 0.119626565638697 * 1e6;
    EXPECT_NEAR(data.sunlit.column(tb::TurbidStateField::apar)[0], par, par * 1e-6);
    // Radiation assembly leaves the temperature at 0 but already marks the samples as converged.
    EXPECT_EQ(data.sunlit.column(tb::TurbidStateField::temperature)[0], 0.0f);
    EXPECT_EQ(data.sunlit.converged[0], 1);

    // The contract still has 4 bands, so the view's count no longer matches it.
    view.n_bands = 3;
    EXPECT_EQ(message_of([&] { tb::assemble_turbid_radiation_state(domain, c, view); }),
              "native Turbid leaf-RRT result shape mismatch");
    // The band count is restored first, so that the null pointer alone causes the second refusal.
    view.n_bands = 4;
    view.bottom = nullptr;
    EXPECT_EQ(message_of([&] { tb::assemble_turbid_radiation_state(domain, c, view); }),
              "native Turbid leaf-RRT result shape mismatch");
}

TEST(TurbidRadiationGroups, LeafAreaWeightedMeansPerOwner) {
    CubeScene scene(8);
    // This is a reference into the domain entry, so the new weights are the ones that the
    // aggregation reads. Seven weights of 1 and one of 3 make 10.
    std::vector<tb::TurbidLeafAreaSample>& samples = scene.entry().samples.samples;
    for (auto& s : samples) s.weight = 1.0f;
    samples[1].weight = 3.0f;  // eight samples: leaf area 10
    const std::size_t n = scene.n();
    tb::TurbidStateData data = turbid_state_test::uniform_state(n, 0.0f, 0.0f, 0.0f);
    data.p_sun[1] = 1.0f;
    // uniform_state yields a state that aggregation refuses, as the end of this test shows, so the
    // stage is set by hand and the spectrum filled to match.
    data.stage = tb::TurbidWorkflowStage::radiation;
    data.spectrum.wavelengths = {500.0f, 600.0f};
    data.spectrum.band_widths = {10.0f, 10.0f};
    data.spectrum.absorbed_sw_direct.assign(2 * n, 0.0f);
    data.spectrum.absorbed_sw_diffuse.assign(2 * n, 0.0f);
    // The index is sample * bands + band, so both values land in band 1 and band 0 must average to
    // zero.
    data.spectrum.absorbed_sw_direct[0 * 2 + 1] = 8.0f;  // sample 0, band 1
    data.spectrum.absorbed_sw_direct[1 * 2 + 1] = 4.0f;  // sample 1, band 1
    tb::TurbidStateStore store;
    const tb::TurbidStateToken token = store.publish(scene.entry(), std::move(data));
    const auto groups = tb::aggregate_turbid_radiation_groups(store, token, scene.store);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].leaf_area, 10.0);
    // Support counts samples and ignores their weights, so it is 8 while the leaf area is 10.
    EXPECT_EQ(groups[0].support, n);
    // Only sample 1 has p_sun = 1, and its weight of 3 out of 10 gives 0.3; an unweighted mean
    // would give 0.125.
    EXPECT_DOUBLE_EQ(groups[0].p_sun, 0.3);
    EXPECT_DOUBLE_EQ(groups[0].absorbed_sw_direct[0], 0.0);
    // (8 * 1 + 4 * 3) / 10 = 2, where a plain mean over 8 samples would give 1.5.
    EXPECT_DOUBLE_EQ(groups[0].absorbed_sw_direct[1], (8.0 * 1 + 4.0 * 3) / 10);
    EXPECT_EQ(groups[0].absorbed_sw_diffuse, (std::vector<double>{0.0, 0.0}));

    // A separate store holds a state without the radiation stage, and the token is refused for its
    // stage although it was properly published.
    tb::TurbidStateStore generic;
    const tb::TurbidStateToken generic_token =
        generic.publish(scene.entry(), turbid_state_test::uniform_state(n, 0.5f, 300.0f, 290.0f));
    EXPECT_EQ(message_of([&] { tb::aggregate_turbid_radiation_groups(generic, generic_token, scene.store); }),
              "Turbid radiation aggregation requires a radiation-stage token");
}

}  // namespace
