// The OptiX scene description on the host: the shared description under the OptiX rules (mesh and
// instance checks, band limit, spectral updates, sky and radiance modes, overrides and their messages),
// the per-primitive tables a build makes, and the failure form of the scene manager's device memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "core/argument_rules.h"
#include "core/scene_description.h"
#include "device_absence.h"
#include "optix/device_memory.h"
#include "optix/primitive_tables.h"
#include "optix/optix_scene_manager.h"

namespace {

using vorn::kOptixSceneRules;
using vorn::backend::SceneDescription;
using vorn::optix::PrimitiveTables;

using Float3 = std::array<float, 3>;
using Index3 = std::array<std::int32_t, 3>;

// Three rows of four values, row by row: the diagonal sits at 0, 5 and 10, and the translation at
// 3, 7 and 11. The tests below that poke single elements rely on this layout.
const float kIdentity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};

// The exception `call` throws must be exactly of type E and carry `message`.
template <class E>
void expect_error(const std::function<void()>& call, const std::string& message) {
    // ADD_FAILURE only records the failure, so a call that returns normally is reported here and
    // the test goes on. An exception that does not derive from std::exception is not caught and
    // reaches the test framework.
    try {
        call();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const std::exception& error) {
        // typeid on a reference to a polymorphic object gives the type that was really thrown. A
        // plain catch of the base would accept std::out_of_range where std::logic_error was asked
        // for; this comparison does not.
        EXPECT_EQ(typeid(error), typeid(E)) << error.what();
        EXPECT_EQ(std::string(error.what()), message);
    }
}

// Repeats one valid triangle `count` times over three vertices, since the callers care about how
// many triangles a mesh has and not about their shape. The result is the id of the new mesh, which
// counts up from 0 in the order of the calls.
std::int32_t add_triangles(SceneDescription& scene, std::int32_t count, std::int32_t material_id = 0) {
    std::vector<Index3> triangles(static_cast<std::size_t>(count), Index3{0, 1, 2});
    return scene.add_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, triangles, material_id);
}

// Two instances of a 2-triangle mesh and one of a 3-triangle mesh: 7 primitives.
void seven_primitives(SceneDescription& scene) {
    // The order matters: these calls make mesh 0 and mesh 1, which the instances below name by id.
    // The primitive ranges are then [0, 2), [2, 4) and [4, 7).
    add_triangles(scene, 2, 4);
    add_triangles(scene, 3, 9);
    scene.add_instance(0, 0, 0, 0, 1);
    scene.add_instance(0, 0, 0, 1, 1);
    scene.add_instance(1, 0, 0, 2, 1);
}

// The order of the checks is visible in the messages. The second case has both a wrong normal
// count and no triangle, and the triangle message wins, so normals are looked at after the two
// emptiness checks. The last case has two good triangles before the bad one, so the reported index
// 2 is the position in the list, and its index -1 shows that negative indices are refused as well
// as too large ones.
TEST(OptixSceneDescription, MeshChecksReportTheFirstFailureAndStoreNothing) {
    struct Case {
        std::vector<Float3> vertices;
        std::vector<Float3> normals;
        std::vector<Index3> triangles;
        const char* message;
    };
    const std::vector<Float3> three = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const std::vector<Case> cases = {
        {{}, {}, {}, "mesh must contain at least one vertex"},
        {three, {{0, 0, 1}}, {}, "mesh must contain at least one triangle"},
        {three, {{0, 0, 1}}, {{0, 1, 2}}, "mesh normals must be empty or have one entry per vertex"},
        {three, {}, {{0, 1, 3}}, "mesh triangle 0 references a vertex outside the vertex buffer"},
        {three, {}, {{0, 1, 2}, {2, 1, 0}, {0, -1, 2}}, "mesh triangle 2 references a vertex outside the vertex buffer"},
    };
    SceneDescription scene(kOptixSceneRules);
    for (const Case& c : cases) {
        expect_error<std::invalid_argument>([&] { scene.add_mesh(c.vertices, c.normals, c.triangles, 0); }, c.message);
    }
    // Five refusals must leave no half-stored mesh. The next good call then gets id 0, so a
    // refused mesh uses up no id either. Its normals are the vertex positions, one of them a zero
    // vector: the count is checked here, not the length.
    EXPECT_FALSE(scene.has_meshes());
    EXPECT_EQ(scene.add_mesh(three, three, {{0, 1, 2}}, 0), 0);
}

