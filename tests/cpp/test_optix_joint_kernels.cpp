// The CUDA joint kernels' thread bodies run on the host over a three-element view (a Farquhar mesh
// element, a static Turbid owner, a fixed-coefficient terrain element), and the publish body over elements
// that share their targets.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "resident/cuda/joint_kernels.h"
#include "resident/joint_device.h"
#include "resident/joint_gpu_contract.h"

namespace {

namespace ox = vorn::optix;
using vorn::make_joint_element;

// The records both GPU drivers upload for these elements.
std::vector<vorn::DeviceJointElement> records(std::vector<vorn::JointElement> elements,
                                              const std::vector<std::int32_t>& instances,
                                              const std::vector<std::uint32_t>& terrain) {
    // The request exists only to carry the inputs of joint_device_elements. Instances and terrain
    // primitives go in with the elements because the records must settle which element writes a
    // target that several share.
    vorn::JointThermoPhysiologyRequest r;
    r.element_storage = std::move(elements);
    r.refresh_elements();
    r.transport_instance_ids = instances;
    r.terrain_primitive_indices = terrain;
    return vorn::joint_device_elements(r);
}

// Owns the arrays that view() points into, so a view is valid only while the fixture lives and its
// vectors keep their storage. The solver state is one table of 20 columns with n entries each,
// addressed as column * n + element.
struct JointFixture {
    static constexpr std::uint32_t n = 3;
    // An entry of -1 means that the element has no instance; only the Turbid owner, element 1, is
    // placed, in instance 1.
    std::vector<std::int32_t> instances = {-1, 1, -1};
    std::vector<std::uint32_t> terrain = {2, 3};
    std::vector<vorn::DeviceJointElement> elements = records(
        {make_joint_element(10, vorn::joint_mesh_primitive, vorn::joint_farquhar, 1, 0, 0.5f, true),
         make_joint_element(11, vorn::joint_turbid_owner, 1, 0, vorn::joint_no_model_row, 2.0f, false),
         make_joint_element(12, vorn::joint_terrain, 1, 0, vorn::joint_no_model_row, 8.0f, true)},
        instances, terrain);
    // Terrain primitives 2 and 3 have areas 3 and 1, so an area-weighted mean differs visibly from
    // a plain one.
    std::vector<float> areas = {1, 1, 3, 1};  // four scene primitives
    std::vector<float> emissivity = {0.97f, 0.98f, 0.95f};
    std::vector<float> ones = std::vector<float>(n, 1.0f);
    std::vector<float> sensible = {0, 0, 20}, latent = {0, 0, 0.01f}, ground = {0, 0, 5};
    std::vector<float> sw_sunlit = {400, 0, 500}, sw_shaded = {100, 0, 200};
    std::vector<float> apar_sunlit = {1200, 0, 0}, apar_shaded = {200, 0, 0};
    std::vector<float> width = std::vector<float>(n, 0.05f), sides = std::vector<float>(n, 1.0f);
    std::vector<float> vcmax = std::vector<float>(n, 60), jmax = std::vector<float>(n, 120), rd = std::vector<float>(n, 1.2f);
    std::vector<float> slope = std::vector<float>(n, 9), intercept = std::vector<float>(n, 0.02f);
    std::vector<float> values = std::vector<float>(20 * n, 0.0f);
    // Starts at -1, which no emitted radiance can equal, so an entry that was not written can be
    // recognised.
    std::vector<float> radiance = std::vector<float>(2, -1.0f);

