#include "optix/primitive_tables.h"

#include <algorithm>
#include <cstddef>

#include "module/owner_process.h"

namespace vorn::optix {

using backend::HostMesh;
using backend::MeshInstance;
using backend::PrimitiveRecord;
using backend::SceneDescription;

std::vector<std::uint32_t> compute_instance_primitive_offsets(const SceneDescription& scene) {
    const std::vector<std::int32_t> offsets = scene.get_instance_primitive_offsets();
    return std::vector<std::uint32_t>(offsets.begin(), offsets.end());
}

void compute_primitive_geometry(const SceneDescription& scene, const std::vector<std::uint32_t>& offsets,
                                std::vector<float>& areas, std::vector<std::array<float, 3>>& normals) {
    const std::size_t n = offsets.empty() ? 0 : offsets.back();
    areas.assign(n, 0.0f);
    normals.assign(n, {0.0f, 0.0f, 1.0f});
    if (offsets.empty()) return;
    const std::vector<HostMesh>& meshes = scene.meshes();
    const auto instance_count = static_cast<std::int64_t>(offsets.size() - 1);
    // Each instance writes only its own range of primitives, as traced.
    run_parallel_region([&] {
#pragma omp parallel for schedule(dynamic, 8)
        for (std::int64_t i = 0; i < instance_count; ++i) {
            const MeshInstance& instance = scene.traced_instance(static_cast<std::size_t>(i));
            const HostMesh& mesh = meshes[static_cast<std::size_t>(instance.mesh_id)];
            const std::size_t first = offsets[static_cast<std::size_t>(i)];
            const auto triangles = static_cast<std::int32_t>(mesh.triangles.size());
            for (std::int32_t k = 0; k < triangles; ++k) {
                const PrimitiveRecord record = backend::world_primitive(mesh, instance, static_cast<std::int32_t>(i), k);
                areas[first + static_cast<std::size_t>(k)] = record.area;
                std::copy(record.normal, record.normal + 3, normals[first + static_cast<std::size_t>(k)].begin());
            }
        }
    });
}

void PrimitiveTables::set_populate_primitive_soa(bool enabled) {
    if (enabled && !populate_primitive_soa_) primitive_geometry_dirty_ = true;
    populate_primitive_soa_ = enabled;
}

bool PrimitiveTables::refresh(const SceneDescription& scene, bool thermal_or_sif_mode, bool at_refit) {
    if (!at_refit) switch_at_build_ = populate_primitive_soa_;
    const bool populate = switch_at_build_;
    if (!populate && !thermal_or_sif_mode) {
        offsets_.clear();
        areas_.clear();
        return false;
    }
    offsets_ = compute_instance_primitive_offsets(scene);
    if (!populate) {
        areas_.clear();
    } else if (primitive_geometry_dirty_) {
        compute_primitive_geometry(scene, offsets_, areas_, normals_);
        primitive_geometry_dirty_ = false;
    }
    return true;
}

std::vector<std::int32_t> PrimitiveTables::material_ids(const SceneDescription& scene) const {
    if (offsets_.empty()) return {};
    std::vector<std::int32_t> ids(offsets_.back());
    const std::vector<MeshInstance>& instances = scene.instances();
    const std::vector<HostMesh>& meshes = scene.meshes();
    // Instances are never removed, so every instance of the table still exists.
    const auto instance_count = static_cast<std::int64_t>(offsets_.size() - 1);
    run_parallel_region([&] {
#pragma omp parallel for schedule(static)
        for (std::int64_t i = 0; i < instance_count; ++i) {
            const std::int32_t material = meshes[static_cast<std::size_t>(instances[static_cast<std::size_t>(i)].mesh_id)].material_id;
            std::fill(ids.begin() + offsets_[static_cast<std::size_t>(i)], ids.begin() + offsets_[static_cast<std::size_t>(i) + 1],
                      material);
        }
    });
    return ids;
}

}  // namespace vorn::optix