TEST(OptixSceneDescription, InstancesAndTheirIds) {
    SceneDescription scene(kOptixSceneRules);
    add_triangles(scene, 1);
    EXPECT_EQ(scene.add_instance(0, 0, 0, 0, 1), 0);
    for (int k = 0; k < 12; ++k) EXPECT_EQ(scene.instances()[0].transform[k], kIdentity[k]);
    EXPECT_EQ(scene.add_instance(0, 0, 0, 0, 1), 1);
    // Mesh 5 does not exist and the pointer is null, yet a count of 0 throws nothing. The value
    // returned is the id the next instance will get, as the batch of three below confirms by
    // returning 2 again.
    EXPECT_EQ(scene.add_instances_xform(5, nullptr, 0), 2);  // an empty batch looks at nothing
    // Three transforms of 12 floats lie back to back. Only the x translation of each is set, to
    // 10, 11 and 12, so each instance can be told apart. Instance 4 is the third of the batch and
    // must hold 12.
    float three[36] = {};
    for (int row = 0; row < 3; ++row) three[12 * row + 3] = static_cast<float>(row + 10);
    EXPECT_EQ(scene.add_instances_xform(0, three, 3), 2);
    EXPECT_EQ(scene.instances()[4].transform[3], 12.0f);
    expect_error<std::out_of_range>([&] { scene.add_instance(5, 0, 0, 0, 1); }, "instance mesh id 5 is outside [0, 1)");
    expect_error<std::invalid_argument>([&] { scene.add_instance_xform(0, nullptr); },
                                        "instance transform must not be null");
    expect_error<std::invalid_argument>([&] { scene.add_instances_xform(0, nullptr, 2); },
                                        "instance transforms must not be null");
    // These ids sit just outside both ends of the half-open range [0, 5): -1 is the last bad id
    // below it and 5, the instance count, the first above it.
    for (const std::int32_t id : {-1, 5}) {
        expect_error<std::out_of_range>([&] { scene.update_instance_transform(id, kIdentity); },
                                        "update_instance_transform: instance id " + std::to_string(id) +
                                            " is outside [0, 5)");
    }
    EXPECT_EQ(scene.num_instances(), 5);
}

// The limit is inclusive, so 128 passes and 129 does not. The two refusals differ in type: too
// many bands is a std::runtime_error, a negative count a std::invalid_argument. After either, the
// count stays at the last accepted value until clear_for_reuse sets it back to 0.
TEST(OptixSceneDescription, BandCountStartsAtZeroAndStopsAt128) {
    SceneDescription scene(kOptixSceneRules);
    EXPECT_EQ(scene.n_bands(), 0);
    scene.set_num_bands(128);
    EXPECT_EQ(scene.n_bands(), 128);
    expect_error<std::runtime_error>(
        [&] { scene.set_num_bands(129); },
        "num_bands=129 exceeds GPU limit of 128. Use spectral batching to simulate more bands.");
    expect_error<std::invalid_argument>([&] { scene.set_num_bands(-1); },
                                        "set_num_bands: the band count must not be negative");
    EXPECT_EQ(scene.n_bands(), 128);
    scene.clear_for_reuse();
    EXPECT_EQ(scene.n_bands(), 0);
}

