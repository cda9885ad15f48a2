#pragma once
// Axis-aligned boxes of meshes and of instances, as every layer measures them: (lower x, y, z, upper x,
// y, z). An empty point set gives lower +inf and upper -inf, which contains nothing.
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "core/scene_description.h"

namespace vorn::backend {

// std::fmin and std::fmax as comparisons the compiler keeps inline (else a call each, for every corner of
// every instance): the same values, a NaN value left out, for a bound that is never NaN itself.
template <class Real>
inline Real lower_of(Real bound, Real value) { return value < bound ? value : bound; }
template <class Real>
inline Real upper_of(Real bound, Real value) { return value > bound ? value : bound; }

// The box of `count` points given as x, y, z in a row.
inline std::array<float, 6> points_box(const float* xyz, std::size_t count) {
    constexpr float far = std::numeric_limits<float>::infinity();
    std::array<float, 6> box{far, far, far, -far, -far, -far};
    for (std::size_t k = 0; k < count; ++k) {
        for (int c = 0; c < 3; ++c) {
            box[c] = lower_of(box[c], xyz[3 * k + c]);
            box[3 + c] = upper_of(box[3 + c], xyz[3 * k + c]);
        }
    }
    return box;
}

// The box of a mesh in object space: of the vertices its triangles use (MeshFacts).
inline const std::array<float, 6>& mesh_box(const HostMesh& mesh) { return mesh.facts.box; }

// The box in world space of a box of object space moved by a row-major 3x4 transform, in the precision of
// `Real`: that of its eight corners as each is moved (in float as core's transform_point moves vertices, so
// the box holds the flattened triangles; the measurements that compare volumes take double). Rounding keeps
// the order of sums, so the lowest corner along an axis is the one of each term's lower product, summed in
// the same order: per axis six products, not twenty-four.
template <class Real>
std::array<Real, 6> world_box(const std::array<Real, 6>& box, const float m[12]) {
    std::array<Real, 6> out{};
    for (int c = 0; c < 3; ++c) {
        Real lo[3], hi[3];
        for (int k = 0; k < 3; ++k) {
            const Real a = Real(m[4 * c + k]) * box[k], b = Real(m[4 * c + k]) * box[3 + k];
            lo[k] = lower_of(a, b);
            hi[k] = upper_of(a, b);
        }
        out[c] = lo[0] + lo[1] + lo[2] + Real(m[4 * c + 3]);
        out[3 + c] = hi[0] + hi[1] + hi[2] + Real(m[4 * c + 3]);
    }
    return out;
}

// The box of the scene: of the boxes of its instances (world_box of their meshes' boxes, in float), box_of(k)
// for k below `count`; all zero for a scene without instances.
template <class BoxOf>
std::array<float, 6> scene_box(std::size_t count, const BoxOf& box_of) {
    if (count == 0) return {};
    constexpr float far = std::numeric_limits<float>::infinity();
    std::array<float, 6> scene{far, far, far, -far, -far, -far};
    for (std::size_t k = 0; k < count; ++k) {
        const std::array<float, 6> box = box_of(k);
        for (int c = 0; c < 3; ++c) {
            scene[c] = lower_of(scene[c], box[c]);
            scene[3 + c] = upper_of(scene[3 + c], box[3 + c]);
        }
    }
    return scene;
}
inline std::array<float, 6> scene_box(const std::vector<std::array<float, 6>>& instance_boxes) {
    return scene_box(instance_boxes.size(), [&](std::size_t k) { return instance_boxes[k]; });
}

}  // namespace vorn::backend
