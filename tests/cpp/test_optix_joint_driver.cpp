// The host half of the OptiX joint thermo-physiology driver: its preconditions in order with their
// messages, the seeds with exactly one entry per primitive and instance, and the session that puts the
// scene's thermal overrides back unless a stored solve keeps them.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/scene_description.h"
#include "optix/optix_scene_manager.h"
#include "resident/optix_joint_thermo_physiology.h"
#include "resident/turbid_residency.h"
#include "fake_turbid_allocator.h"
#include "test_turbid_fixtures.h"

namespace {

namespace tb = vorn::turbid;
namespace ox = vorn::optix;
using turbid_test::FakeOptixAllocator;
using turbid_test::message_of;
using vorn::JointThermoPhysiologyRequest;

// A mesh primitive (element 0) and owner 0 of `domain` (element 1) at instance 0.
JointThermoPhysiologyRequest make_request(std::uint64_t domain) {
    JointThermoPhysiologyRequest r;
    // The fourth argument is the scene primitive and the last one the dynamic flag. Both elements
    // name primitive 0, but only the mesh element writes to it; the owner is placed through
    // transport_instance_ids.
    r.element_storage = {vorn::make_joint_element(1, vorn::joint_mesh_primitive, 1, 0, vorn::joint_no_model_row, 1.0f, true),
                         vorn::make_joint_element(2, vorn::joint_turbid_owner, 1, 0, vorn::joint_no_model_row, 1.0f, true)};
    r.max_iterations = 5;
    r.convergence_tolerance = r.energy_tolerance = r.physiology_tolerance = 0.01f;
    r.damping = 1.0f;
    // A domain id of 0 means no domain, so the mesh element carries 0 here and -1 as its medium
    // and instance.
    r.domain_ids = {0, domain};
    r.owner_ids = {0, 0};
    r.transport_medium_ids = {-1, 0};
    r.transport_instance_ids = {-1, 0};
    // Fills the float arrays listed in the table with one entry per element. The lines below then
    // set particular values, so this loop has to run before them.
    for (const auto& entry : vorn::joint_float_arrays) (r.*entry.second).assign(2, 1.0f);
    r.sunlit_fraction.assign(2, 0.5f);
    r.initial_temperature.assign(2, 300.0f);
    r.initial_temperature_sunlit = {300.0f, 305.0f};
    r.initial_temperature_shaded = {300.0f, 295.0f};
    r.emissivity = {0.9f, 0.97f};
    r.refresh_elements();
    return r;
}

// Holds two domains in one residency: `resident` has device buffers and `known` is only in the
// store. The tests need both states to tell an unknown id from a domain that was never made
// resident.
struct Tables {
    tb::TurbidResidency<FakeOptixAllocator> residency{FakeOptixAllocator{}};
    std::uint64_t resident = 0, known = 0;
    Tables() {
        tb::TurbidDomainStore staged = residency.turbid_domains();
        for (std::uint64_t key : {1, 2}) {
            turbid_test::Domain d = turbid_test::cube_domain();
            d.scalars.domain_key = key;
            d.scalars.sampling_config.sample_budget = 4;
            (key == 1 ? resident : known) = staged.build_domain(d.descriptor(), turbid_test::fake_sampler).domain_id;
        }
        // The staged store contains both domains, but only the listed id is made resident. Adding
        // `known` to this list would take away the case of a domain without device buffers.
        residency.commit_turbid_domains(staged, {resident});
    }
};

TEST(OptixJointDriver, PreconditionsInOrder) {
    Tables t;
    // After the built flag come two pairs that must agree: 2 with 2 for the instance lookup tables
    // and 12 with 12 for the primitive areas. The failing scenes below break one of these at a
    // time.
    const ox::JointScene ready{true, 2, 2, 12, 12};
    // The request is taken by value and refreshed here because callers change element_storage and
    // move their request in; the check then sees the elements of this very copy.
    const auto failure = [&](JointThermoPhysiologyRequest r, ox::JointScene scene) {
        r.refresh_elements();
        return message_of<std::runtime_error>([&] { ox::require_joint_preconditions(r, scene, t.residency); });
    };
    const std::string tail = " No fallback was performed.";
    EXPECT_EQ(ox::require_joint_preconditions(make_request(t.resident), ready, t.residency), t.resident);
    {
        JointThermoPhysiologyRequest bad = make_request(t.resident);
        bad.damping = 0.0f;  // the request's own check comes first
        bad.refresh_elements();
        // The scene passed here fails too, with everything zero or false. Getting
        // std::invalid_argument rather than std::runtime_error shows that the request is examined
        // before the scene.
        EXPECT_THROW(ox::require_joint_preconditions(bad, {false, 0, 0, 0, 0}, t.residency), std::invalid_argument);
    }
    EXPECT_EQ(failure(make_request(t.resident), {false, 2, 2, 12, 12}),
              "OptiX joint_thermo_physiology requires a built scene." + tail);
    // The first scene has 2 against 1, the second 0 against 0. Equal counts are therefore not
    // enough: empty lookup tables are refused as well.
    for (const ox::JointScene stale_tables : {ox::JointScene{true, 2, 1, 12, 12}, ox::JointScene{true, 0, 0, 12, 12}}) {
        EXPECT_EQ(failure(make_request(t.resident), stale_tables),
                  "OptiX joint_thermo_physiology requires resident instance lookup tables." + tail);
    }
    // Adds a second owner in another domain. Each per-element array has to grow to three entries
    // with it, or the request's own check would fail before the domain count is reached.
    JointThermoPhysiologyRequest two = make_request(t.resident);
    two.element_storage.push_back(
        vorn::make_joint_element(3, vorn::joint_turbid_owner, 1, 0, vorn::joint_no_model_row, 1.0f, true));
    two.domain_ids.push_back(t.known);
    for (auto* v : {&two.owner_ids}) v->push_back(0);
    two.transport_medium_ids.push_back(0);
    two.transport_instance_ids.push_back(1);
    // Repeats element 1's value for the new element. push_back of a reference into the same vector
    // is well defined even when it reallocates.
    for (const auto& entry : vorn::joint_float_arrays) (two.*entry.second).push_back((two.*entry.second)[1]);
    EXPECT_EQ(failure(std::move(two), ready),
              "OptiX joint_thermo_physiology currently requires one resident Turbid domain." + tail);
    JointThermoPhysiologyRequest none = make_request(t.resident);
    none.domain_ids[1] = 0;
    EXPECT_EQ(failure(std::move(none), ready), "OptiX joint_thermo_physiology requires a resident Turbid domain." + tail);
    // An id that the store has never issued is an error of the request, so the type is
    // std::invalid_argument and the `failure` helper, which expects std::runtime_error, does not
    // apply.
    EXPECT_THROW(ox::require_joint_preconditions(make_request(t.resident + 100), ready, t.residency),
                 std::invalid_argument);
    EXPECT_EQ(failure(make_request(t.known), ready), "Resident OptiX TurbidDomain has no device buffers." + tail);
    EXPECT_EQ(failure(make_request(t.resident), {true, 2, 2, 12, 11}),
              "OptiX joint_thermo_physiology requires resident primitive areas." + tail);
}

TEST(OptixJointDriver, SeedsHoldOneEntryPerPrimitiveAndInstance) {
    const JointThermoPhysiologyRequest r = make_request(1);
    const vorn::JointSources s = vorn::seed_joint_sources(r, 3, 2, 0, "OptiX");
    // Element 0 names primitive 0 and gives it 300 K. Primitives 1 and 2 have no element and fall
    // back to the air temperature, with emissivity 0.96.
    EXPECT_EQ(s.primitive_temperatures, (std::vector<float>{300.0f, r.air_temperature, r.air_temperature}));
    EXPECT_EQ(s.primitive_emissivities, (std::vector<float>{0.9f, 0.96f, 0.96f}));
    // Instance 0 takes the owner's two halves, 305 K and 295 K, unmixed. Instance 1 has no owner
    // and gets the air temperature in both halves, a sunlit fraction of 1 and emissivity 0.98.
    EXPECT_EQ(s.instance_sunlit, (std::vector<float>{305.0f, r.air_temperature}));
    EXPECT_EQ(s.instance_shaded, (std::vector<float>{295.0f, r.air_temperature}));
    EXPECT_EQ(s.instance_fractions, (std::vector<float>{0.5f, 1.0f}));
    EXPECT_EQ(s.instance_emissivities, (std::vector<float>{0.97f, 0.98f}));
    // The owner's instance emits as its halves do; an instance no Turbid element names emits nothing, so that
    // the leaf transport reads the temperatures published on its primitives.
    ASSERT_EQ(s.instance_radiance.size(), 2u);
    // Worked through: the mean of 305^4 and 295^4 is about 8.1135e9, which gives 460.07 W m-2 for
    // a black body, 446.26 with emissivity 0.97, and about 142.05 after division by pi.
    EXPECT_FLOAT_EQ(s.instance_radiance[0], 0.97f * 5.6703744e-8f * (0.5f * 305.0f * 305.0f * 305.0f * 305.0f +
                                                                      0.5f * 295.0f * 295.0f * 295.0f * 295.0f) /
                                                3.1415927f);
    EXPECT_EQ(s.instance_radiance[1], 0.0f);
    // With no instances in the scene, the owner's instance 0 is already out of range. The last
    // argument supplies the backend name that opens the message.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { vorn::seed_joint_sources(r, 3, 0, 0, "OptiX"); }),
              "OptiX joint Turbid instance is outside the scene");
    // With no primitives the mesh element's primitive 0 has no entry to go to, which is reported
    // as std::out_of_range.
    EXPECT_THROW(vorn::seed_joint_sources(r, 0, 2, 0, "OptiX"), std::out_of_range);
}

