// Host-side planning of the Vulkan backward images and BRF: program variants, the cut of samples and
// rows into dispatches, the standard error, the BRF views, and the packing of the optical scene records.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "vulkan/backward_optical.h"
#include "vulkan/optical_records.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vk = vorn::vulkan;
using vorn::backend::HostMesh;
using vorn::backend::MeshInstance;
using vorn::backend::SceneDescription;
using vorn::backend::SurfaceMaterial;

TEST(VulkanBackwardPlan, VariantAndTileFollowTheBandCount) {
    const std::pair<int, std::uint32_t> cases[] = {{1, 0},  {3, 0},  {4, 0},  {5, 1},  {8, 1},   {16, 2},
                                                   {17, 3}, {33, 4}, {64, 4}, {65, 5}, {100, 5}, {128, 5}};
    // Bands are handled in groups of four, and the variant is the base-two logarithm of the group
    // count, rounded up. For example, 17 bands need 5 groups, which round up to 8 and give variant
    // 3.
    for (const auto& [bands, variant] : cases) EXPECT_EQ(vk::backward_variant(bands), variant) << bands;
    EXPECT_EQ(vk::backward_tile(0).x, 8u);
    EXPECT_EQ(vk::backward_tile(0).y, 8u);
    // The tile shrinks as the variant grows: 64 pixels for variant 0, 32 for variant 4 and 16 for
    // variant 5.
    EXPECT_EQ(vk::backward_tile(4).x, 8u);
    EXPECT_EQ(vk::backward_tile(4).y, 4u);
    EXPECT_EQ(vk::backward_tile(5).x, 4u);
    EXPECT_EQ(vk::backward_tile(5).y, 4u);
}

TEST(VulkanBackwardPlan, SamplesAndRowsAreCutIntoDispatches) {
    // 1024 x 1024, 3 bands, 16 spp: 2^22 / (1024 x 16 x 1) = 256 rows, four dispatches
    auto plan = vk::plan_backward_dispatches(1024, 1024, 3, 16);
    ASSERT_EQ(plan.size(), 4u);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(plan[k].sample_offset, 0);
        EXPECT_EQ(plan[k].samples, 16);
        EXPECT_EQ(plan[k].row_offset, 256 * k);
        EXPECT_EQ(plan[k].rows, 256);
    }
    // 17 spp: a batch of 16 and one of 1, each over every row
    plan = vk::plan_backward_dispatches(10, 7, 2, 17);
    // The image is small enough for all 7 rows to fit in one dispatch, so only the limit of 16
    // samples per batch cuts the work.
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0].sample_offset, 0);
    EXPECT_EQ(plan[0].samples, 16);
    EXPECT_EQ(plan[1].sample_offset, 16);
    EXPECT_EQ(plan[1].samples, 1);
    EXPECT_EQ(plan[1].rows, 7);
    // band groups shrink the rows; a single row is always dispatched
    plan = vk::plan_backward_dispatches(65536, 3, 128, 16);
    // 128 bands make 32 groups, so 2^22 / (65536 x 16 x 32) is 1/8 and rounds down to zero rows.
    // The plan raises that to one row, which gives three dispatches for three rows.
    ASSERT_EQ(plan.size(), 3u);
    EXPECT_EQ(plan[2].row_offset, 2);
    EXPECT_EQ(plan[2].rows, 1);
    // a tall image is cut where the rows would need more than 65535 workgroups
    plan = vk::plan_backward_dispatches(1, 600000, 1, 1);
    ASSERT_EQ(plan.size(), 2u);
    // The work budget alone would allow 2^22 rows here, more than the image has. The limit comes
    // from the tile height of 8: 65535 groups cover 524280 rows, and the second dispatch takes the
    // remaining 75720.
    EXPECT_EQ(plan[0].rows, 65535 * 8);
}

