// The shared scene description without a backend: the in-use guard on every edit, the geometry revision
// that tells a backend its structures are stale, the rules a backend states as data, and the one rule
// for directions of any length.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/boxes.h"
#include "core/ground_survey.h"
#include "core/scene_checks.h"
#include "core/scene_description.h"
#include "core/scene_measurements.h"
#include "core/unit_direction.h"
#include "core/world_geometry.h"

namespace {

using vorn::backend::SceneDescription;
using vorn::backend::SceneDescriptionRules;
using vorn::backend::SceneError;

// The backend name becomes the prefix of the error texts compared below. A max_band_count of 0
// means no limit rather than none allowed: the tests set two and three bands under these rules.
const SceneDescriptionRules kRules{
    .backend = "Test",
    .primitive_count_overflow = "test primitive count",
    .triangle_count_overflow = "test triangle count",
    .initial_band_count = 1,
    .max_band_count = 0,
    .band_limit_error = SceneError::invalid_argument,
    .band_limit_message = nullptr,
};
// A 3 x 4 row-major matrix; the translation is the last entry of each row, at indices 3, 7 and 11.
const float kIdentity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};

// Adds the unit square in the plane z = 0 as two triangles, then one unscaled instance of mesh 0.
// It assumes an empty scene, because the mesh index is fixed. It counts as two geometry edits and
// gives two primitives.
void add_quad(SceneDescription& scene) {
    scene.add_mesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {}, {{0, 1, 2}, {0, 2, 3}}, 0);
    scene.add_instance(0, 0, 0, 0, 1);
}

TEST(SceneDescription, EveryEditRefusesWhileTheSceneIsInUse) {
    SceneDescription scene(kRules);
    add_quad(scene);
    scene.add_material(0, 0);
    const float up[3] = {0, 0, 1};
    // Value-initialised to zero, then given a size and an identity camera matrix: steps of 5 hit
    // the diagonal entries 0, 5, 10 and 15 of the 4 x 4 array.
    vorn::backend::SensorConfig sensor{};
    sensor.ortho_width = sensor.ortho_height = 1.0f;
    for (int k = 0; k < 16; k += 5) sensor.camera_to_world[k] = 1.0f;
    // One call per edit, kept as a list so that the same check runs on each. A new editing method
    // of the scene has to be added here by hand to be covered.
    const std::vector<std::function<void()>> edits = {
        [&] { scene.add_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {{0, 1, 2}}, 0); },
        [&] { scene.add_instance(0, 0, 0, 0, 1); },
        [&] { scene.add_instance_xform(0, kIdentity); },
        [&] { scene.add_instances_xform(0, kIdentity, 1); },
        [&] { scene.update_instance_transform(0, kIdentity); },
        [&] { scene.add_material(0, 0); },
        [&] { scene.set_material_param(0, 0, 1.0f); },
        [&] { scene.upload_spectral_params({1.0f}); },
        [&] { scene.update_spectral_params(0, {}); },
        [&] { scene.set_num_bands(2); },
        [&] { scene.set_optical_turbid_media({}, {}, {}, {}, {-1}); },
        [&] { scene.set_emitter(0, up, 0); },
        [&] { scene.update_emitter_direction(up); },
        [&] { scene.set_sensor(sensor); },
        [&] { scene.set_terrain_following(true); },
        [&] { scene.set_sky(0); },
        [&] { scene.set_directional_sky(0); },
        [&] { scene.set_hw_sky(0, up); },
        [&] { scene.set_repetitive(1, 1, 1); },
        [&] { scene.set_measurement_plane(1); },
        [&] { scene.set_thermal_mode(true, {}); },
        [&] { scene.set_sif_only_mode(true); },
        [&] { scene.clear_for_reuse(); },
        [&] { scene.set_primitive_temperatures({300, 300}); },
        [&] { scene.set_primitive_emissivities({1, 1}); },
        [&] { scene.set_primitive_sif_spectra({1, 1}, 1); },
        [&] { scene.set_instance_sif_spectra({1}, 1); },
        [&] { scene.set_instance_turbid_thermal_state({300}, {300}, {0.5f}, {1}); },
        [&] { scene.set_instance_sif_source_fields({0}, {0}, {0}, {0}, {0, 0, 0}, {1, 1, 1}, {1, 1, 1}, 1, 1, 1, 1); },
        [&] { scene.clear_primitive_temperatures(); },
        [&] { scene.clear_primitive_sif_spectra(); },
        [&] { scene.clear_instance_turbid_thermal_state(); },
        [&] { scene.clear_instance_sif_spectra(); },
        [&] { scene.clear_instance_sif_source_fields(); },
    };
    {
        // The scope of the guard is the state under test: the scene counts as in use until the
        // closing brace destroys it.
        const SceneDescription::UseGuard in_use(scene);
        EXPECT_TRUE(scene.in_use());
        for (std::size_t k = 0; k < edits.size(); ++k) {
            try {
                edits[k]();
                // The edits have no names at run time, so the index into the list identifies the
                // one that failed.
                ADD_FAILURE() << "edit " << k << " ran while the scene was in use";
            } catch (const std::runtime_error& error) {
                // The guard has to come before the argument checks. std::invalid_argument is a
                // logic_error, not a runtime_error, so an edit that judged its arguments first
                // would escape this handler and fail the test.
                EXPECT_EQ(std::string(error.what()),
                          "Test: the scene cannot be changed while a ray query or workflow runs on it");
            }
        }
    }
    // Still the counts from before the guard, so the refused edits left nothing behind. The last
    // call shows that the scene accepts edits again once the guard is gone.
    EXPECT_EQ(scene.num_instances(), 1);
    EXPECT_EQ(scene.materials().size(), 1u);
    EXPECT_EQ(scene.n_bands(), 1);
    EXPECT_NO_THROW(scene.set_num_bands(2));
}

