#pragma once
// Which instances the CPU scene's top-level structure holds as world-space triangles instead of
// instances of their mesh. Rays cross the bounds of many overlapping instances in a canopy of instanced
// plants, and each crossing costs a ray transform and a descent into that instance's own hierarchy; one
// hierarchy over the instances' world-space triangles has none of that, at the price of a copy of the
// triangles per instance. The choice depends on the scene's counts alone, never on the machine, so a
// scene is traced the same way (and gives the same result) everywhere.
#include <algorithm>
#include <cstdint>
#include <vector>

namespace vorn::embree {

// Triangles the flattened meshes may add beyond one copy of each mesh: about 110 bytes each in the
// acceleration structure and the vertex and index buffers (measured on canopies of leaf quads), so some
// 450 MB at most.
inline constexpr std::uint64_t kFlattenedTriangleBudget = std::uint64_t{1} << 22;

// Per mesh (triangle and vertex counts, and how many instances use it), how many of its instances, the
// first ones in instance order, are held as world-space triangles. A mesh instanced once adds nothing;
// the others are taken in order of the triangles flattening all their instances adds, fewest first (ties
// by mesh index): all of a mesh's instances while the sum stays within the budget, and once it no longer
// would, as many as the rest of the budget holds (each then adds a copy, as the mesh stays instanced
// for the others). Past the budget a scene thus grows smoothly slower, not at once. No mesh's copies
// need more vertices than one 32-bit index reaches.
inline std::vector<std::uint64_t> instances_to_flatten(const std::vector<std::uint64_t>& triangles,
                                                       const std::vector<std::uint64_t>& vertices,
                                                       const std::vector<std::uint64_t>& instance_counts,
                                                       std::uint64_t budget = kFlattenedTriangleBudget) {
    const std::size_t n = triangles.size();
    std::vector<std::uint64_t> flatten(n, 0);
    // the triangles flattening every instance adds, saturated where the product overflows
    const auto added = [&](std::size_t m) {
        const std::uint64_t copies = instance_counts[m] - 1;
        return triangles[m] != 0 && copies > UINT64_MAX / triangles[m] ? UINT64_MAX : triangles[m] * copies;
    };
    std::vector<std::size_t> order;
    for (std::size_t m = 0; m < n; ++m) {
        if (instance_counts[m] != 0) order.push_back(m);
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return added(a) < added(b); });
    std::uint64_t used = 0;
    for (const std::size_t m : order) {
        const std::uint64_t indexable = vertices[m] == 0 ? instance_counts[m] : UINT32_MAX / vertices[m];
        if (added(m) <= budget - used && instance_counts[m] <= indexable) {
            used += added(m);
            flatten[m] = instance_counts[m];
            continue;
        }
        const std::uint64_t copies = std::min({triangles[m] == 0 ? instance_counts[m] : (budget - used) / triangles[m],
                                               instance_counts[m] - 1, indexable});
        used += copies * triangles[m];
        flatten[m] = copies;
    }
    return flatten;
}

}  // namespace vorn::embree
