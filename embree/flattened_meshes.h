#pragma once
// Which instances the CPU scene's top-level structure holds as world-space triangles instead of
// instances of their mesh. Rays cross the bounds of many overlapping instances in a canopy of instanced
// plants, and each crossing costs a ray transform and a descent into that instance's own hierarchy; one
// hierarchy over the instances' world-space triangles has none of that, at the price of a copy of the
// triangles per instance. The choice depends on the scene's counts alone, never on the machine, so a
// scene is traced the same way (and gives the same result) everywhere.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/world_geometry.h"

namespace vorn::embree {

// Triangles the flattened meshes may add beyond one copy of each mesh: about 110 bytes each in the
// acceleration structure and the vertex and index buffers (measured on canopies of leaf quads), so some
// 450 MB at most.
inline constexpr std::uint64_t kFlattenedTriangleBudget = std::uint64_t{1} << 22;

// Meshes of more triangles than this stay instanced (but for a mesh used once, which flattening does not copy):
// their own hierarchy is deep enough that the instance adds little to a ray's way through it, while flattening
// their copies costs a build time that grows with instances x triangles.
inline constexpr std::uint64_t kMostFlattenedMeshTriangles = 4096;

// Per mesh (triangle and vertex counts, and how many instances use it), how many of its instances are held
// as world-space triangles (which ones: flattened_instances). A mesh instanced once adds nothing;
// the others are taken in order of the triangles flattening all their instances adds, fewest first (ties
// by mesh index): all of a mesh's instances while the sum stays within the budget, and once it no longer
// would, as many as the rest of the budget holds (each then adds a copy, as the mesh stays instanced
// for the others). Past the budget a scene thus grows smoothly slower, not at once. No mesh's copies
// need more vertices than one 32-bit index reaches.
// `most_triangles` is the largest mesh whose copies are taken (kMostFlattenedMeshTriangles for a build).
inline std::vector<std::uint64_t> instances_to_flatten(const std::vector<std::uint64_t>& triangles,
                                                       const std::vector<std::uint64_t>& vertices,
                                                       const std::vector<std::uint64_t>& instance_counts,
                                                       std::uint64_t budget = kFlattenedTriangleBudget,
                                                       std::uint64_t most_triangles = kMostFlattenedMeshTriangles) {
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
        if (added(m) != 0 && triangles[m] > most_triangles) continue;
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

// Per instance of `candidates` (indices into `boxes`: lower x, y, z, upper x, y, z), the summed volume of
// its box's overlaps with the other candidates' boxes; 0 for the others. The boxes are binned on a grid
// over the two axes along which they spread most, cells as wide as a median box (fewer where there would be more cells than
// candidates), and a pair is counted
// in the cell that holds the lower corner of its overlap, so the work follows the overlaps, not the
// square of the candidates; sums are taken in a fixed order, so the same scene gives the same volumes.
inline std::vector<double> overlap_volumes(const std::vector<std::array<float, 6>>& boxes,
                                           const std::vector<std::uint32_t>& candidates) {
    std::vector<double> volumes(boxes.size(), 0.0);
    if (candidates.size() < 2) return volumes;
    double lower[3];
    double upper[3];
    for (int c = 0; c < 3; ++c) {
        lower[c] = boxes[candidates[0]][c];
        upper[c] = boxes[candidates[0]][3 + c];
        for (const std::uint32_t i : candidates) {
            lower[c] = std::min<double>(lower[c], boxes[i][c]);
            upper[c] = std::max<double>(upper[c], boxes[i][3 + c]);
        }
    }
    int axes[3] = {0, 1, 2};
    std::stable_sort(axes, axes + 3, [&](int a, int b) { return upper[a] - lower[a] > upper[b] - lower[b]; });
    // at most about as many cells as candidates, so even boxes far larger than the median cover few
    const auto per_axis = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(candidates.size()))) + 1;
    double cell[2];
    std::uint64_t cells[2];
    for (int k = 0; k < 2; ++k) {
        const int c = axes[k];
        std::vector<double> widths;
        widths.reserve(candidates.size());
        for (const std::uint32_t i : candidates) widths.push_back(double{boxes[i][3 + c]} - boxes[i][c]);
        std::nth_element(widths.begin(), widths.begin() + static_cast<std::ptrdiff_t>(widths.size() / 2), widths.end());
        const double spread = upper[c] - lower[c];
        cell[k] = std::max({widths[widths.size() / 2], spread / static_cast<double>(per_axis), 1e-30});
        cells[k] = std::min<std::uint64_t>(per_axis, static_cast<std::uint64_t>(spread / cell[k]) + 1);
    }
    const auto cell_of = [&](int k, double x) {
        const double at = std::floor((x - lower[axes[k]]) / cell[k]);
        return static_cast<std::uint64_t>(std::clamp(at, 0.0, static_cast<double>(cells[k] - 1)));
    };
    // (cell, candidate) for every cell a box covers, in cell order and within a cell in candidate order
    std::vector<std::pair<std::uint64_t, std::uint32_t>> binned;
    for (const std::uint32_t i : candidates) {
        const auto& b = boxes[i];
        for (std::uint64_t u = cell_of(0, b[axes[0]]); u <= cell_of(0, b[3 + axes[0]]); ++u) {
            for (std::uint64_t v = cell_of(1, b[axes[1]]); v <= cell_of(1, b[3 + axes[1]]); ++v) {
                binned.emplace_back(u * cells[1] + v, i);
            }
        }
    }
    std::sort(binned.begin(), binned.end());
    for (std::size_t begin = 0; begin < binned.size();) {
        std::size_t end = begin;
        while (end < binned.size() && binned[end].first == binned[begin].first) ++end;
        for (std::size_t p = begin; p < end; ++p) {
            const auto& a = boxes[binned[p].second];
            for (std::size_t q = p + 1; q < end; ++q) {
                const auto& b = boxes[binned[q].second];
                double volume = 1.0;
                for (int c = 0; c < 3; ++c) volume *= std::max(0.0, double{std::min(a[3 + c], b[3 + c])} - std::max(a[c], b[c]));
                const std::uint64_t owner = cell_of(0, std::max(a[axes[0]], b[axes[0]])) * cells[1] +
                                            cell_of(1, std::max(a[axes[1]], b[axes[1]]));
                if (volume == 0.0 || owner != binned[begin].first) continue;
                volumes[binned[p].second] += volume;
                volumes[binned[q].second] += volume;
            }
        }
        begin = end;
    }
    return volumes;
}