    JointFixture() {
        // The terrain element is fully sunlit and has 305 K in both halves, so its mixed
        // temperature must come out as exactly 305.
        const float p[n] = {0.6f, 0.25f, 1.0f}, sunlit[n] = {300, 310, 305}, shaded[n] = {295, 290, 305};
        for (std::uint32_t i = 0; i < n; ++i) {
            values[ox::joint_column::sunlit_fraction * n + i] = p[i];
            values[ox::joint_column::temperature_sunlit * n + i] = sunlit[i];
            values[ox::joint_column::temperature_shaded * n + i] = shaded[i];
        }
    }
    // The members are filled by position, and many neighbours are float pointers, so swapping two
    // of them still compiles. The last seven numbers are the microclimate that the solve test
    // hands to solve_joint_half for its reference.
    ox::JointDeviceView view() {
        return {elements.data(), nullptr, nullptr, instances.data(), terrain.data(), areas.data(), emissivity.data(),
                ones.data(), sensible.data(), latent.data(), ground.data(), nullptr, nullptr, sw_sunlit.data(),
                sw_shaded.data(), apar_sunlit.data(), apar_shaded.data(), width.data(), sides.data(), vcmax.data(),
                jmax.data(), rd.data(), slope.data(), intercept.data(), nullptr, values.data(), radiance.data(),
                n, 2, 4, 2, 293.15f, 400, 0.6f, 1500, 101.325f, 1.5f, 0.5f};
    }
    float at(std::uint32_t column, std::uint32_t i) const { return values[column * n + i]; }
};

TEST(OptixJointKernels, PublishWritesFourthPowerMeansIntoTheScene) {
    JointFixture f;
    std::vector<float> primitives(4, -1.0f), tsl(2, -1.0f), tsh(2, -1.0f), fraction(2, -1.0f), eps(2, -1.0f);
    const ox::JointThermalTargets targets{primitives.data(), tsl.data(), tsh.data(), fraction.data(), eps.data()};
    f.radiance.assign(2, 0.0f);  // the launcher's clear
    for (std::uint32_t i = 0; i < JointFixture::n; ++i) ox::publish_joint_element(f.view(), targets, i);
    // 0.6 * 300^4 + 0.4 * 295^4 is about 7.889e9, whose fourth root is 298.03 K. The plain mean
    // would be 298.0 K, so the tolerance of 1e-4 tells the two apart.
    const double mesh = std::pow(0.6 * std::pow(300.0, 4) + 0.4 * std::pow(295.0, 4), 0.25);
    EXPECT_NEAR(primitives[1], mesh, 1e-4);
    EXPECT_EQ(primitives[0], -1.0f);
    EXPECT_EQ(primitives[2], 305.0f);  // terrain: every terrain primitive, (1 * 305^4)^(1/4)
    EXPECT_EQ(primitives[3], 305.0f);
    // An instance receives the sunlit and shaded temperatures separately with the fraction,
    // whereas a primitive receives one mixed temperature.
    EXPECT_EQ(std::make_tuple(tsl[1], tsh[1], fraction[1], eps[1]), std::make_tuple(310.0f, 290.0f, 0.25f, 0.98f));
    EXPECT_EQ(tsl[0], -1.0f);
    // 0.25 * 310^4 + 0.75 * 290^4 is about 7.613e9; with emissivity 0.98 and division by pi the
    // radiance is about 134.67.
    const double mean = 0.25 * std::pow(310.0, 4) + 0.75 * std::pow(290.0, 4);
    EXPECT_NEAR(f.radiance[1], 0.98 * 5.6703744e-8 * mean / M_PI, 1e-4);
    EXPECT_EQ(f.radiance[0], 0.0f);  // no element publishes into instance 0
    // An instance outside the scene is skipped.
    f.instances[1] = 2;
    // The view has two instances, so index 2 is one past the end. Resetting to -1 first removes
    // the 310 of the earlier publish, so a write to either entry would show.
    tsl.assign(2, -1.0f);
    ox::publish_joint_element(f.view(), targets, 1);
    EXPECT_EQ(tsl, (std::vector<float>{-1.0f, -1.0f}));
}

// Elements sharing primitives, terrain primitives and instances: whatever order the threads run in, each
// target is written once, by the element whose value the CPU solver's sequential publish leaves there.
TEST(OptixJointKernels, PublishHasOneWriterPerTargetInTheCpuSolversOrder) {
    using vorn::joint_mesh_primitive, vorn::joint_terrain, vorn::joint_turbid_owner;
    constexpr std::uint32_t n = 10, primitive_count = 6, instance_count = 3;
    const std::uint8_t kind[n] = {joint_mesh_primitive, joint_turbid_owner, joint_terrain, joint_mesh_primitive,
                                  joint_mesh_primitive, joint_turbid_owner, joint_terrain, joint_turbid_owner,
                                  joint_mesh_primitive, joint_mesh_primitive};
    // Elements 0 and 3 both name primitive 1. The 0 given for owners and terrain elements must not
    // count as a claim on primitive 0, which belongs to mesh element 8.
    const std::uint32_t primitive[n] = {1, 0, 0, 1, 3, 0, 0, 0, 0, 5};
    // Owners 1 and 5 share instance 0 and owner 7 has instance 2. Instance 1 has no element and
    // must stay untouched.
    std::vector<std::int32_t> instances = {-1, 0, -1, -1, -1, 0, -1, 2, -1, -1};
    std::vector<std::uint32_t> terrain = {3, 4};  // mesh element 4 names terrain primitive 3
    std::vector<vorn::JointElement> elements;
    for (std::uint32_t i = 0; i < n; ++i) {
        elements.push_back(make_joint_element(i, kind[i], 1, primitive[i], vorn::joint_no_model_row, 1.0f, i % 2 == 0));
    }
    // The leading :: is needed because the variable being declared already hides the function of
    // the same name inside its own initialiser.
    const std::vector<vorn::DeviceJointElement> records = ::records(elements, instances, terrain);
    for (std::uint32_t i = 0; i < n; ++i) {
        // Odd elements are static, and several of the expected writers (3, 5, 7 and 9) are among
        // them, so being the writer of a target must not depend on this flag.
        EXPECT_EQ(records[i].flags & vorn::joint_element_dynamic, i % 2 == 0 ? 1u : 0u) << i;
    }

    // The CPU solver's sequential publish: mesh elements in order, then the first terrain element over the
    // terrain primitives, then Turbid elements in order; the last write stays.
    std::map<std::pair<char, std::uint32_t>, std::uint32_t> expected;
    // Assigning to an existing key replaces the earlier element, which models the last write:
    // primitive 1 goes to element 0 and then to element 3.
    for (std::uint32_t i = 0; i < n; ++i) {
        if (kind[i] == joint_mesh_primitive) expected[{'p', primitive[i]}] = i;
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        // Only the first terrain element counts, hence the break. Element 2 takes primitives 3 and
        // 4, replacing mesh element 4 on primitive 3, and element 6 writes nothing.
        if (kind[i] != joint_terrain) continue;
        for (const std::uint32_t t : terrain) expected[{'p', t}] = i;
        break;
    }
    // Instance 0 goes to element 1 and then to element 5; instance 2 goes to element 7.
    for (std::uint32_t i = 0; i < n; ++i) {
        if (kind[i] == joint_turbid_owner) expected[{'i', static_cast<std::uint32_t>(instances[i])}] = i;
    }
    ASSERT_EQ(expected.size(), 7u);  // primitives 0, 1, 3, 4, 5 and instances 0, 2

    std::vector<float> values(20 * n, 0.0f), emissivity(n), radiance(instance_count);
    for (std::uint32_t i = 0; i < n; ++i) {  // a distinct temperature per element identifies its writes
        values[ox::joint_column::sunlit_fraction * n + i] = 0.5f;
        values[ox::joint_column::temperature_sunlit * n + i] = 300.0f + i;
        values[ox::joint_column::temperature_shaded * n + i] = 290.0f + i;
        emissivity[i] = 0.9f + 0.01f * static_cast<float>(i);
    }
    // Value initialisation leaves the members not set below at null or zero. Publishing therefore
    // has to manage with these arrays alone; a publish body that starts to read another one needs
    // it set here.
    ox::JointDeviceView view{};
    view.elements = records.data();
    view.instances = instances.data();
    view.terrain = terrain.data();
    view.emissivity = emissivity.data();
    view.values = values.data();
    view.instance_radiance = radiance.data();
    view.element_count = n;
    view.terrain_count = static_cast<std::uint32_t>(terrain.size());
    view.primitive_count = primitive_count;
    view.instance_count = instance_count;

    // A complete set of output arrays filled with -1. Members are initialised in declaration
    // order, so `sunlit` must stay ahead of the members that copy it.
    struct Targets {
        std::vector<float> primitives = std::vector<float>(primitive_count, -1.0f);
        std::vector<float> sunlit = std::vector<float>(instance_count, -1.0f), shaded = sunlit, fraction = sunlit,
                           eps = sunlit, radiance = sunlit;
        ox::JointThermalTargets of() {
            return {primitives.data(), sunlit.data(), shaded.data(), fraction.data(), eps.data()};
        }
    };
    // Works on a copy of the view because the radiance array is reached through the view and not
    // through the thermal targets. Without the redirection all runs would write into one shared
    // radiance array.
    const auto publish = [&](Targets& out, std::uint32_t i) {
        ox::JointDeviceView v = view;
        v.instance_radiance = out.radiance.data();
        ox::publish_joint_element(v, out.of(), i);
    };

    // Every element alone, into untouched targets: who writes where.
    std::map<std::pair<char, std::uint32_t>, std::set<std::uint32_t>> writers;
    std::vector<Targets> alone(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        publish(alone[i], i);
        for (std::uint32_t k = 0; k < primitive_count; ++k) {
            // The marker cannot be mistaken for a result: temperatures here are 290 or more,
            // fractions and emissivities are positive, and radiance is not negative.
            if (alone[i].primitives[k] != -1.0f) writers[{'p', k}].insert(i);
        }
        for (std::uint32_t m = 0; m < instance_count; ++m) {
            // An element counts as a writer if it touches even one of the five instance arrays, so
            // two elements that each wrote part of an instance would both be found.
            const bool any = alone[i].sunlit[m] != -1.0f || alone[i].shaded[m] != -1.0f ||
                             alone[i].fraction[m] != -1.0f || alone[i].eps[m] != -1.0f ||
                             alone[i].radiance[m] != -1.0f;
            if (any) writers[{'i', m}].insert(i);
        }
    }
    // The sizes are compared first because writers[target] below inserts an empty set for a
    // missing key. Equal sizes also rule out writes to targets that nobody should write, such as
    // primitive 2.
    ASSERT_EQ(writers.size(), expected.size());
    for (const auto& [target, writer] : expected) {
        // A set with exactly one member is stronger than a correct final value: a second writer
        // would be harmless in one thread order and wrong in another.
        EXPECT_EQ(writers[target], std::set<std::uint32_t>{writer}) << target.first << target.second;
    }

    // All elements, forwards and backwards: the same sources, each the expected writer's own values.
    Targets forwards, backwards;
    for (std::uint32_t i = 0; i < n; ++i) publish(forwards, i);
    // Counts down with an unsigned index: the test reads i before the decrement, so the body sees
    // 9 down to 0 and the loop ends without using a wrapped value.
    for (std::uint32_t i = n; i-- > 0;) publish(backwards, i);
    for (Targets* all : {&forwards, &backwards}) {
        for (std::uint32_t k = 0; k < primitive_count; ++k) {
            const auto it = expected.find({'p', k});
            // Values are compared exactly with the run of the single writer, and targets without a
            // writer must still hold -1.
            EXPECT_EQ(all->primitives[k], it == expected.end() ? -1.0f : alone[it->second].primitives[k]) << k;
        }
        for (std::uint32_t m = 0; m < instance_count; ++m) {
            const auto it = expected.find({'i', m});
            const Targets* source = it == expected.end() ? nullptr : &alone[it->second];
            EXPECT_EQ(all->sunlit[m], source ? source->sunlit[m] : -1.0f) << m;
            EXPECT_EQ(all->radiance[m], source ? source->radiance[m] : -1.0f) << m;
            EXPECT_EQ(all->eps[m], source ? source->eps[m] : -1.0f) << m;
        }
    }
    EXPECT_EQ(forwards.sunlit[0], 305.0f);  // the last Turbid element of instance 0
    // Both primitives hold element 2's mix of 302 K and 292 K. Had mesh element 4 kept primitive
    // 3, it would hold a mix of 304 K and 294 K.
    EXPECT_EQ(forwards.primitives[3], forwards.primitives[4]);  // the terrain element over the mesh element
}

TEST(OptixJointKernels, SolveUpdatesDynamicElementsAndLeavesTemperaturesWithoutCommit) {
    // Indexed by scene primitive. Top plus bottom gives 350 for the mesh element's primitive 1,
    // and 300 and 120 for terrain primitives 2 and 3.
    const std::vector<float> mesh_top = {0, 300, 200, 100}, mesh_bottom = {0, 50, 100, 20};
    const std::vector<float> turbid_top = {300, 280}, turbid_bottom = {10, 20};
    vorn::turbid::TurbidLeafAreaSample samples[2] = {};
    samples[0].weight = 1;
    samples[1].weight = 3;
    // Offsets bound half-open ranges: the single owner has samples 0 and 1, with top plus bottom
    // sums of 310 and 300.
    const std::uint64_t offsets[2] = {0, 2};
    const ox::JointLongwave lw{mesh_top.data(), mesh_bottom.data(), turbid_top.data(), turbid_bottom.data(), samples,
                               offsets};

    JointFixture f;
    const ox::JointElementOutcome mesh = ox::solve_joint_element(f.view(), lw, 0, true);
    EXPECT_FLOAT_EQ(f.at(ox::joint_column::absorbed_longwave, 0), 0.97f * 350);
    // The half equals the CPU joint solver's half for the same inputs.
    const vorn::JointLeafParameters leaf{1, 0.97f, 1, 0, 0, 0, 0.05f, 1, 60, 120, 1.2f, 9, 0.02f, 0};
    const vorn::JointMicroclimate air{293.15f, 400, 0.6f, 1500, 101.325f, 1.5f, 0.5f};
    const vorn::JointHalfResult lit = vorn::solve_joint_half(leaf, air, 0.97f * 350, 300, 400, 1200, 0, 0);
    // Compared exactly, without a tolerance, so the kernel and the CPU half have to carry out the
    // same float operations.
    EXPECT_EQ(f.at(ox::joint_column::temperature_sunlit, 0), lit.temperature);
    EXPECT_EQ(f.at(ox::joint_column::an_sunlit, 0), lit.an);
    EXPECT_GT(lit.an, 0.0f);
    EXPECT_TRUE(mesh.dynamic);
    // The shaded half may change more than the sunlit one, so the sunlit change is only a lower
    // bound for the element.
    EXPECT_GE(mesh.temperature_change, lit.temperature_change);
    EXPECT_EQ(mesh.physiology_change, 1.0f);  // from an0 = gs0 = 0
    // The shaded column directly follows the sunlit one, which is what an_sunlit + 1 relies on.
    // The weights are the fixture's sunlit fraction of 0.6 and its remainder of 0.4.
    EXPECT_FLOAT_EQ(f.at(ox::joint_column::an, 0),
                    0.4f * f.at(ox::joint_column::an_sunlit + 1, 0) + 0.6f * f.at(ox::joint_column::an_sunlit, 0));

    // The static Turbid owner: only its absorbed longwave, the weighted mean of its samples.
    const std::vector<float> before = f.values;
    const ox::JointElementOutcome owner = ox::solve_joint_element(f.view(), lw, 1, true);
    EXPECT_FALSE(owner.dynamic);
    // (310 + 900) / 4 is 302.5, and times 0.98 it is 296.45.
    EXPECT_NEAR(f.at(ox::joint_column::absorbed_longwave, 1), 0.98 * (1 * 310 + 3 * 300) / 4.0, 1e-3);
    for (std::size_t k = 0; k < before.size(); ++k) {
        // The one entry allowed to change is the absorbed longwave column at element 1, with 3
        // elements per column. The loop covers the whole table, so writes into other elements'
        // entries would show as well.
        if (k != ox::joint_column::absorbed_longwave * 3 + 1) {
            EXPECT_EQ(f.values[k], before[k]) << k;
        }
    }
    // Terrain: the area-weighted mean over its primitives.
    ox::solve_joint_element(f.view(), lw, 2, true);
    // (900 + 120) / 4 is 255, and times 0.95 it is 242.25; the weights 3 and 1 are the primitive
    // areas.
    EXPECT_NEAR(f.at(ox::joint_column::absorbed_longwave, 2), 0.95 * (3 * 300 + 1 * 120) / 4.0, 1e-3);
    EXPECT_NE(f.at(ox::joint_column::sensible_heat_sunlit, 2), 0.0f);

    // Without commit the temperatures stay, the change is 0 and the fluxes are rewritten.
    JointFixture g;
    // Uses a new fixture because the committed solve on f may have moved its terrain temperatures.
    // Both solves thus begin at 305 K, and the fluxes compared below must agree whether or not the
    // temperatures are committed.
    const ox::JointElementOutcome again = ox::solve_joint_element(g.view(), lw, 2, false);
    EXPECT_EQ(g.at(ox::joint_column::temperature_sunlit, 2), 305.0f);
    EXPECT_EQ(g.at(ox::joint_column::temperature_shaded, 2), 305.0f);
    EXPECT_EQ(again.temperature_change, 0.0f);
    EXPECT_EQ(g.at(ox::joint_column::sensible_heat_sunlit, 2), f.at(ox::joint_column::sensible_heat_sunlit, 2));
    EXPECT_EQ(g.at(ox::joint_column::temperature, 2), 305.0f);

    // Zero weight or area gives an absorbed longwave of 0.
    samples[0].weight = samples[1].weight = 0;
    f.areas.assign(4, 0.0f);
    ox::solve_joint_element(f.view(), lw, 1, true);
    ox::solve_joint_element(f.view(), lw, 2, true);
    // The earlier solves left about 296.45 and 242.25 here, so 0 proves a fresh write. Dividing
    // zero by zero would give NaN and fail the comparison.
    EXPECT_EQ(f.at(ox::joint_column::absorbed_longwave, 1), 0.0f);
    EXPECT_EQ(f.at(ox::joint_column::absorbed_longwave, 2), 0.0f);
}

}  // namespace