TEST(OptixSceneDescription, SpectralUpdatesNeedAnUploadedTableAndStayInsideIt) {
    const char* kNoTable = "update_spectral_params: there is no spectral table to update; call upload_spectral_params first";
    SceneDescription scene(kOptixSceneRules);
    expect_error<std::runtime_error>([&] { scene.update_spectral_params(0, {1.0f}); }, kNoTable);
    scene.upload_spectral_params({0, 1, 2, 3});
    // Two values at offset 2 end exactly at the table's size of 4 and are accepted. Offset 3 would
    // end at 5, and offset -1 starts before the table; both are refused without writing the part
    // that would have fit.
    scene.update_spectral_params(2, {7, 8});
    EXPECT_EQ(scene.spectral_params(), (std::vector<float>{0, 1, 7, 8}));
    for (const std::int32_t offset : {3, -1}) {
        expect_error<std::out_of_range>([&] { scene.update_spectral_params(offset, {5, 6}); },
                                        "update_spectral_params: offset and values reach outside the spectral table");
    }
    EXPECT_EQ(scene.spectral_params(), (std::vector<float>{0, 1, 7, 8}));
    scene.clear_for_reuse();
    // The values are empty, so nothing would be written, but the call still throws: whether a
    // table exists is checked before the length of the update counts for anything.
    expect_error<std::runtime_error>([&] { scene.update_spectral_params(0, {}); }, kNoTable);
}

TEST(OptixSceneDescription, SkyTransitions) {
    SceneDescription scene(kOptixSceneRules);
    const float up[3] = {0, 0, 1};
    // An offset of -1 means that kind of sky is absent. The isotropic and the directional sky can
    // be set together, while the hw sky excludes both: setting it clears the two offsets, and
    // set_sky clears it in turn.
    scene.set_sky(3);
    scene.set_directional_sky(7);  // keeps the isotropic sky
    EXPECT_EQ(scene.sky().sky_spectral_offset, 3);
    EXPECT_EQ(scene.sky().directional_sky_offset, 7);
    const float sun[3] = {0.6f, 0, 0.8f};
    scene.set_hw_sky(5, sun);  // removes both, a unit sun stored as given
    EXPECT_EQ(scene.sky().sky_spectral_offset, -1);
    EXPECT_EQ(scene.sky().directional_sky_offset, -1);
    EXPECT_EQ(scene.sky().hw_sky_offset, 5);
    EXPECT_EQ(scene.sky().hw_sun_direction[2], 0.8f);
    // A zero vector gives no direction to the sun. The call must fail before it stores anything,
    // so the offset is still 5 afterwards and not the 6 that was passed.
    const float zero_sun[3] = {0, 0, 0};
    EXPECT_THROW(scene.set_hw_sky(6, zero_sun), std::invalid_argument);
    EXPECT_EQ(scene.sky().hw_sky_offset, 5);
    scene.set_sky(3);
    EXPECT_EQ(scene.sky().hw_sky_offset, -1);
    scene.set_hw_sky(5, up);
    scene.clear_for_reuse();
    EXPECT_EQ(scene.sky().hw_sky_offset, -1);
    EXPECT_EQ(scene.sky().hw_sun_direction[0], 0.0f);
}

TEST(OptixSceneDescription, RadianceModeTransitions) {
    SceneDescription scene(kOptixSceneRules);
    // Mode 0 is neither, 1 is thermal and 2 is SIF-only. When both are switched on, SIF-only wins,
    // but the thermal setting is kept underneath: switching SIF-only off gives 1 if thermal is
    // still on and 0 if it is not. Each step below checks one such change.
    EXPECT_EQ(scene.radiance_mode(), 0);
    scene.set_thermal_mode(true, {10000.0f});
    EXPECT_EQ(scene.radiance_mode(), 1);
    scene.set_sif_only_mode(true);
    EXPECT_EQ(scene.radiance_mode(), 2);
    scene.set_thermal_mode(false, {});  // SIF-only stays
    EXPECT_EQ(scene.radiance_mode(), 2);
    scene.set_thermal_mode(true, {10000.0f});
    scene.set_sif_only_mode(false);  // back to thermal
    EXPECT_EQ(scene.radiance_mode(), 1);
    scene.set_thermal_mode(false, {});
    EXPECT_EQ(scene.radiance_mode(), 0);
    scene.set_sif_only_mode(true);
    scene.set_sif_only_mode(false);
    EXPECT_EQ(scene.radiance_mode(), 0);
    // Both modes are on before the clear, so the checks below show that clear_for_reuse resets
    // each flag and the wavelengths, and not just the mode number that SIF-only decides.
    scene.set_thermal_mode(true, {8000.0f, 9000.0f});
    scene.set_sif_only_mode(true);
    scene.clear_for_reuse();
    EXPECT_EQ(scene.radiance_mode(), 0);
    EXPECT_FALSE(scene.thermal_mode());
    EXPECT_FALSE(scene.sif_only_mode());
    EXPECT_TRUE(scene.band_wavelengths().empty());
}

