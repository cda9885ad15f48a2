/*
 * Checks a scene against what an optical workflow supports and packs it into host arrays. The
 * backward workflow checks materials through the meshes and media that use them and stores plain
 * mesh ids; the other workflows check the whole material table and store an instance record with a
 * normal matrix. Those checks and records come first, then all workflows share the same geometry,
 * media and spectral packing. A failed check throws, so no partly packed scene is returned.
 */
#include "vulkan/optical_records.h"

#include <array>
#include <stdexcept>
#include <string>

#include "vulkan/vulkan_scene_manager.h"

namespace vorn::vulkan {

namespace {

// Values a material of `type` reads from its spectral offset, in units of the band count.
std::int64_t spectral_blocks(std::int32_t type) {
    // The default also answers for types outside the supported set, which can arrive here through
    // a medium's material.
    switch (type) {
        case 1: return 4;
        case 13: return 3;
        default: return 1;
    }
}

bool supported_material_type(std::int32_t type) { return type == 0 || type == 1 || type == 13; }

void check_material_spectrum(const backend::SurfaceMaterial& material, const backend::SceneDescription& scene) {
    // The end is exclusive and may equal the buffer size: offset 100, type 1 and 10 bands give 100
    // + 4 * 10 = 140, so 140 parameters are enough. Widening to 64 bits first keeps the product
    // and sum from overflowing.
    const std::int64_t end = static_cast<std::int64_t>(material.spectral_offset) +
                             spectral_blocks(material.type) * static_cast<std::int64_t>(scene.n_bands());
    if (material.spectral_offset < 0 || end > static_cast<std::int64_t>(scene.spectral_params().size())) {
        throw std::out_of_range("Vulkan: material spectrum is outside the spectral parameter buffer");
    }
}

// The order matters: the id is proved in range before it indexes the table, and the type is
// accepted before its spectrum is measured.
void check_backward_material(std::int32_t material_id, const backend::SceneDescription& scene) {
    if (material_id < 0 || static_cast<std::size_t>(material_id) >= scene.materials().size()) {
        throw std::out_of_range("Vulkan: mesh material id is outside the material table");
    }
    const backend::SurfaceMaterial& material = scene.materials()[static_cast<std::size_t>(material_id)];
    if (!supported_material_type(material.type)) {
        throw std::runtime_error("Vulkan optical prototype supports diffuse, RPV, and diffuse-transmitting materials");
    }
    check_material_spectrum(material, scene);
}

const char* missing_normals_message(OpticalWorkflow workflow) {
    switch (workflow) {
        case OpticalWorkflow::backward: return "Vulkan optical prototype requires one normal per vertex";
        case OpticalWorkflow::flux: return "Vulkan flux requires one normal per vertex";
        default: return "Vulkan radiation field requires one normal per vertex";
    }
}

const char* material_type_message(OpticalWorkflow workflow) {
    return workflow == OpticalWorkflow::flux
               ? "Vulkan flux supports diffuse, RPV, and diffuse-transmitting materials"
               : "Vulkan radiation field supports diffuse, RPV, and diffuse-transmitting materials";
}

}  // namespace

PackedOpticalScene pack_optical_scene(const backend::SceneDescription& scene, OpticalWorkflow workflow,
                                      const StructureOrders* orders) {
    const bool backward = workflow == OpticalWorkflow::backward;
    const backend::OpticalTurbidMediaTable& media = scene.optical_turbid_media_table();
    const auto& meshes = scene.meshes();
    const auto& materials = scene.materials();
    // Normals are required of each mesh in every workflow, even of a mesh no instance places.
    for (std::size_t mesh_id = 0; mesh_id < meshes.size(); ++mesh_id) {
        const backend::HostMesh& mesh = meshes[mesh_id];
        if (mesh.normals.empty()) {
            throw std::runtime_error(std::string(missing_normals_message(workflow)) + ": mesh " +
                                     std::to_string(mesh_id) + " has no vertex normals");
        }
        if (backward) check_backward_material(mesh.material_id, scene);
    }
    if (backward) {
        // the leaves of a medium are shaded with its material even when no mesh uses it
        for (const backend::OpticalTurbidMedium& medium : media.media) {
            if (medium.material_id >= 0 && static_cast<std::size_t>(medium.material_id) < materials.size()) {
                check_material_spectrum(materials[static_cast<std::size_t>(medium.material_id)], scene);
            }
        }
    }
    PackedOpticalScene packed;
    if (!backward) {
        // Records are appended in instance order, so a record's position is its instance index.
        // The matrix comes from the transform of the traced instance, not from the entry in
        // instances().
        for (std::size_t i = 0; i < scene.instances().size(); ++i) {
            const backend::MeshInstance& instance = scene.traced_instance(i);
            const std::array<float, 12> normal = instance_normal_matrix(instance.transform);
            OpticalInstanceRecord record;
            for (std::size_t k = 0; k < 12; ++k) record.normal_matrix[k] = normal[k];
            record.mesh_id = instance.mesh_id;
            packed.instances.push_back(record);
        }
        for (const backend::SurfaceMaterial& material : materials) {
            // Judges the entire table, so one unsupported material throws even if no mesh refers
            // to it.
            if (!supported_material_type(material.type)) throw std::runtime_error(material_type_message(workflow));
        }
    }

    // every program judges a face's front by its winding, read from the vertices
    packed.tables = build_device_scene_tables(scene, {}, orders);
    // These arrays run parallel to the instance table. With mesh sizes of 12 and 20 triangles
    // placed one after the other, a running primitive offset would be 0, then 12.
    for (const DeviceInstanceRecord& instance : packed.tables.instances) {
        if (backward) packed.instance_mesh_ids.push_back(instance.mesh_id);
        packed.instance_first_primitive.push_back(static_cast<std::int32_t>(instance.primitive_offset));
    }
    packed.total_triangles = scene.n_primitives();
    packed.media = media.media;
    // A Vulkan buffer cannot have size zero, so a scene without media still packs one default
    // medium.
    if (packed.media.empty()) packed.media.push_back(backend::OpticalTurbidMedium{});
    packed.material_medium_ids = media.material_medium_ids;
    // The filler entry is -1, which is no valid index into the media, so it does not point at the
    // default medium added above.
    if (packed.material_medium_ids.empty()) packed.material_medium_ids.push_back(-1);
    packed.spectral = scene.spectral_params();
    return packed;
}

}  // namespace vorn::vulkan
