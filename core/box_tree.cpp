#include "core/box_tree.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vorn::backend {

namespace {

constexpr std::uint32_t kLeafItems = 4;

struct Builder {
    const std::vector<std::array<float, 6>>& boxes;
    BoxTree& tree;

    double centre(std::uint32_t item, int axis) const {
        return 0.5 * (double(boxes[item][axis]) + double(boxes[item][3 + axis]));
    }

    // The node of items order[first, last); returns its index.
    std::uint32_t node(std::uint32_t first, std::uint32_t last) {
        const auto index = static_cast<std::uint32_t>(tree.nodes.size());
        tree.nodes.emplace_back();
        BoxTreeNode made;
        constexpr float far = std::numeric_limits<float>::infinity();
        made.lo = {far, far, far};
        made.hi = {-far, -far, -far};
        double spread_lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, spread_hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
        for (std::uint32_t k = first; k < last; ++k) {
            const std::uint32_t item = tree.order[k];
            for (int a = 0; a < 3; ++a) {
                made.lo[a] = std::min(made.lo[a], boxes[item][a]);
                made.hi[a] = std::max(made.hi[a], boxes[item][3 + a]);
                spread_lo[a] = std::min(spread_lo[a], centre(item, a));
                spread_hi[a] = std::max(spread_hi[a], centre(item, a));
            }
        }
        int axis = 0;
        for (int a = 1; a < 3; ++a) {
            if (spread_hi[a] - spread_lo[a] > spread_hi[axis] - spread_lo[axis]) axis = a;
        }
        // items whose centres coincide cannot be parted: they share a leaf
        if (last - first <= kLeafItems || !(spread_hi[axis] > spread_lo[axis])) {
            made.first = first;
            made.count = last - first;
            tree.nodes[index] = made;
            return index;
        }
        const std::uint32_t middle = first + (last - first) / 2;
        std::nth_element(tree.order.begin() + first, tree.order.begin() + middle, tree.order.begin() + last,
                         [&](std::uint32_t a, std::uint32_t b) {
                             const double ca = centre(a, axis), cb = centre(b, axis);
                             return ca != cb ? ca < cb : a < b;
                         });
        node(first, middle);
        made.first = node(middle, last);
        made.count = 0;
        tree.nodes[index] = made;
        return index;
    }
};

}  // namespace

BoxTree build_box_tree(const std::vector<std::array<float, 6>>& boxes) {
    BoxTree tree;
    tree.order.reserve(boxes.size());
    for (std::uint32_t i = 0; i < boxes.size(); ++i) {
        const std::array<float, 6>& b = boxes[i];
        if (b[0] <= b[3] && b[1] <= b[4] && b[2] <= b[5]) tree.order.push_back(i);
    }
    if (tree.order.empty()) return tree;
    tree.nodes.reserve(2 * (tree.order.size() / kLeafItems + 1));
    Builder{boxes, tree}.node(0, static_cast<std::uint32_t>(tree.order.size()));
    return tree;
}

}  // namespace vorn::backend