TEST(OptixSceneDescription, PrimitiveOverrideLengthsAndMessages) {
    SceneDescription scene(kOptixSceneRules);
    scene.set_primitive_temperatures({});  // no primitives, no values
    scene.set_primitive_emissivities({});
    add_triangles(scene, 2);
    scene.add_instance(0, 0, 0, 0, 1);
    scene.add_instance(0, 0, 0, 1, 1);
    // Two instances of a mesh with two triangles make 4 primitives, and each per-primitive array
    // must have that length. Spectra need bands times primitives, so 2 bands take 8 values, and
    // instance spectra need bands times instances, so 4 bands also take 8. The refused calls below
    // miss these lengths by being too short or too long.
    scene.set_primitive_temperatures({300, 301, 302, 303});
    expect_error<std::invalid_argument>([&] { scene.set_primitive_temperatures({1, 2, 3}); },
                                        "set_primitive_temperatures: array length 3 does not match n_primitives() = 4");
    expect_error<std::invalid_argument>([&] { scene.set_primitive_emissivities(std::vector<float>(5)); },
                                        "set_primitive_emissivities: array length 5 does not match n_primitives() = 4");
    expect_error<std::invalid_argument>(
        [&] { scene.set_primitive_sif_spectra(std::vector<float>(10), 2); },
        "set_primitive_sif_spectra: array length 10 != n_sif_bands * n_primitives = 2 * 4 = 8");
    expect_error<std::invalid_argument>([&] { scene.set_primitive_sif_spectra({}, 0); },
                                        "set_primitive_sif_spectra: n_sif_bands must be positive");
    expect_error<std::invalid_argument>([&] { scene.set_instance_sif_spectra(std::vector<float>(6), 4); },
                                        "set_instance_sif_spectra: array length 6 != n_sif_bands * num_instances = 8");
    expect_error<std::invalid_argument>(
        [&] { scene.set_instance_turbid_thermal_state({300, 300}, {290}, {1, 1}, {1, 1}); },
        "set_instance_turbid_thermal_state: every array length must equal num_instances()");
    // refused calls change nothing
    EXPECT_EQ(scene.primitive_temperatures(), (std::vector<float>{300, 301, 302, 303}));
    EXPECT_TRUE(scene.primitive_emissivities().empty());
    EXPECT_EQ(scene.n_sif_bands(), 0);
    EXPECT_TRUE(scene.instance_turbid_thermal_state().emissivity.empty());

    // Twelve values are 3 bands for 4 primitives; the four values of the next call are 2 bands for
    // 2 instances. The second call overwrites the band count of the first.
    scene.set_primitive_sif_spectra(std::vector<float>(12), 3);
    scene.set_instance_sif_spectra(std::vector<float>(4), 2);
    EXPECT_EQ(scene.n_sif_bands(), 2);  // one band count for both, the last set
    scene.clear_instance_sif_spectra();  // as on every backend: the count was the instance spectra's
    EXPECT_EQ(scene.n_sif_bands(), 0);
    scene.set_primitive_sif_spectra(std::vector<float>(12), 3);
    scene.clear_primitive_sif_spectra();
    EXPECT_EQ(scene.n_sif_bands(), 0);
    scene.set_primitive_emissivities({0.9f, 0.9f, 0.9f, 0.9f});
    scene.clear_primitive_emissivities();
    EXPECT_TRUE(scene.primitive_emissivities().empty());
}