// Which instances take the flattened copies instances_to_flatten grants (`flatten`, per mesh), given
// each instance's mesh and world box: per instance whether it is held as world-space triangles. Where a
// mesh gets fewer copies than it has instances, they go to the instances whose boxes overlap the others'
// the most (ties by instance order). A ray crosses many instances' boxes where they crowd, and there a
// world-space hierarchy saves the most descents into instances; the instances left instanced are the
// ones rays reach through few others' boxes. Overlaps are counted among the instances of such meshes.
// Instances marked in `first` (empty: none) take their mesh's copies before all others.
inline std::vector<char> flattened_instances(const std::vector<std::int32_t>& mesh_of,
                                             const std::vector<std::array<float, 6>>& boxes,
                                             const std::vector<std::uint64_t>& flatten,
                                             const std::vector<char>& first = {}) {
    const std::size_t n = mesh_of.size();
    std::vector<std::uint64_t> uses(flatten.size(), 0);
    for (std::size_t i = 0; i < n; ++i) ++uses[static_cast<std::size_t>(mesh_of[i])];
    std::vector<std::uint32_t> candidates;
    for (std::size_t i = 0; i < n; ++i) {
        const auto m = static_cast<std::size_t>(mesh_of[i]);
        if (flatten[m] != 0 && flatten[m] < uses[m]) candidates.push_back(static_cast<std::uint32_t>(i));
    }
    const std::vector<double> volumes = overlap_volumes(boxes, candidates);
    // a mesh flattened whole takes all its instances in any order: only the candidates are ranked
    std::vector<char> chosen(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const auto m = static_cast<std::size_t>(mesh_of[i]);
        chosen[i] = flatten[m] != 0 && flatten[m] >= uses[m];
    }
    std::vector<std::uint32_t> ranked = candidates;
    const auto is_first = [&](std::uint32_t i) { return !first.empty() && first[i] != 0; };
    std::stable_sort(ranked.begin(), ranked.end(), [&](std::uint32_t a, std::uint32_t b) {
        if (is_first(a) != is_first(b)) return is_first(a);
        return volumes[a] > volumes[b];
    });
    std::vector<std::uint64_t> remaining = flatten;
    for (const std::uint32_t i : ranked) {
        const auto m = static_cast<std::size_t>(mesh_of[i]);
        if (remaining[m] == 0) continue;
        --remaining[m];
        chosen[i] = 1;
    }
    return chosen;
}

}  // namespace vorn::embree
