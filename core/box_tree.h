#pragma once
// A bounding-volume tree over boxes (a mesh's triangles, a scene's instances), for the host's own queries of
// the geometry: what a vertical line meets first, how far a mesh reaches along a direction. Built once per
// mesh and per survey, in one thread, so that every query gives the same answer on every backend.
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace vorn::backend {

// A node's box holds the boxes of its items. A leaf (count > 0) holds items order[first .. first + count);
// an inner node (count 0) has its children at index + 1 and at `first`.
struct BoxTreeNode {
    std::array<float, 3> lo;
    std::array<float, 3> hi;
    std::uint32_t first = 0;
    std::uint32_t count = 0;
};

struct BoxTree {
    std::vector<BoxTreeNode> nodes;    // the root first; empty without items
    std::vector<std::uint32_t> order;  // the item indices, leaf by leaf
};

// The tree over `boxes` (lower x, y, z, upper x, y, z each; an empty box, lower above upper, is left out):
// split at the median of the box centres along the axis where they spread most, a few items per leaf.
BoxTree build_box_tree(const std::vector<std::array<float, 6>>& boxes);

// The largest value of direction . p over the points `corners` of the items the tree holds: `item_max(i,
// best)` gives item i's largest value (it may return any value not above `best` when it cannot beat it);
// a node is opened only where its box can beat the best so far. -HUGE_VAL without items.
template <class ItemMax>
double box_tree_max(const BoxTree& tree, const double direction[3], const ItemMax& item_max) {
    double best = -HUGE_VAL;
    if (tree.nodes.empty()) return best;
    const auto bound = [&](const BoxTreeNode& node) {
        double sum = 0.0;
        for (int a = 0; a < 3; ++a) sum += direction[a] * (direction[a] >= 0.0 ? double(node.hi[a]) : double(node.lo[a]));
        return sum;
    };
    std::uint32_t stack[128];
    int depth = 0;
    stack[depth++] = 0;
    while (depth > 0) {
        const BoxTreeNode& node = tree.nodes[stack[--depth]];
        if (!(bound(node) > best)) continue;
        if (node.count > 0) {
            for (std::uint32_t k = node.first; k < node.first + node.count; ++k) {
                const double value = item_max(tree.order[k], best);
                if (value > best) best = value;
            }
            continue;
        }
        const std::uint32_t left = static_cast<std::uint32_t>(&node - tree.nodes.data()) + 1, right = node.first;
        // the more promising child is opened first, so that the other is more often cut
        const bool left_first = bound(tree.nodes[left]) >= bound(tree.nodes[right]);
        stack[depth++] = left_first ? right : left;
        stack[depth++] = left_first ? left : right;
    }
    return best;
}

}  // namespace vorn::backend
