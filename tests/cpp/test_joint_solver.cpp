// The CPU joint solver's effect on the scene: overrides restored exactly on every exit, no state id
// consumed by a failing solve.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "embree/embree_scene_manager.h"
#include "module/joint_thermo_physiology.h"
#include "resident/joint_element_math.h"
#include "resident/joint_embree_solver.h"
#include "resident/joint_state_ids.h"

namespace {

using vorn::JointThermoPhysiologyRequest;
using vorn::embree::EmbreeSceneManager;

// Two quads side by side (four triangles, two instances).
void build_quads(EmbreeSceneManager& scene) {
    scene.description().add_material(0, 0);
    // One mesh of two triangles placed twice gives primitives 0 to 3, the range that an element's
    // local index has to stay in.
    const std::int32_t mesh = scene.description().add_mesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {}, {{0, 1, 2}, {0, 2, 3}}, 0);
    scene.description().add_instance(mesh, 0, 0, 0, 1);
    scene.description().add_instance(mesh, 3, 0, 0, 1);
    scene.build();
}

// The tests steer the outcome with the two arguments: local_index picks the primitive, and 4 is
// already past the end; max_iterations of 100 lets the solve converge, while 1 stops it early.
JointThermoPhysiologyRequest one_element(std::uint32_t local_index, std::int32_t max_iterations) {
    JointThermoPhysiologyRequest r;
    r.element_storage.push_back(vorn::make_joint_element(5, 0, 1, local_index, vorn::joint_no_model_row, 1.0f, true));
    r.max_iterations = max_iterations;
    r.convergence_tolerance = 1e-3f;
    r.energy_tolerance = 0.1f;
    r.physiology_tolerance = 1e-3f;
    r.damping = 1.0f;
    r.domain_ids = {0};
    r.owner_ids = {0};
    r.transport_medium_ids = {-1};
    r.transport_instance_ids = {-1};
    // Gives each listed array its single entry for the one element. The assignments below replace
    // some of these zeros, so they have to come after the loop.
    for (const auto& entry : vorn::joint_float_arrays) (r.*entry.second) = {0.0f};
    r.initial_temperature = r.initial_temperature_sunlit = r.initial_temperature_shaded = {295.0f};
    r.sunlit_fraction = {0.5f};
    r.emissivity = {0.95f};
    r.sidedness = {2.0f};
    r.sensible_derivative = {20.0f};
    r.latent_coefficient = {0.01f};
    r.absorbed_shortwave_sunlit = {400.0f};
    // Validation refuses a leaf width of zero, so the loop's value cannot stand here.
    r.leaf_width = {0.05f};
    r.stomata_sides = {1.0f};
    r.refresh_elements();
    return r;
}

// A snapshot of the scene's override arrays. The members are vectors held by value, so a later
// solve cannot change a snapshot already taken.
struct Overrides {
    std::vector<float> temperatures, emissivities, sunlit, shaded, fraction, instance_emissivity;
    explicit Overrides(const EmbreeSceneManager& s)
        : temperatures(s.description().primitive_temperatures()),
          emissivities(s.description().primitive_emissivities()),
          sunlit(s.description().instance_turbid_thermal_state().temperature_sunlit),
          shaded(s.description().instance_turbid_thermal_state().temperature_shaded),
          fraction(s.description().instance_turbid_thermal_state().sunlit_fraction),
          instance_emissivity(s.description().instance_turbid_thermal_state().emissivity) {}
    // Compares sizes and exact float values with no tolerance, so an array that was unset must
    // come back empty and not filled with defaults.
    bool operator==(const Overrides&) const = default;
};