TEST(SceneDescription, GeometryRevisionCountsAcceptedGeometryEditsOnly) {
    SceneDescription scene(kRules);
    EXPECT_EQ(scene.geometry_revision(), 0u);
    add_quad(scene);
    // One step for the mesh and one for the instance.
    EXPECT_EQ(scene.geometry_revision(), 2u);
    // Returns 1, the index the next instance would get. With a count of 0 neither the unknown mesh
    // 7 nor the null pointer is a reason to refuse.
    EXPECT_EQ(scene.add_instances_xform(7, nullptr, 0), 1);  // an empty batch is no edit
    EXPECT_THROW(scene.add_instance(3, 0, 0, 0, 1), std::out_of_range);
    EXPECT_THROW(scene.update_instance_transform(1, kIdentity), std::out_of_range);
    // The NaN sits in the x translation, index 3. The instance exists, so this refusal is about
    // the values and not the index.
    const float nan_row[12] = {1, 0, 0, std::numeric_limits<float>::quiet_NaN(), 0, 1, 0, 0, 0, 0, 1, 0};
    EXPECT_THROW(scene.update_instance_transform(0, nan_row), std::invalid_argument);
    scene.add_material(0, 0);
    scene.set_num_bands(3);
    // Still 2: refused edits do not count, and neither do materials or the band count, which leave
    // the geometry as it was.
    EXPECT_EQ(scene.geometry_revision(), 2u);
    scene.update_instance_transform(0, kIdentity);
    EXPECT_EQ(scene.geometry_revision(), 3u);
}

TEST(SceneDescription, AcceptedEditsAreReportedToTheChangeListener) {
    using vorn::backend::SceneChange;
    using vorn::backend::SceneChangeEvent;
    SceneDescription scene(kRules);
    std::vector<SceneChangeEvent> events;
    scene.set_change_listener([&events](const SceneChangeEvent& event) { events.push_back(event); });
    const float up[3] = {0, 0, 1};
    // Two identity transforms back to back, twelve floats each.
    const float two[24] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    add_quad(scene);
    // Reported as a single event with first 1 and count 2, not one event per instance. The empty
    // batch after it reports nothing.
    scene.add_instances_xform(0, two, 2);
    scene.add_instances_xform(0, two, 0);
    scene.update_instance_transform(2, kIdentity);
    scene.add_material(0, 0);
    scene.set_emitter(0, up, 0);
    scene.upload_spectral_params({1, 2, 3});
    scene.update_spectral_params(1, {5, 6});
    scene.update_emitter_direction(up);
    scene.set_thermal_mode(true, {10000});
    // Three instances of the two-triangle quad need six values.
    scene.set_primitive_emissivities({1, 1, 1, 1, 1, 1});
    EXPECT_THROW(scene.set_primitive_temperatures({300}), std::invalid_argument);  // refused: not reported
    EXPECT_THROW(scene.update_instance_transform(7, kIdentity), std::out_of_range);
    // Clearing is reported as the same kind of change as setting, which is why that kind closes
    // the expected list twice.
    scene.clear_primitive_emissivities();
    const std::vector<std::pair<SceneChange, std::uint64_t>> expected = {
        {SceneChange::meshes, 0},           {SceneChange::instances, 0},         {SceneChange::instances, 1},
        {SceneChange::instance_transform, 2}, {SceneChange::materials, 0},       {SceneChange::emitter, 0},
        {SceneChange::spectral_table, 0},     {SceneChange::spectral_range, 1},
        {SceneChange::emitter_direction, 0}, {SceneChange::band_wavelengths, 0}, {SceneChange::primitive_emissivities, 0},
        {SceneChange::primitive_emissivities, 0},
    };
    // Stops the test on a missing or extra event, since the loop and the checks after it index the
    // list directly.
    ASSERT_EQ(events.size(), expected.size());
    for (std::size_t k = 0; k < events.size(); ++k) {
        EXPECT_EQ(events[k].change, expected[k].first) << k;
        EXPECT_EQ(events[k].first, expected[k].second) << k;
    }
    // Event 2 is the batch of two instances, event 7 the spectral update that wrote two values
    // starting at 1.
    EXPECT_EQ(events[2].count, 2u);
    EXPECT_EQ(events[7].count, 2u);
    // What the listener throws reaches the caller, after the description changed.
    scene.set_change_listener([](const SceneChangeEvent&) { throw std::runtime_error("device"); });
    // The new values are stored before the listener runs and are not rolled back when it throws,
    // so the caller sees the exception and the scene holds the zeros.
    EXPECT_THROW(scene.set_primitive_emissivities({0, 0, 0, 0, 0, 0}), std::runtime_error);
    EXPECT_EQ(scene.primitive_emissivities().front(), 0.0f);
    scene.restore_thermal_overrides({}, {}, {});  // restoring swallows it
    EXPECT_TRUE(scene.primitive_emissivities().empty());
}