// Returns a call that sets the source fields with array lengths worked out from the arguments, so
// a test can spoil one argument and keep the rest consistent. A `spatial_length` of 0 stands for
// the correct length; another value replaces it. The instance count is read now, not when the call
// runs, so instances must be added before.
std::function<void()> source_fields(SceneDescription& scene, std::vector<std::int32_t> grid, std::int32_t stride,
                                    std::int32_t theta = 2, std::uint64_t spatial_length = 0) {
    const auto h = static_cast<std::uint64_t>(scene.num_instances());
    const std::uint64_t bands = 1;
    const auto s = static_cast<std::uint64_t>(stride);
    const std::uint64_t o = static_cast<std::uint64_t>(theta) * 3;
    // The scene is captured by reference and must outlive the returned call; the sizes are copies.
    // With one instance, stride 8 and 2 x 3 orientation bins there are 8 spatial, 6 orientation
    // and 48 joint values.
    return [&scene, grid, stride, theta, spatial = spatial_length ? spatial_length : bands * s * h, o, h, s] {
        scene.set_instance_sif_source_fields(std::vector<float>(spatial), std::vector<float>(o * h),
                                             std::vector<float>(o * s * h), std::vector<float>(o * s * h),
                                             std::vector<float>(3 * h), std::vector<float>(3 * h, 1.0f), grid, 1,
                                             stride, theta, 3);
    };
}

TEST(OptixSceneDescription, ARefusedSifSourceFieldCallKeepsTheFieldsSet) {
    SceneDescription scene(kOptixSceneRules);
    add_triangles(scene, 1);
    scene.add_instance(0, 0, 0, 0, 1);
    source_fields(scene, {2, 2, 2}, 8)();
    EXPECT_EQ(scene.instance_sif_source_fields().spatial_cell_stride, 8);
    EXPECT_EQ(scene.n_sif_bands(), 0);  // the fields' band count is not the scene's
    struct Case {
        std::function<void()> call;
        const char* message;
    };
    // Each case breaks one rule: no theta bins, 5 spatial values where 8 are needed, a grid
    // without its z count, a 2 x 2 x 2 grid of 8 cells in a stride of 7, and an axis of 0 cells.
    // For the stride of 7 the arrays are sized to match, so only the grid check can fail.
    const std::vector<Case> cases = {
        {source_fields(scene, {2, 2, 2}, 8, 0),
         "set_instance_sif_source_fields: orientation_theta_bins = 0 lies outside [1, 2147483647]; give the zenith "
         "bins of the orientation spectra, at least 1"},
        {source_fields(scene, {2, 2, 2}, 8, 2, 5),
         "set_instance_sif_source_fields: spatial_spectra holds 5 values, not n_sif_bands * spatial_cell_stride * "
         "num_instances = 1 * 8 * 1 = 8; give one value per cell, band and instance"},
        {source_fields(scene, {2, 2}, 8),
         "set_instance_sif_source_fields: grid_dims holds 2 values, not 3 * num_instances = 3 * 1 = 3; give x, y "
         "and z of each instance"},
        {source_fields(scene, {2, 2, 2}, 7),
         "set_instance_sif_source_fields: grid_dims of instance 0 = (2, 2, 2); give each instance's cells along x, "
         "y and z, at least 1 each and at most spatial_cell_stride = 7 in all"},
        {source_fields(scene, {2, 0, 2}, 8),
         "set_instance_sif_source_fields: grid_dims of instance 0 = (2, 0, 2); give each instance's cells along x, "
         "y and z, at least 1 each and at most spatial_cell_stride = 8 in all"},
    };
    for (const Case& c : cases) {
        // Valid fields are set again before each case, so every refusal starts from the same
        // state. `before` is a copy and cannot change along with the scene.
        source_fields(scene, {2, 2, 2}, 8)();
        const vorn::backend::InstanceSifSourceFields before = scene.instance_sif_source_fields();
        expect_error<std::invalid_argument>(c.call, c.message);
        EXPECT_EQ(scene.instance_sif_source_fields().spatial_cell_stride, 8);
        EXPECT_EQ(scene.instance_sif_source_fields().joint_spectra, before.joint_spectra);
        EXPECT_EQ(scene.instance_sif_source_fields().grid_dims, before.grid_dims);
    }
}

