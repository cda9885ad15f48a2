#pragma once
// The scene as flat device arrays for the photon-transport programs (backward images, forward flux and
// radiation field), rebuilt from the scene manager's host state at the start of every call. Every
// record is little-endian with 4-byte fields; the programs declare the same layouts.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/optical_turbid_media.h"
#include "core/scene_description.h"
#include "core/scene_records.h"

namespace vorn::vulkan {

// Object-space vertex (w = 1) or vertex normal (w = 0), as given to add_mesh.
using OpticalVec4 = std::array<float, 4>;
// The triangle's three vertex indices, local to its mesh, then 0.
using OpticalTriangle = std::array<std::uint32_t, 4>;

// Records packed before a mesh, and its material.
struct OpticalMeshRange {
    std::int32_t first_vertex = 0;
    std::int32_t first_normal = 0;
    std::int32_t first_triangle = 0;
    std::int32_t material_id = 0;
};
static_assert(sizeof(OpticalMeshRange) == 16);

// Rows of the instance normal matrix (w = 0) and the mesh; the placement lives in the acceleration
// structure.
struct OpticalInstanceRecord {
    float normal_matrix[12] = {};
    std::int32_t mesh_id = 0;
    std::uint32_t zero[3] = {};
};
static_assert(sizeof(OpticalInstanceRecord) == 64);

struct OpticalMaterialRecord {
    std::int32_t type = 0;
    std::int32_t spectral_offset = 0;
    std::int32_t reserved = 0;
    std::uint32_t zero = 0;
    float params[8] = {};
};
static_assert(sizeof(OpticalMaterialRecord) == 48);

enum class OpticalWorkflow { backward, flux, radiation_field };

struct PackedOpticalScene {
    std::vector<OpticalVec4> vertices;
    std::vector<OpticalVec4> normals;
    std::vector<OpticalTriangle> triangles;
    std::vector<OpticalMeshRange> mesh_ranges;
    std::vector<OpticalInstanceRecord> instances;        // forward workflows only
    std::vector<std::int32_t> instance_mesh_ids;         // the backward program's instance records
    std::vector<OpticalMaterialRecord> materials;
    std::vector<std::int32_t> instance_first_primitive;  // global primitive id of each instance's triangle 0
    std::int64_t total_triangles = 0;                    // instanced triangles T
    std::vector<backend::OpticalTurbidMedium> media;     // at least one record
    std::vector<std::int32_t> material_medium_ids;       // at least one value
    std::vector<float> spectral;                         // the spectral table, unchanged
};

// What the packing reads of a scene.
struct OpticalSceneSource {
    const std::vector<backend::HostMesh>& meshes;
    const std::vector<backend::MeshInstance>& instances;
    const std::vector<backend::SurfaceMaterial>& materials;
    const std::vector<float>& spectral_table;
    const backend::OpticalTurbidMediaTable& media;
    std::int32_t num_bands;
};

// The source of a scene description.
OpticalSceneSource optical_scene_source(const backend::SceneDescription& scene);

// Checks and packs in mesh, instance, material order; throws the workflow's error before anything is
// uploaded: a mesh without normals (runtime), and for backward images a mesh material outside the
// table (out of range), of another type than 0, 1 or 13 (runtime) or whose spectrum leaves the table
// (out of range); the forward workflows refuse every material of another type. Their instance normal
// matrix refuses a singular transform (invalid argument). The radiation field packs vertices only
// when the scene has optical turbid media.
PackedOpticalScene pack_optical_scene(const OpticalSceneSource& scene, OpticalWorkflow workflow);

}  // namespace vorn::vulkan