TEST(JointSolver, OverridesAreRestoredExactlyOnEveryExit) {
    EmbreeSceneManager scene;
    build_quads(scene);
    // Distinct values per primitive and per instance make a swapped or partly restored array show
    // up in the comparison.
    scene.description().set_primitive_temperatures({280.0f, 281.0f, 282.0f, 283.0f});
    scene.description().set_instance_turbid_thermal_state({300.0f, 301.0f}, {290.0f, 291.0f}, {0.2f, 0.3f}, {0.9f, 0.91f});
    const Overrides before(scene);  // emissivities unset

    const vorn::JointThermoPhysiologyResult converged = vorn::embree::run_joint_thermo_physiology(scene, one_element(2, 100));
    EXPECT_TRUE(converged.report.converged);
    EXPECT_TRUE(Overrides(scene) == before);
    // the result carries the last published sources: the element's primitive, air elsewhere
    ASSERT_EQ(converged.primitive_temperatures.size(), 4u);
    // Primitive 0 was set to 280 in the scene, yet the result reports the air value, so the
    // scene's own overrides do not carry into the published sources.
    EXPECT_EQ(converged.primitive_temperatures[0], 298.15f);
    EXPECT_EQ(converged.primitive_emissivities[2], 0.95f);
    // These too differ from the 0.9 and 0.91 set on the scene's instances.
    EXPECT_EQ(converged.instance_emissivities, (std::vector<float>{0.98f, 0.98f}));
    EXPECT_EQ(converged.header[10], 1u);
    EXPECT_EQ(converged.header[0], 0u);

    // Running out of iterations is not an error: the call returns a result marked as not
    // converged, which still takes a state id of its own.
    const vorn::JointThermoPhysiologyResult partial = vorn::embree::run_joint_thermo_physiology(scene, one_element(2, 1));
    EXPECT_FALSE(partial.report.converged);
    EXPECT_EQ(partial.report.iterations, 1);
    EXPECT_TRUE(Overrides(scene) == before);
    EXPECT_GT(partial.joint_state_id, converged.joint_state_id);

    // a failure in the first transport step consumes no state id and restores the same way
    const std::uint64_t next = vorn::joint_state_id_counter().load();
    // The valid primitives are 0 to 3, so index 4 is refused. The counter was read just before, to
    // show that the failure leaves it alone.
    EXPECT_THROW(vorn::embree::run_joint_thermo_physiology(scene, one_element(4, 10)), std::invalid_argument);
    EXPECT_TRUE(Overrides(scene) == before);
    EXPECT_EQ(vorn::joint_state_id_counter().load(), next);

    // an exhausted counter fails after the solve and still restores
    auto& counter = vorn::joint_state_id_counter();
    // Zero is one of the counter's exhausted values, so the solve itself runs and taking the id
    // throws.
    counter.store(0);
    EXPECT_THROW(vorn::embree::run_joint_thermo_physiology(scene, one_element(2, 10)), std::overflow_error);
    EXPECT_TRUE(Overrides(scene) == before);
    // Left at zero, the counter would make each later solve in this process throw, including the
    // one in the next test.
    counter.store(next);
}

TEST(JointSolver, StoringAConvergedResultWritesItsSources) {
    EmbreeSceneManager scene;
    build_quads(scene);
    const vorn::JointThermoPhysiologyResult result = vorn::embree::run_joint_thermo_physiology(scene, one_element(1, 100));
    scene.store_joint_state(result);
    // A solve alone puts the scene's overrides back; storing its result is what makes the sources
    // stay.
    EXPECT_EQ(scene.description().primitive_temperatures(), result.primitive_temperatures);
    EXPECT_EQ(scene.description().primitive_emissivities(), result.primitive_emissivities);
    EXPECT_EQ(scene.description().instance_turbid_thermal_state().sunlit_fraction, (std::vector<float>{0.5f, 0.5f}));
    EXPECT_EQ(scene.joint_state().result.joint_state_id, result.joint_state_id);
    EXPECT_EQ(scene.joint_state().result.temperature, result.temperature);
}

TEST(JointSolver, RelativeChange) {
    // The change of 1 is measured against 2; measured against the second argument it would be 1.0.
    EXPECT_FLOAT_EQ(vorn::joint_relative_change(2.0f, 1.0f), 0.5f);
    EXPECT_FLOAT_EQ(vorn::joint_relative_change(1.0f, 0.0f), 1.0f);
    // Dividing zero by zero would give NaN, which compares false with any tolerance, so two zeros
    // must count as no change.
    EXPECT_FLOAT_EQ(vorn::joint_relative_change(0.0f, 0.0f), 0.0f);
}

}  // namespace
