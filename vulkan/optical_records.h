#pragma once
// The scene as the photon-transport programs (backward images, forward flux and radiation field) read it,
// rebuilt from the scene manager's host state at the start of every call: the shared device scene tables
// and the instance, media and spectral records of these programs. Every record is little-endian with
// 4-byte fields; the programs declare the same layouts.
#include <cstdint>
#include <vector>

#include "core/optical_turbid_media.h"
#include "core/scene_description.h"
#include "vulkan/device_scene_tables.h"

namespace vorn::vulkan {

// Rows of the instance normal matrix (w = 0) and the mesh; the placement lives in the acceleration
// structure.
struct OpticalInstanceRecord {
    float normal_matrix[12] = {};
    std::int32_t mesh_id = 0;
    std::uint32_t zero[3] = {};
};
static_assert(sizeof(OpticalInstanceRecord) == 64);

enum class OpticalWorkflow { backward, flux, radiation_field };

struct PackedOpticalScene {
    DeviceSceneTables tables;                            // vertices only where the workflow reads them
    std::vector<OpticalInstanceRecord> instances;        // forward workflows only
    std::vector<std::int32_t> instance_mesh_ids;         // the backward program's instance records
    std::vector<std::int32_t> instance_first_primitive;  // global primitive id of each instance's triangle 0
    std::int64_t total_triangles = 0;                    // instanced triangles T
    std::vector<backend::OpticalTurbidMedium> media;     // at least one record
    std::vector<std::int32_t> material_medium_ids;       // at least one value
    std::vector<float> spectral;                         // the spectral table, unchanged
};

// Checks in mesh, instance, material order, then packs; throws the workflow's error before anything is
// uploaded: a mesh without normals (runtime), and for backward images a mesh material outside the
// table (out of range), of another type than 0, 1 or 13 (runtime) or whose spectrum leaves the table
// (out of range); the forward workflows refuse every material of another type. Their instance normal
// matrix refuses a singular transform (invalid argument). The radiation field packs vertices only
// when the scene has optical turbid media.
PackedOpticalScene pack_optical_scene(const backend::SceneDescription& scene, OpticalWorkflow workflow,
                                      const StructureOrders* orders = nullptr);

}  // namespace vorn::vulkan