TEST(VulkanBackwardPlan, StandardErrorOfTheMean) {
    // One sample has no spread to estimate, and the divisor n - 1 would be zero, so the error is
    // reported as 0.
    EXPECT_EQ(vk::backward_standard_error(5.0f, 1), 0.0f);
    // samples 1, 2, 3, 6: mean 3, squared deviations 14, variance 14 / 3, error sqrt(14 / 12)
    EXPECT_FLOAT_EQ(vk::backward_standard_error(14.0f, 4), static_cast<float>(std::sqrt(14.0 / 12.0)));
    // Rounding can leave a tiny negative sum of squares. It must give 0, because the square root
    // would otherwise be NaN.
    EXPECT_EQ(vk::backward_standard_error(-1e-9f, 4), 0.0f);
    // the deviations of a table beyond 2^48 are summed times 2^(-2 shift), and the error scaled back
    EXPECT_FLOAT_EQ(vk::backward_standard_error(14.0f, 4, 40),
                    static_cast<float>(std::ldexp(std::sqrt(14.0 / 12.0), 40)));
    // 1e14 lies below 2^48, about 2.8e14, so the deviations need no scaling.
    EXPECT_EQ(vk::deviation_shift({0.3f, 1.0f, 1.0e14f}), 0);
    // The magnitude counts, not the sign. The shift is the difference between the two exponents,
    // 84 - 48 = 36.
    EXPECT_EQ(vk::deviation_shift({0.3f, -1.0e25f}), 36);  // 1e25 lies below 2^84
}

TEST(VulkanBackwardPlan, OrderPlanesAndImageWidthWithinOneDispatch) {
    vorn::OpticalOutputSelection outputs;
    outputs.max_output_order = 3;
    EXPECT_EQ(vk::backward_order_slots(outputs), 0);  // not asked for
    outputs.scattering_order = true;
    // An order limit of 3 takes 5 slots, two more than the limit.
    EXPECT_EQ(vk::backward_order_slots(outputs), 5);
    // A negative order is refused, and so is the largest value minus one, because adding two to it
    // would overflow a 32-bit integer.
    for (const std::int32_t order : {-1, std::numeric_limits<std::int32_t>::max() - 1}) {
        outputs.max_output_order = order;
        EXPECT_THROW(vk::backward_order_slots(outputs), std::overflow_error) << order;
    }
    const vk::WorkgroupTile tile{8, 8};
    // 65535 groups of 8 pixels is the widest image allowed. One more pixel needs a 65536th group
    // and is refused, even though the device limit passed here is far higher.
    EXPECT_EQ(vk::backward_groups_x(65535 * 8, tile, 1u << 20), 65535u);
    EXPECT_THROW(vk::backward_groups_x(65535 * 8 + 1, tile, 1u << 20), std::runtime_error);
    // The group count rounds up: 81 pixels in tiles of 8 need 11 groups, one more than the 10
    // allowed.
    EXPECT_THROW(vk::backward_groups_x(81, tile, 10), std::runtime_error);  // the device's own limit
}