TEST(SceneDescription, TheRefusalOfAnUnbuiltSceneNamesTheEditThatUnbuiltItFirst) {
    SceneDescription scene(kRules);
    add_quad(scene);
    EXPECT_EQ(scene.unbuilt_refusal("Test: build first"), "Test: build first");  // never built: nothing undid a build
    // Stands in for a build: the staged geometry becomes the traced one, then the scene is marked
    // built. Edits after this have a build to undo.
    scene.adopt(scene.staged());
    scene.note_built();
    scene.update_instance_transform(0, kIdentity);
    // The reason is appended in two styles. A text without a final full stop gets a colon and the
    // reason in lower case; one with a full stop, as below, gets a new sentence with a capital and
    // its own full stop.
    EXPECT_EQ(scene.unbuilt_refusal("Test: build first"),
              "Test: build first: an instance was moved after the last build; refit_ias() traces it");
    // Adding an instance replaces the earlier reason, since a refit no longer suffices. The mesh
    // added next does not replace it: among edits that need a build, the first one is named.
    scene.add_instance(0, 1, 0, 0, 1);
    scene.add_mesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, {}, {{0, 1, 2}}, 0);
    EXPECT_EQ(scene.unbuilt_refusal("Scene not built."),
              "Scene not built. An instance was added after the last build.");
    try {
        scene.require_kept_geometry();
        ADD_FAILURE() << "geometry added since the build was kept";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Test: build_reuse_gas() keeps the geometry of the last build, but an instance was "
                               "added after the last build; call build()");
    }
    // A new build drops the recorded reason, so the next edit starts over.
    scene.note_built();
    scene.clear_for_reuse();
    // The temporary vector lives until the end of the full expression, so its pointer is valid for
    // the call.
    scene.set_emitter(0, std::vector<float>{0, 0, 1}.data(), 0);  // read at the next run: no reason of its own
    EXPECT_EQ(scene.unbuilt_refusal("Test: build first"),
              "Test: build first: clear_for_reuse() was called after the last build; set the optics again, then "
              "build_reuse_gas()");
    // clear_for_reuse() keeps the meshes and instances, so the geometry of the last build may
    // still be reused, in contrast to the added instance above.
    EXPECT_NO_THROW(scene.require_kept_geometry());
    // An explicit note takes the place of the reason left by clear_for_reuse().
    scene.note_unbuilt("the last build() failed");
    EXPECT_EQ(scene.unbuilt_refusal("Test: build first"), "Test: build first: the last build() failed");
}

