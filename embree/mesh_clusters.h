#pragma once
// How the CPU scene holds the instances of a mesh it does not flatten: as spatial clusters of the mesh's
// triangles, each its own triangle scene instanced under every such instance's transform. The top-level
// hierarchy then bounds each cluster of each instance instead of whole instances, and a ray descends
// into the clusters its path crosses rather than into every instance whose box it crosses: in a canopy
// of overlapping crowns that is fewer descents into smaller hierarchies. Each cluster adds a top-level
// instance (some 0.4 kB), so a mesh gets a bounded number of them and the memory stays proportional to
// the instances. As with the flattening, the choice depends on the counts alone.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

namespace vorn::embree {

// Fewest triangles a cluster gets, and most clusters a mesh is split into: on canopies of plants of
// 1,000 triangles more clusters than 32 gained nothing measurable.
inline constexpr std::uint64_t kClusterTriangles = 32;
inline constexpr std::uint64_t kMaxClusters = 32;

// Most top-level instances the clusters of one mesh's instances make: past it a mesh gets fewer clusters, so
// that a build of many instances of a large mesh stays as quick per instance as one of a small mesh.
inline constexpr std::uint64_t kMostClusterInstances = std::uint64_t{1} << 19;

// The clusters of a mesh of `triangles` triangles held by `instances` instances (1: held whole).
inline std::uint32_t cluster_count(std::uint64_t triangles, std::uint64_t instances = 1) {
    const std::uint64_t most = std::clamp<std::uint64_t>(kMostClusterInstances / std::max<std::uint64_t>(instances, 1), 1,
                                                         kMaxClusters);
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(triangles / kClusterTriangles, 1, most));
}

// A mesh's triangle ids cluster by cluster: cluster c holds order[first[c]] .. order[first[c + 1] - 1].
struct MeshClusters {
    std::vector<std::uint32_t> order;
    std::vector<std::uint32_t> first;  // one more than the clusters
    std::size_t size() const { return first.empty() ? 0 : first.size() - 1; }
};

// Splits `triangles` triangles into `clusters` clusters of sizes differing by at most one, halving
// recursively at the median of the triangles' centroids along the longest side of their bounds;
// centroid(t) gives triangle t's centroid (any consistent multiple of it, say the vertex sum).
template <class Centroid>
MeshClusters cluster_triangles(std::size_t triangles, std::uint32_t clusters, Centroid&& centroid) {
    MeshClusters result;
    result.order.resize(triangles);
    std::iota(result.order.begin(), result.order.end(), std::uint32_t{0});
    std::vector<std::array<float, 3>> centres(triangles);
    for (std::size_t t = 0; t < triangles; ++t) centres[t] = centroid(t);
    result.first.push_back(0);
    const auto split = [&](auto&& self, std::size_t begin, std::size_t end, std::uint32_t parts) -> void {
        if (parts <= 1) {
            result.first.push_back(static_cast<std::uint32_t>(end));
            return;
        }
        std::array<float, 3> lo = centres[result.order[begin]];
        std::array<float, 3> hi = lo;
        for (std::size_t k = begin; k < end; ++k) {
            for (int c = 0; c < 3; ++c) {
                lo[c] = std::min(lo[c], centres[result.order[k]][c]);
                hi[c] = std::max(hi[c], centres[result.order[k]][c]);
            }
        }
        int axis = 0;
        for (int c = 1; c < 3; ++c) {
            if (hi[c] - lo[c] > hi[axis] - lo[axis]) axis = c;
        }
        const std::uint32_t left = parts / 2;
        const std::size_t middle = begin + (end - begin) * left / parts;
        // ties broken by triangle id: the same mesh splits the same way everywhere
        std::nth_element(result.order.begin() + static_cast<std::ptrdiff_t>(begin),
                         result.order.begin() + static_cast<std::ptrdiff_t>(middle),
                         result.order.begin() + static_cast<std::ptrdiff_t>(end), [&](std::uint32_t a, std::uint32_t b) {
                             const float ka = centres[a][axis];
                             const float kb = centres[b][axis];
                             return ka < kb || (ka == kb && a < b);
                         });
        self(self, begin, middle, left);
        self(self, middle, end, parts - left);
    };
    if (triangles == 0) return result;
    split(split, 0, triangles, static_cast<std::uint32_t>(std::clamp<std::size_t>(clusters, 1, triangles)));
    // each cluster in triangle order, whatever order the partition left
    for (std::size_t c = 0; c + 1 < result.first.size(); ++c) {
        std::sort(result.order.begin() + result.first[c], result.order.begin() + result.first[c + 1]);
    }
    return result;
}

}  // namespace vorn::embree