TEST(OptixPrimitiveTables, OffsetsCountEachInstancesTriangles) {
    SceneDescription scene(kOptixSceneRules);
    seven_primitives(scene);
    // There is one entry more than there are instances: entry i is the first primitive of instance
    // i, and the last entry is the total. An empty scene therefore gives a single 0 and not an
    // empty list.
    EXPECT_EQ(vorn::optix::compute_instance_primitive_offsets(scene), (std::vector<std::uint32_t>{0, 2, 4, 7}));
    EXPECT_EQ(scene.n_primitives(), 7);
    EXPECT_EQ(vorn::optix::compute_instance_primitive_offsets(SceneDescription(kOptixSceneRules)),
              (std::vector<std::uint32_t>{0}));
}

// The OptiX getters read the description's one table: areas and normals as its instances place them.
TEST(OptixPrimitiveTables, AreasAndNormalsFollowMirroredAndScaledTransforms) {
    SceneDescription scene(kOptixSceneRules);
    scene.add_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {2, 0, 0}}, {}, {{0, 1, 2}, {0, 1, 3}}, 0);  // second: no area
    const float mirror_x[12] = {-1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    const float scaled[12] = {2, 0, 0, 5, 0, 3, 0, 0, 0, 0, 1, 1};
    scene.add_instance_xform(0, kIdentity);
    scene.add_instance_xform(0, mirror_x);
    scene.add_instance_xform(0, scaled);
    // Values run instance by instance, and within an instance by triangle. The first triangle has
    // area 0.5; mirroring keeps it, and scaling by 2 in x and 3 in y makes it 3. The second
    // triangle's corners lie on one line, so its area is 0 under each transform.
    EXPECT_EQ(scene.get_primitive_areas(), (std::vector<float>{0.5f, 0.0f, 0.5f, 0.0f, 3.0f, 0.0f}));
    std::vector<Float3> normals;
    for (const vorn::backend::PrimitiveRecord& record : scene.build_primitive_table()) {
        normals.push_back({record.normal[0], record.normal[1], record.normal[2]});
    }
    // Mirroring x reverses the winding, so the first triangle's normal flips to -z in the second
    // instance. A triangle without area has no direction of its own and gets (0, 0, 1) instead of
    // the NaN that normalizing a zero vector would give.
    const std::vector<Float3> expected = {{0, 0, 1}, {0, 0, 1}, {0, 0, -1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
    EXPECT_EQ(normals, expected);
}

TEST(OptixPrimitiveTables, BuildsMakeWhatTheSwitchAndModesAskFor) {
    SceneDescription scene(kOptixSceneRules);
    seven_primitives(scene);
    PrimitiveTables tables;
    EXPECT_FALSE(tables.populate_primitive_soa());
    // The second argument says whether a mode needs the tables, the optional third whether this is
    // a refit. The result tells whether tables exist afterwards. The geometry part depends on the
    // switch alone; offsets and ids are made when either the switch or the mode asks for them.
    EXPECT_FALSE(tables.refresh(scene, false));  // neither switch nor mode: no tables
    EXPECT_TRUE(tables.instance_primitive_offsets().empty());
    EXPECT_FALSE(tables.ids_made());
    EXPECT_FALSE(tables.geometry_made());

    EXPECT_TRUE(tables.refresh(scene, true));  // thermal or SIF-only: offsets and material ids only
    EXPECT_EQ(tables.instance_primitive_offsets(), (std::vector<std::uint32_t>{0, 2, 4, 7}));
    EXPECT_TRUE(tables.ids_made());
    EXPECT_FALSE(tables.geometry_made());

    tables.set_populate_primitive_soa(true);
    EXPECT_FALSE(tables.geometry_made());  // from the next build on
    EXPECT_TRUE(tables.refresh(scene, false));
    EXPECT_TRUE(tables.geometry_made());

    // A refit reads the switch as the build did.
    tables.set_populate_primitive_soa(false);
    EXPECT_TRUE(tables.refresh(scene, false, true));
    EXPECT_TRUE(tables.geometry_made());
    // A full build reads the switch afresh. It is off now, so the mode alone keeps the ids and the
    // geometry goes; the next build, with neither, drops the offsets too.
    EXPECT_TRUE(tables.refresh(scene, true));
    EXPECT_TRUE(tables.ids_made());
    EXPECT_FALSE(tables.geometry_made());
    EXPECT_FALSE(tables.refresh(scene, false));
    EXPECT_TRUE(tables.instance_primitive_offsets().empty());
    tables.set_populate_primitive_soa(true);
    EXPECT_FALSE(tables.refresh(scene, false, true));  // a refit after a build without the switch makes none
    EXPECT_FALSE(tables.ids_made());

    // Instances added after a build: the device offsets stay those of the build, the scene counts them.
    EXPECT_TRUE(tables.refresh(scene, false));
    // The added instance has mesh 1 with 3 triangles, so the scene counts 7 + 3 = 10 while the
    // tables still end at 7 until they are refreshed.
    scene.add_instance(1, 0, 0, 0, 1);
    EXPECT_EQ(tables.instance_primitive_offsets().back(), 7u);
    EXPECT_EQ(scene.n_primitives(), 10);
}

// Bad input that a backend once stored or answered with NaN, zeros or sky: the OptiX description
// refuses it as the others do and keeps what it held.
TEST(OptixSceneDescription, BadInputIsRefusedAndChangesNothing) {
    SceneDescription scene(kOptixSceneRules);
    add_triangles(scene, 1);
    scene.add_instance(0, 0, 0, 0, 1);
    vorn::backend::SensorConfig sensor;
    sensor.width = sensor.height = 8;
    sensor.ortho_width = sensor.ortho_height = 1.0f;
    // Steps of 5 through a 4 x 4 matrix hit elements 0, 5, 10 and 15, which makes the identity.
    // The sensor and the tiling set here are the held state that the refused calls must not
    // disturb.
    for (int k = 0; k < 16; k += 5) sensor.camera_to_world[k] = 1.0f;
    scene.set_sensor(sensor);
    scene.set_repetitive(2, 1.0f, 1.0f);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    float non_finite[12];
    std::copy(kIdentity, kIdentity + 12, non_finite);
    non_finite[5] = nan;
    // Each sensor case starts from a copy of the good sensor and changes only the fields under
    // test, so the expected message can come from nothing else. The checks depend on the type:
    // type 0 needs both ortho sizes, type 1 needs a field of view.
    const auto with = [&](auto change) {
        vorn::backend::SensorConfig bad = sensor;
        change(bad);
        return bad;
    };
    using Check = std::pair<std::function<void()>, std::string>;
    const std::vector<Check> checks = {
        {[&] { scene.add_instance(0, 0, 0, 0, nan); }, "add_instance: scale must be finite and non-zero"},
        {[&] { scene.add_instance(0, 0, 0, 0, 0.0f); }, "add_instance: scale must be finite and non-zero"},
        {[&] { scene.add_instance(0, inf, 0, 0, 1); }, "add_instance: x, y and z must be finite"},
        {[&] { scene.add_instance_xform(0, non_finite); }, "add_instance_xform: the transform must hold finite values"},
        {[&] { scene.update_instance_transform(0, non_finite); },
         "update_instance_transform: the transform must hold finite values"},
        {[&] { scene.set_num_bands(-1); }, "set_num_bands: the band count must not be negative"},
        {[&] { scene.set_sensor(with([&](auto& s) { s.ortho_width = nan; })); },
         "set_sensor: ortho_w must be finite and positive for sensor type 0"},
        {[&] { scene.set_sensor(with([&](auto& s) { s.ortho_height = 0.0f; })); },
         "set_sensor: ortho_h must be finite and positive for sensor type 0"},
        {[&] { scene.set_sensor(with([&](auto& s) { s.type = 1, s.fov = 0.0f; })); },
         "set_sensor: fov must be finite and positive for sensor type 1"},
        {[&] { scene.set_sensor(with([&](auto& s) { s.camera_to_world[3] = nan; })); },
         "set_sensor: the camera transform must hold finite values"},
        {[&] { scene.set_repetitive(3, 0.0f, 10.0f); }, "set_repetitive: scene_x_size must be finite and positive"},
        {[&] { scene.set_repetitive(3, 10.0f, inf); }, "set_repetitive: scene_y_size must be finite and positive"},
        {[&] { scene.set_repetitive(-1, 10.0f, 10.0f); },
         vorn::core::argument_refusal(vorn::core::argument_rule(vorn::core::Argument::tile_repetitions), -1)},
    };
    // The lambdas run only here, one after another on the same scene, so a refused call that left
    // something behind would show in the checks below: transform element 5 must still be 1 and not
    // NaN, and the tiling must still be 2 repetitions of size 1.
    for (const Check& check : checks) expect_error<std::invalid_argument>(check.first, check.second);
    EXPECT_EQ(scene.num_instances(), 1);
    EXPECT_EQ(scene.instances()[0].transform[5], 1.0f);
    EXPECT_EQ(scene.sensor().ortho_width, 1.0f);
    EXPECT_EQ(scene.sensor().camera_to_world[3], 0.0f);
    EXPECT_EQ(scene.repetitive().num_repetitions, 2);
    EXPECT_EQ(scene.repetitive().scene_x_size, 1.0f);

    // rays: a NaN component, a negative t_min, a non-finite t_max, t_max below t_min
    for (const auto& change : std::vector<std::function<void(vorn::backend::TraceRay&)>>{
             [&](auto& r) { r.origin[1] = nan; }, [&](auto& r) { r.direction[2] = inf; },
             [](auto& r) { r.t_min = -1.0f; }, [&](auto& r) { r.t_max = nan; }, [&](auto& r) { r.t_max = inf; },
             [](auto& r) { r.t_min = 2.0f, r.t_max = 1.0f; }}) {
        // Only the second ray is spoiled, so a check that looked at the first ray alone would miss
        // it. Resetting that ray to its defaults must then pass, which ties the refusal to the one
        // change made.
        std::vector<vorn::backend::TraceRay> rays(2);
        change(rays[1]);
        EXPECT_THROW(scene.validate_trace_rays(rays), std::invalid_argument);
        rays[1] = {};
        EXPECT_NO_THROW(scene.validate_trace_rays(rays));
    }
}

TEST(OptixDeviceMemory, FailuresNameTheirOperationAndBuffer) {
    // The test needs a machine where allocation is sure to fail, so it skips when a device is
    // present. The cause obtained here is expected at the end of the message, after the name of
    // the operation that failed.
    const auto cause = vorn_test::absent_device_cause();
    if (!cause) GTEST_SKIP() << "this machine has a CUDA device";
    vorn::optix::DeviceMemory memory;
    expect_error<std::runtime_error>([&] { memory.replace(std::vector<float>{1, 2}, "spectral alloc", "spectral upload"); },
                                     "CUDA: spectral alloc - " + *cause);
    EXPECT_FALSE(memory);
    EXPECT_EQ(memory.bytes(), 0u);
    // An empty vector needs no allocation, so this call succeeds even without a device, where any
    // real allocation fails. Freeing memory that holds nothing is likewise allowed.
    memory.replace(std::vector<float>{}, "unused alloc", "unused upload");  // nothing to allocate
    EXPECT_NO_THROW(memory.free_checked("free reused spectra"));           // nothing to free
}

}  // namespace
