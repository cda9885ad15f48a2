/*
 * Inverts instance transforms and flattens the instanced meshes into per-triangle lists.
 * Primitives are numbered instance by instance in the order of instances_, then by triangle within
 * the instance's mesh, and the counts, offsets, areas and material ids share that order. The area
 * and material getters each build the whole table and copy one field from it. The offsets and the
 * table call n_primitives first, so an oversized scene throws before they fill anything.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "vulkan/scene_geometry.h"
#include "vulkan/scene_manager.h"

namespace vorn::vulkan {

// Reads t as a row-major 3x4 matrix whose translation sits at indices 3, 7 and 11 and is ignored
// here. Each returned row is padded with a zero to four floats. A scale of 2 along x gives a first
// row of 0.5, 0, 0, 0.
std::array<float, 12> instance_normal_matrix(const float* t) {
    const float a00 = t[0], a01 = t[1], a02 = t[2];
    const float a10 = t[4], a11 = t[5], a12 = t[6];
    const float a20 = t[8], a21 = t[9], a22 = t[10];
    const float det = a00 * (a11 * a22 - a21 * a12) - a01 * (a22 * a10 - a20 * a12) + a02 * (a21 * a10 - a20 * a11);
    // The threshold is absolute, so small scales count as singular too: a uniform scale of 0.004
    // has a determinant of 6.4e-8 and throws.
    if (std::fabs(det) <= 1.1920929e-7f) {
        throw std::invalid_argument("Vulkan: instance transform has a singular linear component");
    }
    const float r = 1.0f / det;
    // cofactor(A) / det = (A^-1)^T
    return {(a11 * a22 - a12 * a21) * r, (a12 * a20 - a10 * a22) * r, (a10 * a21 - a11 * a20) * r, 0.0f,
            (a02 * a21 - a01 * a22) * r, (a00 * a22 - a02 * a20) * r, (a01 * a20 - a00 * a21) * r, 0.0f,
            (a01 * a12 - a02 * a11) * r, (a02 * a10 - a00 * a12) * r, (a00 * a11 - a01 * a10) * r, 0.0f};
}

std::array<float, 12> instance_world_to_object(const float* t) {
    // The inverse of the linear part is the transpose of its normal matrix.
    const std::array<float, 12> n = instance_normal_matrix(t);
    std::array<float, 12> inverse{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) inverse[4 * r + c] = n[4 * c + r];
        // The inverse translation is the inverted linear part applied to the negated translation,
        // so row r must be filled first. With a scale of 2 and an x offset of 6 it is -3.
        inverse[4 * r + 3] = -(inverse[4 * r] * t[3] + inverse[4 * r + 1] * t[7] + inverse[4 * r + 2] * t[11]);
    }
    return inverse;
}

// Counts each mesh once, however many instances use it; n_primitives counts a mesh again for each
// instance.
std::uint32_t VulkanSceneManager::total_triangles() const {
    std::uint32_t total = 0;
    for (const auto& mesh : meshes_) total += static_cast<std::uint32_t>(mesh->triangles.size());
    return total;
}

std::int32_t VulkanSceneManager::n_primitives() const {
    std::uint64_t total = 0;
    for (const auto& instance : instances_) {
        total += meshes_[static_cast<std::size_t>(instance.mesh_id)]->triangles.size();
        // Testing after each addition to a 64-bit sum catches the excess before the final
        // narrowing cast.
        if (total > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
            throw std::overflow_error("Vulkan primitive count exceeds int range");
        }
    }
    return static_cast<std::int32_t>(total);
}

std::vector<std::int32_t> VulkanSceneManager::instance_triangle_counts() const {
    std::vector<std::int32_t> counts;
    counts.reserve(instances_.size());
    for (const auto& instance : instances_) {
        counts.push_back(static_cast<std::int32_t>(meshes_[static_cast<std::size_t>(instance.mesh_id)]->triangles.size()));
    }
    return counts;
}

// Returns one entry more than there are instances, the last being the total: triangle counts 2 and
// 3 give 0, 2, 5.
std::vector<std::int32_t> VulkanSceneManager::get_instance_primitive_offsets() const {
    n_primitives();  // the running sums stay inside the signed 32-bit range
    std::vector<std::int32_t> offsets;
    offsets.reserve(instances_.size() + 1);
    std::int32_t running = 0;
    offsets.push_back(0);
    for (const auto& instance : instances_) {
        running += static_cast<std::int32_t>(meshes_[static_cast<std::size_t>(instance.mesh_id)]->triangles.size());
        offsets.push_back(running);
    }
    return offsets;
}

std::vector<PrimitiveRecord> VulkanSceneManager::build_primitive_table() const {
    std::vector<PrimitiveRecord> table;
    table.reserve(static_cast<std::size_t>(n_primitives()));
    for (std::size_t i = 0; i < instances_.size(); ++i) {
        const MeshInstance& instance = instances_[i];
        const VulkanMesh& mesh = *meshes_[static_cast<std::size_t>(instance.mesh_id)];
        for (std::size_t k = 0; k < mesh.triangles.size(); ++k) {
            const auto [p, q, r] = world_triangle(instance, mesh, k);
            const Vec3 c = embree::cross(q - p, r - p);
            const float l = embree::length(c);
            PrimitiveRecord record{};
            embree::store_vec3(p, record.vertex0);
            embree::store_vec3(q, record.vertex1);
            embree::store_vec3(r, record.vertex2);
            // A triangle with almost no area has no usable direction, so it gets +z instead of a
            // division by nearly zero.
            embree::store_vec3(l > 1e-20f ? c * (1.0f / l) : Vec3{0.0f, 0.0f, 1.0f}, record.normal);
            // The cross product's length is the parallelogram's area, twice the triangle's.
            record.area = 0.5f * l;
            record.material_id = mesh.material_id;
            record.instance_id = static_cast<std::int32_t>(i);
            record.primitive_id = static_cast<std::int32_t>(k);
            table.push_back(record);
        }
    }
    return table;
}

std::vector<float> VulkanSceneManager::get_primitive_areas() const {
    const auto table = build_primitive_table();
    std::vector<float> areas;
    areas.reserve(table.size());
    for (const auto& record : table) areas.push_back(record.area);
    return areas;
}

std::vector<std::int32_t> VulkanSceneManager::get_primitive_mat_ids() const {
    const auto table = build_primitive_table();
    std::vector<std::int32_t> ids;
    ids.reserve(table.size());
    for (const auto& record : table) ids.push_back(record.material_id);
    return ids;
}

}  // namespace vorn::vulkan