TEST(SceneDescription, AFailedRefitIsNamedUntilAnEditThatNeedsABuild) {
    SceneDescription scene(kRules);
    add_quad(scene);
    // Only the built mark is needed here; no geometry is adopted because the test reads nothing
    // but the reasons.
    scene.note_built();
    scene.update_instance_transform(0, kIdentity);
    scene.note_failed_refit();
    EXPECT_TRUE(scene.unbuilt_by_failed_refit());
    EXPECT_EQ(scene.unbuilt_refusal("Scene not built."),
              "Scene not built. The last refit_ias() failed; refit_ias() or build() traces the scene again.");
    // a refit no longer suffices: the edit is named, and a second failed refit does not hide it
    scene.add_instance(0, 1, 0, 0, 1);
    scene.note_failed_refit();
    EXPECT_FALSE(scene.unbuilt_by_failed_refit());
    EXPECT_EQ(scene.unbuilt_refusal("Test: build first"),
              "Test: build first: an instance was added after the last build");
    // A build clears the failed refit together with the reason.
    scene.note_built();
    EXPECT_FALSE(scene.unbuilt_by_failed_refit());
}

TEST(SceneChangeContract, EveryChangeHasOneRowAndEveryUnbuildingRowSaysWhy) {
    using vorn::backend::SceneRefresh;
    std::size_t k = 0;
    // The counter checks that the rows stand in the order of the enum values, starting at 0
    // without gaps. Comparing addresses checks that the lookup returns the row of this table and
    // not a copy.
    for (const vorn::backend::SceneChangeRule& rule : vorn::backend::scene_change_rules()) {
        EXPECT_EQ(static_cast<std::size_t>(rule.change), k++);
        EXPECT_EQ(&vorn::backend::scene_change_rule(rule.change), &rule);
        EXPECT_NE(std::string(rule.setters), "");
        // These two refresh kinds leave the scene unbuilt and need a text that can be named in a
        // refusal. The other kinds must leave it null.
        const bool unbuilds = rule.refresh == SceneRefresh::rebuild || rule.refresh == SceneRefresh::refit;
        EXPECT_EQ(rule.unbuilt_by != nullptr, unbuilds) << rule.setters;
        // the bounds and the seams follow the instances alone, refreshed by a build or refit_ias
        using vorn::backend::SceneChange;
        const bool geometry = rule.change == SceneChange::meshes || rule.change == SceneChange::instances ||
                              rule.change == SceneChange::instance_transform;
        EXPECT_EQ((rule.stale & vorn::backend::kBounds) != 0, geometry) << rule.setters;
        EXPECT_EQ((rule.stale & vorn::backend::kSeamSet) != 0, geometry) << rule.setters;
        // An implication written as a disjunction: a geometry change must unbuild the scene, while
        // other changes are free to do either.
        EXPECT_TRUE(!geometry || unbuilds) << rule.setters;
    }
}

