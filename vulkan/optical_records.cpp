#include "vulkan/optical_records.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "vulkan/scene_manager.h"

namespace vorn::vulkan {

namespace {

// Values a material of `type` reads from its spectral offset, in units of the band count.
std::int64_t spectral_blocks(std::int32_t type) {
    switch (type) {
        case 1: return 4;
        case 13: return 3;
        default: return 1;
    }
}

bool supported_material_type(std::int32_t type) { return type == 0 || type == 1 || type == 13; }

void check_material_spectrum(const backend::SurfaceMaterial& material, const OpticalSceneSource& scene) {
    const std::int64_t end = static_cast<std::int64_t>(material.spectral_offset) +
                             spectral_blocks(material.type) * static_cast<std::int64_t>(scene.num_bands);
    if (material.spectral_offset < 0 || end > static_cast<std::int64_t>(scene.spectral_table.size())) {
        throw std::out_of_range("Vulkan: material spectrum is outside the spectral parameter buffer");
    }
}

void check_backward_material(std::int32_t material_id, const OpticalSceneSource& scene) {
    if (material_id < 0 || static_cast<std::size_t>(material_id) >= scene.materials.size()) {
        throw std::out_of_range("Vulkan: mesh material id is outside the material table");
    }
    const backend::SurfaceMaterial& material = scene.materials[static_cast<std::size_t>(material_id)];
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

std::int32_t record_index(std::size_t count) {
    if (count > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::overflow_error("Vulkan optical scene records exceed the signed 32-bit index range");
    }
    return static_cast<std::int32_t>(count);
}

}  // namespace

OpticalSceneSource optical_scene_source(const backend::SceneDescription& scene) {
    return {scene.meshes(),
            scene.instances(),
            scene.materials(),
            scene.spectral_params(),
            scene.optical_turbid_media_table(),
            scene.n_bands()};
}

PackedOpticalScene pack_optical_scene(const OpticalSceneSource& scene, OpticalWorkflow workflow) {
    const bool backward = workflow == OpticalWorkflow::backward;
    const bool vertices = workflow != OpticalWorkflow::radiation_field || !scene.media.media.empty();
    PackedOpticalScene packed;

    for (std::size_t mesh_id = 0; mesh_id < scene.meshes.size(); ++mesh_id) {
        const backend::HostMesh& mesh = scene.meshes[mesh_id];
        if (mesh.normals.empty()) {
            throw std::runtime_error(std::string(missing_normals_message(workflow)) + ": mesh " +
                                     std::to_string(mesh_id) + " has no vertex normals");
        }
        if (backward) check_backward_material(mesh.material_id, scene);
        OpticalMeshRange range;
        range.first_vertex = record_index(packed.vertices.size());
        range.first_normal = record_index(packed.normals.size());
        range.first_triangle = record_index(packed.triangles.size());
        range.material_id = mesh.material_id;
        packed.mesh_ranges.push_back(range);
        if (vertices) {
            for (const Float3& v : mesh.vertices) packed.vertices.push_back({v[0], v[1], v[2], 1.0f});
        }
        for (const Float3& n : mesh.normals) packed.normals.push_back({n[0], n[1], n[2], 0.0f});
        for (const Index3& t : mesh.triangles) {
            packed.triangles.push_back({static_cast<std::uint32_t>(t[0]), static_cast<std::uint32_t>(t[1]),
                                        static_cast<std::uint32_t>(t[2]), 0u});
        }
    }
    if (backward) {
        // the leaves of a medium are shaded with its material even when no mesh uses it
        for (const backend::OpticalTurbidMedium& medium : scene.media.media) {
            if (medium.material_id >= 0 && static_cast<std::size_t>(medium.material_id) < scene.materials.size()) {
                check_material_spectrum(scene.materials[static_cast<std::size_t>(medium.material_id)], scene);
            }
        }
    }

    for (const backend::MeshInstance& instance : scene.instances) {
        if (backward) {
            packed.instance_mesh_ids.push_back(instance.mesh_id);
        } else {
            const std::array<float, 12> normal = instance_normal_matrix(instance.transform);
            OpticalInstanceRecord record;
            for (std::size_t k = 0; k < 12; ++k) record.normal_matrix[k] = normal[k];
            record.mesh_id = instance.mesh_id;
            packed.instances.push_back(record);
        }
        packed.instance_first_primitive.push_back(record_index(static_cast<std::size_t>(packed.total_triangles)));
        packed.total_triangles +=
            static_cast<std::int64_t>(scene.meshes[static_cast<std::size_t>(instance.mesh_id)].triangles.size());
    }
    record_index(static_cast<std::size_t>(packed.total_triangles));

    for (const backend::SurfaceMaterial& material : scene.materials) {
        if (!backward && !supported_material_type(material.type))
            throw std::runtime_error(material_type_message(workflow));
        OpticalMaterialRecord record;
        record.type = material.type;
        record.spectral_offset = material.spectral_offset;
        record.reserved = material.reserved;
        for (std::size_t k = 0; k < 8; ++k) record.params[k] = material.params[k];
        packed.materials.push_back(record);
    }

    packed.media = scene.media.media;
    if (packed.media.empty()) packed.media.push_back(backend::OpticalTurbidMedium{});
    packed.material_medium_ids = scene.media.material_medium_ids;
    if (packed.material_medium_ids.empty()) packed.material_medium_ids.push_back(-1);
    packed.spectral = scene.spectral_table;
    return packed;
}

}  // namespace vorn::vulkan