// A description with two instanced triangles; `set` installs primitive temperatures and an instance state.
struct Scene {
    vorn::backend::SceneDescription description{vorn::kOptixSceneRules};
    Scene() {
        // One triangle instanced twice makes two scene primitives, so both the primitive and the
        // instance overrides in the test hold two entries.
        const std::int32_t mesh = description.add_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {{0, 1, 2}}, 0);
        description.add_instance(mesh, 0, 0, 0, 1);
        description.add_instance(mesh, 2, 0, 0, 1);
    }
};

TEST(OptixJointDriver, TheSessionPutsTheOverridesBackUnlessKept) {
    Scene scene;
    vorn::backend::SceneDescription& d = scene.description;
    d.set_primitive_temperatures({280.0f, 281.0f});
    {
        ox::JointSession session;
        // The session must borrow before the first override changes, since what it finds at this
        // point is what it restores when it goes out of scope.
        session.borrow(d);
        d.set_primitive_temperatures({300.0f, 300.0f});
        d.set_primitive_emissivities({0.5f, 0.5f});
        d.set_instance_turbid_thermal_state({1, 2}, {3, 4}, {0.5f, 0.5f}, {0.9f, 0.9f});
    }
    EXPECT_EQ(d.primitive_temperatures(), (std::vector<float>{280.0f, 281.0f}));
    EXPECT_TRUE(d.primitive_emissivities().empty());  // unset before, unset again
    EXPECT_TRUE(d.instance_turbid_thermal_state().temperature_sunlit.empty());
    {
        ox::JointSession session;
        session.borrow(d);
        d.set_primitive_temperatures({310.0f, 311.0f});
        // After this call the end of the scope leaves the new values in place, so 310 and 311
        // survive instead of the 280 and 281 that were borrowed.
        session.keep_overrides();
    }
    EXPECT_EQ(d.primitive_temperatures(), (std::vector<float>{310.0f, 311.0f}));
}

}  // namespace
