#pragma once
// Which meshes the CPU scene's top-level structure holds as world-space triangles instead of instances.
// Rays cross the bounds of many overlapping instances in a canopy of instanced plants, and each crossing
// costs a ray transform and a descent into that instance's own hierarchy; one hierarchy over the
// instances' world-space triangles has none of that, at the price of a copy of the triangles per
// instance. The choice depends on the scene's counts alone, never on the machine, so a scene is traced
// the same way (and gives the same result) everywhere.
#include <algorithm>
#include <cstdint>
#include <vector>

namespace vorn::embree {

// Triangles the flattened meshes may add beyond one copy of each mesh: about 110 bytes each in the
// acceleration structure and the vertex and index buffers (measured on canopies of leaf quads), so some
// 450 MB at most.
inline constexpr std::uint64_t kFlattenedTriangleBudget = std::uint64_t{1} << 22;

// Per mesh (triangle and vertex counts, and how many instances use it), whether all its instances are
// held as world-space triangles. A mesh instanced once adds nothing; the others are taken in order of
// the triangles they add, fewest first (ties by mesh index), while the sum stays within the budget. A
// mesh whose instances would need more vertices than one 32-bit index reaches stays instanced.
inline std::vector<char> meshes_to_flatten(const std::vector<std::uint64_t>& triangles,
                                           const std::vector<std::uint64_t>& vertices,
                                           const std::vector<std::uint64_t>& instance_counts,
                                           std::uint64_t budget = kFlattenedTriangleBudget) {
    const std::size_t n = triangles.size();
    std::vector<char> flatten(n, 0);
    const auto added = [&](std::size_t m) { return triangles[m] * (instance_counts[m] - 1); };
    std::vector<std::size_t> order;
    for (std::size_t m = 0; m < n; ++m) {
        if (instance_counts[m] == 0) continue;
        if (vertices[m] > UINT32_MAX / instance_counts[m]) continue;
        if (triangles[m] != 0 && instance_counts[m] - 1 > budget / triangles[m]) continue;
        order.push_back(m);
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return added(a) < added(b); });
    std::uint64_t used = 0;
    for (const std::size_t m : order) {
        if (added(m) > budget - used) break;
        used += added(m);
        flatten[m] = 1;
    }
    return flatten;
}

}  // namespace vorn::embree