TEST(VulkanBrfPlan, SamplesPerPixelAndViews) {
    // A view has 32 x 32 = 1024 pixels, so a million samples give 976 per pixel, rounded down.
    EXPECT_EQ(vk::brf_samples_per_pixel(1'000'000, 1), 976);
    // 1000 samples would give less than one per pixel and are raised to the minimum of 16; the
    // next case is held at the maximum of 4096.
    EXPECT_EQ(vk::brf_samples_per_pixel(1'000, 1), 16);
    EXPECT_EQ(vk::brf_samples_per_pixel(100'000'000, 2), 4096);

    // The view starts as a copy of this sensor. Type, size and camera matrix are replaced, while
    // the field of view, projection type and reserved values must come through unchanged.
    vorn::backend::SensorConfig base{};
    base.type = 1;
    base.fov = 0.5f;
    base.projection_type = 2;
    base.reserved0[1] = 7.0f;
    const float nadir[3] = {0.0f, 0.0f, 1.0f};
    const auto view = vk::brf_view_sensor(base, nadir, 10.0f, 20.0f, 1.5f, 30.0f);
    EXPECT_EQ(view.type, 0);
    EXPECT_EQ(view.width, 32);
    EXPECT_EQ(view.height, 32);
    EXPECT_EQ(view.ortho_width, 10.0f);
    EXPECT_EQ(view.ortho_height, 20.0f);
    EXPECT_EQ(view.fov, 0.5f);
    EXPECT_EQ(view.projection_type, 2);
    EXPECT_EQ(view.reserved0[1], 7.0f);
    // The matrix is stored row by row with the camera position in the fourth column. The position
    // is the middle of the 10 x 20 scene, (5, 10), at height 1.5 + 30 = 31.5, and the view
    // straight along the vertical leaves the rotation as identity.
    const float expected[16] = {1, 0, 0, 5, 0, 1, 0, 10, 0, 0, 1, 31.5f, 0, 0, 0, 1};
    for (int k = 0; k < 16; ++k) EXPECT_EQ(view.camera_to_world[k], expected[k]) << k;
}

namespace {

// Mesh 0 is one triangle with 3 vertices and mesh 1 a square of two triangles with 4, so their
// offsets and totals differ and a mix-up shows. Without `normals` both normal arrays stay empty,
// which the packing has to refuse.
std::vector<vorn::backend::HostMesh> two_meshes(std::int32_t first_material, std::int32_t second_material,
                                                bool normals = true) {
    const auto up = [normals](std::size_t n) {
        return normals ? std::vector<std::array<float, 3>>(n, {0, 0, 1}) : std::vector<std::array<float, 3>>{};
    };
    std::vector<vorn::backend::HostMesh> meshes;
    meshes.emplace_back(std::vector<std::array<float, 3>>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, up(3),
                        std::vector<std::array<std::int32_t, 3>>{{0, 1, 2}}, first_material);
    meshes.emplace_back(std::vector<std::array<float, 3>>{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, up(4),
                        std::vector<std::array<std::int32_t, 3>>{{0, 1, 2}, {0, 2, 3}}, second_material);
    return meshes;
}

MeshInstance instance(std::int32_t mesh, float scale, float x) {
    MeshInstance i;
    i.mesh_id = mesh;
    // The transform is a 3 x 4 matrix stored row by row: the scale sits at entries 0, 5 and 10 and
    // the shift along x at entry 3.
    const float t[12] = {scale, 0, 0, x, 0, scale, 0, 0, 0, 0, scale, 0};
    for (int k = 0; k < 12; ++k) i.transform[k] = t[k];
    return i;
}

SurfaceMaterial material(std::int32_t type, std::int32_t offset) {
    SurfaceMaterial m;
    m.type = type;
    m.spectral_offset = offset;
    return m;
}

// The scene of these meshes, instances and materials: two bands over `table`, no media.
std::unique_ptr<SceneDescription> optical_scene(const std::vector<HostMesh>& meshes,
                                                const std::vector<MeshInstance>& instances,
                                                const std::vector<SurfaceMaterial>& materials,
                                                const std::vector<float>& table) {
    // The description applies the Vulkan rules while it is filled. Meshes and materials are
    // numbered in the order they are added, so the ids in meshes and instances are positions in
    // the vectors passed in.
    auto scene = std::make_unique<SceneDescription>(vk::kVulkanSceneRules);
    for (const HostMesh& mesh : meshes) scene->add_mesh(mesh.vertices, mesh.normals, mesh.triangles, mesh.material_id);
    for (const MeshInstance& placed : instances) scene->add_instance_xform(placed.mesh_id, placed.transform);
    for (const SurfaceMaterial& m : materials) scene->add_material(m.type, m.spectral_offset);
    scene->upload_spectral_params(table);
    scene->set_num_bands(2);
    return scene;
}

}  // namespace

TEST(VulkanOpticalRecords, MeshRangesInstancesAndDefaults) {
    const auto meshes = two_meshes(0, 1);
    // The instances are listed in the opposite order to the meshes, so an array indexed by
    // instance cannot pass for one indexed by mesh.
    const std::vector<MeshInstance> instances = {instance(1, 2.0f, 5.0f), instance(0, 1.0f, 0.0f)};
    const std::vector<SurfaceMaterial> materials = {material(0, 0), material(13, 0)};
    const std::vector<float> table(6, 0.5f);
    const auto scene = optical_scene(meshes, instances, materials, table);

    const vk::PackedOpticalScene packed = vk::pack_optical_scene(*scene, vk::OpticalWorkflow::backward);
    ASSERT_EQ(packed.tables.meshes.size(), 3u);  // and the record of the totals
    // The second mesh starts behind the first one's 3 vertices, 3 normals and 1 triangle.
    EXPECT_EQ(packed.tables.meshes[1].vertex_offset, 3);
    EXPECT_EQ(packed.tables.meshes[1].normal_offset, 3);
    EXPECT_EQ(packed.tables.meshes[1].triangle_offset, 1);
    EXPECT_EQ(packed.tables.meshes[1].material_id, 1);
    EXPECT_EQ(packed.tables.vertices.size(), 7u);
    // Index 3 is the first vertex of the second mesh. The fourth component is 1 for positions and
    // 0 for normals.
    EXPECT_EQ(packed.tables.vertices[3][3], 1.0f);
    EXPECT_EQ(packed.tables.normals[3][3], 0.0f);
    // Primitives are numbered across instances. The first instance places the square and takes 0
    // and 1, so the second starts at 2 and the total is 3.
    EXPECT_EQ(packed.instance_first_primitive, (std::vector<std::int32_t>{0, 2}));
    EXPECT_EQ(packed.total_triangles, 3);
    EXPECT_EQ(packed.instance_mesh_ids, (std::vector<std::int32_t>{1, 0}));
    EXPECT_TRUE(packed.instances.empty());  // the backward program reads no instance matrix
    // The scene has no media, but one record of zero density is still packed, and the medium ids
    // hold a single -1 meaning none.
    ASSERT_EQ(packed.media.size(), 1u);
    EXPECT_EQ(packed.media[0].leaf_area_density, 0.0f);
    EXPECT_EQ(packed.material_medium_ids, (std::vector<std::int32_t>{-1}));

    // the radiation field packs the vertices without media too: its program judges a face's front by the
    // winding, never by the vertex normals
    const vk::PackedOpticalScene field = vk::pack_optical_scene(*scene, vk::OpticalWorkflow::radiation_field);
    EXPECT_EQ(field.tables.vertices.size(), packed.tables.vertices.size());
    EXPECT_EQ(field.tables.meshes[1].vertex_offset, 3);
    EXPECT_EQ(field.tables.meshes[1].normal_offset, 3);
    // Normals transform by the inverse transpose of the linear part. The scale of 2 therefore
    // becomes 0.5 on the diagonal, and the shift of 5 along x must not appear.
    const float rows[12] = {0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 0.5f, 0};
    for (int k = 0; k < 12; ++k) EXPECT_EQ(field.instances[0].normal_matrix[k], rows[k]) << k;
    EXPECT_EQ(field.instances[0].mesh_id, 1);
    // In this workflow the mesh id travels in the instance record, so the separate id list that
    // the backward program uses stays empty.
    EXPECT_TRUE(field.instance_mesh_ids.empty());
}

TEST(VulkanOpticalRecords, WorkflowChecks) {
    const std::vector<MeshInstance> instances = {instance(0, 1.0f, 0.0f), instance(1, 1.0f, 0.0f)};
    // Eight values are what an RPV material with two bands needs from offset 0, so an offset of 1
    // is enough to run past the end.
    const std::vector<float> table(8, 0.5f);
    // Returns the text of the exception, or an empty string when nothing is thrown, so a missing
    // refusal fails the comparison instead of ending the test.
    const auto message = [](auto&& run) {
        try {
            run();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    {
        // a material of type 2 that no mesh uses stops the forward workflows only
        const auto meshes = two_meshes(0, 0);
        const std::vector<SurfaceMaterial> materials = {material(0, 0), material(2, 0)};
        const auto scene = optical_scene(meshes, instances, materials, table);
        EXPECT_NO_THROW(vk::pack_optical_scene(*scene, vk::OpticalWorkflow::backward));
        EXPECT_EQ(message([&] { vk::pack_optical_scene(*scene, vk::OpticalWorkflow::flux); }),
                  "Vulkan flux supports diffuse, RPV, and diffuse-transmitting materials");
        EXPECT_EQ(message([&] { vk::pack_optical_scene(*scene, vk::OpticalWorkflow::radiation_field); }),
                  "Vulkan radiation field supports diffuse, RPV, and diffuse-transmitting materials");
    }
    {
        // Two materials allow the ids 0 and 1, so the second mesh's id 2 is the first one outside
        // the table.
        const auto meshes = two_meshes(0, 2);
        const std::vector<SurfaceMaterial> materials = {material(0, 0), material(0, 0)};
        const auto scene = optical_scene(meshes, instances, materials, table);
        EXPECT_THROW(vk::pack_optical_scene(*scene, vk::OpticalWorkflow::backward), std::out_of_range);
        EXPECT_EQ(message([&] { vk::pack_optical_scene(*scene, vk::OpticalWorkflow::backward); }),
                  "Vulkan: mesh material id is outside the material table");
        // The flux workflow packs the same scene without this refusal, so the check belongs to the
        // backward workflow and not to the packing as a whole.
        EXPECT_NO_THROW(vk::pack_optical_scene(*scene, vk::OpticalWorkflow::flux));
    }
    {
        // an RPV material reads 4 blocks of 2 bands from offset 1: one value past the table
        const auto meshes = two_meshes(0, 1);
        const std::vector<SurfaceMaterial> materials = {material(0, 0), material(1, 1)};
        const auto scene = optical_scene(meshes, instances, materials, table);
        EXPECT_EQ(message([&] { vk::pack_optical_scene(*scene, vk::OpticalWorkflow::backward); }),
                  "Vulkan: material spectrum is outside the spectral parameter buffer");
    }
    {
        // Both workflows refuse meshes without normals and name the first such mesh, but each puts
        // its own name in the message.
        const auto meshes = two_meshes(0, 0, false);
        const std::vector<SurfaceMaterial> materials = {material(0, 0)};
        const auto scene = optical_scene(meshes, instances, materials, table);
        EXPECT_EQ(message([&] { vk::pack_optical_scene(*scene, vk::OpticalWorkflow::backward); }),
                  "Vulkan optical prototype requires one normal per vertex: mesh 0 has no vertex normals");
        EXPECT_EQ(message([&] { vk::pack_optical_scene(*scene, vk::OpticalWorkflow::flux); }),
                  "Vulkan flux requires one normal per vertex: mesh 0 has no vertex normals");
    }
    {
        const auto meshes = two_meshes(0, 0);
        const std::vector<SurfaceMaterial> materials = {material(0, 0)};
        std::vector<MeshInstance> flat = {instance(0, 1.0f, 0.0f)};
        // Entry 10 is the scale along z. At zero the linear part has determinant zero and no
        // inverse, so the normal matrix that the radiation field needs cannot be formed.
        flat[0].transform[10] = 0.0f;
        const auto scene = optical_scene(meshes, flat, materials, table);
        EXPECT_EQ(message([&] { vk::pack_optical_scene(*scene, vk::OpticalWorkflow::radiation_field); }),
                  "Vulkan: instance transform has a singular linear component");
    }
}