TEST(SceneDescription, AddedInstancesWidenTheSifTablesInEveryBand) {
    SceneDescription scene(kRules);
    add_quad(scene);  // two primitives
    scene.set_primitive_sif_spectra({1, 2, 3, 4}, 2);  // band-major
    // One instance with two bands, so the value of band 1 is at index 1 until another instance is
    // added.
    scene.set_instance_sif_spectra({5, 6}, 2);
    scene.add_instance(0, 1, 0, 0, 1);
    // The new primitives get zeros at the end of each band, not at the end of the table. Band 1
    // therefore moves from index 2 to index 4; appending four zeros would have handed its values 3
    // and 4 to the new primitives of band 0.
    EXPECT_EQ(scene.primitive_sif_spectra(), (std::vector<float>{1, 2, 0, 0, 3, 4, 0, 0}));
    EXPECT_EQ(scene.instance_sif_spectra(), (std::vector<float>{5, 0, 6, 0}));
    float two[24] = {};
    std::copy(kIdentity, kIdentity + 12, two);
    std::copy(kIdentity, kIdentity + 12, two + 12);
    scene.add_instances_xform(0, two, 2);
    // Two more instances in one batch: eight primitives and four instances per band, with the old
    // values still leading their band.
    EXPECT_EQ(scene.primitive_sif_spectra(), (std::vector<float>{1, 2, 0, 0, 0, 0, 0, 0, 3, 4, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(scene.instance_sif_spectra(), (std::vector<float>{5, 0, 0, 0, 6, 0, 0, 0}));
}

TEST(SceneDescription, ThePrimitiveTableAndBoundsFollowTheInstancesAsTraced) {
    SceneDescription scene(kRules);
    add_quad(scene);
    // Queries the scene again at each use, so the same call shows the state before and after
    // geometry is adopted.
    const auto areas = [&] { return scene.get_primitive_areas(); };
    const std::vector<float> built = areas();
    scene.adopt(scene.staged());
    const std::array<float, 6> box = scene.traced_bounds();
    // Scales by 2 and moves by (5, 0, 1).
    const float doubled[12] = {2, 0, 0, 5, 0, 2, 0, 0, 0, 0, 2, 1};
    scene.update_instance_transform(0, doubled);
    // The edit is staged but not adopted, so areas and bounds must still describe the geometry
    // that rays are traced against.
    EXPECT_EQ(areas(), built);  // traced where it was
    EXPECT_EQ(scene.traced_bounds(), box);
    scene.adopt(scene.staged());
    ASSERT_EQ(areas().size(), built.size());
    // Doubling the lengths multiplies an area by four: each triangle goes from 0.5 to 2.
    for (std::size_t k = 0; k < built.size(); ++k) EXPECT_FLOAT_EQ(areas()[k], 4 * built[k]);
    // Index 2 is the lower z bound. The quad is flat at z = 0, so only the translation of 1
    // remains.
    EXPECT_FLOAT_EQ(scene.traced_bounds()[2], 1.0f);
}

// The source fields hold their band count in their lengths: the count the SIF spectra share stays theirs.
TEST(SceneDescription, SourceFieldGridsFitTheStrideAndLeaveTheBandCount) {
    SceneDescription scene(kRules);
    add_quad(scene);
    scene.set_instance_sif_spectra({1}, 1);
    // The fields carry two values for a single instance with a stride of one cell, hence two
    // bands, while the spectra set above have one. Only the x cell count varies between the calls.
    const auto set = [&](std::int32_t nx) {
        scene.set_instance_sif_source_fields({0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0, 0}, {1, 1, 1}, {nx, 1, 1}, 2, 1,
                                             1, 1);
    };
    EXPECT_THROW(set(2), std::invalid_argument);  // two cells in a grid of stride 1
    // The refused call must not leave part of its arguments stored.
    EXPECT_TRUE(scene.instance_sif_source_fields().grid_dims.empty());
    set(1);
    EXPECT_EQ(scene.instance_sif_source_fields().spatial_cell_stride, 1);
    // Still the band count of the spectra, although the source fields now hold two values.
    EXPECT_EQ(scene.n_sif_bands(), 1);
}

// Every backend takes the bound of the one that aborts on larger values (Embree's, 1.844e18).
TEST(SceneDescription, RaysBeyondTheSharedLimitAreRefused) {
    SceneDescription scene(kRules);
    std::vector<vorn::backend::TraceRay> rays = vorn::backend::make_trace_rays(2);
    // Just under the limit in both signs, on an origin and on a direction, so the bound has to
    // work on magnitudes.
    rays[1].origin[0] = 1.8e18f;
    rays[1].direction[1] = -1.8e18f;
    EXPECT_NO_THROW(scene.validate_trace_rays(rays));
    // Finite as a float but above the limit, so a test for finiteness alone would let it through.
    rays[1].origin[0] = 3e38f;
    try {
        scene.validate_trace_rays(rays);
        ADD_FAILURE() << "a ray past the limit was accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Test: ray 1 needs a finite origin and direction (each component within 1.844e18), t_min >= 0 "
                  "and a finite t_max >= t_min");
    }
    rays[1].origin[0] = 0.0f;
    rays[0].t_max = rays[0].t_min;  // an empty interval is a ray that hits nothing
    EXPECT_NO_THROW(scene.validate_trace_rays(rays));
}

// The range is half open and the result is an absolute ray index; last itself means that no ray in
// the range was unusable.
TEST(SceneDescription, TheFirstUnusableRayOfARangeIsFoundInsideItOnly) {
    SceneDescription scene(kRules);
    constexpr std::size_t n = 23;  // not a multiple of any vector width
    std::vector<float> origins(3 * n, 1.0f);
    std::vector<float> directions(3 * n, -1.0f);
    const auto first_unusable = [&](std::size_t first, std::size_t last, float t_min = 0.0f, float t_max = 1.0f) {
        return scene.first_unusable_trace_ray(origins.data(), directions.data(), first, last, t_min, t_max);
    };
    EXPECT_EQ(first_unusable(0, n), n);
    // One fault of each kind, each in a different component: NaN in the z of ray 21, too large in
    // the y of ray 17, infinite in the x of ray 5.
    directions[3 * 21 + 2] = std::numeric_limits<float>::quiet_NaN();
    origins[3 * 17 + 1] = 2e18f;  // past the shared limit
    directions[3 * 5] = std::numeric_limits<float>::infinity();
    EXPECT_EQ(first_unusable(0, n), 5u);
    EXPECT_EQ(first_unusable(6, n), 17u);
    // The same number as in the next check but with another meaning: here 21 is the end of the
    // range and reports no fault, there it is the faulty ray.
    EXPECT_EQ(first_unusable(18, 21), 21u);  // ray 21 lies outside [18, 21)
    EXPECT_EQ(first_unusable(18, 22), 21u);
    EXPECT_EQ(first_unusable(7, 7), 7u);
    // a bad interval makes every ray of a non-empty range unusable
    EXPECT_EQ(first_unusable(8, 12, -1.0f), 8u);
    EXPECT_EQ(first_unusable(8, 12, 0.0f, std::numeric_limits<float>::infinity()), 8u);
    // An empty range has no ray to blame, so even a bad interval yields last.
    EXPECT_EQ(first_unusable(8, 8, -1.0f), 8u);
}

// A direction counts by where it points: one within the tolerance of unit length is kept bit for bit (so
// unit input traces as it always did), any other finite non-zero one is normalised, and a vector without
// a direction is left for the checks that refuse it.
TEST(UnitDirections, OnlyDirectionsOffUnitLengthAreReplacedByTheirUnitVector) {
    using vorn::backend::unit_directions;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float near_unit = std::sqrt(1.0f + 5e-5f);  // squared length inside the tolerance
    // Five vectors: unit, nearly unit, zero, one with an infinity and one with a NaN. None of them
    // is to be replaced, so the input pointer comes back and the scratch buffer is left untouched.
    const std::vector<float> as_passed = {0.6f, 0, 0.8f, 0, 0, near_unit, 0, 0, 0, inf, 0, 1, nan, 0, 0};
    std::vector<float> scratch;
    EXPECT_EQ(unit_directions(as_passed.data(), 5, scratch), as_passed.data());
    EXPECT_TRUE(scratch.empty());

    // One vector in need of scaling is enough to copy the whole set, which is why the result has
    // all 15 values. The last vector has a squared length of about 1.0004, beyond the tolerance
    // that 1.00005 stays within.
    const std::vector<float> mixed = {0, 0, near_unit, 1.2f, 0, -1.6f, 0, 1e-3f, 0, 0, 0, 0, 0, 0, 1.0f + 2e-4f};
    const float* traced = unit_directions(mixed.data(), 5, scratch);
    ASSERT_EQ(traced, scratch.data());
    ASSERT_EQ(scratch.size(), mixed.size());
    EXPECT_EQ(scratch[2], near_unit);  // within the tolerance: as given
    EXPECT_FLOAT_EQ(scratch[3], 0.6f);
    EXPECT_EQ(scratch[4], 0.0f);
    EXPECT_FLOAT_EQ(scratch[5], -0.8f);
    EXPECT_EQ(scratch[7], 1.0f);  // a short one too
    EXPECT_EQ(scratch[11], 0.0f);  // no direction: unchanged
    EXPECT_EQ(scratch[14], 1.0f);  // just outside the tolerance
    EXPECT_EQ(mixed[4 * 3 + 2], 1.0f + 2e-4f);  // the caller's values stay as they were
}

TEST(SceneDescription, SunDirectionsAreStoredUnitLengthAndZeroOnesRefused) {
    SceneDescription scene(kRules);
    const float long_sun[3] = {0, 0, 2};
    scene.set_emitter(0, long_sun, 0);
    EXPECT_EQ(scene.emitter().direction[2], 1.0f);
    // Length 5, so it is stored as (0.6, 0, 0.8).
    const float slanted[3] = {3, 0, 4};
    scene.update_emitter_direction(slanted);
    EXPECT_FLOAT_EQ(scene.emitter().direction[0], 0.6f);
    EXPECT_FLOAT_EQ(scene.emitter().direction[2], 0.8f);
    // Within the tolerance, so the sky must keep it bit for bit, where the vector of length 2
    // after it becomes exactly 1.
    const float near_unit[3] = {0, 0, std::sqrt(1.0f + 5e-5f)};
    scene.set_hw_sky(2, near_unit);
    EXPECT_EQ(scene.sky().hw_sun_direction[2], near_unit[2]);
    scene.set_hw_sky(2, long_sun);
    EXPECT_EQ(scene.sky().hw_sun_direction[2], 1.0f);
    const float zero[3] = {0, 0, 0};
    try {
        scene.update_emitter_direction(zero);
        ADD_FAILURE() << "a zero sun was accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(std::string(error.what()),
                  "update_emitter_direction: the sun direction must be nonzero with a finite squared length");
    }
    // The 0.6 comes from the slanted direction: the check runs before the stored direction is
    // overwritten.
    EXPECT_FLOAT_EQ(scene.emitter().direction[0], 0.6f);  // a refused edit changes nothing
}

// One footprint for every forward run: the tile wins over any camera, and without either there is none.
TEST(SceneDescription, ForwardFootprintIsTheTileElseTheOrthographicSizeElseRefused) {
    using vorn::backend::forward_footprint;
    // Returns a pair because it compares and prints as one value in the expectations.
    const auto footprint = [](const SceneDescription& scene) {
        const vorn::backend::ForwardFootprint f = forward_footprint(scene);
        return std::pair{f.x, f.y};
    };
    SceneDescription scene(kRules);
    vorn::backend::SensorConfig camera{};
    for (int k = 0; k < 16; k += 5) camera.camera_to_world[k] = 1.0f;
    camera.type = 1;  // a perspective camera keeps whatever orthographic size it was given
    camera.fov = 1.0f;
    camera.ortho_width = 5.0f;
    camera.ortho_height = 6.0f;
    scene.set_sensor(camera);
    EXPECT_EQ(footprint(scene), std::pair(5.0f, 6.0f));
    scene.set_repetitive(0, 10.0f, 20.0f);  // sizes without re-entry still bound the photons
    EXPECT_EQ(footprint(scene), std::pair(10.0f, 20.0f));
    camera.ortho_width = 40.0f;
    scene.set_sensor(camera);
    // The tile wins because it is set, not because it is larger or smaller: 1 x 2 replaces a
    // camera size of 40 x 6, as 10 x 20 replaced 5 x 6.
    scene.set_repetitive(30, 1.0f, 2.0f);
    EXPECT_EQ(vorn::backend::require_forward_footprint(scene).x, 1.0f);
    EXPECT_EQ(vorn::backend::require_flux_footprint(scene).y, 2.0f);

    // A tile of size zero counts as none, so the camera size is used again and the loop can test
    // unusable widths through it.
    scene.set_repetitive(0, 0.0f, 0.0f);
    // 1e-40 is positive but below the smallest normalised float, so a plain test for greater than
    // zero would accept it.
    for (const float side : {0.0f, 1e-40f}) {
        camera.ortho_width = side;
        scene.set_sensor(camera);
        try {
            vorn::backend::require_forward_footprint(scene);
            ADD_FAILURE() << "a footprint " << side << " wide was taken by a forward run";
        } catch (const std::invalid_argument& error) {
            // rfind with start position 0 can match only at the beginning, so this tests a prefix;
            // the rest of the text depends on the width.
            EXPECT_EQ(std::string(error.what()).rfind("the forward run's footprint is ", 0), 0u) << error.what();
            EXPECT_NE(std::string(error.what()).find("call set_sensor with an ortho_w and ortho_h"), std::string::npos);
        }
        try {
            vorn::backend::require_flux_footprint(scene);
            ADD_FAILURE() << "a footprint " << side << " wide was taken by a flux run";
        } catch (const std::invalid_argument& error) {
            // The flux run has its own fixed text for the same condition, so it can be compared in
            // full.
            EXPECT_EQ(std::string(error.what()), "flux scene extent must be at least the minimum normalized float");
        }
    }
}

// Boxes hold their points wherever they lie (coordinates beyond 1e30 included), contain nothing without
// points, and a moved box holds the moved points, a mirrored and scaled transform included.
TEST(SceneBoxes, ABoxHoldsItsPointsAndAMovedBoxTheMovedPoints) {
    const float far[6] = {2e30f, -3e30f, 1.0f, 2.5e30f, -2e30f, 1.0f};
    EXPECT_EQ(vorn::backend::points_box(far, 2), (std::array<float, 6>{2e30f, -3e30f, 1.0f, 2.5e30f, -2e30f, 1.0f}));
    // Without points the lower bounds stay above the upper ones. Such a box contains nothing,
    // unlike a box of zeros, which would contain the origin.
    const std::array<float, 6> empty = vorn::backend::points_box(far, 0);
    for (int c = 0; c < 3; ++c) EXPECT_GT(empty[c], empty[3 + c]);

    const float points[12] = {0, 0, 0, 1, 2, 3, -1, 0.5f, 2, 0.25f, -2, 1};
    // Maps to (1 - 2x, 3z - 1, 0.5y + 2). With x in [-1, 1], y in [-2, 2] and z in [0, 3] the
    // world box is [-1, 3] x [-1, 8] x [1, 3]. The negative factor swaps the ends of x, so the
    // bounds have to be sorted after the transform.
    const float m[12] = {-2, 0, 0, 1, 0, 0, 3, -1, 0, 0.5f, 0, 2};  // mirrors x, swaps y and z
    std::array<double, 6> box{};
    const std::array<float, 6> object = vorn::backend::points_box(points, 4);
    std::copy(object.begin(), object.end(), box.begin());
    const std::array<double, 6> world = vorn::backend::world_box(box, m);
    for (int k = 0; k < 4; ++k) {
        float moved[3];
        vorn::backend::transform_point(m, points + 3 * k, moved);
        for (int c = 0; c < 3; ++c) {
            // No slack is allowed: a point that rounds to just outside its box would fail.
            EXPECT_GE(moved[c], world[c]);
            EXPECT_LE(moved[c], world[3 + c]);
        }
    }
    // Exact equality works because these values are all representable in binary.
    EXPECT_EQ(world, (std::array<double, 6>{-1.0, -1.0, 1.0, 3.0, 8.0, 3.0}));
}

}  // namespace

// A mesh's facts hold its open and misoriented welded edges, which the closed-mesh checks and the ground
// survey's sheets both read: corners are joined by position, whatever their indices. An edge one triangle
// holds runs one way only: it is misoriented too.
TEST(MeshFacts, OpenEdgesAreTheWeldedEdgesAnOddNumberOfTrianglesHold) {
    using Vertices = std::vector<std::array<float, 3>>;
    using Triangles = std::vector<std::array<std::int32_t, 3>>;
    // The index of a corner is x + 2y + 4z, which helps to read the triangles: the pairs below are
    // the faces z = 0, z = 1, y = 0, y = 1, x = 0 and x = 1.
    const Vertices corners{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}};
    const Triangles cube{{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                         {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
    Triangles flipped = cube;
    // Swapping two corners reverses triangle 3. Its three edges now run the same way as in their
    // neighbours: three misoriented edges, none of them open.
    std::swap(flipped[3][1], flipped[3][2]);
    struct Case {
        const char* name;
        Vertices vertices;
        Triangles triangles;
        // Expected counts. For the split quad, joining by position makes the diagonal a shared
        // edge, which leaves the four outer edges and one sheet; joining by index would give six
        // open edges and two sheets.
        std::size_t open, misoriented, sheets;
    };
    const std::vector<Case> cases{
        {"a quad whose halves repeat their shared corners", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 0, 0}, {1, 1, 0}, {0, 1, 0}},
         {{0, 1, 2}, {3, 4, 5}}, 4, 4, 1},
        {"two quads apart", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {3, 0, 0}, {4, 0, 0}, {4, 1, 0}, {3, 1, 0}},
         {{0, 1, 2}, {0, 2, 3}, {4, 5, 6}, {4, 6, 7}}, 8, 8, 2},
        {"a closed cube", corners, cube, 0, 0, 1},
        {"the cube with a face left out", corners, Triangles(cube.begin() + 2, cube.end()), 4, 4, 1},
        {"the cube with a triangle wound the other way", corners, flipped, 0, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const vorn::backend::HostMesh mesh(c.vertices, {}, c.triangles, 0);
        EXPECT_EQ(mesh.facts.open_edges.size(), c.open);
        EXPECT_EQ(mesh.facts.misoriented, c.misoriented);
        EXPECT_EQ(vorn::backend::welded_edges(mesh).open, c.open);
        // Closedness looks at open edges alone: the cube with a reversed triangle still counts as
        // closed.
        EXPECT_EQ(vorn::backend::closed_mesh(mesh), c.open == 0);
        const vorn::backend::MeshSurvey survey = vorn::backend::survey_mesh(mesh);
        EXPECT_EQ(survey.sheets, c.sheets);
        // Checked before the loops, which index this array.
        ASSERT_EQ(survey.open_edges.size(), c.open);
        // each open edge once, between two corners of the mesh's outline: of one triangle of its sheet
        for (std::uint32_t s = 0; s < survey.sheets; ++s) {
            // The edges are grouped by sheet: sheet s owns the range from edge_first[s] up to
            // edge_first[s + 1], so the offsets have one entry more than there are sheets.
            for (std::uint32_t k = survey.edge_first[s]; k < survey.edge_first[s + 1]; ++k) {
                const std::array<std::int32_t, 2>& e = survey.open_edges[k];
                // The two ends must be corner indices of one and the same triangle, and that
                // triangle must belong to sheet s. In the split quad, where a position has two
                // indices, this rejects an edge that mixes the copies. The triangle's index is its
                // distance from the start of the array, which works because t refers to the
                // element itself.
                const bool held = std::any_of(c.triangles.begin(), c.triangles.end(), [&](const auto& t) {
                    return std::count(t.begin(), t.end(), e[0]) == 1 && std::count(t.begin(), t.end(), e[1]) == 1 &&
                           survey.sheet_of_triangle[static_cast<std::size_t>(&t - c.triangles.data())] == s;
                });
                EXPECT_TRUE(held) << "edge " << e[0] << "-" << e[1];
            }
        }
    }
}
